// The shipped program's own `bootstrap`, run as a process on an empty database, creates every table
// that the modules declare.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <unistd.h>

#include "app/module.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "tests/support/test_databases.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qn;

// build/tests/integration_tests -> build/quillarion
fs::path program() { return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "quillarion"; }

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
  // The test's own empty database, dropped when the test ends.
  const std::string url = test::renew_case_database(test::Contents::empty);
  const fs::path dir = fs::temp_directory_path() / ("qn-bootstrap-" + std::to_string(::getpid()));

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
  fs::remove_all(dir);
}

// The practice a new installation creates starts with assessment types, so « Nouveau bilan » offers
// them; a second run adds none.
TEST(BootstrapProgram, GivesTheNewPracticeItsAssessmentTypes) {
  ASSERT_TRUE(fs::exists(program())) << program();
  const std::string url = test::renew_case_database(test::Contents::empty);
  const fs::path dir = fs::temp_directory_path() / ("qn-bootstrap-types-" + std::to_string(::getpid()));
  auto types_of_admin_practice = [&url] {
    auto db = sql::Database::open(url, sql::PoolOptions{.size = 1, .max_overflow = 0});
    auto s = db->session();
    return s
        .scalar("SELECT COUNT(*) FROM assessment_types t JOIN users u ON u.cabinet_id = t.cabinet_id "
                "WHERE u.username = 'admin' AND t.is_active = :on",
                {{"on", true}})
        .value()
        .as_int();
  };

  std::string output;
  ASSERT_EQ(run_bootstrap(url, dir, output), 0) << output;
  const auto first = types_of_admin_practice();
  EXPECT_GT(first, 0);
  ASSERT_EQ(run_bootstrap(url, dir, output), 0) << output;
  EXPECT_EQ(types_of_admin_practice(), first);
  fs::remove_all(dir);
}

}  // namespace
