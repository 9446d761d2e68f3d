// The support desk's rules: every change of a ticket's status, flags and history in one place, each write
// committed with its history row; the reads of the practice's pages and of the back office. The practice
// side (`support`) and the back office (`superadmin`) both call it.
//
// State table (the status after, the history note, the flags):
//   created (page / JSON)             -> "open", row open->open "Ticket créé" / "Ticket créé via API";
//                                        unread_by_agent set (two commits: the ticket, then its row)
//   practice user's message           -> "resolved" becomes "in_progress" with the route's note;
//                                        other statuses unchanged; unread_by_agent set; "closed" refused
//   super-administrator's message on
//   the practice side                 -> status unchanged; unread_by_user set; "closed" refused
//   closed by the practice            -> "closed", "Ticket marqué comme résolu par le praticien"
//   agent's reply (public or internal)-> "open" becomes "in_progress", "Pris en charge par le support";
//                                        public: unread_by_user set; "closed" accepts it
//   agent's status change             -> any of the five, the agent's note
//   assignment to a user              -> status unchanged, row old = new "Assigné à {full name}"
//   assignment removed                -> no row
//   opened on the practice side       -> unread_by_user cleared; in the back office: unread_by_agent
//   deleted                           -> rows removed and committed, then the attachment files
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/models/support.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct User;
}
namespace qn::services {
class Connections;
class RedisService;
}

namespace qn::services::support {

inline constexpr const char* kTicketNotFound = "Ticket non trouvé";
inline constexpr const char* kTicketClosed = "Ce ticket est fermé";
inline constexpr const char* kEmptyMessage = "Le message ne peut pas être vide";
inline constexpr const char* kInvalidStatus = "Statut invalide.";
inline constexpr const char* kUnknownUser = "Utilisateur introuvable.";
inline constexpr const char* kNotAnAgent = "Cet utilisateur n'est pas un agent de support.";

inline constexpr const char* kNoteCreated = "Ticket créé";
inline constexpr const char* kNoteCreatedApi = "Ticket créé via API";
inline constexpr const char* kNoteReopened = "Ticket rouvert suite à une nouvelle réponse";
inline constexpr const char* kNoteReopenedApi = "Rouvert suite à nouvelle réponse";
inline constexpr const char* kNoteClosedByPractice = "Ticket marqué comme résolu par le praticien";
inline constexpr const char* kNoteTakenUp = "Pris en charge par le support";

inline constexpr int kPracticePageSize = 10;
inline constexpr int kBackOfficePageSize = 20;
inline constexpr int kMaxListSize = 100;  // per_page and limit are clamped to 1..100
inline constexpr int kHistoryShown = 10;

// The ticket `id` as the user may take it: any practice's for a super-administrator, the own practice's
// otherwise; missing or another practice's: http::NotFound (kTicketNotFound).
models::SupportTicket take_ticket(sql::Session& s, std::int64_t id, const models::User& user);
// The practice of a ticket, read alone (a description may run to megabytes); none when it does not exist.
std::optional<std::int64_t> ticket_cabinet(sql::Session& s, std::int64_t id);
// Any practice's ticket (the back office); missing: http::HttpError 404 (the framework's page).
models::SupportTicket find_ticket(sql::Session& s, std::int64_t id);

struct TicketInput {
  std::string subject;
  std::string description;
  std::string category = "autre";
  std::string priority = "medium";
};

// Refuses (http::UserError 400) a category or priority outside its vocabulary and a subject over 255
// characters, with the creation form's texts.
void check_ticket_input(const TicketInput& input);

// The author's new ticket in the author's practice: inserted and committed, then its first history row
// (open -> open, `note`) committed.
models::SupportTicket create_ticket(sql::Session& s, const models::User& author, const TicketInput& input,
                                    const std::string& note, sql::Timestamp now);

// A message posted through the practice's routes (the page or JSON), `attachments` already kept to the
// ticket's own (null: none). "closed" is refused (http::UserError 400 kTicketClosed); commits.
models::SupportMessage practice_message(sql::Session& s, models::SupportTicket& ticket, const models::User& author,
                                        const std::string& content, nlohmann::ordered_json attachments,
                                        const std::string& reopen_note, sql::Timestamp now);

// Closes the ticket from the practice's page; false (nothing written) when it was already closed.
bool close_by_practice(sql::Session& s, models::SupportTicket& ticket, std::int64_t user_id, sql::Timestamp now);

// An agent's answer (public or internal note), on any status; commits.
models::SupportMessage agent_reply(sql::Session& s, models::SupportTicket& ticket, std::int64_t agent_id,
                                   const std::string& content, bool internal, nlohmann::ordered_json attachments,
                                   sql::Timestamp now);

// An agent's status change with its note; a status outside the vocabulary is refused
// (http::UserError kInvalidStatus) and nothing is written; commits.
void change_status(sql::Session& s, models::SupportTicket& ticket, const std::string& status, std::int64_t agent_id,
                   const std::string& note, sql::Timestamp now);

// Assigns the ticket to a super-administrator or an active agent (a history row "Assigné à {name}"), or
// removes the assignment when `agent_user_id` is empty (no row); an unknown user or one who is neither
// is refused (http::UserError). Commits.
void assign(sql::Session& s, models::SupportTicket& ticket, std::optional<std::int64_t> agent_user_id,
            std::int64_t acting_id, sql::Timestamp now);

// Clears the side's unread flag (renewing updated_at) and commits; nothing when it was clear.
void mark_read_by_user(sql::Session& s, models::SupportTicket& ticket, sql::Timestamp now);
void mark_read_by_agent(sql::Session& s, models::SupportTicket& ticket, sql::Timestamp now);

// The attachment paths of the ticket's messages that belong to the ticket, each once.
std::vector<std::string> attachment_paths(sql::Session& s, const models::SupportTicket& ticket);

inline constexpr const char* kBadAttachment = "Pièce jointe invalide.";
inline constexpr std::size_t kMaxAttachments = 20;

// The attachment entries posted with a message (`text`, JSON; empty or unreadable: none): each must be an
// entry of this ticket's folder whose file `exists`, else the post is refused (http::UserError 400
// kBadAttachment). Answers the entries with only their four members.
nlohmann::ordered_json posted_attachments(std::string_view text, const models::SupportTicket& ticket,
                                          const std::function<bool(const std::string&)>& exists);

// Whether the attachment path is listed by an internal note of the ticket and by no public message: such a
// file is never served to the practice side.
bool internal_only_attachment(sql::Session& s, std::int64_t ticket_id, const std::string& path);

// Deletes the ticket with its messages and history rows and commits; then deletes each of its files
// through `delete_file` (a failure is logged, the rows stay deleted). Answers the number of files deleted.
int delete_ticket(sql::Session& s, const models::SupportTicket& ticket,
                  const std::function<bool(const std::string&)>& delete_file);

// --- reads ---

// The ticket's JSON form; with `messages`, its thread in creation order, internal notes only when
// `with_internal` (message_count always counts every message).
nlohmann::ordered_json ticket_json(sql::Session& s, std::int64_t ticket_id, bool with_messages, bool with_internal);
// The thread in creation order, internal notes only when `with_internal`, only ids above `after` when
// `after` > 0.
nlohmann::ordered_json messages_json(sql::Session& s, std::int64_t ticket_id, bool with_internal,
                                     std::int64_t after = 0);
// What a thread's poll answers ({"messages", "ticket_status", "unread"}): the messages above `after` (every
// one when 0), internal notes and the agents' unread flag for a super-administrator, in one statement. A
// ticket of another practice is not found.
nlohmann::ordered_json poll_json(sql::Session& s, std::int64_t ticket_id, const models::User& user,
                                 std::int64_t after);
// The main store's key of the support tables' version (a random number, replaced at every write of them).
inline constexpr const char* kPollVersionKey = "support_version";
// That version as the request read it with its session (in the same round trip), kept in the request's
// context: kept_poll_json then asks the store nothing. `store` tells whose main store it was read from.
struct SeenPollVersion {
  std::string value;
  const services::RedisService* store = nullptr;
};
// The same answer, given without a statement (nor a connection) when this process's entry for the ticket,
// kept under the version of the support tables in `store` (moved by every write of support_tickets or
// support_messages, from any process), shows that nothing is new; else read through `db` and kept.
// Without a store or a readable version: poll_json.
nlohmann::ordered_json kept_poll_json(services::RedisService* store, services::Connections& db,
                                      std::int64_t ticket_id, const models::User& user, std::int64_t after);
// Makes the writes of the support tables move the version in `store` (once per application).
void watch_polls(const std::shared_ptr<services::RedisService>& store);
// One message's JSON form.
nlohmann::ordered_json message_json(sql::Session& s, std::int64_t message_id);
// The ten most recent history rows, newest first.
nlohmann::ordered_json history_json(sql::Session& s, std::int64_t ticket_id);

// A page of tickets (newest created first) as the pagination object; `cabinet_id` empty: every practice;
// `statuses` empty: every status.
struct TicketFilter {
  std::optional<std::int64_t> cabinet_id;
  std::vector<std::string> statuses;
  std::string priority;
};
nlohmann::ordered_json tickets_page(sql::Session& s, const TicketFilter& filter, int page, int per_page);
// The newest tickets of the filter, at most `limit`.
nlohmann::ordered_json newest_tickets(sql::Session& s, const TicketFilter& filter, int limit);
// {open, pending, in_progress, resolved, closed}: the tickets of each status (of the practice when given).
nlohmann::ordered_json status_counts(sql::Session& s, std::optional<std::int64_t> cabinet_id);
// {total, open, pending, in_progress, resolved, closed, created_last_week, resolved_last_week}.
nlohmann::ordered_json stats(sql::Session& s, sql::Timestamp now);
// Practice user: the practice's tickets with unread_by_user; super-administrator: every ticket with
// unread_by_agent. Closed tickets count.
std::int64_t unread_count(sql::Session& s, const models::User& user);

// Whether a super-administrator or an active agent has an active tracked login seen after now - 5 min
// and not yet expired.
bool agent_present(sql::Session& s, sql::Timestamp now);

// --- agents ---

nlohmann::ordered_json agents_json(sql::Session& s, bool active_only);
// [{id, name, username}] of the users whose role is SuperAdmin.
nlohmann::ordered_json super_admins_json(sql::Session& s);
// [{id, name}] of the users a ticket may be assigned to: the super-administrators, then the other users
// of an active agent record.
nlohmann::ordered_json assignable_json(sql::Session& s);
int active_agents(sql::Session& s);

enum class AgentCreated { created, already };
// Refuses an unknown user (http::UserError "Utilisateur requis."); commits.
AgentCreated create_agent(sql::Session& s, std::int64_t user_id, bool can_assign, bool can_close, sql::Timestamp now);
// Flips is_active; answers the new value; commits. Missing record: http::NotFound.
bool toggle_agent(sql::Session& s, std::int64_t agent_id, sql::Timestamp now);

}  // namespace qn::services::support
