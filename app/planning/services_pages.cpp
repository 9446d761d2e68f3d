// The practice's bookable services: their list, and their creation, change and removal, each service
// kept tied to its act type through the catalogue synchroniser.
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "app/models/comptabilite.hpp"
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
#include "framework/http/json_body.hpp"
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

// The amount read exactly, with a point or a French comma; 0 counts as missing.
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

// The act-type category a filter asks for, its accented spelling mapped to the stored one.
std::string acte_category(std::string text) {
  const auto b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  if (text == "contrôle") return "controle";
  if (text == "rééducation") return "reeducation";
  return text;
}

Response api_get_actes(PlanningPage& page) {
  const std::string categorie = acte_category(page.req.args().get("categorie"));
  std::string sql = "SELECT " + models::ActeType::fields().select_list() +
                    " FROM acte_types WHERE cabinet_id = :c AND is_active = :yes";
  sql::Params params{{"c", page.cabinet_id()}, {"yes", true}};
  if (categorie == "controle" || categorie == "reeducation") {
    sql += " AND categorie IN (:k1, :k2)";
    params.emplace_back("k1", categorie);
    params.emplace_back("k2", categorie == "controle" ? "contrôle" : "rééducation");
  } else if (categorie == "bilan" || categorie == "autres") {
    sql += " AND categorie = :k1";
    params.emplace_back("k1", categorie);
  }
  sql += " ORDER BY nom, id";
  Json actes = Json::array();
  for (const auto& r : page.db().query(sql, params)) {
    const auto a = models::ActeType::fields().from_row(r);
    actes.push_back(Json{{"id", a.id}, {"nom", a.nom}, {"categorie", a.categorie},
                         {"tarif", static_cast<double>(a.tarif_ngap_ccam) / 100.0}});
  }
  return Response::json(Json{{"actes", actes}});
}

// A positive whole number of a JSON member (a number, or a text of digits); nothing otherwise.
std::optional<std::int64_t> positive_whole(const nlohmann::json& v) {
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto n = std::stoll(t);
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  return std::nullopt;
}

Response import_prestations_from_actes(PlanningPage& page) {
  nlohmann::json body;
  const auto read = http::parse_json_text(page.req.body, body);
  http::refuse_unsafe_json(read);
  if (read != http::JsonText::ok || !body.is_array() || body.empty())
    return Response::json(Json{{"error", "Données invalides"}}, 400);
  auto& s = page.db();
  // The practice's active act types and active services' names, read once.
  std::map<std::int64_t, models::ActeType> actes;
  for (const auto& r : s.query("SELECT " + models::ActeType::fields().select_list() +
                                   " FROM acte_types WHERE cabinet_id = :c AND is_active = :yes",
                               {{"c", page.cabinet_id()}, {"yes", true}})) {
    auto a = models::ActeType::fields().from_row(r);
    actes.emplace(a.id, std::move(a));
  }
  std::set<std::string> taken;
  for (const auto& r : s.query("SELECT nom FROM prestations WHERE cabinet_id = :c AND is_active = :yes",
                               {{"c", page.cabinet_id()}, {"yes", true}}))
    taken.insert(r.get<std::string>("nom"));
  Json creees = Json::array(), ignorees = Json::array();
  try {
    for (const auto& item : body) {
      if (!item.is_object()) continue;
      const std::int64_t acte_id = item.contains("acte_id") ? positive_whole(item["acte_id"]).value_or(0) : 0;
      const std::int64_t duree = item.contains("duree_minutes") ? positive_whole(item["duree_minutes"]).value_or(0) : 0;
      if (acte_id == 0 || duree == 0) continue;
      const auto found = actes.find(acte_id);
      if (found == actes.end()) continue;
      const auto& acte = found->second;
      if (taken.count(acte.nom)) {
        ignorees.push_back(Json{{"nom", acte.nom}, {"raison", "Une prestation avec ce nom existe déjà"}});
        continue;
      }
      // Online booking reads the duration as the form bounds it.
      if (duree < 5 || duree > 480) {
        ignorees.push_back(Json{{"nom", acte.nom}, {"raison", "La durée doit être entre 5 minutes et 8 heures"}});
        continue;
      }
      Prestation p;
      p.cabinet_id = page.cabinet_id();
      p.nom = acte.nom;
      p.duree_minutes = static_cast<int>(duree);
      p.montant = acte.tarif_ngap_ccam;
      p.categorie = acte.categorie;
      p.couleur = kDefaultColour;
      p.icon = kDefaultIcon;
      p.description = "Importé depuis le type d'acte: " + acte.nom;
      p.is_active = true;
      p.created_by = page.user().id;
      Prestation::create(s, p);
      taken.insert(acte.nom);
      creees.push_back(Json{{"nom", acte.nom}, {"duree", duree}, {"montant", static_cast<double>(acte.tarif_ngap_ccam) / 100.0}});
    }
    if (!creees.empty())
      services::audit::log_action(s, page.user().id, "import_prestations_from_actes",
                                  {.resource_type = "prestation",
                                   .details = "Import de " + std::to_string(creees.size()) + " prestations depuis types d'actes"});
    s.commit();
  } catch (const std::exception& e) {
    web::rollback_quietly(page.req);
    QN_LOG_ERROR("Erreur import prestations: {}", e.what());
    return Response::json(Json{{"error", "Erreur lors de l'import : les prestations n'ont pas été enregistrées."}}, 500);
  }
  return Response::json(Json{{"success", true},
                             {"prestations_creees", creees.size()},
                             {"prestations_ignorees", ignorees.size()},
                             {"details_creees", creees},
                             {"details_ignorees", ignorees}});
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
      {"/api/actes", "api_get_actes", http::GET, api_get_actes, planning_right(guard, "create"), {}, web::Policy::json()},
      {"/prestations/import-from-actes", "import_prestations_from_actes", http::POST, import_prestations_from_actes,
       planning_right(guard, "create"), {.failure = "Erreur lors de l'import."}, web::Policy::json()},
  });
}

}  // namespace qn::planning
