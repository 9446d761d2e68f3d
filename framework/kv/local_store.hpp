// The in-process store: Redis's answers for the calls the application makes, inside the process,
// with no network and nothing kept across restarts (the desktop edition's Redis).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>
#include <unordered_map>
#include <variant>

#include "framework/kv/store.hpp"

namespace qn::kv {

class LocalSubscription;

class LocalStore : public Store {
 public:
  // Monotonic time in seconds; injectable so that expiry can be tested without sleeping.
  using Clock = std::function<double()>;

  explicit LocalStore(bool decode_text = false, Clock clock = {});
  ~LocalStore() override;

  bool decodes_text() const override { return text_; }

  using Store::del;
  bool ping() override;
  std::optional<std::string> get(const std::string& key) override;
  bool set(const std::string& key, const std::string& value, std::optional<std::int64_t> ex_seconds = std::nullopt,
           bool nx = false) override;
  std::int64_t del(const std::vector<std::string>& keys) override;
  bool del_if_equal(const std::string& key, const std::string& value) override;
  bool expire(const std::string& key, std::int64_t seconds) override;
  std::int64_t ttl(const std::string& key) override;
  std::vector<std::string> keys(const std::string& pattern = "*") override;
  std::int64_t incr(const std::string& key) override;
  std::int64_t lpush(const std::string& key, const std::vector<std::string>& values) override;
  std::vector<std::string> lrange(const std::string& key, std::int64_t start, std::int64_t end) override;
  bool ltrim(const std::string& key, std::int64_t start, std::int64_t end) override;
  std::int64_t llen(const std::string& key) override;
  std::optional<std::string> lindex(const std::string& key, std::int64_t index) override;
  bool lset(const std::string& key, std::int64_t index, const std::string& value) override;
  std::optional<std::string> rpop(const std::string& key) override;
  // The wait is real time (the injected clock only drives expiry).
  std::optional<std::pair<std::string, std::string>> brpop(const std::string& key,
                                                           std::chrono::milliseconds wait) override;
  bool flushdb() override;
  nlohmann::json info() override;
  // The in-process store keeps nothing on disk: appendonly "no", save "".
  std::optional<std::string> config_get(const std::string& parameter) override;
  std::int64_t publish(const std::string& channel, const std::string& message) override;
  std::unique_ptr<Subscription> pubsub() override;

  // Number of keys held, expired ones included until the next purge (session store threshold).
  std::size_t size();

 protected:
  std::vector<Reply> run_pipeline(const std::vector<Pipeline::Call>& calls, bool transaction) override;

 private:
  friend class LocalSubscription;
  using List = std::deque<std::string>;
  using Value = std::variant<std::string, List>;

  double now() const;
  void purge();
  std::string answer(std::string value) const;
  std::vector<std::string> answer(std::vector<std::string> values) const;
  List* list_for_read(const std::string& key);  // nullptr when absent; WRONGTYPE for a string
  Reply run_one(const Pipeline::Call& call);
  void set_deadline(const std::string& key, double at);
  void drop_deadline(const std::string& key);
  std::int64_t incr_by(const std::string& key, std::int64_t amount);

  void add_subscription(LocalSubscription* sub);
  void remove_subscription(LocalSubscription* sub);

  const bool text_;
  Clock clock_;
  mutable std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::unordered_map<std::string, Value> values_;
  std::unordered_map<std::string, double> deadlines_;
  // The same deadlines in time order, so that a purge stops at the first one still ahead instead of
  // walking every key (the rate limiter keeps one key per client address and window).
  std::set<std::pair<double, std::string>> expiry_order_;
  std::set<LocalSubscription*> subscriptions_;
};

}  // namespace qn::kv
