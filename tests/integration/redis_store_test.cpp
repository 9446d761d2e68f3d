/*
 * Runs a Redis-backed key-value store against a live server and checks what callers see: return
 * values, expiry, thrown errors and pool size. The server's address comes from the environment,
 * and without it each test is skipped. The fixture builds one text-decoding store per test and a
 * key prefix that keeps tests and processes apart. Tests write through that store and read back
 * through it, opening a second store where they need bytes mode, another database or a connection
 * of their own.
 */
#include <cstdlib>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "framework/kv/redis_store.hpp"

namespace {

using namespace std::chrono_literals;
using qn::kv::KvError;
using qn::kv::RedisOptions;
using qn::kv::RedisStore;
using Strings = std::vector<std::string>;

// An unset variable and an empty one look the same to callers, which test only for empty().
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Both database runs of the suite share one Redis: every key carries this run's prefix.
struct RedisStoreTest : ::testing::Test {
  void SetUp() override {
    url = env("QN_TEST_REDIS_URL");
    // The skip returns from SetUp and the test body does not run, so the null store is not
    // dereferenced.
    if (url.empty()) GTEST_SKIP() << "QN_TEST_REDIS_URL not set";
    RedisOptions opt;
    opt.url = url;
    opt.decode_text = true;
    opt.max_connections = 4;
    store = std::make_unique<RedisStore>(opt);
    prefix = "kvtest:" + std::to_string(::getpid()) + ":" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + ":";
    // There is no TearDown, so keys can outlive a run. This clears leftovers from an earlier
    // process that had the same pid.
    for (const auto& k : store->keys(prefix + "*")) store->del(k);
  }
  std::string k(const std::string& name) const { return prefix + name; }

  std::string url;
  std::string prefix;
  std::unique_ptr<RedisStore> store;
};

TEST_F(RedisStoreTest, StringsExpiryAndCounters) {
  EXPECT_TRUE(store->ping());
  EXPECT_EQ(store->get(k("a")), std::nullopt);
  EXPECT_TRUE(store->set(k("a"), "é1"));
  // The last argument asks to write only if the key is absent. The refused call must also leave
  // the expiry alone, hence the ttl of -1 below.
  EXPECT_FALSE(store->set(k("a"), "x", 30, true));
  EXPECT_EQ(store->get(k("a")), "é1");
  EXPECT_THROW(store->set(k("a"), "x", 0), KvError);
  EXPECT_TRUE(store->setex(k("b"), 100, "v"));
  EXPECT_GE(store->ttl(k("b")), 99);
  EXPECT_EQ(store->ttl(k("a")), -1);
  EXPECT_EQ(store->ttl(k("none")), -2);
  // An expiry of zero deletes the key at once, although it had about 100 seconds left.
  EXPECT_TRUE(store->expire(k("b"), 0));
  EXPECT_EQ(store->get(k("b")), std::nullopt);
  EXPECT_EQ(store->incr(k("n")), 1);
  EXPECT_EQ(store->incr(k("n")), 2);
  EXPECT_THROW(store->incr(k("a")), KvError);
  // A server error leaves the connection usable.
  EXPECT_EQ(store->get(k("n")), "2");
  // Only a and n remain, since b has expired. The delete below names three keys but counts the two
  // that exist.
  EXPECT_EQ(store->keys(k("*")).size(), 2u);
  EXPECT_EQ(store->del(Strings{k("a"), k("n"), k("none")}), 2);
}

TEST_F(RedisStoreTest, DeleteIfEqualComparesOnTheServer) {
  store->set(k("lock"), "token-a", 30);
  EXPECT_FALSE(store->del_if_equal(k("lock"), "token-b"));
  EXPECT_EQ(store->get(k("lock")), "token-a");
  EXPECT_TRUE(store->del_if_equal(k("lock"), "token-a"));
  EXPECT_EQ(store->ttl(k("lock")), -2);
  EXPECT_FALSE(store->del_if_equal(k("lock"), "token-a"));
  // A list under the key is a type error, not a mismatch, and the failed call must not delete it.
  store->lpush(k("list"), {"token-a"});
  EXPECT_THROW(store->del_if_equal(k("list"), "token-a"), KvError);
  EXPECT_EQ(store->llen(k("list")), 1);
}

TEST_F(RedisStoreTest, BinaryValuesSurviveInBytesMode) {
  RedisOptions opt;
  opt.url = url;
  RedisStore bytes(opt);
  // The explicit length keeps the leading zero byte from ending the string. Nine covers the eight
  // written bytes plus the literal's terminator.
  const std::string raw("\x00\xff\r\n$3\r\n", 9);
  bytes.set(k("raw"), raw);
  EXPECT_EQ(bytes.get(k("raw")), raw);
  EXPECT_THROW(store->get(k("raw")), KvError);  // the text store refuses invalid UTF-8
}

TEST_F(RedisStoreTest, ListsAndBlockingPop) {
  EXPECT_EQ(store->lpush(k("l"), {"a", "b", "c"}), 3);
  EXPECT_EQ(store->lrange(k("l"), 0, -1), (Strings{"c", "b", "a"}));
  EXPECT_EQ(store->lindex(k("l"), -1), "a");
  EXPECT_TRUE(store->lset(k("l"), 0, "z"));
  EXPECT_THROW(store->lset(k("l"), 9, "x"), KvError);
  EXPECT_TRUE(store->ltrim(k("l"), 0, 1));
  EXPECT_EQ(store->llen(k("l")), 2);
  EXPECT_EQ(store->rpop(k("l")), "b");
  // The list went from c,b,a to z,b,a, was trimmed to z,b and lost b, so z is the last element and
  // the next pop times out.
  EXPECT_EQ(store->brpop(k("l"), 1000ms), std::make_pair(k("l"), std::string("z")));
  EXPECT_EQ(store->brpop(k("l"), 100ms), std::nullopt);

  // The push waits until the server holds a blocked client (another test's may count too: then the job
  // is merely waiting when the pop arrives, which it must take all the same).
  std::latch popping(1);
  auto popped = std::async(std::launch::async, [&] {
    popping.count_down();
    return store->brpop(k("l"), 5000ms);
  });
  // The latch shows only that the thread has started, not that its pop has reached the server, so
  // the loop below polls for that.
  popping.wait();
  RedisOptions opt;
  opt.url = url;
  RedisStore watcher(opt);
  // The second condition ends the loop if the pop returns early; otherwise it could spin forever.
  while (watcher.info().value("blocked_clients", 0) == 0 &&
         popped.wait_for(std::chrono::seconds::zero()) != std::future_status::ready) {
  }
  store->lpush(k("l"), {"job"});
  EXPECT_EQ(popped.get(), std::make_pair(k("l"), std::string("job")));
}

TEST_F(RedisStoreTest, TransactionPipelineAndErrorsInside) {
  auto p = store->pipeline();
  auto replies = p->incr(k("c")).expire(k("c"), 86400).get(k("c")).execute();
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(std::get<std::int64_t>(replies[0]), 1);
  EXPECT_TRUE(std::get<bool>(replies[1]));
  EXPECT_EQ(std::get<std::string>(replies[2]), "1");
  // The same pipeline object is reused after execute. The counter goes 1 + 41 = 42, then 42 - 2 =
  // 40.
  replies = p->incrby(k("c"), 41).incrby(k("c"), -2).execute();
  EXPECT_EQ(std::get<std::int64_t>(replies[1]), 40);
  EXPECT_GE(store->ttl(k("c")), 86399);

  store->set(k("txt"), "abc");
  p->set(k("before"), "1").incr(k("txt")).set(k("after"), "1");
  // Redis does not roll back a transaction when one command fails: incr on "abc" throws here, yet
  // the first set stays.
  EXPECT_THROW(p->execute(), KvError);
  EXPECT_EQ(store->get(k("before")), "1");
  EXPECT_TRUE(store->ping());
}

TEST_F(RedisStoreTest, PublishSubscribe) {
  auto sub = store->pubsub();
  // Subscribing has to come first, because Redis does not keep messages for later subscribers.
  // Publish returns the number of receivers.
  sub->subscribe({k("ch")});
  EXPECT_EQ(store->publish(k("ch"), "hello"), 1);
  auto m = sub->get_message(2000ms);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->channel, k("ch"));
  EXPECT_EQ(m->data, "hello");
  EXPECT_EQ(sub->get_message(), std::nullopt);
  sub->close();
  EXPECT_EQ(store->publish(k("nobody"), "x"), 0);
}

TEST_F(RedisStoreTest, PoolIsBoundedAndReused) {
  std::vector<std::thread> workers;
  for (int i = 0; i < 16; ++i) {
    workers.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) store->incr(k("shared"));
      (void)i;
    });
  }
  for (auto& w : workers) w.join();
  // 16 threads times 20 increments is 320, so no increment was lost or repeated while the threads
  // shared at most four connections.
  EXPECT_EQ(store->get(k("shared")), "320");
  EXPECT_LE(store->open_connections(), 4);
  EXPECT_GE(store->open_connections(), 1);
}

TEST_F(RedisStoreTest, InfoAndPersistenceSettings) {
  auto info = store->info();
  EXPECT_TRUE(info.contains("redis_version"));
  EXPECT_TRUE(info["tcp_port"].is_number_integer());
  // The main test Redis keeps snapshots; the key store one has none.
  EXPECT_NE(store->config_get("save").value_or(""), "");
  const std::string keystore = env("QN_TEST_KEYSTORE_REDIS_URL");
  if (!keystore.empty()) {
    RedisOptions opt;
    opt.url = keystore;
    RedisStore ks(opt);
    EXPECT_EQ(ks.config_get("appendonly"), "no");
    EXPECT_EQ(ks.config_get("save"), "");
  }
  EXPECT_EQ(store->config_get("no-such-setting"), std::nullopt);
}

TEST_F(RedisStoreTest, SelectsTheDatabaseOfTheUrl) {
  auto base = qn::kv::RedisUrl::parse(url);
  RedisOptions opt;
  // Only host and port are taken from the test URL, and the path selects database 5. The test
  // needs the fixture's URL to select a different one.
  opt.url = "redis://" + base.host + ":" + std::to_string(base.port) + "/5";
  RedisStore db5(opt);
  // The fixture's cleanup looks only in its own database, so the 60-second expiry removes this key
  // if the test stops before the delete.
  db5.set(k("where"), "db5", 60);
  EXPECT_EQ(store->get(k("where")), std::nullopt);
  EXPECT_EQ(db5.get(k("where")), "db5");
  db5.del(k("where"));
}

}  // namespace
