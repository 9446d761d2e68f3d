// RedisService: the one way to the application's short-lived shared state (cached figures and lists,
// per-practice counters, per-user notifications and their channels, locks, job queues, tracked-session
// records and temporary tokens), over three stores:
//   redis_client  text   counters, notifications, locks, tracked sessions, temporary tokens, salts
//   redis_cache   text   every cached value
//   redis_queue   bytes  job queues and delayed-job buckets
// Redis at REDIS_URL / CACHE_REDIS_URL in the server edition, three in-process stores in the desktop one.
//
// After start-up no operation throws: a store failure is logged once (operation and key) and answered
// with the operation's empty result (false, 0, nothing, an empty list), which callers read as "not
// available" and go on without. Values are JSON text; times written into them are local wall-clock
// times in ISO 8601 with microseconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::config {
struct Config;
}
namespace qn::kv {
class Store;
class Subscription;
}  // namespace qn::kv

namespace qn::services {

// `with_lock` could not take its lock.
struct LockError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct RedisServiceOptions {
  // USER_SESSION_TTL_SECONDS: lifetime of tracked-session records unless the caller gives one.
  int user_session_ttl = 1800;
  // How long dequeue_job waits on each priority list.
  std::chrono::milliseconds queue_pop_wait{1000};
  // The current time (the system clock when empty); local wall-clock times are derived from it.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// The key of one cached page of a practice's patient list. Two users of one practice may see different
// patients (practitioner sharing), so the viewer is part of the key and has no default: a page cached
// for one user is never served to another.
struct PatientsListKey {
  PatientsListKey(std::int64_t cabinet, std::int64_t viewer) : cabinet_id(cabinet), viewer_user_id(viewer) {}
  std::int64_t cabinet_id;
  std::int64_t viewer_user_id;
  std::string search;
  std::string status = "active";  // or "archived"
  int page = 1;
  int per_page = 20;
};

// Queue figures of get_job_stats.
struct JobStats {
  std::int64_t pending_jobs = 0;
  std::int64_t delayed_jobs = 0;
  std::map<std::string, std::int64_t> jobs_by_priority;  // "0" to "3"; empty when the store failed
};

class RedisService {
 public:
  RedisService(std::shared_ptr<kv::Store> client, std::shared_ptr<kv::Store> cache, std::shared_ptr<kv::Store> queue,
               RedisServiceOptions options = {});

  // The service of the configuration's edition. In-process stores when the application keeps its
  // state in the process (desktop edition, or memory sessions): `main_store` (the application's main
  // store) as redis_client, new stores for the cache and the queue. Otherwise `main_store` (the pool on
  // REDIS_URL) as redis_client, new pools on CACHE_REDIS_URL (text) and REDIS_URL (bytes), each pinged.
  // A store that does not answer logs "Erreur d'initialisation Redis: {e}" and the error propagates.
  static std::shared_ptr<RedisService> init_app(const config::Config& c, std::shared_ptr<kv::Store> main_store);

  kv::Store& redis_client() const { return *client_; }
  kv::Store& redis_cache() const { return *cache_; }
  kv::Store& redis_queue() const { return *queue_; }

  // The prefix, each part, then each named part as "name:value" sorted by name, joined by ':'.
  static std::string get_cache_key(std::string_view prefix, const std::vector<std::string>& parts,
                                   const std::map<std::string, std::string>& named = {});

  // Cache store. A stored JSON null counts as absent.
  bool set_cache(const std::string& key, const nlohmann::json& value, int ttl = 300);
  std::optional<nlohmann::json> get_cache(const std::string& key);
  // The same entries as JSON text already written out, for an answer served as it was stored (its key
  // order kept, nothing parsed); empty and "null" count as absent.
  bool set_cache_text(const std::string& key, const std::string& json_text, int ttl = 300);
  std::optional<std::string> get_cache_text(const std::string& key);
  // Deletes the cache keys matching the glob (an exact key works too); answers how many.
  std::int64_t delete_cache(const std::string& pattern);

  // Wraps `fn` so that its result is cached under the key of `prefix` and the call's arguments (text
  // or whole numbers). A cached value is answered unchanged; otherwise `fn` runs and its result is stored.
  template <class F>
  auto cache_decorator(std::string prefix, F fn, int ttl = 300) {
    return [this, prefix = std::move(prefix), fn = std::move(fn), ttl](const auto&... args) {
      return cached_call(get_cache_key(prefix, {key_part(args)...}), ttl, [&] { return fn(args...); });
    };
  }

  // Cached list families: lookup, store, drop.
  std::optional<nlohmann::json> cache_patients_list(const PatientsListKey& key);
  bool set_cache_patients_list(const PatientsListKey& key, const nlohmann::json& data, int ttl = 300);
  std::int64_t invalidate_patients_cache(std::int64_t cabinet_id);
  // The same page's rows as the list page draws them (HTML text) with the total, in the same family
  // (dropped with it); in the store, the total, a line break, then the rows as drawn (read back without a
  // parser: any other text is a miss). Rows that are not UTF-8 are not kept.
  struct PatientRows {
    std::int64_t total = 0;
    std::string rows;
  };
  std::optional<PatientRows> cache_patients_list_rows(const PatientsListKey& key);
  bool set_cache_patients_list_rows(const PatientsListKey& key, const PatientRows& rows, int ttl = 300);

  // `orthoptiste_id` 0: the feed of every practitioner.
  std::optional<nlohmann::json> cache_rdv_calendar(std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                                   const std::string& start, const std::string& end);
  bool set_cache_rdv_calendar(std::int64_t cabinet_id, std::int64_t orthoptiste_id, const std::string& start,
                              const std::string& end, const nlohmann::json& events, int ttl = 300);
  // One practitioner's calendars, or every calendar of the practice when none (or 0) is named.
  std::int64_t invalidate_rdv_cache(std::int64_t cabinet_id, std::optional<std::int64_t> orthoptiste_id = {});

  std::optional<nlohmann::json> cache_stats_comptabilite(std::int64_t cabinet_id, const std::string& start,
                                                         const std::string& end,
                                                         std::optional<std::int64_t> orthoptiste_id = {});
  bool set_cache_stats_comptabilite(std::int64_t cabinet_id, const std::string& start, const std::string& end,
                                    std::optional<std::int64_t> orthoptiste_id, const nlohmann::json& data,
                                    int ttl = 600);
  std::int64_t invalidate_stats_comptabilite(std::int64_t cabinet_id);

  std::optional<nlohmann::json> cache_bilans_list(std::int64_t cabinet_id, std::optional<std::int64_t> patient_id = {},
                                                  int page = 1, int per_page = 20);
  bool set_cache_bilans_list(std::int64_t cabinet_id, std::optional<std::int64_t> patient_id, int page, int per_page,
                             const nlohmann::json& data, int ttl = 300);
  std::int64_t invalidate_bilans_cache(std::int64_t cabinet_id, std::optional<std::int64_t> patient_id = {});

  // Counters "counter:{cabinet_id}:{name}" (practice 0: installation-wide).
  // INCR and EXPIRE in one transaction; answers the new value.
  std::int64_t increment_counter(const std::string& name, std::int64_t cabinet_id, int expiry = 86400);
  std::int64_t get_counter(const std::string& name, std::int64_t cabinet_id);
  bool reset_counter(const std::string& name, std::int64_t cabinet_id);
  // The eight daily counters of the day (YYYY-MM-DD, today's local date by default), in a fixed order:
  // rdv_created, rdv_cancelled, patients_created, bilans_created, seances_created, emails_sent, logins, exports.
  std::vector<std::pair<std::string, std::int64_t>> get_daily_stats(std::int64_t cabinet_id,
                                                                    const std::optional<std::string>& day = {});

  // Publish/subscribe on "notifications:{cabinet_id}:{channel}"; the message carries `timestamp` and `data`.
  bool publish_notification(std::int64_t cabinet_id, const std::string& channel, const nlohmann::json& message);
  // Null when the store failed.
  std::unique_ptr<kv::Subscription> subscribe_notifications(std::int64_t cabinet_id,
                                                            const std::vector<std::string>& channels);

  // Per-user notification lists "user_notifications:{cabinet_id}:{user_id}", newest first, at most 100.
  bool add_notification_to_queue(std::int64_t cabinet_id, std::int64_t user_id, const std::string& type,
                                 const std::string& message, std::optional<std::int64_t> related_id = {});
  // The first `limit` records (0: all).
  std::vector<nlohmann::json> get_user_notifications(std::int64_t cabinet_id, std::int64_t user_id, int limit = 50);
  bool mark_notification_as_read(std::int64_t cabinet_id, std::int64_t user_id, std::int64_t index);

  // Locks "lock:{name}", set only when absent, expiring after `ttl` seconds. The holder gets a random
  // token; release_lock deletes the lock only while it still holds that token, so a holder whose lock
  // expired cannot free the lock another caller took since. `wait` is accepted and not used: the attempt
  // never waits.
  std::optional<std::string> acquire_lock(const std::string& name, int ttl = 30, int wait = 5);
  bool release_lock(const std::string& name, const std::string& token);
  // Deletes the lock whoever holds it (the administration API's release within a practice).
  bool force_release_lock(const std::string& name);
  // Runs `fn` under the lock, released even when `fn` throws; LockError
  // "Impossible d'acquérir le verrou {name}" when the lock is held.
  template <class F>
  auto with_lock(const std::string& name, F&& fn, int ttl = 30) -> decltype(fn()) {
    const std::optional<std::string> token = acquire_lock(name, ttl);
    if (!token) throw LockError("Impossible d'acquérir le verrou " + name);
    struct Release {
      RedisService& service;
      const std::string& name;
      const std::string& token;
      ~Release() { service.release_lock(name, token); }
    } release{*this, name, *token};
    return fn();
  }

  // Job queues "jobs_queue:priority_{p}" and delayed-job buckets "delayed_jobs:{YYYY-MM-DD:HH:MM}"
  // (the local minute the job is due). Nothing in the system takes jobs; a worker outside it uses
  // dequeue_job and process_delayed_jobs.
  bool enqueue_job(const std::string& type, const nlohmann::json& data, int delay = 0, int priority = 0);
  // The oldest job of the lowest-numbered non-empty list among 0 to 3. `wait` is not used.
  std::optional<nlohmann::json> dequeue_job(int wait = 10);
  // Moves the jobs of the buckets of the current minute and the 59 before it to their queues.
  std::int64_t process_delayed_jobs();
  JobStats get_job_stats();

  // Tracked-session records "user_session:{session_id}"; `ttl` defaults to USER_SESSION_TTL_SECONDS.
  bool store_user_session(const std::string& session_id, std::int64_t user_id, const std::string& ip_address,
                          std::optional<std::int64_t> cabinet_id = {}, std::optional<int> ttl = {});
  bool remove_user_session(const std::string& session_id);
  std::optional<nlohmann::json> get_user_session(const std::string& session_id);
  // True when the record exists and its expiry was reset.
  bool update_session_activity(const std::string& session_id, std::optional<int> ttl = {});
  // The value at `key` of the main store (empty when absent), read in the same round trip as
  // update_session_activity(session_id, ttl). Nothing when the store fails (logged).
  std::optional<std::string> get_renewing_session(const std::string& key, const std::string& session_id,
                                                  std::optional<int> ttl = {});

  // Temporary tokens "temp_token:{token}". With `only_if_absent`, an existing token is left untouched
  // and the answer is false.
  bool store_temp_token(const std::string& token, const nlohmann::json& data, int ttl = 3600,
                        bool only_if_absent = false);
  // Stores the token unless one of that name exists that `may_replace` refuses (given the stored data).
  // A replaced token is taken away only while it still holds what was checked, and the new one is set only
  // where none is, so a token that changes hands meanwhile is never overwritten.
  enum class TokenWrite { stored, refused, failed };
  TokenWrite put_temp_token(const std::string& token, const nlohmann::json& data, std::int64_t ttl,
                            const std::function<bool(const nlohmann::json& stored)>& may_replace);
  std::optional<nlohmann::json> get_temp_token(const std::string& token);
  bool delete_temp_token(const std::string& token);
  bool extend_temp_token(const std::string& token, int ttl = 3600);

  // INFO of each store under redis_client, redis_cache and redis_queue; an empty object on failure.
  nlohmann::json get_redis_info();
  // Drops the counters of the day exactly seven days ago and every delayed-job bucket without expiry;
  // answers how many keys went.
  std::int64_t cleanup_expired_keys();
  // Empties the cache store, and nothing else.
  bool flush_all_cache();

  // PING on the main and cache stores: nothing when both answer, else the failure's text (for the log).
  std::optional<std::string> health_check();

  // The current local wall-clock time in ISO 8601 with microseconds, e.g. "2024-06-12T14:05:30.000123".
  std::string now_iso() const;

 private:
  nlohmann::json cached_call(const std::string& key, int ttl, const std::function<nlohmann::json()>& fn);

  template <class T>
  static std::string key_part(const T& v) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string(std::string_view(v));
    } else {
      static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>, "cache key parts are text or whole numbers");
      return std::to_string(v);
    }
  }

  std::shared_ptr<kv::Store> client_;
  std::shared_ptr<kv::Store> cache_;
  std::shared_ptr<kv::Store> queue_;
  RedisServiceOptions options_;
};

// Drops every cached dashboard figure of the practice ("dashboard_stats:{cabinet}:*"); answers how many.
// Every write that can move the figures calls it (patients, assessments, billing sessions).
std::int64_t invalidate_dashboard(RedisService* cache, std::int64_t cabinet_id);

}  // namespace qn::services
