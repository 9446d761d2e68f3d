// RememberToken: a token behind one browser's remember-me cookie (table remember_tokens). The table
// keeps only the SHA-256 of each token, so reading it gives nobody a cookie. A cookie signs in only
// while its row is there: sign-out, a new password and a deactivation delete all rows of the user.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct RememberToken {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::string token_hash;  // lower-case hexadecimal SHA-256 of the token
  sql::Timestamp created_at{};
  sql::Timestamp expires_at{};

  static const sql::Model<RememberToken>& fields();

  // Records a new random token of the user valid until `expires`, drops the user's expired ones and
  // answers the token. Does not commit.
  static std::string issue(sql::Session& s, std::int64_t user_id, sql::Timestamp expires);
  // Whether `token` is a recorded token of the user that is still valid at `now`.
  static bool holds(sql::Session& s, std::int64_t user_id, const std::string& token, sql::Timestamp now);
  // Deletes every token of the user. Does not commit.
  static void end_all(sql::Session& s, std::int64_t user_id);
};

}  // namespace qn::models
