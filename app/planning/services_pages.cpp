// The practice's bookable services: their list, and their creation, change and removal, each service
// kept tied to its act type through the catalogue synchroniser.
#include <string>

#include <nlohmann/json.hpp>

#include "app/models/planning.hpp"
#include "app/models/user.hpp"
#include "app/planning/group.hpp"
#include "app/planning/planning_queries.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/catalogue/type_sync_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/format.hpp"
#include "app/utils/money.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::planning {

namespace {

using forms::FieldKind;
using http::Response;
using models::Prestation;
using Json = nlohmann::ordered_json;

constexpr const char* kDefaultIcon = "fas fa-stethoscope";
constexpr const char* kDefaultColour = "#3B82F6";
constexpr const char* kNameTaken = "Un type d'acte porte déjà ce nom.";

// The amount read as a decimal with a point; 0 counts as missing.
forms::Rule amount_rule() {
  return [](const forms::Field& f, const forms::Form&) -> forms::RuleResult {
    const auto cents = utils::parse_cents(f.value);
    if (f.value.empty() || (cents && *cents == 0)) return {"Veuillez indiquer le montant", true};
    if (!cents) return {"Nombre décimal invalide.", true};
    if (*cents < 0) return {"Le montant doit être positif", true};
    return {std::nullopt, true};
  };
}

forms::Form prestation_form() {
  forms::Form f;
  f.add("nom", "Nom de la prestation", FieldKind::text,
        {forms::required("Veuillez indiquer le nom de la prestation"),
         forms::length(std::nullopt, 100, "Le nom ne peut pas dépasser 100 caractères")});
  f.add("duree_minutes", "Durée (en minutes)", FieldKind::integer,
        {forms::required("Veuillez indiquer la durée"),
         forms::number_range(5, 480, "La durée doit être entre 5 minutes et 8 heures")});
  f.add("montant", "Montant (€)", FieldKind::text, {amount_rule()});
  f.add("categorie", "Catégorie", FieldKind::select, {forms::required("Veuillez sélectionner une catégorie")})
      .choices("categorie", {{"Bilan", "Bilan"},
                             {"Séance", "Séance / Rééducation"},
                             {"Consultation", "Consultation / Contrôle"},
                             {"Autre", "Autre"}});
  f.add("couleur", "Couleur", FieldKind::text, {forms::required("Veuillez choisir une couleur")});
  f.add("icon", "Icône", FieldKind::hidden);
  f.add("description", "Description", FieldKind::textarea,
        {forms::optional(), forms::length(std::nullopt, 500, "La description ne peut pas dépasser 500 caractères")});
  f.add("is_active", "Active", FieldKind::checkbox);
  f.fill("categorie", "Séance");
  f.fill("couleur", kDefaultColour);
  f.fill("icon", kDefaultIcon);
  f.fill("is_active", "y");
  return f;
}

// The sharing condition of the `actes` kind on services aliased `p`.
services::data_sharing::SharingFilter shared_services(PlanningPage& page) {
  return services::data_sharing::apply_practitioner_filter(page.db(), page.deps.redis.get(), page.viewer(), "Prestation",
                                                           "actes", "p");
}

// The service of the path in the practice, open to the user under the `actes` sharing; 404 otherwise.
Prestation shared_service(PlanningPage& page) {
  const auto id = page.req.param_int("prestation_id");
  auto filter = shared_services(page);
  filter.params.emplace_back("id", id);
  filter.params.emplace_back("c", page.cabinet_id());
  const auto row = page.db().query_one("SELECT " + Prestation::fields().select_list("p") +
                                           " FROM prestations p WHERE p.id = :id AND p.cabinet_id = :c AND " + filter.condition,
                                       filter.params);
  if (!row) throw http::HttpError(404);
  return Prestation::fields().from_row(*row);
}

// A name an act type of the practice already bears (the act names are unique within a practice).
bool act_name_taken(PlanningPage& page, const std::string& nom, const std::optional<std::string>& except = {}) {
  if (except && *except == nom) return false;
  return page.db()
      .scalar("SELECT 1 FROM acte_types WHERE cabinet_id = :c AND nom = :n", {{"c", page.cabinet_id()}, {"n", nom}})
      .has_value();
}

Response liste_prestations(PlanningPage& page) {
  auto& s = page.db();
  const auto shown = calendar_practitioners(s, page.deps.redis.get(), page.viewer(), page.cabinet_id());
  auto filter = shared_services(page);
  filter.params.emplace_back("c", page.cabinet_id());
  filter.params.emplace_back("yes", true);
  Json list = Json::array();
  for (const auto& r : s.query("SELECT " + Prestation::fields().select_list("p") +
                                   " FROM prestations p WHERE p.cabinet_id = :c AND p.is_active = :yes AND " +
                                   filter.condition + " ORDER BY p.categorie, p.nom, p.id",
                               filter.params)) {
    const auto p = Prestation::fields().from_row(r);
    auto d = p.to_dict();
    d["icon"] = p.icon;
    d["montant_fr"] = utils::french_amount(p.montant);
    list.push_back(std::move(d));
  }
  const auto cabinet = s.query_one("SELECT specialty_type FROM cabinets WHERE id = :c", {{"c", page.cabinet_id()}});
  const bool orthoptie = cabinet && cabinet->opt<std::string>("specialty_type").value_or("") == "orthoptiste";
  return page.render("planning/prestations_list.html",
                     {{"title", "Prestations"},
                      {"prestations", list},
                      {"is_orthoptie", orthoptie},
                      {"orthoptistes", shown.list},
                      {"selected_orthoptiste_id", shown.narrowed ? Json(page.user().id) : Json(nullptr)},
                      {"is_praticien", shown.narrowed}});
}

Response nouvelle_prestation(PlanningPage& page) {
  auto form = prestation_form();
  if (forms::validate_on_submit(form, page.req)) {
    auto& s = page.db();
    const std::string nom = form.value("nom");
    if (act_name_taken(page, nom)) {
      QN_LOG_ERROR("Erreur création prestation: un type d'acte porte déjà le nom {}", nom);
      page.flash(std::string("Erreur lors de la création : ") + kNameTaken, "error");
    } else {
      try {
        services::type_sync::NewPrestation in;
        in.name = nom;
        in.label = form.value("categorie");
        if (!form.value("description").empty()) in.description = form.value("description");
        in.icon = form.value("icon").empty() ? kDefaultIcon : form.value("icon");
        in.duree_minutes = static_cast<int>(*form.integer("duree_minutes"));
        in.tarif_cents = *utils::parse_cents(form.value("montant"));
        in.hex_color = form.value("couleur");
        auto made = services::type_sync::create_from_prestation(s, page.cabinet_id(), page.user().id, in);
        if (!form.checked("is_active")) {
          s.execute("UPDATE prestations SET is_active = :no WHERE id = :id", {{"no", false}, {"id", made.prestation.id}});
        }
        services::audit::log_action(s, page.user().id, "creation_prestation",
                                    {.resource_type = "prestation", .resource_id = made.prestation.id,
                                     .details = "Création prestation " + nom + " avec synchronisation (ActeType #" +
                                                std::to_string(made.acte.id) + ")"});
        s.commit();
        page.flash("Prestation créée avec succès. Types liés créés automatiquement.", "success");
        return page.redirect("planning.liste_prestations");
      } catch (const std::exception& e) {
        web::rollback_quietly(page.req);
        QN_LOG_ERROR("Erreur création prestation: {}", e.what());
        page.flash("Erreur lors de la création : la prestation n'a pas été enregistrée.", "error");
      }
    }
  }
  return page.render("planning/prestation_form.html",
                     {{"title", "Nouvelle prestation"}, {"form", form.to_json()}, {"action", "Créer"}});
}

Response modifier_prestation(PlanningPage& page) {
  auto prestation = shared_service(page);
  auto form = prestation_form();
  form.fill("nom", prestation.nom);
  form.fill("duree_minutes", std::to_string(prestation.duree_minutes));
  form.fill("montant", utils::cents_text(prestation.montant));
  form.fill("categorie", prestation.categorie);
  form.fill("couleur", prestation.couleur);
  form.fill("icon", prestation.icon);
  form.fill("description", prestation.description.value_or(""));
  form.fill("is_active", prestation.is_active.value_or(true) ? "y" : "");
  if (forms::validate_on_submit(form, page.req)) {
    auto& s = page.db();
    const std::string old_name = prestation.nom, nom = form.value("nom");
    if (act_name_taken(page, nom, old_name)) {
      QN_LOG_ERROR("Erreur modification prestation: un type d'acte porte déjà le nom {}", nom);
      page.flash(std::string("Erreur lors de la modification : ") + kNameTaken, "error");
    } else {
      try {
        services::type_sync::PrestationChange change;
        change.nom = nom;
        change.duree_minutes = static_cast<int>(*form.integer("duree_minutes"));
        change.montant_cents = *utils::parse_cents(form.value("montant"));
        change.hex_color = form.value("couleur");
        change.icon = form.value("icon").empty() ? kDefaultIcon : form.value("icon");
        change.description = form.value("description");
        change.old_name = old_name;
        services::type_sync::update_from_prestation(s, prestation, change);
        s.execute("UPDATE prestations SET categorie = :cat, is_active = :a, updated_at = :u WHERE id = :id",
                  {{"cat", form.value("categorie")},
                   {"a", form.checked("is_active")},
                   {"u", sql::utc_now()},
                   {"id", prestation.id}});
        services::audit::log_action(s, page.user().id, "modification_prestation",
                                    {.resource_type = "prestation", .resource_id = prestation.id,
                                     .details = "Modification prestation " + nom});
        s.commit();
        page.flash("Prestation modifiée avec succès.", "success");
        return page.redirect("planning.liste_prestations");
      } catch (const std::exception& e) {
        web::rollback_quietly(page.req);
        QN_LOG_ERROR("Erreur modification prestation: {}", e.what());
        page.flash("Erreur lors de la modification : la prestation n'a pas été enregistrée.", "error");
      }
    }
  }
  return page.render("planning/prestation_form.html",
                     {{"title", "Modifier la prestation"},
                      {"form", form.to_json()},
                      {"prestation", Json{{"id", prestation.id}, {"nom", prestation.nom}}},
                      {"action", "Modifier"}});
}

Response supprimer_prestation(PlanningPage& page) {
  const auto prestation = shared_service(page);
  auto& s = page.db();
  try {
    const bool used =
        s.scalar("SELECT 1 FROM rendezvous WHERE prestation_id = :id", {{"id", prestation.id}}).has_value();
    if (used) {
      s.execute("UPDATE prestations SET is_active = :no WHERE id = :id", {{"no", false}, {"id", prestation.id}});
      services::audit::log_action(s, page.user().id, "desactivation_prestation",
                                  {.resource_type = "prestation", .resource_id = prestation.id,
                                   .details = "Désactivation prestation " + prestation.nom + " (utilisée dans des RDV)"});
      s.commit();
      page.flash("La prestation \"" + prestation.nom +
                     "\" a été désactivée. Les rendez-vous existants sont conservés. Vous pouvez recréer une "
                     "prestation avec ce nom.",
                 "success");
    } else {
      s.execute("DELETE FROM prestations WHERE id = :id", {{"id", prestation.id}});
      services::audit::log_action(s, page.user().id, "suppression_prestation",
                                  {.resource_type = "prestation", .resource_id = prestation.id,
                                   .details = "Suppression prestation " + prestation.nom});
      s.commit();
      page.flash("Prestation supprimée avec succès.", "success");
    }
  } catch (const std::exception& e) {
    web::rollback_quietly(page.req);
    QN_LOG_ERROR("Erreur suppression prestation: {}", e.what());
    page.flash("Erreur lors de la suppression : la prestation n'a pas été supprimée.", "error");
  }
  return page.redirect("planning.liste_prestations");
}

}  // namespace

void service_routes(PlanningGroup& group, const web::Guard& guard) {
  group.routes({
      {"/prestations", "liste_prestations", http::GET, liste_prestations, planning_right(guard, "read")},
      {"/prestation/nouvelle", "nouvelle_prestation", http::GET | http::POST, nouvelle_prestation,
       planning_right(guard, "create")},
      {"/prestation/<int:prestation_id>/modifier", "modifier_prestation", http::GET | http::POST, modifier_prestation,
       planning_right(guard, "update")},
      {"/prestation/<int:prestation_id>/supprimer", "supprimer_prestation", http::POST, supprimer_prestation,
       planning_right(guard, "delete")},
  });
}

}  // namespace qn::planning
