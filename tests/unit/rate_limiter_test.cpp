// The limiter as a layer of a bare web application: which limits a request counts against, and what
// happens when the counters' store does not answer.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "framework/http/rate_limiter.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/time_scale.hpp"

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

TEST(RateLimiterLayer, RouteLimitsByEndpointWinOverLimitsByPathWhichHoldWithoutARouteForWhatIsSent) {
  LimitedApp app(store_counters(std::make_shared<qn::kv::LocalStore>(true)));
  app.limiter->limit_path("/auth/login", {{per_minute(2)}, "Connexions"});
  app.limiter->limit_path("/formulaire", {{per_minute(2)}, "Par adresse"});
  app.limiter->limit_endpoint("main.formulaire", {{per_minute(3)}, "Par route"});

  struct Row {
    std::string method, url;
    int admitted;
    std::string limit;
  } rows[] = {
      {"POST", "/auth/login", 2, "2"},  // no route serves it: 404 twice, then 429
      {"GET", "/formulaire", 3, "3"},   // the endpoint's own limits
      {"GET", "/auth/login", 5, "5"},   // reading a path with limits of its own counts under the defaults
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.url);
    const auto send = [&] {
      qn::http::TestRequest r;
      r.method = row.method;
      r.url = row.url;
      return app.client.request(r);
    };
    for (int i = 0; i < row.admitted; ++i) {
      auto res = send();
      EXPECT_NE(res.status, 429);
      EXPECT_EQ(res.header("X-RateLimit-Limit"), row.limit);
    }
    EXPECT_EQ(send().status, 429);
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

// --- The shared counters' bound while a batch is in flight -------------------------------------------

// An in-process store that, once armed, holds the next pipeline until released: before running it (the
// batch has not reached the store) or after (it has, its reply has not come back).
class GatedStore : public qn::kv::LocalStore {
 public:
  GatedStore() : LocalStore(true) {}
  void arm(bool after_running) {
    std::lock_guard lock(mutex_);
    armed_ = true;
    after_ = after_running;
  }
  bool wait_until_held() {
    std::unique_lock lock(mutex_);
    return qn::test::wait_for_state(changed_, lock, [this] { return held_; }, "the batch to be held");
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 protected:
  std::vector<qn::kv::Reply> run_pipeline(const std::vector<qn::kv::Pipeline::Call>& calls, bool transaction) override {
    std::unique_lock lock(mutex_);
    if (!armed_) {
      lock.unlock();
      return LocalStore::run_pipeline(calls, transaction);
    }
    armed_ = false;
    std::vector<qn::kv::Reply> replies;
    if (after_) replies = LocalStore::run_pipeline(calls, transaction);
    held_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return released_; });
    if (!after_) replies = LocalStore::run_pipeline(calls, transaction);
    return replies;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false, after_ = false, held_ = false, released_ = false;
};

struct BoundCase {
  std::string name;
  std::int64_t before_flush;  // requests counted before the batch leaves
  bool batch_reached_store;   // the held batch is already in the store's count
  std::int64_t other_process;  // requests another process counted in the store beforehand
};

class SharedCountersBound : public ::testing::TestWithParam<BoundCase> {};

// However the batch and the requests meet at the store, exactly the first `limit` requests of the window
// (less what the other process used) go through: none refused below the limit, none too many.
TEST_P(SharedCountersBound, AdmitsExactlyUpToTheLimitWithABatchInFlight) {
  const auto& c = GetParam();
  constexpr std::int64_t limit = 1000;
  const CountedWindow w{.key = "essai", .limit = limit, .end = kMinute + 60, .lifetime = 61};
  auto store = std::make_shared<GatedStore>();
  if (c.other_process > 0) store->set(w.key, std::to_string(c.other_process), 61);
  std::mutex mutex;
  std::condition_variable changed;
  bool waiting = false;
  SharedCounters counters(store, {.flush_interval = {}, .on_wait = [&] {
                                    std::lock_guard lock(mutex);
                                    waiting = true;
                                    changed.notify_all();
                                  }});
  const auto count = [&] {
    std::vector<std::int64_t> out;
    counters.increment({w}, kMinute, out);
    return out.at(0);
  };

  std::int64_t admitted = 0, requests = 0;
  const auto tally = [&](std::int64_t n) {
    ++requests;
    const bool should = requests <= limit - c.other_process;
    EXPECT_EQ(n <= limit, should) << "request " << requests << " counted " << n;
    if (n <= limit) ++admitted;
  };
  for (std::int64_t i = 0; i < c.before_flush; ++i) tally(count());

  store->arm(c.batch_reached_store);
  std::thread flusher([&] { counters.flush(); });
  if (!store->wait_until_held()) {
    store->release();
    flusher.join();
    return;
  }
  // Requests go on while the batch is held: those far from the limit are counted here, the first one near
  // it must not conclude before the batch's reply has come back.
  std::int64_t near = -1;
  std::thread requester([&] {
    for (;;) {
      const std::int64_t n = count();
      std::lock_guard lock(mutex);
      if (waiting) {
        near = n;
        break;
      }
      tally(n);
      if (requests > 2 * limit) break;
    }
    changed.notify_all();
  });
  {
    std::unique_lock lock(mutex);
    qn::test::wait_for_state(changed, lock, [&] { return waiting || near >= 0 || requests > 2 * limit; },
                             "a request near the limit");
    EXPECT_TRUE(waiting) << "a request near the limit concluded while the batch was in flight";
  }
  store->release();
  flusher.join();
  requester.join();
  if (near >= 0) tally(near);
  while (requests < limit + 5) tally(count());
  EXPECT_EQ(admitted, limit - c.other_process);
  counters.flush();
  EXPECT_EQ(store->get(w.key).value_or(""), std::to_string(requests + c.other_process));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SharedCountersBound,
    ::testing::Values(BoundCase{"BatchHeldBeforeTheStore", 850, false, 0},
                      BoundCase{"BatchCountedReplyHeld", 850, true, 0},
                      BoundCase{"JustUnderTheMargin", 899, true, 0},
                      BoundCase{"OneRequestBeforeTheBatch", 2, true, 0},
                      BoundCase{"OtherProcessCountedFirst", 700, true, 60},
                      BoundCase{"OtherProcessHeldNearTheLimit", 300, false, 480}),
    [](const auto& info) { return info.param.name; });

}  // namespace
