// The connections monitor: the page, and the three JSON calls its script makes (who is online, the
// daily sign-in figures, the clean-up of expired sessions). Every practice is counted.
#include <nlohmann/json.hpp>

#include "app/services/user_session_service.hpp"
#include "app/superadmin/group.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

constexpr int kOnlineLimit = 500;
constexpr int kCleanupLimit = 5000;

Response connexions(AdminPage& page) {
  return page.render("superadmin/connexions.html", {{"title", "Connexions"}});
}

// {success, online_users, count}: the active sessions, latest activity first, users and practices read
// in the same query.
Response api_online_users(AdminPage& page) {
  page.connections().release();  // the service reads on a connection of its own
  auto& sessions = *page.deps.sessions;
  Json users = Json::array();
  for (const auto& view : sessions.get_active_sessions(std::nullopt, kOnlineLimit)) users.push_back(sessions.to_dict(view));
  const auto count = users.size();
  return Response::json(Json{{"success", true}, {"online_users", std::move(users)}, {"count", count}});
}

Json day_list(const std::vector<services::DayCount>& days, const char* key, std::int64_t& total) {
  Json out = Json::array();
  for (const auto& d : days) {
    out.push_back(Json{{"date", d.date}, {key, d.count}});
    total += d.count;
  }
  return out;
}

// {success, stats}: sign-ins, distinct users and failed sign-ins per UTC day, over 7 days and over 1.
Response api_connexion_stats(AdminPage& page) {
  page.connections().release();
  auto& sessions = *page.deps.sessions;
  std::int64_t logins_7d = 0, logins_24h = 0, failed_24h = 0, ignored = 0;
  Json connections_7d = day_list(sessions.get_connection_stats(std::nullopt, 7), "connections", logins_7d);
  Json connections_24h = day_list(sessions.get_connection_stats(std::nullopt, 1), "connections", logins_24h);
  Json unique_7d = day_list(sessions.get_unique_users_stats(std::nullopt, 7), "unique_users", ignored);
  Json failed_7d = day_list(sessions.get_failed_connections_stats(std::nullopt, 7), "failed_connections", ignored);
  Json failed_1d = day_list(sessions.get_failed_connections_stats(std::nullopt, 1), "failed_connections", failed_24h);
  return Response::json(Json{{"success", true},
                             {"stats", Json{{"logins_last_7d", logins_7d},
                                            {"logins_last_24h", logins_24h},
                                            {"failed_logins_last_24h", failed_24h},
                                            {"connections_7d", std::move(connections_7d)},
                                            {"connections_24h", std::move(connections_24h)},
                                            {"unique_users_7d", std::move(unique_7d)},
                                            {"failed_7d", std::move(failed_7d)},
                                            {"failed_24h", std::move(failed_1d)}}}});
}

// {success, message}: the expired sessions closed, at most 5000 a call; a failure answers 500.
Response api_cleanup_sessions(AdminPage& page) {
  page.connections().release();
  const std::int64_t closed = page.deps.sessions->cleanup_expired_sessions_or_raise(kCleanupLimit);
  return Response::json(Json{{"success", true}, {"message", std::to_string(closed) + " sessions expirées nettoyées"}});
}

}  // namespace

void connection_routes(AdminGroup& group, const web::Checks& access) {
  const web::Policy json = web::Policy::json(web::success_error_envelope);
  group.routes({
      {.rule = "/connexions", .function = "connexions", .methods = http::GET, .handler = connexions, .checks = access},
      {.rule = "/connexion", .function = "connexions", .methods = http::GET, .handler = connexions, .checks = access},
      {.rule = "/api/online-users", .function = "api_online_users", .methods = http::GET, .handler = api_online_users,
       .checks = access, .texts = {.failure = "Erreur lors de la lecture des sessions actives."}, .policy = json,
       .retry = web::retried("api_online_users")},
      {.rule = "/api/connexion-stats", .function = "api_connexion_stats", .methods = http::GET,
       .handler = api_connexion_stats, .checks = access,
       .texts = {.failure = "Erreur lors du calcul des statistiques de connexion."}, .policy = json,
       .retry = web::retried("api_connexion_stats")},
      {.rule = "/api/cleanup-sessions", .function = "api_cleanup_sessions", .methods = http::POST,
       .handler = api_cleanup_sessions, .checks = access,
       .texts = {.failure = "Erreur lors du nettoyage des sessions expirées."}, .policy = json,
       .retry = web::retried("cleanup_expired_sessions")},
  });
}

}  // namespace qn::superadmin
