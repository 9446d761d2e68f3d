/*
 * Maps session templates to their table and offers the lookups, content access and JSON form built
 * on them. Rows are read through one column list taken from fields(), and the same mapping turns
 * them back into objects, so a column added there reaches every read. Content is meant to be a
 * JSON object, and the code that creates, edits or exports it falls back to an empty object when
 * it holds anything else. Field edits stay in memory until save() is called.
 */
#include "app/models/session_template.hpp"


#include "app/utils/display_filters.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace qn::sql;
using nlohmann::ordered_json;

// Deleting a user keeps the templates and clears their user_id, which is why that field is
// optional; deleting the cabinet or the session type deletes the templates with it. A name may
// occur once per cabinet and session type, so two types can each have a template of the same name.
const Model<SessionTemplate>& SessionTemplate::fields() {
  static const Model<SessionTemplate> m{
      "session_templates",
      {{&SessionTemplate::id, col::id()},
       {&SessionTemplate::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets", OnDelete::cascade)},
       {&SessionTemplate::user_id, col::integer("user_id").indexed().refs("users", OnDelete::set_null)},
       {&SessionTemplate::session_type_id,
        col::integer("session_type_id").indexed().not_null().refs("session_types", OnDelete::cascade)},
       {&SessionTemplate::name, col::string("name", 100).not_null().default_to(kDefaultSessionTemplateName)},
       {&SessionTemplate::content, col::json("content").not_null().default_json("{}")},
       {&SessionTemplate::is_default, col::boolean("is_default").not_null().default_to(false)},
       field(&SessionTemplate::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&SessionTemplate::updated_at, col::date_time("updated_at").not_null()}},
      {{"uq_session_template_cabinet_type_name", {"cabinet_id", "session_type_id", "name"}}},
      {{"idx_session_template_cabinet_type", {"cabinet_id", "session_type_id"}}}};
  return m;
}

std::vector<Table> session_template_tables() {
  auto out = form_template_tables(kSessionTemplates);
  out.insert(out.begin(), SessionTemplate::fields().table());
  return out;
}

namespace {

// Members are initialised in declaration order, so select_template must stay ahead of the
// statements that are built from it.
struct SessionTemplateModelSql {
  const std::string select_template = "SELECT " + SessionTemplate::fields().select_list() + " FROM session_templates";
  const std::string find = select_template + " WHERE id = :id";
  const std::string find_in_cabinet = select_template + " WHERE id = :id AND cabinet_id = :cabinet_id";
  // Names can repeat across session types within a cabinet, so id settles ties and keeps the list
  // order stable.
  const std::string for_cabinet = select_template + " WHERE cabinet_id = :cabinet_id ORDER BY name, id";
  const std::string for_cabinet_type =
      select_template + " WHERE cabinet_id = :cabinet_id AND session_type_id = :type_id ORDER BY name, id";
  // The table's constraints allow several defaults for one type; the lowest id then wins: with 4
  // and 9 both marked, 4 is returned.
  const std::string default_for_type = select_template +
                                       " WHERE cabinet_id = :cabinet_id AND session_type_id = :type_id"
                                       " AND is_default = :yes ORDER BY id LIMIT 1";
  static constexpr const char* kType = "SELECT technical_name, name FROM session_types WHERE id = :id";
};
// Built on the first call rather than at program start, because the texts need the mapping from
// fields().
const SessionTemplateModelSql& session_template_statements() {
  static const SessionTemplateModelSql q;
  return q;
}

ordered_json session_template_time(const std::optional<Timestamp>& t) {
  return t ? ordered_json(format_iso(*t)) : ordered_json(nullptr);
}

}  // namespace

// ---- SessionTemplate

SessionTemplate SessionTemplate::create(Session& s, SessionTemplate t) {
  if (!t.created_at) t.created_at = utc_now();
  // Must follow the line above: with neither time given, both end up holding the same instant
  // rather than two readings of the clock.
  if (!t.updated_at) t.updated_at = t.created_at;
  // A null, an array or a plain value is replaced by {}, so the new row starts with an object.
  if (!t.content.is_object()) t.content = ordered_json::object();
  t.id = s.insert("session_templates", fields().insert_params(t));
  return t;
}

// Sets no time itself: a caller that wants updated_at to move assigns it first. created_at is
// marked insert_only in the mapping, so the stored creation time stays.
void SessionTemplate::save(Session& s) const { s.update("session_templates", id, fields().update_params(*this)); }

std::optional<SessionTemplate> SessionTemplate::find(Session& s, std::int64_t id) {
  auto r = s.query_one(session_template_statements().find, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// A template of another cabinet gives the same empty answer as an unknown id, so the caller cannot
// tell the two apart; find() looks by id alone.
std::optional<SessionTemplate> SessionTemplate::find_in_cabinet(Session& s, std::int64_t id, std::int64_t cabinet_id) {
  auto r = s.query_one(session_template_statements().find_in_cabinet, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

std::vector<SessionTemplate> SessionTemplate::get_for_cabinet(Session& s, std::int64_t cabinet_id,
                                                              std::optional<std::int64_t> session_type_id) {
  const auto& q = session_template_statements();
  std::vector<SessionTemplate> out;
  const auto rows = session_type_id
                        ? s.query(q.for_cabinet_type, {{"cabinet_id", cabinet_id}, {"type_id", *session_type_id}})
                        : s.query(q.for_cabinet, {{"cabinet_id", cabinet_id}});
  for (const auto& r : rows) out.push_back(fields().from_row(r));
  return out;
}

std::optional<SessionTemplate> SessionTemplate::get_default_for_type(Session& s, std::int64_t cabinet_id,
                                                                     std::int64_t session_type_id) {
  auto r = s.query_one(session_template_statements().default_for_type,
                       {{"cabinet_id", cabinet_id}, {"type_id", session_type_id}, {"yes", true}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

std::string SessionTemplate::type_seance(Session& s) const {
  auto r = s.query_one(SessionTemplateModelSql::kType, {{"id", session_type_id}});
  // A missing type row and a null technical name both count as "standard"; to_dict applies the
  // same rule and must change along with this one.
  if (!r || (*r)["technical_name"].is_null()) return "standard";
  return (*r)["technical_name"].as_string();
}

// The fallback serves only for an absent key or content that is not an object. A key stored with a
// null value returns that null.
ordered_json SessionTemplate::get_content_field(std::string_view key, const ordered_json& fallback) const {
  if (!content.is_object()) return fallback;
  auto it = content.find(key);
  return it == content.end() ? fallback : *it;
}

void SessionTemplate::set_content_field(std::string_view key, ordered_json value) {
  // Indexing an array or a plain value by a string key makes nlohmann throw, so such content is
  // dropped for an empty object first.
  if (!content.is_object()) content = ordered_json::object();
  content[std::string(key)] = std::move(value);
}

std::vector<SessionTemplateTab> SessionTemplate::tabs(Session& s) const { return SessionTemplateTab::of_template(s, id); }

ordered_json SessionTemplate::to_dict(Session& s) const {
  auto tab_list = SessionTemplateTab::tabs_json(s, id);
  std::string type_seance = "standard";
  ordered_json type_name = nullptr;
  // One query serves both type names; calling type_seance() here would read the same row a second
  // time. Without a row the defaults above stand: "standard" and a null name.
  if (auto r = s.query_one(SessionTemplateModelSql::kType, {{"id", session_type_id}})) {
    if (!(*r)["technical_name"].is_null()) type_seance = (*r)["technical_name"].as_string();
    if (!(*r)["name"].is_null()) type_name = (*r)["name"].as_string();
  }
  // Every inner pair begins with a string, which is what makes nlohmann build an object here
  // instead of an array; ordered_json keeps the keys in the order written.
  return {{"id", id},
          {"cabinet_id", cabinet_id},
          {"user_id", user_id ? ordered_json(*user_id) : ordered_json(nullptr)},
          {"session_type_id", session_type_id},
          {"type_seance", type_seance},
          {"session_type_name", type_name},
          {"name", name},
          {"content", content.is_object() ? content : ordered_json::object()},
          {"tabs", std::move(tab_list)},
          {"is_default", is_default},
          {"created_at", session_template_time(created_at)},
          {"updated_at", session_template_time(updated_at)}};
}

}  // namespace qn::models
