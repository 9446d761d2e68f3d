// Support: a practice user's request for help (support_tickets), its thread (support_messages), its status
// events (support_status_history) and the support-agent records of super-administrators
// (support_agent_permissions). No foreign key cascades: deleting a ticket removes its messages and
// history rows first (services::support).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

namespace support {

// The stored values of the three vocabularies, in their display order.
inline constexpr const char* kStatuses[] = {"open", "pending", "in_progress", "resolved", "closed"};
inline constexpr const char* kPriorities[] = {"low", "medium", "high", "urgent"};
inline constexpr const char* kCategories[] = {"technique", "facturation", "fonctionnalite", "formation", "autre"};

inline constexpr const char* kOpen = "open";
inline constexpr const char* kPending = "pending";
inline constexpr const char* kInProgress = "in_progress";
inline constexpr const char* kResolved = "resolved";
inline constexpr const char* kClosed = "closed";

bool is_status(std::string_view value);
bool is_priority(std::string_view value);
bool is_category(std::string_view value);

// The French label of a value; any other value is given back unchanged.
std::string get_status_label(std::string_view value);
std::string get_priority_label(std::string_view value);
std::string get_category_label(std::string_view value);

// An attachment path: "{cabinet}/cabinet/support/{ticket}/{stored name}", five non-empty segments, none
// "." or "..", the first and fourth whole numbers. Nothing for any other text.
struct AttachmentPath {
  std::int64_t cabinet_id = 0;
  std::int64_t ticket_id = 0;
  std::string stored_name;
};
std::optional<AttachmentPath> parse_attachment_path(std::string_view path);

// A JSON column's text read through the bounded reader; null when empty or unreadable.
nlohmann::ordered_json json_column(const sql::Value& v);

// Whether an attachment entry (an object with a `path`) belongs to that ticket of that practice.
bool belongs_to_ticket(const nlohmann::ordered_json& entry, std::int64_t cabinet_id, std::int64_t ticket_id);
// The entries of a list that belong to the ticket, in their order; anything but a list gives none.
nlohmann::ordered_json attachments_of_ticket(const nlohmann::ordered_json& list, std::int64_t cabinet_id,
                                             std::int64_t ticket_id);

}  // namespace support

struct SupportStatusHistory;

struct SupportTicket {
  static constexpr const char* kModelName = "SupportTicket";
  static constexpr const char* kTable = "support_tickets";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t user_id = 0;  // the practice's user who opened it
  std::optional<std::int64_t> assigned_agent_id;
  std::string subject;  // at most 255 characters
  std::string description;
  std::string category = "autre";
  std::string status = "open";      // "open", "pending", "in_progress", "resolved" or "closed"
  std::string priority = "medium";  // "low", "medium", "high" or "urgent"
  std::optional<bool> is_live_chat = false;
  std::optional<bool> unread_by_user = false;  // an answer waits for the practice side
  std::optional<bool> unread_by_agent = true;  // practice input waits for the support agents
  sql::Timestamp created_at{};  // UTC
  sql::Timestamp updated_at{};  // UTC, renewed on every write of the row
  std::optional<sql::Timestamp> resolved_at, closed_at;

  static const sql::Model<SupportTicket>& fields();
  static std::optional<SupportTicket> find(sql::Session& s, std::int64_t id);
  // Writes the row's columns (updated_at as the member holds it).
  void save(sql::Session& s) const;

  // Moves the ticket to `new_status` (no check of the value), stamps updated_at and, for "resolved" or
  // "closed", resolved_at or closed_at (never cleared), writes the row and inserts the history row that it
  // answers. Does not commit: the caller commits it with its own changes.
  SupportStatusHistory update_status(sql::Session& s, const std::string& new_status, std::int64_t changed_by_id,
                                     std::optional<std::string> note, sql::Timestamp now);
};

struct SupportMessage {
  static constexpr const char* kModelName = "SupportMessage";
  static constexpr const char* kTable = "support_messages";
  std::int64_t id = 0;  // grows with each message: the thread's polling reads after it
  std::int64_t ticket_id = 0;
  std::int64_t user_id = 0;
  std::string content;
  std::optional<bool> is_internal = false;  // a note between agents, never served to the practice side
  std::optional<bool> is_read = false;
  std::optional<bool> is_from_agent = false;
  nlohmann::ordered_json attachments;  // a list of attachment entries, or null
  sql::Timestamp created_at{};

  static const sql::Model<SupportMessage>& fields();
  // Inserts the message and answers it with its id; does not commit.
  static SupportMessage create(sql::Session& s, SupportMessage m);
};

struct SupportAgentPermission {
  static constexpr const char* kModelName = "SupportAgentPermission";
  static constexpr const char* kTable = "support_agent_permissions";
  std::int64_t id = 0;
  std::int64_t user_id = 0;  // one record per user
  std::optional<bool> can_view_tickets = true;
  std::optional<bool> can_respond = true;
  std::optional<bool> can_assign = false;
  std::optional<bool> can_close = false;
  std::optional<bool> can_manage_agents = false;
  nlohmann::ordered_json allowed_specialties, allowed_cabinets, allowed_categories;
  std::optional<bool> is_active = true;
  sql::Timestamp created_at{};
  sql::Timestamp updated_at{};

  static const sql::Model<SupportAgentPermission>& fields();
  static std::optional<SupportAgentPermission> find(sql::Session& s, std::int64_t id);
  static std::optional<SupportAgentPermission> of_user(sql::Session& s, std::int64_t user_id);
  // The user's record when it is active.
  static std::optional<SupportAgentPermission> get_agent_permissions(sql::Session& s, std::int64_t user_id);
  static bool is_agent(sql::Session& s, std::int64_t user_id);
};

struct SupportStatusHistory {
  static constexpr const char* kModelName = "SupportStatusHistory";
  static constexpr const char* kTable = "support_status_history";
  std::int64_t id = 0;
  std::int64_t ticket_id = 0;
  std::optional<std::string> old_status;
  std::string new_status;
  std::int64_t changed_by_id = 0;
  std::optional<std::string> note;
  sql::Timestamp created_at{};

  static const sql::Model<SupportStatusHistory>& fields();
};

// The JSON forms, in their fixed key order, from rows read by the statements below (the names joined).
// A ticket: SupportTicket's columns + cabinet_name, user_name, assigned_agent_name, message_count.
std::string support_ticket_select();  // "SELECT ... FROM support_tickets t LEFT JOIN ..." (alias t)
// The same over `source`, a parenthesised selection of support_tickets rows (a page already cut), so that
// the names and counts are read for the page's rows only.
std::string support_ticket_select_from(std::string_view source);
nlohmann::ordered_json support_ticket_dict(const sql::Row& r);
// A message: its columns + user_name, user_role.
std::string support_message_select();  // alias m
nlohmann::ordered_json support_message_dict(const sql::Row& r);
// An agent record: its columns + user_name.
std::string support_agent_select();  // alias a
nlohmann::ordered_json support_agent_dict(const sql::Row& r);
// A history row: its columns + changed_by_name.
std::string support_history_select();  // alias h
nlohmann::ordered_json support_history_dict(const sql::Row& r);

// Time in JSON: ISO 8601 without zone, or null.
nlohmann::ordered_json support_time(const std::optional<sql::Timestamp>& t);

std::vector<sql::Table> support_tables();  // tickets, messages, agent records, history

}  // namespace qn::models
