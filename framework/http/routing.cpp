/*
 * Maps requests to handlers and, in the other direction, endpoints to addresses. A PageGroup
 * gathers route definitions and wraps guards around their handlers; Router::add parses a full rule
 * into segments and indexes it by endpoint and as either static or dynamic. match tries the
 * exact-path index before walking the dynamic routes, and build starts from the endpoint index.
 * The indexes hold plain pointers into routes_, which owns the routes. There is no locking, so add
 * must not run while another thread matches or builds.
 */
#include "framework/http/routing.hpp"

#include <algorithm>
#include <stdexcept>

#include "framework/text/utf8.hpp"

namespace qn::http {

PageGroup& PageGroup::route(std::string rule, std::string function, std::vector<std::string> methods, Handler h) {
  routes_.push_back(RouteDef{std::move(rule), std::move(function), std::move(methods), std::move(h)});
  return *this;
}

// Tests each bit in table order: GET | POST is 3, which gives "GET" then "POST". HEAD has no bit
// of its own; Router::add supplies it.
std::vector<std::string> method_names(Methods m) {
  std::vector<std::string> out;
  static constexpr std::pair<Methods, const char*> kNames[] = {
      {GET, "GET"}, {POST, "POST"}, {PUT, "PUT"}, {PATCH, "PATCH"}, {DELETE, "DELETE"}};
  for (const auto& [bit, name] : kNames)
    if (m & bit) out.emplace_back(name);
  return out;
}

PageGroup& PageGroup::routes(std::vector<RouteSpec> table) {
  for (auto& spec : table) {
    Handler h = std::move(spec.handler);
    if (!spec.options.guards.empty()) {
      // The guards move into the wrapper with the original handler, so they run on each call of
      // the route, in table order. The first one to answer a response ends the call and the
      // handler never runs.
      h = [guards = std::move(spec.options.guards), inner = std::move(h)](Request& req) -> Response {
        for (const auto& guard : guards)
          if (auto refused = guard(req)) return std::move(*refused);
        return inner(req);
      };
    }
    // The exemption and the limits are filed under the bare function name, without the group's
    // name. Both lines copy spec.function, so they must stay ahead of the route() call that moves
    // it away.
    if (spec.options.csrf_exempt) csrf_exempt_.push_back(spec.function);
    if (spec.options.limits) route_limits_.emplace_back(spec.function, std::move(*spec.options.limits));
    route(std::move(spec.rule), std::move(spec.function), method_names(spec.methods), std::move(h));
    // route() has no parameter for the body limit, so it is set on the definition that call has
    // just appended.
    routes_.back().max_body = spec.options.max_body;
  }
  return *this;
}

namespace {

// Drops one leading slash and cuts at the others, keeping empty pieces: "/a/b/" gives "a", "b" and
// "", while "/" gives a single "". That final empty piece is what tells "/a/" from "/a". The views
// point into the argument's text, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

bool all_digits(std::string_view s) {
  // Eighteen digits is the longest run that cannot overflow a signed 64-bit integer, whose maximum
  // has nineteen. A longer number does not match, and neither does a sign.
  if (s.empty() || s.size() > 18) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The rule is parsed and checked in full before anything is stored, so a rejected one leaves the
// router as it was. The group's hooks are kept by pointer, not copied: that vector must outlive
// the router.
void Router::add(std::string rule, std::string endpoint, std::vector<std::string> methods, Handler handler,
                 const std::vector<BeforeHook>* group_hooks, std::size_t max_body) {
  if (rule.empty() || rule.front() != '/') throw std::invalid_argument("a rule begins with '/': " + rule);
  auto r = std::make_unique<Route>();
  // Copied, not moved: the segments below are views into the parameter, and the error messages
  // print it.
  r->rule = rule;
  r->endpoint = endpoint;
  for (auto& m : methods) std::transform(m.begin(), m.end(), m.begin(), ::toupper);
  // Runs after the upper-casing so that "get" counts too. match compares method names exactly, so
  // HEAD has to be in the list to be accepted.
  if (std::find(methods.begin(), methods.end(), "GET") != methods.end() &&
      std::find(methods.begin(), methods.end(), "HEAD") == methods.end())
    methods.push_back("HEAD");
  r->methods = std::move(methods);
  r->handler = std::move(handler);
  r->group_hooks = group_hooks;
  r->max_body = max_body;
  bool dynamic = false;
  auto parts = split_path(rule);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    Route::Segment seg;
    if (!p.empty() && p.front() == '<') {
      if (p.back() != '>') throw std::invalid_argument("malformed parameter in rule " + rule);
      std::string_view inner = p.substr(1, p.size() - 2);
      std::string_view kind = "string";
      // "<int:id>" splits into the kind "int" and the name "id"; without a colon, as in "<id>",
      // the kind remains "string".
      if (auto colon = inner.find(':'); colon != std::string_view::npos) {
        kind = inner.substr(0, colon);
        inner = inner.substr(colon + 1);
      }
      seg.is_param = true;
      seg.text = std::string(inner);
      if (kind == "string") seg.kind = Route::Kind::string;
      else if (kind == "int") seg.kind = Route::Kind::integer;
      else if (kind == "path") seg.kind = Route::Kind::path;
      else throw std::invalid_argument("unknown converter in rule " + rule);
      // A path parameter takes the whole rest of the address, so a segment after it could never be
      // reached.
      if (seg.kind == Route::Kind::path && i + 1 != parts.size())
        throw std::invalid_argument("a path parameter ends the rule: " + rule);
      dynamic = true;
    } else {
      if (p.find('<') != std::string_view::npos) throw std::invalid_argument("parameters take a whole segment: " + rule);
      seg.text = std::string(p);
    }
    r->segments.push_back(std::move(seg));
  }
  r->trailing_slash = rule.size() > 1 && rule.back() == '/';
  r->is_static = !dynamic;
  // One endpoint may have several rules, which build chooses between; only the same rule text
  // repeated under it is refused.
  for (const auto* other : by_endpoint_[endpoint])
    if (other->rule == rule) throw std::invalid_argument("endpoint " + endpoint + " already has the rule " + rule);
  const Route* raw = r.get();
  routes_.push_back(std::move(r));
  by_endpoint_[endpoint].push_back(raw);
  // Several routes may share one path, for instance one for GET and one for POST, hence a list per
  // path.
  if (raw->is_static) static_routes_[raw->rule].push_back(raw);
  else dynamic_routes_.push_back(raw);
}

bool Router::match_route(const Route& r, std::string_view path,
                         std::vector<std::pair<std::string, std::string>>* params) const {
  // Rule and path are split the same way and compared piece by piece. params may be null when only
  // the answer matters; after a false result it can hold values from the segments that did match.
  auto parts = split_path(path);
  const auto& segs = r.segments;
  std::size_t i = 0;
  for (; i < segs.size(); ++i) {
    const auto& s = segs[i];
    if (i >= parts.size()) return false;
    if (!s.is_param) {
      if (parts[i] != s.text) return false;
      continue;
    }
    if (s.kind == Route::Kind::path) {
      // The rest of the path, slashes included.
      const char* begin = parts[i].data();
      // The pieces are views into path, so the text from this piece to the end of path is
      // contiguous: for "/files/a/b.txt" and "/files/<path:p>" it is "a/b.txt".
      std::string_view rest(begin, static_cast<std::size_t>(path.data() + path.size() - begin));
      if (rest.empty() || !text::is_utf8(rest)) return false;
      if (params) params->emplace_back(s.text, std::string(rest));
      return true;
    }
    if (parts[i].empty()) return false;
    if (s.kind == Route::Kind::integer && !all_digits(parts[i])) return false;
    // A parameter is text for the handlers, the database and the log: bytes that are not UTF-8 name no
    // record, so the path matches no route (404), as the query-string readers refuse them.
    if (s.kind == Route::Kind::string && !text::is_utf8(parts[i])) return false;
    if (params) params->emplace_back(s.text, std::string(parts[i]));
  }
  // Pieces left over mean the path is longer than the rule, which is no match.
  return i == parts.size();
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match m;
  // Called for a route whose path already fits. If the method fits too, the route is taken;
  // otherwise its methods join the allowed list without duplicates and the search goes on, since a
  // later route may accept the method.
  auto consider = [&](const Route* r, std::vector<std::pair<std::string, std::string>>&& params) {
    if (std::find(r->methods.begin(), r->methods.end(), method) != r->methods.end()) {
      m.route = r;
      m.params = std::move(params);
      return true;
    }
    for (const auto& x : r->methods)
      if (std::find(m.allowed.begin(), m.allowed.end(), x) == m.allowed.end()) m.allowed.push_back(x);
    return false;
  };
  if (auto it = static_routes_.find(std::string(path)); it != static_routes_.end())
    for (const auto* r : it->second)
      if (consider(r, {})) return m;
  // Dynamic routes are tried in the order they were added and the first fit wins, so a specific
  // rule must be added before a broader one that also matches.
  for (const auto* r : dynamic_routes_) {
    std::vector<std::pair<std::string, std::string>> params;
    if (match_route(*r, path, &params) && consider(r, std::move(params))) return m;
  }
  // Reached only when no route took the request. A path known under other methods is reported as
  // such, ahead of any slash redirect.
  if (!m.allowed.empty()) {
    m.method_not_allowed = true;
    return m;
  }
  // "/patients" for a rule "/patients/": send the browser to the canonical address.
  if (!path.empty() && path.back() != '/') {
    std::string slashed = std::string(path) + "/";
    // The method is not checked here: a slashed rule that exists for another method still gives a
    // redirect.
    bool found = static_routes_.count(slashed) > 0;
    for (const auto* r : dynamic_routes_)
      if (!found && r->trailing_slash && match_route(*r, slashed, nullptr)) found = true;
    if (found) m.redirect_to = std::move(slashed);
  }
  return m;
}

bool Router::has_endpoint(std::string_view endpoint) const { return by_endpoint_.count(std::string(endpoint)) > 0; }

std::string Router::build(std::string_view endpoint, const UrlValues& values) const {
  auto it = by_endpoint_.find(std::string(endpoint));
  if (it == by_endpoint_.end()) throw BuildError("no endpoint named " + std::string(endpoint));
  // With a name given twice, the first value fills the path.
  auto find_value = [&](const std::string& name) -> const std::string* {
    for (const auto& [k, v] : values)
      if (k == name) return &v;
    return nullptr;
  };
  // Takes the first rule, in the order added, whose parameters all have a value. A rule without
  // parameters is always complete, so it hides those added after it under the same endpoint.
  for (const Route* r : it->second) {
    bool complete = true;
    for (const auto& s : r->segments)
      if (s.is_param && !find_value(s.text)) complete = false;
    if (!complete) continue;
    std::string out;
    for (const auto& s : r->segments) {
      out.push_back('/');
      if (!s.is_param) out += s.text;
      else out += url_encode(*find_value(s.text), s.kind == Route::Kind::path ? "/" : "");
    }
    char sep = '?';
    // Values that did not fill a segment become the query string, in the caller's order and with
    // repeats kept: "/patients/<int:id>" with id=7 and tab=notes gives "/patients/7?tab=notes".
    for (const auto& [k, v] : values) {
      bool in_path = std::any_of(r->segments.begin(), r->segments.end(), [&](const Route::Segment& s) { return s.is_param && s.text == k; });
      if (in_path) continue;
      out.push_back(sep);
      sep = '&';
      out += url_encode(k);
      out.push_back('=');
      out += url_encode(v);
    }
    return out;
  }
  throw BuildError("missing parameters to build an address for " + std::string(endpoint));
}

}  // namespace qn::http
