// The desktop edition's local runtime: the per-user data folder, its settings file with the two keys made
// at first use, the window-geometry file, the environment that points the configuration at the folder,
// and the loopback server that answers only the requests carrying the current run's token.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "config/config.hpp"

namespace qn {
struct App;
}
namespace qn::http {
class Server;
}

namespace qn::desktop {

// A start-up refusal whose message is the French text shown to the user.
struct DesktopError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kSettingsFile = "settings.json";
inline constexpr const char* kWindowFile = "window.json";
inline constexpr const char* kDatabaseFile = "quillarion.sqlite3";
inline constexpr const char* kLockFile = "application.lock";
inline constexpr const char* kTokenHeader = "X-Quillarion-Desktop";
inline constexpr const char* kIncompleteSettings =
    "Configuration locale incomplète ; ne pas supprimer les clés existantes.";
inline constexpr const char* kTokenRefusal = "Accès réservé à Quillarion Desktop";

struct Settings {
  std::string secret;  // SECRET_KEY
  std::string pepper;  // SEARCH_HASH_PEPPER
  std::optional<std::string> onlyoffice_path;
};

// The window icon and the product logo, in the web application's static/images folder.
std::filesystem::path app_icon();
std::filesystem::path logo();

// The user's data folder (not created): quillarion-prototype under XDG_DATA_HOME or ~/.local/share;
// "Quillarion Prototype" under LOCALAPPDATA on Windows and Application Support on macOS.
std::filesystem::path data_directory(const config::Env& env);
std::filesystem::path data_directory();

// Creates the data folder with mode 0700 (its missing parents with the usual rights); a folder that
// already exists keeps its rights.
void create_data_directory(const std::filesystem::path& directory);

// Writes `bytes` to `path` whole: a temporary file beside it (the name with ".tmp" added) created with
// mode 0600, flushed and synced to disk, then moved over the target. An operating-system error is
// thrown as std::system_error and leaves the target as it was.
void write_private(const std::filesystem::path& path, std::string_view bytes);

// Creates the folder (mode 0700 when it is new) and, on first use, settings.json with two fresh keys;
// answers the settings. The file is never regenerated: missing or short keys throw DesktopError with
// kIncompleteSettings, a file that is not JSON throws DesktopError naming it, and the file is left as it was.
Settings load_settings(const std::filesystem::path& directory);

// Adds or replaces `onlyoffice_path` in settings.json, every other key kept, through write_private.
// DesktopError kIncompleteSettings when the file is not a settings object; std::system_error on a failed
// read or write (the file is then as it was).
void save_onlyoffice_path(const std::filesystem::path& directory, const std::string& path);

// The saved window geometry, or nothing (no file, bad JSON, missing or mistyped field, bad Base64).
std::optional<std::string> load_window_geometry(const std::filesystem::path& directory);
void save_window_geometry(const std::filesystem::path& directory, std::string_view geometry);

// The variables the desktop edition sets for a data folder: its database, the settings' keys, in-process
// sessions and key store, no Redis, no super-administrator domain, no proxies.
config::Env desktop_environment(const Settings& settings, const std::filesystem::path& directory);

// Sets the process environment of the desktop edition (database in the folder, the settings' keys,
// in-process sessions and key store) and switches the .env file off. Has no effect on a configuration
// already loaded (config::process_env() is captured once).
void configure_environment(const Settings& settings, const std::filesystem::path& directory);
void configure_environment(const Settings& settings);

// Hands the memory the allocator keeps from freed blocks back to the system (glibc keeps it in each
// thread's arena). Called once the start's checks are over; the window's run returns the rest whenever
// the program goes quiet (launcher::QuietTrimmer).
void release_freed_memory();

// A new run's token: 32 random bytes in URL-safe Base64 without padding (43 characters).
std::string make_run_token();

// Whether a request's token header value admits it: the run's token, compared in constant time;
// a value holding any byte outside ASCII never does.
bool token_matches(std::string_view header_value, std::string_view token);

// Whether an address (scheme, host, port) is of the origin: all three equal, scheme and host in any letter
// case; callers give each port as written or, when none is, the scheme's own. An empty host never is.
bool same_origin(std::string_view scheme, std::string_view host, int port, std::string_view origin_scheme,
                 std::string_view origin_host, int origin_port);

// Whether the window adds the token to a request for this address: only for the loopback server's own
// origin (http, 127.0.0.1 and its port), never for another host, scheme or port.
bool sends_token_to(std::string_view scheme, std::string_view host, int port, unsigned short server_port);

// The loopback server: 127.0.0.1 on a port the system picks, 6 workers, every request checked for the
// run's token (403 "Accès réservé à Quillarion Desktop" otherwise, static files included) before the
// application sees it.
class LocalServer {
 public:
  LocalServer(std::shared_ptr<App> app, std::string token);
  ~LocalServer();
  LocalServer(const LocalServer&) = delete;
  LocalServer& operator=(const LocalServer&) = delete;

  void start();
  // Stops accepting, cuts the connections and joins the workers; the port is free again afterwards.
  void close();
  // "http://127.0.0.1:PORT", once started.
  const std::string& url() const { return url_; }
  unsigned short port() const { return port_; }

  static constexpr int kWorkers = 6;

 private:
  std::shared_ptr<App> app_;
  std::string token_;
  std::unique_ptr<http::Server> server_;
  std::string url_;
  unsigned short port_ = 0;
};

}  // namespace qn::desktop
