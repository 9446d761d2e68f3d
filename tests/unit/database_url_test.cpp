#include <gtest/gtest.h>

#include "framework/sql/database_url.hpp"

using qn::sql::Backend;
using qn::sql::parse_database_url;

TEST(DatabaseUrl, PostgresqlForms) {
  struct Case { std::string url, connect; };
  const Case cases[] = {
      {"postgresql://u:p%40ss@db.local:5433/app",
       "host='db.local' port='5433' dbname='app' user='u' password='p@ss' connect_timeout='10' application_name='Quillarion'"},
      {"postgres://127.0.0.1/app?sslmode=require&connect_timeout=3",
       "host='127.0.0.1' dbname='app' sslmode='require' connect_timeout='3' application_name='Quillarion'"},
      {"postgresql://o'brien@[::1]:5432/x",
       "host='::1' port='5432' dbname='x' user='o\\'brien' connect_timeout='10' application_name='Quillarion'"},
  };
  for (const auto& c : cases) {
    auto u = parse_database_url(c.url);
    EXPECT_EQ(u.backend, Backend::postgresql);
    EXPECT_EQ(u.connect, c.connect) << c.url;
  }
}

TEST(DatabaseUrl, SqliteAndErrors) {
  auto u = parse_database_url("sqlite:////home/a b/quillarion.sqlite3");
  EXPECT_EQ(u.backend, Backend::sqlite);
  EXPECT_EQ(u.sqlite_path, "/home/a b/quillarion.sqlite3");
  EXPECT_THROW(parse_database_url("mysql://x/y"), std::invalid_argument);
  EXPECT_THROW(parse_database_url("nonsense"), std::invalid_argument);
  EXPECT_THROW(parse_database_url("postgresql://h/db?bad key=1"), std::invalid_argument);
}
