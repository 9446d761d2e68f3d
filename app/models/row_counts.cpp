#include "app/models/row_counts.hpp"

#include <optional>
#include <set>

#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace qn::sql;

namespace {

// Trigger names carry a version: a later change of their bodies renames them, and the next start
// drops the earlier ones, installs the new ones and counts afresh.
constexpr const char* kTriggerPrefix = "qn_counts_v3_";
constexpr const char* kEarlierPrefixes[] = {"qn_counts_v1_", "qn_counts_v2_"};
constexpr const char* kAuditLogs = "audit_logs";

// The operations each counted table has a trigger for: rows added, removed, moved to another practice
// (or action), and (PostgreSQL) the table emptied by TRUNCATE.
std::vector<std::string> trigger_names(Backend backend, const std::string& table,
                                       const std::string& prefix = kTriggerPrefix) {
  std::vector<std::string> out;
  for (const char* op : {"added", "removed", "moved", "truncated"}) {
    if (backend == Backend::sqlite && std::string_view(op) == "truncated") continue;
    out.push_back(prefix + table + "_" + op);
  }
  return out;
}

// The hour an audit row is counted under in audit_log_hours: its time cut to the hour, in the form the
// column holds on each database.
std::string hour_of(Backend backend, const std::string& column) {
  return backend == Backend::postgresql ? "date_trunc('hour', " + column + ")"
                                        : "substr(" + column + ", 1, 13) || ':00:00'";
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
    // The audit log's writers only add rows to audit_log_deltas (its practice, action, hour and a signed
    // count): no writer updates a row another writer may hold, so two audited writes never wait on each
    // other; fold_audit_deltas moves the deltas into audit_log_counts and audit_log_hours later.
    "CREATE OR REPLACE FUNCTION qn_audit_rows_added() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " INSERT INTO audit_log_deltas (cabinet_id, action, hour, n)"
    " SELECT COALESCE(cabinet_id, 0), action, date_trunc('hour', \"timestamp\"), COUNT(*) FROM qn_added GROUP BY 1, 2, 3;"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION qn_audit_rows_removed() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " INSERT INTO audit_log_deltas (cabinet_id, action, hour, n)"
    " SELECT COALESCE(cabinet_id, 0), action, date_trunc('hour', \"timestamp\"), -COUNT(*) FROM qn_removed GROUP BY 1, 2, 3;"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION qn_audit_row_moved() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " INSERT INTO audit_log_deltas (cabinet_id, action, hour, n) VALUES"
    " (COALESCE(OLD.cabinet_id, 0), OLD.action, date_trunc('hour', OLD.\"timestamp\"), -1),"
    " (COALESCE(NEW.cabinet_id, 0), NEW.action, date_trunc('hour', NEW.\"timestamp\"), 1);"
    " RETURN NULL; END $$",
    "CREATE OR REPLACE FUNCTION qn_audit_rows_truncated() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
    " DELETE FROM audit_log_counts; DELETE FROM audit_log_hours; DELETE FROM audit_log_deltas; RETURN NULL; END $$",
};

std::vector<std::string> pg_triggers(const std::string& table) {
  const bool audit = table == kAuditLogs;
  const std::string fn = audit ? "qn_audit_" : "qn_practice_";
  const std::string moved_columns = audit ? "cabinet_id, action, \"timestamp\"" : "cabinet_id";
  const std::string moved_when = audit ? "OLD.cabinet_id IS DISTINCT FROM NEW.cabinet_id OR OLD.action IS DISTINCT FROM NEW.action"
                                         " OR OLD.\"timestamp\" IS DISTINCT FROM NEW.\"timestamp\""
                                       : "OLD.cabinet_id IS DISTINCT FROM NEW.cabinet_id";
  const std::string name = kTriggerPrefix + table;
  const std::string on = " ON " + quote_identifier(table);
  std::vector<std::string> out;
  for (const char* prefix : kEarlierPrefixes)
    for (const auto& t : trigger_names(Backend::postgresql, table, prefix)) out.push_back("DROP TRIGGER IF EXISTS " + t + on);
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

// SQLite's triggers run per row and keep the counts themselves: its writers hold the database's one write
// lock in turn anyway, so the count rows make none of them wait longer (audit_log_deltas stays empty).
std::vector<std::string> sqlite_triggers(const std::string& table) {
  const bool audit = table == kAuditLogs;
  const std::string name = kTriggerPrefix + table;
  const std::string on = " ON " + quote_identifier(table);
  const std::string literal = "'" + table + "'";
  std::string add, remove, moved_columns, moved_when;
  // The audit row's hour and its count row (a row without a time is not counted per hour).
  auto hour_key = [](const std::string& row) {
    return "hour = " + hour_of(Backend::sqlite, row + ".\"timestamp\"") + " AND action = " + row + ".action";
  };
  auto add_of = [&](const std::string& row) {
    return audit ? "INSERT INTO audit_log_counts (cabinet_id, action, n) VALUES (COALESCE(" + row +
                       ".cabinet_id, 0), " + row + ".action, 1) ON CONFLICT (cabinet_id, action) DO UPDATE SET n = n + 1;"
                       " INSERT INTO audit_log_hours (hour, action, n) SELECT " +
                       hour_of(Backend::sqlite, row + ".\"timestamp\"") + ", " + row + ".action, 1 WHERE " + row +
                       ".\"timestamp\" IS NOT NULL ON CONFLICT (hour, action) DO UPDATE SET n = n + 1;"
                 : "INSERT INTO practice_row_counts (cabinet_id, table_name, n) VALUES (COALESCE(" + row +
                       ".cabinet_id, 0), " + literal + ", 1) ON CONFLICT (cabinet_id, table_name) DO UPDATE SET n = n + 1;";
  };
  auto remove_of = [&](const std::string& row) {
    return audit ? "UPDATE audit_log_counts SET n = n - 1 WHERE cabinet_id = COALESCE(" + row +
                       ".cabinet_id, 0) AND action = " + row + ".action;"
                       " UPDATE audit_log_hours SET n = n - 1 WHERE " + hour_key(row) + ";"
                       " DELETE FROM audit_log_hours WHERE " + hour_key(row) + " AND n <= 0;"
                 : "UPDATE practice_row_counts SET n = n - 1 WHERE cabinet_id = COALESCE(" + row +
                       ".cabinet_id, 0) AND table_name = " + literal + ";";
  };
  moved_columns = audit ? "cabinet_id, action, \"timestamp\"" : "cabinet_id";
  moved_when = audit ? "OLD.cabinet_id IS NOT NEW.cabinet_id OR OLD.action IS NOT NEW.action"
                       " OR OLD.\"timestamp\" IS NOT NEW.\"timestamp\""
                     : "OLD.cabinet_id IS NOT NEW.cabinet_id";
  std::vector<std::string> out;
  for (const char* prefix : kEarlierPrefixes)
    for (const auto& t : trigger_names(Backend::sqlite, table, prefix)) out.push_back("DROP TRIGGER IF EXISTS " + t);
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
  s.execute("DELETE FROM audit_log_deltas");
  s.execute("DELETE FROM audit_log_counts");
  s.execute("INSERT INTO audit_log_counts (cabinet_id, action, n) SELECT COALESCE(cabinet_id, 0), action, COUNT(*)"
            " FROM audit_logs GROUP BY COALESCE(cabinet_id, 0), action");
  const std::string hour = hour_of(s.backend(), "\"timestamp\"");
  s.execute("DELETE FROM audit_log_hours");
  s.execute("INSERT INTO audit_log_hours (hour, action, n) SELECT " + hour + ", action, COUNT(*) FROM audit_logs"
            " WHERE \"timestamp\" IS NOT NULL GROUP BY " + hour + ", action");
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
                {{"uq_audit_log_counts", {"cabinet_id", "action"}}}),
          // The audit log per hour of its rows' times and action name: the log page's figures of the last
          // 24 hours sum a day of these rows instead of reading the day's audit rows.
          Table(RowCounts::kAuditHoursTable,
                {col::id(), col::date_time("hour").not_null(), col::string("action", 100).not_null(),
                 col::big_integer("n").not_null().default_to(std::int64_t{0})},
                {{"uq_audit_log_hours", {"hour", "action"}}}),
          // What the audit log's writers add on PostgreSQL (a signed count per practice, action and hour;
          // no hour for rows without a time) until a fold moves it into the two tables above; readers add
          // both up.
          Table(RowCounts::kAuditDeltasTable,
                {col::id(), col::integer("cabinet_id").not_null().indexed(), col::string("action", 100).not_null(),
                 col::date_time("hour"), col::big_integer("n").not_null()})};
}

namespace {

// Folds are one at a time across processes: this advisory lock.
constexpr std::int64_t kFoldLock = 7243;

// Every delta visible to the statement taken out and added to the counts, in one statement: a delta
// committed meanwhile stays for the next fold. Answers whether any of them removed rows.
constexpr const char* kPgFoldHead = "WITH d AS (DELETE FROM audit_log_deltas";
constexpr const char* kPgFoldTail =
    " RETURNING cabinet_id, action, hour, n),"
    " c AS (INSERT INTO audit_log_counts (cabinet_id, action, n) SELECT cabinet_id, action, SUM(n) FROM d"
    " GROUP BY cabinet_id, action ORDER BY 1, 2"
    " ON CONFLICT (cabinet_id, action) DO UPDATE SET n = audit_log_counts.n + excluded.n),"
    " h AS (INSERT INTO audit_log_hours (hour, action, n) SELECT hour, action, SUM(n) FROM d WHERE hour IS NOT NULL"
    " GROUP BY hour, action ORDER BY 1, 2"
    " ON CONFLICT (hour, action) DO UPDATE SET n = audit_log_hours.n + excluded.n)"
    " SELECT COUNT(*) AS folded, COUNT(CASE WHEN n < 0 THEN 1 END) AS removed FROM d";

bool fold_within(Session& s, bool wait, std::optional<std::int64_t> cabinet_id) {
  if (wait) {
    s.query("SELECT 1 FROM pg_advisory_xact_lock(" + std::to_string(kFoldLock) + ")");
  } else {
    const auto got = s.scalar("SELECT pg_try_advisory_xact_lock(" + std::to_string(kFoldLock) + ")");
    if (!got || !got->as_bool()) return false;
  }
  Params p;
  std::string fold = kPgFoldHead;
  if (cabinet_id) {
    fold += " WHERE cabinet_id = :cabinet";
    p.emplace_back("cabinet", *cabinet_id);
  }
  const auto r = s.query_one(fold + kPgFoldTail, p);
  if (!r || r->at(0).as_int() == 0) return false;
  // An hour whose rows are all gone loses its row.
  if (r->at(1).as_int() > 0) s.execute("DELETE FROM audit_log_hours WHERE n <= 0");
  return true;
}

}  // namespace

bool RowCounts::fold_audit_deltas(Session& s, std::optional<std::int64_t> cabinet_id) {
  if (!s.is_postgresql()) return false;
  if (s.in_transaction()) return fold_within(s, true, cabinet_id);
  try {
    s.begin(TxMode::immediate);
    const bool folded = fold_within(s, false, cabinet_id);
    s.commit();
    return folded;
  } catch (...) {
    s.rollback();
    throw;
  }
}

bool RowCounts::fold_audit_deltas_past(Session& s, std::int64_t bound) {
  if (!s.is_postgresql() || s.in_transaction()) return false;
  // The span of the ids left is at least their number, read from the key's two ends: no pass over them.
  const auto span = s.scalar("SELECT MAX(id) - MIN(id) + 1 FROM audit_log_deltas");
  if (!span || span->as_int() <= bound) return false;
  try {
    return fold_audit_deltas(s);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Compteurs du journal d'audit non regroupés: {}", e.what());
    return false;
  }
}

void drop_superseded_audit_indexes(Session& s) {
  for (const char* name : {"idx_audit_timestamp", "idx_audit_action_timestamp"})
    s.execute(std::string("DROP INDEX IF EXISTS ") + quote_identifier(name));
  s.commit();
}

}  // namespace qn::models
