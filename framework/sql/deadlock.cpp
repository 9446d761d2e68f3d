/*
 * Times named database operations, sorts their failures into deadlock, serialisation error,
 * refusal or other, and decides whether a failed operation runs again. The header's templates
 * drive it: monitor_now before the block, then monitor_success or monitor_failure, and
 * retry_after_failure from the catch of a failed attempt. Classification reads the lower-cased
 * message and, for a DatabaseError, its kind, so a plain exception with a telling text counts too.
 * The installed hooks are shared by all threads behind a mutex; until some are set, lock details
 * and rollback are skipped.
 */
#include "framework/sql/deadlock.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <random>
#include <thread>

#include <soci/soci.h>

#include "framework/http/errors.hpp"
#include "framework/metrics/counters.hpp"
#include "framework/sql/database.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/errors.hpp"

namespace qn::sql {

// A lock row leaves null the columns its locktype does not use. IS NOT DISTINCT FROM treats two
// nulls as equal, where = would yield null and lose the pair. monitoring_hooks reads the columns
// by these aliases, so both change together.
const char* const kBlockingLocksSql = R"SQL(
SELECT blocked_locks.pid AS blocked_pid,
       blocked_activity.usename AS blocked_user,
       blocking_locks.pid AS blocking_pid,
       blocking_activity.usename AS blocking_user,
       blocked_activity.query AS blocked_statement,
       blocking_activity.query AS blocking_statement,
       blocked_activity.application_name AS blocked_application,
       blocking_activity.application_name AS blocking_application,
       (now() - blocked_activity.query_start)::text AS blocked_duration
FROM pg_catalog.pg_locks blocked_locks
JOIN pg_catalog.pg_stat_activity blocked_activity ON blocked_activity.pid = blocked_locks.pid
JOIN pg_catalog.pg_locks blocking_locks
  ON blocking_locks.locktype = blocked_locks.locktype
 AND blocking_locks.database IS NOT DISTINCT FROM blocked_locks.database
 AND blocking_locks.relation IS NOT DISTINCT FROM blocked_locks.relation
 AND blocking_locks.page IS NOT DISTINCT FROM blocked_locks.page
 AND blocking_locks.tuple IS NOT DISTINCT FROM blocked_locks.tuple
 AND blocking_locks.virtualxid IS NOT DISTINCT FROM blocked_locks.virtualxid
 AND blocking_locks.transactionid IS NOT DISTINCT FROM blocked_locks.transactionid
 AND blocking_locks.classid IS NOT DISTINCT FROM blocked_locks.classid
 AND blocking_locks.objid IS NOT DISTINCT FROM blocked_locks.objid
 AND blocking_locks.objsubid IS NOT DISTINCT FROM blocked_locks.objsubid
 AND blocking_locks.pid != blocked_locks.pid
JOIN pg_catalog.pg_stat_activity blocking_activity ON blocking_activity.pid = blocking_locks.pid
WHERE NOT blocked_locks.granted
ORDER BY now() - blocked_activity.query_start DESC
LIMIT 10
)SQL";

namespace {

constexpr int kCounterTtlSeconds = 86'400;
constexpr double kSlowOperationSeconds = 5.0;

// Guards session_hooks, which is replaced and copied as a whole.
std::mutex hooks_mutex;
DatabaseSessionHooks session_hooks;

// Hands out a copy so that the callbacks run with the mutex released: a slow lock query would
// otherwise hold up other threads, and a hook that replaced the hooks would lock the same mutex
// twice.
DatabaseSessionHooks hooks() {
  std::lock_guard lock(hooks_mutex);
  return session_hooks;
}

// The cast to unsigned char matters for accented text: std::tolower is undefined for the negative
// values such bytes have where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool mentions(const std::string& s, std::string_view needle) { return s.find(needle) != std::string::npos; }

std::string first_chars(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

// Runs while another failure is being handled, so an exception from the hook is logged and stops
// here; if it escaped, it would replace the original error on its way through deadlock_monitor.
void log_blocking_locks() {
  try {
    auto h = hooks();
    if (!h.blocking_locks) return;
    auto rows = h.blocking_locks();
    if (rows.empty()) return;
    QN_LOG_ERROR("Détails des locks bloquants:");
    // monitoring_hooks brings back up to 10 pairs, longest wait first; the log keeps the first
    // five.
    for (std::size_t i = 0; i < rows.size() && i < 5; ++i) {
      const auto& r = rows[i];
      QN_LOG_ERROR("  {}. PID {} ({}) bloque PID {} ({}) depuis {}", i + 1, r.blocking_pid, r.blocking_user, r.blocked_pid,
                   r.blocked_user, r.blocked_duration);
      QN_LOG_ERROR("     Requête bloquante: {}...", first_chars(r.blocking_query, 200));
      QN_LOG_ERROR("     Requête bloquée: {}...", first_chars(r.blocked_query, 200));
    }
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors du logging des détails de deadlock: {}", e.what());
  }
}

// The setting's name goes into the text as it is, so it must be a fixed word such as those of the
// two callers below. PostgreSQL reads a bare number here as milliseconds: 30 s is sent as 30000,
// and 0 switches the time-out off.
void set_session_timeout(sql::Session& session, const char* setting, int seconds, const char* warning) {
  try {
    // Straight on the driver: a SET must not open the session's automatic transaction, whose rollback
    // would undo it.
    session.raw() << "SET " << setting << " = " << static_cast<long>(seconds) * 1000;
  } catch (const std::exception& e) {
    QN_LOG_WARNING("{}{}", warning, e.what());
  }
}

}  // namespace

void set_database_session_hooks(DatabaseSessionHooks h) {
  std::lock_guard lock(hooks_mutex);
  session_hooks = std::move(h);
}

void set_statement_timeout(sql::Session& session, int seconds) {
  set_session_timeout(session, "statement_timeout", seconds, "Impossible de configurer statement_timeout: ");
}

void set_lock_timeout(sql::Session& session, int seconds) {
  set_session_timeout(session, "lock_timeout", seconds, "Impossible de configurer lock_timeout: ");
}

// Keeps a weak pointer because the installed hooks can outlive the database's owner, and a shared
// one would hold the database open. The rollback hook stays empty, so with these hooks a retry
// rolls nothing back itself.
DatabaseSessionHooks monitoring_hooks(std::shared_ptr<sql::Database> db) {
  DatabaseSessionHooks h;
  std::weak_ptr<sql::Database> weak = db;
  h.blocking_locks = [weak] {
    // Declared before the session, hence destroyed after it: the database stays alive until the
    // query is over.
    auto database = weak.lock();
    if (!database) throw std::runtime_error("database closed");
    auto session = database->session();
    if (!session.is_postgresql()) throw std::runtime_error("pg_locks is a PostgreSQL view");
    std::vector<BlockingLock> out;
    for (const auto& row : session.query(kBlockingLocksSql)) {
      BlockingLock l;
      // The joins drop rows with a null pid, so both pids are read directly; the other columns may
      // be null and then become empty strings.
      l.blocked_pid = static_cast<long>(row.get<std::int64_t>("blocked_pid"));
      l.blocked_user = row.opt<std::string>("blocked_user").value_or("");
      l.blocking_pid = static_cast<long>(row.get<std::int64_t>("blocking_pid"));
      l.blocking_user = row.opt<std::string>("blocking_user").value_or("");
      l.blocked_query = row.opt<std::string>("blocked_statement").value_or("");
      l.blocking_query = row.opt<std::string>("blocking_statement").value_or("");
      l.blocked_application = row.opt<std::string>("blocked_application").value_or("");
      l.blocking_application = row.opt<std::string>("blocking_application").value_or("");
      l.blocked_duration = row.opt<std::string>("blocked_duration").value_or("");
      out.push_back(std::move(l));
    }
    return out;
  };
  return h;
}

bool is_retryable(const std::exception& e) {
  const std::string text = lower(e.what());
  // The text is tried before the type, so an exception of any class with one of these phrases is
  // retryable, whatever its kind says.
  if (mentions(text, "deadlock") || mentions(text, "lock timeout") || mentions(text, "could not serialize access") ||
      mentions(text, "could not obtain lock"))
    return true;
  const auto* db = dynamic_cast<const sql::DatabaseError*>(&e);
  if (!db) return false;
  switch (db->kind) {
    case sql::ErrorKind::deadlock:
    case sql::ErrorKind::serialization_failure:
    case sql::ErrorKind::lock_timeout:
      return true;
    case sql::ErrorKind::operational:
    case sql::ErrorKind::programming:
      // Looser words are enough for these two kinds: SQLite's "database is locked" matches none of
      // the phrases above but contains "lock", so it is retried.
      return mentions(text, "deadlock") || mentions(text, "lock") || mentions(text, "serialize");
    default:
      return false;
  }
}

const RetryEnvironment& default_retry_environment() {
  static const RetryEnvironment env{
      [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); },
      [] {
        // One generator per thread, since mt19937_64 cannot be shared without a lock; each is
        // seeded separately, so threads do not draw the same series.
        thread_local std::mt19937_64 gen{std::random_device{}()};
        return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
      }};
  return env;
}

namespace detail {

// The steady clock ignores changes of the system time, so a difference is never negative. A single
// value means nothing by itself.
double monitor_now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

void monitor_success(std::string_view operation, double start) {
  const double duration = monitor_now() - start;
  if (duration > kSlowOperationSeconds) QN_LOG_WARNING("Opération lente détectée: {} ({:.2f}s)", operation, duration);
}

void monitor_failure(std::string_view operation, double start, const std::exception& e) {
  const double duration = monitor_now() - start;
  const std::string text = lower(e.what());
  const auto* db = dynamic_cast<const sql::DatabaseError*>(&e);
  // A lock time-out is counted and logged as a deadlock. This case is tested first below, so a
  // failure that fits both descriptions is not treated as a serialisation error.
  const bool deadlock = mentions(text, "deadlock") || mentions(text, "lock timeout") ||
                        (db && (db->kind == sql::ErrorKind::deadlock || db->kind == sql::ErrorKind::lock_timeout));
  const bool serialization = mentions(text, "could not serialize access") ||
                             (db && db->kind == sql::ErrorKind::serialization_failure);
  if (deadlock) {
    QN_LOG_ERROR("DEADLOCK DÉTECTÉ dans {}: {}", operation, e.what());
    QN_LOG_ERROR("Durée avant échec: {:.2f}s", duration);
    log_blocking_locks();
    // A failing counter must not take the place of the database error that deadlock_monitor is
    // about to raise again.
    try {
      metrics::counters().increment("deadlocks_total", kCounterTtlSeconds);
      metrics::counters().increment("deadlocks_" + std::string(operation), kCounterTtlSeconds);
    } catch (const std::exception& ce) {
      QN_LOG_WARNING("Impossible d'incrémenter le compteur de deadlocks: {}", ce.what());
    }
  } else if (serialization) {
    // Lock details are logged as for a deadlock, but the deadlock counters are left alone.
    QN_LOG_ERROR("ERREUR DE SÉRIALISATION dans {}: {}", operation, e.what());
    log_blocking_locks();
  } else if (const auto* refused = dynamic_cast<const http::HttpError*>(&e); refused && refused->status < 500) {
    // The user's own refusal (a mistyped name, a switched-off feature): no fault of the system.
    QN_LOG_INFO("Refus dans {}: {}", operation, e.what());
  } else {
    // HTTP errors with a status of 500 or more end up here too.
    QN_LOG_ERROR("Erreur dans {}: {} ({:.2f}s)", operation, e.what(), duration);
  }
}

// The attempt number starts at 0 and names the run that just failed. With max_retries at 3,
// attempts 0, 1 and 2 can answer true and attempt 3 answers false, so the operation runs four
// times at most. On false, deadlock_retry raises the error again.
bool retry_after_failure(std::string_view operation, const std::exception& e, int attempt, const RetryPolicy& policy,
                         const RetryEnvironment& env) {
  if (!is_retryable(e)) return false;
  if (attempt >= policy.max_retries) {
    QN_LOG_ERROR("DEADLOCK NON RÉSOLU après {} retries dans {}: {}", policy.max_retries, operation, e.what());
    return false;
  }
  // The default policy gives 0.1, 0.2 and 0.4 s for attempts 0, 1 and 2. With more retries
  // allowed, attempt 5 would reach 3.2 s and is held to 2.0.
  double delay = std::min(policy.base_delay * std::pow(policy.backoff_factor, attempt), policy.max_delay);
  // Up to a tenth more at random, so that operations that collided do not wake together. It is
  // added after the cap: 2.0 s can grow to just under 2.2 s.
  delay += delay * 0.1 * env.random();
  QN_LOG_WARNING("Deadlock détecté dans {}, retry {}/{} après {:.2f}s: {}", operation, attempt + 1, policy.max_retries,
                 delay, first_chars(e.what(), 200));
  // The rollback precedes the sleep, so a session kept across runs gives up its locks while
  // waiting. If it fails, the retry still goes ahead.
  try {
    auto h = hooks();
    if (h.rollback) h.rollback();
  } catch (const std::exception& re) {
    QN_LOG_ERROR("Erreur lors du rollback: {}", re.what());
  }
  env.sleep(delay);
  return true;
}

}  // namespace detail

}  // namespace qn::sql
