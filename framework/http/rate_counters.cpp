#include "framework/http/rate_counters.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <variant>

#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"

namespace qn::http {

namespace {

std::int64_t reply_integer(const std::vector<kv::Reply>& replies, std::size_t at) {
  const auto* n = at < replies.size() ? std::get_if<std::int64_t>(&replies[at]) : nullptr;
  if (!n) throw kv::KvError("unexpected reply to a counter's increment");
  return *n;
}

class StoreCounters : public RateCounters {
 public:
  explicit StoreCounters(std::shared_ptr<kv::Store> store) : store_(std::move(store)) {}

  void increment(const std::vector<CountedWindow>& windows, std::int64_t, std::vector<std::int64_t>& counts) override {
    auto pipe = store_->pipeline(false);
    for (const auto& w : windows) pipe->set(w.key, "0", w.lifetime, true).incr(w.key);
    const auto replies = pipe->execute();
    counts.resize(windows.size());
    for (std::size_t i = 0; i < windows.size(); ++i) counts[i] = reply_integer(replies, 2 * i + 1);
  }

 private:
  std::shared_ptr<kv::Store> store_;
};

}  // namespace

std::shared_ptr<RateCounters> store_counters(std::shared_ptr<kv::Store> store) {
  return std::make_shared<StoreCounters>(std::move(store));
}

struct SharedCounters::Impl {
  // What this process knows of one window: its count is about known(): more when other
  // processes counted since the latest reply, less while a reply holds increments still counted in flight.
  //
  // A request counted at the store must know exactly what its reply's count holds. Increments counted
  // here and sent (in a batch, or along with a request) may reach the store before or after it, so such a
  // request waits until none of those is in flight: its reply then holds every increment this process
  // counted before it, and it is refused only when the stored count truly exceeds the limit.
  struct Entry {
    std::string key;
    std::int64_t end = 0;
    std::mutex mutex;
    std::condition_variable settled;  // signalled when in_flight falls back
    std::int64_t acked = 0;      // the store's count in its latest reply
    std::int64_t in_flight = 0;  // counted here, sent, reply not come yet
    std::int64_t queued = 0;     // counted here, not sent yet
    std::int64_t at_store = 0;   // requests sent to the store to be counted there, reply not come yet

    std::int64_t known() const { return acked + in_flight + queued + at_store; }
  };
  using EntryPtr = std::shared_ptr<Entry>;

  // Entries are spread over shards so that requests of different clients seldom meet on a lock; a
  // request takes its shard's lock shared, and only the first request of a window takes it alone.
  struct Shard {
    std::shared_mutex mutex;
    std::unordered_map<std::string, EntryPtr> entries;
    std::mutex dirty_mutex;
    std::vector<EntryPtr> dirty;  // entries with something queued
  };
  static constexpr std::size_t kShards = 32;

  std::shared_ptr<kv::Store> store;
  Options options;
  std::array<Shard, kShards> shards;
  std::atomic<std::int64_t> last_now{0};
  std::atomic<std::int64_t> last_prune{0};
  std::mutex flush_mutex;      // one batch at a time
  bool flush_failing = false;  // under flush_mutex: a failure is logged once, not every batch

  std::mutex wake_mutex;
  std::condition_variable wake;
  bool has_dirty = false;  // under wake_mutex
  bool stopping = false;   // under wake_mutex
  std::thread flusher;

  Shard& shard_of(const std::string& key) { return shards[std::hash<std::string>{}(key) % kShards]; }

  EntryPtr find(const std::string& key) {
    Shard& s = shard_of(key);
    std::shared_lock lock(s.mutex);
    auto it = s.entries.find(key);
    return it == s.entries.end() ? nullptr : it->second;
  }

  EntryPtr find_or_add(const CountedWindow& w) {
    Shard& s = shard_of(w.key);
    std::unique_lock lock(s.mutex);
    auto& slot = s.entries[w.key];
    if (!slot) {
      slot = std::make_shared<Entry>();
      slot->key = w.key;
      slot->end = w.end;
    }
    return slot;
  }

  void mark_dirty(const EntryPtr& e) {
    Shard& s = shard_of(e->key);
    {
      std::lock_guard lock(s.dirty_mutex);
      s.dirty.push_back(e);
    }
    if (options.flush_interval.count() == 0) return;
    std::lock_guard lock(wake_mutex);
    if (!has_dirty) {
      has_dirty = true;
      wake.notify_one();
    }
  }

  std::int64_t margin(std::int64_t limit) const {
    return std::max<std::int64_t>(1, limit / 100 * options.exact_margin_percent +
                                         limit % 100 * options.exact_margin_percent / 100);
  }

  // Counts the request here when the window is known, its limit large enough and its count far from it;
  // answers the count, or nothing when the store must count it.
  std::optional<std::int64_t> count_here(const CountedWindow& w, const EntryPtr& e) {
    if (!e || w.limit < options.exact_below) return std::nullopt;
    bool first = false;
    std::int64_t count = 0;
    {
      std::lock_guard lock(e->mutex);
      if (e->known() + 1 > w.limit - margin(w.limit)) return std::nullopt;
      first = e->queued++ == 0;
      count = e->known();
    }
    if (first) mark_dirty(e);
    return count;
  }

  void flush() {
    std::lock_guard flushing(flush_mutex);
    struct Sent {
      EntryPtr entry;
      std::int64_t amount;
    };
    std::vector<Sent> batch;
    for (auto& s : shards) {
      std::vector<EntryPtr> dirty;
      {
        std::lock_guard lock(s.dirty_mutex);
        dirty.swap(s.dirty);
      }
      for (auto& e : dirty) {
        std::int64_t n = 0;
        {
          std::lock_guard lock(e->mutex);
          n = e->queued;
          e->queued = 0;
          e->in_flight += n;
        }
        if (n > 0) batch.push_back({std::move(e), n});
      }
    }
    const std::int64_t now = last_now.load(std::memory_order_relaxed);
    if (!batch.empty()) {
      std::vector<kv::Reply> replies;
      std::string error;
      try {
        auto pipe = store->pipeline(false);
        for (const auto& b : batch)
          pipe->set(b.entry->key, "0", std::max<std::int64_t>(1, b.entry->end - now + 1), true).incrby(b.entry->key, b.amount);
        replies = pipe->execute();
        for (std::size_t i = 0; i < batch.size(); ++i) reply_integer(replies, 2 * i + 1);
      } catch (const std::exception& e) {
        error = e.what();
      }
      for (std::size_t i = 0; i < batch.size(); ++i) {
        Entry& e = *batch[i].entry;
        {
          std::lock_guard lock(e.mutex);
          e.in_flight -= batch[i].amount;
          if (error.empty()) e.acked = std::max(e.acked, reply_integer(replies, 2 * i + 1));
        }
        e.settled.notify_all();
      }
      if (!error.empty() && !flush_failing) QN_LOG_ERROR("Rate limiter: compteurs non envoyés, perdus: {}", error);
      flush_failing = !error.empty();
    }
    prune_now_and_then(now);
  }

  // Once a minute, forgets the windows that have ended and have nothing left to send.
  void prune_now_and_then(std::int64_t now) {
    std::int64_t last = last_prune.load(std::memory_order_relaxed);
    if (now < last + 60 || !last_prune.compare_exchange_strong(last, now)) return;
    for (auto& s : shards) {
      std::unique_lock lock(s.mutex);
      std::erase_if(s.entries, [now](auto& item) {
        Entry& e = *item.second;
        std::lock_guard entry_lock(e.mutex);
        return e.end < now && e.queued == 0 && e.in_flight == 0 && e.at_store == 0;
      });
    }
  }

  void run_flusher() {
    std::unique_lock lock(wake_mutex);
    for (;;) {
      wake.wait(lock, [this] { return has_dirty || stopping; });
      if (stopping) return;
      // Gathers what comes meanwhile into the same batch.
      wake.wait_for(lock, options.flush_interval, [this] { return stopping; });
      has_dirty = false;
      lock.unlock();
      flush();
      lock.lock();
    }
  }
};

SharedCounters::SharedCounters(std::shared_ptr<kv::Store> store, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->store = std::move(store);
  impl_->options = options;
  if (options.flush_interval.count() > 0) impl_->flusher = std::thread([this] { impl_->run_flusher(); });
}

SharedCounters::~SharedCounters() {
  if (impl_->flusher.joinable()) {
    {
      std::lock_guard lock(impl_->wake_mutex);
      impl_->stopping = true;
    }
    impl_->wake.notify_one();
    impl_->flusher.join();
  }
  impl_->flush();
}

void SharedCounters::flush() { impl_->flush(); }

void SharedCounters::increment(const std::vector<CountedWindow>& windows, std::int64_t now,
                               std::vector<std::int64_t>& counts) {
  Impl& m = *impl_;
  std::int64_t seen = m.last_now.load(std::memory_order_relaxed);
  while (seen < now && !m.last_now.compare_exchange_weak(seen, now)) {
  }
  counts.resize(windows.size());
  // The windows the store must count, with what this process had queued for them.
  std::vector<std::size_t> at_store;
  std::vector<Impl::EntryPtr> entries(windows.size());
  for (std::size_t i = 0; i < windows.size(); ++i) {
    entries[i] = m.find(windows[i].key);
    if (auto here = m.count_here(windows[i], entries[i])) counts[i] = *here;
    else at_store.push_back(i);
  }
  if (at_store.empty()) return;

  // Entries are settled in the order of their keys, so that two requests taking increments of the same
  // windows never wait for each other.
  std::sort(at_store.begin(), at_store.end(),
            [&](std::size_t a, std::size_t b) { return windows[a].key < windows[b].key; });
  std::vector<std::int64_t> taken(windows.size(), 0);
  for (std::size_t i : at_store) {
    if (!entries[i]) continue;
    Impl::Entry& e = *entries[i];
    std::unique_lock lock(e.mutex);
    if (e.in_flight > 0 && m.options.on_wait) m.options.on_wait();
    e.settled.wait(lock, [&e] { return e.in_flight == 0; });
    taken[i] = e.queued;
    e.queued = 0;
    e.in_flight += taken[i];
    ++e.at_store;
  }
  // Gives back what was taken, once the store has answered or failed.
  const auto settle = [&](std::size_t i, const std::int64_t* count) {
    Impl::Entry& e = *entries[i];
    {
      std::lock_guard lock(e.mutex);
      e.in_flight -= taken[i];
      --e.at_store;
      if (count) e.acked = std::max(e.acked, *count);
      // What was taken goes back to the queue for the next batch.
      else e.queued += taken[i];
    }
    e.settled.notify_all();
    if (!count && taken[i] > 0) m.mark_dirty(entries[i]);
  };
  std::vector<kv::Reply> replies;
  try {
    auto pipe = m.store->pipeline(false);
    for (std::size_t i : at_store) pipe->set(windows[i].key, "0", windows[i].lifetime, true).incrby(windows[i].key, taken[i] + 1);
    replies = pipe->execute();
    for (std::size_t j = 0; j < at_store.size(); ++j) reply_integer(replies, 2 * j + 1);
  } catch (...) {
    for (std::size_t i : at_store)
      if (entries[i]) settle(i, nullptr);
    throw;
  }
  for (std::size_t j = 0; j < at_store.size(); ++j) {
    const std::size_t i = at_store[j];
    const std::int64_t count = reply_integer(replies, 2 * j + 1);
    // Nothing this process counted is in flight: the reply's count is exact.
    counts[i] = count;
    if (entries[i]) settle(i, &count);
    else {
      entries[i] = m.find_or_add(windows[i]);
      std::lock_guard lock(entries[i]->mutex);
      entries[i]->acked = std::max(entries[i]->acked, count);
    }
  }
  m.prune_now_and_then(now);
}

}  // namespace qn::http
