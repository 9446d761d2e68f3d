// Redis behind the key-value interface: a bounded pool of connections with TCP keep-alive,
// a health check of connections that sat idle, and one retry of a command that timed out.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "framework/kv/store.hpp"

namespace qn::kv {

// redis://[[user]:password@]host[:port][/db]; port 6379 and database 0 by default.
struct RedisUrl {
  std::string host = "localhost";
  int port = 6379;
  int db = 0;
  std::string username;
  std::string password;

  static RedisUrl parse(const std::string& url);  // throws KvError on a malformed address
  std::string display() const;                    // host:port/db, never the password
};

struct RedisOptions {
  std::string url = "redis://localhost:6379/0";
  bool decode_text = false;
  int max_connections = 50;
  std::chrono::seconds health_check_interval{30};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds socket_timeout{10000};
  std::chrono::milliseconds pool_wait{20000};  // how long a caller waits for a free connection
  bool retry_on_timeout = true;
};

class RedisStore : public Store {
 public:
  explicit RedisStore(RedisOptions options);
  ~RedisStore() override;

  bool decodes_text() const override;
  const RedisUrl& address() const;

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
  std::optional<std::pair<std::string, std::string>> brpop(const std::string& key,
                                                           std::chrono::milliseconds wait) override;
  bool flushdb() override;
  nlohmann::json info() override;
  std::optional<std::string> config_get(const std::string& parameter) override;
  std::int64_t publish(const std::string& channel, const std::string& message) override;
  std::unique_ptr<Subscription> pubsub() override;

  // Connections currently open (idle and in use), for tests of the pool.
  int open_connections() const;

 protected:
  std::vector<Reply> run_pipeline(const std::vector<Pipeline::Call>& calls, bool transaction) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn::kv
