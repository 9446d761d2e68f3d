// The practice's columns: their list, creation and edit forms, deletion (refused while tasks are in the
// column) and the reorder the list's drag and drop posts.
#include <nlohmann/json.hpp>

#include "app/models/tache.hpp"
#include "app/taches/board_queries.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/forms.hpp"
#include "app/taches/group.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"

namespace qn::taches {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

Response colonnes(TachePage& page) {
  auto& s = page.db();
  const auto cabinet = page.cabinet_id();
  return page.render("taches/colonnes_manager.html",
                     {{"title", "Gestion des Colonnes"},
                      {"colonnes", columns_json(s, BoardService::columns(s, cabinet), cabinet)}});
}

ColumnInput column_input(const forms::Form& form) {
  return {form.value("nom"), form.value("couleur"), static_cast<int>(form.integer("ordre").value_or(0))};
}

Response create_colonne(TachePage& page) {
  auto form = colonne_form();
  if (forms::validate_on_submit(form, page.req) &&
      form_saved(page, [&] { BoardService::create_column(page.db(), column_input(form), page.actor()); },
                 "Erreur lors de la création", "la colonne n'a pas été enregistrée."))
    return page.back("Colonne créée avec succès.", "success", "taches.colonnes");
  return page.render("taches/colonne_form.html", {{"title", "Créer une Colonne"}, {"form", form.to_json()}});
}

Response edit_colonne(TachePage& page) {
  const auto& colonne = page.record<models::TacheColonne>();
  auto form = colonne_form();
  form.fill("nom", colonne.nom);
  form.fill("couleur", colonne.couleur.value_or("#3B82F6"));
  form.fill("ordre", std::to_string(colonne.ordre));
  if (forms::validate_on_submit(form, page.req) &&
      form_saved(page, [&] { BoardService::update_column(page.db(), colonne.id, column_input(form), page.actor()); },
                 "Erreur lors de la mise à jour", "la colonne n'a pas été enregistrée."))
    return page.back("Colonne mise à jour avec succès.", "success", "taches.colonnes");
  return page.render("taches/colonne_form.html", {{"title", "Modifier: " + colonne.nom},
                                                  {"form", form.to_json()},
                                                  {"colonne", {{"id", colonne.id}, {"nom", colonne.nom}}}});
}

Response delete_colonne(TachePage& page) {
  const auto id = page.record<models::TacheColonne>().id;
  const bool json = json_request(page);
  std::string nom;
  try {
    nom = BoardService::delete_column(page.db(), id, page.actor());
  } catch (const http::UserError& e) {
    if (e.status == 404) throw;
    web::rollback_quietly(page.req);
    if (json) return Response::json(Json{{"success", false}, {"message", e.message}});
    return page.back(e.message, "error", "taches.colonnes");
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception& e) {
    web::rollback_quietly(page.req);
    QN_LOG_ERROR("Erreur suppression colonne {}: {}", id, e.what());
    const std::string text = "Erreur lors de la suppression: la colonne n'a pas été supprimée.";
    if (json) return Response::json(Json{{"success", false}, {"message", text}});
    return page.back(text, "error", "taches.colonnes");
  }
  if (json) return Response::json(Json{{"success", true}, {"message", "Colonne \"" + nom + "\" supprimée avec succès"}});
  return page.back("Colonne \"" + nom + "\" supprimée avec succès.", "success", "taches.colonnes");
}

Response reorder_colonnes(TachePage& page) {
  const auto orders = read_orders(page.req.json_if_any(), "colonne_orders");
  BoardService::reorder_columns(page.db(), orders, page.actor());
  return Response::json(Json{{"success", true}, {"message", "Ordre des colonnes mis à jour avec succès"}});
}

}  // namespace

void column_routes(TacheGroup& group, const web::Guard& guard) {
  const auto colonne = guard.record<models::TacheColonne>("colonne_id", {{}, {}, {}, {}, 404});
  group.routes({
      {"/colonnes", "colonnes", http::GET, colonnes, taches_right(guard, "read")},
      {"/colonnes/create", "create_colonne", http::GET | http::POST, create_colonne, taches_right(guard, "create")},
      {"/colonnes/reorder", "reorder_colonnes", http::POST, reorder_colonnes, taches_right(guard, "update"),
       {.failure = "Erreur: l'ordre des colonnes n'a pas été enregistré."}, script_policy()},
      {"/colonnes/<int:colonne_id>/edit", "edit_colonne", http::GET | http::POST, edit_colonne,
       taches_right(guard, "update") + colonne},
      {"/colonnes/<int:colonne_id>/delete", "delete_colonne", http::POST | http::DELETE, delete_colonne,
       taches_right(guard, "delete") + colonne},
  });
}

}  // namespace qn::taches
