/*
 * Builds the two appointment forms, with their labels, choices and validation rules, and turns a
 * submitted form into the input of the appointment service. Both forms take their common fields
 * from add_appointment_fields, so a change there reaches both; the longer one adds the service,
 * extra slots and the fields that create a patient on the spot. rdv_binding maps form fields to a
 * RendezVous in both directions, and appointment_input reads through it before adding what the
 * binding does not carry. Validate the form before calling appointment_input, which counts on the
 * rules having passed.
 */
#include "app/planning/forms.hpp"

#include <chrono>

#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/planning/availability.hpp"
#include "app/planning/rendezvous_service.hpp"
#include "framework/sql/value.hpp"

namespace qn::planning {

namespace {

using forms::Field;
using forms::FieldKind;
using forms::Form;

using forms::RuleResult;

// The end after the start, both read as wall-clock times.
forms::Rule end_after_start() {
  // The rule belongs to the end field and looks up the start by name. If either value is missing
  // or cannot be read it stays silent, leaving that to the field's other rules, so the user does
  // not get a second message for one mistake.
  return [](const Field& f, const Form& form) -> RuleResult {
    const auto start = form.datetime("date_debut"), end = form.datetime(f.name);
    if (start && end && *end <= *start) return {"La date de fin doit être après la date de début", false};
    return {};
  };
}

// The series' end strictly after the start's day and within two years of it, when the box is ticked.
forms::Rule series_end() {
  // Compares dates, not times. For a start on 10 March 2025 at 14:00, an end on 10 March is
  // refused, 11 March is the earliest accepted, and 10 March 2027 is the latest.
  return [](const Field& f, const Form& form) -> RuleResult {
    if (!form.checked("is_recurrent")) return {};
    const auto start = form.datetime("date_debut"), end = form.datetime(f.name);
    if (!start || !end) return {};
    const auto first_day = std::chrono::floor<std::chrono::days>(*start);
    // The start is cut down to its day because the end comes from a date field and has no time of
    // its own. Against 14:00, the next day would pass either way, but the limit below would move
    // by those hours.
    if (*end <= first_day) return {"La date de fin de récurrence doit être après la date de début", false};
    const std::chrono::year_month_day d{first_day};
    const auto limit = std::chrono::sys_days{d + std::chrono::years{2}};
    // Shares its text with creer_recurrence, which checks the two-year span again on the records.
    if (*end > limit) return {kFinRecurrenceTropLoin, false};
    return {};
  };
}

// Required only when the quick patient box is ticked; otherwise the field's other rules apply to a given value.
forms::Rule when_creating(std::string message) {
  // The message is captured by copy because the rule outlives this call. Spaces, tabs and line
  // breaks alone count as blank. With the box unticked, a blank value ends the field's rules
  // without a message, so the length and email rules do not complain about an empty field.
  return [message](const Field& f, const Form& form) -> RuleResult {
    const bool blank = f.value.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!form.checked("create_patient")) return {std::nullopt, blank};
    if (blank) return {message, true};
    return {};
  };
}

// An empty patient is an error only while the box is unticked. With the box ticked it is accepted
// and the remaining rules are skipped, since the patient is to be created.
forms::Rule patient_required() {
  return [](const Field& f, const Form& form) -> RuleResult {
    if (f.value.empty() && !form.checked("create_patient"))
      return {"Veuillez sélectionner un patient existant ou créer un nouveau patient", true};
    if (f.value.empty()) return {std::nullopt, true};
    return {};
  };
}

// Adds the fields both forms share. The series rules read date_debut and is_recurrent by name, so
// renaming either field means changing the rules as well.
void add_appointment_fields(Form& f, const Choices& practitioners) {
  // The empty first choice keeps any practitioner from being preselected, so that the required
  // rule can catch a forgotten choice.
  Choices who{{"", "Sélectionner un praticien"}};
  who.insert(who.end(), practitioners.begin(), practitioners.end());
  f.add("orthoptiste_id", "Praticien(ne)", FieldKind::select, {forms::required("Veuillez sélectionner un praticien")})
      .choices("orthoptiste_id", std::move(who));
  f.add("date_debut", "Date et heure de début", FieldKind::datetime_local,
        {forms::required("Veuillez indiquer la date et l'heure de début")});
  f.add("date_fin", "Date et heure de fin", FieldKind::datetime_local,
        {forms::required("Veuillez indiquer la date et l'heure de fin"), end_after_start()});
  f.add("motif", "Motif", FieldKind::text,
        {forms::required("Veuillez indiquer le motif"),
         forms::length(std::nullopt, 200, "Le motif ne peut pas dépasser 200 caractères")});
  f.add("notes", "Notes", FieldKind::textarea,
        {forms::optional(), forms::length(std::nullopt, 1000, "Les notes ne peuvent pas dépasser 1000 caractères")});
  f.add("statut", "Statut", FieldKind::select)
      .choices("statut", {{models::kStatutEnAttente, "En attente"},
                          {models::kStatutConfirme, "Confirmé"},
                          {models::kStatutAnnule, "Annulé"},
                          {models::kStatutTermine, "Terminé"}});
  // Preselects confirmed. rdv_binding falls back to the same status when the field comes back
  // empty, so change the two together.
  f.fill("statut", models::kStatutConfirme);
  f.add("is_recurrent", "Rendez-vous récurrent", FieldKind::checkbox);
  // creer_recurrence compares these same two strings and throws on others, so a new type needs a
  // branch there too.
  f.add("recurrence_type", "Type de récurrence", FieldKind::select)
      .choices("recurrence_type", {{"", "Aucune"}, {"hebdomadaire", "Hebdomadaire"}, {"mensuel", "Mensuel"}});
  // An empty interval is allowed and is read as 1 by appointment_input. The range matches the one
  // creer_recurrence enforces.
  f.add("recurrence_interval", "Intervalle", FieldKind::integer,
        {forms::optional(), forms::number_range(1, 52, kIntervalleHorsBornes)});
  f.fill("recurrence_interval", "1");
  f.add("recurrence_end_date", "Fin de récurrence", FieldKind::date, {forms::optional(), series_end()});
}

// The quick patient's fields take the lengths of the patient's columns they fill ("patient_nom" fills "nom").
void bind_quick_patient(Form& f) {
  const auto& patients = models::Patient::fields().table();
  // A column that is missing from the table, is not a string or has no positive length leaves the
  // field's max_length as it was.
  for (const char* column : {"nom", "prenom", "telephone", "email"}) {
    const sql::Column* c = patients.column(column);
    if (c && c->type == sql::ColumnType::string && c->length > 0)
      f.field(std::string("patient_") + column).max_length = static_cast<std::size_t>(c->length);
  }
}

// An appointment's time shown in a datetime-local field, and read back from one.
forms::Binding<models::RendezVous>::Member datetime_field(std::string name, sql::Timestamp models::RendezVous::*member) {
  // The first 16 characters hold the date, hours and minutes, as in 2025-03-10T14:30, which is the
  // precision the input shows; seconds are dropped. The lambdas copy the name and the member
  // pointer because the binding outlives this call.
  return {name, [member](const models::RendezVous& r) { return sql::format_iso(r.*member).substr(0, 16); },
          [member, name](models::RendezVous& r, const Form& f) {
            // A value that cannot be read leaves the record's time unchanged.
            if (const auto t = f.datetime(name)) r.*member = *t;
          }};
}

}  // namespace

const forms::Binding<models::RendezVous>& rdv_binding() {
  using models::RendezVous;
  // Built once, on the first call, and shared by reference afterwards; it holds no form or record
  // of its own, so one binding serves every request.
  static const auto binding = [] {
    forms::Binding<RendezVous> b;
    b.number("patient_id", &RendezVous::patient_id)
        .number("orthoptiste_id", &RendezVous::orthoptiste_id)
        .field(
            "prestation_id",
            [](const RendezVous& r) { return r.prestation_id ? std::to_string(*r.prestation_id) : std::string(); },
            [](RendezVous& r, const Form& f) {
              // An empty choice clears the service instead of keeping the record's previous one,
              // so that a user can remove it.
              r.prestation_id = f.value("prestation_id").empty() ? std::nullopt : f.integer("prestation_id");
            })
        .field(datetime_field("date_debut", &RendezVous::date_debut))
        .field(datetime_field("date_fin", &RendezVous::date_fin))
        .text("motif", &RendezVous::motif)
        .text("notes", &RendezVous::notes)
        .field(
            "statut", [](const RendezVous& r) { return r.statut; },
            [](RendezVous& r, const Form& f) {
              r.statut = f.value("statut").empty() ? models::kStatutConfirme : f.value("statut");
            });
    return b;
  }();
  return binding;
}

// The short form works on an existing patient only, so the patient is required outright, with no
// box to tick.
Form rdv_form(const Choices& practitioners) {
  Form f;
  f.add("patient_id", "Patient", FieldKind::integer, {forms::required("Veuillez sélectionner un patient")});
  add_appointment_fields(f, practitioners);
  f.bind(models::RendezVous::fields().table());
  return f;
}

// The patient may be chosen or created: create_patient decides which fields are required, through
// patient_required and when_creating.
Form rdv_avec_prestation_form(const Choices& practitioners, const Choices& services) {
  Form f;
  // The tick box comes first: the patient rules below read it.
  f.add("create_patient", "Créer un nouveau patient", FieldKind::checkbox);
  f.add("patient_id", "Patient", FieldKind::integer, {patient_required()});
  add_appointment_fields(f, practitioners);
  // There is no required rule on this field, so the empty first choice is a valid answer and is
  // read as no service.
  Choices what{{"", "Sélectionner une prestation"}};
  what.insert(what.end(), services.begin(), services.end());
  f.add("prestation_id", "Prestation", FieldKind::select).choices("prestation_id", std::move(what));
  f.add("additional_slots", "Créneaux supplémentaires", FieldKind::hidden);
  f.add("justification_annulation", "Justification d'annulation/modification", FieldKind::textarea,
        {forms::optional(),
         forms::length(std::nullopt, 500, "La justification ne peut pas dépasser 500 caractères")});
  f.add("patient_nom", "Nom", FieldKind::text,
        {when_creating("Le nom est requis pour créer un patient"), forms::length(std::nullopt, 100)});
  f.add("patient_prenom", "Prénom", FieldKind::text,
        {when_creating("Le prénom est requis pour créer un patient"), forms::length(std::nullopt, 100)});
  f.add("patient_date_naissance", "Date de naissance", FieldKind::date,
        {when_creating("La date de naissance est requise pour créer un patient")});
  f.add("patient_sexe", "Sexe", FieldKind::select, {when_creating("Le sexe est requis pour créer un patient")})
      .choices("patient_sexe", {{"", "Choisir"}, {"M", "Masculin"}, {"F", "Féminin"}});
  f.add("patient_telephone", "Téléphone", FieldKind::text,
        {when_creating("Le téléphone est requis pour créer un patient"), forms::length(std::nullopt, 20)});
  f.add("patient_email", "Email", FieldKind::email,
        {when_creating("L'email est requis pour créer un patient"), forms::length(std::nullopt, 120),
         forms::email("Veuillez renseigner un email valide")});
  f.add("patient_motif_consultation", "Motif de consultation", FieldKind::textarea,
        {when_creating("Le motif de consultation est requis pour créer un patient"), forms::length(std::nullopt, 500)});
  f.bind(models::RendezVous::fields().table());
  // Comes last because it looks up the patient_ fields by name, and they must have been added by
  // then.
  bind_quick_patient(f);
  return f;
}

// Expects a form that has passed its rules. Fields that have a column in the binding go through a
// temporary RendezVous, so the fallbacks for status and service stay in one place; the rest is
// read straight from the form.
services::AppointmentInput appointment_input(const Form& form) {
  const auto rdv = rdv_binding().read(form);
  services::AppointmentInput in;
  // None when no patient is chosen (a quick patient is created instead).
  in.patient_id = form.integer("patient_id");
  in.orthoptiste_id = rdv.orthoptiste_id;
  in.prestation_id = rdv.prestation_id;
  in.date_debut = rdv.date_debut;
  in.date_fin = rdv.date_fin;
  in.motif = rdv.motif;
  in.notes = rdv.notes;
  in.statut = rdv.statut;
  in.is_recurrent = form.checked("is_recurrent");
  // The empty choice leaves recurrence_type unset rather than storing an empty string, so the
  // service can tell that none was chosen.
  if (!form.value("recurrence_type").empty()) in.recurrence_type = form.value("recurrence_type");
  // The form's range of 1 to 52 is what keeps this narrowing to int from losing anything.
  in.recurrence_interval = static_cast<int>(form.integer("recurrence_interval").value_or(1));
  in.recurrence_end_date = form.datetime("recurrence_end_date");
  // Handed on as the raw text of the hidden field; nothing here parses or checks it.
  in.additional_slots = form.value("additional_slots");
  // The box alone decides: patient details typed in before it was unticked are ignored, and
  // quick_patient stays unset.
  if (form.checked("create_patient")) {
    services::QuickPatientInput q;
    q.nom = form.value("patient_nom");
    q.prenom = form.value("patient_prenom");
    // Dereferenced without a test, so the birth date must be present and readable. when_creating
    // makes it required whenever the box is ticked, which is why validation has to come first.
    q.date_naissance = *form.datetime("patient_date_naissance");
    q.sexe = form.value("patient_sexe");
    q.telephone = form.value("patient_telephone");
    q.email = form.value("patient_email");
    q.motif_consultation = form.value("patient_motif_consultation");
    in.quick_patient = q;
  }
  return in;
}

}  // namespace qn::planning
