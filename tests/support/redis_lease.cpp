#include "tests/support/redis_lease.hpp"

#include <unistd.h>

#include <chrono>
#include <random>
#include <stdexcept>
#include <thread>

#include "framework/kv/redis_store.hpp"
#include "tests/support/time_scale.hpp"

namespace qn::test {

RedisDatabaseLease::RedisDatabaseLease(const std::string& server_url) {
  const auto server = kv::RedisUrl::parse(server_url);
  const std::string base = "redis://" + server.host + ":" + std::to_string(server.port) + "/";
  kv::RedisOptions options;
  options.url = base + "0";
  options.decode_text = true;
  options.max_connections = 1;
  leases_ = std::make_unique<kv::RedisStore>(options);
  const int databases = std::stoi(leases_->config_get("databases").value_or("16"));
  token_ = std::to_string(::getpid()) + ":" + std::to_string(std::random_device{}());
  // Bounded by an expiry, so that a test that crashed gives its database back in time.
  constexpr std::int64_t kLeaseSeconds = 600;
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::minutes(1));
  for (;;) {
    for (int db = 1; db < databases; ++db) {
      const std::string key = "qn-test-lease:" + std::to_string(db);
      if (leases_->set(key, token_, kLeaseSeconds, true)) {
        key_ = key;
        url_ = base + std::to_string(db);
        // The previous holder's keys (rate-limit counts among them) must not reach this test.
        kv::RedisOptions own = options;
        own.url = url_;
        kv::RedisStore(own).flushdb();
        return;
      }
    }
    if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no free Redis database to lease within " + std::to_string(scaled(std::chrono::minutes(1)).count()) + " ms");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RedisDatabaseLease::~RedisDatabaseLease() {
  try {
    if (leases_->get(key_) == token_) leases_->del(key_);
  } catch (const std::exception&) {
    // The expiry gives it back.
  }
}

}  // namespace qn::test
