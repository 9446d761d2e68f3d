// The Pro Santé Connect client: the OpenID Connect authorization code flow through which a practitioner
// obtains the access token their MSSanté account logs in with (XOAUTH2). The provider is reached through
// net::perform (certificates verified, no redirect followed); its discovery document is cached for an
// hour per service, that is per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/base/actor.hpp"
#include "framework/sql/value.hpp"

namespace qn::http {
class Request;
}
namespace qn::session {
class Session;
}
namespace qn::sql {
class Session;
}
namespace qn::crypto {
class SettingsCipher;
}
namespace qn::models {
struct MSSanteSettings;
}

namespace qn::main {

struct PscOptions {
  std::string base_url = "https://auth.esw.esante.gouv.fr";  // PSC_BASE_URL
  std::string public_base_url = "http://localhost:5000";     // PUBLIC_BASE_URL
  std::optional<std::string> ca_file;                        // PSC_CA_FILE (testing mode only)
};

// The endpoints of the discovery document; `issuer` may be empty when a document names none.
struct OidcConfig {
  std::string issuer, authorization_endpoint, token_endpoint, userinfo_endpoint, end_session_endpoint;
};

struct PscTokens {
  std::string access_token, refresh_token, id_token;
  std::optional<std::int64_t> expires_in;
};
struct PscTokenResult {
  bool success = false;
  PscTokens tokens;  // empty unless success
  std::string message;
};
struct PscUserInfo {
  std::string email, preferred_username;
};
struct PscUserInfoResult {
  bool success = false;
  PscUserInfo claims;
  std::string message;
};

// What the ID token check compares; `now` in seconds since the epoch.
struct IdTokenExpectations {
  std::string issuer;  // empty: not compared
  std::string client_id;
  std::string nonce;
  std::int64_t now = 0;
};
// Empty when the token passes, else what is wrong with it (for the log). The signature is not checked:
// the token came straight from the token endpoint over a verified TLS connection, which OpenID Connect
// accepts in its place.
std::string id_token_problem(const std::string& id_token, const IdTokenExpectations& expected);

class PSCOAuthService {
 public:
  static constexpr const char* kStateKey = "psc_oauth_state";
  static constexpr const char* kNonceKey = "psc_oauth_nonce";

  using Clock = std::function<std::chrono::system_clock::time_point()>;
  explicit PSCOAuthService(PscOptions options, Clock clock = {});

  // The cached document while its hour runs, else a fresh one; on a failure the built-in endpoints (whose
  // issuer is the realm's address), the cache left as it was.
  OidcConfig get_oidc_config();
  // The callback's absolute address: on the request's scheme and host, or on PUBLIC_BASE_URL without one.
  std::string get_redirect_uri(const http::Request* req) const;
  // (address, state); stores a fresh state and nonce in the session, replacing earlier ones.
  std::pair<std::string, std::string> get_authorization_url(const models::MSSanteSettings& account,
                                                            session::Session& session, const std::string& redirect_uri);
  // Checks the state, exchanges the code and checks the ID token; on success the session's state and
  // nonce go.
  PscTokenResult exchange_code_for_tokens(const std::string& code, const std::string& state,
                                          const models::MSSanteSettings& account, session::Session& session,
                                          const std::string& redirect_uri, const crypto::SettingsCipher& cipher);
  // Stores nothing.
  PscTokenResult refresh_access_token(const models::MSSanteSettings& account, const crypto::SettingsCipher& cipher);
  PscUserInfoResult get_user_info(const std::string& access_token);
  // Now plus max(0, expires_in - 60) seconds: the token counts as expired a minute early.
  sql::Timestamp calculate_token_expiry(std::int64_t expires_in) const;

  // The callback's storing step on the actor's account: mode "oauth2", the tokens and their expiry, the
  // userinfo address when the provider gives one, the default relay when none is set, STARTTLS and active.
  // Commits, then writes the audit row `psc_oauth_success`. Answers the stored address.
  std::string store_sign_in(sql::Session& s, const crypto::SettingsCipher& cipher, const services::Actor& actor,
                            models::MSSanteSettings& account, const PscTokens& tokens, const std::string& default_host);

 private:
  OidcConfig builtin_config() const;
  std::chrono::system_clock::time_point now() const;

  PscOptions options_;
  Clock clock_;
  std::mutex cache_mutex_;
  std::optional<OidcConfig> cached_;
  std::chrono::system_clock::time_point cached_until_{};
};

}  // namespace qn::main
