/*
 * Keeps the signed-in user in the session and restores it from a remember-me cookie. login_user
 * and logout_user do not touch the cookie themselves: they leave "set" or "clear" in the session,
 * and remember_cookie_update later turns that into a cookie change. user_for goes by the session's
 * id first and by the cookie only without one. A cookie counts when its signature, its expiry and
 * the token store all accept it; the default store lives in memory.
 */
#include "framework/session/login_manager.hpp"
#include "framework/text/number.hpp"

#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include "framework/crypto/crypto.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/session.hpp"

namespace qn::session {

namespace {
std::int64_t login_unix_now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

bool parse_i64(std::string_view s, std::int64_t& out) {
  auto v = text::parse_int64(s);
  if (v) out = *v;
  return v.has_value();
}
// The three fields of a remember-me cookie's signed payload: user, expiry, token.
struct RememberPayload {
  std::int64_t user_id = 0;
  std::int64_t expires = 0;
  std::string token;
};

// Reads "42|1500|ab12" as user 42, expiry 1500 and token "ab12". A missing bar, a field that is
// not a number or an empty token rejects the whole payload.
std::optional<RememberPayload> parse_payload(std::string_view payload) {
  const auto first = payload.find('|');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = payload.find('|', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  RememberPayload out;
  if (!parse_i64(payload.substr(0, first), out.user_id) ||
      !parse_i64(payload.substr(first + 1, second - first - 1), out.expires)) {
    return std::nullopt;
  }
  out.token = std::string(payload.substr(second + 1));
  if (out.token.empty()) return std::nullopt;
  return out;
}

}  // namespace

// The tokens live as long as this object, so a restart of the process ends them. Every access to
// the map holds the mutex.
struct MemoryRememberTokens::State {
  std::mutex mutex;
  std::map<std::int64_t, std::map<std::string, std::int64_t>> expiries;  // user -> token -> expiry
};

MemoryRememberTokens::MemoryRememberTokens() : state_(std::make_unique<State>()) {}
MemoryRememberTokens::~MemoryRememberTokens() = default;

std::string MemoryRememberTokens::issue(std::int64_t user_id, std::int64_t expires) {
  // Hexadecimal digits never contain the "|" that separates the cookie's fields.
  std::string token = crypto::hex_lower(crypto::random_bytes(32));
  std::lock_guard lock(state_->mutex);
  state_->expiries[user_id][token] = expires;
  return token;
}

bool MemoryRememberTokens::holds(std::int64_t user_id, const std::string& token, std::int64_t now) {
  std::lock_guard lock(state_->mutex);
  const auto user = state_->expiries.find(user_id);
  if (user == state_->expiries.end()) return false;
  const auto found = user->second.find(token);
  // The limit is strict: a token expiring at 1500 is held at 1499 and no longer at 1500, as with
  // the expiry inside the cookie.
  return found != user->second.end() && found->second > now;
}

void MemoryRememberTokens::end_all(std::int64_t user_id) {
  std::lock_guard lock(state_->mutex);
  state_->expiries.erase(user_id);
}

LoginManager::LoginManager(const std::string& secret_key, RememberSettings remember, Clock clock)
    : signer_(secret_key, "remember-me"), remember_(std::move(remember)),
      clock_(clock ? std::move(clock) : Clock(login_unix_now)), tokens_(std::make_shared<MemoryRememberTokens>()) {}

std::shared_ptr<AuthUser> LoginManager::load_user(const std::string& user_id) const {
  if (!loader_) return nullptr;
  return loader_(user_id);
}

bool LoginManager::login_user(Session& session, const AuthUser& user, bool remember) {
  // An inactive user is refused before anything is written, so the session stays as it was.
  if (!user.auth_active()) return false;
  session.set(kUserIdKey, std::to_string(user.auth_id()));
  session.set(kFreshKey, true);
  if (remember) {
    // Without a token the browser is signed in all the same, for this session only.
    try {
      // Issuing the token can throw, so the value is stored before the "set" mark; a failure then
      // leaves no mark without its cookie value.
      session.set(kRememberCookieKey, remember_cookie_value(user.auth_id()));
      session.set(kRememberKey, "set");
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Jeton de connexion persistante non créé pour l'utilisateur {}: {}", user.auth_id(), e.what());
    }
  }
  for (const auto& l : on_login_) l(session, user);
  return true;
}

// With a null user the session keys are still cleared, but no tokens are ended and no listener is
// called.
void LoginManager::logout_user(Session& session, const AuthUser* user, bool had_remember_cookie) {
  session.pop(kUserIdKey);
  session.pop(kFreshKey);
  session.pop(kRememberCookieKey);
  if (user) {
    // The browser drops its cookie, but a copy elsewhere would still sign in: every token of the user
    // ends here. A failure leaves this browser signed out all the same.
    try {
      tokens_->end_all(user->auth_id());
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Jetons de connexion persistante non révoqués pour l'utilisateur {}: {}", user->auth_id(),
                   e.what());
    }
  }
  if (had_remember_cookie) {
    session.set(kRememberKey, "clear");
  } else {
    // Without a cookie in the browser there is nothing to clear, but a "set" still pending from a
    // login must go, or the mark would outlive the sign-out.
    session.pop(kRememberKey);
  }
  if (user) {
    for (const auto& l : on_logout_) l(session, *user);
  }
}

std::shared_ptr<AuthUser> LoginManager::user_for(Session& session, const std::string* remember_cookie) const {
  const std::string id = session.get_string(kUserIdKey);
  // An id in the session settles the matter: when its user cannot be loaded the answer is null and
  // the cookie is not tried.
  if (!id.empty()) return load_user(id);
  // A browser that signed out still sends its cookie on this request: it must not sign it in again.
  if (!remember_cookie || session.get_string(kRememberKey) == "clear") return nullptr;
  auto cookie_id = user_id_from_remember_cookie(*remember_cookie);
  if (!cookie_id) return nullptr;
  auto user = load_user(*cookie_id);
  if (!user || !user->auth_active()) return nullptr;
  // The session is written only once the user is loaded and active, so a refused cookie leaves no
  // trace in it.
  session.set(kUserIdKey, *cookie_id);
  // Marks a sign-in that came from the cookie, as opposed to login_user, which sets true.
  session.set(kFreshKey, false);
  return user;
}

// Answers nothing when the cookie is to be left alone, an empty string for "clear", and the new
// value for "set". Both keys are removed on the way, so each change is handed out once.
std::optional<std::string> LoginManager::remember_cookie_update(Session& session) const {
  const std::string op = session.get_string(kRememberKey);
  if (op.empty()) return std::nullopt;
  session.pop(kRememberKey);
  const std::string value = session.get_string(kRememberCookieKey);
  session.pop(kRememberCookieKey);
  if (op == "clear") return std::string();
  if (op == "set" && !value.empty()) return value;
  return std::nullopt;
}

std::string LoginManager::remember_cookie_value(std::int64_t user_id) {
  // The expiry is inside the signed value as well as beside the token: a cookie stops working at its
  // date even if a browser keeps sending it.
  const std::int64_t expires = clock_() + remember_.duration_seconds;
  const std::string token = tokens_->issue(user_id, expires);
  // The field order must match parse_payload: user 42 at time 1000 with a duration of 500 gives
  // "42|1500|" followed by the token.
  return signer_.sign(std::to_string(user_id) + "|" + std::to_string(expires) + "|" + token);
}

std::optional<std::string> LoginManager::user_id_from_remember_cookie(const std::string& value) const {
  // The signature is checked before the fields are parsed, and the expiry before the store is
  // asked, so a forged or outdated cookie never reaches the store.
  auto payload = signer_.unsign(value);
  if (!payload) return std::nullopt;
  const auto fields = parse_payload(*payload);
  if (!fields) return std::nullopt;
  const std::int64_t now = clock_();
  if (fields->expires <= now) return std::nullopt;
  // A store that fails counts as a refusal: the visitor is treated as not signed in and the
  // request goes on.
  try {
    if (!tokens_->holds(fields->user_id, fields->token, now)) return std::nullopt;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Jeton de connexion persistante illisible pour l'utilisateur {}: {}", fields->user_id, e.what());
    return std::nullopt;
  }
  return std::to_string(fields->user_id);
}

}  // namespace qn::session
