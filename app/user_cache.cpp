/*
 * Keeps user rows and role rights in process memory, both under one version string that a lookup
 * must match exactly. A put under a different version empties both maps and adopts that version,
 * while rights are stored only if their version is already the current one. When a statement
 * writes the user tables, the hook calls back here, and each cache registered with watch drops its
 * entries and increments the shared counter in Redis. Other processes then miss, because their
 * requests read a new version.
 */
#include "app/user_cache.hpp"

#include <algorithm>
#include <vector>

#include "app/services/redis_service.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/statement_hook.hpp"

namespace qn::user_cache {

namespace {

// Beyond this many users the entries are forgotten rather than grown without end.
constexpr std::size_t kMaxEntries = 10000;

constexpr std::string_view kUserTables[] = {"users", "roles", "permissions"};

std::mutex watched_mutex;
std::vector<std::weak_ptr<Cache>> watched;

// Strong references are collected under the lock and bumped after it is released, so the Redis
// round trips never hold up watch().
void bump_all() {
  std::vector<std::shared_ptr<Cache>> live;
  {
    std::lock_guard lock(watched_mutex);
    for (const auto& w : watched)
      if (auto c = w.lock()) live.push_back(std::move(c));
  }
  for (const auto& c : live) c->bump();
}

const sql::WriteWatch user_writes{kUserTables, bump_all};

}  // namespace

bool writes_user_tables(std::string_view sql) { return user_writes.may_write(sql); }

// Versions are compared for equality only: entries stored under "7" are misses for a request that
// read "8".
std::optional<models::User> Cache::find(std::int64_t id, const std::string& version) const {
  std::shared_ptr<const models::User> found;
  {
    std::shared_lock lock(mutex_);
    if (version != version_) return std::nullopt;
    const auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    found = it->second;
  }
  return *found;  // copied outside the lock
}

void Cache::put(const models::User& user, const std::string& version) {
  // Allocated before locking, which keeps the exclusive section short.
  auto entry = std::make_shared<const models::User>(user);
  std::unique_lock lock(mutex_);
  // A full map is emptied whole, even when the user being stored is already in it.
  if (version != version_ || entries_.size() >= kMaxEntries) {
    entries_.clear();
    rights_.clear();
    version_ = version;
  }
  entries_.insert_or_assign(user.id, std::move(entry));
}

Rights Cache::rights(std::int64_t role_id, const std::string& version) const {
  std::shared_lock lock(mutex_);
  if (version != version_) return nullptr;
  const auto it = rights_.find(role_id);
  return it == rights_.end() ? nullptr : it->second;
}

void Cache::put_rights(std::int64_t role_id, Rights rights, const std::string& version) {
  std::unique_lock lock(mutex_);
  // Kept only beside the users read under the same version: a role's rights are few, roles fewer.
  if (version != version_ || rights_.size() >= kMaxEntries) return;
  rights_.insert_or_assign(role_id, std::move(rights));
}

void Cache::bump() {
  {
    // Freed outside the lock.
    std::unordered_map<std::int64_t, std::shared_ptr<const models::User>> entries;
    std::unordered_map<std::int64_t, Rights> rights;
    // Declared after the two maps, so it is destroyed first: the lock is released before the old
    // entries are freed.
    std::unique_lock lock(mutex_);
    entries.swap(entries_);
    rights.swap(rights_);
  }
  auto r = redis_.lock();
  if (!r) return;
  try {
    r->redis_client().incr(kVersionKey);
  } catch (const std::exception& e) {
    // Other processes keep their entries until the version moves: say so loudly.
    QN_LOG_ERROR("Erreur Redis users_version: {}", e.what());
  }
}

void watch(const std::shared_ptr<Cache>& cache) {
  std::lock_guard lock(watched_mutex);
  std::erase_if(watched, [](const auto& w) { return w.expired(); });
  watched.push_back(cache);
}

}  // namespace qn::user_cache
