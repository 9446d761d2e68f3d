// JSON bodies built to cost memory, over the real server: arrays of millions of empty arrays, past and
// within the JSON body limit, from a signed-in staff account. The resident peak of the process stays
// within a bound whatever the body; each is refused in French.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/test_client.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/time_scale.hpp"

namespace qn::json_memory_test {
namespace {

std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stoull(line.substr(key.size())) * 1024;
  return 0;
}
std::size_t json_memory_peak() { return status_kib("VmHWM"); }
std::size_t json_memory_now() { return status_kib("VmRSS"); }
bool json_memory_reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// "[[],[],...]" of about `bytes` bytes: one value every three bytes.
std::string empty_arrays(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 3);
  out += "[[]";
  while (out.size() + 4 <= bytes) out += ",[]";
  out += ']';
  return out;
}

struct JsonMemoryAnswer {
  int status = 0;
  std::string body;
};

// Posts `body` on a connection of its own, sending from a second thread while the answer is read: a
// refusal from the head comes before the body is through, and the server then stops reading it.
JsonMemoryAnswer post_json(unsigned short port, const std::map<std::string, std::string>& cookies,
                           const std::string& target, const std::string& body) {
  JsonMemoryAnswer out;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) ::close(fd);
    return out;
  }
  std::string head = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                     "Content-Type: application/json\r\nAccept: application/json\r\nCookie: ";
  for (const auto& [name, value] : cookies) head += name + "=" + value + "; ";
  head += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  std::thread sender([fd, &head, &body] {
    for (const std::string* part : {static_cast<const std::string*>(&head), &body})
      for (std::string_view rest = *part; !rest.empty();) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) return;  // the server closed after its answer
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
  });
  std::string in;
  char buf[65536];
  const int wait_ms = static_cast<int>(test::scaled(std::chrono::seconds(120)).count());
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
    const auto end = in.find("\r\n\r\n");
    const auto length = in.find("Content-Length: ");
    if (end != std::string::npos && length != std::string::npos && length < end &&
        in.size() >= end + 4 + std::stoul(in.substr(length + 16)))
      break;
  }
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  const auto end = in.find("\r\n\r\n");
  if (in.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  out.status = std::stoi(in.substr(9, 3));
  out.body = in.substr(end + 4);
  return out;
}

class HostileJsonMemory : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    browser = visitor();
    ASSERT_EQ(test::sign_in(*browser, test::login::secretaire).status, 302);
    live = std::make_unique<test::LiveServer>(*app->web);
  }
  void TearDown() override {
    live.reset();
    browser.reset();
    test::AppTest::TearDown();
  }
  std::unique_ptr<http::TestClient> browser;
  std::unique_ptr<test::LiveServer> live;
};

// 15.6 MB of empty arrays (5.2 million values) to the task board's bulk action, then 1.9 MB (650,000
// values, within the JSON body limit): the first is refused from its head, the second at the bound on
// values, and the resident peak grows by less than the bound below, where building them took 350 MB.
TEST_F(HostileJsonMemory, MillionsOfEmptyArraysAreRefusedWithinAMemoryBound) {
  const struct {
    const char* name;
    std::size_t bytes;
    int status;
    std::string text;
  } cases[] = {
      {"past the JSON body limit", 15'600'000, 413, "trop volumineu"},
      {"within the JSON body limit", 1'900'000, 400, http::json_refusal_text(http::JsonText::too_many_values)},
  };
  constexpr std::size_t kBound = 64u << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = empty_arrays(c.bytes);
    ASSERT_TRUE(json_memory_reset_peak()) << "no /proc/self/clear_refs";
    const std::size_t before = json_memory_now();
    const auto r = post_json(live->port(), browser->cookies(), "/taches/api/taches/bulk_action", body);
    const std::size_t peak = json_memory_peak();
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body.substr(0, 300);
    EXPECT_LT(peak, before + kBound) << "resident before " << (before >> 20) << " MiB, peak " << (peak >> 20) << " MiB";
    std::cout << "[ resident ] " << c.name << ": before " << (before >> 20) << " MiB, peak " << (peak >> 20)
              << " MiB, answered " << r.status << "\n";
  }
}

}  // namespace
}  // namespace qn::json_memory_test
