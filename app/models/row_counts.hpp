// Row counts kept by the database itself, so that the back office's figures never count the tables they
// describe: practice_row_counts (users, patients, assessments and billing sessions per practice),
// audit_log_counts (the audit log per practice and action name) and audit_log_hours (the audit log per
// hour and action name). Triggers on the counted tables move the counts in the transaction of every
// write that adds, removes or moves a row, whatever code writes it (services, set statements of an
// import or a generator, the cascades of a deletion), so the figures are exact at every commit. A row
// without practice is counted under practice 0.
// The audit log is written by every request that audits, from every practice at once: on PostgreSQL its
// triggers only add rows to audit_log_deltas, which no other writer touches, and the figures are the kept
// counts plus the deltas not yet folded into them (read in one statement). Folds are one at a time and
// move what is committed: `fold_audit_deltas`, called by the audit log's writers now and then after their
// commit. SQLite's writers take the database's one write lock in turn: its triggers keep the counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qn::sql {
class Session;
struct Table;
}  // namespace qn::sql

namespace qn::models {

struct RowCounts {
  static constexpr const char* kPracticeTable = "practice_row_counts";
  static constexpr const char* kAuditTable = "audit_log_counts";
  static constexpr const char* kAuditHoursTable = "audit_log_hours";
  static constexpr const char* kAuditDeltasTable = "audit_log_deltas";
  // The tables counted per practice in practice_row_counts (its table_name column).
  static const std::vector<std::string>& counted_tables();

  // Creates the triggers when any is missing and then counts every table afresh, in one transaction that
  // holds the counted tables' writers off (committed); readers go on. Nothing happens when they are all in
  // place (a start of an installation that has them). Answers whether it installed.
  static bool install(sql::Session& s);
  // Whether every trigger is in place.
  static bool installed(sql::Session& s);
  // Moves the audit log's deltas into its counts. Outside a transaction: in a transaction of its own,
  // committed, and nothing when another fold is under way. Inside the caller's transaction (whose own
  // deltas are then folded too): after any other fold, the caller committing. Answers whether it moved any
  // (never on SQLite, which has none). With `cabinet_id`, only that practice's deltas.
  static bool fold_audit_deltas(sql::Session& s, std::optional<std::int64_t> cabinet_id = std::nullopt);
  // For a reader of the counts, outside a transaction: folds the deltas first when they may number more
  // than `bound` (a bulk write, an import, rows written by another tool than the program's writers), so
  // that no read of the counts sums them all; a failed fold is logged and the reader goes on. Answers
  // whether it folded.
  static bool fold_audit_deltas_past(sql::Session& s, std::int64_t bound = kAuditDeltasBound);
  static constexpr std::int64_t kAuditDeltasBound = 4096;
};

std::vector<sql::Table> row_count_tables();  // practice_row_counts, audit_log_counts, audit_log_hours, audit_log_deltas

// Drops the audit log's indexes that the log's order indexes (time then id) replaced.
void drop_superseded_audit_indexes(sql::Session& s);

}  // namespace qn::models
