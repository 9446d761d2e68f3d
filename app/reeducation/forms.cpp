/*
 * Builds the session, search and export forms, and carries values between them and the session and
 * filter structures. A posted session goes through validate_seance_post, then seance_input reads
 * the fields through a shared binding and attaches the extra entries gathered by posted_details.
 * Editing runs the other way: fill_seance_form writes a stored session through the same binding.
 * The binding turns unreadable numbers and dates into zero or empty values without an error, so
 * validation has to come before reading. The search form is only filled for display, from filters
 * parsed elsewhere.
 */
#include "app/reeducation/forms.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "app/models/reeducation.hpp"
#include "app/reeducation/reeducation_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/text/utf8.hpp"

namespace qn::reeducation {

namespace {

using forms::Field;
using forms::FieldKind;
using forms::Form;
using forms::Rule;
using forms::RuleResult;

std::optional<long long> whole(std::string_view v) {
  // Eighteen characters always fit a long long, whose largest value has nineteen digits, so the
  // conversion below cannot overflow.
  if (v.empty() || v.size() > 18) return std::nullopt;
  long long out = 0;
  const auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // The whole text must be consumed: "12a" stops at the letter and is refused. Leading spaces and
  // a plus sign are refused too, while "-3" is read.
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return out;
}

// An optional whole number within the bounds.
Rule whole_between(long long min, long long max, std::string message) {
  // Captures by copy, because the rule is kept by the form and runs after this function has
  // returned.
  return [=](const Field& f, const Form&) -> RuleResult {
    const auto n = whole(f.value);
    // Empty text is not a number either, so a field that may stay blank needs forms::optional()
    // ahead of this rule, as "duree" and "score" have.
    if (!n) return {"Nombre entier invalide.", true};
    if (*n < min || *n > max) return {message, true};
    return {};
  };
}

// Reads the choices from the field when the rule runs, so the list may be set after the rule is
// attached, as seance_form does. No choice and an act outside the list give different messages.
Rule act_rule() {
  return [](const Field& f, const Form&) -> RuleResult {
    if (f.value.empty() || f.value == "0") return {kChooseAct, true};
    const bool offered = std::any_of(f.choices.begin(), f.choices.end(),
                                     [&](const auto& c) { return c.first == f.value && c.first != "0"; });
    if (!offered) return {kInvalidAct, true};
    return {};
  };
}

// Accepts exactly what utils::parse_day can read. The export handler dereferences that result
// without a test and depends on this rule.
Rule readable_day() {
  return [](const Field& f, const Form&) -> RuleResult {
    if (!utils::parse_day(f.value)) return {"Date invalide.", true};
    return {};
  };
}

// An optional whole number of the session (minutes, a score): empty when none, none when not one.
forms::Binding<SeanceInput>::Member optional_whole(std::string name, std::optional<int> SeanceInput::*member) {
  // The pointer to member lets one pair of functions serve both "duree" and "score": the first
  // writes the number as text, the second reads it back.
  return {name, [member](const SeanceInput& in) { return (in.*member) ? std::to_string(*(in.*member)) : std::string(); },
          [name, member](SeanceInput& in, const Form& f) {
            const auto n = whole(f.value(name));
            // whole() allows up to eighteen digits, more than an int holds. The cast is exact
            // because the form's rules have already limited the value to 300 or 10.
            in.*member = n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
          }};
}

// The session's fields (the patient's name and the details_ entries are not the form's own fields).
const forms::Binding<SeanceInput>& seance_binding() {
  // Built once, on the first call, and then shared. Using one binding for reading and filling
  // keeps both directions in step when a field is added.
  static const auto binding = [] {
    forms::Binding<SeanceInput> b;
    b.field(
         "patient_id", [](const SeanceInput& in) { return std::to_string(in.patient_id); },
         [](SeanceInput& in, const Form& f) { in.patient_id = whole(f.value("patient_id")).value_or(0); })
        // No act yet (a session billed without one): the field shows none chosen.
        .field(
            "acte_type_id",
            [](const SeanceInput& in) { return in.acte_type_id ? std::to_string(in.acte_type_id) : std::string(); },
            [](SeanceInput& in, const Form& f) { in.acte_type_id = whole(f.value("acte_type_id")).value_or(0); })
        .field(
            "date_seance", [](const SeanceInput& in) { return utils::iso_date(in.date_seance); },
            [](SeanceInput& in, const Form& f) {
              // An unreadable date becomes the default timestamp without any error, which
              // readable_day prevents for a validated form.
              in.date_seance = utils::parse_day(f.value("date_seance")).value_or(sql::Timestamp{});
            })
        .text("type_reeducation", &SeanceInput::type_reeducation)
        .text("axe_travaille", &SeanceInput::axe_travaille)
        .text("sous_axe", &SeanceInput::sous_axe)
        .field(optional_whole("duree", &SeanceInput::duree))
        .text("observations", &SeanceInput::observations)
        .text("adaptations", &SeanceInput::adaptations)
        .text("prochain_objectif", &SeanceInput::prochain_objectif)
        .field(optional_whole("score", &SeanceInput::score))
        .text("evaluation", &SeanceInput::evaluation);
    return b;
  }();
  return binding;
}

}  // namespace

// Translates short codes to the labels that the axis lists are looked up by: "IDC" gives "Vision
// binoculaire". An unknown type comes back unchanged as a view of the caller's text, so the result
// must not outlive the argument.
std::string_view legacy_label(std::string_view type) {
  static const std::pair<std::string_view, std::string_view> kMap[] = {
      {"vision_bino", "Vision binoculaire"},        {"vision_binoculaire", "Vision binoculaire"},
      {"fatigue_visuelle", "Fatigue visuelle"},     {"neurovisuel", "Neurovisuelle et cognitive"},
      {"neurovisuelle", "Neurovisuelle et cognitive"}, {"basse_vision", "Basse vision"},
      {"motrice_posturale", "Motrice et posturale"}, {"IDC", "Vision binoculaire"},
      {"NV", "Neurovisuelle et cognitive"}};
  // The comparison is exact, including case: "idc" would not match "IDC" and would be returned as
  // it is.
  for (const auto& [from, to] : kMap)
    if (from == type) return to;
  return type;
}

// Gives the axes of a type for the select field. The type may be a code or a label, as
// legacy_label leaves labels untouched.
Choices axis_choices(std::string_view type, std::string_view current) {
  Choices out;
  for (const auto& axis : models::SeanceReeducation::get_axes_by_type(legacy_label(type))) out.emplace_back(axis, axis);
  // A type without axes still offers one choice, so the select field is never empty.
  if (out.empty()) out.emplace_back("Standard", "Standard");
  const bool kept = std::any_of(out.begin(), out.end(), [&](const auto& c) { return c.first == current; });
  // When the current axis is not offered, an empty choice goes first, so that the field shows no
  // axis instead of seeming to have the first one chosen. With "Standard" as the current axis of a
  // type without axes, no such choice is added.
  if (!kept) out.insert(out.begin(), {"", "Sélectionnez un axe"});
  return out;
}

// Leaves "axe_travaille" without choices, since they depend on the type. validate_seance_post or
// fill_seance_form sets them later.
Form seance_form(const Choices& acts, const Choices& types) {
  Form f;
  f.add("patient_id", "Patient ID", FieldKind::hidden,
        {forms::required("Ce champ est obligatoire."), whole_between(1, INT64_MAX / 2, "Patient invalide.")});
  f.add("patient_display", "Patient", FieldKind::text, {forms::required("Ce champ est obligatoire.")});
  f.add("acte_type_id", "Type d'acte", FieldKind::select, {act_rule()});
  // The value "0" is the entry for no choice, and act_rule refuses it with its own message.
  Choices act_choices{{"0", "Sélectionnez un type d'acte..."}};
  act_choices.insert(act_choices.end(), acts.begin(), acts.end());
  f.choices("acte_type_id", std::move(act_choices));
  f.add("date_seance", "Date de séance", FieldKind::date, {forms::required("Ce champ est obligatoire."), readable_day()});
  // Today is only a starting value; fill_seance_form puts the stored session's date in its place.
  f.fill("date_seance", utils::iso_date(utils::local_today()));
  f.add("type_reeducation", "Type de rééducation", FieldKind::select, {forms::required("Ce champ est obligatoire.")});
  f.choices("type_reeducation", types);
  f.add("axe_travaille", "Axe travaillé", FieldKind::select, {forms::optional()});
  f.add("sous_axe", "Sous-axe (optionnel)", FieldKind::text,
        {forms::optional(), forms::length(std::nullopt, 200, "Le sous-axe ne peut pas dépasser 200 caractères.")});
  f.add("duree", "Durée (minutes)", FieldKind::integer,
        {forms::optional(), whole_between(1, 300, "La durée doit être comprise entre 1 et 300 minutes.")});
  f.add("observations", "Observations", FieldKind::textarea);
  f.add("adaptations", "Adaptations / Modifications", FieldKind::textarea);
  f.add("prochain_objectif", "Prochain objectif", FieldKind::textarea);
  f.add("score", "Score /10", FieldKind::integer,
        {forms::optional(), whole_between(0, 10, "Le score doit être compris entre 0 et 10.")});
  f.add("evaluation", "Évaluation de la progression", FieldKind::textarea);
  f.add("submit", "Enregistrer", FieldKind::submit);
  return f;
}

bool validate_seance_post(Form& form, const http::Request& req) {
  // The order matters: the input is processed first because the axis list depends on the posted
  // type, and the list is set before validate() so that the axis is checked against it.
  form.process(forms::request_input(req));
  form.choices("axe_travaille", axis_choices(form.value("type_reeducation"), form.value("axe_travaille")));
  return form.validate();
}

nlohmann::ordered_json posted_details(const http::Request& req) {
  static constexpr std::string_view kPrefix = "details_";
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, value] : req.form()) {
    // A name needs at least one character after the prefix: "details_" alone is skipped. Blank
    // values are skipped before the duplicate test, so a blank first entry does not block a later
    // filled one of the same name.
    if (name.size() <= kPrefix.size() || name.compare(0, kPrefix.size(), kPrefix) != 0 || value.empty()) continue;
    // Unreadable bytes are not stored; the first value of a name wins.
    if (!text::is_utf8(name) || !text::is_utf8(value) || value.find('\0') != std::string::npos) continue;
    // The stored key drops the prefix: "details_note" is kept as "note".
    const std::string key = name.substr(kPrefix.size());
    if (!out.contains(key)) out[key] = value;
  }
  return out;
}

SeanceInput seance_input(const Form& form, nlohmann::ordered_json details) {
  SeanceInput in = seance_binding().read(form);
  // The details are not part of the binding, so they are attached after the fields are read. They
  // are taken by value and moved, which avoids a second copy.
  in.details = std::move(details);
  return in;
}

void fill_seance_form(Form& form, const models::SeanceReeducation& s, const std::string& patient_name,
                      std::int64_t acte_type_id) {
  // An acte_type_id of 0 becomes empty text in the binding, so a session without an act shows none
  // chosen.
  seance_binding().fill(form, SeanceInput{.patient_id = s.patient_id,
                                          .acte_type_id = acte_type_id,
                                          .date_seance = s.date_seance,
                                          .type_reeducation = s.type_reeducation,
                                          .axe_travaille = s.axe_travaille,
                                          .sous_axe = s.sous_axe,
                                          .duree = s.duree,
                                          .observations = s.observations,
                                          .adaptations = s.adaptations,
                                          .prochain_objectif = s.prochain_objectif,
                                          .score = s.score,
                                          .evaluation = s.evaluation});
  form.fill("patient_display", patient_name);
  // The axes are rebuilt for the stored type. A stored axis that this type does not offer is not
  // added to the list; the empty choice appears in front instead.
  form.choices("axe_travaille", axis_choices(s.type_reeducation, s.axe_travaille));
}

// Has no rules, because it only shows the current filters. The empty value at the top of each list
// stands for no filter.
Form search_form(const Choices& types, const Choices& practitioners) {
  Form f;
  f.add("query", "Recherche", FieldKind::text);
  f.add("date_debut", "Date début", FieldKind::date);
  f.add("date_fin", "Date fin", FieldKind::date);
  f.add("type_reeducation", "Type", FieldKind::select);
  Choices type_list{{"", "Tous les types"}};
  type_list.insert(type_list.end(), types.begin(), types.end());
  f.choices("type_reeducation", std::move(type_list));
  f.add("orthoptiste_id", "Praticien(ne)", FieldKind::select);
  Choices who{{"", "Tous les orthoptistes"}};
  who.insert(who.end(), practitioners.begin(), practitioners.end());
  f.choices("orthoptiste_id", std::move(who));
  f.add("submit", "Filtrer", FieldKind::submit);
  return f;
}

void fill_search_form(Form& form, const ListFilters& filters) {
  // The filters are read from the query string as they parse (the list's handler), never from the form.
  static const auto binding = [] {
    // Makes the display function for a date filter from a pointer to its member, so both dates
    // share the code. An unset date shows as empty text.
    const auto day = [](std::optional<sql::Timestamp> ListFilters::*member) {
      return [member](const ListFilters& f) { return (f.*member) ? utils::iso_date(*(f.*member)) : std::string(); };
    };
    forms::Binding<ListFilters> b;
    // shown() is given only the function that displays a value, with none to read it back, so this
    // binding serves filling alone.
    b.shown("query", [](const ListFilters& f) { return f.query; })
        .shown("date_debut", day(&ListFilters::date_debut))
        .shown("date_fin", day(&ListFilters::date_fin))
        .shown("type_reeducation", [](const ListFilters& f) { return f.type_reeducation; })
        .shown("orthoptiste_id", [](const ListFilters& f) {
          // An unset practitioner gives empty text, which matches the "Tous les orthoptistes"
          // entry.
          return f.orthoptiste_id ? std::to_string(*f.orthoptiste_id) : std::string();
        });
    return b;
  }();
  binding.fill(form, filters);
}

Form export_form(const Choices& types, const Choices& practitioners, bool choose_practitioner) {
  Form f;
  f.add("date_debut", "Date début", FieldKind::date, {forms::required("Ce champ est obligatoire."), readable_day()});
  f.add("date_fin", "Date fin", FieldKind::date, {forms::required("Ce champ est obligatoire."), readable_day()});
  f.add("type_reeducation", "Type", FieldKind::select);
  Choices type_list{{"", "Tous les types"}};
  type_list.insert(type_list.end(), types.begin(), types.end());
  f.choices("type_reeducation", std::move(type_list));
  f.add("orthoptiste_id", "Praticien(ne)", FieldKind::select);
  // Without the choice, the field still exists but its list stays empty. generate_export does not
  // read it for an orthoptist.
  if (choose_practitioner) {
    Choices who{{"", "Tous les orthoptistes"}};
    who.insert(who.end(), practitioners.begin(), practitioners.end());
    f.choices("orthoptiste_id", std::move(who));
  }
  f.add("format_export", "Format", FieldKind::select, {forms::required("Ce champ est obligatoire.")});
  // generate_export compares the value with "excel" and writes a CSV file for anything else, so a
  // new format needs a branch there too.
  f.choices("format_export", {{"csv", "CSV"}, {"excel", "Excel"}});
  f.fill("format_export", "csv");
  f.add("inclure_details", "Niveau de détail", FieldKind::select, {forms::required("Ce champ est obligatoire.")});
  // The value "1" is what generate_export tests to set the full level of detail; renaming these
  // values would silently turn each export into the summary.
  f.choices("inclure_details", {{"1", "Complet (toutes les informations)"}, {"0", "Résumé (informations principales)"}});
  f.fill("inclure_details", "1");
  f.add("submit", "Générer l'export", FieldKind::submit);
  return f;
}

}  // namespace qn::reeducation
