// The application's request rate limiter: who a request counts for, where the counters live, the limits in
// force, the ready-made limits that route tables apply, and the 429 answer.
#pragma once

#include <string>

#include "framework/http/routing.hpp"

namespace qn::http {
class RateLimiter;
}

namespace qn {
struct App;
}

namespace qn::utils {

// The 429 answer's texts.
inline constexpr const char* kTooManyRequests = "Trop de requêtes";
inline constexpr const char* kTooManyRequestsMessage = "Vous avez dépassé la limite de requêtes. Veuillez patienter.";
inline constexpr const char* kLoginLimitDescription = "Trop de tentatives de connexion. Veuillez patienter.";

// Creates the application's one limiter: counters in the Redis at REDIS_URL in the server edition, in the
// process in the desktop edition (and wherever sessions are kept in the process); 500 requests a minute
// and 15000 an hour per client by default, /static never counted; the login address at 10 a minute and
// 50 an hour. Installs its hooks and the 429 answer of the whole application. Call once, before the page
// groups are mounted (their routes' own limits are registered with it then).
http::RateLimiter& init_rate_limiter(App& app);

// The limiter of the application; null before init_rate_limiter.
http::RateLimiter* get_limiter(const App& app);

// "user:<id>" for a signed-in user (users behind one address keep separate budgets), else the client address.
std::string get_client_identifier(http::Request& req);

// Route options with limits of their own in place of the defaults; a limiter that does not exist yet when the
// group is mounted leaves the route unlimited. Composable: `api_rate_limit(access::signed_in())`.
http::RouteOptions login_rate_limit(http::RouteOptions options = {});      // 5 a minute, 20 an hour
http::RouteOptions api_rate_limit(http::RouteOptions options = {});        // 60 a minute, 1000 an hour
http::RouteOptions sensitive_rate_limit(http::RouteOptions options = {});  // 3 a minute, 10 an hour
http::RouteOptions ai_rate_limit(http::RouteOptions options = {});         // 10 a minute, 100 an hour

// The answer to any 429 of the application: JSON under /api and for JSON requests, else errors/429.html.
http::Response too_many_requests(App& app, http::Request& req, const std::string& description);

}  // namespace qn::utils
