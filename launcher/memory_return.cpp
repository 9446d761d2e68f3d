#include "launcher/memory_return.hpp"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// jemalloc's control entry; null where glibc's allocator serves (the symbol is weak).
extern "C" int mallctl(const char* name, void* old_value, size_t* old_length, void* new_value, size_t new_length)
    __attribute__((weak));

namespace qn::launcher {

namespace {

std::chrono::microseconds process_cpu_time() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  auto us = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return us(use.ru_utime) + us(use.ru_stime);
}

// Bytes of freed pages jemalloc keeps for reuse, or -1 where it is not the allocator.
long long kept_freed_bytes() {
  if (mallctl == nullptr) return -1;
  std::uint64_t epoch = 1;
  size_t length = sizeof epoch;
  mallctl("epoch", &epoch, &length, &epoch, length);  // refreshes the statistics read below
  size_t dirty_pages = 0, page = 0;
  length = sizeof dirty_pages;
  if (mallctl("stats.arenas.4096.pdirty", &dirty_pages, &length, nullptr, 0) != 0) return -1;
  length = sizeof page;
  if (mallctl("arenas.page", &page, &length, nullptr, 0) != 0) return -1;
  return static_cast<long long>(dirty_pages) * static_cast<long long>(page);
}

}  // namespace

// "arena.4096" names every arena (jemalloc's MALLCTL_ARENAS_ALL).
void return_freed_pages() {
  if (mallctl != nullptr) {
    mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

void bound_kept_memory() {
#if defined(__GLIBC__)
  if (mallctl != nullptr) return;
  constexpr int kLargeBlock = 1 << 20;
  ::mallopt(M_MMAP_THRESHOLD, kLargeBlock);
  ::mallopt(M_TRIM_THRESHOLD, kLargeBlock);
#endif
}

struct QuietTrimmer::State {
  static constexpr auto kTick = std::chrono::milliseconds(250);
  // A quiet process with nothing to return is looked at less and less often, down to this.
  static constexpr auto kLongestTick = std::chrono::milliseconds(2000);
  static constexpr auto kQuiet = std::chrono::milliseconds(50);
  static constexpr long long kWorthReturningBytes = 4LL << 20;
  static constexpr auto kWorthTrimming = std::chrono::milliseconds(100);

  void run() {
    auto last = process_cpu_time();
    std::chrono::microseconds since_return{0};
    std::chrono::milliseconds tick = kTick;
    bool worked = false;  // since on_quiet last ran
    std::optional<Clock::time_point> due;  // when on_quiet next has something to free
    std::unique_lock lock(mutex);
    for (;;) {
      auto wait = tick;
      if (due) {
        const auto until = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
        wait = std::clamp(until, std::chrono::milliseconds(50), tick);
      }
      if (wake.wait_for(lock, wait, [this] { return stop; })) return;
      const auto now = process_cpu_time();
      const auto used = now - last;
      last = now;
      since_return += used;
      if (used >= kQuiet) {
        tick = kTick;
        worked = true;
        continue;
      }
      bool freed = false;  // on_quiet ran for what came to its time: its memory goes back now
      if (on_quiet && (worked || (due && Clock::now() >= *due))) {
        freed = !worked;
        worked = false;
        due = on_quiet();
        last = process_cpu_time();  // its own time is not work
      }
      const long long kept = kept_freed_bytes();
      if (!freed && (kept >= 0 ? kept < kWorthReturningBytes : since_return < kWorthTrimming)) {
        tick = std::min(tick * 2, kLongestTick);
        continue;
      }
      return_freed_pages();
      last = process_cpu_time();  // the return's own time is not work
      since_return = std::chrono::microseconds(0);
      tick = kTick;
    }
  }

  OnQuiet on_quiet;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  std::thread thread;  // started once the members it uses exist
};

QuietTrimmer::QuietTrimmer(OnQuiet on_quiet) : state_(std::make_unique<State>()) {
  state_->on_quiet = std::move(on_quiet);
  state_->thread = std::thread([state = state_.get()] { state->run(); });
}

QuietTrimmer::~QuietTrimmer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
  }
  state_->wake.notify_one();
  state_->thread.join();
}

}  // namespace qn::launcher
