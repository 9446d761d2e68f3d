// The data layer on the suite's database: schema creation and additive migration, connection
// settings, error classification, the unit of work, the pool and row locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <set>

#include "app/module.hpp"
#include "app/models/tables.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/test_env.hpp"

using namespace qn;
using namespace qn::sql;

namespace {

std::shared_ptr<Database> empty_database(PoolOptions o = {}) {
  const auto url = test::test_database_url();
  test::reset_database(url);
  return Database::open(url, o);
}

std::int64_t table_row_count(Session& s, const std::string& table) { return s.scalar("SELECT count(*) FROM " + table)->as_int(); }

}  // namespace

TEST(Schema, CreatedFromEmptyThenStable) {
  register_module_tables();
  auto db = empty_database();
  auto s = db->session();
  auto first = sync_schema(s);
  EXPECT_FALSE(first.empty());
  for (const char* t : {"roles", "permissions", "users", "cabinets", "specialties", "external_tests",
                        "specialty_external_tests", "audit_logs", "security_events"})
    EXPECT_TRUE(table_exists(s, t)) << t;
  // The custom links' association waits for its other side, declared by another module.
  if (!TableRegistry::instance().find("liens_personnalises")) {
    EXPECT_FALSE(table_exists(s, "specialty_custom_links"));
  }

  auto idx = table_indexes(s, "users");
  std::set<std::string> have(idx.begin(), idx.end());
  for (const char* name : {"uq_user_cabinet_username", "uq_user_cabinet_email", "idx_user_cabinet_username", "idx_user_cabinet_email"})
    EXPECT_TRUE(have.count(name)) << name;
  auto cols = table_columns(s, "users");
  ASSERT_EQ(cols.size(), 18u);
  EXPECT_EQ(cols.front(), "id");
  EXPECT_EQ(cols.back(), "notifications_paiement_actives");

  EXPECT_TRUE(sync_schema(s).empty()) << "a second pass must find nothing to do";
}

TEST(Schema, AdditiveMigrationKeepsRowsAndFillsDefaults) {
  auto db = empty_database();
  auto s = db->session();
  Table v1("fiches", {col::id(), col::string("nom", 20).not_null()});
  sync_schema(s, {v1});
  s.execute("INSERT INTO fiches (nom) VALUES (:n)", {{"n", "ancienne"}});
  s.commit();

  Table v2("fiches",
           {col::id(), col::string("nom", 20).not_null(), col::boolean("actif").not_null().default_to(true),
            col::string("code", 5).unique_key(), col::integer("rang").default_to(7), col::string("obligatoire", 10).not_null()},
           {{"uq_fiches_nom_rang", {"nom", "rang"}}}, {{"idx_fiches_rang", {"rang"}}});
  auto ran = sync_schema(s, {v2});
  EXPECT_FALSE(ran.empty());
  auto row = s.query_one("SELECT * FROM fiches");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("nom"), "ancienne");
  EXPECT_TRUE(row->get<bool>("actif"));
  EXPECT_EQ(row->get<int>("rang"), 7);
  EXPECT_TRUE(row->is_null("code"));
  EXPECT_TRUE(row->is_null("obligatoire"));  // no default to fill old rows with: added nullable
  auto idx = table_indexes(s, "fiches");
  std::set<std::string> have(idx.begin(), idx.end());
  EXPECT_TRUE(have.count("idx_fiches_rang"));
  EXPECT_TRUE(have.count("uq_fiches_nom_rang"));
  // The added unique column and constraint are enforced.
  s.execute("UPDATE fiches SET code = 'A'");
  s.commit();
  EXPECT_THROW(s.execute("INSERT INTO fiches (nom, code) VALUES ('autre', 'A')"), DatabaseError);
  s.rollback();
  EXPECT_TRUE(sync_schema(s, {v2}).empty());
}

TEST(Schema, DroppedColumnOfRealTableComesBack) {
  auto db = test::fresh_database();
  auto s = db->session();
  s.execute("INSERT INTO cabinets (nom) VALUES ('C')");
  auto cab = s.scalar("SELECT id FROM cabinets")->as_int();
  auto role = s.scalar("SELECT id FROM roles WHERE name = 'Admin'")->as_int();
  s.execute("INSERT INTO users (cabinet_id, username, email, password_hash, first_name, last_name, role_id) "
            "VALUES (:c, 'u', 'u@x', 'h', 'F', 'L', :r)",
            {{"c", cab}, {"r", role}});
  s.execute("ALTER TABLE users DROP COLUMN notifications_paiement_actives");
  s.commit();
  auto ran = sync_schema(s);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_TRUE(s.scalar("SELECT notifications_paiement_actives FROM users")->as_bool());
}

TEST(Connection, SettingsAndConcat) {
  auto db = empty_database();
  auto s = db->session();
  EXPECT_EQ(s.scalar("SELECT concat('a', NULL, 3)")->as_string(), "a3");
  EXPECT_EQ(s.scalar("SELECT concat(NULL, NULL)")->as_string(), "");
  if (s.is_postgresql()) {
    EXPECT_EQ(s.scalar("SELECT current_setting('application_name')")->as_string(), "Quillarion");
    EXPECT_EQ(s.scalar("SELECT current_setting('TimeZone')")->as_string(), "UTC");
  } else {
    EXPECT_EQ(s.scalar("PRAGMA foreign_keys")->as_int(), 1);
    EXPECT_EQ(s.scalar("PRAGMA journal_mode")->as_string(), "wal");
    EXPECT_EQ(s.scalar("PRAGMA busy_timeout")->as_int(), 20000);
  }
}

TEST(Errors, ClassifiedAndRolledBack) {
  auto db = empty_database();
  auto s = db->session();
  sync_schema(s, {Table("parents", {col::id(), col::string("code", 4).not_null().unique_key()}),
                  Table("enfants", {col::id(), col::integer("parent_id").not_null().refs("parents")})});
  s.execute("INSERT INTO parents (code) VALUES ('A')");
  s.commit();
  struct Case {
    const char* sql;
    ErrorKind kind;
  } cases[] = {
      {"INSERT INTO parents (code) VALUES ('A')", ErrorKind::unique_violation},
      {"INSERT INTO parents (code) VALUES ('ABCDE')", ErrorKind::value_too_long},
      {"INSERT INTO parents (code) VALUES (NULL)", ErrorKind::not_null_violation},
      {"INSERT INTO enfants (parent_id) VALUES (999)", ErrorKind::foreign_key_violation},
      {"SELECT * FROM table_absente", ErrorKind::programming},
  };
  for (const auto& c : cases) {
    s.execute("INSERT INTO parents (code) VALUES ('B')");  // pending work lost with the failure
    try {
      s.execute(c.sql);
      ADD_FAILURE() << "no error for " << c.sql;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind, c.kind) << c.sql << ": " << e.what();
    }
    s.rollback();
    EXPECT_EQ(table_row_count(s, "parents"), 1) << c.sql;
  }
}

TEST(Errors, BoundValuesStayOutOfMessages) {
  auto db = empty_database();
  auto s = db->session();
  sync_schema(s, {Table("secrets", {col::id(), col::string("v", 3), col::text("k").unique_key()})});
  s.execute("INSERT INTO secrets (k) VALUES (:k)", {{"k", "cle-secrete"}});
  s.commit();
  const std::pair<const char*, const char*> cases[] = {
      {"INSERT INTO secrets (v) VALUES (:x)", "motdepasse-tres-secret"},
      {"INSERT INTO secrets (k) VALUES (:x)", "cle-secrete"},
  };
  for (const auto& [sql, value] : cases) {
    try {
      s.execute(sql, {{"x", value}});
      ADD_FAILURE() << sql;
    } catch (const DatabaseError& e) {
      EXPECT_EQ(std::string(e.what()).find(value), std::string::npos) << e.what();
    }
    s.rollback();
  }
}

TEST(UnitOfWork, UncommittedWorkIsRolledBackOnReturn) {
  auto db = empty_database(PoolOptions{.size = 1, .max_overflow = 0});
  {
    auto s = db->session();
    sync_schema(s, {Table("notes", {col::id(), col::text("t"), col::date_time("at"), col::boolean("b"),
                                     col::numeric("montant", 10, 2)})});
    s.execute("INSERT INTO notes (t) VALUES ('gardée')");
    s.commit();
    s.execute("INSERT INTO notes (t) VALUES ('perdue')");
  }
  auto s = db->session();
  EXPECT_EQ(table_row_count(s, "notes"), 1);
  EXPECT_FALSE(s.in_transaction()) << "a read opens no transaction";

  // Values round-trip with their types, a name may be bound twice, and quoted colons are left alone.
  const Timestamp t = parse_timestamp("2026-03-01 08:09:10").value();
  auto id = s.insert("notes", {{"t", "a:b ':x'"}, {"at", t}, {"b", false}, {"montant", Value::from_cents(1999)}});
  auto row = s.query_one("SELECT t, at, b, montant, ':literal' AS lit FROM notes WHERE id = :id AND (id = :id OR t = :id)",
                         {{"id", id}});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("t"), "a:b ':x'");
  EXPECT_EQ(row->get<Timestamp>("at"), t);
  EXPECT_FALSE(row->get<bool>("b"));
  EXPECT_EQ(row->at(3).as_cents(), 1999);
  EXPECT_EQ(row->get<std::string>("lit"), ":literal");
  EXPECT_THROW(s.query("SELECT * FROM notes WHERE id = :absent"), DatabaseError);
}

TEST(UnitOfWork, StatementsReachTheHook) {
  static std::atomic<int> seen{0};
  static std::atomic<bool> active{false};
  add_statement_observer([](std::string_view sql, double ms) {
    if (active && sql.find("hook_probe") != std::string_view::npos && ms >= 0) ++seen;
  });
  auto db = empty_database();
  auto s = db->session();
  active = true;
  s.query("SELECT 1 AS hook_probe");
  EXPECT_THROW(s.query("SELECT hook_probe FROM nowhere"), DatabaseError);
  active = false;
  EXPECT_EQ(seen.load(), 2) << "failed statements are reported too";
}

TEST(Pool, OverflowClosedOnceIdleAndWaitBounded) {
  auto db = empty_database(PoolOptions{.size = 1, .max_overflow = 1, .overflow_idle_seconds = 0, .timeout_seconds = 0});
  {
    auto a = db->session();
    auto b = db->session();
    EXPECT_EQ(db->open_connections(), 2);
    try {
      auto c = db->session();
      ADD_FAILURE() << "pool should be exhausted";
    } catch (const DatabaseError& e) {
      EXPECT_EQ(e.kind, ErrorKind::operational);
    }
  }
  EXPECT_EQ(db->open_connections(), 1);
  EXPECT_EQ(db->idle_connections(), 1);
  auto again = db->session();  // the kept connection is tested and handed out
  EXPECT_EQ(again.scalar("SELECT 1")->as_int(), 1);
}

TEST(Pool, UnreachableDatabaseIsConnectionLost) {
  auto db = test::test_db_kind() == "postgresql"
                ? Database::open("postgresql://nobody@127.0.0.1:1/none", PoolOptions{.connect_timeout = 2})
                : Database::open("sqlite:////nonexistent-folder/x/db.sqlite3");
  try {
    db->session();
    ADD_FAILURE();
  } catch (const DatabaseError& e) {
    EXPECT_EQ(e.kind, ErrorKind::connection_lost);
  }
  EXPECT_EQ(db->open_connections(), 0);
}

TEST(Locks, RowLockHeldUntilCommit) {
  auto db = empty_database();
  {
    auto s = db->session();
    sync_schema(s, {Table("comptes", {col::id(), col::integer("n")})});
    s.execute("INSERT INTO comptes (n) VALUES (0)");
    s.commit();
  }
  auto a = db->session();
  auto b = db->session();
  ASSERT_TRUE(a.lock_row("comptes", 1));
  EXPECT_FALSE(a.lock_row("comptes", 2)) << "a missing row answers false";
  if (b.is_postgresql()) {
    b.execute("SET lock_timeout = '50ms'");
    b.commit();
  } else {
    b.query("PRAGMA busy_timeout = 50");
  }
  try {
    b.lock_row("comptes", 1);
    ADD_FAILURE() << "second lock granted while the first is held";
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(e.kind == ErrorKind::lock_timeout || e.kind == ErrorKind::operational) << e.what();
  }
  b.rollback();
  a.execute("UPDATE comptes SET n = n + 1 WHERE id = 1");
  a.commit();
  ASSERT_TRUE(b.lock_row("comptes", 1));
  EXPECT_EQ(b.scalar("SELECT n FROM comptes WHERE id = 1")->as_int(), 1);
  b.commit();
}

// SQLite: a writer waiting for the write lock gets it soon after it is freed. The pool's writers take
// turns, each asleep until its own; SQLite's busy handler alone had reached sleeps of 100 ms after a
// long wait, so the waiter slept on well past the release.
TEST(Locks, SqliteWaitingWriterTakesTheFreedLockPromptly) {
  auto db = empty_database();
  {
    auto s = db->session();
    if (s.is_postgresql()) GTEST_SKIP() << "PostgreSQL locks rows, not the database";
    sync_schema(s, {Table("comptes", {col::id(), col::integer("n")})});
    s.execute("INSERT INTO comptes (n) VALUES (0)");
    s.commit();
  }
  auto holder = db->session();
  auto waiter = db->session();
  std::vector<double> gaps;
  for (int round = 0; round < 3; ++round) {
    holder.execute("UPDATE comptes SET n = n + 1");
    std::chrono::steady_clock::time_point written;
    std::thread second([&] {
      waiter.execute("UPDATE comptes SET n = n + 1");
      written = std::chrono::steady_clock::now();
      waiter.commit();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    const auto released = std::chrono::steady_clock::now();
    holder.commit();
    second.join();
    gaps.push_back(std::chrono::duration<double, std::milli>(written - released).count());
  }
  std::sort(gaps.begin(), gaps.end());
  EXPECT_LT(gaps[1], 40.0) << "median wait after the release, in ms";
  EXPECT_EQ(db->session().scalar("SELECT n FROM comptes")->as_int(), 6);
}
