/*
 * Applies the support desk's rules to tickets through SQL sessions and answers their JSON forms.
 * The writes that take a ticket change the caller's object in memory, store it with its message or
 * history row, then commit, so the object matches its row afterwards. The reads build JSON
 * straight from joined rows. Polls go another way: a version from the store, then this process's
 * map of entries under one mutex, and only then a statement, whose result refills the map. That
 * order, version before rows and rows before entry, keeps an outdated entry from being served.
 */
#include "app/services/support/support_service.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/base/connections.hpp"
#include "app/models/user.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/pagination.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/http/user_error.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"
#include "framework/text/utf8.hpp"

namespace qn::services::support {

namespace {

using Json = nlohmann::ordered_json;
using models::SupportAgentPermission;
using models::SupportMessage;
using models::SupportStatusHistory;
using models::SupportTicket;
namespace vocab = models::support;

constexpr const char* kSubjectLength = "Le sujet doit contenir entre 5 et 255 caractères";
constexpr const char* kInvalidCategory = "Catégorie invalide.";
constexpr const char* kInvalidPriority = "Priorité invalide.";

constexpr const char* kDeleteMessages = "DELETE FROM support_messages WHERE ticket_id = :t";
constexpr const char* kDeleteHistory = "DELETE FROM support_status_history WHERE ticket_id = :t";
constexpr const char* kDeleteTicket = "DELETE FROM support_tickets WHERE id = :t";
// The order by id lets attachment_paths list files in the order their messages were inserted.
constexpr const char* kMessageAttachments =
    "SELECT attachments FROM support_messages WHERE ticket_id = :t AND attachments IS NOT NULL ORDER BY id";

constexpr const char* kUnreadForUser =
    "SELECT COUNT(*) FROM support_tickets WHERE cabinet_id = :c AND unread_by_user = :on";
constexpr const char* kUnreadForAgents = "SELECT COUNT(*) FROM support_tickets WHERE unread_by_agent = :on";

// A tracked login that is active, seen after the threshold and not expired, of a super-administrator,
// else of an active agent.
constexpr const char* kSuperAdminPresent =
    "SELECT 1 FROM user_sessions us JOIN users u ON u.id = us.user_id JOIN roles r ON r.id = u.role_id"
    " WHERE r.name = :role AND us.is_active = :on AND us.last_activity > :since AND us.expires_at > :now LIMIT 1";
constexpr const char* kAgentPresent =
    "SELECT 1 FROM user_sessions us JOIN support_agent_permissions a ON a.user_id = us.user_id"
    " WHERE a.is_active = :on AND us.is_active = :on AND us.last_activity > :since AND us.expires_at > :now LIMIT 1";

// One scan gives all the counts. SUM over no rows is NULL, hence the COALESCE to 0. The text ends
// at the table name so that status_counts can append its WHERE. The last-week columns test dates
// alone: a ticket resolved this week and closed since still counts in resolved_last_week.
constexpr const char* kStatusCounts =
    "SELECT COALESCE(SUM(CASE WHEN status = 'open' THEN 1 ELSE 0 END), 0) AS open,"
    " COALESCE(SUM(CASE WHEN status = 'pending' THEN 1 ELSE 0 END), 0) AS pending,"
    " COALESCE(SUM(CASE WHEN status = 'in_progress' THEN 1 ELSE 0 END), 0) AS in_progress,"
    " COALESCE(SUM(CASE WHEN status = 'resolved' THEN 1 ELSE 0 END), 0) AS resolved,"
    " COALESCE(SUM(CASE WHEN status = 'closed' THEN 1 ELSE 0 END), 0) AS closed,"
    " COUNT(*) AS total,"
    " COALESCE(SUM(CASE WHEN created_at >= :week THEN 1 ELSE 0 END), 0) AS created_last_week,"
    " COALESCE(SUM(CASE WHEN resolved_at >= :week THEN 1 ELSE 0 END), 0) AS resolved_last_week"
    " FROM support_tickets";

constexpr const char* kSuperAdmins =
    "SELECT u.id, u.username, u.first_name, u.last_name FROM users u JOIN roles r ON r.id = u.role_id"
    " WHERE r.name = :role ORDER BY u.last_name, u.first_name, u.id";

// Marked noreturn, so a caller may dereference its optional right after the guard that ends here.
[[noreturn]] void ticket_not_found(std::int64_t id) {
  throw http::NotFound(kTicketNotFound, "Ticket de support introuvable: " + std::to_string(id));
}

// The filter's condition on alias t, with its parameters.
std::string ticket_condition(const TicketFilter& f, sql::Params& params) {
  // Values travel as parameters and only placeholder names enter the text. Practice 7 with
  // statuses open and pending gives " WHERE t.cabinet_id = :cabinet_id AND t.status IN (:st0,
  // :st1)"; an empty filter gives an empty string, which callers append as it is.
  std::string where;
  auto add = [&where](const std::string& c) { where += (where.empty() ? " WHERE " : " AND ") + c; };
  if (f.cabinet_id) {
    add("t.cabinet_id = :cabinet_id");
    params.emplace_back("cabinet_id", *f.cabinet_id);
  }
  // An empty list adds no condition at all, since it means every status and "IN ()" is not
  // standard SQL.
  if (!f.statuses.empty()) {
    std::string in;
    for (std::size_t i = 0; i < f.statuses.size(); ++i) {
      const std::string name = "st" + std::to_string(i);
      in += (i ? ", :" : ":") + name;
      params.emplace_back(name, f.statuses[i]);
    }
    add("t.status IN (" + in + ")");
  }
  if (!f.priority.empty()) {
    add("t.priority = :priority");
    params.emplace_back("priority", f.priority);
  }
  return where;
}

// The id settles tickets created at the same instant; without it two pages could repeat or skip
// one of them.
constexpr const char* kNewestFirst = " ORDER BY t.created_at DESC, t.id DESC";

Json ticket_rows(sql::Session& s, const std::string& sql, const sql::Params& params) {
  Json out = Json::array();
  for (const auto& r : s.query(sql, params)) out.push_back(models::support_ticket_dict(r));
  return out;
}

// Changes the object only: the caller must save the ticket afterwards. An internal note raises
// neither flag, because the practice would be alerted to something it cannot read.
void add_message_flags(SupportTicket& ticket, bool from_agent, bool internal) {
  if (internal) return;
  if (from_agent)
    ticket.unread_by_user = true;
  else
    ticket.unread_by_agent = true;
}

// A missing row and a NULL both count as 0.
std::int64_t count_of(sql::Session& s, const char* sql, const sql::Params& params) {
  const auto v = s.scalar(sql, params);
  return v && !v->is_null() ? v->as_int() : 0;
}

}  // namespace

SupportTicket take_ticket(sql::Session& s, std::int64_t id, const models::User& user) {
  auto found = SupportTicket::find(s, id);
  // A missing ticket and another practice's ticket end in the same error, so the answer does not
  // reveal that the id exists.
  if (!found || (!user.is_super_admin() && found->cabinet_id != user.cabinet_id)) ticket_not_found(id);
  return std::move(*found);
}

std::optional<std::int64_t> ticket_cabinet(sql::Session& s, std::int64_t id) {
  const auto v = s.scalar("SELECT cabinet_id FROM support_tickets WHERE id = :id", {{"id", id}});
  // A ticket whose practice is NULL answers like a missing one.
  if (!v || v->is_null()) return std::nullopt;
  return v->as_int();
}

// Takes no user and compares no practice, so the caller must already have settled that this person
// may open any ticket.
SupportTicket find_ticket(sql::Session& s, std::int64_t id) {
  auto found = SupportTicket::find(s, id);
  if (!found) throw http::HttpError(404, {}, "Ticket de support introuvable: " + std::to_string(id));
  return std::move(*found);
}

void check_ticket_input(const TicketInput& input) {
  // Counted in characters, not bytes: 255 "é" pass although they take 510 bytes in UTF-8.
  const std::size_t n = text::utf8_length(input.subject);
  if (n > 255) throw http::UserError(kSubjectLength);
  if (!vocab::is_category(input.category)) throw http::UserError(kInvalidCategory);
  if (!vocab::is_priority(input.priority)) throw http::UserError(kInvalidPriority);
}

SupportTicket create_ticket(sql::Session& s, const models::User& author, const TicketInput& input,
                            const std::string& note, sql::Timestamp now) {
  // Checked before anything is inserted, so refused input leaves no row behind.
  check_ticket_input(input);
  SupportTicket t;
  t.cabinet_id = author.cabinet_id;
  t.user_id = author.id;
  t.subject = input.subject;
  t.description = input.description;
  t.category = input.category;
  t.priority = input.priority;
  t.status = vocab::kOpen;
  t.created_at = t.updated_at = now;
  // The id given by the insert must be in the object before update_status, whose history row
  // refers to the ticket.
  t.id = s.insert(SupportTicket::kTable, SupportTicket::fields().insert_params(t));
  // The ticket stands from here on: if the history step below fails, it stays, without its first
  // history row.
  s.commit();
  t.update_status(s, vocab::kOpen, author.id, note, now);
  s.commit();
  return t;
}

SupportMessage practice_message(sql::Session& s, SupportTicket& ticket, const models::User& author,
                                const std::string& content, Json attachments, const std::string& reopen_note,
                                sql::Timestamp now) {
  // Refused before the message is inserted, so a closed ticket gains neither a message nor a flag.
  if (ticket.status == vocab::kClosed) throw http::UserError(kTicketClosed);
  // The side is decided by the author's role, not by the route: a super-administrator writing here
  // counts as an agent, so the practice is alerted and a resolved ticket is not reopened.
  const bool agent = author.is_super_admin();
  SupportMessage m;
  m.ticket_id = ticket.id;
  m.user_id = author.id;
  m.content = content;
  m.is_from_agent = agent;
  m.is_internal = false;
  // Anything but a non-empty array becomes null, so "no attachments" has a single form in the
  // column.
  m.attachments = (attachments.is_array() && !attachments.empty()) ? std::move(attachments) : Json();
  m.created_at = now;
  m = SupportMessage::create(s, std::move(m));
  // Must come before the branch below, since both of its paths write the ticket with whatever
  // flags it then holds.
  add_message_flags(ticket, agent, false);
  // Only a practice user's message reopens, and only from resolved: pending stays pending, while
  // resolved becomes in_progress with a history row.
  if (!agent && ticket.status == vocab::kResolved) {
    ticket.update_status(s, vocab::kInProgress, author.id, reopen_note, now);  // writes the flags too
  } else {
    ticket.updated_at = now;
    ticket.save(s);
  }
  s.commit();
  return m;
}

bool close_by_practice(sql::Session& s, SupportTicket& ticket, std::int64_t user_id, sql::Timestamp now) {
  // Leaves the closing date, history and updated_at of an already closed ticket alone; the false
  // lets the caller tell the two cases apart.
  if (ticket.status == vocab::kClosed) return false;
  ticket.update_status(s, vocab::kClosed, user_id, std::string(kNoteClosedByPractice), now);
  s.commit();
  return true;
}

// Unlike practice_message, has no test for a closed ticket: the reply is stored and the status
// stays closed.
SupportMessage agent_reply(sql::Session& s, SupportTicket& ticket, std::int64_t agent_id, const std::string& content,
                           bool internal, Json attachments, sql::Timestamp now) {
  SupportMessage m;
  m.ticket_id = ticket.id;
  m.user_id = agent_id;
  m.content = content;
  m.is_from_agent = true;
  m.is_internal = internal;
  m.attachments = (attachments.is_array() && !attachments.empty()) ? std::move(attachments) : Json();
  m.created_at = now;
  m = SupportMessage::create(s, std::move(m));
  // Set before the ticket is written below. The agent side's own flag is untouched: replying does
  // not mark the ticket as read by agents.
  add_message_flags(ticket, true, internal);
  // An internal note takes up an open ticket just as a public reply does. A reply on a resolved
  // ticket leaves it resolved and adds no history row.
  if (ticket.status == vocab::kOpen) {
    ticket.update_status(s, vocab::kInProgress, agent_id, std::string(kNoteTakenUp), now);
  } else {
    ticket.updated_at = now;
    ticket.save(s);
  }
  s.commit();
  return m;
}

void change_status(sql::Session& s, SupportTicket& ticket, const std::string& status, std::int64_t agent_id,
                   const std::string& note, sql::Timestamp now) {
  // Tested before the ticket object is touched, so after a refusal it still matches its row. Any
  // valid status may follow any other, the current one included.
  if (!vocab::is_status(status)) throw http::UserError(kInvalidStatus);
  ticket.update_status(s, status, agent_id, note, now);
  s.commit();
}

void assign(sql::Session& s, SupportTicket& ticket, std::optional<std::int64_t> agent_user_id, std::int64_t acting_id,
            sql::Timestamp now) {
  // Removal needs no look-up of a user. It goes through save rather than update_status, which is
  // why no history row appears.
  if (!agent_user_id) {
    ticket.assigned_agent_id.reset();
    ticket.updated_at = now;
    ticket.save(s);
    s.commit();
    return;
  }
  const auto user = models::User::find(s, *agent_user_id);
  if (!user) throw http::UserError(kUnknownUser);
  // A super-administrator needs no agent record; anyone else must pass is_agent. Both refusals
  // come before the ticket object is changed.
  if (!user->is_super_admin() && !SupportAgentPermission::is_agent(s, user->id)) throw http::UserError(kNotAnAgent);
  ticket.assigned_agent_id = user->id;
  // Passing the current status back records the assignment in the history without moving the
  // ticket. The new assigned_agent_id is already set, so the same write stores it.
  ticket.update_status(s, ticket.status, acting_id, "Assigné à " + user->get_full_name(), now);
  s.commit();
}

void mark_read_by_user(sql::Session& s, SupportTicket& ticket, sql::Timestamp now) {
  // A NULL flag reads as clear. Leaving early matters for more than speed: a needless write would
  // renew updated_at and give the polls a new version, discarding every kept entry.
  if (!ticket.unread_by_user.value_or(false)) return;
  ticket.unread_by_user = false;
  ticket.updated_at = now;
  ticket.save(s);
  s.commit();
}

void mark_read_by_agent(sql::Session& s, SupportTicket& ticket, sql::Timestamp now) {
  // Same rule as for the practice's flag: NULL is clear, and a clear flag costs no write.
  if (!ticket.unread_by_agent.value_or(false)) return;
  ticket.unread_by_agent = false;
  ticket.updated_at = now;
  ticket.save(s);
  s.commit();
}

// The set spots repeats while the vector keeps first-seen order: messages listing a, b and then b,
// c give a, b, c. Entries outside the ticket's own folder are left out, so delete_ticket does not
// remove another ticket's files.
std::vector<std::string> attachment_paths(sql::Session& s, const SupportTicket& ticket) {
  std::vector<std::string> paths;
  std::set<std::string> seen;
  for (const auto& r : s.query(kMessageAttachments, {{"t", ticket.id}})) {
    const Json list = vocab::json_column(r.at(0));
    for (const auto& entry : vocab::attachments_of_ticket(list, ticket.cabinet_id, ticket.id)) {
      std::string path = entry["path"].get<std::string>();
      if (seen.insert(path).second) paths.push_back(std::move(path));
    }
  }
  return paths;
}

Json posted_attachments(std::string_view text, const SupportTicket& ticket,
                        const std::function<bool(const std::string&)>& exists) {
  Json kept = Json::array();
  // Empty text, unreadable JSON and JSON that is not an array all mean "no attachments", and the
  // message still goes through. Only a readable list with a bad entry is refused, and then as a
  // whole.
  if (text.empty()) return kept;
  Json list;
  if (http::parse_json_text(text, list) != http::JsonText::ok || !list.is_array()) return kept;
  // Tested before the loop, which bounds the calls to `exists`: 20 entries pass, 21 are refused.
  if (list.size() > kMaxAttachments) throw http::UserError(kBadAttachment);
  for (const auto& entry : list) {
    // Must precede the read of "path" below, which relies on this test for an object with a usable
    // path.
    if (!vocab::belongs_to_ticket(entry, ticket.cabinet_id, ticket.id)) throw http::UserError(kBadAttachment);
    const std::string path = entry["path"].get<std::string>();
    if (!exists(path)) throw http::UserError(kBadAttachment);
    const auto name = entry.find("filename");
    const auto size = entry.find("size");
    const auto mime = entry.find("mime_type");
    // The entry is rebuilt so that other posted members are dropped. A member of the wrong type
    // gets its fallback: the stored name taken from the path, size 0 (a size sent as "12" is text,
    // so 0), a null type. Dereferencing the parsed path relies on belongs_to_ticket having
    // accepted it.
    kept.push_back(Json{{"filename", name != entry.end() && name->is_string() ? *name : Json(vocab::parse_attachment_path(path)->stored_name)},
                        {"path", path},
                        {"size", size != entry.end() && size->is_number_integer() ? *size : Json(0)},
                        {"mime_type", mime != entry.end() && mime->is_string() ? *mime : Json(nullptr)}});
  }
  return kept;
}

// Answers false both for a path that a public message lists and for one that no message lists, so
// false alone does not prove that the file belongs to the thread.
bool internal_only_attachment(sql::Session& s, std::int64_t ticket_id, const std::string& path) {
  bool internal = false;
  for (const auto& r : s.query("SELECT is_internal, attachments FROM support_messages"
                               " WHERE ticket_id = :t AND attachments IS NOT NULL",
                               {{"t", ticket_id}})) {
    const Json list = vocab::json_column(r.at(1));
    if (!list.is_array()) continue;
    // The member's presence and type are tested before it is read, so an odd stored entry is
    // passed over instead of throwing.
    const bool listed = std::any_of(list.begin(), list.end(), [&path](const Json& e) {
      return e.is_object() && e.contains("path") && e["path"].is_string() && e["path"].get<std::string>() == path;
    });
    if (!listed) continue;
    // One public listing settles the answer, whatever the row order: a file in an internal note
    // and also in a public message gives false. A NULL is_internal counts as public, as it does in
    // messages_json.
    if (!r.at(0).is_null() && r.at(0).as_bool())
      internal = true;
    else
      return false;
  }
  return internal;
}

int delete_ticket(sql::Session& s, const SupportTicket& ticket,
                  const std::function<bool(const std::string&)>& delete_file) {
  // The paths exist only in the message rows, so they must be collected before those are deleted.
  const auto paths = attachment_paths(s, ticket);
  // Messages and history go before the ticket they refer to, and one commit covers the three
  // deletions.
  s.execute(kDeleteMessages, {{"t", ticket.id}});
  s.execute(kDeleteHistory, {{"t", ticket.id}});
  s.execute(kDeleteTicket, {{"t", ticket.id}});
  // Committed before any file is touched: a failed file deletion then leaves a stray file, not a
  // ticket pointing at a missing one.
  s.commit();
  int deleted = 0;
  for (const auto& path : paths) {
    // Reset for each path, so a deletion that throws counts as failed and the loop goes on to the
    // next file. A throw logs the error and then the warning; a plain false logs the warning
    // alone.
    bool ok = false;
    try {
      ok = delete_file(path);
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur suppression pièce jointe support {}: {}", log::outside(path), e.what());
    }
    if (ok)
      ++deleted;
    else
      QN_LOG_WARNING("Pièce jointe du ticket {} non supprimée: {}", ticket.id, log::outside(path));
  }
  return deleted;
}

Json ticket_json(sql::Session& s, std::int64_t ticket_id, bool with_messages, bool with_internal) {
  const auto r = s.query_one(models::support_ticket_select() + " WHERE t.id = :id", {{"id", ticket_id}});
  // No practice is compared here, so the not-found error means only that the id has no row.
  if (!r) ticket_not_found(ticket_id);
  Json out = models::support_ticket_dict(*r);
  if (with_messages) out["messages"] = messages_json(s, ticket_id, with_internal);
  return out;
}

Json messages_json(sql::Session& s, std::int64_t ticket_id, bool with_internal, std::int64_t after) {
  std::string sql = models::support_message_select() + " WHERE m.ticket_id = :t";
  sql::Params params{{"t", ticket_id}};
  // A NULL is_internal is treated as public, so such messages stay visible to the practice.
  if (!with_internal) {
    sql += " AND (m.is_internal IS NULL OR m.is_internal = :off)";
    params.emplace_back("off", false);
  }
  // Zero or less asks for the whole thread. The bound is on ids while the order is by creation
  // time, so a client must send the highest id it has seen, not the last one listed.
  if (after > 0) {
    sql += " AND m.id > :after";
    params.emplace_back("after", after);
  }
  sql += " ORDER BY m.created_at, m.id";
  Json out = Json::array();
  for (const auto& r : s.query(sql, params)) out.push_back(models::support_message_dict(r));
  return out;
}

namespace {

// What one poll's statement read: its answer and the ticket's state beside it, kept for the polls that
// follow.
struct PollRead {
  Json answer;
  // Kept with the answer because a later poll served from memory must check the practice again
  // without a statement.
  std::int64_t cabinet_id = 0;
  std::string status;
  bool unread_by_user = false;
  bool unread_by_agent = false;
  std::int64_t none_above = 0;  // no message the poller may see has an id above this
};

PollRead poll_read(sql::Session& s, std::int64_t ticket_id, const models::User& user, std::int64_t after) {
  // Clients poll every few seconds: the ticket's state and its new messages come back together, one row
  // with no message when there is none.
  const bool agent = user.is_super_admin();
  // Built once, as the field list does not change. The ticket's columns carry a poll_ prefix so
  // that they cannot be confused with the message's own columns, which are read by their plain
  // names.
  static const std::string head =
      "SELECT t.status AS poll_status, t.unread_by_user AS poll_unread_by_user,"
      " t.unread_by_agent AS poll_unread_by_agent, t.cabinet_id AS poll_cabinet_id, " +
      SupportMessage::fields().select_list("m") +
      ", u.first_name AS author_first, u.last_name AS author_last, ro.name AS author_role"
      " FROM support_tickets t LEFT JOIN support_messages m ON m.ticket_id = t.id";
  std::string sql = head;
  sql::Params params{{"t", ticket_id}};
  if (!agent) {
    // This and the `after` test belong to the LEFT JOIN's ON clause. In the WHERE they would
    // remove the ticket's row when no message matches, and a quiet ticket would be reported as not
    // found.
    sql += " AND (m.is_internal IS NULL OR m.is_internal = :off)";
    params.emplace_back("off", false);
  }
  if (after > 0) {
    sql += " AND m.id > :after";
    params.emplace_back("after", after);
  }
  sql += " LEFT JOIN users u ON u.id = m.user_id LEFT JOIN roles ro ON ro.id = u.role_id WHERE t.id = :t";
  if (!agent) {
    sql += " AND t.cabinet_id = :c";
    params.emplace_back("c", user.cabinet_id);
  }
  sql += " ORDER BY m.created_at, m.id";
  const auto rows = s.query(sql, params);
  // A visible ticket gives at least one row, so no rows means that it is missing or another
  // practice's.
  if (rows.empty()) ticket_not_found(ticket_id);
  // The ticket's columns repeat on each row, so the first is enough.
  const auto& first = rows.front();
  PollRead out;
  // With `after` 40 and messages 41 and 43 this ends at 43; with none it stays 40, since the
  // statement has shown that nothing visible lies above.
  out.none_above = after;
  Json messages = Json::array();
  for (const auto& r : rows) {
    // A null message id is the LEFT JOIN's row for a ticket without matching messages: it carries
    // the state only.
    if (r.is_null("id")) continue;
    // A maximum and not the last row's id, because rows come in creation order, which need not
    // follow the ids.
    out.none_above = std::max(out.none_above, r.get<std::int64_t>("id"));
    messages.push_back(models::support_message_dict(r));
  }
  out.cabinet_id = first.get<std::int64_t>("poll_cabinet_id");
  out.status = first.get<std::string>("poll_status");
  out.unread_by_user = first.opt<bool>("poll_unread_by_user").value_or(false);
  out.unread_by_agent = first.opt<bool>("poll_unread_by_agent").value_or(false);
  out.answer = Json{{"messages", std::move(messages)},
                    {"ticket_status", out.status},
                    {"unread", agent ? out.unread_by_agent : out.unread_by_user}};
  return out;
}

// --- what each process keeps for the polls ---
//
// Most polls find nothing new. Each process keeps, per ticket, its state and the highest message id each
// side may see (as far as a poll has read), tagged with the version "support_version" of the main store
// read before the statement. A watch on the support tables gives that version a new random value at the
// first statement of a transaction that may write them and again at its commit, whichever code or
// process writes; an entry under another version is never served. A poll with nothing above its `after`
// is then answered from the entry, with the same access rules as the statement's.

constexpr std::string_view kPolledTables[] = {"support_tickets", "support_messages"};
// Beyond this many tickets, entries of older versions go, then all of them.
constexpr std::size_t kPollEntriesMax = 20000;

struct PollEntry {
  // Compared by address to tell stores apart, never dereferenced, so the entry does not keep the
  // store alive.
  const services::RedisService* store = nullptr;
  std::string version;
  std::int64_t cabinet_id = 0;
  std::string status;
  bool unread_by_user = false;
  bool unread_by_agent = false;
  // Two bounds because a practice poll does not see internal notes: what it proves holds for
  // public messages only. Empty means that no poll has yet proved anything for that side.
  std::optional<std::int64_t> public_none_above;  // no public message above this id
  std::optional<std::int64_t> any_none_above;     // no message at all (internal notes too) above this id
};

// Guards poll_entries. No store call or SQL statement is made while it is held, so a slow server
// does not block other polls.
std::mutex poll_mutex;
std::unordered_map<std::int64_t, PollEntry> poll_entries;
services::WatchedStores poll_watched;

// A new version in every watched store; this process's entries go at once.
void move_poll_versions() {
  {
    // Locals are destroyed in reverse order: declared before the lock, the old map is freed after
    // the mutex is released.
    std::unordered_map<std::int64_t, PollEntry> dropped;  // freed outside the lock
    std::lock_guard lock(poll_mutex);
    dropped.swap(poll_entries);
  }
  // Runs after the map is emptied. A poll that refills it in between does so under the old
  // version, which stops matching once the store has the new one.
  poll_watched.set_new_version(kPollVersionKey);
}

// Defined after the mutex, the map and the stores that its callback uses, so they are built before
// it and destroyed after it.
const sql::WriteWatch poll_writes{kPolledTables, move_poll_versions};

// The version in the store (made when missing: a store emptied since), or nothing when it cannot be read
// or this thread holds writes of the support tables not yet committed.
std::optional<std::string> poll_version(services::RedisService& store) {
  // This thread would read its own uncommitted rows; kept under the current version, they could be
  // served to others even if the transaction were rolled back.
  if (poll_writes.written_uncommitted()) return std::nullopt;
  const http::Request* req = http::current_request();
  // Spares a round trip when the request already holds the version. It counts only when read from
  // this same store and not empty; outside a request there is none.
  if (const auto* seen = req ? req->context.get<SeenPollVersion>() : nullptr;
      seen && seen->store == &store && !seen->value.empty())
    return seen->value;
  // A store failure is logged and costs only the shortcut: the caller then polls by statement.
  try {
    return services::read_or_make_version(store.redis_client(), kPollVersionKey);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur Redis {}: {}", kPollVersionKey, e.what());
    return std::nullopt;
  }
}

// The answer of a poll that finds nothing new, from the entry; nothing when the entry cannot tell (or
// the ticket is another practice's: the statement answers that).
std::optional<Json> kept_poll_answer(const services::RedisService& store, const std::string& version,
                                     std::int64_t ticket_id, const models::User& user, std::int64_t after) {
  const bool agent = user.is_super_admin();
  std::lock_guard lock(poll_mutex);
  const auto it = poll_entries.find(ticket_id);
  if (it == poll_entries.end()) return std::nullopt;
  const PollEntry& e = it->second;
  // Versions are compared for equality only: they are random values with no order, so any
  // difference makes the entry unusable.
  if (e.store != &store || e.version != version) return std::nullopt;
  // The same practice test as in the statement. Falling through lets poll_read give the usual
  // not-found error.
  if (!agent && e.cabinet_id != user.cabinet_id) return std::nullopt;
  const auto& none_above = agent ? e.any_none_above : e.public_none_above;
  // With a bound of 43, an `after` of 43 or 50 gets the empty answer; 42 goes to the statement,
  // since message 43 may be new to that client.
  if (!none_above || after < *none_above) return std::nullopt;
  // Must keep the same members as the answer built in poll_read, since the client cannot tell
  // which path replied.
  return Json{{"messages", Json::array()},
              {"ticket_status", e.status},
              {"unread", agent ? e.unread_by_agent : e.unread_by_user}};
}

void keep_poll(const services::RedisService& store, std::string version, std::int64_t ticket_id, bool agent,
               const PollRead& read) {
  std::lock_guard lock(poll_mutex);
  auto it = poll_entries.find(ticket_id);
  // Bounds proved under another version may no longer hold, so the entry is dropped rather than
  // merged with the new read.
  if (it != poll_entries.end() && (it->second.store != &store || it->second.version != version)) {
    poll_entries.erase(it);
    it = poll_entries.end();
  }
  if (it == poll_entries.end()) {
    // Room is made only when a new ticket comes in. Entries of other versions go first, as they
    // can no longer be served; if the map is still full, everything goes and the next polls
    // rebuild it.
    if (poll_entries.size() >= kPollEntriesMax)
      std::erase_if(poll_entries, [&](const auto& kv) { return kv.second.version != version; });
    if (poll_entries.size() >= kPollEntriesMax) poll_entries.clear();
    PollEntry e;
    e.store = &store;
    // Moved only here, after the comparisons above have used it.
    e.version = std::move(version);
    it = poll_entries.emplace(ticket_id, std::move(e)).first;
  }
  PollEntry& e = it->second;
  e.cabinet_id = read.cabinet_id;
  e.status = read.status;
  e.unread_by_user = read.unread_by_user;
  e.unread_by_agent = read.unread_by_agent;
  // Under one version every bound read holds; the lowest answers the most polls.
  const auto lower = [](std::optional<std::int64_t>& bound, std::int64_t v) {
    // An agent's read up to 43 sets both bounds to 43. A practice read whose last public message
    // is 41 then lowers the public one to 41 and leaves the other at 43, so practice clients at 41
    // are answered from memory.
    bound = bound ? std::min(*bound, v) : v;
  };
  lower(e.public_none_above, read.none_above);  // no message at all above it: no public one either
  // A practice read says nothing about internal notes, so it must not set the agents' bound: an
  // agent could miss a note.
  if (agent) lower(e.any_none_above, read.none_above);
}

}  // namespace

// Reads the rows each time and leaves the kept entries alone.
Json poll_json(sql::Session& s, std::int64_t ticket_id, const models::User& user, std::int64_t after) {
  return poll_read(s, ticket_id, user, after).answer;
}

Json kept_poll_json(services::RedisService* store, services::Connections& db, std::int64_t ticket_id,
                    const models::User& user, std::int64_t after) {
  if (!store) return poll_json(db.session(), ticket_id, user, after);
  // The version is read before the rows: a write committed in between leaves an entry never served.
  auto version = poll_version(*store);
  if (!version) return poll_json(db.session(), ticket_id, user, after);
  if (auto kept = kept_poll_answer(*store, *version, ticket_id, user, after)) return std::move(*kept);
  // A session is asked for only here, once the entry could not answer. If the ticket is not found
  // this throws, and nothing is kept.
  PollRead read = poll_read(db.session(), ticket_id, user, after);
  keep_poll(*store, std::move(*version), ticket_id, user.is_super_admin(), read);
  return std::move(read.answer);
}

void watch_polls(const std::shared_ptr<services::RedisService>& store) {
  // A null store is ignored; polls then go by statement, as kept_poll_json does without a store.
  if (store) poll_watched.add(store);
}

// Answers null for a missing id. Internal notes are not filtered out, so the caller must know that
// the reader may see the message.
Json message_json(sql::Session& s, std::int64_t message_id) {
  const auto r = s.query_one(models::support_message_select() + " WHERE m.id = :id", {{"id", message_id}});
  return r ? models::support_message_dict(*r) : Json(nullptr);
}

Json history_json(sql::Session& s, std::int64_t ticket_id) {
  Json out = Json::array();
  for (const auto& r : s.query(models::support_history_select() +
                                   " WHERE h.ticket_id = :t ORDER BY h.created_at DESC, h.id DESC LIMIT :n",
                               {{"t", ticket_id}, {"n", kHistoryShown}}))
    out.push_back(models::support_history_dict(r));
  return out;
}

Json tickets_page(sql::Session& s, const TicketFilter& filter, int page, int per_page) {
  // ticket_condition fills these while building the text, and page_window takes both, so the total
  // and the page use the same filter.
  sql::Params params;
  const std::string where = ticket_condition(filter, params);
  const auto window = utils::page_window(s, "SELECT COUNT(*) FROM support_tickets t" + where, params, page, per_page);
  // The page is cut first; the names and message counts are read for its rows only.
  Json items = window.page_params
                   ? ticket_rows(s, models::support_ticket_select_from("(SELECT * FROM support_tickets t" + where +
                                                                       kNewestFirst + " LIMIT :limit OFFSET :offset)") +
                                        kNewestFirst,
                                 *window.page_params)
                   : Json::array();
  return utils::Pagination(window.page, window.per_page, window.total).to_json(std::move(items));
}

Json newest_tickets(sql::Session& s, const TicketFilter& filter, int limit) {
  sql::Params params;
  const std::string where = ticket_condition(filter, params);
  // A limit of 0 becomes 1 and 500 becomes 100, so the statement is bounded whatever the caller
  // passes.
  params.emplace_back("limit", std::clamp(limit, 1, kMaxListSize));
  return ticket_rows(s, models::support_ticket_select_from("(SELECT * FROM support_tickets t" + where + kNewestFirst +
                                                          " LIMIT :limit)") +
                           kNewestFirst,
                     params);
}

Json status_counts(sql::Session& s, std::optional<std::int64_t> cabinet_id) {
  std::string sql = kStatusCounts;
  // The shared statement names :week, so it must be bound even though the two last-week columns
  // are not copied into this answer.
  sql::Params params{{"week", sql::utc_now()}};
  if (cabinet_id) {
    sql += " WHERE cabinet_id = :c";
    params.emplace_back("c", *cabinet_id);
  }
  const auto r = s.query_one(sql, params);
  Json out = Json::object();
  for (const char* k : {"open", "pending", "in_progress", "resolved", "closed"})
    out[k] = r ? r->opt<std::int64_t>(k).value_or(0) : 0;
  return out;
}

Json stats(sql::Session& s, sql::Timestamp now) {
  // A rolling window of 168 hours, not a calendar week: at Wednesday 10:00 it starts on the
  // previous Wednesday at 10:00.
  const auto r = s.query_one(kStatusCounts, {{"week", now - std::chrono::days(7)}});
  Json out = Json::object();
  for (const char* k :
       {"total", "open", "pending", "in_progress", "resolved", "closed", "created_last_week", "resolved_last_week"})
    out[k] = r ? r->opt<std::int64_t>(k).value_or(0) : 0;
  return out;
}

std::int64_t unread_count(sql::Session& s, const models::User& user) {
  // The super-administrator's count spans all practices, so the practice id is bound only in the
  // other branch.
  if (user.is_super_admin()) return count_of(s, kUnreadForAgents, {{"on", true}});
  return count_of(s, kUnreadForUser, {{"c", user.cabinet_id}, {"on", true}});
}

bool agent_present(sql::Session& s, sql::Timestamp now) {
  // The comparison in SQL is strict: a login last active exactly five minutes ago no longer
  // counts.
  const sql::Timestamp since = now - std::chrono::minutes(5);
  if (s.query_one(kSuperAdminPresent,
                  {{"role", std::string(models::roles::kSuperAdmin)}, {"on", true}, {"since", since}, {"now", now}}))
    return true;
  // Asked only when no super-administrator is present; an existing row is enough, hence the LIMIT
  // 1 in both statements.
  return s.query_one(kAgentPresent, {{"on", true}, {"since", since}, {"now", now}}).has_value();
}

Json agents_json(sql::Session& s, bool active_only) {
  std::string sql = models::support_agent_select();
  sql::Params params;
  if (active_only) {
    sql += " WHERE a.is_active = :on";
    params.emplace_back("on", true);
  }
  // The record's id settles equal names, so the list keeps the same order from one call to the
  // next.
  sql += " ORDER BY u.last_name, u.first_name, a.id";
  Json out = Json::array();
  for (const auto& r : s.query(sql, params)) out.push_back(models::support_agent_dict(r));
  return out;
}

Json super_admins_json(sql::Session& s) {
  Json out = Json::array();
  for (const auto& r : s.query(kSuperAdmins, {{"role", std::string(models::roles::kSuperAdmin)}}))
    out.push_back(Json{{"id", r.get<std::int64_t>("id")},
                       {"name", r.get<std::string>("first_name") + " " + r.get<std::string>("last_name")},
                       {"username", r.get<std::string>("username")}});
  return out;
}

Json assignable_json(sql::Session& s) {
  Json out = Json::array();
  std::set<std::int64_t> seen;
  // Super-administrators go in first and their ids are remembered, so one who also has an agent
  // record is listed once.
  for (const auto& u : super_admins_json(s)) {
    seen.insert(u["id"].get<std::int64_t>());
    out.push_back(Json{{"id", u["id"]}, {"name", u["name"]}});
  }
  // Agents are matched by user_id, not by the id of their record, because a ticket is assigned to
  // a user.
  for (const auto& a : agents_json(s, true))
    if (seen.insert(a["user_id"].get<std::int64_t>()).second)
      out.push_back(Json{{"id", a["user_id"]}, {"name", a["user_name"]}});
  return out;
}

// Counts agent records, so a super-administrator without one is not included.
int active_agents(sql::Session& s) {
  return static_cast<int>(
      count_of(s, "SELECT COUNT(*) FROM support_agent_permissions WHERE is_active = :on", {{"on", true}}));
}

AgentCreated create_agent(sql::Session& s, std::int64_t user_id, bool can_assign, bool can_close,
                          sql::Timestamp now) {
  // A zero or negative id is refused without a look-up.
  if (user_id <= 0 || !models::User::find(s, user_id)) throw http::UserError("Utilisateur requis.");
  // An existing record is left as it is: the two rights passed in are not applied to it.
  if (SupportAgentPermission::of_user(s, user_id)) return AgentCreated::already;
  SupportAgentPermission a;
  a.user_id = user_id;
  a.can_assign = can_assign;
  a.can_close = can_close;
  a.created_at = a.updated_at = now;
  s.insert(SupportAgentPermission::kTable, SupportAgentPermission::fields().insert_params(a));
  s.commit();
  return AgentCreated::created;
}

// Expects the id of the agent record, not that of the user.
bool toggle_agent(sql::Session& s, std::int64_t agent_id, sql::Timestamp now) {
  auto a = SupportAgentPermission::find(s, agent_id);
  if (!a) throw http::HttpError(404, {}, "Agent de support introuvable: " + std::to_string(agent_id));
  // A NULL is_active reads as inactive, so the first toggle turns it on. The field holds a value
  // from here on, which the final dereference relies on.
  a->is_active = !a->is_active.value_or(false);
  a->updated_at = now;
  s.update(SupportAgentPermission::kTable, a->id, SupportAgentPermission::fields().update_params(*a));
  s.commit();
  return *a->is_active;
}

}  // namespace qn::services::support
