/*
 * Carries a Pro Santé Connect sign-in from the browser address to the tokens kept on an MSSanté
 * account. get_authorization_url leaves a state and a nonce in the user's session,
 * exchange_code_for_tokens needs that same session and redirect address when the code comes back,
 * and store_sign_in then saves what it returned. Every call to the provider takes its endpoints
 * from get_oidc_config and goes out through psc_call. Failed provider calls come back as results
 * with success false and a message, while store_sign_in lets database errors through to its
 * caller. The discovery cache is the state shared between calls, and a mutex guards it.
 */
#include "app/main/psc_oauth_service.hpp"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/mssante.hpp"
#include "app/services/audit_service.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/log/logging.hpp"
#include "framework/net/http_client.hpp"
#include "framework/session/session.hpp"
#include "framework/session/signer.hpp"
#include "framework/sql/database.hpp"

namespace qn::main {

namespace {

using PscJson = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kRealmPath = "/auth/realms/esante-wallet";
// Forms the end of the redirect address. OAuth providers compare that address with the one
// registered for the client, so a change here also needs a change of the registration.
constexpr const char* kCallbackPath = "/parametres/mssante/oauth/callback";
constexpr auto kDiscoveryLifetime = std::chrono::hours(1);

// "a=1&b=x+y": form encoding, a space written as "+" (url_encode leaves no "+" of its own).
std::string psc_form(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [name, value] : fields) {
    if (!out.empty()) out += '&';
    std::string encoded = http::url_encode(value);
    // "openid profile email" is first encoded as "openid%20profile%20email" and ends as
    // "openid+profile+email". The search resumes just after the "+" it wrote. A literal "%20" in a
    // value was already encoded as "%2520", which does not match.
    for (auto pos = encoded.find("%20"); pos != std::string::npos; pos = encoded.find("%20", pos + 1))
      encoded.replace(pos, 3, "+");
    out += http::url_encode(name) + '=' + encoded;
  }
  return out;
}

std::string trim_slash(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Applies the same limits to each provider call and leaves the HTTP status for the caller to
// judge.
net::HttpResponse psc_call(const PscOptions& options, std::string method, std::string url,
                           std::vector<std::pair<std::string, std::string>> headers, std::string body,
                           std::chrono::seconds timeout) {
  net::HttpCall call;
  call.request.method = std::move(method);
  call.request.url = std::move(url);
  call.request.headers = std::move(headers);
  call.request.body = std::move(body);
  // Connecting gets at most 10 seconds even when the call may last longer: a 30 s token call has
  // 10 s to connect and 30 s in total. The explicit milliseconds type lets std::min compare the
  // two durations.
  call.limits.connect_timeout = std::min<std::chrono::milliseconds>(timeout, 10s);
  call.limits.read_timeout = timeout;
  call.limits.total_timeout = timeout;
  // Caps the answer at 1 MiB, so a provider's reply cannot grow in memory without bound.
  call.limits.max_body_bytes = 1024 * 1024;
  call.ca_file = options.ca_file;
  return net::perform(call);
}

// A JSON object from the provider; throws with a short text otherwise.
PscJson psc_json_object(const std::string& body) {
  PscJson out;
  if (http::parse_json_text(body, out) != http::JsonText::ok || !out.is_object())
    throw std::runtime_error("réponse JSON invalide");
  return out;
}

// A missing key, a null and a value of another type all read as an empty string. Callers therefore
// test for emptiness only, and a badly typed field raises no exception.
std::string json_text(const PscJson& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The provider's error text of a refused call: its description, else its code, else `fallback`.
std::string psc_error_text(const std::string& body, const char* fallback) {
  // Starts from an empty object so that an empty, non-JSON or non-object body ends at the fallback
  // instead of throwing. A body of {"error":"invalid_grant"} gives "invalid_grant".
  PscJson answer = PscJson::object();
  if (!body.empty()) {
    PscJson parsed;
    if (http::parse_json_text(body, parsed) == http::JsonText::ok && parsed.is_object()) answer = std::move(parsed);
  }
  if (auto d = json_text(answer, "error_description"); !d.empty()) return d;
  if (auto e = json_text(answer, "error"); !e.empty()) return e;
  return fallback;
}

// No field is required here; absent tokens stay empty and the callers decide what that means. A
// lifetime sent as the text "3600" is not an integer and counts as not given.
PscTokens psc_tokens(const PscJson& answer) {
  PscTokens t{json_text(answer, "access_token"), json_text(answer, "refresh_token"), json_text(answer, "id_token"),
              std::nullopt};
  if (const auto it = answer.find("expires_in"); it != answer.end() && it->is_number_integer())
    t.expires_in = it->get<std::int64_t>();
  return t;
}

// An account without a client secret yields an empty string, so the form still carries the
// client_secret field, with no value.
std::string client_secret_of(const models::MSSanteSettings& account, const crypto::SettingsCipher& cipher) {
  return account.decrypt_psc_client_secret(cipher).value_or("");
}

}  // namespace

std::string id_token_problem(const std::string& id_token, const IdTokenExpectations& expected) {
  if (id_token.empty()) return "jeton d'identité absent";
  const auto first = id_token.find('.');
  // A signed token has exactly three parts separated by two dots. For "a.b.c" the dots are at 1
  // and 3, so the payload is the one character from position 2. "a.b" and "a.b.c.d" are both
  // refused.
  const auto second = first == std::string::npos ? first : id_token.find('.', first + 1);
  if (second == std::string::npos || id_token.find('.', second + 1) != std::string::npos)
    return "jeton d'identité mal formé";
  std::string payload_text;
  PscJson claims;
  if (!crypto::jwt::base64url_decode(std::string_view(id_token).substr(first + 1, second - first - 1), payload_text) ||
      http::parse_json_text(payload_text, claims) != http::JsonText::ok || !claims.is_object())
    return "jeton d'identité illisible";
  if (!expected.issuer.empty() && json_text(claims, "iss") != expected.issuer) return "émetteur inattendu";
  // The standard allows "aud" to be one string or an array. In an array one matching entry is
  // enough, and entries that are not strings are skipped.
  bool audience = false;
  if (const auto aud = claims.find("aud"); aud != claims.end()) {
    if (aud->is_string()) audience = aud->get<std::string>() == expected.client_id;
    else if (aud->is_array())
      audience = std::any_of(aud->begin(), aud->end(),
                             [&](const PscJson& a) { return a.is_string() && a.get<std::string>() == expected.client_id; });
  }
  // The empty client id is refused explicitly; otherwise an account without one would accept a
  // token whose audience is an empty string.
  if (!audience || expected.client_id.empty()) return "audience inattendue";
  // There is no tolerance for clock differences: with now at 1000, an expiry of 1000 is refused
  // and 1001 passes. Decimal values are accepted, hence the comparison as double.
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number() || exp->get<double>() <= static_cast<double>(expected.now))
    return "jeton d'identité expiré";
  // A missing nonce claim reads as empty, so without the first test a session that holds no nonce
  // would match a token that carries none.
  if (expected.nonce.empty() || json_text(claims, "nonce") != expected.nonce) return "nonce inattendu";
  return {};
}

PSCOAuthService::PSCOAuthService(PscOptions options, Clock clock)
    : options_(std::move(options)), clock_(std::move(clock)) {
  options_.base_url = trim_slash(options_.base_url);
  options_.public_base_url = trim_slash(options_.public_base_url);
}

std::chrono::system_clock::time_point PSCOAuthService::now() const {
  // Calling an empty std::function throws, so the system clock stands in when no clock was given.
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

// Since the issuer is filled in as well, the ID token check still compares it when these endpoints
// replace the discovery document.
OidcConfig PSCOAuthService::builtin_config() const {
  const std::string realm = options_.base_url + kRealmPath;
  return {realm, realm + "/protocol/openid-connect/auth", realm + "/protocol/openid-connect/token",
          realm + "/protocol/openid-connect/userinfo", realm + "/protocol/openid-connect/logout"};
}

OidcConfig PSCOAuthService::get_oidc_config() {
  // Read before the request, so the cached hour runs from the moment of asking, not from the
  // arrival of the answer.
  const auto started = now();
  {
    // The lock covers only the look at the cache and the copy, never the network call. Threads
    // that find it expired together may each fetch the document, and the last one to finish sets
    // the cache.
    std::lock_guard lock(cache_mutex_);
    if (cached_ && started < cached_until_) return *cached_;
  }
  try {
    const auto answer = psc_call(options_, "GET",
                                 options_.base_url + kRealmPath + "/.well-known/wallet-openid-configuration", {}, {}, 10s);
    if (answer.head.status >= 400) throw std::runtime_error("statut " + std::to_string(answer.head.status));
    const PscJson doc = psc_json_object(answer.body);
    OidcConfig config{json_text(doc, "issuer"), json_text(doc, "authorization_endpoint"),
                      json_text(doc, "token_endpoint"), json_text(doc, "userinfo_endpoint"),
                      json_text(doc, "end_session_endpoint")};
    // A document without the endpoints the flow calls is no better than none.
    if (config.authorization_endpoint.empty() || config.token_endpoint.empty() || config.userinfo_endpoint.empty())
      throw std::runtime_error("points d'accès absents du document");
    {
      std::lock_guard lock(cache_mutex_);
      cached_ = config;
      cached_until_ = started + kDiscoveryLifetime;
    }
    QN_LOG_INFO("Configuration OIDC Pro Santé Connect récupérée");
    return config;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de la récupération de la config OIDC: {}", e.what());
    // The fallback is not cached, so the next call asks the provider again. An expired document is
    // not reused either.
    return builtin_config();
  }
}

std::string PSCOAuthService::get_redirect_uri(const http::Request* req) const {
  // The authorization request and the code exchange must name the same address, as OAuth requires,
  // so both steps should obtain it in the same way.
  if (req) return req->scheme + "://" + req->host() + kCallbackPath;
  return options_.public_base_url + kCallbackPath;
}

std::pair<std::string, std::string> PSCOAuthService::get_authorization_url(const models::MSSanteSettings& account,
                                                                           session::Session& session,
                                                                           const std::string& redirect_uri) {
  const OidcConfig config = get_oidc_config();
  std::string state = session::random_token(32);
  const std::string nonce = session::random_token(32);
  // A second start overwrites these values, so a callback from an earlier tab then fails the state
  // comparison.
  session.set(kStateKey, state);
  session.set(kNonceKey, nonce);
  const std::string query = psc_form({{"response_type", "code"},
                                      {"client_id", account.psc_client_id.value_or("")},
                                      {"redirect_uri", redirect_uri},
                                      {"scope", "openid profile email"},
                                      {"state", state},
                                      {"nonce", nonce},
                                      {"acr_values", "eidas1"}});
  // Logs only the first eight characters of the state, enough to follow a sign-in without writing
  // the whole value.
  QN_LOG_INFO("URL d'autorisation PSC générée (state: {}...)", state.substr(0, 8));
  return {config.authorization_endpoint + "?" + query, std::move(state)};
}

PscTokenResult PSCOAuthService::exchange_code_for_tokens(const std::string& code, const std::string& state,
                                                         const models::MSSanteSettings& account,
                                                         session::Session& session, const std::string& redirect_uri,
                                                         const crypto::SettingsCipher& cipher) {
  const std::string stored_state = session.get_string(kStateKey);
  // The emptiness test matters: without it, a callback with an empty state would match a session
  // in which no sign-in was started.
  if (stored_state.empty() || stored_state != state) {
    QN_LOG_WARNING("State OAuth invalide ou manquant");
    return {false, {}, "State invalide - possible attaque CSRF"};
  }
  try {
    const OidcConfig config = get_oidc_config();
    const std::string client_id = account.psc_client_id.value_or("");
    const auto answer = psc_call(options_, "POST", config.token_endpoint,
                                 {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 psc_form({{"grant_type", "authorization_code"},
                                           {"code", code},
                                           {"redirect_uri", redirect_uri},
                                           {"client_id", client_id},
                                           {"client_secret", client_secret_of(account, cipher)}}),
                                 30s);
    if (answer.head.status != 200) {
      const std::string text = psc_error_text(answer.body, "Erreur inconnue");
      QN_LOG_ERROR("Erreur token PSC: {} - {}", answer.head.status, text);
      return {false, {}, "Erreur PSC: " + text};
    }
    PscTokens tokens = psc_tokens(psc_json_object(answer.body));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    // The issuer comes from the same configuration as the token endpoint just called. The first
    // three members are all strings, so swapping them would still compile.
    const std::string problem =
        id_token_problem(tokens.id_token, {config.issuer, client_id, session.get_string(kNonceKey), seconds});
    if (!problem.empty()) {
      QN_LOG_WARNING("Jeton d'identité PSC refusé: {}", problem);
      // The precise reason goes to the log only; the caller gets a general text and none of the
      // tokens.
      return {false, {}, "Jeton d'identité invalide"};
    }
    QN_LOG_INFO("Tokens PSC obtenus avec succès");
    // Once both values are gone, a repeat of the same callback finds no stored state and is
    // refused before any network call.
    session.pop(kStateKey);
    session.pop(kNonceKey);
    return {true, std::move(tokens), "Authentification réussie"};
  } catch (const std::exception& e) {
    // Also reached when the token reply is not a JSON object, so the "Erreur réseau" message can
    // cover an unreadable answer too.
    QN_LOG_ERROR("Erreur réseau lors de l'échange de tokens: {}", e.what());
    return {false, {}, std::string("Erreur réseau: ") + e.what()};
  }
}

PscTokenResult PSCOAuthService::refresh_access_token(const models::MSSanteSettings& account,
                                                     const crypto::SettingsCipher& cipher) {
  const std::string refresh = account.decrypt_refresh_token(cipher).value_or("");
  // Answers before any network call when the account holds no refresh token.
  if (refresh.empty()) return {false, {}, "Pas de refresh token disponible"};
  try {
    const OidcConfig config = get_oidc_config();
    const auto answer = psc_call(options_, "POST", config.token_endpoint,
                                 {{"Content-Type", "application/x-www-form-urlencoded"}},
                                 psc_form({{"grant_type", "refresh_token"},
                                           {"refresh_token", refresh},
                                           {"client_id", account.psc_client_id.value_or("")},
                                           {"client_secret", client_secret_of(account, cipher)}}),
                                 30s);
    if (answer.head.status != 200) {
      const std::string text = psc_error_text(answer.body, "Token expiré");
      QN_LOG_WARNING("Erreur refresh token PSC: {}", text);
      return {false, {}, "Refresh échoué: " + text};
    }
    // A provider may answer a refresh without a new refresh token, in which case that field is
    // empty in the result; the caller has to allow for it when saving.
    PscTokens tokens = psc_tokens(psc_json_object(answer.body));
    QN_LOG_INFO("Token PSC rafraîchi avec succès");
    return {true, std::move(tokens), "Token rafraîchi"};
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur réseau lors du refresh: {}", e.what());
    return {false, {}, std::string("Erreur réseau: ") + e.what()};
  }
}

PscUserInfoResult PSCOAuthService::get_user_info(const std::string& access_token) {
  try {
    const OidcConfig config = get_oidc_config();
    const auto answer =
        psc_call(options_, "GET", config.userinfo_endpoint, {{"Authorization", "Bearer " + access_token}}, {}, 10s);
    if (answer.head.status != 200) return {false, {}, "Impossible de récupérer les infos utilisateur"};
    const PscJson claims = psc_json_object(answer.body);
    // Either claim may be empty even though the result is a success, so callers test the email
    // before using it.
    PscUserInfo info{json_text(claims, "email"), json_text(claims, "preferred_username")};
    QN_LOG_INFO("Infos utilisateur PSC récupérées: {}",
                info.preferred_username.empty() ? std::string("N/A") : info.preferred_username);
    return {true, std::move(info), "OK"};
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de la récupération des infos utilisateur: {}", e.what());
    return {false, {}, std::string("Erreur réseau: ") + e.what()};
  }
}

sql::Timestamp PSCOAuthService::calculate_token_expiry(std::int64_t expires_in) const {
  // A lifetime of 300 seconds gives now plus 240, and one of 30 gives now itself, never a moment
  // in the past. The floor drops fractions of a second.
  return std::chrono::floor<std::chrono::seconds>(now()) + std::chrono::seconds(std::max<std::int64_t>(0, expires_in - 60));
}

std::string PSCOAuthService::store_sign_in(sql::Session& s, const crypto::SettingsCipher& cipher, const services::Actor& actor,
                                           models::MSSanteSettings& account, const PscTokens& tokens,
                                           const std::string& default_host) {
  account.user_id = actor.user_id;
  account.auth_mode = "oauth2";
  // Without a stated lifetime one hour is assumed, so the stored expiry is 59 minutes ahead.
  account.set_tokens(cipher, tokens.access_token, tokens.refresh_token,
                     calculate_token_expiry(tokens.expires_in.value_or(3600)));
  if (!tokens.access_token.empty()) {
    // A failed userinfo call or an empty email does not stop the sign-in; the account keeps the
    // address it already had.
    const auto info = get_user_info(tokens.access_token);
    if (info.success && !info.claims.email.empty()) account.smtp_user = info.claims.email;
  }
  // Only an empty host or a port of zero or less is replaced, so a relay configured earlier
  // survives a new sign-in.
  if (account.smtp_host.empty()) account.smtp_host = default_host;
  if (account.smtp_port <= 0) account.smtp_port = models::MSSanteSettings::kDefaultPort;
  account.use_starttls = true;
  account.is_active = true;
  // An exception from the save or the commit leaves the method before the audit row, so no success
  // is recorded for a sign-in that was not stored.
  account.save(s, cipher);
  s.commit();
  services::audit::log_action(s, actor.user_id, "psc_oauth_success",
                    {.details = "Authentification Pro Santé Connect réussie - Email: " +
                                (account.smtp_user.empty() ? std::string("N/A") : account.smtp_user)},
                    actor.ctx);
  return account.smtp_user;
}

}  // namespace qn::main
