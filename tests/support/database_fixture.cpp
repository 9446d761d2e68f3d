#include "tests/support/database_fixture.hpp"

#include <filesystem>

#include "app/module.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/tables.hpp"
#include "app/models/user.hpp"
#include "app/utils/passwords.hpp"
#include "framework/sql/database_url.hpp"
#include "framework/sql/schema.hpp"
#include "tests/support/test_env.hpp"

namespace qn::test {

void reset_database(const std::string& url) {
  auto parsed = sql::parse_database_url(url);
  if (parsed.backend == sql::Backend::sqlite) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) std::filesystem::remove(parsed.sqlite_path + suffix);
    return;
  }
  auto db = sql::Database::open(url, sql::PoolOptions{.size = 1, .max_overflow = 0});
  auto s = db->session();
  const std::string schema = sql::quote_identifier(kIntegrationSchema);
  s.execute("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  s.execute("CREATE SCHEMA " + schema);
  s.commit();
}

std::shared_ptr<sql::Database> fresh_database(bool seed) {
  const std::string url = test_database_url();
  reset_database(url);
  utils::set_password_hash_cost(utils::PasswordHashCost::minimum);
  register_module_tables();
  auto db = sql::Database::open(url, sql::PoolOptions{.size = 5, .max_overflow = 5, .timeout_seconds = 10});
  auto s = db->session();
  sql::sync_schema(s);
  if (seed) {
    models::Role::insert_roles(s);
    models::Permission::insert_permissions(s);
    models::Specialty::insert_default_specialties(s);
  }
  return db;
}

config::Config test_config(const config::Env& extra) {
  config::Env env = base_env();
  env["DATABASE_URL"] = test_database_url();
  env["SESSION_TYPE"] = "memory";
  for (const auto& [k, v] : extra) env[k] = v;
  return config::mode_config("testing", env);
}

std::shared_ptr<App> fresh_app(const config::Env& extra) {
  auto cfg = test_config(extra);
  reset_database(cfg.database_url);
  auto app = create_app_from(cfg);
  prepare_database(*app);
  auto s = app->db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  models::Specialty::insert_default_specialties(s);
  return app;
}

void DatabaseTest::SetUp() {
  db = fresh_database();
  session_.emplace(db->session());
}

void DatabaseTest::TearDown() {
  session_.reset();
  db.reset();
}

}  // namespace qn::test
