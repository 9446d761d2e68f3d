// The page kit every module's routes are written on: a group declared once with its answer policy, a
// route table whose rows carry their guards, and one handler argument, `Page<Deps>&`, holding the
// request, the group's services, the signed-in user, the actor, a lazy database session shared with the
// guards, and the guarded record. Handlers read: guard, call one service, answer.
//
// Errors become answers in the adapter (page.cpp), never in a handler:
//   UserError           -> the group's policy: flash + redirect, or the JSON envelope, with its status;
//   a foreign-key refusal -> the route's `linked` text through the same policy;
//   http::HttpError     -> the framework's page for its status (401, 403, 404...);
//   anything else       -> rolled back, logged with the endpoint, the route's `failure` text (500 for JSON).
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/base/actor.hpp"
#include "app/base/connections.hpp"
#include "app/utils/access.hpp"
#include "framework/http/user_error.hpp"
#include "framework/http/routing.hpp"

namespace qn::models {
struct User;
}
namespace qn::tmpl {
class Environment;
}
namespace qn::services {
class RedisService;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::web {

// The JSON body of a refusal for a group that answers JSON; each API keeps the shape its clients read.
using Envelope = nlohmann::ordered_json (*)(const std::string& text);
nlohmann::ordered_json error_envelope(const std::string& text);            // {"error": text}
nlohmann::ordered_json success_error_envelope(const std::string& text);    // {"success": false, "error": text}
nlohmann::ordered_json success_message_envelope(const std::string& text);  // {"success": false, "message": text}
nlohmann::ordered_json editor_callback_envelope(const std::string& text);  // {"error": 1}, the text logged only

// How a group (or one of its routes) answers a refusal or a failure.
struct Policy {
  Envelope envelope = nullptr;  // set: JSON with the error's status
  std::string endpoint;         // otherwise: the message flashed, then a redirect to this endpoint;
                                // neither: the framework's error page; both: JSON for a request whose
                                // body is declared JSON (a page script's call), the redirect for any other
  bool with_params = false;     // ...built with the request's path parameters
  int fixed_status = 0;         // set: every refusal and failure answers with it (the office editor's 200)
  bool keeps_not_found = false; // with `fixed_status`: a 404 keeps its own status
  static Policy redirect(std::string endpoint, bool with_params = false) {
    return {nullptr, std::move(endpoint), with_params};
  }
  static Policy json(Envelope envelope = error_envelope) { return {envelope, {}, false}; }
  // The office editor's callbacks: the document server reads only {"error": n}, always with 200.
  static Policy editor_callback() { return {editor_callback_envelope, {}, false, 200}; }
  // Neither: the framework's page for the status with the text (a UserError's, or the route's failure
  // text on the 500 page once logged), for pages with nowhere sensible to send the user.
  static Policy page() { return {nullptr, {}, false}; }
  bool is_page() const { return !envelope && endpoint.empty(); }
};

// A route's own texts.
struct Texts {
  std::string failure = "Une erreur inattendue est survenue.";  // an unexpected failure
  std::string linked;  // the database refused a removal (linked records); empty: a failure
  std::string prefix;  // put before the text of a refusal the handler's service raised ("Erreur: ")
  std::string log;     // the log line of a failure starts with it ("Erreur création contact: "); empty: the endpoint
};

// How a route's database work is watched: under `monitor`, a run over 5 s, a deadlock or a lock time-out
// is logged and counted under that operation name (sql::deadlock_monitor); with `rerun`, the whole
// handler runs again, after a rollback and a short back-off, when the database reports a deadlock, a lock
// time-out or a serialisation failure (sql::deadlock_retry); other errors pass through to the policy.
struct Retry {
  std::string monitor;  // empty: neither
  bool rerun = false;
};
// The handler re-run after a retryable failure, timed under `monitor`.
inline Retry retried(std::string monitor) { return {std::move(monitor), true}; }
// Only timed and classified under `monitor`.
inline Retry monitored(std::string monitor) { return {std::move(monitor), false}; }

// A refusal that lands somewhere else than the group's policy says (the dashboard for a missing right).
struct Refusal : http::UserError {
  Refusal(std::string user_text, std::string to_url, int status = 403)
      : http::UserError(std::move(user_text), status), to(std::move(to_url)) {}
  std::string to;
  // Set: flashed and redirected even on a route that answers JSON (an access guard whose clients follow
  // the redirect to the page that shows the message).
  bool even_on_json = false;
};

// The request's database session, opened on first use and shared by the guards and the handler, so a
// request holds at most one connection; given back by `release_session` (or at the end of the request).
sql::Session& request_session(http::Request& req, sql::Database& db);
void release_session(http::Request& req);
// Rolls back the request's open transaction, if any, for a handler that answers a failure itself (a
// partial success, a form shown again); a failure of the rollback is logged, never thrown.
void rollback_quietly(http::Request& req);
// The request's session when one is open (null otherwise): code that runs before the guards or outside
// the kit reads through it when there is one, and otherwise takes a connection just for its read.
sql::Session* held_session(http::Request& req);

// The request's session as services::Connections: a service that calls outside gives it back to the
// pool for the call (release) and the next page.db() takes a fresh one.
class RequestConnections final : public services::Connections {
 public:
  RequestConnections(http::Request& req, sql::Database& db) : req_(req), db_(db) {}
  sql::Session& session() override { return request_session(req_, db_); }
  void release() override;

 private:
  http::Request& req_;
  sql::Database& db_;
};

class PageBase {
 public:
  PageBase(http::Request& request, sql::Database& db, const tmpl::Environment& pages)
      : req(request), db_(db), pages_(pages), connections_(request, db) {}
  PageBase(const PageBase&) = delete;
  PageBase& operator=(const PageBase&) = delete;

  http::Request& req;

  // The signed-in user (every kit route but the open ones requires one).
  const models::User& user() const;
  std::int64_t cabinet_id() const;  // the signed-in user's practice
  services::Actor actor() const;
  services::data_sharing::Viewer viewer() const;
  sql::Session& db() { return request_session(req, db_); }
  // The database itself, for what depends on its kind, without taking a connection.
  const sql::Database& database() const { return db_; }
  // The same session for a service that calls outside (an AI provider, a mail server) and gives the
  // connection back meanwhile; a handler making such a call itself reads first, then calls
  // connections().release(), then calls outside: a later page.db() takes a fresh connection.
  services::Connections& connections() { return connections_; }
  // The record the route's `guard.record<T>` loaded.
  template <class T>
  T& record() {
    return access::guarded<T>(req);
  }

  // The page template rendered with the page globals; the database connection is given back first.
  http::Response render(const std::string& name, const nlohmann::ordered_json& context);
  // The message flashed, then a redirect to the endpoint.
  http::Response back(const std::string& message, const std::string& category, std::string_view endpoint,
                      const http::UrlValues& values = {});
  http::Response redirect(std::string_view endpoint, const http::UrlValues& values = {});
  std::string url(std::string_view endpoint, const http::UrlValues& values = {}) const;
  void flash(const std::string& message, const std::string& category);
  // A whole number of the query string, or `fallback` when absent or not one.
  int int_arg(std::string_view name, int fallback) const;
  // Whether the user's role holds the right (User::has_permission). The role's rights come from the
  // process's user cache, checked against the users' version the request read (any write to the roles or
  // permissions tables moves it on); without that version, the role's actions on a resource are read once
  // per page, so the guard and the page asking about the same resource share one query.
  bool role_may(const std::string& resource, const std::string& action);

 private:
  sql::Database& db_;
  const tmpl::Environment& pages_;
  RequestConnections connections_;
  std::vector<std::pair<std::string, std::vector<std::string>>> role_actions_;  // by resource
};

template <class Deps>
class Page : public PageBase {
 public:
  Page(http::Request& request, sql::Database& db, const tmpl::Environment& pages, const Deps& d)
      : PageBase(request, db, pages), deps(d) {}
  const Deps& deps;
};

// A guard of a kit route: throws a UserError (or Refusal, or http::HttpError) to refuse, returns to let
// the request through. Guards run in order inside the adapter, with the request's session.
using Check = std::function<void(PageBase&)>;
using Checks = std::vector<Check>;
inline Checks operator+(Checks a, const Checks& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What a stranger's, a missing or an unshared record tells the user on one route. An empty text answers
// the framework's page (404 for a missing record, 403 for another practice's).
struct RecordTexts {
  std::string missing;
  std::string foreign;
  std::string refused;     // the practice's, but not shared with the user
  std::string refused_to;  // the endpoint that refusal lands on, when not the route's policy's
  int foreign_status = 403;  // 404 where another practice's record must look like a missing one
};

// What a refused patient tells the user wherever a route reaches one, directly or through its record.
inline constexpr const char* kPatientNotYours = "Accès refusé. Ce patient ne vous appartient pas.";

// The sharing rule of a record: its kind and its owner.
template <class T>
struct Sharing {
  const char* kind = nullptr;  // null: no sharing rule
  std::optional<std::int64_t> (*owner)(const T&) = nullptr;
};

// Where a refused page lands, read when the refusal happens.
using Destination = std::function<std::string(PageBase&)>;
// A fixed address ("/dashboard").
Destination land_at(std::string address);
// An endpoint's address ("main.index").
Destination land_on(std::string endpoint);

// How a missing right is refused where a module words the refusal itself. No role is exempt.
struct PermissionRefusal {
  // With `to`: flashed, and the request redirected there. Without: answered with 403 through the route's
  // policy (the JSON text of a script's route).
  std::string text;
  // Flashed before the answer, for a script whose next page shows the message (empty: nothing).
  std::string flash;
  Destination to;
};

// How a practitioner is refused a record credited to someone else (`guard.own`). `refused_to` set: the
// text flashed and a redirect to that address; otherwise the text with 403 through the route's policy.
struct OwnTexts {
  std::string refused;
  std::string refused_to;
};

// The one rule of records credited to a practitioner (a billing session, a rehabilitation session): a
// practitioner changes only their own; administrators, secretaries and every other role pass.
bool may_change_own(const models::User& user, std::int64_t owner_id);

class Guard {
 public:
  Guard(std::shared_ptr<sql::Database> db, std::shared_ptr<services::RedisService> redis)
      : db_(std::move(db)), redis_(std::move(redis)) {}

  // The role's (resource, action) row. Without a refusal: SuperAdmin and Admin pass, others get an audit
  // row `unauthorized_permission_access` and the 403 page. With one, no role is exempt: `refusal_to` set,
  // "Accès refusé. Permissions insuffisantes." is flashed and the request redirected to that address;
  // otherwise `refusal_text` answers 403 through the route's policy.
  Checks permission(std::string resource, std::string action, std::string refusal_text = {},
                    std::string refusal_to = {}) const;
  // The role's (resource, action) row, no role exempt, refused as `refusal` words it (the module's flash,
  // its JSON text, the page it sends the user to). Read through the page's rights, so the guard and the
  // page asking about one resource share a query.
  Checks permission(std::string resource, std::string action, PermissionRefusal refusal) const;
  // The record a `record<T>` before it loaded must be the user's own when the user is a practitioner
  // (`may_change_own`); `owner` names the member holding the practitioner's id.
  template <class T>
  Checks own(std::int64_t T::*owner, OwnTexts texts) const;
  // The default rule of `permission` (SuperAdmin and Admin pass, others need the row, else the audit
  // row), its refusal answered with `refusal_text` and 403 through the route's policy.
  Checks audited_permission(std::string resource, std::string action, std::string refusal_text) const;
  // Every role but SuperAdmin; the super-administrator gets `refusal_text` and 403 through the policy.
  Checks no_superadmin(std::string refusal_text) const;
  // One of the role names (models::roles); otherwise `refusal` flashed and a redirect to `refusal_to`,
  // or, without `refusal_to`, `refusal` and 403 through the route's policy.
  Checks roles(std::vector<std::string> names, std::string refusal, std::string refusal_to) const;
  // Exactly that role (models::roles); otherwise an audit row `unauthorized_role_access` and the 403 page.
  Checks role(std::string name) const;
  // The record of type T named by the path parameter, in the user's practice (a stranger's record writes
  // the cross-practice security event) and, with a sharing rule, open to the user under the grants.
  template <class T>
  Checks record(std::string param, RecordTexts texts, Sharing<T> sharing = {}) const;
  // The sharing rule of the record a `record<T>` before it loaded, for routes that check a right in
  // between; refused as `record` refuses.
  template <class T>
  Checks shared(Sharing<T> sharing, RecordTexts texts) const;
  // The patient named by the path parameter, in the user's practice and open to the user under the
  // patients sharing rule (missing: `texts.missing`, else 404; another practice's: `texts.foreign`).
  Checks patient(std::string param, RecordTexts texts = {{}, {}, kPatientNotYours}) const;
  // For a record whose sharing is its patient's (a document, a received file, an assessment's print): the
  // patient of the record a `record<T>` before it loaded must be open to the user, as on the patient pages.
  template <class T>
  Checks via_patient(RecordTexts texts = {{}, {}, kPatientNotYours}) const;
  void require_patient(PageBase& page, std::int64_t patient_id, const RecordTexts& texts) const;

 private:
  [[noreturn]] static void refuse_unshared(PageBase& page, const RecordTexts& texts);
  [[noreturn]] void refuse_record(PageBase& page, const char* model, std::int64_t id, std::optional<std::int64_t> owner_cabinet,
                     const std::string& text, int status) const;
  bool shared_with(PageBase& page, const char* model, std::int64_t cabinet_id, std::optional<std::int64_t> owner,
                   const char* kind) const;

  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<services::RedisService> redis_;
};

template <class T>
Checks Guard::record(std::string param, RecordTexts texts, Sharing<T> sharing) const {
  return {[this_ = *this, param = std::move(param), texts = std::move(texts), sharing](PageBase& page) {
    auto& s = page.db();
    const std::int64_t id = page.req.param_int(param);
    std::optional<T> found = T::find(s, id);
    const char* model = access::detail::record_class<T>();
    if (!found) {
      this_.refuse_record(page, model, id, std::nullopt, texts.missing, 404);
      return;
    }
    const std::optional<std::int64_t> owner_cabinet = access::owner::practice_of(*found, s);
    if (owner_cabinet && *owner_cabinet != page.cabinet_id()) {
      this_.refuse_record(page, model, id, owner_cabinet, texts.foreign, texts.foreign_status);
      return;
    }
    if (sharing.kind && !this_.shared_with(page, model, page.cabinet_id(),
                                           sharing.owner ? sharing.owner(*found) : std::nullopt, sharing.kind))
      refuse_unshared(page, texts);
    page.req.context.emplace<access::detail::GuardedRecord<T>>(access::detail::GuardedRecord<T>{std::move(*found)});
  }};
}

template <class T>
Checks Guard::own(std::int64_t T::*owner, OwnTexts texts) const {
  return {[owner, texts = std::move(texts)](PageBase& page) {
    if (may_change_own(page.user(), page.record<T>().*owner)) return;
    if (texts.refused_to.empty()) throw http::UserError(texts.refused, 403);
    throw Refusal(texts.refused, texts.refused_to);
  }};
}

template <class T>
Checks Guard::shared(Sharing<T> sharing, RecordTexts texts) const {
  return {[this_ = *this, sharing, texts = std::move(texts)](PageBase& page) {
    const T& found = page.record<T>();
    if (!this_.shared_with(page, access::detail::record_class<T>(), page.cabinet_id(),
                           sharing.owner ? sharing.owner(found) : std::nullopt, sharing.kind))
      refuse_unshared(page, texts);
  }};
}

template <class T>
Checks Guard::via_patient(RecordTexts texts) const {
  return {[this_ = *this, texts = std::move(texts)](PageBase& page) {
    this_.require_patient(page, page.record<T>().patient_id, texts);
  }};
}

// The patient rule of `Guard::patient` for a patient id a handler read from its body.
void require_patient(PageBase& page, services::RedisService* cache, std::int64_t patient_id,
                     const RecordTexts& texts = {{}, {}, kPatientNotYours});

namespace detail {

struct RouteBehaviour {
  std::string endpoint;
  Policy policy;
  Texts texts;
  Checks checks;
  Retry retry;
};

// The log line of a failure: the route's `texts.log` (else its endpoint), then the error's text cut to the
// log's bound; and of a refusal, whose text may quote what was posted.
void log_failure(const std::string& endpoint, const Texts& texts, const char* what);
void log_refusal(const std::string& endpoint, const char* what);
// The user's text for a value longer than its column.
std::string too_long_text(const std::string& column);

// Runs the checks, then the handler, turning every error into the route's answer (see the top of this file).
http::Response run(http::Request& req, PageBase& page, const RouteBehaviour& route,
                   const std::function<http::Response()>& handler);

// Whether a row of these methods answers the request's method (GET also answers HEAD).
bool answers(http::Methods methods, std::string_view method);

}  // namespace detail

// The body limit of a route whose JSON carries a whole document with its pictures (a pasted image, the
// report editor's content, a template): the application's limit rather than the one of the JSON routes.
inline constexpr std::size_t kDocumentBodyBytes = 16 * 1024 * 1024;
inline http::RouteOptions document_body() {
  http::RouteOptions options;
  options.max_body = kDocumentBodyBytes;
  return options;
}

// One row of a kit route table. Rows with the same rule and function are one route (one endpoint), each
// row answering its own methods with its own guards and texts; the first row's `open` and options serve all.
template <class Deps>
struct Route {
  std::string rule;
  std::string function;
  http::Methods methods;
  http::Response (*handler)(Page<Deps>&);
  Checks checks;
  Texts texts;
  std::optional<Policy> policy;  // the group's when absent
  bool open = false;             // no sign-in required
  http::RouteOptions options;    // CSRF exemption, request limits, framework guards
  Retry retry;                   // the handler timed, and re-run after a deadlock (web::retried)
};

// A page group on the kit. `Deps` is the group's own services, built once from the factory's parameters.
template <class Deps>
class Group {
 public:
  using Route = web::Route<Deps>;

  Group(std::string name, std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages, Deps deps,
        Policy policy)
      : name_(std::move(name)),
        shared_(std::make_shared<Shared>(Shared{std::move(db), std::move(pages), std::move(deps)})),
        policy_(std::move(policy)) {}

  Group& routes(std::vector<Route> table) {
    for (auto& r : table) routes_.push_back(std::move(r));
    return *this;
  }

  http::PageGroup build() {
    http::PageGroup group(name_);
    std::vector<http::RouteSpec> specs;
    for (auto& r : routes_) {
      auto behaviour = std::make_shared<detail::RouteBehaviour>(detail::RouteBehaviour{
          name_ + "." + r.function, r.policy.value_or(policy_), std::move(r.texts), std::move(r.checks),
          std::move(r.retry)});
      http::Handler handler = [shared = shared_, behaviour, handler = r.handler](http::Request& req) {
        Page<Deps> page(req, *shared->db, *shared->pages, shared->deps);
        return detail::run(req, page, *behaviour, [&page, handler] { return handler(page); });
      };
      auto same = std::find_if(specs.begin(), specs.end(),
                               [&](const http::RouteSpec& s) { return s.rule == r.rule && s.function == r.function; });
      if (same != specs.end()) {
        same->handler = [methods = r.methods, mine = std::move(handler), others = std::move(same->handler)](
                            http::Request& req) { return detail::answers(methods, req.method) ? mine(req) : others(req); };
        same->methods = same->methods | r.methods;
        continue;
      }
      http::RouteSpec spec;
      spec.rule = std::move(r.rule);
      spec.function = std::move(r.function);
      spec.methods = r.methods;
      spec.handler = std::move(handler);
      spec.options = r.open ? std::move(r.options) : access::signed_in() + r.options;
      specs.push_back(std::move(spec));
    }
    group.routes(std::move(specs));
    return group;
  }

 private:
  struct Shared {
    std::shared_ptr<sql::Database> db;
    std::shared_ptr<const tmpl::Environment> pages;
    Deps deps;
  };
  std::string name_;
  std::shared_ptr<Shared> shared_;
  Policy policy_;
  std::vector<Route> routes_;
};

}  // namespace qn::web
