// The `planning` page group and its module entry.
#include "app/module.hpp"
#include "app/planning/group.hpp"
#include "app/services/cached_reads.hpp"
#include "framework/sql/schema.hpp"

namespace qn::planning {

// The record's orthoptiste_id is what counts as the appointment's owner.
std::optional<std::int64_t> rdv_owner(const models::RendezVous& rdv) { return rdv.orthoptiste_id; }

web::Checks rdv_guard(const web::Guard& guard, const std::string& param) {
  return guard.record<models::RendezVous>(param, {"Rendez-vous introuvable", "Rendez-vous introuvable", "Accès refusé", {}, 404},
                                          kRdvSharing);
}

web::Checks planning_right(const web::Guard& guard, const char* action) {
  return guard.permission("planning", action, "Permissions insuffisantes");
}

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::RendezVousService> rendezvous) {
  // Guard and feed watcher take redis here, ahead of the std::move into Deps below, which leaves
  // the local pointer empty.
  const web::Guard guard(db, redis);
  // Writes of the planning's tables from anywhere in the process move the kept feeds' version.
  services::planning_reads::watch(redis);
  PlanningGroup group("planning", db, pages, Deps{std::move(redis), std::move(rendezvous), db}, web::Policy::page());
  // Every registration has to come before build(), which turns the filled group into the result;
  // routes added afterwards would miss it.
  api_routes(group, guard);
  page_routes(group, guard);
  week_routes(group, guard);
  free_slot_routes(group, guard);
  service_routes(group, guard);
  holiday_routes(group, guard);
  search_routes(group, guard);
  return group.build();
}

}  // namespace qn::planning

namespace qn::modules {

Module planning() {
  // The prefix goes before each path of the group: "/recherche" is served as
  // "/planning/recherche". page_address in the search page writes that full path by hand, so a new
  // prefix must be changed there too.
  return {.name = "planning", .group = page_group<&planning::make_group>(), .prefix = "/planning", .tables = models::planning_tables};
}

}  // namespace qn::modules
