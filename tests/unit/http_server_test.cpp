// The server on a real loopback socket: keep-alive, body limits, chunked bodies, streams, strict framing,
// deadlines and the connection cap.
#include <atomic>
#include <chrono>
#include <future>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <vector>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "framework/http/http_parser.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "tests/support/time_scale.hpp"

namespace {

using namespace qn::http;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What came back on a raw connection, and whether the server closed it.
struct Exchange {
  std::string answer;
  bool closed = false;
};

class RealServer : public ::testing::Test {
 protected:
  RealServer() : app(options()) {
    app.add_route("/echo", "echo", {"GET", "POST"}, [this](Request& req) {
      ++calls;
      return Response::text(req.method + ":" + req.body);
    });
    app.add_route("/events", "events", {"GET"}, [](Request&) {
      return Response::streamed([](ChunkSink& out) {
        for (int i = 0; i < 3; ++i) {
          out.write("data: " + std::to_string(i) + "\n\n");
          out.flush();
        }
      });
    });
    app.add_route("/broken-events", "broken_events", {"GET"}, [](Request&) {
      return Response::streamed([](ChunkSink& out) {
        out.write("data: 0\n\n");
        throw std::runtime_error("source gone");
      });
    });
    app.add_route("/injection", "injection", {"GET"}, [](Request&) {
      auto r = Response::redirect("/ok\r\nSet-Cookie: pris=1");
      return r;
    });
    app.add_route("/wait", "wait", {"GET"}, [this](Request&) {
      entered.set_value();
      released.wait_for(5s);  // bounded, so that a failing test cannot hang the server's stop
      wait_returned = true;
      return Response::text("fin");
    });
    app.add_route("/big", "big", {"GET"}, [](Request&) { return Response::text(big_body()); });
    app.add_route("/file", "file", {"GET"}, [this](Request&) { return Response::send_file(file_path()); });
    app.add_route("/files/<name>", "files", {"GET"},
                  [this](Request& req) { return Response::send_file(files_dir() / req.param("name")); });
    // The same files as downloads held in memory (generated exports, files read from S3).
    app.add_route("/downloads/<name>", "downloads", {"GET"}, [this](Request& req) {
      std::ifstream in(files_dir() / req.param("name"), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      return Response::download(std::move(data), "application/octet-stream", req.param("name"));
    });
  }
  ~RealServer() override {
    server.reset();
    std::error_code ec;
    std::filesystem::remove(file_path(), ec);
    std::filesystem::remove_all(files_dir(), ec);
  }
  void SetUp() override {
    server = std::make_unique<Server>(app, serve_options());
    server->start();
  }
  virtual ServeOptions serve_options() {
    ServeOptions o;
    o.port = 0;
    o.threads = 4;
    return o;
  }
  static WebAppOptions options() {
    WebAppOptions o;
    o.max_content_length = 1000;
    return o;
  }
  // Larger than the socket buffers, so that the answer cannot leave in one write.
  static const std::string& big_body() {
    static const std::string body = [] {
      std::string b(8 << 20, '\0');
      for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 23);
      return b;
    }();
    return body;
  }
  std::filesystem::path file_path() const {
    return std::filesystem::temp_directory_path() / ("qn-server-test-" + std::to_string(::getpid()) + ".bin");
  }
  std::filesystem::path files_dir() const {
    return std::filesystem::temp_directory_path() / ("qn-server-files-" + std::to_string(::getpid()));
  }
  Poco::Net::HTTPClientSession session() { return Poco::Net::HTTPClientSession("127.0.0.1", server->port()); }
  static std::string send(Poco::Net::HTTPClientSession& s, Poco::Net::HTTPRequest& req, Poco::Net::HTTPResponse& res,
                          const std::string& body = {}) {
    if (!body.empty() && !req.getChunkedTransferEncoding()) req.setContentLength(static_cast<std::streamsize>(body.size()));
    s.sendRequest(req) << body;
    std::string out;
    Poco::StreamCopier::copyToString(s.receiveResponse(res), out);
    return out;
  }
  Poco::Net::StreamSocket connect() { return Poco::Net::StreamSocket(Poco::Net::SocketAddress("127.0.0.1", server->port())); }
  static void send_all(Poco::Net::StreamSocket& sock, std::string_view bytes) {
    while (!bytes.empty()) {
      int n = sock.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads until the server closes, or until it stays silent for `quiet` (the connection is then still open).
  static Exchange read_answer(Poco::Net::StreamSocket& sock, std::chrono::milliseconds quiet = 250ms) {
    Exchange e;
    sock.setReceiveTimeout(Poco::Timespan(quiet.count() * 1000));
    char buf[65536];
    try {
      for (int n; (n = sock.receiveBytes(buf, sizeof buf)) > 0;) e.answer.append(buf, static_cast<std::size_t>(n));
      e.closed = true;
    } catch (const Poco::TimeoutException&) {
    } catch (const Poco::Net::ConnectionResetException&) {
      e.closed = true;
    }
    return e;
  }
  // Exactly these bytes, then what the server answers.
  Exchange exchange(std::string_view bytes) {
    auto sock = connect();
    send_all(sock, bytes);
    return read_answer(sock);
  }
  // A raw exchange with the sending side closed: what the server answers before it closes.
  std::string raw(const std::string& bytes) {
    auto sock = connect();
    send_all(sock, bytes);
    sock.shutdownSend();
    return read_answer(sock, 5000ms).answer;
  }
  // One whole answer with a Content-Length body, the connection left open. The length is read once from
  // the head: the server counts its keep-alive time from the last byte it hands to the kernel, so a reader
  // slower than that time (one that went over the whole answer at each read) finds the connection closed.
  static std::string read_response(Poco::Net::StreamSocket& sock) {
    std::string out;
    sock.setReceiveTimeout(Poco::Timespan(5, 0));
    char buf[65536];
    std::size_t whole = std::string::npos;
    while (true) {
      if (whole == std::string::npos) {
        const auto end = out.find("\r\n\r\n");
        if (end != std::string::npos) {
          const auto cl = out.find("Content-Length: ");
          if (cl != std::string::npos && cl < end) whole = end + 4 + std::stoul(out.substr(cl + 16, end - cl - 16));
        }
      }
      if (out.size() >= whole) return out;
      int n = sock.receiveBytes(buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::atomic<int> calls{0};
  std::atomic<bool> wait_returned{false};
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  WebApp app;
  std::unique_ptr<Server> server;
};

TEST_F(RealServer, KeepAliveServesSeveralRequestsOnOneConnection) {
  auto s = session();
  s.setKeepAlive(true);
  for (int i = 0; i < 3; ++i) {
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/echo", Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse res;
    EXPECT_EQ(send(s, req, res, "n" + std::to_string(i)), "POST:n" + std::to_string(i));
    EXPECT_EQ(res.getStatus(), 200);
    EXPECT_TRUE(res.getKeepAlive());
  }
  Poco::Net::HTTPRequest head(Poco::Net::HTTPRequest::HTTP_HEAD, "/echo", Poco::Net::HTTPMessage::HTTP_1_1);
  Poco::Net::HTTPResponse res;
  EXPECT_EQ(send(s, head, res), "");
  EXPECT_EQ(res.getContentLength(), 5);  // the length of "HEAD:", without the body
}

TEST_F(RealServer, BodyOverTheLimitIsRefusedUnreadAndTheConnectionClosed) {
  auto s = session();
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/echo", Poco::Net::HTTPMessage::HTTP_1_1);
  Poco::Net::HTTPResponse res;
  send(s, req, res, std::string(1001, 'x'));
  EXPECT_EQ(res.getStatus(), 413);
  EXPECT_FALSE(res.getKeepAlive());
  EXPECT_EQ(calls, 0);

  auto at = session();
  Poco::Net::HTTPRequest ok(Poco::Net::HTTPRequest::HTTP_POST, "/echo", Poco::Net::HTTPMessage::HTTP_1_1);
  EXPECT_EQ(send(at, ok, res, std::string(1000, 'x')).size(), 1005u);
}

TEST_F(RealServer, ChunkedBodiesAreReadWithinTheLimit) {
  auto s = session();
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/echo", Poco::Net::HTTPMessage::HTTP_1_1);
  req.setChunkedTransferEncoding(true);
  Poco::Net::HTTPResponse res;
  EXPECT_EQ(send(s, req, res, "morceaux"), "POST:morceaux");
  auto big = session();
  Poco::Net::HTTPRequest over(Poco::Net::HTTPRequest::HTTP_POST, "/echo", Poco::Net::HTTPMessage::HTTP_1_1);
  over.setChunkedTransferEncoding(true);
  send(big, over, res, std::string(1001, 'y'));
  EXPECT_EQ(res.getStatus(), 413);
}

TEST_F(RealServer, TruncatedBodyNeverReachesTheRoute) {
  std::string answer = raw("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
  EXPECT_EQ(answer, "");
  EXPECT_EQ(calls, 0);
}

TEST_F(RealServer, MalformedRequestLineAnswers400) {
  EXPECT_EQ(raw("NOT HTTP\r\n\r\n").rfind("HTTP/1.1 400", 0), 0u);
}

TEST_F(RealServer, StreamsAreSentChunked) {
  auto s = session();
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, "/events", Poco::Net::HTTPMessage::HTTP_1_1);
  Poco::Net::HTTPResponse res;
  EXPECT_EQ(send(s, req, res), "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  EXPECT_TRUE(res.getChunkedTransferEncoding());
  EXPECT_EQ(res.getContentType(), "text/event-stream");
}

// The status is already sent when the producer fails: the client must see a cut, not a complete body.
TEST_F(RealServer, FailingStreamCutsTheConnection) {
  auto e = exchange("GET /broken-events HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(e.closed);
  EXPECT_NE(e.answer.find("data: 0"), std::string::npos) << e.answer;
  EXPECT_EQ(e.answer.find("\r\n0\r\n\r\n"), std::string::npos) << e.answer;
}

TEST_F(RealServer, LargeBodiesAndFilesArriveWhole) {
  { std::ofstream(file_path(), std::ios::binary) << big_body(); }
  for (const char* path : {"/big", "/file"}) {
    auto s = session();
    Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
    Poco::Net::HTTPResponse res;
    std::string body = send(s, req, res);
    EXPECT_EQ(res.getContentLength64(), static_cast<Poco::Int64>(big_body().size())) << path;
    EXPECT_TRUE(body == big_body()) << path << ": " << body.size() << " bytes";
    Poco::Net::HTTPRequest head(Poco::Net::HTTPRequest::HTTP_HEAD, path, Poco::Net::HTTPMessage::HTTP_1_1);
    EXPECT_EQ(send(s, head, res), "") << path;  // same connection: HEAD sent no body that would spill into it
    EXPECT_EQ(res.getContentLength64(), static_cast<Poco::Int64>(big_body().size())) << path;
  }
}

// Each worker reuses one buffer for its answers, and the offset reached in one file once carried over into
// the next: on a kept-alive connection the second file went out as a head and a length without its body.
// Files from disk and bodies held in memory, small and past what the socket takes at once, in turn.
TEST_F(RealServer, SeveralFilesInARowOnOneConnectionArriveWhole) {
  std::filesystem::create_directories(files_dir());
  const std::vector<std::pair<std::string, std::string>> files{
      {"logo.png", std::string(3000, 'p')}, {"entete.pdf", std::string(70'000, 'd')},
      {"grand.bin", big_body()},  // more than the socket takes at once: the rest goes out from the loop
      {"vide.txt", ""},           {"note.txt", "bonjour"}};
  for (const auto& [name, content] : files) std::ofstream(files_dir() / name, std::ios::binary) << content;
  auto sock = connect();
  for (const char* route : {"/files/", "/downloads/", "/files/"}) {
    for (const auto& [name, content] : files) {
      SCOPED_TRACE(route + name);
      send_all(sock, std::string("GET ") + route + name + " HTTP/1.1\r\nHost: x\r\n\r\n");
      const std::string answer = read_response(sock);
      const auto end = answer.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos) << "no answer: the connection was closed";
      EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u);
      EXPECT_NE(answer.find("Content-Length: " + std::to_string(content.size()) + "\r\n"), std::string::npos);
      ASSERT_EQ(answer.size() - end - 4, content.size()) << "body cut short";
      EXPECT_TRUE(answer.compare(end + 4, std::string::npos, content) == 0);
    }
  }
  // Nothing spilled past the last body, and the connection is still open.
  const auto rest = read_answer(sock, 100ms);
  EXPECT_EQ(rest.answer, "");
  EXPECT_FALSE(rest.closed);
}

TEST_F(RealServer, LineBreaksInHeaderValuesCannotAddHeaders) {
  std::string answer = raw("GET /injection HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("Location: /ok  Set-Cookie: pris=1\r\n"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("\r\nSet-Cookie"), std::string::npos);
}

TEST_F(RealServer, ATakenPortIsRefusedWithTheAddressInFrench) {
  ServeOptions o;
  o.port = server->port();
  Server second(app, o);
  try {
    second.start();
    FAIL() << "a second server bound the same port";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "impossible d'écouter sur 127.0.0.1:" + std::to_string(o.port) +
                                         " : le port est déjà utilisé par un autre programme");
  }
  // The first server still answers.
  auto s = session();
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, "/echo", Poco::Net::HTTPMessage::HTTP_1_1);
  Poco::Net::HTTPResponse res;
  EXPECT_EQ(send(s, req, res), "GET:");
}

TEST_F(RealServer, PipelinedRequestsAreAnsweredInOrder) {
  auto e = exchange(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\na"
      "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\nc\r\n0\r\n\r\n");
  auto a = e.answer.find("POST:a"), b = e.answer.find("GET:"), c = e.answer.find("POST:c");
  ASSERT_NE(c, std::string::npos) << e.answer;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(calls, 3);
}

TEST_F(RealServer, ContinueIsSentOnlyForABodyWithinTheLimit) {
  auto sock = connect();
  send_all(sock, "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto first = read_answer(sock);
  EXPECT_EQ(first.answer, "HTTP/1.1 100 Continue\r\n\r\n");
  send_all(sock, "bonjo");
  EXPECT_NE(read_answer(sock).answer.find("POST:bonjo"), std::string::npos);

  auto over = exchange("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n");
  EXPECT_EQ(over.answer.rfind("HTTP/1.1 413 ", 0), 0u) << over.answer;
  EXPECT_TRUE(over.closed);
  EXPECT_EQ(calls, 1);
}

// Requests that two parsers could read two ways, or that break the grammar: refused, and the connection closed.
struct FramingCase {
  const char* name;
  std::string request;
  const char* status_line;  // the start of the answer
  bool closed;
  int calls;                // route calls
};

class Framing : public RealServer, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(Framing, AnswersAndClosesAsExpected) {
  const auto& c = GetParam();
  auto e = exchange(c.request);
  EXPECT_EQ(e.answer.rfind(c.status_line, 0), 0u) << e.answer;
  EXPECT_EQ(e.closed, c.closed) << e.answer;
  EXPECT_EQ(calls, c.calls);
}

std::string post(std::string_view headers, std::string_view body) {
  return "POST /echo HTTP/1.1\r\nHost: x\r\n" + std::string(headers) + "\r\n" + std::string(body);
}

std::string many_headers(int n) {
  std::string h;
  for (int i = 0; i < n; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
  return h;
}

INSTANTIATE_TEST_SUITE_P(
    Requests, Framing,
    ::testing::Values(
        FramingCase{"LengthAndChunked", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "3\r\nabc\r\n0\r\n\r\n"),
                    "HTTP/1.1 400 ", true, 0},
        FramingCase{"ChunkedAndLength", post("Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "3\r\nabc\r\n0\r\n\r\n"),
                    "HTTP/1.1 400 ", true, 0},
        FramingCase{"TwoDifferentLengths", post("Content-Length: 3\r\nContent-Length: 4\r\n", "abcd"), "HTTP/1.1 400 ", true, 0},
        FramingCase{"LengthListDisagreeing", post("Content-Length: 3, 4\r\n", "abcd"), "HTTP/1.1 400 ", true, 0},
        FramingCase{"RepeatedEqualLength", post("Content-Length: 3\r\nContent-Length: 3\r\n", "abc"), "HTTP/1.1 200 ", false, 1},
        FramingCase{"NonNumericLength", post("Content-Length: abc\r\n", "abc"), "HTTP/1.1 400 ", true, 0},
        FramingCase{"SignedLength", post("Content-Length: +3\r\n", "abc"), "HTTP/1.1 400 ", true, 0},
        FramingCase{"GzipThenChunked", post("Transfer-Encoding: gzip, chunked\r\n", "0\r\n\r\n"), "HTTP/1.1 501 ", true, 0},
        FramingCase{"IdentityThenChunked", post("Transfer-Encoding: identity, chunked\r\n", "0\r\n\r\n"), "HTTP/1.1 501 ", true, 0},
        FramingCase{"ChunkedTwice", post("Transfer-Encoding: chunked, chunked\r\n", "0\r\n\r\n"), "HTTP/1.1 400 ", true, 0},
        FramingCase{"TwoTransferEncodingHeaders", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n"),
                    "HTTP/1.1 400 ", true, 0},
        FramingCase{"ChunkedNotLast", post("Transfer-Encoding: chunked, gzip\r\n", "0\r\n\r\n"), "HTTP/1.1 400 ", true, 0},
        FramingCase{"ChunkedFromHttp10", "POST /echo HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 ",
                    true, 0},
        FramingCase{"BadChunkSize", post("Transfer-Encoding: chunked\r\n", "zz\r\nabc\r\n0\r\n\r\n"), "HTTP/1.1 400 ", true, 0},
        FramingCase{"HexPrefixedChunkSize", post("Transfer-Encoding: chunked\r\n", "0x3\r\nabc\r\n0\r\n\r\n"), "HTTP/1.1 400 ", true, 0},
        FramingCase{"ChunkWithoutCrlf", post("Transfer-Encoding: chunked\r\n", "3\r\nabcX\r\n0\r\n\r\n"), "HTTP/1.1 400 ", true, 0},
        FramingCase{"ChunkedOverTheLimit", post("Transfer-Encoding: chunked\r\n", "3e9\r\n"), "HTTP/1.1 413 ", true, 0},
        FramingCase{"ChunkExtensionsAndTrailers",
                    post("Transfer-Encoding: chunked\r\n", "3;nom=val\r\nabc\r\n3\r\ndef\r\n0\r\nX-Fin: 1\r\n\r\n"),
                    "HTTP/1.1 200 ", false, 1},
        FramingCase{"NoHost", "GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", true, 0},
        FramingCase{"TwoHosts", "GET /echo HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", "HTTP/1.1 400 ", true, 0},
        FramingCase{"InvalidHost", "GET /echo HTTP/1.1\r\nHost: a/b\r\n\r\n", "HTTP/1.1 400 ", true, 0},
        FramingCase{"BlankBeforeColon", "GET /echo HTTP/1.1\r\nHost : x\r\n\r\n", "HTTP/1.1 400 ", true, 0},
        FramingCase{"LineWithoutColon", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Note\r\n\r\n", "HTTP/1.1 400 ", true, 0},
        FramingCase{"FoldedHeader", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Note: a\r\n b\r\n\r\n", "HTTP/1.1 400 ", true, 0},
        FramingCase{"BareLineFeeds", "GET /echo HTTP/1.1\nHost: x\n\n", "HTTP/1.1 400 ", true, 0},
        FramingCase{"Version99", "GET /echo HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505 ", true, 0},
        FramingCase{"Version20", "GET /echo HTTP/2.0\r\nHost: x\r\n\r\n", "HTTP/1.1 505 ", true, 0},
        FramingCase{"MalformedVersion", "GET /echo HTTP/11\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", true, 0},
        FramingCase{"LongTarget", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 414 ", true, 0},
        FramingCase{"LongHeader", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n",
                    "HTTP/1.1 431 ", true, 0},
        FramingCase{"TooManyHeaders", "GET /echo HTTP/1.1\r\nHost: x\r\n" + many_headers(100) + "\r\n", "HTTP/1.1 431 ", true, 0},
        FramingCase{"Http10WithoutHost", "GET /echo HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", true, 1},
        FramingCase{"Http10KeepAlive", "GET /echo HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 ", false, 1},
        FramingCase{"ConnectionClose", "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200 ", true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Short time-outs, so that each deadline shows within a second.
class Deadlines : public RealServer {
 protected:
  ServeOptions serve_options() override {
    auto o = RealServer::serve_options();
    o.keep_alive_timeout = 300ms;
    o.head_timeout = 400ms;
    o.body_timeout = 400ms;
    return o;
  }
  // Sends `first`, then one piece of `trickle` every 50 ms (a client that keeps the connection busy)
  // until the server closes; the answer and how long the connection lived.
  std::pair<Exchange, std::chrono::milliseconds> cut(std::string_view first, std::string_view trickle) {
    auto sock = connect();
    const auto start = Clock::now();
    send_all(sock, first);
    Exchange e;
    for (std::size_t i = 0; !e.closed && Clock::now() - start < 3s; ++i) {
      if (!trickle.empty()) send_all(sock, trickle.substr(i % trickle.size(), 1));
      auto part = read_answer(sock, 50ms);
      e.answer += part.answer;
      e.closed = part.closed;
    }
    return {e, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
  }
};

TEST_F(Deadlines, IdleConnectionIsClosedAfterTheKeepAliveTime) {
  auto [fresh, fresh_life] = cut("", "");
  EXPECT_TRUE(fresh.closed);
  EXPECT_EQ(fresh.answer, "");
  EXPECT_GE(fresh_life, 250ms);
  EXPECT_LT(fresh_life, 1500ms);

  auto [served, served_life] = cut("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n", "");
  EXPECT_TRUE(served.closed);
  EXPECT_EQ(served.answer.rfind("HTTP/1.1 200 ", 0), 0u) << served.answer;
  EXPECT_GE(served_life, 250ms);
  EXPECT_LT(served_life, 1500ms);
}

// A client sending a byte now and then never lets the idle time-out run, yet its head is cut at its deadline.
TEST_F(Deadlines, SlowHeadIsCutAtItsDeadline) {
  auto [e, life] = cut("GET /echo HTTP/1.1\r\n", "X-Lent: abcdefghij\r\n");
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(e.answer.rfind("HTTP/1.1 408 ", 0), 0u) << e.answer;
  EXPECT_GE(life, 350ms);
  EXPECT_LT(life, 1500ms);
  EXPECT_EQ(calls, 0);
}

TEST_F(Deadlines, SlowBodyIsCutAtItsDeadlineAndNeverReachesTheRoute) {
  auto [e, life] = cut("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n", "x");
  EXPECT_TRUE(e.closed);
  EXPECT_EQ(e.answer, "");
  EXPECT_GE(life, 350ms);
  EXPECT_LT(life, 1500ms);
  EXPECT_EQ(calls, 0);
}

// A short send time-out: it bounds a stall (no byte taken for that long), never a transfer that goes on.
class SendDeadline : public RealServer {
 protected:
  ServeOptions serve_options() override {
    auto o = RealServer::serve_options();
    o.send_timeout = timeout();
    return o;
  }
  static std::chrono::milliseconds timeout() { return qn::test::scaled(300ms); }
  // A client with a small receive window that asks for the 8 MB body: the answer cannot leave in one write.
  int ask_big() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int window = 64 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(server->port());
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
    const std::string_view ask = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
    EXPECT_EQ(::send(fd, ask.data(), ask.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask.size()));
    return fd;
  }
  // Reads until the server closes (or nothing comes for `silence`), pausing `pause` after each read; the
  // bytes received.
  static std::size_t read_all(int fd, std::chrono::milliseconds pause, std::chrono::milliseconds silence) {
    std::size_t total = 0;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(silence.count())) <= 0) return total;
      const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return total;
      total += static_cast<std::size_t>(n);
      if (pause.count() > 0) std::this_thread::sleep_for(pause);
    }
  }
};

// The event loop's send path once cut a client reading steadily but slowly at the first deadline after its
// first blocked write: a long download arrived truncated.
TEST_F(SendDeadline, ASlowButSteadyReaderGetsTheWholeBodyAndOneThatStopsIsCut) {
  const std::size_t head_bytes = std::string_view("HTTP/1.1 200 OK\r\n").size();
  {
    const int fd = ask_big();
    const auto start = Clock::now();
    // Pauses well under the time-out: the transfer lasts several time-outs, each read moves it on.
    const std::size_t got = read_all(fd, 20ms, qn::test::scaled(5000ms));
    const auto took = Clock::now() - start;
    ::close(fd);
    EXPECT_GT(got, big_body().size() + head_bytes) << "cut after " << got << " bytes";
    EXPECT_GT(took, 2 * timeout()) << "the transfer ended before it could show the fault";
  }
  {
    const int fd = ask_big();
    // Reads nothing for many time-outs, then takes what is left: the server has given up meanwhile.
    std::this_thread::sleep_for(10 * timeout());
    const std::size_t got = read_all(fd, 0ms, qn::test::scaled(2000ms));
    ::close(fd);
    EXPECT_LT(got, big_body().size()) << "a client that stopped reading was never cut";
  }
}

class FewWorkers : public RealServer {
 protected:
  ServeOptions serve_options() override {
    auto o = RealServer::serve_options();
    o.threads = 1;  // one loop, so that "the oldest idle connection" is one list
    o.spare_threads = 1;
    o.max_connections = 40;
    return o;
  }
  std::string get_echo(Poco::Net::StreamSocket& sock) {
    send_all(sock, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    return read_response(sock);
  }
};

TEST_F(FewWorkers, IdleAndSlowConnectionsLeaveTheWorkersFree) {
  std::vector<Poco::Net::StreamSocket> held;
  for (int i = 0; i < 20; ++i) held.push_back(connect());
  for (int i = 0; i < 10; ++i) {
    held.push_back(connect());
    send_all(held.back(), "GET /echo HTTP/1.1\r\nHost: x\r\nX-Lent: ");
  }
  auto sock = connect();
  EXPECT_EQ(get_echo(sock).rfind("HTTP/1.1 200 ", 0), 0u);
}

// The loop's worker is held by a slow request: the spare thread takes the loop over meanwhile. The server is
// idle before it, so the watch over slow requests is woken by this one.
TEST_F(FewWorkers, SlowRequestDoesNotHoldUpTheOthersOfItsLoop) {
  auto slow = connect();
  send_all(slow, "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  entered.get_future().wait();
  auto other = connect();
  EXPECT_EQ(get_echo(other).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_FALSE(wait_returned) << "the other request was answered only once the slow one ended";
  release.set_value();
  EXPECT_NE(read_response(slow).find("\r\n\r\nfin"), std::string::npos);
}

TEST_F(FewWorkers, OldestIdleConnectionGoesFirstWhenTheCapIsReached) {
  std::vector<Poco::Net::StreamSocket> held;
  // Each one answered once, so they are idle in this order.
  for (int i = 0; i < 40; ++i) {
    held.push_back(connect());
    ASSERT_EQ(get_echo(held.back()).rfind("HTTP/1.1 200 ", 0), 0u) << i;
  }
  auto late = connect();
  EXPECT_EQ(get_echo(late).rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_TRUE(read_answer(held[0], 100ms).closed);
  EXPECT_FALSE(read_answer(held[1], 100ms).closed);
  EXPECT_EQ(get_echo(held.back()).rfind("HTTP/1.1 200 ", 0), 0u);
}

// Two loops, no spare thread and a short keep-alive: one loop's only thread is held by requests the test lets
// go one at a time, while the other stays free. Connections go to the two loops in turn, the first one made to
// the first loop.
class HeldLoop : public RealServer {
 protected:
  HeldLoop() {
    app.add_route("/hold", "hold", {"GET"}, [this](Request&) {
      std::unique_lock lock(hold_mutex);
      const int ticket = arrived++;
      hold_changed.notify_all();
      hold_changed.wait_for(lock, 10s, [&] { return let_go > ticket; });
      return Response::text("tenu");
    });
  }
  ~HeldLoop() override {
    {
      std::lock_guard lock(hold_mutex);
      let_go = 1000;
    }
    hold_changed.notify_all();
    server.reset();
  }
  ServeOptions serve_options() override {
    auto o = RealServer::serve_options();
    o.threads = 2;
    o.spare_threads = 0;
    o.keep_alive_timeout = keep_alive;
    return o;
  }
  bool arrived_at_least(int n) {
    std::unique_lock lock(hold_mutex);
    return qn::test::wait_for_state(hold_changed, lock, [&] { return arrived >= n; }, "a held request");
  }
  void let_one_go() {
    {
      std::lock_guard lock(hold_mutex);
      ++let_go;
    }
    hold_changed.notify_all();
  }
  // A connection to the free loop, answered: every connection made before it has been taken up by its loop.
  void accepted_so_far(std::vector<Poco::Net::StreamSocket>& keep) {
    keep.push_back(connect());
    send_all(keep.back(), "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(read_response(keep.back()).rfind("HTTP/1.1 200 ", 0), 0u);
  }

  static constexpr std::chrono::milliseconds keep_alive{300};
  std::mutex hold_mutex;
  std::condition_variable hold_changed;
  int arrived = 0;
  int let_go = 0;
};

// A request sent whole on a new connection while its loop's thread was inside the application for longer
// than the keep-alive: the deadline sweep queued behind the holding request once took it for an idle
// connection and cut it unread, the client getting no byte at all. Every second connection lands on the
// held loop.
TEST_F(HeldLoop, ARequestSentWhileItsLoopWasHeldPastTheKeepAliveIsAnswered) {
  std::vector<Poco::Net::StreamSocket> free_loop;
  free_loop.push_back(connect());
  auto first = connect();
  send_all(first, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(arrived_at_least(1));
  free_loop.push_back(connect());
  auto second = connect();
  send_all(second, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  accepted_so_far(free_loop);
  // Several sweep periods under the hold: the held loop's next turn takes up the second request and,
  // behind it, a sweep.
  std::this_thread::sleep_for(keep_alive / 2);
  let_one_go();
  EXPECT_NE(read_response(first).find("\r\n\r\ntenu"), std::string::npos);
  ASSERT_TRUE(arrived_at_least(2));

  auto late = connect();
  send_all(late, "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n");
  accepted_so_far(free_loop);
  std::this_thread::sleep_for(2 * keep_alive);  // the late connection's keep-alive runs out under the hold
  let_one_go();
  EXPECT_NE(read_response(second).find("\r\n\r\ntenu"), std::string::npos);
  const std::string answer = read_response(late);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << "no answer: \"" << answer << '"';
  EXPECT_NE(answer.find("\r\n\r\nGET:"), std::string::npos) << answer;
}

// New connections were once accepted on the first loop, between its requests: while its thread was held, no
// connection was taken up at all, even one for the free loop (under load, a new connection waited there for
// seconds, one request's time per connection before it).
TEST_F(HeldLoop, NewConnectionsAreTakenUpWhileTheFirstLoopIsHeld) {
  auto held = connect();
  send_all(held, "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(arrived_at_least(1));
  std::vector<Poco::Net::StreamSocket> free_loop;
  accepted_so_far(free_loop);  // within read_response's 5 s, while the hold lasts 10 s
  {
    std::lock_guard lock(hold_mutex);
    EXPECT_EQ(let_go, 0);
  }
  let_one_go();
  EXPECT_NE(read_response(held).find("\r\n\r\ntenu"), std::string::npos);
}

}  // namespace

namespace {

// Bodies over a small threshold go to files in a folder of the test's own, which must be empty again once
// each request is over, however it ended.
class Spooling : public RealServer {
 protected:
  static constexpr std::size_t kThreshold = 100;
  Spooling() {
    spool = std::filesystem::temp_directory_path() / ("qn-spool-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(spool);
    keep_large_bodies_on_disk("spool_on_disk");
    app.add_route("/on-disk", "spool_on_disk", {"POST"}, [](Request& req) {
      const auto* disk = req.context.get<BodyOnDisk>();
      if (!disk) return Response::text("memory:" + req.body);
      std::string content;
      if (!disk->file->read_all(content)) return Response::text("unreadable", 500);
      return Response::text("disk:" + std::to_string(req.body.size()) + ":" + content);
    });
  }
  ~Spooling() override {
    server.reset();
    std::error_code ec;
    std::filesystem::remove_all(spool, ec);
  }
  ServeOptions serve_options() override {
    auto o = RealServer::serve_options();
    o.spool_threshold = kThreshold;
    o.spool_dir = spool.string();
    return o;
  }
  // Bodies' files open in this process (the server runs in it) in the test's folder. Their files have no
  // name: the folder itself stays empty, so that a crash leaves nothing behind.
  std::size_t spooled_files() const {
    std::size_t n = 0;
    std::error_code ec;
    const auto folder = std::filesystem::canonical(spool, ec);
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      n += !ec && target.parent_path() == folder;
    }
    EXPECT_TRUE(std::filesystem::is_empty(spool)) << "a body's file has a name in the folder";
    return n;
  }
  // Waits until the folder holds `n` files; false (and a failure) when it never does.
  bool wait_for_files(std::size_t n, const std::string& what) {
    const auto deadline = Clock::now() + qn::test::scaled(10s);
    while (spooled_files() != n) {
      if (Clock::now() > deadline) {
        qn::test::report_wait_timeout(what, qn::test::scaled(10s));
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  std::filesystem::path spool;
};

TEST_F(Spooling, BodiesOverTheThresholdReachTheRouteWholeFromMemoryOrFromTheirFile) {
  struct Case {
    std::size_t size;
    bool chunked;
  };
  for (const Case c : {Case{kThreshold, false}, Case{kThreshold + 1, false}, Case{1000, false}, Case{kThreshold, true},
                       Case{kThreshold + 1, true}, Case{1000, true}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    std::string body(c.size, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    for (const char* route : {"/echo", "/on-disk"}) {
      auto s = session();
      Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, route, Poco::Net::HTTPMessage::HTTP_1_1);
      req.setChunkedTransferEncoding(c.chunked);
      Poco::Net::HTTPResponse res;
      const std::string answer = send(s, req, res, body);
      if (std::string_view(route) == "/echo")
        EXPECT_EQ(answer, "POST:" + body);  // read back into memory for a route that does not keep it on disk
      else if (c.size > kThreshold)
        EXPECT_EQ(answer, "disk:0:" + body);
      else
        EXPECT_EQ(answer, "memory:" + body);
      wait_for_files(0, "the body's file removed after the answer");
    }
  }
  // A chunked body that passes the threshold in its second chunk: the chunks after it join the file too.
  const std::string answer = raw("POST /on-disk HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3c\r\n" +
                                 std::string(60, 'a') + "\r\n3c\r\n" + std::string(60, 'b') + "\r\n3c\r\n" +
                                 std::string(60, 'c') + "\r\n0\r\n\r\n");
  EXPECT_NE(answer.find("\r\n\r\ndisk:0:" + std::string(60, 'a') + std::string(60, 'b') + std::string(60, 'c')),
            std::string::npos)
      << answer;
}

TEST_F(Spooling, RefusedOrAbandonedBodiesLeaveNoFile) {
  // Over the limit from its length: refused before a byte of the body is read.
  auto s = session();
  Poco::Net::HTTPRequest over(Poco::Net::HTTPRequest::HTTP_POST, "/on-disk", Poco::Net::HTTPMessage::HTTP_1_1);
  Poco::Net::HTTPResponse res;
  send(s, over, res, std::string(1001, 'x'));
  EXPECT_EQ(res.getStatus(), 413);
  EXPECT_EQ(spooled_files(), 0u);

  // Chunked: the limit is passed once the body is already in its file.
  auto sock = connect();
  send_all(sock, "POST /on-disk HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n258\r\n" +
                     std::string(600, 'c') + "\r\n");
  ASSERT_TRUE(wait_for_files(1, "the chunked body spooled"));
  send_all(sock, "258\r\n" + std::string(600, 'c') + "\r\n0\r\n\r\n");
  EXPECT_EQ(read_answer(sock, 5000ms).answer.rfind("HTTP/1.1 413", 0), 0u);
  wait_for_files(0, "the refused body's file removed");

  // The client goes away half way through its body.
  auto gone = connect();
  send_all(gone, "POST /on-disk HTTP/1.1\r\nHost: x\r\nContent-Length: 900\r\n\r\n" + std::string(500, 'g'));
  ASSERT_TRUE(wait_for_files(1, "the unfinished body spooled"));
  gone.close();
  wait_for_files(0, "the abandoned body's file removed");
  EXPECT_EQ(calls, 0);
}

}  // namespace
