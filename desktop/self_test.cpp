/*
 * Exercises the application in-process, without a window: run_self_test() makes a temporary folder
 * and starts the back end on it, fetch_pages() creates a practice, signs in and reads pages, then
 * check_files() looks at the icons, the HTTPS certificates and the web view. Steps holds the name
 * of the step under way, and moving to a new step is also where a signal noted by on_interrupt()
 * becomes an exception. Failures travel as exceptions to run_self_test(), which deletes the
 * folder, restores the process state it changed and writes one report.
 */
#include "desktop/self_test.hpp"

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <typeinfo>
#include <vector>

#include <spdlog/spdlog.h>

#include "app/app.hpp"
#include "config/config.hpp"
#include "desktop/backend.hpp"
#include "desktop/runtime.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/text/ascii.hpp"

namespace qn::desktop {

namespace fs = std::filesystem;

namespace {

constexpr const char* kEmail = "controle@quillarion.invalid";
constexpr const char* kPassword = "ControleJetable-2026";

// The pages fetched once signed in, with the page group that serves each (none: a static file).
struct PageCheck {
  const char* path;
  const char* group;
};
// A page with a group is fetched when that group and the exact path are both routed, and is
// otherwise listed as unchecked. A null group skips that test, so the static files are fetched
// unconditionally.
constexpr PageCheck kPages[] = {
    {"/patients/patients", "patients"},
    {"/planning/", "planning"},
    {"/bilans/", "bilans"},
    {"/static/css/design-system.css", nullptr},
    {"/static/css/fontawesome.all.min.css", nullptr},
};

std::atomic<bool> interrupted{false};

// The handler does nothing but store the flag, because little else is allowed inside a signal
// handler. The run stops later, when Steps::at() or the check after closing the application reads
// it.
extern "C" void on_interrupt(int) { interrupted.store(true); }

// A failure with the step it happened in, for the report's trace.
struct StepError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Steps {
 public:
  // The flag is tested before current_ changes, so the report names the step during which the
  // signal came. For example, Ctrl-C during "GET /desktop/setup" is noticed on entering "POST
  // /desktop/setup", and the trace still says "GET /desktop/setup".
  void at(std::string step) {
    if (interrupted.load()) throw StepError("interrompu par l'utilisateur");
    current_ = std::move(step);
  }
  const std::string& current() const { return current_; }

 private:
  std::string current_;
};

// Whether the application mounts any route of that page group. A group declared before its pages are
// built serves nothing yet, and its pages cannot be part of the check.
bool serves_group(const http::WebApp& web, std::string_view group) {
  for (const auto& r : web.router().routes()) {
    std::string_view endpoint = r->endpoint;
    // Endpoints are matched as the group name followed by a dot: "patients.list" belongs to
    // "patients", while "patients_old.list" does not. The size comparison must come first, since
    // it keeps the index group.size() inside the string.
    if (endpoint.size() > group.size() && endpoint.starts_with(group) && endpoint[group.size()] == '.') return true;
  }
  return false;
}

// Whether the page itself is served: its group may already serve other routes while its own page is still
// to be built.
bool serves_page(const http::WebApp& web, std::string_view group, std::string_view path) {
  if (!serves_group(web, group)) return false;
  // The path is compared with the route's rule as text, so a page served through a rule with
  // parameters would not be found here.
  for (const auto& r : web.router().routes())
    if (r->rule == path) return true;
  return false;
}

void expect_status(const http::TestResponse& res, int status, const std::string& what) {
  if (res.status != status)
    throw StepError(what + " : statut " + std::to_string(res.status) + " au lieu de " + std::to_string(status));
}

void check_files(const SelfTestOptions& options) {
  std::error_code ec;
  // The error_code overload makes a missing or unreadable path answer false instead of throwing,
  // so the failure is reported with this function's own wording.
  if (!fs::is_regular_file(app_icon(), ec) || !fs::is_regular_file(logo(), ec))
    throw StepError("icônes absentes");
  // cainfo is the certificate file libcurl uses by default, and it may be null, hence the test
  // before the path is built from it.
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  if (!curl || !curl->cainfo || !fs::is_regular_file(curl->cainfo, ec)) throw StepError("certificats HTTPS absents");
  // An empty std::function would throw when called, so a shell that supplies no check gets a clear
  // failure instead. When the check does run, a returned value is the reason it failed and an
  // empty optional means success.
  if (!options.web_view_check) throw StepError("module de vue web non vérifiable");
  if (auto failure = options.web_view_check()) throw StepError("module de vue web indisponible : " + *failure);
}

// Fetches the pages; answers those it could not check because they are not served yet.
std::vector<std::string> fetch_pages(App& app, Steps& steps) {
  http::TestClient client(*app.web);
  // This host must stay among the trusted_hosts that self_test_backend() sets, as the back end
  // answers to those names only.
  client.host = "127.0.0.1";

  steps.at("GET /desktop/setup");
  auto page = client.get(kSetupPath);
  expect_status(page, 200, "GET /desktop/setup");
  // The form checks its own token, so the POST below has to carry the one from this page. The same
  // token is sent again with the sign-in.
  auto token = input_value(page.body, "csrf_token");
  if (!token) throw StepError("jeton CSRF absent de /desktop/setup");

  steps.at("POST /desktop/setup");
  auto created = client.post(kSetupPath, {{"csrf_token", *token},
                                          {"cabinet", "Cabinet de contrôle"},
                                          {"specialty", "orthoptiste"},
                                          {"first_name", "Controle"},
                                          {"last_name", "Fictif"},
                                          {"email", kEmail},
                                          {"password", kPassword},
                                          {"confirm", kPassword}});
  // The status tells success from refusal: the setup page shows an invalid form again with 200 and
  // redirects with 302 once the practice is created.
  expect_status(created, 302, "POST /desktop/setup");

  std::vector<std::string> unchecked;
  if (serves_group(*app.web, "auth")) {
    steps.at("POST /auth/login");
    auto login = client.post(kLoginPath, {{"csrf_token", *token}, {"username", kEmail}, {"password", kPassword}});
    expect_status(login, 302, "POST /auth/login");
  } else {
    unchecked.emplace_back(std::string("POST ") + kLoginPath);
  }

  for (const auto& p : kPages) {
    if (p.group && !serves_page(*app.web, p.group, p.path)) {
      unchecked.emplace_back(std::string("GET ") + p.path);
      continue;
    }
    steps.at(std::string("GET ") + p.path);
    // Redirects are followed first, so the status judged is that of the final response.
    auto res = client.follow(client.get(p.path));
    if (res.status != 200) throw StepError(std::string(p.path) + " : statut " + std::to_string(res.status));
  }
  return unchecked;
}

// While the self-test runs, the application's log stays off the console (the testing mode writes no log
// file either): standard output carries the report and nothing else.
class QuietConsole {
 public:
  QuietConsole() : previous_(spdlog::default_logger()) {
    // A logger built from a name alone has no sinks, so whatever is logged through it is dropped.
    // previous_ keeps the former default logger alive until the destructor puts it back.
    auto logger = std::make_shared<spdlog::logger>("quillarion-controle");
    logger->set_level(spdlog::level::info);
    spdlog::set_default_logger(logger);
  }
  ~QuietConsole() { spdlog::set_default_logger(previous_); }
  QuietConsole(const QuietConsole&) = delete;
  QuietConsole& operator=(const QuietConsole&) = delete;

 private:
  std::shared_ptr<spdlog::logger> previous_;
};

void report(const std::string& text) {
  std::cout << text << std::endl;
  // An empty variable counts as unset. The text is appended, so successive runs add to the same
  // log, and a log that cannot be opened does not alter the exit status.
  if (const char* log = std::getenv("QUILLARION_SELFTEST_LOG"); log && *log) {
    std::ofstream out(log, std::ios::app | std::ios::binary);
    out << text << "\n";
  }
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string lower(std::string s) {
  for (char& c : s) c = text::ascii_lower(c);
  return s;
}

std::string describe(const std::exception& e) {
  // A StepError already carries a readable message, so it gets a plain label. Other exceptions are
  // labelled with the implementation's name for their dynamic type, which helps to tell them apart
  // in a trace.
  const char* kind = dynamic_cast<const StepError*>(&e) ? "Échec" : typeid(e).name();
  return std::string(kind) + " : " + e.what();
}

}  // namespace

// Scans tag by tag, collecting attributes, and answers from the first tag that has both the wanted
// name and a value. With <input name="csrf_token" value="abc">, the map becomes name=csrf_token,
// value=abc, and "abc" is returned. Attribute names are lowercased before comparison; values keep
// their case and are returned as written in the page.
std::optional<std::string> input_value(const std::string& html, const std::string& name) {
  std::size_t pos = 0;
  while ((pos = html.find('<', pos)) != std::string::npos) {
    const std::size_t end = html.find('>', pos);
    if (end == std::string::npos) return std::nullopt;
    // The attributes of one tag: name, then an optional =value, quoted or bare.
    std::map<std::string, std::string> attrs;
    std::size_t i = pos + 1;
    while (i < end && !is_space(html[i])) ++i;  // the tag's own name
    while (i < end) {
      while (i < end && (is_space(html[i]) || html[i] == '/')) ++i;
      const std::size_t n0 = i;
      while (i < end && !is_space(html[i]) && html[i] != '=' && html[i] != '/') ++i;
      std::string attr = lower(html.substr(n0, i - n0));
      std::string value;
      while (i < end && is_space(html[i])) ++i;
      if (i < end && html[i] == '=') {
        ++i;
        while (i < end && is_space(html[i])) ++i;
        if (i < end && (html[i] == '"' || html[i] == '\'')) {
          const char quote = html[i++];
          const std::size_t close = html.find(quote, i);
          // A quote left open inside the tag ends its attribute loop. The attributes read before
          // it still count.
          if (close == std::string::npos || close > end) break;
          value = html.substr(i, close - i);
          i = close + 1;
        } else {
          const std::size_t v0 = i;
          while (i < end && !is_space(html[i])) ++i;
          value = html.substr(v0, i - v0);
        }
      }
      // emplace() keeps the first occurrence of a repeated attribute. The empty name left by a
      // trailing slash or space is skipped.
      if (!attr.empty()) attrs.emplace(std::move(attr), std::move(value));
    }
    if (auto it = attrs.find("name"); it != attrs.end() && it->second == name) {
      auto v = attrs.find("value");
      if (v != attrs.end()) return v->second;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::shared_ptr<App> self_test_backend(const fs::path& data, const std::map<std::string, std::string>& env) {
  return create_backend(data, env, false, [](config::Config& c) {
    c.testing = true;
    c.trusted_hosts = {"127.0.0.1", "localhost"};
  });
}

int run_self_test(const SelfTestOptions& options) {
  // Clears a signal left from an earlier run in the same process, which would otherwise stop this
  // one at its first step.
  interrupted.store(false);
  struct sigaction action{}, old_int{}, old_term{};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGINT, &action, &old_int);
  ::sigaction(SIGTERM, &action, &old_term);

  // Held in an optional so that the former logger can be restored at a chosen point, before the
  // report is written.
  std::optional<QuietConsole> quiet{std::in_place};
  std::error_code ec;
  const fs::path working = fs::current_path(ec);
  fs::path folder;
  Steps steps;
  std::string failure;
  try {
    steps.at("dossier temporaire");
    std::string pattern = (fs::temp_directory_path() / "quillarion-controle-XXXXXX").string();
    // mkdtemp() replaces the X characters in place, so pattern holds the real path afterwards.
    // folder is set only once that has succeeded, and the cleanup deletes nothing while it is
    // empty.
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    folder = pattern;
    const fs::path data = folder / "data";

    steps.at("configuration locale");
    const Settings settings = load_settings(data);
    configure_environment(settings, data);
    fs::current_path(folder);

    steps.at("création de l'application");
    config::Env env = config::process_env();
    // Assignment, not insertion: the desktop values must win over variables of the same name
    // inherited from the process.
    for (auto& [name, value] : desktop_environment(settings, data)) env[name] = value;
    std::shared_ptr<App> app = self_test_backend(data, env);

    const auto unchecked = fetch_pages(*app, steps);
    steps.at("fichiers du programme");
    check_files(options);
    steps.at("fermeture de la base");
    // Releases the application before its folder is deleted. On an exception the same happens by
    // unwinding, since app lives inside the try block.
    app.reset();
    // No later step is certain to call at(), so a signal received during the last checks or the
    // closing is caught here.
    if (interrupted.load()) throw StepError("interrompu par l'utilisateur");
    // A page whose module this program lacks is not a pass: the report says which ones.
    if (!unchecked.empty()) {
      steps.at("pages non vérifiées");
      std::string list;
      for (const auto& page : unchecked) list += (list.empty() ? "" : ", ") + page;
      throw StepError("module absent de ce programme, page non vérifiable : " + list);
    }
  } catch (const std::exception& e) {
    failure = "étape : " + steps.current() + "\n" + describe(e);
  } catch (...) {
    failure = "étape : " + steps.current() + "\nerreur inconnue";
  }
  // The working directory was moved into the temporary folder, so the process has to leave it
  // before it is removed. The error_code overloads keep a cleanup problem from throwing past the
  // report.
  fs::current_path(working, ec);
  if (!folder.empty()) fs::remove_all(folder, ec);
  ::sigaction(SIGINT, &old_int, nullptr);
  ::sigaction(SIGTERM, &old_term, nullptr);
  quiet.reset();

  if (!failure.empty()) {
    std::string text = kSelfTestFailure;
    text += '\n';
    text += failure;
    report(text);
    return 1;
  }
  report(kSelfTestSuccess);
  return 0;
}

}  // namespace qn::desktop
