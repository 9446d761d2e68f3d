/*
 * Puts JSON results in Redis under keys built from a prefix and parts, and chooses how long they
 * live from the configuration. Reading, storing and the load-on-miss path build their keys through
 * the same function, so what one stores another finds.
 */
#include "app/main/cache_utils.hpp"

#include <nlohmann/json.hpp>

#include "app/services/redis_service.hpp"
#include "config/config.hpp"

namespace qn::main::cache {

// The fallback counts only for a domain not listed here; a listed one takes its configured value.
int ttl_for(const config::Config& c, std::string_view domain, std::optional<int> fallback) {
  if (domain == "patients_list") return c.cache_ttl_patients_list;
  if (domain == "dashboard_stats") return c.cache_ttl_dashboard_stats;
  if (domain == "orthoptistes_list") return c.cache_ttl_orthoptistes_list;
  if (domain == "rdv_calendar") return c.cache_ttl_rdv_calendar;
  return fallback.value_or(c.cache_default_timeout);
}

std::string cache_key(std::string_view prefix, const std::vector<std::string>& parts,
                      const std::map<std::string, std::string>& named) {
  return services::RedisService::get_cache_key(prefix, parts, named);
}

namespace {

// An explicit ttl wins, then the domain, then the prefix used as a domain: prefix "rdv_calendar"
// alone gives cache_ttl_rdv_calendar.
int lifetime(const config::Config& c, std::string_view prefix, std::optional<int> ttl,
             const std::optional<std::string>& domain) {
  if (ttl) return *ttl;
  return ttl_for(c, domain ? std::string_view(*domain) : prefix);
}

}  // namespace

nlohmann::json with_cache(services::RedisService& redis, const config::Config& c, std::string_view prefix,
                          const std::vector<std::string>& parts, const std::function<nlohmann::json()>& loader,
                          std::optional<int> ttl, std::optional<std::string> domain) {
  const std::string key = cache_key(prefix, parts);
  // A hit skips the loader. If the loader throws, nothing is stored.
  if (auto hit = redis.get_cache(key)) return std::move(*hit);
  nlohmann::json result = loader();
  // The result of storing is ignored, so the caller gets the loaded data either way.
  redis.set_cache(key, result, lifetime(c, prefix, ttl, domain));
  return result;
}

bool cached_json(services::RedisService& redis, const config::Config& c, std::string_view prefix,
                 const std::vector<std::string>& parts, const nlohmann::json& data, std::optional<int> ttl,
                 std::optional<std::string> domain) {
  return redis.set_cache(cache_key(prefix, parts), data, lifetime(c, prefix, ttl, domain));
}

std::optional<nlohmann::json> get_cached(services::RedisService& redis, std::string_view prefix,
                                         const std::vector<std::string>& parts) {
  return redis.get_cache(cache_key(prefix, parts));
}

std::int64_t invalidate_by_pattern(services::RedisService& redis, std::string_view prefix, std::int64_t cabinet_id,
                                   std::string_view extra) {
  std::string pattern(prefix);
  // The closing colon keeps practice 7 from matching 70: prefix "p" gives "p:7:*". A non-empty
  // extra replaces the star, so it must bring its own wildcard to cover several keys.
  pattern += ":" + std::to_string(cabinet_id) + ":";
  pattern += extra.empty() ? std::string_view("*") : extra;
  return redis.delete_cache(pattern);
}

}  // namespace qn::main::cache
