#include "framework/http/server.hpp"

#include <csignal>
#include <fstream>

#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>

#include "framework/http/errors.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"

namespace qn::http {

namespace {

class OstreamSink final : public ChunkSink {
 public:
  explicit OstreamSink(std::ostream& out) : out_(out) {}
  bool write(std::string_view data) override {
    out_.write(data.data(), static_cast<std::streamsize>(data.size()));
    return out_.good();
  }
  bool flush() override {
    out_.flush();
    return out_.good();
  }

 private:
  std::ostream& out_;
};

// Reads the body within the limit. Over the limit nothing more is read and the connection is closed after the answer.
bool read_body(Poco::Net::HTTPServerRequest& preq, Request& req, std::size_t limit) {
  std::istream& in = preq.stream();
  if (preq.hasContentLength()) {
    auto len = preq.getContentLength64();
    if (len < 0 || static_cast<std::uint64_t>(len) > limit) return false;
    req.body.resize(static_cast<std::size_t>(len));
    in.read(req.body.data(), len);
    req.body.resize(static_cast<std::size_t>(in.gcount()));
    return true;
  }
  if (!preq.getChunkedTransferEncoding()) return true;
  char buf[16384];
  while (in) {
    in.read(buf, sizeof buf);
    auto n = static_cast<std::size_t>(in.gcount());
    if (req.body.size() + n > limit) return false;
    req.body.append(buf, n);
  }
  return true;
}

class Handler final : public Poco::Net::HTTPRequestHandler {
 public:
  explicit Handler(WebApp& app) : app_(app) {}

  void handleRequest(Poco::Net::HTTPServerRequest& preq, Poco::Net::HTTPServerResponse& pres) override {
    Request req;
    req.method = preq.getMethod();
    const std::string& uri = preq.getURI();
    auto q = uri.find('?');
    if (q == std::string::npos) {
      req.path = url_decode(uri, false);
    } else {
      req.path = url_decode(std::string_view(uri).substr(0, q), false);
      req.query_string = uri.substr(q + 1);
    }
    req.headers.reserve(preq.size());
    for (const auto& [k, v] : preq) req.headers.add(k, v);
    req.scheme = preq.secure() ? "https" : "http";
    req.remote_addr = preq.clientAddress().host().toString();
    bool keep_reading = true;
    try {
      keep_reading = read_body(preq, req, app_.options().max_content_length);
    } catch (const Poco::Exception& e) {
      QN_LOG_DEBUG("request body not read: {}", e.displayText());
      keep_reading = false;
    }
    if (!keep_reading) {
      req.body.clear();
      req.body_too_large = true;
      pres.setKeepAlive(false);
    }

    Response res = app_.handle(req);
    try {
      send(req, res, preq, pres);
    } catch (const Poco::Exception& e) {
      QN_LOG_DEBUG("response to {} not sent: {}", req.path, e.displayText());
    } catch (const std::exception& e) {
      QN_LOG_WARNING("response to {} not sent: {}", req.path, e.what());
    }
  }

 private:
  static void send(const Request& req, Response& res, Poco::Net::HTTPServerRequest& preq,
                   Poco::Net::HTTPServerResponse& pres) {
    pres.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(res.status), reason_phrase(res.status));
    for (const auto& [k, v] : res.headers) pres.add(k, v);
    if (!res.file_path.empty()) {
      pres.sendFile(res.file_path.string(), res.headers.get("Content-Type", "application/octet-stream"));
      return;
    }
    if (res.stream) {
      pres.setChunkedTransferEncoding(true);
      std::ostream& out = pres.send();
      if (req.method == "HEAD") return;
      OstreamSink sink(out);
      try {
        res.stream(sink);
      } catch (const std::exception& e) {
        // The status is gone already: cut the connection so that the client sees a truncated body
        // rather than a complete-looking one.
        QN_LOG_ERROR("Exception while streaming {}: {}", req.path, e.what());
        if (auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&preq)) impl->socket().shutdown();
      }
      return;
    }
    const std::string& body = res.body_text();
    if (res.status == 304 || res.status == 204) {
      pres.setContentLength(0);
      pres.send();
      return;
    }
    pres.sendBuffer(body.data(), body.size());
  }

  WebApp& app_;
};

class Factory final : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  explicit Factory(WebApp& app) : app_(app) {}
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Handler(app_);
  }

 private:
  WebApp& app_;
};

}  // namespace

struct Server::Impl {
  WebApp& app;
  ServeOptions options;
  std::unique_ptr<Poco::ThreadPool> pool;
  std::unique_ptr<Poco::Net::HTTPServer> server;
  unsigned short port = 0;
};

Server::Server(WebApp& app, ServeOptions options) : impl_(std::make_unique<Impl>(Impl{app, std::move(options), {}, {}, 0})) {}

Server::~Server() { stop(); }

void Server::start() {
  const auto& o = impl_->options;
  Poco::Net::ServerSocket socket(Poco::Net::SocketAddress(o.host, o.port), 256);
  impl_->port = socket.address().port();
  auto* params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(o.threads);
  params->setMaxQueued(o.queue);
  params->setKeepAlive(true);
  params->setMaxKeepAliveRequests(0);  // unlimited
  params->setKeepAliveTimeout(Poco::Timespan(o.keep_alive_seconds, 0));
  params->setTimeout(Poco::Timespan(60, 0));
  params->setServerName("Quillarion");
  impl_->pool = std::make_unique<Poco::ThreadPool>(std::min(8, o.threads), o.threads);
  impl_->server = std::make_unique<Poco::Net::HTTPServer>(new Factory(impl_->app), *impl_->pool, socket, params);
  impl_->server->start();
  QN_LOG_INFO("Listening on http://{}:{}", o.host, impl_->port);
}

unsigned short Server::port() const { return impl_->port; }

void Server::stop() {
  if (impl_ && impl_->server) {
    impl_->server->stopAll(true);
    impl_->server.reset();
    impl_->pool->joinAll();
  }
}

void serve_forever(WebApp& app, const ServeOptions& options) {
  Server server(app, options);
  server.start();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  QN_LOG_INFO("Stopping the server");
}

}  // namespace qn::http
