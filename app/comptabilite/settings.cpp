// The accounting settings pages: the read-only page and the edit form with its rules.
#include <string>

#include <nlohmann/json.hpp>

#include "app/web/submit.hpp"
#include "app/comptabilite/billing_service.hpp"
#include "app/comptabilite/group.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/roles.hpp"
#include "app/base/actor.hpp"
#include "app/utils/format.hpp"
#include "app/utils/money.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/form.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"

namespace qn::comptabilite {

namespace {

using Json = nlohmann::ordered_json;
using forms::Field;
using forms::Form;
using forms::RuleResult;

// Shows a practice's accounting settings and takes edits to them through one form and one
// template. Both handlers build the form with parametres_form and render it with settings_page;
// the edit handler adds the "editing" flag. A posted form must pass its field rules, then the
// check on the sum, before the binding turns it into a ParametresInput for save_parametres.
// Percentages are whole numbers of hundredths throughout, so 70 % is 7000 and the limit of 100 %
// is 10000.
constexpr const char* kSumRefusal = "La somme des pourcentages ne peut pas dépasser 100%.";

// A percentage read exactly into hundredths, a point as separator, 0 to 100; empty passes on to the
// payer's own rule.
forms::Rule settings_percentage() {
  // Works on the text of the field, and the bounds are in hundredths: "70" gives 7000 and passes,
  // "101" gives 10100 and is refused. Both 0 and 100 are accepted here; whether 0 is enough
  // depends on the payer's box, which settings_needed_when looks at.
  return [](const Field& f, const Form&) -> RuleResult {
    if (f.value.empty()) return {};
    const auto v = utils::parse_cents(f.value);
    if (!v) return {"Nombre décimal invalide (exemple : 70,5).", true};
    if (*v < 0 || *v > 10000) return {"Le nombre doit être compris entre 0 et 100.", true};
    return {};
  };
}

// Required and above 0 while the payer's box is checked.
forms::Rule settings_needed_when(std::string box, std::string message) {
  // The lambda owns its copies of the box name and the message, because the form runs the rule
  // after this function has returned. With the box unchecked any text passes this rule; with it
  // checked, a text that does not parse is refused like a zero, which is how a blank gets caught.
  return [box = std::move(box), message = std::move(message)](const Field& f, const Form& form) -> RuleResult {
    if (!form.checked(box)) return {};
    const auto v = utils::parse_cents(f.value);
    if (!v || *v <= 0) return {message, true};
    return {};
  };
}

forms::Rule settings_red_after_orange() {
  return [](const Field& f, const Form& form) -> RuleResult {
    // Compares only when both delays can be read as integers, leaving a missing or malformed one
    // to its own field's rules. Equal delays are refused: orange 30 with red 30 fails, red 31
    // passes. The orange field is found by its literal name, the red one by the name of the field
    // carrying the rule.
    const auto red = form.integer(f.name), orange = form.integer("delai_alerte_orange");
    if (red && orange && *red <= *orange) return {"Le délai d'alerte rouge doit être supérieur au délai d'alerte orange.", true};
    return {};
  };
}

Form parametres_form() {
  // These names are also the keys used by parametres_binding, the rules that look at another field
  // and parametres_sum_valid, so a rename has to be made in all of them.
  Form form;
  form.add("ameli_actif", "AMELI activé", forms::FieldKind::checkbox);
  form.add("mutuelle_actif", "Mutuelle activée", forms::FieldKind::checkbox);
  form.add("pourcentage_ameli", "Pourcentage AMELI (%)", forms::FieldKind::text,
           {settings_percentage(),
            settings_needed_when("ameli_actif", "Le pourcentage AMELI doit être supérieur à 0 si AMELI est activé.")});
  form.add("pourcentage_mutuelle", "Pourcentage Mutuelle (%)", forms::FieldKind::text,
           {settings_percentage(), settings_needed_when("mutuelle_actif", "Le pourcentage Mutuelle doit être supérieur "
                                                                          "à 0 si la Mutuelle est activée.")});
  form.add("delai_alerte_orange", "Délai d'alerte orange (jours)", forms::FieldKind::integer,
           {forms::required(), forms::number_range(1, 365)});
  // Since red must be strictly above orange and at most 365, an orange delay of 365 leaves no
  // valid red one: the highest pair that passes is 364 and 365.
  form.add("delai_alerte_rouge", "Délai d'alerte rouge (jours)", forms::FieldKind::integer,
           {forms::required(), forms::number_range(1, 365), settings_red_after_orange()});
  return form;
}

// A percentage shown in hundredths ("70,5"), read back with the text as typed for the audit ("0" when
// left empty).
forms::Binding<ParametresInput>::Member percentage_field(std::string name, std::int64_t ParametresInput::*cents,
                                                         std::string ParametresInput::*typed) {
  // The getter needs the hundredths alone to fill the form, while the setter writes two members
  // from one field: the amount and its text.
  return {name, [cents](const ParametresInput& in) { return utils::cents_text(in.*cents); },
          [name, cents, typed](ParametresInput& in, const Form& form) {
            const std::string& v = form.value(name);
            // A text that gives no amount becomes 0. On a validated form that means a blank left
            // beside an unchecked box, as a checked one requires a value above 0.
            in.*cents = utils::parse_cents(v).value_or(0);
            in.*typed = v.empty() ? "0" : v;
          }};
}

const forms::Binding<ParametresInput>& parametres_binding() {
  // Built at the first call and then shared by all requests; it is const, and the returned
  // reference stays valid for the life of the program.
  static const auto binding = [] {
    forms::Binding<ParametresInput> b;
    b.flag("ameli_actif", &ParametresInput::ameli_actif)
        .flag("mutuelle_actif", &ParametresInput::mutuelle_actif)
        .field(percentage_field("pourcentage_ameli", &ParametresInput::pourcentage_ameli,
                                &ParametresInput::pourcentage_ameli_text))
        .field(percentage_field("pourcentage_mutuelle", &ParametresInput::pourcentage_mutuelle,
                                &ParametresInput::pourcentage_mutuelle_text))
        .number("delai_alerte_orange", &ParametresInput::delai_alerte_orange)
        .number("delai_alerte_rouge", &ParametresInput::delai_alerte_rouge);
    return b;
  }();
  return binding;
}

void fill_parametres(Form& form, const models::ParametresComptabilite& p) {
  // The two typed texts are left empty on purpose: filling goes through the getters of
  // percentage_field, which never read them.
  parametres_binding().fill(form, ParametresInput{.ameli_actif = p.ameli_actif,
                                                  .mutuelle_actif = p.mutuelle_actif,
                                                  .pourcentage_ameli = p.pourcentage_ameli,
                                                  .pourcentage_mutuelle = p.pourcentage_mutuelle,
                                                  .delai_alerte_orange = p.delai_alerte_orange,
                                                  .delai_alerte_rouge = p.delai_alerte_rouge});
}

// The enabled payers' percentages may not add up to more than 100; checked once every field rule passed.
bool parametres_sum_valid(Form& form) {
  // An unchecked payer counts for nothing, even if its field still holds a percentage. With both
  // checked, 7000 + 3000 = 10000 is accepted and 7000 + 3001 is refused.
  std::int64_t sum = 0;
  if (form.checked("ameli_actif")) sum += utils::parse_cents(form.value("pourcentage_ameli")).value_or(0);
  if (form.checked("mutuelle_actif")) sum += utils::parse_cents(form.value("pourcentage_mutuelle")).value_or(0);
  if (sum <= 10000) return true;
  // The refusal concerns both percentages but is attached to the AMELI field alone, so that it
  // appears once.
  form.add_error("pourcentage_ameli", kSumRefusal);
  return false;
}

http::Response settings_page(ComptaPage& page, const Form& form, const models::ParametresComptabilite& p, bool editing) {
  // "form" carries the values to display, possibly typed and refused ones, while "params" carries
  // the stored settings. The "editing" key is absent from the read-only page rather than false.
  Json context{{"title", editing ? "Modifier les paramètres de comptabilité" : "Paramètres de comptabilité"},
               {"form", form.to_json()},
               {"params", p.to_dict()}};
  if (editing) context["editing"] = true;
  return page.render("comptabilite/parametres.html", context);
}

http::Response parametres_comptabilite(ComptaPage& page) {
  const auto p = models::ParametresComptabilite::get_parametres(page.db(), page.cabinet_id());
  Form form = parametres_form();
  fill_parametres(form, p);
  return settings_page(page, form, p, false);
}

http::Response edit_parametres_comptabilite(ComptaPage& page) {
  auto& s = page.db();
  const auto p = models::ParametresComptabilite::get_parametres(s, page.cabinet_id());
  Form form = parametres_form();
  // Only a request that is not a POST fills the form from the stored settings; doing so on a POST
  // would replace what the user typed.
  if (page.req.method != "POST") {
    fill_parametres(form, p);
    return settings_page(page, form, p, true);
  }
  // The order matters: a form with an invalid percentage gets that field's message and no second
  // one about a sum that means nothing yet.
  const bool valid = forms::validate_on_submit(form, page.req) && parametres_sum_valid(form);
  // A refusal or a failure shows the settings as they stand after the rollback, with what was typed.
  return web::submit(
      page, valid, [&] { return settings_page(page, form, models::ParametresComptabilite::get_parametres(s, page.cabinet_id()), true); },
      [&] {
        // Relies on the rules having passed, since the binding would silently read an invalid
        // percentage as 0.
        save_parametres(s, page.deps.redis.get(), parametres_binding().read(form), page.actor());
        return page.back("Paramètres de comptabilité mis à jour avec succès.", "success",
                         "comptabilite.parametres_comptabilite");
      });
}

}  // namespace

void settings_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin) {
  // Viewing and editing are open to the same three roles; the two routes differ in their refusal
  // text and, for the edit, in the messages used when saving fails.
  const std::vector<std::string> roles{models::roles::kAdmin, models::roles::kPraticien, models::roles::kOrthoptiste};
  group.routes({
      {"/parametres/comptabilite", "parametres_comptabilite", http::GET, parametres_comptabilite,
       guard.roles(roles, kComptaRefusal, "/comptabilite/dashboard"), {}, {}, false, no_superadmin},
      {"/parametres/comptabilite/edit", "edit_parametres_comptabilite", http::GET | http::POST,
       edit_parametres_comptabilite,
       guard.roles(roles, "Accès refusé. Permissions insuffisantes pour modifier les paramètres de comptabilité.",
                   "/comptabilite/dashboard"),
       {.failure = "Erreur lors de la mise à jour des paramètres: les paramètres n'ont pas pu être enregistrés.",
        .prefix = "Erreur lors de la mise à jour des paramètres: ",
        .log = "Erreur mise à jour paramètres comptabilité: "},
       {}, false, no_superadmin},
  });
}

}  // namespace qn::comptabilite
