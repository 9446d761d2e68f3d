// The practice's bookable services: their list, and their creation, change and removal, each service
// kept tied to its act type through the catalogue synchroniser.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "app/models/user.hpp"
#include "app/planning/group.hpp"
#include "app/planning/planning_queries.hpp"
#include "app/planning/settings_queries.hpp"
#include "app/planning/settings_writer.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/format.hpp"
#include "app/utils/money.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/sql/model.hpp"

namespace qn::planning {

namespace {

using forms::FieldKind;
using http::Response;
using models::Prestation;
using Json = nlohmann::ordered_json;

// Used twice: as the form's starting value, and by prestation_binding when the hidden input comes
// back empty.
constexpr const char* kDefaultIcon = "fas fa-stethoscope";
constexpr const char* kDefaultColour = "#3B82F6";

// The amount read exactly, with a point or a French comma; 0 counts as missing.
forms::Rule amount_rule() {
  // The order of the tests decides the message. An empty text or "0,00" is reported as missing,
  // "abc" as an invalid number, "-5" as not positive, and "12,50" passes as 1250 cents. The
  // missing test comes first because an empty text might otherwise be reported as an invalid
  // number; this is also why the field carries no separate required rule.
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
  // The bounds are minutes: 480 is the 8 hours of the message.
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
  // Starting values of a new service. The edit page overwrites them with the stored ones through
  // prestation_binding, so they must be set here, before the form is returned.
  f.fill("categorie", "Séance");
  f.fill("couleur", kDefaultColour);
  f.fill("icon", kDefaultIcon);
  f.fill("is_active", "y");
  f.bind(Prestation::fields().table());  // the inputs take their columns' lengths
  return f;
}

// The sharing condition of the `actes` kind on services aliased `p`.
services::data_sharing::SharingFilter shared_services(PlanningPage& page) {
  // The alias "p" must be the one the receiving queries give the services table, since the
  // condition names its columns through it. The list and the single-service lookup both use this
  // filter, so a service hidden from the list cannot be opened by its id either.
  return services::data_sharing::apply_practitioner_filter(page.db(), page.deps.redis.get(), page.viewer(), "Prestation",
                                                           "actes", "p");
}

// The service of the path in the practice, open to the user under the `actes` sharing; 404 otherwise.
Prestation shared_service(PlanningPage& page) {
  // Practice, id and sharing condition go into one lookup, so a service of another practice and
  // one not shared with the user get the same 404 as an id that does not exist.
  auto found = shared_prestation(page.db(), page.cabinet_id(), page.req.param_int("prestation_id"), shared_services(page));
  if (!found) throw http::HttpError(404);
  return std::move(*found);
}

// The service form's fields, each bound once to its value.
const forms::Binding<PrestationValues>& prestation_binding() {
  // Built once, on the first call, and shared by the create and edit pages, so a field added here
  // is filled and read by both.
  static const auto binding = [] {
    forms::Binding<PrestationValues> b;
    // The amount is held in cents and shown as text. Its reader dereferences the parsed amount
    // without a test, which relies on amount_rule having accepted the same text: read() must run
    // only on a validated form.
    b.text("nom", &PrestationValues::nom)
        .number("duree_minutes", &PrestationValues::duree_minutes)
        .field(
            "montant", [](const PrestationValues& v) { return utils::cents_text(v.montant_cents); },
            [](PrestationValues& v, const forms::Form& f) { v.montant_cents = *utils::parse_cents(f.value("montant")); })
        .text("categorie", &PrestationValues::categorie)
        .text("couleur", &PrestationValues::couleur)
        .field(
            "icon", [](const PrestationValues& v) { return v.icon; },
            [](PrestationValues& v, const forms::Form& f) {
              // A service saved with an empty icon input gets the default icon, so no empty icon
              // reaches the writer.
              v.icon = f.value("icon").empty() ? kDefaultIcon : f.value("icon");
            })
        .text("description", &PrestationValues::description)
        .flag("is_active", &PrestationValues::is_active);
    return b;
  }();
  return binding;
}

PrestationValues stored_values(const Prestation& p) {
  // The values are given by position and must follow the member order of PrestationValues. A null
  // description becomes an empty text, and a null is_active counts as active, so saving the edit
  // form unchanged turns both nulls into plain values.
  return {p.nom, p.duree_minutes, p.montant, p.categorie, p.couleur, p.icon, p.description.value_or(""),
          p.is_active.value_or(true)};
}

Response liste_prestations(PlanningPage& page) {
  auto& s = page.db();
  const auto shown = calendar_practitioners(s, page.deps.redis.get(), page.viewer(), page.cabinet_id());
  // The sharing filter narrows the services themselves; the practitioners in `shown` only feed the
  // page's selector.
  Json list = active_prestations(s, page.cabinet_id(), shared_services(page));
  const bool orthoptie = orthoptic_practice(s, page.cabinet_id());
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
  // The first callback renders the form and the second stores it. Both use the same `form` object,
  // so values and errors set on it during submission are what the page shows again.
  return web::submit(
      page, form,
      [&] {
        return page.render("planning/prestation_form.html",
                           {{"title", "Nouvelle prestation"}, {"form", form.to_json()}, {"action", "Créer"}});
      },
      [&] {
        // Reading the form belongs in this callback, after validation, because the amount reader
        // needs an accepted text.
        create_prestation(page.db(), page.actor(), prestation_binding().read(form));
        return page.back("Prestation créée avec succès. Types liés créés automatiquement.", "success",
                         "planning.liste_prestations");
      });
}

Response modifier_prestation(PlanningPage& page) {
  // Loaded before anything else, on GET and POST alike, so a service the user may not open ends in
  // a 404 before any form is built or write attempted.
  auto prestation = shared_service(page);
  auto form = prestation_form();
  // Replaces the new-service defaults, so an inactive service opens unticked and is not switched
  // back on by a simple save.
  prestation_binding().fill(form, stored_values(prestation));
  return web::submit(
      page, form,
      [&] {
        return page.render("planning/prestation_form.html",
                           {{"title", "Modifier la prestation"},
                            {"form", form.to_json()},
                            {"prestation", Json{{"id", prestation.id}, {"nom", prestation.nom}}},
                            {"action", "Modifier"}});
      },
      [&] {
        // The record as loaded goes along with the new values, so the writer has both the old and
        // the new state of the service.
        update_prestation(page.db(), page.actor(), prestation, prestation_binding().read(form));
        return page.back("Prestation modifiée avec succès.", "success", "planning.liste_prestations");
      });
}

Response supprimer_prestation(PlanningPage& page) {
  const auto prestation = shared_service(page);
  // True means the service was deactivated and its appointments kept, false that it was really
  // deleted; the two messages depend on it.
  if (remove_prestation(page.db(), page.actor(), prestation))
    return page.back("La prestation \"" + prestation.nom +
                         "\" a été désactivée. Les rendez-vous existants sont conservés. Vous pouvez recréer une "
                         "prestation avec ce nom.",
                     "success", "planning.liste_prestations");
  return page.back("Prestation supprimée avec succès.", "success", "planning.liste_prestations");
}

// The act-type category a filter asks for, its accented spelling mapped to the stored one.
std::string acte_category(std::string text) {
  // A blank text gives npos for both positions, so b is tested before the length is computed. With
  // two leading spaces before "bilan", b is 2 and e is 6, which keeps 5 characters.
  const auto b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
  // The comparison is exact, case included: "contrôle" becomes "controle", while "Contrôle" or an
  // already unaccented spelling passes through unchanged.
  if (text == "contrôle") return "controle";
  if (text == "rééducation") return "reeducation";
  return text;
}

Response api_get_actes(PlanningPage& page) {
  // A missing or blank filter reaches the query as an empty category.
  const std::string categorie = acte_category(page.req.args().get("categorie"));
  return Response::json(Json{{"actes", active_act_types(page.db(), page.cabinet_id(), categorie)}});
}

// A positive whole number of a JSON member (a number, or a text of digits); nothing otherwise.
std::optional<std::int64_t> positive_whole(const nlohmann::json& v) {
  // A JSON 30 is accepted, but 30.0 is a floating number and true a boolean, so both fall through
  // to nothing.
  if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    // std::stoll throws on an empty or overflowing text and would read "30min" as 30; the checks
    // on length and digits rule out all three cases before the call. "45" gives 45, "000" gives
    // nothing.
    if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const auto n = std::stoll(t);
    return n > 0 ? std::optional(n) : std::nullopt;
  }
  return std::nullopt;
}

Response import_prestations_from_actes(PlanningPage& page) {
  nlohmann::json body;
  const auto read = http::parse_json_text(page.req.body, body);
  // Looks at the parse result before the general test below, so its own refusal is not replaced by
  // "Données invalides".
  http::refuse_unsafe_json(read);
  // An empty array is refused like a malformed body, while an array with unusable items goes on
  // and loses just those items.
  if (read != http::JsonText::ok || !body.is_array() || body.empty()) throw http::UserError("Données invalides", 400);
  std::vector<ImportLine> lines;
  for (const auto& item : body) {
    if (!item.is_object()) continue;
    // The contains() test must come first: item is const, and operator[] on a const JSON object
    // requires the key to exist. 0 can stand for "missing or invalid" because positive_whole never
    // returns it.
    const std::int64_t acte_id = item.contains("acte_id") ? positive_whole(item["acte_id"]).value_or(0) : 0;
    const std::int64_t duree = item.contains("duree_minutes") ? positive_whole(item["duree_minutes"]).value_or(0) : 0;
    // Dropped items are not reported: the ignored list of the answer comes from import_prestations
    // alone. Of {"acte_id": 7, "duree_minutes": "30"} and {"acte_id": 7}, only the first becomes a
    // line.
    if (acte_id == 0 || duree == 0) continue;
    lines.push_back({acte_id, duree});
  }
  // All lines go in one call, even when none is left; the answer is then still built from its
  // result.
  const auto done = import_prestations(page.db(), page.actor(), lines);
  Json creees = Json::array(), ignorees = Json::array();
  // Cents become a decimal amount for the page, 2550 giving 25.5; dividing by 100.0 keeps the
  // fraction.
  for (const auto& c : done.creees)
    creees.push_back(
        Json{{"nom", c.nom}, {"duree", c.duree_minutes}, {"montant", static_cast<double>(c.montant_cents) / 100.0}});
  for (const auto& i : done.ignorees) ignorees.push_back(Json{{"nom", i.nom}, {"raison", i.raison}});
  return Response::json(Json{{"success", true},
                             {"prestations_creees", creees.size()},
                             {"prestations_ignorees", ignorees.size()},
                             {"details_creees", creees},
                             {"details_ignorees", ignorees}});
}

}  // namespace

void service_routes(PlanningGroup& group, const web::Guard& guard) {
  // The name in <int:prestation_id> must stay the one shared_service reads. Removal accepts POST
  // only, so following a link cannot trigger it. The two routes called for JSON carry their own
  // policy in place of the group's page policy, and both ask for the "create" right.
  group.routes({
      {"/prestations", "liste_prestations", http::GET, liste_prestations, planning_right(guard, "read")},
      {"/prestation/nouvelle", "nouvelle_prestation", http::GET | http::POST, nouvelle_prestation,
       planning_right(guard, "create"),
       {.failure = "Erreur lors de la création : la prestation n'a pas été enregistrée.",
        .prefix = "Erreur lors de la création : ", .log = "Erreur création prestation: "}},
      {"/prestation/<int:prestation_id>/modifier", "modifier_prestation", http::GET | http::POST, modifier_prestation,
       planning_right(guard, "update"),
       {.failure = "Erreur lors de la modification : la prestation n'a pas été enregistrée.",
        .prefix = "Erreur lors de la modification : ", .log = "Erreur modification prestation: "}},
      {"/prestation/<int:prestation_id>/supprimer", "supprimer_prestation", http::POST, supprimer_prestation,
       planning_right(guard, "delete"),
       {.failure = "Erreur lors de la suppression : la prestation n'a pas été supprimée.",
        .log = "Erreur suppression prestation: "}},
      {"/api/actes", "api_get_actes", http::GET, api_get_actes, planning_right(guard, "create"), {}, web::Policy::json()},
      {"/prestations/import-from-actes", "import_prestations_from_actes", http::POST, import_prestations_from_actes,
       planning_right(guard, "create"),
       {.failure = "Erreur lors de l'import : les prestations n'ont pas été enregistrées.",
        .log = "Erreur import prestations: "},
       web::Policy::json()},
  });
}

}  // namespace qn::planning
