/*
 * Records login sessions in the user_sessions table and mirrors them in Redis when a RedisService
 * is given. The table leads: a change is committed there first, and the Redis record follows.
 * Ending a session clears is_active and stamps logout_time, so the row stays available for the
 * statistics. Bulk endings write one clock reading into every row they end, and
 * remove_records_ended_at uses that same reading to find which Redis records to drop. Methods open
 * their own database session, so they never share a transaction with the caller.
 */
#include "app/services/user_session_service.hpp"

#include <algorithm>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/models/user.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/deadlock.hpp"
#include "framework/sql/model.hpp"

namespace qn::services {

using models::UserSession;
using sql::Timestamp;

namespace {

// Number of expired sessions ended per transaction; cleanup_expired_sessions_or_raise also divides
// its limit by it.
constexpr int kBatchSize = 100;

// The strings that list the session columns are built from the model's field list, so that
// from_row finds each column it reads; the fixed statements are plain constants.
struct SessionSql {
  const std::string select_list = UserSession::fields().select_list("s");
  // The v_ aliases keep the joined columns apart from the session's own. LEFT JOIN keeps a session
  // in the list when its user, role or practice is not found, which is why those SessionView
  // fields are optional.
  const std::string view_select = "SELECT " + select_list +
                                  ", u.username AS v_username, u.first_name AS v_first_name,"
                                  " u.last_name AS v_last_name, r.name AS v_role, c.nom AS v_cabinet"
                                  " FROM user_sessions s"
                                  " LEFT JOIN users u ON u.id = s.user_id"
                                  " LEFT JOIN roles r ON r.id = u.role_id"
                                  " LEFT JOIN cabinets c ON c.id = s.cabinet_id";
  const std::string active = view_select + " WHERE s.is_active = :on AND s.expires_at > :now";
  const std::string user_active = "SELECT " + select_list +
                                  " FROM user_sessions s WHERE s.user_id = :uid AND s.is_active = :on"
                                  " AND s.expires_at > :now ORDER BY s.last_activity DESC";
  // Testing is_active leaves the logout_time of sessions ended earlier untouched, and makes the
  // affected row count the number of sessions ended by this call.
  static constexpr const char* kDeactivateUser =
      "UPDATE user_sessions SET is_active = :off, logout_time = :now WHERE user_id = :uid AND is_active = :on";
  // Chooses sessions by the practice their user belongs to now, not by the cabinet_id stored on
  // the session, which is what get_active_sessions filters on.
  static constexpr const char* kDeactivateCabinet =
      "UPDATE user_sessions SET is_active = :off, logout_time = :now WHERE is_active = :on"
      " AND user_id IN (SELECT id FROM users WHERE cabinet_id = :cabinet_id)";
  // Recognises the rows of one bulk ending by their exact logout_time, so :now must be the very
  // value the UPDATE wrote, not a fresh clock reading.
  static constexpr const char* kEndedForUser =
      "SELECT id FROM user_sessions WHERE user_id = :uid AND is_active = :off AND logout_time = :now";
  static constexpr const char* kEndedAt =
      "SELECT id FROM user_sessions WHERE is_active = :off AND logout_time = :now LIMIT :limit";
  // The is_active test keeps late activity from reviving a session that has been ended; zero
  // affected rows then tells the caller so.
  static constexpr const char* kRefresh =
      "UPDATE user_sessions SET last_activity = :now, expires_at = :expires WHERE id = :id AND is_active = :on";
  static constexpr const char* kEnd =
      "UPDATE user_sessions SET is_active = :off, logout_time = :now WHERE id = :id AND is_active = :on";
  static constexpr const char* kExpiredBatch =
      "SELECT id FROM user_sessions WHERE is_active = :on AND expires_at <= :now ORDER BY expires_at, id LIMIT :limit";
};

// Built on the first call rather than at program start, so it does not depend on the model's field
// list being initialised earlier in another source file.
const SessionSql& statements() {
  static const SessionSql q;
  return q;
}

// Lock waits and statement times bounded on PostgreSQL for the scope, then back to the server's defaults,
// since the connection returns to the pool.
class Timeouts {
 public:
  // Declare it after the session it receives: locals are destroyed in reverse order, so the
  // destructor can still use the connection.
  Timeouts(sql::Session& s, int lock_seconds, std::optional<int> statement_seconds) : s_(s) {
    if (!s_.is_postgresql()) return;
    sql::set_lock_timeout(s_, lock_seconds);
    if (statement_seconds) sql::set_statement_timeout(s_, *statement_seconds);
    statement_ = statement_seconds.has_value();
  }
  ~Timeouts() {
    if (!s_.is_postgresql()) return;
    try {
      // PostgreSQL rejects further statements in a failed transaction until it is rolled back, so
      // this has to come before the resets. It also discards whatever the scope has not committed.
      s_.rollback();
      sql::set_lock_timeout(s_, 0);
      if (statement_) sql::set_statement_timeout(s_, 0);
    } catch (const std::exception& e) {
      // Swallowed because an exception leaving a destructor would terminate the program.
      QN_LOG_WARNING("Rétablissement des délais de la connexion: {}", e.what());
    }
  }
  Timeouts(const Timeouts&) = delete;
  Timeouts& operator=(const Timeouts&) = delete;

 private:
  sql::Session& s_;
  bool statement_ = false;
};

std::string date_text(const sql::Value& v) {
  if (v.is_null()) return {};
  return utils::iso_date(v.as_timestamp());
}

nlohmann::ordered_json opt_time(const std::optional<Timestamp>& t) {
  return t ? nlohmann::ordered_json(sql::format_iso(*t)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

// The clock and the pause are held as callables, and the methods take the time from clock_ rather
// than from the system directly. A null redis is accepted: each use tests for it.
UserSessionService::UserSessionService(std::shared_ptr<sql::Database> db, UserSessionSettings settings,
                                       std::shared_ptr<RedisService> redis)
    : db_(std::move(db)), settings_(settings), redis_(std::move(redis)), clock_(sql::utc_now),
      sleep_([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }) {}

UserSession UserSessionService::create_session(const models::User& user, const std::string& ip_address,
                                               const std::string& user_agent) {
  UserSession row;
  try {
    // Earlier sessions of the user are ended first, in a database session and a commit of their
    // own. If the insert below then fails, they stay ended and the user has no active session.
    deactivate_user_sessions_atomic(user.id);
    auto s = db_->session();
    const Timestamp now = clock_();
    row.id = models::new_uuid4();
    row.user_id = user.id;
    row.cabinet_id = user.cabinet_id;
    row.ip_address = ip_address;
    row.user_agent = user_agent;
    // One clock reading serves creation, activity and expiry, so the expiry lies exactly
    // timeout_minutes after creation.
    row.created_at = row.last_activity = now;
    row.expires_at = now + std::chrono::minutes(settings_.timeout_minutes);
    row.is_active = true;
    s.execute(UserSession::fields().insert_sql(s.backend()), UserSession::fields().insert_params(row));
    s.commit();
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de la création de session: {}", e.what());
    throw;
  }
  // Written after the commit, so Redis never holds a record for a row whose insert failed. A false
  // answer costs only a warning, and the session is returned all the same.
  if (redis_ && !redis_->store_user_session(row.id, row.user_id, row.ip_address, row.cabinet_id, settings_.record_ttl))
    QN_LOG_WARNING("Redis indisponible lors de la création de session: enregistrement {} non écrit", row.id);
  return row;
}

std::vector<SessionView> UserSessionService::get_active_sessions(std::optional<std::int64_t> cabinet_id, int limit) {
  auto s = db_->session();
  std::string sql = statements().active;
  // The limit is bound here although its placeholder is appended last; parameters are matched by
  // name, so the optional practice filter can be added in between.
  sql::Params params{{"on", true}, {"now", clock_()}, {"limit", limit}};
  if (cabinet_id) {
    sql += " AND s.cabinet_id = :cabinet_id";
    params.emplace_back("cabinet_id", *cabinet_id);
  }
  // Comes after the optional condition, as SQL requires. The id settles ties between equal
  // activity times, so the limit cuts at a defined place.
  sql += " ORDER BY s.last_activity DESC, s.id LIMIT :limit";
  std::vector<SessionView> out;
  for (const auto& r : s.query(sql, params)) {
    SessionView v;
    v.session = UserSession::from_row(r);
    v.username = r.opt<std::string>("v_username");
    v.first_name = r.opt<std::string>("v_first_name");
    v.last_name = r.opt<std::string>("v_last_name");
    v.role_name = r.opt<std::string>("v_role");
    v.cabinet_nom = r.opt<std::string>("v_cabinet");
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<UserSession> UserSessionService::get_user_active_sessions(std::int64_t user_id) {
  auto s = db_->session();
  std::vector<UserSession> out;
  for (const auto& r : s.query(statements().user_active, {{"uid", user_id}, {"on", true}, {"now", clock_()}}))
    out.push_back(UserSession::from_row(r));
  return out;
}

std::int64_t UserSessionService::deactivate_user_sessions_atomic(std::int64_t user_id) {
  return sql::deadlock_monitor("deactivate_sessions_user_" + std::to_string(user_id), [&] {
    auto s = db_->session();
    // Waits at most five seconds for a row lock on PostgreSQL and sets no statement limit.
    Timeouts limits(s, 5, std::nullopt);
    // Read once and used twice: as the logout_time written below and as the key by which
    // remove_records_ended_at finds these rows again.
    const Timestamp now = clock_();
    std::int64_t ended = 0;
    try {
      ended = s.execute(SessionSql::kDeactivateUser, {{"off", false}, {"now", now}, {"uid", user_id}, {"on", true}});
      s.commit();
    } catch (const std::exception& e) {
      s.rollback();
      QN_LOG_ERROR("Erreur lors de la désactivation des sessions de l'utilisateur {}: {}", user_id, e.what());
      throw;
    }
    QN_LOG_INFO("[SESSIONS] {} sessions désactivées pour utilisateur {}", ended, user_id);
    // Runs only after the commit, so no Redis record is dropped for an ending that was rolled
    // back.
    if (ended > 0) remove_records_ended_at(s, user_id, now, static_cast<int>(ended));
    return ended;
  });
}

std::int64_t UserSessionService::deactivate_cabinet_sessions(std::int64_t cabinet_id) {
  return sql::deadlock_monitor("deactivate_sessions_cabinet_" + std::to_string(cabinet_id), [&] {
    auto s = db_->session();
    Timeouts limits(s, 5, std::nullopt);
    const Timestamp now = clock_();
    std::int64_t ended = 0;
    try {
      // Same course as for a single user, with the sessions chosen through the practice's users.
      ended = s.execute(SessionSql::kDeactivateCabinet,
                        {{"off", false}, {"now", now}, {"on", true}, {"cabinet_id", cabinet_id}});
      s.commit();
    } catch (const std::exception& e) {
      s.rollback();
      QN_LOG_ERROR("Erreur lors de la désactivation des sessions du cabinet {}: {}", cabinet_id, e.what());
      throw;
    }
    QN_LOG_INFO("[SESSIONS] {} sessions désactivées pour le cabinet {}", ended, cabinet_id);
    // Without a user id the lookup goes by logout_time alone, capped at the number of rows just
    // ended.
    if (ended > 0) remove_records_ended_at(s, std::nullopt, now, static_cast<int>(ended));
    return ended;
  });
}

// Looks up the ids of sessions ended at `at` and removes their Redis records one by one. The
// database change is already committed by then, so failures are logged and not passed on. `limit`
// applies only when no user is given.
void UserSessionService::remove_records_ended_at(sql::Session& s, std::optional<std::int64_t> user_id, Timestamp at,
                                                 int limit) {
  if (!redis_) return;
  try {
    const auto rows = user_id ? s.query(SessionSql::kEndedForUser, {{"uid", *user_id}, {"off", false}, {"now", at}})
                              : s.query(SessionSql::kEndedAt, {{"off", false}, {"now", at}, {"limit", limit}});
    // Ends the read transaction before the Redis calls, so that none stays open while they run.
    s.commit();
    for (const auto& r : rows)
      if (!redis_->remove_user_session(r.get<std::string>("id")))
        QN_LOG_WARNING("Redis cleanup error (non bloquant): enregistrement {} non supprimé", r.get<std::string>("id"));
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Redis cleanup error (non bloquant): {}", e.what());
  }
}

// Pushes the expiry a full timeout ahead of the present: with a timeout of 30 minutes, activity at
// 10:10 moves it to 10:40. False means either that no active session has this id or that an error
// was logged.
bool UserSessionService::update_activity(const std::string& session_id) {
  auto s = db_->session();
  try {
    const Timestamp now = clock_();
    const auto changed = s.execute(SessionSql::kRefresh, {{"now", now},
                                                          {"expires", now + std::chrono::minutes(settings_.timeout_minutes)},
                                                          {"id", session_id},
                                                          {"on", true}});
    // The id is unknown or the session has ended. Returning here also keeps its Redis record from
    // being renewed.
    if (changed == 0) {
      s.rollback();
      return false;
    }
    s.commit();
    renew_record(session_id);
    return true;
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur lors de la mise à jour d'activité de la session {}: {}", session_id, e.what());
    return false;
  }
}

// Does nothing without Redis, and the outcome of the renewal is not reported to the caller.
void UserSessionService::renew_record(const std::string& session_id) {
  if (redis_) redis_->update_session_activity(session_id, settings_.record_ttl);
}

// Refreshes the row as update_activity does but leaves the Redis record alone; renew_record is the
// separate step for that.
bool UserSessionService::update_db_session(const std::string& session_id) {
  try {
    // A session of its own: the request's pending work is neither committed nor rolled back here.
    auto s = db_->session();
    try {
      const Timestamp now = clock_();
      const auto changed =
          s.execute(SessionSql::kRefresh, {{"now", now},
                                          {"expires", now + std::chrono::minutes(settings_.timeout_minutes)},
                                          {"id", session_id},
                                          {"on", true}});
      if (changed == 0) {
        s.rollback();
        return false;
      }
      s.commit();
      return true;
    } catch (...) {
      // Rolls back while the session still exists, then hands the error to the outer handler,
      // which also covers a failure to open the session.
      s.rollback();
      throw;
    }
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de la mise à jour de la session DB {}: {}", session_id, e.what());
    return false;
  }
}

// Unlike the activity updates, a database error here reaches the caller. The answer tells whether
// this call ended the session, so ending it a second time gives false and keeps the first
// logout_time.
bool UserSessionService::end_session(const std::string& session_id) {
  auto s = db_->session();
  const auto ended = s.execute(SessionSql::kEnd, {{"off", false}, {"now", clock_()}, {"id", session_id}, {"on", true}});
  s.commit();
  // Tried even when no row changed, so a record left over from a session already ended goes too.
  if (redis_ && !redis_->remove_user_session(session_id))
    QN_LOG_WARNING("Redis indisponible lors de l'invalidation: enregistrement {} non supprimé", session_id);
  return ended > 0;
}

// Zero can mean that nothing had expired or that the run failed; a caller that must tell them
// apart uses cleanup_expired_sessions_or_raise.
std::int64_t UserSessionService::cleanup_expired_sessions(int limit) {
  try {
    return cleanup_expired_sessions_or_raise(limit);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors du nettoyage des sessions expirées: {}", e.what());
    return 0;
  }
}

std::int64_t UserSessionService::cleanup_expired_sessions_or_raise(int limit) {
  return sql::deadlock_monitor("cleanup_expired_sessions", [&]() -> std::int64_t {
      auto s = db_->session();
      // Lock waits are held to 3 seconds and each statement to 30, on PostgreSQL.
      Timeouts limits(s, 3, 30);
      // Fixed for the whole run: sessions expiring meanwhile wait for the next one, and all
      // batches share one logout_time, so a single Redis lookup at the end covers them.
      const Timestamp now = clock_();
      // Whole batches only: a limit of 250 gives 2 batches, at most 200 sessions. A negative limit
      // counts as 0 and runs none.
      const int max_batches = std::max(0, limit) / kBatchSize;
      std::int64_t total = 0;
      try {
        for (int batch = 1; batch <= max_batches; ++batch) {
          // Needs no offset: sessions ended by the previous batch no longer match is_active, so
          // the same query moves on to the next ones.
          const auto rows = s.query(SessionSql::kExpiredBatch, {{"on", true}, {"now", now}, {"limit", kBatchSize}});
          if (rows.empty()) break;
          std::string in;
          sql::Params params{{"off", false}, {"now", now}, {"on", true}};
          // Builds one named placeholder per id, for three rows ":id0, :id1, :id2", so the ids are
          // bound as parameters and not written into the statement.
          for (std::size_t i = 0; i < rows.size(); ++i) {
            const std::string name = "id" + std::to_string(i);
            in += (i ? ", :" : ":") + name;
            params.emplace_back(name, rows[i].get<std::string>("id"));
          }
          // Tests is_active again because a session may be logged out between the SELECT and this
          // UPDATE; it then keeps its own logout_time and is not counted.
          const auto ended = s.execute(
              "UPDATE user_sessions SET is_active = :off, logout_time = :now WHERE is_active = :on AND id IN (" + in + ")",
              params);
          // Committing each batch releases its row locks early, and a later failure cannot undo
          // it.
          s.commit();
          total += ended;
          QN_LOG_INFO("[CLEANUP] Lot {}: {} sessions nettoyées", batch, ended);
          // Judged by the rows selected, not by those ended: a short batch means nothing expired
          // is left. With 230 expired sessions and a large enough limit, the batches are 100, 100
          // and 30, and the loop stops after the third without pausing.
          if (static_cast<int>(rows.size()) < kBatchSize || batch == max_batches) break;
          sleep_(std::chrono::milliseconds(10));
        }
      } catch (...) {
        // Undoes only the batch in progress; those already committed stay.
        s.rollback();
        throw;
      }
      if (total != 0) QN_LOG_INFO("[CLEANUP] Total: {} sessions expirées nettoyées", total);
      if (total != 0) remove_records_ended_at(s, std::nullopt, now, limit);
      return total;
    });
}

// The first four arguments become part of the SQL text, so they must be fixed strings like those
// passed by the methods below; only the start time and the practice are bound. A non-empty
// extra_condition has to begin with " AND ". Days without a matching row are absent from the
// result, not reported as zero.
std::vector<DayCount> UserSessionService::day_counts(const std::string& count_expression, const std::string& table,
                                                     const std::string& time_column, const std::string& extra_condition,
                                                     std::optional<std::int64_t> cabinet_id, int days) {
  auto s = db_->session();
  const std::string day = s.is_postgresql() ? "CAST(" + time_column + " AS DATE)" : "date(" + time_column + ")";
  std::string sql = "SELECT " + day + " AS day, " + count_expression + " AS n FROM " + table + " WHERE " +
                    time_column + " >= :since" + extra_condition;
  // Counts back from the present moment, not from midnight: with 7 days, asked at 15:00, the first
  // day counts only from 15:00 and the result can span 8 dates.
  sql::Params params{{"since", clock_() - std::chrono::days(days)}};
  if (cabinet_id) {
    sql += " AND cabinet_id = :cabinet_id";
    params.emplace_back("cabinet_id", *cabinet_id);
  }
  sql += " GROUP BY " + day + " ORDER BY " + day;
  std::vector<DayCount> out;
  for (const auto& r : s.query(sql, params)) out.push_back({date_text(r["day"]), r.get<std::int64_t>("n")});
  return out;
}

std::vector<DayCount> UserSessionService::get_connection_stats(std::optional<std::int64_t> cabinet_id, int days) {
  return day_counts("COUNT(*)", "user_sessions", "created_at", "", cabinet_id, days);
}

// Distinct within each day: a user with three sessions on Monday and one on Tuesday counts once
// for each day, so adding up the days does not give the number of different users.
std::vector<DayCount> UserSessionService::get_unique_users_stats(std::optional<std::int64_t> cabinet_id, int days) {
  return day_counts("COUNT(DISTINCT user_id)", "user_sessions", "created_at", "", cabinet_id, days);
}

std::vector<DayCount> UserSessionService::get_failed_connections_stats(std::optional<std::int64_t> cabinet_id,
                                                                       int days) {
  // The column name is quoted because it is also the name of an SQL type.
  return day_counts("COUNT(*)", "audit_logs", "\"timestamp\"", " AND action = 'login_failed'", cabinet_id, days);
}

// Gives the user name, full name and practice name under two keys each, always with the same
// value; a change to one key must be made to its twin.
nlohmann::ordered_json UserSessionService::to_dict(const SessionView& v) const {
  const UserSession& row = v.session;
  nlohmann::ordered_json j;
  j["id"] = row.id;
  j["user_id"] = row.user_id;
  j["cabinet_id"] = row.cabinet_id ? nlohmann::ordered_json(*row.cabinet_id) : nlohmann::ordered_json(nullptr);
  j["ip_address"] = row.ip_address;
  j["user_agent"] = row.user_agent ? nlohmann::ordered_json(*row.user_agent) : nlohmann::ordered_json(nullptr);
  j["is_active"] = row.is_active;
  const nlohmann::ordered_json username = v.username ? nlohmann::ordered_json(*v.username) : nullptr;
  j["user_name"] = username;
  j["username"] = username;
  nlohmann::ordered_json full_name = nullptr;
  if (v.username) {
    std::string name = v.first_name.value_or("") + " " + v.last_name.value_or("");
    const auto first = name.find_first_not_of(' ');
    // Trims the space left when one part is missing: " Ana" has its first letter at 1 and its last
    // at 3, giving substr(1, 3), "Ana". With both parts missing only the space remains, the name
    // becomes empty and the field stays null.
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
    if (!name.empty()) full_name = name;
  }
  j["user_full_name"] = full_name;
  j["full_name"] = full_name;
  const nlohmann::ordered_json cabinet = v.cabinet_nom ? nlohmann::ordered_json(*v.cabinet_nom) : nullptr;
  j["cabinet_name"] = cabinet;
  j["cabinet"] = cabinet;
  j["created_at"] = sql::format_iso(row.created_at);
  j["expires_at"] = sql::format_iso(row.expires_at);
  j["logout_time"] = opt_time(row.logout_time);
  j["last_activity"] = sql::format_iso(row.last_activity);
  j["last_seen"] = sql::format_iso(row.last_activity);
  // Minutes from creation to the present, with their fraction: 90 seconds give 1.5.
  j["duration_minutes"] = std::chrono::duration<double>(clock_() - row.created_at).count() / 60.0;
  // A missing role gets a text to display, where the other missing values are null.
  j["role"] = v.role_name.value_or("Non assigné");
  return j;
}

}  // namespace qn::services
