/*
 * Ties form tokens to a session: generate signs the session's secret together with the time, and
 * validate_token unsigns a submitted token and compares its value with that secret. protect first
 * decides whether a request needs the check, then runs it and adds the Referer test for HTTPS.
 * Refusals leave as CsrfError, and only generate writes to the session.
 */
#include "framework/session/csrf.hpp"

#include <algorithm>
#include <chrono>

#include "framework/session/session.hpp"

namespace qn::session {

namespace {

std::int64_t unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

struct Origin {
  std::string scheme, host;
  int port = 0;
};

std::optional<Origin> parse_origin(const std::string& url) {
  const auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return std::nullopt;
  Origin o;
  o.scheme = url.substr(0, sep);
  std::transform(o.scheme.begin(), o.scheme.end(), o.scheme.begin(), ::tolower);
  std::string authority = url.substr(sep + 3);
  if (auto end = authority.find_first_of("/?#"); end != std::string::npos) authority.resize(end);
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string port;
  // A bracketed IPv6 host contains colons itself, so its port is looked for only after the
  // bracket: "[::1]:8080" gives "[::1]" and 8080.
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    o.host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    o.host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  } else {
    o.host = authority;
  }
  std::transform(o.host.begin(), o.host.end(), o.host.begin(), ::tolower);
  if (o.host.empty()) return std::nullopt;
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
  } else {
    // At most five characters, all digits, reach std::stoi, so it can neither throw nor overflow.
    if (port.size() > 5 || !std::all_of(port.begin(), port.end(), ::isdigit)) return std::nullopt;
    o.port = std::stoi(port);
  }
  return o;
}

}  // namespace

bool same_origin(const std::string& a, const std::string& b) {
  auto oa = parse_origin(a), ob = parse_origin(b);
  return oa && ob && oa->scheme == ob->scheme && oa->host == ob->host && oa->port == ob->port;
}

Csrf::Csrf(const std::string& secret_key, CsrfSettings settings, Clock clock)
    : signer_(secret_key, "csrf-token"), settings_(std::move(settings)), clock_(clock ? std::move(clock) : Clock(unix_now)) {}

std::string Csrf::generate(Session& session) const {
  std::string secret = session.get_string(kSessionKey);
  // An existing secret is kept, so forms opened earlier in the same session stay valid alongside
  // the new one.
  if (secret.empty()) {
    secret = random_token(32);
    session.set(kSessionKey, secret);
  }
  return signer_.sign_timed(secret, clock_());
}

void Csrf::validate_token(const Session& session, const std::optional<std::string>& token) const {
  if (!token || token->empty()) throw CsrfError("Le jeton CSRF est manquant.");
  const std::string secret = session.get_string(kSessionKey);
  if (secret.empty()) throw CsrfError("Le jeton CSRF de la session est manquant.");
  const auto r = signer_.unsign_timed(*token, settings_.time_limit, clock_());
  if (r.status == Signer::Status::expired) throw CsrfError("Le jeton CSRF a expiré.");
  if (r.status != Signer::Status::ok) throw CsrfError("Le jeton CSRF est invalide.");
  // The signature shows only that the token was made with this key; a token generated for another
  // session passes up to here and is refused by this comparison.
  if (!safe_equal(r.value, secret)) throw CsrfError("Les jetons CSRF ne correspondent pas.");
}

bool Csrf::checks_method(const std::string& method) const {
  return std::find(settings_.methods.begin(), settings_.methods.end(), method) != settings_.methods.end();
}

bool Csrf::is_exempt(const std::string& endpoint) const {
  if (exempt_endpoints_.count(endpoint)) return true;
  const auto dot = endpoint.find('.');
  // The group is the part before the first dot: "admin.users.edit" belongs to "admin", and an
  // endpoint without a dot to no group.
  return dot != std::string::npos && exempt_groups_.count(endpoint.substr(0, dot));
}

void Csrf::protect(const Session& session, const CsrfRequest& request) const {
  // No endpoint: no route matched, the request ends in 404 or 405 without running anything.
  if (!settings_.enabled || !checks_method(request.method) || request.endpoint.empty() ||
      is_exempt(request.endpoint)) {
    return;
  }
  validate_token(session, request.token);
  if (request.https && settings_.ssl_strict) {
    if (!request.referrer || request.referrer->empty()) throw CsrfError("L'en-tête Referer est manquant.");
    // The host carries its port, so a page on another port of the same host is refused, as is an
    // http referrer, whose scheme differs.
    if (!same_origin(*request.referrer, "https://" + request.host + "/")) {
      throw CsrfError("Le référent ne correspond pas à l'hôte.");
    }
  }
}

}  // namespace qn::session
