#include <algorithm>
#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"

namespace {

using namespace std::chrono_literals;
using qn::kv::KvError;
using qn::kv::LocalStore;
using Strings = std::vector<std::string>;

// A store on a hand-driven clock: expiry is tested by moving time, not by sleeping.
struct LocalStoreTest : ::testing::Test {
  double t = 1000.0;
  LocalStore store{true, [this] { return t; }};
};

TEST_F(LocalStoreTest, SetGetAndOnlyIfAbsent) {
  EXPECT_EQ(store.get("k"), std::nullopt);
  EXPECT_TRUE(store.set("k", "v1"));
  EXPECT_FALSE(store.set("k", "v2", std::nullopt, true));
  EXPECT_EQ(store.get("k"), "v1");
  EXPECT_THROW(store.set("k", "v", 0), KvError);
  EXPECT_THROW(store.set("k", "v", -5), KvError);
  EXPECT_EQ(store.get("k"), "v1");
}

TEST_F(LocalStoreTest, ExpiryIsLazyAndExact) {
  store.setex("k", 10, "v");
  EXPECT_EQ(store.ttl("k"), 10);
  t += 9.5;
  EXPECT_EQ(store.ttl("k"), 0);  // truncated, never negative
  EXPECT_EQ(store.get("k"), "v");
  t += 0.5;  // deadline reached: at or before now counts as expired
  EXPECT_EQ(store.get("k"), std::nullopt);
  EXPECT_EQ(store.ttl("k"), -2);
  EXPECT_TRUE(store.keys().empty());
}

TEST_F(LocalStoreTest, OnlyIfAbsentSucceedsOnceTheOldKeyExpired) {
  store.set("lock:x", "locked", 30, true);
  EXPECT_FALSE(store.set("lock:x", "locked", 30, true));
  t += 30;
  EXPECT_TRUE(store.set("lock:x", "locked", 30, true));
}

TEST_F(LocalStoreTest, SetWithoutExpiryMakesPermanentWhileOtherWritesKeepTheDeadline) {
  store.setex("s", 100, "1");
  store.set("s", "2");
  EXPECT_EQ(store.ttl("s"), -1);

  store.setex("n", 100, "1");
  EXPECT_EQ(store.incr("n"), 2);
  EXPECT_EQ(store.ttl("n"), 100);

  store.lpush("l", {"a", "b", "c"});
  store.expire("l", 100);
  t += 10;
  store.lpush("l", {"d"});
  store.ltrim("l", 0, 2);
  store.lset("l", 0, "z");
  EXPECT_EQ(store.ttl("l"), 90);
  EXPECT_EQ(store.lrange("l", 0, -1), (Strings{"z", "c", "b"}));
}

// Deadlines moved, dropped and reached out of their order of setting: each key goes at its own last one.
TEST_F(LocalStoreTest, KeysExpireAtTheirLastDeadlineWhateverTheOrder) {
  store.setex("late", 30, "v");
  store.setex("early", 10, "v");
  store.setex("moved", 10, "v");
  store.expire("moved", 50);
  store.setex("made_permanent", 5, "v");
  store.set("made_permanent", "w");
  store.setex("renewed", 5, "v");
  store.setex("renewed", 40, "v");
  const auto keys = [&] {
    auto k = store.keys();
    std::sort(k.begin(), k.end());
    return k;
  };
  t += 10;
  EXPECT_EQ(store.get("early"), std::nullopt);
  EXPECT_EQ(keys(), (Strings{"late", "made_permanent", "moved", "renewed"}));
  t += 20;
  EXPECT_EQ(keys(), (Strings{"made_permanent", "moved", "renewed"}));
  t += 10;
  EXPECT_EQ(keys(), (Strings{"made_permanent", "moved"}));
  EXPECT_EQ(store.ttl("moved"), 10);
  store.del("moved");
  t += 100;
  EXPECT_EQ(keys(), (Strings{"made_permanent"}));
}

TEST_F(LocalStoreTest, ExpireAndDelete) {
  EXPECT_FALSE(store.expire("absent", 10));
  store.set("k", "v");
  EXPECT_TRUE(store.expire("k", 0));
  EXPECT_EQ(store.ttl("k"), -2);
  store.set("a", "1");
  store.set("b", "2");
  EXPECT_EQ(store.del(Strings{"a", "b", "c"}), 2);
  EXPECT_EQ(store.del("a"), 0);
}

TEST_F(LocalStoreTest, DeleteIfEqualTouchesOnlyTheValueItWasGiven) {
  store.set("lock:x", "token-a", 30);
  EXPECT_FALSE(store.del_if_equal("lock:x", "token-b"));
  EXPECT_EQ(store.get("lock:x"), "token-a");
  EXPECT_TRUE(store.del_if_equal("lock:x", "token-a"));
  EXPECT_EQ(store.ttl("lock:x"), -2);
  EXPECT_FALSE(store.del_if_equal("lock:x", "token-a"));
  // An expired value is gone before the comparison.
  store.set("lock:y", "token-a", 5);
  t += 5;
  EXPECT_FALSE(store.del_if_equal("lock:y", "token-a"));
  store.lpush("list", {"token-a"});
  EXPECT_THROW(store.del_if_equal("list", "token-a"), KvError);
}

TEST_F(LocalStoreTest, IncrErrorsAndTypeErrors) {
  EXPECT_EQ(store.incr("c"), 1);
  EXPECT_EQ(store.incr("c"), 2);
  store.set("txt", "abc");
  EXPECT_THROW(store.incr("txt"), KvError);
  EXPECT_EQ(store.get("txt"), "abc");
  EXPECT_THROW(store.lpush("txt", {"x"}), KvError);
  EXPECT_THROW(store.rpop("txt"), KvError);
  store.lpush("list", {"x"});
  EXPECT_THROW(store.get("list"), KvError);
  EXPECT_THROW(store.incr("list"), KvError);
}

TEST_F(LocalStoreTest, ListOrderAndBounds) {
  EXPECT_EQ(store.lpush("l", {"a", "b", "c"}), 3);
  EXPECT_EQ(store.lrange("l", 0, -1), (Strings{"c", "b", "a"}));
  EXPECT_EQ(store.lrange("l", 0, 99), (Strings{"c", "b", "a"}));
  EXPECT_EQ(store.lrange("l", -2, -1), (Strings{"b", "a"}));
  EXPECT_EQ(store.lrange("l", -100, 0), (Strings{"c"}));
  EXPECT_TRUE(store.lrange("l", 0, -4).empty());
  EXPECT_TRUE(store.lrange("l", 2, 1).empty());
  EXPECT_TRUE(store.lrange("l", 5, 10).empty());
  EXPECT_TRUE(store.lrange("absent", 0, -1).empty());
  EXPECT_EQ(store.lindex("l", 0), "c");
  EXPECT_EQ(store.lindex("l", -1), "a");
  EXPECT_EQ(store.lindex("l", 3), std::nullopt);
  EXPECT_THROW(store.lset("l", 3, "x"), KvError);
  EXPECT_THROW(store.lset("absent", 0, "x"), KvError);

  store.ltrim("l", 0, 99);
  EXPECT_EQ(store.llen("l"), 3);
  EXPECT_EQ(store.rpop("l"), "a");
  store.ltrim("l", 5, 10);  // empty range removes the key
  EXPECT_EQ(store.ttl("l"), -2);

  store.lpush("one", {"x"});
  EXPECT_EQ(store.rpop("one"), "x");
  EXPECT_EQ(store.rpop("one"), std::nullopt);
  EXPECT_EQ(store.keys("one"), Strings{});
}

TEST_F(LocalStoreTest, PipelineRunsInOrderAndStopsAtTheFailingCall) {
  auto p = store.pipeline();
  p->incr("counter").expire("counter", 86400).get("counter");
  auto replies = p->execute();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(std::get<std::int64_t>(replies[0]), 1);
  EXPECT_TRUE(std::get<bool>(replies[1]));
  EXPECT_EQ(std::get<std::string>(replies[2]), "1");
  EXPECT_EQ(store.ttl("counter"), 86400);
  EXPECT_EQ(p->size(), 0u);
  EXPECT_TRUE(p->execute().empty());
  // INCRBY adds any amount, keeps the expiry, and refuses to overflow.
  replies = p->incrby("counter", 41).incrby("counter", -2).execute();
  EXPECT_EQ(std::get<std::int64_t>(replies[1]), 40);
  EXPECT_EQ(store.ttl("counter"), 86400);
  store.set("big", std::to_string(INT64_MAX - 1));
  EXPECT_THROW(p->incrby("big", 2).execute(), KvError);
  EXPECT_EQ(store.get("big"), std::to_string(INT64_MAX - 1));

  store.set("txt", "abc");
  p->set("before", "1").incr("txt").set("after", "1");
  EXPECT_THROW(p->execute(), KvError);
  EXPECT_EQ(store.get("before"), "1");
  EXPECT_EQ(store.get("after"), std::nullopt);

  {
    auto scoped = store.pipeline();
    scoped->set("discarded", "1");
  }
  EXPECT_EQ(store.get("discarded"), std::nullopt);
}

TEST_F(LocalStoreTest, PublishReachesEachSubscriptionOnce) {
  EXPECT_EQ(store.publish("ch", "x"), 0);
  auto sub = store.pubsub();
  sub->subscribe({"ch", "other"});
  EXPECT_EQ(store.publish("ch", "hello"), 1);
  auto m = sub->get_message();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "message");
  EXPECT_EQ(m->channel, "ch");
  EXPECT_EQ(m->data, "hello");
  EXPECT_EQ(sub->get_message(), std::nullopt);
  store.flushdb();  // subscriptions stay
  EXPECT_EQ(store.publish("other", "y"), 1);
  sub->close();
  EXPECT_EQ(store.publish("ch", "z"), 0);
}

TEST_F(LocalStoreTest, FlushdbAndInfo) {
  store.set("a", "1");
  store.lpush("b", {"x"});
  EXPECT_TRUE(store.flushdb());
  EXPECT_TRUE(store.keys("*").empty());
  EXPECT_EQ(store.info(), (nlohmann::json{{"backend", "local-memory"}, {"persistent", false}}));
  EXPECT_EQ(store.config_get("appendonly"), "no");
  EXPECT_EQ(store.config_get("save"), "");
}

TEST(LocalStoreText, TextFlagChecksUtf8AndBytesModeDoesNot) {
  LocalStore text(true), bytes(false);
  const std::string raw("\xff\x00\x01", 3);
  text.set("k", raw);
  EXPECT_THROW(text.get("k"), KvError);
  bytes.set("k", raw);
  EXPECT_EQ(bytes.get("k"), raw);
  bytes.lpush(raw, {raw});
  EXPECT_EQ(bytes.brpop(raw, 1ms), std::make_pair(raw, raw));
}

TEST(LocalStoreBlocking, BrpopTimesOutOrWakesOnPush) {
  LocalStore store;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(store.brpop("q", 50ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // The push comes once the popper is on its way; whether it is already waiting or not, the pop takes the job
  // at once rather than at the end of its wait.
  std::latch popping(1);
  const auto t0 = std::chrono::steady_clock::now();
  auto popped = std::async(std::launch::async, [&] {
    popping.count_down();
    return store.brpop("q", 5000ms);
  });
  popping.wait();
  store.lpush("q", {"job"});
  const auto got = popped.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, "q");
  EXPECT_EQ(got->second, "job");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2000ms);
}

struct GlobCase {
  const char* pattern;
  const char* text;
  bool match;
};

void PrintTo(const GlobCase& c, std::ostream* os) { *os << c.pattern << " ~ " << c.text; }

class GlobMatch : public ::testing::TestWithParam<GlobCase> {};

TEST_P(GlobMatch, AsRedisKeys) {
  const auto& c = GetParam();
  EXPECT_EQ(qn::kv::glob_match(c.pattern, c.text), c.match) << c.pattern << " vs " << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, GlobMatch,
    ::testing::Values(GlobCase{"*", "", true}, GlobCase{"*", "anything", true},
                      GlobCase{"patients_list:3:*", "patients_list:3::active:1:20", true},
                      GlobCase{"patients_list:3:*", "patients_list:31:x", false},
                      GlobCase{"a?c", "abc", true}, GlobCase{"a?c", "ac", false},
                      GlobCase{"[ab]x", "bx", true}, GlobCase{"[!ab]x", "bx", false},
                      GlobCase{"[!ab]x", "cx", true}, GlobCase{"[a-c]", "b", true},
                      GlobCase{"[a-c]", "d", false}, GlobCase{"a[", "a[", true},
                      GlobCase{"a\\*", "a\\bc", true}, GlobCase{"Key", "key", false},
                      GlobCase{"*a*b", "xaxxb", true}, GlobCase{"*a*b", "xaxxbc", false}));

TEST(RedisUrl, ParsesAddressPasswordAndDatabase) {
  auto u = qn::kv::RedisUrl::parse("redis://:p%40ss@127.0.0.1:6380/2");
  EXPECT_EQ(u.host, "127.0.0.1");
  EXPECT_EQ(u.port, 6380);
  EXPECT_EQ(u.db, 2);
  EXPECT_EQ(u.password, "p@ss");
  EXPECT_EQ(u.display(), "127.0.0.1:6380/2");

  auto d = qn::kv::RedisUrl::parse("redis://localhost");
  EXPECT_EQ(d.port, 6379);
  EXPECT_EQ(d.db, 0);
  EXPECT_TRUE(d.password.empty());

  for (const char* bad : {"http://localhost:6379/0", "redis://host:port/0", "redis://host:6379/x",
                          "redis://host:70000/0"}) {
    EXPECT_THROW(qn::kv::RedisUrl::parse(bad), KvError) << bad;
  }
}

TEST(RedisStore, UnreachableServerIsAConnectionError) {
  qn::kv::RedisOptions opt;
  opt.url = "redis://127.0.0.1:1/0";
  opt.connect_timeout = 500ms;
  qn::kv::RedisStore store(opt);
  EXPECT_THROW(store.ping(), qn::kv::KvConnectionError);
  EXPECT_EQ(store.open_connections(), 0);
}

// A stand-in server that answers one command per connection with +PONG and then hangs up, as a
// Redis behind a firewall that drops idle connections would look to the pool.
class HangingUpServer {
 public:
  HangingUpServer() : socket_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        if (!socket_.poll(Poco::Timespan(0, 20000), Poco::Net::Socket::SELECT_READ)) continue;
        Poco::Net::StreamSocket c = socket_.acceptConnection();
        char buf[256];
        if (c.receiveBytes(buf, sizeof buf) > 0) c.sendBytes("+PONG\r\n", 7);
        c.shutdown();
        c.close();
        ++accepted;
      }
    });
  }
  ~HangingUpServer() {
    stop_ = true;
    thread_.join();
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(socket_.address().port()) + "/0"; }
  std::atomic<int> accepted{0};

 private:
  Poco::Net::ServerSocket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RedisStorePool, HealthCheckReplacesAConnectionTheServerClosed) {
  HangingUpServer server;
  qn::kv::RedisOptions opt;
  opt.url = server.url();
  opt.health_check_interval = std::chrono::seconds(0);
  qn::kv::RedisStore checked(opt);
  EXPECT_TRUE(checked.ping());
  EXPECT_TRUE(checked.ping());  // the idle connection fails its check and is replaced
  EXPECT_EQ(checked.open_connections(), 1);

  opt.health_check_interval = std::chrono::hours(1);
  qn::kv::RedisStore unchecked(opt);
  EXPECT_TRUE(unchecked.ping());
  EXPECT_THROW(unchecked.ping(), qn::kv::KvConnectionError);
  EXPECT_EQ(unchecked.open_connections(), 0);  // the broken connection left the pool
}

}  // namespace
