#include <gtest/gtest.h>

#include "framework/metrics/counters.hpp"
#include "framework/sql/deadlock.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/errors.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace qn::http;
using namespace qn::sql;
using namespace qn::metrics;
using qn::sql::DatabaseError;
using qn::sql::ErrorKind;

// Records the sleeps instead of sleeping; the jitter source is fixed.
struct FakeEnvironment {
  std::vector<double> sleeps;
  double random = 0.0;
  RetryEnvironment env() {
    return {[this](double s) { sleeps.push_back(s); }, [this] { return random; }};
  }
};

class DeadlockRetry : public ::testing::Test {
 protected:
  DeadlockRetry() {
    set_database_session_hooks({[this] { ++rollbacks; }, {}});
  }
  ~DeadlockRetry() override { set_database_session_hooks({}); }
  int rollbacks = 0;
  FakeEnvironment fake;
};

TEST_F(DeadlockRetry, FourDeadlocksRunFourTimesSleepThreeTimesAndRaiseTheLast) {
  qn::test::LogCapture log;
  int runs = 0;
  auto op = [&]() -> int {
    ++runs;
    throw DatabaseError(ErrorKind::deadlock, "deadlock detected (run " + std::to_string(runs) + ")");
  };
  try {
    deadlock_retry("export", op, {}, fake.env());
    FAIL() << "no error raised";
  } catch (const DatabaseError& e) {
    EXPECT_STREQ(e.what(), "deadlock detected (run 4)");
  }
  EXPECT_EQ(runs, 4);
  ASSERT_EQ(fake.sleeps.size(), 3u);
  EXPECT_DOUBLE_EQ(fake.sleeps[0], 0.1);
  EXPECT_DOUBLE_EQ(fake.sleeps[1], 0.2);
  EXPECT_DOUBLE_EQ(fake.sleeps[2], 0.4);
  EXPECT_EQ(rollbacks, 3);
  EXPECT_TRUE(log.contains("W: Deadlock détecté dans export, retry 1/3 après 0.10s: deadlock detected (run 1)"));
  EXPECT_TRUE(log.contains("E: DEADLOCK NON RÉSOLU après 3 retries dans export: deadlock detected (run 4)"));
}

TEST_F(DeadlockRetry, DelaysAreCappedAndCarryAtMostTenPercentJitter) {
  fake.random = 0.999;
  RetryPolicy p{5, 0.5, 1.0, 3.0};
  int runs = 0;
  int result = deadlock_retry("op", [&] {
    if (++runs < 4) throw std::runtime_error("ERROR: could not serialize access due to concurrent update");
    return 42;
  }, p, fake.env());
  EXPECT_EQ(result, 42);
  ASSERT_EQ(fake.sleeps.size(), 3u);
  EXPECT_NEAR(fake.sleeps[0], 0.5 * 1.0999, 1e-9);
  EXPECT_NEAR(fake.sleeps[1], 1.0 * 1.0999, 1e-9);  // 1.5 capped at 1.0
  EXPECT_NEAR(fake.sleeps[2], 1.0 * 1.0999, 1e-9);
}

struct RetryCase {
  const char* name;
  std::function<void()> raise;
  bool retried;
};

class Retryable : public ::testing::TestWithParam<RetryCase> {};

TEST_P(Retryable, Classification) {
  try {
    GetParam().raise();
  } catch (const std::exception& e) {
    EXPECT_EQ(is_retryable(e), GetParam().retried);
  }
}

INSTANTIATE_TEST_SUITE_P(Errors, Retryable, ::testing::Values(
    RetryCase{"pg_deadlock_text", [] { throw std::runtime_error("ERROR: Deadlock detected"); }, true},
    RetryCase{"lock_timeout_text", [] { throw std::runtime_error("canceling statement due to lock timeout"); }, true},
    RetryCase{"nowait", [] { throw std::runtime_error("could not obtain lock on row"); }, true},
    RetryCase{"sqlite_locked", [] { throw DatabaseError(ErrorKind::operational, "database is locked"); }, true},
    RetryCase{"programming_serialize", [] { throw DatabaseError(ErrorKind::programming, "cannot serialize"); }, true},
    RetryCase{"kind_serialization", [] { throw DatabaseError(ErrorKind::serialization_failure, "40001"); }, true},
    RetryCase{"lock_outside_database", [] { throw std::runtime_error("file lock held by another process"); }, false},
    RetryCase{"unique_violation_lock", [] { throw DatabaseError(ErrorKind::unique_violation, "duplicate key in lock_table"); }, false},
    RetryCase{"operational_other", [] { throw DatabaseError(ErrorKind::operational, "disk I/O error"); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DeadlockRetry, NonRetryableErrorIsRaisedAtOnce) {
  int runs = 0;
  EXPECT_THROW(deadlock_retry("op", [&] {
    ++runs;
    throw std::runtime_error("file lock held");
  }, {}, fake.env()), std::runtime_error);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(fake.sleeps.empty());
}

TEST_F(DeadlockRetry, RollbackFailureIsLoggedAndTheRetryGoesOn) {
  set_database_session_hooks({[] { throw std::runtime_error("connection closed"); }, {}});
  qn::test::LogCapture log;
  int runs = 0;
  deadlock_retry("op", [&] {
    if (++runs == 1) throw std::runtime_error("deadlock detected");
  }, {}, fake.env());
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(log.contains("E: Erreur lors du rollback: connection closed"));
}

TEST_F(DeadlockRetry, AWrappedRouteIsRunAgainAsAWhole) {
  WebApp app(WebAppOptions{});
  int runs = 0;
  app.add_route("/ecrire", "ecrire", {"POST"}, with_deadlock_retry("ecrire", [&](Request&) {
    if (++runs < 3) throw DatabaseError(ErrorKind::serialization_failure, "could not serialize access");
    return Response::text("ok");
  }, RetryPolicy{3, 0.0, 0.0, 2.0}));
  TestClient client(app);
  auto res = client.post("/ecrire", {});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(rollbacks, 2);
}

TEST(DeadlockMonitor, DeadlockIncrementsBothCountersLogsLocksAndRaisesTheSameError) {
  auto counts = std::make_shared<InMemoryCounters>();
  set_counters(counts);
  set_database_session_hooks({{}, [] {
    BlockingLock l;
    l.blocked_pid = 11;
    l.blocked_user = "app";
    l.blocking_pid = 22;
    l.blocking_user = "batch";
    l.blocked_query = "UPDATE a";
    l.blocking_query = std::string(300, 'q');
    l.blocked_duration = "00:00:03";
    return std::vector<BlockingLock>{l};
  }});
  qn::test::LogCapture log;
  EXPECT_THROW(deadlock_monitor("cleanup_sessions", [] { throw DatabaseError(ErrorKind::deadlock, "deadlock detected"); }),
               DatabaseError);
  EXPECT_EQ(counts->value("deadlocks_total"), 1);
  EXPECT_EQ(counts->value("deadlocks_cleanup_sessions"), 1);
  EXPECT_TRUE(log.contains("E: DEADLOCK DÉTECTÉ dans cleanup_sessions: deadlock detected"));
  EXPECT_TRUE(log.contains("E: Détails des locks bloquants:"));
  EXPECT_TRUE(log.contains("E:   1. PID 22 (batch) bloque PID 11 (app) depuis 00:00:03"));
  EXPECT_TRUE(log.contains("E:      Requête bloquante: " + std::string(200, 'q') + "..."));

  // Serialisation failures log the locks but count nothing; a failing lock query is logged only.
  set_database_session_hooks({{}, []() -> std::vector<BlockingLock> { throw std::runtime_error("no pg_locks on SQLite"); }});
  EXPECT_THROW(deadlock_monitor("op", [] { throw std::runtime_error("could not serialize access"); }), std::runtime_error);
  EXPECT_TRUE(log.contains("E: ERREUR DE SÉRIALISATION dans op: could not serialize access"));
  EXPECT_TRUE(log.contains("E: Erreur lors du logging des détails de deadlock: no pg_locks on SQLite"));
  EXPECT_EQ(counts->value("deadlocks_total"), 1);

  EXPECT_THROW(deadlock_monitor("op", [] { throw std::logic_error("boom"); }), std::logic_error);
  EXPECT_TRUE(log.contains("E: Erreur dans op: boom ("));
  // A user's refusal is information; a 5xx of the same kind stays an error.
  EXPECT_THROW(deadlock_monitor("op", [] { throw HttpError(400, "Nom incorrect.", "nom saisi incorrect"); }), HttpError);
  EXPECT_TRUE(log.contains("I: Refus dans op: nom saisi incorrect"));
  EXPECT_FALSE(log.contains("E: Erreur dans op: nom saisi incorrect"));
  EXPECT_THROW(deadlock_monitor("op", [] { throw HttpError(503, {}, "occupé"); }), HttpError);
  EXPECT_TRUE(log.contains("E: Erreur dans op: occupé ("));
  EXPECT_EQ(deadlock_monitor("op", [] { return 5; }), 5);
  set_database_session_hooks({});
  set_counters(std::make_shared<InMemoryCounters>());
}

}  // namespace
