// The signed-in user's row, kept in the process between requests and checked against a version number
// in the application's main store that every write to the users or roles tables moves on (when the
// statement runs and again once its transaction commits). A request reads that version in the same
// round trip as its tracked session's renewal; a matching entry spares the user's statement, and any
// change to a user, from any process, makes every entry stale.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "app/models/user.hpp"

namespace qn::services {
class RedisService;
}

namespace qn::user_cache {

// The main store's key of the version.
inline constexpr const char* kVersionKey = "users_version";

// Whether the statement may write the users or roles tables (it names them as its target, or may
// otherwise reach them: TRUNCATE, DROP, ALTER, a WITH clause). Erring towards true costs one reload.
bool writes_user_tables(std::string_view sql);

class Cache {
 public:
  explicit Cache(std::weak_ptr<services::RedisService> redis) : redis_(std::move(redis)) {}

  // The user cached under `version`, if any.
  std::optional<models::User> find(std::int64_t id, const std::string& version) const;
  // Keeps the user as read under `version`; entries of other versions go.
  void put(const models::User& user, const std::string& version);
  // Moves the version on in the store and forgets every entry of this process.
  void bump();
  std::shared_ptr<services::RedisService> redis() const { return redis_.lock(); }

 private:
  std::weak_ptr<services::RedisService> redis_;
  mutable std::mutex mutex_;
  std::string version_;
  std::unordered_map<std::int64_t, models::User> entries_;
};

// Bumps the cache whenever a statement writes those tables, and again when its transaction commits.
void watch(const std::shared_ptr<Cache>& cache);

}  // namespace qn::user_cache
