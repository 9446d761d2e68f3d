/*
 * Takes a request through the whole application and always aims to end with an answer. An optional
 * guard comes first, then the proxy's scheme, then static files held since start-up; the rest goes
 * to the dispatcher, which checks the Host, routes, parses the body, and runs the before hooks and
 * the handler. After hooks and teardown follow, even when the dispatcher failed. Errors become
 * pages or JSON on the way, with services out of reach told apart from real failures. Routes and
 * hooks are registered without a lock, so this belongs before serving; only the Host lists are
 * locked for changes while requests run.
 */
#include "framework/http/web_app.hpp"

#include <algorithm>
#include <unordered_map>

#include "framework/http/errors.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/logged_error.hpp"
#include "framework/http/http_parser.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/static_files.hpp"
#include "framework/http/trusted_hosts.hpp"
#include "framework/http/unavailable.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"
#include "framework/log/outage.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/pool_errors.hpp"
#include "framework/template/environment.hpp"
#include "framework/template/value.hpp"

namespace qn::http {

namespace {

// Trusts one proxy: the last X-Forwarded-Proto value is the one its nearest proxy set.
void apply_proxy_fix(Request& req) {
  // Later header lines overwrite earlier ones, and only the part after the last comma counts:
  // "http, https" gives https.
  std::string_view last;
  for (const auto& [name, value] : req.headers) {
    if (!iequals(name, "X-Forwarded-Proto")) continue;
    std::string_view v = value;
    auto comma = v.rfind(',');
    last = trim_blanks(comma == std::string_view::npos ? v : v.substr(comma + 1));
  }
  // A missing or unknown value leaves the scheme the server set.
  if (iequals(last, "https")) req.scheme = "https";
  else if (iequals(last, "http")) req.scheme = "http";
}

bool host_allowed(const std::vector<std::string>& trusted, const std::string& host) {
  if (trusted.empty()) return true;
  for (const auto& t : trusted) {
    if (iequals(t, host)) return true;
    // ".example.org" admits the domain and its subdomains.
    if (!t.empty() && t.front() == '.') {
      std::string_view bare = std::string_view(t).substr(1);
      if (iequals(bare, host)) return true;
      // The leading dot is part of the comparison: for ".example.org", "a.example.org" matches but
      // "badexample.org" does not.
      if (host.size() > t.size() && iequals(std::string_view(host).substr(host.size() - t.size()), t)) return true;
    }
  }
  return false;
}

// Each application's Host list, kept beside it: made with the application, dropped with it.
std::shared_mutex host_lists_mutex;
// The lists sit behind pointers, so a reference handed out stays valid when the map rehashes for
// another application.
std::unordered_map<const WebApp*, std::unique_ptr<TrustedHosts>>& host_lists() {
  static std::unordered_map<const WebApp*, std::unique_ptr<TrustedHosts>> lists;
  return lists;
}

// A list header sent on several lines reads as one comma-separated value.
std::string list_header(const Headers& headers, std::string_view name) {
  // For example, lines "gzip" and "br" read as "gzip, br".
  std::string out;
  for (const auto& [k, v] : headers) {
    if (!iequals(k, name)) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

template <class Hook>
void insert_ordered(std::vector<std::pair<int, Hook>>& list, int order, Hook hook) {
  // upper_bound puts a hook after those of equal order, so hooks with the same number run in the
  // order they were added.
  auto pos = std::upper_bound(list.begin(), list.end(), order, [](int o, const auto& item) { return o < item.first; });
  list.insert(pos, {order, std::move(hook)});
}

}  // namespace

const sql::PoolExhausted* pool_refusal(const std::exception& e) {
  if (const auto* refused = dynamic_cast<const sql::PoolExhausted*>(&e)) return refused;
  const auto* failed = dynamic_cast<const tmpl::TemplateError*>(&e);
  if (!failed || !failed->cause()) return nullptr;
  // An exception_ptr can only be examined by throwing it again.
  try {
    std::rethrow_exception(failed->cause());
  } catch (const sql::PoolExhausted& refused) {
    return &refused;  // the object the cause holds, alive as long as `e`
  } catch (...) {
  }
  return nullptr;
}

namespace {

// `e`, or the cause a template error keeps of what its function threw (alive as long as `e`).
const std::exception& underlying(const std::exception& e) {
  // Unwraps one level only; a cause that is not a std::exception leaves `e` itself as the answer.
  const auto* failed = dynamic_cast<const tmpl::TemplateError*>(&e);
  if (!failed || !failed->cause()) return e;
  try {
    std::rethrow_exception(failed->cause());
  } catch (const std::exception& cause) {
    return cause;
  } catch (...) {
  }
  return e;
}

// The store's client refuses with this text when its own connections all stay busy: a load, not an outage.
constexpr std::string_view kStoreBusy = "Too many connections";

}  // namespace

std::optional<Unavailable> unavailable(const std::exception& e) {
  // Tested first so that a full pool is reported as load, not as an outage.
  if (const auto* refused = pool_refusal(e)) return Unavailable{sql::user_message(*refused), false};
  const std::exception& cause = underlying(e);
  // Only a lost connection counts; other database errors, such as a bad query, stay ordinary
  // failures.
  if (const auto* db = dynamic_cast<const sql::DatabaseError*>(&cause); db && db->kind == sql::ErrorKind::connection_lost)
    return Unavailable{sql::user_message(*db), true};
  if (dynamic_cast<const kv::KvConnectionError*>(&cause))
    return Unavailable{"Le service est momentanément indisponible. Veuillez réessayer dans quelques instants.",
                       cause.what() != kStoreBusy};
  return std::nullopt;
}

// `u` must come from unavailable() on the same `e`: an outage whose cause is not a database error
// is put down to the store.
void log_unavailable(const Unavailable& u, const std::exception& e, std::string_view where) {
  if (!u.outage) {
    QN_LOG_ERROR("{}: {}", log::outside(where), e.what());
    return;
  }
  const std::exception& cause = underlying(e);
  log::outage_met(dynamic_cast<const sql::DatabaseError*>(&cause) ? log::Service::database : log::Service::store,
                  cause.what());
}

namespace {

// Logs and answers in one go, so callers must not log `e` again.
Response unavailable_response(const WebApp& app, Request& req, const Unavailable& u, const std::exception& e) {
  log_unavailable(u, e, "Exception on " + req.path + " [" + req.method + "]");
  Response r = app.error_response(req, 503, u.message);
  r.headers.set("Retry-After", kRetryAfterSeconds);
  return r;
}

}  // namespace

WebApp::WebApp(WebAppOptions options)
    : options_(std::move(options)),
      static_files_(std::make_unique<StaticFiles>()) {
  {
    std::unique_lock lock(host_lists_mutex);
    // Reads options_, since the parameter has been moved from. The list is keyed by this object's
    // address, and the static route below captures it too, so the application must stay where it
    // was built.
    host_lists()[this] = std::make_unique<TrustedHosts>(options_.trusted_hosts);
  }
  // Without the compressed copies (the local runtime: one window on loopback, whose HTTP cache keeps the
  // versioned files), the files are not held either: read at each answer, they cost no memory meanwhile
  // (8 MB of vendor scripts, most of it a charting bundle few pages load).
  if (!options_.static_root.empty())
    static_files_->load(options_.static_root, options_.compress_static, options_.compress_static);
  // Files added under the static folder after start-up are served by the application itself,
  // through the hooks (so they get the cache headers of the application's responses).
  add_route("/static/<path:filename>", "static", {"GET"}, [this](Request& req) {
    const auto& name = req.param("filename");
    // A NUL would cut the name short when it reaches the system's file calls.
    if (options_.static_root.empty() || name.find('\0') != std::string::npos) throw HttpError(404);
    std::filesystem::path rel(name);
    // Refuses ".." at any depth, and a trailing slash, which path iteration yields as an empty
    // last part.
    for (const auto& part : rel)
      if (part == ".." || part.string().empty()) throw HttpError(404);
    // Joining an absolute path to the static root would drop the root and use that path alone.
    if (rel.is_absolute()) throw HttpError(404);
    auto res = Response::send_file(options_.static_root / rel);
    res.headers.add("X-Content-Type-Options", "nosniff");
    return res;
  });
}

WebApp::~WebApp() {
  // Frees the address for a later application that may be built at the same place; references from
  // trusted_hosts() end here.
  std::unique_lock lock(host_lists_mutex);
  host_lists().erase(this);
}

void WebApp::register_group(const PageGroup& group, std::optional<std::string> prefix) {
  if (std::find(group_names_.begin(), group_names_.end(), group.name()) != group_names_.end())
    throw std::invalid_argument("page group mounted twice: " + group.name());
  // The mount's prefix wins over the group's own, even when it is empty. Trailing slashes go, so
  // that joining never doubles them.
  std::string base = prefix.value_or(group.url_prefix());
  while (!base.empty() && base.back() == '/') base.pop_back();
  // Routes keep a raw pointer to this copy of the hooks; holding it through a unique_ptr keeps its
  // address fixed as more groups are mounted.
  group_hooks_.push_back(std::make_unique<std::vector<BeforeHook>>(group.before_hooks()));
  const auto* hooks = group_hooks_.back()->empty() ? nullptr : group_hooks_.back().get();
  for (const auto& r : group.routes()) {
    // With base "/files", an empty rule gives "/files", and both "list" and "/list" give
    // "/files/list"; with neither base nor rule the result is "/".
    std::string rule = r.rule.empty() ? (base.empty() ? "/" : base) : base + (r.rule.front() == '/' ? "" : "/") + r.rule;
    router_.add(rule, group.name() + "." + r.function, r.methods, r.handler, hooks, r.max_body);
  }
  group_names_.push_back(group.name());
}

void WebApp::add_route(std::string rule, std::string endpoint, std::vector<std::string> methods, Handler handler) {
  router_.add(std::move(rule), std::move(endpoint), std::move(methods), std::move(handler));
}

// Picks the size limit from the request line and content type alone, so it needs no body. A
// route's own limit comes before the JSON one, but the general limit caps both: a route asking for
// 50 MB under a general 20 MB gets 20. A route limit of 0 means none of its own.
std::size_t WebApp::body_limit(std::string_view method, std::string_view target, std::string_view content_type) const {
  const auto q = target.find('?');
  const auto match = router_.match(method, url_decode(target.substr(0, q), false));
  const std::size_t own = match.route ? match.route->max_body : 0;
  if (own) return std::min(own, options_.max_content_length);
  if (declares_json(content_type)) return std::min(options_.max_json_body, options_.max_content_length);
  return options_.max_content_length;
}

void WebApp::add_before_request(int order, BeforeHook hook) { insert_ordered(before_, order, std::move(hook)); }
void WebApp::add_after_request(int order, AfterHook hook) { insert_ordered(after_, order, std::move(hook)); }
void WebApp::add_teardown(TeardownHook hook) { teardown_.push_back(std::move(hook)); }
void WebApp::add_context_processor(ContextProcessor processor) { context_processors_.push_back(std::move(processor)); }

PageContext WebApp::page_context(Request& req) const {
  PageContext ctx;
  // All processors fill the same context in registration order, so a later one sees what earlier
  // ones put there.
  for (const auto& p : context_processors_) p(req, ctx);
  return ctx;
}

std::string WebApp::url_for(std::string_view endpoint, const UrlValues& values) const {
  bool is_static = endpoint == "static" || endpoint.ends_with(".static");
  // Static addresses carry a version so that a new release changes them and caches fetch the file
  // afresh: with asset version "42", v=42 is added. A `v` given by the caller is kept.
  if (is_static && std::none_of(values.begin(), values.end(), [](const auto& kv) { return kv.first == "v"; })) {
    UrlValues with_version = values;
    with_version.emplace_back("v", options_.asset_version.empty() ? "1" : options_.asset_version);
    return router_.build(endpoint, with_version);
  }
  return router_.build(endpoint, values);
}

void WebApp::set_status_handler(int status, StatusHandler handler) {
  for (auto& [s, h] : status_handlers_)
    if (s == status) {
      // One handler per status: the last one registered replaces the earlier one.
      h = std::move(handler);
      return;
    }
  status_handlers_.emplace_back(status, std::move(handler));
}

// Tries the status handler, then JSON if the client wants it, then the page renderer, then a plain
// built-in page. A handler or renderer that throws a std::exception is logged and the next choice
// is tried, so an error while reporting an error still gives an answer.
Response WebApp::error_response(Request& req, int status, const std::string& message) const {
  const std::string text = message.empty() ? status_text_fr(status) : message;
  for (const auto& [s, handler] : status_handlers_) {
    if (s != status) continue;
    try {
      Response r = handler(req, text);
      // Whatever the handler set, the answer keeps the status being reported.
      r.status = status;
      return r;
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Error answer {} could not be made: {}", status, e.what());
    }
    break;
  }
  if (req.wants_json()) return Response::json_error(text, status);
  if (error_renderer_) {
    try {
      // The renderer may decline by returning nothing, which leads to the built-in page.
      if (auto page = error_renderer_(req, status, text)) {
        page->status = status;
        return std::move(*page);
      }
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Error page {} could not be rendered: {}", status, e.what());
    }
  }
  const std::string title = tmpl::html_escape(status_text_fr(status));
  std::string body = "<!doctype html>\n<html lang=\"fr\"><head><meta charset=\"utf-8\"><title>" + title +
                     "</title></head><body><h1>" + title + "</h1>";
  // Shown only when it says more than the title. Both texts are escaped, as the message may hold
  // request data.
  if (!message.empty() && message != status_text_fr(status)) body += "<p>" + tmpl::html_escape(message) + "</p>";
  body += "</body></html>\n";
  return Response::html(std::move(body), status);
}

Response WebApp::handle(Request& req) {
  req.app = this;
  CurrentRequestScope scope(&req);
  try {
    // An answer from the guard is final: after hooks and teardown do not run for it, and it sees
    // the scheme before the proxy's correction.
    if (outer_guard_)
      if (auto r = outer_guard_(req)) return std::move(*r);
  } catch (const std::exception& e) {
    if (auto u = unavailable(e)) return unavailable_response(*this, req, *u, e);
    QN_LOG_ERROR("Exception on {} [{}]: {}", log::outside(req.path), log::outside(req.method), e.what());
    return error_response(req, 500);
  }
  apply_proxy_fix(req);
  if ((req.method == "GET" || req.method == "HEAD") && req.path.starts_with("/static/")) {
    // Also answered ahead of the hooks. A file not found in memory falls through to the "/static/"
    // route, which reads the disk.
    if (const auto* entry = static_files_->find(req.path)) {
      // A missing If-None-Match passes as an empty view. The `v` argument tells the responder that
      // the address is versioned.
      const std::string* inm = req.headers.find("If-None-Match");
      return StaticFiles::respond(*entry, inm ? std::string_view(*inm) : std::string_view{},
                                  !req.query_string.empty() && req.args().contains("v"),
                                  list_header(req.headers, "Accept-Encoding"));
    }
  }
  std::exception_ptr failure;
  Response res;
  try {
    res = dispatch(req);
  } catch (...) {
    // The dispatcher has logged what it rethrows; the exception is kept for the teardown, while
    // the client gets a plain 500.
    failure = std::current_exception();
    res = error_response(req, 500);
  }
  run_after_hooks(req, res);
  // A 5xx answer (from the route, an error or an after hook) counts as a failure for the teardown.
  if (res.status >= 500 && !failure) failure = std::make_exception_ptr(HttpError(res.status));
  // Each teardown runs whatever the others throw, and gets a null `failure` when the request went
  // well. The answer is already made, so nothing here replaces it.
  for (const auto& t : teardown_) {
    try {
      t(req, failure);
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Teardown failed on {} [{}]: {}", log::outside(req.path), log::outside(req.method), e.what());
    }
  }
  return res;
}

bool TrustedHosts::allows(const std::string& host) const {
  std::shared_lock lock(mutex_);
  return host_allowed(names_, host);
}

bool TrustedHosts::empty() const {
  std::shared_lock lock(mutex_);
  return names_.empty();
}

std::size_t TrustedHosts::size() const {
  std::shared_lock lock(mutex_);
  return names_.size();
}

bool TrustedHosts::add(const std::string& host) {
  std::unique_lock lock(mutex_);
  // The test and the insertion share one exclusive lock, so two servers adding the same name
  // cannot both insert it. Only equal names count as present: "a.example.org" is added even beside
  // ".example.org".
  if (names_.empty() || std::any_of(names_.begin(), names_.end(), [&](const std::string& n) { return iequals(n, host); }))
    return false;
  names_.push_back(host);
  return true;
}

std::vector<std::string> TrustedHosts::names() const {
  std::shared_lock lock(mutex_);
  // Returns a copy, since a reference would be read after the lock is released.
  return names_;
}

TrustedHosts& trusted_hosts(const WebApp& app) {
  std::shared_lock lock(host_lists_mutex);
  // The lock protects the map only; the list has its own. at() throws for an application that is
  // not registered.
  return *host_lists().at(&app);
}

Response WebApp::dispatch(Request& req) {
  try {
    // Comes before routing and body parsing, so a refused Host costs neither.
    if (!trusted_hosts(*this).allows(req.host_name()))
      throw HttpError(400, {}, "host not allowed: " + req.host_name());
    auto match = router_.match(req.method, req.path);
    if (match.route) {
      // Set before the hooks run, so they can tell which route was matched and read its
      // parameters.
      req.endpoint = match.route->endpoint;
      for (auto& [k, v] : match.params) req.view_args.emplace(std::move(k), std::move(v));
    }
    // A large body the server kept on disk goes back to memory unless the route reads it in pieces.
    if (keeps_large_bodies_on_disk(req.endpoint)) {
      // Marks the request before the body is parsed just below, so the mark is there when parsing
      // starts.
      req.context.emplace<PartsOnDisk>();
    } else if (const auto* disk = req.context.get<BodyOnDisk>()) {
      if (!disk->file->read_all(req.body)) throw HttpError(500, {}, "spooled body could not be read back");
      // Erased only after the read, because `disk` points into the context entry.
      req.context.erase<BodyOnDisk>();
    }
    // Parsing precedes the hooks, so they can read the form; a body over the limits fails before
    // any of them runs.
    req.parse_body(options_.max_form_memory_size, options_.max_form_parts);

    // The first hook to return an answer ends the dispatch: the application's hooks go first, then
    // the group's, then the handler. The application's hooks also run when no route matched, so
    // they must allow for an empty endpoint.
    for (const auto& [order, hook] : before_)
      if (auto r = hook(req)) return std::move(*r);
    if (match.route && match.route->group_hooks)
      for (const auto& hook : *match.route->group_hooks)
        if (auto r = hook(req)) return std::move(*r);

    if (match.route) return match.route->handler(req);
    if (!match.redirect_to.empty()) {
      std::string target = match.redirect_to;
      if (!req.query_string.empty()) target += "?" + req.query_string;
      // 308 makes the client repeat the same method and body, so a redirected POST stays a POST;
      // the query string is carried over by hand.
      return Response::redirect(std::move(target), 308);
    }
    if (match.method_not_allowed) {
      std::string allow;
      for (const auto& m : match.allowed) allow += (allow.empty() ? "" : ", ") + m;
      // Routes for GET and POST give "GET, POST, OPTIONS": OPTIONS is answered here even when no
      // route declares it.
      if (!std::count(match.allowed.begin(), match.allowed.end(), "OPTIONS")) allow += ", OPTIONS";
      Response r;
      if (req.method == "OPTIONS") r = Response(200, {}, "text/html; charset=utf-8");
      else r = error_response(req, 405);
      // Set last, because either branch above replaces the whole response.
      r.headers.set("Allow", allow);
      return r;
    }
    throw HttpError(404);
  } catch (const HttpError& e) {
    // Refusals below 500 are the client's affair and go unlogged; the two excluded types were
    // logged where they were thrown.
    if (e.status >= 500 && !dynamic_cast<const ServiceUnavailable*>(&e) && !dynamic_cast<const LoggedError*>(&e))
      QN_LOG_ERROR("Exception on {} [{}]: {}", log::outside(req.path), log::outside(req.method), e.what());
    Response r = error_response(req, e.status, e.message);
    if (e.status == 503) r.headers.set("Retry-After", kRetryAfterSeconds);
    return r;
  } catch (const std::exception& e) {
    // A service the request needs (the pool, the database, the session store) could not serve it, in a
    // hook, a route or a function its template called: a clear "try again" rather than a stall or a failure.
    if (auto u = unavailable(e)) return unavailable_response(*this, req, *u, e);
    QN_LOG_ERROR("Exception on {} [{}]: {}", log::outside(req.path), log::outside(req.method), e.what());
    // handle() catches this, builds the 500 and passes the exception to the teardown.
    throw;
  }
}


void WebApp::run_after_hooks(Request& req, Response& res) {
  for (const auto& [order, hook] : after_) {
    // Caught per hook, so one failure does not keep the later hooks from running; they then work
    // on the replacement answer.
    try {
      hook(req, res);
    } catch (const std::exception& e) {
      // The session could not be saved (its store out of reach): answered as the outage it is, not as a
      // failure of the route.
      if (auto u = unavailable(e)) {
        // Replaces the whole answer, so headers and cookies set by the route or earlier hooks are
        // gone.
        res = unavailable_response(*this, req, *u, e);
        continue;
      }
      QN_LOG_ERROR("Exception on {} [{}] after the route: {}", log::outside(req.path), log::outside(req.method), e.what());
      res = error_response(req, 500);
    }
  }
}

}  // namespace qn::http
