// Counters of operational events (slow requests, deadlocks). The Redis service fills this interface
// in the server edition; the in-memory sink serves the desktop edition and the tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qn::metrics {

class CounterSink {
 public:
  virtual ~CounterSink() = default;
  // Adds one to the installation-wide counter `name`, which expires `ttl_seconds` after its last increment.
  // May throw; callers decide whether a failure matters.
  virtual void increment(std::string_view name, int ttl_seconds) = 0;
};

class InMemoryCounters final : public CounterSink {
 public:
  void increment(std::string_view name, int ttl_seconds) override;
  long value(std::string_view name) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, long, std::less<>> counts_;
};

// The process-wide sink (in memory until the Redis service installs its own).
CounterSink& counters();
void set_counters(std::shared_ptr<CounterSink> sink);

}  // namespace qn::metrics
