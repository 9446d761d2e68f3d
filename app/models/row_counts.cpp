#include "app/models/row_counts.hpp"

#include <set>

#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace qn::sql;

namespace {

// Trigger names carry a version: a later change of their bodies renames them, and the next start
// installs the new ones and counts afresh.
constexpr const char* kTriggerPrefix = "qn_counts_v1_";
constexpr const char* kAuditLogs = "audit_logs";

// The operations each counted table has a trigger for: rows added, removed, moved to another practice
// (or action), and (PostgreSQL) the table emptied by TRUNCATE.
std::vector<std::string> trigger_names(Backend backend, const std::string& table) {
  std::vector<std::string> out;
  for (const char* op : {"added", "removed", "moved", "truncated"}) {
    if (backend == Backend::sqlite && std::string_view(op) == "truncated") continue;
    out.push_back(kTriggerPrefix + table + "_" + op);
  }
  return out;
}

std::vector<std::string> every_counted_table() {
  auto out = RowCounts::counted_tables();
  out.push_back(kAuditLogs);
  return out;
}

// The functions of the PostgreSQL triggers. Statement triggers read the rows a statement added or removed
// from its transition tables, so a set statement of a million rows moves each count once; counts rows are
// written in practice order, so two statements over several practices take their locks in the same order.
// (No colon in these texts: the driver would read it as a parameter.)
constexpr const char* kPgFunctions[] = {
    "CREATE OR REPLACE FUNCTION qn_practice_rows_added() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " INSERT INTO practice_row_counts (cabinet_id, table_name, n)"
    " SELECT COALESCE(cabinet_id, 0), TG_TABLE_NAME, COUNT(*) FROM qn_added GROUP BY 1 ORDER BY 1"
    " ON CONFLICT (cabinet_id, table_name) DO UPDATE SET n = practice_row_counts.n + excluded.n;"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION qn_practice_rows_removed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " UPDATE practice_row_counts c SET n = c.n - d.n FROM (SELECT COALESCE(cabinet_id, 0) AS cabinet_id,"
    " COUNT(*) AS n FROM qn_removed GROUP BY 1) d WHERE c.cabinet_id = d.cabinet_id AND c.table_name = TG_TABLE_NAME;"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION qn_practice_row_moved() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " UPDATE practice_row_counts SET n = n - 1 WHERE cabinet_id = COALESCE(OLD.cabinet_id, 0)"
    " AND table_name = TG_TABLE_NAME;"
    " INSERT INTO practice_row_counts (cabinet_id, table_name, n) VALUES (COALESCE(NEW.cabinet_id, 0), TG_TABLE_NAME, 1)"
    " ON CONFLICT (cabinet_id, table_name) DO UPDATE SET n = practice_row_counts.n + 1;"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION qn_practice_rows_truncated() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " DELETE FROM practice_row_counts WHERE table_name = TG_TABLE_NAME; RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION qn_audit_rows_added() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " INSERT INTO audit_log_counts (cabinet_id, action, n)"
    " SELECT COALESCE(cabinet_id, 0), action, COUNT(*) FROM qn_added GROUP BY 1, 2 ORDER BY 1, 2"
    " ON CONFLICT (cabinet_id, action) DO UPDATE SET n = audit_log_counts.n + excluded.n;"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION qn_audit_rows_removed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " UPDATE audit_log_counts c SET n = c.n - d.n FROM (SELECT COALESCE(cabinet_id, 0) AS cabinet_id, action,"
    " COUNT(*) AS n FROM qn_removed GROUP BY 1, 2) d WHERE c.cabinet_id = d.cabinet_id AND c.action = d.action;"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION qn_audit_row_moved() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " UPDATE audit_log_counts SET n = n - 1 WHERE cabinet_id = COALESCE(OLD.cabinet_id, 0) AND action = OLD.action;"
    " INSERT INTO audit_log_counts (cabinet_id, action, n) VALUES (COALESCE(NEW.cabinet_id, 0), NEW.action, 1)"
    " ON CONFLICT (cabinet_id, action) DO UPDATE SET n = audit_log_counts.n + 1;"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION qn_audit_rows_truncated() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " DELETE FROM audit_log_counts; RETURN NULL; END $$",
};

std::vector<std::string> pg_triggers(const std::string& table) {
  const bool audit = table == kAuditLogs;
  const std::string fn = audit ? "qn_audit_" : "qn_practice_";
  const std::string moved_columns = audit ? "cabinet_id, action" : "cabinet_id";
  const std::string moved_when = audit ? "OLD.cabinet_id IS DISTINCT FROM NEW.cabinet_id OR OLD.action IS DISTINCT FROM NEW.action"
                                       : "OLD.cabinet_id IS DISTINCT FROM NEW.cabinet_id";
  const std::string name = kTriggerPrefix + table;
  const std::string on = " ON " + quote_identifier(table);
  std::vector<std::string> out;
  for (const auto& t : trigger_names(Backend::postgresql, table))
    out.push_back("DROP TRIGGER IF EXISTS " + t + on);
  out.push_back("CREATE TRIGGER " + name + "_added AFTER INSERT" + on +
                " REFERENCING NEW TABLE AS qn_added FOR EACH STATEMENT EXECUTE FUNCTION " + fn + "rows_added()");
  out.push_back("CREATE TRIGGER " + name + "_removed AFTER DELETE" + on +
                " REFERENCING OLD TABLE AS qn_removed FOR EACH STATEMENT EXECUTE FUNCTION " + fn + "rows_removed()");
  out.push_back("CREATE TRIGGER " + name + "_moved AFTER UPDATE OF " + moved_columns + on + " FOR EACH ROW WHEN (" +
                moved_when + ") EXECUTE FUNCTION " + fn + "row_moved()");
  out.push_back("CREATE TRIGGER " + name + "_truncated AFTER TRUNCATE" + on + " FOR EACH STATEMENT EXECUTE FUNCTION " +
                fn + "rows_truncated()");
  return out;
}

// SQLite's triggers run per row; its writers are serialised anyway.
std::vector<std::string> sqlite_triggers(const std::string& table) {
  const bool audit = table == kAuditLogs;
  const std::string name = kTriggerPrefix + table;
  const std::string on = " ON " + quote_identifier(table);
  const std::string literal = "'" + table + "'";
  std::string add, remove, moved_columns, moved_when;
  auto add_of = [&](const char* row) {
    return audit ? std::string("INSERT INTO audit_log_counts (cabinet_id, action, n) VALUES (COALESCE(") + row +
                       ".cabinet_id, 0), " + row + ".action, 1) ON CONFLICT (cabinet_id, action) DO UPDATE SET n = n + 1;"
                 : std::string("INSERT INTO practice_row_counts (cabinet_id, table_name, n) VALUES (COALESCE(") + row +
                       ".cabinet_id, 0), " + literal + ", 1) ON CONFLICT (cabinet_id, table_name) DO UPDATE SET n = n + 1;";
  };
  auto remove_of = [&](const char* row) {
    return audit ? std::string("UPDATE audit_log_counts SET n = n - 1 WHERE cabinet_id = COALESCE(") + row +
                       ".cabinet_id, 0) AND action = " + row + ".action;"
                 : std::string("UPDATE practice_row_counts SET n = n - 1 WHERE cabinet_id = COALESCE(") + row +
                       ".cabinet_id, 0) AND table_name = " + literal + ";";
  };
  moved_columns = audit ? "cabinet_id, action" : "cabinet_id";
  moved_when = audit ? "OLD.cabinet_id IS NOT NEW.cabinet_id OR OLD.action IS NOT NEW.action"
                     : "OLD.cabinet_id IS NOT NEW.cabinet_id";
  std::vector<std::string> out;
  for (const auto& t : trigger_names(Backend::sqlite, table)) out.push_back("DROP TRIGGER IF EXISTS " + t);
  out.push_back("CREATE TRIGGER " + name + "_added AFTER INSERT" + on + " BEGIN " + add_of("NEW") + " END");
  out.push_back("CREATE TRIGGER " + name + "_removed AFTER DELETE" + on + " BEGIN " + remove_of("OLD") + " END");
  out.push_back("CREATE TRIGGER " + name + "_moved AFTER UPDATE OF " + moved_columns + on + " WHEN " + moved_when +
                " BEGIN " + remove_of("OLD") + " " + add_of("NEW") + " END");
  return out;
}

std::vector<std::string> present_triggers(Session& s) {
  const auto rows = s.is_postgresql()
                        ? s.query("SELECT t.tgname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid"
                                  " JOIN pg_namespace n ON n.oid = c.relnamespace WHERE n.nspname = current_schema()"
                                  " AND NOT t.tgisinternal")
                        : s.query("SELECT name FROM sqlite_master WHERE type = 'trigger'");
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.at(0).as_string());
  return out;
}

}  // namespace

const std::vector<std::string>& RowCounts::counted_tables() {
  static const std::vector<std::string> tables{"users", "patients", "bilans", "seances"};
  return tables;
}

bool RowCounts::installed(Session& s) {
  const auto names = present_triggers(s);
  const std::set<std::string> present(names.begin(), names.end());
  for (const auto& table : every_counted_table())
    for (const auto& t : trigger_names(s.backend(), table))
      if (!present.contains(t)) return false;
  return true;
}

bool RowCounts::install(Session& s) {
  for (const auto& table : every_counted_table())
    if (!table_exists(s, table)) return false;  // a partial schema: nothing to count yet
  if (installed(s)) return false;
  s.begin(TxMode::immediate);
  if (s.is_postgresql()) {
    // Two programs starting together: the second waits here, then finds the work done.
    s.query("SELECT 1 FROM pg_advisory_xact_lock(7242)");
    if (installed(s)) {
      s.commit();
      return false;
    }
    // Writers of the counted tables wait until the counts are whole; readers go on.
    s.execute("LOCK TABLE users, patients, bilans, seances, audit_logs IN SHARE ROW EXCLUSIVE MODE");
    for (const char* f : kPgFunctions) s.execute(f);
  }
  for (const auto& table : every_counted_table())
    for (const auto& statement : s.is_postgresql() ? pg_triggers(table) : sqlite_triggers(table)) s.execute(statement);
  s.execute("DELETE FROM practice_row_counts");
  for (const auto& table : counted_tables())
    s.execute("INSERT INTO practice_row_counts (cabinet_id, table_name, n) SELECT COALESCE(cabinet_id, 0), '" + table +
              "', COUNT(*) FROM " + quote_identifier(table) + " GROUP BY COALESCE(cabinet_id, 0)");
  s.execute("DELETE FROM audit_log_counts");
  s.execute("INSERT INTO audit_log_counts (cabinet_id, action, n) SELECT COALESCE(cabinet_id, 0), action, COUNT(*)"
            " FROM audit_logs GROUP BY COALESCE(cabinet_id, 0), action");
  s.commit();
  return true;
}

std::vector<Table> row_count_tables() {
  // No link to the practice: practice 0 stands for rows without one, and a deleted practice's counts go
  // with its deletion.
  return {Table(RowCounts::kPracticeTable,
                {col::id(), col::integer("cabinet_id").not_null(), col::string("table_name", 40).not_null(),
                 col::big_integer("n").not_null().default_to(std::int64_t{0})},
                {{"uq_practice_row_counts", {"cabinet_id", "table_name"}}}),
          Table(RowCounts::kAuditTable,
                {col::id(), col::integer("cabinet_id").not_null(), col::string("action", 100).not_null(),
                 col::big_integer("n").not_null().default_to(std::int64_t{0})},
                {{"uq_audit_log_counts", {"cabinet_id", "action"}}})};
}

}  // namespace qn::models
