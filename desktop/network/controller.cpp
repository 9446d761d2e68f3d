/*
 * Keeps at most one LanServer in line with NetworkConfig and lets code holding only the App find
 * its controller through a process-wide map. apply() and close() stop the server through the same
 * stop_locked() under mutex_, so starts and stops never overlap. status() does not take mutex_: it
 * reads atomics, the configuration and error_, where a failed start leaves its text.
 */
#include "desktop/network/controller.hpp"

#include <algorithm>
#include <map>

#include "app/app.hpp"
#include "desktop/network/listener.hpp"
#include "desktop/network/protocol.hpp"
#include "framework/log/logging.hpp"

namespace qn::desktop::network {

namespace {

// The controllers by application: one per application object, found by the pages of that application.
std::mutex controllers_mutex;
// The map has no locking of its own: callers hold controllers_mutex.
std::map<const App*, NetworkController*>& controllers() {
  static std::map<const App*, NetworkController*> by_app;
  return by_app;
}

}  // namespace

// The pointer is not owned and the lock ends on return, so the caller must know that the
// controller outlives its use.
NetworkController* network_controller(const App& app) {
  std::lock_guard lock(controllers_mutex);
  auto it = controllers().find(&app);
  return it == controllers().end() ? nullptr : it->second;
}

std::string port_unavailable_text(int port) {
  return "Le port " + std::to_string(port) +
         " est indisponible sur ce poste : choisissez-en un autre dans Paramètres → Réseau local.";
}

NetworkController::NetworkController(App& app, std::filesystem::path directory, std::string host, NetworkClock clock)
    : app_(app), directory_(std::move(directory)), host_(std::move(host)),
      config_(std::make_unique<NetworkConfig>(directory_, std::move(clock))) {
  // Registered last: if building config_ throws, no entry is left behind. A second controller for
  // the same App replaces the first.
  std::lock_guard lock(controllers_mutex);
  controllers()[&app_] = this;
}

NetworkController::~NetworkController() {
  close();
  std::lock_guard lock(controllers_mutex);
  // The entry may belong to a later controller of the same App, which must stay registered.
  if (auto it = controllers().find(&app_); it != controllers().end() && it->second == this) controllers().erase(it);
}

unsigned short NetworkController::port() const { return port_; }

std::optional<std::string> NetworkController::error() const {
  std::lock_guard lock(error_mutex_);
  return error_;
}

void NetworkController::set_error(std::optional<std::string> error) {
  std::lock_guard lock(error_mutex_);
  error_ = std::move(error);
}

// The caller holds mutex_. Does nothing when no server exists, so repeated calls are harmless.
void NetworkController::stop_locked() {
  if (!server_) return;
  running_ = false;
  port_ = 0;
  server_->close();
  server_.reset();
}

void NetworkController::apply() {
  std::lock_guard lock(mutex_);
  stop_locked();
  set_error(std::nullopt);
  if (!config_->enabled()) return;
  const int port = config_->port();
  try {
    // Kept local until start() succeeds: on an exception it is destroyed here, server_ stays null
    // and running_ false.
    auto server = std::make_unique<LanServer>(app_, *config_, directory_, host_, port);
    server->start();
    port_ = server->port();
    server_ = std::move(server);
    running_ = true;
  } catch (const NetworkError& e) {
    set_error(e.what());
  } catch (const std::exception& e) {
    QN_LOG_WARNING("local network: listening on port {} failed: {}", port, e.what());
    set_error(port_unavailable_text(port));
  }
}

void NetworkController::close() {
  std::lock_guard lock(mutex_);
  stop_locked();
}

NetworkStatus NetworkController::status() const {
  NetworkStatus s;
  s.enabled = config_->enabled();
  s.running = running_;
  s.port = config_->port();
  s.error = error();
  try {
    if (auto identity = server_identity(directory_, false)) s.fingerprint = display_fingerprint(identity->fingerprint);
  } catch (const NetworkError& e) {
    // A failed start takes precedence over an unreadable identity.
    if (!s.error) s.error = e.what();
  }
  s.addresses = local_addresses();
  for (const auto& n : host_names())  // a sorted set
    if (n != "localhost") s.host_names.push_back(n);
  s.pairing_until = config_->pairing_until();
  s.devices = config_->devices();
  return s;
}

}  // namespace qn::desktop::network
