// The board script's JSON API: the lists and look-ups it reads (tasks with filters, one task, columns
// and their tasks, labels, users, patients, counters, history, notifications) and the edits it posts
// (assignees, labels, priority, a subtask's toggle, one action on many tasks).
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "app/models/tache.hpp"
#include "app/models/user.hpp"
#include "app/taches/board_queries.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/group.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/user_error.hpp"
#include "framework/text/utf8.hpp"

namespace qn::taches {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// Shared by body_of and the two id-list edits plus the bulk action, so a missing body and a
// refused id list can answer with the same text.
constexpr const char* kMissing = "Paramètres manquants";

// A whole number of the query; absent, zero or no whole number: nothing.
std::optional<std::int64_t> id_arg(TachePage& page, const char* name) {
  // The text must outlive the parse, since from_chars works on raw pointers into it; hence the
  // named copy.
  const std::string v = page.req.args().get(name);
  std::int64_t out = 0;
  // from_chars neither throws nor skips blanks, and it stops at the first character that doesn't
  // fit. Comparing `end` with the end of the text is what refuses trailing characters: "12a"
  // parses 12 but stops at the "a", so it gives nothing, while "-5" is read whole and returned as
  // -5. A number too large for 64 bits sets `ec` and also gives nothing.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || out == 0) return std::nullopt;
  return out;
}

// Taken by value so that each object can be moved out instead of copied. Starting from
// Json::array() makes an empty list go out as [] and not as null, which a default-constructed Json
// would give.
Json list_of(std::vector<Json> dicts) {
  Json out = Json::array();
  for (auto& d : dicts) out.push_back(std::move(d));
  return out;
}

Response api_taches(TachePage& page) {
  // An id that can't be read counts as an absent one: `colonne_id=abc` leaves that filter unset
  // and the request still succeeds, with a list not narrowed by column.
  TaskFilter f;
  f.colonne_id = id_arg(page, "colonne_id");
  f.assigne_id = id_arg(page, "assigne_id");
  f.etiquette_id = id_arg(page, "etiquette_id");
  f.patient_id = id_arg(page, "patient_id");
  // Only a non-empty priority sets the filter; `statut` and `q` are handed over as they come,
  // empty text included.
  if (const std::string p = page.req.args().get("priorite"); !p.empty()) f.priorite = p;
  f.statut = page.req.args().get("statut");
  f.q = page.req.args().get("q");
  // The encoding is checked before the length is measured, because counting characters only makes
  // sense on valid UTF-8. The bound is in characters, not bytes: 100 accented letters pass
  // although they take 200 bytes, and 101 letters are refused.
  if (!text::is_utf8(f.q) || text::utf8_length(f.q) > 100)
    throw http::UserError("La recherche ne doit pas dépasser 100 caractères.");
  auto& s = page.db();
  const auto today = utils::local_today();
  auto list = filtered_tasks_json(s, page.cabinet_id(), f, today, patient_names(s, page.deps.redis.get(), page.viewer()));
  // The size is read before the list is moved into the answer below; after the move the list could
  // no longer be counted.
  const auto count = list.size();
  return Response::json(Json{{"success", true}, {"taches", std::move(list)}, {"count", count}});
}

// The task's object, with what the board's details panel edits: the ids of its assignees and labels, and
// its subtasks [{id, titre, description, is_completed}] in their order.
Response api_tache(TachePage& page) {
  auto& s = page.db();
  // The record comes from the route's `task` guard, so this handler only works on a route that
  // carries that guard.
  const auto& tache = page.record<models::Tache>();
  const auto names = patient_names(s, page.deps.redis.get(), page.viewer());
  // The converter works on a list of tasks, so the single task is wrapped in one and its object is
  // taken from the front.
  auto dict = BoardService::to_dicts(s, {tache}, true, utils::local_today(), names).front();
  const auto links = task_links(s, tache.id);
  // The links carry their ids as text, while the answer gives them as numbers. stoll throws on
  // text that doesn't start with a number, and a task without links gives [].
  const auto ids = [](const std::vector<std::string>& from) {
    Json out = Json::array();
    for (const auto& id : from) out.push_back(std::stoll(id));
    return out;
  };
  dict["assigne_ids"] = ids(links.assignes);
  dict["etiquette_ids"] = ids(links.etiquettes);
  // Stored titles and descriptions come back through the bounded reader like any outside text.
  Json sous_taches;
  // Subtask text that doesn't parse is replaced by an empty array, so the rest of the task is
  // still answered instead of the whole request failing.
  if (http::parse_json_text(links.sous_taches, sous_taches) != http::JsonText::ok) sous_taches = Json::array();
  dict["sous_taches"] = std::move(sous_taches);
  return Response::json(Json{{"success", true}, {"tache", dict}});
}

Response api_colonnes(TachePage& page) {
  auto& s = page.db();
  const auto cabinet = page.cabinet_id();
  return Response::json(Json{{"success", true}, {"colonnes", columns_json(s, BoardService::columns(s, cabinet), cabinet)}});
}

Response api_colonne_taches(TachePage& page) {
  auto& s = page.db();
  // Set by the `colonne` guard of the route, which answers 404 when there is no such column.
  const auto& colonne = page.record<models::TacheColonne>();
  const auto today = utils::local_today();
  const auto found = column_tasks(s, page.cabinet_id(), colonne.id);
  const auto names = patient_names(s, page.deps.redis.get(), page.viewer());
  // The scope found with the tasks is passed on by pointer, so `found` has to stay alive until the
  // conversion is done.
  auto list = list_of(BoardService::to_dicts(s, found.tasks, true, today, names, &found.scope));
  const auto objects = columns_json(s, {colonne}, page.cabinet_id());
  return Response::json(Json{{"success", true}, {"taches", std::move(list)}, {"colonne", objects.front()}});
}

Response api_etiquettes(TachePage& page) {
  Json list = Json::array();
  // A stored colour goes out only when is_colour accepts it; a missing or malformed one becomes
  // the grey #6B7280, so the client gets a usable colour each time. A missing description is sent
  // as null, which keeps it distinct from an empty one.
  for (const auto& e : models::TacheEtiquette::of_cabinet(page.db(), page.cabinet_id()))
    list.push_back({{"id", e.id},
                    {"nom", e.nom},
                    {"couleur", e.couleur && models::taches::is_colour(*e.couleur) ? *e.couleur : "#6B7280"},
                    {"description", e.description ? Json(*e.description) : Json(nullptr)}});
  return Response::json(Json{{"success", true}, {"etiquettes", list}});
}

Response api_users(TachePage& page) {
  return Response::json(Json{{"success", true}, {"users", users_json(page.db(), page.cabinet_id())}});
}

// {"patients": [{id, nom, age, telephone, label}]}: the patients the user may link a task to, matching
// `q` (two characters at least); `limit` 10 by default, 1 to 50.
Response api_search_patients(TachePage& page) {
  Json list = Json::array();
  const std::string q = page.req.args().get("q");
  // Out-of-range limits are pulled to the nearest bound and not refused: 0 becomes 1 and 500
  // becomes 50.
  const int limit = std::clamp(page.int_arg("limit", 10), 1, 50);
  // A query outside these byte bounds skips the database and still answers success with an empty
  // list, so a search box can call this while the user is typing.
  if (q.size() >= 2 && q.size() <= 200)
    for (const auto& p : visible_patients(page.db(), page.deps.redis.get(), page.viewer(), page.cabinet_id(), q, limit))
      list.push_back({{"id", p.id}, {"nom", p.name}, {"age", p.age}, {"telephone", p.telephone}, {"label", p.label}});
  return Response::json(Json{{"success", true}, {"patients", list}});
}

Response api_stats(TachePage& page) {
  auto& s = page.db();
  // The date is taken once and given to both counts, so they agree on the day even if midnight
  // passes between the two queries.
  const auto today = utils::local_today();
  const auto c = BoardService::stats(s, page.cabinet_id(), today);
  const auto week = week_counts(s, page.cabinet_id(), today);
  return Response::json(Json{{"success", true},
                             {"stats", {{"total", c.total},
                                        {"terminees", c.terminees},
                                        {"en_cours", c.en_cours},
                                        {"en_retard", c.en_retard},
                                        {"urgentes", c.urgentes},
                                        {"taches_semaine", week.taches_semaine},
                                        {"echeances_semaine", week.echeances_semaine}}}});
}

Response api_historique(TachePage& page) {
  return Response::json(
      Json{{"success", true}, {"historique", history_json(page.db(), page.record<models::Tache>().id, 50)}});
}

Response api_notifications(TachePage& page) {
  auto list = notifications_json(page.db(), page.cabinet_id(), utils::local_today());
  const auto count = list.size();
  return Response::json(Json{{"success", true}, {"notifications", std::move(list)}, {"count", count}});
}

// The request's JSON object; anything else: 400 "Paramètres manquants".
const nlohmann::json& body_of(TachePage& page) {
  // The pointer is tested before the type, since there may be no JSON at all. A body such as [1,
  // 2] is valid JSON but still refused, which lets callers use find() on members. The returned
  // reference is to the parsed body itself, not a copy.
  const auto* body = page.req.json_if_any();
  if (!body || !body->is_object()) throw http::UserError(kMissing);
  return *body;
}

Response api_assignations(TachePage& page) {
  // The body is read before the service is called, so a refused request changes nothing.
  const auto ids = read_ids(body_of(page), "user_ids", kMissing);
  const auto names = BoardService::set_assignees(page.db(), page.record<models::Tache>().id, ids, page.actor());
  return Response::json(Json{{"success", true}, {"message", "Assignations mises à jour"}, {"assignes", names}});
}

Response api_etiquettes_tache(TachePage& page) {
  const auto ids = read_ids(body_of(page), "etiquette_ids", kMissing);
  auto labels = BoardService::set_labels(page.db(), page.record<models::Tache>().id, ids, page.actor());
  return Response::json(Json{{"success", true}, {"message", "Étiquettes mises à jour"}, {"etiquettes", std::move(labels)}});
}

Response api_priorite(TachePage& page) {
  const auto& body = body_of(page);
  const auto it = body.find("priorite");
  // An absent or non-string priority becomes empty text and is left to set_priority to judge; the
  // answer then echoes the value that was sent.
  const std::string priorite = it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
  BoardService::set_priority(page.db(), page.record<models::Tache>().id, priorite, page.actor());
  return Response::json(Json{{"success", true}, {"message", "Priorité mise à jour"}, {"priorite", priorite}});
}

Response api_toggle_sous_tache(TachePage& page) {
  // No route guard loads the subtask, so its id from the path is passed together with the id of
  // the guarded task.
  const auto st = BoardService::toggle_subtask(page.db(), page.record<models::Tache>().id,
                                               page.req.param_int("sous_tache_id"), page.actor(), true);
  return Response::json(Json{{"success", true}, {"message", "Sous-tâche mise à jour"}, {"sous_tache", st}});
}

// Whether the user may delete tasks, as the deletion route's guard judges it.
bool may_delete(TachePage& page) {
  // Any one of the three is enough, and the role's permission is looked up only when the user is
  // neither kind of administrator.
  const auto& u = page.user();
  return u.is_super_admin() || u.is_practice_admin() || page.role_may("taches", "delete");
}

Response api_bulk_action(TachePage& page) {
  const auto& body = body_of(page);
  BulkInput in;
  in.tache_ids = read_ids(body, "tache_ids", kMissing);
  // A missing or non-string action leaves the field at its default, and the service decides what
  // to do with it.
  if (const auto a = body.find("action"); a != body.end() && a->is_string()) in.action = a->get<std::string>();
  // Keeps "not given" apart from "given but unusable". An absent member, null or "" gives nullopt,
  // whereas a value such as true that yields no number gives 0. Collapsing the two would make a
  // bad target look like one left out.
  const auto target = [&](const char* name) -> std::optional<std::int64_t> {
    const auto it = body.find(name);
    if (it == body.end() || it->is_null() || (it->is_string() && it->get<std::string>().empty())) return std::nullopt;
    // A value that is no whole number names no column or user: the action's "invalid" refusal.
    return member_number(*it).value_or(0);
  };
  in.target_colonne = target("target_colonne");
  in.target_user = target("target_user");
  if (const auto p = body.find("target_priorite"); p != body.end() && p->is_string()) in.target_priorite = p->get<std::string>();
  // The route asks only for the update right, so the right to delete is settled here and handed to
  // the service with the input. For other actions the flag stays false without the role being
  // consulted.
  in.may_delete = in.action == "delete" && may_delete(page);
  const auto done = page.deps.board->bulk(page.db(), in, page.actor());
  return Response::json(Json{{"success", true}, {"message", done.message}, {"affected_count", done.affected}});
}

web::Policy api_policy() { return web::Policy::json(web::success_message_envelope); }

}  // namespace

// Guards are combined with `+`, and a handler that calls page.record<T>() depends on its route
// including the guard for T: `task` for the tache_id paths, `colonne` for the column's tasks. A
// new route must pair them the same way.
void api_routes(TacheGroup& group, const web::Guard& guard) {
  const auto task = guard.record<models::Tache>("tache_id", {"Tâche non trouvée", "Tâche non trouvée", {}, {}, 404});
  const auto colonne =
      guard.record<models::TacheColonne>("colonne_id", {"Colonne non trouvée", "Colonne non trouvée", {}, {}, 404});
  const auto read = taches_right(guard, "read");
  const auto update = taches_right(guard, "update");
  // Given to the POST routes only; the GET routes pass empty texts.
  const web::Texts failed{.failure = "Erreur: la modification n'a pas été enregistrée."};
  // GET routes need the read right and POST routes the update right. The patient search also asks
  // for the patients read permission, because it returns names, ages and telephone numbers and not
  // just board data.
  group.routes({
      {"/api/taches", "api_taches", http::GET, api_taches, read, {}, api_policy()},
      {"/api/taches/bulk_action", "api_bulk_action", http::POST, api_bulk_action, update, failed, api_policy()},
      {"/api/taches/<int:tache_id>", "api_tache", http::GET, api_tache, read + task, {}, api_policy()},
      {"/api/taches/<int:tache_id>/historique", "api_historique", http::GET, api_historique, read + task, {},
       api_policy()},
      {"/api/taches/<int:tache_id>/assignations", "api_assignations", http::POST, api_assignations, update + task,
       failed, api_policy()},
      {"/api/taches/<int:tache_id>/etiquettes", "api_etiquettes_tache", http::POST, api_etiquettes_tache,
       update + task, failed, api_policy()},
      {"/api/taches/<int:tache_id>/priorite", "api_priorite", http::POST, api_priorite, update + task, failed,
       api_policy()},
      {"/api/taches/<int:tache_id>/sous_taches/<int:sous_tache_id>/toggle", "api_toggle_sous_tache", http::POST,
       api_toggle_sous_tache, update + task, failed, api_policy()},
      {"/api/colonnes", "api_colonnes", http::GET, api_colonnes, read, {}, api_policy()},
      {"/api/colonnes/<int:colonne_id>/taches", "api_colonne_taches", http::GET, api_colonne_taches, read + colonne,
       {}, api_policy()},
      {"/api/etiquettes", "api_etiquettes", http::GET, api_etiquettes, read, {}, api_policy()},
      {"/api/users", "api_users", http::GET, api_users, read, {}, api_policy()},
      {"/api/patients/search", "api_search_patients", http::GET, api_search_patients,
       read + guard.permission("patients", "read"), {}, api_policy()},
      {"/api/stats", "api_stats", http::GET, api_stats, read, {}, api_policy()},
      {"/api/notifications/taches", "api_notifications", http::GET, api_notifications, read, {}, api_policy()},
  });
}

}  // namespace qn::taches
