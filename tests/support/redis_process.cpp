/*
 * Runs a redis-server child process for as long as the object lives. The constructor picks a port,
 * spawns the server with its output discarded, and pings until it answers, so a test can connect
 * as soon as the object exists. stop() ends the child and may come from the test, the destructor
 * or a failed start.
 */
#include "tests/support/redis_process.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <thread>
#include <vector>

#include "framework/kv/redis_store.hpp"
#include "tests/support/time_scale.hpp"

extern char** environ;

namespace qn::test {

namespace {

// Binding to port 0 lets the system choose a free port; getsockname then tells which, and the
// socket is closed so that the server can bind it.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

bool RedisProcess::available() { return std::system("command -v redis-server >/dev/null 2>&1") == 0; }

RedisProcess::RedisProcess() : port_(free_port()) {
  const std::string port = std::to_string(port_);
  // The empty --save turns snapshots off. With --daemonize no the server stays the spawned
  // process, so pid_ is the one to signal.
  std::vector<std::string> args = {"redis-server", "--port",       port, "--bind", "127.0.0.1", "--save", "",
                                   "--appendonly", "no",           "--daemonize", "no", "--dir", "/tmp"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawnp(&pid_, "redis-server", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("redis-server could not be started");
  kv::RedisOptions options;
  options.url = url();
  options.max_connections = 1;
  options.connect_timeout = std::chrono::milliseconds(200);
  kv::RedisStore probe(options);
  const auto deadline = std::chrono::steady_clock::now() + scaled(std::chrono::seconds(10));
  for (;;) {
    try {
      // A refused connection throws KvError while the server starts; the loop then tries again.
      if (probe.ping()) return;
    } catch (const kv::KvError&) {
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // A constructor that throws gets no destructor call, so the child must be ended here.
      stop();
      throw std::runtime_error("redis-server did not answer on port " + port);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

RedisProcess::~RedisProcess() { stop(); }

std::string RedisProcess::url(int db) const {
  return "redis://127.0.0.1:" + std::to_string(port_) + "/" + std::to_string(db);
}

void RedisProcess::stop() {
  // Makes a second call harmless; kill with -1 would signal every process it may reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
}

}  // namespace qn::test
