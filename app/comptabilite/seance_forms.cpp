/*
 * Builds the forms that enter, edit, search and change the status of billing sessions, and reads
 * the entry form back. One binding ties the fields to the members of a Seance and works both ways:
 * fill_seance_form puts a stored session into the form, and seance_input reads the form into a
 * Seance, then copies it to the service's input. The form's rules have to run before seance_input,
 * whose conversions turn an unreadable amount into 0 without a message. Amounts are whole cents in
 * the model and texts in euros in the form.
 */
#include "app/comptabilite/seance_forms.hpp"

#include "app/comptabilite/seance_service.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/roles.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/money.hpp"
#include "framework/forms/binding.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/number.hpp"

namespace qn::comptabilite {

namespace {

using forms::Field;
using forms::Form;
using forms::RuleResult;

constexpr const char* kMissing = "Ce champ est obligatoire.";

// An amount with two decimals at most, a comma or a point as separator.
std::optional<std::int64_t> form_cents(std::string value) {
  // "12,50" becomes "12.50", which reads as 1250 cents.
  for (auto& c : value)
    if (c == ',') c = '.';
  return utils::parse_cents(value);
}

// 0 to 999.99; `required` also refuses a missing or zero amount.
forms::Rule amount_rule(bool required) {
  // Works in cents, so the upper bound of 99999 is 999.99 euros. An empty field passes when the
  // amount is not required, and zero counts as missing when it is: "0,00" is refused for the total
  // but accepted for the two parts.
  return [required](const Field& f, const Form&) -> RuleResult {
    if (f.value.empty()) {
      if (required) return {kMissing, true};
      return {std::nullopt, true};
    }
    const auto v = form_cents(f.value);
    if (!v) return {"Nombre décimal invalide.", true};
    if (required && *v == 0) return {kMissing, true};
    if (*v < 0 || *v > 99999) return {"Le nombre doit être compris entre 0 et 999.99.", true};
    return {};
  };
}

// Passes when either day is empty or unreadable, and when both are the same; only a strictly
// earlier day is refused. The field name and the message are moved into the rule because it
// outlives this call.
forms::Rule not_before(std::string other, std::string message) {
  return [other = std::move(other), message = std::move(message)](const Field& f, const Form& form) -> RuleResult {
    const auto mine = utils::parse_day(f.value), theirs = utils::parse_day(form.value(other));
    if (mine && theirs && *mine < *theirs) return {message, false};
    return {};
  };
}

// Holds the database session by reference, so the form must not be validated once that session is
// gone. One query checks the id, the practice and the active flag together, so a patient of
// another practice gets the same message as an unknown one.
forms::Rule patient_rule(sql::Session& s, std::int64_t cabinet_id) {
  return [&s, cabinet_id](const Field& f, const Form&) -> RuleResult {
    if (f.value.empty()) return {kMissing, true};
    // Text that is not a number stops at `id &&`, and no query is run for it.
    const auto id = text::parse_int64(f.value);
    const bool ok = id && s.scalar("SELECT id FROM patients WHERE id = :id AND cabinet_id = :cabinet_id AND is_active = :active",
                                   {{"id", *id}, {"cabinet_id", cabinet_id}, {"active", true}});
    if (!ok) return {"Patient invalide ou inactif.", true};
    return {};
  };
}

forms::Rule act_rule() {
  return [](const Field& f, const Form&) -> RuleResult {
    // "0" is refused like an empty field, as a select may send it for its placeholder line.
    if (f.value.empty() || f.value == "0") return {kMissing, true};
    return {};
  };
}

forms::Rule categorie_rule() {
  return [](const Field& f, const Form&) -> RuleResult {
    if (!usable_categorie(f.value)) return {"Choix invalide.", true};
    return {};
  };
}

forms::Rule prescription_rule() {
  return [](const Field& f, const Form&) -> RuleResult {
    // The file is optional: with none chosen the field passes, and the accepted kinds matter only
    // once there is a name to check.
    if (f.value.empty()) return {std::nullopt, true};
    if (!accepted_prescription(f.value)) return {kExtensionRefusal, true};
    return {};
  };
}

std::vector<std::pair<std::string, std::string>> status_choices() {
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* s : models::Seance::kStatuts) out.emplace_back(s, s);
  return out;
}

std::optional<sql::Timestamp> form_day(const Form& form, const std::string& name) {
  return utils::parse_day(form.value(name));
}

// The session's fields, each bound once to its member (amounts in cents shown in euros, days as
// YYYY-MM-DD); the form takes the columns' lengths.
forms::Binding<models::Seance>::Member cents_field(std::string name, std::int64_t models::Seance::*member) {
  // Carries an amount both ways, cents to text for display and text to cents on reading. An empty
  // or unreadable text reads as 0, which is how a part left blank becomes zero.
  return {name, [member](const models::Seance& se) { return utils::cents_text(se.*member); },
          [member, name](models::Seance& se, const Form& f) { se.*member = form_cents(f.value(name)).value_or(0); }};
}

// The two overloads are told apart by the member's type and differ on a day that cannot be read:
// this one leaves the member as it was, while the optional one below clears it, so emptying the
// field removes the date.
forms::Binding<models::Seance>::Member day_field(std::string name, sql::Timestamp models::Seance::*member) {
  return {name, [member](const models::Seance& se) { return utils::iso_date(se.*member); },
          [member, name](models::Seance& se, const Form& f) {
            if (const auto d = form_day(f, name)) se.*member = *d;
          }};
}

forms::Binding<models::Seance>::Member day_field(std::string name,
                                                  std::optional<sql::Timestamp> models::Seance::*member) {
  return {name, [member](const models::Seance& se) { return utils::iso_day(se.*member); },
          [member, name](models::Seance& se, const Form& f) { se.*member = form_day(f, name); }};
}

const forms::Binding<models::Seance>& seance_binding() {
  using models::Seance;
  // Built on the first call and reused afterwards. It holds field names and member pointers but no
  // session's data, so the same instance can serve different requests.
  static const auto binding = [] {
    forms::Binding<Seance> b(Seance::fields().table());
    b.number("patient_id", &Seance::patient_id)
        .number("acte_type_id", &Seance::acte_type_id)
        .field(day_field("date_seance", &Seance::date_seance))
        .field(cents_field("montant_total", &Seance::montant_total))
        .field(cents_field("part_ameli", &Seance::part_ameli))
        .field(cents_field("part_mutuelle", &Seance::part_mutuelle))
        .flag("disable_ameli", &Seance::disable_ameli)
        .flag("disable_mutuelle", &Seance::disable_mutuelle)
        .text("statut", &Seance::statut)
        .field(day_field("date_envoi_fse", &Seance::date_envoi_fse))
        .field(day_field("date_paiement", &Seance::date_paiement))
        .text("type_reglement", &Seance::type_reglement)
        .flag("ordonnance", &Seance::ordonnance, false)
        .text("commentaire_seance", &Seance::commentaire_seance);
    return b;
  }();
  return binding;
}

}  // namespace

Form seance_form(sql::Session& s, std::int64_t cabinet_id, std::vector<std::pair<std::string, std::string>> act_choices) {
  Form form;
  // The hidden id is what gets checked against the database; the displayed name only has to be
  // filled in.
  form.add("patient_id", "Patient ID", forms::FieldKind::hidden, {patient_rule(s, cabinet_id)});
  form.add("patient_display", "Patient", forms::FieldKind::text, {forms::required()});
  // A text field checked by hand: the accented spellings are taken for their codes.
  form.add("acte_categorie", "Type d'acte", forms::FieldKind::text, {forms::required(), categorie_rule()})
      .choices("acte_categorie", {{"", "Sélectionner un type d'acte..."},
                                  {"bilan", "Bilan"},
                                  {"reeducation", "Rééducation"},
                                  {"controle", "Contrôle"},
                                  {"autres", "Autres"}});
  form.add("acte_type_id", "Acte spécifique", forms::FieldKind::select, {act_rule()})
      .choices("acte_type_id", std::move(act_choices));
  form.add("date_seance", "Date de la séance", forms::FieldKind::date, {forms::required()});
  form.add("montant_total", "Montant total (€)", forms::FieldKind::text, {amount_rule(true)});
  form.add("disable_ameli", "Désactiver la part AMELI pour cette séance", forms::FieldKind::checkbox);
  form.add("disable_mutuelle", "Désactiver la part mutuelle pour cette séance", forms::FieldKind::checkbox);
  form.add("part_ameli", "Part AMELI (€)", forms::FieldKind::text, {amount_rule(false)});
  form.add("part_mutuelle", "Part mutuelle (€)", forms::FieldKind::text, {amount_rule(false)});
  form.add("statut", "Statut", forms::FieldKind::select, {forms::required()}).choices("statut", status_choices());
  form.add("date_envoi_fse", "Date envoi FSE", forms::FieldKind::date,
           {forms::optional(),
            not_before("date_seance", "La date d'envoi FSE ne peut pas être antérieure à la date de séance.")});
  // Compared with both earlier dates because the FSE date may be blank: that comparison then
  // passes and the one with the session date still holds. For a session on 3 March with no FSE
  // date, a payment on 2 March is refused.
  form.add("date_paiement", "Date de paiement", forms::FieldKind::date,
           {forms::optional(),
            not_before("date_seance", "La date de paiement ne peut pas être antérieure à la date de séance."),
            not_before("date_envoi_fse", "La date de paiement ne peut pas être antérieure à la date d'envoi FSE.")});
  form.add("type_reglement", "Type de règlement", forms::FieldKind::select)
      .choices("type_reglement", {{"", "Sélectionner..."},
                                  {"Espèces", "Espèces"},
                                  {"Chèque", "Chèque"},
                                  {"CB", "Carte bancaire"},
                                  {"Virement", "Virement"},
                                  {"Tiers payant", "Tiers payant"}});
  form.add("ordonnance", "Le patient a une ordonnance", forms::FieldKind::checkbox);
  form.add("piece_jointe", "Pièce jointe (ordonnance)", forms::FieldKind::file, {prescription_rule()});
  form.add("commentaire_seance", "Commentaire de la séance", forms::FieldKind::textarea);
  // Defaults for a new session; fill_seance_form replaces both with the stored values when one is
  // edited.
  form.fill("date_seance", utils::iso_date(utils::local_today()));
  form.fill("statut", models::Seance::kStatutEnAttente);
  // Attached last, once the fields it applies to have been added.
  seance_binding().attach(form);
  return form;
}

void fill_seance_form(Form& form, const models::Seance& se, const std::string& patient_name,
                      const std::string& categorie) {
  // The patient's name and the act's category are not part of the binding, so the caller looks
  // them up and they are filled separately.
  seance_binding().fill(form, se);
  form.fill("patient_display", patient_name);
  form.fill("acte_categorie", categorie);
}

// Meant for a form that has passed its rules. The Seance read here only carries values and is not
// saved; its total and its prescription flag are not copied to the input.
SeanceInput seance_input(const Form& form) {
  const auto se = seance_binding().read(form);
  SeanceInput in;
  in.patient_id = se.patient_id;
  in.acte_type_id = se.acte_type_id;
  in.date_seance = se.date_seance;
  in.part_ameli = se.part_ameli;
  in.part_mutuelle = se.part_mutuelle;
  in.disable_ameli = se.disable_ameli;
  in.disable_mutuelle = se.disable_mutuelle;
  in.statut = se.statut;
  in.date_envoi_fse = se.date_envoi_fse;
  in.date_paiement = se.date_paiement;
  in.type_reglement = se.type_reglement;
  in.commentaire_seance = se.commentaire_seance;
  return in;
}

// Declares no rules, so blank fields are acceptable and whoever reads the dates has to handle one
// that does not parse. The empty first choice of each list stands for no filter.
Form seance_search_form(sql::Session& s, std::int64_t cabinet_id) {
  Form form;
  form.add("query", "Rechercher");
  form.add("date_debut", "Du", forms::FieldKind::date);
  form.add("date_fin", "Au", forms::FieldKind::date);
  std::vector<std::pair<std::string, std::string>> statuts{{"", "Tous les statuts"}};
  for (const auto& c : status_choices()) statuts.push_back(c);
  form.add("statut", "Statut", forms::FieldKind::select).choices("statut", std::move(statuts));
  std::vector<std::pair<std::string, std::string>> people{{"", "Tous les orthoptistes"}};
  for (auto& [id, name] : models::Seance::practitioners(s, cabinet_id)) people.emplace_back(std::to_string(id), std::move(name));
  form.add("orthoptiste_id", "Orthoptiste", forms::FieldKind::select).choices("orthoptiste_id", std::move(people));
  return form;
}

// The two dates are not compared with the session's day, which this form does not hold, nor with
// each other; a caller that depends on their order has to check it.
Form quick_status_form() {
  Form form;
  form.add("statut", "Nouveau statut", forms::FieldKind::select, {forms::required()}).choices("statut", status_choices());
  form.add("date_envoi_fse", "Date envoi FSE", forms::FieldKind::date, {forms::optional()});
  form.add("date_paiement", "Date de paiement", forms::FieldKind::date, {forms::optional()});
  return form;
}

}  // namespace qn::comptabilite
