// The signed-in user's row, kept in the process between requests and checked against a version number
// in the application's main store that every write to the users or roles tables moves on (when the
// statement runs and again once its transaction commits). A request reads that version in the same
// round trip as its tracked session's renewal; a matching entry spares the user's statement, and any
// change to a user, from any process, makes every entry stale. The rights of each role (the permissions
// table) are kept the same way, under the same version, for the menus every page draws.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/models/user.hpp"

namespace qn::services {
class RedisService;
}

namespace qn::user_cache {

// The main store's key of the version.
inline constexpr const char* kVersionKey = "users_version";

class Cache;

// The version a request read before loading its user, kept on the request for the rights read later
// (the menus and the pages' own checks of the role's rights) with the cache that holds them.
struct SeenVersion {
  std::string value;
  std::shared_ptr<Cache> cache;
};

using Rights = std::shared_ptr<const std::vector<std::string>>;

// Whether the statement may write the users, roles or permissions tables (it names them as its target, or may
// otherwise reach them: TRUNCATE, DROP, ALTER, a WITH clause). Erring towards true costs one reload.
bool writes_user_tables(std::string_view sql);

class Cache {
 public:
  explicit Cache(std::weak_ptr<services::RedisService> redis) : redis_(std::move(redis)) {}

  // The user cached under `version`, if any.
  std::optional<models::User> find(std::int64_t id, const std::string& version) const;
  // Keeps the user as read under `version`; entries of other versions go.
  void put(const models::User& user, const std::string& version);
  // The role's rights ("resource.action") cached under `version`, if any; and keeping them.
  Rights rights(std::int64_t role_id, const std::string& version) const;
  void put_rights(std::int64_t role_id, Rights rights, const std::string& version);
  // Moves the version on in the store and forgets every entry of this process.
  void bump();
  std::shared_ptr<services::RedisService> redis() const { return redis_.lock(); }

 private:
  std::weak_ptr<services::RedisService> redis_;
  // Every signed-in request reads here (its user, its role's rights): readers share the lock and hold
  // it only to copy a pointer, so that a reader the system puts aside while holding it stops no one.
  mutable std::shared_mutex mutex_;
  std::string version_;
  std::unordered_map<std::int64_t, std::shared_ptr<const models::User>> entries_;
  std::unordered_map<std::int64_t, Rights> rights_;
};

// Bumps the cache whenever a statement writes those tables, and again when its transaction commits.
void watch(const std::shared_ptr<Cache>& cache);

}  // namespace qn::user_cache
