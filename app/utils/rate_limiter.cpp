/*
 * Builds the application's request limiter, names the client each request counts against, and
 * answers refusals with 429. init_rate_limiter fills one options object, hands it to the limiter,
 * hooks the limiter into the web application, then registers the 429 handler and stores the
 * limiter in the App. At request time get_client_identifier supplies the counting key, and
 * too_many_requests reads the limiter's state for that request to log and answer. The route
 * helpers only attach limits to route options and touch no counter themselves.
 */
#include "app/utils/rate_limiter.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/options.hpp"
#include "app/utils/client_ip.hpp"
#include "app/utils/templating.hpp"
#include "config/config.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/web.hpp"

namespace qn::utils {

namespace {

// Overwrites whatever limits the options already held, so nesting two of the route helpers keeps
// only the outer one's; the other options pass through.
http::RouteOptions with_limits(http::RouteOptions options, std::vector<http::RateLimit> limits) {
  options.limits = http::RouteLimits{.limits = std::move(limits)};
  return options;
}

}  // namespace

std::string get_client_identifier(http::Request& req) {
  // A user is looked up only when the request has a login manager; without one, or with nobody
  // signed in, the client address is the key.
  if (session::login_manager(req)) {
    if (auto user = session::current_user(req)) return "user:" + std::to_string(user->auth_id());
  }
  return access::get_client_ip(req);
}

http::Response too_many_requests(App& app, http::Request& req, const std::string& description) {
  const http::RateLimitState* state = http::rate_limit_state(req);
  // The handler also serves a 429 that comes without an exceeded limit in the request's state; the
  // client is then worked out afresh and the wait is a flat 60 seconds.
  const bool from_limiter = state && state->exceeded;
  QN_LOG_WARNING("Rate limit dépassé: {} - {} - {}", from_limiter ? state->identifier : get_client_identifier(req),
                 req.path, description);
  const std::int64_t retry_after = from_limiter ? state->retry_after : 60;
  if (req.path.starts_with("/api") || req.is_json()) {
    return http::Response::json(nlohmann::ordered_json{{"error", kTooManyRequests},
                                                       {"message", kTooManyRequestsMessage},
                                                       {"retry_after", retry_after}},
                                429);
  }
  if (!app.templates) throw std::runtime_error("no page templates for the 429 page");
  // Minutes are rounded up so the page does not announce too short a wait: 61 s gives (61 + 59) /
  // 60 = 2, and 60 s gives 1.
  return http::Response::html(
      render_page(*app.templates, req, "errors/429.html",
                  nlohmann::ordered_json{{"code", 429},
                                         {"retry_after", retry_after},
                                         {"retry_minutes", (retry_after + 59) / 60},
                                         {"login_refused", req.path == "/auth/login"}}),
      429);
}

http::RateLimiter& init_rate_limiter(App& app) {
  const auto& c = *app.config;
  http::RateLimiterOptions o;
  // A server whose sessions live in the process serves alone: its counters may too.
  if (c.local_runtime || !app.session_redis) o.counters = http::store_counters(std::make_shared<kv::LocalStore>(true));
  else o.counters = std::make_shared<http::SharedCounters>(std::make_shared<kv::RedisStore>(options::rate_limit_redis(c)),
                                                          http::SharedCounters::Options{});
  o.default_limits = {http::per_minute(c.ratelimit_default_per_minute), http::per_hour(c.ratelimit_default_per_hour)};
  o.exempt_prefixes = {"/static"};
  o.key_prefix = c.session_key_prefix + "ratelimit:";
  o.identify = get_client_identifier;
  // The options are moved from here, so every field of o must be set above this line.
  auto limiter = std::make_shared<http::RateLimiter>(std::move(o));
  // Only sign-in attempts spend the login budget (a path's limits count no GET): a locked-out user can
  // still read the page.
  limiter->limit_path("/auth/login", {{http::per_minute(10), http::per_hour(50)}, kLoginLimitDescription});
  // Signing out always works, whatever the user spent of their budget.
  limiter->exempt_endpoint("auth.logout");
  limiter->exempt_endpoint("portail_patient.logout");
  http::RateLimiter::install(limiter, *app.web);
  // The handler keeps a plain pointer to the App, which must stay alive as long as the web
  // application can call it.
  App* owner = &app;
  app.web->set_status_handler(429, [owner](http::Request& req, const std::string& description) {
    return too_many_requests(*owner, req, description);
  });
  // The App's share of the limiter keeps the returned reference valid once the local pointer is
  // gone.
  app.limiter = limiter;
  QN_LOG_INFO("Rate limiter initialisé avec Redis backend");
  return *limiter;
}

http::RateLimiter* get_limiter(const App& app) { return app.limiter.get(); }

http::RouteOptions login_rate_limit(http::RouteOptions options) {
  return with_limits(std::move(options), {http::per_minute(5), http::per_hour(20)});
}
http::RouteOptions api_rate_limit(http::RouteOptions options) {
  return with_limits(std::move(options), {http::per_minute(60), http::per_hour(1000)});
}
http::RouteOptions sensitive_rate_limit(http::RouteOptions options) {
  return with_limits(std::move(options), {http::per_minute(3), http::per_hour(10)});
}
http::RouteOptions ai_rate_limit(http::RouteOptions options) {
  return with_limits(std::move(options), {http::per_minute(10), http::per_hour(100)});
}

}  // namespace qn::utils
