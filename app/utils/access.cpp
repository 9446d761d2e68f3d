/*
 * Builds the guard lists that routes carry and the helpers handlers use to keep users within their
 * role and practice. A guard returns nothing to let the request go on, or a response that ends it.
 * The guards made by Guards start from signed_in(), look the user up again, and open a database
 * session only when they need a permission row or an audit row. The practice helpers serve the
 * templates of the header, which compare a record's owner with the expected practice and record a
 * mismatch before answering 403.
 */
#include "app/utils/access.hpp"
#include "app/utils/superadmin_home.hpp"

#include "app/services/audit_service.hpp"

#include <cctype>

#include "app/auth_user.hpp"
#include "app/utils/client_ip.hpp"
#include "config/config.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"

namespace qn::access {

namespace {

// Without an application on the request there is nothing to render the error page, so the status
// travels as an exception instead.
http::Response refusal(http::Request& req, int status) {
  if (req.app) return req.app->error_response(req, status);
  throw http::HttpError(status);
}

// Accepts letters, digits, underscores and dots only, so quotes, spaces and operators cannot reach
// the SQL text that filter_query_by_cabinet builds.
bool is_column_reference(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.')) return false;
  return true;
}

}  // namespace

services::audit::RequestContext request_context(const http::Request& req) {
  return {get_client_ip(req), get_user_agent(req)};
}

http::RouteOptions public_route() { return {}; }

http::RouteOptions signed_in() { return {.guards = {session::login_required()}}; }

// Takes the options by value: the caller's copy keeps its CSRF check.
http::RouteOptions csrf_exempt(http::RouteOptions options) {
  options.csrf_exempt = true;
  return options;
}

http::RouteOptions Guards::role(std::string role_name) const {
  auto options = signed_in();
  // The lambda holds its own shared pointer to the database, so the route's guard stays usable
  // after the Guards object is gone.
  options.guards.push_back([db = db_, role_name = std::move(role_name)](http::Request& req) -> std::optional<http::Response> {
    const auto* user = current_or_null(req);
    if (!user) return refusal(req, 401);
    if (user->user.role_name == role_name) return std::nullopt;
    auto s = db->session();
    services::audit::log_action(s, user->user.id, "unauthorized_role_access",
                                {.details = "Tentative d'accès avec rôle " + user->user.role_name + " requis: " +
                                            role_name + " pour " + req.endpoint},
                                request_context(req));
    return refusal(req, 403);
  });
  return options;
}

http::RouteOptions Guards::permission(std::string resource, std::string action) const {
  auto options = signed_in();
  options.guards.push_back([db = db_, resource = std::move(resource),
                            action = std::move(action)](http::Request& req) -> std::optional<http::Response> {
    const auto* user = current_or_null(req);
    if (!user) return refusal(req, 401);
    const auto& u = user->user;
    // These two roles pass before a session is opened, so they cost no query here;
    // check_permission has no such shortcut.
    if (u.is_super_admin() || u.is_practice_admin()) return std::nullopt;
    auto s = db->session();
    // The same session serves the permission lookup and, on refusal, the audit row.
    if (u.has_permission(s, resource, action)) return std::nullopt;
    services::audit::log_action(s, u.id, "unauthorized_permission_access",
                                {.details = "Tentative d'accès non autorisé: " + resource + "." + action + " par rôle " +
                                            u.role_name + " à " + req.endpoint},
                                request_context(req));
    return refusal(req, 403);
  });
  return options;
}

http::RouteOptions Guards::no_superadmin() const {
  auto options = signed_in();
  options.guards.push_back([db = db_](http::Request& req) -> std::optional<http::Response> {
    const auto* user = current_or_null(req);
    if (!user) return refusal(req, 401);
    if (!user->user.is_super_admin()) return std::nullopt;
    auto s = db->session();
    services::audit::log_action(s, user->user.id, "superadmin_unauthorized_access",
                                {.details = "Tentative d'accès SuperAdmin non autorisé à " + req.endpoint},
                                request_context(req));
    // The message is flashed before the redirect is built, for the page the browser loads next.
    session::flash(req, "Accès non autorisé pour les SuperAdmin.", "error");
    return superadmin_redirect(req);
  });
  return options;
}

// Tests for a login manager first, so a request without one counts as a visitor. Callers must
// handle null; current() turns it into a 401.
const AuthenticatedUser* current_or_null(http::Request& req) {
  if (!session::login_manager(req)) return nullptr;
  return session::current_user_as<AuthenticatedUser>(req).get();
}

const AuthenticatedUser& current(http::Request& req) {
  const AuthenticatedUser* user = current_or_null(req);
  if (!user) throw http::HttpError(401);
  return *user;
}

// Only a signed-in user who lacks the right gets the flash message; a visitor gets a bare false.
// The caller decides how to answer.
bool check_permission(http::Request& req, sql::Session& s, const std::string& resource, const std::string& action) {
  const auto* user = current_or_null(req);
  if (!user) return false;
  if (!user->user.has_permission(s, resource, action)) {
    session::flash(req, "Accès refusé. Permissions insuffisantes.", "error");
    return false;
  }
  return true;
}

std::string get_superadmin_domain() { return config::superadmin_domain(); }

http::Response superadmin_redirect(http::Request& req, std::string_view endpoint, const http::UrlValues& values) {
  // The fixed path stands in when no application can build the address; endpoint and values are
  // then ignored.
  std::string target = req.app ? req.app->url_for(endpoint, values) : std::string("/superadmin/dashboard");
  std::string domain = get_superadmin_domain();
  // Trailing slashes go because the target brings its own: a domain ending in "//" loses both
  // before "/superadmin/dashboard" is appended. A domain made only of slashes becomes empty,
  // leaving the target site-relative.
  if (!domain.empty()) {
    while (!domain.empty() && domain.back() == '/') domain.pop_back();
    target = domain + target;
  }
  return http::Response::redirect(std::move(target));
}

// Has no login requirement, unlike the Guards methods: visitors and other roles pass through, and
// only the super-administrator is redirected.
http::RouteOptions superadmin_home() {
  http::RouteOptions options;
  options.guards.push_back([](http::Request& req) -> std::optional<http::Response> {
    const auto* user = current_or_null(req);
    if (user && user->user.is_super_admin()) return superadmin_redirect(req);
    return std::nullopt;
  });
  return options;
}

CabinetFilter filter_query_by_cabinet(http::Request& req, std::optional<std::int64_t> cabinet_id,
                                      std::string_view column, std::string_view param) {
  // Both names are pasted into the condition, so they are checked first; the practice number
  // itself is bound. A dot is allowed in the column ("p.cabinet_id") but not in the parameter,
  // giving "p.cabinet_id = :filter_cabinet_id".
  if (!is_column_reference(column) || !is_column_reference(param) || param.find('.') != std::string_view::npos)
    throw std::invalid_argument("filter_query_by_cabinet: invalid column or parameter name");
  if (!cabinet_id) {
    const auto* user = current_or_null(req);
    // A condition that is always false keeps the caller's query valid while returning no rows, and
    // it needs no bound value.
    if (!user) return {"1 = 0", {}};
    cabinet_id = user->user.cabinet_id;
  }
  return {std::string(column) + " = :" + std::string(param), {{std::string(param), *cabinet_id}}};
}

namespace owner {

// `found` separates two empty results: a patient without a practice, which settles the owner as
// none, and a missing patient, after which practice_of goes on to the record's tab or template.
std::optional<std::int64_t> patient_practice(sql::Session& s, std::int64_t patient_id, bool& found) {
  auto row = s.query_one("SELECT cabinet_id FROM patients WHERE id = :id", {{"id", patient_id}});
  found = row.has_value();
  if (!row) return std::nullopt;
  return row->opt<std::int64_t>("cabinet_id");
}

}  // namespace owner

namespace detail {

// An explicit practice wins without looking at the user, so a visitor gets the 401 from current()
// only when none is given.
std::int64_t practice_for_check(http::Request& req, std::optional<std::int64_t> cabinet_id) {
  if (cabinet_id) return *cabinet_id;
  return current(req).user.cabinet_id;
}

void log_cross_tenant(http::Request& req, sql::Session& s, const char* record_class, std::int64_t id,
                      std::optional<std::int64_t> owner_cabinet, std::optional<std::int64_t> user_cabinet) {
  auto text = [](const std::optional<std::int64_t>& v) { return v ? std::to_string(*v) : std::string("None"); };
  // Exceptions derived from std::exception stop here, so a failed audit write cannot replace the
  // 403 that the callers throw next.
  try {
    const auto* user = current_or_null(req);
    services::audit::log_suspicious_access(
        s, user ? std::optional<std::int64_t>(user->user.id) : std::nullopt,
        "Tentative d'accès cross-tenant: " + std::string(record_class) + " ID " + std::to_string(id) + " (cabinet " +
            text(owner_cabinet) + ") par utilisateur cabinet " + text(user_cabinet),
        request_context(req));
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Événement de sécurité non enregistré: {}", e.what());
  }
}

}  // namespace detail

}  // namespace qn::access
