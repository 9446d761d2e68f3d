// A fresh database for an integration test, on the database the suite runs on (QN_TEST_DB):
// every declared table created, roles, permissions and specialties seeded.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "app/factory.hpp"
#include "config/config.hpp"
#include "framework/sql/database.hpp"

namespace qn::test {

// Empties the suite's database: on PostgreSQL the suite's schema is dropped and made again (the suite
// shares one database), on SQLite the file and its journal files are removed.
void reset_database(const std::string& url);

// reset_database, then the schema from the table registry; with `seed`, the reference rows.
std::shared_ptr<sql::Database> fresh_database(bool seed = true);

// The testing-mode configuration pointed at the suite's database, sessions in memory;
// `extra` overrides variables.
config::Config test_config(const config::Env& extra = {});

// A testing-mode application on a fresh, seeded database.
std::shared_ptr<App> fresh_app(const config::Env& extra = {});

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
