// Password work under a flood of sign-ins, over the real server with its production threads: Argon2 runs in
// at most as many slots as the process has, so that many parallel sign-ins from as many addresses keep the
// resident memory under a bound while a normal sign-in beside them succeeds; past the wait for a slot, the
// busy answer (503 with Retry-After, JSON for a client that asks for it), at once past a short queue; a
// sign-in past its hash never holds one database connection while it waits for another.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/user.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/utils/passwords.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/time_scale.hpp"

namespace qn::password_work_test {
namespace {

struct Answer {
  int status = 0;
  std::string head, body;
  std::string header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const auto at = head.find(key);
    if (at == std::string::npos) return {};
    const auto end = head.find("\r\n", at + key.size());
    return head.substr(at + key.size(), end - at - key.size());
  }
};

// One sign-in posted on its own connection from `address` (the proxy's X-Forwarded-For), read to the end.
Answer post_sign_in(unsigned short port, const std::string& address, const std::string& login,
                    const std::string& password, const std::string& accept = "text/html") {
  Answer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  const std::string body = "username=" + login + "&password=" + password;
  const std::string request = "POST /auth/login HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                              "Content-Type: application/x-www-form-urlencoded\r\nAccept: " + accept +
                              "\r\nX-Forwarded-For: " + address + "\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string in;
  char buf[8192];
  const int wait_ms = static_cast<int>(test::scaled(std::chrono::seconds(120)).count());
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  out.status = std::stoi(in.substr(9, 3));
  out.head = in.substr(0, end);
  out.body = in.substr(end + 4);
  return out;
}

// The process's resident peak since the last reset, in bytes (VmHWM).
std::size_t resident_peak() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
std::size_t resident_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  return 0;
}
// Starts the peak afresh from the current resident size.
bool reset_resident_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

class HostilePasswordWork : public test::AppTest {
 protected:
  void SetUp() override {
    start({.env = env()});
    slots_ = utils::password_work_slots();
    wait_ = utils::password_work_wait();
    queue_ = utils::password_work_queue();
    http::ServeOptions o;  // the production threads: 64 workers and 16 spares
    o.port = 0;
    server = std::make_unique<http::Server>(*app->web, o);
    server->start();
  }
  void TearDown() override {
    if (server) {  // not when the test was skipped before its start
      server->stop();
      server.reset();
      utils::set_password_work_limit(slots_, wait_, queue_);
    }
    utils::set_password_hash_cost(utils::PasswordHashCost::minimum);
    AppTest::TearDown();
  }
  virtual config::Env env() const { return {{"TRUSTED_PROXY_CIDRS", "127.0.0.1/32"}}; }
  unsigned short port() const { return server->port(); }
  // Until `n` requests wait for a password slot.
  static void await_waiting(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(30));
    while (utils::password_work_waiting() < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(utils::password_work_waiting(), n);
  }

  std::unique_ptr<http::Server> server;

 private:
  std::size_t slots_ = 0;
  std::chrono::milliseconds wait_{};
  std::size_t queue_ = 0;
};

// Every slot taken past the wait: the sign-in is answered 503 with Retry-After, the French text on the
// page, or in JSON for a client that asks for it; once a slot frees, the same sign-in goes through.
TEST_F(HostilePasswordWork, PastTheWaitTheBusyAnswer) {
  utils::set_password_work_limit(1, std::chrono::milliseconds(50));
  {
    utils::PasswordWorkSlot held;
    const auto page = post_sign_in(port(), "192.0.2.1", test::login::praticien, test::kUserPassword);
    EXPECT_EQ(page.status, 503) << page.body.substr(0, 300);
    EXPECT_EQ(page.header("Retry-After"), "5");
    EXPECT_NE(page.body.find("Le serveur est momentanément occupé"), std::string::npos) << page.body.substr(0, 300);
    const auto json = post_sign_in(port(), "192.0.2.2", test::login::praticien, test::kUserPassword, "application/json");
    EXPECT_EQ(json.status, 503);
    EXPECT_NE(json.header("Content-Type").find("application/json"), std::string::npos) << json.head;
    EXPECT_NE(json.body.find("momentanément occupé"), std::string::npos) << json.body.substr(0, 300);
    // A refused sign-in is no failed attempt of the user.
    EXPECT_EQ(count("audit_logs", "action = 'login_failed'"), 0);
  }
  const auto signed_in = post_sign_in(port(), "192.0.2.1", test::login::praticien, test::kUserPassword);
  EXPECT_EQ(signed_in.status, 302) << signed_in.body.substr(0, 300);
}

// Past the queue the busy answer comes at once, while the slot is still held and the sign-in in the queue
// still waits (and gets in once the slot frees). The refusals are information, written as a count: the
// first at once, the others of the interval together later (here when the limits change), never one
// error line per request.
TEST_F(HostilePasswordWork, PastTheQueueTheBusyAnswerComesAtOnceAndIsLoggedAsACount) {
  utils::set_password_work_limit(1, test::scaled(std::chrono::seconds(60)), 1);
  test::LogCapture log;
  int queued = 0;
  std::thread queued_sign_in;
  {
    utils::PasswordWorkSlot held;
    queued_sign_in = std::thread(
        [&] { queued = post_sign_in(port(), "198.51.100.1", test::login::praticien, test::kUserPassword).status; });
    await_waiting(1);
    for (const char* address : {"198.51.100.2", "198.51.100.3", "198.51.100.4"}) {
      const auto refused = post_sign_in(port(), address, test::login::praticien, test::kUserPassword);
      EXPECT_EQ(refused.status, 503) << address;
      EXPECT_EQ(refused.header("Retry-After"), "5") << address;
    }
    EXPECT_EQ(utils::password_work_waiting(), 1u);
  }
  queued_sign_in.join();
  EXPECT_EQ(queued, 302);
  utils::set_password_work_limit(1, utils::password_work_wait());  // writes what the interval counted so far

  std::vector<std::string> counts;
  for (const auto& line : log.lines())
    if (line.find("calcul(s) de mot de passe refusé(s)") != std::string::npos) counts.push_back(line);
  ASSERT_EQ(counts.size(), 2u) << ::testing::PrintToString(log.lines());
  EXPECT_EQ(counts[0].rfind("I: Serveur occupé: 1 calcul(s)", 0), 0u) << counts[0];
  EXPECT_EQ(counts[1].rfind("I: Serveur occupé: 2 calcul(s)", 0), 0u) << counts[1];
  EXPECT_FALSE(log.contains("every password slot")) << ::testing::PrintToString(log.lines());
}

// Sign-ins waiting for a hashing slot hold no database connection, the known user's and the unknown
// name's alike; once the slot frees, each is answered.
TEST_F(HostilePasswordWork, ASignInWaitingForItsHashHoldsNoConnection) {
  utils::set_password_work_limit(1, test::scaled(std::chrono::seconds(60)), 3);
  std::vector<std::thread> waiting;
  std::vector<int> statuses(3, 0);
  {
    utils::PasswordWorkSlot held;
    const std::pair<std::string, std::string> logins[] = {
        {test::login::praticien, test::kUserPassword}, {test::login::praticien, "mauvais"}, {"inconnu", "mauvais"}};
    for (int i = 0; i < 3; ++i)
      waiting.emplace_back([&, i] {
        const std::string address = "198.51.100." + std::to_string(i + 1);
        statuses[i] = post_sign_in(port(), address, logins[i].first, logins[i].second).status;
      });
    await_waiting(3);
    const auto stats = app->db->stats();
    EXPECT_EQ(stats.open, stats.idle) << "connections held while waiting for the hash";
  }
  for (auto& t : waiting) t.join();
  EXPECT_EQ(statuses[0], 302);
  EXPECT_EQ(statuses[1], 200);
  EXPECT_EQ(statuses[2], 200);
}

// 120 sign-ins at once from 120 addresses at the interactive cost (64 MiB each), wrong passwords of a known
// user and unknown names: the resident peak stays within the slots' memory and a margin, and the
// practitioner who signs in beside them gets in.
TEST_F(HostilePasswordWork, ManyParallelSignInsKeepMemoryBoundedAndANormalOneGetsIn) {
  utils::set_password_hash_cost(utils::PasswordHashCost::interactive);
  {
    auto s = app->db->session();
    auto user = *models::User::find(s, principal.praticien);
    user.set_password(test::kUserPassword);  // at the interactive cost now
    user.save(s);
    s.commit();
  }
  (void)utils::decoy_password_hash();
  constexpr int kFlood = 120;
  // Every sign-in gets its turn here; the refusals past the wait and past the queue are the cases above.
  utils::set_password_work_limit(utils::password_work_slots(), test::scaled(std::chrono::seconds(60)), kFlood + 1);
  ASSERT_TRUE(reset_resident_peak()) << "no /proc/self/clear_refs";
  const std::size_t before = resident_now();

  std::atomic<int> answered{0};
  std::mutex others_mutex;
  std::string others;  // the statuses of the sign-ins not answered with the login page
  std::vector<std::thread> flood;
  for (int i = 0; i < kFlood; ++i)
    flood.emplace_back([&, i] {
      const std::string address = "198.51.100." + std::to_string(i + 1);
      const auto r = i % 2 ? post_sign_in(port(), address, test::login::praticien, "mauvais")
                           : post_sign_in(port(), address, "inconnu" + std::to_string(i), "mauvais");
      if (r.status == 200) {
        ++answered;
      } else {
        std::lock_guard lock(others_mutex);
        others += " " + std::to_string(r.status);
      }
    });
  const auto normal = post_sign_in(port(), "203.0.113.7", test::login::praticien, test::kUserPassword);
  for (auto& t : flood) t.join();
  const std::size_t peak = resident_peak();

  EXPECT_EQ(normal.status, 302) << normal.body.substr(0, 300);
  EXPECT_EQ(answered.load(), kFlood) << "sign-ins not answered with the login page, by status:" << others;
  const std::size_t bound = before + utils::password_work_slots() * (64u << 20) + (256u << 20);
  EXPECT_LT(peak, bound) << "resident before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB, "
                         << utils::password_work_slots() << " slots";
  std::cout << "[ resident ] before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB under " << kFlood
            << " parallel sign-ins, " << utils::password_work_slots() << " slots\n";
}

// A pool of one connection and one more: two staff of two practices sign in at the same moment, right
// passwords, released together from two held slots. Each sign-in past its hash opens its practice key and
// its tracked session with connections of their own; holding the request's meanwhile once made both wait
// for the pool's bound, and sign in without either. The server edition's key store: a Redis database of
// this test's own.
class SignInOnASmallPool : public HostilePasswordWork {
 protected:
  void SetUp() override {
    const char* server = std::getenv("QN_TEST_KEYSTORE_REDIS_URL");
    if (!server || !*server) GTEST_SKIP() << "QN_TEST_KEYSTORE_REDIS_URL not set";
    lease.emplace(server);
    HostilePasswordWork::SetUp();
    app->encryption_redis->flushdb();
  }
  config::Env env() const override {
    auto e = HostilePasswordWork::env();
    e["ENCRYPTION_REDIS_URL"] = lease->url();
    e["DB_POOL_SIZE"] = "1";
    e["DB_MAX_OVERFLOW"] = "1";
    e["DB_POOL_TIMEOUT"] = std::to_string(test::scaled(std::chrono::seconds(10)).count() / 1000);
    return e;
  }

  std::optional<test::RedisDatabaseLease> lease;
};

TEST_F(SignInOnASmallPool, TwoSignInsPastTheirHashBothGetInWithTheirKeys) {
  utils::set_password_work_limit(2, test::scaled(std::chrono::seconds(60)), 2);
  test::LogCapture log;
  int statuses[2] = {0, 0};
  std::vector<std::thread> sign_ins;
  {
    utils::PasswordWorkSlot first, second;
    sign_ins.emplace_back(
        [&] { statuses[0] = post_sign_in(port(), "198.51.100.1", test::login::praticien, test::kUserPassword).status; });
    sign_ins.emplace_back(
        [&] { statuses[1] = post_sign_in(port(), "198.51.100.2", test::login::voisin, test::kUserPassword).status; });
    await_waiting(2);
  }
  for (auto& t : sign_ins) t.join();
  EXPECT_EQ(statuses[0], 302);
  EXPECT_EQ(statuses[1], 302);
  EXPECT_EQ(app->db->stats().refused, 0u) << ::testing::PrintToString(log.lines());
  EXPECT_FALSE(log.contains("aucune connexion libre")) << ::testing::PrintToString(log.lines());
  EXPECT_TRUE(app->key_manager->get_cabinet_key_from_session(principal.praticien, principal.id));
  EXPECT_TRUE(app->key_manager->get_cabinet_key_from_session(voisin.praticien, voisin.id));
  for (const auto user : {principal.praticien, voisin.praticien})
    EXPECT_EQ(count("user_sessions", "user_id = :u AND is_active = :on", {{"u", user}, {"on", true}}), 1) << user;
}

}  // namespace
}  // namespace qn::password_work_test
