/*
 * Loads the TLS identity, resolves the port, and puts a guard's admission check in front of the
 * application's HTTP server. All of that happens in the constructor, so a bad certificate or port
 * fails before anything listens. Control then passes through start and close, which share started_
 * so that repeating either does nothing.
 */
#include "desktop/network/listener.hpp"

#include <stdexcept>

#include "app/app.hpp"
#include "desktop/network/guard.hpp"
#include "desktop/network/protocol.hpp"
#include "desktop/network/registry.hpp"
#include "framework/http/server.hpp"
#include "framework/http/transport.hpp"
#include "framework/http/trusted_hosts.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"

namespace qn::desktop::network {

LanServer::LanServer(App& app, NetworkConfig& config, const std::filesystem::path& directory, std::string host,
                     int port) {
  // With create true this either returns a value or throws, so the result can be dereferenced
  // unchecked.
  const auto identity = server_identity(directory, true);
  fingerprint_ = identity->fingerprint;
  std::shared_ptr<const http::TlsContext> tls;
  try {
    tls = std::make_shared<http::TlsContext>(identity->path, identity->path);
  } catch (const http::TlsError& e) {
    QN_LOG_ERROR("local network: {}", e.what());
    throw NetworkError(e.part == http::TlsError::Part::key ? kKeyUnreadable : kIdentityUnreadable);
  }
  guard_ = std::make_shared<LanGuard>(config, fingerprint_, &http::trusted_hosts(*app.web));

  http::ServeOptions o;
  o.host = std::move(host);
  if (port < 0) port = config.port();
  // A port of -1 takes the configured one; an explicit 0 passes only while the configured port is
  // not 0.
  if (port < 0 || port > 65535 || (port == 0 && config.port() == 0))  // never a random port for a broken setting
    throw std::runtime_error("no port to listen on");
  o.port = static_cast<unsigned short>(port);
  o.threads = kWorkers;
  o.spare_threads = kWorkers;  // a long request holds its loop no longer than 20 ms for the other workstations
  o.tls = std::move(tls);
  // The lambda holds its own share of the guard, keeping it alive as long as the gate exists.
  o.gate = [guard = guard_](http::Request& req, http::Response& answer) { return guard->admit(req, answer); };
  server_ = std::make_unique<http::Server>(*app.web, std::move(o));
}

LanServer::~LanServer() { close(); }

void LanServer::start() {
  if (started_) return;
  server_->start();
  // Set only after the server has started, so a start that throws can be tried again.
  started_ = true;
  QN_LOG_INFO("local network: sharing on port {}", server_->port());
}

void LanServer::close() {
  if (!started_) return;
  started_ = false;
  server_->stop();
}

unsigned short LanServer::port() const { return server_->port(); }

}  // namespace qn::desktop::network
