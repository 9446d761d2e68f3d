// The practice's columns: their list, creation and edit forms, deletion (refused while tasks are in the
// column) and the reorder the list's drag and drop posts.
#include <nlohmann/json.hpp>

#include "app/models/tache.hpp"
#include "app/taches/board_queries.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/forms.hpp"
#include "app/taches/group.hpp"
#include "app/web/submit.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"

namespace qn::taches {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// Opening this list can write: for a practice without active columns, BoardService::columns adds
// the default ones before answering, so a GET under the "read" right may commit.
Response colonnes(TachePage& page) {
  auto& s = page.db();
  const auto cabinet = page.cabinet_id();
  return page.render("taches/colonnes_manager.html",
                     {{"title", "Gestion des Colonnes"},
                      {"colonnes", columns_json(s, BoardService::columns(s, cabinet), cabinet)}});
}

// Creation and edit both start here, so they share the same fields, rules and binding. A fresh
// form is built on each call because it holds one request's values.
forms::Form bound_column_form() {
  auto form = colonne_form();
  column_binding().attach(form);
  return form;
}

// The first lambda shows the form, the second saves it. Both capture `form` by reference, so the
// page shows whatever the form holds by then. A name already used leaves create_column as a
// UserError that nothing here catches.
Response create_colonne(TachePage& page) {
  auto form = bound_column_form();
  return web::submit(
      page, form,
      [&] { return page.render("taches/colonne_form.html", {{"title", "Créer une Colonne"}, {"form", form.to_json()}}); },
      [&] {
        BoardService::create_column(page.db(), column_binding().read(form), page.actor());
        return page.back("Colonne créée avec succès.", "success", "taches.colonnes");
      });
}

Response edit_colonne(TachePage& page) {
  const auto& colonne = page.record<models::TacheColonne>();
  auto form = bound_column_form();
  // The stored values go in before web::submit, since the lambda that shows the page reads them
  // from `form`.
  column_binding().fill(form, column_shown(colonne));
  return web::submit(
      page, form,
      [&] {
        // The title and `colonne` use the stored record, not the form, so the heading keeps the
        // current name even while the form holds a new one.
        return page.render("taches/colonne_form.html", {{"title", "Modifier: " + colonne.nom},
                                                        {"form", form.to_json()},
                                                        {"colonne", {{"id", colonne.id}, {"nom", colonne.nom}}}});
      },
      [&] {
        BoardService::update_column(page.db(), colonne.id, column_binding().read(form), page.actor());
        return page.back("Colonne mise à jour avec succès.", "success", "taches.colonnes");
      });
}

// A refusal (tasks still in it) or a failure is answered by the row's policy (script_or_page).
Response delete_colonne(TachePage& page) {
  // The name comes back from the service because both messages are built after the deletion.
  const auto nom = BoardService::delete_column(page.db(), page.record<models::TacheColonne>().id, page.actor());
  if (json_request(page))
    return Response::json(Json{{"success", true}, {"message", "Colonne \"" + nom + "\" supprimée avec succès"}});
  return page.back("Colonne \"" + nom + "\" supprimée avec succès.", "success", "taches.colonnes");
}

Response reorder_colonnes(TachePage& page) {
  // Each pair is a column id and its new place. Ids outside the practice are skipped by the
  // service, so the success answer does not prove that every posted id was moved.
  const auto orders = read_orders(page.req.json_if_any(), "colonne_orders");
  BoardService::reorder_columns(page.db(), orders, page.actor());
  return Response::json(Json{{"success", true}, {"message", "Ordre des colonnes mis à jour avec succès"}});
}

}  // namespace

void column_routes(TacheGroup& group, const web::Guard& guard) {
  // edit_colonne and delete_colonne take their column from page.record, so their routes must keep
  // `+ colonne`; the list, creation and reorder routes name no column and go without it.
  const auto colonne = guard.record<models::TacheColonne>("colonne_id", {{}, {}, {}, {}, 404});
  // The policies follow the answers: reorder speaks only JSON and takes script_policy, while
  // delete serves scripts and pages alike and takes script_or_page with the list as its page.
  group.routes({
      {"/colonnes", "colonnes", http::GET, colonnes, taches_right(guard, "read")},
      {"/colonnes/create", "create_colonne", http::GET | http::POST, create_colonne, taches_right(guard, "create"),
       {.failure = "Erreur lors de la création: la colonne n'a pas été enregistrée.",
        .prefix = "Erreur lors de la création: ", .log = "Erreur création colonne: "}},
      {"/colonnes/reorder", "reorder_colonnes", http::POST, reorder_colonnes, taches_right(guard, "update"),
       {.failure = "Erreur: l'ordre des colonnes n'a pas été enregistré."}, script_policy()},
      {"/colonnes/<int:colonne_id>/edit", "edit_colonne", http::GET | http::POST, edit_colonne,
       taches_right(guard, "update") + colonne,
       {.failure = "Erreur lors de la mise à jour: la colonne n'a pas été enregistrée.",
        .prefix = "Erreur lors de la mise à jour: ", .log = "Erreur mise à jour colonne: "}},
      {"/colonnes/<int:colonne_id>/delete", "delete_colonne", http::POST | http::DELETE, delete_colonne,
       taches_right(guard, "delete") + colonne,
       {.failure = "Erreur lors de la suppression: la colonne n'a pas été supprimée.",
        .log = "Erreur suppression colonne: "},
       script_or_page("taches.colonnes")},
  });
}

}  // namespace qn::taches
