// The Redis service's key families, lifetimes and value shapes, as one suite run on a real Redis (two
// leased databases: main and queue in one, the cache in the other, as REDIS_URL and CACHE_REDIS_URL) and
// on the in-process stores of the desktop edition.
#include <cstdlib>
#include <optional>
#include <regex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services/cached_reads.hpp"
#include "app/services/redis_service.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"
#include "framework/kv/round_trips.hpp"
#include "tests/support/local_clock.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/redis_lease.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using qn::services::JobStats;
using qn::services::LockError;
using qn::services::PatientsListKey;
using qn::services::RedisService;

// Gives the same cases three stores and a service over them. With "redis" the main and queue
// stores share one leased database and the cache has another; with "local" all three are
// in-process. Cases act through `service` and then look into the stores directly, which checks the
// key names and lifetimes that other code depends on. Time comes from `now` and `mono`, so
// timestamps and day boundaries are fixed and not those of the machine.
class RedisServiceFamilies : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "redis") {
      const char* server = std::getenv("QN_TEST_REDIS_URL");
      // Skipping here also keeps the body of the case from running, so no case has to check for
      // missing stores.
      if (!server || !*server) GTEST_SKIP() << "QN_TEST_REDIS_URL not set";
      main_lease.emplace(server);
      cache_lease.emplace(server);
      main = redis(main_lease->url(), true);
      queue = redis(main_lease->url(), false);
      cache = redis(cache_lease->url(), true);
      // Emptying `main` empties `queue` as well, since both are clients of the same database.
      main->flushdb();
      cache->flushdb();
    } else {
      // The closure reads the fixture's `mono` at each call, so a change made by advance is seen
      // at once by all three stores.
      auto clock = [this] { return mono; };
      main = std::make_shared<qn::kv::LocalStore>(true, clock);
      cache = std::make_shared<qn::kv::LocalStore>(true, clock);
      queue = std::make_shared<qn::kv::LocalStore>(false, clock);
    }
    // The short queue wait lets a dequeue on empty queues return after about 20 ms. The session
    // lifetime of 1800 is the value the session cases expect when they give none.
    service = std::make_shared<RedisService>(
        main, cache, queue,
        qn::services::RedisServiceOptions{.user_session_ttl = 1800, .queue_pop_wait = 20ms, .clock = [this] { return now; }});
  }

  // Makes a separate client at each call, which is how two stores with different text settings can
  // address one database.
  static std::shared_ptr<qn::kv::Store> redis(const std::string& url, bool text) {
    qn::kv::RedisOptions o;
    o.url = url;
    o.decode_text = text;
    o.max_connections = 4;
    return std::make_shared<qn::kv::RedisStore>(o);
  }

  // Moves the service's clock and the in-process stores' deadlines; a real Redis keeps its own time.
  void advance(std::chrono::seconds s) {
    // Two clocks move together: 600 s takes `now` from 14:05:30 to 14:15:30 and `mono` from 5000
    // to 5600. A case that needs an expiry on both kinds of store has to shorten the key's own
    // lifetime instead.
    now += s;
    mono += static_cast<double>(s.count());
  }

  // Empty when the stores are in-process. Members are destroyed in reverse order, so being
  // declared first makes the leases outlast the stores that use their databases.
  std::optional<qn::test::RedisDatabaseLease> main_lease, cache_lease;
  std::shared_ptr<qn::kv::Store> main, cache, queue;
  std::shared_ptr<RedisService> service;
  // Built from local time, so the expected dates and minutes hold in any time zone. The last
  // argument is in microseconds: timestamps in the records end in .000250.
  std::chrono::system_clock::time_point now = qn::test::local_instant(2024, 6, 12, 14, 5, 30, 250);
  // Seconds on the in-process stores' clock. The starting value has no meaning of its own;
  // differences are what count.
  double mono = 5000.0;
};

// A lifetime as the store reports it just after writing: the given seconds, or one less on a slow second.
void expect_lifetime(qn::kv::Store& store, const std::string& key, std::int64_t seconds) {
  // For 300, both 300 and 299 pass. A key without expiry reports -1 and fails.
  const std::int64_t ttl = store.ttl(key);
  EXPECT_TRUE(ttl == seconds || ttl == seconds - 1) << key << " lives " << ttl << " s, expected " << seconds;
}

// Each row writes and reads through the service, then compares the exact key and lifetime in the
// store. Changing a key's layout breaks the invalidation patterns as well, since they match on the
// position of the practice.
TEST_P(RedisServiceFamilies, CachedListsUseTheirKeysLifetimesAndTheCacheStoreOnly) {
  const json data = {{"items", json::array({{{"id", 1}, {"nom", "Durand"}}})}, {"total", 1}};
  // Differs from the defaults in status, page and page size, and all three must show in the key;
  // otherwise two different pages would share one entry.
  PatientsListKey archived(3, 12);
  archived.status = "archived";
  archived.page = 2;
  archived.per_page = 10;
  // `write` and `read` are closures so that functions with quite different arguments fit one
  // table. They capture by reference and are called while the case's locals are alive.
  struct Row {
    const char* name;
    std::function<bool()> write;
    std::function<std::optional<json>()> read;
    std::string key;
    std::int64_t ttl;
  };
  // A calendar without practitioner has 0 in its key, whereas accounting and assessments without
  // one have "all". The archived list passes 45 and thereby replaces the usual 300. Reading the
  // assessments with the practice alone finds the entry written for page 1 with 20 rows, so those
  // are the defaults.
  const std::vector<Row> rows = {
      {"patients", [&] { return service->set_cache_patients_list(PatientsListKey(3, 12), data); },
       [&] { return service->cache_patients_list(PatientsListKey(3, 12)); }, "patients_list:3::active:1:20:viewer:12", 300},
      {"patients archived", [&] { return service->set_cache_patients_list(archived, data, 45); },
       [&] { return service->cache_patients_list(archived); }, "patients_list:3::archived:2:10:viewer:12", 45},
      {"calendar", [&] { return service->set_cache_rdv_calendar(3, 0, "2024-06-01", "2024-06-30", data); },
       [&] { return service->cache_rdv_calendar(3, 0, "2024-06-01", "2024-06-30"); },
       "rdv_calendar:3:0:2024-06-01:2024-06-30", 300},
      {"accounting all", [&] { return service->set_cache_stats_comptabilite(3, "2024-06-01", "2024-06-30", {}, data); },
       [&] { return service->cache_stats_comptabilite(3, "2024-06-01", "2024-06-30"); },
       "stats_comptabilite:3:2024-06-01:2024-06-30:all", 600},
      {"accounting one", [&] { return service->set_cache_stats_comptabilite(3, "2024-06-01", "2024-06-30", 7, data); },
       [&] { return service->cache_stats_comptabilite(3, "2024-06-01", "2024-06-30", 7); },
       "stats_comptabilite:3:2024-06-01:2024-06-30:7", 600},
      {"assessments all", [&] { return service->set_cache_bilans_list(3, {}, 1, 20, data); },
       [&] { return service->cache_bilans_list(3); }, "bilans_list:3:all:1:20", 300},
      {"assessments one", [&] { return service->set_cache_bilans_list(3, 5, 2, 10, data); },
       [&] { return service->cache_bilans_list(3, 5, 2, 10); }, "bilans_list:3:5:2:10", 300},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Before the write it must be a miss; this also proves that no earlier row used the same key.
    EXPECT_EQ(row.read(), std::nullopt);
    ASSERT_TRUE(row.write());
    // value_or("null") turns a missing key into a JSON null, which gives an ordinary failed
    // comparison instead of an exception.
    EXPECT_EQ(json::parse(cache->get(row.key).value_or("null")), data);
    expect_lifetime(*cache, row.key, row.ttl);
    EXPECT_EQ(main->get(row.key), std::nullopt);
    EXPECT_EQ(row.read(), data);
  }
  // Another viewer of the same practice does not see the first viewer's page.
  EXPECT_EQ(service->cache_patients_list(PatientsListKey(3, 13)), std::nullopt);
}

// Fills practices 3 and 4 alike, with eight entries each, then removes those of practice 4 step by
// step. The returned counts must add up to eight: 2 + 1 + 2 + 1 + 1 + 1.
TEST_P(RedisServiceFamilies, InvalidationDropsOnlyItsPracticeAndScope) {
  const json v = json::array();
  for (std::int64_t cabinet : {3, 4}) {
    service->set_cache_patients_list(PatientsListKey(cabinet, 1), v);
    service->set_cache_patients_list(PatientsListKey(cabinet, 2), v);
    service->set_cache_rdv_calendar(cabinet, 0, "2024-06-01", "2024-06-30", v);
    service->set_cache_rdv_calendar(cabinet, 7, "2024-06-01", "2024-06-30", v);
    service->set_cache_rdv_calendar(cabinet, 8, "2024-06-01", "2024-06-30", v);
    service->set_cache_stats_comptabilite(cabinet, "2024-06-01", "2024-06-30", {}, v);
    service->set_cache_bilans_list(cabinet, 5, 1, 20, v);
    service->set_cache_bilans_list(cabinet, 6, 1, 20, v);
  }
  // A practice whose number begins like another's is not touched (4 vs 40).
  service->set_cache_patients_list(PatientsListKey(40, 1), v);

  EXPECT_EQ(service->invalidate_patients_cache(4), 2);
  // Takes calendar 7 alone, so the next call finds two left, those of 0 and 8.
  EXPECT_EQ(service->invalidate_rdv_cache(4, 7), 1);
  EXPECT_EQ(service->invalidate_rdv_cache(4, 0), 2);  // 0 names no practitioner: every calendar
  EXPECT_EQ(service->invalidate_stats_comptabilite(4), 1);
  EXPECT_EQ(service->invalidate_bilans_cache(4, 5), 1);
  EXPECT_EQ(service->invalidate_bilans_cache(4), 1);
  // Nothing left to drop is an ordinary result, 0, and not an error.
  EXPECT_EQ(service->invalidate_bilans_cache(4), 0);

  auto keys = cache->keys("*");
  std::sort(keys.begin(), keys.end());
  // Nine keys remain: all eight of practice 3 and the one of practice 40.
  EXPECT_EQ(keys, (std::vector<std::string>{"bilans_list:3:5:1:20", "bilans_list:3:6:1:20",
                                            "patients_list:3::active:1:20:viewer:1",
                                            "patients_list:3::active:1:20:viewer:2",
                                            "patients_list:40::active:1:20:viewer:1",
                                            "rdv_calendar:3:0:2024-06-01:2024-06-30",
                                            "rdv_calendar:3:7:2024-06-01:2024-06-30",
                                            "rdv_calendar:3:8:2024-06-01:2024-06-30",
                                            "stats_comptabilite:3:2024-06-01:2024-06-30:all"}));
  // The argument is a glob pattern: [78] matches one character, either 7 or 8, so calendar 0
  // stays.
  EXPECT_EQ(service->delete_cache("rdv_calendar:3:[78]:*"), 2);

  // A cache of thousands of keys is walked whole, whatever the steps of the walk.
  for (int i = 0; i < 2500; ++i) {
    cache->setex("billing_rows:9:" + std::to_string(i), 60, "[]");
    cache->setex("billing_rows:90:" + std::to_string(i), 60, "[]");
  }
  // The colon before the star is what keeps practice 90 out; billing_rows:9* would have taken
  // both.
  EXPECT_EQ(service->delete_cache("billing_rows:9:*"), 2500);
  EXPECT_EQ(cache->keys("billing_rows:*").size(), 2500u);
  // A name without wildcards is that one key.
  EXPECT_EQ(service->delete_cache("billing_rows:90:7"), 1);
  EXPECT_EQ(service->delete_cache("billing_rows:90:7"), 0);
  EXPECT_EQ(cache->keys("billing_rows:*").size(), 2499u);
}

// Raw text is put in the store to see what a read makes of it. Values that count as false, such as
// 0, false or an empty list, are real answers and must not lead to the work being done again.
TEST_P(RedisServiceFamilies, CacheValuesRoundTripAndOnlyAbsentOrNullCountsAsAMiss) {
  qn::test::LogCapture log;
  struct Row {
    const char* stored;  // raw text put in the cache store
    std::optional<json> read;
  };
  // The last three give a miss for different reasons: empty text, a stored null, and text that
  // does not parse. The last one is also logged.
  const std::vector<Row> rows = {{"[]", json::array()},           {"{}", json::object()},
                                 {"0", json(0)},                  {"false", json(false)},
                                 {R"({"é":"ü"})", json{{"é", "ü"}}}, {"", std::nullopt},
                                 {"null", std::nullopt},          {"{not json", std::nullopt}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    cache->set("k", row.stored);
    EXPECT_EQ(service->get_cache("k"), row.read);
  }
  // Stored text beyond the bounded reader's limits is refused like text that is no JSON.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // 5000 nested lists are well-formed JSON, but reading them means going 5000 levels deep, which
  // the reader's limit prevents.
  cache->set("k", deep);
  EXPECT_EQ(service->get_cache("k"), std::nullopt);
  // Two lines: one for the unfinished object, one for the deep nesting. The empty text and the
  // null are plain misses and are not logged.
  EXPECT_EQ(log.count("Erreur Redis get_cache [k]"), 2);
  EXPECT_EQ(service->get_cache("absent"), std::nullopt);

  // A lifetime must be at least one second. Zero or less is answered with false and writes
  // nothing, rather than storing a value that stays for ever.
  EXPECT_FALSE(service->set_cache("zero", 1, 0));
  EXPECT_FALSE(service->set_cache("negative", 1, -5));
  EXPECT_EQ(cache->get("zero"), std::nullopt);
  // Without a lifetime the value is kept 300 seconds.
  EXPECT_TRUE(service->set_cache("plain", json{{"a", 1}}));
  expect_lifetime(*cache, "plain", 300);
}

// A list page's drawn rows are kept as the total, a line break and the rows as drawn: read back as they were
// written whatever they hold, and any other stored text is a miss (the page is drawn again).
TEST_P(RedisServiceFamilies, PatientRowsReadBackAsWrittenAndAnyOtherTextIsAMiss) {
  const PatientsListKey key(7, 9);
  // The word rows in the third field keeps this entry apart from the JSON list of the same page,
  // whose key has that field empty.
  const std::string stored_at = "patients_list:7:rows:active:1:20:viewer:9";
  struct Written {
    std::int64_t total;
    std::string rows;
  };
  // The third entry has line breaks and a line of digits inside its rows, so a reader must split
  // at the first line break and no other. 9'000'000'000 does not fit in 32 bits, so the total has
  // to be read as a 64-bit number.
  const Written written[] = {{0, ""},
                             {1, "<tr><td>Zoé \"Z\" Müller</td></tr>"},
                             {42, "<tr>\n  <td>a\\b</td>\n</tr>\n\n12\n"},
                             {9'000'000'000, std::string(3000, 'x')}};
  for (const auto& w : written) {
    SCOPED_TRACE(w.rows.substr(0, 40));
    ASSERT_TRUE(service->set_cache_patients_list_rows(key, {w.total, w.rows}));
    // Confirms the key itself; the read below would also succeed if writer and reader shared a
    // wrong one.
    ASSERT_TRUE(cache->get(stored_at).has_value());
    const auto read = service->cache_patients_list_rows(key);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->total, w.total);
    EXPECT_EQ(read->rows, w.rows);
  }
  struct Stored {
    const char* text;
    std::optional<std::int64_t> total;  // nothing: a miss
    const char* rows;
  };
  // A hit needs digits from the very first character up to a line break. "12" has no break,
  // "\n<tr>" no digits, " 3" starts with a space and "-1" with a sign. The twenty nines exceed the
  // largest 64-bit number, about 9.2 * 10^18, and must be a miss and not a wrapped value.
  const Stored stored[] = {{"3\n<tr>a</tr>", 3, "<tr>a</tr>"},
                           {"0\n", 0, ""},
                           {R"({"total": 3, "rows": "<tr>a</tr>"})", std::nullopt, ""},
                           {"12", std::nullopt, ""},
                           {"\n<tr>", std::nullopt, ""},
                           {" 3\n<tr>", std::nullopt, ""},
                           {"x\n<tr>", std::nullopt, ""},
                           {"-1\n<tr>", std::nullopt, ""},
                           {"99999999999999999999\n<tr>", std::nullopt, ""}};
  for (const auto& s : stored) {
    SCOPED_TRACE(s.text);
    // Written past the service, to put in the store what its own writer would not produce.
    cache->set(stored_at, s.text);
    const auto read = service->cache_patients_list_rows(key);
    ASSERT_EQ(read.has_value(), s.total.has_value());
    if (!read) continue;
    EXPECT_EQ(read->total, *s.total);
    EXPECT_EQ(read->rows, s.rows);
  }
  // Removed first, so that a key found after the refused write could come from that write alone.
  cache->del(stored_at);
  // The byte FF does not occur in UTF-8. The write answers false and leaves the key absent, so
  // nothing unreadable is kept.
  EXPECT_FALSE(service->set_cache_patients_list_rows(key, {1, "\xff<tr>"})) << "rows that are not UTF-8";
  EXPECT_FALSE(cache->get(stored_at).has_value());
}

// Reading several keys costs a single exchange with the server, and answers come back by position,
// so a caller can pair them with its keys by index.
TEST_P(RedisServiceFamilies, SeveralTextsAreReadInOneRoundTripInTheKeysOrder) {
  cache->set("list", "[1,2]");
  cache->set("empty", "");
  cache->set("null", "null");
  cache->set("object", R"({"é":1})");
  // "list" stands twice on purpose: a key asked for twice is answered twice, and the result is as
  // long as the request.
  const std::vector<std::string> keys = {"list", "absent", "empty", "null", "object", "list"};
  // The count belongs to this thread and keeps growing, so the cost of the call is the difference
  // between two readings.
  const auto trips = qn::kv::thread_round_trips();
  const auto texts = qn::services::get_cache_texts(*service, keys);
  // The in-process stores exchange nothing over a network, hence 0 for them.
  EXPECT_EQ(qn::kv::thread_round_trips() - trips, GetParam() == "redis" ? 1u : 0u);
  // Texts come back as stored, without being parsed. Empty text and the word null are treated as
  // absent, the same rule as get_cache follows.
  const std::vector<std::optional<std::string>> expected = {"[1,2]", std::nullopt, std::nullopt, std::nullopt,
                                                            R"({"é":1})", "[1,2]"};
  EXPECT_EQ(texts, expected);
  EXPECT_TRUE(qn::services::get_cache_texts(*service, {}).empty());
  // A store that fails answers nothing for every key, logged.
  qn::test::LogCapture log;
  cache->set("list", "x");
  // A key that holds a list cannot be read as text, which makes the read fail on purpose. The
  // failure covers the whole request: "list" is empty too although its value is there, and one
  // line is logged, naming the first key.
  cache->lpush("a-list", {"v"});
  EXPECT_EQ(qn::services::get_cache_texts(*service, {"a-list", "list"}),
            (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
  EXPECT_EQ(log.count("Erreur Redis get_cache [a-list]"), 1);
}

// The wrapped function is called once for a given set of arguments while its answer is cached. The
// key is the prefix and the arguments joined by colons, here totals:3:2024-06.
TEST_P(RedisServiceFamilies, CacheDecoratorRunsTheFunctionOnlyOnAMiss) {
  int runs = 0;
  auto totals = service->cache_decorator(
      "totals",
      [&](std::int64_t cabinet, const std::string& month) {
        ++runs;
        return json{{"cabinet", cabinet}, {"month", month}};
      },
      120);
  EXPECT_EQ(totals(std::int64_t{3}, std::string("2024-06")), (json{{"cabinet", 3}, {"month", "2024-06"}}));
  EXPECT_EQ(totals(std::int64_t{3}, std::string("2024-06")), (json{{"cabinet", 3}, {"month", "2024-06"}}));
  EXPECT_EQ(runs, 1);
  expect_lifetime(*cache, "totals:3:2024-06", 120);
  // Other arguments give another key and so a second run.
  totals(std::int64_t{4}, std::string("2024-06"));
  EXPECT_EQ(runs, 2);

  // A function answering nothing is asked again next time.
  int empty_runs = 0;
  // A null answer reads as a miss from the cache, so there is nothing to spare the second call,
  // and both calls run the function.
  auto nothing = service->cache_decorator("nothing", [&] {
    ++empty_runs;
    return json(nullptr);
  });
  nothing();
  nothing();
  EXPECT_EQ(empty_runs, 2);
}

// The lifetime starts again at each increment, so a counter goes away a day after its last use and
// not a day after its first.
TEST_P(RedisServiceFamilies, CountersExpireADayAfterTheirLastIncrement) {
  EXPECT_EQ(service->increment_counter("rdv_created:2024-06-12", 3), 1);
  expect_lifetime(*main, "counter:3:rdv_created:2024-06-12", 86400);
  // Only the in-process stores follow the fixture's clock: 86400 - 600 = 85800. Against a real
  // Redis the lifetime would not have moved.
  if (GetParam() == "local") {
    advance(600s);
    EXPECT_EQ(main->ttl("counter:3:rdv_created:2024-06-12"), 85800);
  }
  // Back to the full day after the increment, not what was left of the first one.
  EXPECT_EQ(service->increment_counter("rdv_created:2024-06-12", 3), 2);
  expect_lifetime(*main, "counter:3:rdv_created:2024-06-12", 86400);
  // The third argument replaces the day by 60 seconds. The practice number 0 simply becomes part
  // of the key.
  EXPECT_EQ(service->increment_counter("slow_requests", 0, 60), 1);
  expect_lifetime(*main, "counter:0:slow_requests", 60);
  EXPECT_EQ(cache->get("counter:3:rdv_created:2024-06-12"), std::nullopt);

  EXPECT_EQ(service->get_counter("rdv_created:2024-06-12", 3), 2);
  // A counter that does not exist reads 0, so callers need no special case for a quiet day.
  EXPECT_EQ(service->get_counter("rdv_created:2024-06-12", 4), 0);
  EXPECT_TRUE(service->reset_counter("rdv_created:2024-06-12", 3));
  // The answer tells whether there was something to reset: the second call finds no key left.
  EXPECT_FALSE(service->reset_counter("rdv_created:2024-06-12", 3));
  EXPECT_EQ(service->get_counter("rdv_created:2024-06-12", 3), 0);
}

// Counters of two days and two practices are written, and each expected list picks out one
// combination: two created and one cancelled on the 12th, one created on the 11th.
TEST_P(RedisServiceFamilies, DailyStatsReadTheLocalDayUnlessOneIsGiven) {
  service->increment_counter("rdv_created:2024-06-12", 3);
  service->increment_counter("rdv_created:2024-06-12", 3);
  service->increment_counter("rdv_cancelled:2024-06-12", 3);
  service->increment_counter("rdv_created:2024-06-11", 3);
  service->increment_counter("rdv_created:2024-06-12", 4);
  using Stats = std::vector<std::pair<std::string, std::int64_t>>;
  // Builds the expected list as a sequence of pairs, so the comparison covers the order of the
  // names as well as the figures.
  auto stats = [](std::int64_t created, std::int64_t cancelled) {
    return Stats{{"rdv_created", created},   {"rdv_cancelled", cancelled}, {"patients_created", 0},
                 {"bilans_created", 0},      {"seances_created", 0},       {"emails_sent", 0},
                 {"logins", 0},              {"exports", 0}};
  };
  EXPECT_EQ(service->get_daily_stats(3), stats(2, 1));
  EXPECT_EQ(service->get_daily_stats(3, "2024-06-11"), stats(1, 0));
  EXPECT_EQ(service->get_daily_stats(5), stats(0, 0));
  // Just past local midnight the default day is the new one.
  now = qn::test::local_instant(2024, 6, 13, 0, 0, 1);
  EXPECT_EQ(service->get_daily_stats(3), stats(0, 0));
}

// Adding a notification does two things: it puts the record at the head of the user's list, cut to
// 100, and publishes it. Both sides are checked against the same record.
TEST_P(RedisServiceFamilies, NotificationListKeepsTheHundredNewestAndIsPublished) {
  // Subscribed before the record is added, because a published message is not kept for listeners
  // who come later.
  auto sub = service->subscribe_notifications(3, {"user_notifications"});
  ASSERT_TRUE(sub);
  ASSERT_TRUE(service->add_notification_to_queue(3, 12, "rdv_created", "Nouveau rendez-vous", 44));
  const json first = {{"cabinet_id", 3},
                      {"user_id", 12},
                      {"type", "rdv_created"},
                      {"message", "Nouveau rendez-vous"},
                      {"related_id", 44},
                      {"timestamp", "2024-06-12T14:05:30.000250"},
                      {"read", false}};
  EXPECT_EQ(service->get_user_notifications(3, 12), std::vector<json>{first});
  EXPECT_EQ(json::parse(main->lindex("user_notifications:3:12", 0).value_or("null")), first);
  // -1 means no expiry. The list is bounded by its length instead of by time.
  EXPECT_EQ(main->ttl("user_notifications:3:12"), -1);

  // Channels are shared by every database of the server: the other database's run of this test may publish
  // on the same channel meanwhile; its messages are passed over.
  auto message = sub->get_message(2000ms);
  // The JSON pointer with a default lets messages of another shape pass through without an
  // exception. A timeout leaves `message` empty and ends the loop, and the next check fails.
  while (message && json::parse(message->data).value("/data/notification/message"_json_pointer, "") != "Nouveau rendez-vous")
    message = sub->get_message(2000ms);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->channel, "notifications:3:user_notifications");
  // The published text wraps the content: the time outside, the user and the whole record under
  // "data".
  EXPECT_EQ(json::parse(message->data),
            (json{{"timestamp", "2024-06-12T14:05:30.000250"}, {"data", {{"user_id", 12}, {"notification", first}}}}));

  // With the record already there this makes 101 pushes, one more than the list holds.
  for (int i = 1; i <= 100; ++i) service->add_notification_to_queue(3, 12, "patient_created", "n" + std::to_string(i));
  EXPECT_EQ(main->llen("user_notifications:3:12"), 100);
  // A limit of 0 asks for the whole list.
  const auto all = service->get_user_notifications(3, 12, 0);
  ASSERT_EQ(all.size(), 100u);
  EXPECT_EQ(all.front()["message"], "n100");
  EXPECT_EQ(all.back()["message"], "n1");  // the 101st push put the first record out
  EXPECT_TRUE(all.back()["related_id"].is_null());
  const auto page = service->get_user_notifications(3, 12);
  // 50 is the default limit. From n100 downwards, the fiftieth is n51.
  ASSERT_EQ(page.size(), 50u);
  EXPECT_EQ(page.back()["message"], "n51");
  EXPECT_TRUE(service->get_user_notifications(3, 13).empty());
  EXPECT_TRUE(service->get_user_notifications(4, 12).empty());
}

// A notification is addressed by its place in the list, counted from the newest. That place
// changes when a record is added, so an index is good only for the list as it was just read.
TEST_P(RedisServiceFamilies, MarkingReadWritesInPlaceAndIndexesShiftWithNewRecords) {
  service->add_notification_to_queue(3, 12, "rdv_created", "ancien");
  service->add_notification_to_queue(3, 12, "rdv_updated", "récent");
  EXPECT_TRUE(service->mark_notification_as_read(3, 12, 0));
  auto list = service->get_user_notifications(3, 12);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["message"], "récent");
  EXPECT_EQ(list[0]["read"], true);
  EXPECT_EQ(list[1]["read"], false);
  // The record keeps its fields in their order.
  EXPECT_EQ(main->lindex("user_notifications:3:12", 0)->rfind(R"({"cabinet_id":3,"user_id":12,"type":"rdv_updated")", 0), 0u);

  service->add_notification_to_queue(3, 12, "rdv_cancelled", "nouveau");
  list = service->get_user_notifications(3, 12);
  EXPECT_EQ(list[0]["message"], "nouveau");
  EXPECT_EQ(list[0]["read"], false);
  // The flag moved with its record from place 0 to place 1; the new record starts unread.
  EXPECT_EQ(list[1]["read"], true);

  // Three records have the places 0 to 2. For a user without any list, the next line, even 0 is
  // out of range.
  EXPECT_FALSE(service->mark_notification_as_read(3, 12, 3));
  EXPECT_FALSE(service->mark_notification_as_read(3, 99, 0));
}

// acquire_lock answers a token and stores it as the lock's value. Releasing compares the two, so a
// caller without the right token cannot free somebody else's lock.
TEST_P(RedisServiceFamilies, LocksAreOwnedByTheirToken) {
  const auto token = service->acquire_lock("export");
  ASSERT_TRUE(token);
  EXPECT_EQ(main->get("lock:export"), *token);
  expect_lifetime(*main, "lock:export", 30);
  EXPECT_EQ(service->acquire_lock("export"), std::nullopt);
  // A wrong token is answered with false and changes nothing; the next line reads the key to prove
  // it.
  EXPECT_FALSE(service->release_lock("export", "not-the-token"));
  EXPECT_EQ(main->get("lock:export"), *token);
  EXPECT_TRUE(service->release_lock("export", *token));
  EXPECT_EQ(main->get("lock:export"), std::nullopt);
  // A second release finds no lock and reports false, even with the token that was right before.
  EXPECT_FALSE(service->release_lock("export", *token));

  const auto short_lived = service->acquire_lock("import", 5);
  ASSERT_TRUE(short_lived);
  expect_lifetime(*main, "lock:import", 5);
  EXPECT_NE(service->acquire_lock("other"), short_lived);  // tokens are not reused
}

// Shows why the token matters once a holder is too slow: its lock expires, another caller takes
// the name, and the late release must not remove the new lock.
TEST_P(RedisServiceFamilies, LateReleaseByAnExpiredHolderLeavesTheNewHoldersLock) {
  const auto first = service->acquire_lock("export");
  ASSERT_TRUE(first);
  // A lifetime of 0 removes the key at once on both kinds of store, so the case does not have to
  // wait for an expiry.
  main->expire("lock:export", 0);  // the first holder overran its lifetime
  const auto second = service->acquire_lock("export");
  ASSERT_TRUE(second);
  EXPECT_NE(*first, *second);
  EXPECT_FALSE(service->release_lock("export", *first));
  EXPECT_EQ(main->get("lock:export"), *second);
  EXPECT_EQ(service->acquire_lock("export"), std::nullopt);

  // The release by name frees it whoever holds it.
  EXPECT_TRUE(service->force_release_lock("export"));
  // Nothing is held any more, so even the release by name answers false.
  EXPECT_FALSE(service->force_release_lock("export"));
  EXPECT_TRUE(service->acquire_lock("export"));
}

TEST_P(RedisServiceFamilies, WithLockReleasesOnFailureAndRefusesAHeldLock) {
  // The function sees the lock in place while it runs, its result is passed on, and the lock is
  // gone afterwards.
  EXPECT_EQ(service->with_lock("calcul", [&] { return main->get("lock:calcul").has_value(); }), true);
  EXPECT_EQ(main->get("lock:calcul"), std::nullopt);
  // The exception reaches the caller unchanged, and the lock is released on the way, as the next
  // line checks. Otherwise a failure would block the name until the lock expired.
  EXPECT_THROW(service->with_lock("calcul", []() -> int { throw std::runtime_error("échec"); }), std::runtime_error);
  EXPECT_EQ(main->get("lock:calcul"), std::nullopt);

  ASSERT_TRUE(service->acquire_lock("calcul"));
  bool ran = false;
  try {
    service->with_lock("calcul", [&] { ran = true; });
    // Reached only when with_lock returned without throwing.
    ADD_FAILURE() << "the held lock was taken";
  } catch (const LockError& e) {
    EXPECT_STREQ(e.what(), "Impossible d'acquérir le verrou calcul");
  }
  // The refusal must come before the function is called, not after.
  EXPECT_FALSE(ran);
}

// Each priority has a list of its own. Smaller numbers are served first: the job with priority 2
// was queued before the others and still comes out last.
TEST_P(RedisServiceFamilies, JobsQueueByPriorityAndComeOutOldestFirst) {
  ASSERT_TRUE(service->enqueue_job("process_ai_request", {{"bilan_id", 7}}, 0, 2));
  ASSERT_TRUE(service->enqueue_job("send", {{"n", 1}}));
  ASSERT_TRUE(service->enqueue_job("send", {{"n", 2}}));
  // Read through the queue store without taking the job out, so the counts and the order below
  // still include it.
  json record = json::parse(queue->lindex("jobs_queue:priority_2", 0).value_or("null"));
  // The id is the job type, ten digits of seconds since the epoch, a point and six digits of
  // microseconds.
  EXPECT_TRUE(std::regex_match(record["id"].get<std::string>(), std::regex(R"(process_ai_request_\d{10}\.\d{6})")))
      << record["id"];
  EXPECT_EQ(record["id"], "process_ai_request_" +
                              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()) +
                              ".000250");
  // The id was checked separately; without it the rest can be compared as one fixed object, so an
  // added or missing field would be noticed.
  record.erase("id");
  EXPECT_EQ(record, (json{{"type", "process_ai_request"},
                          {"data", {{"bilan_id", 7}}},
                          {"created_at", "2024-06-12T14:05:30.000250"},
                          {"priority", 2},
                          {"attempts", 0},
                          {"max_attempts", 3}}));
  // A pending job does not expire; it waits until it is taken.
  EXPECT_EQ(queue->ttl("jobs_queue:priority_2"), -1);

  const JobStats stats = service->get_job_stats();
  EXPECT_EQ(stats.pending_jobs, 3);
  EXPECT_EQ(stats.delayed_jobs, 0);
  EXPECT_EQ(stats.jobs_by_priority, (std::map<std::string, std::int64_t>{{"0", 2}, {"1", 0}, {"2", 1}, {"3", 0}}));

  // Dequeues until the service answers nothing, which takes the short wait set in SetUp once the
  // queues are empty.
  std::vector<json> order;
  while (auto job = service->dequeue_job()) order.push_back((*job)["data"]);
  EXPECT_EQ(order, (std::vector<json>{{{"n", 1}}, {{"n", 2}}, {{"bilan_id", 7}}}));
}

// A delayed job is stored under the local minute in which it falls due, and the bucket outlives
// the delay by an hour.
TEST_P(RedisServiceFamilies, DelayedJobsGoToTheBucketOfTheirDueMinute) {
  struct Row {
    std::chrono::system_clock::time_point at;
    int delay;
    std::string bucket;
    std::int64_t ttl;
  };
  // 14:05:30 plus 90 s is 14:07:00, so the bucket is 14:07 and the lifetime 90 + 3600 = 3690. With
  // 29 s the time is 14:05:59, still minute 14:05. 45 s after 23:59:30 it is already the next day,
  // so the date in the key changes as well.
  const std::vector<Row> rows = {
      {qn::test::local_instant(2024, 6, 12, 14, 5, 30), 90, "delayed_jobs:2024-06-12:14:07", 3690},
      {qn::test::local_instant(2024, 6, 12, 14, 5, 30), 29, "delayed_jobs:2024-06-12:14:05", 3629},
      {qn::test::local_instant(2024, 6, 12, 23, 59, 30), 45, "delayed_jobs:2024-06-13:00:00", 3645},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bucket);
    // The service reads this value through its clock, so it must be set before the job is queued.
    now = row.at;
    ASSERT_TRUE(service->enqueue_job("rappel", json::object(), row.delay, 1));
    EXPECT_EQ(queue->llen(row.bucket), 1);
    expect_lifetime(*queue, row.bucket, row.ttl);
  }
  // One job in each of three buckets; the count runs over all buckets and not just the current
  // minute's.
  EXPECT_EQ(service->get_job_stats().delayed_jobs, 3);
  EXPECT_EQ(service->get_job_stats().pending_jobs, 0);
}

// The scan goes over the sixty minutes that end with the current one, moves the records it finds
// to the list of their priority and answers how many it moved.
TEST_P(RedisServiceFamilies, DueBucketsOfTheLastHourMoveToTheirQueues) {
  now = qn::test::local_instant(2024, 6, 12, 14, 5, 30);
  service->enqueue_job("a", json::object(), 60, 3);  // due 14:06
  service->enqueue_job("b", json::object(), 60);     // due 14:06
  service->enqueue_job("c", json::object(), 600);    // due 14:15
  EXPECT_EQ(service->process_delayed_jobs(), 0);  // 14:05: nothing due yet

  // Buckets written by hand: at 14:09 the scan reaches back to 13:10, with a record without
  // priority, and not to 13:09.
  queue->lpush("delayed_jobs:2024-06-12:13:10", {R"({"type":"sans_priorite"})"});
  queue->lpush("delayed_jobs:2024-06-12:13:09", {R"({"type":"trop_vieux","priority":1})"});
  now = qn::test::local_instant(2024, 6, 12, 14, 9, 0);
  // The three are a, b and the record without priority. The one from 13:09 lies outside the
  // window, and c is not due before 14:15.
  EXPECT_EQ(service->process_delayed_jobs(), 3);
  EXPECT_EQ(queue->llen("jobs_queue:priority_3"), 1);
  // b was queued without a priority and the handwritten record has none: both count as 0.
  EXPECT_EQ(queue->llen("jobs_queue:priority_0"), 2);
  EXPECT_EQ(queue->llen("delayed_jobs:2024-06-12:14:06"), 0);
  EXPECT_EQ(queue->llen("delayed_jobs:2024-06-12:14:15"), 1);
  EXPECT_EQ(queue->llen("delayed_jobs:2024-06-12:13:09"), 1);
  // Moved records have left their buckets, so a second run in the same minute does not queue a job
  // twice.
  EXPECT_EQ(service->process_delayed_jobs(), 0);
}

// A session record is written once; activity renews only its lifetime.
TEST_P(RedisServiceFamilies, TrackedSessionRecordsAndTheirLifetime) {
  ASSERT_TRUE(service->store_user_session("abc", 12, "203.0.113.9", 3));
  const json record = {{"user_id", 12}, {"ip_address", "203.0.113.9"}, {"cabinet_id", 3},
                       {"created_at", "2024-06-12T14:05:30.000250"}};
  EXPECT_EQ(json::parse(main->get("user_session:abc").value_or("null")), record);
  expect_lifetime(*main, "user_session:abc", 1800);
  EXPECT_EQ(service->get_user_session("abc"), record);

  // Without a practice the field is still there, as null, so readers can rely on its presence.
  ASSERT_TRUE(service->store_user_session("sans-cabinet", 13, "::1", {}, 60));
  EXPECT_TRUE((*service->get_user_session("sans-cabinet"))["cabinet_id"].is_null());
  expect_lifetime(*main, "user_session:sans-cabinet", 60);

  // Shortened first, so that the renewal to 1800 can be told from a lifetime that was simply left
  // alone.
  main->expire("user_session:abc", 10);
  EXPECT_TRUE(service->update_session_activity("abc"));
  expect_lifetime(*main, "user_session:abc", 1800);
  EXPECT_TRUE(service->update_session_activity("abc", 900));
  expect_lifetime(*main, "user_session:abc", 900);
  // Activity on an unknown session answers false and does not bring a record into being.
  EXPECT_FALSE(service->update_session_activity("absent"));

  EXPECT_TRUE(service->remove_user_session("abc"));
  EXPECT_FALSE(service->remove_user_session("abc"));
  EXPECT_EQ(service->get_user_session("abc"), std::nullopt);
}

TEST_P(RedisServiceFamilies, TemporaryTokens) {
  const json data = {{"cabinet_id", 3}, {"note", "é"}};
  ASSERT_TRUE(service->store_temp_token("t1", data));
  // An hour is the lifetime when none is given.
  expect_lifetime(*main, "temp_token:t1", 3600);
  EXPECT_EQ(service->get_temp_token("t1"), data);
  // Only-if-absent leaves an existing token as it is.
  EXPECT_FALSE(service->store_temp_token("t1", {{"cabinet_id", 4}}, 60, true));
  EXPECT_EQ(service->get_temp_token("t1"), data);
  // The refused write must not touch the lifetime either: 60 was asked for and the hour remains.
  expect_lifetime(*main, "temp_token:t1", 3600);
  EXPECT_TRUE(service->store_temp_token("t2", {{"cabinet_id", 4}}, 60, true));
  expect_lifetime(*main, "temp_token:t2", 60);

  // The new lifetime replaces the old one: 60 becomes 7200, not 7260.
  EXPECT_TRUE(service->extend_temp_token("t2", 7200));
  expect_lifetime(*main, "temp_token:t2", 7200);
  EXPECT_FALSE(service->extend_temp_token("absent"));
  // A lifetime of 0 is refused, as it is for cached values.
  EXPECT_FALSE(service->store_temp_token("t3", data, 0));
  EXPECT_TRUE(service->delete_temp_token("t1"));
  EXPECT_FALSE(service->delete_temp_token("t1"));
  EXPECT_EQ(service->get_temp_token("t1"), std::nullopt);
}

// put_temp_token hands the token already stored under the name to a check and replaces it only if
// the check agrees. A name not in use is simply taken, as the first call shows.
TEST_P(RedisServiceFamilies, PuttingATokenReplacesOnlyWhatTheCheckAccepts) {
  using Write = RedisService::TokenWrite;
  // Data without a cabinet_id reads as 0 here and is therefore not accepted as the practice's own.
  const auto same_practice = [](const json& stored) { return stored.value("cabinet_id", 0) == 3; };
  EXPECT_EQ(service->put_temp_token("t", {{"cabinet_id", 3}, {"v", 1}}, 60, same_practice), Write::stored);
  // The practice's own token is replaced, with the new lifetime (two days: no cap).
  EXPECT_EQ(service->put_temp_token("t", {{"cabinet_id", 3}, {"v", 2}}, 172800, same_practice), Write::stored);
  EXPECT_EQ(service->get_temp_token("t"), (json{{"cabinet_id", 3}, {"v", 2}}));
  expect_lifetime(*main, "temp_token:t", 172800);

  ASSERT_TRUE(service->store_temp_token("autre", {{"cabinet_id", 4}}));
  EXPECT_EQ(service->put_temp_token("autre", {{"cabinet_id", 3}}, 60, same_practice), Write::refused);
  EXPECT_EQ(service->get_temp_token("autre"), (json{{"cabinet_id", 4}}));

  // Another practice takes the name between the check and the replacement (the check's own turn is the
  // moment): its token stays and the write is refused on the next look.
  const auto overtaken = [&](const json& stored) {
    // First look: the token belongs to 3, so the closure swaps in practice 4's token and still
    // agrees. The replacement has to notice that the stored token is no longer the one it showed
    // and ask again. Second look: the owner is 4, the answer is false, and the write is refused.
    if (stored.value("cabinet_id", 0) == 3) {
      service->delete_temp_token("course");
      service->store_temp_token("course", {{"cabinet_id", 4}}, 60, true);
      return true;
    }
    return false;
  };
  ASSERT_TRUE(service->store_temp_token("course", {{"cabinet_id", 3}}));
  EXPECT_EQ(service->put_temp_token("course", {{"cabinet_id", 3}, {"v", 3}}, 60, overtaken), Write::refused);
  EXPECT_EQ(service->get_temp_token("course"), (json{{"cabinet_id", 4}}));
}

// The fixture's day is 12 June, so the cleanup looks for names ending in 5 June. The days on
// either side are there to show that it takes that one day and not everything older.
TEST_P(RedisServiceFamilies, CleanupDropsTheCountersOfSevenDaysAgoAndPermanentBuckets) {
  for (const char* day : {"2024-06-04", "2024-06-05", "2024-06-06"}) {
    service->increment_counter(std::string("rdv_created:") + day, 3);
    service->increment_counter(std::string("rdv_cancelled:") + day, 4);
  }
  main->set("counter:3:seuil-2024-06-05-x", "1");  // the day must end the name
  queue->lpush("delayed_jobs:2024-06-01:10:00", {"{}"});  // left without expiry
  service->enqueue_job("rappel", json::object(), 120);    // a bucket with its expiry
  const auto kept_bucket = "delayed_jobs:2024-06-12:14:07";

  // Two counters of 5 June, one in each practice, and the bucket without expiry.
  EXPECT_EQ(service->cleanup_expired_keys(), 3);
  EXPECT_EQ(main->get("counter:3:rdv_created:2024-06-05"), std::nullopt);
  EXPECT_EQ(main->get("counter:4:rdv_cancelled:2024-06-05"), std::nullopt);
  EXPECT_EQ(main->get("counter:3:rdv_created:2024-06-04"), "1");
  EXPECT_EQ(main->get("counter:4:rdv_cancelled:2024-06-06"), "1");
  EXPECT_EQ(main->get("counter:3:seuil-2024-06-05-x"), "1");
  EXPECT_EQ(queue->llen("delayed_jobs:2024-06-01:10:00"), 0);
  // 14:05:30 plus 120 s falls in 14:07. This bucket has a lifetime and will go by itself, so the
  // cleanup leaves it.
  EXPECT_EQ(queue->llen(kept_bucket), 1);
  EXPECT_EQ(service->cleanup_expired_keys(), 0);
}

// One value is put in each place first: cache, counter, token and job. What is lost with the cache
// can be computed again; the other three cannot.
TEST_P(RedisServiceFamilies, FlushEmptiesTheCacheStoreAlone) {
  service->set_cache("dashboard_stats:3:2024-06", json{{"total_patients", 4}});
  service->increment_counter("logins:2024-06-12", 3);
  service->store_temp_token("t", json::object());
  service->enqueue_job("x", json::object());
  EXPECT_TRUE(service->flush_all_cache());
  EXPECT_TRUE(cache->keys("*").empty());
  EXPECT_EQ(service->get_counter("logins:2024-06-12", 3), 1);
  // An empty object is a stored value like any other and must not read as a missing token.
  EXPECT_TRUE(service->get_temp_token("t"));
  EXPECT_EQ(service->get_job_stats().pending_jobs, 1);
}

TEST_P(RedisServiceFamilies, InfoAndHealthOfTheThreeStores) {
  const json info = service->get_redis_info();
  for (const char* name : {"redis_client", "redis_cache", "redis_queue"}) {
    ASSERT_TRUE(info.contains(name)) << name;
    // The whole answer is compared for the in-process stores. Redis reports many fields that vary
    // from server to server, so the presence of its version is enough there.
    if (GetParam() == "local") EXPECT_EQ(info[name], (json{{"backend", "local-memory"}, {"persistent", false}}));
    else EXPECT_TRUE(info[name].contains("redis_version")) << name;
  }
  // No value means that all is well; a failure would be described by the value.
  EXPECT_EQ(service->health_check(), std::nullopt);
  EXPECT_TRUE(service->publish_notification(3, "personne", {{"a", 1}}));  // no listener: still handed over
}

// Runs each case once per kind of store and uses the parameter as the end of the test's name.
// Without a configured server the redis half is reported as skipped and the local half still runs.
INSTANTIATE_TEST_SUITE_P(Stores, RedisServiceFamilies, ::testing::Values("local", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
