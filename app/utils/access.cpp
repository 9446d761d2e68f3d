#include "app/utils/access.hpp"

#include "app/auth_user.hpp"
#include "app/services/audit_service.hpp"
#include "app/utils/client_ip.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"

namespace qn::access {

namespace {

// The audit service cuts the user agent to its column.
services::audit::RequestContext audit_context(const http::Request& req) {
  return {get_client_ip(req), get_user_agent(req)};
}

http::Response refusal(http::Request& req, int status) {
  if (req.app) return req.app->error_response(req, status);
  throw http::HttpError(status);
}

const AuthenticatedUser* signed_in_user(http::Request& req) {
  return session::current_user_as<AuthenticatedUser>(req).get();
}

}  // namespace

http::RouteOptions public_route() { return {}; }

http::RouteOptions signed_in() { return {.guards = {session::login_required()}}; }

http::RouteOptions csrf_exempt(http::RouteOptions options) {
  options.csrf_exempt = true;
  return options;
}

http::RouteOptions Guards::role(std::string role_name) const {
  auto options = signed_in();
  options.guards.push_back([db = db_, role_name = std::move(role_name)](http::Request& req) -> std::optional<http::Response> {
    auto user = session::current_user_as<AuthenticatedUser>(req);
    if (!user) return refusal(req, 401);
    if (user->user.role_name == role_name) return std::nullopt;
    auto s = db->session();
    services::audit::log_action(s, user->user.id, "unauthorized_role_access",
                                {.details = "Tentative d'accès avec rôle " + user->user.role_name + " requis: " +
                                            role_name + " pour " + req.endpoint},
                                audit_context(req));
    return refusal(req, 403);
  });
  return options;
}

http::RouteOptions Guards::permission(std::string resource, std::string action) const {
  auto options = signed_in();
  options.guards.push_back([db = db_, resource = std::move(resource),
                            action = std::move(action)](http::Request& req) -> std::optional<http::Response> {
    auto user = session::current_user_as<AuthenticatedUser>(req);
    if (!user) return refusal(req, 401);
    const auto& u = user->user;
    if (u.is_super_admin() || u.role_name == "Admin") return std::nullopt;
    auto s = db->session();
    if (u.has_permission(s, resource, action)) return std::nullopt;
    services::audit::log_action(s, u.id, "unauthorized_permission_access",
                                {.details = "Tentative d'accès non autorisé: " + resource + "." + action + " par rôle " +
                                            u.role_name + " à " + req.endpoint},
                                audit_context(req));
    return refusal(req, 403);
  });
  return options;
}

const AuthenticatedUser& current(http::Request& req) {
  const AuthenticatedUser* user = signed_in_user(req);
  if (!user) throw http::HttpError(401);
  return *user;
}

namespace detail {

std::int64_t practice_of_signed_in_user(http::Request& req) { return current(req).user.cabinet_id; }

void refuse_other_practice(http::Request& req, sql::Session& s, const char* record_class, std::int64_t id,
                           std::int64_t owner_cabinet, std::int64_t user_cabinet) {
  try {
    services::audit::log_suspicious_access(
        s, current(req).user.id,
        "Tentative d'accès cross-tenant: " + std::string(record_class) + " ID " + std::to_string(id) + " (cabinet " +
            std::to_string(owner_cabinet) + ") par utilisateur cabinet " + std::to_string(user_cabinet),
        audit_context(req));
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Événement de sécurité non enregistré: {}", e.what());
  }
  throw http::HttpError(403);
}

}  // namespace detail

}  // namespace qn::access
