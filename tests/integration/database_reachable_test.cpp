#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "framework/sql/database_url.hpp"
#include "tests/support/test_env.hpp"

// The suite's database answers before any schema work starts, and PostgreSQL sees our name.
TEST(TestDatabase, Answers) {
  auto url = qn::sql::parse_database_url(qn::test::test_database_url());
  soci::session s;
  if (url.backend == qn::sql::Backend::postgresql) {
    s.open(soci::postgresql, url.connect);
    std::string app;
    s << "select current_setting('application_name')", soci::into(app);
    EXPECT_EQ(app, "Quillarion");
  } else {
    s.open(soci::sqlite3, url.connect);
  }
  int one = 0;
  s << "select 1", soci::into(one);
  EXPECT_EQ(one, 1);
}
