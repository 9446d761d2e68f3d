// The limiter as a layer of a bare web application: which limits a request counts against, and what
// happens when the counters' store does not answer.
#include <gtest/gtest.h>

#include "framework/http/rate_limiter.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace qn::http;

constexpr std::int64_t kMinute = 1'699'999'200;

struct LimitedApp {
  explicit LimitedApp(std::shared_ptr<RateCounters> counters) : web(WebAppOptions{}), client(web) {
    limiter = std::make_shared<RateLimiter>(RateLimiterOptions{
        .counters = std::move(counters),
        .default_limits = {per_minute(5)},
        .exempt_prefixes = {"/static"},
        .identify = [](Request& req) { return req.remote_addr; },
        .clock = [this] { return now; }});
    RateLimiter::install(limiter, web);
    PageGroup g("main");
    g.get("/page", "page", [](Request&) { return Response::text("page"); });
    g.get("/formulaire", "formulaire", [](Request&) { return Response::text("formulaire"); });
    web.register_group(g);
  }
  WebApp web;
  TestClient client;
  std::shared_ptr<RateLimiter> limiter;
  std::int64_t now = kMinute;
};

TEST(RateLimiterLayer, RouteLimitsByEndpointWinOverLimitsByPathWhichHoldWithoutARoute) {
  LimitedApp app(store_counters(std::make_shared<qn::kv::LocalStore>(true)));
  app.limiter->limit_path("/auth/login", {{per_minute(2)}, "Connexions"});
  app.limiter->limit_path("/formulaire", {{per_minute(2)}, "Par adresse"});
  app.limiter->limit_endpoint("main.formulaire", {{per_minute(3)}, "Par route"});

  struct Row {
    std::string url;
    int admitted;
    std::string limit;
  } rows[] = {
      {"/auth/login", 2, "2"},  // no route serves it: 404 twice, then 429
      {"/formulaire", 3, "3"},
      {"/page", 5, "5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    for (int i = 0; i < row.admitted; ++i) {
      auto res = app.client.get(row.url);
      EXPECT_NE(res.status, 429);
      EXPECT_EQ(res.header("X-RateLimit-Limit"), row.limit);
    }
    EXPECT_EQ(app.client.get(row.url).status, 429);
  }
}

TEST(RateLimiterLayer, AStoreThatDoesNotAnswerLetsRequestsThroughAndIsTriedAgainAfterAPause) {
  qn::test::LogCapture log;
  qn::kv::RedisOptions o;
  o.url = "redis://127.0.0.1:1/0";
  o.connect_timeout = std::chrono::milliseconds(500);
  LimitedApp app(std::make_shared<SharedCounters>(std::make_shared<qn::kv::RedisStore>(o), SharedCounters::Options{}));
  const std::string failure = "Rate limiter: compteurs injoignables";
  for (int i = 0; i < 8; ++i) {
    auto res = app.client.get("/page");
    EXPECT_EQ(res.status, 200);
    EXPECT_FALSE(res.has_header("X-RateLimit-Limit"));
  }
  EXPECT_EQ(log.count(failure), 1);
  app.now += 5;
  EXPECT_EQ(app.client.get("/page").status, 200);
  EXPECT_EQ(log.count(failure), 2);
}

TEST(RateLimiterLayer, SwitchedOffItCountsNothing) {
  LimitedApp app(store_counters(std::make_shared<qn::kv::LocalStore>(true)));
  app.limiter->set_enabled(false);
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(app.client.get("/page").has_header("X-RateLimit-Limit"));
  app.limiter->set_enabled(true);
  EXPECT_EQ(app.client.get("/page").header("X-RateLimit-Remaining"), "4");
}

}  // namespace
