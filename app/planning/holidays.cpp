// The practice's holidays: the list (active or not, latest first) and the addition, one per date.
#include <nlohmann/json.hpp>

#include "app/models/planning.hpp"
#include "app/planning/group.hpp"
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

}  // namespace

void holiday_routes(PlanningGroup& group, const web::Guard& guard) {
  group.routes({
      {"/jours-feries", "jours_feries", http::GET, jours_feries, planning_right(guard, "read")},
      {"/jour-ferie/nouveau", "nouveau_jour_ferie", http::GET | http::POST, nouveau_jour_ferie,
       planning_right(guard, "create"), {.failure = "Erreur lors de l'ajout."}},
  });
}

}  // namespace qn::planning
