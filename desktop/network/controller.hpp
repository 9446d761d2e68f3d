// Starts, stops and reports on the local-network listener as network.json asks. The shell calls apply at
// start-up and close at the end; the local-network settings page calls apply after each change and finds
// the controller of its application with network_controller.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/network/registry.hpp"

namespace qn {
struct App;
}

namespace qn::desktop::network {

class LanServer;

// "Le port {port} est indisponible sur ce poste : ..."
std::string port_unavailable_text(int port);

struct NetworkStatus {
  bool enabled = false;
  bool running = false;
  int port = 0;
  std::optional<std::string> error;
  std::vector<std::string> addresses;
  std::vector<std::string> host_names;  // without "localhost", sorted
  std::optional<std::string> fingerprint;  // display form; nothing before the first identity
  std::optional<double> pairing_until;
  std::vector<DeviceEntry> devices;
};

class NetworkController;
// The controller registered for the application, or null (none made, or network.json refused).
NetworkController* network_controller(const App& app);

class NetworkController {
 public:
  // Reads network.json (NetworkError when it is refused: then there is no controller) and registers for
  // the application until destroyed. Starts nothing. `host`: the address to listen on.
  NetworkController(App& app, std::filesystem::path directory, std::string host = "0.0.0.0", NetworkClock clock = {});
  ~NetworkController();
  NetworkController(const NetworkController&) = delete;
  NetworkController& operator=(const NetworkController&) = delete;

  NetworkConfig& config() { return *config_; }
  bool running() const { return running_; }
  // The listener's port while it runs.
  unsigned short port() const;
  // The last failure to start, or nothing.
  std::optional<std::string> error() const;

  // Stops the listener, then starts it again when sharing is on. Never throws: a failure is left in error().
  void apply();
  void close();
  // Never creates the identity.
  NetworkStatus status() const;

 private:
  void stop_locked();
  void set_error(std::optional<std::string> error);

  App& app_;
  std::filesystem::path directory_;
  std::string host_;
  std::unique_ptr<NetworkConfig> config_;
  std::mutex mutex_;  // one start or stop at a time
  std::unique_ptr<LanServer> server_;
  std::atomic<bool> running_{false};
  std::atomic<unsigned short> port_{0};
  mutable std::mutex error_mutex_;
  std::optional<std::string> error_;
};

}  // namespace qn::desktop::network
