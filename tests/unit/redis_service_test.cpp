// The Redis service when its stores fail after start-up, its start-up, and the expiries of the
// in-process stores on a hand-driven clock. The key families on both stores: tests/integration.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services/redis_service.hpp"
#include "config/config.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qn::services::PatientsListKey;
using qn::services::RedisService;

// A store whose server cannot be reached: nothing is expected to listen on port 1 of the local
// machine, so a connection is refused. The short timeout bounds the wait where the system drops
// the attempt instead.
std::shared_ptr<qn::kv::Store> closed_port(bool text) {
  qn::kv::RedisOptions o;
  o.url = "redis://127.0.0.1:1/0";
  o.decode_text = text;
  o.connect_timeout = 500ms;
  return std::make_shared<qn::kv::RedisStore>(o);
}

// One service method on unreachable stores. answers_empty calls it and returns true when the
// answer is the method's empty one: false, zero, nothing or an empty collection.
struct DownCase {
  const char* name;
  std::function<bool(RedisService&)> answers_empty;
  const char* logged;  // operation and key of the one error line
};

// Without it GoogleTest would print the parameter as raw bytes in a failure message.
void PrintTo(const DownCase& c, std::ostream* os) { *os << c.name; }

class RedisServiceDown : public ::testing::TestWithParam<DownCase> {};

TEST_P(RedisServiceDown, AnswersEmptyAndLogsOnce) {
  // Two text stores and one binary store, in the order the service expects. The 10 ms pop wait
  // keeps the dequeue case short.
  RedisService service(closed_port(true), closed_port(true), closed_port(false),
                       {.user_session_ttl = 1800, .queue_pop_wait = 10ms, .clock = {}});
  qn::test::LogCapture log;
  EXPECT_TRUE(GetParam().answers_empty(service));
  // The expected text may be just the beginning of the line, since the error's own wording follows
  // it. The cleanup case even stops inside the key, as its last part varies.
  const std::string line = std::string("E: Erreur Redis ") + GetParam().logged;
  // Exactly one line, even when one method calls another. The patients list goes through the
  // cache, and the line names get_cache with the full key, not a second operation on top.
  EXPECT_EQ(log.count(line), 1) << ::testing::PrintToString(log.lines());
}

INSTANTIATE_TEST_SUITE_P(
    StoreUnreachable, RedisServiceDown,
    ::testing::Values(
        DownCase{"GetCache", [](RedisService& s) { return !s.get_cache("k"); }, "get_cache [k]"},
        DownCase{"SetCache", [](RedisService& s) { return !s.set_cache("k", 1); }, "set_cache [k]"},
        DownCase{"DeleteCache", [](RedisService& s) { return s.delete_cache("patients_list:3:*") == 0; },
                 "delete_cache [patients_list:3:*]"},
        DownCase{"PatientsList", [](RedisService& s) { return !s.cache_patients_list(PatientsListKey(3, 12)); },
                 "get_cache [patients_list:3::active:1:20:viewer:12]"},
        DownCase{"IncrementCounter", [](RedisService& s) { return s.increment_counter("logins:2024-06-12", 3) == 0; },
                 "increment_counter [counter:3:logins:2024-06-12]"},
        DownCase{"GetCounter", [](RedisService& s) { return s.get_counter("x", 3) == 0; }, "get_counter [counter:3:x]"},
        DownCase{"DailyStats",
                 [](RedisService& s) {
                   // The eight statistics must all be present with value zero, so a caller can
                   // show them without testing for missing names.
                   const auto stats = s.get_daily_stats(3, "2024-06-12");
                   for (const auto& [name, value] : stats)
                     if (value != 0) return false;
                   return stats.size() == 8;
                 },
                 "get_daily_stats [counter:3:*:2024-06-12]"},
        DownCase{"Notify", [](RedisService& s) { return !s.add_notification_to_queue(3, 12, "rdv_created", "m"); },
                 "add_notification_to_queue [user_notifications:3:12]"},
        DownCase{"Notifications", [](RedisService& s) { return s.get_user_notifications(3, 12).empty(); },
                 "get_user_notifications [user_notifications:3:12]"},
        DownCase{"MarkRead", [](RedisService& s) { return !s.mark_notification_as_read(3, 12, 0); },
                 "mark_notification_as_read [user_notifications:3:12]"},
        DownCase{"Publish", [](RedisService& s) { return !s.publish_notification(3, "c", json::object()); },
                 "publish_notification [notifications:3:c]"},
        DownCase{"Subscribe", [](RedisService& s) { return s.subscribe_notifications(3, {"c"}) == nullptr; },
                 "subscribe_notifications [notifications:3]"},
        DownCase{"AcquireLock", [](RedisService& s) { return !s.acquire_lock("export"); }, "acquire_lock [lock:export]"},
        DownCase{"ReleaseLock", [](RedisService& s) { return !s.release_lock("export", "t"); }, "release_lock [lock:export]"},
        DownCase{"Enqueue", [](RedisService& s) { return !s.enqueue_job("t", json::object()); },
                 "enqueue_job [jobs_queue:priority_0]"},
        DownCase{"Dequeue", [](RedisService& s) { return !s.dequeue_job(); }, "dequeue_job [jobs_queue:priority_*]"},
        DownCase{"DelayedJobs", [](RedisService& s) { return s.process_delayed_jobs() == 0; },
                 "process_delayed_jobs [delayed_jobs:*]"},
        DownCase{"JobStats",
                 [](RedisService& s) {
                   // Two totals and the table by priority are checked together: a failure must not
                   // leave a half-filled answer.
                   auto st = s.get_job_stats();
                   return st.pending_jobs == 0 && st.delayed_jobs == 0 && st.jobs_by_priority.empty();
                 },
                 "get_job_stats [jobs_queue:*]"},
        DownCase{"StoreSession", [](RedisService& s) { return !s.store_user_session("abc", 1, "::1", 3); },
                 "store_user_session [user_session:abc]"},
        DownCase{"SessionActivity", [](RedisService& s) { return !s.update_session_activity("abc"); },
                 "update_session_activity [user_session:abc]"},
        DownCase{"StoreToken", [](RedisService& s) { return !s.store_temp_token("t", json::object(), 60, true); },
                 "store_temp_token [temp_token:t]"},
        DownCase{"GetToken", [](RedisService& s) { return !s.get_temp_token("t"); }, "get_temp_token [temp_token:t]"},
        DownCase{"Info", [](RedisService& s) { return s.get_redis_info() == json::object(); }, "get_redis_info [INFO]"},
        DownCase{"Cleanup", [](RedisService& s) { return s.cleanup_expired_keys() == 0; }, "cleanup_expired_keys [counter:*:"},
        DownCase{"Flush", [](RedisService& s) { return !s.flush_all_cache(); }, "flush_all_cache [*]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Unlike the other methods, the health check hands the failure back as text, which must hold the
// address to be of use. An empty answer would mean that the stores respond.
TEST(RedisServiceDown, HealthCheckNamesTheFailureAndDecoratorStillAnswers) {
  RedisService service(closed_port(true), closed_port(true), closed_port(false));
  const auto failure = service.health_check();
  ASSERT_TRUE(failure);
  EXPECT_NE(failure->find("127.0.0.1:1"), std::string::npos) << *failure;
  // Without the cache the function runs every time and its answer still comes back.
  int runs = 0;
  // The counter tells whether the function ran: 1 then 2 means two runs, whereas a value served
  // from the cache would give 1 twice.
  auto f = service.cache_decorator("f", [&] { return json(++runs); });
  EXPECT_EQ(f(), json(1));
  EXPECT_EQ(f(), json(2));
}

// At start-up a store that does not answer stops everything: the error is logged once and thrown
// on. Once running, the same failure gives the empty answers of the cases above.
TEST(RedisServiceStartup, ServerEditionStopsOnAStoreThatDoesNotAnswer) {
  auto env = qn::test::base_env();
  env["REDIS_URL"] = "redis://127.0.0.1:1/0";
  auto cfg = qn::config::mode_config("testing", env);
  qn::test::LogCapture log;
  EXPECT_THROW(RedisService::init_app(cfg, nullptr), qn::kv::KvError);
  EXPECT_EQ(log.count("E: Erreur d'initialisation Redis: "), 1) << ::testing::PrintToString(log.lines());
}

// Two separate reasons for using in-process stores, tried one at a time: the desktop edition, and
// memory sessions on a server.
TEST(RedisServiceStartup, InProcessStoresForTheDesktopAndMemorySessions) {
  for (const bool desktop : {true, false}) {
    auto cfg = qn::config::mode_config("testing", qn::test::base_env());
    cfg.local_runtime = desktop;
    // The desktop case keeps session type "redis" on purpose, to show that the local runtime
    // setting is enough by itself.
    cfg.session_type = desktop ? "redis" : "memory";
    cfg.redis_url = "redis://127.0.0.1:1/0";  // never contacted
    auto main = std::make_shared<qn::kv::LocalStore>(true);
    qn::test::LogCapture log;
    auto service = RedisService::init_app(cfg, main);
    EXPECT_TRUE(log.contains("I: Redis initialisé avec succès"));
    // Compares addresses: the service must work on the very store it was given, so that both see
    // the same keys.
    EXPECT_EQ(&service->redis_client(), main.get());
    EXPECT_TRUE(service->redis_cache().decodes_text());
    // The queue store returns raw bytes, while the cache store decodes text. Mixing up the two
    // would change what their readers receive.
    EXPECT_FALSE(service->redis_queue().decodes_text());
    EXPECT_EQ(service->get_redis_info()["redis_cache"]["backend"], "local-memory");
  }
}

// The in-process stores' own expiry, on a clock moved by hand.
struct RedisServiceLocalExpiry : ::testing::Test {
  // Seconds. Members are initialised in the order they are declared, so t and clock must stay
  // above service, whose stores are built with that clock.
  double t = 100.0;
  // Reads t through the fixture at each call, so adding to t moves the time of all three stores at
  // once, without sleeping.
  std::function<double()> clock = [this] { return t; };
  RedisService service{std::make_shared<qn::kv::LocalStore>(true, clock),
                       std::make_shared<qn::kv::LocalStore>(true, clock),
                       std::make_shared<qn::kv::LocalStore>(false, clock)};
};

TEST_F(RedisServiceLocalExpiry, LockIsFreeAgainAfterItsLifetime) {
  // No lifetime is given, so the default of 30 seconds applies: the lock is still held after 29.9
  // and free at 30.
  const auto first = service.acquire_lock("export");
  ASSERT_TRUE(first);
  t += 29.9;
  EXPECT_EQ(service.acquire_lock("export"), std::nullopt);
  t += 0.1;
  const auto second = service.acquire_lock("export");
  ASSERT_TRUE(second);
  // The first token belongs to a lock that has expired. It must not free the lock someone else now
  // holds, and the refused acquisition on the next line confirms that it did not.
  EXPECT_FALSE(service.release_lock("export", *first));
  EXPECT_EQ(service.acquire_lock("export"), std::nullopt);
  EXPECT_TRUE(service.release_lock("export", *second));
}

TEST_F(RedisServiceLocalExpiry, CachedValuesAndCountersLiveTheirLifetime) {
  // A lifetime of 600 seconds: the value is there at 599 and gone at exactly 600.
  service.set_cache("dashboard_stats:3:2024-06", json{{"total_patients", 4}}, 600);
  service.increment_counter("logins:2024-06-12", 3);
  t += 599;
  EXPECT_TRUE(service.get_cache("dashboard_stats:3:2024-06"));
  t += 1;
  EXPECT_EQ(service.get_cache("dashboard_stats:3:2024-06"), std::nullopt);
  service.increment_counter("logins:2024-06-12", 3);  // the expiry starts again
  // The second increment came at t = 700, so the counter now lives until 700 + 86400 = 87100. At
  // 87099 it still reads 2, although the first increment's day ended at 86500.
  t += 86399;
  EXPECT_EQ(service.get_counter("logins:2024-06-12", 3), 2);
  // Expiry removes the counter, and a missing counter reads as zero.
  t += 1;
  EXPECT_EQ(service.get_counter("logins:2024-06-12", 3), 0);
}

}  // namespace
