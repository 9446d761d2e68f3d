/*
 * Connects sessions, CSRF checks and sign-in to the web application's request hooks, and gives
 * handlers functions that work on the current request. A before-request hook attaches the managers
 * and opens the session, another checks the CSRF token, and an after-request hook writes the
 * session and cookies out. Between them, the session, the user and the flashed messages are cached
 * in one RequestState per request, so repeated calls share the same objects. The functions that
 * need a manager throw when that first hook has not run for the request.
 */
#include "framework/session/web.hpp"
#include "framework/session/loaded_user.hpp"

#include "framework/http/errors.hpp"
#include "framework/http/web_app.hpp"
#include "framework/session/csrf.hpp"
#include "framework/session/session.hpp"

namespace qn::session {

namespace {

// The application's managers, shared by the hooks and reachable from a request.
struct Managers {
  std::shared_ptr<SessionManager> sessions;
  std::shared_ptr<Csrf> csrf;
  std::shared_ptr<LoginManager> login;
};

// One registry entry per application; the pipeline stores a pointer in each request.
struct RequestState {
  std::shared_ptr<Managers> managers;
  std::optional<Session> session;
  // Tells a visitor who was looked up and not found from a user not looked up yet; the pointer
  // below is null in both cases.
  bool user_loaded = false;
  std::shared_ptr<AuthUser> user;
  std::optional<std::vector<FlashMessage>> flashes;
};

RequestState& state(http::Request& req) { return req.context.get_or_emplace<RequestState>(); }

Managers& managers(http::Request& req) {
  auto& st = state(req);
  if (!st.managers) throw std::logic_error("sessions are not installed on this application");
  return *st.managers;
}

http::Cookie cookie(const std::string& name, std::string value, bool secure, bool http_only,
                    const std::string& same_site) {
  http::Cookie c;
  c.name = name;
  c.value = std::move(value);
  c.secure = secure;
  c.http_only = http_only;
  c.same_site = same_site;
  return c;
}

}  // namespace

void install_web_sessions(http::WebApp& app, std::shared_ptr<SessionManager> sessions, std::shared_ptr<Csrf> csrf,
                          std::shared_ptr<LoginManager> login_manager) {
  // Each hook captures this pointer by value, and each request state holds a copy, so the managers
  // live as long as any of them.
  auto m = std::make_shared<Managers>(Managers{std::move(sessions), std::move(csrf), std::move(login_manager)});

  app.add_before_request(http::hook_order::session_open, [m](http::Request& req) -> std::optional<http::Response> {
    auto& st = state(req);
    st.managers = m;
    if (!st.session) st.session = m->sessions->open(req.cookie(m->sessions->settings().cookie_name));
    return std::nullopt;
  });

  app.add_before_request(http::hook_order::csrf, [m](http::Request& req) -> std::optional<http::Response> {
    if (!m->csrf) return std::nullopt;
    CsrfRequest c;
    c.method = req.method;
    c.endpoint = req.endpoint;
    c.https = req.is_secure();
    c.host = req.host();
    if (const auto* ref = req.header("Referer")) c.referrer = *ref;
    const auto& field = m->csrf->settings().field_name;
    // A form field that is present wins even when its value is empty; the headers are tried, in
    // their configured order, only when the field is absent.
    if (const auto* v = req.form().find(field)) {
      c.token = *v;
    } else {
      for (const auto& h : m->csrf->settings().header_names) {
        if (const auto* v2 = req.header(h)) {
          c.token = *v2;
          break;
        }
      }
    }
    try {
      m->csrf->protect(session(req), c);
    } catch (const CsrfError& e) {
      throw http::HttpError(400, e.what(), std::string("CSRF refused: ") + e.what());
    }
    return std::nullopt;
  });

  app.add_after_request(http::hook_order::session_save, [m](http::Request& req, http::Response& res) {
    auto* st = req.context.get<RequestState>();
    // A request that ended before its session was opened has nothing to save.
    if (!st || !st->session) return;
    Session& s = *st->session;
    const auto& rs = m->login->remember_settings();
    // This must run before the session is saved: it takes the cookie instruction out of the
    // session, and saving first would store the instruction and repeat it on the next request.
    if (auto remember = m->login->remember_cookie_update(s)) {
      if (remember->empty()) {
        res.delete_cookie(rs.cookie_name);
      } else {
        auto c = cookie(rs.cookie_name, *remember, rs.cookie_secure, rs.cookie_httponly, rs.cookie_samesite);
        c.max_age = static_cast<long>(rs.duration_seconds);
        res.set_cookie(c);
      }
    }
    const auto& ss = m->sessions->settings();
    if (auto out = m->sessions->save(s)) {
      if (out->action == SessionCookie::Action::remove) {
        res.delete_cookie(ss.cookie_name, ss.cookie_path);
      } else {
        auto c = cookie(ss.cookie_name, out->value, ss.cookie_secure, ss.cookie_httponly, ss.cookie_samesite);
        c.path = ss.cookie_path;
        if (ss.permanent) c.max_age = static_cast<long>(ss.lifetime_seconds);
        res.set_cookie(c);
      }
      // A page that set a cookie tied to one browser must not be kept by shared caches.
      res.headers.add("Vary", "Cookie");
    }
  });
}

// The reference points into the request's own state, so changes made through it are what the
// after-request hook saves. Opening on demand also serves callers that run before the opening
// hook, provided the managers are attached.
Session& session(http::Request& req) {
  auto& st = state(req);
  if (!st.session) st.session = managers(req).sessions->open(req.cookie(managers(req).sessions->settings().cookie_name));
  return *st.session;
}

LoginManager* login_manager(http::Request& req) {
  auto& st = state(req);
  return st.managers ? st.managers->login.get() : nullptr;
}

Csrf* csrf_protection(http::Request& req) {
  auto& st = state(req);
  return st.managers ? st.managers->csrf.get() : nullptr;
}

std::shared_ptr<AuthUser> current_user(http::Request& req) {
  auto& st = state(req);
  if (!st.user_loaded) {
    auto& m = managers(req);
    auto& lm = *m.login;
    Session& s = session(req);
    // Read before user_for, which marks the session signed in when it accepts the remember-me
    // cookie. Afterwards a returning user and one just signed in by cookie would look alike, and
    // the new identifier below would be skipped.
    const bool signed_in = !s.get_string(LoginManager::kUserIdKey).empty();
    st.user = lm.user_for(s, req.cookie(lm.remember_settings().cookie_name));
    // Signing in again from the remember-me cookie is a sign-in: it gets a new identifier, so that
    // an identifier planted in the browser beforehand never becomes a signed-in session.
    if (st.user && !signed_in) s.regenerate(m.sessions->new_sid());
    // Set last, so that a lookup that throws is tried again on the next call.
    st.user_loaded = true;
  }
  return st.user;
}

std::shared_ptr<AuthUser> loaded_user(const http::Request& req) {
  const auto* st = req.context.get<RequestState>();
  // Never starts a lookup: null means either a visitor or that current_user has not run yet.
  return st && st->user_loaded ? st->user : nullptr;
}

bool login_user(http::Request& req, std::shared_ptr<AuthUser> user, bool remember) {
  if (!user) return false;
  auto& m = managers(req);
  Session& s = session(req);
  // Checked before the identifier changes, so refusing an inactive user leaves the session as it
  // was.
  if (!user->auth_active()) return false;
  s.regenerate(m.sessions->new_sid());
  if (!m.login->login_user(s, *user, remember)) return false;
  auto& st = state(req);
  // The user is cached here so that current_user answers with them for the rest of this request
  // without calling the loader.
  st.user = std::move(user);
  st.user_loaded = true;
  return true;
}

void renew_session_id(http::Request& req) { session(req).regenerate(managers(req).sessions->new_sid()); }

void logout_user(http::Request& req) {
  auto& m = managers(req);
  // The user is resolved before anything is removed, since logout_user needs them to end their
  // tokens. This also covers a browser signed in only by its remember-me cookie. The local pointer
  // keeps the user alive during the call.
  auto user = current_user(req);
  m.login->logout_user(session(req), user.get(), req.cookie(m.login->remember_settings().cookie_name) != nullptr);
  auto& st = state(req);
  st.user.reset();
  // Marking the empty result as loaded makes later current_user calls answer null instead of
  // reading the request's cookie again.
  st.user_loaded = true;
}

void flash(http::Request& req, std::string message, std::string category) {
  // The Session argument selects the overload that works on a session, not this function again.
  session::flash(session(req), std::move(message), std::move(category));
}

std::vector<FlashMessage> get_flashed_messages(http::Request& req, const std::vector<std::string>& categories) {
  auto& st = state(req);
  // The messages are taken from the session once and kept whole, so a call for one category does
  // not lose the others for a later call. A message flashed after the first call is not in this
  // request's list.
  if (!st.flashes) st.flashes = take_flashes(session(req));
  return filter_flashes(*st.flashes, categories);
}

std::string csrf_token(http::Request& req) { return managers(req).csrf->generate(session(req)); }

http::Response unauthorized(http::Request& req) {
  // A script calling a JSON endpoint gets the JSON failure, not a login page to follow.
  if (req.app && req.wants_json()) return req.app->error_response(req, 401);
  auto& lm = *managers(req).login;
  flash(req, lm.login_message, lm.login_message_category);
  std::string target;
  // Without a registered login page there is nowhere to redirect, so the answer is a plain 401.
  // Otherwise the requested path travels along as the next parameter.
  if (req.app && req.app->router().has_endpoint(lm.login_view)) {
    target = req.app->url_for(lm.login_view, {{"next", req.full_path()}});
  } else {
    throw http::HttpError(401);
  }
  return http::Response::redirect(std::move(target));
}

http::BeforeHook login_required() {
  return [](http::Request& req) -> std::optional<http::Response> {
    // OPTIONS passes without a user because browsers send CORS preflight requests without cookies.
    // An empty result lets the request continue to its handler.
    if (req.method == "OPTIONS" || current_user(req)) return std::nullopt;
    return unauthorized(req);
  };
}

// Guards a single handler by wrapping it, under the same rule as the hook form; the handler does
// not run for a refused visitor.
http::Handler login_required(http::Handler handler) {
  return [handler = std::move(handler)](http::Request& req) -> http::Response {
    if (req.method != "OPTIONS" && !current_user(req)) return unauthorized(req);
    return handler(req);
  };
}

}  // namespace qn::session
