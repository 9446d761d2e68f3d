/*
 * Starts the application through create_app_from against a real Redis server and checks which
 * stores come up and which configurations are refused. The tests build a configuration with
 * mode(), then either inspect the running application's stores or hand the configuration to
 * refusal(), which turns a StartupError into text. Server addresses come from environment
 * variables, and the tests skip themselves when the ones they need are unset or empty.
 */
#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/factory.hpp"
#include "app/services/redis_service.hpp"
#include "framework/kv/store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/test_env.hpp"

namespace {

using namespace qn;

std::string startup_redis_env(const char* name) {
  const char* v = std::getenv(name);
  // getenv gives null for an unset variable, and a std::string must not be built from null, so
  // unset and empty both come out as "".
  return v ? v : "";
}

struct StartupWithRedis : ::testing::Test {
  void SetUp() override {
    if (startup_redis_env("QN_TEST_REDIS_URL").empty()) GTEST_SKIP() << "no test Redis";
  }
  config::Config mode(const std::string& name, config::Env extra = {}) {
    config::Env e = test::base_env();
    e["REDIS_URL"] = startup_redis_env("QN_TEST_REDIS_URL");
    e["CACHE_REDIS_URL"] = startup_redis_env("QN_TEST_REDIS_URL");
    // The extra entries go in last, so a test's own REDIS_URL replaces the one from the
    // environment. This must happen before mode_config reads the map.
    for (auto& [k, v] : extra) e[k] = v;
    auto cfg = config::mode_config(name, e);
    cfg.debug = true;  // no log file in the source tree
    return cfg;
  }
  // An empty result means the application started; anything else is the StartupError text. Other
  // exception types are not caught and fail the test.
  std::string refusal(const config::Config& cfg) {
    try {
      create_app_from(cfg);
      return "";
    } catch (const StartupError& e) {
      return e.what();
    }
  }
};

TEST_F(StartupWithRedis, DefaultStartsWithoutKeyStoreAndPingsTheSessionRedis) {
  auto app = create_app_from(mode("default"));
  ASSERT_TRUE(app->session_redis);
  EXPECT_TRUE(app->session_redis->ping());
  EXPECT_EQ(app->encryption_redis, nullptr);
}

TEST_F(StartupWithRedis, SessionRedisThatDoesNotAnswerStopsStartUp) {
  auto cfg = mode("default", {{"REDIS_URL", "redis://127.0.0.1:1/0"}});
  const auto msg = refusal(cfg);
  EXPECT_NE(msg.find("127.0.0.1:1"), std::string::npos) << msg;
}

TEST_F(StartupWithRedis, CacheRedisThatDoesNotAnswerStopsStartUp) {
  // The capture has to exist before the application is built, since the lines looked for are
  // logged during start-up.
  test::LogCapture log;
  const auto msg = refusal(mode("default", {{"CACHE_REDIS_URL", "redis://127.0.0.1:1/1"}}));
  EXPECT_NE(msg.find("127.0.0.1:1"), std::string::npos) << msg;
  EXPECT_TRUE(log.contains("E: Erreur d'initialisation Redis: ")) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("Redis initialisé avec succès"));
}

TEST_F(StartupWithRedis, ServerEditionServiceSharesTheSessionPoolAndQueuesBytes) {
  auto app = create_app_from(mode("default"));
  ASSERT_TRUE(app->redis);
  // Comparing addresses shows that both names reach one store object, which equal settings alone
  // would not prove.
  EXPECT_EQ(&app->redis->redis_client(), app->main_store.get());
  EXPECT_TRUE(app->redis->redis_cache().decodes_text());
  EXPECT_FALSE(app->redis->redis_queue().decodes_text());
  EXPECT_EQ(app->redis->health_check(), std::nullopt);
}

TEST_F(StartupWithRedis, ProductionRefusesAKeyStoreWithSnapshots) {
  const auto snapshot = startup_redis_env("QN_TEST_SNAPSHOT_REDIS_URL");
  const auto keystore = startup_redis_env("QN_TEST_KEYSTORE_REDIS_URL");
  if (snapshot.empty() || keystore.empty()) GTEST_SKIP() << "no key-store Redis";
  // One server is refused with an exact message, the second is accepted (""), and an address that
  // does not answer is refused with some message whose wording is left open.
  EXPECT_EQ(refusal(mode("production", {{"ENCRYPTION_REDIS_URL", snapshot}})),
            "Encryption Redis must have AOF and snapshots disabled");
  EXPECT_EQ(refusal(mode("production", {{"ENCRYPTION_REDIS_URL", keystore}})), "");
  EXPECT_NE(refusal(mode("production", {{"ENCRYPTION_REDIS_URL", "redis://127.0.0.1:1/0"}})), "");
}

TEST_F(StartupWithRedis, DesktopUsesInProcessStores) {
  auto cfg = mode("testing");
  cfg.local_runtime = true;
  cfg.redis_url = "redis://127.0.0.1:1/0";  // never contacted
  auto app = create_app_from(cfg);
  EXPECT_EQ(app->session_redis, nullptr);
  ASSERT_TRUE(app->encryption_redis);
  EXPECT_FALSE(app->encryption_redis->decodes_text());
  EXPECT_EQ(app->encryption_redis->config_get("save"), "");
  // Four independent in-process stores: the service's three and the key store.
  ASSERT_TRUE(app->redis);
  EXPECT_EQ(&app->redis->redis_client(), app->main_store.get());
  EXPECT_EQ(app->redis->redis_client().info()["backend"], "local-memory");
  EXPECT_EQ(app->redis->redis_cache().info()["backend"], "local-memory");
  EXPECT_FALSE(app->redis->redis_queue().decodes_text());
  EXPECT_NE(&app->redis->redis_cache(), &app->redis->redis_client());
  EXPECT_NE(&app->redis->redis_queue(), app->encryption_redis.get());
}

}  // namespace
