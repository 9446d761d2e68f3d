#include "framework/session/login_manager.hpp"
#include "framework/text/number.hpp"

#include <charconv>
#include <chrono>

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
}  // namespace

LoginManager::LoginManager(const std::string& secret_key, RememberSettings remember, Clock clock)
    : signer_(secret_key, "remember-me"), remember_(std::move(remember)),
      clock_(clock ? std::move(clock) : Clock(login_unix_now)) {}

std::shared_ptr<AuthUser> LoginManager::load_user(const std::string& user_id) const {
  if (!loader_) return nullptr;
  return loader_(user_id);
}

bool LoginManager::login_user(Session& session, const AuthUser& user, bool remember) {
  if (!user.auth_active()) return false;
  session.set(kUserIdKey, std::to_string(user.auth_id()));
  session.set(kFreshKey, true);
  if (remember) session.set(kRememberKey, "set");
  for (const auto& l : on_login_) l(session, user);
  return true;
}

void LoginManager::logout_user(Session& session, const AuthUser* user, bool had_remember_cookie) {
  session.pop(kUserIdKey);
  session.pop(kFreshKey);
  if (had_remember_cookie) {
    session.set(kRememberKey, "clear");
  } else {
    session.pop(kRememberKey);
  }
  if (user) {
    for (const auto& l : on_logout_) l(session, *user);
  }
}

std::shared_ptr<AuthUser> LoginManager::user_for(Session& session, const std::string* remember_cookie) const {
  const std::string id = session.get_string(kUserIdKey);
  if (!id.empty()) return load_user(id);
  // A browser that signed out still sends its cookie on this request: it must not sign it in again.
  if (!remember_cookie || session.get_string(kRememberKey) == "clear") return nullptr;
  auto cookie_id = user_id_from_remember_cookie(*remember_cookie);
  if (!cookie_id) return nullptr;
  auto user = load_user(*cookie_id);
  if (!user || !user->auth_active()) return nullptr;
  session.set(kUserIdKey, *cookie_id);
  session.set(kFreshKey, false);
  return user;
}

std::optional<std::string> LoginManager::remember_cookie_update(Session& session) const {
  const std::string op = session.get_string(kRememberKey);
  if (op.empty()) return std::nullopt;
  session.pop(kRememberKey);
  if (op == "clear") return std::string();
  std::int64_t id = 0;
  if (op == "set" && parse_i64(session.get_string(kUserIdKey), id)) return remember_cookie_value(id);
  return std::nullopt;
}

std::string LoginManager::remember_cookie_value(std::int64_t user_id) const {
  // The expiry is inside the signed value: a copied cookie stops working at its date even if a
  // browser keeps sending it.
  return signer_.sign(std::to_string(user_id) + "|" + std::to_string(clock_() + remember_.duration_seconds));
}

std::optional<std::string> LoginManager::user_id_from_remember_cookie(const std::string& value) const {
  auto payload = signer_.unsign(value);
  if (!payload) return std::nullopt;
  const auto bar = payload->find('|');
  if (bar == std::string::npos) return std::nullopt;
  std::int64_t id = 0, expires = 0;
  if (!parse_i64(std::string_view(*payload).substr(0, bar), id) ||
      !parse_i64(std::string_view(*payload).substr(bar + 1), expires)) {
    return std::nullopt;
  }
  if (expires <= clock_()) return std::nullopt;
  return std::to_string(id);
}

}  // namespace qn::session
