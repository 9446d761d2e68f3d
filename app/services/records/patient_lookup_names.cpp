#include "app/services/records/patient_lookup_names.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "app/services/cached_reads.hpp"
#include "app/services/redis_service.hpp"
#include "framework/http/request.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/statement_hook.hpp"

namespace qn::services::patient_lookup_names {

namespace {

// Other writes than this process's statements (another server's) show within this time at worst.
constexpr auto kKeptFor = std::chrono::seconds(60);
// Past this many rows kept for all practices together, everything kept is dropped and read again.
constexpr std::size_t kMaxKeptRows = 500000;

using Key = std::pair<const RedisService*, std::int64_t>;
struct Kept {
  std::string version;
  std::chrono::steady_clock::time_point until;
  std::shared_ptr<const Names> names;
};

// Read by every lookup (shared), written when a list is loaded or dropped.
std::shared_mutex kept_mutex;
std::map<Key, Kept> kept;
std::size_t kept_rows = 0;
std::set<Key> loading;
// Told when a load ends, for the lookups waiting on it; and how many wait.
std::condition_variable_any loaded;
std::size_t waiters = 0;
// How long a lookup waits for another thread's load before it runs the plain lookup.
constexpr auto kLoadWait = std::chrono::seconds(2);

WatchedStores watched;

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

void forget(const RedisService* redis) {
  std::unique_lock lock(kept_mutex);
  for (auto it = kept.begin(); it != kept.end();) {
    if (it->first.first != redis) {
      ++it;
      continue;
    }
    kept_rows -= it->second.names->size();
    it = kept.erase(it);
  }
}

// A new version for every watched store: readers anywhere read their lists again.
void move_versions() {
  for (const auto& r : watched.live()) forget(r.get());
  watched.set_new_version(kVersionKey);
}

constexpr std::string_view kPatientsTable[] = {"patients"};
const sql::WriteWatch patient_writes{kPatientsTable, move_versions};

}  // namespace

bool writes_patients(std::string_view sql) { return patient_writes.may_write(sql); }

std::size_t waiting_lookups() {
  std::unique_lock lock(kept_mutex);
  return waiters;
}

void watch(const std::shared_ptr<RedisService>& redis) {
  watched.add(redis);
}

std::optional<std::string> seen_version(RedisService& redis) {
  if (patient_writes.written_uncommitted()) return std::nullopt;
  const http::Request* req = http::current_request();
  const auto* seen = req ? req->context.get<SeenVersion>() : nullptr;
  if (seen && seen->store == &redis && !seen->value.empty()) return seen->value;
  try {
    return read_or_make_version(redis.redis_client(), kVersionKey);
  } catch (const std::exception& e) {
    QN_LOG_DEBUG("patients_version illisible: {}", e.what());
    return std::nullopt;
  }
}

std::shared_ptr<const Names> names(sql::Session& s, RedisService& redis, std::int64_t cabinet_id) {
  // Read before the rows, so an entry is never newer than its tag.
  const auto seen = seen_version(redis);
  if (!seen) return nullptr;
  const std::string& version = *seen;
  const Key key{&redis, cabinet_id};
  const auto now = std::chrono::steady_clock::now();
  // The list kept under the version read; past its minute too when `past_minute`.
  const auto current = [&](bool past_minute) -> std::shared_ptr<const Names> {
    if (auto it = kept.find(key);
        it != kept.end() && it->second.version == version && (past_minute || it->second.until > now))
      return it->second.names;
    return nullptr;
  };
  {
    std::shared_lock lock(kept_mutex);
    if (auto names = current(false)) return names;
  }
  {
    std::unique_lock lock(kept_mutex);
    if (auto names = current(false)) return names;
    if (loading.contains(key)) {
      // Another thread reads the list. Past its minute, the list of the same version serves meanwhile;
      // otherwise the lookup waits for that one statement rather than every lookup of the moment walking
      // the practice's names in the database at once (which slows the load they wait for).
      if (auto names = current(true)) return names;
      ++waiters;
      loaded.wait_for(lock, kLoadWait, [&] { return !loading.contains(key); });
      --waiters;
      return current(true);  // nothing when the load failed or was of another version: the plain lookup
    }
    loading.insert(key);
  }
  struct Loading {
    Key key;
    ~Loading() {
      {
        std::unique_lock lock(kept_mutex);
        loading.erase(key);
      }
      loaded.notify_all();
    }
  } guard{key};
  // The order of the lookup's statement, on the same database and collation.
  auto out = std::make_shared<Names>();
  for (const auto& r : s.query("SELECT id, search_text, created_by FROM patients WHERE cabinet_id = :c AND is_active = :a"
                               " ORDER BY nom, prenom, id",
                               {{"c", cabinet_id}, {"a", true}})) {
    Entry e;
    e.id = r.at(0).as_int();
    if (!r.at(1).is_null()) {
      e.text = r.at(1).as_string();
      for (char& c : e.text) c = ascii_lower(c);
      e.folded = true;
    }
    if (!r.at(2).is_null()) e.owner = r.at(2).as_int();
    out->push_back(std::move(e));
  }
  out->shrink_to_fit();
  std::shared_ptr<const Names> names = std::move(out);
  std::unique_lock lock(kept_mutex);
  if (kept_rows + names->size() > kMaxKeptRows) {
    kept.clear();
    kept_rows = 0;
  }
  if (auto it = kept.find(key); it != kept.end()) kept_rows -= it->second.names->size();
  kept.insert_or_assign(key, Kept{version, now + kKeptFor, names});
  kept_rows += names->size();
  return names;
}

std::vector<std::string> pattern_pieces(std::string_view folded_term) {
  std::vector<std::string> out;
  std::string piece;
  for (char c : folded_term) {
    if (c == '%' || c == '_') {
      if (!piece.empty()) out.push_back(std::move(piece));
      piece.clear();
    } else {
      piece += ascii_lower(c);
    }
  }
  if (!piece.empty()) out.push_back(std::move(piece));
  return out;
}

bool may_match(const Entry& e, const std::vector<std::string>& pieces) {
  if (!e.folded) return true;
  for (const auto& p : pieces)
    if (e.text.find(p) == std::string::npos) return false;
  return true;
}

}  // namespace qn::services::patient_lookup_names
