// The login manager: which user a browser is signed in as, kept in the session and, when asked
// at sign-in, in a signed remember-me cookie that signs the browser in again once the session has
// expired. The cookie names a token that the server keeps: ending a user's tokens makes every copy of
// their cookies useless, however long the browser keeps sending them.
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

// Where remember-me tokens live. A cookie signs a browser in only while its token is held here.
class RememberTokens {
 public:
  virtual ~RememberTokens() = default;
  // Records a new token of the user, valid until `expires` (seconds since the epoch); answers its text.
  virtual std::string issue(std::int64_t user_id, std::int64_t expires) = 0;
  // Whether `token` is a token of the user, not ended and still valid at `now`.
  virtual bool holds(std::int64_t user_id, const std::string& token, std::int64_t now) = 0;
  // Ends every token of the user.
  virtual void end_all(std::int64_t user_id) = 0;
};

// Tokens in this process's memory. A restart forgets them, which signs nobody in.
class MemoryRememberTokens final : public RememberTokens {
 public:
  MemoryRememberTokens();
  ~MemoryRememberTokens() override;
  std::string issue(std::int64_t user_id, std::int64_t expires) override;
  bool holds(std::int64_t user_id, const std::string& token, std::int64_t now) override;
  void end_all(std::int64_t user_id) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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
  // The tokens behind remember-me cookies; tokens in memory until the application gives its own.
  void set_remember_tokens(std::shared_ptr<RememberTokens> tokens) { tokens_ = std::move(tokens); }

  void set_user_loader(UserLoader loader) { loader_ = std::move(loader); }
  bool has_user_loader() const { return static_cast<bool>(loader_); }
  std::shared_ptr<AuthUser> load_user(const std::string& user_id) const;

  void on_login(LoginListener l) { on_login_.push_back(std::move(l)); }
  void on_logout(LoginListener l) { on_logout_.push_back(std::move(l)); }

  // Signs the user in on this session. Refused (false) for an inactive user.
  bool login_user(Session& session, const AuthUser& user, bool remember = false);
  // Signs out and ends every remember-me token of the user, in every browser; `had_remember_cookie`
  // asks for the removal of this browser's cookie.
  void logout_user(Session& session, const AuthUser* user, bool had_remember_cookie);

  // The signed-in user of a request: the session's user, else the remember-me cookie's (the
  // session is then marked signed in again, not fresh). Null for a visitor.
  std::shared_ptr<AuthUser> user_for(Session& session, const std::string* remember_cookie) const;

  // What the response must do with the remember-me cookie after the request, if anything:
  // the value to set, or an empty text to remove it. Consumes the session's instruction.
  std::optional<std::string> remember_cookie_update(Session& session) const;

  // A cookie value for a new token of the user. Throws what the token store throws.
  std::string remember_cookie_value(std::int64_t user_id);
  // The user of a cookie that is genuine, not expired and whose token is still held.
  std::optional<std::string> user_id_from_remember_cookie(const std::string& value) const;

  static constexpr const char* kUserIdKey = "_user_id";
  static constexpr const char* kFreshKey = "_fresh";
  static constexpr const char* kRememberKey = "_remember";
  // The cookie value made at sign-in, kept until the response sets it.
  static constexpr const char* kRememberCookieKey = "_remember_cookie";

 private:
  Signer signer_;
  RememberSettings remember_;
  Clock clock_;
  std::shared_ptr<RememberTokens> tokens_;
  UserLoader loader_;
  std::vector<LoginListener> on_login_;
  std::vector<LoginListener> on_logout_;
};

}  // namespace qn::session
