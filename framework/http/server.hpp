// The Poco HTTP server adapter: a worker pool and keep-alive connections feeding WebApp::handle.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qn::http {

class WebApp;

struct ServeOptions {
  std::string host = "127.0.0.1";
  unsigned short port = 8000;  // 0 picks a free port
  int threads = 64;            // a keep-alive connection holds its worker while it stays open
  int queue = 256;             // accepted connections waiting for a worker
  int keep_alive_seconds = 15;
};

class Server {
 public:
  Server(WebApp& app, ServeOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Binds and starts the workers; logs "Listening on http://HOST:PORT".
  void start();
  unsigned short port() const;  // the bound port
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Serves until SIGINT or SIGTERM (the caller blocks both signals in every thread first).
void serve_forever(WebApp& app, const ServeOptions& options);

}  // namespace qn::http
