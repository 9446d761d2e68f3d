#include <cstdlib>

#include <gtest/gtest.h>

#include "app/factory.hpp"
#include "framework/kv/store.hpp"
#include "tests/support/test_env.hpp"

namespace {

using namespace qn;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct StartupWithRedis : ::testing::Test {
  void SetUp() override {
    if (env("QN_TEST_REDIS_URL").empty()) GTEST_SKIP() << "no test Redis";
  }
  config::Config mode(const std::string& name, config::Env extra = {}) {
    config::Env e = test::base_env();
    e["REDIS_URL"] = env("QN_TEST_REDIS_URL");
    for (auto& [k, v] : extra) e[k] = v;
    auto cfg = config::mode_config(name, e);
    cfg.debug = true;  // no log file in the source tree
    return cfg;
  }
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

TEST_F(StartupWithRedis, ProductionRefusesAKeyStoreWithSnapshots) {
  const auto snapshot = env("QN_TEST_SNAPSHOT_REDIS_URL");
  const auto keystore = env("QN_TEST_KEYSTORE_REDIS_URL");
  if (snapshot.empty() || keystore.empty()) GTEST_SKIP() << "no key-store Redis";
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
}

}  // namespace
