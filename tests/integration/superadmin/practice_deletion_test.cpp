// The deletion of a practice: its statements checked against the live schema, a practice filled in every
// table deleted beside another left as it was, the failure that leaves everything, and the page with its
// refusals, its name confirmation and the stored files it clears.
#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/superadmin/practice_deletion.hpp"
#include "framework/http/test_client.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/test_bucket.hpp"

namespace qn {
namespace {

using superadmin::deletion_plan;
using superadmin::nulled_user_columns;

// live_foreign_keys fills this by position, so the member order has to match its two SELECT lists:
// referencing column, referenced table, delete rule.
struct LiveForeignKey {
  std::string column, target, on_delete;  // on_delete upper case: "CASCADE", "SET NULL", "NO ACTION"...
};

// The names are sorted here and not by ORDER BY: StatementsCoverTheLiveSchema runs
// std::binary_search over them, which needs the byte order of std::string, and a database
// collation may sort differently.
std::vector<std::string> live_tables(sql::Session& s) {
  std::vector<std::string> out;
  // PostgreSQL lists views beside tables, hence the BASE TABLE filter; SQLite lists its own
  // bookkeeping tables such as sqlite_sequence, hence the name filter.
  const auto rows = s.is_postgresql()
                        ? s.query("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                                  "current_schema() AND table_type = 'BASE TABLE'")
                        : s.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  for (const auto& r : rows) out.push_back(r.at(0).as_string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<LiveForeignKey> live_foreign_keys(sql::Session& s, const std::string& table) {
  std::vector<LiveForeignKey> out;
  const auto rows =
      s.is_postgresql()
          ? s.query("SELECT kcu.column_name, ccu.table_name, rc.delete_rule"
                    " FROM information_schema.referential_constraints rc"
                    " JOIN information_schema.key_column_usage kcu ON kcu.constraint_name = rc.constraint_name"
                    "  AND kcu.constraint_schema = rc.constraint_schema"
                    " JOIN information_schema.constraint_column_usage ccu ON ccu.constraint_name = rc.constraint_name"
                    "  AND ccu.constraint_schema = rc.constraint_schema"
                    " WHERE kcu.table_name = :t AND kcu.table_schema = current_schema()",
                    {{"t", table}})
          : s.query("SELECT \"from\", \"table\", on_delete FROM pragma_foreign_key_list(:t)", {{"t", table}});
  for (const auto& r : rows) out.push_back({r.at(0).as_string(), r.at(1).as_string(), r.at(2).as_string()});
  return out;
}

// Tells the tables that carry the practice's id themselves from those tied to it through another
// row, for which a query by cabinet_id would fail.
bool has_cabinet_column(sql::Session& s, const std::string& table) {
  const auto columns = sql::table_columns(s, table);
  return std::find(columns.begin(), columns.end(), "cabinet_id") != columns.end();
}

class PracticeDeletionTest : public test::AppTest {};

// Every table of the live schema that holds `cabinet_id`, or refers without a cascading or nulling rule
// to a user, a patient, a practice or a row the deletion removes, is emptied by a step or has that column
// nulled; every table the statements name exists.
TEST_F(PracticeDeletionTest, StatementsCoverTheLiveSchema) {
  auto s = app->db->session();
  const auto tables = live_tables(s);
  // These two count as emptied without being looked up in the plan. The rest comes from the plan's
  // steps, and a step that names one of them again changes nothing in a set.
  std::set<std::string> deleted{"users", "cabinets"};
  for (const auto& step : deletion_plan()) deleted.insert(step.table);
  // Pairs and not table names alone: nulling one column of a table says nothing about a second
  // reference in the same table.
  std::set<std::pair<std::string, std::string>> nulled;
  for (const auto& c : nulled_user_columns()) nulled.insert({c.table, c.column});
  // begin() and end() come from two separate calls, so this needs installation_tables() to return
  // a reference to one lasting container, not a fresh copy.
  const std::set<std::string> installation(superadmin::installation_tables().begin(),
                                           superadmin::installation_tables().end());
  for (const auto& name : deleted) EXPECT_TRUE(std::binary_search(tables.begin(), tables.end(), name)) << name;
  // An UPDATE that names a missing column fails when it is run, so a column renamed in the schema
  // but not in nulled_user_columns() is caught here by name.
  for (const auto& [table, column] : nulled) {
    const auto columns = sql::table_columns(s, table);
    EXPECT_NE(std::find(columns.begin(), columns.end(), column), columns.end()) << table << "." << column;
  }
  for (const auto& table : tables) {
    // Tables that suites of this program declare for themselves are no practice's.
    if (installation.contains(table) || table.starts_with("test_")) continue;
    if (has_cabinet_column(s, table)) {
      EXPECT_TRUE(deleted.contains(table)) << table << " holds cabinet_id";
    }
    for (const auto& fk : live_foreign_keys(s, table)) {
      // With these two rules the database settles the reference itself when the target row goes.
      // Under NO ACTION or RESTRICT a referencing row left behind makes the delete of its target
      // fail, so those keys must be handled by the statements.
      if (fk.on_delete == "CASCADE" || fk.on_delete == "SET NULL") continue;
      const bool tied = fk.target == "users" || fk.target == "patients" || fk.target == "cabinets" ||
                        deleted.contains(fk.target);
      if (!tied) continue;
      // For example, a table with a NO ACTION column to users passes if a step empties the table,
      // or if exactly that table and column stand in the nulled list. Nulling another column of
      // the table is not enough.
      EXPECT_TRUE(deleted.contains(table) || nulled.contains({table, fk.column}))
          << table << "." << fk.column << " refers to " << fk.target;
    }
  }
}

// The columns that begin an index of `table` (its primary key's included): a lookup on them reads the
// index, never the whole table.
std::set<std::string> leading_index_columns(sql::Session& s, const std::string& table) {
  std::set<std::string> out;
  // An index on (a, b) yields only a, since b alone cannot be searched through it: indkey[0] in
  // PostgreSQL and seqno 0 in SQLite are the first position. The SQLite UNION is needed because an
  // INTEGER PRIMARY KEY is the rowid itself and has no entry in the index list; pk counts from 1,
  // so pk = 1 is the first column of the key.
  const auto rows =
      s.is_postgresql()
          ? s.query("SELECT a.attname FROM pg_index i JOIN pg_class c ON c.oid = i.indrelid"
                    " JOIN pg_namespace n ON n.oid = c.relnamespace"
                    " JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum = i.indkey[0]"
                    " WHERE c.relname = :t AND n.nspname = current_schema()",
                    {{"t", table}})
          : s.query("SELECT ii.name FROM pragma_index_list(:t) il, pragma_index_info(il.name) ii WHERE ii.seqno = 0"
                    " UNION SELECT name FROM pragma_table_info(:t) WHERE pk = 1",
                    {{"t", table}});
  for (const auto& r : rows) out.insert(r.at(0).as_string());
  return out;
}

// Whether `condition` compares `column` (as a whole word) with IN or =.
bool filters_on(const std::string& condition, const std::string& column) {
  // The spaces belong to the needle, so a condition has to be written as "column = ..." or "column
  // IN ..." with an upper-case IN to be recognised; "column=..." is not seen.
  for (const char* op : {" IN ", " = "}) {
    const std::string needle = column + op;
    // For column "id" and condition "patient_id = :x" the needle "id = " is found at 8, after an
    // underscore, and rejected. The search then resumes one character further, because a later
    // match may still be the whole word. "p.id = :x" is accepted, as a dot ends the alias.
    for (auto at = condition.find(needle); at != std::string::npos; at = condition.find(needle, at + 1)) {
      // A match at position 0 has nothing before it; the blank stands in so that index -1 is never
      // read.
      const char before = at == 0 ? ' ' : condition[at - 1];
      if (!std::isalnum(static_cast<unsigned char>(before)) && before != '_') return true;
    }
  }
  return false;
}

// Every foreign key of the live schema, and every column the deletion's statements look rows up by, begins
// an index: without one, each deleted row makes the database read the referencing table through.
TEST_F(PracticeDeletionTest, ForeignKeysAndDeletionFiltersAreIndexed) {
  auto s = app->db->session();
  // The users table gets its lookup column by hand, whatever the plan's steps contain. The map
  // then collects foreign keys, filter columns and nulled columns, and a column required twice is
  // checked once.
  std::map<std::string, std::set<std::string>> required{{"users", {"cabinet_id"}}};
  // Unlike in StatementsCoverTheLiveSchema, installation tables are not skipped: their references
  // too are searched when a row they may point at is deleted.
  for (const auto& table : live_tables(s)) {
    if (table.starts_with("test_")) continue;
    for (const auto& fk : live_foreign_keys(s, table)) required[table].insert(fk.column);
  }
  // The match is made on the text of the condition. A name that occurs only inside a subquery
  // therefore counts as well, provided the step's own table has a column of that name.
  for (const auto& step : deletion_plan())
    for (const auto& column : sql::table_columns(s, step.table))
      if (filters_on(step.condition, column)) required[step.table].insert(column);
  for (const auto& c : nulled_user_columns()) required[c.table].insert(c.column);
  // The live schema is asked for indexes, not the table declarations, so an index that was
  // declared but never created fails here.
  for (const auto& [table, columns] : required) {
    const auto indexed = leading_index_columns(s, table);
    for (const auto& column : columns)
      EXPECT_TRUE(indexed.contains(column)) << table << "." << column << " begins no index";
  }
}

// ---- A practice in every table ----

// One row per practice table, each foreign key pointing at the same practice's row of its target.
struct FilledPractice {
  std::int64_t cabinet = 0;
  // Later tables take the front() key of a table as their foreign key value, so an entry must
  // never be an empty list. A table without an id column holds the placeholder "row", which only
  // marks it as filled.
  std::map<std::string, std::vector<sql::Value>> keys;  // table -> keys of the rows written for it
};

// Cabinet 7, table "t" and column "nom" give "7-t-nom". The practice's number comes first so that
// two filled practices differ in unique columns, and cutting from the end keeps it as long as the
// limit leaves room for the digits. A length of 0 or less means no limit.
std::string filler_text(std::int64_t cabinet, const std::string& table, const std::string& column, int length) {
  std::string v = std::to_string(cabinet) + "-" + table + "-" + column;
  if (length > 0 && static_cast<int>(v.size()) > length) v.resize(static_cast<std::size_t>(length));
  return v;
}

// Walks the registered tables once and writes one row into each that belongs to the practice. A
// reference can be resolved only if its target was filled earlier in the walk, so this relies on
// ordered() giving referenced tables before the tables that refer to them. A table whose required
// columns cannot be filled is left out silently, which is why the caller checks how many keys came
// back.
FilledPractice fill_practice(sql::Session& s, const std::string& nom) {
  FilledPractice f;
  f.cabinet = test::make_cabinet(s, nom);
  // Recorded before the walk so that a column referring to cabinets under a name other than
  // cabinet_id also resolves to this practice.
  f.keys["cabinets"].push_back(f.cabinet);
  std::set<std::string> practice_tables{"users"};
  for (const auto& step : deletion_plan()) practice_tables.insert(step.table);
  for (const auto& c : nulled_user_columns()) practice_tables.insert(c.table);
  const std::set<std::string> installation(superadmin::installation_tables().begin(),
                                           superadmin::installation_tables().end());
  for (const auto& table : sql::TableRegistry::instance().ordered()) {
    if (installation.contains(table.name) || !sql::table_exists(s, table.name)) continue;
    // A table named by the deletion starts out tied; another becomes tied once one of its columns
    // points at a row already written for this practice. Holding cabinet_id does not set the flag:
    // a table with that column but no step is reported by StatementsCoverTheLiveSchema.
    bool tied = practice_tables.contains(table.name);
    sql::Params values;
    bool complete = true;
    for (const auto& c : table.columns) {
      // An integer id is left to the database, and s.insert hands back the value it chose.
      if (c.primary_key && c.name == "id" && c.type == sql::ColumnType::integer) continue;
      if (c.name == "cabinet_id") {
        values.emplace_back(c.name, f.cabinet);
        continue;
      }
      if (c.references) {
        const auto& target = c.references->table;
        // Nullable references are filled as well when their target has a row: a reference left
        // NULL would not test the deletion. A table's reference to itself is not taken from here,
        // since its own row does not exist yet.
        if (f.keys.contains(target) && target != table.name) {
          values.emplace_back(c.name, f.keys[target].front());
          tied = true;
        } else if (!c.nullable) {
          // A required reference to a table without a row of this practice borrows the lowest id
          // already there. MIN over an empty table is NULL, and the table is then given up, since
          // no valid row can be built.
          const auto any = s.scalar("SELECT MIN(id) FROM " + sql::quote_identifier(target));
          if (!any || any->is_null()) complete = false;
          else values.emplace_back(c.name, *any);
        }
        continue;
      }
      // Columns that may stay NULL or have a default are omitted, which keeps the filler
      // independent of their meaning. Primary key columns are the exception: they always need a
      // value.
      if (c.nullable && !c.primary_key) continue;
      if (c.default_value && !c.primary_key) continue;
      switch (c.type) {
        case sql::ColumnType::integer:
        case sql::ColumnType::big_integer: values.emplace_back(c.name, 1); break;
        case sql::ColumnType::boolean: values.emplace_back(c.name, true); break;
        case sql::ColumnType::date_time:
        case sql::ColumnType::date: values.emplace_back(c.name, sql::utc_now()); break;
        case sql::ColumnType::numeric: values.emplace_back(c.name, sql::Value::from_cents(100)); break;
        case sql::ColumnType::real: values.emplace_back(c.name, 1.0); break;
        case sql::ColumnType::json: values.emplace_back(c.name, std::string("{}")); break;
        // There is no filler for binary data, so a required binary column rules the table out.
        case sql::ColumnType::binary: complete = false; break;
        default: values.emplace_back(c.name, filler_text(f.cabinet, table.name, c.name, c.length)); break;
      }
    }
    // This check waits for the end of the column loop because the last column may still be the one
    // that ties the table or makes it impossible to fill.
    if (!tied || !complete) continue;
    const auto* id = table.column("id");
    if (id && id->type == sql::ColumnType::integer) {
      f.keys[table.name].push_back(s.insert(table.name, values));
    } else {
      // Tables without an integer id have no generated key to return, so the INSERT is spelled
      // out. Columns a and b give the placeholders ":a, :b", whose names match those in values,
      // which is passed on as the parameters.
      std::string columns, placeholders;
      for (const auto& [name, value] : values) {
        columns += (columns.empty() ? "" : ", ") + sql::quote_identifier(name);
        placeholders += (placeholders.empty() ? ":" : ", :") + name;
      }
      s.execute("INSERT INTO " + sql::quote_identifier(table.name) + " (" + columns + ") VALUES (" + placeholders + ")",
                values);
      // The id is the key if the table has one, for instance a text id made by filler_text.
      // Otherwise the placeholder keeps the table in f.keys, so that the check by cabinet_id still
      // visits it.
      const auto key = std::find_if(values.begin(), values.end(), [](const auto& v) { return v.first == "id"; });
      f.keys[table.name].push_back(key != values.end() ? key->second : sql::Value("row"));
    }
  }
  // Committed so that the rollback of a failed deletion undoes only the deletion's own statements
  // and not the rows written here.
  s.commit();
  return f;
}

// Keys and column values are compared through this text, so the integer 12 and the string "12"
// count as equal. NULL gets its own sign to keep it apart from an empty string. bool is caught
// before the last branch, which would print it as 0 or 1; floating-point values show six decimals
// there.
std::string value_text(const sql::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return "∅";
        else if constexpr (std::is_same_v<T, bool>) return x ? "t" : "f";
        else if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, sql::Timestamp>) return sql::format_timestamp(x);
        else return std::to_string(x);
      },
      v.storage());
}

// Each table's rows as texts, sorted, leaving out those of `excluded` (its keys, and any row that points at
// them or at its practice).
std::map<std::string, std::vector<std::string>> digest(sql::Session& s, const FilledPractice& excluded) {
  std::map<std::string, std::vector<std::string>> out;
  std::map<std::string, std::set<std::string>> excluded_keys;
  for (const auto& [table, keys] : excluded.keys)
    for (const auto& k : keys) excluded_keys[table].insert(value_text(k));
  for (const auto& table : live_tables(s)) {
    const auto fks = live_foreign_keys(s, table);
    auto& rows = out[table];
    for (const auto& r : s.query("SELECT * FROM " + sql::quote_identifier(table))) {
      bool theirs = false;
      std::string text;
      for (std::size_t i = 0; i < r.size(); ++i) {
        const std::string column = r.columns()[i];
        const std::string v = value_text(r.at(i));
        // This test by key is needed beside the one by foreign key. A row whose user column gets
        // nulled is excluded through that reference before the deletion, but afterwards the column
        // is NULL and only its id still marks it. Without the key it would turn up as a new row in
        // the second digest.
        if (column == "id" && excluded_keys[table].contains(v)) theirs = true;
        if (column == "cabinet_id" && v == std::to_string(excluded.cabinet)) theirs = true;
        for (const auto& fk : fks)
          if (fk.column == column && excluded_keys[fk.target].contains(v)) theirs = true;
        // The column name is part of the text, so a value that moved from one column to another
        // shows as a difference.
        text += column + "=" + v + ";";
      }
      if (!theirs) rows.push_back(std::move(text));
    }
    // A SELECT without ORDER BY promises no order, so equal contents could otherwise compare as
    // different.
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

// Deleting one practice filled in every table leaves no row of it, and every other row as it was.
TEST_F(PracticeDeletionTest, DeletesEveryRowOfThePracticeAndNothingElse) {
  auto s = app->db->session();
  const FilledPractice gone = fill_practice(s, "Cabinet Partant");
  const FilledPractice kept = fill_practice(s, "Cabinet Restant");
  // The checks below loop over gone.keys and would pass on an empty map, so a filler that skipped
  // most tables has to stop the test here.
  ASSERT_GT(gone.keys.size(), 40u);  // the filler reached the practice's tables
  // Taken once both practices are filled, so that the rows of the second one are among those that
  // must not change.
  const auto before = digest(s, gone);

  const auto summary = superadmin::delete_practice(s, gone.cabinet);
  // The filler writes one row per table, hence a count of one for each kind.
  EXPECT_EQ(summary.users, 1);
  EXPECT_EQ(summary.patients, 1);
  EXPECT_EQ(summary.bilans, 1);

  for (const auto& [table, keys] : gone.keys) {
    if (has_cabinet_column(s, table)) {
      EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM " + sql::quote_identifier(table) + " WHERE cabinet_id = :c",
                         {{"c", gone.cabinet}})->as_int(),
                0)
          << table;
    }
  }
  // A global setting the practice's user saved keeps its row, without updater.
  for (const auto& c : nulled_user_columns()) {
    // Tables with cabinet_id were checked above by count. What remains are shared tables whose row
    // must survive, found again by the key the filler recorded.
    if (has_cabinet_column(s, c.table) || !gone.keys.contains(c.table)) continue;
    const auto row = s.query_one("SELECT " + sql::quote_identifier(c.column) + " FROM " +
                                     sql::quote_identifier(c.table) + " WHERE id = :id",
                                 {{"id", gone.keys.at(c.table).front()}});
    ASSERT_TRUE(row) << c.table;
    EXPECT_TRUE(row->at(0).is_null()) << c.table;
  }
  // Uses the same exclusion as the first digest; with another one, rows of the deleted practice
  // would appear on one side only.
  const auto after = digest(s, gone);
  for (const auto& [table, rows] : before) EXPECT_EQ(after.at(table), rows) << table;
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM cabinets WHERE id = :c", {{"c", kept.cabinet}})->as_int(), 1);
}

// A statement that fails midway leaves the practice and all its rows.
TEST_F(PracticeDeletionTest, FailureLeavesEverythingInPlace) {
  auto s = app->db->session();
  const FilledPractice practice = fill_practice(s, "Cabinet Intact");
  // No keys and a practice number that no row has: the digest leaves nothing out and covers the
  // whole database.
  const FilledPractice none{.cabinet = -1, .keys = {}};
  const auto before = digest(s, none);
  // A copy of the plan with a faulty step in the middle: with ten steps it lands at index 5, after
  // five have run, so there is real work to undo. A fault in the first step would prove nothing
  // about the rollback.
  auto plan = deletion_plan();
  plan.insert(plan.begin() + static_cast<std::ptrdiff_t>(plan.size() / 2),
              superadmin::DeletionStep{"patients", "no_such_column = :cabinet"});
  EXPECT_ANY_THROW(superadmin::delete_practice(s, practice.cabinet, plan));
  // The transaction must be closed before the digest is read on the same session. Otherwise the
  // comparison would see uncommitted state, and PostgreSQL refuses further queries in a failed
  // transaction.
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(digest(s, none), before);
}

// ---- The page ----

class PracticeDeletionPageTest : public test::AppTest {
 protected:
  http::TestClient& super() { return as(test::login::superadmin); }
  // The outcome of a deletion is shown on the page after the redirect, so it has to be fetched
  // with the same signed-in client that sent the request. The status is checked first, so that a
  // refusal such as 403 is reported as itself and not as a missing message.
  std::string flashes_after(const http::TestResponse& r) {
    EXPECT_EQ(r.status, 302);
    EXPECT_NE(r.location().find("/superadmin/cabinets"), std::string::npos);
    return super().get("/superadmin/cabinets").body;
  }
  // The first user becomes the practitioner of the patients, so a practice with patients needs at
  // least one user; with none, first stays 0. User names contain the practice's id, such as
  // "u12_0", and so differ between practices made in one test.
  std::int64_t practice(const std::string& nom, int users, int patients) {
    auto s = app->db->session();
    const auto id = test::make_cabinet(s, nom);
    std::int64_t first = 0;
    for (int i = 0; i < users; ++i) {
      const auto u = test::make_user(s, id, "u" + std::to_string(id) + "_" + std::to_string(i), "Praticien");
      if (i == 0) first = u;
    }
    for (int i = 0; i < patients; ++i) test::make_patient(s, id, first, "Patient" + std::to_string(i));
    s.commit();
    return id;
  }
  // Sends the name exactly as given, with its case and outer spaces, so that the page's own
  // comparison is what gets tested.
  http::TestResponse remove(std::int64_t id, const std::string& typed) {
    return super().post("/superadmin/cabinets/" + std::to_string(id) + "/delete", {{"confirmation_nom", typed}});
  }
};

bool deletion_text_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(PracticeDeletionPageTest, RefusalsDeleteNothing) {
  const auto default_id = practice("Default", 1, 1);
  const auto lookalike = practice("Default bis", 1, 0);
  const auto other = practice("Cabinet Ouest", 1, 2);
  struct Case {
    std::int64_t id;
    std::string typed, message;
  };
  // For default_id the exact name is typed, so its refusal cannot come from the confirmation.
  // "Cabinet ouest" differs from the real name by case alone, which shows that the comparison is
  // case-sensitive.
  for (const Case& c : {Case{systeme, "Système", "Impossible de supprimer le cabinet système!"},
                        Case{default_id, "Default", "Impossible de supprimer le cabinet système!"},
                        Case{other, "Cabinet ouest", "Le nom saisi ne correspond pas au cabinet."},
                        Case{other, "", "Le nom saisi ne correspond pas au cabinet."}}) {
    SCOPED_TRACE(c.typed);
    EXPECT_TRUE(deletion_text_has(flashes_after(remove(c.id, c.typed)), c.message));
    EXPECT_EQ(count("cabinets", "id = :id", {{"id", c.id}}), 1);
  }
  EXPECT_EQ(count("patients", "cabinet_id = :id", {{"id", other}}), 2);
  // The super-administrator's own practice (here the one holding their account).
  {
    auto s = app->db->session();
    // Under its former name this practice was refused as the system one, and that answer would
    // hide the next rule. Renamed, it gets past the check by name, and the refusal to delete one's
    // own practice can be seen.
    s.execute("UPDATE cabinets SET nom = 'Siège' WHERE id = :id", {{"id", systeme}});
    s.commit();
  }
  EXPECT_TRUE(deletion_text_has(flashes_after(remove(systeme, "Siège")), "Impossible de supprimer votre propre cabinet!"));
  EXPECT_EQ(super().post("/superadmin/cabinets/999999/delete", {{"confirmation_nom", "x"}}).status, 404);
  // The right name is typed, so the 403 can only come from the role of the account.
  EXPECT_EQ(as(test::login::admin).post("/superadmin/cabinets/" + std::to_string(other) + "/delete",
                                        {{"confirmation_nom", "Cabinet Ouest"}}).status,
            403);
  // A user of the practice who answered another practice's support ticket: refused, nothing deleted.
  {
    auto s = app->db->session();
    // This practice has a single user, so the lowest id is that user.
    const auto agent = s.scalar("SELECT MIN(id) FROM users WHERE cabinet_id = :c", {{"c", other}})->as_int();
    // The ticket belongs to the neighbour and only the answer to it comes from the practice being
    // deleted, so the conversation is shared by two practices.
    const auto ticket = s.insert("support_tickets", {{"cabinet_id", voisin.id}, {"user_id", voisin.admin},
                                                     {"subject", "Imprimante"}, {"description", "Ne répond plus"},
                                                     {"created_at", sql::utc_now()}, {"updated_at", sql::utc_now()}});
    s.insert("support_messages", {{"ticket_id", ticket}, {"user_id", agent}, {"content", "Redémarrez-la."},
                                  {"created_at", sql::utc_now()}});
    s.commit();
  }
  EXPECT_TRUE(deletion_text_has(flashes_after(remove(other, "Cabinet Ouest")), "un de ses utilisateurs a répondu à des demandes"));
  // Checked again after the refusal: the right name was typed this time, so nothing but the
  // support answer kept the patients.
  EXPECT_EQ(count("patients", "cabinet_id = :id", {{"id", other}}), 2);
  EXPECT_EQ(count("support_messages"), 1);
  // A name that merely begins with "Default" is no system practice.
  EXPECT_TRUE(deletion_text_has(flashes_after(remove(lookalike, " Default bis ")), "supprimé avec succès!"));
  // The name was typed with a space on either side and still accepted, so the page trims it before
  // comparing.
  EXPECT_EQ(count("cabinets", "id = :id", {{"id", lookalike}}), 0);
}

// The summary reports what the practice held; the audit row names it; its stored files are gone.
TEST_F(PracticeDeletionPageTest, DeletesWithSummaryAuditAndFiles) {
  // The 3 and the 40 come back in the summary expected below; nothing else is created, hence its
  // zeros for bilans, séances and actes.
  const auto id = practice("Cabinet Est", 3, 40);
  auto& storage = *app->storage;
  // Stored paths begin with the practice's id. The two files of this practice lie in different
  // folders below it, and the neighbour has a file of the same name, so only the first segment
  // tells them apart.
  const std::string folder = std::to_string(id) + "/patients/1/";
  ASSERT_TRUE(storage.save_file({'a'}, folder + "scan.pdf"));
  ASSERT_TRUE(storage.save_file({'b'}, std::to_string(id) + "/bilans/r.docx"));
  ASSERT_TRUE(storage.save_file({'c'}, std::to_string(voisin.id) + "/bilans/r.docx"));

  // Cached figures and names of the practice go with it; the neighbour's stay.
  auto& cache = *app->redis;
  const std::string own = std::to_string(id), other = std::to_string(voisin.id);
  // The id is the second segment, either last or followed by more: for practice 12,
  // "page_shell:12" and "billing_rows:12:f00d". Both shapes have to be cleared.
  const std::vector<std::string> cached = {"billing_rows:" + own + ":f00d", "page_shell:" + own,
                                           "dashboard_stats:" + own, "patients_list:" + own + ":rows:1:viewer:2"};
  // The writes are asserted because a key that was never stored would also be absent at the end
  // and pass for a cleared one.
  for (const auto& key : cached) ASSERT_TRUE(cache.set_cache_text(key, "{\"n\":1}"));
  ASSERT_TRUE(cache.set_cache_text("billing_rows:" + other + ":f00d", "{\"n\":1}"));
  // The practice's salt in the main store (written at its users' first sign-in) goes too; the neighbour's stays.
  ASSERT_TRUE(cache.redis_client().set("cabinet_salt:" + own, "c2Vs"));
  ASSERT_TRUE(cache.redis_client().set("cabinet_salt:" + other, "c2Vs"));

  const std::string page = flashes_after(remove(id, "Cabinet Est"));
  EXPECT_TRUE(deletion_text_has(page, "supprimé avec succès!")) << page;
  for (const auto& key : cached) EXPECT_FALSE(cache.get_cache_text(key)) << key;
  EXPECT_TRUE(cache.get_cache_text("billing_rows:" + other + ":f00d"));
  EXPECT_FALSE(cache.redis_client().get("cabinet_salt:" + own));
  EXPECT_TRUE(cache.redis_client().get("cabinet_salt:" + other));
  EXPECT_TRUE(deletion_text_has(page, "Données supprimées: 3 utilisateurs, 40 patients, 0 bilans, 0 séances, 0 actes")) << page;
  EXPECT_EQ(count("cabinets", "id = :id", {{"id", id}}), 0);
  EXPECT_EQ(count("patients", "cabinet_id = :id", {{"id", id}}), 0);
  // The entry is filed under systeme, the practice of the account that acts, so it does not hang
  // on the deleted one. "Cabinet" occurs twice in the details because a fixed word precedes a name
  // that itself begins with it.
  EXPECT_EQ(count("audit_logs", "action = 'cabinet_deleted' AND user_id = :u AND cabinet_id = :c AND details = :d",
                  {{"u", superadmin}, {"c", systeme},
                   {"d", "Cabinet Cabinet Est (ID: " + std::to_string(id) + ") supprimé avec toutes ses données"}}),
            1);
  EXPECT_FALSE(storage.file_exists(folder + "scan.pdf"));
  EXPECT_FALSE(storage.file_exists(std::to_string(id) + "/bilans/r.docx"));
  EXPECT_TRUE(storage.file_exists(std::to_string(voisin.id) + "/bilans/r.docx"));
}

// With the files in the bucket, the practice's objects go and the neighbour's stay.
TEST_F(PracticeDeletionPageTest, StoredObjectsGoFromTheBucket) {
  // Needs a running S3-compatible server; without an endpoint the test is skipped and does not
  // fail.
  const std::string endpoint = test::s3_endpoint();
  if (endpoint.empty()) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT absent";
  {
    auto s = app->db->session();
    test::switch_storage_to_new_bucket(s, *app->settings_cipher, endpoint, "qn-", "quillarion/");
  }
  auto& storage = *app->storage;
  // Without this stop, files kept on the local disk would satisfy the checks below and the bucket
  // would go untested.
  ASSERT_TRUE(storage.is_s3_enabled());
  const auto id = practice("Cabinet Nuage", 1, 1);
  // For id 12 the two paths are "12/documents/a.pdf" and "120/documents/a.pdf". Clearing by the
  // bare prefix "12" would take both; the slash has to be part of it.
  const std::string mine = std::to_string(id) + "/documents/a.pdf";
  // A neighbour whose identifier begins with the same digits is no file of the practice.
  const std::string neighbour = std::to_string(id) + "0/documents/a.pdf";
  ASSERT_TRUE(storage.save_file({'a'}, mine));
  ASSERT_TRUE(storage.save_file({'b'}, neighbour));
  EXPECT_TRUE(deletion_text_has(flashes_after(remove(id, "Cabinet Nuage")), "supprimé avec succès!"));
  EXPECT_FALSE(storage.file_exists(mine));
  EXPECT_TRUE(storage.file_exists(neighbour));
}

// A row the deletion cannot remove (a table that refers to the practice outside its statements) fails the
// last delete: the whole deletion is rolled back and the French failure flashed.
TEST_F(PracticeDeletionPageTest, DatabaseFailureRollsBackAndSaysSo) {
  const auto id = practice("Cabinet Bloqué", 2, 3);
  {
    auto s = app->db->session();
    // A reference without ON DELETE means NO ACTION, so the row inserted next keeps the practice's
    // own row from being deleted. The test_ prefix makes the schema tests pass over the table
    // should it be left behind.
    s.execute("CREATE TABLE test_blocker (id INTEGER PRIMARY KEY, cabinet_ref INTEGER NOT NULL REFERENCES cabinets(id))");
    s.execute("INSERT INTO test_blocker (id, cabinet_ref) VALUES (1, :c)", {{"c", id}});
    // Another session sees the table and its row only once they are committed.
    s.commit();
  }
  const std::string page = flashes_after(remove(id, "Cabinet Bloqué"));
  EXPECT_TRUE(deletion_text_has(page, "Erreur lors de la suppression: ")) << page;
  EXPECT_EQ(count("cabinets", "id = :id", {{"id", id}}), 1);
  // All rows are back, not just the practice's own: the users and patients share one transaction
  // with the delete that failed.
  EXPECT_EQ(count("users", "cabinet_id = :id", {{"id", id}}), 2);
  EXPECT_EQ(count("patients", "cabinet_id = :id", {{"id", id}}), 3);
  // No audit entry may report a deletion that was rolled back.
  EXPECT_EQ(count("audit_logs", "action = 'cabinet_deleted'"), 0);
  auto s = app->db->session();
  // The table was committed and does not go away by itself; its row would keep blocking the
  // deletion of this practice.
  s.execute("DROP TABLE test_blocker");
  s.commit();
}

}  // namespace
}  // namespace qn
