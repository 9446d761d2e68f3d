// The `superadmin` page group: the super-administrator's back office, reserved to the role SuperAdmin.
// The server edition only: the desktop edition serves none of its routes.
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/user_session_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/templating.hpp"
#include "config/config.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/deadlock.hpp"

namespace qn::modules {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

constexpr const char* kPracticesWithUserCounts =
    "SELECT c.id, c.nom, c.ville, c.is_active, COUNT(u.id) AS users FROM cabinets c"
    " LEFT JOIN users u ON u.cabinet_id = c.id GROUP BY c.id, c.nom, c.ville, c.is_active ORDER BY c.nom, c.id";

struct SuperadminServices {
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<const tmpl::Environment> pages;
  std::shared_ptr<services::UserSessionService> sessions;
};

// Each view runs as a whole again after a deadlock or lock time-out, timed under its own name.
template <class F>
http::Handler retried(std::string name, F view) {
  return [name = std::move(name), view = std::move(view)](http::Request& req) {
    return sql::deadlock_retry(name, [&] { return sql::deadlock_monitor(name, [&] { return view(req); }); });
  };
}

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Response dashboard(http::Request& req, const SuperadminServices& d) {
  auto s = d.db->session();
  Json practices = Json::array();
  std::int64_t users = 0, active_practices = 0;
  for (const auto& r : s.query(kPracticesWithUserCounts)) {
    const bool active = r.get<bool>("is_active");
    const auto count = r.get<std::int64_t>("users");
    users += count;
    active_practices += active ? 1 : 0;
    practices.push_back({{"id", r.get<std::int64_t>("id")},
                         {"nom", r.get<std::string>("nom")},
                         {"ville", opt_json(r.opt<std::string>("ville"))},
                         {"is_active", active},
                         {"users", count}});
  }
  Json online = Json::array();
  for (const auto& v : d.sessions->get_active_sessions(std::nullopt, 100)) online.push_back(d.sessions->to_dict(v));
  return Response::html(utils::render_page(*d.pages, req, "superadmin/dashboard.html",
                                           {{"title", "Tableau de bord SuperAdmin"},
                                            {"cabinets", practices},
                                            {"stats",
                                             {{"cabinets", practices.size()},
                                              {"cabinets_actifs", active_practices},
                                              {"utilisateurs", users},
                                              {"en_ligne", online.size()}}},
                                            {"sessions", online}}));
}

Response cabinet_users(http::Request& req, const SuperadminServices& d) {
  auto s = d.db->session();
  auto cabinet = models::Cabinet::find(s, req.param_int("id"));
  if (!cabinet) throw http::HttpError(404);
  Json users = Json::array();
  for (const auto& u : models::User::query(s, "u.cabinet_id = :c ORDER BY u.last_name, u.first_name, u.id",
                                           {{"c", cabinet->id}})) {
    users.push_back({{"id", u.id},
                     {"username", u.username},
                     {"email", u.email},
                     {"full_name", u.get_full_name()},
                     {"role", u.role_name},
                     {"is_active", u.is_active},
                     {"last_login", u.last_login ? Json(sql::format_iso(*u.last_login)) : Json(nullptr)}});
  }
  return Response::html(utils::render_page(*d.pages, req, "superadmin/cabinet_users.html",
                                           {{"title", "Utilisateurs du cabinet " + cabinet->nom},
                                            {"cabinet", cabinet->to_dict()},
                                            {"users", users}}));
}

http::PageGroup make_group(const config::Config& cfg, std::shared_ptr<sql::Database> db,
                           std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::UserSessionService> sessions) {
  http::PageGroup group("superadmin", "/superadmin");
  if (cfg.local_runtime) return group;
  const access::Guards guard(db);
  auto d = std::make_shared<const SuperadminServices>(SuperadminServices{db, std::move(pages), std::move(sessions)});
  group.routes({
      {"/dashboard", "dashboard", http::GET,
       retried("superadmin.dashboard", [d](http::Request& req) { return dashboard(req, *d); }),
       guard.role(models::roles::kSuperAdmin)},
      {"/cabinets/<int:id>/users", "cabinet_users", http::GET,
       retried("superadmin.cabinet_users", [d](http::Request& req) { return cabinet_users(req, *d); }),
       guard.role(models::roles::kSuperAdmin)},
  });
  return group;
}

}  // namespace

Module superadmin() {
  return {.name = "superadmin", .group = page_group<&make_group>()};
}

}  // namespace qn::modules
