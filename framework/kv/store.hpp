// Key-value store interface shared by the Redis client and the in-process store, so that the
// session store, the Redis service and the practice key store run unchanged in either edition.
// Values and keys are byte strings held in std::string.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::kv {

// An error answered by the store (wrong type, not an integer, bad expiry, connection lost...).
struct KvError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The store could not be reached (connection refused, time-out, pool exhausted).
struct KvConnectionError : KvError {
  using KvError::KvError;
};

// One answer of a pipelined call: nothing, a flag, an integer, a value or a list of values.
using Reply = std::variant<std::monostate, bool, std::int64_t, std::string, std::vector<std::string>>;

// A published message as a subscriber receives it.
struct Message {
  std::string type;  // "message"
  std::string channel;
  std::string data;
};

class Store;

// Calls queued for one atomic run. Each call answers the pipeline so calls chain;
// a pipeline destroyed before execute() discards what is still queued.
class Pipeline {
 public:
  enum class Op { get, set, setex, del, expire, ttl, incr, incrby, lpush, lrange, ltrim, llen, lindex, lset, rpop };
  struct Call {
    Op op;
    std::vector<std::string> args;  // keys and values as given, numbers as decimal text
    std::optional<std::int64_t> ex;  // set: expiry in seconds
    bool nx = false;                 // set: only if absent
  };

  Pipeline(Store& store, bool transaction) : store_(store), transaction_(transaction) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  Pipeline& get(const std::string& key);
  Pipeline& set(const std::string& key, const std::string& value, std::optional<std::int64_t> ex_seconds = {},
                bool nx = false);
  Pipeline& setex(const std::string& key, std::int64_t seconds, const std::string& value);
  Pipeline& del(const std::vector<std::string>& keys);
  Pipeline& expire(const std::string& key, std::int64_t seconds);
  Pipeline& ttl(const std::string& key);
  Pipeline& incr(const std::string& key);
  // Adds `amount` (which may be negative) to the integer at `key`, 0 when absent; answers the new value.
  Pipeline& incrby(const std::string& key, std::int64_t amount);
  Pipeline& lpush(const std::string& key, const std::vector<std::string>& values);
  Pipeline& lrange(const std::string& key, std::int64_t start, std::int64_t end);
  Pipeline& ltrim(const std::string& key, std::int64_t start, std::int64_t end);
  Pipeline& llen(const std::string& key);
  Pipeline& lindex(const std::string& key, std::int64_t index);
  Pipeline& lset(const std::string& key, std::int64_t index, const std::string& value);
  Pipeline& rpop(const std::string& key);

  // Runs the queued calls in order as one unit and empties the queue. A failing call
  // propagates its error; the calls before it stay applied.
  std::vector<Reply> execute();
  std::size_t size() const { return calls_.size(); }

 private:
  Store& store_;
  bool transaction_;
  std::vector<Call> calls_;
};

// A subscription to publish/subscribe channels.
class Subscription {
 public:
  virtual ~Subscription() = default;
  virtual void subscribe(const std::vector<std::string>& channels) = 0;
  // The oldest message received, waiting at most `wait` (zero: no wait).
  virtual std::optional<Message> get_message(std::chrono::milliseconds wait = std::chrono::milliseconds{0}) = 0;
  virtual void close() = 0;
};

class Store {
 public:
  virtual ~Store() = default;

  // True when answers are text (checked to be UTF-8), false when they are raw bytes.
  virtual bool decodes_text() const = 0;

  virtual bool ping() = 0;
  virtual std::optional<std::string> get(const std::string& key) = 0;
  // False, and no change, when `nx` is set and the key exists. An expiry of 0 or less is an error.
  virtual bool set(const std::string& key, const std::string& value,
                   std::optional<std::int64_t> ex_seconds = std::nullopt, bool nx = false) = 0;
  bool setex(const std::string& key, std::int64_t seconds, const std::string& value) {
    return set(key, value, seconds, false);
  }
  // Number of the given keys that existed.
  virtual std::int64_t del(const std::vector<std::string>& keys) = 0;
  std::int64_t del(const std::string& key) { return del(std::vector<std::string>{key}); }
  // Deletes `key` only while it holds exactly `value`, in one atomic step (an owned lock's release:
  // a holder whose lock expired must not free the lock someone else took since). True when deleted.
  virtual bool del_if_equal(const std::string& key, const std::string& value) = 0;
  virtual bool expire(const std::string& key, std::int64_t seconds) = 0;
  // -2 when absent, -1 without expiry, else whole seconds left.
  virtual std::int64_t ttl(const std::string& key) = 0;
  virtual std::vector<std::string> keys(const std::string& pattern = "*") = 0;
  virtual std::int64_t incr(const std::string& key) = 0;
  // Pushes each value in turn at the head; answers the new length.
  virtual std::int64_t lpush(const std::string& key, const std::vector<std::string>& values) = 0;
  virtual std::vector<std::string> lrange(const std::string& key, std::int64_t start, std::int64_t end) = 0;
  virtual bool ltrim(const std::string& key, std::int64_t start, std::int64_t end) = 0;
  virtual std::int64_t llen(const std::string& key) = 0;
  virtual std::optional<std::string> lindex(const std::string& key, std::int64_t index) = 0;
  virtual bool lset(const std::string& key, std::int64_t index, const std::string& value) = 0;
  virtual std::optional<std::string> rpop(const std::string& key) = 0;
  // Pops the tail of `key`, waiting at most `wait` for an element (zero: no limit).
  virtual std::optional<std::pair<std::string, std::string>> brpop(const std::string& key,
                                                                   std::chrono::milliseconds wait) = 0;
  virtual bool flushdb() = 0;
  // Server information as a JSON object.
  virtual nlohmann::json info() = 0;
  // CONFIG GET for one parameter ("appendonly", "save"): the value, or nothing when unknown.
  virtual std::optional<std::string> config_get(const std::string& parameter) = 0;
  // Number of subscriptions that received the message.
  virtual std::int64_t publish(const std::string& channel, const std::string& message) = 0;
  virtual std::unique_ptr<Subscription> pubsub() = 0;

  std::unique_ptr<Pipeline> pipeline(bool transaction = true) {
    return std::make_unique<Pipeline>(*this, transaction);
  }

 protected:
  friend class Pipeline;
  virtual std::vector<Reply> run_pipeline(const std::vector<Pipeline::Call>& calls, bool transaction) = 0;
};

// Shell-style glob as Redis KEYS understands it, case-sensitive: `*`, `?`, `[set]`, `[!set]`,
// ranges inside sets; a backslash is an ordinary character.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace qn::kv
