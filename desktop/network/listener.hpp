// The main workstation's HTTPS listener on the local network: the application behind the device guard,
// 12 workers, TLS 1.2 or later with the identity of network/server.pem.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace qn {
struct App;
}
namespace qn::http {
class Server;
}

namespace qn::desktop::network {

class NetworkConfig;
class LanGuard;

inline constexpr const char* kKeyUnreadable = "Clé du certificat réseau illisible ; restaurez le dossier « network » du cabinet.";

class LanServer {
 public:
  static constexpr int kWorkers = 12;

  // Loads the identity (made when missing) and its key: NetworkError with the text to show. `port` 0
  // asks the system for a free one.
  LanServer(App& app, NetworkConfig& config, const std::filesystem::path& directory, std::string host = "0.0.0.0",
            int port = -1);
  ~LanServer();
  LanServer(const LanServer&) = delete;
  LanServer& operator=(const LanServer&) = delete;

  // Binds and listens (std::runtime_error when the port cannot be taken), then serves.
  void start();
  // Stops accepting, cuts the connections and joins the workers.
  void close();
  unsigned short port() const;
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  std::string fingerprint_;
  std::shared_ptr<LanGuard> guard_;
  std::unique_ptr<http::Server> server_;
  bool started_ = false;
};

}  // namespace qn::desktop::network
