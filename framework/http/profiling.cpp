/*
 * Measures each request and the SQL run for it, warns about the slow ones, and sets cache and
 * security headers on responses. A before-request hook puts a fresh timing record on the request,
 * the statement observer adds to it while the request is served, and an after-request hook reads
 * it to decide whether to log and count. The figures live in the request itself, while the
 * observer is registered once for the whole process.
 */
#include "framework/http/profiling.hpp"

#include <chrono>
#include <mutex>

#include "framework/metrics/counters.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/statement_hook.hpp"

namespace qn::http {

namespace {

constexpr int kCounterTtlSeconds = 86'400;

// Only the difference between two readings means anything; changes to the wall clock do not affect
// it.
double steady_ms() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> endings) {
  for (auto e : endings)
    if (s.ends_with(e)) return true;
  return false;
}

// Statements are counted only on a thread that serves a request whose timer has started.
void observe_statement(std::string_view sql, double elapsed_ms) {
  Request* req = current_request();
  if (!req || !req->timing.started) return;
  req->timing.statement_count += 1;
  req->timing.statement_ms += elapsed_ms;
  // The threshold comes from the request because this one observer serves every application in the
  // process.
  if (elapsed_ms > req->timing.slow_statement_threshold_ms)
    QN_LOG_WARNING("SQL lent ({:.1f} ms) endpoint={} : {}", elapsed_ms, req->endpoint.empty() ? "None" : req->endpoint,
                   shorten_statement(sql));
}

}  // namespace

std::string shorten_statement(std::string_view sql) {
  std::string out;
  out.reserve(std::min<std::size_t>(sql.size(), 512));
  bool pending_space = false;
  for (char c : sql) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      // Leading white space leaves nothing pending, and trailing white space is never written,
      // since a space goes out only before a later character: "  SELECT\n  1 " gives "SELECT 1".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
    if (out.size() >= 500) break;
  }
  // One pass can add a space and a character, taking 499 bytes to 501.
  if (out.size() > 500) out.resize(500);
  return out;
}

void apply_cache_headers(const Request& req, Response& res) {
  const std::string& path = req.path;
  // An error answer under /static/ is not the file: caching it for a year would outlive the fix.
  if (path.starts_with("/static/") && res.status < 400) {
    if (ends_with_any(path, {".css", ".js"})) {
      // Browsers may reuse the file for a year without asking again, so changed content needs a
      // new URL.
      res.headers.set("Cache-Control", "public, max-age=31536000, immutable");
      res.headers.set("Vary", "Accept-Encoding");
    } else if (ends_with_any(path, {".png", ".jpg", ".jpeg", ".gif", ".svg", ".ico", ".woff", ".woff2", ".ttf", ".eot"})) {
      res.headers.set("Cache-Control", "public, max-age=31536000, immutable");
    } else {
      res.headers.set("Cache-Control", "public, max-age=3600");
    }
    // Keeps an HTML file under /static/ on its one-hour policy instead of the no-store one below.
    return;
  }
  // A substring search, because the type may carry a suffix such as "; charset=utf-8".
  if (res.headers.get("Content-Type").find("text/html") != std::string::npos) {
    res.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
    res.headers.set("Pragma", "no-cache");
    res.headers.set("Expires", "0");
  }
}

void register_request_profiling(WebApp& app, ProfilingOptions options) {
  if (app.profiling_installed) return;
  app.profiling_installed = true;
  static std::once_flag observer_once;
  // Registering once per application would count each statement several times.
  std::call_once(observer_once, [] { sql::add_statement_observer(observe_statement); });

  auto clock = options.clock_ms ? options.clock_ms : std::function<double()>(steady_ms);
  const double slow_request = options.slow_request_threshold_ms;
  const double slow_query = options.slow_query_threshold_ms;

  app.add_before_request(hook_order::request_timer, [clock, slow_query](Request& req) -> std::optional<Response> {
    req.timing = RequestTiming{true, clock(), 0, 0, slow_query};
    return std::nullopt;
  });
  app.add_after_request(hook_order::profiling, [clock, slow_request, sink = options.counters](Request& req, Response& res) {
    res.set_default_header("X-Content-Type-Options", "nosniff");
    apply_cache_headers(req, res);
    // The headers above are set even on a request whose timer never started.
    if (!req.timing.started) return;
    const double duration = clock() - req.timing.start_ms;
    if (duration > slow_request && !req.path.starts_with("/static")) {
      QN_LOG_WARNING("Requête lente {} {} ({:.1f} ms | SQL: {} requêtes / {:.1f} ms)", log::outside(req.method),
                     log::outside(req.path), duration,
                     req.timing.statement_count, req.timing.statement_ms);
      try {
        (sink ? *sink : metrics::counters()).increment("slow_requests", kCounterTtlSeconds);
      } catch (...) {
        // A counter is not worth failing the request for.
      }
    }
  });
}

void install_security_headers(WebApp& app) {
  app.add_after_request(hook_order::security_headers, [](Request& req, Response& res) {
    res.set_default_header("X-Content-Type-Options", "nosniff");
    res.set_default_header("Referrer-Policy", "same-origin");
    res.set_default_header("Content-Security-Policy", "frame-ancestors 'self'");
    // Browsers ignore this header over plain HTTP; once seen over HTTPS, it holds them to HTTPS
    // for 365 days.
    if (req.is_secure()) res.set_default_header("Strict-Transport-Security", "max-age=31536000");
  });
}

}  // namespace qn::http
