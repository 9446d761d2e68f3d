// The login manager: which user a browser is signed in as, kept in the session and, when asked
// at sign-in, in a signed remember-me cookie that signs the browser in again once the session has
// expired.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/session/signer.hpp"

namespace qn::session {

class Session;

// What the login layer needs of a user; the application's user record implements it.
class AuthUser {
 public:
  virtual ~AuthUser() = default;
  virtual std::int64_t auth_id() const = 0;
  virtual bool auth_active() const { return true; }
};

// The user whose identifier is given (the text form of the integer), or null when there is none.
using UserLoader = std::function<std::shared_ptr<AuthUser>(const std::string& user_id)>;
using LoginListener = std::function<void(Session&, const AuthUser&)>;

struct RememberSettings {
  std::string cookie_name = "remember_token";
  std::int64_t duration_seconds = 30LL * 24 * 3600;
  bool cookie_secure = true;
  bool cookie_httponly = true;
  std::string cookie_samesite = "Lax";
};

class LoginManager {
 public:
  using Clock = std::function<std::int64_t()>;  // seconds since the epoch

  LoginManager(const std::string& secret_key, RememberSettings remember, Clock clock = {});

  // Where login_required sends an anonymous visitor, and the message it leaves.
  std::string login_view = "auth.login";
  std::string login_message = "Veuillez vous connecter pour accéder à cette page.";
  std::string login_message_category = "info";

  const RememberSettings& remember_settings() const { return remember_; }

  void set_user_loader(UserLoader loader) { loader_ = std::move(loader); }
  bool has_user_loader() const { return static_cast<bool>(loader_); }
  std::shared_ptr<AuthUser> load_user(const std::string& user_id) const;

  void on_login(LoginListener l) { on_login_.push_back(std::move(l)); }
  void on_logout(LoginListener l) { on_logout_.push_back(std::move(l)); }

  // Signs the user in on this session. Refused (false) for an inactive user.
  bool login_user(Session& session, const AuthUser& user, bool remember = false);
  // Signs out; `had_remember_cookie` asks for the removal of the browser's remember-me cookie.
  void logout_user(Session& session, const AuthUser* user, bool had_remember_cookie);

  // The signed-in user of a request: the session's user, else the remember-me cookie's (the
  // session is then marked signed in again, not fresh). Null for a visitor.
  std::shared_ptr<AuthUser> user_for(Session& session, const std::string* remember_cookie) const;

  // What the response must do with the remember-me cookie after the request, if anything:
  // the value to set, or an empty text to remove it. Consumes the session's instruction.
  std::optional<std::string> remember_cookie_update(Session& session) const;

  std::string remember_cookie_value(std::int64_t user_id) const;
  std::optional<std::string> user_id_from_remember_cookie(const std::string& value) const;

  static constexpr const char* kUserIdKey = "_user_id";
  static constexpr const char* kFreshKey = "_fresh";
  static constexpr const char* kRememberKey = "_remember";

 private:
  Signer signer_;
  RememberSettings remember_;
  Clock clock_;
  UserLoader loader_;
  std::vector<LoginListener> on_login_;
  std::vector<LoginListener> on_logout_;
};

}  // namespace qn::session
