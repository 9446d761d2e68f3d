/*
 * Makes several sessions of one database compete for a row, then checks what the monitoring hooks
 * list and what the wrapper around a statement counts, logs and rethrows. The PostgreSQL test uses
 * three sessions: one holds the row, one queues behind it long enough to be listed, and one gives
 * up quickly. The SQLite test makes the same kind of calls where neither timeouts nor a lock
 * listing exist. Session hooks and counters are set through free functions, so the fixture's
 * teardown empties the hooks and the PostgreSQL test ends by installing fresh counters.
 */
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "framework/metrics/counters.hpp"
#include "framework/sql/deadlock.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace qn;

class DeadlockMonitorOnDatabase : public test::DatabaseTest {
 protected:
  // The hooks were built from the fixture's database, so they are emptied before the base teardown
  // runs.
  void TearDown() override {
    sql::set_database_session_hooks({});
    test::DatabaseTest::TearDown();
  }
};

// On PostgreSQL a lock wait shows in the blocking-locks listing, paired with the holder, while it lasts;
// a wait cut by lock_timeout is classified as a deadlock: counted and retryable.
TEST_F(DeadlockMonitorOnDatabase, LockTimeoutIsCountedAndTheWaitIsListed) {
  if (!s().is_postgresql()) GTEST_SKIP() << "row locks and pg_locks are PostgreSQL's";
  s().execute("CREATE TABLE lock_probe (id INTEGER PRIMARY KEY)");
  s().execute("INSERT INTO lock_probe (id) VALUES (1)");
  // Without this commit the other sessions could not see the table or its row.
  s().commit();
  auto counts = std::make_shared<metrics::InMemoryCounters>();
  metrics::set_counters(counts);
  auto hooks = sql::monitoring_hooks(db);
  sql::set_database_session_hooks(hooks);
  auto pid_of = [](sql::Session& session) { return session.scalar("SELECT pg_backend_pid()")->as_int(); };

  auto holder = db->session();
  ASSERT_TRUE(holder.lock_row("lock_probe", 1));
  const auto holder_pid = pid_of(holder);
  // A first waiter stays in the queue (bounded by its lock_timeout) while the listing is read.
  auto listed = db->session();
  // The pid is read before the wait starts, because the session is busy on another thread until
  // `queued.get()` returns.
  const auto listed_pid = pid_of(listed);
  sql::set_lock_timeout(listed, 10);
  auto queued = std::async(std::launch::async, [&] { return listed.lock_row("lock_probe", 1); });
  std::optional<sql::BlockingLock> pair;
  // 2000 rounds with 5 ms sleeps give the waiter at least ten seconds to appear.
  for (int i = 0; i < 2000 && !pair; ++i) {
    for (const auto& p : hooks.blocking_locks()) {
      if (p.blocked_pid == listed_pid && p.blocking_pid == holder_pid) pair = p;
    }
    if (!pair) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(pair) << "the waiter never showed in the listing";
  EXPECT_NE(pair->blocked_query.find("lock_probe"), std::string::npos);

  // A second waiter with a short lock_timeout gives up while the holder keeps the row.
  auto waiter = db->session();
  // SET LOCAL lasts until the end of this transaction, so only this session's wait is cut at 50
  // ms.
  waiter.execute("SET LOCAL lock_timeout = '50ms'");
  try {
    sql::deadlock_monitor("verrou_test", [&] { return waiter.lock_row("lock_probe", 1); });
    FAIL() << "the lock wait did not time out";
  } catch (const sql::DatabaseError& e) {
    EXPECT_TRUE(sql::is_retryable(e)) << e.what();
  }
  EXPECT_EQ(counts->value("deadlocks_total"), 1);
  EXPECT_EQ(counts->value("deadlocks_verrou_test"), 1);
  // Releasing the row must come before `queued.get()`, which would otherwise block until the first
  // waiter's own timeout.
  holder.rollback();
  EXPECT_TRUE(queued.get()) << "the first waiter gets the row once it is free";
  listed.rollback();
  metrics::set_counters(std::make_shared<metrics::InMemoryCounters>());
}

TEST_F(DeadlockMonitorOnDatabase, SqliteHasNoTimeoutsNorLockListing) {
  if (s().is_postgresql()) GTEST_SKIP() << "SQLite only";
  test::LogCapture log;
  sql::set_statement_timeout(s());
  EXPECT_TRUE(log.contains("W: Impossible de configurer statement_timeout: "));
  sql::set_database_session_hooks(sql::monitoring_hooks(db));
  EXPECT_THROW(sql::deadlock_monitor("op", [] { throw sql::DatabaseError(sql::ErrorKind::operational, "database is locked"); }),
               sql::DatabaseError);
  EXPECT_TRUE(log.contains("E: Erreur dans op: database is locked"));
  // Only the deadlock kind leads to the lock details; here reading them fails too, and that
  // failure is logged while the caller still gets a DatabaseError.
  EXPECT_THROW(sql::deadlock_monitor("op", [] { throw sql::DatabaseError(sql::ErrorKind::deadlock, "deadlock detected"); }),
               sql::DatabaseError);
  EXPECT_TRUE(log.contains("E: Erreur lors du logging des détails de deadlock: pg_locks is a PostgreSQL view"));
}

}  // namespace
