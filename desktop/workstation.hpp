// One run of the main workstation, in the order the window's shell follows: the single-instance lock,
// the settings, then (on a background worker) the environment, the working folder and the back end,
// then the run's token and the loopback server; and the way down, in the opposite order, with the
// volatile key store emptied last so that no unwrapped key outlives the run.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/migrations.hpp"
#include "desktop/runtime.hpp"

namespace qn {
struct App;
}
namespace qn::kv {
class Store;
}

namespace qn::desktop {

inline constexpr const char* kAlreadyRunning = "Quillarion est déjà ouvert.";
inline constexpr const char* kClientFile = "client.json";
inline constexpr const char* kNetworkNoSharing = "Les postes secondaires ne peuvent pas se connecter.";
// The seconds within which a paired device counts as still using the main workstation at close.
inline constexpr int kActiveDeviceWindow = 300;

// application.lock of the data folder, taken without waiting: DesktopError kAlreadyRunning when another
// instance holds it. Held for the whole run; the back end is told so and does not take it again.
std::unique_ptr<DatabaseLock> take_instance_lock(const std::filesystem::path& directory);

// A first start: no stored pairing and neither the database nor the settings file in the folder.
bool is_first_start(const std::filesystem::path& directory);

// Origins compared as the window compares them: scheme, host and port all equal (the port the scheme
// implies when none is written); anything unparsable is no origin.
bool same_origin(std::string_view url, std::string_view origin);

// The certificate rule of the window's pages: a pinned fingerprint, a certificate chain, an overridable
// error, the page's own origin, and the SHA-256 of the leaf's DER (64 lower-case hexadecimal characters)
// equal to the pin in constant time. Anything else refuses.
struct CertificateError {
  std::optional<std::string> pinned;
  bool overridable = false;
  bool same_origin = false;
  std::optional<std::string> leaf_der;  // the chain's first certificate; nothing without a chain
};
bool certificate_accepted(const CertificateError& error);

// The window's size at its first opening, before any saved geometry.
inline constexpr int kWindowWidth = 1440;
inline constexpr int kWindowHeight = 960;

// A rectangle of the screen in pixels: its top-left corner and its size.
struct ScreenRect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The window's rectangle brought inside the screen's available area (the screen less its task bars): a
// side longer than the area's is shortened to it, then a window reaching past an edge is moved back in.
// A rectangle already inside is kept as it is; an empty area leaves the window untouched.
ScreenRect fit_in_screen(ScreenRect window, const ScreenRect& available);

namespace network {
class NetworkController;
class NetworkConfig;
}  // namespace network

// The question asked before the main workstation closes while its listener runs and paired devices were
// seen within kActiveDeviceWindow seconds; nothing when it may close at once.
std::optional<std::string> close_confirmation(const network::NetworkConfig* devices, bool listening);

class PeriodicWorker;

class Workstation {
 public:
  struct LockHeld {};
  // Creates the data folder when missing and takes its application.lock (DesktopError kAlreadyRunning
  // when another instance holds it), then loads the settings (DesktopError or an operating-system error).
  explicit Workstation(std::filesystem::path directory);
  // The same when the caller holds application.lock for the run.
  Workstation(std::filesystem::path directory, LockHeld);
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
  // The recurring-expense worker on the back end, started (its first pass runs at once).
  void start_expenses();
  // The automatic-rule worker of the task board on the back end, started (its first run is at once).
  void start_task_rules();
  // The mail reminder worker on the back end, started (its first run is at once).
  void start_email_reminders();
  // A fresh token and the loopback server on it.
  void serve();
  // The local-network controller with network.json applied: the text to warn with when sharing could not
  // start or network.json was refused (then there is no controller), else nothing.
  std::optional<std::string> start_network();
  network::NetworkController* network() const { return network_.get(); }

  const std::string& url() const;
  unsigned short port() const;
  const std::string& token() const { return token_; }
  const std::shared_ptr<App>& app() const { return app_; }

  // In this order, each for what was started: stops the periodic workers (30 s at most each), the local
  // network, the loopback server, releases the application and its database connections, empties the key
  // store and gives the working folder back. Runs once; the destructor calls it.
  void shutdown();

 private:
  void start_worker(std::unique_ptr<PeriodicWorker> worker);

  std::filesystem::path directory_;
  std::optional<std::filesystem::path> previous_working_folder_;
  std::unique_ptr<DatabaseLock> lock_;
  Settings settings_;
  std::shared_ptr<App> app_;
  std::string token_;
  // The periodic workers, in the order they were started.
  std::vector<std::unique_ptr<PeriodicWorker>> workers_;
  std::unique_ptr<LocalServer> server_;
  std::unique_ptr<network::NetworkController> network_;
  bool down_ = false;
  bool environment_set_ = false;
};

}  // namespace qn::desktop
