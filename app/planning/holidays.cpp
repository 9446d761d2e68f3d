// The practice's holidays (the list, active or not, latest first, and the addition, one per date) and
// its practitioners' absences (the list and the deletion).
#include <nlohmann/json.hpp>

#include "app/models/planning.hpp"
#include "app/planning/group.hpp"
#include "app/planning/planning_queries.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "framework/http/user_error.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::planning {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

Response jours_feries(PlanningPage& page) {
  Json list = Json::array();
  for (const auto& r : page.db().query("SELECT id, date, nom, is_active FROM jours_feries WHERE cabinet_id = :c "
                                       "ORDER BY date DESC, id DESC",
                                       {{"c", page.cabinet_id()}}))
    list.push_back(Json{{"id", r.get<std::int64_t>("id")},
                        {"date", utils::french_date(r.get<sql::Timestamp>("date"))},
                        {"nom", r.get<std::string>("nom")},
                        {"is_active", r.opt<bool>("is_active").value_or(true)}});
  return page.render("planning/jours_feries.html", {{"title", "Jours fériés"}, {"jours_feries", list}});
}

forms::Form jour_ferie_form() {
  forms::Form f;
  f.add("date", "Date", forms::FieldKind::date, {forms::required("Veuillez indiquer la date")});
  f.add("nom", "Nom du jour férié", forms::FieldKind::text,
        {forms::required("Veuillez indiquer le nom"),
         forms::length(std::nullopt, 100, "Le nom ne peut pas dépasser 100 caractères")});
  f.add("is_active", "Actif", forms::FieldKind::checkbox);
  f.fill("is_active", "y");
  return f;
}

Response nouveau_jour_ferie(PlanningPage& page) {
  forms::Form form = jour_ferie_form();
  if (forms::validate_on_submit(form, page.req)) {
    auto& s = page.db();
    const auto day = *form.datetime("date");
    // The day is compared as its text, as the slot check reads it.
    const std::string day_text = utils::iso_date(std::chrono::floor<std::chrono::days>(day));
    if (s.scalar("SELECT 1 FROM jours_feries WHERE cabinet_id = :c AND date = :d", {{"c", page.cabinet_id()}, {"d", day_text}})) {
      page.flash("Un jour férié existe déjà pour cette date.", "error");
    } else {
      try {
        models::JourFerie j;
        j.cabinet_id = page.cabinet_id();
        j.date = day;
        j.nom = form.value("nom");
        j.is_active = form.checked("is_active");
        j.created_by = page.user().id;
        models::JourFerie::create(s, j);
        s.commit();
        return page.back("Jour férié ajouté avec succès.", "success", "planning.jours_feries");
      } catch (const sql::DatabaseError& e) {
        web::rollback_quietly(page.req);
        QN_LOG_ERROR("Erreur ajout jour férié: {}", e.what());
        page.flash("Erreur lors de l'ajout : le jour férié n'a pas pu être enregistré.", "error");
      }
    }
  }
  return page.render("planning/jour_ferie_form.html",
                     {{"title", "Nouveau jour férié"}, {"form", form.to_json()}, {"action", "Ajouter"}});
}

Response liste_absences(PlanningPage& page) {
  auto& s = page.db();
  const auto shown = calendar_practitioners(s, page.deps.redis.get(), page.viewer(), page.cabinet_id());
  Json list = Json::array();
  for (const auto& r : s.query("SELECT a.id, a.orthoptiste_id, a.date_debut, a.date_fin, a.is_all_day, a.heure_debut, "
                               "a.heure_fin, a.type_absence, a.motif, u.first_name, u.last_name FROM absences a "
                               "JOIN users u ON u.id = a.orthoptiste_id WHERE a.cabinet_id = :c "
                               "ORDER BY a.date_debut DESC, a.id DESC",
                               {{"c", page.cabinet_id()}}))
    list.push_back(Json{{"id", r.get<std::int64_t>("id")},
                        {"orthoptiste_id", r.get<std::int64_t>("orthoptiste_id")},
                        {"orthoptiste", r.get<std::string>("first_name") + " " + r.get<std::string>("last_name")},
                        {"date_debut", utils::french_date(r.get<sql::Timestamp>("date_debut"))},
                        {"date_fin", utils::french_date(r.get<sql::Timestamp>("date_fin"))},
                        {"is_all_day", r.opt<bool>("is_all_day").value_or(true)},
                        {"heure_debut", r.opt<std::string>("heure_debut").value_or("").substr(0, 5)},
                        {"heure_fin", r.opt<std::string>("heure_fin").value_or("").substr(0, 5)},
                        {"type_absence", r.get<std::string>("type_absence")},
                        {"motif", r.get<std::string>("motif")}});
  return page.render("planning/absences_list.html",
                     {{"title", "Absences et congés"},
                      {"absences", list},
                      {"orthoptistes", shown.list},
                      {"selected_orthoptiste_id", shown.narrowed ? Json(page.user().id) : Json(nullptr)},
                      {"is_praticien", shown.narrowed},
                      {"can_delete", page.role_may("planning", "delete")}});
}

Response supprimer_absence(PlanningPage& page) {
  auto& s = page.db();
  const std::string& id_text = page.req.view_args.at("absence_id");
  if (id_text.empty() || id_text.size() > 18) throw http::NotFound("Absence introuvable");
  const std::int64_t id = std::stoll(id_text);
  const auto row = s.query_one("SELECT a.orthoptiste_id, a.date_debut, a.date_fin, u.first_name, u.last_name "
                               "FROM absences a JOIN users u ON u.id = a.orthoptiste_id WHERE a.id = :id AND a.cabinet_id = :c",
                               {{"id", id}, {"c", page.cabinet_id()}});
  if (!row) throw http::NotFound("Absence introuvable");
  const auto orthoptiste_id = row->get<std::int64_t>("orthoptiste_id");
  const std::string name = row->get<std::string>("first_name") + " " + row->get<std::string>("last_name");
  const std::string dates = utils::iso_date(row->get<sql::Timestamp>("date_debut")) + " au " +
                            utils::iso_date(row->get<sql::Timestamp>("date_fin"));
  try {
    s.execute("DELETE FROM absences WHERE id = :id AND cabinet_id = :c", {{"id", id}, {"c", page.cabinet_id()}});
    s.commit();
  } catch (const sql::DatabaseError& e) {
    web::rollback_quietly(page.req);
    QN_LOG_ERROR("Erreur suppression absence {}: {}", id, e.what());
    return page.back("Erreur lors de la suppression : l'absence n'a pas pu être supprimée.", "error",
                     "planning.liste_absences");
  }
  if (page.deps.redis) {
    try {
      page.deps.redis->invalidate_rdv_cache(page.cabinet_id(), orthoptiste_id);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Cache du planning non mis à jour: {}", e.what());
    }
  }
  services::audit::log_action(s, page.user().id, "suppression_absence",
                              {.resource_type = "absence", .resource_id = id,
                               .details = "Suppression absence " + name + " - " + dates});
  return page.back("Absence supprimée avec succès.", "success", "planning.liste_absences");
}

}  // namespace

void holiday_routes(PlanningGroup& group, const web::Guard& guard) {
  group.routes({
      {"/jours-feries", "jours_feries", http::GET, jours_feries, planning_right(guard, "read")},
      {"/jour-ferie/nouveau", "nouveau_jour_ferie", http::GET | http::POST, nouveau_jour_ferie,
       planning_right(guard, "create"), {.failure = "Erreur lors de l'ajout."}},
      {"/absences", "liste_absences", http::GET, liste_absences, planning_right(guard, "read")},
      {"/absence/<int:absence_id>/supprimer", "supprimer_absence", http::POST, supprimer_absence,
       planning_right(guard, "delete"), {.failure = "Erreur lors de la suppression."}},
  });
}

}  // namespace qn::planning
