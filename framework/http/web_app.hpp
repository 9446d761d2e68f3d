// The web application: router, mounted page groups, hook chains, static-file layer, error answers.
// WebApp::handle runs one request through the whole pipeline, for the server adapter and the test client alike.
#pragma once

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/http/page_context.hpp"
#include "framework/http/routing.hpp"
#include "framework/net/ip_network.hpp"

namespace qn::sql {
struct PoolExhausted;
}

namespace qn::http {

class StaticFiles;

// The database pool's refusal behind `e`: `e` itself, or what a function called by a page template threw
// (the engine keeps it as the error's cause); null otherwise. Both are answered 503.
const sql::PoolExhausted* pool_refusal(const std::exception& e);

// Positions of the application-wide hooks; lower runs first. The gaps leave room for later layers.
namespace hook_order {
// Before the route.
inline constexpr int session_open = 10;       // server-side session loaded
inline constexpr int csrf = 20;
inline constexpr int rate_limit = 100;
inline constexpr int session_tracker = 200;
inline constexpr int request_timer = 300;
inline constexpr int office_guard = 400;
inline constexpr int desktop_scope = 500;
// After the route.
inline constexpr int profiling = 100;         // nosniff, cache headers, slow-request log
inline constexpr int rate_limit_headers = 200;
inline constexpr int security_headers = 300;
inline constexpr int session_save = 900;      // Set-Cookie of the session, after every other hook
}  // namespace hook_order

// Runs after every request, with the failure that ended it (null when none), even after a 500.
using TeardownHook = std::function<void(Request&, std::exception_ptr)>;
// Renders an error page (status, French text); nothing: the built-in page is used.
using ErrorRenderer = std::function<std::optional<Response>(Request&, int status, const std::string& message)>;
// The whole answer to one error status, wherever it arises (a hook, a route, abort()), in place of the
// JSON or page answer; `message` is the error's French text.
using StatusHandler = std::function<Response(Request&, const std::string& message)>;
// The outermost check of a request (desktop token, device check); a response stops the request.
using OuterGuard = std::function<std::optional<Response>(Request&)>;

struct WebAppOptions {
  std::string asset_version = "5";
  std::vector<std::string> trusted_hosts;  // empty: every Host accepted
  std::size_t max_content_length = 16'777'216;
  // The largest body declared JSON a route without a limit of its own reads: what the pages' scripts
  // post is a few hundred kilobytes at most, and a JSON document costs many times its size once built.
  std::size_t max_json_body = 2 * 1024 * 1024;
  std::size_t max_form_memory_size = 500'000;
  std::size_t max_form_parts = 1000;
  std::filesystem::path static_root;       // app/static; empty: no static files
  bool compress_static = true;             // gzip and brotli copies made at start-up
  net::TrustedProxies trusted_proxies;     // whose X-Forwarded-For is believed
};

class WebApp {
 public:
  explicit WebApp(WebAppOptions options);
  ~WebApp();
  WebApp(const WebApp&) = delete;
  WebApp& operator=(const WebApp&) = delete;

  const WebAppOptions& options() const { return options_; }

  // Mounts a group's routes under `prefix` (the group's own prefix when none is given).
  void register_group(const PageGroup& group, std::optional<std::string> prefix = std::nullopt);
  const std::vector<std::string>& group_names() const { return group_names_; }
  // An application-level route; its endpoint has no group part ("static").
  void add_route(std::string rule, std::string endpoint, std::vector<std::string> methods, Handler handler);
  const Router& router() const { return router_; }
  // The largest body the route of `target` (path and query, as on the request line) reads: its own
  // limit, else `max_json_body` for a body declared JSON (`content_type`, the header's value), else
  // `max_content_length`. The server refuses a longer one before reading it.
  std::size_t body_limit(std::string_view method, std::string_view target, std::string_view content_type) const;

  // Registration happens at start-up, before the first request.
  void add_before_request(int order, BeforeHook hook);
  void add_after_request(int order, AfterHook hook);
  void add_teardown(TeardownHook hook);
  void add_context_processor(ContextProcessor processor);
  void set_error_renderer(ErrorRenderer renderer) { error_renderer_ = std::move(renderer); }
  void set_status_handler(int status, StatusHandler handler);
  void set_outer_guard(OuterGuard guard) { outer_guard_ = std::move(guard); }

  // The values of every context processor for this request.
  PageContext page_context(Request& req) const;

  // Address of an endpoint. The `static` endpoints get v=ASSET_VERSION unless `v` is given.
  std::string url_for(std::string_view endpoint, const UrlValues& values = {}) const;

  // The whole pipeline. Never throws.
  Response handle(Request& req);

  // The error answer for a status: the status's own handler when one is set, else JSON {"error": ...}
  // when the request wants JSON, else the error page.
  Response error_response(Request& req, int status, const std::string& message = {}) const;

  StaticFiles& static_files() { return *static_files_; }
  const StaticFiles& static_files() const { return *static_files_; }

  // Set once by request profiling, so it is installed once per application.
  bool profiling_installed = false;

 private:
  Response dispatch(Request& req);
  void run_after_hooks(Request& req, Response& res);

  WebAppOptions options_;
  Router router_;
  std::vector<std::string> group_names_;
  std::vector<std::unique_ptr<std::vector<BeforeHook>>> group_hooks_;
  std::vector<std::pair<int, BeforeHook>> before_;
  std::vector<std::pair<int, AfterHook>> after_;
  std::vector<TeardownHook> teardown_;
  std::vector<ContextProcessor> context_processors_;
  ErrorRenderer error_renderer_;
  std::vector<std::pair<int, StatusHandler>> status_handlers_;
  OuterGuard outer_guard_;
  std::unique_ptr<StaticFiles> static_files_;
};

}  // namespace qn::http
