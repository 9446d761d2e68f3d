// The SQL lock monitor: the deadlock monitor (timing and classification of a named block of database work) and the deadlock
// retry (re-running a whole operation after a deadlock, lock time-out or serialisation failure).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qn::sql {

class Database;
class Session;

// One blocked process paired with the process that holds the lock it waits for.
struct BlockingLock {
  long blocked_pid = 0;
  std::string blocked_user;
  long blocking_pid = 0;
  std::string blocking_user;
  std::string blocked_query;
  std::string blocking_query;
  std::string blocked_application;
  std::string blocking_application;
  std::string blocked_duration;  // as PostgreSQL prints an interval
};

// What the data layer lends to the monitor and the retry; each may throw (SQLite, aborted transaction).
// A Session rolls itself back when it is dropped, so an operation that opens its own session inside
// the retried block needs no rollback here; `rollback` serves callers that keep one session across runs.
struct DatabaseSessionHooks {
  std::function<void()> rollback;
  std::function<std::vector<BlockingLock>()> blocking_locks;
};
void set_database_session_hooks(DatabaseSessionHooks hooks);

// PostgreSQL: each lock not granted paired with another process's lock on the same target, longest wait first.
extern const char* const kBlockingLocksSql;

// The blocking locks read on a connection of its own (the failed one may sit in an aborted transaction).
// Throws on SQLite.
DatabaseSessionHooks monitoring_hooks(std::shared_ptr<sql::Database> db);

// PostgreSQL session time-outs in milliseconds (seconds × 1000) on that session; a failure (SQLite)
// is logged as a warning and otherwise ignored.
void set_statement_timeout(sql::Session& session, int seconds = 30);
void set_lock_timeout(sql::Session& session, int seconds = 10);

// Whether the retry re-runs an operation after this failure.
bool is_retryable(const std::exception& e);

struct RetryPolicy {
  int max_retries = 3;
  double base_delay = 0.1;   // seconds
  double max_delay = 2.0;
  double backoff_factor = 2.0;
};

// Sleeping and randomness, replaceable in tests.
struct RetryEnvironment {
  std::function<void(double seconds)> sleep;
  std::function<double()> random;  // in [0, 1)
};
const RetryEnvironment& default_retry_environment();

namespace detail {
double monitor_now();
void monitor_success(std::string_view operation, double start);
void monitor_failure(std::string_view operation, double start, const std::exception& e);
// Logs and answers true when the operation should run again (after the sleep done here).
bool retry_after_failure(std::string_view operation, const std::exception& e, int attempt, const RetryPolicy& policy,
                         const RetryEnvironment& env);
}  // namespace detail

// Runs `block`, logging a run over 5 s and classifying a failure (deadlock counters, blocking locks);
// the failure is always raised again.
template <class F>
std::invoke_result_t<F> deadlock_monitor(std::string_view operation, F&& block) {
  const double start = detail::monitor_now();
  try {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      block();
      detail::monitor_success(operation, start);
    } else {
      auto result = block();
      detail::monitor_success(operation, start);
      return result;
    }
  } catch (const std::exception& e) {
    detail::monitor_failure(operation, start, e);
    throw;
  }
}

// Runs `operation` up to policy.max_retries + 1 times while it fails with a retryable error,
// rolling the database session back and sleeping with exponential back-off in between.
template <class F>
std::invoke_result_t<F> deadlock_retry(std::string_view operation_name, F&& operation, const RetryPolicy& policy = {},
                                       const RetryEnvironment& env = default_retry_environment()) {
  for (int attempt = 0;; ++attempt) {
    try {
      return operation();
    } catch (const std::exception& e) {
      if (!detail::retry_after_failure(operation_name, e, attempt, policy, env)) throw;
    }
  }
}

// A route handler (or any callable taking one argument) re-run as a whole after a retryable failure.
template <class H>
auto with_deadlock_retry(std::string operation_name, H handler, RetryPolicy policy = {}) {
  return [operation_name = std::move(operation_name), handler = std::move(handler), policy](auto& request) {
    return deadlock_retry(operation_name, [&] { return handler(request); }, policy);
  };
}

}  // namespace qn::sql
