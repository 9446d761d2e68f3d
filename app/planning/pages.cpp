// The calendar page and the new-appointment page with its quick patient, series and extra slots.
#include <nlohmann/json.hpp>

#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/planning/forms.hpp"
#include "app/planning/group.hpp"
#include "app/planning/planning_queries.hpp"
#include "app/planning/rendezvous_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/local_time.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"

namespace qn::planning {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// Writes the ids for the log line: 3 and 7 give "[3, 7]", and an empty list gives "[]".
std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

Response calendar(PlanningPage& page) {
  const auto shown = calendar_practitioners(page.db(), page.deps.redis.get(), page.viewer(), page.cabinet_id());
  // A narrowed list is logged with the ids the user may see, which helps to explain why a calendar
  // shows fewer practitioners than the practice has.
  if (shown.narrowed) QN_LOG_INFO("[PLANNING] Filtre praticien actif : accessible_ids={}", id_list(shown.accessible_ids));
  return page.render("planning/calendar.html",
                     {{"title", "Planning"},
                      {"orthoptistes", shown.list},
                      {"selected_orthoptiste_id", shown.narrowed ? Json(page.user().id) : Json(nullptr)},
                      {"is_praticien", shown.narrowed},
                      {"can_delete", page.role_may("planning", "delete")}});
}

// A whole number of the query string, or nothing.
std::optional<std::int64_t> query_id(const PlanningPage& page, std::string_view name) {
  const std::string text = page.req.args().get(name);
  // Eighteen digits always fit in 64 bits, so the sum below cannot overflow. The text is taken
  // whole or not at all: "12a" and "-3" give nothing, not 12 or 3.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Presets from the query string go into the form first, then validation puts posted values over
// them, then the database checks add their errors, and only then is the appointment created.
// Moving a preset after validation would overwrite what the user sent.
Response nouveau_rdv(PlanningPage& page) {
  auto& s = page.db();
  const auto cabinet_id = page.cabinet_id();
  Choices practitioners, services_choices;
  for (const auto& p : page.deps.rendezvous->get_orthoptistes_cached(s, cabinet_id))
    practitioners.emplace_back(std::to_string(p["id"].get<std::int64_t>()), p["full_name"].get<std::string>());
  // Starts as an object so that a practice without services gives the page's script {} and not
  // null. The keys are the service ids as text, the same as the values of the service choices.
  Json prestations_data = Json::object();
  for (const auto& svc : active_services(s, cabinet_id)) {
    services_choices.emplace_back(std::to_string(svc.id), svc.nom + " (" + std::to_string(svc.duree_minutes) + "min)");
    prestations_data[std::to_string(svc.id)] =
        Json{{"duree", svc.duree_minutes}, {"couleur", svc.couleur.empty() ? "#3B82F6" : svc.couleur}, {"nom", svc.nom}};
  }
  forms::Form form = rdv_avec_prestation_form(practitioners, services_choices);

  Json preselected = nullptr;
  // The id is filled in as given; whether it is an active patient of the practice is checked on
  // submission. `preselected` holds what the page shows for that patient.
  if (const auto id = query_id(page, "patient_id")) {
    form.fill("patient_id", std::to_string(*id));
    preselected = active_patient(s, cabinet_id, *id);
  }
  // The practitioner in the query comes first; without a readable one, a practice with a single
  // practitioner has that one chosen already.
  if (const auto id = query_id(page, "orthoptiste_id")) form.fill("orthoptiste_id", std::to_string(*id));
  else if (practitioners.size() == 1) form.fill("orthoptiste_id", practitioners.front().first);
  // The service is preset only if it is among the practice's active services, tested through the
  // keys of `prestations_data`.
  const auto prestation = query_id(page, "prestation_id");
  if (prestation && prestations_data.contains(std::to_string(*prestation)))
    form.fill("prestation_id", std::to_string(*prestation));
  const std::string date = page.req.args().get("date");
  // The first sixteen characters drop the seconds, leaving for instance "2025-03-10T09:30", the
  // form a date and time input takes. An unreadable date presets nothing.
  if (const auto read = utils::read_iso_datetime(date)) form.fill("date_debut", sql::format_iso(read->wall).substr(0, 16));
  // This tests that the parameters are there, not that they can be read: a malformed date still
  // counts, and an empty `prestation_id` is enough to make it false.
  const bool from_calendar = !date.empty() && !page.req.args().contains("prestation_id");

  bool valid = forms::validate_on_submit(form, page.req);
  if (valid) {
    // The choices the page offers through the lookup are checked here, in one query each.
    const bool creating = form.checked("create_patient");
    if (!creating) {
      // An absent id and one that is not an active patient of this practice get the same message,
      // so the answer does not tell them apart.
      const auto id = form.integer("patient_id");
      if (!id || !active_patient_exists(s, cabinet_id, *id)) form.add_error("patient_id", "Choix invalide.");
    } else if (const auto other = patient_with_email(s, cabinet_id, form.value("patient_email"))) {
      form.add_error("patient_email", "Un patient avec cette adresse email existe déjà : " + *other +
                                          ". Sélectionnez-le dans la liste au lieu de créer un nouveau patient.");
    }
    // Adding an error does not change the earlier verdict, so it is taken again from the error
    // list; without this line a refused patient would still reach the creation.
    valid = form.errors().empty();
  }
  // Used for the first display, for an invalid form and after a refused creation. It captures this
  // function's variables by reference and may set `preselected`, so it must not outlive the call.
  const auto show = [&] {
    // A form shown again keeps the patient chosen in the lookup, by name.
    if (preselected.is_null() && !form.checked("create_patient"))
      if (const auto id = form.integer("patient_id")) preselected = active_patient(page.db(), cabinet_id, *id);
    return page.render("planning/rdv_form.html",
                       {{"title", "Nouveau rendez-vous"},
                        {"form", form.to_json()},
                        {"action", "Créer"},
                        {"prestations_data", prestations_data},
                        {"from_calendar", from_calendar},
                        {"preselected_patient", preselected}});
  };
  // The verdict is passed in place of the form because validity here also depends on the database
  // checks above.
  return web::submit(page, valid, show, [&] {
    const auto done = page.deps.rendezvous->create(page.connections(), appointment_input(form), page.user(), page.actor());
    // The messages are shown whether or not an appointment was created. Without one, the form
    // comes back with the entered values, so that the user can correct them.
    for (const auto& m : done.messages) page.flash(m.text, m.category);
    if (done.rdv) return page.redirect("planning.index");
    return show();
  });
}

// A post of a page script: it reads JSON back.
bool is_ajax(const http::Request& req) {
  // One of the three signs is enough. A header that is absent comes back as a null pointer, so
  // each is tested before it is read.
  const auto* with = req.header("X-Requested-With");
  if (with && *with == "XMLHttpRequest") return true;
  const auto* accept = req.header("Accept");
  if (accept && accept->find("application/json") != std::string::npos) return true;
  const auto* type = req.header("Content-Type");
  return type && *type == "application/json";
}

// The choices of the appointment form (practitioners and services) and the services' data for its script.
struct FormChoices {
  Choices practitioners, services;
  Json prestations_data = Json::object();
};

// nouveau_rdv builds the same labels and service data itself, so a change to either must be made
// in both places to keep the two pages alike.
FormChoices form_choices(PlanningPage& page) {
  auto& s = page.db();
  FormChoices out;
  for (const auto& p : page.deps.rendezvous->get_orthoptistes_cached(s, page.cabinet_id()))
    out.practitioners.emplace_back(std::to_string(p["id"].get<std::int64_t>()), p["full_name"].get<std::string>());
  for (const auto& svc : active_services(s, page.cabinet_id())) {
    out.services.emplace_back(std::to_string(svc.id), svc.nom + " (" + std::to_string(svc.duree_minutes) + "min)");
    out.prestations_data[std::to_string(svc.id)] =
        Json{{"duree", svc.duree_minutes}, {"couleur", svc.couleur.empty() ? "#3B82F6" : svc.couleur}, {"nom", svc.nom}};
  }
  return out;
}

Response modifier_rdv(PlanningPage& page) {
  // The record comes from the route's rdv_guard, so every route that leads to this handler must
  // carry that guard.
  const auto rdv = page.record<models::RendezVous>();
  auto& s = page.db();
  const auto cabinet_id = page.cabinet_id();
  // Tested before the form is even built, so it holds for showing the page as well as for saving.
  // The time comes from the appointment service's clock.
  if (!rdv.can_be_modified(page.deps.rendezvous->now()))
    return page.back("Ce rendez-vous ne peut plus être modifié.", "error", "planning.index");
  auto choices = form_choices(page);
  forms::Form form = rdv_avec_prestation_form(choices.practitioners, choices.services);
  // Must come before validation: the stored appointment fills the page, and a submission then
  // replaces it with the posted values.
  rdv_binding().fill(form, rdv);

  if (forms::validate_on_submit(form, page.req)) {
    // Only the practice's active patients are choices; the quick patient is no part of this page.
    const auto id = form.integer("patient_id");
    if (!id || !active_patient_exists(s, cabinet_id, *id)) form.add_error("patient_id", "Choix invalide.");
    if (form.errors().empty()) {
      auto in = appointment_input(form);
      // The form is the one of the new-appointment page and still has the quick patient fields.
      // Dropping them here keeps posted ones from reaching the update.
      in.quick_patient.reset();
      std::string justification = form.value("justification_annulation");
      // A justification of blanks alone becomes empty; other text is passed on as typed, outer
      // spaces included.
      if (justification.find_first_not_of(" \t\r\n") == std::string::npos) justification.clear();
      // The service receives the stored appointment beside the requested values. If it does not
      // save, control falls through to the page below, which shows its message and keeps what was
      // typed.
      const auto done = page.deps.rendezvous->update(page.connections(), rdv, in, justification, page.user(), page.actor());
      page.flash(done.message.text, done.message.category);
      if (done.saved) return page.redirect("planning.index");
    }
  }
  // A list of the active patients, without an empty first choice: the appointment always has one. Read
  // only for the page: a save checks its one patient instead.
  form.choices("patient_id", active_patient_choices(page.db(), cabinet_id));
  return page.render("planning/rdv_form.html",
                     {{"title", "Modifier le rendez-vous"},
                      {"form", form.to_json()},
                      {"rdv", Json{{"id", rdv.id}}},
                      {"action", "Modifier"},
                      {"prestations_data", choices.prestations_data},
                      {"from_calendar", false}});
}

// What the confirmation page shows of the appointment.
Json rdv_view(sql::Session& s, const models::RendezVous& rdv) {
  std::string patient;
  // A patient who is not found leaves the name empty and does not stop the page.
  if (const auto p = models::Patient::find(s, rdv.patient_id)) patient = p->prenom + " " + p->nom;
  return Json{{"id", rdv.id},
              {"patient", patient},
              {"date_heure", services::RendezVousService::when(rdv.date_debut)},
              {"motif", rdv.motif},
              {"statut", rdv.statut}};
}

forms::Form annulation_form() {
  forms::Form f;
  f.add("justification_annulation", "Justification d'annulation", forms::FieldKind::textarea,
        {forms::optional(),
         forms::length(std::nullopt, 500, "La justification ne peut pas dépasser 500 caractères")});
  return f;
}

// The answer of a cancellation or deletion: JSON for a page script, else a flash and the calendar.
Response removal_answer(PlanningPage& page, const services::RemovalOutcome& done) {
  if (is_ajax(page.req)) {
    if (done.done) return Response::json(Json{{"success", true}, {"message", done.text}});
    auto res = Response::json(Json{{"success", false}, {"error", done.text}});
    res.status = 500;
    return res;
  }
  return page.back(done.text, done.done ? "success" : "error", "planning.index");
}

Response annuler_rdv(PlanningPage& page) {
  const auto rdv = page.record<models::RendezVous>();
  forms::Form form = annulation_form();
  // A visit that submits nothing only shows the confirmation page; the appointment is not touched
  // before a submission.
  if (!forms::is_submitted(page.req))
    return page.render("planning/annuler_rdv.html",
                       {{"title", "Annuler le rendez-vous"}, {"form", form.to_json()}, {"rdv", rdv_view(page.db(), rdv)}});
  // Stays empty unless a validated form supplies a justification.
  std::string message;
  if (forms::validate_on_submit(form, page.req)) {
    message = form.value("justification_annulation");
  } else if (!(is_ajax(page.req) && forms::request_input(page.req)("justification_annulation").empty())) {
    return page.render("planning/annuler_rdv.html",
                       {{"title", "Annuler le rendez-vous"}, {"form", form.to_json()}, {"rdv", rdv_view(page.db(), rdv)}});
  }
  // Blanks alone count as no justification, as in modifier_rdv, so the service receives a single
  // form of an absent one.
  if (message.find_first_not_of(" \t\r\n") == std::string::npos) message.clear();
  return removal_answer(page, page.deps.rendezvous->cancel(page.connections(), rdv, message, page.user(), page.actor()));
}

Response supprimer_rdv(PlanningPage& page) {
  const auto rdv = page.record<models::RendezVous>();
  return removal_answer(page, page.deps.rendezvous->remove(page.db(), rdv, page.actor()));
}

}  // namespace

// For a stored appointment, the right to the action is joined with rdv_guard, on which the
// handlers rely for page.record. Cancelling asks for the "delete" right, not "update". Deletion
// has no confirmation page here and takes POST only.
void page_routes(PlanningGroup& group, const web::Guard& guard) {
  group.routes({
      {"/", "index", http::GET, calendar, planning_right(guard, "read")},
      {"/rdv/nouveau", "nouveau_rdv", http::GET | http::POST, nouveau_rdv, planning_right(guard, "create"),
       {.failure = "Erreur lors de la création."}},
      {"/rdv/<int:rdv_id>/modifier", "modifier_rdv", http::GET | http::POST, modifier_rdv,
       planning_right(guard, "update") + rdv_guard(guard, "rdv_id"), {.failure = "Erreur lors de la modification."}},
      {"/rdv/<int:rdv_id>/annuler", "annuler_rdv", http::GET | http::POST, annuler_rdv,
       planning_right(guard, "delete") + rdv_guard(guard, "rdv_id"), {.failure = "Erreur lors de l'annulation."}},
      {"/rdv/<int:rdv_id>/supprimer", "supprimer_rdv", http::POST, supprimer_rdv,
       planning_right(guard, "delete") + rdv_guard(guard, "rdv_id"), {.failure = "Erreur lors de la suppression."}},
  });
}

}  // namespace qn::planning
