#include "app/session_types/session_template_editor.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "app/session_types/session_template_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/latin_case.hpp"

namespace qn::session_types::editor {

using models::SessionTemplate;
using models::SessionTemplateField;
using models::SessionTemplateTab;
using nlohmann::ordered_json;

namespace {

constexpr const char* kRecordNotFound = "Template non trouvé";

struct SessionEditorSql {
  static constexpr const char* kHighestTabOrder = "SELECT MAX(\"order\") FROM session_template_tabs WHERE template_id = :id";
  static constexpr const char* kHighestFieldOrder =
      "SELECT MAX(\"order\") FROM session_template_fields WHERE tab_id = :id";
  // Fields and their values go with the tab, tabs with the template (the database's cascade).
  static constexpr const char* kDeleteTab = "DELETE FROM session_template_tabs WHERE id = :id";
  static constexpr const char* kDeleteField = "DELETE FROM session_template_fields WHERE id = :id";
  static constexpr const char* kDeleteTemplate = "DELETE FROM session_templates WHERE id = :id";
  static constexpr const char* kSetFieldOrder = "UPDATE session_template_fields SET \"order\" = :order WHERE id = :id";
  static constexpr const char* kClearDefaults =
      "UPDATE session_templates SET is_default = :no WHERE cabinet_id = :cabinet_id AND session_type_id = :type_id "
      "AND id <> :id";
  static constexpr const char* kNameHeld =
      "SELECT 1 FROM session_templates WHERE cabinet_id = :cabinet_id AND session_type_id = :type_id AND name = :name "
      "AND id <> :id";
  static constexpr const char* kTypeInCabinet = "SELECT id FROM session_types WHERE id = :id AND cabinet_id = :cabinet_id";
  static constexpr const char* kOtherTemplate =
      "SELECT id FROM session_templates WHERE cabinet_id = :cabinet_id AND session_type_id = :type_id ORDER BY id LIMIT 1";
  static constexpr const char* kSetDefault = "UPDATE session_templates SET is_default = :yes WHERE id = :id";
  const std::string all_fields = "SELECT " + SessionTemplateField::fields().select_list("f") +
                                 " FROM session_template_fields f JOIN session_template_tabs t ON t.id = f.tab_id"
                                 " WHERE t.template_id = :id ORDER BY f.\"order\", f.id";
  static constexpr const char* kTypesOfCabinet =
      "SELECT id, name, technical_name FROM session_types WHERE cabinet_id = :cabinet_id";
};

const SessionEditorSql& editor_statements() {
  static const SessionEditorSql q;
  return q;
}

int next_position(sql::Session& s, const char* sql, std::int64_t id) {
  const auto highest = s.scalar(sql, {{"id", id}});
  return static_cast<int>(std::max<std::int64_t>(highest ? highest->as<std::int64_t>() : 0, 0) + 1);
}

std::string blanks_to_underscores(std::string v) {
  for (char& c : v)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
  return v;
}

SessionTemplateTab tab_of_practice(sql::Session& s, std::int64_t cabinet_id, std::int64_t tab_id, const char* refusal) {
  auto tab = SessionTemplateTab::find_in_cabinet(s, tab_id, cabinet_id);
  if (!tab) throw http::UserError(refusal, 403);
  return *tab;
}

SessionTemplateField field_of_practice(sql::Session& s, std::int64_t cabinet_id, std::int64_t field_id, const char* refusal,
                                       int status) {
  auto field = SessionTemplateField::find_in_cabinet(s, field_id, cabinet_id);
  if (!field) throw http::UserError(refusal, status);
  return *field;
}

void clear_other_defaults(sql::Session& s, const SessionTemplate& t) {
  s.execute(SessionEditorSql::kClearDefaults,
            {{"no", false}, {"cabinet_id", t.cabinet_id}, {"type_id", t.session_type_id}, {"id", t.id}});
}

void refuse_held_name(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id, const std::string& name,
                      std::int64_t except, const std::string& shown) {
  if (s.query_one(SessionEditorSql::kNameHeld, {{"cabinet_id", cabinet_id}, {"type_id", type_id}, {"name", name}, {"id", except}}))
    throw http::UserError("Un template \"" + shown + "\" existe déjà pour ce type", 400);
}

}  // namespace

std::string tab_technical_name(const std::string& name) { return blanks_to_underscores(text::latin_lower(name)); }

std::string field_technical_name(const std::string& label) {
  return "custom_" + blanks_to_underscores(text::latin_lower(label));
}

ordered_json editor_view(sql::Session& s, const SessionTemplate& t) {
  std::map<std::int64_t, ordered_json> by_tab;
  for (const auto& r : s.query(editor_statements().all_fields, {{"id", t.id}})) {
    const auto f = SessionTemplateField::fields().from_row(r);
    auto& list = by_tab[f.tab_id];
    if (list.is_null()) list = ordered_json::array();
    list.push_back(f.to_dict());
  }
  ordered_json view = t.to_dict(s);
  for (auto& tab : view["tabs"]) {
    const auto it = by_tab.find(tab["id"].get<std::int64_t>());
    tab["fields"] = it == by_tab.end() ? ordered_json::array() : std::move(it->second);
  }
  return view;
}

SessionTemplate default_or_bare(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id,
                                const models::SessionType& type) {
  if (auto t = SessionTemplate::get_default_for_type(s, cabinet_id, type.id)) return *t;
  SessionTemplate t;
  t.cabinet_id = cabinet_id;
  t.user_id = user_id;
  t.session_type_id = type.id;
  t.name = "Template " + type.name;
  t.is_default = true;
  t = SessionTemplate::create(s, std::move(t));
  SessionTemplateTab tab;
  tab.template_id = t.id;
  tab.name = "Informations";
  tab.technical_name = "informations";
  tab.order = 0;
  tab.is_system = true;
  tab.enabled = true;
  SessionTemplateTab::create(s, std::move(tab));
  s.commit();
  return t;
}

SessionTemplate reset(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, const std::string& type_seance) {
  const auto type = models::SessionType::get_by_technical_name(s, cabinet_id, type_seance);
  if (!type) throw SessionTemplateMissing("Type de séance invalide");
  if (auto old = SessionTemplate::get_default_for_type(s, cabinet_id, type->id))
    s.execute(SessionEditorSql::kDeleteTemplate, {{"id", old->id}});
  // Commits the deletion with the new template, or rolls both back.
  return SessionTemplateService::create_template_from_system_fields(s, user_id, cabinet_id, type_seance);
}

SessionTemplateTab add_tab(sql::Session& s, std::int64_t cabinet_id, std::int64_t template_id, const std::string& name,
                           const std::optional<std::string>& technical_name) {
  if (!SessionTemplate::find_in_cabinet(s, template_id, cabinet_id)) throw http::UserError(kTemplateRefused, 403);
  SessionTemplateTab tab;
  tab.template_id = template_id;
  tab.name = name;
  tab.technical_name = technical_name ? *technical_name : tab_technical_name(name);
  tab.order = next_position(s, SessionEditorSql::kHighestTabOrder, template_id);
  tab.is_system = false;
  tab.enabled = true;
  tab = SessionTemplateTab::create(s, std::move(tab));
  s.commit();
  return tab;
}

SessionTemplateTab update_tab(sql::Session& s, std::int64_t cabinet_id, std::int64_t tab_id,
                              const std::optional<std::string>& name, std::optional<bool> enabled) {
  auto tab = tab_of_practice(s, cabinet_id, tab_id, kTabRefused);
  if (name) tab.name = *name;
  if (enabled) tab.enabled = *enabled;
  s.update("session_template_tabs", tab.id, SessionTemplateTab::fields().update_params(tab));
  s.commit();
  return tab;
}

void delete_tab(sql::Session& s, std::int64_t cabinet_id, std::int64_t tab_id) {
  const auto tab = tab_of_practice(s, cabinet_id, tab_id, kTabRefused);
  s.execute(SessionEditorSql::kDeleteTab, {{"id", tab.id}});
  s.commit();
}

SessionTemplateField add_field(sql::Session& s, std::int64_t cabinet_id, const NewField& values) {
  const auto tab = tab_of_practice(s, cabinet_id, values.tab_id, kTabRefused);
  SessionTemplateField f;
  f.tab_id = tab.id;
  f.field_type = values.field_type;
  f.label = values.label;
  f.technical_name = values.technical_name ? *values.technical_name : field_technical_name(values.label);
  f.properties = values.properties ? *values.properties : ordered_json::object();
  f.width = values.width.value_or("full");
  f.enabled = true;
  f.is_system = false;
  f.order = next_position(s, SessionEditorSql::kHighestFieldOrder, tab.id);
  f = SessionTemplateField::create(s, std::move(f));
  s.commit();
  return f;
}

SessionTemplateField update_field(sql::Session& s, std::int64_t cabinet_id, std::int64_t field_id, const FieldChange& change) {
  auto f = field_of_practice(s, cabinet_id, field_id, kFieldNotFound, 404);
  if (change.label) f.label = *change.label;
  if (change.properties) f.properties = *change.properties;
  if (change.width) f.width = *change.width;
  if (change.enabled) f.enabled = *change.enabled;
  if (change.order) f.order = *change.order;
  f.save(s);
  s.commit();
  return f;
}

void delete_field(sql::Session& s, std::int64_t cabinet_id, std::int64_t field_id) {
  const auto f = field_of_practice(s, cabinet_id, field_id, kFieldRefused, 403);
  s.execute(SessionEditorSql::kDeleteField, {{"id", f.id}});
  s.commit();
}

SessionTemplateField toggle_field(sql::Session& s, std::int64_t cabinet_id, std::int64_t field_id) {
  auto f = field_of_practice(s, cabinet_id, field_id, kFieldRefused, 403);
  f.enabled = !f.enabled;
  f.save(s);
  s.commit();
  return f;
}

void reorder_fields(sql::Session& s, std::int64_t cabinet_id, const std::vector<std::optional<std::int64_t>>& ids) {
  std::vector<std::pair<std::int64_t, int>> moves;  // field, position
  for (std::size_t position = 0; position < ids.size(); ++position) {
    if (!ids[position]) continue;
    const auto id = *ids[position];
    if (std::any_of(moves.begin(), moves.end(), [id](const auto& m) { return m.first == id; })) continue;
    if (SessionTemplateField::find_in_cabinet(s, id, cabinet_id)) moves.emplace_back(id, static_cast<int>(position));
  }
  // No field holds a negative position, so the first pass frees every position the second one takes.
  for (const auto& [id, position] : moves) s.execute(SessionEditorSql::kSetFieldOrder, {{"order", -id}, {"id", id}});
  for (const auto& [id, position] : moves) s.execute(SessionEditorSql::kSetFieldOrder, {{"order", position}, {"id", id}});
  s.commit();
}

SessionTemplate record_in_cabinet(sql::Session& s, std::int64_t cabinet_id, std::int64_t template_id) {
  auto t = SessionTemplate::find_in_cabinet(s, template_id, cabinet_id);
  if (!t) throw http::UserError(kRecordNotFound, 404);
  return *t;
}

SessionTemplate create_record(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, NewRecord values) {
  values.name = text::strip_blanks(values.name);
  if (values.name.empty()) throw http::UserError("Le nom est requis", 400);
  if (!s.query_one(SessionEditorSql::kTypeInCabinet, {{"id", values.session_type_id}, {"cabinet_id", cabinet_id}}))
    throw http::UserError("Type de séance non trouvé", 404);
  refuse_held_name(s, cabinet_id, values.session_type_id, values.name, 0, values.name);
  SessionTemplate t;
  t.cabinet_id = cabinet_id;
  t.user_id = user_id;
  t.session_type_id = values.session_type_id;
  t.name = values.name;
  t.content = std::move(values.content);
  t.is_default = values.is_default ? *values.is_default
                                   : !s.query_one(SessionEditorSql::kOtherTemplate,
                                                  {{"cabinet_id", cabinet_id}, {"type_id", values.session_type_id}});
  t = SessionTemplate::create(s, std::move(t));
  if (t.is_default) clear_other_defaults(s, t);
  s.commit();
  QN_LOG_INFO("Template de séance créé: {} (cabinet_id={})", t.name, cabinet_id);
  return t;
}

SessionTemplate update_record(sql::Session& s, std::int64_t cabinet_id, std::int64_t template_id, const RecordChange& change) {
  auto t = record_in_cabinet(s, cabinet_id, template_id);
  if (change.name) {
    const std::string name = text::strip_blanks(*change.name);
    if (!name.empty()) {
      refuse_held_name(s, cabinet_id, t.session_type_id, name, t.id, *change.name);
      t.name = name;
    }
  }
  if (change.content) t.content = *change.content;
  if (change.is_default) {
    if (*change.is_default) clear_other_defaults(s, t);
    t.is_default = *change.is_default;
  }
  t.updated_at = sql::utc_now();
  t.save(s);
  s.commit();
  QN_LOG_INFO("Template de séance modifié: {} (id={})", t.name, t.id);
  return t;
}

void delete_record(sql::Session& s, std::int64_t cabinet_id, std::int64_t template_id) {
  const auto t = record_in_cabinet(s, cabinet_id, template_id);
  s.execute(SessionEditorSql::kDeleteTemplate, {{"id", t.id}});
  // The oldest remaining template of the type takes the default flag.
  if (t.is_default)
    if (const auto next = s.query_one(SessionEditorSql::kOtherTemplate, {{"cabinet_id", cabinet_id}, {"type_id", t.session_type_id}}))
      s.execute(SessionEditorSql::kSetDefault, {{"yes", true}, {"id", next->get<std::int64_t>("id")}});
  s.commit();
  QN_LOG_INFO("Template de séance supprimé: {} (id={})", t.name, t.id);
}

ordered_json list_records(sql::Session& s, std::int64_t cabinet_id, std::optional<std::int64_t> session_type_id) {
  std::map<std::int64_t, std::pair<std::string, std::string>> types;  // id: name, technical name
  for (const auto& r : s.query(SessionEditorSql::kTypesOfCabinet, {{"cabinet_id", cabinet_id}}))
    types[r.get<std::int64_t>("id")] = {r.get<std::string>("name"), r.get<std::string>("technical_name")};
  ordered_json out = ordered_json::array();
  for (const auto& t : SessionTemplate::get_for_cabinet(s, cabinet_id, session_type_id)) {
    const auto it = types.find(t.session_type_id);
    out.push_back({{"id", t.id},
                   {"cabinet_id", t.cabinet_id},
                   {"user_id", t.user_id ? ordered_json(*t.user_id) : ordered_json(nullptr)},
                   {"session_type_id", t.session_type_id},
                   {"type_seance", it == types.end() ? "standard" : it->second.second},
                   {"session_type_name", it == types.end() ? ordered_json(nullptr) : ordered_json(it->second.first)},
                   {"name", t.name},
                   {"content", t.content},
                   {"is_default", t.is_default}});
  }
  return out;
}

}  // namespace qn::session_types::editor
