// Helpers of the suites that sign in through the real login page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/http/test_client.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Database;
class Session;
}  // namespace qn::sql

namespace qn::test {

// The password make_user gives its users.
inline constexpr const char* kUserPassword = "mot de passe solide";

// Opens the login page (/auth/login followed by `query`, e.g. "?next=%2Fpatients%2F12") and posts its form
// with the page's CSRF token, as a browser does: two requests of the page's budget.
http::TestResponse sign_in(http::TestClient& client, const std::string& login,
                           const std::string& password = kUserPassword, const std::string& query = "");

// The csrf_token field of the form on `path`, as a browser reads it before posting; empty when the page
// has none.
std::string form_token(http::TestClient& client, const std::string& path);

// The role SuperAdmin, the practice "Système" and its user `superadmin` (password kUserPassword); answers
// the user's id. Commits.
std::int64_t make_super_admin(sql::Session& s);

// COUNT(*) of the rows of `table` that meet `where` (bound parameters only).
std::int64_t count_rows(sql::Database& db, const std::string& table, const std::string& where = "1 = 1",
                        const sql::Params& params = {});

// An environment variable set for the scope, then restored.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace qn::test
