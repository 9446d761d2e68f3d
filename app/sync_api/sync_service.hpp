// The server side of the offline mode: snapshots of a practice's rows with their checksum, the per-user
// settings and online marker, offline actions stored and replayed into the practice's tables, the journal
// of operations with its counters, conflict resolution, the integrity check and the clean-up.
//
// Reads and replays follow the same rules as the pages: each table needs its (resource, action)
// permission, snapshots pass the practitioner sharing filter, a replayed record must be one the user may
// open, only an allow-list of columns is written, and every replayed action leaves an audit row.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/sync.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "framework/http/user_error.hpp"

namespace qn::sql {
class Session;
class Database;
}  // namespace qn::sql

namespace qn::services {
class RedisService;
class PatientService;
}

namespace qn::sync_api::sync {

// A failure of one replayed action or of a conflict's resolution; its French text is stored on the
// action. A route answers its own failure text for it.
struct SyncError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A table name outside the syncable tables: 400 "Table {name} non synchronisable".
struct NotSyncableError : http::UserError {
  explicit NotSyncableError(std::string_view table_name)
      : http::UserError("Table " + std::string(table_name) + " non synchronisable", 400) {}
};
// The user's role lacks the table's (resource, action) permission: 403 "Permissions insuffisantes"; the
// text stored on a refused action (what()) names the table.
struct SyncPermissionError : http::Forbidden {
  explicit SyncPermissionError(const std::string& table_name)
      : http::Forbidden("Permissions insuffisantes", "Permissions insuffisantes pour " + table_name) {}
};

// Who acts: the user (with its role name), the sharing cache (may be null), the request's client, and
// the patient service through which every patient write goes (none: patient writes are refused).
struct Actor {
  models::User user;
  services::RedisService* cache = nullptr;
  services::audit::RequestContext request{};
  const services::PatientService* patients = nullptr;
};

struct SyncCounts {
  int synced = 0;
  int errors = 0;
  int total = 0;
  nlohmann::ordered_json to_json() const;
};

// "patients", "bilans", "rendezvous", "prestations", "seances", in that order.
const std::vector<std::string>& syncable_tables();
bool is_syncable(std::string_view table_name);
// NotSyncableError unless the table is syncable.
void require_syncable(std::string_view table_name);
// UserError 400 "Champ {field} trop long ({max} caractères au plus)" for a text over its column's length.
void require_length(std::string_view field, std::string_view value, std::size_t max_characters);

models::SyncConfig init_user_sync(sql::Session& s, std::int64_t user_id);

struct InitResult {
  std::int64_t config_id = 0;
  int snapshots_created = 0;
};
// The user's settings, then a snapshot of every table the user may read (a refused table is skipped).
InitResult init_sync(sql::Session& s, const Actor& actor);

// What a client may change of its settings; an absent member is left as it is.
struct ConfigChange {
  std::optional<bool> auto_sync_enabled;
  std::optional<double> sync_interval_minutes;  // 1 to 60, else UserError 400
};
// The user's settings as the API answers them (made when there are none).
nlohmann::ordered_json get_config(sql::Session& s, std::int64_t user_id);
void update_config(sql::Session& s, std::int64_t user_id, const ConfigChange& change);
// Never fails: a failure is logged.
void update_online_status(sql::Session& s, std::int64_t user_id, bool is_online) noexcept;

// Recomputes the actor's snapshot of the table from the rows of the actor's practice that the actor
// may see; the stored row changes only when the checksum does.
models::SyncSnapshot create_sync_snapshot(sql::Session& s, const Actor& actor, const std::string& table_name);
// The stored snapshot (made when there is none): `data`, `timestamp`, `checksum`. A stored snapshot
// holding a row the sharing filter now hides from the actor is made again before it is answered.
nlohmann::ordered_json get_offline_data(sql::Session& s, const Actor& actor, const std::string& table_name);

// A type over 20 characters is refused (UserError 400) before anything is stored.
models::OfflineAction store_offline_action(sql::Session& s, const Actor& actor, const std::string& action_type,
                                           const std::string& table_name, const nlohmann::ordered_json& data,
                                           std::optional<std::int64_t> record_id = std::nullopt);
// Replays the actor's pending actions, oldest first, each in its own unit of work. A failing action is
// tried again at the next run until it has failed OfflineAction::kMaxAttempts times, then stays
// "failed". An update stored before the record's last change is not applied: it becomes a conflict
// of the actor's (a journal entry in "conflict" and its SyncConflict) and is not replayed again. Both
// count as errors.
SyncCounts sync_offline_actions(sql::Session& s, const Actor& actor);

models::SyncOperation log_operation(sql::Session& s, std::int64_t user_id, std::int64_t cabinet_id,
                                    const std::string& operation_type, const std::string& table_name,
                                    std::int64_t record_id, const nlohmann::ordered_json& data_before = nullptr,
                                    const nlohmann::ordered_json& data_after = nullptr);
bool sync_single_operation(sql::Session& s, models::SyncOperation& operation);
SyncCounts sync_all_pending(sql::Session& s, std::int64_t user_id);

// The status object, with `failed_actions`: the user's offline actions given up after their failures.
nlohmann::ordered_json get_sync_status(sql::Session& s, std::int64_t user_id);

// The user's operations in conflict, as the API lists them, each with the `conflict_id` to resolve
// (null when the entry has no unresolved conflict record).
nlohmann::ordered_json list_conflicts(sql::Session& s, std::int64_t user_id);

// `custom_data` null counts as none. `resolver` is recorded as resolved_by and must be the conflict's
// own user: another user's conflict, a colleague's included, is not found. With the resolver as `actor`,
// a conflict born of an offline update and settled by "local_wins" or "merge" writes the kept version
// to the record under the replay's rules (permission, access, allowed columns), in the same unit of work.
void resolve_conflict(sql::Session& s, std::int64_t conflict_id, const std::string& strategy,
                      const nlohmann::ordered_json& custom_data = nullptr,
                      std::optional<std::int64_t> cabinet_id = std::nullopt,
                      std::optional<std::int64_t> resolver = std::nullopt, const Actor* actor = nullptr);

// Never fails: {"status": "error", ...} on a failure.
nlohmann::ordered_json check_data_integrity(sql::Session& s, const Actor& actor, const std::string& table_name);

struct CleanupCounts {
  std::int64_t operations = 0;
  std::int64_t actions = 0;
  std::int64_t snapshots = 0;
};
CleanupCounts cleanup_old_sync_data(sql::Session& s, int days_to_keep = 30,
                                    std::optional<sql::Timestamp> now = std::nullopt);

}  // namespace qn::sync_api::sync
