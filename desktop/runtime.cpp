/*
 * Prepares the desktop edition's local state and serves the application to its own window.
 * Settings come from a per-user folder, with two keys created on first use, and become environment
 * variables that must be set before the configuration is loaded. Files are written under a private
 * temporary name, synced, then linked or renamed into place, so a reader finds whole content.
 * LocalServer listens on the loopback address and refuses a request whose header does not carry
 * the run's token; sends_token_to is the matching test on the sending side.
 */
#include "desktop/runtime.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/utf8.hpp"
#include "launcher/memory_return.hpp"

namespace qn::desktop {

namespace fs = std::filesystem;

namespace {

// Reads errno on entry, so a caller that cleans up first must save the failing call's code and put
// it back, as the unlink paths below do.
[[noreturn]] void throw_errno(const std::string& what, const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), what + " " + path.string());
}

// A variable set to an empty string counts as unset, so an empty XDG_DATA_HOME falls through to
// the folder under the home directory.
std::optional<std::string> env_value(const config::Env& env, const char* name) {
  auto it = env.find(name);
  if (it == env.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Tries HOME, then the account's entry in the password database, then the current directory.
fs::path home_directory(const config::Env& env) {
  if (auto home = env_value(env, "HOME")) return *home;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return fs::current_path();
}

// write() may take only part of the bytes: if 60 of 100 are accepted, the remaining 40 go round
// again. A call interrupted by a signal is repeated with nothing dropped.
void write_all(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw_errno("écriture impossible :", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The rename (or link) of a file is durable only once its folder is synced.
void sync_directory(const fs::path& dir) {
  // Best effort: the file is already in place by now, so a folder that cannot be opened or synced
  // is not reported as a failed write.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// Writes the bytes into the open file, syncs and closes it; on failure the file is removed.
void fill_and_sync(int fd, const fs::path& tmp, std::string_view bytes) {
  try {
    // Sets the mode before the first byte is written, so the keys are never in a file with wider
    // rights, whatever the umask.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) throw_errno("droits impossibles à poser sur", tmp);
    write_all(fd, bytes, tmp);
    if (::fsync(fd) != 0) throw_errno("synchronisation impossible :", tmp);
  } catch (...) {
    ::close(fd);
    ::unlink(tmp.c_str());
    throw;
  }
  // Stands outside the try block because the descriptor must not be closed twice. A failed close
  // can report a late write error, so the file is dropped then too.
  if (::close(fd) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno("écriture impossible :", tmp);
  }
}

// 32 random bytes become 64 hexadecimal characters, well above the 32 that key_complete requires.
std::string new_key() { return crypto::hex_lower(crypto::random_bytes(32)); }

// First use: the whole file is written and synced under a private temporary name, then linked into place,
// which never replaces an existing file. A crash leaves either no settings file or a complete one, never
// an empty file that would refuse every later start; a concurrent first start keeps the file made first.
void create_settings_once(const fs::path& file) {
  nlohmann::ordered_json j{{"secret", new_key()}, {"pepper", new_key()}};
  const std::string text = j.dump(2) + "\n";
  // The temporary name sits beside the target because a hard link cannot cross file systems.
  std::string pattern = file.string() + ".tmp.XXXXXX";
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) throw_errno("création impossible :", file);
  const fs::path tmp = pattern;
  fill_and_sync(fd, tmp, text);
  const int rc = ::link(tmp.c_str(), file.c_str());
  const int saved = errno;
  ::unlink(tmp.c_str());
  // EEXIST is not an error: load_settings reads the file back afterwards, so this start takes up
  // the keys that were linked first and the ones generated here are dropped.
  if (rc != 0 && saved != EEXIST) {
    errno = saved;
    throw_errno("création impossible :", file);
  }
  sync_directory(file.parent_path());
}

bool key_complete(const nlohmann::json& settings, const char* name) {
  auto it = settings.find(name);
  return it != settings.end() && it->is_string() && text::utf8_length(it->get_ref<const std::string&>()) >= 32;
}

}  // namespace

fs::path app_icon() { return config::program_root() / "app" / "static" / "images" / "icon-512x512.png"; }
fs::path logo() { return config::program_root() / "app" / "static" / "images" / "Quillarion.png"; }

void create_data_directory(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path());
  if (::mkdir(dir.c_str(), S_IRWXU) != 0) {
    // Another process may have created the folder between the check above and mkdir; that is
    // accepted, provided the name is a folder and not a file.
    if (errno == EEXIST && fs::is_directory(dir, ec)) return;
    throw_errno("création impossible du dossier", dir);
  }
  ::chmod(dir.c_str(), S_IRWXU);
}

fs::path data_directory(const config::Env& env) {
#if defined(__APPLE__)
  return home_directory(env) / "Library" / "Application Support" / "Quillarion Prototype";
#elif defined(_WIN32)
  if (auto local = env_value(env, "LOCALAPPDATA")) return fs::path(*local) / "Quillarion Prototype";
  return home_directory(env) / "Quillarion Prototype";
#else
  if (auto xdg = env_value(env, "XDG_DATA_HOME")) return fs::path(*xdg) / "quillarion-prototype";
  return home_directory(env) / ".local" / "share" / "quillarion-prototype";
#endif
}

fs::path data_directory() {
  config::Env env;
  // Copies only the variables that the other overload and home_directory consult.
  for (const char* name : {"HOME", "XDG_DATA_HOME", "LOCALAPPDATA"})
    if (const char* v = std::getenv(name)) env.emplace(name, v);
  return data_directory(env);
}

void write_private(const fs::path& path, std::string_view bytes) {
  const fs::path tmp = path.string() + ".tmp";
  // A leftover temporary file of an interrupted write is replaced, never written through (it could be a link).
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) throw_errno("suppression impossible :", tmp);
  // O_EXCL makes the open fail if the name has reappeared since the unlink, so the bytes only go
  // into a file created here.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw_errno("création impossible :", tmp);
  fill_and_sync(fd, tmp, bytes);
  // The rename replaces the target in one step: a reader opens either the old content or the new.
  // On failure only the temporary file is removed.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int saved = errno;
    ::unlink(tmp.c_str());
    errno = saved;
    throw_errno("remplacement impossible :", path);
  }
  sync_directory(path.has_parent_path() ? path.parent_path() : fs::path("."));
}

Settings load_settings(const fs::path& directory) {
  create_data_directory(directory);
  const fs::path file = directory / kSettingsFile;
  std::error_code ec;
  // symlink_status looks at the name itself, so a dangling link counts as present: no keys are
  // generated and the open below fails instead.
  if (!fs::exists(fs::symlink_status(file, ec))) create_settings_once(file);

  std::ifstream in(file, std::ios::binary);
  if (!in) throw_errno("lecture impossible :", file);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw_errno("lecture impossible :", file);
  nlohmann::json j;
  if (http::parse_json_text(text.str(), j) != http::JsonText::ok)
    throw DesktopError("Configuration locale illisible (" + file.string() + ") : JSON invalide.");
  if (!j.is_object() || !key_complete(j, "secret") || !key_complete(j, "pepper")) throw DesktopError(kIncompleteSettings);
  Settings s;
  s.secret = j["secret"].get<std::string>();
  s.pepper = j["pepper"].get<std::string>();
  // Optional, unlike the keys: a missing or mistyped value leaves the path unset and does not
  // refuse the start.
  if (auto it = j.find("onlyoffice_path"); it != j.end() && it->is_string()) s.onlyoffice_path = it->get<std::string>();
  return s;
}

// Never creates the file, so load_settings must have run on this folder before. The keys are
// checked before anything is written, and the whole parsed object is written back, which keeps
// entries this code does not know.
void save_onlyoffice_path(const fs::path& directory, const std::string& path) {
  const fs::path file = directory / kSettingsFile;
  std::ifstream in(file, std::ios::binary);
  if (!in) throw_errno("lecture impossible :", file);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) throw_errno("lecture impossible :", file);
  nlohmann::json j;
  if (http::parse_json_text(text.str(), j) != http::JsonText::ok || !j.is_object() || !key_complete(j, "secret") ||
      !key_complete(j, "pepper"))
    throw DesktopError(kIncompleteSettings);
  j["onlyoffice_path"] = path;
  write_private(file, j.dump(2) + "\n");
}

std::optional<std::string> load_window_geometry(const fs::path& directory) {
  // Geometry is only a convenience, so every failure, exceptions included, gives nothing and does
  // not block the window.
  try {
    std::ifstream in(directory / kWindowFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    nlohmann::json j;
    if (http::parse_json_text(text.str(), j) != http::JsonText::ok || !j.is_object()) return std::nullopt;
    auto it = j.find("geometry");
    if (it == j.end() || !it->is_string()) return std::nullopt;
    auto bytes = crypto::base64_decode(it->get_ref<const std::string&>());
    if (!bytes) return std::nullopt;
    return crypto::to_string(*bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void save_window_geometry(const fs::path& directory, std::string_view geometry) {
  // The geometry is raw bytes, and a JSON string must be valid UTF-8 or dump() throws; Base64
  // makes any bytes storable.
  const nlohmann::json j{{"geometry", crypto::base64_encode(crypto::to_bytes(geometry))}};
  write_private(directory / kWindowFile, j.dump() + "\n");
}

config::Env desktop_environment(const Settings& settings, const fs::path& directory) {
  std::error_code ec;
  fs::path dir = fs::canonical(directory, ec);
  if (ec) dir = fs::weakly_canonical(fs::absolute(directory));
  const std::string database = "sqlite:///" + (dir / kDatabaseFile).generic_string();
  return {{"DATABASE_URL", database},
          {"DEV_DATABASE_URL", database},
          {"SECRET_KEY", settings.secret},
          {"SEARCH_HASH_PEPPER", settings.pepper},
          {"REDIS_URL", ""},
          {"CACHE_REDIS_URL", ""},
          {"ENCRYPTION_REDIS_URL", ""},
          {"APP_CONFIG", "desktop"},
          {"SESSION_TYPE", "memory"},
          {"SUPERADMIN_DOMAIN", ""},
          {"TRUSTED_PROXY_CIDRS", ""}};
}

void configure_environment(const Settings& settings, const fs::path& directory) {
  config::disable_dotenv();
  // The final 1 overwrites: otherwise a DATABASE_URL inherited from the shell would win and
  // another database would be opened. setenv is not safe against other threads reading the
  // environment, so this belongs before threads start.
  for (const auto& [name, value] : desktop_environment(settings, directory)) ::setenv(name.c_str(), value.c_str(), 1);
}

void configure_environment(const Settings& settings) { configure_environment(settings, data_directory()); }

void release_freed_memory() { launcher::return_freed_pages(); }

std::string make_run_token() {
  std::string token = crypto::base64_encode(crypto::random_bytes(32));
  std::replace(token.begin(), token.end(), '+', '-');
  std::replace(token.begin(), token.end(), '/', '_');
  // 32 bytes encode to 44 characters ending in one '='; removing it leaves 43.
  token.erase(std::remove(token.begin(), token.end(), '='), token.end());
  return token;
}

bool token_matches(std::string_view header_value, std::string_view token) {
  if (std::any_of(header_value.begin(), header_value.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; }))
    return false;
  // The gate passes an empty value when the header is absent, so an empty token would otherwise
  // match every request without one.
  if (token.empty()) return false;
  return crypto::equal_constant_time(crypto::to_bytes(header_value), crypto::to_bytes(token));
}

bool same_origin(std::string_view scheme, std::string_view host, int port, std::string_view origin_scheme,
                 std::string_view origin_host, int origin_port) {
  // The sizes are compared first because std::equal is given no end for the second text. The casts
  // matter since tolower is undefined for negative char values.
  const auto same_text = [](std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
             return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
  };
  return !host.empty() && port > 0 && port == origin_port && same_text(scheme, origin_scheme) &&
         same_text(host, origin_host);
}

bool sends_token_to(std::string_view scheme, std::string_view host, int port, unsigned short server_port) {
  // Port 0 is what LocalServer reports before its first start, so no address gets the token then.
  // The host is compared as text: "localhost" is refused even where it resolves to the same
  // machine.
  return server_port != 0 && same_origin(scheme, host, port, "http", "127.0.0.1", server_port);
}

LocalServer::LocalServer(std::shared_ptr<App> app, std::string token) : app_(std::move(app)), token_(std::move(token)) {}

LocalServer::~LocalServer() { close(); }

void LocalServer::start() {
  if (server_) return;
  http::ServeOptions o;
  o.host = "127.0.0.1";
  // Port 0 asks the system for a free port, so the real one is known only after start() and is
  // read back below.
  o.port = 0;
  o.threads = kWorkers;
  // A request that stays in the application (an assistant's streamed turn, an AI report) lends its loop to a
  // spare thread, so that the window's other requests on that loop are not held for the whole of it.
  o.spare_threads = kWorkers;
  // The gate holds its own copy of the token and does not refer back to this object.
  o.gate = [token = token_](const http::Request& req, http::Response& refusal) {
    const std::string* value = req.header(kTokenHeader);
    if (token_matches(value ? std::string_view(*value) : std::string_view(), token)) return true;
    refusal = http::Response::text(kTokenRefusal, 403);
    return false;
  };
  auto server = std::make_unique<http::Server>(*app_->web, std::move(o));
  server->start();
  port_ = server->port();
  url_ = "http://127.0.0.1:" + std::to_string(port_);
  // Stored last: if the server fails to start, server_ stays empty and start() can be called
  // again.
  server_ = std::move(server);
}

void LocalServer::close() {
  // Makes a repeated close harmless, including the destructor's after an explicit one. url_ and
  // port_ keep their last values, and a later start() may get a different port.
  if (!server_) return;
  server_->stop();
  server_.reset();
}

}  // namespace qn::desktop
