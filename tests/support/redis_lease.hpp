// A Redis database for one test alone. Tests running side by side (ctest -j) share the test servers; a
// test that empties its database or uses fixed key names (the key store) takes a database number no
// other running test holds, through a lease key with an expiry in database 0.
#pragma once

#include <memory>
#include <string>

namespace qn::kv {
class RedisStore;
}

namespace qn::test {

class RedisDatabaseLease {
 public:
  // Leases a free database (1 and up) of the server at `server_url`; waits for one to be given back
  // while all are taken, and throws when none is within a minute.
  explicit RedisDatabaseLease(const std::string& server_url);
  ~RedisDatabaseLease();
  RedisDatabaseLease(const RedisDatabaseLease&) = delete;
  RedisDatabaseLease& operator=(const RedisDatabaseLease&) = delete;

  // The leased database's address.
  const std::string& url() const { return url_; }

 private:
  std::unique_ptr<kv::RedisStore> leases_;
  std::string key_;
  std::string token_;
  std::string url_;
};

}  // namespace qn::test
