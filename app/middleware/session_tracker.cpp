#include "app/middleware/session_tracker.hpp"

#include <nlohmann/json.hpp>

#include "app/redis_api/redis_api.hpp"
#include "app/app.hpp"
#include "app/auth_user.hpp"
#include "app/services/user_session_service.hpp"
#include "app/utils/access.hpp"
#include "framework/http/request.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"

namespace qn::middleware {

namespace {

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
  app.web->add_before_request(http::hook_order::session_tracker, [weak](http::Request& req) -> std::optional<http::Response> {
    if (is_untracked_path(req.path) || !session::login_manager(req)) return std::nullopt;
    auto sessions = weak.lock();
    if (!sessions) return std::nullopt;
    try {
      track(req, *sessions);
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur lors du suivi de session: {}", e.what());
    }
    return std::nullopt;
  });
  QN_LOG_INFO("Middleware de suivi des sessions initialisé");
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
