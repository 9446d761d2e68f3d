// A fresh database for an integration test, on the database the suite runs on (QN_TEST_DB): a copy of
// the run's template with every declared table and, when asked, the reference rows (roles, permissions,
// specialties). Each test has its own database (tests/support/test_databases.hpp).
#pragma once

#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "app/factory.hpp"
#include "config/config.hpp"
#include "framework/sql/database.hpp"

namespace qn::test {

// Empties this test's database (`url` is its address, from test_database_url or test_config).
void reset_database(const std::string& url);

// This test's database made anew with every declared table; with `seed`, the reference rows.
std::shared_ptr<sql::Database> fresh_database(bool seed = true);

// The testing-mode configuration pointed at this test's database (unless `extra` names another),
// sessions in memory; `extra` overrides variables.
config::Config test_config(const config::Env& extra = {});

// A testing-mode application on a fresh, seeded database.
std::shared_ptr<App> fresh_app(const config::Env& extra = {});

// A user of the practice with that role name, e-mail NAME@exemple.fr and the password "mot de passe
// solide"; answers its id. Does not commit.
std::int64_t make_user(sql::Session& s, std::int64_t cabinet_id, const std::string& username, const std::string& role);

// Base fixture: `db` is a fresh seeded database; `s` a session on it.
class DatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  std::shared_ptr<sql::Database> db;
  std::optional<sql::Session> session_;
  sql::Session& s() { return *session_; }
};

}  // namespace qn::test
