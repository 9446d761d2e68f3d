// The act type pages: the list with seeding, bulk deletion and reactivation, the create and edit forms,
// and deletion. Administrators and practitioners only; an act is reached under the "actes" sharing.
#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/comptabilite/acte_type_service.hpp"
#include "app/comptabilite/group.hpp"
#include "app/base/actor.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/roles.hpp"
#include "app/utils/format.hpp"
#include "app/utils/money.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/form.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/ascii.hpp"

namespace qn::comptabilite {

namespace {

using Json = nlohmann::ordered_json;
using forms::Field;
using forms::Form;
using forms::RuleResult;

// Endpoint name made of the group and the route name "actes_list" registered in actes_routes, so
// renaming that route means changing it here too. The handlers' redirects and the record guard's
// refused_to take this name, while the role refusals in actes_routes take plain paths.
constexpr const char* kActesList = "comptabilite.actes_list";

// The price read exactly into cents; 0 counts as missing.
forms::Rule acte_tarif_rule() {
  // The order of the tests picks the message: an empty field is reported as missing before the
  // parser sees it, text that cannot be parsed is a bad number, and only a parsed value is
  // compared with the bounds.
  return [](const Field& f, const Form&) -> RuleResult {
    if (f.value.empty()) return {"Ce champ est obligatoire.", true};
    const auto v = utils::parse_cents(f.value);
    if (!v) return {"Nombre décimal invalide (exemple : 1 234,50).", true};
    if (*v == 0) return {"Ce champ est obligatoire.", true};
    // Both bounds are in cents: "999,99" is read as 99999 and passes, "1000" is read as 100000 and
    // is refused.
    if (*v < 0 || *v > 99999) return {"Le nombre doit être compris entre 0 et 999.99.", true};
    return {};
  };
}

// The act's fields, each bound once to its member and shown from the stored act (a new one shows the
// model's defaults and no price); the form takes the columns' lengths.
const forms::Binding<models::ActeType>& acte_binding() {
  using models::ActeType;
  // Built on the first call and shared by later ones. It is const, so requests running side by
  // side read the same object without changing it.
  static const auto binding = [] {
    forms::Binding<ActeType> b(ActeType::fields().table());
    // Where two lambdas are given, the first turns the stored member into the field's text and the
    // second writes the posted text back. The member is assigned only by read(), which acte_values
    // calls on a fresh act, so the stored record is not touched here.
    b.field(
         "nom", [](const ActeType& a) { return a.nom; },
         [](ActeType& a, const Form& f) { a.nom = text::strip_blanks(f.value("nom")); })
        .field(
            "categorie", [](const ActeType& a) { return ActeType::normalized_categorie(a.categorie); },
            [](ActeType& a, const Form& f) { a.categorie = f.value("categorie"); })
        .field(
            "tarif_ngap_ccam",
            [](const ActeType& a) { return a.id ? utils::cents_text(a.tarif_ngap_ccam) : std::string(); },
            [](ActeType& a, const Form& f) {
              // The fallback is not a price a user can reach: the handlers read the form after
              // acte_tarif_rule has passed, and that rule already refuses text that does not
              // parse.
              a.tarif_ngap_ccam = utils::parse_cents(f.value("tarif_ngap_ccam")).value_or(0);
            })
        .field(
            "duree_minutes",
            [](const ActeType& a) { return a.duree_minutes ? std::to_string(*a.duree_minutes) : std::string(); },
            [](ActeType& a, const Form& f) {
              // An empty duration leaves the member unset instead of storing 0. The cast to int
              // keeps the value because the form's 5 to 480 rule has run before the handlers read
              // the act.
              const auto d = f.integer("duree_minutes");
              a.duree_minutes = d ? std::optional<int>(static_cast<int>(*d)) : std::nullopt;
            })
        .text("description", &ActeType::description)
        .field(
            "icon", [](const ActeType& a) { return a.icon.value_or("fas fa-clipboard"); },
            [](ActeType& a, const Form& f) { a.icon = f.value("icon"); })
        .field(
            "color", [](const ActeType& a) { return a.color.value_or("blue"); },
            [](ActeType& a, const Form& f) { a.color = f.value("color"); });
    // The binding is moved or built in place into the static above, so `b` does not outlive this
    // call by reference.
    return b;
  }();
  return binding;
}

// Fields come first, under the names acte_binding uses, then the binding is attached and the
// defaults are filled in. A field added here without a matching binding entry would be shown but
// not read into the act by acte_values.
Form acte_form() {
  Form form;
  form.add("nom", "Nom de l'acte", forms::FieldKind::text, {forms::required(), forms::length(std::nullopt, 100)});
  form.add("categorie", "Catégorie", forms::FieldKind::select, {forms::required()});
  form.choices("categorie", {{"bilan", "Bilan"}, {"reeducation", "Rééducation"}, {"controle", "Contrôle"}, {"autres", "Autres"}});
  form.add("tarif_ngap_ccam", "Tarif NGAP/CCAM (€)", forms::FieldKind::text, {acte_tarif_rule()});
  form.add("duree_minutes", "Durée par défaut (minutes)", forms::FieldKind::integer,
           {forms::optional(), forms::number_range(5, 480)});
  form.add("description", "Description", forms::FieldKind::textarea, {forms::optional(), forms::length(std::nullopt, 255)});
  form.add("icon", "Icône", forms::FieldKind::hidden, {forms::optional(), forms::length(std::nullopt, 50)});
  form.add("color", "Couleur", forms::FieldKind::hidden, {forms::optional(), forms::length(std::nullopt, 20)});
  acte_binding().attach(form);
  // A default act has no id, which is what makes the price lambda show an empty text rather than a
  // zero amount. Opening the edit page replaces these values with the stored act's.
  acte_binding().fill(form, models::ActeType{});
  return form;
}

// Call it after acte_form_valid has returned true. Going through a temporary ActeType gives
// creation and editing the same reading of the form, such as the stripped name and the price in
// cents.
actes::ActeValues acte_values(const Form& form) {
  const auto a = acte_binding().read(form);
  return {.nom = a.nom,
          .categorie = a.categorie,
          .tarif_cents = a.tarif_ngap_ccam,
          .duree_minutes = a.duree_minutes,
          .description = a.description,
          .icon = a.icon.value_or(""),
          .color = a.color.value_or("")};
}

// The form's rules, then the name held by another act of the practice.
bool acte_form_valid(ComptaPage& page, Form& form, std::optional<std::int64_t> except) {
  // A page opened without a post also ends here with false, so callers use false to mean "show the
  // form", not "the input was wrong". The name query below runs only once the field rules have
  // passed.
  if (!forms::validate_on_submit(form, page.req)) return false;
  // Stripped the same way as in acte_binding, so the name compared is the one that will be stored:
  // " Bilan " is checked as "Bilan".
  const std::string nom = text::strip_blanks(form.value("nom"));
  // `except` is the edited act's own id, without which saving an act under its unchanged name
  // would clash with itself. Creation passes nullopt.
  if (actes::name_taken(page.db(), page.cabinet_id(), nom, except)) {
    form.add_error("nom", actes::kNameTaken);
    return false;
  }
  return true;
}

// The technical name matches as "orthoptiste" or "orthoptie", the displayed name only as
// "orthoptie", in both cases after lower-casing. A practice that is not found or has no specialty
// gives false. The result is only handed to the list page.
bool practice_is_orthoptie(ComptaPage& page) {
  const auto cabinet = models::Cabinet::find(page.db(), page.cabinet_id());
  if (!cabinet || !cabinet->specialty) return false;
  const auto lower = [](std::string v) {
    std::transform(v.begin(), v.end(), v.begin(), text::ascii_lower);
    return v;
  };
  const auto technical = lower(cabinet->specialty->technical_name);
  return technical == "orthoptiste" || technical == "orthoptie" || lower(cabinet->specialty->name) == "orthoptie";
}

Json accounting_params(ComptaPage& page) {
  return models::ParametresComptabilite::get_parametres(page.db(), page.cabinet_id()).to_dict();
}

// A null `acte` means creation and leaves the "acte" key out of the context. When an edit is
// refused, "form" holds what was typed and "acte" still holds the stored record.
http::Response acte_form_page(ComptaPage& page, const Form& form, const models::ActeType* acte) {
  Json context{{"title", acte ? "Modifier le type d'acte" : "Nouveau type d'acte"},
               {"form", form.to_json()},
               {"action", acte ? "edit" : "create"},
               {"params", accounting_params(page)}};
  if (acte) context["acte"] = acte->to_dict();
  return page.render("comptabilite/acte_form.html", context);
}

// The acts are fetched twice, the second time with false for the inactive ones, both under the
// viewer's sharing rights. The seed form is a lone button: its post goes to seed_actes_defaults,
// which reads no field.
http::Response actes_list(ComptaPage& page) {
  Form seed_form;
  seed_form.add("submit", "Ajouter les actes par défaut", forms::FieldKind::submit);
  return page.render("comptabilite/actes_list.html",
                     {{"title", "Types d'actes"},
                      {"actes", actes::visible_actes(page.db(), page.deps.redis.get(), page.viewer())},
                      {"inactive_actes", actes::visible_actes(page.db(), page.deps.redis.get(), page.viewer(), false)},
                      {"params", accounting_params(page)},
                      {"seed_form", seed_form.to_json()},
                      {"is_orthoptie", practice_is_orthoptie(page)}});
}

// The service decides both the text and the category of the flash, so the handler does not need to
// tell an addition from a case where nothing was added. Deletion and reactivation work the same
// way.
http::Response seed_actes_defaults(ComptaPage& page) {
  const auto flash = actes::seed_defaults(page.db(), page.cabinet_id(), page.actor().user_id);
  return page.back(flash.message, flash.category, kActesList);
}

http::Response create_acte(ComptaPage& page) {
  Form form = acte_form();
  if (!acte_form_valid(page, form, std::nullopt)) {
    // Opening the empty form also reaches this branch, so the test keeps plain visits out of the
    // log.
    if (forms::is_submitted(page.req)) QN_LOG_INFO("Formulaire d'acte invalide (cabinet_id={})", page.cabinet_id());
    return acte_form_page(page, form, nullptr);
  }
  const auto acte = actes::create(page.db(), acte_values(form), page.actor());
  return page.back("Type d'acte \"" + acte.nom + "\" créé avec succès.", "success", kActesList);
}

http::Response edit_acte(ComptaPage& page) {
  // The act is the one named by acte_id in the path, and the route carries the `acte` guard that
  // checks its practice and sharing before this handler runs.
  auto& acte = page.record<models::ActeType>();
  Form form = acte_form();
  // The stored act fills the form only when the page is opened. A post is judged on the form as
  // submitted, so a refused edit comes back with the typed values.
  if (!forms::is_submitted(page.req)) {
    acte_binding().fill(form, acte);
    return acte_form_page(page, form, &acte);
  }
  if (!acte_form_valid(page, form, acte.id)) {
    QN_LOG_INFO("Formulaire d'acte invalide (id={})", acte.id);
    return acte_form_page(page, form, &acte);
  }
  actes::update(page.db(), page.deps.redis.get(), acte, acte_values(form));
  return page.back("Type d'acte \"" + acte.nom + "\" modifié avec succès.", "success", kActesList);
}

http::Response delete_acte_type(ComptaPage& page) {
  const auto flash = actes::remove(page.db(), page.record<models::ActeType>());
  return page.back(flash.message, flash.category, kActesList);
}

// Takes the posted ids through three steps: parse and drop duplicates, keep those the viewer may
// open, then remove them within the practice. The route has no record guard, so the visibility
// step does that work here.
http::Response bulk_delete_actes(ComptaPage& page) {
  const auto posted = page.req.form().get_all("acte_ids");
  // Covers only a post with no acte_ids at all. When values were posted but none could be read,
  // the empty list still goes on and the service supplies the message.
  if (posted.empty()) return page.back("Aucun acte sélectionné.", "warning", kActesList);
  std::vector<std::int64_t> ids;
  for (const auto& text : posted) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
    // The whole text must be consumed: "12abc" yields 12 but stops at "a", so it is refused. An
    // empty text or a number too large for 64 bits sets the error code instead.
    if (ec != std::errc() || end != text.data() + text.size()) {
      // Only the first 40 characters are logged, so a long posted value cannot swell the log. The
      // other ids are still handled.
      QN_LOG_WARNING("Identifiant d'acte invalide ignoré: {}", text.substr(0, 40));
      continue;
    }
    // Keeps the first appearance in posted order: 7, 3, 7 becomes 7, 3.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
  }
  // Acts the user may not open are left alone, as every other route of an act does.
  ids = actes::visible_ids(page.db(), page.deps.redis.get(), page.viewer(), ids);
  const auto flash = actes::bulk_remove(page.db(), page.cabinet_id(), ids);
  return page.back(flash.message, flash.category, kActesList);
}

http::Response reactivate_acte_type(ComptaPage& page) {
  const auto flash = actes::reactivate(page.db(), page.record<models::ActeType>());
  return page.back(flash.message, flash.category, kActesList);
}

// Supplies the owner for the "actes" sharing check in actes_routes. It is empty when the act
// records no creator.
std::optional<std::int64_t> acte_owner(const models::ActeType& a) { return a.created_by; }

}  // namespace

void actes_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin) {
  const std::vector<std::string> roles{models::roles::kAdmin, models::roles::kPraticien, models::roles::kOrthoptiste};
  const char* dashboard = "/comptabilite/dashboard";
  // Captures by reference, which holds because it is called only while this function builds the
  // route table.
  const auto allowed = [&](const char* refusal, const char* to) { return guard.roles(roles, refusal, to); };
  // A missing act and another practice's both answer 404; a colleague's act not shared is refused.
  const auto acte = guard.record<models::ActeType>(
      "acte_id", {.missing = "", .foreign = "", .refused = kComptaRefusal, .refused_to = kActesList, .foreign_status = 404},
      web::Sharing<models::ActeType>{"actes", &acte_owner});
  // Given to the routes that post; the plain list has no texts of its own.
  const web::Texts failure{.failure = "Une erreur est survenue lors de l'opération sur les actes."};
  // In the sums `allowed(...) + acte` the role check stands before the record check. A new route
  // on a single act needs both, since its handler does not check the owner itself.
  group.routes({
      {"/parametres/actes", "actes_list", http::GET, actes_list, allowed(kComptaRefusal, dashboard), {}, {}, false,
       no_superadmin},
      {"/parametres/actes/seed-defaults", "seed_actes_defaults", http::POST, seed_actes_defaults,
       allowed(kComptaRefusal, "/comptabilite/parametres/actes"), failure, {}, false, no_superadmin},
      {"/parametres/actes/bulk-delete", "bulk_delete_actes", http::POST, bulk_delete_actes,
       allowed(kComptaRefusal, dashboard), failure, {}, false, no_superadmin},
      {"/parametres/acte/create", "create_acte", http::GET | http::POST, create_acte,
       allowed("Accès refusé. Permissions insuffisantes pour créer des types d'actes.", dashboard), failure, {}, false,
       no_superadmin},
      {"/parametres/acte/<int:acte_id>/edit", "edit_acte", http::GET | http::POST, edit_acte,
       allowed("Accès refusé. Permissions insuffisantes pour modifier les types d'actes.", dashboard) + acte, failure,
       {}, false, no_superadmin},
      {"/parametres/acte/<int:acte_id>/delete", "delete_acte_type", http::POST, delete_acte_type,
       allowed(kComptaRefusal, dashboard) + acte, failure, {}, false, no_superadmin},
      {"/parametres/acte/<int:acte_id>/reactivate", "reactivate_acte_type", http::POST, reactivate_acte_type,
       allowed(kComptaRefusal, dashboard) + acte, failure, {}, false, no_superadmin},
  });
}

}  // namespace qn::comptabilite
