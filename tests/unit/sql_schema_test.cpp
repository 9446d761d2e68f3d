// Table declarations rendered for each backend, and the values crossing the data layer.
#include <gtest/gtest.h>

#include "app/module.hpp"
#include "app/models/tables.hpp"
#include "framework/sql/schema.hpp"

using namespace qn::sql;

// One table uses a default, a foreign key, a self reference, a unique constraint and an index. The
// PostgreSQL statements are compared whole, the SQLite ones mostly by fragments where the dialects
// differ.
TEST(SchemaDdl, RenderedPerBackend) {
  Table t("fiches",
          {col::id(), col::integer("cabinet_id").not_null().refs("cabinets"), col::string("nom", 20).not_null(),
           col::boolean("actif").default_to(true), col::integer("order").default_to(0),
           col::integer("parent_id").refs("fiches", OnDelete::cascade), col::date_time("created_at")},
          {{"uq_fiche_nom", {"cabinet_id", "nom"}}}, {{"idx_fiche_cab", {"cabinet_id"}}});
  auto pg = create_table_sql(t, Backend::postgresql);
  // Stops the test here if the count is wrong, since pg[0] and pg[1] are read next.
  ASSERT_EQ(pg.size(), 2u);
  EXPECT_EQ(pg[0],
            "CREATE TABLE IF NOT EXISTS \"fiches\" (\"id\" SERIAL PRIMARY KEY, \"cabinet_id\" INTEGER NOT NULL "
            "REFERENCES \"cabinets\" (\"id\"), \"nom\" VARCHAR(20) NOT NULL, \"actif\" BOOLEAN DEFAULT true, "
            "\"order\" INTEGER DEFAULT 0, \"parent_id\" INTEGER REFERENCES \"fiches\" (\"id\") ON DELETE CASCADE, "
            "\"created_at\" TIMESTAMP WITHOUT TIME ZONE, CONSTRAINT \"uq_fiche_nom\" UNIQUE (\"cabinet_id\", \"nom\"))");
  EXPECT_EQ(pg[1], "CREATE INDEX IF NOT EXISTS \"idx_fiche_cab\" ON \"fiches\" (\"cabinet_id\")");

  auto lite = create_table_sql(t, Backend::sqlite);
  // One statement more than PostgreSQL: the named unique constraint comes as a separate CREATE
  // UNIQUE INDEX, at lite[2].
  ASSERT_EQ(lite.size(), 3u);
  // The comma in the searched text shows that nothing follows PRIMARY KEY in the id column.
  EXPECT_NE(lite[0].find("\"id\" INTEGER PRIMARY KEY,"), std::string::npos);
  EXPECT_NE(lite[0].find("\"actif\" BOOLEAN DEFAULT 1"), std::string::npos);
  EXPECT_NE(lite[0].find("CHECK (length(\"nom\") <= 20)"), std::string::npos) << "SQLite enforces lengths by check";
  EXPECT_NE(lite[0].find("\"created_at\" DATETIME"), std::string::npos);
  EXPECT_EQ(lite[2], "CREATE UNIQUE INDEX IF NOT EXISTS \"uq_fiche_nom\" ON \"fiches\" (\"cabinet_id\", \"nom\")");
}

TEST(SchemaDdl, CompositeKeyAndAlter) {
  // Two columns marked primary give one table-level key naming both, in declaration order.
  Table assoc("a_b", {col::integer("a_id").primary().refs("a", OnDelete::cascade),
                      col::integer("b_id").primary().refs("b", OnDelete::cascade)});
  EXPECT_NE(create_table_sql(assoc, Backend::postgresql)[0].find("PRIMARY KEY (\"a_id\", \"b_id\")"), std::string::npos);
  Table t("t", {col::id(), col::string("x", 5).not_null()});
  // A NOT NULL column without default cannot be added to a table with rows: added nullable.
  EXPECT_EQ(column_definition_sql(*t.column("x"), t, Backend::postgresql, true), "\"x\" VARCHAR(5)");
  // Such a name is refused by an exception instead of being escaped into the SQL text.
  EXPECT_THROW(quote_identifier("x\"; DROP TABLE users; --"), std::invalid_argument);
}

TEST(SchemaRegistry, ReferencedTablesFirst) {
  // Registration comes first, since ordered() can list only tables the registry already holds.
  qn::register_module_tables();
  TableRegistry& r = TableRegistry::instance();
  auto order = r.ordered();
  // Position in creation order, or -1 for an unknown table; the cast to int keeps the comparisons
  // signed.
  auto pos = [&](const std::string& n) {
    for (std::size_t i = 0; i < order.size(); ++i)
      if (order[i].name == n) return static_cast<int>(i);
    return -1;
  };
  // Without this stop, a missing users table at -1 would pass as coming before audit_logs.
  ASSERT_GE(pos("users"), 0);
  EXPECT_LT(pos("cabinets"), pos("users"));
  EXPECT_LT(pos("specialties"), pos("cabinets"));
  EXPECT_LT(pos("roles"), pos("permissions"));
  EXPECT_LT(pos("users"), pos("audit_logs"));
}

TEST(SqlValues, ConversionsAcrossBackends) {
  EXPECT_EQ(Value("42").as_int(), 42);  // SQLite answers untyped expressions as text
  EXPECT_TRUE(Value(1).as_bool());
  EXPECT_FALSE(Value("f").as_bool());
  // The whole text must be a number: a prefix parse would have answered 4.
  EXPECT_THROW(Value("4x").as_int(), std::runtime_error);
  EXPECT_THROW(Value().as_string(), std::runtime_error);
  auto t = parse_timestamp("2026-12-14T08:26:00.123456");
  ASSERT_TRUE(t);
  EXPECT_EQ(format_timestamp(*t), "2026-12-14 08:26:00");
  EXPECT_EQ(format_iso(*t), "2026-12-14T08:26:00");
  // The fraction .123456 is gone from *t, or it would differ from this value in whole seconds.
  EXPECT_EQ(Value("2026-12-14 08:26:00").as_timestamp(), *t);
  // The text has the right shape but the day does not exist, so the result is empty, without an
  // exception.
  EXPECT_FALSE(parse_timestamp("2026-02-30 00:00:00"));
  EXPECT_TRUE(Value(std::optional<int>{}).is_null());
  EXPECT_EQ(Value(std::optional<std::string>{"x"}).as_string(), "x");
}

TEST(SqlValues, MoneyInCents) {
  // Amounts reach the same cents from text, floating point or integer. Truncating would fail here:
  // 19.99 * 100 is 1998.9999999999998 as a double, which must give 1999. The text "1.005" rounds
  // its third decimal up to 101.
  struct Case {
    Value stored;
    std::int64_t cents;
  } cases[] = {{Value("12.34"), 1234}, {Value("-0.5"), -50}, {Value("7"), 700}, {Value(0.07), 7},
               {Value(19.99), 1999}, {Value(123456789.01), 12345678901}, {Value(3), 300}, {Value("1.005"), 101}};
  for (const auto& c : cases) EXPECT_EQ(c.stored.as_cents(), c.cents) << c.stored.as_string();
  EXPECT_THROW(Value("12,34").as_cents(), std::runtime_error);
  EXPECT_THROW(Value(".").as_cents(), std::runtime_error);
  EXPECT_EQ(Value::from_cents(1234).as_string(), "12.34");
  // The sign needs its own care: -5 / 100 is 0 in integers, which alone would lose the minus.
  EXPECT_EQ(Value::from_cents(-5).as_string(), "-0.05");
  EXPECT_EQ(Value::from_cents(0).as_string(), "0.00");
}
