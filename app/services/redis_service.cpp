/*
 * Keeps cached pages, counters, notifications, locks, jobs, sessions and short-lived tokens in
 * three key-value stores: a main one, a cache and a queue. Most operations build a key with a
 * small helper, then run the store call through `attempt`, which turns a failure into an empty
 * answer, so callers must read false, 0 or nothing as "absent or failed". The second half makes
 * cached reads stale by moving version values: a watched write changes a version kept in the
 * store, and an entry recorded under another version is no longer served. The planning reads add
 * an in-process map on top, guarded by one mutex, which asks the store only for the current
 * version. A service must be passed to `watch` before planning writes can move its versions.
 */
#include "app/services/redis_service.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/auth_user.hpp"
#include "app/options.hpp"
#include "app/services/cached_reads.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/loaded_user.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/statement_hook.hpp"
#include "framework/sql/unseen_columns.hpp"
#include "framework/text/number.hpp"
#include "framework/text/utf8.hpp"

namespace qn::services {

namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// The per-user list is cut to indexes 0 to 99 after each push, so the hundred newest notifications
// survive.
constexpr int kNotificationsKept = 100;
// Priorities run from 0, served first, to 3. These are the queues that dequeue_job polls and
// get_job_stats counts, so a job must carry a priority in that range to be seen by either.
constexpr int kPriorities = 4;
// process_delayed_jobs looks at the current minute and the 59 before it; it must run at least once
// an hour or a due bucket falls out of its reach.
constexpr int kDelayedBucketsScanned = 60;
// Seconds a bucket outlives its due time. It matches the sixty minutes scanned, so a bucket does
// not expire while the scan can still find it.
constexpr int kDelayedBucketGrace = 3600;
constexpr int kCounterDaysKept = 7;
const std::array<const char*, 8> kDailyCounters = {"rdv_created",     "rdv_cancelled", "patients_created",
                                                   "bilans_created",  "seances_created", "emails_sent",
                                                   "logins",          "exports"};

// Runs `f`; a failure of the store (or of decoding what it holds) is logged once and answered `empty`.
template <class T, class F>
T attempt(const char* operation, std::string_view key, T empty, F&& f) noexcept {
  // The function is noexcept, so an exception that is not a std::exception would end the process
  // rather than reach the caller. Work that may throw, such as dumping JSON, belongs inside `f`;
  // arguments built at the call are outside this protection.
  try {
    return f();
  } catch (const std::exception& e) {
    // The logger can throw too, and an exception leaving this handler would terminate the process;
    // the answer matters more than the log line.
    try {
      QN_LOG_ERROR("Erreur Redis {} [{}]: {}", operation, key, e.what());
    } catch (...) {
    }
    return empty;
  }
}

// The wall-clock reading of `tp` on the practice's clock (utils::local_reading), as a zone-less local time.
LocalTime to_local(std::chrono::system_clock::time_point tp) {
  using namespace std::chrono;
  // The clock conversion works on whole seconds, so the fraction is set aside and added back after
  // it. `floor` rather than a truncating cast keeps that fraction non-negative even before 1970.
  // With a clock two hours ahead, 10:00:00.25 becomes 12:00:00 plus 250000 microseconds.
  const auto whole = floor<seconds>(tp);
  const sys_seconds wall = utils::local_reading(whole);
  return local_seconds{wall.time_since_epoch()} + duration_cast<microseconds>(tp - whole);
}

// Calendar and clock fields as plain integers, ready for snprintf; `micros` is the part below one
// second, 0 to 999999.
struct Parts {
  int year, month, day, hour, minute, second;
  long micros;
};

Parts split(LocalTime t) {
  using namespace std::chrono;
  // Flooring to the day first leaves a remainder between 0 and 24 hours, which hh_mm_ss can then
  // cut into hours, minutes, seconds and microseconds.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{t - day};
  return {static_cast<int>(ymd.year()),       static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
          static_cast<long>(hms.subseconds().count())};
}

// Gives text such as "2024-03-05T09:07:02.000450": always six fraction digits, and no zone offset,
// because the reading is already local.
std::string iso(LocalTime t) {
  const Parts p = split(t);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ld", p.year, p.month, p.day, p.hour, p.minute,
                p.second, p.micros);
  return buf;
}

// The day alone, such as "2024-03-05"; the zero padding matters because this text is part of the
// daily counter keys and must match exactly.
std::string date_text(LocalTime t) {
  const Parts p = split(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", p.year, p.month, p.day);
  return buf;
}

// The delayed-job bucket of a local minute: "delayed_jobs:YYYY-MM-DD:HH:MM".
std::string bucket_key(LocalTime t) {
  const Parts p = split(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "delayed_jobs:%04d-%02d-%02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute);
  return buf;
}

// The key builders below are shared by writers and readers of the same data; changing one format
// strands what is already stored under the old one.
std::string queue_key(std::int64_t priority) { return "jobs_queue:priority_" + std::to_string(priority); }
std::string counter_key(const std::string& name, std::int64_t cabinet_id) {
  return "counter:" + std::to_string(cabinet_id) + ":" + name;
}
std::string notifications_key(std::int64_t cabinet_id, std::int64_t user_id) {
  return "user_notifications:" + std::to_string(cabinet_id) + ":" + std::to_string(user_id);
}
std::string channel_key(std::int64_t cabinet_id, const std::string& channel) {
  return "notifications:" + std::to_string(cabinet_id) + ":" + channel;
}
std::string session_key(const std::string& id) { return "user_session:" + id; }
std::string token_key(const std::string& token) { return "temp_token:" + token; }
std::string lock_key(const std::string& name) { return "lock:" + name; }

// A missing counter counts as 0, but a text that is not an integer throws, which makes the
// surrounding operation answer its empty value instead of a wrong number.
std::int64_t counter_value(const std::optional<std::string>& v) {
  if (!v) return 0;
  auto n = text::parse_int64(*v);
  if (!n) throw kv::KvError("counter value is not an integer");
  return *n;
}

// Used where the command must answer an integer; a reply of another kind is treated as a store
// failure.
std::int64_t as_int(const kv::Reply& r) {
  if (const auto* n = std::get_if<std::int64_t>(&r)) return *n;
  throw kv::KvError("unexpected reply");
}

// Unlike as_int this does not throw: a nil reply is the ordinary answer for a missing key, and
// becomes nothing.
std::optional<std::string> as_text(const kv::Reply& r) {
  if (const auto* s = std::get_if<std::string>(&r)) return *s;
  return std::nullopt;
}

// A stored JSON text read through the bounded reader (depth, width, UTF-8): what the store holds was written
// by any process with access to it. A text it refuses throws, and the caller's operation answers as empty.
template <typename J>
J stored_json(std::string_view text) {
  J v;
  if (const auto why = http::parse_json_text(text, v); why != http::JsonText::ok)
    throw std::runtime_error(std::string("valeur stockée illisible: ") + http::json_refusal_text(why));
  return v;
}

// JSON text of a stored value; JSON null (and an empty text) answer nothing.
std::optional<json> decode(const std::optional<std::string>& text) {
  // An absent key, an empty text and a stored JSON null all look the same to the caller, so null
  // cannot be used as a meaningful stored value.
  if (!text || text->empty()) return std::nullopt;
  json v = stored_json<json>(*text);
  if (v.is_null()) return std::nullopt;
  return v;
}

// Gives the key segment for an optional id, so "no filter" has its own word and cannot share a key
// with a numbered one.
std::string opt_id(std::optional<std::int64_t> id, const char* none) {
  return id ? std::to_string(*id) : std::string(none);
}

// Hands the store back after a successful PING so the check can sit inside a constructor argument.
// A false answer becomes an exception, giving init_app one failure path for both kinds of trouble.
std::shared_ptr<kv::Store> pinged(std::shared_ptr<kv::Store> store) {
  if (!store->ping()) throw kv::KvConnectionError("Redis did not answer PING");
  return store;
}

}  // namespace

RedisService::RedisService(std::shared_ptr<kv::Store> client, std::shared_ptr<kv::Store> cache,
                           std::shared_ptr<kv::Store> queue, RedisServiceOptions options)
    : client_(std::move(client)), cache_(std::move(cache)), queue_(std::move(queue)), options_(std::move(options)) {
  // Tests can supply their own clock; without one the system clock is used, so later code calls
  // `options_.clock` without checking it.
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
}

// Builds the service from the configuration. A null `main_store` means one is created here; a
// given one is shared with the caller. Unlike the operations below, a failure to start is thrown
// and not turned into an empty answer.
std::shared_ptr<RedisService> RedisService::init_app(const config::Config& c, std::shared_ptr<kv::Store> main_store) {
  RedisServiceOptions options;
  options.user_session_ttl = c.user_session_ttl_seconds;
  // The same rule as the application's main store: in the process unless sessions live in Redis.
  if (c.local_runtime || c.session_type == "memory") {
    // The three roles get separate in-process stores, so flushing the cache cannot remove sessions
    // or jobs, and nothing needs a ping.
    if (!main_store) main_store = std::make_shared<kv::LocalStore>(true);
    auto service = std::make_shared<RedisService>(std::move(main_store), std::make_shared<kv::LocalStore>(true),
                                                  std::make_shared<kv::LocalStore>(false), std::move(options));
    QN_LOG_INFO("Redis initialisé avec succès");
    return service;
  }
  // All three connections must answer before a service exists; one silent store is enough to make
  // the start fail.
  try {
    // `options::` here names the namespace although a local variable has the same name: lookup
    // before `::` ignores variables.
    if (!main_store) main_store = std::make_shared<kv::RedisStore>(options::session_redis(c));
    auto service = std::make_shared<RedisService>(pinged(std::move(main_store)),
                                                  pinged(std::make_shared<kv::RedisStore>(options::cache_redis(c))),
                                                  pinged(std::make_shared<kv::RedisStore>(options::queue_redis(c))),
                                                  std::move(options));
    QN_LOG_INFO("Redis initialisé avec succès");
    return service;
  } catch (const std::exception& e) {
    // Logged here for the message, then rethrown so that the caller decides whether the
    // application can go on.
    QN_LOG_ERROR("Erreur d'initialisation Redis: {}", e.what());
    throw;
  }
}

std::string RedisService::now_iso() const { return iso(to_local(options_.clock())); }

// Joins with colons in a fixed order: prefix, positional parts, then name and value pairs. The map
// iterates sorted by name, so the same named values give the same key whatever order they were
// inserted in. An empty part still leaves its separator: "patients_list:3::active:1:20".
std::string RedisService::get_cache_key(std::string_view prefix, const std::vector<std::string>& parts,
                                        const std::map<std::string, std::string>& named) {
  std::string key(prefix);
  for (const auto& p : parts) key += ":" + p;
  for (const auto& [name, value] : named) key += ":" + name + ":" + value;
  return key;
}

// The dump runs inside the lambda because nlohmann throws on text that is not valid UTF-8; such a
// value is then logged and answered false like a store failure.
bool RedisService::set_cache(const std::string& key, const json& value, int ttl) {
  return attempt("set_cache", key, false, [&] { return cache_->setex(key, ttl, value.dump()); });
}

std::optional<json> RedisService::get_cache(const std::string& key) {
  return attempt("get_cache", key, std::optional<json>{}, [&] { return decode(cache_->get(key)); });
}

// Stores the text as given, without parsing it, so the caller is responsible for its form. It logs
// under the same operation name as set_cache.
bool RedisService::set_cache_text(const std::string& key, const std::string& json_text, int ttl) {
  return attempt("set_cache", key, false, [&] { return cache_->setex(key, ttl, json_text); });
}

std::optional<std::string> RedisService::get_cache_text(const std::string& key) {
  return attempt("get_cache", key, std::optional<std::string>{}, [&]() -> std::optional<std::string> {
    auto text = cache_->get(key);
    // Follows the same rule as `decode`, so text and JSON readers agree on what a miss is.
    if (!text || text->empty() || *text == "null") return std::nullopt;
    return text;
  });
}

// Reads many keys in one round trip, and the answer has one slot per key in the same order. A
// failure gives a vector of the same length with empty slots, so callers may index it without
// checking.
std::vector<std::optional<std::string>> get_cache_texts(RedisService& cache, const std::vector<std::string>& keys) {
  using Texts = std::vector<std::optional<std::string>>;
  if (keys.empty()) return {};
  return attempt("get_cache", keys.front(), Texts(keys.size()), [&] {
    auto pipe = cache.redis_cache().pipeline(false);
    for (const auto& key : keys) pipe->get(key);
    const auto replies = pipe->execute();
    Texts out(keys.size());
    // Bounded by both sizes, so a short answer from the store leaves the remaining slots empty
    // instead of reading past its end.
    for (std::size_t i = 0; i < keys.size() && i < replies.size(); ++i)
      if (const auto* text = std::get_if<std::string>(&replies[i]); text && !text->empty() && *text != "null")
        out[i] = *text;
    return out;
  });
}

// Answers how many keys were removed; 0 means either no match or a failure.
std::int64_t RedisService::delete_cache(const std::string& pattern) {
  return attempt("delete_cache", pattern, std::int64_t{0}, [&]() -> std::int64_t {
    // A pattern without wildcards names one key: deleted as such, without walking the store's keys.
    if (pattern.find_first_of("*?[\\") == std::string::npos) return cache_->del({pattern});
    const auto keys = cache_->keys(pattern);
    // DEL without a key is an error in Redis, so an empty match is answered here without a call.
    return keys.empty() ? 0 : cache_->del(keys);
  });
}

// Answers the cached value or computes, stores and returns it. `fn` runs outside `attempt`, so its
// exceptions reach the caller and nothing is stored. A failed write still returns the result.
// Since a stored null reads as a miss, an `fn` that answers null runs again on each call. Two
// callers missing at once both run it.
json RedisService::cached_call(const std::string& key, int ttl, const std::function<json()>& fn) {
  if (auto hit = get_cache(key)) return std::move(*hit);
  json result = fn();
  set_cache(key, result, ttl);
  return result;
}

namespace {

// The practice comes first so that one pattern can drop its lists. Practice 3, search "dup",
// status "active", page 2 of 20 and viewer 7 give "patients_list:3:dup:active:2:20:viewer:7".
std::string patients_key(const PatientsListKey& k) {
  return RedisService::get_cache_key("patients_list",
                                     {std::to_string(k.cabinet_id), k.search, k.status, std::to_string(k.page),
                                      std::to_string(k.per_page)},
                                     {{"viewer", std::to_string(k.viewer_user_id)}});
}
// The practitioner comes right after the practice, which lets invalidate_rdv_cache narrow its
// pattern to one of them.
std::string rdv_key(std::int64_t cabinet_id, std::int64_t orthoptiste_id, const std::string& start,
                    const std::string& end) {
  return RedisService::get_cache_key("rdv_calendar",
                                     {std::to_string(cabinet_id), std::to_string(orthoptiste_id), start, end});
}
// Without a practitioner the last segment is "all", as in
// "stats_comptabilite:3:2024-01-01:2024-01-31:all".
std::string stats_key(std::int64_t cabinet_id, const std::string& start, const std::string& end,
                      std::optional<std::int64_t> orthoptiste_id) {
  return RedisService::get_cache_key("stats_comptabilite",
                                     {std::to_string(cabinet_id), start, end, opt_id(orthoptiste_id, "all")});
}
// Puts the patient, or "all", before the paging so that a prefix pattern covers the pages of one
// patient.
std::string bilans_key(std::int64_t cabinet_id, std::optional<std::int64_t> patient_id, int page, int per_page) {
  return RedisService::get_cache_key("bilans_list", {std::to_string(cabinet_id), opt_id(patient_id, "all"),
                                                     std::to_string(page), std::to_string(per_page)});
}

}  // namespace

std::optional<json> RedisService::cache_patients_list(const PatientsListKey& key) {
  return get_cache(patients_key(key));
}
bool RedisService::set_cache_patients_list(const PatientsListKey& key, const json& data, int ttl) {
  return set_cache(patients_key(key), data, ttl);
}
// The rows sit beside the page's items under the same key with "rows" where a search text would be:
// both family patterns (the practice's, and the practice's for one viewer) drop them.
// The rows are kept as the total, a line break, then the drawn HTML as is: read at every warm list page,
// they were a JSON string whose parsing, a character at a time, took a sixth of the page's processor time.
std::optional<RedisService::PatientRows> RedisService::cache_patients_list_rows(const PatientsListKey& key) {
  PatientsListKey rows_key = key;
  rows_key.search = "rows";
  auto stored = get_cache_text(patients_key(rows_key));
  if (!stored) return std::nullopt;
  // For "42\n<tr>" the break is at index 2: the total is 42, and the first three characters are
  // erased to leave the HTML. Later line breaks belong to the HTML, hence the search for the first
  // one.
  const auto line_end = stored->find('\n');
  if (line_end == std::string::npos) return std::nullopt;
  const auto total = text::parse_int64(std::string_view(*stored).substr(0, line_end));
  // A malformed or negative header is treated as a miss, so the caller draws the rows again
  // instead of showing a wrong total.
  if (!total || *total < 0) return std::nullopt;
  // Erasing in place and then moving reuses the string that was read rather than copying a whole
  // page of HTML.
  stored->erase(0, line_end + 1);
  return PatientRows{*total, std::move(*stored)};
}

bool RedisService::set_cache_patients_list_rows(const PatientsListKey& key, const PatientRows& rows, int ttl) {
  if (rows.total < 0 || !text::is_utf8(rows.rows)) return false;  // not kept: the page is drawn again next time
  PatientsListKey rows_key = key;
  rows_key.search = "rows";
  return set_cache_text(patients_key(rows_key), std::to_string(rows.total) + "\n" + rows.rows, ttl);
}

// The colon before the star keeps practice 1 from also clearing practices 10 or 12.
std::int64_t RedisService::invalidate_patients_cache(std::int64_t cabinet_id) {
  return delete_cache("patients_list:" + std::to_string(cabinet_id) + ":*");
}

std::optional<json> RedisService::cache_rdv_calendar(std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                                     const std::string& start, const std::string& end) {
  return get_cache(rdv_key(cabinet_id, orthoptiste_id, start, end));
}
bool RedisService::set_cache_rdv_calendar(std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                          const std::string& start, const std::string& end, const json& events,
                                          int ttl) {
  return set_cache(rdv_key(cabinet_id, orthoptiste_id, start, end), events, ttl);
}
std::int64_t RedisService::invalidate_rdv_cache(std::int64_t cabinet_id, std::optional<std::int64_t> orthoptiste_id) {
  std::string pattern = "rdv_calendar:" + std::to_string(cabinet_id) + ":";
  // An id of 0 is treated like no id and clears the whole practice. Practitioner 7 in practice 3
  // gives "rdv_calendar:3:7:*"; without one it is "rdv_calendar:3:*".
  if (orthoptiste_id && *orthoptiste_id != 0) pattern += std::to_string(*orthoptiste_id) + ":";
  return delete_cache(pattern + "*");
}

std::optional<json> RedisService::cache_stats_comptabilite(std::int64_t cabinet_id, const std::string& start,
                                                           const std::string& end,
                                                           std::optional<std::int64_t> orthoptiste_id) {
  return get_cache(stats_key(cabinet_id, start, end, orthoptiste_id));
}
bool RedisService::set_cache_stats_comptabilite(std::int64_t cabinet_id, const std::string& start,
                                                const std::string& end, std::optional<std::int64_t> orthoptiste_id,
                                                const json& data, int ttl) {
  return set_cache(stats_key(cabinet_id, start, end, orthoptiste_id), data, ttl);
}
// Clears the figures for each period and practitioner of the practice at once, since the pattern
// stops after the practice.
std::int64_t RedisService::invalidate_stats_comptabilite(std::int64_t cabinet_id) {
  return delete_cache("stats_comptabilite:" + std::to_string(cabinet_id) + ":*");
}

std::optional<json> RedisService::cache_bilans_list(std::int64_t cabinet_id, std::optional<std::int64_t> patient_id,
                                                    int page, int per_page) {
  return get_cache(bilans_key(cabinet_id, patient_id, page, per_page));
}
bool RedisService::set_cache_bilans_list(std::int64_t cabinet_id, std::optional<std::int64_t> patient_id, int page,
                                         int per_page, const json& data, int ttl) {
  return set_cache(bilans_key(cabinet_id, patient_id, page, per_page), data, ttl);
}
std::int64_t RedisService::invalidate_bilans_cache(std::int64_t cabinet_id, std::optional<std::int64_t> patient_id) {
  std::string pattern = "bilans_list:" + std::to_string(cabinet_id) + ":";
  // Only an absent id widens the pattern to the practice here; 0 is taken as a number like
  // another, unlike in invalidate_rdv_cache.
  if (patient_id) pattern += std::to_string(*patient_id) + ":";
  return delete_cache(pattern + "*");
}

// Answers the new value, or 0 on failure; RedisCounters relies on that 0 to detect a store that
// did not answer. The expiry is set again at each call, so a counter lives `expiry` seconds after
// its latest increment, not its first.
std::int64_t RedisService::increment_counter(const std::string& name, std::int64_t cabinet_id, int expiry) {
  const std::string key = counter_key(name, cabinet_id);
  return attempt("increment_counter", key, std::int64_t{0}, [&] {
    auto replies = client_->pipeline(true)->incr(key).expire(key, expiry).execute();
    // Replies come in the order of the commands: index 0 is the INCR result, index 1 the outcome
    // of EXPIRE, which is not looked at.
    return as_int(replies.at(0));
  });
}

// Answers 0 for a counter that was never incremented, has expired or could not be read.
std::int64_t RedisService::get_counter(const std::string& name, std::int64_t cabinet_id) {
  const std::string key = counter_key(name, cabinet_id);
  return attempt("get_counter", key, std::int64_t{0}, [&] { return counter_value(client_->get(key)); });
}

// True only when a counter was there to delete; resetting an absent one answers false, as a
// failure does.
bool RedisService::reset_counter(const std::string& name, std::int64_t cabinet_id) {
  const std::string key = counter_key(name, cabinet_id);
  return attempt("reset_counter", key, false, [&] { return client_->del(key) > 0; });
}

// Reads the fixed set of daily counters for one day, today on the practice's clock by default, in
// the order of kDailyCounters. Whoever increments them must put the date in the name:
// "logins:2024-03-05" for practice 3 is stored as "counter:3:logins:2024-03-05".
std::vector<std::pair<std::string, std::int64_t>> RedisService::get_daily_stats(
    std::int64_t cabinet_id, const std::optional<std::string>& day) {
  const std::string date = day.value_or(date_text(to_local(options_.clock())));
  // Doubles as the failure answer and the template of the result, so callers get the same names in
  // the same order either way.
  std::vector<std::pair<std::string, std::int64_t>> zeros;
  for (const char* name : kDailyCounters) zeros.emplace_back(name, 0);
  return attempt("get_daily_stats", "counter:" + std::to_string(cabinet_id) + ":*:" + date, zeros, [&] {
    auto pipe = client_->pipeline(false);
    for (const char* name : kDailyCounters) pipe->get(counter_key(std::string(name) + ":" + date, cabinet_id));
    const auto replies = pipe->execute();
    auto out = zeros;
    // An absent counter gives 0, but one unreadable value throws and turns the whole day into
    // zeros.
    for (std::size_t i = 0; i < out.size(); ++i) out[i].second = counter_value(as_text(replies.at(i)));
    return out;
  });
}

// True means the message was handed to the store, not that somebody received it: publishing keeps
// nothing for those who subscribe later.
bool RedisService::publish_notification(std::int64_t cabinet_id, const std::string& channel, const json& message) {
  const std::string key = channel_key(cabinet_id, channel);
  return attempt("publish_notification", key, false, [&] {
    ordered_json payload = {{"timestamp", now_iso()}, {"data", message}};
    client_->publish(key, payload.dump());
    return true;
  });
}

// The caller owns the subscription. A null pointer means the store failed, so it must be checked
// before use.
std::unique_ptr<kv::Subscription> RedisService::subscribe_notifications(std::int64_t cabinet_id,
                                                                        const std::vector<std::string>& channels) {
  std::vector<std::string> keys;
  for (const auto& c : channels) keys.push_back(channel_key(cabinet_id, c));
  return attempt("subscribe_notifications", "notifications:" + std::to_string(cabinet_id),
                 std::unique_ptr<kv::Subscription>{}, [&] {
                   auto sub = client_->pubsub();
                   sub->subscribe(keys);
                   return sub;
                 });
}

// Keeps a notification in the user's list, then announces it live. The list is what counts: the
// answer is true once the record is stored, even if nobody hears the announcement.
bool RedisService::add_notification_to_queue(std::int64_t cabinet_id, std::int64_t user_id, const std::string& type,
                                             const std::string& message, std::optional<std::int64_t> related_id) {
  const std::string key = notifications_key(cabinet_id, user_id);
  ordered_json record = {{"cabinet_id", cabinet_id},
                         {"user_id", user_id},
                         {"type", type},
                         {"message", message},
                         {"related_id", related_id ? ordered_json(*related_id) : ordered_json(nullptr)},
                         {"timestamp", now_iso()},
                         {"read", false}};
  const bool pushed = attempt("add_notification_to_queue", key, false, [&] {
    // Pushing at the head before trimming puts the newest at index 0 and makes the trim drop the
    // oldest: the 101st push removes the record that has slid to index 100.
    client_->pipeline(true)->lpush(key, {record.dump()}).ltrim(key, 0, kNotificationsKept - 1).execute();
    return true;
  });
  if (!pushed) return false;
  // The announcement goes to one channel for the practice, so it carries the user id for
  // subscribers to filter on. A failure here is logged and does not change the answer.
  publish_notification(cabinet_id, "user_notifications", json{{"user_id", user_id}, {"notification", record}});
  return true;
}

// Newest first. `limit` must be at least 1. One record that cannot be read makes the whole answer
// empty.
std::vector<json> RedisService::get_user_notifications(std::int64_t cabinet_id, std::int64_t user_id, int limit) {
  const std::string key = notifications_key(cabinet_id, user_id);
  return attempt("get_user_notifications", key, std::vector<json>{}, [&] {
    std::vector<json> out;
    // LRANGE includes its end index, hence the minus one: a limit of 20 asks for 0 to 19. A limit
    // of 0 would ask for 0 to -1, which in Redis is the whole list.
    for (const auto& text : client_->lrange(key, 0, static_cast<std::int64_t>(limit) - 1))
      out.push_back(stored_json<json>(text));
    return out;
  });
}

// `index` is the position in the newest-first list given by get_user_notifications; it is not a
// lasting identifier, as each new notification moves the older ones down by one.
bool RedisService::mark_notification_as_read(std::int64_t cabinet_id, std::int64_t user_id, std::int64_t index) {
  const std::string key = notifications_key(cabinet_id, user_id);
  return attempt("mark_notification_as_read", key, false, [&] {
    auto text = client_->lindex(key, index);
    if (!text) return false;
    // The ordered type keeps the fields in the order they were first written when the record is
    // dumped again.
    auto record = stored_json<ordered_json>(*text);
    record["read"] = true;
    return client_->lset(key, index, record.dump());
  });
}

// Tries once and returns at once; the last parameter is not used. The answer is a token that the
// holder must keep for release_lock, and nothing means either that the lock is held or that the
// store failed. The lock ends by itself after `ttl`, so the protected work has to finish within
// it.
std::optional<std::string> RedisService::acquire_lock(const std::string& name, int ttl, int /*wait*/) {
  const std::string key = lock_key(name);
  return attempt("acquire_lock", key, std::optional<std::string>{}, [&]() -> std::optional<std::string> {
    // Sixteen random bytes give 32 hexadecimal characters, unique to this holding of the lock.
    std::string token = crypto::hex_lower(crypto::random_bytes(16));
    // The last argument writes only when the key is absent, so testing for a holder and taking the
    // lock are one step in the store.
    if (!client_->set(key, token, ttl, true)) return std::nullopt;
    return token;
  });
}

// Deletes the lock only if it still holds this token. If the holder outlived its `ttl` and another
// took the lock, the other's lock stays and the answer is false.
bool RedisService::release_lock(const std::string& name, const std::string& token) {
  const std::string key = lock_key(name);
  return attempt("release_lock", key, false, [&] { return client_->del_if_equal(key, token); });
}

// Removes the lock whoever holds it, so a holder that is still working loses its exclusion without
// being told.
bool RedisService::force_release_lock(const std::string& name) {
  const std::string key = lock_key(name);
  return attempt("release_lock", key, false, [&] { return client_->del(key) > 0; });
}

// Without a delay the job goes straight to its priority queue; with one it waits in the bucket of
// its due minute until process_delayed_jobs moves it. True means the push was made.
bool RedisService::enqueue_job(const std::string& type, const json& data, int delay, int priority) {
  // Read once, so the id, the creation time and the due bucket of a job agree with each other.
  const auto now = options_.clock();
  // Seconds since the epoch with their fraction, from whole microseconds (a double would round them).
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Whole seconds and six padded digits: 1700000000000123 microseconds become "1700000000.000123",
  // so a job of type "email" gets the id "email_1700000000.000123". Without the padding the
  // fraction would read as ".123".
  char stamp[40];
  std::snprintf(stamp, sizeof stamp, "%lld.%06lld", static_cast<long long>(micros / 1000000),
                static_cast<long long>(micros % 1000000));
  ordered_json job = {{"id", type + "_" + stamp}, {"type", type},         {"data", data},
                      {"created_at", iso(to_local(now))}, {"priority", priority}, {"attempts", 0},
                      {"max_attempts", 3}};
  if (delay > 0) {
    // The due time is cut to its minute: a job queued at 10:15:40 with a delay of 90 is due at
    // 10:17:10 and waits in the 10:17 bucket, which is open from 10:17:00.
    const std::string bucket = bucket_key(to_local(now) + std::chrono::seconds(delay));
    return attempt("enqueue_job", bucket, false, [&] {
      // The life is counted from the push, but a later push for the same minute has a shorter
      // delay, so the bucket still expires about an hour after it is due.
      queue_->pipeline(true)->lpush(bucket, {job.dump()}).expire(bucket, delay + kDelayedBucketGrace).execute();
      return true;
    });
  }
  const std::string key = queue_key(priority);
  return attempt("enqueue_job", key, false, [&] {
    // Pushed at the head and popped at the tail by dequeue_job, so jobs of equal priority leave in
    // the order they came.
    queue_->lpush(key, {job.dump()});
    return true;
  });
}

// Takes the oldest job of the lowest-numbered queue that has one. The parameter is not used: each
// queue is waited on for `queue_pop_wait`, so a call that finds nothing lasts up to four of those
// waits.
std::optional<json> RedisService::dequeue_job(int /*wait*/) {
  return attempt("dequeue_job", "jobs_queue:priority_*", std::optional<json>{}, [&]() -> std::optional<json> {
    for (int p = 0; p < kPriorities; ++p) {
      if (auto popped = queue_->brpop(queue_key(p), options_.queue_pop_wait)) return stored_json<json>(popped->second);
    }
    return std::nullopt;
  });
}

// Moves the jobs whose minute has come into their priority queues and answers how many. It has to
// be called regularly, since dequeue_job does not look at the buckets.
std::int64_t RedisService::process_delayed_jobs() {
  return attempt("process_delayed_jobs", "delayed_jobs:*", std::int64_t{0}, [&] {
    // Read once for the whole scan, so the sixty minutes stay contiguous even if the minute turns
    // while jobs are moving.
    const LocalTime now = to_local(options_.clock());
    std::int64_t moved = 0;
    for (int i = 0; i < kDelayedBucketsScanned; ++i) {
      // Buckets are named by the local minute, so going back i minutes finds them by name without
      // listing keys. At 10:17 the scan covers 10:17 down to 09:18.
      const std::string bucket = bucket_key(now - std::chrono::minutes(i));
      // Popping from the tail and pushing at the head keeps the order in which the jobs were
      // queued.
      while (auto job = queue_->rpop(bucket)) {
        // A record that does not decode still goes to a queue rather than being dropped.
        std::int64_t priority = 0;
        json record;
        // A refused text may leave a partly filled value, so it is reset before the checks below
        // and the job falls back to priority 0.
        if (http::parse_json_text(*job, record) != http::JsonText::ok) record = nullptr;
        if (record.is_object() && record.contains("priority") && record["priority"].is_number_integer())
          priority = record["priority"].get<std::int64_t>();
        // The original text is pushed, not the parsed record, so the job passes through unchanged.
        queue_->lpush(queue_key(priority), {*job});
        ++moved;
      }
    }
    return moved;
  });
}

// Counts the waiting jobs by priority and the jobs held in buckets, whether due or not. A failure
// answers a default JobStats.
JobStats RedisService::get_job_stats() {
  return attempt("get_job_stats", "jobs_queue:*", JobStats{}, [&] {
    JobStats stats;
    auto pipe = queue_->pipeline(false);
    for (int p = 0; p < kPriorities; ++p) pipe->llen(queue_key(p));
    // This call goes to the store directly, while the pipeline only collects commands until
    // execute; the bucket names are needed to queue the remaining LLEN commands.
    const auto buckets = queue_->keys("delayed_jobs:*");
    for (const auto& b : buckets) pipe->llen(b);
    const auto replies = pipe->execute();
    for (int p = 0; p < kPriorities; ++p) {
      const std::int64_t n = as_int(replies.at(static_cast<std::size_t>(p)));
      stats.jobs_by_priority[std::to_string(p)] = n;
      stats.pending_jobs += n;
    }
    // The replies for the four queues come first, so bucket i is at index 4 + i; the two loops
    // must keep the order in which the commands were queued.
    for (std::size_t i = 0; i < buckets.size(); ++i) stats.delayed_jobs += as_int(replies.at(kPriorities + i));
    return stats;
  });
}

// Writes over an earlier record of the same id and starts its life anew; without a `ttl` the
// configured session length applies.
bool RedisService::store_user_session(const std::string& session_id, std::int64_t user_id,
                                      const std::string& ip_address, std::optional<std::int64_t> cabinet_id,
                                      std::optional<int> ttl) {
  const std::string key = session_key(session_id);
  ordered_json record = {{"user_id", user_id},
                         {"ip_address", ip_address},
                         {"cabinet_id", cabinet_id ? ordered_json(*cabinet_id) : ordered_json(nullptr)},
                         {"created_at", now_iso()}};
  return attempt("store_user_session", key, false,
                 [&] { return client_->setex(key, ttl.value_or(options_.user_session_ttl), record.dump()); });
}

bool RedisService::remove_user_session(const std::string& session_id) {
  const std::string key = session_key(session_id);
  return attempt("remove_user_session", key, false, [&] { return client_->del(key) > 0; });
}

// Reading does not prolong the session; update_session_activity or get_renewing_session does that.
std::optional<json> RedisService::get_user_session(const std::string& session_id) {
  const std::string key = session_key(session_id);
  return attempt("get_user_session", key, std::optional<json>{}, [&] { return decode(client_->get(key)); });
}

// Renews the life only and leaves the record as it is. False for a session that has already
// expired: it is not brought back.
bool RedisService::update_session_activity(const std::string& session_id, std::optional<int> ttl) {
  const std::string key = session_key(session_id);
  return attempt("update_session_activity", key, false,
                 [&] { return client_->expire(key, ttl.value_or(options_.user_session_ttl)); });
}

// Reads `key` and renews the session's own record in one round trip. The answer has three
// meanings: nothing when the store failed, an empty string when `key` is absent, otherwise its
// text. Whether the session record still existed is not reported.
std::optional<std::string> RedisService::get_renewing_session(const std::string& key, const std::string& session_id,
                                                              std::optional<int> ttl) {
  return attempt("get_renewing_session", key, std::optional<std::string>{}, [&]() -> std::optional<std::string> {
    auto replies = client_->pipeline(false)
                       ->get(key)
                       .expire(session_key(session_id), ttl.value_or(options_.user_session_ttl))
                       .execute();
    const auto* value = std::get_if<std::string>(&replies.at(0));
    return value ? *value : std::string();
  });
}

// With `only_if_absent`, false can mean that the token already exists as well as that the store
// failed; put_temp_token tells the two apart.
bool RedisService::store_temp_token(const std::string& token, const json& data, int ttl, bool only_if_absent) {
  const std::string key = token_key(token);
  return attempt("store_temp_token", key, false, [&] { return client_->set(key, data.dump(), ttl, only_if_absent); });
}

// Stores a token without silently overwriting a live one: an existing value goes only if
// `may_replace` accepts it. `may_replace` can be called several times, once per value found, so it
// should have no side effects; if it throws, the answer is `failed`.
RedisService::TokenWrite RedisService::put_temp_token(const std::string& token, const json& data, std::int64_t ttl,
                                                      const std::function<bool(const json&)>& may_replace) {
  const std::string key = token_key(token);
  const std::string value = data.dump();
  return attempt("store_temp_token", key, TokenWrite::failed, [&] {
    // A few rounds: each lost race (expiry, another writer) is seen afresh by the next one.
    for (int round = 0; round < 5; ++round) {
      // The write happens only when the key is absent, so of two writers racing for it one alone
      // succeeds.
      if (client_->set(key, value, ttl, true)) return TokenWrite::stored;
      const auto stored = client_->get(key);
      // The key held a value a moment ago and has none now, so it expired or was deleted between
      // the two calls; the next round can write.
      if (!stored) continue;
      const auto existing = decode(stored);
      // A stored null or empty text is refused without asking, since there is no value to show to
      // `may_replace`.
      if (!existing || !may_replace(*existing)) return TokenWrite::refused;
      // Deletes only the exact text that was judged, so a newer value from another writer
      // survives. The result is not needed: the next round's conditional write settles who wins.
      // Replacing an old value thus takes two rounds, one to remove it and one to write.
      client_->del_if_equal(key, *stored);
    }
    return TokenWrite::failed;
  });
}

// Reading does not use the token up; a single-use token must also be deleted by its consumer.
std::optional<json> RedisService::get_temp_token(const std::string& token) {
  const std::string key = token_key(token);
  return attempt("get_temp_token", key, std::optional<json>{}, [&] { return decode(client_->get(key)); });
}

// True only for the call that removed the key, so of two concurrent consumers one alone is told it
// succeeded.
bool RedisService::delete_temp_token(const std::string& token) {
  const std::string key = token_key(token);
  return attempt("delete_temp_token", key, false, [&] { return client_->del(key) > 0; });
}

// Sets the remaining life to `ttl` from now rather than adding to it; false when the token is
// gone.
bool RedisService::extend_temp_token(const std::string& token, int ttl) {
  const std::string key = token_key(token);
  return attempt("extend_temp_token", key, false, [&] { return client_->expire(key, ttl); });
}

json RedisService::get_redis_info() {
  // One store that fails empties the whole answer, as the three are asked inside the same attempt.
  return attempt("get_redis_info", "INFO", json::object(), [&] {
    return json{{"redis_client", client_->info()}, {"redis_cache", cache_->info()}, {"redis_queue", queue_->info()}};
  });
}

// Removes the daily counters dated exactly seven days ago, in every practice, and the delayed
// buckets that have no expiry. Other dates are not looked at, so it is meant to run every day: on
// 12 March it removes the counters of 5 March. Answers how many keys went.
std::int64_t RedisService::cleanup_expired_keys() {
  const LocalTime now = to_local(options_.clock());
  const std::string old_date = date_text(now - std::chrono::days(kCounterDaysKept));
  const std::string pattern = "counter:*:" + old_date;
  return attempt("cleanup_expired_keys", pattern, std::int64_t{0}, [&] {
    std::int64_t removed = 0;
    if (auto counters = client_->keys(pattern); !counters.empty()) removed += client_->del(counters);
    const auto buckets = queue_->keys("delayed_jobs:*");
    if (buckets.empty()) return removed;
    auto pipe = queue_->pipeline(false);
    for (const auto& b : buckets) pipe->ttl(b);
    const auto ttls = pipe->execute();
    std::vector<std::string> permanent;
    for (std::size_t i = 0; i < buckets.size(); ++i)
      if (as_int(ttls.at(i)) == -1) permanent.push_back(buckets[i]);
    if (!permanent.empty()) removed += queue_->del(permanent);
    return removed;
  });
}

// Empties the whole database behind the cache store, not only keys written by this class; the
// planning counts kept there go too and are made again on the next read.
bool RedisService::flush_all_cache() {
  return attempt("flush_all_cache", "*", false, [&] { return cache_->flushdb(); });
}

// Nothing means healthy; otherwise the text says what failed. The main and cache stores are asked,
// not the queue. Errors are returned to the caller rather than logged.
std::optional<std::string> RedisService::health_check() {
  try {
    if (!client_->ping()) return "redis_client: no answer to PING";
    if (!cache_->ping()) return "redis_cache: no answer to PING";
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// Callers may pass a null service when they have none; nothing is cached then, so there is nothing
// to drop.
std::int64_t invalidate_dashboard(RedisService* cache, std::int64_t cabinet_id) {
  if (!cache) return 0;
  return cache->delete_cache("dashboard_stats:" + std::to_string(cabinet_id) + ":*");
}

}  // namespace qn::services

namespace qn::services {

// Only weak references are held, so watching does not keep a service alive. Dead ones are pruned
// at each addition, which bounds the list when many services come and go, and adding the same
// service twice has no further effect.
void WatchedStores::add(const std::shared_ptr<RedisService>& store) {
  std::lock_guard lock(mutex_);
  std::erase_if(stores_, [](const auto& w) { return w.expired(); });
  for (const auto& w : stores_)
    if (w.lock() == store) return;
  stores_.push_back(store);
}

// Strong references are taken under the lock and used after it is released, so a slow store does
// not block `add` and a service cannot vanish while it is being written to.
std::vector<std::shared_ptr<RedisService>> WatchedStores::live() const {
  std::vector<std::shared_ptr<RedisService>> out;
  std::lock_guard lock(mutex_);
  for (const auto& w : stores_)
    if (auto r = w.lock()) out.push_back(std::move(r));
  return out;
}

// Random rather than counted, so a new version needs no knowledge of the earlier one. Each thread
// has its own generator, which avoids a lock, and the shift leaves 63 bits so the number fits a
// signed 64-bit integer.
std::string new_version() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::to_string(rng() >> 1);
}

std::optional<std::string> read_or_make_version(kv::Store& store, const char* key) {
  if (auto v = store.get(key)) return v;
  // Written only if still absent and then read back: when several processes make the version at
  // once, they all end up with the one that was stored first.
  store.set(key, new_version(), std::nullopt, true);
  return store.get(key);
}

std::string practice_version_key(const char* key, std::int64_t cabinet_id) {
  return std::string(key) + ":" + std::to_string(cabinet_id);
}

// The installation's value under `key` and the practice's, read in one round trip and joined; a missing one is
// made by `make(store, key)`.
template <class Make>
std::optional<std::string> joined_versions(kv::Store& store, const char* key, std::int64_t cabinet_id, Make make) {
  // The joined text, such as "17/42", changes when either side does: an installation-wide write
  // makes entries of each practice stale, a practice's own write only its own.
  const std::string own = practice_version_key(key, cabinet_id);
  auto pipe = store.pipeline(false);
  pipe->get(key).get(own);
  const auto replies = pipe->execute();
  const auto text = [&](std::size_t i) -> std::optional<std::string> {
    if (i < replies.size())
      if (const auto* v = std::get_if<std::string>(&replies[i])) return *v;
    return std::nullopt;
  };
  auto installation = text(0), practice = text(1);
  if (!installation) installation = make(store, key);
  if (!practice) practice = make(store, own.c_str());
  // A half version would hide changes to the missing side, so none is given at all.
  if (!installation || !practice) return std::nullopt;
  return *installation + "/" + *practice;
}

std::optional<std::string> read_or_make_versions(kv::Store& store, const char* key, std::int64_t cabinet_id) {
  return joined_versions(store, key, cabinet_id,
                         [](kv::Store& st, const char* k) { return read_or_make_version(st, k); });
}

namespace {
// Set per thread, so a scope opened here does not affect work done on another thread.
thread_local std::optional<std::int64_t> practice_in_scope;
}  // namespace

// Names the practice for the writes made while the object lives. The earlier value is kept so that
// scopes can nest: the inner one ends and the outer practice applies again. Destroy it on the
// thread that made it, in reverse order.
PracticeWrites::PracticeWrites(std::int64_t cabinet_id) : previous_(practice_in_scope) { practice_in_scope = cabinet_id; }
PracticeWrites::~PracticeWrites() { practice_in_scope = previous_; }

// Tells which practice a write concerns: an open PracticeWrites scope first, then the signed-in
// user of the current request. Nothing means the write must count for the whole installation.
std::optional<std::int64_t> written_practice() {
  if (practice_in_scope) return practice_in_scope;
  const http::Request* req = http::current_request();
  if (!req) return std::nullopt;
  const auto user = std::dynamic_pointer_cast<AuthenticatedUser>(session::loaded_user(*req));
  // A super administrator's write may concern any practice, so it is not attributed to the one on
  // their account.
  if (!user || user->user.is_super_admin()) return std::nullopt;
  return user->user.cabinet_id;
}

// Writes a fresh random version to the main store of each live service. Each store has its own
// try, so one that is down does not keep the others from being told.
void WatchedStores::set_new_version(const std::string& key) const {
  for (const auto& r : live()) {
    try {
      r->redis_client().set(key, new_version());
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur Redis {}: {}", key, e.what());
    }
  }
}

// Same as set_new_version, but it counts up in the cache store, where the planning versions live.
// INCR is atomic, so concurrent writes each move the value.
void WatchedStores::increment_in_cache(const std::string& key) const {
  for (const auto& r : live()) {
    try {
      r->redis_cache().incr(key);
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur Redis {}: {}", key, e.what());
    }
  }
}

}  // namespace qn::services

namespace qn::services::planning_reads {

namespace {

constexpr const char* kVersionKey = "planning_version";
// The tables the kept reads come from: appointments with their patients' names and services, closed days
// and working hours, practitioners and practices.
constexpr std::string_view kPlanningTables[] = {"rendezvous", "patients",         "prestations", "absences",
                                                "jours_feries", "horaires_travail", "users",       "cabinets"};
// Two limits hold together, on the number of entries and on their estimated size; 48u << 20 is
// 50331648 bytes.
constexpr std::size_t kEntriesMax = 4096;
constexpr std::size_t kBytesMax = 48u << 20;
// An entry younger than this is served without question as long as its version matches.
constexpr auto kEntryLife = std::chrono::seconds(60);
// How long one reader has to read an entry past its life again before another takes it over.
constexpr auto kRefreshClaim = std::chrono::seconds(5);
// Past this age (its readings failing all along, or nobody asking), an entry is dropped.
constexpr auto kStaleBound = std::chrono::minutes(10);

// Defined before planning_writes, whose callback uses it: objects of one source file are built in
// order of definition and destroyed in reverse.
WatchedStores planning_watched;

// The written practice's version when the write has one, else the installation's.
void move_planning_versions() {
  const auto practice = written_practice();
  planning_watched.increment_in_cache(practice ? practice_version_key(kVersionKey, *practice) : std::string(kVersionKey));
}

// A user's sign-in time (and the time of a change) shows in no calendar nor booking page.
constexpr std::string_view kUnseenUserColumns[] = {"last_login", "updated_at"};
// Ties writes on the tables above to the version move, so the code that writes does not have to
// call it.
const sql::WriteWatch planning_writes{kPlanningTables, move_planning_versions};
// The comma expression exists to run the registration during static initialisation; the variable
// only carries it and must stay after planning_writes.
[[maybe_unused]] const bool planning_ignores_sign_ins = (sql::ignore_updates_of(planning_writes, "users", kUnseenUserColumns), true);

struct KeptEntry {
  std::string version;
  // The type is erased, so a reader must cast back to exactly the type that was kept under that
  // key. Shared ownership lets a reader go on using the value after the entry is dropped.
  std::shared_ptr<const void> value;
  // The size counted in kept_bytes for this entry, including the allowance `keep` adds; it must be
  // subtracted unchanged on removal.
  std::size_t bytes = 0;
  std::chrono::steady_clock::time_point read_at;
  std::optional<std::chrono::steady_clock::time_point> refresh_claimed;  // a reader is reading it again
};

// Guards the map and the total below. The total must equal the sum of the entries' `bytes`, so
// each insertion or removal adjusts both under this lock.
std::mutex kept_mutex;
std::unordered_map<std::string, KeptEntry> kept_entries;
std::size_t kept_bytes = 0;

// Prefixes the service's address so that several services in one process do not read each other's
// entries.
std::string store_key(const RedisService& cache, const std::string& key) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(&cache)) + "|" + key;
}

// Makes room for `bytes` more: entries past their life or under another version first, then the oldest.
void make_room(std::size_t bytes, const std::string& version) {
  const auto now = std::chrono::steady_clock::now();
  // Counts the newcomer in both limits, so the caller can insert right after without checking
  // again. The caller must hold kept_mutex.
  const auto full = [&] { return kept_entries.size() + 1 > kEntriesMax || kept_bytes + bytes > kBytesMax; };
  if (!full()) return;
  for (auto it = kept_entries.begin(); it != kept_entries.end();) {
    if (it->second.version != version || now - it->second.read_at > kEntryLife) {
      kept_bytes -= it->second.bytes;
      it = kept_entries.erase(it);
    } else {
      ++it;
    }
  }
  // Each turn scans for the oldest entry, which costs a full pass but only happens when the first
  // sweep was not enough. `keep` refuses values over an eighth of the size limit, so this ends
  // with room for the newcomer.
  while (full() && !kept_entries.empty()) {
    auto oldest = kept_entries.begin();
    for (auto it = kept_entries.begin(); it != kept_entries.end(); ++it)
      if (it->second.read_at < oldest->second.read_at) oldest = it;
    kept_bytes -= oldest->second.bytes;
    kept_entries.erase(oldest);
  }
}

}  // namespace

// Lets other code ask about a statement with the same rules that drive the version moves.
bool writes_planning_tables(std::string_view sql) { return planning_writes.may_write(sql); }

// A null service is ignored. Without this call, writes seen by planning_writes do not move this
// service's versions.
void watch(const std::shared_ptr<RedisService>& cache) {
  if (cache) planning_watched.add(cache);
}

// Moves the installation's version in one service, which makes the entries of every practice
// stale, since that version is part of each joined one.
void move_version(RedisService& cache) {
  try {
    cache.redis_cache().incr(kVersionKey);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur Redis {}: {}", kVersionKey, e.what());
  }
}

namespace {

// A count missing from the store (new or emptied) is given one unlike any earlier count.
std::optional<std::string> made_count(kv::Store& store, const std::string& key) {
  // The clock's tick count is far ahead of earlier counts that grew by one per write, so entries
  // kept before the store was emptied do not match again.
  const auto fresh = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  store.set(key, fresh, std::nullopt, true);
  return store.get(key);
}

// The installation's count and the practice's, read in one round trip, joined.
std::optional<std::string> current_version(RedisService& cache, std::int64_t cabinet_id) {
  // A failing store gives no version instead of an error, so planning pages can still be read from
  // the database.
  try {
    return joined_versions(cache.redis_cache(), kVersionKey, cabinet_id,
                           [](kv::Store& st, const char* k) { return made_count(st, k); });
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur Redis {}: {}", kVersionKey, e.what());
    return std::nullopt;
  }
}

}  // namespace

// Nothing means the read must be neither served from nor put in the map, as inside a transaction,
// where a session may see its own uncommitted rows. Take the version before reading the rows: a
// write in between then leaves the result under an outdated version and it is not served.
std::optional<std::string> version(RedisService& cache, const sql::Session& s, std::int64_t cabinet_id) {
  // An SQLite file is also written by programs other than this one (maintenance, tests), whose writes no
  // watch sees: its reads are never kept.
  if (s.in_transaction() || !s.is_postgresql()) return std::nullopt;
  return current_version(cache, cabinet_id);
}

// For callers that have a database but no session yet; here the watch itself says whether watched
// writes are still uncommitted.
std::optional<std::string> version(RedisService& cache, const sql::Database& db, std::int64_t cabinet_id) {
  if (db.backend() != sql::Backend::postgresql || planning_writes.written_uncommitted()) return std::nullopt;
  return current_version(cache, cabinet_id);
}

// Answers the kept value, or null when the caller has to read it again and call `keep`. An entry
// read at second 0 is served up to second 60; at 61 the first caller gets null and reads again
// while the others still get the old value. If no new one has come by second 67, another caller
// takes over. Past ten minutes it is dropped.
std::shared_ptr<const void> kept(const RedisService& cache, const std::string& key, const std::string& version,
                                 std::chrono::steady_clock::time_point now) {
  const std::string k = store_key(cache, key);
  std::lock_guard lock(kept_mutex);
  const auto it = kept_entries.find(k);
  if (it == kept_entries.end()) return nullptr;
  KeptEntry& entry = it->second;
  // Another version means the data changed, so the value must not be served even for a moment,
  // unlike one that is merely old.
  if (entry.version != version || now - entry.read_at > kStaleBound) {
    kept_bytes -= entry.bytes;
    kept_entries.erase(it);
    return nullptr;
  }
  if (now - entry.read_at > kEntryLife && (!entry.refresh_claimed || now - *entry.refresh_claimed > kRefreshClaim)) {
    // The claim is recorded under the lock, so one caller alone is sent to the database and the
    // rest do not pile up behind it.
    entry.refresh_claimed = now;
    return nullptr;
  }
  return entry.value;
}

void keep(const RedisService& cache, const std::string& key, const std::string& version,
          std::shared_ptr<const void> value, std::size_t bytes, std::chrono::steady_clock::time_point now) {
  // Adds the key, the version and a flat 64 to the caller's figure, so many tiny entries still
  // weigh something against the limit.
  bytes += key.size() + version.size() + 64;
  // Values over an eighth of the limit, 6291456 bytes, are not kept, so one of them cannot push
  // out most of the others.
  if (!value || bytes > kBytesMax / 8) return;
  std::string k = store_key(cache, key);
  std::lock_guard lock(kept_mutex);
  // The old entry goes before room is made, so its size is not counted against the value that
  // replaces it.
  if (const auto it = kept_entries.find(k); it != kept_entries.end()) {
    kept_bytes -= it->second.bytes;
    kept_entries.erase(it);
  }
  make_room(bytes, version);
  kept_bytes += bytes;
  // The empty last field clears any claim: the refreshed entry starts a new life from `now`.
  kept_entries.emplace(std::move(k), KeptEntry{version, std::move(value), bytes, now, std::nullopt});
}

}  // namespace qn::services::planning_reads
