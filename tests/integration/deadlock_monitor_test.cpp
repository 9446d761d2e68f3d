#include <future>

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
  void TearDown() override {
    sql::set_database_session_hooks({});
    test::DatabaseTest::TearDown();
  }
};

// On PostgreSQL a lock wait cut by lock_timeout is classified as a deadlock: counted, retryable, and the
// waiting pair shows in the blocking-locks listing while it lasts.
TEST_F(DeadlockMonitorOnDatabase, LockTimeoutIsCountedAndTheWaitIsListed) {
  if (!s().is_postgresql()) GTEST_SKIP() << "row locks and pg_locks are PostgreSQL's";
  s().execute("CREATE TABLE lock_probe (id INTEGER PRIMARY KEY)");
  s().execute("INSERT INTO lock_probe (id) VALUES (1)");
  s().commit();
  auto counts = std::make_shared<metrics::InMemoryCounters>();
  metrics::set_counters(counts);
  auto hooks = sql::monitoring_hooks(db);
  sql::set_database_session_hooks(hooks);

  auto holder = db->session();
  ASSERT_TRUE(holder.lock_row("lock_probe", 1));
  auto waiter = db->session();
  sql::set_lock_timeout(waiter, 2);
  auto blocked = std::async(std::launch::async, [&] {
    return sql::deadlock_monitor("verrou_test", [&] { return waiter.lock_row("lock_probe", 1); });
  });
  // While the waiter waits, the listing pairs it with the holder.
  std::vector<sql::BlockingLock> pairs;
  for (int i = 0; i < 100 && pairs.empty(); ++i) {
    pairs = hooks.blocking_locks();
    if (pairs.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pairs.empty());
  EXPECT_NE(pairs[0].blocked_pid, pairs[0].blocking_pid);
  EXPECT_NE(pairs[0].blocked_query.find("lock_probe"), std::string::npos);
  try {
    blocked.get();
    FAIL() << "the lock wait did not time out";
  } catch (const sql::DatabaseError& e) {
    EXPECT_TRUE(sql::is_retryable(e)) << e.what();
  }
  EXPECT_EQ(counts->value("deadlocks_total"), 1);
  EXPECT_EQ(counts->value("deadlocks_verrou_test"), 1);
  holder.rollback();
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
  EXPECT_THROW(sql::deadlock_monitor("op", [] { throw sql::DatabaseError(sql::ErrorKind::deadlock, "deadlock detected"); }),
               sql::DatabaseError);
  EXPECT_TRUE(log.contains("E: Erreur lors du logging des détails de deadlock: pg_locks is a PostgreSQL view"));
}

}  // namespace
