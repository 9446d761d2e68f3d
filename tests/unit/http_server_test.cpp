// The server adapter on a real loopback socket: keep-alive, body limits, chunked bodies, streams.
#include <atomic>

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"

namespace {

using namespace qn::http;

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
    app.add_route("/injection", "injection", {"GET"}, [](Request&) {
      auto r = Response::redirect("/ok\r\nSet-Cookie: pris=1");
      return r;
    });
    ServeOptions o;
    o.port = 0;
    o.threads = 4;
    server = std::make_unique<Server>(app, o);
    server->start();
  }
  static WebAppOptions options() {
    WebAppOptions o;
    o.max_content_length = 1000;
    return o;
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
  // A raw exchange: what the server answers to exactly these bytes before it closes.
  std::string raw(const std::string& bytes) {
    Poco::Net::StreamSocket sock(Poco::Net::SocketAddress("127.0.0.1", server->port()));
    sock.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
    sock.shutdownSend();
    std::string out;
    char buf[4096];
    sock.setReceiveTimeout(Poco::Timespan(5, 0));
    for (int n; (n = sock.receiveBytes(buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
  std::atomic<int> calls{0};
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

// With both framings the chunked one counts (the length is ignored), so that the chunked body is
// read to its end and the bytes after it are the next request, not the leftovers of this one.
TEST_F(RealServer, ChunkedFramingWinsOverContentLength) {
  std::string answer = raw(
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n"
      "GET /echo HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(answer.find("POST:abcdef"), std::string::npos) << answer;
  EXPECT_NE(answer.find("GET:"), std::string::npos) << answer;
  EXPECT_EQ(calls, 2);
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

}  // namespace
