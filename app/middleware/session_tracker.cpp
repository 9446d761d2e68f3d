#include "app/middleware/session_tracker.hpp"

#include <nlohmann/json.hpp>

#include "app/redis_api/redis_api.hpp"
#include "app/app.hpp"
#include "app/auth_user.hpp"
#include "app/page_shell.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/user_session_service.hpp"
#include "app/utils/access.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"

namespace qn::middleware {

namespace {

// What ends a signed-in browser's session at its next request: the back office switched its user or
// its practice off. The practice's flag comes with the page shell's values, which every write to the
// practice drops; the user's with the user, whose cached copy every write to the users moves on.
struct SwitchOff {
  std::weak_ptr<sql::Database> db;
  std::weak_ptr<services::RedisService> redis;
  std::weak_ptr<services::UserSessionService> sessions;
  std::weak_ptr<services::KeyManager> keys;
  std::weak_ptr<services::EncryptionService> files;
};

const char* switched_off(http::Request& req, const models::User& user, const SwitchOff& off) {
  if (!user.is_active) return kUserSwitchedOff;
  if (user.is_super_admin() || user.cabinet_id <= 0) return nullptr;
  auto db = off.db.lock();
  if (!db) return nullptr;
  auto redis = off.redis.lock();
  const auto& values = page_shell::for_request(req, *db, redis.get(), user.cabinet_id);
  return page_shell::practice_active(values) ? nullptr : kPracticeSwitchedOff;
}

// A digest of the stored password hash: it changes with every new password.
std::string password_stamp(const models::User& user) {
  return crypto::hex_lower(crypto::sha256(crypto::to_bytes(user.password_hash))).substr(0, 32);
}

// Whether the browser signed in under a password the user no longer has. A sign-in of before the stamps
// (or by the remember-me cookie, whose tokens a new password ends) takes the current one.
bool stale_password(http::Request& req, const models::User& user) {
  session::Session& web_session = session::session(req);
  const std::string held = web_session.get_string(kPasswordStamp);
  const std::string stamp = password_stamp(user);
  if (held.empty()) {
    web_session.set(kPasswordStamp, stamp);
    return false;
  }
  return held != stamp;
}

// Signs the browser out as the sign-out page does (key store, tracked session, audit row), then sends it
// to the sign-in page with the reason; a script gets the 401 answer of a signed-out request. The user's
// keys stay when other browsers of the user remain signed in (`drop_keys` false).
http::Response end_switched_off(http::Request& req, const models::User& user, const char* reason, const SwitchOff& off,
                                bool drop_keys = true) {
  const std::int64_t user_id = user.id;
  try {
    if (drop_keys) {
      if (auto keys = off.keys.lock()) keys->cleanup_user_logout(user_id);
      if (auto files = off.files.lock()) files->cleanup_user_encryption(user_id);
    }
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors du nettoyage du chiffrement pour l'utilisateur {}: {}", user_id, e.what());
  }
  if (auto sessions = off.sessions.lock()) invalidate_current_session(req, *sessions);
  try {
    if (auto db = off.db.lock()) {
      auto s = db->session();
      services::audit::log_action(s, user_id, "logout", {.details = std::string("Session fermée : ") + reason},
                                  access::request_context(req));
    }
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur journal de fin de session: {}", e.what());
  }
  session::logout_user(req);
  session::flash(req, reason, "error");
  if (req.app && req.wants_json()) return req.app->error_response(req, 401);
  return http::Response::redirect(req.app ? req.app->url_for("auth.login") : std::string("/auth/login"));
}

void track(http::Request& req, services::UserSessionService& sessions) {
  const auto* user = access::current_or_null(req);
  if (!user) return;
  session::Session& web_session = session::session(req);
  const std::string session_id = web_session.get_string(kUserSessionId);
  if (session_id.empty()) {
    const auto ctx = access::request_context(req);
    auto row = sessions.create_session(user->user, ctx.ip_address.value_or("0.0.0.0"), ctx.user_agent.value_or(""));
    web_session.set(kUserSessionId, row.id);
    return;
  }
  if (!req.context.get<SessionRenewed>()) sessions.renew_record(session_id);
  try {
    const auto now = sessions.now();
    const auto last = sql::parse_timestamp(web_session.get_string(kLastDbSessionSync));
    if (!last || now - *last >= std::chrono::seconds(sessions.settings().db_sync_interval)) {
      sessions.update_db_session(session_id);
      web_session.set(kLastDbSessionSync, sql::format_iso(now));
    }
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Erreur lors de la synchronisation DB de session: {}", e.what());
    web_session.pop(kLastDbSessionSync);
  }
}

}  // namespace

bool is_untracked_path(std::string_view path) {
  for (std::string_view prefix : {"/static/", "/favicon", "/api/notifications"})
    if (path.starts_with(prefix)) return true;
  return redis_api::skips_tracked_session_renewal(path);
}

void init_session_tracker(App& app) {
  std::weak_ptr<services::UserSessionService> weak = app.user_sessions;
  const SwitchOff off{app.db, app.redis, app.user_sessions, app.key_manager, app.file_cipher};
  app.web->add_before_request(http::hook_order::session_tracker, [weak, off](http::Request& req) -> std::optional<http::Response> {
    if (req.path.starts_with("/static/") || !session::login_manager(req)) return std::nullopt;
    // Every signed-in request, the untracked ones too: a page left open keeps polling.
    if (const auto* user = access::current_or_null(req)) {
      const char* reason = nullptr;
      try {
        reason = switched_off(req, user->user, off);
      } catch (const std::exception& e) {
        // The practice's flag unread: the request goes on, the next one asks again.
        QN_LOG_ERROR("Erreur lecture de l'état du cabinet: {}", e.what());
      }
      if (reason) return end_switched_off(req, user->user, reason, off);
      // The password that let this browser in is gone: whoever set the new one (an administrator, the
      // user elsewhere) dropped what the old one opened.
      if (stale_password(req, user->user)) return end_switched_off(req, user->user, kPasswordChanged, off, false);
    }
    if (is_untracked_path(req.path)) return std::nullopt;
    auto sessions = weak.lock();
    if (!sessions) return std::nullopt;
    try {
      track(req, *sessions);
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur lors du suivi de session: {}", e.what());
    }
    return std::nullopt;
  });
  // A sign-in records what it knew of the password.
  app.login_manager->on_login([](session::Session& web_session, const session::AuthUser& signed_in) {
    if (const auto* user = dynamic_cast<const AuthenticatedUser*>(&signed_in))
      web_session.set(kPasswordStamp, password_stamp(user->user));
  });
  QN_LOG_INFO("Middleware de suivi des sessions initialisé");
}

void keep_signed_in(http::Request& req, const models::User& user) {
  session::session(req).set(kPasswordStamp, password_stamp(user));
}

bool invalidate_current_session(http::Request& req, services::UserSessionService& sessions) {
  try {
    if (!access::current_or_null(req)) return false;
    session::Session& web_session = session::session(req);
    const std::string session_id = web_session.get_string(kUserSessionId);
    if (session_id.empty()) return false;
    const bool ended = sessions.end_session(session_id);
    web_session.pop(kUserSessionId);
    if (ended) QN_LOG_INFO("Session {} invalidée", session_id);
    return ended;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de l'invalidation de session: {}", e.what());
    return false;
  }
}

}  // namespace qn::middleware
