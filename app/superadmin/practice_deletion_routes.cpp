// The deletion of a practice with all its data, confirmed by typing the practice's name again.
#include "app/base/actor.hpp"
#include "app/models/cabinet.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/practice_deletion.hpp"

namespace qn::superadmin {

namespace {

using http::Response;

// Answers a redirect to the practice list in every outcome; a refusal or a failure is flashed there.
Response delete_cabinet(AdminPage& page) {
  const auto cabinet = models::Cabinet::find(page.db(), page.req.param_int("id"));
  if (!cabinet) throw http::HttpError(404);
  check_deletable(cabinet->nom, cabinet->id, page.cabinet_id(), page.req.form().get("confirmation_nom"));
  const DeletionSummary done = delete_cabinet_audited(page.db(), cabinet->id, cabinet->nom, page.actor());
  clear_practice_leftovers(*page.deps.storage, *page.deps.redis, cabinet->id);
  page.flash("Cabinet \"" + cabinet->nom + "\" supprimé avec succès!", "success");
  return page.back("Données supprimées: " + std::to_string(done.users) + " utilisateurs, " +
                       std::to_string(done.patients) + " patients, " + std::to_string(done.bilans) + " bilans, " +
                       std::to_string(done.seances) + " séances, " + std::to_string(done.actes) + " actes",
                   "info", "superadmin.cabinets_list");
}

}  // namespace

void practice_deletion_routes(AdminGroup& group, const web::Checks& access) {
  group.routes({
      {.rule = "/cabinets/<int:id>/delete", .function = "delete_cabinet", .methods = http::POST,
       .handler = delete_cabinet, .checks = access,
       .texts = {.failure = "Erreur lors de la suppression: la suppression a échoué, aucune donnée n'a été supprimée."},
       .policy = web::Policy::redirect("superadmin.cabinets_list"), .retry = web::retried("cabinet_delete")},
  });
}

}  // namespace qn::superadmin
