// One task's pages and the board script's calls: creation by form, quick creation, edit, move,
// completion and deletion.
#include <nlohmann/json.hpp>

#include "app/taches/board_queries.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/forms.hpp"
#include "app/taches/group.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/sql/value.hpp"

namespace qn::taches {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// The patient a task form names: its id and the text of the chooser.
struct LinkedPatient {
  std::int64_t id = 0;
  std::string label;
};

// The patient as the chooser shows it: its name when the user may open it; a task's stored link to a
// patient the user may not open (archived, or a colleague's without a grant) only says that it exists.
std::optional<LinkedPatient> shown_patient(TachePage& page, std::int64_t id, bool stored) {
  if (const auto p = visible_patient(page.db(), page.deps.redis.get(), page.viewer(), page.cabinet_id(), id))
    return LinkedPatient{p->id, p->label};
  if (stored) return LinkedPatient{id, kRestrictedPatient};
  return std::nullopt;
}

// The form's checks the form layer cannot make: the patient among those the user may see (the task's
// stored link, sent back unchanged, is kept whoever the editor is), and the subtask list. Answers the
// checked patient.
std::optional<LinkedPatient> check_extras(TachePage& page, forms::Form& form, SubtaskList& subtasks,
                                          std::optional<std::int64_t> stored = std::nullopt) {
  std::optional<LinkedPatient> patient;
  if (const auto id = posted_patient(form.value("patient_id"))) {
    patient = shown_patient(page, *id, stored && *stored == *id);
    if (!patient) form.add_error("patient_id", "Choix invalide.");
  }
  subtasks = read_subtasks(form.value("subtasks_data"));
  if (subtasks.error) form.add_error("subtasks_data", *subtasks.error);
  return patient;
}

Json form_page(const forms::Form& form, const std::optional<LinkedPatient>& patient, std::string title) {
  return Json{{"title", std::move(title)},
              {"form", form.to_json()},
              {"patient_label", patient ? Json(patient->label) : Json(nullptr)}};
}

// The task form bound to the task's columns.
forms::Form bound_task_form(TachePage& page) {
  auto form = tache_form(board_choices(page.db(), page.cabinet_id()));
  task_binding().attach(form);
  return form;
}

// The checked post's values as the service takes them: the patient only once checked, the subtasks read.
TaskInput checked_task(const forms::Form& form, const std::optional<LinkedPatient>& patient, SubtaskList& subtasks) {
  auto in = task_binding().read(form);
  in.patient_id = patient ? std::optional(patient->id) : std::nullopt;
  in.subtasks = std::move(subtasks.items);
  return in;
}

// GET: the empty form, the patient of `patient_id` preset when the user may link a task to it. POST: the
// task, its assignees, labels, subtasks and history, in one commit.
Response create_tache(TachePage& page) {
  auto form = bound_task_form(page);
  std::optional<LinkedPatient> patient;
  SubtaskList subtasks;
  bool valid = false;
  if (!forms::is_submitted(page.req)) {
    if (const auto id = posted_patient(page.req.args().get("patient_id"))) {
      patient = shown_patient(page, *id, false);
      if (patient) form.fill("patient_id", std::to_string(patient->id));
    }
  } else {
    valid = forms::validate_on_submit(form, page.req);
    patient = check_extras(page, form, subtasks);
    valid = valid && form.errors().empty();
  }
  return web::submit(
      page, valid, [&] { return page.render("taches/tache_form.html", form_page(form, patient, "Créer une Tâche")); },
      [&] {
        const auto in = checked_task(form, patient, subtasks);
        page.deps.board->create(page.db(), in, page.actor(), "Tâche créée: " + in.titre);
        return page.back("Tâche créée avec succès.", "success", "taches.index");
      });
}

// The members of a JSON body as a form's posted values: texts as they are, whole numbers written out.
forms::FormInput json_input(const nlohmann::json& body) {
  return [&body](std::string_view name) {
    std::vector<std::string> out;
    if (!body.is_object()) return out;
    const auto it = body.find(std::string(name));
    if (it == body.end()) return out;
    if (it->is_string()) out.push_back(it->get<std::string>());
    else if (it->is_number_integer()) out.push_back(std::to_string(it->get<std::int64_t>()));
    return out;
  };
}

// {success, message, tache}: a task made from the board's quick form; "Données invalides" with the
// field errors when the form fails.
Response create_quick(TachePage& page) {
  auto form = tache_rapide_form(board_choices(page.db(), page.cabinet_id()).colonnes);
  bool valid = false;
  if (const auto* body = page.req.json_if_any()) {
    form.process(json_input(*body));
    valid = form.validate();
  } else {
    valid = forms::validate_on_submit(form, page.req);
  }
  if (!valid) {
    Json errors = Json::object();
    for (const auto& [name, list] : form.errors()) errors[name] = list;
    throw http::UserError("Données invalides").with({{"errors", errors}});
  }
  TaskInput in;
  in.titre = form.value("titre");
  in.colonne_id = form.integer("colonne_id").value_or(0);
  in.priorite = form.value("priorite").empty() ? "Normal" : form.value("priorite");
  auto& s = page.db();
  const auto made = page.deps.board->create(s, in, page.actor(), "Tâche créée rapidement: " + in.titre);
  const auto stored = models::Tache::find(s, made.id).value_or(made);
  const auto names = patient_names(s, page.deps.redis.get(), page.viewer());
  auto dict = BoardService::to_dicts(s, {stored}, true, utils::local_today(), names).front();
  dict["priorite_color"] = models::taches::priorite_color(stored.priorite.value_or("Normal"));
  return Response::json(Json{{"success", true}, {"message", "Tâche créée avec succès"}, {"tache", dict}});
}

// There is no page of one task: the board.
Response view_tache(TachePage& page) { return page.redirect("taches.index"); }

Response edit_tache(TachePage& page) {
  const auto& tache = page.record<models::Tache>();
  auto form = bound_task_form(page);
  std::optional<LinkedPatient> patient;
  SubtaskList subtasks;
  bool valid = false;
  if (!forms::is_submitted(page.req)) {
    const auto links = task_links(page.db(), tache.id);
    task_binding().fill(form, task_shown(tache, links));
    form.fill("subtasks_data", links.sous_taches);  // the subtask editor's list, with the subtasks' ids
    if (tache.patient_id) patient = shown_patient(page, *tache.patient_id, true);
  } else {
    valid = forms::validate_on_submit(form, page.req);
    patient = check_extras(page, form, subtasks, tache.patient_id);
    valid = valid && form.errors().empty();
  }
  return web::submit(
      page, valid,
      [&] {
        auto context = form_page(form, patient, "Modifier: " + tache.titre);
        context["tache"] = Json{{"id", tache.id}, {"titre", tache.titre}};
        context["historique"] = history_lines(page.db(), tache.id, 50);
        return page.render("taches/tache_form.html", context);
      },
      [&] {
        page.deps.board->update(page.db(), tache, checked_task(form, patient, subtasks), page.actor());
        return page.back("Tâche mise à jour avec succès.", "success", "taches.index");
      });
}

// {colonne_id, ordre}: the task moved into the column at that place (completed in the done column).
Response move_tache(TachePage& page) {
  const auto* body = page.req.json_if_any();
  if (!body || !body->is_object()) throw http::UserError("Données invalides");
  const auto col = body->find("colonne_id");
  if (col == body->end() || col->is_null() || (col->is_string() && col->get<std::string>().empty()))
    throw http::UserError(kColumnMissing);
  const auto colonne_id = member_number(*col);
  if (!colonne_id) throw http::UserError(kColumnInvalid);
  int ordre = 0;
  if (const auto o = body->find("ordre"); o != body->end() && !o->is_null()) {
    const auto n = member_number(*o);
    if (!n || *n < 0 || *n > 1'000'000) throw http::UserError("Ordre invalide");
    ordre = static_cast<int>(*n);
  }
  const auto nom = page.deps.board->move(page.db(), page.record<models::Tache>().id, *colonne_id, ordre, page.actor());
  return Response::json(Json{{"success", true}, {"message", "Tâche déplacée vers " + nom}});
}

// Completion and deletion answer the script in JSON and a form by a redirect to the board; a refusal or a
// failure is answered for each by the row's policy (script_or_page).
Response complete_tache(TachePage& page) {
  page.deps.board->complete(page.db(), page.record<models::Tache>().id, page.actor());
  if (json_request(page)) return Response::json(Json{{"success", true}, {"message", "Tâche marquée comme terminée"}});
  return page.back("Tâche marquée comme terminée.", "success", "taches.index");
}

Response delete_tache(TachePage& page) {
  page.deps.board->remove(page.db(), page.record<models::Tache>().id, page.actor());
  if (json_request(page)) return Response::json(Json{{"success", true}, {"message", "Tâche supprimée avec succès"}});
  return page.back("Tâche supprimée avec succès.", "success", "taches.index");
}

}  // namespace

void task_routes(TacheGroup& group, const web::Guard& guard) {
  const auto task = task_guard(guard);
  group.routes({
      {"/create", "create_tache", http::GET | http::POST, create_tache, taches_right(guard, "create"),
       {.failure = "Erreur lors de la création de la tâche: la tâche n'a pas été enregistrée.",
        .log = "Erreur création tâche: "}},
      {"/create_quick", "create_quick", http::POST, create_quick, taches_right(guard, "create"),
       {.failure = "Erreur: la tâche n'a pas été créée."}, script_policy()},
      {"/<int:tache_id>", "view_tache", http::GET, view_tache, taches_right(guard, "read")},
      {"/<int:tache_id>/edit", "edit_tache", http::GET | http::POST, edit_tache, taches_right(guard, "update") + task,
       {.failure = "Erreur lors de la mise à jour: la tâche n'a pas été enregistrée.",
        .log = "Erreur mise à jour tâche: "}},
      {"/<int:tache_id>/move", "move_tache", http::POST, move_tache, taches_right(guard, "update") + task,
       {.failure = "Erreur: la tâche n'a pas été déplacée."}, script_policy()},
      {"/<int:tache_id>/complete", "complete_tache", http::POST, complete_tache, taches_right(guard, "update") + task,
       {.failure = "Erreur: la tâche n'a pas été marquée comme terminée.", .log = "Erreur complétion tâche: "},
       script_or_page("taches.index")},
      {"/<int:tache_id>/delete", "delete_tache", http::POST | http::DELETE, delete_tache,
       taches_right(guard, "delete") + task,
       {.failure = "Erreur lors de la suppression: la tâche n'a pas été supprimée.", .log = "Erreur suppression tâche: "},
       script_or_page("taches.index")},
  });
}

}  // namespace qn::taches
