// Sessions, CSRF, flash messages and the login manager inside the request pipeline: the hooks,
// and the per-request helpers the page groups call.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/http/routing.hpp"
#include "framework/session/flash.hpp"
#include "framework/session/login_manager.hpp"

namespace qn::http {
class WebApp;
}

namespace qn::session {

class Session;
class SessionManager;
class Csrf;

// Installs the session hooks on the application: the session is opened before the CSRF check
// and saved (with its cookie and the remember-me cookie) after every other after-request hook.
void install_web_sessions(http::WebApp& app, std::shared_ptr<SessionManager> sessions, std::shared_ptr<Csrf> csrf,
                          std::shared_ptr<LoginManager> login_manager);

// The session of the request (opened on first use when the hooks did not run).
Session& session(http::Request& req);

// The signed-in user, or null for a visitor; loaded once per request.
std::shared_ptr<AuthUser> current_user(http::Request& req);
template <class T>
std::shared_ptr<T> current_user_as(http::Request& req) {
  return std::dynamic_pointer_cast<T>(current_user(req));
}

// Signs the user in on this browser: a new session identifier (the old one may have been
// planted), then the login manager's entries. False for an inactive user.
bool login_user(http::Request& req, std::shared_ptr<AuthUser> user, bool remember = false);
// Signs out; the remember-me cookie is dropped as well.
void logout_user(http::Request& req);
// A new identifier for the browser's session, its data kept: for a sign-in that is not the login
// manager's (the patient portal), so that an identifier planted beforehand never becomes a signed-in one.
void renew_session_id(http::Request& req);

void flash(http::Request& req, std::string message, std::string category = "message");
// The pending messages, taken from the session once per request and kept for the rest of it.
std::vector<FlashMessage> get_flashed_messages(http::Request& req, const std::vector<std::string>& categories = {});

// A fresh CSRF token for hand-written forms and page scripts.
std::string csrf_token(http::Request& req);

// The answer to a visitor on a protected page: the login manager's flash message and a redirect
// to its login page with the asked-for path in `next`; for a request that wants JSON, 401 in JSON.
http::Response unauthorized(http::Request& req);
// A before-request hook (for a page group) and a handler wrapper that require a signed-in user.
http::BeforeHook login_required();
http::Handler login_required(http::Handler handler);

// The managers installed on the request's application (null before install_web_sessions).
LoginManager* login_manager(http::Request& req);
Csrf* csrf_protection(http::Request& req);

}  // namespace qn::session
