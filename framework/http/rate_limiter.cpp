/*
 * Counts a request against fixed time windows and turns the counts into a refusal, or into headers
 * on the response. install hooks check in before the request and add_headers after it; the two
 * meet through the RateLimitState that check leaves in the request's context. check picks the
 * scope and the limits, hit builds one key per window, has the counters add to them and chooses
 * the limit to report. Requests share paused_until_, an atomic deadline set when the store cannot
 * be reached. The limit maps are read without a lock, so they must be filled before requests run.
 */
#include "framework/http/rate_limiter.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "framework/http/request.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"

namespace qn::http {

namespace {

std::int64_t system_seconds() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

// A zero amount is accepted and refuses each request, since the first count of 1 is already above
// 0. A period must be positive because hit takes a remainder by it.
void check_limits(const std::vector<RateLimit>& limits) {
  for (const auto& l : limits)
    if (l.amount < 0 || l.period_seconds <= 0) throw std::invalid_argument("invalid rate limit " + l.text());
}

}  // namespace

// Exactly 3600, 60 and 86400 get a named unit; 120 reads "120 seconds". A client sees this text as
// the 429 description when the route gives none.
std::string RateLimit::text() const {
  std::string unit;
  if (period_seconds == 3600) unit = "1 hour";
  else if (period_seconds == 60) unit = "1 minute";
  else if (period_seconds == 86400) unit = "1 day";
  else unit = std::to_string(period_seconds) + " seconds";
  return std::to_string(amount) + " per " + unit;
}

// Missing counters or identifier fail here, at construction, so hit and check can call them
// without testing.
RateLimiter::RateLimiter(RateLimiterOptions options) : options_(std::move(options)) {
  if (!options_.counters) throw std::invalid_argument("rate limiter without counters");
  if (!options_.identify) throw std::invalid_argument("rate limiter without a client identifier");
  if (!options_.clock) options_.clock = system_seconds;
  check_limits(options_.default_limits);
}

std::int64_t RateLimiter::now() const { return options_.clock(); }

// The limits are checked before the map is touched, so a throw leaves the earlier entry in place.
// The scope is copied because the name itself is moved into the map as its key. A second call for
// the same endpoint replaces the first.
void RateLimiter::limit_endpoint(std::string endpoint, RouteLimits limits) {
  check_limits(limits.limits);
  std::string scope = endpoint;
  by_endpoint_[std::move(endpoint)] = {std::move(scope), std::move(limits)};
}

void RateLimiter::limit_path(std::string path, RouteLimits limits) {
  check_limits(limits.limits);
  std::string scope = path;
  by_path_[std::move(path)] = {std::move(scope), std::move(limits)};
}

void RateLimiter::exempt_endpoint(std::string endpoint) { exempt_endpoints_.insert(std::move(endpoint)); }

void RateLimiter::set_default_limits(std::vector<RateLimit> limits) {
  check_limits(limits);
  options_.default_limits = std::move(limits);
}

// An empty clock brings back the system clock, so now() has something to call.
void RateLimiter::set_clock(std::function<std::int64_t()> clock) {
  options_.clock = clock ? std::move(clock) : std::function<std::int64_t()>(system_seconds);
}

std::optional<RateLimitState> RateLimiter::hit(std::string_view scope, const std::string& identifier,
                                               const std::vector<RateLimit>& limits, const std::string& description) {
  if (limits.empty()) return std::nullopt;
  const std::int64_t t = now();
  // Relaxed order is enough, as the deadline guards no other data.
  if (t < paused_until_.load(std::memory_order_relaxed)) return std::nullopt;

  // One key per limit and window: a new window is a new key, so its count starts at zero without a
  // reset, and the expiry only frees the memory of windows that have ended.
  std::vector<CountedWindow> windows(limits.size());
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const auto& l = limits[i];
    // Rounds t down to a multiple of the period; the second remainder keeps the offset from 0 to
    // period - 1 even for a negative t. With t = 125 and a period of 60, the offset is 5, the
    // window runs from 120 to 180 and the key lives 180 - 125 + 1 = 56 seconds.
    const std::int64_t start = t - ((t % l.period_seconds) + l.period_seconds) % l.period_seconds;
    CountedWindow& w = windows[i];
    w.limit = l.amount;
    w.end = start + l.period_seconds;
    w.lifetime = w.end - t + 1;
    w.key.reserve(options_.key_prefix.size() + scope.size() + identifier.size() + 32);
    // With the default prefix, the window above gives "ratelimit:default:60:120:" and then the
    // identifier. The period keeps a minute window and an hour window that start together apart.
    w.key.append(options_.key_prefix).append(scope).append(":").append(std::to_string(l.period_seconds));
    w.key.append(":").append(std::to_string(start)).append(":").append(identifier);
  }
  std::vector<std::int64_t> counts;
  try {
    // The counts must come back in the order of the windows: counts[i] is compared with limits[i]
    // below.
    options_.counters->increment(windows, t, counts);
  } catch (const kv::KvConnectionError& e) {
    // Only the first request to see the failure logs it; the others of the moment just go through.
    const std::int64_t until = t + options_.failure_pause_seconds;
    // The exchange returns the previous deadline. At t = 1000 with a pause of 5, the first failure
    // gets back 0 and logs; a second one at the same time gets back 1005 and stays silent.
    if (paused_until_.exchange(until, std::memory_order_relaxed) <= t) {
      QN_LOG_ERROR("Rate limiter: compteurs injoignables, requêtes admises sans comptage pendant {} s: {}",
                   options_.failure_pause_seconds, e.what());
    }
    return std::nullopt;
  } catch (const std::exception& e) {
    // This failure sets no pause, so the next request tries the counters again.
    QN_LOG_ERROR("Rate limiter: requête admise sans comptage: {}", e.what());
    return std::nullopt;
  }

  RateLimitState state;
  state.identifier = identifier;
  bool chosen = false;
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const auto& l = limits[i];
    // The count includes this request, hence the strict comparison: under a limit of 10 the tenth
    // request passes with 0 remaining and the eleventh is over.
    const bool over = counts[i] > l.amount;
    const std::int64_t remaining = std::max<std::int64_t>(0, l.amount - counts[i]);
    // The headers tell of the exceeded limit that ends last (the client may come back only then), or,
    // while none is exceeded, of the one with the fewest requests left.
    bool take = false;
    // Once an exceeded limit is held, one that is not exceeded matches no branch and cannot
    // replace it. With 11 of 10 per minute and 51 of 50 per hour, the hour takes over if its
    // window ends later.
    if (!chosen) take = true;
    else if (over && !state.exceeded) take = true;
    else if (over == state.exceeded) {
      take = over ? windows[i].end > state.reset
                  : (remaining < state.remaining || (remaining == state.remaining && windows[i].end > state.reset));
    }
    if (take) {
      chosen = true;
      state.limit = l;
      state.remaining = remaining;
      state.reset = windows[i].end;
      state.exceeded = over;
    }
  }
  if (state.exceeded) {
    state.retry_after = std::max<std::int64_t>(1, state.reset - t);
    state.description = description.empty() ? state.limit.text() : description;
  } else {
    state.description = description;
  }
  return state;
}

// Exemptions are tested before identify and the store are called, so an exempt request costs
// neither. Prefixes match as plain text: "/static" also covers "/statics".
std::optional<Response> RateLimiter::check(Request& req) {
  if (!enabled()) return std::nullopt;
  for (const auto& prefix : options_.exempt_prefixes)
    if (req.path.starts_with(prefix)) return std::nullopt;
  if (!req.endpoint.empty() && exempt_endpoints_.contains(req.endpoint)) return std::nullopt;

  const Scoped* own = nullptr;
  if (!req.endpoint.empty()) {
    if (auto it = by_endpoint_.find(req.endpoint); it != by_endpoint_.end()) own = &it->second;
  }
  if (!own) {
    // A path's own limits count what is sent to it (a sign-in attempt), not the reading of its page: a
    // GET or HEAD of the path counts under the defaults.
    if (auto it = by_path_.find(req.path); it != by_path_.end() && req.method != "GET" && req.method != "HEAD")
      own = &it->second;
  }
  const std::string identifier = options_.identify(req);
  // Routes without limits of their own share the "default" scope, so a client has one budget for
  // them all. A route registered with an empty list is not counted at all, since hit returns at
  // once and the defaults are not used instead.
  std::optional<RateLimitState> state =
      own ? hit(own->scope, identifier, own->limits.limits, own->limits.description)
          : hit("default", identifier, options_.default_limits);
  if (!state) return std::nullopt;
  // Both values are copied first because the next step moves the state into the context, where it
  // goes for admitted requests too.
  const bool exceeded = state->exceeded;
  const std::string description = state->description;
  req.context.emplace<RateLimitState>(std::move(*state));
  if (!exceeded) return std::nullopt;
  if (req.app) return req.app->error_response(req, 429, description);
  return Response::json_error(description, 429);
}

void RateLimiter::add_headers(const Request& req, Response& res) {
  const RateLimitState* state = rate_limit_state(req);
  if (!state) return;
  res.set_header("X-RateLimit-Limit", std::to_string(state->limit.amount));
  res.set_header("X-RateLimit-Remaining", std::to_string(state->remaining));
  res.set_header("X-RateLimit-Reset", std::to_string(state->reset));
  // Retry-After also depends on the final status, so a response that no longer carries 429 goes
  // without it.
  if (state->exceeded && res.status == 429) res.set_header("Retry-After", std::to_string(state->retry_after));
}

void RateLimiter::install(const std::shared_ptr<RateLimiter>& limiter, WebApp& app) {
  // The hook's copy of the shared pointer keeps the limiter alive as long as the hook. The header
  // hook needs no limiter, as the state travels with the request.
  app.add_before_request(hook_order::rate_limit, [limiter](Request& req) { return limiter->check(req); });
  app.add_after_request(hook_order::rate_limit_headers, [](Request& req, Response& res) { add_headers(req, res); });
}

const RateLimitState* rate_limit_state(const Request& req) { return req.context.get<RateLimitState>(); }

}  // namespace qn::http
