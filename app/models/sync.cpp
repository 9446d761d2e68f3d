/*
 * Stores the state of offline work and its reconciliation with the server: a user's sync settings,
 * a journal of operations, conflicts, table snapshots and actions recorded offline. Each model's
 * fields() ties members to columns, and both the select lists and the row readers come from it. A
 * journal entry raises the pending count in the user's settings, and a conflict always hangs on an
 * operation of status "conflict". Queued actions go from pending to synced, conflict or, after too
 * many errors, failed. Some methods commit the session, with whatever the caller wrote in it
 * before, and others leave that to the caller, so check the method before grouping writes.
 */
#include "app/models/sync.hpp"

#include <limits>
#include <stdexcept>

#include "app/models/user_session.hpp"
#include "app/utils/canonical_json.hpp"
#include "framework/http/json_body.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;
using nlohmann::ordered_json;

// Built once, on the first call, and shared afterwards. The unique key on user_id is what
// get_or_create() relies on: it turns a second insert for the same user into an ignored one.
const Model<SyncConfig>& SyncConfig::fields() {
  static const Model<SyncConfig> m{
      "sync_config",
      {{&SyncConfig::id, col::id()},
       {&SyncConfig::user_id, col::integer("user_id").not_null().unique_key().refs("users", OnDelete::cascade)},
       {&SyncConfig::auto_sync_enabled, col::boolean("auto_sync_enabled").default_to(true)},
       {&SyncConfig::sync_interval_minutes, col::integer("sync_interval_minutes").default_to(5)},
       {&SyncConfig::last_sync_attempt, col::date_time("last_sync_attempt")},
       {&SyncConfig::last_successful_sync, col::date_time("last_successful_sync")},
       {&SyncConfig::is_online, col::boolean("is_online").default_to(true)},
       {&SyncConfig::pending_changes_count, col::integer("pending_changes_count").default_to(0)},
       {&SyncConfig::created_at, col::date_time("created_at")},
       {&SyncConfig::updated_at, col::date_time("updated_at")}}};
  return m;
}

// sync_uuid is indexed but not unique, so the database accepts several operations under one
// identifier. The empty braces stand where SyncSnapshot lists its unique constraints; the indexes
// follow. The index on user and status matches the filters of the pending, conflict and count
// queries below.
const Model<SyncOperation>& SyncOperation::fields() {
  static const Model<SyncOperation> m{
      "sync_operations",
      {{&SyncOperation::id, col::id()},
       {&SyncOperation::sync_uuid, col::string("sync_uuid", 36).not_null()},
       {&SyncOperation::user_id, col::integer("user_id").not_null().refs("users", OnDelete::cascade)},
       {&SyncOperation::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets", OnDelete::cascade)},
       {&SyncOperation::operation_type, col::string("operation_type", 20).not_null()},
       {&SyncOperation::table_name, col::string("table_name", 50).not_null()},
       {&SyncOperation::record_id, col::integer("record_id").not_null()},
       {&SyncOperation::data_before, col::text("data_before")},
       {&SyncOperation::data_after, col::text("data_after")},
       {&SyncOperation::sync_status, col::string("sync_status", 20).default_to("pending")},
       {&SyncOperation::sync_error, col::text("sync_error")},
       {&SyncOperation::created_at, col::date_time("created_at")},
       {&SyncOperation::synced_at, col::date_time("synced_at")}},
      {},
      {{"idx_sync_op_user_status", {"user_id", "sync_status"}},
       {"idx_sync_op_cabinet_table", {"cabinet_id", "table_name"}},
       {"idx_sync_op_uuid", {"sync_uuid"}},
       {"idx_sync_op_record", {"table_name", "record_id"}}}};
  return m;
}

// The table has no practice column: a conflict's practice is that of its operation, and deleting
// that operation deletes the conflict too. Deleting the user who resolved it merely empties
// resolved_by, while deleting the user in user_id removes the row.
const Model<SyncConflict>& SyncConflict::fields() {
  static const Model<SyncConflict> m{
      "sync_conflicts",
      {{&SyncConflict::id, col::id()},
       {&SyncConflict::sync_operation_id,
        col::integer("sync_operation_id").indexed().not_null().refs("sync_operations", OnDelete::cascade)},
       {&SyncConflict::user_id, col::integer("user_id").indexed().not_null().refs("users", OnDelete::cascade)},
       {&SyncConflict::local_data, col::text("local_data").not_null()},
       {&SyncConflict::server_data, col::text("server_data").not_null()},
       {&SyncConflict::resolution_strategy, col::string("resolution_strategy", 20)},
       {&SyncConflict::resolved_data, col::text("resolved_data")},
       {&SyncConflict::is_resolved, col::boolean("is_resolved").default_to(false)},
       {&SyncConflict::resolved_by, col::integer("resolved_by").indexed().refs("users", OnDelete::set_null)},
       {&SyncConflict::resolved_at, col::date_time("resolved_at")},
       {&SyncConflict::created_at, col::date_time("created_at")}}};
  return m;
}

// The unique pair allows one snapshot per user and table name. cabinet_id is outside that pair, so
// a second practice does not give the same user a second snapshot of a table.
const Model<SyncSnapshot>& SyncSnapshot::fields() {
  static const Model<SyncSnapshot> m{
      "sync_snapshots",
      {{&SyncSnapshot::id, col::id()},
       {&SyncSnapshot::user_id, col::integer("user_id").not_null().refs("users", OnDelete::cascade)},
       {&SyncSnapshot::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets", OnDelete::cascade)},
       {&SyncSnapshot::table_name, col::string("table_name", 50).not_null()},
       {&SyncSnapshot::snapshot_data, col::text("snapshot_data").not_null()},
       {&SyncSnapshot::checksum, col::string("checksum", 64).not_null()},
       {&SyncSnapshot::created_at, col::date_time("created_at")}},
      {{"uq_snapshot_user_table", {"user_id", "table_name"}}},
      {{"idx_snapshot_user_table", {"user_id", "table_name"}},
       {"idx_snapshot_cabinet_table", {"cabinet_id", "table_name"}}}};
  return m;
}

// record_id may be null here, unlike in sync_operations, for an action that has no record to point
// to yet. It and server_record_id are plain integers without a foreign key, since the table they
// refer to varies with table_name.
const Model<OfflineAction>& OfflineAction::fields() {
  static const Model<OfflineAction> m{
      "offline_actions",
      {{&OfflineAction::id, col::id()},
       {&OfflineAction::user_id, col::integer("user_id").not_null().refs("users", OnDelete::cascade)},
       {&OfflineAction::cabinet_id, col::integer("cabinet_id").indexed().not_null().refs("cabinets", OnDelete::cascade)},
       {&OfflineAction::temp_id, col::string("temp_id", 36).not_null()},
       {&OfflineAction::action_type, col::string("action_type", 20).not_null()},
       {&OfflineAction::table_name, col::string("table_name", 50).not_null()},
       {&OfflineAction::record_id, col::integer("record_id")},
       {&OfflineAction::action_data, col::text("action_data").not_null()},
       {&OfflineAction::is_synced, col::boolean("is_synced").default_to(false)},
       {&OfflineAction::sync_error, col::text("sync_error")},
       {&OfflineAction::server_record_id, col::integer("server_record_id")},
       {&OfflineAction::created_at, col::date_time("created_at")},
       {&OfflineAction::synced_at, col::date_time("synced_at")},
       {&OfflineAction::sync_status, col::string("sync_status", 20).default_to("pending")},
       {&OfflineAction::attempts, col::integer("attempts").default_to(0)}},
      {},
      {{"idx_offline_action_user_synced", {"user_id", "is_synced"}},
       {"idx_offline_action_temp_id", {"temp_id"}}}};
  return m;
}

// sync_operations stands before sync_conflicts, whose foreign key refers to it; keep that order
// when adding a table.
std::vector<Table> sync_tables() {
  return {SyncConfig::fields().table(), SyncOperation::fields().table(), SyncConflict::fields().table(),
          SyncSnapshot::fields().table(), OfflineAction::fields().table()};
}

namespace {

// The SQL used by the models. Statements that read whole rows take their column list from
// fields(), so a column added there reaches them without an edit here; the fixed texts are
// compile-time constants.
struct SyncSql {
  const std::string config_by_user =
      "SELECT " + SyncConfig::fields().select_list() + " FROM sync_config WHERE user_id = :u";
  const std::string operation_by_id =
      "SELECT " + SyncOperation::fields().select_list() + " FROM sync_operations WHERE id = :id";
  // The id settles ties, so rows created at the same instant still come back in a stable order.
  const std::string operations_with_status = "SELECT " + SyncOperation::fields().select_list() +
                                             " FROM sync_operations WHERE user_id = :u AND sync_status = :st"
                                             " ORDER BY created_at, id";
  // Must stay declared after operations_with_status: members are initialised in declaration order,
  // and this one copies the other's text.
  const std::string pending_operations = operations_with_status + " LIMIT :n";
  const std::string conflict_by_id =
      "SELECT " + SyncConflict::fields().select_list() + " FROM sync_conflicts WHERE id = :id";
  // The join brings in the practice through the operation. The "c" prefix on the columns is needed
  // because both tables have columns such as id, user_id and created_at, which would be ambiguous
  // unqualified.
  const std::string conflict_in_practice = "SELECT " + SyncConflict::fields().select_list("c") +
                                           " FROM sync_conflicts c JOIN sync_operations o ON o.id = c.sync_operation_id"
                                           " WHERE c.id = :id AND o.cabinet_id = :c";
  // The unique constraint leaves at most one row to find; with several, the order would put the
  // newest first.
  const std::string snapshot_by_user_table = "SELECT " + SyncSnapshot::fields().select_list() +
                                             " FROM sync_snapshots WHERE user_id = :u AND table_name = :t"
                                             " ORDER BY created_at DESC, id DESC";
  const std::string action_by_id =
      "SELECT " + OfflineAction::fields().select_list() + " FROM offline_actions WHERE id = :id";
  const std::string action_by_temp_id = "SELECT " + OfflineAction::fields().select_list() +
                                        " FROM offline_actions WHERE user_id = :u AND temp_id = :t";
  // A null sync_status counts as pending, which a plain equality would miss. Rows marked
  // "conflict" or "failed" drop out of the queue even though is_synced is still false.
  const std::string pending_actions = "SELECT " + OfflineAction::fields().select_list() +
                                      " FROM offline_actions WHERE user_id = :u AND is_synced = :f AND"
                                      " (sync_status = :st OR sync_status IS NULL) ORDER BY created_at, id";
  static constexpr const char* kCountWithStatus =
      "SELECT COUNT(*) FROM sync_operations WHERE user_id = :u AND sync_status = :st";
  // COALESCE makes a null count start from zero: null becomes 1 and 4 becomes 5. Without it, null
  // + 1 would stay null.
  static constexpr const char* kAddPending =
      "UPDATE sync_config SET pending_changes_count = COALESCE(pending_changes_count, 0) + 1, updated_at = :t"
      " WHERE id = :id";
  // Writes all three columns at once, so the caller must bind the values to keep as well as those
  // that change.
  static constexpr const char* kSetOperationStatus =
      "UPDATE sync_operations SET sync_status = :st, sync_error = :e, synced_at = :at WHERE id = :id";
  static constexpr const char* kSnapshotRewrite =
      "UPDATE sync_snapshots SET snapshot_data = :d, checksum = :k, created_at = :t WHERE id = :id";
  static constexpr const char* kActionSynced =
      "UPDATE offline_actions SET is_synced = :y, synced_at = :at, server_record_id = :srv, sync_status = :st"
      " WHERE id = :id";
  // Counted in the statement, so that two runs failing the same action both count.
  static constexpr const char* kActionError =
      "UPDATE offline_actions SET sync_error = :e, attempts = COALESCE(attempts, 0) + 1 WHERE id = :id";
  // The is_synced test keeps an action that another run has synced in the meantime from being
  // turned into a failed one.
  static constexpr const char* kActionGiveUp =
      "UPDATE offline_actions SET sync_status = :failed WHERE id = :id AND attempts >= :max AND is_synced = :f";
  static constexpr const char* kActionStatus =
      "UPDATE offline_actions SET sync_status = :st, sync_error = :e WHERE id = :id";
  static constexpr const char* kActionsWithStatus =
      "SELECT COUNT(*) FROM offline_actions WHERE user_id = :u AND sync_status = :st";
  static constexpr const char* kDropSnapshots = "DELETE FROM sync_snapshots WHERE user_id = :u";
};

// Built on first use rather than at program start, so it does not depend on the initialisation
// order of other files.
const SyncSql& sync_statements() {
  static const SyncSql q;
  return q;
}

// An absent or empty value is stored as null; anything else as its JSON text.
std::optional<std::string> json_or_null(const ordered_json& v) {
  // An empty object or array becomes a null column, whereas 0 and false are real values and are
  // stored as "0" and "false".
  if (v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty())) return std::nullopt;
  return v.dump();
}

}  // namespace

// --- SyncConfig ---

std::optional<SyncConfig> SyncConfig::find_by_user(Session& s, std::int64_t user_id) {
  auto r = s.query_one(sync_statements().config_by_user, {{"u", user_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// Answers the user's settings, inserting a row with default values when there is none. It commits
// only when it had to insert, so a caller must not count on it to commit other pending writes.
SyncConfig SyncConfig::get_or_create(Session& s, std::int64_t user_id) {
  if (auto found = find_by_user(s, user_id)) return *found;
  SyncConfig fresh;
  fresh.user_id = user_id;
  fresh.created_at = fresh.updated_at = utc_now();
  // Two first requests of one user at once: the unique user_id keeps one row, the other is read back.
  s.insert_or_ignore("sync_config", fields().insert_params(fresh), {"user_id"});
  // Ends the transaction before the row is read back, so that the read starts afresh and can find
  // a row committed by a concurrent request.
  s.commit();
  return find_by_user(s, user_id).value();
}

// Writes the members as this object holds them and commits. Values changed in the database since
// the object was loaded are not merged in.
void SyncConfig::save(Session& s) {
  s.update("sync_config", id, fields().update_params(*this));
  s.commit();
}

void SyncConfig::update_online_status(Session& s, bool online) {
  is_online = online;
  updated_at = utc_now();
  save(s);
}

// Works from the id and user_id of a loaded row; the count held in this object plays no part in
// the sum.
void SyncConfig::increment_pending_changes(Session& s) {
  updated_at = utc_now();
  // Added in the statement: two journal entries written at once both count.
  s.execute(SyncSql::kAddPending, {{"t", *updated_at}, {"id", id}});
  s.commit();
  // Takes over the stored count, so that a later save() does not put the old one back. Any unsaved
  // change to the other members is replaced as well; if the row has gone, the object stays as it
  // was.
  if (auto fresh = find_by_user(s, user_id)) *this = *fresh;
}

// Unlike the increment, this goes through save(): it stores zero whatever the row's count is,
// along with the other members.
void SyncConfig::reset_pending_changes(Session& s) {
  pending_changes_count = 0;
  updated_at = utc_now();
  save(s);
}

// --- SyncOperation ---

std::optional<SyncOperation> SyncOperation::find(Session& s, std::int64_t id) {
  auto r = s.query_one(sync_statements().operation_by_id, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// Adds a journal entry and raises the user's pending count. These are separate commits: the entry
// is stored first, then the settings row is created if needed and incremented, so a failure in the
// second part leaves the entry in place without its count.
SyncOperation SyncOperation::create_operation(Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                              const std::string& operation_type, const std::string& table_name,
                                              std::int64_t record_id, const ordered_json& data_before,
                                              const ordered_json& data_after) {
  SyncOperation op;
  op.sync_uuid = new_uuid4();
  op.user_id = user_id;
  op.cabinet_id = cabinet_id;
  op.operation_type = operation_type;
  op.table_name = table_name;
  op.record_id = record_id;
  op.data_before = json_or_null(data_before);
  op.data_after = json_or_null(data_after);
  op.created_at = utc_now();
  // The id must be taken from the insert, as the returned object is later used to change this
  // row's status.
  op.id = s.insert("sync_operations", fields().insert_params(op));
  s.commit();
  SyncConfig::get_or_create(s, user_id).increment_pending_changes(s);
  return op;
}

namespace {
// Changes the object first, then writes its values. A missing error or time leaves the earlier one
// in place: an operation marked as error with "timeout" and then as synced has status "synced", a
// synced_at, and still "timeout" in sync_error. The pending count in the settings is not touched.
void set_status(Session& s, SyncOperation& op, const char* status, std::optional<std::string> error,
                std::optional<Timestamp> synced_at) {
  op.sync_status = status;
  if (error) op.sync_error = std::move(error);
  if (synced_at) op.synced_at = synced_at;
  s.execute(SyncSql::kSetOperationStatus,
            {{"st", op.sync_status}, {"e", op.sync_error}, {"at", op.synced_at}, {"id", op.id}});
  s.commit();
}
}  // namespace

void SyncOperation::mark_as_synced(Session& s) { set_status(s, *this, "synced", std::nullopt, utc_now()); }
void SyncOperation::mark_as_error(Session& s, const std::string& message) {
  set_status(s, *this, "error", message, std::nullopt);
}
void SyncOperation::mark_as_conflict(Session& s, const std::string& message) {
  set_status(s, *this, "conflict", message, std::nullopt);
}

// Oldest first and at most `limit` rows, so the changes can be replayed in the order they were
// made. Fetching does not mark them: the same rows come back until their status changes.
std::vector<SyncOperation> SyncOperation::get_pending_operations(Session& s, std::int64_t user_id, int limit) {
  std::vector<SyncOperation> out;
  for (const auto& r : s.query(sync_statements().pending_operations, {{"u", user_id}, {"st", "pending"}, {"n", limit}}))
    out.push_back(fields().from_row(r));
  return out;
}

std::vector<SyncOperation> SyncOperation::get_conflicts(Session& s, std::int64_t user_id) {
  std::vector<SyncOperation> out;
  for (const auto& r : s.query(sync_statements().operations_with_status, {{"u", user_id}, {"st", "conflict"}}))
    out.push_back(fields().from_row(r));
  return out;
}

std::int64_t SyncOperation::count_with_status(Session& s, std::int64_t user_id, const std::string& status) {
  auto v = s.scalar(SyncSql::kCountWithStatus, {{"u", user_id}, {"st", status}});
  // An absent result is read as zero.
  return v ? v->as_int() : 0;
}

// --- SyncConflict ---

std::optional<SyncConflict> SyncConflict::find(Session& s, std::int64_t id, std::optional<std::int64_t> cabinet_id,
                                               std::optional<std::int64_t> user_id) {
  // With a practice given, a conflict of another practice is simply not found. Without one, the id
  // alone decides, so a caller acting for a practice must pass it.
  auto r = cabinet_id ? s.query_one(sync_statements().conflict_in_practice, {{"id", id}, {"c", *cabinet_id}})
                      : s.query_one(sync_statements().conflict_by_id, {{"id", id}});
  if (!r) return std::nullopt;
  auto conflict = fields().from_row(*r);
  // Another user's conflict gives the same empty answer as an unknown id, so the caller cannot
  // tell the two apart.
  if (user_id && conflict.user_id != *user_id) return std::nullopt;
  return conflict;
}

// Records a conflict as two rows, an operation already in status "conflict" and the conflict
// itself. It does not commit, so the caller can store both together with its own changes or drop
// them all; nor does it raise the pending count, as create_operation() does.
SyncConflict SyncConflict::open(Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                const std::string& operation_type, const std::string& table_name,
                                std::int64_t record_id, const ordered_json& local, const ordered_json& server,
                                const std::string& message, const std::string& sync_uuid) {
  SyncOperation op;
  // A caller's identifier is kept, which ties the row to the change it came with; otherwise a new
  // one is made.
  op.sync_uuid = sync_uuid.empty() ? new_uuid4() : sync_uuid;
  op.user_id = user_id;
  op.cabinet_id = cabinet_id;
  op.operation_type = operation_type;
  op.table_name = table_name;
  op.record_id = record_id;
  // The server's version is the state before and the local one the state wanted after. Both are
  // dumped directly, so a JSON null is stored as the text "null" and not as an SQL null.
  op.data_before = server.dump();
  op.data_after = local.dump();
  op.sync_status = "conflict";
  op.sync_error = message;
  op.created_at = utc_now();
  // Inserted first because the conflict row needs its id: sync_operation_id is mandatory and a
  // foreign key.
  op.id = s.insert("sync_operations", SyncOperation::fields().insert_params(op));
  SyncConflict c;
  c.sync_operation_id = op.id;
  c.user_id = user_id;
  c.local_data = local.dump();
  c.server_data = server.dump();
  c.created_at = op.created_at;
  c.id = s.insert("sync_conflicts", fields().insert_params(c));
  return c;
}

// Like the two other resolutions, this changes the object alone. The caller sets resolved_by if
// wanted, applies resolved_data to the record concerned, then calls save() and commits.
void SyncConflict::resolve_with_local() {
  resolution_strategy = "local_wins";
  resolved_data = local_data;
  is_resolved = true;
  resolved_at = utc_now();
}

void SyncConflict::resolve_with_server() {
  resolution_strategy = "server_wins";
  resolved_data = server_data;
  is_resolved = true;
  resolved_at = utc_now();
}

// The merged value is stored as given; it is not compared with the local or server version.
void SyncConflict::resolve_with_merge(const ordered_json& merged) {
  resolution_strategy = "merge";
  resolved_data = merged.dump();
  is_resolved = true;
  resolved_at = utc_now();
}

// Does not commit, so the resolution can be stored in one transaction with the data it settles.
void SyncConflict::save(Session& s) { s.update("sync_conflicts", id, fields().update_params(*this)); }

// --- SyncSnapshot ---

std::optional<SyncSnapshot> SyncSnapshot::find(Session& s, std::int64_t user_id, const std::string& table_name) {
  auto r = s.query_one(sync_statements().snapshot_by_user_table, {{"u", user_id}, {"t", table_name}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// Stores the rows as the user's snapshot of that table, or leaves the present one alone when the
// content is the same. created_at is therefore the time of the last change in content, not of the
// last call.
SyncSnapshot SyncSnapshot::create_or_update(Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                            const std::string& table_name, const ordered_json& rows) {
  std::string text = utils::sorted_json_text(rows);
  // Taken over the very text that is stored, so both must always be replaced together. A SHA-256
  // in hexadecimal has 64 characters, the width of the checksum column.
  std::string checksum = utils::sha256_hex(text);
  if (auto existing = find(s, user_id, table_name)) {
    // Same content: nothing is written and nothing is committed.
    if (existing->checksum == checksum) return *existing;
    existing->snapshot_data = std::move(text);
    existing->checksum = std::move(checksum);
    existing->created_at = utc_now();
    // Rewrites the text, checksum and time; the row keeps its id and the cabinet_id it was first
    // inserted with.
    s.execute(SyncSql::kSnapshotRewrite, {{"d", existing->snapshot_data},
                                          {"k", existing->checksum},
                                          {"t", *existing->created_at},
                                          {"id", existing->id}});
    s.commit();
    return *existing;
  }
  SyncSnapshot snap;
  snap.user_id = user_id;
  snap.cabinet_id = cabinet_id;
  snap.table_name = table_name;
  snap.snapshot_data = std::move(text);
  snap.checksum = std::move(checksum);
  snap.created_at = utc_now();
  // A snapshot of the same table made at the same moment by another request wins; ours is read back.
  if (s.insert_or_ignore("sync_snapshots", fields().insert_params(snap), {"user_id", "table_name"}) == 0) {
    s.commit();
    // The second pass finds the row the other request stored: with an equal checksum it is
    // returned as it is, otherwise it is rewritten with these rows. It starts again from `rows`
    // because text and checksum have been moved into snap.
    return create_or_update(s, user_id, cabinet_id, table_name, rows);
  }
  s.commit();
  return find(s, user_id, table_name).value();
}

// Parses the stored text anew on each call, so keep the result when it is needed more than once.
// Unreadable text throws std::runtime_error, so a damaged snapshot cannot pass for an empty table.
ordered_json SyncSnapshot::data() const {
  // The snapshot holds every row of a table the user may see, as this process wrote it: as many values as
  // the table, beyond the bound on a posted body.
  ordered_json out;
  if (http::parse_json_text(snapshot_data, out, std::numeric_limits<std::size_t>::max()) != http::JsonText::ok)
    throw std::runtime_error("instantané de synchronisation illisible");
  return out;
}

// Does not commit; the deletion takes effect with the caller's transaction.
void SyncSnapshot::drop_for_user(Session& s, std::int64_t user_id) {
  s.execute(SyncSql::kDropSnapshots, {{"u", user_id}});
}

// --- OfflineAction ---

std::optional<OfflineAction> OfflineAction::find(Session& s, std::int64_t id) {
  auto r = s.query_one(sync_statements().action_by_id, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// The user is part of the search, so a temp_id belonging to someone else finds nothing.
std::optional<OfflineAction> OfflineAction::find_by_temp_id(Session& s, std::int64_t user_id,
                                                            const std::string& temp_id) {
  auto r = s.query_one(sync_statements().action_by_temp_id, {{"u", user_id}, {"t", temp_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// Queues an action under a fresh temp_id, commits it and answers it with its id. record_id stays
// null when the caller gives none.
OfflineAction OfflineAction::create_action(Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                           const std::string& action_type, const std::string& table_name,
                                           const ordered_json& data, std::optional<std::int64_t> record_id) {
  OfflineAction a;
  a.user_id = user_id;
  a.cabinet_id = cabinet_id;
  a.temp_id = new_uuid4();
  a.action_type = action_type;
  a.table_name = table_name;
  a.record_id = record_id;
  a.action_data = utils::ascii_json_text(data);
  a.created_at = utc_now();
  a.id = s.insert("offline_actions", fields().insert_params(a));
  s.commit();
  return a;
}

// Does not commit, unlike the error and conflict markers, so the caller can store the synced mark
// together with the record the action produced. Were they committed apart, a failure between them
// could leave the action to be replayed.
void OfflineAction::mark_as_synced(Session& s, std::optional<std::int64_t> server_record) {
  is_synced = true;
  synced_at = utc_now();
  // Zero is treated as no record, so an id stored earlier is kept rather than overwritten.
  if (server_record && *server_record != 0) server_record_id = server_record;
  sync_status = "synced";
  s.execute(SyncSql::kActionSynced,
            {{"y", true}, {"at", *synced_at}, {"srv", server_record_id}, {"st", sync_status}, {"id", id}});
}

// Counts one failed attempt and gives up at kMaxAttempts. The order matters: the second statement
// tests the count the first has just raised, so an action at kMaxAttempts - 1 reaches the limit
// and becomes "failed" in this same call. Below the limit its status is unchanged and it stays in
// the queue.
void OfflineAction::mark_sync_error(Session& s, const std::string& message) {
  s.execute(SyncSql::kActionError, {{"e", message}, {"id", id}});
  s.execute(SyncSql::kActionGiveUp, {{"failed", "failed"}, {"id", id}, {"max", kMaxAttempts}, {"f", false}});
  s.commit();
  // Both changes were made in SQL, so the object is reloaded to show the new count, error and
  // status.
  if (auto fresh = find(s, id)) *this = std::move(*fresh);
}

// Takes the action out of the pending queue without counting an attempt; is_synced stays as it
// was.
void OfflineAction::mark_as_conflict(Session& s, const std::string& message) {
  sync_status = "conflict";
  sync_error = message;
  s.execute(SyncSql::kActionStatus, {{"st", sync_status}, {"e", message}, {"id", id}});
  s.commit();
}

// Answers the whole queue, oldest first and without a limit, so that an action creating a record
// comes before later ones that use it.
std::vector<OfflineAction> OfflineAction::get_pending_actions(Session& s, std::int64_t user_id) {
  std::vector<OfflineAction> out;
  for (const auto& r : s.query(sync_statements().pending_actions, {{"u", user_id}, {"f", false}, {"st", "pending"}}))
    out.push_back(fields().from_row(r));
  return out;
}

std::int64_t OfflineAction::count_with_status(Session& s, std::int64_t user_id, const std::string& status) {
  auto v = s.scalar(SyncSql::kActionsWithStatus, {{"u", user_id}, {"st", status}});
  return v ? v->as_int() : 0;
}

}  // namespace qn::models
