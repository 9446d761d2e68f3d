#include "app/models/session_template.hpp"

#include <algorithm>
#include <unordered_map>

#include "app/models/bilan_template.hpp"
#include "app/utils/display_filters.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace qn::sql;
using nlohmann::ordered_json;

const Model<SessionTemplate>& SessionTemplate::fields() {
  static const Model<SessionTemplate> m{
      "session_templates",
      {{&SessionTemplate::id, col::id()},
       {&SessionTemplate::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets", OnDelete::cascade)},
       {&SessionTemplate::user_id, col::integer("user_id").refs("users", OnDelete::set_null)},
       {&SessionTemplate::session_type_id,
        col::integer("session_type_id").not_null().refs("session_types", OnDelete::cascade)},
       {&SessionTemplate::name, col::string("name", 100).not_null().default_to(kDefaultSessionTemplateName)},
       {&SessionTemplate::content, col::json("content").not_null().default_json("{}")},
       {&SessionTemplate::is_default, col::boolean("is_default").not_null().default_to(false)},
       field(&SessionTemplate::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&SessionTemplate::updated_at, col::date_time("updated_at").not_null()}},
      {{"uq_session_template_cabinet_type_name", {"cabinet_id", "session_type_id", "name"}}},
      {{"idx_session_template_cabinet_type", {"cabinet_id", "session_type_id"}}}};
  return m;
}

const Model<SessionTemplateTab>& SessionTemplateTab::fields() {
  static const Model<SessionTemplateTab> m{
      "session_template_tabs",
      {{&SessionTemplateTab::id, col::id()},
       {&SessionTemplateTab::template_id,
        col::integer("template_id").not_null().refs("session_templates", OnDelete::cascade)},
       {&SessionTemplateTab::name, col::string("name", 100).not_null()},
       {&SessionTemplateTab::technical_name, col::string("technical_name", 100).not_null()},
       {&SessionTemplateTab::order, col::integer("order").not_null().default_to(0)},
       {&SessionTemplateTab::is_system, col::boolean("is_system").not_null().default_to(false)},
       {&SessionTemplateTab::enabled, col::boolean("enabled").not_null().default_to(true)},
       field(&SessionTemplateTab::created_at, col::date_time("created_at").not_null()).insert_only()},
      {{"uq_session_tab_template_order", {"template_id", "order"}},
       {"uq_session_tab_template_technical_name", {"template_id", "technical_name"}}}};
  return m;
}

const Model<SessionTemplateField>& SessionTemplateField::fields() {
  static const Model<SessionTemplateField> m{
      "session_template_fields",
      {{&SessionTemplateField::id, col::id()},
       {&SessionTemplateField::tab_id,
        col::integer("tab_id").not_null().refs("session_template_tabs", OnDelete::cascade)},
       {&SessionTemplateField::field_type, col::string("field_type", 20).not_null()},
       {&SessionTemplateField::label, col::string("label", 200).not_null()},
       {&SessionTemplateField::technical_name, col::string("technical_name", 100).not_null()},
       {&SessionTemplateField::properties, col::json("properties")},
       {&SessionTemplateField::order, col::integer("order").not_null().default_to(0)},
       {&SessionTemplateField::width, col::string("width", 10).not_null().default_to("full")},
       {&SessionTemplateField::enabled, col::boolean("enabled").not_null().default_to(true)},
       {&SessionTemplateField::is_system, col::boolean("is_system").not_null().default_to(false)},
       field(&SessionTemplateField::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&SessionTemplateField::updated_at, col::date_time("updated_at").not_null()}},
      {{"uq_session_field_tab_order", {"tab_id", "order"}},
       {"uq_session_field_tab_technical_name", {"tab_id", "technical_name"}}}};
  return m;
}

const Model<SessionFieldValue>& SessionFieldValue::fields() {
  static const Model<SessionFieldValue> m{
      "session_field_values",
      {{&SessionFieldValue::id, col::id()},
       {&SessionFieldValue::seance_id,
        col::integer("seance_id").not_null().refs("seances_reeducation", OnDelete::cascade)},
       {&SessionFieldValue::field_id,
        col::integer("field_id").not_null().refs("session_template_fields", OnDelete::cascade)},
       {&SessionFieldValue::value_text, col::text("value_text")},
       {&SessionFieldValue::value_json, col::json("value_json")},
       field(&SessionFieldValue::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&SessionFieldValue::updated_at, col::date_time("updated_at").not_null()}},
      {{"uq_session_value_seance_field", {"seance_id", "field_id"}}},
      {{"idx_session_field_value_seance_field", {"seance_id", "field_id"}}}};
  return m;
}

std::vector<Table> session_template_tables() {
  return {SessionTemplate::fields().table(), SessionTemplateTab::fields().table(),
          SessionTemplateField::fields().table(), SessionFieldValue::fields().table()};
}

namespace {

struct SessionTemplateModelSql {
  const std::string select_template = "SELECT " + SessionTemplate::fields().select_list() + " FROM session_templates";
  const std::string find = select_template + " WHERE id = :id";
  const std::string find_in_cabinet = select_template + " WHERE id = :id AND cabinet_id = :cabinet_id";
  const std::string for_cabinet = select_template + " WHERE cabinet_id = :cabinet_id ORDER BY name, id";
  const std::string for_cabinet_type =
      select_template + " WHERE cabinet_id = :cabinet_id AND session_type_id = :type_id ORDER BY name, id";
  const std::string default_for_type = select_template +
                                       " WHERE cabinet_id = :cabinet_id AND session_type_id = :type_id"
                                       " AND is_default = :yes ORDER BY id LIMIT 1";
  const std::string tabs = "SELECT " + SessionTemplateTab::fields().select_list() +
                           " FROM session_template_tabs WHERE template_id = :id ORDER BY \"order\", id";
  const std::string tab_in_cabinet = "SELECT " + SessionTemplateTab::fields().select_list("t") +
                                     " FROM session_template_tabs t JOIN session_templates st ON st.id = t.template_id"
                                     " WHERE t.id = :id AND st.cabinet_id = :cabinet_id";
  const std::string tab_fields = "SELECT " + SessionTemplateField::fields().select_list() +
                                 " FROM session_template_fields WHERE tab_id = :id ORDER BY \"order\", id";
  const std::string field_in_cabinet =
      "SELECT " + SessionTemplateField::fields().select_list("f") +
      " FROM session_template_fields f JOIN session_template_tabs t ON t.id = f.tab_id"
      " JOIN session_templates st ON st.id = t.template_id WHERE f.id = :id AND st.cabinet_id = :cabinet_id";
  // The enabled fields of a whole template, for its tree in one statement.
  const std::string enabled_template_fields =
      "SELECT " + SessionTemplateField::fields().select_list("f") +
      " FROM session_template_fields f JOIN session_template_tabs t ON t.id = f.tab_id"
      " WHERE t.template_id = :id AND f.enabled = :yes ORDER BY f.tab_id, f.\"order\", f.id";
  const std::string values_of_seance = "SELECT " + SessionFieldValue::fields().select_list() +
                                       " FROM session_field_values WHERE seance_id = :seance_id";
  static constexpr const char* kType = "SELECT technical_name, name FROM session_types WHERE id = :id";
};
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
  if (!t.updated_at) t.updated_at = t.created_at;
  if (!t.content.is_object()) t.content = ordered_json::object();
  t.id = s.insert("session_templates", fields().insert_params(t));
  return t;
}

void SessionTemplate::save(Session& s) const { s.update("session_templates", id, fields().update_params(*this)); }

std::optional<SessionTemplate> SessionTemplate::find(Session& s, std::int64_t id) {
  auto r = s.query_one(session_template_statements().find, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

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
  if (!r || (*r)["technical_name"].is_null()) return "standard";
  return (*r)["technical_name"].as_string();
}

ordered_json SessionTemplate::get_content_field(std::string_view key, const ordered_json& fallback) const {
  if (!content.is_object()) return fallback;
  auto it = content.find(key);
  return it == content.end() ? fallback : *it;
}

void SessionTemplate::set_content_field(std::string_view key, ordered_json value) {
  if (!content.is_object()) content = ordered_json::object();
  content[std::string(key)] = std::move(value);
}

std::vector<SessionTemplateTab> SessionTemplate::tabs(Session& s) const {
  std::vector<SessionTemplateTab> out;
  for (const auto& r : s.query(session_template_statements().tabs, {{"id", id}}))
    out.push_back(SessionTemplateTab::fields().from_row(r));
  return out;
}

ordered_json SessionTemplate::to_dict(Session& s) const {
  const auto& q = session_template_statements();
  std::unordered_map<std::int64_t, std::vector<SessionTemplateField>> by_tab;
  for (const auto& r : s.query(q.enabled_template_fields, {{"id", id}, {"yes", true}})) {
    auto f = SessionTemplateField::fields().from_row(r);
    by_tab[f.tab_id].push_back(std::move(f));
  }
  ordered_json tab_list = ordered_json::array();
  static const std::vector<SessionTemplateField> kNoFields;
  for (const auto& tab : tabs(s)) {
    auto it = by_tab.find(tab.id);
    tab_list.push_back(tab.to_dict(it == by_tab.end() ? kNoFields : it->second));
  }
  std::string type_seance = "standard";
  ordered_json type_name = nullptr;
  if (auto r = s.query_one(SessionTemplateModelSql::kType, {{"id", session_type_id}})) {
    if (!(*r)["technical_name"].is_null()) type_seance = (*r)["technical_name"].as_string();
    if (!(*r)["name"].is_null()) type_name = (*r)["name"].as_string();
  }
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

// ---- SessionTemplateTab

SessionTemplateTab SessionTemplateTab::create(Session& s, SessionTemplateTab t) {
  if (!t.created_at) t.created_at = utc_now();
  t.id = s.insert("session_template_tabs", fields().insert_params(t));
  return t;
}

void SessionTemplateTab::save(Session& s) const { s.update("session_template_tabs", id, fields().update_params(*this)); }

std::optional<SessionTemplateTab> SessionTemplateTab::find_in_cabinet(Session& s, std::int64_t id,
                                                                      std::int64_t cabinet_id) {
  auto r = s.query_one(session_template_statements().tab_in_cabinet, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

std::vector<SessionTemplateField> SessionTemplateTab::template_fields(Session& s) const {
  std::vector<SessionTemplateField> out;
  for (const auto& r : s.query(session_template_statements().tab_fields, {{"id", id}}))
    out.push_back(SessionTemplateField::fields().from_row(r));
  return out;
}

std::vector<SessionNestedField> SessionTemplateTab::nested_fields(Session& s) const { return nest(template_fields(s)); }

namespace {
SessionNestedField session_nested_node(std::vector<SessionTemplateField>& enabled,
                                       const std::vector<std::vector<std::size_t>>& children, std::size_t i) {
  SessionNestedField node{std::move(enabled[i]), {}};
  node.children.reserve(children[i].size());
  for (std::size_t c : children[i]) node.children.push_back(session_nested_node(enabled, children, c));
  return node;
}
}  // namespace

std::vector<SessionNestedField> SessionTemplateTab::nest(std::vector<SessionTemplateField> tab_fields) {
  std::stable_sort(tab_fields.begin(), tab_fields.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
  std::vector<SessionTemplateField> enabled;
  for (auto& f : tab_fields)
    if (f.enabled) enabled.push_back(std::move(f));
  std::unordered_map<std::string, std::size_t> by_name;
  for (std::size_t i = 0; i < enabled.size(); ++i) by_name.emplace(enabled[i].technical_name, i);
  std::vector<std::vector<std::size_t>> children(enabled.size());
  std::vector<std::size_t> roots;
  for (std::size_t i = 0; i < enabled.size(); ++i) {
    auto it = by_name.find(enabled[i].parent_technical_name());
    if (it != by_name.end()) children[it->second].push_back(i);
    else roots.push_back(i);
  }
  // Built from the roots only: a field whose chain of parents loops never reaches one, so the depth of
  // the recursion is bounded by the number of fields.
  std::vector<SessionNestedField> out;
  out.reserve(roots.size());
  for (std::size_t r : roots) out.push_back(session_nested_node(enabled, children, r));
  return out;
}

ordered_json SessionTemplateTab::to_dict(const std::vector<SessionTemplateField>& tab_fields) const {
  std::vector<const SessionTemplateField*> shown;
  shown.reserve(tab_fields.size());
  for (const auto& f : tab_fields)
    if (f.enabled) shown.push_back(&f);
  std::stable_sort(shown.begin(), shown.end(), [](auto* a, auto* b) { return a->order < b->order; });
  ordered_json list = ordered_json::array();
  for (const auto* f : shown) list.push_back(f->to_dict());
  return {{"id", id},
          {"template_id", template_id},
          {"name", name},
          {"technical_name", technical_name},
          {"order", order},
          {"is_system", is_system},
          {"enabled", enabled},
          {"created_at", session_template_time(created_at)},
          {"fields", std::move(list)}};
}

ordered_json SessionTemplateTab::to_dict(Session& s) const { return to_dict(template_fields(s)); }

// ---- SessionTemplateField

SessionTemplateField SessionTemplateField::create(Session& s, SessionTemplateField f) {
  if (!f.created_at) f.created_at = utc_now();
  if (!f.updated_at) f.updated_at = f.created_at;
  f.id = s.insert("session_template_fields", fields().insert_params(f));
  return f;
}

void SessionTemplateField::save(Session& s) {
  updated_at = utc_now();
  s.update("session_template_fields", id, fields().update_params(*this));
}

std::optional<SessionTemplateField> SessionTemplateField::find_in_cabinet(Session& s, std::int64_t id,
                                                                          std::int64_t cabinet_id) {
  auto r = s.query_one(session_template_statements().field_in_cabinet, {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

ordered_json SessionTemplateField::get_property(std::string_view name, const ordered_json& fallback) const {
  if (!properties.is_object()) return fallback;
  auto it = properties.find(name);
  return it == properties.end() ? fallback : *it;
}

void SessionTemplateField::set_property(std::string_view name, ordered_json value) {
  if (!properties.is_object()) properties = ordered_json::object();
  properties[std::string(name)] = std::move(value);
}

std::string SessionTemplateField::parent_technical_name() const {
  auto parent = get_property("parent_technical_name");
  return parent.is_string() ? parent.get<std::string>() : std::string();
}

ordered_json SessionTemplateField::to_dict() const {
  const auto stored_icon = get_property("icon");
  const std::string icon = utils::label_icon(label, stored_icon.is_string() ? stored_icon.get<std::string>() : "");
  return {{"id", id},
          {"tab_id", tab_id},
          {"field_type", field_type},
          {"label", utils::plain_ui_label(label)},
          {"icon", icon},
          {"technical_name", technical_name},
          {"properties", utils::label_properties(label, properties)},
          {"order", order},
          {"width", width},
          {"enabled", enabled},
          {"is_system", is_system},
          {"created_at", session_template_time(created_at)},
          {"updated_at", session_template_time(updated_at)}};
}

// ---- SessionFieldValue

SessionFieldValue SessionFieldValue::create(Session& s, SessionFieldValue v) {
  if (!v.created_at) v.created_at = utc_now();
  if (!v.updated_at) v.updated_at = v.created_at;
  v.id = s.insert("session_field_values", fields().insert_params(v));
  return v;
}

void SessionFieldValue::save(Session& s) {
  updated_at = utc_now();
  s.update("session_field_values", id, fields().update_params(*this));
}

ordered_json SessionFieldValue::get_value() const {
  if (!value_json.is_null()) return value_json;
  if (value_text) return *value_text;
  return nullptr;
}

void SessionFieldValue::set_value(const ordered_json& value) {
  if (value.is_array() || value.is_object()) {
    value_json = value;
    value_text.reset();
    return;
  }
  value_json = nullptr;
  if (value.is_null()) value_text.reset();
  else value_text = value_text_form(value);
}

ordered_json SessionFieldValue::to_dict() const {
  return {{"id", id},
          {"seance_id", seance_id},
          {"field_id", field_id},
          {"value", get_value()},
          {"created_at", session_template_time(created_at)},
          {"updated_at", session_template_time(updated_at)}};
}

std::map<std::int64_t, ordered_json> SessionFieldValue::values_of_seance(Session& s, std::int64_t seance_id) {
  std::map<std::int64_t, ordered_json> out;
  for (const auto& r : s.query(session_template_statements().values_of_seance, {{"seance_id", seance_id}})) {
    const auto row = fields().from_row(r);
    out[row.field_id] = row.get_value();
  }
  return out;
}

}  // namespace qn::models
