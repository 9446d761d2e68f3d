// The application under test with its people: two practices with one user per role, the
// super-administrator of "Système", and a browser per login signed in through the login page on first
// use. Suites of pages and APIs derive from AppTest; a case that needs another user (inactive, without
// a key copy, a second practitioner...) adds it with add_user.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/value.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
struct App;
}

namespace qn::test {

// A practice and its three users, one per role.
struct PracticeUsers {
  std::int64_t id = 0;
  std::int64_t admin = 0, praticien = 0, secretaire = 0;
};

// Logins of the fixture's users (password kUserPassword).
namespace login {
inline constexpr const char* admin = "admin1";  // "Cabinet Principal"
inline constexpr const char* praticien = "praticien1";
inline constexpr const char* secretaire = "secretaire1";
inline constexpr const char* voisin_admin = "voisin_admin";  // "Cabinet Voisin"
inline constexpr const char* voisin = "voisin";              // its practitioner
inline constexpr const char* voisin_secretaire = "voisin_secretaire";
inline constexpr const char* superadmin = "superadmin";  // "Système"
}  // namespace login

struct AppOptions {
  config::Env env;                                  // over the testing configuration
  std::function<void(config::Config&)> configure;  // last changes before the application is made
};

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override { start(); }
  void TearDown() override;

  // A fresh seeded database, the application on it and the fixture's practices and users. A suite
  // with settings of its own overrides SetUp and calls start with them.
  void start(const AppOptions& options = {});

  // The browser of `login`, signed in through the login page the first time it is asked for. Each login
  // has an address of its own, so that sign-ins never spend each other's budget of the login page.
  http::TestClient& as(const std::string& login);
  // A new browser nobody signed in on.
  std::unique_ptr<http::TestClient> visitor() const;

  // One more user of `cabinet_id` with the password kUserPassword; commits.
  std::int64_t add_user(std::int64_t cabinet_id, const std::string& login, const std::string& role);

  std::int64_t count(const std::string& table, const std::string& where = "1 = 1", const sql::Params& params = {}) const;

  std::shared_ptr<App> app;
  PracticeUsers principal, voisin;
  std::int64_t systeme = 0, superadmin = 0;

 private:
  std::map<std::string, std::unique_ptr<http::TestClient>> browsers_;
};

}  // namespace qn::test
