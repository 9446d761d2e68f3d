// The request rate limiter: counts each client's requests in fixed windows (in Redis, shared by every server
// process, or in the process), with default limits for every route, limits of their own for some routes,
// and the X-RateLimit-* headers on the responses it counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "framework/http/rate_counters.hpp"
#include "framework/http/rate_limit.hpp"
#include "framework/http/response.hpp"

namespace qn::http {

class Request;
class WebApp;

// What one request used of its budget, kept in the request's context for the headers and the 429 answer.
struct RateLimitState {
  std::string identifier;
  std::string description;   // the refusal's description (the route's, else the exceeded limit's text)
  RateLimit limit;           // the limit the headers tell about: the exceeded one, else the one nearest to its end
  std::int64_t remaining = 0;
  std::int64_t reset = 0;    // Unix time at which that limit's window ends
  bool exceeded = false;
  std::int64_t retry_after = 0;  // seconds until every exceeded window has ended
};

struct RateLimiterOptions {
  std::shared_ptr<RateCounters> counters;
  std::vector<RateLimit> default_limits;
  // Paths that begin with one of these are never counted.
  std::vector<std::string> exempt_prefixes;
  std::string key_prefix = "ratelimit:";
  // The client a request is counted for (a user, an address).
  std::function<std::string(Request&)> identify;
  // Unix time in seconds; the system clock when none.
  std::function<std::int64_t()> clock;
  // After the store failed to answer, requests go through uncounted for this long, so that a store that
  // hangs costs one time-out now and then rather than one per request (and one log line, not thousands).
  std::int64_t failure_pause_seconds = 5;
};

class RateLimiter {
 public:
  explicit RateLimiter(RateLimiterOptions options);

  // Start-up only, before the first request: limits in place of the defaults for an endpoint
  // ("auth.login") or for an exact path ("/auth/login", which holds whether or not a route serves it).
  // An endpoint's limits win over its path's.
  void limit_endpoint(std::string endpoint, RouteLimits limits);
  void limit_path(std::string path, RouteLimits limits);
  // An endpoint never counted nor refused (a sign-out, which must work whatever the user spent).
  void exempt_endpoint(std::string endpoint);
  void set_default_limits(std::vector<RateLimit> limits);
  void set_clock(std::function<std::int64_t()> clock);
  const std::vector<RateLimit>& default_limits() const { return options_.default_limits; }
  // Switched off, the limiter counts nothing and adds no header.
  void set_enabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
  bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

  // Counts one request of `identifier` against every limit; answers the state, or nothing when the
  // counters' store did not answer (the request then goes through, and the failure is logged once a
  // pause). `scope` separates the counters of routes with limits of their own from the defaults'.
  std::optional<RateLimitState> hit(std::string_view scope, const std::string& identifier,
                                    const std::vector<RateLimit>& limits, const std::string& description = {});

  // The before-request check: counts the request (unless exempt) and answers the application's 429 when
  // a limit is exceeded.
  std::optional<Response> check(Request& req);
  // The after-request headers of a counted request.
  static void add_headers(const Request& req, Response& res);

  // Registers the check and the headers at their places in the hook chains.
  static void install(const std::shared_ptr<RateLimiter>& limiter, WebApp& app);

 private:
  struct Scoped {
    std::string scope;
    RouteLimits limits;
  };
  std::int64_t now() const;

  RateLimiterOptions options_;
  std::unordered_map<std::string, Scoped> by_endpoint_;
  std::unordered_map<std::string, Scoped> by_path_;
  std::unordered_set<std::string> exempt_endpoints_;
  std::atomic<bool> enabled_{true};
  std::atomic<std::int64_t> paused_until_{0};
};

// The state the limiter left on the request, or null when it did not count it.
const RateLimitState* rate_limit_state(const Request& req);

}  // namespace qn::http
