// The application behind the real HTTP server on a loopback port, and a client that keeps one connection
// open across its requests as a browser does: for faults that only show on the wire (framing, keep-alive,
// a worker that dies).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace qn::http {
class Server;
class WebApp;
}  // namespace qn::http

namespace qn::test {

class LiveServer {
 public:
  explicit LiveServer(http::WebApp& web);
  ~LiveServer();
  LiveServer(const LiveServer&) = delete;
  LiveServer& operator=(const LiveServer&) = delete;
  unsigned short port() const;

 private:
  std::unique_ptr<http::Server> server_;
};

// One answer as read off the socket.
struct WireResponse {
  int status = 0;
  std::string head;       // status line and headers
  std::string body;       // de-chunked
  bool complete = false;  // the whole body announced by the head arrived
  std::string header(std::string_view name) const;
};

class WireClient {
 public:
  explicit WireClient(unsigned short port);
  ~WireClient();
  WireClient(const WireClient&) = delete;
  WireClient& operator=(const WireClient&) = delete;

  // Sends one HTTP/1.1 request on the open connection (opening one when the server closed the last) and
  // reads its answer.
  WireResponse request(std::string_view method, std::string_view target, std::string_view body = {},
                       std::string_view content_type = {});
  WireResponse get(std::string_view target) { return request("GET", target); }

  // Sent as the Cookie header of every request.
  std::map<std::string, std::string> cookies;
  // Connections opened so far: 1 while the server keeps the first alive.
  int connections() const { return connections_; }

 private:
  void connect();
  bool read_more();
  unsigned short port_;
  int fd_ = -1;
  int connections_ = 0;
  std::string in_;
};

}  // namespace qn::test
