// The practice's holidays (the list, active or not, latest first, and the addition, one per date) and
// its practitioners' absences (the list and the deletion).
#include <nlohmann/json.hpp>

#include "app/models/planning.hpp"
#include "app/models/user.hpp"
#include "app/planning/availability.hpp"
#include "app/planning/forms.hpp"
#include "app/planning/group.hpp"
#include "app/planning/rendezvous_service.hpp"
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

// The hour rules, all shown on the end hour, in this order: start missing, end missing, end not after start.
forms::Rule absence_hours() {
  return [](const forms::Field& f, const forms::Form& form) -> forms::RuleResult {
    if (form.checked("is_all_day")) return {std::nullopt, true};
    if (form.value("heure_debut").empty()) return {"L'heure de début est requise si ce n'est pas toute la journée", true};
    if (f.value.empty()) return {"L'heure de fin est requise si ce n'est pas toute la journée", true};
    if (f.value <= form.value("heure_debut")) return {"L'heure de fin doit être après l'heure de début", true};
    return {};
  };
}

forms::Rule last_day_after_first() {
  return [](const forms::Field& f, const forms::Form& form) -> forms::RuleResult {
    const auto first = form.datetime("date_debut"), last = form.datetime(f.name);
    if (first && last && *last < *first) return {"La date de fin doit être après ou égale à la date de début", false};
    return {};
  };
}

forms::Form absence_form(const Choices& practitioners) {
  using forms::FieldKind;
  forms::Form f;
  f.add("orthoptiste_id", "Praticien(ne)", FieldKind::select, {forms::required("Veuillez sélectionner un praticien")})
      .choices("orthoptiste_id", practitioners);
  f.add("date_debut", "Date de début", FieldKind::date, {forms::required("Veuillez indiquer la date de début")});
  f.add("date_fin", "Date de fin", FieldKind::date,
        {forms::required("Veuillez indiquer la date de fin"), last_day_after_first()});
  f.add("type_duree", "Durée", FieldKind::select, {forms::required("Veuillez sélectionner le type de durée")})
      .choices("type_duree", {{"journee", "Journée entière"},
                              {"matin", "Demi-journée (matin)"},
                              {"apres_midi", "Demi-journée (après-midi)"},
                              {"personnalise", "Horaires personnalisés"}});
  f.fill("type_duree", "journee");
  f.add("is_all_day", "Toute la journée", FieldKind::checkbox);
  f.fill("is_all_day", "y");
  f.add("heure_debut", "Heure de début", FieldKind::time, {forms::optional()});
  f.add("heure_fin", "Heure de fin", FieldKind::time, {absence_hours()});
  f.add("type_absence", "Type d'absence", FieldKind::select, {forms::required("Veuillez sélectionner le type d'absence")})
      .choices("type_absence", {{"congé", "Congé"}, {"maladie", "Maladie"}, {"formation", "Formation"}, {"autre", "Autre"}});
  f.add("motif", "Motif", FieldKind::text,
        {forms::required("Veuillez indiquer le motif"),
         forms::length(std::nullopt, 200, "Le motif ne peut pas dépasser 200 caractères")});
  f.add("notes", "Notes", FieldKind::textarea,
        {forms::optional(), forms::length(std::nullopt, 1000, "Les notes ne peuvent pas dépasser 1000 caractères")});
  return f;
}

Response nouvelle_absence(PlanningPage& page) {
  auto& s = page.db();
  Choices practitioners;
  for (const auto& p : page.deps.rendezvous->get_orthoptistes_cached(s, page.cabinet_id()))
    practitioners.emplace_back(std::to_string(p["id"].get<std::int64_t>()), p["full_name"].get<std::string>());
  forms::Form form = absence_form(practitioners);
  // A practitioner declares only his or her own absences, whatever is posted.
  const bool own = page.user().is_orthoptiste();
  if (own) form.fill("orthoptiste_id", std::to_string(page.user().id));
  if (forms::validate_on_submit(form, page.req)) {
    models::Absence a;
    a.cabinet_id = page.cabinet_id();
    a.orthoptiste_id = own ? page.user().id : form.integer("orthoptiste_id").value_or(0);
    a.date_debut = *form.datetime("date_debut");
    a.date_fin = *form.datetime("date_fin");
    a.is_all_day = form.checked("is_all_day");
    if (!form.checked("is_all_day")) {
      a.heure_debut = form.value("heure_debut") + ":00";
      a.heure_fin = form.value("heure_fin") + ":00";
    }
    a.type_absence = form.value("type_absence");
    a.motif = form.value("motif");
    if (!form.value("notes").empty()) a.notes = form.value("notes");
    a.created_by = page.user().id;
    std::size_t cancelled = 0;
    try {
      a = models::Absence::create(s, a);
      cancelled = annuler_rdv_concernes(s, a).size();
      s.commit();
    } catch (const sql::DatabaseError& e) {
      web::rollback_quietly(page.req);
      QN_LOG_ERROR("Erreur déclaration absence: {}", e.what());
      page.flash("Erreur lors de la déclaration : l'absence n'a pas pu être enregistrée.", "error");
      return page.render("planning/absence_form.html",
                         {{"title", "Nouvelle absence"}, {"form", form.to_json()}, {"action", "Déclarer"}});
    }
    if (page.deps.redis) {
      try {
        page.deps.redis->invalidate_rdv_cache(a.cabinet_id, a.orthoptiste_id);
      } catch (const std::exception& e) {
        QN_LOG_WARNING("Cache du planning non mis à jour: {}", e.what());
      }
    }
    std::string name;
    for (const auto& [value, label] : practitioners)
      if (value == std::to_string(a.orthoptiste_id)) name = label;
    services::audit::log_action(s, page.user().id, "creation_absence",
                                {.resource_type = "absence", .resource_id = a.id,
                                 .details = "Déclaration absence " + name + " - " + utils::iso_date(a.date_debut) +
                                            " au " + utils::iso_date(a.date_fin)});
    return page.back("Absence déclarée avec succès. " + std::to_string(cancelled) + " rendez-vous annulés automatiquement.",
                     "success", "planning.liste_absences");
  }
  return page.render("planning/absence_form.html",
                     {{"title", "Nouvelle absence"}, {"form", form.to_json()}, {"action", "Déclarer"}});
}

// The practice's absence of the path, or 404.
models::Absence absence_of_path(PlanningPage& page) {
  const std::string& id_text = page.req.view_args.at("absence_id");
  if (id_text.empty() || id_text.size() > 18) throw http::NotFound("Absence introuvable");
  const auto row = page.db().query_one("SELECT " + models::Absence::fields().select_list() +
                                           " FROM absences WHERE id = :id AND cabinet_id = :c",
                                       {{"id", std::stoll(id_text)}, {"c", page.cabinet_id()}});
  if (!row) throw http::NotFound("Absence introuvable");
  return models::Absence::fields().from_row(*row);
}

// A change moves no appointment: those the absence cancelled stay so, and none on added days is touched.
Response modifier_absence(PlanningPage& page) {
  auto& s = page.db();
  const auto absence = absence_of_path(page);
  Choices practitioners;
  for (const auto& p : page.deps.rendezvous->get_orthoptistes_cached(s, page.cabinet_id()))
    practitioners.emplace_back(std::to_string(p["id"].get<std::int64_t>()), p["full_name"].get<std::string>());
  forms::Form form = absence_form(practitioners);
  form.fill("orthoptiste_id", std::to_string(absence.orthoptiste_id));
  form.fill("date_debut", utils::iso_date(absence.date_debut));
  form.fill("date_fin", utils::iso_date(absence.date_fin));
  form.fill("is_all_day", absence.all_day() ? "y" : "");
  form.fill("heure_debut", absence.heure_debut.value_or("").substr(0, 5));
  form.fill("heure_fin", absence.heure_fin.value_or("").substr(0, 5));
  form.fill("type_absence", absence.type_absence);
  form.fill("motif", absence.motif);
  form.fill("notes", absence.notes.value_or(""));
  const Json view{{"id", absence.id}};
  if (forms::validate_on_submit(form, page.req)) {
    const bool all_day = form.checked("is_all_day");
    const auto who = form.integer("orthoptiste_id").value_or(absence.orthoptiste_id);
    try {
      s.execute("UPDATE absences SET orthoptiste_id = :o, date_debut = :d, date_fin = :f, is_all_day = :a, "
                "heure_debut = :hd, heure_fin = :hf, type_absence = :t, motif = :m, notes = :n, updated_at = :u "
                "WHERE id = :id AND cabinet_id = :c",
                {{"o", who},
                 {"d", utils::iso_date(*form.datetime("date_debut"))},
                 {"f", utils::iso_date(*form.datetime("date_fin"))},
                 {"a", all_day},
                 {"hd", all_day ? sql::Value() : sql::Value(form.value("heure_debut") + ":00")},
                 {"hf", all_day ? sql::Value() : sql::Value(form.value("heure_fin") + ":00")},
                 {"t", form.value("type_absence")},
                 {"m", form.value("motif")},
                 {"n", form.value("notes").empty() ? sql::Value() : sql::Value(form.value("notes"))},
                 {"u", sql::utc_now()},
                 {"id", absence.id},
                 {"c", page.cabinet_id()}});
      s.commit();
    } catch (const sql::DatabaseError& e) {
      web::rollback_quietly(page.req);
      QN_LOG_ERROR("Erreur modification absence {}: {}", absence.id, e.what());
      page.flash("Erreur lors de la modification : l'absence n'a pas pu être enregistrée.", "error");
      return page.render("planning/absence_form.html", {{"title", "Modifier l'absence"}, {"form", form.to_json()},
                                                        {"absence", view}, {"action", "Modifier"}});
    }
    if (page.deps.redis) {
      try {
        page.deps.redis->invalidate_rdv_cache(page.cabinet_id(), who);
      } catch (const std::exception& e) {
        QN_LOG_WARNING("Cache du planning non mis à jour: {}", e.what());
      }
    }
    std::string name;
    for (const auto& [value, label] : practitioners)
      if (value == std::to_string(who)) name = label;
    services::audit::log_action(s, page.user().id, "modification_absence",
                                {.resource_type = "absence", .resource_id = absence.id,
                                 .details = "Modification absence " + name + " - " + form.value("date_debut") + " au " +
                                            form.value("date_fin")});
    return page.back("Absence modifiée avec succès.", "success", "planning.liste_absences");
  }
  return page.render("planning/absence_form.html", {{"title", "Modifier l'absence"}, {"form", form.to_json()},
                                                    {"absence", view}, {"action", "Modifier"}});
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
      {"/absence/nouvelle", "nouvelle_absence", http::GET | http::POST, nouvelle_absence,
       planning_right(guard, "create"), {.failure = "Erreur lors de la déclaration."}},
      {"/absence/<int:absence_id>/modifier", "modifier_absence", http::GET | http::POST, modifier_absence,
       planning_right(guard, "update"), {.failure = "Erreur lors de la modification."}},
      {"/absences", "liste_absences", http::GET, liste_absences, planning_right(guard, "read")},
      {"/absence/<int:absence_id>/supprimer", "supprimer_absence", http::POST, supprimer_absence,
       planning_right(guard, "delete"), {.failure = "Erreur lors de la suppression."}},
  });
}

}  // namespace qn::planning
