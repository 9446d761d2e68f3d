/*
 * Hands out one process-wide event sink that can be replaced at run time, with counting in memory
 * as the starting choice. One mutex guards the sink pointer, another the counts.
 */
#include "framework/metrics/counters.hpp"

#include <vector>

namespace qn::metrics {

namespace {
std::mutex sink_mutex;
std::shared_ptr<CounterSink> sink = std::make_shared<InMemoryCounters>();
}  // namespace

CounterSink& counters() {
  std::lock_guard lock(sink_mutex);
  return *sink;
}

void set_counters(std::shared_ptr<CounterSink> s) {
  std::lock_guard lock(sink_mutex);
  // The previous sink stays alive: a request may still hold a reference to it.
  static std::vector<std::shared_ptr<CounterSink>> retired;
  retired.push_back(sink);
  sink = std::move(s);
}

// The expiry is ignored: a count lasts as long as the object. A name's first increment stores 1.
void InMemoryCounters::increment(std::string_view name, int) {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(name);
  if (it == counts_.end()) counts_.emplace(std::string(name), 1);
  else ++it->second;
}

long InMemoryCounters::value(std::string_view name) const {
  std::lock_guard lock(mutex_);
  auto it = counts_.find(name);
  return it == counts_.end() ? 0 : it->second;
}

}  // namespace qn::metrics
