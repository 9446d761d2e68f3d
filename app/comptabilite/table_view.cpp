// The spreadsheet view's page and its JSON rows.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/comptabilite/group.hpp"
#include "app/comptabilite/table_view_service.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/user_error.hpp"
#include "framework/text/number.hpp"

namespace qn::comptabilite {

namespace {

using http::Response;

// Serves the spreadsheet page and the JSON calls that list, change, create and delete its rows.
// The page is rendered with an empty context, and the rows come from api_transactions. The
// handlers hold no accounting rules: they read the query or the body and pass it to the table_view
// functions with the database session, the cache and the user. Creation and full update first
// check the patient named in the body, and the routes add the permission and failure text of each
// action.
Response table_view_page(ComptaPage& page) { return page.render("comptabilite/table_view.html", nlohmann::ordered_json::object()); }

// The posted JSON object; an empty object for a body that is no object, so that the row's own
// "missing" answer words the refusal.
nlohmann::json body_of(ComptaPage& page) {
  nlohmann::json body;
  const auto why = http::parse_json_text(page.req.body, body);
  // Called before the fallback below, so that a parse result it refuses is not turned into an
  // empty object.
  http::refuse_unsafe_json(why);
  // A body such as [1,2] parses correctly but has no members to look up, so it is treated like a
  // malformed one; update_cell then answers "Données manquantes".
  if (why != http::JsonText::ok || !body.is_object()) return nlohmann::json::object();
  return body;
}

// A patient the body names must be open to the user, as on his pages; an id that names none is left to the
// row's own "missing" answer.
void require_posted_patient(ComptaPage& page, const nlohmann::json& body) {
  const auto it = body.find("patient_id");
  if (it == body.end()) return;
  // The id is accepted as a number or as text, 12 or "12", as the service does. Null, true or 1.5
  // leave it empty and skip the check.
  std::optional<std::int64_t> id;
  if (it->is_number_integer()) id = it->get<std::int64_t>();
  else if (it->is_string()) id = text::parse_int64(it->get_ref<const std::string&>());
  if (id) web::require_patient(page, page.deps.redis.get(), *id, {"Patient ou Acte invalide", "Patient ou Acte invalide",
                                                                  web::kPatientNotYours, {}, 404});
}

// Gives the UTC instant cut to whole seconds, for the created and updated times; the business
// dates use the local day instead.
sql::Timestamp now_utc() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

Response api_transactions(ComptaPage& page) {
  const auto& args = page.req.args();
  // With no parameters the list shows the current month, latest session first. The two dates count
  // only for the "custom" period, and period_days falls back to the month if either cannot be
  // read.
  table_view::ListQuery q;
  q.period = args.get("period", "month");
  q.start_date = args.get("start_date");
  q.end_date = args.get("end_date");
  q.search = args.get("search");
  q.sort_by = args.get("sort_by", "date_seance");
  q.sort_order = args.get("sort_order", "desc");
  // When the answer is streamed, list_response has moved the session out of page.db(), so nothing
  // after this call may query it.
  auto res = table_view::list_response(page.db(), page.deps.redis.get(), page.viewer(), q, utils::local_today());
  // A streamed answer took the request's connection over: the request holds none from here.
  if (res.stream) web::release_session(page.req);
  return res;
}

Response api_update_transaction(ComptaPage& page) {
  table_view::update_cell(page.db(), page.deps.redis.get(), page.user(), body_of(page), utils::local_today());
  return Response::json(nlohmann::ordered_json{{"success", true}});
}

Response api_create_transaction(ComptaPage& page) {
  const auto body = body_of(page);
  // Must come before the creation: the service itself only checks that the patient belongs to the
  // practice, not that this user may open the record.
  require_posted_patient(page, body);
  return Response::json(
      table_view::create(page.db(), page.deps.redis.get(), page.user(), body, utils::local_today(), now_utc()));
}

Response api_update_transaction_full(ComptaPage& page) {
  const auto body = body_of(page);
  // A full update may leave patient_id out; the check then passes and the session keeps its
  // patient.
  require_posted_patient(page, body);
  return Response::json(
      table_view::update_full(page.db(), page.deps.redis.get(), page.user(), body, utils::local_today(), now_utc()));
}

Response api_delete_transaction(ComptaPage& page) {
  // The service commits the deletion itself and throws on a refusal, so the success answer is
  // reached only once the row's removal is committed.
  table_view::remove(page.db(), page.deps.redis.get(), page.user(), body_of(page));
  return Response::json(nlohmann::ordered_json{{"success", true}});
}

}  // namespace

void table_view_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin) {
  // Gives the JSON routes one refusal text. Both update routes ask for the same "update"
  // permission, whereas the page has its own guard leading to the dashboard.
  const auto may_json = [&](const char* action) {
    return guard.permission("comptabilite", action, "Permissions insuffisantes");
  };
  const auto json = web::Policy::json();
  group.routes({
      {"/vue-tableau", "table_view", http::GET, table_view_page, guard.permission("comptabilite", "read", "", "/dashboard"),
       {}, {}, false, no_superadmin},
      {"/api/transactions", "api_transactions", http::GET, api_transactions, may_json("read"),
       {.failure = "Erreur lors du chargement des séances."}, json, false, no_superadmin},
      {"/api/transactions/update", "api_update_transaction", http::POST, api_update_transaction, may_json("update"),
       {.failure = "Erreur lors de la mise à jour."}, json, false, no_superadmin},
      {"/api/transactions/create", "api_create_transaction", http::POST, api_create_transaction, may_json("create"),
       {.failure = "Erreur lors de la création de la séance."}, json, false, no_superadmin},
      {"/api/transactions/update-full", "api_update_transaction_full", http::POST, api_update_transaction_full,
       may_json("update"), {.failure = "Erreur lors de la mise à jour."}, json, false, no_superadmin},
      {"/api/transactions/delete", "api_delete_transaction", http::POST, api_delete_transaction, may_json("delete"),
       {.failure = "Erreur lors de la suppression."}, json, false, no_superadmin},
  });
}

}  // namespace qn::comptabilite
