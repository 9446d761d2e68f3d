// The support desk of the back office: the tickets of every practice (dashboard, filtered list), the ticket
// page with the whole thread, the answer (public or internal note), the status, the assignment and the
// deletion with its files; the support agents' records; two JSON reads. The rules are services::support's.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "app/models/support.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/services/support/reply_form.hpp"
#include "app/services/support/support_service.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/superadmin_service.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/request.hpp"
#include "framework/sql/database.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace svc = services::support;
namespace vocab = models::support;

// Builds a two-level lookup, vocabulary then code, so a page finds a label as
// labels["status"][code] without calling C++. Each vocabulary starts as an empty object, which
// keeps the three keys present whatever the loops add. The ordered JSON type keeps the codes in
// the order of the vocabulary arrays, so that order is also the one a page sees when it iterates.
Json desk_labels() {
  Json labels{{"status", Json::object()}, {"priority", Json::object()}, {"category", Json::object()}};
  for (const char* v : vocab::kStatuses) labels["status"][v] = vocab::get_status_label(v);
  for (const char* v : vocab::kPriorities) labels["priority"][v] = vocab::get_priority_label(v);
  for (const char* v : vocab::kCategories) labels["category"][v] = vocab::get_category_label(v);
  return labels;
}

// The key has to stay equal to the `<int:ticket_id>` parameter of the ticket rules in
// support_routes, since the ticket page's URL is built from it.
http::UrlValues ticket_values(std::int64_t id) { return {{"ticket_id", std::to_string(id)}}; }

// A posted whole number above 0; anything else is none.
std::optional<std::int64_t> posted_id(const AdminPage& page, const std::string& name) {
  // from_chars stops at the first character that is not a digit, so `end` is compared with the end
  // of the text to refuse a partly numeric value. "12" gives 12, while "12abc", " 12", "+12", "0",
  // "-3", an empty field and a number too large for 64 bits all give none.
  const std::string v = page.req.form().get(name);
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

// The list and the figures come from separate reads: the list holds at most 20 tickets in the
// three active statuses, while resolved tickets appear only as a count. The nullopt stands where
// the practice's own index passes its practice identifier, so no practice is singled out here.
Response support_dashboard(AdminPage& page) {
  const Json counts = svc::status_counts(page.db(), std::nullopt);
  svc::TicketFilter active{.statuses = {vocab::kOpen, vocab::kPending, vocab::kInProgress}};
  Json values{{"title", "Support"},
              {"tickets", svc::newest_tickets(page.db(), active, 20)},
              {"open_count", counts["open"]},
              {"pending_count", counts["pending"]},
              {"in_progress_count", counts["in_progress"]},
              {"resolved_count", counts["resolved"]},
              {"agents_count", svc::active_agents(page.db())},
              {"labels", desk_labels()}};
  return page.render("superadmin/support/dashboard.html", values);
}

// Turns the query string into a filter. An empty status leaves `filter.statuses` empty instead of
// holding one empty string, and a practice identifier of 0 or less leaves `filter.cabinet_id`
// unset. The values chosen also go back to the template, so that the page can show which filters
// are in force.
Response support_tickets_list(AdminPage& page) {
  svc::TicketFilter filter;
  const std::string status = page.req.args().get("status");
  const std::string priority = page.req.args().get("priority");
  const int cabinet = page.int_arg("cabinet_id", 0);
  if (!status.empty()) filter.statuses = {status};
  filter.priority = priority;
  if (cabinet > 0) filter.cabinet_id = cabinet;
  Json values{{"title", "Tickets de support"},
              {"tickets", svc::tickets_page(page.db(), filter, page.int_arg("page", 1), svc::kBackOfficePageSize)},
              {"cabinets", cabinets_by_name(page.db())},
              {"current_status", status},
              {"current_priority", priority},
              {"current_cabinet", cabinet > 0 ? Json(cabinet) : Json(nullptr)},
              {"labels", desk_labels()}};
  // Carries the current filters from one page of results to the next, and ends with "&" so that a
  // further argument can be appended directly. With status "open" and nothing else chosen, the
  // query is "?status=open&priority=&cabinet_id=&". The two texts come raw from the request, so
  // they are URL-encoded; otherwise a "&" inside one would split it into another argument.
  values["page_base"] = page.url("superadmin.support_tickets_list") + "?status=" + http::url_encode(status) +
                        "&priority=" + http::url_encode(priority) +
                        "&cabinet_id=" + (cabinet > 0 ? std::to_string(cabinet) : std::string()) + "&";
  return page.render("superadmin/support/tickets_list.html", values);
}

// This GET also writes: the ticket is marked as read by the agent, and before the JSON is built,
// so the page is composed after that change. The last argument of ticket_json and messages_json is
// fixed to true here, whereas the practice's page passes whether its user is a
// super-administrator.
Response support_ticket_view(AdminPage& page) {
  auto ticket = svc::find_ticket(page.db(), page.req.param_int("ticket_id"));
  svc::mark_read_by_agent(page.db(), ticket, sql::utc_now());
  Json values{{"title", "Ticket #" + std::to_string(ticket.id)},
              {"ticket", svc::ticket_json(page.db(), ticket.id, false, true)},
              {"thread", svc::messages_json(page.db(), ticket.id, true)},  // "messages" is the layout's flash list
              {"history", svc::history_json(page.db(), ticket.id)},
              {"form", svc::reply_ticket_form().to_json()},
              {"agents", svc::agents_json(page.db(), true)},
              {"assignable", svc::assignable_json(page.db())},
              {"labels", desk_labels()}};
  return page.render("superadmin/support/ticket_view.html", values);
}

// Valid or not, the submission ends in a redirect to the ticket, so that reloading the page does
// not post the answer a second time. The message is written and the success text flashed only when
// the form validates.
Response support_ticket_reply(AdminPage& page) {
  auto ticket = svc::find_ticket(page.db(), page.req.param_int("ticket_id"));
  forms::Form form = svc::reply_ticket_form();
  if (forms::validate_on_submit(form, page.req)) {
    // The posted attachment list is checked against this ticket and against the storage before
    // anything is written. The lambda borrows the local `storage`, which lives until the call
    // returns.
    const auto storage = page.deps.storage;
    Json attachments = svc::posted_attachments(page.req.form().get("attachments"), ticket,
                                               [&storage](const std::string& path) { return storage->file_exists(path); });
    // "on" is what a browser sends for a ticked checkbox that has no value of its own. An unticked
    // box is not sent at all, so the comparison is false and the answer is not marked internal.
    svc::agent_reply(page.db(), ticket, page.user().id, form.value("content"), page.req.form().get("is_internal") == "on",
                     std::move(attachments), sql::utc_now());
    page.flash("Réponse envoyée avec succès.", "success");
  }
  return page.redirect("superadmin.support_ticket_view", ticket_values(ticket.id));
}

// An empty status changes nothing and simply returns to the ticket. Any other text is passed on as
// posted, with the optional note and the user who made the change; an exception from the service
// skips the success flash and is handled by the route's policy.
Response support_ticket_status(AdminPage& page) {
  auto ticket = svc::find_ticket(page.db(), page.req.param_int("ticket_id"));
  const std::string status = page.req.form().get("status");
  if (!status.empty()) {
    svc::change_status(page.db(), ticket, status, page.user().id, page.req.form().get("note"), sql::utc_now());
    page.flash("Statut mis à jour avec succès.", "success");
  }
  return page.redirect("superadmin.support_ticket_view", ticket_values(ticket.id));
}

// posted_id gives none for an empty or non-numeric `agent_id`, and that none is handed to the
// service as it is, not refused here. Compare support_agent_create, where a missing identifier
// stops the request.
Response support_ticket_assign(AdminPage& page) {
  auto ticket = svc::find_ticket(page.db(), page.req.param_int("ticket_id"));
  svc::assign(page.db(), ticket, posted_id(page, "agent_id"), page.user().id, sql::utc_now());
  return page.back("Ticket assigné avec succès.", "success", "superadmin.support_ticket_view", ticket_values(ticket.id));
}

// `ticket` is a local value read before the deletion, so its number can still be quoted
// afterwards. The count returned by the service goes into the text: ticket 12 with 3 files gives
// "Ticket #12 supprimé avec succès (3 fichier(s) supprimé(s)).". Success leads to the list because
// the ticket's own page no longer exists, while a failure returns to that page through the route's
// policy.
Response support_ticket_delete(AdminPage& page) {
  const auto ticket = svc::find_ticket(page.db(), page.req.param_int("ticket_id"));
  auto storage = page.deps.storage;
  const int deleted = svc::delete_ticket(page.db(), ticket,
                                         [&storage](const std::string& path) { return storage->delete_file(path); });
  return page.back("Ticket #" + std::to_string(ticket.id) + " supprimé avec succès (" + std::to_string(deleted) +
                       " fichier(s) supprimé(s)).",
                   "success", "superadmin.support_tickets_list");
}

// Passes false to agents_json where the ticket page passes true, so the two pages do not ask for
// the same selection of agents.
Response support_agents(AdminPage& page) {
  return page.render("superadmin/support/agents.html", {{"title", "Agents de support"},
                                                        {"agents", svc::agents_json(page.db(), false)},
                                                        {"available_users", svc::super_admins_json(page.db())}});
}

// Three ways out: no usable `user_id` is an error answered before the service is called, a user
// who is already an agent gets a warning, and any other outcome is reported as a creation. The two
// rights are checkboxes, so one that is not posted counts as refused.
Response support_agent_create(AdminPage& page) {
  const auto user_id = posted_id(page, "user_id");
  if (!user_id) return page.back("Utilisateur requis.", "error", "superadmin.support_agents");
  const auto outcome = svc::create_agent(page.db(), *user_id, page.req.form().get("can_assign") == "on",
                                         page.req.form().get("can_close") == "on", sql::utc_now());
  if (outcome == svc::AgentCreated::already)
    return page.back("Cet utilisateur est déjà un agent de support.", "warning", "superadmin.support_agents");
  return page.back("Agent de support créé avec succès.", "success", "superadmin.support_agents");
}

// The service returns the state after the switch, and the message is worded from it, so there is
// no need to read the agent again.
Response support_agent_toggle(AdminPage& page) {
  const bool active = svc::toggle_agent(page.db(), page.req.param_int("agent_id"), sql::utc_now());
  return page.back(std::string("Agent ") + (active ? "activé" : "désactivé") + " avec succès.", "success",
                   "superadmin.support_agents");
}

Response api_support_tickets(AdminPage& page) {
  svc::TicketFilter filter;
  const std::string status = page.req.args().get("status");
  if (!status.empty()) filter.statuses = {status};
  // The limit is forced into the range from 1 to kMaxListSize instead of being refused: an absent
  // limit asks for 50, and 0 or -5 becomes 1.
  const int limit = std::clamp(page.int_arg("limit", 50), 1, svc::kMaxListSize);
  return Response::json(Json{{"success", true}, {"tickets", svc::newest_tickets(page.db(), filter, limit)}});
}

Response api_support_stats(AdminPage& page) {
  return Response::json(Json{{"success", true}, {"stats", svc::stats(page.db(), sql::utc_now())}});
}

// A ticket's write: the failure flashed with its lead text, back on the ticket's page.
web::Policy back_to_ticket() { return web::Policy::redirect("superadmin.support_ticket_view", true); }

}  // namespace

// The function names are more than labels: the handlers above build redirects from them, as in
// "superadmin.support_ticket_view", so renaming one means changing those texts too. The access
// checks are given to each route separately, so a new route has to name them as well. The four
// ticket writes return to the ticket's page on failure, the two agent writes to the agents' list,
// and the API reads answer failures as JSON. The ticket page itself has the page policy, because
// redirecting its own failure to itself would only repeat it.
void support_routes(AdminGroup& group, const web::Checks& access) {
  const web::Policy ticket_page = back_to_ticket();
  const web::Policy agents_page = web::Policy::redirect("superadmin.support_agents");
  group.routes({
      {.rule = "/support", .function = "support_dashboard", .methods = http::GET, .handler = support_dashboard,
       .checks = access},
      {.rule = "/support/tickets", .function = "support_tickets_list", .methods = http::GET,
       .handler = support_tickets_list, .checks = access},
      {.rule = "/support/ticket/<int:ticket_id>", .function = "support_ticket_view", .methods = http::GET,
       .handler = support_ticket_view, .checks = access, .policy = web::Policy::page()},
      {.rule = "/support/ticket/<int:ticket_id>/reply", .function = "support_ticket_reply", .methods = http::POST,
       .handler = support_ticket_reply, .checks = access,
       .texts = {.failure = "Erreur lors de l'envoi: une erreur inattendue est survenue.",
                 .prefix = "Erreur lors de l'envoi: "},
       .policy = ticket_page, .retry = web::retried("support_ticket_reply")},
      {.rule = "/support/ticket/<int:ticket_id>/status", .function = "support_ticket_status", .methods = http::POST,
       .handler = support_ticket_status, .checks = access,
       .texts = {.failure = "Erreur: une erreur inattendue est survenue.", .prefix = "Erreur: "},
       .policy = ticket_page, .retry = web::retried("support_ticket_status")},
      {.rule = "/support/ticket/<int:ticket_id>/assign", .function = "support_ticket_assign", .methods = http::POST,
       .handler = support_ticket_assign, .checks = access,
       .texts = {.failure = "Erreur: une erreur inattendue est survenue.", .prefix = "Erreur: "},
       .policy = ticket_page, .retry = web::retried("support_ticket_assign")},
      {.rule = "/support/ticket/<int:ticket_id>/delete", .function = "support_ticket_delete", .methods = http::POST,
       .handler = support_ticket_delete, .checks = access,
       .texts = {.failure = "Erreur lors de la suppression: une erreur inattendue est survenue.",
                 .prefix = "Erreur lors de la suppression: "},
       .policy = ticket_page, .retry = web::retried("support_ticket_delete")},
      {.rule = "/support/agents", .function = "support_agents", .methods = http::GET, .handler = support_agents,
       .checks = access},
      {.rule = "/support/agents/create", .function = "support_agent_create", .methods = http::POST,
       .handler = support_agent_create, .checks = access,
       .texts = {.failure = "Erreur: une erreur inattendue est survenue.", .prefix = "Erreur: "},
       .policy = agents_page, .retry = web::retried("support_agent_create")},
      {.rule = "/support/agents/<int:agent_id>/toggle", .function = "support_agent_toggle", .methods = http::POST,
       .handler = support_agent_toggle, .checks = access,
       .texts = {.failure = "Erreur: une erreur inattendue est survenue.", .prefix = "Erreur: "},
       .policy = agents_page, .retry = web::retried("support_agent_toggle")},
      {.rule = "/api/support/tickets", .function = "api_support_tickets", .methods = http::GET,
       .handler = api_support_tickets, .checks = access, .policy = json_policy()},
      {.rule = "/api/support/stats", .function = "api_support_stats", .methods = http::GET,
       .handler = api_support_stats, .checks = access, .policy = json_policy()},
  });
}

}  // namespace qn::superadmin
