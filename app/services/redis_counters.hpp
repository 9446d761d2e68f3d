// The operational counters (slow requests, deadlocks) of the server edition: installation-wide counters
// of the Redis service, "counter:0:{name}", each expiring after its last increment.
#pragma once

#include <memory>
#include <string_view>

#include "framework/metrics/counters.hpp"

namespace qn::services {

class RedisService;

class RedisCounters final : public metrics::CounterSink {
 public:
  // Weak: the process-wide sink outlives an application (tests make many); once its service is gone,
  // an increment fails like an unreachable Redis.
  explicit RedisCounters(std::weak_ptr<RedisService> redis) : redis_(std::move(redis)) {}
  // Throws when the service is gone or the store did not answer (the service logs the latter itself).
  void increment(std::string_view name, int ttl_seconds) override;

 private:
  std::weak_ptr<RedisService> redis_;
};

}  // namespace qn::services
