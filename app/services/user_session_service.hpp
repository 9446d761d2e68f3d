// Tracked login sessions: who is online, from which address and browser, since when and until when.
// A session lives as a row of user_sessions, refreshed in the database at most every
// SESSION_DB_SYNC_INTERVAL seconds per browser, and as a record of the main Redis (the Redis service's
// `user_session:<id>`) whose lifetime every tracked request renews. Each user has at most one active row: opening one ends the others. Ending a
// row signs nobody out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/models/user_session.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Database;
class Session;
}  // namespace qn::sql
namespace qn::models {
struct User;
}

namespace qn::services {

class RedisService;

struct UserSessionSettings {
  int timeout_minutes = 30;     // SESSION_TIMEOUT_MINUTES: life of a row after its creation or refresh
  int db_sync_interval = 300;   // SESSION_DB_SYNC_INTERVAL: seconds between two refreshes of one browser's row
  int record_ttl = 1800;        // USER_SESSION_TTL_SECONDS: lifetime of the Redis record
};

// A session row with its user and practice, as the lists of users online show it.
struct SessionView {
  models::UserSession session;
  std::optional<std::string> username, first_name, last_name, role_name, cabinet_nom;
};

// One calendar day (UTC, "YYYY-MM-DD") of a statistics series.
struct DayCount {
  std::string date;
  std::int64_t count = 0;
};

class UserSessionService {
 public:
  using Clock = std::function<sql::Timestamp()>;
  using Sleep = std::function<void(std::chrono::milliseconds)>;

  UserSessionService(std::shared_ptr<sql::Database> db, UserSessionSettings settings,
                     std::shared_ptr<RedisService> redis);

  const UserSessionSettings& settings() const { return settings_; }
  // Time and the pause between clean-up batches, replaceable in tests.
  void set_clock(Clock clock) { clock_ = std::move(clock); }
  void set_sleep(Sleep sleep) { sleep_ = std::move(sleep); }
  sql::Timestamp now() const { return clock_(); }

  // Ends the user's other active rows, inserts and commits the new row, then writes its Redis record
  // (a Redis failure is only logged). Database errors are logged and raised.
  models::UserSession create_session(const models::User& user, const std::string& ip_address,
                                     const std::string& user_agent);

  // Active rows (is_active and not yet expired), latest activity first; of one practice when given.
  std::vector<SessionView> get_active_sessions(std::optional<std::int64_t> cabinet_id = std::nullopt,
                                               int limit = 1000);
  std::vector<models::UserSession> get_user_active_sessions(std::int64_t user_id);

  // Ends every active row of the user and removes their Redis records; answers the number ended.
  std::int64_t deactivate_user_sessions_atomic(std::int64_t user_id);
  std::int64_t deactivate_user_sessions(std::int64_t user_id) { return deactivate_user_sessions_atomic(user_id); }
  // The same for every user of the practice, in one statement; answers the number ended.
  std::int64_t deactivate_cabinet_sessions(std::int64_t cabinet_id);

  // Refreshes an active row (activity now, expiry now plus the timeout), commits and renews its Redis
  // record; false when no active row has that identifier or on an error (logged).
  bool update_activity(const std::string& session_id);

  // Resets the lifetime of the session's Redis record (nothing happens when it has expired).
  void renew_record(const std::string& session_id);

  // The tracker's refresh of one row, in a transaction of its own; errors are logged, never raised.
  bool update_db_session(const std::string& session_id);

  // Ends one active row and removes its Redis record; true when a row was ended.
  bool end_session(const std::string& session_id);

  // Ends the expired active rows in batches of 100 (at most limit / 100 batches, 10 ms apart); answers
  // the number ended, 0 after an error.
  std::int64_t cleanup_expired_sessions(int limit = 5000);
  // The same, raising the failure (the batches committed before it stay ended).
  std::int64_t cleanup_expired_sessions_or_raise(int limit = 5000);

  // Per UTC calendar day since now minus `days` days, oldest first.
  std::vector<DayCount> get_connection_stats(std::optional<std::int64_t> cabinet_id = std::nullopt, int days = 7);
  std::vector<DayCount> get_unique_users_stats(std::optional<std::int64_t> cabinet_id = std::nullopt, int days = 7);
  std::vector<DayCount> get_failed_connections_stats(std::optional<std::int64_t> cabinet_id = std::nullopt,
                                                     int days = 7);

  // The row as the super-administrator's list of users online shows it; durations are counted to now.
  nlohmann::ordered_json to_dict(const SessionView& view) const;

 private:
  std::vector<DayCount> day_counts(const std::string& count_expression, const std::string& table,
                                   const std::string& time_column, const std::string& extra_condition,
                                   std::optional<std::int64_t> cabinet_id, int days);
  void remove_records_ended_at(sql::Session& s, std::optional<std::int64_t> user_id, sql::Timestamp at, int limit);

  std::shared_ptr<sql::Database> db_;
  UserSessionSettings settings_;
  std::shared_ptr<RedisService> redis_;  // the records user_session:<id>; none in some tests
  Clock clock_;
  Sleep sleep_;
};

}  // namespace qn::services
