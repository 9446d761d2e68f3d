// CSRF protection: a secret kept in the session and, in each form, a token that signs it with a
// time stamp. Every POST, PUT, PATCH and DELETE must carry a valid token unless its endpoint or
// page group is exempt.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework/session/signer.hpp"

namespace qn::session {

class Session;

// A refused request: answered with status 400 and this French text; nothing runs after it.
struct CsrfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct CsrfSettings {
  bool enabled = true;
  std::optional<std::int64_t> time_limit = 3600;  // none: tokens never expire
  bool ssl_strict = true;                         // over HTTPS the Referer must name this host
  std::string field_name = "csrf_token";
  std::vector<std::string> header_names{"X-CSRFToken", "X-CSRF-Token"};
  std::vector<std::string> methods{"POST", "PUT", "PATCH", "DELETE"};
};

// What the check needs of a request, gathered by the HTTP layer.
struct CsrfRequest {
  std::string method;
  std::string endpoint;  // "group.function"
  bool https = false;
  std::string host;                     // Host header, port included
  std::optional<std::string> referrer;  // Referer header
  std::optional<std::string> token;     // form field or header
};

class Csrf {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch

  Csrf(const std::string& secret_key, CsrfSettings settings, Clock clock = {});

  const CsrfSettings& settings() const { return settings_; }

  // A fresh token for this session; creates the session's secret on first use.
  std::string generate(Session& session) const;

  // Checks a token against the session; throws CsrfError with the French reason.
  void validate_token(const Session& session, const std::optional<std::string>& token) const;

  // The whole check of a request: method, exemptions, token, then the referrer over HTTPS.
  void protect(const Session& session, const CsrfRequest& request) const;

  void exempt_endpoint(std::string endpoint) { exempt_endpoints_.insert(std::move(endpoint)); }
  void exempt_group(std::string group) { exempt_groups_.insert(std::move(group)); }
  bool is_exempt(const std::string& endpoint) const;
  bool checks_method(const std::string& method) const;

  static constexpr const char* kSessionKey = "csrf_token";

 private:
  Signer signer_;
  CsrfSettings settings_;
  Clock clock_;
  std::set<std::string> exempt_endpoints_;
  std::set<std::string> exempt_groups_;
};

// Whether two absolute addresses share scheme, host and port.
bool same_origin(const std::string& a, const std::string& b);

}  // namespace qn::session
