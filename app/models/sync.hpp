// The server's side of the offline mode: per-user settings and online marker (sync_config), the journal
// of operations to synchronise (sync_operations), conflicts (sync_conflicts), per-user snapshots of a
// practice's rows with their checksum (sync_snapshots) and the actions made offline that wait for
// replay (offline_actions). Every operation that changes a row commits the unit of work at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

using sql::Timestamp;

struct SyncConfig {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  bool auto_sync_enabled = true;
  int sync_interval_minutes = 5;
  std::optional<Timestamp> last_sync_attempt, last_successful_sync;
  bool is_online = true;
  int pending_changes_count = 0;
  std::optional<Timestamp> created_at, updated_at;

  static const sql::Model<SyncConfig>& fields();
  static std::optional<SyncConfig> find_by_user(sql::Session& s, std::int64_t user_id);
  // The user's row; a missing one is created with the defaults and committed. Two first calls at once
  // make one row.
  static SyncConfig get_or_create(sql::Session& s, std::int64_t user_id);
  // Writes every column back (updated_at unchanged) and commits.
  void save(sql::Session& s);

  void update_online_status(sql::Session& s, bool online);
  void increment_pending_changes(sql::Session& s);
  void reset_pending_changes(sql::Session& s);
};

struct SyncOperation {
  std::int64_t id = 0;
  std::string sync_uuid;
  std::int64_t user_id = 0;
  std::int64_t cabinet_id = 0;
  std::string operation_type;
  std::string table_name;
  std::int64_t record_id = 0;
  std::optional<std::string> data_before, data_after;
  std::string sync_status = "pending";
  std::optional<std::string> sync_error;
  std::optional<Timestamp> created_at, synced_at;

  static const sql::Model<SyncOperation>& fields();
  static std::optional<SyncOperation> find(sql::Session& s, std::int64_t id);
  // Inserts a pending entry (each data as JSON, null when absent or empty), commits, then adds one to
  // the user's pending counter.
  static SyncOperation create_operation(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                        const std::string& operation_type, const std::string& table_name,
                                        std::int64_t record_id, const nlohmann::ordered_json& data_before = nullptr,
                                        const nlohmann::ordered_json& data_after = nullptr);
  // Each sets the status and commits.
  void mark_as_synced(sql::Session& s);
  void mark_as_error(sql::Session& s, const std::string& message);
  void mark_as_conflict(sql::Session& s, const std::string& message);
  // Oldest first (ties by id).
  static std::vector<SyncOperation> get_pending_operations(sql::Session& s, std::int64_t user_id, int limit = 100);
  static std::vector<SyncOperation> get_conflicts(sql::Session& s, std::int64_t user_id);
  static std::int64_t count_with_status(sql::Session& s, std::int64_t user_id, const std::string& status);
};

struct SyncConflict {
  std::int64_t id = 0;
  std::int64_t sync_operation_id = 0;
  std::int64_t user_id = 0;
  std::string local_data;
  std::string server_data;
  std::optional<std::string> resolution_strategy;
  std::optional<std::string> resolved_data;
  bool is_resolved = false;
  std::optional<std::int64_t> resolved_by;
  std::optional<Timestamp> resolved_at, created_at;

  static const sql::Model<SyncConflict>& fields();
  // The conflict; when a practice is given, only if its journal entry belongs to that practice; when a
  // user is given, only if it is that user's.
  static std::optional<SyncConflict> find(sql::Session& s, std::int64_t id,
                                          std::optional<std::int64_t> cabinet_id = std::nullopt,
                                          std::optional<std::int64_t> user_id = std::nullopt);
  // A change that met a newer one on the server: a journal entry in "conflict" (data before: the
  // server's version, data after: the client's, the message as its error) and its unresolved conflict.
  // `sync_uuid` names what the change came from (an offline action's temp_id); a new one when empty.
  // Does not commit.
  static SyncConflict open(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                           const std::string& operation_type, const std::string& table_name, std::int64_t record_id,
                           const nlohmann::ordered_json& local, const nlohmann::ordered_json& server,
                           const std::string& message, const std::string& sync_uuid = {});
  // Each sets the strategy, the kept version, is_resolved and resolved_at; none commits.
  void resolve_with_local();
  void resolve_with_server();
  void resolve_with_merge(const nlohmann::ordered_json& merged);
  void save(sql::Session& s);
};

struct SyncSnapshot {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::int64_t cabinet_id = 0;
  std::string table_name;
  std::string snapshot_data;
  std::string checksum;
  std::optional<Timestamp> created_at;

  static const sql::Model<SyncSnapshot>& fields();
  static std::optional<SyncSnapshot> find(sql::Session& s, std::int64_t user_id, const std::string& table_name);
  // Writes the snapshot text of `rows` and its checksum. An existing row of (user, table) is rewritten
  // only when the checksum differs (text, checksum, created_at; never its practice). Commits.
  static SyncSnapshot create_or_update(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                       const std::string& table_name, const nlohmann::ordered_json& rows);
  // The stored rows, parsed back.
  nlohmann::ordered_json data() const;
  // Removes every snapshot of the user; does not commit.
  static void drop_for_user(sql::Session& s, std::int64_t user_id);
};

struct OfflineAction {
  std::int64_t id = 0;
  std::int64_t user_id = 0;
  std::int64_t cabinet_id = 0;
  std::string temp_id;
  std::string action_type;
  std::string table_name;
  std::optional<std::int64_t> record_id;
  std::string action_data;
  bool is_synced = false;
  std::optional<std::string> sync_error;
  std::optional<std::int64_t> server_record_id;
  std::optional<Timestamp> created_at, synced_at;
  // "pending" until replayed ("synced"), given up after kMaxAttempts failed replays ("failed"), or
  // set aside for its owner because the record changed after it ("conflict").
  std::string sync_status = "pending";
  int attempts = 0;  // failed replays

  static constexpr int kMaxAttempts = 5;

  static const sql::Model<OfflineAction>& fields();
  static std::optional<OfflineAction> find(sql::Session& s, std::int64_t id);
  static std::optional<OfflineAction> find_by_temp_id(sql::Session& s, std::int64_t user_id,
                                                      const std::string& temp_id);
  // Inserts an unsynchronised action with a new temp_id and the data's text; commits.
  static OfflineAction create_action(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                     const std::string& action_type, const std::string& table_name,
                                     const nlohmann::ordered_json& data,
                                     std::optional<std::int64_t> record_id = std::nullopt);
  // Sets is_synced, synced_at and a non-zero server record; writes the row but does not commit, so
  // that the replayed change and its marking end in one commit.
  void mark_as_synced(sql::Session& s, std::optional<std::int64_t> server_record_id = std::nullopt);
  // Records the failure and counts it; the action stays pending until its kMaxAttempts-th failure,
  // which makes it "failed". Commits.
  void mark_sync_error(sql::Session& s, const std::string& message);
  // Sets the action aside as "conflict" with the message; commits.
  void mark_as_conflict(sql::Session& s, const std::string& message);
  // Pending actions of the user, oldest first (ties by id), no limit.
  static std::vector<OfflineAction> get_pending_actions(sql::Session& s, std::int64_t user_id);
  static std::int64_t count_with_status(sql::Session& s, std::int64_t user_id, const std::string& status);
};

// sync_config, sync_operations, sync_conflicts, sync_snapshots, offline_actions.
std::vector<sql::Table> sync_tables();

}  // namespace qn::models
