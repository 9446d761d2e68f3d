// Cached entries read several at a time: one round trip to the cache store for the entries a page needs
// by keys it knows at once (the dashboard: the viewer's grant lists, the day's appointments, the unpaid
// sessions, the figures), then each family's reader given the text its key held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Database;
class Session;
}
namespace qn::kv {
class Store;
}

namespace qn::services {

class RedisService;

// The texts of `keys` in the cache store, in their order, each as RedisService::get_cache_text answers it
// (nothing when absent, empty or "null"), in one round trip; nothing for every key when the store fails
// (logged).
std::vector<std::optional<std::string>> get_cache_texts(RedisService& cache, const std::vector<std::string>& keys);

// The key cached_billing_rows keeps a read's rows under (nothing for bound values that cannot be kept), and
// that read given the text its key held (nothing when absent): the rows when they are the statement's, else
// the database's, kept for the next reader.
std::optional<std::string> billing_rows_key(std::int64_t cabinet_id, const std::string& statement,
                                            const sql::Params& params);
std::vector<sql::Row> cached_billing_rows_read(sql::Session& s, RedisService* cache, std::int64_t cabinet_id,
                                               const std::string& statement, const sql::Params& params,
                                               const std::optional<std::string>& cached_text, int ttl = 300);
// The rows `cached_text` holds for that read, without the database: nothing when the text is absent, not
// the statement's with those bound values, or the values cannot be kept.
std::optional<std::vector<sql::Row>> kept_billing_rows(const std::string& statement, const sql::Params& params,
                                                       const std::optional<std::string>& cached_text);

}  // namespace qn::services

namespace qn::services {

// A new random version value, unlike any earlier one.
std::string new_version();
// The version under `key` in `store`, made when missing (a store new or emptied; another process may make
// it first, whose value is answered); nothing when it is still missing. Throws the store's errors.
std::optional<std::string> read_or_make_version(kv::Store& store, const char* key);

// Versions kept per practice beside the installation's: what a practice's kept read depends on is the
// installation's version (moved by writes whose practice is not known) and the practice's own, "KEY:ID"
// (moved by writes of that practice). `written_practice` tells the watch which one a write moves.
std::string practice_version_key(const char* key, std::int64_t cabinet_id);
// Both versions read in one round trip, each made when missing, joined into one; nothing when one is still
// missing. Throws the store's errors.
std::optional<std::string> read_or_make_versions(kv::Store& store, const char* key, std::int64_t cabinet_id);

// The practice whose rows the calling thread writes, for the kept reads dropped per practice: the one a
// PracticeWrites scope names, else that of the signed-in user of the request served on this thread (when
// the request has loaded it; never a super-administrator, whose back office writes any practice). Nothing
// otherwise (commands, background work, visitors): such a write moves every practice's version.
std::optional<std::int64_t> written_practice();
// Names the practice the calling thread writes for the scope (a visitor's booking, which has no signed-in user).
class PracticeWrites {
 public:
  explicit PracticeWrites(std::int64_t cabinet_id);
  ~PracticeWrites();
  PracticeWrites(const PracticeWrites&) = delete;
  PracticeWrites& operator=(const PracticeWrites&) = delete;

 private:
  std::optional<std::int64_t> previous_;
};

// The stores in which a process moves a cache's version when a write watch fires (one per application; tests
// make many): held weakly, each once.
class WatchedStores {
 public:
  void add(const std::shared_ptr<RedisService>& store);
  std::vector<std::shared_ptr<RedisService>> live() const;
  // Increments `key` in every live store's cache database; a failure is logged (the kept entries then last
  // until their expiry).
  void increment_in_cache(const std::string& key) const;
  // Gives `key` a new random value (new_version) in every live store's main database; a failure is logged
  // (other processes then keep their entries until the version moves or they expire).
  void set_new_version(const std::string& key) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<RedisService>> stores_;
};

}  // namespace qn::services

// Reads of the planning kept in each process (the calendar's feed, the public booking's practices and
// days), each tagged with the version of its practice in the cache store ("planning_version" and
// "planning_version:ID") held before it was read. A statement watch moves that version on the first
// statement of a transaction that may write one of the tables those reads come from, and again at its
// commit, whichever code writes (the practice's own when the write names it, see written_practice; a
// user's sign-in time is no such write); an entry tagged with an older version is never served. Entries are bounded in count and bytes, and read again after a minute.
namespace qn::services::planning_reads {

// Starts the watch for the writes of this process and moves `cache`'s version with it.
void watch(const std::shared_ptr<RedisService>& cache);

// Whether a statement may write a table the kept reads come from.
bool writes_planning_tables(std::string_view sql);

// The version to read a practice's entries under (the installation's and the practice's, each created when
// the store has none: a write whose practice is known moves its practice's alone, any other the
// installation's); nothing when the store fails, when the session holds an open transaction (its own
// writes are not yet everybody's) or is not PostgreSQL's (an SQLite file may be written by other programs,
// which no watch sees).
std::optional<std::string> version(RedisService& cache, const sql::Session& s, std::int64_t cabinet_id);
// The same for a reader that holds no session (so no open transaction of its own): by the database's kind.
std::optional<std::string> version(RedisService& cache, const sql::Database& db, std::int64_t cabinet_id);

// Moves the version at once: everything kept is read again (for a caller that found a kept read stale, after
// a write this process could not see, such as another program's).
void move_version(RedisService& cache);

// The value kept under `key` for that store and version, or null; and keeping one (`bytes` its size).
// Past its minute under the same version, a kept value is answered null to one reader, which reads it again
// and keeps it, while the others are still answered the kept value (another reader takes the reading over
// after a few seconds; an entry ten minutes old is dropped): the expiry of a busy page's entry is one reading,
// not one per request in flight.
std::shared_ptr<const void> kept(const RedisService& cache, const std::string& key, const std::string& version,
                                 std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
void keep(const RedisService& cache, const std::string& key, const std::string& version,
          std::shared_ptr<const void> value, std::size_t bytes,
          std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

template <class T>
std::shared_ptr<const T> kept_as(const RedisService& cache, const std::string& key, const std::string& version) {
  return std::static_pointer_cast<const T>(kept(cache, key, version));
}

}  // namespace qn::services::planning_reads

namespace qn::services::data_sharing {

struct Viewer;

// The key of the viewer's grant list for a kind ("sharing_grants:{user}:{kind}"), and
// get_accessible_user_ids given the text that key held (nothing when absent): the cached list when it holds
// one, else the database's, kept for the next reader.
std::string grants_cache_key(std::int64_t user_id, std::string_view kind);
std::vector<std::int64_t> accessible_user_ids_read(sql::Session& s, RedisService* cache, const Viewer& viewer,
                                                   std::string_view kind, const std::optional<std::string>& cached_text);
// The list `cached_text` gives the viewer, without the database; nothing when it gives none.
std::optional<std::vector<std::int64_t>> kept_accessible_user_ids_read(const Viewer& viewer,
                                                                       const std::optional<std::string>& cached_text);

// The grant lists are also kept in each process, tagged with the version "sharing_grants_version" of the
// main store, which a statement watch moves at the first statement of a transaction that may write the
// grants and again at its commit, whichever code writes. A request reads that version beside its
// signed-in user's (in the same round trip) and keeps it in its context: get_accessible_user_ids then
// serves the list kept under it without asking any store, or reads the database once and keeps the
// answer. Kept entries are read again after a minute (writes no statement watch sees) and bounded in count.
inline constexpr const char* kGrantsVersionKey = "sharing_grants_version";
struct SeenGrantsVersion {
  std::string value;  // empty: the store had none yet
  const RedisService* store = nullptr;
};
// Registers the store whose version grant writes move on (once per application; tests make many).
void watch_grants(const std::shared_ptr<RedisService>& redis);

}  // namespace qn::services::data_sharing
