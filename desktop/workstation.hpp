// One run of the main workstation, in the order the window's shell follows: the single-instance lock,
// the settings, then (on a background worker) the environment, the working folder and the back end,
// then the run's token and the loopback server; and the way down, in the opposite order, with the
// volatile key store emptied last so that no unwrapped key outlives the run.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "desktop/migrations.hpp"
#include "desktop/runtime.hpp"

namespace qn {
struct App;
}
namespace qn::kv {
class Store;
}

namespace qn::desktop {

inline constexpr const char* kAlreadyRunning = "Quillarion est déjà ouvert sur cet ordinateur.";

class Workstation {
 public:
  // Creates the data folder when missing and takes its application.lock (DesktopError kAlreadyRunning
  // when another instance holds it), then loads the settings (DesktopError or an operating-system error).
  explicit Workstation(std::filesystem::path directory);
  ~Workstation();
  Workstation(const Workstation&) = delete;
  Workstation& operator=(const Workstation&) = delete;

  const std::filesystem::path& directory() const { return directory_; }

  // Sets the back end's environment variables, once. Call it before other threads start (the window's web
  // engine reads the environment on its own threads, and setenv under a reader crashes it); build_backend
  // calls it when it has not run.
  void configure_environment();
  // Sets the environment when not yet done, makes the data folder the working folder and builds the back end.
  void build_backend();
  // A fresh token and the loopback server on it.
  void serve();

  const std::string& url() const;
  unsigned short port() const;
  const std::string& token() const { return token_; }
  const std::shared_ptr<App>& app() const { return app_; }

  // Closes the loopback server, releases the application and its database connections, empties the key
  // store and gives the working folder back. Runs once; the destructor calls it.
  void shutdown();

 private:
  std::filesystem::path directory_;
  std::optional<std::filesystem::path> previous_working_folder_;
  std::unique_ptr<DatabaseLock> lock_;
  Settings settings_;
  std::shared_ptr<App> app_;
  std::string token_;
  std::unique_ptr<LocalServer> server_;
  bool down_ = false;
  bool environment_set_ = false;
};

}  // namespace qn::desktop
