// The practice's labels: their list, creation and edit forms, deletion (refused while tasks carry the
// label) and the reorder the script may post (labels are listed by name: it changes no label).
#include <nlohmann/json.hpp>

#include "app/models/tache.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/forms.hpp"
#include "app/taches/group.hpp"
#include "app/services/audit_service.hpp"
#include "app/web/submit.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/user_error.hpp"

namespace qn::taches {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::TacheEtiquette;

// The colour reaches the page only if it passes `is_colour`; a null or malformed one becomes the
// grey "#6B7280", so the template can use the value as it comes. A missing description stays in
// the object as JSON null: a label with neither colour nor description gives "couleur": "#6B7280"
// and "description": null.
Json label_json(const TacheEtiquette& e) {
  return Json{{"id", e.id},
              {"nom", e.nom},
              {"couleur", e.couleur && models::taches::is_colour(*e.couleur) ? *e.couleur : "#6B7280"},
              {"description", e.description ? Json(*e.description) : Json(nullptr)}};
}

Response etiquettes(TachePage& page) {
  Json list = Json::array();
  for (const auto& e : TacheEtiquette::of_cabinet(page.db(), page.cabinet_id())) list.push_back(label_json(e));
  return page.render("taches/etiquettes_manager.html", {{"title", "Gestion des Étiquettes"}, {"etiquettes", list}});
}

// Creation and edit both build their form here, so the two pages hold the posted fields to the
// same column lengths. `attach` has to run before the form is handed to `web::submit`.
forms::Form bound_label_form() {
  auto form = etiquette_form();
  label_binding().attach(form);
  return form;
}

Response create_etiquette(TachePage& page) {
  auto form = bound_label_form();
  // `web::submit` takes two callbacks: the first draws the form page, the second saves and
  // redirects. Both capture `form` by reference, so `to_json()` and `read()` see the form as it
  // stands when they are called, not as it was built.
  return web::submit(
      page, form,
      [&] {
        return page.render("taches/etiquette_form.html", {{"title", "Créer une Étiquette"}, {"form", form.to_json()}});
      },
      [&] {
        BoardService::create_label(page.db(), label_binding().read(form), page.actor());
        return page.back("Étiquette créée avec succès.", "success", "taches.etiquettes");
      });
}

Response edit_etiquette(TachePage& page) {
  // The record comes from the `etiquette_id` check in this route's row; a row without that check
  // could not use this handler.
  const auto& etiquette = page.record<TacheEtiquette>();
  auto form = bound_label_form();
  // The stored values go in before `web::submit` runs, so that the page first opens with the
  // label's current content.
  label_binding().fill(form, label_shown(etiquette));
  return web::submit(
      page, form,
      [&] {
        return page.render("taches/etiquette_form.html", {{"title", "Modifier: " + etiquette.nom},
                                                          {"form", form.to_json()},
                                                          {"etiquette", label_json(etiquette)}});
      },
      [&] {
        // The id is that of the guarded record, so nothing in the posted fields can choose which
        // label is changed.
        BoardService::update_label(page.db(), etiquette.id, label_binding().read(form), page.actor());
        return page.back("Étiquette mise à jour avec succès.", "success", "taches.etiquettes");
      });
}

// A refusal (tasks still in it) or a failure is answered by the row's policy (script_or_page).
Response delete_etiquette(TachePage& page) {
  // `delete_label` hands back the name, which both answers below quote once the label is gone.
  // When it throws instead, neither success message is built.
  const auto nom = BoardService::delete_label(page.db(), page.record<TacheEtiquette>().id, page.actor());
  // The choice rests on the declared body type, not on the HTTP method: a DELETE without a JSON
  // body type is answered by the redirect too.
  if (json_request(page))
    return Response::json(Json{{"success", true}, {"message", "Étiquette \"" + nom + "\" supprimée avec succès"}});
  return page.back("Étiquette \"" + nom + "\" supprimée avec succès.", "success", "taches.etiquettes");
}

Response reorder_etiquettes(TachePage& page) {
  // Called for its checks alone, the pairs being dropped: a body such as {"etiquette_orders":
  // [{"id": 3, "order": 0}]} passes, while an empty list throws here, before the audit row is
  // written.
  read_orders(page.req.json_if_any(), "etiquette_orders");
  const auto actor = page.actor();
  services::audit::log_action(page.db(), actor.user_id, "reorder_etiquettes",
                              {.resource_type = "tache_etiquette", .details = "Réorganisation des étiquettes",
                               .cabinet_id = actor.cabinet_id},
                              actor.ctx);
  return Response::json(Json{{"success", true}, {"message", "Ordre des étiquettes mis à jour avec succès"}});
}

}  // namespace

void label_routes(TacheGroup& group, const web::Guard& guard) {
  // One check shared by the edit and delete rows, whose handlers read the label through
  // `page.record`. In both rows it is added after the `taches` right.
  const auto etiquette = guard.record<TacheEtiquette>("etiquette_id", {{}, {}, {}, {}, 404});
  group.routes({
      {"/etiquettes", "etiquettes", http::GET, etiquettes, taches_right(guard, "read")},
      {"/etiquettes/create", "create_etiquette", http::GET | http::POST, create_etiquette, taches_right(guard, "create"),
       {.failure = "Erreur lors de la création: l'étiquette n'a pas été enregistrée.",
        .prefix = "Erreur lors de la création: ", .log = "Erreur création étiquette: "}},
      {"/etiquettes/reorder", "reorder_etiquettes", http::POST, reorder_etiquettes, taches_right(guard, "update"),
       {.failure = "Erreur: l'ordre des étiquettes n'a pas été enregistré."}, script_policy()},
      {"/etiquettes/<int:etiquette_id>/edit", "edit_etiquette", http::GET | http::POST, edit_etiquette,
       taches_right(guard, "update") + etiquette,
       {.failure = "Erreur lors de la mise à jour: l'étiquette n'a pas été enregistrée.",
        .prefix = "Erreur lors de la mise à jour: ", .log = "Erreur mise à jour étiquette: "}},
      {"/etiquettes/<int:etiquette_id>/delete", "delete_etiquette", http::POST | http::DELETE, delete_etiquette,
       taches_right(guard, "delete") + etiquette,
       {.failure = "Erreur lors de la suppression: l'étiquette n'a pas été supprimée.",
        .log = "Erreur suppression étiquette: "},
       script_or_page("taches.etiquettes")},
  });
}

}  // namespace qn::taches
