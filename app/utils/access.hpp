// Access checks of the route tables: the login requirement, the role and permission guards, and the
// fetch of a record within the signed-in user's practice. A refusal ends the request with the
// framework's plain error page (401, 403, 404) or JSON for an API call.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "framework/http/errors.hpp"
#include "framework/http/routing.hpp"

namespace qn::sql {
class Database;
class Session;
}  // namespace qn::sql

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

// Guards that read the database (permission rows, audit rows). Each includes the login requirement.
class Guards {
 public:
  explicit Guards(std::shared_ptr<sql::Database> db) : db_(std::move(db)) {}
  // The user's role name equals `role_name` exactly; otherwise an audit row
  // `unauthorized_role_access` and 403.
  http::RouteOptions role(std::string role_name) const;
  // SuperAdmin and Admin pass whatever their rows; others need the (resource, action) row;
  // otherwise an audit row `unauthorized_permission_access` and 403.
  http::RouteOptions permission(std::string resource, std::string action) const;

 private:
  std::shared_ptr<sql::Database> db_;
};

// The signed-in user of the request; HttpError 401 for a visitor.
const AuthenticatedUser& current(http::Request& req);

namespace detail {
std::int64_t practice_of_signed_in_user(http::Request& req);
// Writes the cross-practice security event (a failure there is logged and swallowed), then throws 403.
[[noreturn]] void refuse_other_practice(http::Request& req, sql::Session& s, const char* record_class, std::int64_t id,
                                        std::int64_t owner_cabinet, std::int64_t user_cabinet);

template <class T>
const char* record_class() {
  if constexpr (requires { T::kModelName; }) return T::kModelName;
  else return "Record";
}

// The practice a record belongs to: its own `cabinet_id`, or what its `owner_cabinet_id(session)` finds
// (through its patient or template); nothing when it belongs to no practice.
template <class T>
std::optional<std::int64_t> owner_practice(const T& record, sql::Session& s) {
  if constexpr (requires { record.owner_cabinet_id(s); }) {
    return record.owner_cabinet_id(s);
  } else if constexpr (requires { record.cabinet_id; }) {
    return std::optional<std::int64_t>(record.cabinet_id);
  } else {
    return std::nullopt;
  }
}
}  // namespace detail

// The record `id` of type T (through `T::find(session, id)`) when it belongs to the signed-in user's
// practice or to none: 401 for a visitor, 404 when there is no such record, 403 after a security
// event when it belongs to another practice.
template <class T>
T get_or_404_cabinet(http::Request& req, sql::Session& s, std::int64_t id) {
  const std::int64_t user_cabinet = detail::practice_of_signed_in_user(req);
  std::optional<T> record = T::find(s, id);
  if (!record) throw http::HttpError(404);
  const std::optional<std::int64_t> owner = detail::owner_practice(*record, s);
  if (owner && *owner != user_cabinet)
    detail::refuse_other_practice(req, s, detail::record_class<T>(), id, *owner, user_cabinet);
  return std::move(*record);
}

}  // namespace qn::access
