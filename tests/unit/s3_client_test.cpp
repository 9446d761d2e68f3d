// The S3 client's exchanges with a scripted HTTP server on loopback: the retry rule (which answers
// are tried again, how many times), the signed headers it sends, and the way a download cut halfway
// starts over in its sink.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/s3/client.hpp"

namespace {

// One scripted answer: the raw bytes written back (then the connection is closed).
struct Answer {
  // Sent without any check, so an answer may contradict itself, for example by announcing more
  // bytes than it carries.
  std::string raw;
};

// Content-Length is computed from the body, so the answer is complete. Each extra header must
// bring its own line ending, because the blank line that ends the head is added right after them.
Answer status(int code, const std::string& body = "", const std::string& extra_headers = "") {
  return {"HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body};
}

// The code inside the XML matters as much as the status: a 400 with RequestTimeout is tried again,
// a 400 with InvalidArgument is not.
Answer error_document(int code, const std::string& error_code) {
  return status(code, "<?xml version=\"1.0\"?><Error><Code>" + error_code + "</Code><Message>m</Message></Error>",
                "Content-Type: application/xml\r\n");
}

// The head stops before the blank line, so its last header has no line ending. The body is shorter
// than announced if the client stopped early.
struct Seen {
  std::string head;
  std::string body;
};

// Takes connections one at a time on its own thread and gives the nth connection the nth answer.
// Each answer closes its connection, so a new try by the client arrives as a new connection and is
// counted as one more request.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Answer> answers) : answers_(std::move(answers)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // The port stays zero, which lets the system pick a free one; getsockname then reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) throw std::runtime_error("bind");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and the members that serve uses are ready. A client
    // may connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedServer() {
    // The flag ends the loop if the thread is busy with a connection; the shutdown wakes it if it
    // is blocked in accept. The join comes last, so the thread is over before the members it uses
    // are destroyed.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock. A request is recorded before its answer is written, so
  // once a client call has received its answer, that request is in the list.
  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void serve() {
    for (std::size_t i = 0; !stop_; ++i) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      Seen s = read_request(c);
      {
        std::lock_guard lock(mutex_);
        seen_.push_back(s);
      }
      // Past the end of the script the answer is 500, so an unexpected try still gets a reply and
      // shows up as an extra request.
      const std::string& raw = i < answers_.size() ? answers_[i].raw : status(500).raw;
      (void)!::write(c, raw.data(), raw.size());
      ::shutdown(c, SHUT_WR);
      char sink[256];
      // Reads until the client closes its side. Closing with unread data could reset the
      // connection and lose the answer on its way.
      while (::read(c, sink, sizeof sink) > 0) {
      }
      ::close(c);
    }
  }

  static Seen read_request(int c) {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      // The client left before the end of the head: what came is returned as the head, with no
      // body.
      if (n <= 0) return {data, ""};
      data.append(buf, static_cast<std::size_t>(n));
      head_end = data.find("\r\n\r\n");
    }
    // The read that completes the head may already hold the start of the body; the 4 skips the
    // blank line's "\r\n\r\n".
    Seen s{data.substr(0, head_end), data.substr(head_end + 4)};
    std::size_t length = 0;
    // Without this header the length stays 0 and no body is awaited. The 16 is the length of
    // "Content-Length: ".
    const auto at = s.head.find("Content-Length: ");
    if (at != std::string::npos) length = std::stoul(s.head.substr(at + 16));
    while (s.body.size() < length) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      s.body.append(buf, static_cast<std::size_t>(n));
    }
    return s;
  }

  // Not changed once the thread runs, so it is read without the lock.
  std::vector<Answer> answers_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  // Guarded by mutex_: the server's thread appends while the test reads.
  std::vector<Seen> seen_;
};

// A client on the scripted server whose back-off is recorded instead of waited.
struct Fixture {
  explicit Fixture(std::vector<Answer> answers) : server(std::move(answers)) {
    qn::s3::ClientOptions options;
    // Keeps the address of this fixture, which therefore has to stay in place as long as the
    // client may wait.
    options.sleep = [this](std::chrono::milliseconds d) { waits.push_back(d); };
    client = std::make_unique<qn::s3::Client>(
        qn::s3::Config{server.endpoint(), "seau", "AKID", "secret-de-test", "us-east-1", false}, options);
  }
  // Declared first, so that its port is known when the client is built and it is destroyed after
  // the client.
  ScriptedServer server;
  std::vector<std::chrono::milliseconds> waits;
  std::unique_ptr<qn::s3::Client> client;
};

struct RetryCase {
  const char* name;
  // One for each expected try, in order.
  std::vector<Answer> answers;
  bool succeeds;
  std::size_t requests;  // what the server saw
};

std::ostream& operator<<(std::ostream& os, const RetryCase& c) { return os << c.name; }

class S3ClientRetry : public ::testing::TestWithParam<RetryCase> {};

// The number of waits is one less than the number of requests: there is none after the last try,
// even when it failed.
TEST_P(S3ClientRetry, PutObjectIsTriedAgainOnlyOnTransientAnswersAndAtMostThreeTimes) {
  const RetryCase& c = GetParam();
  Fixture f(c.answers);
  const std::vector<std::uint8_t> bytes{'a', 'b', 'c'};
  if (c.succeeds) {
    EXPECT_NO_THROW(f.client->put_object("7/cabinet/x.pdf", bytes));
  } else {
    EXPECT_THROW(f.client->put_object("7/cabinet/x.pdf", bytes), qn::s3::Error);
  }
  const auto seen = f.server.seen();
  ASSERT_EQ(seen.size(), c.requests);
  // Every try sends the whole body again.
  for (const auto& s : seen) EXPECT_EQ(s.body, "abc");
  // Back-off between tries: at most 1 s after the first, 2 s after the second.
  ASSERT_EQ(f.waits.size(), c.requests - 1);
  // Only a ceiling is checked, 1000 ms then 2000 ms, so any shorter wait passes.
  for (std::size_t i = 0; i < f.waits.size(); ++i) EXPECT_LE(f.waits[i].count(), 1000 << i);
}

// Each script holds exactly the expected number of answers. One try too many would get the
// server's 500 and make the request count wrong, so the final refusals are proven by a count of 1.
INSTANTIATE_TEST_SUITE_P(
    Answers, S3ClientRetry,
    ::testing::Values(RetryCase{"ok_at_once", {status(200)}, true, 1},
                      RetryCase{"two_unavailable_then_ok", {status(503), status(503), status(200)}, true, 3},
                      RetryCase{"throttled_then_ok", {error_document(503, "SlowDown"), status(200)}, true, 2},
                      RetryCase{"request_timeout_then_ok", {error_document(400, "RequestTimeout"), status(200)}, true, 2},
                      RetryCase{"server_error_three_times", {status(500), status(502), status(504)}, false, 3},
                      RetryCase{"refused_is_final", {error_document(403, "AccessDenied")}, false, 1},
                      RetryCase{"bad_request_is_final", {error_document(400, "InvalidArgument")}, false, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The space in the key becomes %20 while its slashes stay, and the bucket comes first in the path.
// The signature's value is not compared, since it depends on the time of the request.
TEST(S3Client, SignsPathStyleRequestsWithTheContentDigest) {
  Fixture f({status(200)});
  f.client->put_object("7/cabinet/mon fichier.pdf", {'a', 'b', 'c'});
  const std::string head = f.server.seen().at(0).head;
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "PUT /seau/7/cabinet/mon%20fichier.pdf HTTP/1.1");
  EXPECT_NE(head.find("Host: " + f.server.endpoint() + "\r\n"), std::string::npos);
  // SHA-256 of "abc".
  EXPECT_NE(head.find("x-amz-content-sha256: ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\r\n"),
            std::string::npos);
  EXPECT_NE(head.find("Authorization: AWS4-HMAC-SHA256 Credential=AKID/"), std::string::npos);
  // Signature Version 4 wants the signed names in lower case and sorted, joined by semicolons.
  EXPECT_NE(head.find("SignedHeaders=host;x-amz-content-sha256;x-amz-date, Signature="), std::string::npos);
}

// Both answers are 404 and differ only by the code in their XML, so the client has to read the
// body to tell an absent object from a wrong bucket.
TEST(S3Client, MissingKeyIsAnAnswerButMissingBucketIsAnError) {
  Fixture absent({error_document(404, "NoSuchKey")});
  EXPECT_FALSE(absent.client->get_object("x").has_value());
  Fixture no_bucket({error_document(404, "NoSuchBucket")});
  try {
    no_bucket.client->get_object("x");
    // Reached only if nothing was thrown. FAIL returns from the test and does not throw, so the
    // handler below cannot swallow it.
    FAIL() << "a missing bucket must raise";
  } catch (const qn::s3::Error& e) {
    EXPECT_EQ(e.kind, qn::s3::ErrorKind::service);
    EXPECT_EQ(e.status, 404);
    EXPECT_EQ(e.code, "NoSuchBucket");
  }
}

// A body cut before its announced length is fetched again from its start; the sink is told to drop
// what it had received.
TEST(S3Client, DownloadCutHalfwayStartsOverInItsSink) {
  const std::string whole = "contenu complet du fichier";
  // The first answer announces 100 bytes, sends 12 and closes; the second carries all 26. The cut
  // text, "contenu coup", is not a prefix of the whole, so resuming after byte 12 or keeping the
  // old bytes would both give a wrong result.
  Fixture f({{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\ncontenu coup"}, status(200, whole)});
  std::string received;
  int restarts = 0;
  qn::s3::Sink sink{[&](const char* d, std::size_t n) {
                      received.append(d, n);
                      return true;
                    },
                    [&] {
                      received.clear();
                      ++restarts;
                    }};
  ASSERT_TRUE(f.client->get_object("x", sink));
  EXPECT_EQ(received, whole);
  // Exactly one: the sink is not reset before the first try, nor after the complete one.
  EXPECT_EQ(restarts, 1);
}

TEST(S3Client, UnreachableEndpointIsAConnectionError) {
  // A port that was just free: nothing listens there.
  int port = 0;
  {
    ScriptedServer probe({});
    port = std::stoi(probe.endpoint().substr(10));
  }
  qn::s3::ClientOptions options;
  // Any back-off between tries takes no time here.
  options.sleep = [](std::chrono::milliseconds) {};
  qn::s3::Client client({"127.0.0.1:" + std::to_string(port), "seau", "AKID", "secret", "us-east-1", false}, options);
  try {
    client.head_bucket();
    FAIL() << "no server: the request must fail";
  } catch (const qn::s3::Error& e) {
    EXPECT_EQ(e.kind, qn::s3::ErrorKind::connection);
  }
}

TEST(S3Client, MissingCredentialsAreRefusedBeforeAnyRequest) {
  // Supplies only a live server. Its 200 would let a request sent by mistake succeed and reach the
  // FAIL below.
  Fixture f({status(200)});
  qn::s3::Client client({f.server.endpoint(), "seau", "", "", "us-east-1", false});
  try {
    client.head_bucket();
    FAIL() << "no credentials: the request must not be sent";
  } catch (const qn::s3::Error& e) {
    EXPECT_EQ(e.kind, qn::s3::ErrorKind::credentials);
  }
  EXPECT_TRUE(f.server.seen().empty());
}

}  // namespace
