/*
 * Starts the local editor on a document once that document is shown to lie in the upload folder.
 * open_document resolves the links in both paths and checks the document first; find_editor then
 * takes the first usable candidate, and spawn_editor launches it and leaves a detached thread to
 * reap it. editor_path and set_editor_path keep one choice per App in a map guarded by a mutex,
 * and the caller passes that choice to open_document. Refusals leave as exceptions of different
 * types, so a caller can tell a bad document from a missing editor or a failed launch.
 */
#include "desktop/office/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "app/app.hpp"
#include "config/config.hpp"

extern char** environ;

namespace qn::desktop::office {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  return fs::path(home);
}

// Only "~" and "~/..." are expanded: with HOME=/home/a, "~/bin/x" becomes "/home/a/bin/x".
// substr(2) drops the slash too, because joining an absolute path would discard the home folder.
// "~name/x", and any path when HOME is unset, is returned as it is.
fs::path expand_home(const std::string& path) {
  if (path == "~" || path.rfind("~/", 0) == 0)
    if (auto home = home_folder()) return path.size() == 1 ? *home : *home / path.substr(2);
  return path;
}

// The program of that name in a folder of PATH, as a shell would find it.
std::optional<fs::path> on_search_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // Empty entries, as in "/usr/bin::/bin", are passed over, so they do not stand for the current
    // directory.
    if (!folder.empty()) {
      const fs::path candidate = fs::path(std::string(folder)) / name;
      std::error_code ec;
      if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

std::vector<fs::path> editor_candidates(const std::optional<std::string>& configured) {
  // A configured path is the only candidate, so a wrong one ends in kEditorMissing instead of
  // quietly starting another installation.
  if (configured && !configured->empty()) return {expand_home(*configured)};
  std::vector<fs::path> out;
#if defined(__APPLE__)
  out.emplace_back("/Applications/ONLYOFFICE.app");
  if (auto home = home_folder()) out.push_back(*home / "Applications" / "ONLYOFFICE.app");
#elif defined(_WIN32)
  for (const char* name : {"ProgramFiles", "ProgramFiles(x86)", "LOCALAPPDATA"})
    if (const char* v = std::getenv(name); v && *v) out.push_back(fs::path(v) / "ONLYOFFICE/DesktopEditors/DesktopEditors.exe");
#else
  for (const char* name : {"onlyoffice-desktopeditors", "desktopeditors"})
    if (auto found = on_search_path(name)) out.push_back(*found);
  out.emplace_back("/opt/onlyoffice/desktopeditors/DesktopEditors");
  out.emplace_back("/snap/bin/onlyoffice-desktopeditors");
#endif
  return out;
}

bool usable_editor(const fs::path& candidate) {
  std::error_code ec;
#if defined(__APPLE__)
  return candidate.extension() == ".app" && fs::is_regular_file(candidate / "Contents/MacOS/ONLYOFFICE", ec);
#else
  return fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0;
#endif
}

bool ends_with_docx(const std::string& name) {
  if (name.size() < 5) return false;
  std::string tail = name.substr(name.size() - 5);
  // tolower is undefined for negative char values, which UTF-8 file names can contain, hence the
  // unsigned char parameter.
  std::transform(tail.begin(), tail.end(), tail.begin(), [](unsigned char c) { return std::tolower(c); });
  return tail == ".docx";
}

// Whether `inner` (resolved) lies below `folder` (resolved), compared component by component.
bool lies_inside(const fs::path& inner, const fs::path& folder) {
  // Whole components are compared, so "/data/up2/a.docx" is not inside "/data/up", which a text
  // prefix test would accept. A component must remain at the end: the folder is not inside itself.
  auto i = inner.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++i) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *f) return false;
  }
  return i != inner.end();
}

void spawn_editor(const fs::path& editor, const fs::path& document) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // The servers' sockets and the database's files stay with this program.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the signals blocked in the calling thread; it starts with an
  // empty mask.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);

  std::string program = editor.string();
  std::string argument = "--edit=" + document.string();
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno, so rc is what goes into the
  // exception.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "lancement de " + program);
  // The editor outlives the request; its exit status is collected here so that it leaves no zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

std::mutex editor_paths_mutex;
std::map<const App*, std::optional<std::string>>& editor_paths() {
  static std::map<const App*, std::optional<std::string>> by_app;
  return by_app;
}

}  // namespace

fs::path find_editor(const std::optional<std::string>& configured) {
  for (const fs::path& candidate : editor_candidates(configured)) {
    if (!usable_editor(candidate)) continue;
    std::error_code ec;
    fs::path resolved = fs::canonical(fs::absolute(candidate, ec), ec);
    if (!ec) return resolved;
  }
  throw OfficeUnavailable(kEditorMissing);
}

void open_document(const fs::path& document, const fs::path& upload_folder, const std::optional<std::string>& configured) {
  std::error_code ec;
  const fs::path folder = fs::canonical(upload_folder, ec);
  if (ec) throw std::invalid_argument(kNotLocalDocx);
  // The tests below and the editor both use the resolved path, so a link in the folder that points
  // outside it is refused.
  const fs::path file = fs::canonical(document, ec);
  if (ec || !lies_inside(file, folder) || !ends_with_docx(file.filename().string()) || !fs::is_regular_file(file, ec))
    throw std::invalid_argument(kNotLocalDocx);
  const fs::path editor = find_editor(configured);
  spawn_editor(editor, file);
}

std::optional<std::string> editor_path(const App& app) {
  std::lock_guard lock(editor_paths_mutex);
  auto& paths = editor_paths();
  // An entry holding no path still wins over the configuration: setting nothing brings back the
  // search of the usual places.
  if (auto it = paths.find(&app); it != paths.end()) return it->second;
  return app.config ? app.config->onlyoffice_desktop_path : std::nullopt;
}

void set_editor_path(const App& app, std::optional<std::string> path) {
  std::lock_guard lock(editor_paths_mutex);
  editor_paths()[&app] = std::move(path);
}

}  // namespace qn::desktop::office
