// The data layer on the suite's database: schema creation and additive migration, connection
// settings, error classification, the unit of work, the pool and row locks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <map>
#include <set>

#include "app/module.hpp"
#include "app/models/tables.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/sql/statement_hook.hpp"
#include "framework/sql/unseen_columns.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/time_scale.hpp"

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

// A quiet process's memory return: the overflow connections past their time close without waiting for the
// pool's next use, and the connections kept (their caches dropped on SQLite) still answer.
TEST(Pool, IdleMemoryReleaseClosesExpiredOverflowWithoutAnotherRequest) {
  auto db = empty_database(PoolOptions{.size = 1, .max_overflow = 2, .overflow_idle_seconds = 1});
  {
    auto a = db->session();
    auto b = db->session();
    auto c = db->session();
    EXPECT_EQ(c.scalar("SELECT 1")->as_int(), 1);
  }
  EXPECT_EQ(db->open_connections(), 3);
  const auto limit = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
  while (db->open_connections() > 1 && std::chrono::steady_clock::now() < limit) {
    release_idle_memory();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(db->open_connections(), 1);
  auto kept = db->session();
  kept.execute("CREATE TABLE kept_rows (id INTEGER PRIMARY KEY, label TEXT)");
  kept.execute("INSERT INTO kept_rows (id, label) VALUES (1, 'un'), (2, 'deux')");
  kept.commit();
  release_idle_memory();  // this one is in use: left alone
  EXPECT_EQ(kept.scalar("SELECT label FROM kept_rows WHERE id = 2")->as<std::string>(), "deux");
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

// SQLite: a writer waiting for the write lock sleeps in the pool's queue and is handed the lock when it is
// freed, without going through SQLite's busy handler (whose sleeps reached 100 ms after a long wait, so
// the waiter slept on well past the release). The waiter here has no busy handler at all: had it tried
// the lock before its turn, its write would fail at once as busy.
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
  waiter.query("PRAGMA busy_timeout = 0");
  for (int round = 0; round < 3; ++round) {
    holder.execute("UPDATE comptes SET n = n + 1");
    std::string failure;
    std::thread second([&] {
      try {
        waiter.execute("UPDATE comptes SET n = n + 1");
        waiter.commit();
      } catch (const std::exception& e) {
        failure = e.what();
        waiter.rollback();
      }
    });
    // Long enough for the waiter to be queued most of the time, well within the queue's one second.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    holder.commit();
    second.join();
    EXPECT_EQ(failure, "") << "round " << round;
  }
  EXPECT_EQ(db->session().scalar("SELECT n FROM comptes")->as_int(), 6);
}

// --- Statements kept prepared per connection (PostgreSQL) give the answers of the one-off path ---

namespace {

// Past five executions PostgreSQL may switch a prepared statement to its generic plan: every check runs
// its statement more often than that.
constexpr int kReuses = 8;

// The statement texts this connection holds prepared (PostgreSQL).
std::set<std::string> prepared_texts(Session& s) {
  std::set<std::string> out;
  for (const auto& r : s.query("SELECT statement FROM pg_prepared_statements")) out.insert(r.get<std::string>("statement"));
  return out;
}

Timestamp at(const char* text) { return parse_timestamp(text).value(); }

// A value with its type, for exact comparisons with readable failures.
std::string typed(const Value& v) {
  const auto& st = v.storage();
  if (v.is_null()) return "null";
  if (std::holds_alternative<bool>(st)) return std::string("bool ") + (std::get<bool>(st) ? "1" : "0");
  if (std::holds_alternative<std::int64_t>(st)) return "int " + v.as_string();
  if (std::holds_alternative<double>(st)) return "double " + v.as_string();
  if (std::holds_alternative<Timestamp>(st)) return "time " + v.as_string();
  return "text " + v.as_string();
}

}  // namespace

TEST(PreparedStatements, ColumnTypesReadAsBefore) {
  auto db = empty_database(PoolOptions{.size = 1, .max_overflow = 0});
  auto s = db->session();
  struct Case {
    const char* expr;
    Value bound;
    Value expected;
  };
  // What the driver answered for each column type: integers, booleans and object ids as integers,
  // NUMERIC and floats as doubles, dates and times to the second in UTC (a time alone on 1900-01-01),
  // numbers bound with 20 significant digits, other types as their text.
  const std::vector<Case> pg_cases = {
      {"CAST(:v AS integer)", 42, std::int64_t{42}},
      {"CAST(:v AS smallint)", -7, std::int64_t{-7}},
      {"CAST(:v AS bigint)", std::int64_t{9007199254740993}, std::int64_t{9007199254740993}},
      {"CAST(:v AS boolean)", true, std::int64_t{1}},
      {"CAST(:v AS boolean)", false, std::int64_t{0}},
      {"CAST(:v AS oid)", 1234, std::int64_t{1234}},
      {"CAST(:v AS numeric(10, 2))", Value::from_cents(-1999), -19.99},
      {"CAST(:v AS double precision)", 0.1, 0.1},
      {"CAST(CAST(:v AS numeric) AS text)", 0.1, "0.10000000000000000555"},
      {"CAST(:v AS real)", 2.5, 2.5},
      {"CAST(:v AS text)", "l'été : 5 € \"x\"", "l'été : 5 € \"x\""},
      {"CAST(:v AS varchar(20))", "abc", "abc"},
      {"CAST(:v AS name)", "table_name", "table_name"},
      {"CAST(:v AS char(4))", "ab", "ab  "},
      {"CAST(:v AS uuid)", "0B6F3C2A-1D4E-4F5A-8B9C-0D1E2F3A4B5C", "0b6f3c2a-1d4e-4f5a-8b9c-0d1e2f3a4b5c"},
      {"CAST(:v AS jsonb)", "{\"a\":  [1, 2]}", "{\"a\": [1, 2]}"},
      {"CAST(:v AS date)", "2026-03-01", at("2026-03-01 00:00:00")},
      {"CAST(:v AS timestamp)", "2026-03-01 08:09:10.75", at("2026-03-01 08:09:10")},
      {"CAST(:v AS timestamp)", at("2026-12-31 23:59:59"), at("2026-12-31 23:59:59")},
      {"CAST(:v AS timestamptz)", "2026-03-01 08:09:10.5+02", at("2026-03-01 06:09:10")},
      {"CAST(:v AS time)", "10:30:15.25", at("1900-01-01 10:30:15")},
      {"CAST(:v AS integer)", Value(), Value()},
      {"CAST(:v AS timestamp)", Value(), Value()},
      {"(SELECT count(*) FROM pg_class WHERE relname = :v)", "pg_class", std::int64_t{1}},
  };
  // SQLite answers expressions without a declared type as text.
  const std::vector<Case> sqlite_cases = {
      {"CAST(:v AS integer)", 42, "42"},
      {":v", true, "1"},
      {":v", 0.5, "0.5"},
      {":v", "l'été : 5 €", "l'été : 5 €"},
      {":v", at("2026-12-31 23:59:59"), "2026-12-31 23:59:59"},
      {":v", Value(), Value()},
  };
  for (const auto& c : s.is_postgresql() ? pg_cases : sqlite_cases) {
    const std::string sql = std::string("SELECT ") + c.expr + " AS v, 'k' AS k";
    for (int i = 0; i < kReuses; ++i) {
      auto rows = s.query(sql, {{"v", c.bound}});
      ASSERT_EQ(rows.size(), 1u) << sql;
      EXPECT_EQ(rows[0].columns(), (std::vector<std::string>{"v", "k"})) << sql;
      EXPECT_EQ(typed(rows[0]["v"]), typed(c.expected)) << sql << " (use " << i + 1 << ")";
    }
  }
  // No row: nothing, whatever the columns.
  for (int i = 0; i < kReuses; ++i) EXPECT_TRUE(s.query("SELECT 1 AS v WHERE 1 = :no", {{"no", 2}}).empty());
  EXPECT_FALSE(s.in_transaction()) << "reads open no transaction";
}

TEST(PreparedStatements, ReusedStatementsStayCorrectInAndOutOfTransactions) {
  auto db = empty_database(PoolOptions{.size = 1, .max_overflow = 0});
  auto s = db->session();
  sync_schema(s, {Table("fiches", {col::id(), col::integer("groupe"), col::text("nom")})});
  s.commit();
  const std::string insert = "INSERT INTO fiches (groupe, nom) VALUES (:g, :nom)";
  const std::string by_group = "SELECT nom FROM fiches WHERE groupe = :g ORDER BY id";
  const std::string rename = "UPDATE fiches SET nom = nom || '!' WHERE groupe = :g";
  // Group g holds g rows named "g-1" .. "g-g"; one group is skipped (no row), one has most of the rows,
  // so that a generic plan and a custom one would differ.
  std::map<int, std::vector<std::string>> expected;
  for (int g : {1, 2, 3, 5, 40}) {
    for (int k = 1; k <= g; ++k) {
      const std::string nom = std::to_string(g) + "-" + std::to_string(k);
      EXPECT_EQ(s.execute(insert, {{"g", g}, {"nom", nom}}), 1);
      expected[g].push_back(nom);
    }
  }
  s.commit();
  if (s.is_postgresql()) {
    const auto texts = prepared_texts(s);
    EXPECT_TRUE(texts.count("INSERT INTO fiches (groupe, nom) VALUES ($1, $2)")) << "prepared from its second use";
  }
  for (int round = 0; round < kReuses; ++round) {
    for (int g : {40, 1, 4, 2, 5, 3}) {
      std::vector<std::string> got;
      for (const auto& r : s.query(by_group, {{"g", g}})) got.push_back(r.get<std::string>("nom"));
      EXPECT_EQ(got, expected[g]) << "group " << g << ", round " << round;
    }
  }
  // Writes through prepared statements follow the transaction: rolled back, then committed.
  for (bool keep : {false, true}) {
    EXPECT_EQ(s.execute(rename, {{"g", 3}}), 3);
    EXPECT_TRUE(s.in_transaction()) << "a write opens the transaction";
    EXPECT_EQ(s.query(by_group, {{"g", 3}}).front().get<std::string>("nom"), "3-1!");
    if (keep) s.commit();
    else s.rollback();
    EXPECT_EQ(s.query(by_group, {{"g", 3}}).front().get<std::string>("nom"), keep ? "3-1!" : "3-1");
  }
  if (s.is_postgresql()) {
    const auto texts = prepared_texts(s);
    for (const char* t : {"SELECT nom FROM fiches WHERE groupe = $1 ORDER BY id",
                          "UPDATE fiches SET nom = nom || '!' WHERE groupe = $1"})
      EXPECT_TRUE(texts.count(t)) << t;
  }
}

TEST(PreparedStatements, ErrorsClassifiedAlikeAtEveryUse) {
  auto db = empty_database();
  auto s = db->session();
  auto other = db->session();
  sync_schema(s, {Table("codes", {col::id(), col::string("code", 4).not_null().unique_key()}),
                  Table("verrous", {col::id(), col::integer("n")})});
  s.execute("INSERT INTO codes (code) VALUES ('A')");
  s.execute("INSERT INTO verrous (n) VALUES (0)");
  s.commit();
  struct Case {
    const char* sql;
    Params params;
    ErrorKind kind;
  };
  std::vector<Case> cases = {
      {"INSERT INTO codes (code) VALUES (:c)", {{"c", "A"}}, ErrorKind::unique_violation},
      {"INSERT INTO codes (code) VALUES (:c)", {{"c", Value()}}, ErrorKind::not_null_violation},
      {"SELECT code FROM codes WHERE code = :c ORDER BY", {{"c", "A"}}, ErrorKind::programming},
      {"SELECT absente FROM codes WHERE code = :c", {{"c", "A"}}, ErrorKind::programming},
  };
  if (s.is_postgresql()) {
    // A row held by another transaction: the wait is cut by lock_timeout.
    other.execute("UPDATE verrous SET n = 1 WHERE id = 1");
    s.execute("SET lock_timeout = '20ms'");
    s.commit();
    cases.push_back({"UPDATE verrous SET n = :n WHERE id = 1", {{"n", 2}}, ErrorKind::lock_timeout});
    cases.push_back({"SELECT 1 / CAST(:z AS integer) AS v", {{"z", 0}}, ErrorKind::other});
  }
  for (const auto& c : cases) {
    for (int i = 0; i < kReuses; ++i) {
      s.execute("INSERT INTO codes (code) VALUES ('B')");  // pending work, lost with the failure
      try {
        s.execute(c.sql, c.params);
        ADD_FAILURE() << "no error for " << c.sql;
      } catch (const DatabaseError& e) {
        EXPECT_EQ(e.kind, c.kind) << c.sql << " (use " << i + 1 << "): " << e.what();
      }
      if (s.is_postgresql()) {
        // The failed statement left the transaction aborted, as it always did.
        EXPECT_THROW(s.query("SELECT code FROM codes WHERE id = :id", {{"id", 1}}), DatabaseError) << c.sql;
      }
      s.rollback();
      EXPECT_EQ(s.query("SELECT code FROM codes ORDER BY id").size(), 1u) << c.sql;
    }
  }
  other.rollback();
}

TEST(PreparedStatements, TableAlteredBetweenUses) {
  auto db = empty_database(PoolOptions{.size = 1, .max_overflow = 0});
  auto s = db->session();
  sync_schema(s, {Table("cartes", {col::id(), col::text("a")})});
  s.execute("INSERT INTO cartes (a) VALUES ('x')");
  s.commit();
  const std::string all = "SELECT * FROM cartes WHERE id = :id";
  for (int i = 0; i < kReuses; ++i) EXPECT_EQ(s.query_one(all, {{"id", 1}})->columns(), (std::vector<std::string>{"id", "a"}));
  s.execute("ALTER TABLE cartes ADD COLUMN b TEXT DEFAULT 'y'");
  s.commit();
  // Outside a transaction the statement is prepared anew and answers the new columns at once.
  for (int i = 0; i < kReuses; ++i) {
    auto row = s.query_one(all, {{"id", 1}});
    ASSERT_TRUE(row);
    EXPECT_EQ(row->columns(), (std::vector<std::string>{"id", "a", "b"}));
    EXPECT_EQ(row->get<std::string>("b"), "y");
  }
  s.execute("ALTER TABLE cartes ADD COLUMN c INTEGER DEFAULT 3");
  s.commit();
  // Inside a transaction the first use after the change may fail (the transaction is then aborted); the
  // statement is forgotten, and the next transaction reads the new columns.
  s.begin();
  try {
    EXPECT_EQ(s.query_one(all, {{"id", 1}})->get<int>("c"), 3);
  } catch (const DatabaseError& e) {
    EXPECT_TRUE(s.is_postgresql()) << e.what();
  }
  s.rollback();
  for (int i = 0; i < kReuses; ++i) {
    s.begin();
    EXPECT_EQ(s.query_one(all, {{"id", 1}})->get<int>("c"), 3);
    s.commit();
  }
}

TEST(PreparedStatements, KilledConnectionIsReplacedWithAnEmptyCache) {
  auto db = empty_database(PoolOptions{.size = 1, .max_overflow = 0});
  if (!db->session().is_postgresql()) GTEST_SKIP() << "server connections are PostgreSQL's";
  auto killer = Database::open(test::test_database_url());
  const std::string sql = "SELECT CAST(:v AS integer) + 1 AS v";
  std::int64_t pid = 0;
  {
    auto s = db->session();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.scalar(sql, {{"v", i}})->as_int(), i + 1);
    ASSERT_TRUE(prepared_texts(s).count("SELECT CAST($1 AS integer) + 1 AS v"));
    pid = s.scalar("SELECT pg_backend_pid()")->as_int();
  }
  {
    auto k = killer->session();
    EXPECT_TRUE(k.scalar("SELECT pg_terminate_backend(CAST(:pid AS integer))", {{"pid", pid}})->as_bool());
    // Wait until the server has ended the backend (a state, not a time).
    for (int tries = 0; k.scalar("SELECT count(*) FROM pg_stat_activity WHERE pid = :pid", {{"pid", pid}})->as_int() > 0;
         ++tries) {
      ASSERT_LT(tries, 10000) << "backend still alive";
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  // The next hand-out notices the closed connection and opens another, which has prepared nothing.
  auto s = db->session();
  EXPECT_EQ(s.scalar(sql, {{"v", 41}})->as_int(), 42);
  EXPECT_NE(s.scalar("SELECT pg_backend_pid()")->as_int(), pid);
  EXPECT_FALSE(prepared_texts(s).count("SELECT CAST($1 AS integer) + 1 AS v")) << "one use on the new connection";
  EXPECT_EQ(s.scalar(sql, {{"v", 1}})->as_int(), 2);
  EXPECT_EQ(s.scalar(sql, {{"v", 2}})->as_int(), 3);
  EXPECT_TRUE(prepared_texts(s).count("SELECT CAST($1 AS integer) + 1 AS v"));
}

TEST(PreparedStatements, CacheBoundedLeastRecentlyUsedFirst) {
  auto db = empty_database(PoolOptions{.size = 1, .max_overflow = 0});
  auto s = db->session();
  if (!s.is_postgresql()) GTEST_SKIP() << "prepared statements are kept on PostgreSQL only";
  constexpr int kTexts = 300;  // more than the 256 statements a connection keeps
  auto text = [](int i) { return "SELECT CAST(:v AS integer) + " + std::to_string(i) + " AS v"; };
  auto prepared = [](int i) { return "SELECT CAST($1 AS integer) + " + std::to_string(i) + " AS v"; };
  for (int i = 0; i < kTexts; ++i) {
    for (int use = 0; use < 2; ++use) ASSERT_EQ(s.scalar(text(i), {{"v", use}})->as_int(), i + use);
    if (i % 10 == 0) {
      ASSERT_EQ(s.scalar(text(0), {{"v", 5}})->as_int(), 5);  // kept in use: never the oldest
    }
  }
  auto texts = prepared_texts(s);
  EXPECT_LE(texts.size(), 256u) << "evicted statements are deallocated";
  EXPECT_TRUE(texts.count(prepared(kTexts - 1)));
  EXPECT_TRUE(texts.count(prepared(0))) << "the most recently used stay";
  EXPECT_FALSE(texts.count(prepared(1))) << "the least recently used go first";
  // An evicted text is prepared again and answers as before.
  for (int use = 0; use < 3; ++use) EXPECT_EQ(s.scalar(text(1), {{"v", use}})->as_int(), 1 + use);
  EXPECT_TRUE(prepared_texts(s).count(prepared(1)));
}

// A write watch moves once at a transaction's first write of its tables and once at its commit; only the
// thread holding the uncommitted write sees it as such; reads, other tables and empty commits move nothing.
TEST(WriteWatch, MovesAtATransactionsFirstWriteAndAtItsCommit) {
  static std::atomic<int> moves{0};
  static constexpr std::string_view tables[] = {"watched_rows"};
  static const WriteWatch watch{tables, [] { ++moves; }};
  auto db = empty_database();
  auto s = db->session();
  s.execute("CREATE TABLE watched_rows (id INTEGER PRIMARY KEY, v INTEGER)");
  s.execute("CREATE TABLE other_rows (id INTEGER PRIMARY KEY)");
  s.commit();
  const int at_start = moves;

  s.execute("INSERT INTO watched_rows (id, v) VALUES (1, 1)");
  s.execute("INSERT INTO watched_rows (id, v) VALUES (2, 1)");
  s.execute("UPDATE watched_rows SET v = 2");
  EXPECT_EQ(moves - at_start, 1);
  EXPECT_TRUE(watch.written_uncommitted());
  bool seen_elsewhere = true;
  std::thread([&] { seen_elsewhere = watch.written_uncommitted(); }).join();
  EXPECT_FALSE(seen_elsewhere);
  s.commit();
  EXPECT_EQ(moves - at_start, 2);
  EXPECT_FALSE(watch.written_uncommitted());

  s.query("SELECT * FROM watched_rows");
  s.execute("INSERT INTO other_rows (id) VALUES (1)");
  s.commit();
  EXPECT_EQ(moves - at_start, 2);
  EXPECT_FALSE(watch.written_uncommitted());
}

// An UPDATE that assigns only columns nothing kept shows is no write for a watch; any other column,
// statement or assignment it cannot read is.
TEST(WriteWatch, UpdatesOfUnseenColumnsOnlyMoveNothing) {
  static constexpr std::string_view tables[] = {"users", "seances"};
  static constexpr std::string_view unseen[] = {"last_login", "updated_at"};
  static std::atomic<int> moves{0};
  static const WriteWatch watch{tables, [] { ++moves; }};
  static const bool ignoring = (sql::ignore_updates_of(watch, "users", unseen), true);
  ASSERT_TRUE(ignoring);
  const std::vector<std::pair<std::string, bool>> cases{
      {"UPDATE users SET last_login = :t WHERE id = :id", false},
      {"update \"users\" set \"last_login\" = :t, updated_at = now() where id = :id", false},
      {"UPDATE users SET last_login = COALESCE(:t, last_login, 'a, where') WHERE id = :id", false},
      {"UPDATE users SET last_login = :t", false},
      {"UPDATE users SET last_login = :t, first_name = :f WHERE id = :id", true},
      {"UPDATE users SET first_name = :f WHERE id = :id", true},
      {"UPDATE users SET (last_login, first_name) = (:t, :f)", true},
      {"UPDATE users SET last_login = :t FROM roles WHERE roles.id = users.role_id", false},
      {"UPDATE seances SET last_login = :t", true},
      {"INSERT INTO users (last_login) VALUES (:t)", true},
      {"DELETE FROM users WHERE last_login IS NULL", true},
      {"SELECT last_login FROM users", false},
  };
  for (const auto& [text, writes] : cases) EXPECT_EQ(sql::watch_counts(watch, text), writes) << text;

  auto db = empty_database();
  auto s = db->session();
  s.execute("CREATE TABLE users (id INTEGER PRIMARY KEY, first_name TEXT, last_login TEXT)");
  s.commit();
  const int at_start = moves;
  s.execute("UPDATE users SET last_login = 'x' WHERE id = 1");
  s.commit();
  EXPECT_EQ(moves - at_start, 0);
  EXPECT_FALSE(watch.written_uncommitted());
  s.execute("UPDATE users SET first_name = 'y' WHERE id = 1");
  s.commit();
  EXPECT_EQ(moves - at_start, 2);
}
