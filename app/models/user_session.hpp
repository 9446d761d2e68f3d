// UserSession: a tracked login session (table user_sessions), the row that says who is online, from
// which address and browser, since when and until when. It decides no access: ending it signs nobody
// out. Its operations are those of services::UserSessionService.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct UserSession {
  static constexpr const char* kModelName = "UserSession";
  std::string id;  // a random UUID (version 4), made at insertion
  std::int64_t user_id = 0;
  std::optional<std::int64_t> cabinet_id;
  std::string ip_address;
  std::optional<std::string> user_agent;
  sql::Timestamp created_at{};
  sql::Timestamp last_activity{};
  sql::Timestamp expires_at{};
  bool is_active = true;
  std::optional<sql::Timestamp> logout_time;

  static const sql::Model<UserSession>& fields();
  static UserSession from_row(const sql::Row& r);
};

// A random UUID of version 4 in its hyphenated lower-case form.
std::string new_uuid4();

}  // namespace qn::models
