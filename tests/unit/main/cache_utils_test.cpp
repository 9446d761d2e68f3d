// Cache lifetimes per domain, the read-compute-store helpers, and the cached pagination's page numbers
// and patient entries.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/patients/list_page.hpp"
#include "app/main/cache_utils.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/pagination.hpp"
#include "config/config.hpp"
#include "framework/kv/local_store.hpp"
#include "tests/support/test_env.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qn::services::RedisService;
namespace cache = qn::main::cache;
using qn::patients::CachedPagination;
using qn::patients::PatientWrapper;

qn::config::Config config_with(const qn::config::Env& extra) {
  auto env = qn::test::base_env();
  // Entries of extra replace those of the base environment that have the same name.
  for (const auto& [k, v] : extra) env[k] = v;
  return qn::config::mode_config("testing", env);
}

struct TtlCase {
  const char* name;
  qn::config::Env env;
  std::string domain;
  std::optional<int> fallback;
  int expected;
};

class TtlFor : public ::testing::TestWithParam<TtlCase> {};

TEST_P(TtlFor, ResolvesTheDomainsSetting) {
  const auto& p = GetParam();
  EXPECT_EQ(cache::ttl_for(config_with(p.env), p.domain, p.fallback), p.expected);
}

// A domain with a setting of its own uses it, or that setting's default, and ignores the caller's
// fallback: orthoptistes_list gives 3600 and not 45. Any other domain takes the fallback first,
// then CACHE_DEFAULT_TIMEOUT, which is 300 when the case sets nothing.
INSTANTIATE_TEST_SUITE_P(
    Domains, TtlFor,
    ::testing::Values(TtlCase{"DashboardSet", {{"CACHE_TTL_DASHBOARD_STATS", "60"}}, "dashboard_stats", {}, 60},
                      TtlCase{"DashboardDefault", {}, "dashboard_stats", {}, 600},
                      TtlCase{"DomainWinsOverFallback", {}, "orthoptistes_list", 45, 3600},
                      TtlCase{"PatientsSet", {{"CACHE_TTL_PATIENTS_LIST", "30"}}, "patients_list", {}, 30},
                      TtlCase{"CalendarSet", {{"CACHE_TTL_RDV_CALENDAR", "90"}}, "rdv_calendar", {}, 90},
                      TtlCase{"OtherWithFallback", {{"CACHE_DEFAULT_TIMEOUT", "200"}}, "retards_count", 45, 45},
                      TtlCase{"OtherWithoutFallback", {{"CACHE_DEFAULT_TIMEOUT", "200"}}, "retards_count", {}, 200},
                      TtlCase{"OtherDefault", {}, "sharing_grants", {}, 300}),
    [](const auto& info) { return std::string(info.param.name); });

struct CacheFunctions : ::testing::Test {
  // The cache store's clock, in seconds. A test moves it by hand to let entries expire without
  // waiting. It is declared before the store whose lambda reads it through this.
  double t = 10.0;
  std::shared_ptr<qn::kv::LocalStore> cache_store = std::make_shared<qn::kv::LocalStore>(true, [this] { return t; });
  // Uses cache_store, so it has to stay declared after it: members are initialised in the order of
  // their declaration.
  RedisService redis{std::make_shared<qn::kv::LocalStore>(true), cache_store, std::make_shared<qn::kv::LocalStore>(false)};
  // Both values differ from the defaults of 600 and 300, so a lifetime read from the store tells
  // which setting was used.
  qn::config::Config cfg = config_with({{"CACHE_TTL_DASHBOARD_STATS", "60"}, {"CACHE_DEFAULT_TIMEOUT", "120"}});
};

TEST_F(CacheFunctions, WithCacheRunsTheLoaderOnlyOnAMissAndUsesTheDomainsLifetime) {
  int runs = 0;
  auto loader = [&] {
    ++runs;
    return json{{"total_patients", 12}};
  };
  EXPECT_EQ(cache::with_cache(redis, cfg, "dashboard_stats", {"4", "2024-06"}, loader), (json{{"total_patients", 12}}));
  // The key is the prefix and its parts joined by ":", and the lifetime is that of the domain
  // named by the prefix.
  EXPECT_EQ(cache_store->ttl("dashboard_stats:4:2024-06"), 60);
  EXPECT_EQ(cache::with_cache(redis, cfg, "dashboard_stats", {"4", "2024-06"}, loader), (json{{"total_patients", 12}}));
  // The second call was answered from the store without running the loader.
  EXPECT_EQ(runs, 1);
  // Stored at 10 for 60 seconds, the entry is already gone at exactly 70.
  t += 60;  // lifetime over: computed again
  cache::with_cache(redis, cfg, "dashboard_stats", {"4", "2024-06"}, loader);
  EXPECT_EQ(runs, 2);

  // A domain other than the prefix, an explicit lifetime, and the default.
  cache::with_cache(redis, cfg, "tableau", {"4"}, loader, std::nullopt, "dashboard_stats");
  // The prefix still names the key, while the last argument only chooses whose lifetime applies:
  // 60 and not the default of 120.
  EXPECT_EQ(cache_store->ttl("tableau:4"), 60);
  cache::with_cache(redis, cfg, "tableau", {"5"}, loader, 15);
  // A lifetime given by the caller comes before the settings.
  EXPECT_EQ(cache_store->ttl("tableau:5"), 15);
  cache::with_cache(redis, cfg, "tableau", {"6"}, loader);
  EXPECT_EQ(cache_store->ttl("tableau:6"), 120);

  // A loader answering nothing is asked again next time.
  int empty_runs = 0;
  // A null result is handed back but not stored, so the same key misses again and the loader runs
  // a second time.
  auto nothing = [&] {
    ++empty_runs;
    return json(nullptr);
  };
  EXPECT_TRUE(cache::with_cache(redis, cfg, "vide", {}, nothing).is_null());
  cache::with_cache(redis, cfg, "vide", {}, nothing);
  EXPECT_EQ(empty_runs, 2);
}

TEST_F(CacheFunctions, StoredDataReadBackAndPatternDrops) {
  EXPECT_TRUE(cache::cached_json(redis, cfg, "dashboard_stats", {"4", "2024-06"}, json{{"a", 1}}));
  EXPECT_EQ(cache_store->ttl("dashboard_stats:4:2024-06"), 60);
  EXPECT_EQ(cache::get_cached(redis, "dashboard_stats", {"4", "2024-06"}), (json{{"a", 1}}));
  // A miss is nullopt, which keeps it apart from any stored JSON value.
  EXPECT_EQ(cache::get_cached(redis, "dashboard_stats", {"4", "2024-07"}), std::nullopt);
  // With a lifetime of 0 nothing is stored, and the answer is false.
  EXPECT_FALSE(cache::cached_json(redis, cfg, "x", {}, json(1), 0));
  // Named parts come after the positional ones, sorted by name, so the order they are written in
  // does not change the key. An empty part keeps its place between two colons, or different
  // argument lists could share one key.
  EXPECT_EQ(cache::cache_key("dashboard_stats", {"4", "", "2024-06"}, {{"z", "1"}, {"u", "12"}}),
            "dashboard_stats:4::2024-06:u:12:z:1");

  cache::cached_json(redis, cfg, "dashboard_stats", {"4", "2024-07"}, json(1));
  cache::cached_json(redis, cfg, "dashboard_stats", {"44", "2024-06"}, json(1));
  cache::cached_json(redis, cfg, "dashboard_stats", {"5", "2024-06"}, json(1));
  // The answer is the number of entries dropped. With a month only that entry goes; without one,
  // everything left for 4 goes, which is 2024-06. The entries of 44 must survive, so the id is
  // matched as a whole part and not as the start of one.
  EXPECT_EQ(cache::invalidate_by_pattern(redis, "dashboard_stats", 4, "2024-07"), 1);
  EXPECT_EQ(cache::invalidate_by_pattern(redis, "dashboard_stats", 4), 1);
  EXPECT_EQ(cache::invalidate_by_pattern(redis, "dashboard_stats", 4, ""), 0);
  // Sorted before comparing, so the test does not depend on the order in which the store lists its
  // keys.
  auto left = cache_store->keys("*");
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"dashboard_stats:44:2024-06", "dashboard_stats:5:2024-06"}));
}

struct PagesCase {
  const char* name;
  std::int64_t total;
  int per_page;
  int page;
  std::vector<std::optional<std::int64_t>> expected;
};

class IterPages : public ::testing::TestWithParam<PagesCase> {};

TEST_P(IterPages, ShowsEdgesAndCurrentWithGaps) {
  const auto& p = GetParam();
  // The constructor takes page, per_page and total, the reverse of the order in PagesCase; all
  // three are integers, so the compiler would not notice a swap.
  qn::utils::Pagination pagination(p.page, p.per_page, p.total);
  EXPECT_EQ(pagination.iter_pages(), p.expected);
}

// Marks, in the expected lists, the place where page numbers are left out.
constexpr std::nullopt_t gap = std::nullopt;

// Shown are the first two pages, the last two, and from two before the current page to four after
// it: page 10 of 20 gives 8 to 14. Ranges that touch leave no gap, as with page 5 of 10, where 3
// to 9 meets both edges. On page 6 of 11 only page 3 is skipped, and it still becomes a gap. With
// the huge total the list stays at 13 entries.
INSTANTIATE_TEST_SUITE_P(
    Numbers, IterPages,
    ::testing::Values(PagesCase{"MiddleOfTwenty", 400, 20, 10, {1, 2, gap, 8, 9, 10, 11, 12, 13, 14, gap, 19, 20}},
                      PagesCase{"ThreePagesNoGap", 41, 20, 1, {1, 2, 3}},
                      PagesCase{"NothingAtAll", 0, 20, 1, {}},
                      PagesCase{"FirstOfTwenty", 400, 20, 1, {1, 2, 3, 4, 5, gap, 19, 20}},
                      PagesCase{"LastOfTwenty", 400, 20, 20, {1, 2, gap, 18, 19, 20}},
                      PagesCase{"RangesTouchWithoutGap", 200, 20, 5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
                      PagesCase{"OneNumberSkipped", 220, 20, 6, {1, 2, gap, 4, 5, 6, 7, 8, 9, 10, 11}},
                      PagesCase{"HugeTotalStaysShort", 2'000'000'000'000, 1, 1'000,
                                {1, 2, gap, 998, 999, 1000, 1001, 1002, 1003, 1004, gap, 1'999'999'999'999,
                                 2'000'000'000'000}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Pagination, CountsPagesAndNeighbours) {
  struct Row {
    std::int64_t total;
    int per_page;
    int page;
    std::int64_t pages;
    std::optional<int> prev, next;
  };
  // Pages are rounded up: 21 rows by 20 make 2 and 41 make 3. No rows give 0 pages, and so does a
  // per_page of 0, which must not reach a division. The neighbours are empty at either end.
  for (const auto& r : std::vector<Row>{{0, 20, 1, 0, {}, {}},
                                        {20, 20, 1, 1, {}, {}},
                                        {21, 20, 1, 2, {}, 2},
                                        {41, 20, 3, 3, 2, {}},
                                        {41, 20, 2, 3, 1, 3},
                                        {5, 0, 1, 0, {}, {}}}) {
    SCOPED_TRACE(::testing::Message() << r.total << " by " << r.per_page << ", page " << r.page);
    qn::utils::Pagination p(r.page, r.per_page, r.total);
    EXPECT_EQ(p.pages(), r.pages);
    EXPECT_EQ(p.prev_num(), r.prev);
    EXPECT_EQ(p.next_num(), r.next);
    // The two flags must agree with the optional numbers, since templates are given both.
    EXPECT_EQ(p.has_prev(), r.prev.has_value());
    EXPECT_EQ(p.has_next(), r.next.has_value());
  }
}

TEST(CachedPagination, WrapsMappingsAndGivesTemplatesOnePlainObject) {
  // The second item is deliberately not an object: mappings are wrapped as patients, and any other
  // value passes through as it is.
  const json cached = json::parse(R"({"items": [{"id": 7, "nom": "Durand", "prenom": "Léa",
      "date_naissance": "2015-03-09", "age": 9}, 42], "total": 21})");
  CachedPagination p(cached["items"], 2, 20, cached["total"].get<std::int64_t>());
  ASSERT_EQ(p.items().size(), 2u);
  // Fatal on failure, because std::get on the other alternative would throw.
  ASSERT_TRUE(std::holds_alternative<PatientWrapper>(p.items()[0]));
  EXPECT_EQ(std::get<PatientWrapper>(p.items()[0])["nom"], "Durand");
  EXPECT_EQ(std::get<ordered_json>(p.items()[1]), 42);
  // Compared without key order: a page read back from the cache has its keys sorted.
  EXPECT_EQ(json::parse(p.to_json().dump()), json::parse(R"({
      "items": [{"id": 7, "nom": "Durand", "prenom": "Léa", "date_naissance": "2015-03-09", "age": 9,
                 "display": {"full_name": "Durand Léa", "date_naissance": "09/03/2015", "age": 9, "contact_info": ""}},
                42],
      "page": 2, "per_page": 20, "total": 21, "pages": 2, "has_prev": true, "has_next": false,
      "prev_num": 1, "next_num": null, "iter_pages": [1, 2]})"));
}

// Any list's items go through unchanged, in front of the page numbers.
TEST(Pagination, GivesTemplatesItemsAndNumbers) {
  // Comparing the dumped text also checks the order of the keys: "b" stays before "a", as in the
  // input. Five rows by two make three pages.
  const qn::utils::Pagination p(1, 2, 5);
  EXPECT_EQ(p.to_json(ordered_json::parse(R"([{"b": 1, "a": 2}, "x"])")).dump(),
            R"({"items":[{"b":1,"a":2},"x"],"page":1,"per_page":2,"total":5,"pages":3,"has_prev":false,)"
            R"("has_next":true,"prev_num":null,"next_num":2,"iter_pages":[1,2,3]})");
}

struct WrapperCase {
  const char* name;
  const char* mapping;
  std::string full_name;
  std::string date;
  std::int64_t age;
  std::string contact;
};

class PatientWrapperFields : public ::testing::TestWithParam<WrapperCase> {};

TEST_P(PatientWrapperFields, ReadsOrFallsBack) {
  const auto& p = GetParam();
  PatientWrapper w(ordered_json::parse(p.mapping));
  EXPECT_EQ(w.get_full_name(), p.full_name);
  EXPECT_EQ(w.format_date_naissance(), p.date);
  EXPECT_EQ(w.get_age(), p.age);
  EXPECT_EQ(w.get_contact_info(), p.contact);
}

// A given full_name wins over the parts, which are joined as nom then prenom; with neither, only
// the joining space is left. An absent, null or empty date gives "N/A". A valid ISO date, with or
// without a time, is shown day first, and text that is no real date, such as 2015-02-30, comes
// back unchanged. The age must be a number: null and the string "9" both give 0.
INSTANTIATE_TEST_SUITE_P(
    Entries, PatientWrapperFields,
    ::testing::Values(
        WrapperCase{"FullNameGiven", R"({"full_name": "Léa Durand", "nom": "X", "age": 9, "contact_info": "06"})",
                    "Léa Durand", "N/A", 9, "06"},
        WrapperCase{"NameFromParts", R"({"nom": "Durand", "prenom": "Léa", "date_naissance": "2015-03-09"})",
                    "Durand Léa", "09/03/2015", 0, ""},
        WrapperCase{"IsoDateTime", R"({"date_naissance": "2015-03-09T00:00:00"})", " ", "09/03/2015", 0, ""},
        WrapperCase{"UnknownText", R"({"date_naissance": "inconnue"})", " ", "inconnue", 0, ""},
        WrapperCase{"DayThatDoesNotExist", R"({"date_naissance": "2015-02-30"})", " ", "2015-02-30", 0, ""},
        WrapperCase{"EmptyDate", R"({"date_naissance": "", "age": null})", " ", "N/A", 0, ""},
        WrapperCase{"NullDate", R"({"date_naissance": null, "age": "9"})", " ", "N/A", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
