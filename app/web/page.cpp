#include "app/web/page.hpp"

#include <charconv>

#include "app/web/submit.hpp"

#include <nlohmann/json.hpp>

#include "app/auth_user.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/user_cache.hpp"
#include "app/utils/templating.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/json_stream.hpp"
#include "framework/http/spooled_content.hpp"
#include "framework/http/unavailable.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/deadlock.hpp"
#include "framework/sql/errors.hpp"
#include "framework/template/environment.hpp"

namespace qn::web {

using Json = nlohmann::ordered_json;

Json error_envelope(const std::string& text) { return Json{{"error", text}}; }
Json success_error_envelope(const std::string& text) { return Json{{"success", false}, {"error", text}}; }
Json success_message_envelope(const std::string& text) { return Json{{"success", false}, {"message", text}}; }
Json editor_callback_envelope(const std::string&) { return Json{{"error", 1}}; }

namespace {

struct RequestSession {
  std::optional<sql::Session> session;
  const detail::RouteBehaviour* route = nullptr;  // the row the adapter runs, for the kit's steps
};

void rollback(http::Request& req) {
  if (auto* held = req.context.get<RequestSession>(); held && held->session) held->session->rollback();
}

http::Response answer(http::Request& req, const detail::RouteBehaviour& route, const std::string& text, int status,
                      const std::string& to = {}, const Json* members = nullptr) {
  // A policy with both an envelope and an endpoint answers a script (a body declared JSON) in JSON and a
  // form by the flash and the redirect.
  if (route.policy.envelope && (route.policy.endpoint.empty() || req.is_json())) {
    Json body = route.policy.envelope(text);
    if (members)
      for (auto it = members->begin(); it != members->end(); ++it) body[it.key()] = it.value();
    const bool fixed = route.policy.fixed_status && !(route.policy.keeps_not_found && status == 404);
    return http::Response::json(body, fixed ? route.policy.fixed_status : status);
  }
  if (route.policy.endpoint.empty() && to.empty()) throw http::HttpError(status, text);
  session::flash(req, text, "error");
  if (!to.empty()) return http::Response::redirect(to);
  http::UrlValues values;
  if (route.policy.with_params)
    for (const auto& [name, value] : req.view_args) values.emplace_back(name, value);
  return http::Response::redirect(req.app->url_for(route.policy.endpoint, values));
}

// SuperAdmin and Admin pass, others need the row; a refusal writes the audit row.
bool audited_permission_allows(PageBase& page, const std::string& resource, const std::string& action) {
  const auto& u = page.user();
  if (u.is_super_admin() || u.is_practice_admin()) return true;
  if (page.role_may(resource, action)) return true;
  services::audit::log_action(page.db(), u.id, "unauthorized_permission_access",
                              {.details = "Tentative d'accès non autorisé: " + resource + "." + action +
                                          " par rôle " + u.role_name + " à " + page.req.endpoint},
                              access::request_context(page.req));
  return false;
}

// The handler under the route's watch: timed under its monitor name, and with `rerun` run again from a
// rolled-back session after a retryable failure of the database.
http::Response watched(http::Request& req, const Retry& retry, const std::function<http::Response()>& handler) {
  if (retry.monitor.empty()) return handler();
  if (!retry.rerun) return sql::deadlock_monitor(retry.monitor, handler);
  bool again = false;
  return sql::deadlock_retry(retry.monitor, [&] {
    if (again) rollback(req);
    again = true;
    return sql::deadlock_monitor(retry.monitor, handler);
  });
}

// The longest part of a failure's or a refusal's text a log line keeps (it may quote posted values).
constexpr std::size_t kLoggedTextBytes = 1000;

// What a body over its route's limit is answered with (the framework's page says the same).
constexpr const char* kBodyTooLarge = "Requête trop volumineuse.";

// A body declared JSON, read through the bounded reader without building it: refused (400) when the
// reader refuses it, malformed text included, on every route alike, whether its handler reads the body or
// not; refused (413) when it was over the route's limit and never read. An empty body is no document.
void refuse_unreadable_json(const http::Request& req) {
  if (!req.is_json()) return;
  if (req.body_too_large) throw http::UserError(kBodyTooLarge, 413, "corps JSON au-delà de la limite de la route");
  http::BodyPieces pieces(req);
  if (pieces.empty()) return;
  try {
    http::JsonStream json(pieces.next(), [&pieces] { return pieces.next(); });
    json.skip();
    json.finish();
  } catch (const http::JsonStreamRefused& e) {
    throw http::UserError(http::json_refusal_text(e.why), 400, "corps JSON refusé par le lecteur borné");
  }
}

// Whether the request's body is JSON whose top-level value is not an object.
bool body_is_no_object(const http::Request& req) {
  if (req.body.empty()) return false;
  Json body;
  return http::parse_json_text(req.body, body) == http::JsonText::ok && !body.is_object();
}

}  // namespace

sql::Session& request_session(http::Request& req, sql::Database& db) {
  auto* held = req.context.get<RequestSession>();
  if (!held) held = &req.context.emplace<RequestSession>();
  if (!held->session) held->session.emplace(db.session());
  return *held->session;
}

sql::Session* held_session(http::Request& req) {
  auto* held = req.context.get<RequestSession>();
  return held && held->session ? &*held->session : nullptr;
}

void rollback_quietly(http::Request& req) {
  try {
    rollback(req);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("{}: annulation de la transaction impossible: {}", req.endpoint, e.what());
  }
}

void release_session(http::Request& req) {
  if (auto* held = req.context.get<RequestSession>()) held->session.reset();
}

void RequestConnections::release() {
  if (sql::Session* held = held_session(req_)) services::require_nothing_pending(*held);
  release_session(req_);
}

const models::User& PageBase::user() const { return access::current(req).user; }
std::int64_t PageBase::cabinet_id() const { return user().cabinet_id; }

bool PageBase::role_may(const std::string& resource, const std::string& action) {
  // The role's rights come from the process's user cache when the request saw its version (the menus
  // read the same entry); read whole and kept there on a miss.
  if (const auto* seen = req.context.get<user_cache::SeenVersion>(); seen && seen->cache) {
    const std::int64_t role_id = user().role_id;
    auto rights = seen->cache->rights(role_id, seen->value);
    if (!rights) {
      rights = std::make_shared<const std::vector<std::string>>(user().permission_names(db()));
      seen->cache->put_rights(role_id, rights, seen->value);
    }
    const std::string name = resource + "." + action;
    return std::find(rights->begin(), rights->end(), name) != rights->end();
  }
  auto known = std::find_if(role_actions_.begin(), role_actions_.end(),
                            [&](const auto& entry) { return entry.first == resource; });
  if (known == role_actions_.end()) {
    std::vector<std::string> actions;
    for (const auto& row : db().query("SELECT action FROM permissions WHERE role_id = :r AND resource = :res",
                                      {{"r", user().role_id}, {"res", resource}}))
      actions.push_back(row.get<std::string>("action"));
    role_actions_.emplace_back(resource, std::move(actions));
    known = std::prev(role_actions_.end());
  }
  return std::find(known->second.begin(), known->second.end(), action) != known->second.end();
}

services::Actor PageBase::actor() const {
  const auto& u = user();
  return {u.id, access::request_context(req), u.cabinet_id};
}

services::data_sharing::Viewer PageBase::viewer() const { return services::data_sharing::Viewer::of(user()); }

http::Response PageBase::render(const std::string& name, const Json& context) {
  // The page shell reads what it needs through the request's session, which then goes back to the pool
  // before the rendering: a connection is held only while the request talks to the database.
  if (!req.app) {
    release_session(req);
    return http::Response::html(pages_.render(name, context));
  }
  const tmpl::Locals locals = utils::page_locals(*req.app, req);
  release_session(req);
  return http::Response::html(pages_.render(name, context, &locals));
}

http::Response PageBase::back(const std::string& message, const std::string& category, std::string_view endpoint,
                              const http::UrlValues& values) {
  flash(message, category);
  return redirect(endpoint, values);
}

http::Response PageBase::redirect(std::string_view endpoint, const http::UrlValues& values) {
  return http::Response::redirect(url(endpoint, values));
}

std::string PageBase::url(std::string_view endpoint, const http::UrlValues& values) const {
  return req.app->url_for(endpoint, values);
}

void PageBase::flash(const std::string& message, const std::string& category) { session::flash(req, message, category); }

int PageBase::int_arg(std::string_view name, int fallback) const {
  const std::string v = req.args().get(name);
  int out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return fallback;
  return out;
}

Destination land_at(std::string address) {
  return [address = std::move(address)](PageBase&) { return address; };
}

Destination land_on(std::string endpoint) {
  return [endpoint = std::move(endpoint)](PageBase& page) { return page.url(endpoint); };
}

bool may_change_own(const models::User& user, std::int64_t owner_id) {
  return !user.is_orthoptiste() || owner_id == user.id;
}

Checks Guard::permission(std::string resource, std::string action, std::string refusal_text,
                         std::string refusal_to) const {
  if (!refusal_to.empty())
    return permission(std::move(resource), std::move(action),
                      PermissionRefusal{.text = refusal_text.empty() ? "Accès refusé. Permissions insuffisantes."
                                                                     : std::move(refusal_text),
                                        .flash = {},
                                        .to = land_at(std::move(refusal_to))});
  if (!refusal_text.empty())
    return permission(std::move(resource), std::move(action), PermissionRefusal{.text = std::move(refusal_text)});
  return {[resource = std::move(resource), action = std::move(action)](PageBase& page) {
    if (!audited_permission_allows(page, resource, action)) throw http::HttpError(403);
  }};
}

Checks Guard::permission(std::string resource, std::string action, PermissionRefusal refusal) const {
  return {[resource = std::move(resource), action = std::move(action), refusal = std::move(refusal)](PageBase& page) {
    if (page.role_may(resource, action)) return;
    if (!refusal.flash.empty()) page.flash(refusal.flash, "error");
    if (!refusal.to) throw http::UserError(refusal.text, 403);
    throw Refusal(refusal.text, refusal.to(page));
  }};
}

Checks Guard::audited_permission(std::string resource, std::string action, std::string refusal_text) const {
  return {[resource = std::move(resource), action = std::move(action),
           refusal_text = std::move(refusal_text)](PageBase& page) {
    if (!audited_permission_allows(page, resource, action)) throw http::UserError(refusal_text, 403);
  }};
}

Checks Guard::no_superadmin(std::string refusal_text) const {
  return {[refusal_text = std::move(refusal_text)](PageBase& page) {
    if (page.user().is_super_admin()) throw http::UserError(refusal_text, 403);
  }};
}

Checks Guard::roles(std::vector<std::string> names, std::string refusal, std::string refusal_to) const {
  return {[names = std::move(names), refusal = std::move(refusal), refusal_to = std::move(refusal_to)](PageBase& page) {
    for (const auto& name : names)
      if (page.user().role_name == name) return;
    throw Refusal(refusal, refusal_to);
  }};
}

Checks Guard::role(std::string name) const {
  return {[name = std::move(name)](PageBase& page) {
    const auto& u = page.user();
    if (u.role_name == name) return;
    services::audit::log_action(page.db(), u.id, "unauthorized_role_access",
                                {.details = "Tentative d'accès avec rôle " + u.role_name + " requis: " + name +
                                            " pour " + page.req.endpoint},
                                access::request_context(page.req));
    throw http::HttpError(403);
  }};
}

void Guard::refuse_record(PageBase& page, const char* model, std::int64_t id, std::optional<std::int64_t> owner_cabinet,
                          const std::string& text, int status) const {
  if (owner_cabinet)
    access::detail::log_cross_tenant(page.req, page.db(), model, id, owner_cabinet, page.user().cabinet_id);
  if (text.empty()) throw http::HttpError(status);
  throw http::UserError(text, status);
}

void Guard::refuse_unshared(PageBase& page, const RecordTexts& texts) {
  if (texts.refused_to.empty()) throw http::UserError(texts.refused, 403);
  throw Refusal(texts.refused, page.url(texts.refused_to));
}

Checks Guard::patient(std::string param, RecordTexts texts) const {
  static const Sharing<models::Patient> kRule{"patients",
                                             &services::data_sharing::get_practitioner_id_for_resource<models::Patient>};
  return record<models::Patient>(std::move(param), std::move(texts), kRule);
}

void Guard::require_patient(PageBase& page, std::int64_t patient_id, const RecordTexts& texts) const {
  web::require_patient(page, redis_.get(), patient_id, texts);
}

void require_patient(PageBase& page, services::RedisService* cache, std::int64_t patient_id,
                     const RecordTexts& texts) {
  const auto found = models::Patient::find(page.db(), patient_id);
  const char* model = models::Patient::kModelName;
  if (!found || found->cabinet_id != page.cabinet_id()) {
    const std::string& text = found ? texts.foreign : texts.missing;
    if (found) access::detail::log_cross_tenant(page.req, page.db(), model, patient_id, found->cabinet_id, page.cabinet_id());
    if (text.empty()) throw http::HttpError(found ? texts.foreign_status : 404);
    throw http::UserError(text, found ? texts.foreign_status : 404);
  }
  if (!services::data_sharing::can_access_resource(page.db(), cache, page.viewer(), model, found->cabinet_id,
                                                   services::data_sharing::get_practitioner_id_for_resource(*found),
                                                   "patients")) {
    if (texts.refused_to.empty()) throw http::UserError(texts.refused, 403);
    throw Refusal(texts.refused, page.url(texts.refused_to));
  }
}

bool Guard::shared_with(PageBase& page, const char* model, std::int64_t cabinet_id, std::optional<std::int64_t> owner,
                        const char* kind) const {
  return services::data_sharing::can_access_resource(page.db(), redis_.get(), page.viewer(), model, cabinet_id, owner,
                                                     kind);
}

namespace detail {

void log_failure(const std::string& endpoint, const Texts& texts, const char* what) {
  if (texts.log.empty()) QN_LOG_ERROR("{}: {}", endpoint, log::outside(what, kLoggedTextBytes));
  else QN_LOG_ERROR("{}{}", texts.log, log::outside(what, kLoggedTextBytes));
}

void log_refusal(const std::string& endpoint, const char* what) {
  QN_LOG_INFO("{}: refusé: {}", endpoint, log::outside(what, kLoggedTextBytes));
}

std::string too_long_text(const std::string& column) { return "Texte trop long pour le champ « " + column + " »."; }

const RouteBehaviour* route_of(const http::Request& req) {
  const auto* held = req.context.get<RequestSession>();
  return held ? held->route : nullptr;
}

bool answers(http::Methods methods, std::string_view method) {
  for (const auto& name : http::method_names(methods))
    if (name == method) return true;
  return method == "HEAD" && (methods & http::GET);
}

http::Response run(http::Request& req, PageBase& page, const RouteBehaviour& route,
                   const std::function<http::Response()>& handler) {
  // A refusal of the guards is worded by the guard; one of the handler's services takes the route's prefix.
  const std::string* prefix = nullptr;
  req.context.get_or_emplace<RequestSession>().route = &route;
  try {
    for (const auto& check : route.checks) check(page);
    refuse_unreadable_json(req);
    prefix = &route.texts.prefix;
    auto res = watched(req, route.retry, handler);
    // The connection goes back to the pool as soon as the handler is done, not when the request is destroyed
    // after its answer is written.
    release_session(req);
    return res;
  } catch (const Refusal& e) {
    rollback(req);
    if (route.policy.is_page() && e.to.empty()) throw;
    if (e.even_on_json && !e.to.empty()) {
      session::flash(req, e.message, "error");
      return http::Response::redirect(e.to);
    }
    return answer(req, route, e.message, e.status, e.to);
  } catch (const http::UserError& e) {
    rollback(req);
    log_refusal(route.endpoint, e.what());
    if (route.policy.is_page()) throw http::HttpError(e.status, prefix ? *prefix + e.message : e.message, e.what());
    return answer(req, route, prefix ? *prefix + e.message : e.message, e.status, {}, e.members.get());
  } catch (const http::HttpError&) {
    rollback(req);
    throw;
  } catch (const sql::DatabaseError& e) {
    rollback(req);
    if (auto u = http::unavailable(e)) {
      http::log_unavailable(*u, e, route.endpoint);
      throw http::ServiceUnavailable(std::move(u->message), e.what());
    }
    log_failure(route.endpoint, route.texts, e.what());
    // A text longer than its column is the user's to shorten, on every route alike.
    if (e.kind == sql::ErrorKind::value_too_long)
      return answer(req, route, too_long_text(e.column), 400);
    if (e.kind == sql::ErrorKind::foreign_key_violation && !route.texts.linked.empty())
      return answer(req, route, route.texts.linked, 409);
    return answer(req, route, route.texts.failure, 500);
  } catch (const std::exception& e) {
    rollback(req);
    // The session store out of reach, or the pool's refusal or the database's outage met by a function of
    // the page's template: the same 503 as above.
    if (auto u = http::unavailable(e)) {
      http::log_unavailable(*u, e, route.endpoint);
      throw http::ServiceUnavailable(std::move(u->message), e.what());
    }
    // A handler that read a member of a body posted as an array, a text, a number or null: the sender's
    // fault, refused as such on every route alike.
    if (dynamic_cast<const nlohmann::json::exception*>(&e) && body_is_no_object(req)) {
      QN_LOG_INFO("{}: refusé: corps JSON qui n'est pas un objet ({})", route.endpoint, e.what());
      if (route.policy.is_page()) throw http::HttpError(400, http::kJsonNotAnObject, e.what());
      return answer(req, route, http::kJsonNotAnObject, 400);
    }
    log_failure(route.endpoint, route.texts, e.what());
    return answer(req, route, route.texts.failure, 500);
  }
}

}  // namespace detail

}  // namespace qn::web
