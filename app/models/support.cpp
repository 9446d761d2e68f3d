/*
 * Holds the support desk's data: tickets, their messages, the permissions of agents and the
 * history of status changes, with the checks on their vocabulary and attachment paths. There are
 * two ways to read. The structs load a row through their column map in order to work on it, while
 * the support_*_select() texts join in the names of people and practices for display. Each such
 * select goes with the support_*_dict() that turns its rows into JSON, and the aliases
 * (author_first, agent_first and so on) must agree between the two. A status change goes through
 * update_status(), which keeps ticket and history in step.
 */
#include "app/models/support.hpp"

#include <charconv>

#include "framework/http/json_body.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace sql;
using Json = nlohmann::ordered_json;

namespace support {

namespace {

// A stored word and its French display text. The tables of these pairs serve both as the list of
// accepted words and as the source of labels.
struct VocabularyLabel {
  const char* value;
  const char* label;
};

// Adding an entry makes is_status() accept the word and gives it a label in one go. The value must
// fit the 50 characters of the status column.
constexpr VocabularyLabel kStatusLabels[] = {{"open", "Ouvert"},
                                             {"pending", "En attente"},
                                             {"in_progress", "En cours"},
                                             {"resolved", "Résolu"},
                                             {"closed", "Fermé"}};
constexpr VocabularyLabel kPriorityLabels[] = {
    {"low", "Faible"}, {"medium", "Normale"}, {"high", "Haute"}, {"urgent", "Urgente"}};
constexpr VocabularyLabel kCategoryLabels[] = {{"technique", "Problème technique"},
                                               {"facturation", "Facturation"},
                                               {"fonctionnalite", "Demande de fonctionnalité"},
                                               {"formation", "Formation"},
                                               {"autre", "Autre"}};

// N is deduced from the table passed, so tables of different lengths share this one function.
// Returns null for a word that is not listed, which the is_*() checks use as their answer. The
// match is exact, case included.
template <std::size_t N>
const char* vocabulary_label(const VocabularyLabel (&table)[N], std::string_view value) {
  for (const auto& e : table)
    if (value == e.value) return e.label;
  return nullptr;
}

template <std::size_t N>
std::string label_or_value(const VocabularyLabel (&table)[N], std::string_view value) {
  // An unlisted word is shown as it stands, so an unexpected value in the database still gives
  // readable output instead of an error.
  const char* label = vocabulary_label(table, value);
  return label ? std::string(label) : std::string(value);
}

std::optional<std::int64_t> whole_number(std::string_view text) {
  // Eighteen digits always fit a signed 64-bit integer, whose largest value has nineteen, so a
  // longer text is refused before it is parsed.
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // has to be compared as well: "12a" parses as 12 but ends one character early and is refused.
  // Negative numbers are refused too, while leading zeros pass, "007" giving 7.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

bool is_status(std::string_view value) { return vocabulary_label(kStatusLabels, value) != nullptr; }
bool is_priority(std::string_view value) { return vocabulary_label(kPriorityLabels, value) != nullptr; }
bool is_category(std::string_view value) { return vocabulary_label(kCategoryLabels, value) != nullptr; }

std::string get_status_label(std::string_view value) { return label_or_value(kStatusLabels, value); }
std::string get_priority_label(std::string_view value) { return label_or_value(kPriorityLabels, value); }
std::string get_category_label(std::string_view value) { return label_or_value(kCategoryLabels, value); }

std::optional<AttachmentPath> parse_attachment_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Stops after a sixth piece, which is enough to know that the path is too long, however many
  // slashes follow. The pieces are views into path, so nothing is copied until the file name at
  // the end.
  while (parts.size() <= 5) {
    const std::size_t slash = path.find('/', start);
    // With no further slash, the rest of the text is the last piece. Two slashes in a row, or one
    // at the very start or end, produce an empty piece.
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (parts.size() != 5) return std::nullopt;
  // Refuses empty pieces and the two directory names that would make the path point elsewhere than
  // it reads. This covers the file name too, which has no other check.
  for (const auto part : parts)
    if (part.empty() || part == "." || part == "..") return std::nullopt;
  if (parts[1] != "cabinet" || parts[2] != "support") return std::nullopt;
  // The numbers are compared as values later on, so "012" and "12" name the same practice.
  const auto cabinet = whole_number(parts[0]);
  const auto ticket = whole_number(parts[3]);
  if (!cabinet || !ticket) return std::nullopt;
  return AttachmentPath{*cabinet, *ticket, std::string(parts[4])};
}

// Reads a JSON column without ever passing on a parse failure: SQL NULL and unreadable text both
// come out as JSON null. Callers that need an array must test for one.
Json json_column(const Value& v) {
  Json parsed;
  if (v.is_null()) return parsed;
  // A fresh null is returned instead of parsed, so the result does not depend on what a failed
  // parse may have left in it.
  if (http::parse_json_text(v.as_string(), parsed) != http::JsonText::ok) return Json();
  return parsed;
}

// Decides from the entry's own path whether it belongs to this ticket. Both numbers must match:
// for cabinet 12 and ticket 34, a path starting "12/cabinet/support/35/" is refused, and so is one
// starting "13/cabinet/support/34/".
bool belongs_to_ticket(const Json& entry, std::int64_t cabinet_id, std::int64_t ticket_id) {
  if (!entry.is_object()) return false;
  const auto it = entry.find("path");
  // The type is tested first because get_ref throws when the value is not a string.
  if (it == entry.end() || !it->is_string()) return false;
  const auto parsed = parse_attachment_path(it->get_ref<const std::string&>());
  return parsed && parsed->cabinet_id == cabinet_id && parsed->ticket_id == ticket_id;
}

// Entries that fail the test are dropped silently; the others are copied whole and keep their
// order. Anything but an array gives an empty array, so the result can be iterated or stored
// without a further check.
Json attachments_of_ticket(const Json& list, std::int64_t cabinet_id, std::int64_t ticket_id) {
  Json kept = Json::array();
  if (!list.is_array()) return kept;
  for (const auto& entry : list)
    if (belongs_to_ticket(entry, cabinet_id, ticket_id)) kept.push_back(entry);
  return kept;
}

}  // namespace support

// The defaults describe a fresh ticket: open, of medium priority, unread by the agents and not by
// its author. When the assigned agent's account is deleted the database empties assigned_agent_id,
// so the ticket stays and becomes unassigned. The other two references have no such rule.
const Model<SupportTicket>& SupportTicket::fields() {
  using T = SupportTicket;
  static const Model<T> m{
      kTable,
      {{&T::id, col::id()},
       {&T::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&T::user_id, col::integer("user_id").not_null().refs("users")},
       {&T::assigned_agent_id, col::integer("assigned_agent_id").refs("users", OnDelete::set_null)},
       {&T::subject, col::string("subject", 255).not_null()},
       {&T::description, col::text("description").not_null()},
       {&T::category, col::string("category", 50).not_null().default_to("autre")},
       {&T::status, col::string("status", 50).not_null().default_to("open")},
       {&T::priority, col::string("priority", 50).not_null().default_to("medium")},
       {&T::is_live_chat, col::boolean("is_live_chat").default_to(false)},
       {&T::unread_by_user, col::boolean("unread_by_user").default_to(false)},
       {&T::unread_by_agent, col::boolean("unread_by_agent").default_to(true)},
       field(&T::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&T::updated_at, col::date_time("updated_at").not_null()},
       {&T::resolved_at, col::date_time("resolved_at")},
       {&T::closed_at, col::date_time("closed_at")}},
      {},
      {{"idx_support_ticket_cabinet", {"cabinet_id"}},
       {"idx_support_ticket_user", {"user_id"}},
       {"idx_support_ticket_status", {"status"}},
       {"idx_support_ticket_agent", {"assigned_agent_id"}},
       {"idx_support_ticket_created", {"created_at"}},
       // The agents' list by page, newest first (created_at, then id among equal times): walked from its
       // end, never sorted.
       {"idx_support_ticket_created_id", {"created_at", "id"}},
       // The agents' list filtered by state and priority: its count and its page, newest first, read from
       // the index alone (the page walks it from the end of the pair's range and stops at the page).
       {"idx_support_ticket_status_priority", {"status", "priority", "created_at", "id"}}}};
  return m;
}

namespace {

// Loads the first row whose column equals the value. The column name is pasted into the statement,
// so it must be a fixed name from the code, as "id" and "user_id" are below; only the value is
// bound. Use it with unique columns, as there is no ORDER BY to settle which of several rows comes
// back.
template <class T>
std::optional<T> support_find(Session& s, const Model<T>& m, std::string_view column, std::int64_t value) {
  const auto r = s.query_one("SELECT " + m.select_list() + " FROM " + m.table_name() + " WHERE " +
                                 std::string(column) + " = :v",
                             {{"v", value}});
  if (!r) return std::nullopt;
  return m.from_row(*r);
}

}  // namespace

std::optional<SupportTicket> SupportTicket::find(Session& s, std::int64_t id) {
  return support_find(s, fields(), "id", id);
}

void SupportTicket::save(Session& s) const { s.update(kTable, id, fields().update_params(*this)); }

// Moves the ticket to a new status and records the step, both in the object and in the database.
// Returns the history row with its id. The caller supplies the time, so the ticket and its history
// carry the same instant.
SupportStatusHistory SupportTicket::update_status(Session& s, const std::string& new_status,
                                                  std::int64_t changed_by_id, std::optional<std::string> note,
                                                  Timestamp now) {
  SupportStatusHistory h;
  h.ticket_id = id;
  // Has to be read before status is overwritten further down, or the history would show the new
  // status on both sides.
  h.old_status = status;
  h.new_status = new_status;
  h.changed_by_id = changed_by_id;
  h.note = std::move(note);
  h.created_at = now;
  status = new_status;
  updated_at = now;
  // These stamps are set and never cleared here. A ticket resolved and then reopened keeps its
  // resolved_at until it is resolved again, when the later time replaces it; so status, not the
  // stamp, tells the present state.
  if (new_status == support::kResolved) resolved_at = now;
  if (new_status == support::kClosed) closed_at = now;
  // Writes the complete ticket, so other fields changed on this object beforehand are stored along
  // with the status.
  save(s);
  h.id = s.insert(SupportStatusHistory::kTable, SupportStatusHistory::fields().insert_params(h));
  return h;
}

// The three flags and attachments may be NULL in the database, unlike the ids, the content and the
// time; support_message_dict() passes a NULL flag on as null and turns missing attachments into an
// empty array.
const Model<SupportMessage>& SupportMessage::fields() {
  using T = SupportMessage;
  static const Model<T> m{kTable,
                          {{&T::id, col::id()},
                           {&T::ticket_id, col::integer("ticket_id").not_null().refs("support_tickets")},
                           {&T::user_id, col::integer("user_id").indexed().not_null().refs("users")},
                           {&T::content, col::text("content").not_null()},
                           {&T::is_internal, col::boolean("is_internal").default_to(false)},
                           {&T::is_read, col::boolean("is_read").default_to(false)},
                           {&T::is_from_agent, col::boolean("is_from_agent").default_to(false)},
                           {&T::attachments, col::json("attachments")},
                           field(&T::created_at, col::date_time("created_at").not_null()).insert_only()},
                          {},
                          {{"idx_support_message_ticket", {"ticket_id"}},
                           {"idx_support_message_created", {"created_at"}}}};
  return m;
}

// Takes the message by value, fills in the new id and returns that copy; the caller's own object
// keeps its former id. created_at must be set beforehand, since the column refuses NULL and
// nothing here fills it.
SupportMessage SupportMessage::create(Session& s, SupportMessage m) {
  m.id = s.insert(kTable, fields().insert_params(m));
  return m;
}

// One row per user, by the unique user_id, which is what lets of_user() expect a single result. By
// default an agent can view and answer tickets; assigning, closing and managing agents have to be
// granted one by one.
const Model<SupportAgentPermission>& SupportAgentPermission::fields() {
  using T = SupportAgentPermission;
  static const Model<T> m{kTable,
                          {{&T::id, col::id()},
                           {&T::user_id, col::integer("user_id").not_null().unique_key().refs("users")},
                           {&T::can_view_tickets, col::boolean("can_view_tickets").default_to(true)},
                           {&T::can_respond, col::boolean("can_respond").default_to(true)},
                           {&T::can_assign, col::boolean("can_assign").default_to(false)},
                           {&T::can_close, col::boolean("can_close").default_to(false)},
                           {&T::can_manage_agents, col::boolean("can_manage_agents").default_to(false)},
                           {&T::allowed_specialties, col::json("allowed_specialties")},
                           {&T::allowed_cabinets, col::json("allowed_cabinets")},
                           {&T::allowed_categories, col::json("allowed_categories")},
                           {&T::is_active, col::boolean("is_active").default_to(true)},
                           field(&T::created_at, col::date_time("created_at").not_null()).insert_only(),
                           {&T::updated_at, col::date_time("updated_at").not_null()}}};
  return m;
}

std::optional<SupportAgentPermission> SupportAgentPermission::find(Session& s, std::int64_t id) {
  return support_find(s, fields(), "id", id);
}

// Returns the row whether it is active or not. To decide what a user may do, go through
// get_agent_permissions().
std::optional<SupportAgentPermission> SupportAgentPermission::of_user(Session& s, std::int64_t user_id) {
  return support_find(s, fields(), "user_id", user_id);
}

std::optional<SupportAgentPermission> SupportAgentPermission::get_agent_permissions(Session& s,
                                                                                    std::int64_t user_id) {
  auto found = of_user(s, user_id);
  // is_active can be NULL, and value_or(false) counts that as inactive: only an explicit true lets
  // the permissions through.
  if (found && found->is_active.value_or(false)) return found;
  return std::nullopt;
}

// True for any active row, whatever its can_* flags say; a given action still needs its own flag.
bool SupportAgentPermission::is_agent(Session& s, std::int64_t user_id) {
  return get_agent_permissions(s, user_id).has_value();
}

// A row records one step of a ticket. old_status may be NULL while new_status may not, so a step
// without a previous status can be stored.
const Model<SupportStatusHistory>& SupportStatusHistory::fields() {
  using T = SupportStatusHistory;
  static const Model<T> m{kTable,
                          {{&T::id, col::id()},
                           {&T::ticket_id, col::integer("ticket_id").not_null().refs("support_tickets")},
                           {&T::old_status, col::string("old_status", 50)},
                           {&T::new_status, col::string("new_status", 50).not_null()},
                           {&T::changed_by_id, col::integer("changed_by_id").indexed().not_null().refs("users")},
                           {&T::note, col::text("note")},
                           field(&T::created_at, col::date_time("created_at").not_null()).insert_only()},
                          {},
                          {{"idx_support_history_ticket", {"ticket_id"}},
                           {"idx_support_history_created", {"created_at"}}}};
  return m;
}

Json support_time(const std::optional<Timestamp>& t) { return t ? Json(format_iso(*t)) : Json(nullptr); }

namespace {

// The helpers below keep SQL NULL visible as JSON null, so that "not set" is not mistaken for an
// empty text, a zero or a false.
Json support_opt_text(const Row& r, std::string_view column) {
  return r.is_null(column) ? Json(nullptr) : Json(r.get<std::string>(column));
}
Json support_opt_int(const Row& r, std::string_view column) {
  return r.is_null(column) ? Json(nullptr) : Json(r.get<std::int64_t>(column));
}
Json support_flag(const Row& r, std::string_view column) {
  return r.is_null(column) ? Json(nullptr) : Json(r.get<bool>(column));
}
Json support_row_time(const Row& r, std::string_view column) { return support_time(r.opt<Timestamp>(column)); }
// "first last" of a joined user, null when the user is gone.
Json support_full_name(const Row& r, std::string_view first, std::string_view last) {
  // The LEFT JOIN leaves both columns NULL when no user matches. If just one is NULL, the name is
  // still built, with an empty text in its place.
  if (r.is_null(first) && r.is_null(last)) return nullptr;
  return r.opt<std::string>(first).value_or("") + " " + r.opt<std::string>(last).value_or("");
}

}  // namespace

// Builds the ticket list query over any source placed after FROM: a table name, or a subquery in
// parentheses that yields the ticket columns. The source is pasted as it is, so it must come from
// the code. The alias t is added here, and the callers' WHERE and ORDER BY, appended afterwards,
// can rely on it. LEFT JOINs keep a ticket in the list when its practice, author or agent is
// missing. Messages are counted in a subquery, so the joins yield one row per ticket and no GROUP
// BY is needed; internal messages count too.
std::string support_ticket_select_from(std::string_view source) {
  return "SELECT " + SupportTicket::fields().select_list("t") +
         ", c.nom AS cabinet_name, u.first_name AS author_first, u.last_name AS author_last,"
         " ag.first_name AS agent_first, ag.last_name AS agent_last,"
         " (SELECT COUNT(*) FROM support_messages mc WHERE mc.ticket_id = t.id) AS message_count FROM " +
         std::string(source) +
         " t LEFT JOIN cabinets c ON c.id = t.cabinet_id LEFT JOIN users u ON u.id = t.user_id"
         " LEFT JOIN users ag ON ag.id = t.assigned_agent_id";
}

// The usual case, over the whole table. The text is built once and each caller gets its own copy
// to extend.
std::string support_ticket_select() {
  static const std::string q = support_ticket_select_from("support_tickets");
  return q;
}

// Expects a row of support_ticket_select_from(), since the names and message_count are not ticket
// columns. The columns read with get() are NOT NULL in the table; the nullable ones go through
// helpers that allow for NULL.
Json support_ticket_dict(const Row& r) {
  return Json{{"id", r.get<std::int64_t>("id")},
              {"cabinet_id", r.get<std::int64_t>("cabinet_id")},
              {"cabinet_name", support_opt_text(r, "cabinet_name")},
              {"user_id", r.get<std::int64_t>("user_id")},
              {"user_name", support_full_name(r, "author_first", "author_last")},
              {"assigned_agent_id", support_opt_int(r, "assigned_agent_id")},
              {"assigned_agent_name",
               r.is_null("assigned_agent_id") ? Json(nullptr) : support_full_name(r, "agent_first", "agent_last")},
              {"subject", r.get<std::string>("subject")},
              {"description", r.get<std::string>("description")},
              {"category", r.get<std::string>("category")},
              {"status", r.get<std::string>("status")},
              {"priority", r.get<std::string>("priority")},
              {"is_live_chat", support_flag(r, "is_live_chat")},
              {"unread_by_user", support_flag(r, "unread_by_user")},
              {"unread_by_agent", support_flag(r, "unread_by_agent")},
              {"created_at", support_row_time(r, "created_at")},
              {"updated_at", support_row_time(r, "updated_at")},
              {"resolved_at", support_row_time(r, "resolved_at")},
              {"closed_at", support_row_time(r, "closed_at")},
              {"message_count", r.opt<std::int64_t>("message_count").value_or(0)}};
}

// The role is reached through the author, so it is the one the user has now, not the one held when
// the message was written. Messages whose author or role is missing stay in the result.
std::string support_message_select() {
  static const std::string q = "SELECT " + SupportMessage::fields().select_list("m") +
                               ", u.first_name AS author_first, u.last_name AS author_last, ro.name AS author_role"
                               " FROM support_messages m LEFT JOIN users u ON u.id = m.user_id"
                               " LEFT JOIN roles ro ON ro.id = u.role_id";
  return q;
}

Json support_message_dict(const Row& r) {
  Json attachments = support::json_column(r["attachments"]);
  // Readers of the JSON can rely on an array: NULL, unreadable text and any other JSON value all
  // become an empty one. Entries are passed on unfiltered; attachments_of_ticket() is the function
  // that sorts them by ticket.
  if (!attachments.is_array()) attachments = Json::array();
  return Json{{"id", r.get<std::int64_t>("id")},
              {"ticket_id", r.get<std::int64_t>("ticket_id")},
              {"user_id", r.get<std::int64_t>("user_id")},
              {"user_name", support_full_name(r, "author_first", "author_last")},
              {"user_role", support_opt_text(r, "author_role")},
              {"content", r.get<std::string>("content")},
              {"is_internal", support_flag(r, "is_internal")},
              {"is_read", support_flag(r, "is_read")},
              {"is_from_agent", support_flag(r, "is_from_agent")},
              {"attachments", std::move(attachments)},
              {"created_at", support_row_time(r, "created_at")}};
}

// Lists permission rows, inactive ones included, unless the caller adds a condition. The login is
// selected as agent_login, though support_agent_dict() does not output it.
std::string support_agent_select() {
  static const std::string q = "SELECT " + SupportAgentPermission::fields().select_list("a") +
                               ", u.first_name AS agent_first, u.last_name AS agent_last, u.username AS agent_login"
                               " FROM support_agent_permissions a LEFT JOIN users u ON u.id = a.user_id";
  return q;
}

// The three allowed_* lists are given as stored, with null for a NULL or unreadable column; unlike
// message attachments, they are not turned into an empty array, so null and [] remain distinct.
Json support_agent_dict(const Row& r) {
  return Json{{"id", r.get<std::int64_t>("id")},
              {"user_id", r.get<std::int64_t>("user_id")},
              {"user_name", support_full_name(r, "agent_first", "agent_last")},
              {"can_view_tickets", support_flag(r, "can_view_tickets")},
              {"can_respond", support_flag(r, "can_respond")},
              {"can_assign", support_flag(r, "can_assign")},
              {"can_close", support_flag(r, "can_close")},
              {"can_manage_agents", support_flag(r, "can_manage_agents")},
              {"allowed_specialties", support::json_column(r["allowed_specialties"])},
              {"allowed_cabinets", support::json_column(r["allowed_cabinets"])},
              {"allowed_categories", support::json_column(r["allowed_categories"])},
              {"is_active", support_flag(r, "is_active")},
              {"created_at", support_row_time(r, "created_at")}};
}

// No order is set here; a caller that wants the steps in sequence has to append its own ORDER BY.
std::string support_history_select() {
  static const std::string q = "SELECT " + SupportStatusHistory::fields().select_list("h") +
                               ", u.first_name AS changer_first, u.last_name AS changer_last"
                               " FROM support_status_history h LEFT JOIN users u ON u.id = h.changed_by_id";
  return q;
}

// Statuses are given as their stored words, not their labels; get_status_label() turns one into
// display text.
Json support_history_dict(const Row& r) {
  return Json{{"id", r.get<std::int64_t>("id")},
              {"ticket_id", r.get<std::int64_t>("ticket_id")},
              {"old_status", support_opt_text(r, "old_status")},
              {"new_status", r.get<std::string>("new_status")},
              {"changed_by_id", r.get<std::int64_t>("changed_by_id")},
              {"changed_by_name", support_full_name(r, "changer_first", "changer_last")},
              {"note", support_opt_text(r, "note")},
              {"created_at", support_row_time(r, "created_at")}};
}

// support_tickets stands ahead of the messages and the history, whose ticket_id refers to it.
std::vector<Table> support_tables() {
  return {SupportTicket::fields().table(), SupportMessage::fields().table(), SupportAgentPermission::fields().table(),
          SupportStatusHistory::fields().table()};
}

}  // namespace qn::models
