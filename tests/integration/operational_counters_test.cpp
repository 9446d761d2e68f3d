// Slow requests and deadlocks are counted as installation-wide counters of the Redis service in the
// server edition ("counter:0:{name}", a day's lifetime after the last increment), in the sessions'
// Redis; the threshold comes from the configuration, so no request needs to be slow for real.
#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/services/redis_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/kv/store.hpp"
#include "framework/metrics/counters.hpp"
#include "framework/sql/deadlock.hpp"
#include "framework/sql/errors.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/redis_lease.hpp"

namespace qn {
namespace {

constexpr int kDay = 86'400;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class ServerCounters : public ::testing::Test {
 protected:
  void start(config::Env extra) {
    if (env("QN_TEST_REDIS_URL").empty()) GTEST_SKIP() << "no test Redis";
    lease.emplace(env("QN_TEST_REDIS_URL"));
    extra["SESSION_TYPE"] = "redis";
    extra["REDIS_URL"] = lease->url();
    extra["CACHE_REDIS_URL"] = lease->url();
    app = test::fresh_app(extra);
  }
  void TearDown() override { metrics::set_counters(std::make_shared<metrics::InMemoryCounters>()); }

  // Counters are installation-wide and outlive a test: each case compares with the value it began with.
  std::int64_t counter(const std::string& name) { return app->redis->get_counter(name, 0); }
  void expect_counted(const std::string& name, std::int64_t before, std::int64_t added) {
    EXPECT_EQ(counter(name), before + added) << name;
    if (added == 0) return;
    const std::int64_t ttl = app->redis->redis_client().ttl("counter:0:" + name);
    EXPECT_TRUE(ttl == kDay || ttl == kDay - 1) << name << " lives " << ttl << " s";
  }

  std::optional<test::RedisDatabaseLease> lease;
  std::shared_ptr<App> app;
};

struct SlowCase {
  const char* name;
  const char* threshold_ms;
  const char* path;
  std::int64_t counted;
};

class SlowRequestCounter : public ServerCounters, public ::testing::WithParamInterface<SlowCase> {};

TEST_P(SlowRequestCounter, CountedInRedisOnlyOverTheThresholdAndOutsideStatic) {
  start({{"SLOW_REQUEST_THRESHOLD_MS", GetParam().threshold_ms}});
  if (IsSkipped()) return;
  const auto before = counter("slow_requests");
  http::TestClient client(*app->web);
  // An address of its own: the leased database keeps other tests' request limits.
  client.remote_addr = "10.20.30.40";
  client.get(GetParam().path);
  client.get(GetParam().path);
  expect_counted("slow_requests", before, 2 * GetParam().counted);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, SlowRequestCounter,
    ::testing::Values(SlowCase{"PageOverAZeroThreshold", "0", "/offline", 1},
                      SlowCase{"MissingPageOverAZeroThreshold", "0", "/adresse-inconnue", 1},
                      SlowCase{"StaticFileOverAZeroThreshold", "0", "/static/css/design-system.css", 0},
                      SlowCase{"PageUnderAMinuteThreshold", "60000", "/offline", 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServerCounters, DeadlocksAndLockTimeoutsAreCountedInRedisSerializationFailuresNot) {
  start({});
  if (IsSkipped()) return;
  const auto total = counter("deadlocks_total"), purge = counter("deadlocks_purge_sessions"),
             autre = counter("deadlocks_autre");
  EXPECT_THROW(sql::deadlock_monitor("purge_sessions", [] {
                 throw sql::DatabaseError(sql::ErrorKind::deadlock, "deadlock detected");
               }),
               sql::DatabaseError);
  EXPECT_THROW(sql::deadlock_monitor("purge_sessions", [] {
                 throw sql::DatabaseError(sql::ErrorKind::serialization_failure, "could not serialize access");
               }),
               sql::DatabaseError);
  EXPECT_THROW(sql::deadlock_monitor("autre", [] { throw std::runtime_error("lock timeout"); }), std::runtime_error);
  expect_counted("deadlocks_total", total, 2);
  expect_counted("deadlocks_purge_sessions", purge, 1);
  expect_counted("deadlocks_autre", autre, 1);
}

}  // namespace
}  // namespace qn
