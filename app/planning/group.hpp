#pragma once
// The `planning` page group: its services, the record guard of an appointment every route that reaches
// one uses, and the route tables of its areas, each in a file of its own.
#include <memory>

#include "app/models/planning.hpp"
#include "app/web/page.hpp"

namespace qn::sql {
class Database;
}
namespace qn::services {
class RedisService;
class RendezVousService;
}  // namespace qn::services

namespace qn::planning {

struct Deps {
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<services::RendezVousService> rendezvous;
  // For the reads that need no connection (a kept feed): the pool the pages' sessions come from.
  std::shared_ptr<sql::Database> db;
};
using PlanningPage = web::Page<Deps>;
using PlanningGroup = web::Group<Deps>;

// An appointment is open to the users who may see its practitioner's planning.
std::optional<std::int64_t> rdv_owner(const models::RendezVous& rdv);
inline const web::Sharing<models::RendezVous> kRdvSharing{"planning", &rdv_owner};

// The appointment of the path parameter `param`, in the user's practice and open to the user under the
// planning grants; missing, another practice's or unshared, it answers 404 as a missing one, so that an
// identifier tells nothing of other practices' appointments.
web::Checks rdv_guard(const web::Guard& guard, const std::string& param);

// The `planning` right of the route; without it, 403 (no role is exempt: the super-administrator holds
// none), through the route's policy.
web::Checks planning_right(const web::Guard& guard, const char* action);

// The calendar page and the new-appointment page.
void page_routes(PlanningGroup& group, const web::Guard& guard);
// The practice's holidays (list and addition) and its practitioners' absences (list and deletion).
void holiday_routes(PlanningGroup& group, const web::Guard& guard);
// The calendar's JSON API under /api.
void api_routes(PlanningGroup& group, const web::Guard& guard);
// The working-hours and weekly availability pages.
void week_routes(PlanningGroup& group, const web::Guard& guard);
// The free-slot page.
void free_slot_routes(PlanningGroup& group, const web::Guard& guard);
// The services pages.
void service_routes(PlanningGroup& group, const web::Guard& guard);
// The appointment search page.
void search_routes(PlanningGroup& group, const web::Guard& guard);

}  // namespace qn::planning
