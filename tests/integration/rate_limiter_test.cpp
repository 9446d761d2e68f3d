// The request rate limiter: fixed-window counting over both stores, then the application's limits, its
// headers and its 429 answers in the server edition (counters in Redis) and the desktop edition (in the
// process), with an injected clock.
#include <cstdlib>
#include <atomic>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/module.hpp"
#include "app/utils/access.hpp"
#include "app/utils/rate_limiter.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/redis_lease.hpp"

namespace qn {
namespace {

using http::per_hour;
using http::per_minute;

// The start of a clock hour (1699999200 = 14 Nov 2023 22:00:00 UTC).
constexpr std::int64_t kHour = 1'699'999'200;

std::string rate_limiter_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// --- Counting, on the in-process store and on Redis -------------------------------------------------

// A run of requests at one instant: the first `admitted` go through, the others are refused.
struct Burst {
  std::int64_t at;  // seconds after kHour
  int requests;
  int admitted;
};

struct WindowCase {
  std::string name;
  std::vector<Burst> bursts;
};

std::vector<WindowCase> window_cases() {
  std::vector<Burst> five_full_minutes;
  for (int m = 0; m < 5; ++m) five_full_minutes.push_back({m * 60 + 30, 10, 10});
  auto hour_case = five_full_minutes;
  hour_case.push_back({5 * 60, 1, 0});
  hour_case.push_back({3599, 1, 0});
  hour_case.push_back({3600, 1, 1});
  return {
      {"EleventhOfAMinuteRefusedFirstOfTheNextServed", {{0, 11, 10}, {59, 1, 0}, {60, 1, 1}}},
      {"FiftyFirstOfAnHourRefusedThoughNoMinuteHeldMoreThanTen", hour_case},
      // The window is the clock minute, not sixty seconds from the first request.
      {"MinuteWindowsFollowTheClock", {{50, 10, 10}, {59, 1, 0}, {60, 10, 10}, {119, 1, 0}}},
      // Refused requests are requests too: they use up the hour.
      {"RefusedRequestsUseUpTheHour", {{0, 30, 10}, {60, 10, 10}, {120, 10, 10}, {180, 1, 0}}},
  };
}

// The counters of the in-process store, or of a Redis database of the test's own.
class LimiterStore {
 public:
  explicit LimiterStore(const std::string& kind) {
    if (kind == "redis") {
      lease_ = std::make_unique<test::RedisDatabaseLease>(rate_limiter_env("QN_TEST_REDIS_URL"));
      kv::RedisOptions o;
      o.url = lease_->url();
      o.decode_text = true;
      auto store = std::make_shared<kv::RedisStore>(o);
      store->flushdb();
      counters_ = std::make_shared<http::SharedCounters>(store, http::SharedCounters::Options{.flush_interval = {}});
    } else {
      counters_ = http::store_counters(std::make_shared<kv::LocalStore>(true));
    }
  }
  std::shared_ptr<http::RateCounters> counters() const { return counters_; }

 private:
  std::unique_ptr<test::RedisDatabaseLease> lease_;
  std::shared_ptr<http::RateCounters> counters_;
};

bool skip_store(const std::string& kind) { return kind == "redis" && rate_limiter_env("QN_TEST_REDIS_URL").empty(); }

std::unique_ptr<http::RateLimiter> make_limiter(std::shared_ptr<http::RateCounters> counters, const std::int64_t& now) {
  return std::make_unique<http::RateLimiter>(http::RateLimiterOptions{
      .counters = std::move(counters),
      .default_limits = {per_minute(10), per_hour(50)},
      .identify = [](http::Request&) { return std::string("client"); },
      .clock = [&now] { return now; }});
}

class LimiterWindows : public ::testing::TestWithParam<std::tuple<std::string, WindowCase>> {};

TEST_P(LimiterWindows, CountsInFixedClockWindows) {
  const auto& [kind, c] = GetParam();
  if (skip_store(kind)) GTEST_SKIP() << "no test Redis";
  LimiterStore s(kind);
  std::int64_t now = kHour;
  auto limiter = make_limiter(s.counters(), now);
  const auto limits = limiter->default_limits();
  for (const auto& b : c.bursts) {
    now = kHour + b.at;
    for (int i = 0; i < b.requests; ++i) {
      auto state = limiter->hit("default", "client", limits);
      ASSERT_TRUE(state);
      EXPECT_EQ(!state->exceeded, i < b.admitted) << "request " << i + 1 << " at +" << b.at << "s";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Stores, LimiterWindows,
                         ::testing::Combine(::testing::Values("local", "redis"), ::testing::ValuesIn(window_cases())),
                         [](const auto& info) {
                           return std::get<0>(info.param) + "_" + std::get<1>(info.param).name;
                         });

class LimiterState : public ::testing::TestWithParam<std::string> {};

TEST_P(LimiterState, TellsTheLimitNearestToItsEndAndWhenToComeBack) {
  if (skip_store(GetParam())) GTEST_SKIP() << "no test Redis";
  LimiterStore s(GetParam());
  std::int64_t now = kHour + 15;
  auto limiter = make_limiter(s.counters(), now);
  const auto limits = limiter->default_limits();

  auto first = limiter->hit("default", "client", limits, "Trop vite");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->exceeded);
  EXPECT_EQ(first->limit, per_minute(10));
  EXPECT_EQ(first->remaining, 9);
  EXPECT_EQ(first->reset, kHour + 60);
  EXPECT_EQ(first->identifier, "client");

  for (int i = 0; i < 9; ++i) limiter->hit("default", "client", limits, "Trop vite");
  auto refused = limiter->hit("default", "client", limits, "Trop vite");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->exceeded);
  EXPECT_EQ(refused->remaining, 0);
  EXPECT_EQ(refused->retry_after, 45);
  EXPECT_EQ(refused->description, "Trop vite");

  // Other clients and other scopes keep their own counts.
  EXPECT_FALSE(limiter->hit("default", "other", limits)->exceeded);
  EXPECT_FALSE(limiter->hit("auth.login", "client", limits)->exceeded);

  // Forty more in later minutes fill the hour: the hour's window is then the one to wait for, and
  // without a description of its own the refusal describes the limit.
  for (int m = 1; m <= 4; ++m) {
    now = kHour + m * 60;
    for (int i = 0; i < 10; ++i) limiter->hit("default", "client", limits);
  }
  now = kHour + 5 * 60 + 10;
  auto over_hour = limiter->hit("default", "client", limits);
  ASSERT_TRUE(over_hour);
  EXPECT_TRUE(over_hour->exceeded);
  EXPECT_EQ(over_hour->limit, per_hour(50));
  EXPECT_EQ(over_hour->reset, kHour + 3600);
  EXPECT_EQ(over_hour->retry_after, 3600 - 310);
  EXPECT_EQ(over_hour->description, "50 per 1 hour");
}

INSTANTIATE_TEST_SUITE_P(Stores, LimiterState, ::testing::Values("local", "redis"));

// --- Counts shared by the server processes through Redis ------------------------------------------------

class SharedRedisCounters : public ::testing::Test {
 protected:
  void SetUp() override {
    if (rate_limiter_env("QN_TEST_REDIS_URL").empty()) GTEST_SKIP() << "no test Redis";
    lease_ = std::make_unique<test::RedisDatabaseLease>(rate_limiter_env("QN_TEST_REDIS_URL"));
    kv::RedisOptions o;
    o.url = lease_->url();
    o.decode_text = true;
    redis = std::make_shared<kv::RedisStore>(o);
    redis->flushdb();
  }
  // A server process's counters; batches leave only on flush().
  std::unique_ptr<http::SharedCounters> process() {
    return std::make_unique<http::SharedCounters>(redis, http::SharedCounters::Options{.flush_interval = {}});
  }
  static http::CountedWindow window(std::int64_t limit) {
    return {.key = "essai:" + std::to_string(limit), .limit = limit, .end = kHour + 60, .lifetime = 61};
  }
  static std::int64_t count(http::SharedCounters& c, const http::CountedWindow& w) {
    std::vector<std::int64_t> out;
    c.increment({w}, kHour, out);
    return out.at(0);
  }
  std::int64_t in_redis(const http::CountedWindow& w) { return std::stoll(redis->get(w.key).value_or("0")); }

  std::unique_ptr<test::RedisDatabaseLease> lease_;
  std::shared_ptr<kv::RedisStore> redis;
};

TEST_F(SharedRedisCounters, FarFromALargeLimitRequestsAreCountedInBatchesAndNoneIsLost) {
  auto a = process();
  const auto large = window(1000), small = window(50);
  for (int i = 1; i <= 850; ++i) ASSERT_EQ(count(*a, large), i);
  for (int i = 1; i <= 5; ++i) ASSERT_EQ(count(*a, small), i);
  // The first request of the window went to Redis, the others wait for the batch; a small limit is
  // counted there every time.
  EXPECT_EQ(in_redis(large), 1);
  EXPECT_EQ(in_redis(small), 5);
  a->flush();
  EXPECT_EQ(in_redis(large), 850);
  EXPECT_GE(redis->ttl(large.key), 1);
}

TEST_F(SharedRedisCounters, NearTheLimitEveryRequestIsCountedInRedis) {
  auto a = process();
  const auto w = window(1000);
  for (int i = 1; i <= 1001; ++i) ASSERT_EQ(count(*a, w), i);
  EXPECT_EQ(in_redis(w), 1001);
}

TEST_F(SharedRedisCounters, ProcessesShareOneBudgetEachLearningTheOthersCountsFromItsReplies) {
  auto a = process(), b = process();
  const auto w = window(1000);
  for (int i = 0; i < 850; ++i) count(*a, w);
  a->flush();
  for (int i = 851; i <= 1000; ++i) ASSERT_EQ(count(*b, w), i);
  EXPECT_EQ(count(*b, w), 1001);
  // Until its next reply, A still believes the count far from the limit...
  EXPECT_EQ(count(*a, w), 851);
  a->flush();
  // ...and the reply brings it the whole count.
  EXPECT_GT(count(*a, w), 1000);
}

TEST_F(SharedRedisCounters, ConcurrentRequestsLoseNoCountAndNoneTooManyGoesThrough) {
  // Batches leave on their own every millisecond while eight threads count.
  auto a = std::make_unique<http::SharedCounters>(redis, http::SharedCounters::Options{.flush_interval = std::chrono::milliseconds(1)});
  const auto w = window(1000);
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (count(*a, w) <= w.limit) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  // One process alone: exactly the limit goes through, however the batches and the threads meet.
  EXPECT_EQ(admitted, 1000);
  a.reset();  // sends what is still queued
  EXPECT_EQ(in_redis(w), 1600);
}

// --- The application's limits, in both editions --------------------------------------------------------

// Routes that stand for the pages of other modules: the login address, a page and a JSON endpoint
// under the defaults, a route with limits of its own, a view that answers 429 itself.
struct Views {
  std::mutex mutex;
  std::vector<std::string> ran;
  void record(const std::string& v) {
    std::lock_guard lock(mutex);
    ran.push_back(v);
  }
};

Module limits_module(std::shared_ptr<Views> views) {
  return {.name = "essai_limites",
          .group =
              [views](App&) {
                http::PageGroup group("essai_limites");
                group.routes({
                    // Until the auth group serves the login page; then that page wins the address.
                    {"/auth/login", "login", http::GET | http::POST,
                     [](http::Request&) { return http::Response::text("connexion"); }, access::public_route()},
                    {"/essai/page", "page", http::GET, [](http::Request&) { return http::Response::text("page"); },
                     access::public_route()},
                    {"/api/essai", "api", http::GET | http::POST,
                     [](http::Request&) { return http::Response::json(nlohmann::json{{"ok", true}}); },
                     access::public_route()},
                    {"/essai/sensible", "sensible", http::GET,
                     [views](http::Request&) {
                       views->record("sensible");
                       return http::Response::text("sensible");
                     },
                     utils::sensitive_rate_limit(access::public_route())},
                    {"/essai/quota", "quota", http::GET,
                     [](http::Request&) -> http::Response { throw http::HttpError(429, "Quota atteint"); },
                     access::public_route()},
                });
                return group;
              },
          .prefix = ""};
}

class RateLimitedApp : public test::AppTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    config::Env extra{{"TRUSTED_PROXY_CIDRS", "10.0.0.0/8"}};
    if (GetParam() == "server") {
      if (rate_limiter_env("QN_TEST_REDIS_URL").empty()) GTEST_SKIP() << "no test Redis";
      lease_ = std::make_unique<test::RedisDatabaseLease>(rate_limiter_env("QN_TEST_REDIS_URL"));
      extra["REDIS_URL"] = lease_->url();
      extra["CACHE_REDIS_URL"] = lease_->url();
      extra["SESSION_TYPE"] = "redis";
    }
    const bool desktop = GetParam() == "desktop";
    start({.env = extra, .configure = [desktop](config::Config& c) { c.local_runtime = desktop; }});
    if (app->session_redis) app->session_redis->flushdb();
    mount_page_group(*app, limits_module(views));
    app->limiter->set_clock([this] { return now; });
  }

  // A browser of its own (cookie jar) behind `address`.
  std::unique_ptr<http::TestClient> browser(const std::string& address = "127.0.0.1") {
    auto c = visitor();
    c->remote_addr = address;
    return c;
  }

  // A practitioner of the practice, signed in on `b` through the login page.
  std::int64_t sign_in(http::TestClient& b, const std::string& name) {
    const auto id = add_user(principal.id, name, "Praticien");
    EXPECT_EQ(test::sign_in(b, name).status, 302);
    return id;
  }

  std::unique_ptr<test::RedisDatabaseLease> lease_;
  std::shared_ptr<Views> views = std::make_shared<Views>();
  std::int64_t now = kHour;
};

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_P(RateLimitedApp, EleventhSignInAttemptOfAMinuteGetsThePageAndTheNextMinuteIsServed) {
  test::LogCapture log;
  auto b = browser();
  now = kHour + 5;
  for (int i = 1; i <= 10; ++i) {
    // Views of the page in between spend nothing of the sign-in budget.
    ASSERT_EQ(b->get("/auth/login").status, 200) << "view " << i;
    auto res = b->post("/auth/login", {{"username", "x"}, {"password", "y"}});
    ASSERT_NE(res.status, 429) << "attempt " << i;
    EXPECT_EQ(res.header("X-RateLimit-Limit"), "10");
    EXPECT_EQ(res.header("X-RateLimit-Remaining"), std::to_string(10 - i));
    EXPECT_EQ(res.header("X-RateLimit-Reset"), std::to_string(kHour + 60));
    EXPECT_FALSE(res.has_header("Retry-After"));
  }
  auto refused = b->post("/auth/login", {{"username", "x"}, {"password", "y"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(contains(refused.header("Content-Type"), "text/html"));
  EXPECT_TRUE(contains(refused.body, "<h1>Trop de requêtes</h1>")) << refused.body;
  EXPECT_TRUE(contains(refused.body, "Trop de tentatives de connexion depuis votre adresse.")) << refused.body;
  EXPECT_TRUE(contains(refused.body, "Veuillez patienter <strong>55&nbsp;secondes</strong>")) << refused.body;
  EXPECT_EQ(refused.header("Retry-After"), "55");
  EXPECT_EQ(refused.header("X-RateLimit-Remaining"), "0");
  // The security headers still come after the limiter's.
  EXPECT_EQ(refused.header("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(log.contains(
      "W: Rate limit dépassé: 127.0.0.1 - /auth/login - Trop de tentatives de connexion. Veuillez patienter."));
  // The locked-out client still reads the page, under the defaults.
  auto page = b->get("/auth/login");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("X-RateLimit-Limit"), std::to_string(app->limiter->default_limits().front().amount));

  now = kHour + 60;
  auto next_minute = b->post("/auth/login", {{"username", "x"}, {"password", "y"}});
  EXPECT_NE(next_minute.status, 429);
  EXPECT_EQ(next_minute.header("X-RateLimit-Remaining"), "9");
}

TEST_P(RateLimitedApp, FiftyFirstSignInAttemptOfAnHourIsRefusedInMinutesThoughNoMinuteHeldMoreThanTen) {
  auto b = browser();
  const auto attempt = [&] { return b->post("/auth/login", {{"username", "x"}, {"password", "y"}}); };
  for (int m = 0; m < 5; ++m) {
    now = kHour + m * 60 + 1;
    for (int i = 0; i < 10; ++i) ASSERT_NE(attempt().status, 429) << "minute " << m;
  }
  now = kHour + 5 * 60;
  auto refused = attempt();
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("X-RateLimit-Limit"), "50");
  EXPECT_EQ(refused.header("Retry-After"), std::to_string(3600 - 300));
  EXPECT_TRUE(contains(refused.body, "Veuillez patienter <strong>55&nbsp;minutes</strong>")) << refused.body;
  EXPECT_EQ(b->get("/auth/login").status, 200);
  now = kHour + 3600;
  EXPECT_NE(attempt().status, 429);
}

TEST_P(RateLimitedApp, RefusalIsJsonUnderApiAndForJsonRequestsElseThePage) {
  app->limiter->set_default_limits({per_minute(1)});
  now = kHour + 20;
  struct Row {
    std::string name, method, url, content_type, accept;
    bool json;
  } rows[] = {
      {"api_get", "GET", "/api/essai", "", "", true},
      {"api_post_form", "POST", "/api/essai", "application/x-www-form-urlencoded", "", true},
      {"json_body_on_a_page", "POST", "/auth/login", "application/json", "", true},
      {"vendor_json_type", "GET", "/essai/page", "application/problem+json", "", true},
      {"page", "GET", "/essai/page", "", "", false},
      // Only the address and the body's type choose JSON, not what the client accepts.
      {"page_accepting_json", "GET", "/essai/page", "", "application/json", false},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // One address per row, each spending its budget first (eleven for the login address).
    const std::string address = "192.0.2." + std::to_string(++n);
    http::TestResponse res;
    for (int i = 0; i < 11 && res.status != 429; ++i) {
      http::TestRequest r;
      r.method = row.method;
      r.url = row.url;
      r.remote_addr = address;
      r.content_type = row.content_type;
      r.body = row.content_type.ends_with("json") ? "{}" : row.content_type.empty() ? "" : "a=1";
      if (!row.accept.empty()) r.headers.add("Accept", row.accept);
      res = browser(address)->request(r);
    }
    ASSERT_EQ(res.status, 429);
    if (row.json) {
      EXPECT_EQ(res.json(), nlohmann::json({{"error", "Trop de requêtes"},
                                            {"message", "Vous avez dépassé la limite de requêtes. Veuillez patienter."},
                                            {"retry_after", 40}}));
      EXPECT_TRUE(contains(res.header("Content-Type"), "application/json"));
    } else {
      EXPECT_TRUE(contains(res.body, "40&nbsp;secondes")) << res.body;
      EXPECT_TRUE(contains(res.header("Content-Type"), "text/html"));
    }
    EXPECT_EQ(res.header("Retry-After"), "40");
  }
}

TEST_P(RateLimitedApp, SignedInUsersBehindOneAddressHaveTheirOwnBudgetsVisitorsShareOne) {
  test::LogCapture log;
  app->limiter->set_default_limits({per_minute(3)});
  // Signed in from elsewhere, then both behind the practice's one address.
  auto alice = browser("198.51.100.1");
  auto bruno = browser("198.51.100.2");
  const auto alice_id = sign_in(*alice, "alice");
  sign_in(*bruno, "bruno");
  alice->remote_addr = bruno->remote_addr = "192.0.2.50";
  for (int i = 0; i < 3; ++i) ASSERT_EQ(alice->get("/essai/page").status, 200);
  EXPECT_EQ(alice->get("/essai/page").status, 429);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(bruno->get("/essai/page").status, 200);
  EXPECT_TRUE(log.contains("Rate limit dépassé: user:" + std::to_string(alice_id) + " - /essai/page - 3 per 1 minute"));

  auto visitor1 = browser("192.0.2.60");
  auto visitor2 = browser("192.0.2.60");
  EXPECT_EQ(visitor1->get("/essai/page").status, 200);
  EXPECT_EQ(visitor1->get("/essai/page").status, 200);
  EXPECT_EQ(visitor2->get("/essai/page").status, 200);
  EXPECT_EQ(visitor2->get("/essai/page").status, 429);
  EXPECT_EQ(visitor1->get("/essai/page").status, 429);
}

TEST_P(RateLimitedApp, VisitorsAreCountedByTheAddressThatTrustedProxiesForward) {
  app->limiter->set_default_limits({per_minute(1)});
  auto visit = [&](const std::string& peer, const std::string& forwarded) {
    http::TestRequest r;
    r.url = "/essai/page";
    r.remote_addr = peer;
    r.headers.add("X-Forwarded-For", forwarded);
    return browser()->request(r).status;
  };
  // Behind the practice's proxy, two visitors.
  EXPECT_EQ(visit("10.0.0.5", "198.51.100.7"), 200);
  EXPECT_EQ(visit("10.0.0.5", "198.51.100.7"), 429);
  EXPECT_EQ(visit("10.0.0.5", "198.51.100.8"), 200);
  // A client that is no proxy cannot buy a new budget with a header of its own.
  EXPECT_EQ(visit("192.0.2.99", "198.51.100.9"), 200);
  EXPECT_EQ(visit("192.0.2.99", "198.51.100.10"), 429);
}

TEST_P(RateLimitedApp, StaticPathsNeverCount) {
  app->limiter->set_default_limits({per_minute(2)});
  auto b = browser();
  for (int i = 0; i < 3; ++i) {
    // A file the static layer holds, and one it does not (answered by the application's route).
    auto held = b->get("/static/css/design-system.css?v=5");
    EXPECT_EQ(held.status, 200);
    EXPECT_FALSE(held.has_header("X-RateLimit-Limit"));
    auto absent = b->get("/static/css/absent.css");
    EXPECT_EQ(absent.status, 404);
    EXPECT_FALSE(absent.has_header("X-RateLimit-Limit"));
  }
  auto page = b->get("/essai/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("X-RateLimit-Remaining"), "1");
}

TEST_P(RateLimitedApp, RouteLimitsReplaceTheDefaultsWhichHoldForEveryOtherAddress) {
  auto b = browser();
  for (int i = 0; i < 3; ++i) {
    auto res = b->get("/essai/sensible");
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("X-RateLimit-Limit"), "3");
  }
  EXPECT_EQ(b->get("/essai/sensible").status, 429);
  EXPECT_EQ(views->ran, std::vector<std::string>(3, "sensible")) << "the refused request reached the view";
  // The defaults: 500 a minute and 15000 an hour, untouched by the route's own count; unknown
  // addresses count too.
  auto page = b->get("/essai/page");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("X-RateLimit-Limit"), "500");
  EXPECT_EQ(page.header("X-RateLimit-Remaining"), "499");
  auto missing = b->get("/adresse-inconnue");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("X-RateLimit-Remaining"), "498");
  EXPECT_EQ(app->limiter->default_limits(), (std::vector<http::RateLimit>{per_minute(500), per_hour(15000)}));
}

TEST_P(RateLimitedApp, A429FromAViewGetsTheSameAnswerWithTheDefaultDelay) {
  test::LogCapture log;
  auto b = browser();
  auto page = b->get("/essai/quota");
  EXPECT_EQ(page.status, 429);
  EXPECT_TRUE(contains(page.body, "60&nbsp;secondes")) << page.body;
  EXPECT_FALSE(page.has_header("Retry-After"));
  EXPECT_TRUE(log.contains("W: Rate limit dépassé: 127.0.0.1 - /essai/quota - Quota atteint"));

  http::TestRequest r;
  r.url = "/essai/quota";
  r.content_type = "application/json";
  r.body = "{}";
  EXPECT_EQ(b->request(r).json()["retry_after"], 60);
}

INSTANTIATE_TEST_SUITE_P(Editions, RateLimitedApp, ::testing::Values("server", "desktop"));

}  // namespace
}  // namespace qn
