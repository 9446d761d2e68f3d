// The HTTP server: each worker runs an event loop holding its share of the connections and runs WebApp::handle on
// the requests it completes; spare threads take over a loop whose worker a slow request holds. A thread of its own
// accepts the connections and deals them to the loops in turn.
// An idle or slow client costs a few hundred bytes, never a worker.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qn::http {

class WebApp;
class Request;
class Response;
class TlsContext;

// The server's own check of each request before the application sees it (the desktop edition's
// per-run token, the local-network device guard): true lets the request through, as the gate left it
// (it may drop headers or mark the request's context); false answers `refusal` and the application is not
// called. A server's gate belongs to it, not to the application that other servers may share.
using RequestGate = std::function<bool(Request& req, Response& refusal)>;

struct ServeOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8000;  // 0 picks a free port
  int threads = 64;            // workers, each with its event loop, running the application (blocking work included)
  int spare_threads = 16;      // lent to a loop whose worker has been inside the application for over 20 ms
  int max_connections = 20'000;  // beyond it the oldest idle connections are closed; lowered to the open-file limit
  std::chrono::milliseconds keep_alive_timeout{15'000};  // idle time allowed between two requests
  std::chrono::milliseconds head_timeout{10'000};        // from the first byte of a request to the end of its head
  std::chrono::milliseconds body_timeout{60'000};        // from the end of the head to the end of the body
  std::chrono::milliseconds send_timeout{60'000};        // for an answer the client does not read
  // A body longer than this is written to a private temporary file in `spool_dir` (the system's temporary
  // folder when empty) as it arrives, and removed when the request ends; 0 keeps every body in memory.
  std::size_t spool_threshold = 1 << 20;
  std::string spool_dir;
  RequestGate gate;                                      // none: every request goes to the application
  // TLS on every connection (framework/http/transport.hpp), its handshake under the head time-out; none: clear.
  std::shared_ptr<const TlsContext> tls;
};

class Server {
 public:
  Server(WebApp& app, ServeOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Binds and starts the loops and the workers; logs "Listening on http://HOST:PORT".
  void start();
  unsigned short port() const;  // the bound port
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Serves until SIGINT or SIGTERM (the caller blocks both signals in every thread first).
void serve_forever(WebApp& app, const ServeOptions& options);

}  // namespace qn::http
