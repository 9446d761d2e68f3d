#include "framework/http/server.hpp"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fstream>

#include <mutex>
#include <unordered_map>

#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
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

enum class BodyRead { complete, too_large, incomplete };

// Reads the body within the limit. Over the limit nothing more is read; the connection is closed after the answer.
BodyRead read_body(Poco::Net::HTTPServerRequest& preq, Request& req, std::size_t limit) {
  std::istream& in = preq.stream();
  // Poco frames the stream as chunked whenever the request says so, whatever its Content-Length:
  // reading by the length would leave the rest of the chunks to be parsed as the next request.
  if (preq.hasContentLength() && !preq.getChunkedTransferEncoding()) {
    auto len = preq.getContentLength64();
    if (len < 0 || static_cast<std::uint64_t>(len) > limit) return BodyRead::too_large;
    req.body.resize(static_cast<std::size_t>(len));
    in.read(req.body.data(), len);
    return in.gcount() == len ? BodyRead::complete : BodyRead::incomplete;
  }
  if (!preq.getChunkedTransferEncoding()) return BodyRead::complete;
  char buf[16384];
  while (in) {
    in.read(buf, sizeof buf);
    auto n = static_cast<std::size_t>(in.gcount());
    if (req.body.size() + n > limit) return BodyRead::too_large;
    req.body.append(buf, n);
  }
  return in.eof() && !in.bad() ? BodyRead::complete : BodyRead::incomplete;
}

// Header names and values never carry a line break into the response (header injection).
std::string_view clean_header(std::string_view v, std::string& scratch) {
  if (v.find_first_of("\r\n") == std::string_view::npos) return v;
  scratch.assign(v);
  for (auto& c : scratch)
    if (c == '\r' || c == '\n') c = ' ';
  return scratch;
}

// The Date header, formatted once per second per thread.
const std::string& http_date_now() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = http_date(static_cast<long long>(now));
  }
  return text;
}

void send_all(Poco::Net::StreamSocket& socket, const char* data, std::size_t size) {
  while (size > 0) {
    int n = socket.sendBytes(data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
    if (n <= 0) throw Poco::Net::NetException("connection closed while sending");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

class Handler final {
 public:
  explicit Handler(WebApp& app) : app_(app) {}

  // Answers true when the response went out in one write on the socket, bypassing Poco's writer.
  bool handle(Poco::Net::HTTPServerRequestImpl& preq, Poco::Net::HTTPServerResponseImpl& pres) {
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
    BodyRead body = BodyRead::incomplete;
    try {
      body = read_body(preq, req, app_.options().max_content_length);
    } catch (const Poco::Exception& e) {
      QN_LOG_DEBUG("request body not read: {}", e.displayText());
    }
    if (body == BodyRead::incomplete) {
      // A truncated body is never handed to a route: the client is gone or broken, close the connection.
      QN_LOG_DEBUG("incomplete body for {} {}", req.method, req.path);
      pres.setKeepAlive(false);
      return true;
    }
    if (body == BodyRead::too_large) {
      req.body.clear();
      req.body_too_large = true;
      pres.setKeepAlive(false);
    }

    Response res = app_.handle(req);
    try {
      if (res.file_path.empty() && !res.stream) {
        send_whole(req, res, preq, pres.getKeepAlive());
        return true;
      }
      send(req, res, preq, pres);
    } catch (const Poco::Exception& e) {
      QN_LOG_DEBUG("response to {} not sent: {}", req.path, e.displayText());
      pres.setKeepAlive(false);
      return true;
    } catch (const std::exception& e) {
      QN_LOG_WARNING("response to {} not sent: {}", req.path, e.what());
      pres.setKeepAlive(false);
      return true;
    }
    return false;
  }

 private:
  // Status line, headers and a small body in one buffer and one send: the common case of pages,
  // JSON answers and static files held in memory.
  static void send_whole(const Request& req, const Response& res, Poco::Net::HTTPServerRequestImpl& preq, bool keep_alive) {
    thread_local std::string out;
    thread_local std::string scratch;
    out.clear();
    const bool http10 = preq.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0;
    out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    out += std::to_string(res.status);
    out += ' ';
    out += reason_phrase(res.status);
    out += "\r\nDate: ";
    out += http_date_now();
    out += "\r\n";
    if (!keep_alive) out += "Connection: close\r\n";
    else if (http10) out += "Connection: Keep-Alive\r\n";
    for (const auto& [k, v] : res.headers) {
      if (iequals(k, "Content-Length") || iequals(k, "Connection") || iequals(k, "Transfer-Encoding")) continue;
      out += clean_header(k, scratch);
      out += ": ";
      out += clean_header(v, scratch);
      out += "\r\n";
    }
    const std::string& body = res.body_text();
    const bool bodiless = res.status == 304 || res.status == 204 || res.status < 200;
    if (!bodiless) {
      out += "Content-Length: ";
      out += std::to_string(body.size());
      out += "\r\n";
    }
    out += "\r\n";
    auto& socket = preq.socket();
    const bool with_body = !bodiless && req.method != "HEAD" && !body.empty();
    if (with_body && body.size() <= 64 * 1024) {
      out += body;
      send_all(socket, out.data(), out.size());
    } else {
      send_all(socket, out.data(), out.size());
      if (with_body) send_all(socket, body.data(), body.size());
    }
    if (out.capacity() > 256 * 1024) std::string().swap(out);  // do not keep a large buffer per worker
  }

  static void send(const Request& req, Response& res, Poco::Net::HTTPServerRequestImpl& preq,
                   Poco::Net::HTTPServerResponse& pres) {
    pres.setStatusAndReason(static_cast<Poco::Net::HTTPResponse::HTTPStatus>(res.status), reason_phrase(res.status));
    pres.set("Date", http_date_now());
    std::string a, b;
    for (const auto& [k, v] : res.headers) pres.add(std::string(clean_header(k, a)), std::string(clean_header(v, b)));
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
        preq.socket().shutdown();
      }
      return;
    }
  }

  WebApp& app_;
};

// Live connections, so that stopping the server can wake the workers that wait on idle keep-alive sockets.
class ConnectionRegistry {
 public:
  void add(const void* key, const Poco::Net::StreamSocket& s) {
    std::lock_guard lock(mutex_);
    sockets_.emplace(key, s);
  }
  void remove(const void* key) {
    std::lock_guard lock(mutex_);
    sockets_.erase(key);
  }
  void shutdown_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& [k, s] : sockets_) {
      try {
        s.shutdown();
      } catch (...) {
        // Already closed by the peer.
      }
    }
  }
  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<const void*, Poco::Net::StreamSocket> sockets_;
  bool stopping_ = false;
};

// Poco's own connection loop polls the socket (an epoll set made and closed) before each request;
// this loop reads the next request straight away and lets the receive time-out end an idle connection.
class Connection final : public Poco::Net::TCPServerConnection {
 public:
  Connection(const Poco::Net::StreamSocket& socket, WebApp& app, Poco::Net::HTTPServerParams::Ptr params,
             ConnectionRegistry& registry)
      : Poco::Net::TCPServerConnection(socket), handler_(app), params_(std::move(params)), registry_(registry) {}

  void run() override {
    registry_.add(this, socket());
    try {
      serve();
    } catch (const Poco::Exception& e) {
      QN_LOG_DEBUG("connection ended: {}", e.displayText());
    } catch (const std::exception& e) {
      QN_LOG_WARNING("connection ended: {}", e.what());
    }
    registry_.remove(this);
  }

 private:
  void serve() {
    Poco::Net::HTTPServerSession session(socket(), params_);
    session.setTimeout(params_->getKeepAliveTimeout());
    socket().setNoDelay(true);
    while (!registry_.stopping()) {
      try {
        Poco::Net::HTTPServerResponseImpl response(session);
        Poco::Net::HTTPServerRequestImpl request(response, session, params_.get());
        response.setVersion(request.getVersion());
        response.setKeepAlive(params_->getKeepAlive() && request.getKeepAlive());
        if (request.getExpectContinue() && response.getStatus() == Poco::Net::HTTPResponse::HTTP_OK)
          response.sendContinue();
        const bool written = handler_.handle(request, response);
        if (!written && !response.sent()) response.send();
        if (!response.getKeepAlive()) break;
      } catch (const Poco::Net::NoMessageException&) {
        break;  // the client closed the connection
      } catch (const Poco::TimeoutException&) {
        break;  // idle beyond the keep-alive time
      } catch (const Poco::Net::MessageException& e) {
        QN_LOG_DEBUG("malformed request: {}", e.displayText());
        send_bad_request(session);
        break;
      }
    }
  }

  static void send_bad_request(Poco::Net::HTTPServerSession& session) {
    try {
      Poco::Net::HTTPServerResponseImpl response(session);
      response.setVersion(Poco::Net::HTTPMessage::HTTP_1_1);
      response.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
      response.setKeepAlive(false);
      response.send();
    } catch (...) {
      // The peer is gone.
    }
  }

  Handler handler_;
  Poco::Net::HTTPServerParams::Ptr params_;
  ConnectionRegistry& registry_;
};

class ConnectionFactory final : public Poco::Net::TCPServerConnectionFactory {
 public:
  ConnectionFactory(WebApp& app, Poco::Net::HTTPServerParams::Ptr params, ConnectionRegistry& registry)
      : app_(app), params_(std::move(params)), registry_(registry) {}
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    return new Connection(socket, app_, params_, registry_);
  }

 private:
  WebApp& app_;
  Poco::Net::HTTPServerParams::Ptr params_;
  ConnectionRegistry& registry_;
};

// Why the listening address could not be taken, for the person who started the program.
std::string bind_failure_text(const std::string& host, unsigned short port, const Poco::Exception& e) {
  std::string reason;
  switch (e.code()) {
    case EADDRINUSE: reason = "le port est déjà utilisé par un autre programme"; break;
    case EACCES: reason = "permission refusée (un port sous 1024 demande des droits)"; break;
    case EADDRNOTAVAIL: reason = "cette adresse n'appartient pas à cette machine"; break;
    default: reason = e.displayText();
  }
  return "impossible d'écouter sur " + host + ":" + std::to_string(port) + " : " + reason;
}

}  // namespace

struct Server::Impl {
  Impl(WebApp& a, ServeOptions o) : app(a), options(std::move(o)) {}
  WebApp& app;
  ServeOptions options;
  ConnectionRegistry registry;
  std::unique_ptr<Poco::ThreadPool> pool;
  std::unique_ptr<Poco::Net::TCPServer> server;
  unsigned short port = 0;
};

Server::Server(WebApp& app, ServeOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() { stop(); }

void Server::start() {
  const auto& o = impl_->options;
  Poco::Net::ServerSocket socket;
  try {
    // SO_REUSEADDR for a quick restart, but not SO_REUSEPORT: a second server on the port must fail, not share it.
    socket.bind(Poco::Net::SocketAddress(o.host, o.port), true, false);
    socket.listen(256);
  } catch (const Poco::Exception& e) {
    throw std::runtime_error(bind_failure_text(o.host, o.port, e));
  }
  impl_->port = socket.address().port();
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(o.threads);
  params->setMaxQueued(o.queue);
  params->setKeepAlive(true);
  params->setMaxKeepAliveRequests(0);  // unlimited
  params->setKeepAliveTimeout(Poco::Timespan(o.keep_alive_seconds, 0));
  params->setTimeout(Poco::Timespan(60, 0));
  params->setServerName("Quillarion");
  // All workers start at once: growing the pool under a burst would queue the first connections.
  impl_->pool = std::make_unique<Poco::ThreadPool>(o.threads, o.threads);
  impl_->server = std::make_unique<Poco::Net::TCPServer>(new ConnectionFactory(impl_->app, params, impl_->registry),
                                                         *impl_->pool, socket, params);
  impl_->server->start();
  QN_LOG_INFO("Listening on http://{}:{}", o.host, impl_->port);
}

unsigned short Server::port() const { return impl_->port; }

void Server::stop() {
  if (impl_ && impl_->server) {
    impl_->server->stop();
    impl_->registry.shutdown_all();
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
