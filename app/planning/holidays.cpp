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
#include "app/planning/settings_queries.hpp"
#include "app/planning/settings_writer.hpp"
#include "app/services/data_sharing_service.hpp"
#include "framework/http/user_error.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/sql/model.hpp"

namespace qn::planning {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

Response jours_feries(PlanningPage& page) {
  return page.render("planning/jours_feries.html",
                     {{"title", "Jours fériés"}, {"jours_feries", practice_holidays(page.db(), page.cabinet_id())}});
}

// The active box starts ticked, so a holiday counts as active unless the user clears it. The name
// has no minimum length beyond being required.
forms::Form jour_ferie_form() {
  forms::Form f;
  f.add("date", "Date", forms::FieldKind::date, {forms::required("Veuillez indiquer la date")});
  f.add("nom", "Nom du jour férié", forms::FieldKind::text,
        {forms::required("Veuillez indiquer le nom"),
         forms::length(std::nullopt, 100, "Le nom ne peut pas dépasser 100 caractères")});
  f.add("is_active", "Actif", forms::FieldKind::checkbox);
  f.fill("is_active", "y");
  f.bind(models::JourFerie::fields().table());  // the name's input takes its column's length
  return f;
}

// The first function shows the form and the second saves it. Both capture the form by reference,
// so a page shown again carries the entered values and their errors.
Response nouveau_jour_ferie(PlanningPage& page) {
  forms::Form form = jour_ferie_form();
  return web::submit(
      page, form,
      [&] {
        return page.render("planning/jour_ferie_form.html",
                           {{"title", "Nouveau jour férié"}, {"form", form.to_json()}, {"action", "Ajouter"}});
      },
      [&] {
        // The date is dereferenced without a test, so this function may run only after validation,
        // where the required rule has ensured that a date is there.
        add_holiday(page.db(), page.actor(), *form.datetime("date"), form.value("nom"), form.checked("is_active"));
        return page.back("Jour férié ajouté avec succès.", "success", "planning.jours_feries");
      });
}

Response liste_absences(PlanningPage& page) {
  auto& s = page.db();
  const auto shown = calendar_practitioners(s, page.deps.redis.get(), page.viewer(), page.cabinet_id());
  Json list = practice_absences(s, page.cabinet_id());
  // When the list is narrowed to the user's own planning, the user's id is the preselected
  // practitioner; otherwise it is JSON null. Both branches are wrapped in Json because the
  // conditional needs a single type.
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
    // An all-day absence passes whatever the hour inputs hold, since absence_time stores no hours
    // for it.
    if (form.checked("is_all_day")) return {std::nullopt, true};
    if (form.value("heure_debut").empty()) return {"L'heure de début est requise si ce n'est pas toute la journée", true};
    if (f.value.empty()) return {"L'heure de fin est requise si ce n'est pas toute la journée", true};
    // The hours are compared as text, which gives the right order only while both are zero-padded:
    // "09:30" sorts before "10:00", but "9:30" would sort after it. Equal hours are refused too.
    // The dates play no part, so an absence over several days also needs an end hour later than
    // its start hour.
    if (f.value <= form.value("heure_debut")) return {"L'heure de fin doit être après l'heure de début", true};
    return {};
  };
}

// Attached to the last day and compared with `date_debut`. If either date is missing or unreadable
// this rule stays silent and leaves the message to the others. The same day twice is accepted: 10
// March to 10 March passes, 10 March to 9 March does not.
forms::Rule last_day_after_first() {
  return [](const forms::Field& f, const forms::Form& form) -> forms::RuleResult {
    const auto first = form.datetime("date_debut"), last = form.datetime(f.name);
    if (first && last && *last < *first) return {"La date de fin doit être après ou égale à la date de début", false};
    return {};
  };
}

// Shared by the declaration and the change of an absence. The field names must match those in
// absence_binding, which reads and fills the form by name.
forms::Form absence_form(const Choices& practitioners) {
  using forms::FieldKind;
  forms::Form f;
  f.add("orthoptiste_id", "Praticien(ne)", FieldKind::select, {forms::required("Veuillez sélectionner un praticien")})
      .choices("orthoptiste_id", practitioners);
  f.add("date_debut", "Date de début", FieldKind::date, {forms::required("Veuillez indiquer la date de début")});
  f.add("date_fin", "Date de fin", FieldKind::date,
        {forms::required("Veuillez indiquer la date de fin"), last_day_after_first()});
  // absence_binding has no entry for this field, so its value is checked but not stored through
  // the record. The stored hours depend on `is_all_day` and the two time fields alone.
  f.add("type_duree", "Durée", FieldKind::select, {forms::required("Veuillez sélectionner le type de durée")})
      .choices("type_duree", {{"journee", "Journée entière"},
                              {"matin", "Demi-journée (matin)"},
                              {"apres_midi", "Demi-journée (après-midi)"},
                              {"personnalise", "Horaires personnalisés"}});
  f.fill("type_duree", "journee");
  f.add("is_all_day", "Toute la journée", FieldKind::checkbox);
  f.fill("is_all_day", "y");
  // Optional here because the need for a start hour depends on `is_all_day`; absence_hours,
  // attached to the end hour, reports a missing one.
  f.add("heure_debut", "Heure de début", FieldKind::time, {forms::optional()});
  f.add("heure_fin", "Heure de fin", FieldKind::time, {absence_hours()});
  f.add("type_absence", "Type d'absence", FieldKind::select, {forms::required("Veuillez sélectionner le type d'absence")})
      .choices("type_absence", {{"congé", "Congé"}, {"maladie", "Maladie"}, {"formation", "Formation"}, {"autre", "Autre"}});
  f.add("motif", "Motif", FieldKind::text,
        {forms::required("Veuillez indiquer le motif"),
         forms::length(std::nullopt, 200, "Le motif ne peut pas dépasser 200 caractères")});
  f.add("notes", "Notes", FieldKind::textarea,
        {forms::optional(), forms::length(std::nullopt, 1000, "Les notes ne peuvent pas dépasser 1000 caractères")});
  f.bind(models::Absence::fields().table());  // the reason's input takes its column's length
  return f;
}

// "HH:MM" in the time inputs, "HH:MM:SS" stored; an all-day absence stores none.
forms::Binding<models::Absence>::Member absence_time(std::optional<std::string> models::Absence::*member, std::string name) {
  // The member pointer lets one function serve both hours. To the form, "08:30:00" becomes "08:30"
  // and an hour that is not set becomes an empty text. The functions capture by value because they
  // outlive this call inside the binding.
  return {name, [member](const models::Absence& a) { return (a.*member).value_or("").substr(0, 5); },
          [member, name](models::Absence& a, const forms::Form& f) {
            // The box is read from the form and not from the record, so the result does not depend
            // on the order of the bound fields. Ticking it clears hours stored before; otherwise
            // "08:30" is stored as "08:30:00".
            if (f.checked("is_all_day")) a.*member = std::nullopt;
            else a.*member = f.value(name) + ":00";
          }};
}

forms::Binding<models::Absence>::Member absence_day(sql::Timestamp models::Absence::*member, std::string name) {
  // Reading dereferences the date without a test, so the binding may be read only from a form that
  // passed validation, where both days are required.
  return {name, [member](const models::Absence& a) { return utils::iso_date(a.*member); },
          [member, name](models::Absence& a, const forms::Form& f) { a.*member = *f.datetime(name); }};
}

// The absence form's fields, each bound once to the record's member.
const forms::Binding<models::Absence>& absence_binding() {
  // Built on the first call and then shared by later requests, with initialisation that C++ makes
  // thread-safe. It can be shared because it holds only names and member pointers, and nothing of
  // a particular form or absence.
  static const auto binding = [] {
    forms::Binding<models::Absence> b;
    b.number("orthoptiste_id", &models::Absence::orthoptiste_id)
        .field(absence_day(&models::Absence::date_debut, "date_debut"))
        .field(absence_day(&models::Absence::date_fin, "date_fin"))
        .flag("is_all_day", &models::Absence::is_all_day)
        .field(absence_time(&models::Absence::heure_debut, "heure_debut"))
        .field(absence_time(&models::Absence::heure_fin, "heure_fin"))
        .text("type_absence", &models::Absence::type_absence)
        .text("motif", &models::Absence::motif)
        .text("notes", &models::Absence::notes);
    return b;
  }();
  return binding;
}

Response nouvelle_absence(PlanningPage& page) {
  auto& s = page.db();
  Choices practitioners;
  for (const auto& p : page.deps.rendezvous->get_orthoptistes_cached(s, page.cabinet_id()))
    practitioners.emplace_back(std::to_string(p["id"].get<std::int64_t>()), p["full_name"].get<std::string>());
  forms::Form form = absence_form(practitioners);
  // A practitioner declares only his or her own absences, whatever is posted.
  const bool own = page.user().is_orthoptiste();
  // This only presets the choice. Submitted values may replace it during validation, so the id is
  // set again after the form is read, and that second assignment is the one that enforces the
  // rule.
  if (own) form.fill("orthoptiste_id", std::to_string(page.user().id));
  if (forms::validate_on_submit(form, page.req)) {
    models::Absence a = absence_binding().read(form);
    if (own) a.orthoptiste_id = page.user().id;
    // The name is looked up after the practitioner's id is final, so that it belongs to the person
    // recorded. It stays empty if the id is not among the choices.
    std::string name;
    for (const auto& [value, label] : practitioners)
      if (value == std::to_string(a.orthoptiste_id)) name = label;
    // The absence is moved away here, so anything needed from it must be read before. The result
    // is the number of appointments cancelled, which the message reports.
    const std::size_t cancelled = declare_absence(s, page.deps.redis.get(), page.actor(), std::move(a), name);
    return page.back("Absence déclarée avec succès. " + std::to_string(cancelled) + " rendez-vous annulés automatiquement.",
                     "success", "planning.liste_absences");
  }
  return page.render("planning/absence_form.html",
                     {{"title", "Nouvelle absence"}, {"form", form.to_json()}, {"action", "Déclarer"}});
}

// The practice's absence of the path, or 404.
models::Absence absence_of_path(PlanningPage& page) {
  const std::string& id_text = page.req.view_args.at("absence_id");
  // Eighteen digits always fit in 64 bits, whose largest value has nineteen, so std::stoll cannot
  // overflow. That the text consists of digits is left to the route's int parameter.
  if (id_text.empty() || id_text.size() > 18) throw http::NotFound("Absence introuvable");
  auto found = practice_absence(page.db(), page.cabinet_id(), std::stoll(id_text));
  if (!found) throw http::NotFound("Absence introuvable");
  return std::move(*found);
}

// A change moves no appointment: those the absence cancelled stay so, and none on added days is touched.
Response modifier_absence(PlanningPage& page) {
  auto& s = page.db();
  const auto absence = absence_of_path(page);
  Choices practitioners;
  for (const auto& p : page.deps.rendezvous->get_orthoptistes_cached(s, page.cabinet_id()))
    practitioners.emplace_back(std::to_string(p["id"].get<std::int64_t>()), p["full_name"].get<std::string>());
  forms::Form form = absence_form(practitioners);
  // The stored values go in before validation: a first visit shows them, and a submission puts the
  // posted values over them.
  absence_binding().fill(form, absence);
  const Json view{{"id", absence.id}};
  if (forms::validate_on_submit(form, page.req)) {
    // The change starts from a copy of the stored absence, so that members the form does not bind,
    // such as the id, keep their values. A fresh record read from the form would lose them.
    models::Absence changed = absence;
    absence_binding().read(form, changed);
    // Looked up for the practitioner chosen in the form, who may differ from the stored one; the
    // name stays empty if no choice matches.
    std::string name;
    for (const auto& [value, label] : practitioners)
      if (value == std::to_string(changed.orthoptiste_id)) name = label;
    change_absence(s, page.deps.redis.get(), page.actor(), changed, name);
    return page.back("Absence modifiée avec succès.", "success", "planning.liste_absences");
  }
  return page.render("planning/absence_form.html", {{"title", "Modifier l'absence"}, {"form", form.to_json()},
                                                    {"absence", view}, {"action", "Modifier"}});
}

// The record is not loaded first: the deletion itself tells whether there was an absence to
// remove, and a false result gives the same 404 as a malformed id. The length limit is that of
// absence_of_path and must stay ahead of std::stoll.
Response supprimer_absence(PlanningPage& page) {
  const std::string& id_text = page.req.view_args.at("absence_id");
  if (id_text.empty() || id_text.size() > 18) throw http::NotFound("Absence introuvable");
  if (!delete_absence(page.db(), page.deps.redis.get(), page.actor(), std::stoll(id_text)))
    throw http::NotFound("Absence introuvable");
  return page.back("Absence supprimée avec succès.", "success", "planning.liste_absences");
}

}  // namespace

// The form pages take GET and POST in one handler, which both shows and saves. Deletion takes POST
// only, so that following a link cannot remove an absence. Each writing route also carries its own
// failure message and log prefix.
void holiday_routes(PlanningGroup& group, const web::Guard& guard) {
  group.routes({
      {"/jours-feries", "jours_feries", http::GET, jours_feries, planning_right(guard, "read")},
      {"/jour-ferie/nouveau", "nouveau_jour_ferie", http::GET | http::POST, nouveau_jour_ferie,
       planning_right(guard, "create"),
       {.failure = "Erreur lors de l'ajout : le jour férié n'a pas pu être enregistré.",
        .log = "Erreur ajout jour férié: "}},
      {"/absence/nouvelle", "nouvelle_absence", http::GET | http::POST, nouvelle_absence,
       planning_right(guard, "create"),
       {.failure = "Erreur lors de la déclaration : l'absence n'a pas pu être enregistrée.",
        .log = "Erreur déclaration absence: "}},
      {"/absence/<int:absence_id>/modifier", "modifier_absence", http::GET | http::POST, modifier_absence,
       planning_right(guard, "update"),
       {.failure = "Erreur lors de la modification : l'absence n'a pas pu être enregistrée.",
        .log = "Erreur modification absence: "}},
      {"/absences", "liste_absences", http::GET, liste_absences, planning_right(guard, "read")},
      {"/absence/<int:absence_id>/supprimer", "supprimer_absence", http::POST, supprimer_absence,
       planning_right(guard, "delete"),
       {.failure = "Erreur lors de la suppression : l'absence n'a pas pu être supprimée.",
        .log = "Erreur suppression absence: "}},
  });
}

}  // namespace qn::planning
