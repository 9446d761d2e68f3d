// Where the rate limiter keeps its counts: one fixed window of one client per key, created with its lifetime
// so that no key outlives its window for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qn::kv {
class Store;
}

namespace qn::http {

// One window a request is counted in.
struct CountedWindow {
  std::string key;
  std::int64_t limit = 0;     // the window's limit, which tells a counter how exact it must be
  std::int64_t end = 0;       // Unix time at which the window ends
  std::int64_t lifetime = 0;  // seconds the key is kept from now
};

class RateCounters {
 public:
  virtual ~RateCounters() = default;
  // Adds one request to each window and answers the counts, this request included. Throws
  // kv::KvConnectionError when the store cannot be reached, kv::KvError on any other failure.
  virtual void increment(const std::vector<CountedWindow>& windows, std::int64_t now,
                         std::vector<std::int64_t>& counts) = 0;
};

// Every request counted at the store, in one pipeline (the in-process store, where that costs nothing).
std::shared_ptr<RateCounters> store_counters(std::shared_ptr<kv::Store> store);

// Counts shared by every server process through the store (Redis), without a round trip for most requests.
// A request far from its limit is counted in the process at once and its increment sent to the store with
// the others of the moment in one batch, a few milliseconds later; the replies bring back what the other
// processes counted. The first request of a window, every request under a small limit, and every request
// close to its limit go to the store and wait for the exact count: such a request first waits for the
// replies to this process's increments still in flight, so that its count holds them all and nothing
// twice. So a window never lets more than its limit through from one process nor refuses a request below
// it, and across processes the counts lag by a batch at most, which matters only near the limit, where
// they are exact again.
class SharedCounters : public RateCounters {
 public:
  struct Options {
    // How often the queued increments are sent; zero: only by flush() (tests).
    std::chrono::milliseconds flush_interval{2};
    // Limits below this are always counted at the store (the login's and other guards').
    std::int64_t exact_below = 100;
    // Within this share of its limit (in percent), a window is counted at the store.
    std::int64_t exact_margin_percent = 10;
    // Called when a request counted at the store waits for this process's increments in flight (tests).
    std::function<void()> on_wait;
  };

  SharedCounters(std::shared_ptr<kv::Store> store, Options options);
  ~SharedCounters() override;  // sends what is still queued
  SharedCounters(const SharedCounters&) = delete;
  SharedCounters& operator=(const SharedCounters&) = delete;

  void increment(const std::vector<CountedWindow>& windows, std::int64_t now,
                 std::vector<std::int64_t>& counts) override;
  // Sends every queued increment now and forgets the windows that have ended.
  void flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn::http
