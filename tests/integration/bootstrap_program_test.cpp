// The shipped program's own `bootstrap`, run as a process on an empty database, creates every table
// that the modules declare.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <set>
#include <sstream>
#include <unistd.h>

#include <soci/soci.h>

#include "app/module.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "tests/support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qn;

// build/tests/integration_tests -> build/quillarion
fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quillarion"; }

std::string unique_name(const std::string& prefix) {
  std::random_device rd;
  return prefix + std::to_string(::getpid()) + "_" + std::to_string(rd() % 1000000);
}

// Runs `quillarion bootstrap` in its own folder with only the variables it needs; answers its exit
// status and fills `output`.
int run_bootstrap(const std::string& database_url, const fs::path& dir, std::string& output) {
  fs::create_directories(dir);
  const std::string cmd = "cd '" + dir.string() + "' && env -i PATH=/usr/bin:/bin APP_CONFIG=testing " +
                          "SESSION_TYPE=memory SECRET_KEY=" + std::string(40, 'k') + " DATABASE_URL='" +
                          database_url + "' ADMIN_PASSWORD=motdepasse-admin-1 " +
                          "SUPERADMIN_PASSWORD=motdepasse-super-1 '" + program().string() +
                          "' bootstrap > out.txt 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(dir / "out.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  output = ss.str();
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(BootstrapProgram, CreatesEveryDeclaredTable) {
  ASSERT_TRUE(fs::exists(program())) << program();
  const fs::path dir = fs::temp_directory_path() / unique_name("qn-bootstrap-");
  std::string url, admin_url, database;
  if (test::test_db_kind() == "postgresql") {
    const char* pg = std::getenv("QN_TEST_PG_URL");
    const char* admin = std::getenv("QN_TEST_PG_ADMIN_URL");
    ASSERT_TRUE(pg && admin);
    database = unique_name("qn_bootstrap_");
    admin_url = admin;
    url = std::string(pg);
    url = url.substr(0, url.rfind('/') + 1) + database;
    auto db = sql::Database::open(admin_url, sql::PoolOptions{.size = 1, .max_overflow = 0});
    // Outside a transaction, which CREATE DATABASE refuses.
    auto s = db->session();
    s.raw() << ("CREATE DATABASE " + database);
  } else {
    url = "sqlite:///" + (dir / "quillarion.sqlite3").string();
  }

  std::string output;
  const int rc = run_bootstrap(url, dir, output);
  EXPECT_EQ(rc, 0) << output;
  EXPECT_NE(output.find("Installation prête."), std::string::npos) << output;
  {
    auto db = sql::Database::open(url, sql::PoolOptions{.size = 1, .max_overflow = 0});
    auto s = db->session();
    // Every module's table, except one whose foreign key names a table that no module declares yet
    // (the schema leaves it for the module that will).
    std::set<std::string> declared;
    std::vector<sql::Table> tables;
    for (const auto& m : all_modules())
      if (m.tables)
        for (auto& t : m.tables()) {
          declared.insert(t.name);
          tables.push_back(std::move(t));
        }
    ASSERT_TRUE(declared.contains("cabinet_keys"));
    for (const auto& t : tables) {
      const bool complete = std::all_of(t.columns.begin(), t.columns.end(), [&](const sql::Column& c) {
        return !c.references || declared.contains(c.references->table);
      });
      if (complete) {
        EXPECT_TRUE(sql::table_exists(s, t.name)) << t.name;
      }
    }
  }
  if (!database.empty()) {
    auto db = sql::Database::open(admin_url, sql::PoolOptions{.size = 1, .max_overflow = 0});
    auto s = db->session();
    s.raw() << ("DROP DATABASE IF EXISTS " + database + " WITH (FORCE)");
  }
  fs::remove_all(dir);
}

}  // namespace
