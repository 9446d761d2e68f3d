// The calendar's JSON API: the feed, one appointment, drag and drop (move, stretch, status), free slots,
// the availability check, the week's figures, practitioners, patients, working hours, and the patient
// page's batch creation. Refusals answer {"error": text} with their status.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/models/model_error.hpp"
#include "app/models/user.hpp"
#include "app/planning/availability.hpp"
#include "app/planning/group.hpp"
#include "app/planning/planning_queries.hpp"
#include "app/planning/rendezvous_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/local_time.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"

namespace qn::planning {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using std::chrono::days;
using std::chrono::floor;

// The JSON body as an object, or null when there is none or it is no JSON object (each endpoint words
// that refusal itself).
nlohmann::json body_object(const PlanningPage& page) {
  // `return nullptr` yields a JSON null, not a pointer. An empty body, broken JSON and a valid
  // `[1, 2]` all come back that way, so callers must test `is_object()` before they read a member.
  nlohmann::json body;
  if (page.req.body.empty() || http::parse_json_text(page.req.body, body) != http::JsonText::ok || !body.is_object())
    return nullptr;
  return body;
}

// A date-time member of the body, its wall-clock reading kept and its zone dropped.
std::optional<sql::Timestamp> wall_time(const nlohmann::json& body, const char* name) {
  // A null body is accepted, so callers may pass the result of body_object straight in. A missing
  // member, one that is not a text and an unreadable date all give the same empty result.
  if (!body.is_object() || !body.contains(name) || !body[name].is_string()) return std::nullopt;
  const auto read = utils::read_iso_datetime(body[name].get<std::string>());
  if (!read) return std::nullopt;
  // The offset is ignored and nothing is converted: "2024-05-06T09:00:00+02:00" stays 09:00, the
  // hour the calendar showed.
  return read->wall;
}

// A whole number given as a JSON number or as a text of digits.
std::optional<std::int64_t> whole_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // The bounds keep the cast within the integer's range, outside which its result would be
    // undefined; NaN fails both comparisons and is refused. The fraction is cut off, so 12.7
    // becomes 12.
    if (d >= -9e15 && d <= 9e15) return static_cast<std::int64_t>(d);
    return std::nullopt;
  }
  if (!v.is_string()) return std::nullopt;
  const auto& t = v.get_ref<const std::string&>();
  // Eighteen digits at most reach 999999999999999999, which fits in 64 bits, so the loop below
  // needs no overflow check.
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t out = 0;
  for (char c : t) {
    // Signs and blanks are refused along with letters, so "-5" and " 12" give nothing. "42" is
    // built as 4, then 4 * 10 + 2.
    if (c < '0' || c > '9') return std::nullopt;
    out = out * 10 + (c - '0');
  }
  return out;
}

std::optional<std::int64_t> arg_id(const PlanningPage& page, std::string_view name) {
  const std::string text = page.req.args().get(name);
  if (text.empty()) return std::nullopt;
  // The text is wrapped as a JSON string, not parsed, so the digits rule of whole_number applies.
  // An absent and an unreadable id look alike to the caller; those that must tell them apart test
  // the raw argument first.
  return whole_number(nlohmann::json(text));
}

Response api_events(PlanningPage& page) {
  const auto& args = page.req.args();
  if (!args.contains("start") || !args.contains("end")) throw http::UserError("Paramètres start et end requis", 400);
  const auto start = utils::read_iso_datetime(args.get("start")), end = utils::read_iso_datetime(args.get("end"));
  if (!start || !end) throw http::UserError("Format de date invalide", 400);
  // Calendar days are compared, not hours: from 23:00 on the 1st to 01:00 on the 3rd counts as two
  // days.
  if (floor<days>(end->wall) - floor<days>(start->wall) > days{kMaxFeedDays})
    throw http::UserError("Période trop longue", 400);
  FeedRange range{start->wall, end->wall, arg_id(page, "orthoptiste_id")};
  // Answered as it is written; not stored, since no page reads a feed back. A feed this process keeps is
  // found before any database connection is taken (the pool is the scarce part under load) and sent from
  // the kept text itself.
  std::shared_ptr<const std::string> text;
  // Tells whether the kept feeds were already searched. Its negation goes to shared_calendar_feed,
  // so the same search is not made twice.
  bool looked = false;
  // The early search is only worth making while the request holds no session; once it has one,
  // there is no connection left to spare.
  if (!web::held_session(page.req) && page.deps.db)
    text = kept_calendar_feed(*page.deps.db, page.deps.redis.get(), page.viewer(), page.cabinet_id(), range, looked);
  // `page.db()` is called only on this path, when no kept text was found.
  if (!text)
    text = shared_calendar_feed(page.db(), page.deps.redis.get(), page.viewer(), page.cabinet_id(), range, !looked);
  Response res(200, std::string(), "application/json");
  // The answer shares ownership of the text instead of copying it, so the text stays alive until
  // it is sent, even if the cache lets go of it meanwhile.
  res.shared_body = std::move(text);
  return res;
}

Response api_get_rdv(PlanningPage& page) {
  // The time comes from the appointment service's clock, as it does for the week's figures, so
  // both follow the same notion of now.
  return Response::json(rdv_details(page.db(), page.record<models::RendezVous>(), page.deps.rendezvous->now()));
}

Response api_move_rdv(PlanningPage& page) {
  const auto body = body_object(page);
  // Only a JSON `true` asks for the mail; the text "true", the number 1 or an unreadable body
  // leave it off.
  const bool send_email = body.is_object() && body.contains("send_email") && body["send_email"].is_boolean() &&
                          body["send_email"].get<bool>();
  // Times that could not be read are passed on empty, and the service decides about them. Like
  // set_status, this call receives the connections and reports whether a mail was sent, while
  // resize works on the session.
  const auto moved = page.deps.rendezvous->move(page.connections(), page.record<models::RendezVous>(), wall_time(body, "start"),
                                                wall_time(body, "end"), send_email, page.user(), page.actor());
  return Response::json(Json{{"success", true}, {"message", moved.message}, {"email_sent", moved.email_sent}});
}

Response api_resize_rdv(PlanningPage& page) {
  // Only the end is read from the body; a `start` sent along has no effect.
  page.deps.rendezvous->resize(page.db(), page.record<models::RendezVous>(), wall_time(body_object(page), "end"),
                               page.actor());
  return Response::json(Json{{"success", true}, {"message", "Durée modifiée avec succès"}});
}

Response api_update_rdv_statut(PlanningPage& page) {
  const auto body = body_object(page);
  // A missing status or one that is not a text becomes an empty text, which is left to the service
  // to judge.
  const std::string statut =
      body.is_object() && body.contains("statut") && body["statut"].is_string() ? body["statut"].get<std::string>() : "";
  const auto changed =
      page.deps.rendezvous->set_status(page.connections(), page.record<models::RendezVous>(), statut, page.actor());
  return Response::json(Json{{"success", true}, {"message", changed.message}, {"email_sent", changed.email_sent}});
}

Response api_creneaux_disponibles(PlanningPage& page) {
  const auto& args = page.req.args();
  // The raw texts are tested here, so an id that is present but not made of digits gets past this
  // point and ends as the 404 below, not as a 400.
  if (args.get("orthoptiste_id").empty() || args.get("date").empty())
    throw http::UserError("Paramètres orthoptiste_id et date requis", 400);
  const auto orthoptiste_id = arg_id(page, "orthoptiste_id");
  const auto day = utils::parse_day(args.get("date"));
  if (!day) throw http::UserError("Format de date invalide (YYYY-MM-DD attendu)", 400);
  // The duration is not bounded here: a ModelError from the slot search comes back as a 400 with
  // its own text.
  const int duree = page.int_arg("duree", 30);
  auto& s = page.db();
  // The search is limited to the user's practice, so an id from another practice is answered as
  // not found.
  const auto who = orthoptiste_id ? active_user(s, page.cabinet_id(), *orthoptiste_id) : std::nullopt;
  if (!who) throw http::UserError("Orthoptiste non trouvé", 404);
  std::vector<sql::Timestamp> starts;
  try {
    starts = get_creneaux_disponibles(s, page.cabinet_id(), who->id, *day, duree);
  } catch (const models::ModelError& e) {
    throw http::UserError(e.what(), 400);
  }
  Json slots = Json::array();
  for (const auto& t : starts) {
    // The search returns only starts; each end is the start plus the requested duration, so 09:00
    // with `duree` 30 ends at 09:30.
    const auto end = t + std::chrono::minutes{duree};
    slots.push_back(Json{{"start", sql::format_iso(t)},
                         {"end", sql::format_iso(end)},
                         {"title", utils::hour_minute(t) + " - " + utils::hour_minute(end)}});
  }
  return Response::json(
      Json{{"creneaux", slots}, {"orthoptiste", who->full_name}, {"date", args.get("date")}, {"duree", duree}});
}

Response api_check_disponibilite(PlanningPage& page) {
  const auto body = body_object(page);
  if (!body.is_object() || !body.contains("orthoptiste_id")) throw http::UserError("Paramètres invalides", 400);
  // The id may arrive as a number or as digits in a text; both forms are read the same way.
  const auto orthoptiste_id = whole_number(body["orthoptiste_id"]);
  const auto start = wall_time(body, "date_debut"), end = wall_time(body, "date_fin");
  if (!orthoptiste_id || !start || !end) throw http::UserError("Paramètres invalides", 400);
  std::optional<std::int64_t> exclude;
  // When an existing appointment is being checked, its id is passed so that it does not count as a
  // conflict with itself. An id that cannot be read excludes nothing.
  if (body.contains("rdv_id") && !body["rdv_id"].is_null()) exclude = whole_number(body["rdv_id"]);
  auto& s = page.db();
  const auto who = active_user(s, page.cabinet_id(), *orthoptiste_id);
  if (!who) throw http::UserError("Orthoptiste non trouvé", 404);
  const auto check = check_disponibilite(s, page.cabinet_id(), who->id, *start, *end, exclude);
  // A taken slot is a normal answer with `disponible` false and the reason in `erreur`, not an
  // error status; `erreur` is null when there is no message.
  return Response::json(Json{{"disponible", check.available},
                             {"erreur", check.message ? Json(*check.message) : Json(nullptr)},
                             {"orthoptiste", who->full_name}});
}

Response api_stats_planning(PlanningPage& page) {
  // The week is chosen from the service's current time; the request has no say in it.
  return Response::json(week_stats(page.db(), page.cabinet_id(), page.deps.rendezvous->now()));
}

Response api_orthoptistes(PlanningPage& page) { return Response::json(practitioners(page.db(), page.cabinet_id())); }

Response api_search_patients(PlanningPage& page) {
  return Response::json(
      search_patients(page.db(), page.deps.redis.get(), page.viewer(), page.cabinet_id(), page.req.args().get("q")));
}

Response api_horaires_travail(PlanningPage& page) {
  auto& s = page.db();
  // The raw text is tested, not the parsed id: without an id the whole practice is listed, but
  // `orthoptiste_id=abc` must end as the 404 below and not as the full list.
  if (page.req.args().get("orthoptiste_id").empty()) return Response::json(all_working_hours(s, page.cabinet_id()));
  const auto id = arg_id(page, "orthoptiste_id");
  const auto who = id ? active_user(s, page.cabinet_id(), *id) : std::nullopt;
  if (!who) throw http::UserError("Orthoptiste non trouvé", 404);
  return Response::json(Json{{"orthoptiste_id", who->id},
                             {"orthoptiste_nom", who->full_name},
                             {"horaires", working_hours(s, page.cabinet_id(), who->id)}});
}

Response api_create_rdv_batch(PlanningPage& page) {
  const auto body = body_object(page);
  if (!body.is_object()) throw http::UserError("Données manquantes", 400);
  services::BatchInput in;
  // Gives nothing for an absent member as well as for one that is not a whole number, so a single
  // test below covers both.
  const auto member = [&](const char* name) {
    return body.contains(name) ? whole_number(body[name]) : std::nullopt;
  };
  const auto patient = member("patient_id"), orthoptiste = member("orthoptiste_id"), prestation = member("prestation_id");
  // The ids are also tested against 0, which whole_number accepts but which stands for no choice
  // here.
  if (!patient || !orthoptiste || !prestation || !*patient || !*orthoptiste || !*prestation || !body.contains("slots") ||
      !body["slots"].is_array() || body["slots"].empty())
    throw http::UserError("Paramètres invalides", 400);
  in.patient_id = *patient;
  in.orthoptiste_id = *orthoptiste;
  in.prestation_id = *prestation;
  if (body.contains("motif") && body["motif"].is_string()) in.motif = body["motif"].get<std::string>();
  if (body.contains("duration") && !body["duration"].is_null()) {
    const auto d = whole_number(body["duration"]);
    // The range, 5 to 480 minutes, is checked on the 64-bit value, before the narrowing to int. An
    // absent or null duration leaves the default of BatchInput.
    if (!d || *d < 5 || *d > 480) throw http::UserError(kDureeHorsBornes, 400);
    in.duration = static_cast<int>(*d);
  }
  // The count is checked before any slot is copied or any appointment is created, so a list that
  // is too long is refused whole.
  if (body["slots"].size() > services::kMaxExtraSlots)
    throw http::UserError("Au plus " + std::to_string(services::kMaxExtraSlots) + " créneaux par envoi.", 400);
  // A slot that is not a text is passed on as its JSON text, 42 as "42", because reading it as a
  // string would throw and end the whole batch.
  for (const auto& slot : body["slots"]) in.slots.push_back(slot.is_string() ? slot.get<std::string>() : slot.dump());
  const auto done = page.deps.rendezvous->create_batch(page.db(), in, page.user(), page.actor());
  // `success` means that the batch was processed; a slot that could not be booked shows in
  // `errors`, next to what was created.
  return Response::json(Json{{"success", true}, {"created", done.created}, {"errors", done.errors}});
}

}  // namespace

void api_routes(PlanningGroup& group, const web::Guard& guard) {
  // Given to every route below, so that refusals and failures reach the calendar's scripts as JSON
  // and not as a redirect to a page.
  const auto json = web::Policy::json();
  // The name must match the `<int:rdv_id>` placeholder of the routes that add this guard.
  const auto rdv = rdv_guard(guard, "rdv_id");
  // Used by the four routes that write: batch, move, resize and status. The availability check is
  // a POST as well, but it only reads, so it asks for the read right and goes without this text.
  const web::Texts failure{.failure = "Une erreur est survenue lors de l'enregistrement."};
  // The patient search asks for the read right on patients, not on the planning, since patient
  // data is what it returns.
  group.routes({
      {"/api/events", "api_events", http::GET, api_events, planning_right(guard, "read"), {}, json},
      {"/api/rdv/batch", "api_create_rdv_batch", http::POST, api_create_rdv_batch, planning_right(guard, "create"),
       failure, json},
      {"/api/rdv/<int:rdv_id>/move", "api_move_rdv", http::POST, api_move_rdv, planning_right(guard, "update") + rdv,
       failure, json},
      {"/api/rdv/<int:rdv_id>/resize", "api_resize_rdv", http::POST, api_resize_rdv,
       planning_right(guard, "update") + rdv, failure, json},
      {"/api/rdv/<int:rdv_id>/statut", "api_update_rdv_statut", http::POST, api_update_rdv_statut,
       planning_right(guard, "update") + rdv, failure, json},
      {"/api/rdv/<int:rdv_id>", "api_get_rdv", http::GET, api_get_rdv, planning_right(guard, "read") + rdv, {}, json},
      {"/api/creneaux-disponibles", "api_creneaux_disponibles", http::GET, api_creneaux_disponibles,
       planning_right(guard, "read"), {}, json},
      {"/api/check-disponibilite", "api_check_disponibilite", http::POST, api_check_disponibilite,
       planning_right(guard, "read"), {}, json},
      {"/api/stats-planning", "api_stats_planning", http::GET, api_stats_planning, planning_right(guard, "read"), {}, json},
      {"/api/orthoptistes", "api_orthoptistes", http::GET, api_orthoptistes, planning_right(guard, "read"), {}, json},
      {"/api/patients/search", "api_search_patients", http::GET, api_search_patients,
       guard.permission("patients", "read", "Permissions insuffisantes"), {}, json},
      {"/api/horaires-travail", "api_horaires_travail", http::GET, api_horaires_travail, planning_right(guard, "read"),
       {}, json},
  });
}

}  // namespace qn::planning
