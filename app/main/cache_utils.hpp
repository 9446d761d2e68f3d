// The usual read-compute-store sequence over the Redis service's cache, with the key scheme of
// RedisService::get_cache_key and lifetimes an operator can tune per domain (CACHE_TTL_*).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::config {
struct Config;
}

namespace qn::services {
class RedisService;
}  // namespace qn::services

namespace qn::main {

namespace cache {

// Lifetime in seconds of a domain: patients_list, dashboard_stats, orthoptistes_list and rdv_calendar
// have their own setting; any other domain gets `fallback` when given, else CACHE_DEFAULT_TIMEOUT.
int ttl_for(const config::Config& c, std::string_view domain, std::optional<int> fallback = {});

std::string cache_key(std::string_view prefix, const std::vector<std::string>& parts,
                      const std::map<std::string, std::string>& named = {});

// The cached value under prefix and parts when there is one; else runs `loader` and stores its answer
// for `ttl` seconds, or ttl_for(domain, else prefix). A store failure only costs the cache.
nlohmann::json with_cache(services::RedisService& redis, const config::Config& c, std::string_view prefix,
                          const std::vector<std::string>& parts, const std::function<nlohmann::json()>& loader,
                          std::optional<int> ttl = {}, std::optional<std::string> domain = {});

// Stores precomputed data (HTML, JSON, figures) with the lifetime resolved as with_cache does.
bool cached_json(services::RedisService& redis, const config::Config& c, std::string_view prefix,
                 const std::vector<std::string>& parts, const nlohmann::json& data, std::optional<int> ttl = {},
                 std::optional<std::string> domain = {});

std::optional<nlohmann::json> get_cached(services::RedisService& redis, std::string_view prefix,
                                         const std::vector<std::string>& parts);

// Deletes the cache keys matching "{prefix}:{cabinet_id}:" followed by `extra` ("*" when empty).
std::int64_t invalidate_by_pattern(services::RedisService& redis, std::string_view prefix, std::int64_t cabinet_id,
                                   std::string_view extra = {});

}  // namespace cache
}  // namespace qn::main
