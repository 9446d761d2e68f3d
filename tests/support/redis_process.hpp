// A Redis server of one test's own, on a free loopback port, that the test can stop to see how the
// application behaves once a Redis it started with goes away.
#pragma once

#include <sys/types.h>

#include <string>

namespace qn::test {

class RedisProcess {
 public:
  // Starts redis-server without persistence and waits until it answers; throws when it cannot.
  RedisProcess();
  ~RedisProcess();
  RedisProcess(const RedisProcess&) = delete;
  RedisProcess& operator=(const RedisProcess&) = delete;

  // Whether a redis-server program is on the PATH.
  static bool available();

  std::string url(int db = 0) const;
  int port() const { return port_; }
  // Stops the server and waits for it to end.
  void stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qn::test
