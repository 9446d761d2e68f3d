// Access checks of the route tables: the login requirement, the role and permission guards, the guard
// that keeps the super-administrator out of practice pages, and practice isolation (the owner rule, the
// fetch of a record within the signed-in user's practice, the practice filter of queries). A refusal
// ends the request with the framework's plain error page (401, 403, 404) or JSON for an API call.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/base/request_context.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/request.hpp"
#include "framework/http/routing.hpp"
#include "framework/sql/database.hpp"

namespace qn {
class AuthenticatedUser;
}

namespace qn::access {

// Anyone, signed in or not.
http::RouteOptions public_route();
// A signed-in user: a visitor is sent to the login page with the login message.
http::RouteOptions signed_in();
// The same options, the route taking posts without a CSRF token (outside callbacks).
http::RouteOptions csrf_exempt(http::RouteOptions options);
// Options combine with `+`: `guard.permission("patients", "read") + guard.no_superadmin()` (routing.hpp).

// The client address and user agent that audit rows, security events and tracked sessions record.
services::audit::RequestContext request_context(const http::Request& req);

namespace detail {
// Loads the record a `Guards::record` guard asks for and keeps it for the handler.
template <class T>
struct GuardedRecord {
  T value;
};
}  // namespace detail

// Guards that read the database (permission rows, audit rows). Each includes the login requirement
// and answers 401 to an anonymous request that reaches it.
class Guards {
 public:
  explicit Guards(std::shared_ptr<sql::Database> db) : db_(std::move(db)) {}
  // The user's role name equals `role_name` exactly; otherwise an audit row
  // `unauthorized_role_access` and 403.
  http::RouteOptions role(std::string role_name) const;
  // SuperAdmin and Admin pass whatever their rows; others need the (resource, action) row;
  // otherwise an audit row `unauthorized_permission_access` and 403.
  http::RouteOptions permission(std::string resource, std::string action) const;
  // Every role but SuperAdmin; the super-administrator gets an audit row
  // `superadmin_unauthorized_access`, the flash message and a redirect to its dashboard.
  http::RouteOptions no_superadmin() const;
  // The record of type T named by the path parameter `param`, within the signed-in user's practice
  // (get_or_404_cabinet: 404, or 403 with a security event); the handler reads it with guarded<T>(req).
  template <class T>
  http::RouteOptions record(std::string param = "id") const;

 private:
  std::shared_ptr<sql::Database> db_;
};

// The signed-in user of the request; HttpError 401 for a visitor.
const AuthenticatedUser& current(http::Request& req);
// The signed-in user, or null for a visitor.
const AuthenticatedUser* current_or_null(http::Request& req);

// The record that the route's `Guards::record<T>` loaded.
template <class T>
T& guarded(http::Request& req) {
  auto* r = req.context.get<detail::GuardedRecord<T>>();
  if (!r) throw std::logic_error("route without Guards::record for this record type");
  return r->value;
}

// False for a visitor; false with the flash message "Accès refusé. Permissions insuffisantes." when
// the user's role lacks the (resource, action) row (no role is exempt); true otherwise.
bool check_permission(http::Request& req, sql::Session& s, const std::string& resource, const std::string& action);

// SUPERADMIN_DOMAIN, read at each call; empty when unset.
std::string get_superadmin_domain();
// A redirect to the endpoint's address; on the super-administrator's own site when SUPERADMIN_DOMAIN is
// set (the domain without its trailing slashes, followed by the site-relative address).
http::Response superadmin_redirect(http::Request& req, std::string_view endpoint = "superadmin.dashboard",
                                   const http::UrlValues& values = {});

// The condition that limits a query to one practice, with its bound parameter: `column = :value` for the
// given practice, else the signed-in user's; a condition that no row meets for a visitor.
struct CabinetFilter {
  std::string condition;
  sql::Params params;
};
// `column` comes from code ("cabinet_id", "p.cabinet_id"); `param` names the bound value.
CabinetFilter filter_query_by_cabinet(http::Request& req, std::optional<std::int64_t> cabinet_id = std::nullopt,
                                      std::string_view column = "cabinet_id",
                                      std::string_view param = "filter_cabinet_id");

// The owner rule: the practice a record belongs to, tried in this order: its own `cabinet_id` when set;
// else the `cabinet_id` of its related `patient` object (whatever it is); else the practice of the patient
// that its set `patient_id` names, when that patient exists; else the `cabinet_id` of its related `tab`'s
// `template_`; else that of its related `template_`; else none (a record of no practice, shared).
// Related objects may be held directly, in an optional or behind a pointer.
namespace owner {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The object a relation holds, or null when it holds none.
template <class R>
const auto* related(const R& r) {
  if constexpr (is_optional<R>::value) {
    return r ? &*r : nullptr;
  } else if constexpr (std::is_pointer_v<R>) {
    return r;
  } else if constexpr (requires { r.get(); static_cast<bool>(r); }) {
    return r.get();
  } else {
    return &r;
  }
}

// An identifier column held as an integer (always set) or an optional one.
template <class V>
std::optional<std::int64_t> id_value(const V& v) {
  if constexpr (is_optional<V>::value) {
    return v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v)) : std::nullopt;
  } else {
    return static_cast<std::int64_t>(v);
  }
}

template <class T>
concept HasCabinetId = requires(const T& r) { id_value(r.cabinet_id); };
template <class T>
concept HasPatient = requires(const T& r) { id_value(related(r.patient)->cabinet_id); };
template <class T>
concept HasPatientId = requires(const T& r) { id_value(r.patient_id); };
template <class T>
concept HasTabTemplate = requires(const T& r) { id_value(related(related(r.tab)->template_)->cabinet_id); };
template <class T>
concept HasTemplate = requires(const T& r) { id_value(related(r.template_)->cabinet_id); };

// The practice of the patient with that identifier; nothing when there is no such patient.
std::optional<std::int64_t> patient_practice(sql::Session& s, std::int64_t patient_id, bool& found);

template <class T>
std::optional<std::int64_t> practice_of(const T& record, sql::Session& s) {
  if constexpr (HasCabinetId<T>) {
    if (auto c = id_value(record.cabinet_id)) return c;
  }
  if constexpr (HasPatient<T>) {
    if (const auto* p = related(record.patient)) return id_value(p->cabinet_id);
  }
  if constexpr (HasPatientId<T>) {
    if (auto pid = id_value(record.patient_id)) {
      bool found = false;
      auto c = patient_practice(s, *pid, found);
      if (found) return c;
    }
  }
  if constexpr (HasTabTemplate<T>) {
    if (const auto* tab = related(record.tab))
      if (const auto* t = related(tab->template_)) return id_value(t->cabinet_id);
  }
  if constexpr (HasTemplate<T>) {
    if (const auto* t = related(record.template_)) return id_value(t->cabinet_id);
  }
  return std::nullopt;
}

}  // namespace owner

namespace detail {
// The practice a check compares against: the given one, else the signed-in user's; 401 for a visitor.
std::int64_t practice_for_check(http::Request& req, std::optional<std::int64_t> cabinet_id);
// Writes the cross-practice security event (a failure there is logged and swallowed).
void log_cross_tenant(http::Request& req, sql::Session& s, const char* record_class, std::int64_t id,
                      std::optional<std::int64_t> owner_cabinet, std::optional<std::int64_t> user_cabinet);

template <class T>
const char* record_class() {
  if constexpr (requires { T::kModelName; }) return T::kModelName;
  else return "Record";
}

template <class T>
std::int64_t record_id(const T& record) {
  if constexpr (requires { record.id; }) return static_cast<std::int64_t>(record.id);
  else return 0;
}
}  // namespace detail

// True when the object belongs to no practice or to `cabinet_id` (default: the signed-in user's); false
// for a visitor when no practice is given. No role is exempt.
template <class T>
bool validate_cabinet_access(http::Request& req, sql::Session& s, const T& record,
                             std::optional<std::int64_t> cabinet_id = std::nullopt) {
  if (!cabinet_id) {
    if (!current_or_null(req)) return false;
    cabinet_id = detail::practice_for_check(req, std::nullopt);
  }
  const auto owner = owner::practice_of(record, s);
  return !owner || *owner == *cabinet_id;
}

// validate_cabinet_access, and on a refusal the cross-practice security event, then 403.
template <class T>
void require_cabinet_access(http::Request& req, sql::Session& s, const T& record,
                            std::optional<std::int64_t> cabinet_id = std::nullopt) {
  if (validate_cabinet_access(req, s, record, cabinet_id)) return;
  std::optional<std::int64_t> user_cabinet = cabinet_id;
  if (!user_cabinet && current_or_null(req)) user_cabinet = detail::practice_for_check(req, std::nullopt);
  detail::log_cross_tenant(req, s, detail::record_class<T>(), detail::record_id(record), owner::practice_of(record, s),
                           user_cabinet);
  throw http::HttpError(403);
}

// The record `id` of type T (through `T::find(session, id)`) when it belongs to `cabinet_id` (default:
// the signed-in user's practice, the super-administrator's included) or to none: 401 for a visitor
// when no practice is given, 404 when there is no such record, 403 after a security event when it
// belongs to another practice.
template <class T>
T get_or_404_cabinet(http::Request& req, sql::Session& s, std::int64_t id,
                     std::optional<std::int64_t> cabinet_id = std::nullopt) {
  const std::int64_t expected = detail::practice_for_check(req, cabinet_id);
  std::optional<T> record = T::find(s, id);
  if (!record) throw http::HttpError(404);
  const std::optional<std::int64_t> owner = owner::practice_of(*record, s);
  if (owner && *owner != expected) {
    detail::log_cross_tenant(req, s, detail::record_class<T>(), id, owner, expected);
    throw http::HttpError(403);
  }
  return std::move(*record);
}

template <class T>
http::RouteOptions Guards::record(std::string param) const {
  auto options = signed_in();
  options.guards.push_back([db = db_, param = std::move(param)](http::Request& req) -> std::optional<http::Response> {
    if (!current_or_null(req)) throw http::HttpError(401);
    auto s = db->session();
    req.context.emplace<detail::GuardedRecord<T>>(detail::GuardedRecord<T>{get_or_404_cabinet<T>(req, s, req.param_int(param))});
    return std::nullopt;
  });
  return options;
}

}  // namespace qn::access
