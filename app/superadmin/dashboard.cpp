// The back office's dashboard: the installation's figures, every practice's counts and the five
// practices created last; and the per-practice figures the dashboard's charts draw.
#include <nlohmann/json.hpp>

#include "app/superadmin/group.hpp"
#include "app/superadmin/superadmin_service.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

Response dashboard(AdminPage& page) {
  Json values = superadmin::dashboard(page.db());
  values["title"] = "Tableau de bord super-administrateur";
  return page.render("superadmin/dashboard.html", values);
}

// [{nom, users, patients, bilans}...]
Response api_cabinets_stats(AdminPage& page) { return Response::json(superadmin::cabinets_stats(page.db())); }

}  // namespace

void dashboard_routes(AdminGroup& group, const web::Checks& access) {
  group.routes({
      // A failing dashboard has nowhere to send the user: the error page.
      {.rule = "/dashboard", .function = "dashboard", .methods = http::GET, .handler = dashboard, .checks = access,
       .policy = web::Policy::page(), .retry = web::retried("dashboard")},
      {.rule = "/api/cabinets-stats", .function = "api_cabinets_stats", .methods = http::GET,
       .handler = api_cabinets_stats, .checks = access, .policy = json_policy()},
  });
}

}  // namespace qn::superadmin
