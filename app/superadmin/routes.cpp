// The `superadmin` page group: the super-administrator's back office, reserved to the role SuperAdmin.
// The server edition only: the desktop edition serves none of its routes.
#include <nlohmann/json.hpp>

#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/superadmin/superadmin_service.hpp"
#include "app/services/user_session_service.hpp"
#include "app/web/page.hpp"
#include "config/config.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/deadlock.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

struct Deps {
  std::shared_ptr<services::UserSessionService> sessions;
};
using AdminPage = web::Page<Deps>;

// A view's reads run as a whole again after a deadlock or lock time-out, timed under the view's name;
// each run starts from a rolled-back session.
template <class F>
auto retried(AdminPage& page, F read) {
  const std::string& name = page.req.endpoint;
  return sql::deadlock_retry(name, [&] {
    page.db().rollback();
    return sql::deadlock_monitor(name, [&] { return read(page.db()); });
  });
}

Response dashboard(AdminPage& page) {
  Json overview = retried(page, [](sql::Session& s) { return superadmin::practices_overview(s); });
  Json online = Json::array();
  for (const auto& v : page.deps.sessions->get_active_sessions(std::nullopt, 100))
    online.push_back(page.deps.sessions->to_dict(v));
  const auto practices = overview["cabinets"].size();
  return page.render("superadmin/dashboard.html", {{"title", "Tableau de bord SuperAdmin"},
                                                   {"cabinets", std::move(overview["cabinets"])},
                                                   {"stats",
                                                    {{"cabinets", practices},
                                                     {"cabinets_actifs", overview["cabinets_actifs"]},
                                                     {"utilisateurs", overview["utilisateurs"]},
                                                     {"en_ligne", online.size()}}},
                                                   {"sessions", online}});
}

Response cabinet_users(AdminPage& page) {
  const std::int64_t id = page.req.param_int("id");
  auto found = retried(page, [id](sql::Session& s) { return superadmin::practice_users(s, id); });
  if (!found) throw http::HttpError(404);
  Json& listed = *found;
  return page.render("superadmin/cabinet_users.html",
                     {{"title", "Utilisateurs du cabinet " + listed["cabinet"]["nom"].get<std::string>()},
                      {"cabinet", std::move(listed["cabinet"])},
                      {"users", std::move(listed["users"])}});
}

}  // namespace

http::PageGroup make_group(const config::Config& cfg, std::shared_ptr<sql::Database> db,
                           std::shared_ptr<const tmpl::Environment> pages, std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::UserSessionService> sessions) {
  web::Group<Deps> group("superadmin", db, pages, Deps{std::move(sessions)}, web::Policy::page());
  if (cfg.local_runtime) return group.build();
  const web::Guard guard(db, redis);
  const auto super_admin = guard.role(models::roles::kSuperAdmin);
  group.routes({
      {"/dashboard", "dashboard", http::GET, dashboard, super_admin},
      {"/cabinets/<int:id>/users", "cabinet_users", http::GET, cabinet_users, super_admin},
  });
  return group.build();
}

}  // namespace qn::superadmin

namespace qn::modules {

Module superadmin() {
  return {.name = "superadmin", .group = page_group<&superadmin::make_group>(), .prefix = "/superadmin"};
}

}  // namespace qn::modules
