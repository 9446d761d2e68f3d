// The working-hours and weekly availability pages: each practitioner's week, shown per day and saved by
// replacing the practitioner's rows in one commit.
#include <algorithm>
#include <vector>
#include <string>

#include <nlohmann/json.hpp>

#include "app/models/planning.hpp"
#include "app/models/user.hpp"
#include "app/planning/group.hpp"
#include "app/planning/planning_queries.hpp"
#include "app/planning/settings_queries.hpp"
#include "app/planning/settings_writer.hpp"
#include "app/planning/week_form.hpp"
#include "app/services/data_sharing_service.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/sql/model.hpp"

namespace qn::planning {

namespace {

using http::Response;
using models::DisponibiliteOrthoptiste;
using models::HoraireTravail;
using Json = nlohmann::ordered_json;

// "HH:MM" for the time inputs from the stored "HH:MM:SS".
std::string shown_time(const std::optional<std::string>& t) { return t ? t->substr(0, 5) : std::string(); }
// The stored form of a checked time field, or nothing when empty.
std::optional<std::string> stored_time(const forms::Form& form, const std::string& name) {
  const auto& v = form.value(name);
  if (v.empty()) return std::nullopt;
  // "09:00" has five characters and becomes "09:00:00"; a longer value is taken to carry its
  // seconds already and is kept as it is.
  return v.size() == 5 ? v + ":00" : v;
}

Json day_json(int jour, bool actif, const std::optional<std::string>& debut, const std::optional<std::string>& fin,
              const std::optional<std::string>& pause_debut, const std::optional<std::string>& pause_fin) {
  // A missing time goes out as a JSON null, where shown_time alone would give an empty string.
  auto text_or_null = [](const std::optional<std::string>& t) { return t ? Json(shown_time(t)) : Json(nullptr); };
  return {{"jour_semaine", jour},
          {"nom_jour", models::nom_jour_semaine(jour)},
          {"is_active", actif},
          {"heure_debut", text_or_null(debut)},
          {"heure_fin", text_or_null(fin)},
          {"pause_debut", text_or_null(pause_debut)},
          {"pause_fin", text_or_null(pause_fin)}};
}

// The user of the path within the practice (404 otherwise).
PractitionerName named_user(PlanningPage& page) {
  const auto id = std::stoll(page.req.view_args.at("orthoptiste_id"));
  auto who = active_user(page.db(), page.cabinet_id(), id);
  if (!who) throw http::HttpError(404);
  return *who;
}

// One day's fields of the week form ("lundi_actif", "lundi_debut" …) bound to the day: the times shown
// "HH:MM" and read back as stored.
forms::Binding<WeekDay> day_binding(const std::string& p) {
  using Time = std::optional<std::string> WeekDay::*;
  // One binding serves both directions: fill writes a stored day into the form, read makes a
  // WeekDay from the posted fields. Keeping the two together means a field cannot be shown under
  // one name and read under another.
  forms::Binding<WeekDay> b;
  b.flag(p + "_actif", &WeekDay::active);
  const std::pair<const char*, Time> times[] = {
      {"_debut", &WeekDay::debut}, {"_fin", &WeekDay::fin}, {"_pause_debut", &WeekDay::pause_debut},
      {"_pause_fin", &WeekDay::pause_fin}};
  for (const auto& [suffix, member] : times) {
    // The lambdas hold their own copies of the member pointer and the field name, because the
    // bindings are kept in a static vector and outlive this call, its `p` and the loop variables.
    b.field(
        p + suffix, [member](const WeekDay& d) { return shown_time(d.*member); },
        [member, name = p + suffix](WeekDay& d, const forms::Form& f) { d.*member = stored_time(f, name); });
  }
  return b;
}

// The seven days' bindings, Monday first.
const std::vector<forms::Binding<WeekDay>>& week_bindings() {
  // Built on the first call and only read afterwards; the language makes the initialisation of a
  // local static happen once even when requests arrive together.
  static const auto bindings = [] {
    std::vector<forms::Binding<WeekDay>> out;
    for (const char* p : kJoursSemaine) out.push_back(day_binding(p));
    return out;
  }();
  return bindings;
}

// The day must be 0 (Monday) to 6: it indexes the bindings directly, with no range check.
void fill_day(forms::Form& form, int jour, const WeekDay& day) {
  week_bindings()[static_cast<std::size_t>(jour)].fill(form, day);
}

// The seven days of the submitted week form, times as stored ("HH:MM:SS").
std::vector<WeekDay> posted_week(const forms::Form& form) {
  // The result has seven entries, unticked days included with `active` false. A WeekDay carries no
  // day number, so its position is the weekday: entry 2 is Wednesday.
  std::vector<WeekDay> days;
  for (const auto& b : week_bindings()) days.push_back(b.read(form));
  return days;
}

// Groups the practice's hours by practitioner id, then by weekday, both as text because they are
// JSON object keys: ["12"]["0"] is the Monday of practitioner 12. A practitioner without hours
// keeps the empty object made at the start, so the page finds an entry for each person listed.
Response liste_horaires_travail(PlanningPage& page) {
  auto& s = page.db();
  const auto shown = calendar_practitioners(s, page.deps.redis.get(), page.viewer(), page.cabinet_id());
  Json par_orthoptiste = Json::object();
  for (const auto& p : shown.list) par_orthoptiste[std::to_string(p["id"].get<std::int64_t>())] = Json::object();
  for (const auto& h : practice_working_hours(s, page.cabinet_id())) {
    const auto key = std::to_string(h.orthoptiste_id);
    // The rows come for the whole practice, while the list may be narrowed to the viewer. Skipping
    // the ids that are not listed keeps the other practitioners' hours out of the page.
    if (!par_orthoptiste.contains(key)) continue;
    par_orthoptiste[key][std::to_string(h.jour_semaine)] =
        day_json(h.jour_semaine, h.is_active, h.heure_debut, h.heure_fin, h.pause_debut, h.pause_fin);
  }
  return page.render("planning/horaires_travail_list.html",
                     {{"title", shown.narrowed ? "Mes horaires de travail" : "Horaires de travail"},
                      {"orthoptistes", shown.list},
                      {"horaires_par_orthoptiste", par_orthoptiste},
                      {"selected_orthoptiste_id", shown.narrowed ? Json(page.user().id) : Json(nullptr)},
                      {"is_praticien", shown.narrowed},
                      {"own_hours_only", page.user().is_orthoptiste()},
                      {"user_id", page.user().id}});
}

// Shows the week on a GET and saves it on a POST. A POST that fails validation falls through to
// the same render as the GET, so the page comes back with the messages on their fields.
Response configurer_horaires_travail(PlanningPage& page) {
  const auto id = std::stoll(page.req.view_args.at("orthoptiste_id"));
  // Practitioners set only their own working hours.
  if (page.user().is_orthoptiste() && id != page.user().id) throw http::HttpError(403);
  // Looked up after the check above, so a practitioner who asks for another id gets 403 whether or
  // not that id exists.
  const auto who = named_user(page);
  auto& s = page.db();
  forms::Form form = week_form();
  form.fill("orthoptiste_id", std::to_string(who.id));
  if (!forms::is_submitted(page.req)) {
    const auto rows = HoraireTravail::get_horaires_orthoptiste(s, who.id, page.cabinet_id());
    if (rows.empty()) {
      // A suggestion in the form only: Monday (0) to Friday (4), 09:00 to 18:00 without a break.
      // Nothing is stored until the form is posted.
      for (int jour = 0; jour < 5; ++jour) fill_day(form, jour, {true, "09:00:00", "18:00:00", {}, {}});
    }
    // An inactive day keeps its times in the form with the box unticked; a weekday without a row
    // stays blank.
    for (const auto& h : rows)
      fill_day(form, h.jour_semaine, {h.is_active, h.heure_debut, h.heure_fin, h.pause_debut, h.pause_fin});
  } else {
    form.process(forms::request_input(page.req));
    // The posted input includes the hidden id, so the id of the path is put back over it. The path
    // was checked above and decides whose week is saved, whatever the field said.
    form.fill("orthoptiste_id", std::to_string(who.id));
    if (validate_week(form, DayFailures::first)) {
      // posted_week copies the time text without parsing it, so it is called only once the form
      // has passed validation.
      save_working_hours(s, page.deps.redis.get(), page.actor(), who.id, who.full_name, posted_week(form));
      return page.back("Horaires de travail configurés avec succès.", "success", "planning.liste_horaires_travail");
    }
  }
  return page.render("planning/horaires_travail_form.html",
                     {{"title", "Horaires de travail - " + who.full_name},
                      {"form", form.to_json()},
                      {"jours", kJoursSemaine},
                      {"orthoptiste", Json{{"id", who.id}, {"full_name", who.full_name}}}});
}

Response creer_horaires_defaut(PlanningPage& page) {
  const auto who = named_user(page);
  auto& s = page.db();
  // One row is enough to stop here: the defaults are for a practitioner who has no hours yet and
  // must not replace a week already set.
  if (!HoraireTravail::get_horaires_orthoptiste(s, who.id, page.cabinet_id()).empty()) {
    page.flash("Des horaires existent déjà pour cet orthoptiste.", "warning");
    return page.redirect("planning.liste_horaires_travail");
  }
  create_default_hours(s, page.deps.redis.get(), page.actor(), who.id, who.full_name);
  page.flash("Horaires par défaut créés avec succès (Lundi-Vendredi 9h-18h).", "success");
  return page.redirect("planning.liste_horaires_travail");
}

// Groups the rows as the working-hours list does, but the practitioners are fetched without regard
// to the viewer, so the list is not narrowed to one person.
Response disponibilites(PlanningPage& page) {
  auto& s = page.db();
  const Json list = practitioners(s, page.cabinet_id());
  Json par_orthoptiste = Json::object();
  for (const auto& p : list) par_orthoptiste[std::to_string(p["id"].get<std::int64_t>())] = Json::object();
  for (const auto& d : practice_availability(s, page.cabinet_id())) {
    const auto key = std::to_string(d.orthoptiste_id);
    if (!par_orthoptiste.contains(key)) continue;
    // A row whose active flag is null counts as active.
    par_orthoptiste[key][std::to_string(d.jour_semaine)] =
        day_json(d.jour_semaine, d.is_active.value_or(true), d.heure_debut, d.heure_fin, d.pause_debut, d.pause_fin);
  }
  return page.render("planning/disponibilites.html",
                     {{"title", "Disponibilités"}, {"orthoptistes", list}, {"disponibilites", par_orthoptiste}});
}

// Follows the same path as the working-hours form, with two differences: a practitioner with
// nothing stored gets a blank week, not a suggested one, and a ticked day shows all its failures
// at once.
Response configurer_disponibilites(PlanningPage& page) {
  const auto who = named_user(page);
  auto& s = page.db();
  forms::Form form = week_form();
  form.fill("orthoptiste_id", std::to_string(who.id));
  if (!forms::is_submitted(page.req)) {
    for (const auto& d : practice_availability(s, page.cabinet_id(), who.id)) {
      // A row stands for a ticked day, since saving replaces the availability by the active days
      // alone; the days without a row stay unticked.
      fill_day(form, d.jour_semaine, {true, d.heure_debut, d.heure_fin, d.pause_debut, d.pause_fin});
    }
  } else {
    form.process(forms::request_input(page.req));
    // As for the working hours, the practitioner of the path wins over the posted hidden field.
    form.fill("orthoptiste_id", std::to_string(who.id));
    if (validate_week(form, DayFailures::every)) {
      save_availability(s, page.deps.redis.get(), page.actor(), who.id, who.full_name, posted_week(form));
      return page.back("Disponibilités configurées avec succès.", "success", "planning.disponibilites");
    }
  }
  return page.render("planning/disponibilites_form.html",
                     {{"title", "Disponibilités - " + who.full_name},
                      {"form", form.to_json()},
                      {"jours", kJoursSemaine},
                      {"orthoptiste", Json{{"id", who.id}, {"full_name", who.full_name}}}});
}

}  // namespace

// Opening a week form already takes the "update" right, because its GET and its POST share one
// route. The default hours are created by POST only, so following a link cannot write anything.
void week_routes(PlanningGroup& group, const web::Guard& guard) {
  group.routes({
      {"/horaires-travail", "liste_horaires_travail", http::GET, liste_horaires_travail, planning_right(guard, "read")},
      {"/horaires-travail/<int:orthoptiste_id>/configurer", "configurer_horaires_travail", http::GET | http::POST,
       configurer_horaires_travail, planning_right(guard, "update"),
       {.failure = "Erreur lors de la configuration : les horaires n'ont pas été enregistrés.",
        .log = "Erreur configuration horaires de travail: "}},
      {"/horaires-travail/<int:orthoptiste_id>/creer-defaut", "creer_horaires_defaut", http::POST,
       creer_horaires_defaut, planning_right(guard, "create"),
       {.failure = "Erreur lors de la création : les horaires n'ont pas été enregistrés.",
        .log = "Erreur création horaires par défaut: "}},
      {"/disponibilites", "disponibilites", http::GET, disponibilites, planning_right(guard, "read")},
      {"/disponibilites/<int:orthoptiste_id>/configurer", "configurer_disponibilites", http::GET | http::POST,
       configurer_disponibilites, planning_right(guard, "update"),
       {.failure = "Erreur lors de la configuration : les disponibilités n'ont pas été enregistrées.",
        .log = "Erreur configuration disponibilités: "}},
  });
}

}  // namespace qn::planning
