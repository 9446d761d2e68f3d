// A task's subtasks from the board: creation (JSON or the subtask form), edit (JSON), toggle and deletion
// (JSON, or a form answered by a redirect to the board).
#include <nlohmann/json.hpp>

#include "app/models/tache.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/forms.hpp"
#include "app/taches/group.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/user_error.hpp"
#include "framework/text/utf8.hpp"

namespace qn::taches {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// Relies on the task guard that each route below carries; a new route using this needs it too.
std::int64_t tache_id(TachePage& page) { return page.record<models::Tache>().id; }

// Runs `act` and answers in JSON or by a flash and the board: `act` answers {json, flash text}. A refusal
// or a failure goes to the routes' policy (`subtask_policy`).
template <class Act>
Response answer(TachePage& page, Act&& act) {
  // The action runs before the kind of answer is chosen, and an exception from it skips both
  // answers. Only one half of the pair is used per request, so an action that knows its caller may
  // leave the other half empty.
  auto [body, flash] = act();
  if (json_request(page)) return Response::json(body);
  return page.back(flash, "success", "taches.index");
}

// A script's call answers {"success": false, "message": text} with 200, a missing task or subtask with
// 404; a form the flash and the board.
web::Policy subtask_policy() {
  auto p = script_or_page("taches.index");
  p.keeps_not_found = true;
  return p;
}

// {titre, description} of a JSON body, checked as the subtask form checks them.
std::pair<std::string, std::string> json_subtask(const nlohmann::json* body) {
  // The pointer is null when the request has no JSON body; that case and a body that is not an
  // object are refused like a missing title.
  if (!body || !body->is_object()) throw http::UserError("Le titre est requis");
  // A member that is absent or not a string reads as empty. A title sent as the number 12 is
  // therefore refused as missing, while a numeric description is simply taken as empty.
  const auto text = [&](const char* name) {
    const auto it = body->find(name);
    return it != body->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto titre = text("titre");
  const auto description = text("description");
  // Refuses a title made only of blanks. Blanks around other text are kept, as nothing is trimmed
  // here.
  if (titre.find_first_not_of(" \t\r\n") == std::string::npos) throw http::UserError("Le titre est requis");
  // Must come before the length checks, which count UTF-8 characters: "é" takes two bytes but
  // counts as one of the 200.
  if (!text::is_utf8(titre) || !text::is_utf8(description)) throw http::UserError("Données invalides");
  if (text::utf8_length(titre) > 200) throw http::UserError("Le titre ne doit pas dépasser 200 caractères");
  if (text::utf8_length(description) > 500)
    throw http::UserError("La description ne doit pas dépasser 500 caractères");
  return {std::move(titre), description};
}

// Two ways in, one service call. A script's JSON goes through json_subtask and gives no order; the
// form goes through its own validation and gives one, 0 when left blank.
Response create_sous_tache(TachePage& page) {
  const auto id = tache_id(page);
  if (json_request(page))
    return answer(page, [&] {
      const auto [titre, description] = json_subtask(page.req.json_if_any());
      const auto st = BoardService::add_subtask(page.db(), id, titre, description, std::nullopt, page.actor());
      return std::pair{Json{{"success", true}, {"message", "Sous-tâche créée"}, {"sous_tache", st}}, std::string()};
    });
  auto form = sous_tache_form();
  // An invalid form returns to the board with a general message, without the errors of each field.
  if (!forms::validate_on_submit(form, page.req)) return page.back("Données invalides.", "error", "taches.index");
  return answer(page, [&] {
    const auto ordre = form.integer("ordre");
    BoardService::add_subtask(page.db(), id, form.value("titre"), form.value("description"),
                              static_cast<int>(ordre.value_or(0)), page.actor());
    // This path is reached by forms only, so the JSON half stays empty.
    return std::pair{Json(), std::string("Sous-tâche créée avec succès.")};
  });
}

// Accepts JSON only. Another kind of post gets a JSON refusal before the task or the subtask is
// looked at.
Response edit_sous_tache(TachePage& page) {
  if (!json_request(page)) return Response::json(Json{{"success", false}, {"message", "Méthode non supportée"}});
  const auto id = tache_id(page);
  return answer(page, [&] {
    const auto [titre, description] = json_subtask(page.req.json_if_any());
    // The task's id goes along with the subtask's, here as in toggling and deletion, so the
    // service has both the guarded task and the subtask named in the address.
    const auto st = BoardService::edit_subtask(page.db(), id, page.req.param_int("sous_tache_id"), titre, description);
    return std::pair{Json{{"success", true}, {"message", "Sous-tâche modifiée"}, {"sous_tache", st}}, std::string()};
  });
}

Response toggle_sous_tache(TachePage& page) {
  const auto id = tache_id(page);
  return answer(page, [&] {
    const auto st =
        BoardService::toggle_subtask(page.db(), id, page.req.param_int("sous_tache_id"), page.actor(), false);
    // Read from the subtask the service returns, so the message tells the state after the toggle.
    // Both halves of the pair are filled, since scripts and forms share this path.
    const std::string status = st["is_completed"].get<bool>() ? "terminée" : "en cours";
    return std::pair{Json{{"success", true}, {"message", "Sous-tâche marquée comme " + status}, {"sous_tache", st}},
                     "Sous-tâche marquée comme " + status + "."};
  });
}

Response delete_sous_tache(TachePage& page) {
  const auto id = tache_id(page);
  return answer(page, [&] {
    // Deletion hands back the title, which both messages quote once the subtask is gone.
    const auto titre = BoardService::delete_subtask(page.db(), id, page.req.param_int("sous_tache_id"));
    return std::pair{Json{{"success", true}, {"message", "Sous-tâche \"" + titre + "\" supprimée"}},
                     "Sous-tâche \"" + titre + "\" supprimée avec succès."};
  });
}

}  // namespace

// Creation, edit and toggling ask for the update right on tasks, deletion for the delete right,
// each joined to the task guard. The handlers read `sous_tache_id` by name, so the placeholder in
// the paths must keep that spelling.
void subtask_routes(TacheGroup& group, const web::Guard& guard) {
  const auto task = task_guard(guard);
  const web::Texts texts{.failure = "Erreur: la sous-tâche n'a pas été enregistrée.", .log = "Erreur sous-tâche: "};
  group.routes({
      {"/<int:tache_id>/sous_taches/create", "create_sous_tache", http::POST, create_sous_tache,
       taches_right(guard, "update") + task, texts, subtask_policy()},
      {"/<int:tache_id>/sous_taches/<int:sous_tache_id>/edit", "edit_sous_tache", http::POST, edit_sous_tache,
       taches_right(guard, "update") + task, texts, subtask_policy()},
      {"/<int:tache_id>/sous_taches/<int:sous_tache_id>/toggle", "toggle_sous_tache", http::POST, toggle_sous_tache,
       taches_right(guard, "update") + task, texts, subtask_policy()},
      {"/<int:tache_id>/sous_taches/<int:sous_tache_id>/delete", "delete_sous_tache", http::POST | http::DELETE,
       delete_sous_tache, taches_right(guard, "delete") + task, texts, subtask_policy()},
  });
}

}  // namespace qn::taches
