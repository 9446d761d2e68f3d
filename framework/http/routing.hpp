// Routes, page groups (a name and an address prefix) and the router that matches and builds addresses.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "framework/http/rate_limit.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"

namespace qn::http {

using Handler = std::function<Response(Request&)>;
// A before-request hook answers a response to stop the request there, or nothing to go on.
using BeforeHook = std::function<std::optional<Response>(Request&)>;
using AfterHook = std::function<void(Request&, Response&)>;
// Values for building an address: path parameters first, the others go to the query string.
using UrlValues = std::vector<std::pair<std::string, std::string>>;

// The methods of a route in a route table, combined with |: GET | POST. GET also answers HEAD.
enum Methods : unsigned { GET = 1u, POST = 2u, PUT = 4u, PATCH = 8u, DELETE = 16u };
constexpr Methods operator|(Methods a, Methods b) { return static_cast<Methods>(static_cast<unsigned>(a) | static_cast<unsigned>(b)); }
std::vector<std::string> method_names(Methods m);

// What a route requires before its handler runs. The guards run in order; the first that answers
// a response ends the request there (sign-in, role, permission...). The application builds them.
struct RouteOptions {
  std::vector<BeforeHook> guards;
  bool csrf_exempt = false;  // posted from outside without a CSRF token (callbacks, public forms)
  // Request limits of this route in place of the application's defaults (GET and POST alike).
  std::optional<RouteLimits> limits;
  // The largest body this route reads, below the application's: a longer one is answered 413 before it is
  // read. 0: the application's limit.
  std::size_t max_body = 0;
};

// Both sets of guards, `a`'s first; exempt from CSRF when either is; `b`'s limits when it has any; the
// lower body limit.
inline RouteOptions operator+(RouteOptions a, const RouteOptions& b) {
  a.guards.insert(a.guards.end(), b.guards.begin(), b.guards.end());
  a.csrf_exempt = a.csrf_exempt || b.csrf_exempt;
  if (b.limits) a.limits = b.limits;
  if (b.max_body && (!a.max_body || b.max_body < a.max_body)) a.max_body = b.max_body;
  return a;
}

// One row of a page group's route table.
struct RouteSpec {
  std::string rule;
  std::string function;
  Methods methods;
  Handler handler;
  RouteOptions options = {};
};

struct RouteDef {
  std::string rule;                  // "/<int:id>/modifier", relative to the group's prefix
  std::string function;              // endpoint is "group.function"
  std::vector<std::string> methods;  // GET also answers HEAD
  Handler handler;
  std::size_t max_body = 0;          // RouteOptions::max_body
};

class PageGroup {
 public:
  explicit PageGroup(std::string name, std::string url_prefix = {})
      : name_(std::move(name)), url_prefix_(std::move(url_prefix)) {}

  PageGroup& route(std::string rule, std::string function, std::vector<std::string> methods, Handler h);
  PageGroup& get(std::string rule, std::string function, Handler h) { return route(std::move(rule), std::move(function), {"GET"}, std::move(h)); }
  PageGroup& post(std::string rule, std::string function, Handler h) { return route(std::move(rule), std::move(function), {"POST"}, std::move(h)); }
  // The group's route table: each row's guards wrap its handler, its CSRF exemption is recorded.
  PageGroup& routes(std::vector<RouteSpec> table);
  // Runs after the application's before-request hooks, for this group's routes only.
  PageGroup& before_request(BeforeHook hook) { before_.push_back(std::move(hook)); return *this; }

  const std::string& name() const { return name_; }
  const std::string& url_prefix() const { return url_prefix_; }
  const std::vector<RouteDef>& routes() const { return routes_; }
  const std::vector<BeforeHook>& before_hooks() const { return before_; }
  // Route functions marked csrf_exempt in the route table.
  const std::vector<std::string>& csrf_exempt_functions() const { return csrf_exempt_; }
  // Route functions with limits of their own, for the application's rate limiter.
  const std::vector<std::pair<std::string, RouteLimits>>& route_limits() const { return route_limits_; }

 private:
  std::string name_;
  std::string url_prefix_;
  std::vector<RouteDef> routes_;
  std::vector<BeforeHook> before_;
  std::vector<std::string> csrf_exempt_;
  std::vector<std::pair<std::string, RouteLimits>> route_limits_;
};

// Thrown by url_for for an unknown endpoint or a missing parameter: a programming error.
struct BuildError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Router {
 public:
  struct Route {
    enum class Kind { string, integer, path };
    struct Segment {
      bool is_param = false;
      Kind kind = Kind::string;
      std::string text;  // literal text or the parameter's name
    };
    std::string rule;  // full rule, prefix included
    std::string endpoint;
    std::vector<std::string> methods;
    Handler handler;
    std::vector<Segment> segments;  // split on '/'
    bool trailing_slash = false;
    bool is_static = false;
    const std::vector<BeforeHook>* group_hooks = nullptr;
    std::size_t max_body = 0;  // RouteOptions::max_body
  };

  struct Match {
    const Route* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    bool method_not_allowed = false;
    std::vector<std::string> allowed;  // when the path matched under other methods
    std::string redirect_to;           // the rule wants a trailing slash: redirect there
  };

  // Throws std::invalid_argument on a malformed rule or an endpoint given twice to different rules.
  void add(std::string rule, std::string endpoint, std::vector<std::string> methods, Handler handler,
           const std::vector<BeforeHook>* group_hooks = nullptr, std::size_t max_body = 0);
  Match match(std::string_view method, std::string_view path) const;
  std::string build(std::string_view endpoint, const UrlValues& values) const;
  bool has_endpoint(std::string_view endpoint) const;
  const std::vector<std::unique_ptr<Route>>& routes() const { return routes_; }

 private:
  bool match_route(const Route& r, std::string_view path, std::vector<std::pair<std::string, std::string>>* params) const;
  std::vector<std::unique_ptr<Route>> routes_;
  std::unordered_map<std::string, std::vector<const Route*>> static_routes_;  // by exact path
  std::vector<const Route*> dynamic_routes_;
  std::unordered_map<std::string, std::vector<const Route*>> by_endpoint_;
};

}  // namespace qn::http
