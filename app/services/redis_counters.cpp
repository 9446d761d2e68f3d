#include "app/services/redis_counters.hpp"

#include <stdexcept>
#include <string>

#include "app/services/redis_service.hpp"

namespace qn::services {

void RedisCounters::increment(std::string_view name, int ttl_seconds) {
  auto redis = redis_.lock();
  if (!redis) throw std::runtime_error("service Redis arrêté");
  // An increment answers the new value, at least 1; the service answers 0 when the store failed.
  if (redis->increment_counter(std::string(name), 0, ttl_seconds) == 0)
    throw std::runtime_error("Redis indisponible pour le compteur " + std::string(name));
}

}  // namespace qn::services
