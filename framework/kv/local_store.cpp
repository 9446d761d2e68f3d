/*
 * An in-process key-value store that answers Redis-style calls on strings and lists from memory.
 * Public calls that touch keys take the store's mutex and, except size and flushdb, drop expired
 * keys before they look, so expiry needs no thread of its own. Calls nest under that lock (incr_by
 * uses get, brpop uses rpop, run_pipeline uses nearly all of them), which requires a recursive
 * mutex. Deadlines live in two containers that must change together with the values. Published
 * messages are copied into each matching subscription's own queue, which has a separate mutex
 * always taken after the store's.
 */
#include "framework/kv/local_store.hpp"
#include "framework/text/number.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <nlohmann/json.hpp>

#include "framework/text/utf8.hpp"

namespace qn::kv {

namespace {

constexpr const char* kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";

double steady_seconds() {
  using namespace std::chrono;
  // The steady clock is monotonic, so a change of the system's date neither expires keys early nor
  // keeps them longer.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

std::int64_t to_int(const std::string& s) {
  auto v = text::parse_int64(s);
  if (!v) throw KvError("value is not an integer or out of range");
  return *v;
}

// Redis's LRANGE bounds: answers [first, last] within the list, or nothing when empty.
std::optional<std::pair<std::size_t, std::size_t>> range_bounds(std::size_t size, std::int64_t start,
                                                                std::int64_t end) {
  // Signed, because negative positions count from the end: with 5 elements, (-3, -2) becomes (2,
  // 3). A start before the first element is clamped to 0.
  const auto len = static_cast<std::int64_t>(size);
  if (start < 0) start = std::max<std::int64_t>(start + len, 0);
  if (end < 0) {
    end += len;
    // Still negative after adding the length: the range ends before the first element, so it is
    // empty.
    if (end < 0) return std::nullopt;
  }
  // An end past the list is cut to the last element: 3 elements with (1, 10) give (1, 2). For an
  // empty list this makes end -1, below any start, so the next line answers nothing.
  end = std::min(end, len - 1);
  if (start > end || start >= len) return std::nullopt;
  return std::make_pair(static_cast<std::size_t>(start), static_cast<std::size_t>(end));
}

}  // namespace

// One subscriber's channels and its queue of undelivered messages. It keeps a plain pointer to the
// store, which close() or the store's destructor sets to null; messages already queued can still
// be read after that.
class LocalSubscription : public Subscription {
 public:
  explicit LocalSubscription(LocalStore* store) : store_(store) {}
  ~LocalSubscription() override { close(); }

  void subscribe(const std::vector<std::string>& channels) override {
    LocalStore* store = store_ptr();
    if (!store) throw KvError("subscription closed");
    {
      // The channels are recorded before the store learns of the subscription, and this lock is
      // released before the store's is taken. Further calls add to the set, and a repeated channel
      // counts once.
      std::lock_guard lock(mutex_);
      channels_.insert(channels.begin(), channels.end());
    }
    store->add_subscription(this);
  }

  std::optional<Message> get_message(std::chrono::milliseconds wait) override {
    std::unique_lock lock(mutex_);
    if (queue_.empty() && wait.count() > 0) {
      // The predicate absorbs spurious wake-ups; a zero or negative wait skips this and only polls
      // the queue.
      arrived_.wait_for(lock, wait, [this] { return !queue_.empty(); });
    }
    if (queue_.empty()) return std::nullopt;
    Message m = std::move(queue_.front());
    queue_.pop_front();
    return m;
  }

  void close() override {
    // Called without holding mutex_: publish takes the store's lock and then this one through
    // holds(), so the reverse order here could deadlock. A second close finds a null store and
    // does nothing more.
    if (LocalStore* store = store_ptr()) store->remove_subscription(this);
    std::lock_guard lock(mutex_);
    store_ = nullptr;
  }

  // Called by the store under its lock.
  bool holds(const std::string& channel) {
    std::lock_guard lock(mutex_);
    return channels_.count(channel) > 0;
  }
  void deliver(Message m) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(m));
    }
    arrived_.notify_all();
  }
  // Called by the store's destructor, so that a subscription outliving the store does not reach
  // back into it from close().
  void detach() {
    std::lock_guard lock(mutex_);
    store_ = nullptr;
  }

 private:
  LocalStore* store_ptr() {
    std::lock_guard lock(mutex_);
    return store_;
  }

  LocalStore* store_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::set<std::string> channels_;
  std::deque<Message> queue_;
};

LocalStore::LocalStore(bool decode_text, Clock clock) : text_(decode_text), clock_(std::move(clock)) {
  // An empty clock falls back to the steady one; a supplied clock must count in seconds, since
  // TTLs are added to its value directly.
  if (!clock_) clock_ = steady_seconds;
}

LocalStore::~LocalStore() {
  std::lock_guard lock(mutex_);
  for (auto* sub : subscriptions_) sub->detach();
}

double LocalStore::now() const { return clock_(); }

// Walks the deadlines from the earliest and stops at the first one still ahead, so the cost
// depends on the expired keys and not on all keys. The caller holds the lock.
void LocalStore::purge() {
  const double t = now();
  while (!expiry_order_.empty() && expiry_order_.begin()->first <= t) {
    const auto first = expiry_order_.begin();
    values_.erase(first->second);
    deadlines_.erase(first->second);
    // Erased last: the key used by the two lines above lives inside this entry.
    expiry_order_.erase(first);
  }
}

void LocalStore::set_deadline(const std::string& key, double at) {
  // Without this the old (deadline, key) pair would stay in the ordered set, and purge would
  // delete the key at the earlier time.
  drop_deadline(key);
  deadlines_[key] = at;
  expiry_order_.emplace(at, key);
}

void LocalStore::drop_deadline(const std::string& key) {
  const auto it = deadlines_.find(key);
  if (it == deadlines_.end()) return;
  // The ordered set is searched by the exact pair, so the time must come from deadlines_, not be
  // computed again.
  expiry_order_.erase({it->second, key});
  deadlines_.erase(it);
}

std::string LocalStore::answer(std::string value) const {
  // In text mode, a value that is not UTF-8 is refused when it is read out; storing it is not
  // checked here.
  if (text_ && !qn::text::is_utf8(value)) throw KvError("value is not valid UTF-8 text");
  return value;
}

std::vector<std::string> LocalStore::answer(std::vector<std::string> values) const {
  if (text_) {
    for (const auto& v : values) {
      if (!qn::text::is_utf8(v)) throw KvError("value is not valid UTF-8 text");
    }
  }
  return values;
}

// Null for a missing key, an exception for a key of another type. The pointer leads into values_,
// so it holds only while the lock is kept and the key is not erased.
LocalStore::List* LocalStore::list_for_read(const std::string& key) {
  auto it = values_.find(key);
  if (it == values_.end()) return nullptr;
  auto* list = std::get_if<List>(&it->second);
  if (!list) throw KvError(kWrongType);
  return list;
}

bool LocalStore::ping() { return true; }

std::optional<std::string> LocalStore::get(const std::string& key) {
  std::lock_guard lock(mutex_);
  purge();
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  const auto* s = std::get_if<std::string>(&it->second);
  if (!s) throw KvError(kWrongType);
  return answer(*s);
}

bool LocalStore::set(const std::string& key, const std::string& value, std::optional<std::int64_t> ex_seconds,
                     bool nx) {
  if (ex_seconds && *ex_seconds <= 0) throw KvError("TTL must be positive");
  std::lock_guard lock(mutex_);
  purge();
  // Any live key blocks an nx write, whatever its type; expired ones were purged just above.
  if (nx && values_.count(key)) return false;
  values_[key] = value;
  // A plain set also clears an earlier TTL; the key then stays until deleted unless ex_seconds
  // gives a new one.
  drop_deadline(key);
  if (ex_seconds) set_deadline(key, now() + static_cast<double>(*ex_seconds));
  changed_.notify_all();
  return true;
}

std::int64_t LocalStore::del(const std::vector<std::string>& keys) {
  std::lock_guard lock(mutex_);
  purge();
  std::int64_t n = 0;
  for (const auto& k : keys) {
    // A key listed twice is counted once, because the second erase finds nothing.
    if (values_.erase(k)) ++n;
    drop_deadline(k);
  }
  return n;
}

// Comparison and removal happen under one lock, so no other caller can replace the value in
// between.
bool LocalStore::del_if_equal(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  purge();
  auto it = values_.find(key);
  if (it == values_.end()) return false;
  const auto* s = std::get_if<std::string>(&it->second);
  if (!s) throw KvError(kWrongType);
  if (*s != value) return false;
  values_.erase(it);
  drop_deadline(key);
  return true;
}

bool LocalStore::expire(const std::string& key, std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  purge();
  if (!values_.count(key)) return false;
  set_deadline(key, now() + static_cast<double>(seconds));
  // With zero or negative seconds the deadline is already reached, so this second purge deletes
  // the key at once; the answer is still true.
  purge();
  return true;
}

std::int64_t LocalStore::ttl(const std::string& key) {
  std::lock_guard lock(mutex_);
  purge();
  // -2 means no such key, -1 a key without deadline. Otherwise the whole seconds left, rounded
  // down: 9.4 gives 9, and 0.6 gives 0 though the key still exists.
  if (!values_.count(key)) return -2;
  auto it = deadlines_.find(key);
  if (it == deadlines_.end()) return -1;
  return std::max<std::int64_t>(0, static_cast<std::int64_t>(std::trunc(it->second - now())));
}

std::vector<std::string> LocalStore::keys(const std::string& pattern) {
  std::lock_guard lock(mutex_);
  purge();
  std::vector<std::string> out;
  for (const auto& [k, v] : values_) {
    if (glob_match(pattern, k)) out.push_back(k);
  }
  return answer(std::move(out));
}

std::int64_t LocalStore::incr(const std::string& key) { return incr_by(key, 1); }

std::int64_t LocalStore::incr_by(const std::string& key, std::int64_t amount) {
  std::lock_guard lock(mutex_);
  std::int64_t v = 0;
  // get purges first, so an expired counter starts again from 0, like a missing one.
  if (auto cur = get(key)) v = to_int(*cur);
  // Checked before the store is touched, so on overflow the old value stays.
  if (__builtin_add_overflow(v, amount, &v)) throw KvError("increment or decrement would overflow");
  // Stored in place so that the deadline stays.
  values_[key] = std::to_string(v);
  return v;
}

std::int64_t LocalStore::lpush(const std::string& key, const std::vector<std::string>& values) {
  std::lock_guard lock(mutex_);
  purge();
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(key, List{}).first;
  auto* list = std::get_if<List>(&it->second);
  if (!list) throw KvError(kWrongType);
  // Each value goes to the front in turn: pushing a, b, c onto an empty list leaves c, b, a. rpop
  // takes from the other end, so it returns a first.
  for (const auto& v : values) list->push_front(v);
  const auto n = static_cast<std::int64_t>(list->size());
  // Wakes the callers blocked in brpop; they can proceed once this lock is released.
  changed_.notify_all();
  return n;
}

std::vector<std::string> LocalStore::lrange(const std::string& key, std::int64_t start, std::int64_t end) {
  std::lock_guard lock(mutex_);
  purge();
  const List* list = list_for_read(key);
  if (!list) return {};
  auto b = range_bounds(list->size(), start, end);
  if (!b) return {};
  return answer(std::vector<std::string>(list->begin() + static_cast<std::ptrdiff_t>(b->first),
                                         list->begin() + static_cast<std::ptrdiff_t>(b->second) + 1));
}

bool LocalStore::ltrim(const std::string& key, std::int64_t start, std::int64_t end) {
  std::lock_guard lock(mutex_);
  purge();
  List* list = list_for_read(key);
  if (!list) return true;
  auto b = range_bounds(list->size(), start, end);
  // Nothing is kept, so the key goes together with its deadline rather than staying as an empty
  // list.
  if (!b) {
    values_.erase(key);
    drop_deadline(key);
    return true;
  }
  // The tail goes first, because erasing the front would shift the positions in b. Keeping 1 to 3
  // of 5 elements erases position 4, then position 0.
  list->erase(list->begin() + static_cast<std::ptrdiff_t>(b->second) + 1, list->end());
  list->erase(list->begin(), list->begin() + static_cast<std::ptrdiff_t>(b->first));
  return true;
}

std::int64_t LocalStore::llen(const std::string& key) {
  std::lock_guard lock(mutex_);
  purge();
  const List* list = list_for_read(key);
  return list ? static_cast<std::int64_t>(list->size()) : 0;
}

std::optional<std::string> LocalStore::lindex(const std::string& key, std::int64_t index) {
  std::lock_guard lock(mutex_);
  purge();
  const List* list = list_for_read(key);
  if (!list) return std::nullopt;
  const auto len = static_cast<std::int64_t>(list->size());
  // Negative indexes count from the end: -1 in a list of 3 becomes 2, while -4 becomes -1 and
  // finds nothing.
  if (index < 0) index += len;
  if (index < 0 || index >= len) return std::nullopt;
  return answer((*list)[static_cast<std::size_t>(index)]);
}

bool LocalStore::lset(const std::string& key, std::int64_t index, const std::string& value) {
  std::lock_guard lock(mutex_);
  purge();
  List* list = list_for_read(key);
  if (!list) throw KvError("ERR no such key");
  const auto len = static_cast<std::int64_t>(list->size());
  if (index < 0) index += len;
  if (index < 0 || index >= len) throw KvError("ERR index out of range");
  (*list)[static_cast<std::size_t>(index)] = value;
  return true;
}

std::optional<std::string> LocalStore::rpop(const std::string& key) {
  std::lock_guard lock(mutex_);
  purge();
  List* list = list_for_read(key);
  if (!list || list->empty()) return std::nullopt;
  std::string v = std::move(list->back());
  list->pop_back();
  // Taking the last element removes the key and its deadline, so a later lpush starts a list
  // without an inherited TTL.
  if (list->empty()) {
    values_.erase(key);
    drop_deadline(key);
  }
  return answer(std::move(v));
}

std::optional<std::pair<std::string, std::string>> LocalStore::brpop(const std::string& key,
                                                                     std::chrono::milliseconds wait) {
  // The wait is measured on the real steady clock, even when the store was given another clock for
  // its TTLs.
  const auto end = std::chrono::steady_clock::now() + wait;
  // Must be entered without the lock already held: waiting releases a single level of a recursive
  // mutex, and an outer level would keep every pusher out.
  std::unique_lock lock(mutex_);
  for (;;) {
    // Tried again after each wake-up, since another waiter may have taken the element, and once
    // more after the time runs out before giving up.
    if (auto v = rpop(key)) return std::make_pair(answer(key), std::move(*v));
    // A zero or negative wait means no time limit.
    if (wait.count() <= 0) {
      changed_.wait(lock);
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return std::nullopt;
    changed_.wait_for(lock, end - now);
  }
}

bool LocalStore::flushdb() {
  std::lock_guard lock(mutex_);
  values_.clear();
  deadlines_.clear();
  expiry_order_.clear();
  return true;
}

nlohmann::json LocalStore::info() { return {{"backend", "local-memory"}, {"persistent", false}}; }

std::optional<std::string> LocalStore::config_get(const std::string& parameter) {
  if (parameter == "appendonly") return "no";
  if (parameter == "save") return "";
  return std::nullopt;
}

std::int64_t LocalStore::publish(const std::string& channel, const std::string& message) {
  std::lock_guard lock(mutex_);
  std::int64_t n = 0;
  // The store's lock is held throughout, so a subscription cannot unregister during the loop. The
  // result counts the subscriptions reached; with none, the message is dropped.
  for (auto* sub : subscriptions_) {
    if (sub->holds(channel)) {
      sub->deliver(Message{"message", answer(channel), answer(message)});
      ++n;
    }
  }
  return n;
}

std::unique_ptr<Subscription> LocalStore::pubsub() { return std::make_unique<LocalSubscription>(this); }

std::size_t LocalStore::size() {
  std::lock_guard lock(mutex_);
  return values_.size();
}

void LocalStore::add_subscription(LocalSubscription* sub) {
  std::lock_guard lock(mutex_);
  subscriptions_.insert(sub);
}

void LocalStore::remove_subscription(LocalSubscription* sub) {
  std::lock_guard lock(mutex_);
  subscriptions_.erase(sub);
}

// Runs one recorded call through the public method, which locks again under run_pipeline's lock.
// Numbers arrive as text and go through to_int, and a missing value becomes monostate. Arguments
// read with at() throw when absent.
Reply LocalStore::run_one(const Pipeline::Call& c) {
  using Op = Pipeline::Op;
  const auto& a = c.args;
  auto opt = [](std::optional<std::string> v) -> Reply {
    if (v) return std::move(*v);
    return std::monostate{};
  };
  switch (c.op) {
    case Op::get: return opt(get(a.at(0)));
    case Op::set: return set(a.at(0), a.at(1), c.ex, c.nx);
    case Op::setex: return set(a.at(0), a.at(1), c.ex, false);
    case Op::del: return del(a);
    case Op::expire: return expire(a.at(0), to_int(a.at(1)));
    case Op::ttl: return ttl(a.at(0));
    case Op::incr: return incr(a.at(0));
    case Op::incrby: return incr_by(a.at(0), to_int(a.at(1)));
    case Op::lpush: return lpush(a.at(0), std::vector<std::string>(a.begin() + 1, a.end()));
    case Op::lrange: return lrange(a.at(0), to_int(a.at(1)), to_int(a.at(2)));
    case Op::ltrim: return ltrim(a.at(0), to_int(a.at(1)), to_int(a.at(2)));
    case Op::llen: return llen(a.at(0));
    case Op::lindex: return opt(lindex(a.at(0), to_int(a.at(1))));
    case Op::lset: return lset(a.at(0), to_int(a.at(1)), a.at(2));
    case Op::rpop: return opt(rpop(a.at(0)));
  }
  throw KvError("unknown pipelined call");
}

std::vector<Reply> LocalStore::run_pipeline(const std::vector<Pipeline::Call>& calls, bool /*transaction*/) {
  // The whole run holds the lock, so it is atomic with respect to other callers.
  std::lock_guard lock(mutex_);
  std::vector<Reply> out;
  out.reserve(calls.size());
  // An exception from one call ends the run: the changes of earlier calls stay, and their replies
  // are not returned.
  for (const auto& c : calls) out.push_back(run_one(c));
  return out;
}

}  // namespace qn::kv
