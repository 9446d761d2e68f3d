// The `support` page group: a practice's users open tickets, follow the thread with the support, answer and
// close; the JSON routes under /support/api serve the pages' scripts (presence, list, polling, creation,
// sending, unread counter). Served in both editions; in the desktop edition, which has no back office, the
// pages say that the tickets stay on the computer and reach no agent. The rules are services::support's.
#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "app/models/support.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/services/support/reply_form.hpp"
#include "app/services/support/support_service.hpp"
#include "app/support/forms.hpp"
#include "app/web/page.hpp"
#include "config/config.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::support {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace svc = services::support;
namespace vocab = models::support;

// What every handler reaches through `page.deps`. It is filled once, in make_group, where
// `local_only` comes from the configuration's `local_runtime`.
struct Deps {
  std::shared_ptr<services::StorageService> storage;  // whether a posted attachment's file is stored
  std::shared_ptr<services::RedisService> redis;       // the polls' version (none: every poll is read)
  bool local_only = false;  // the desktop edition: no back office, so no agent ever reads the tickets
};
using SupportPage = web::Page<Deps>;

constexpr const char* kUseBackOffice = "Utilisez l'interface SuperAdmin pour gérer les tickets.";
// The desktop edition's word on a new ticket: kept on this computer, read by no one.
constexpr const char* kCreatedLocally =
    "Votre demande a été enregistrée sur cet ordinateur. Dans l'édition de bureau, aucun agent de support ne "
    "la reçoit.";

// The three vocabularies' labels for the pages.
Json support_labels() {
  // The inner keys are the codes stored on tickets and the values are the texts to display, in the
  // order of the vocabulary arrays.
  Json labels{{"status", Json::object()}, {"priority", Json::object()}, {"category", Json::object()}};
  for (const char* v : vocab::kStatuses) labels["status"][v] = vocab::get_status_label(v);
  for (const char* v : vocab::kPriorities) labels["priority"][v] = vocab::get_priority_label(v);
  for (const char* v : vocab::kCategories) labels["category"][v] = vocab::get_category_label(v);
  return labels;
}

// A whole number of the query string; text that is not one counts as `fallback`.
std::int64_t support_arg(const SupportPage& page, std::string_view name, std::int64_t fallback) {
  // Parses into 64 bits, the width used for identifiers. The whole text has to be a number: "42"
  // gives 42 and "-5" gives -5, while "42x", an empty value and an overflowing number give the
  // fallback. The sign is left to the caller, and get_messages raises negatives to 0.
  const std::string v = page.req.args().get(std::string(name));
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return fallback;
  return n;
}

// The posted `attachments` entries, each of the ticket's folder with its file stored.
Json posted_attachments(const SupportPage& page, const models::SupportTicket& ticket) {
  // The service decides which entries are kept, and the lambda only answers whether a path exists
  // in storage. It borrows the local `storage`, so it is meant for the duration of this call.
  const auto storage = page.deps.storage;
  return svc::posted_attachments(page.req.form().get("attachments"), ticket,
                                 [&storage](const std::string& path) { return storage->file_exists(path); });
}

// The JSON body as an object; an empty body, null or an empty object is `empty_text` (400).
const nlohmann::json kNoBody;

const nlohmann::json& body_object(const SupportPage& page, const char* empty_text) {
  const auto& body = page.req.body.empty() ? kNoBody : page.req.json();
  if (!body.is_object() || body.empty()) throw http::UserError(empty_text);
  return body;
}

// A missing key and a value of another type, such as 5 or null, both read as empty text. The
// caller's own checks then answer with a clear message, where a direct get<std::string>() would
// throw a JSON type error.
std::string body_text(const nlohmann::json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// --- pages ---

Response index(SupportPage& page) {
  // The role is tested before the practice identifier is used, because the rest of the page is
  // built around one practice.
  if (page.user().is_super_admin()) {
    page.flash(kUseBackOffice, "info");
    return access::superadmin_redirect(page.req);
  }
  const std::string status = page.req.args().get("status");
  svc::TicketFilter filter{.cabinet_id = page.cabinet_id()};
  // Both no status and "all" select the three active statuses here, so other tickets appear only
  // when their status is asked for by name. The JSON list differs: there, "all" sets no status
  // filter.
  if (status.empty() || status == "all")
    filter.statuses = {vocab::kOpen, vocab::kPending, vocab::kInProgress};
  else
    filter.statuses = {status};
  // Counted over the whole practice, independently of the status filter, so the figures stay the
  // same while the user moves between filters.
  const Json counts = svc::status_counts(page.db(), page.cabinet_id());
  Json values{{"title", "Support"},
              {"tickets", svc::tickets_page(page.db(), filter, page.int_arg("page", 1), svc::kPracticePageSize)},
              {"open_count", counts["open"]},
              {"pending_count", counts["pending"]},
              {"in_progress_count", counts["in_progress"]},
              {"current_status", status},
              {"labels", support_labels()},
              {"tickets_locaux", page.deps.local_only}};
  return page.render("support/index.html", values);
}

// Serves both the blank form and its submission. A GET and a submission that fails validation both
// reach the final render with the same form object, while a valid submission returns earlier with
// a redirect, so reloading does not create a second ticket.
Response create(SupportPage& page) {
  if (page.user().is_super_admin()) {
    page.flash("Les SuperAdmins ne peuvent pas créer de tickets.", "warning");
    return access::superadmin_redirect(page.req);
  }
  forms::Form form = create_ticket_form();
  if (forms::validate_on_submit(form, page.req)) {
    const auto ticket =
        svc::create_ticket(page.db(), page.user(), ticket_input(form), svc::kNoteCreated, sql::utc_now());
    const http::UrlValues back{{"ticket_id", std::to_string(ticket.id)}};
    // The ticket has been stored in both cases. Only the wording differs, since the usual text
    // would claim that the request was sent to someone.
    if (page.deps.local_only) return page.back(kCreatedLocally, "info", "support.view", back);
    return page.back("Votre demande de support a été envoyée avec succès.", "success", "support.view", back);
  }
  return page.render("support/create.html", {{"title", "Nouvelle demande de support"},
                                             {"form", form.to_json()},
                                             {"tickets_locaux", page.deps.local_only}});
}

// take_ticket is given the user as well as the identifier, unlike the back office's find_ticket.
// The ticket is marked as read before its JSON is built. `agent` is then passed to both the ticket
// and the thread, so the two always agree on whose view is rendered.
Response view(SupportPage& page) {
  auto ticket = svc::take_ticket(page.db(), page.req.param_int("ticket_id"), page.user());
  svc::mark_read_by_user(page.db(), ticket, sql::utc_now());
  const bool agent = page.user().is_super_admin();
  Json values{{"title", "Ticket #" + std::to_string(ticket.id)},
              {"ticket", svc::ticket_json(page.db(), ticket.id, false, agent)},
              {"thread", svc::messages_json(page.db(), ticket.id, agent)},  // "messages" is the layout's flash list
              {"history", svc::history_json(page.db(), ticket.id)},
              {"form", svc::reply_ticket_form().to_json()},
              {"labels", support_labels()}};
  return page.render("support/view.html", values);
}

// The closed status is tested before the form, so a closed ticket gives its own warning even when
// the message is empty. No other status is stopped here: the service receives the reopening note
// along with the message and deals with the rest. Attachments are read only once the form has
// validated.
Response reply(SupportPage& page) {
  auto ticket = svc::take_ticket(page.db(), page.req.param_int("ticket_id"), page.user());
  const http::UrlValues back{{"ticket_id", std::to_string(ticket.id)}};
  if (ticket.status == vocab::kClosed)
    return page.back("Ce ticket est fermé et ne peut plus recevoir de messages.", "warning", "support.view", back);
  forms::Form form = svc::reply_ticket_form();
  if (!forms::validate_on_submit(form, page.req))
    return page.back("Le message ne peut pas être vide.", "error", "support.view", back);
  svc::practice_message(page.db(), ticket, page.user(), form.value("content"), posted_attachments(page, ticket),
                        svc::kNoteReopened, sql::utc_now());
  return page.back("Votre message a été envoyé.", "success", "support.view", back);
}

Response close_ticket(SupportPage& page) {
  auto ticket = svc::take_ticket(page.db(), page.req.param_int("ticket_id"), page.user());
  const http::UrlValues back{{"ticket_id", std::to_string(ticket.id)}};
  // The service answers false when there was nothing to close, which becomes a warning and not an
  // error, so a double click does no harm to the user's view of the ticket.
  if (!svc::close_by_practice(page.db(), ticket, page.user().id, sql::utc_now()))
    return page.back("Ce ticket est déjà fermé.", "warning", "support.view", back);
  return page.back("Le ticket a été marqué comme résolu.", "success", "support.view", back);
}

// --- JSON ---

Response check_presence(SupportPage& page) {
  const bool online = svc::agent_present(page.db(), sql::utc_now());
  return Response::json(Json{{"online", online},
                             {"message", online ? "Un agent de support est disponible"
                                                : "Aucun agent disponible actuellement"}});
}

// Super-administrators are refused with an error, not redirected as on the page, because a script
// is waiting for JSON.
Response list_tickets(SupportPage& page) {
  if (page.user().is_super_admin()) throw http::Forbidden("Utilisez l'API SuperAdmin");
  const std::string status = page.req.args().get("status");
  svc::TicketFilter filter{.cabinet_id = page.cabinet_id()};
  if (!status.empty() && status != "all") filter.statuses = {status};
  const int requested = page.int_arg("page", 1);
  // A page size outside the range is brought to its nearest bound: per_page=0 gives 1, and a value
  // above kMaxListSize gives kMaxListSize.
  const int per_page = std::clamp(page.int_arg("per_page", svc::kPracticePageSize), 1, svc::kMaxListSize);
  const Json p = svc::tickets_page(page.db(), filter, requested, per_page);
  // `current_page` repeats the number that was asked for, while the totals and the has_next and
  // has_prev flags come from the service's page.
  return Response::json(Json{{"tickets", p["items"]},
                             {"total", p["total"]},
                             {"pages", p["pages"]},
                             {"current_page", requested},
                             {"has_next", p["has_next"]},
                             {"has_prev", p["has_prev"]}});
}

// The third argument is true here and false on the ticket's page, which builds its thread
// separately. The last one depends on the user's role, as it does there.
Response get_ticket(SupportPage& page) {
  const auto ticket = svc::take_ticket(page.db(), page.req.param_int("ticket_id"), page.user());
  return Response::json(svc::ticket_json(page.db(), ticket.id, true, page.user().is_super_admin()));
}

// The handler does not load the ticket itself: the identifier and the user go to the service
// together. Without Redis the first argument is a null pointer, and each poll is then read from
// the database.
Response get_messages(SupportPage& page) {
  const std::int64_t after = std::max<std::int64_t>(0, support_arg(page, "after", 0));
  return Response::json(
      svc::kept_poll_json(page.deps.redis.get(), page.connections(), page.req.param_int("ticket_id"), page.user(), after));
}

// The JSON counterpart of the creation form. No form object is involved, so trimming, defaults and
// length limits are applied by hand, and a change to the form's limits has to be repeated here.
// The first rule broken ends the request with its message.
Response create_ticket(SupportPage& page) {
  if (page.user().is_super_admin()) throw http::Forbidden("Les SuperAdmins ne peuvent pas créer de tickets");
  const auto& body = body_object(page, "Données requises");
  svc::TicketInput input{text::strip_blanks(body_text(body, "subject")),
                         text::strip_blanks(body_text(body, "description")), "autre", "medium"};
  // An absent key keeps the default set above. A key that is present replaces it even when its
  // value is not text, in which case the service receives an empty string.
  if (body.contains("category")) input.category = body_text(body, "category");
  if (body.contains("priority")) input.priority = body_text(body, "priority");
  // Lengths are taken after trimming and count characters, not bytes: "  aide  " counts as 4 and
  // is refused, and "été" counts as 3 although it takes 5 bytes in UTF-8.
  if (text::utf8_length(input.subject) < 5) throw http::UserError("Le sujet doit contenir au moins 5 caractères");
  if (text::utf8_length(input.description) < 20)
    throw http::UserError("La description doit contenir au moins 20 caractères");
  if (text::utf8_length(input.description) > kMaxDescription) throw http::UserError(kDescriptionTooLong);
  const auto ticket = svc::create_ticket(page.db(), page.user(), input, svc::kNoteCreatedApi, sql::utc_now());
  return Response::json(Json{{"success", true}, {"ticket", svc::ticket_json(page.db(), ticket.id, false, false)}},
                        201);
}

// The checks run in a fixed order: access to the ticket, closed status, empty text, then length. A
// closed ticket is therefore reported as closed whatever the body holds.
Response send_message(SupportPage& page) {
  auto ticket = svc::take_ticket(page.db(), page.req.param_int("ticket_id"), page.user());
  if (ticket.status == vocab::kClosed) throw http::UserError(svc::kTicketClosed);
  // body_object is not used here, so that a missing body, a body that is not an object and a blank
  // `content` all end in the same empty-message error.
  const auto& body = page.req.body.empty() ? kNoBody : page.req.json();
  const std::string content = body.is_object() ? text::strip_blanks(body_text(body, "content")) : std::string();
  if (content.empty()) throw http::UserError(svc::kEmptyMessage);
  // Exactly 5000 characters are accepted and 5001 are refused.
  if (text::utf8_length(content) > 5000) throw http::UserError(forms::too_long_message(5000));
  // The empty array means that messages sent through this route carry no attachments; the page's
  // reply is the one that reads them.
  const auto m = svc::practice_message(page.db(), ticket, page.user(), content, Json::array(), svc::kNoteReopenedApi,
                                       sql::utc_now());
  return Response::json(Json{{"success", true}, {"message", svc::message_json(page.db(), m.id)}}, 201);
}

Response unread_count(SupportPage& page) {
  return Response::json(Json{{"count", svc::unread_count(page.db(), page.user())}});
}

}  // namespace

// Builds the whole group once, from services shared with the rest of the application. The Redis
// pointer is copied to the guard, to the poll watcher and to the dependencies, whereas `storage`
// has a single destination and is moved.
http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::StorageService> storage, const config::Config& cfg) {
  const web::Guard guard(db, redis);
  svc::watch_polls(redis);
  // The last argument is the group's own failure policy. The creation page, which names no policy,
  // falls back on it and returns to the ticket list.
  web::Group<Deps> group("support", db, pages, Deps{std::move(storage), redis, cfg.local_runtime},
                         web::Policy::redirect("support.index"));
  // A patient's portal account is no user of the practice's desk.
  const auto staff = guard.roles({models::roles::kAdmin, models::roles::kPraticien, models::roles::kOrthoptiste,
                                  models::roles::kSecretaire, models::roles::kSuperAdmin},
                                 "Accès non autorisé", "");
  const web::Policy json = web::Policy::json();
  const web::Texts json_failure{.failure = "Erreur serveur"};
  // The fields are positional: rule, function name, methods, handler, checks, failure texts,
  // policy. An empty {} holds a place when a later field is needed, as for `view`. The function
  // name is what "support.view" refers to in redirects. Two paths are listed twice, once for GET
  // and once for POST, with the same function name but different handlers, so the method decides
  // between reading and writing.
  group.routes({
      {"/", "index", http::GET, index, staff},
      {"/nouveau", "create", http::GET | http::POST, create, staff,
       {.failure = "Erreur lors de la création du ticket."}},
      {"/ticket/<int:ticket_id>", "view", http::GET, view, staff, {}, web::Policy::page()},
      {"/ticket/<int:ticket_id>/reply", "reply", http::POST, reply, staff,
       {.failure = "Erreur lors de l'envoi du message."}, web::Policy::page()},
      {"/ticket/<int:ticket_id>/close", "close_ticket", http::POST, close_ticket, staff,
       {.failure = "Erreur lors de la fermeture du ticket."}, web::Policy::page()},
      {"/api/presence", "check_presence", http::GET, check_presence, {}, json_failure, json},
      {"/api/tickets", "list_tickets", http::GET, list_tickets, staff, json_failure, json},
      {"/api/tickets", "list_tickets", http::POST, create_ticket, staff, json_failure, json},
      {"/api/tickets/<int:ticket_id>", "get_ticket", http::GET, get_ticket, staff, json_failure, json},
      {"/api/tickets/<int:ticket_id>/messages", "get_messages", http::GET, get_messages, staff, json_failure, json},
      {"/api/tickets/<int:ticket_id>/messages", "get_messages", http::POST, send_message, staff, json_failure, json},
      {"/api/unread-count", "unread_count", http::GET, unread_count, staff, json_failure, json},
  });
  return group.build();
}

}  // namespace qn::support

namespace qn::modules {

// The prefix is put before each rule of the group, so "/nouveau" is served as "/support/nouveau"
// and "/api/presence" as "/support/api/presence".
Module support() {
  return {.name = "support", .group = page_group<&support::make_group>(), .prefix = "/support",
          .tables = models::support_tables};
}

}  // namespace qn::modules
