// Session templates: a practice's form layout for one session type (session_templates), its ordered
// tabs (session_template_tabs), their ordered fields (session_template_fields) and the value of one
// field for one rehabilitation session (session_field_values). A type owns its templates, a template
// its tabs, a tab its fields, a field and a session their values; the database deletes them along.
//
// Tabs, fields and values carry no practice column: they are found within a practice by joining to
// their template (find_in_cabinet), never by the practice record guard, which reads a practice column.
#pragma once

#include <array>
#include <cstdint>
#include <map>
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

// The kinds of field, in the editor's order: the assessment templates' list with "slider" for "image".
// Stored as given: nothing refuses another kind.
inline constexpr std::array<std::string_view, 11> kSessionFieldTypes = {
    "section", "text", "textarea", "number", "select", "multiselect", "checkbox", "checkboxgroup", "radio", "toggle",
    "slider"};

inline constexpr const char* kDefaultSessionTemplateName = "Template par défaut";

struct SessionTemplateField {
  static constexpr const char* kModelName = "SessionTemplateField";
  std::int64_t id = 0;
  std::int64_t tab_id = 0;
  std::string field_type;
  std::string label;
  std::string technical_name;
  nlohmann::ordered_json properties;  // null: none
  int order = 0;
  std::string width = "full";
  bool enabled = true;
  bool is_system = false;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<SessionTemplateField>& fields();
  // Inserts the field (time stamps now when empty) and answers it with its id; does not commit.
  static SessionTemplateField create(sql::Session& s, SessionTemplateField f);
  // Writes every column back with updated_at now; does not commit.
  void save(sql::Session& s);
  // The field of a template of that practice, or nothing.
  static std::optional<SessionTemplateField> find_in_cabinet(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);

  // The entry of `properties`, or `fallback` when there is none.
  nlohmann::ordered_json get_property(std::string_view name, const nlohmann::ordered_json& fallback = nullptr) const;
  // Sets the entry in memory (an empty object first when there are none); save() stores it.
  void set_property(std::string_view name, nlohmann::ordered_json value);
  // The parent named by `parent_technical_name`, or empty text.
  std::string parent_technical_name() const;

  // id, tab_id, field_type, label (without legacy pictograms), icon, technical_name, properties (with
  // the safe icon class), order, width, enabled, is_system, created_at, updated_at.
  nlohmann::ordered_json to_dict() const;
};

// A field with the fields nested under it (children in the tab's order).
struct SessionNestedField {
  SessionTemplateField field;
  std::vector<SessionNestedField> children;
};

struct SessionTemplateTab {
  static constexpr const char* kModelName = "SessionTemplateTab";
  std::int64_t id = 0;
  std::int64_t template_id = 0;
  std::string name;
  std::string technical_name;
  int order = 0;
  bool is_system = false;
  bool enabled = true;
  std::optional<sql::Timestamp> created_at;

  static const sql::Model<SessionTemplateTab>& fields();
  static SessionTemplateTab create(sql::Session& s, SessionTemplateTab t);
  void save(sql::Session& s) const;
  // The tab of a template of that practice, or nothing.
  static std::optional<SessionTemplateTab> find_in_cabinet(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);

  // Every field of the tab, enabled or not, by ascending order.
  std::vector<SessionTemplateField> template_fields(sql::Session& s) const;
  // The enabled fields as a tree: a field whose parent names another enabled field of the tab goes under
  // it, every other is a root. Fields caught in a cycle (or naming themselves) sit under no root.
  std::vector<SessionNestedField> nested_fields(sql::Session& s) const;
  // The same over fields already read (any order).
  static std::vector<SessionNestedField> nest(std::vector<SessionTemplateField> tab_fields);

  // id, template_id, name, technical_name, order, is_system, enabled, created_at, fields (the enabled
  // fields only, by order).
  nlohmann::ordered_json to_dict(const std::vector<SessionTemplateField>& tab_fields) const;
  nlohmann::ordered_json to_dict(sql::Session& s) const;
};

struct SessionTemplate {
  static constexpr const char* kModelName = "SessionTemplate";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::optional<std::int64_t> user_id;  // who made it; not an owner
  std::int64_t session_type_id = 0;
  std::string name = kDefaultSessionTemplateName;
  nlohmann::ordered_json content = nlohmann::ordered_json::object();
  bool is_default = false;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<SessionTemplate>& fields();
  // Inserts the template (time stamps now when empty) and answers it with its id; does not commit.
  static SessionTemplate create(sql::Session& s, SessionTemplate t);
  void save(sql::Session& s) const;  // updated_at as it stands
  static std::optional<SessionTemplate> find(sql::Session& s, std::int64_t id);
  static std::optional<SessionTemplate> find_in_cabinet(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);
  // The practice's templates (of that type when one is given), by name.
  static std::vector<SessionTemplate> get_for_cabinet(sql::Session& s, std::int64_t cabinet_id,
                                                      std::optional<std::int64_t> session_type_id = std::nullopt);
  // The practice's default template of that type (the first found), or nothing.
  static std::optional<SessionTemplate> get_default_for_type(sql::Session& s, std::int64_t cabinet_id,
                                                             std::int64_t session_type_id);

  // The technical name of the template's type; "standard" when the type cannot be found.
  std::string type_seance(sql::Session& s) const;

  // The member of `content`, or `fallback` when there is none.
  nlohmann::ordered_json get_content_field(std::string_view key, const nlohmann::ordered_json& fallback = "") const;
  // Sets the member in memory (an empty object first when there is none); save() stores it.
  void set_content_field(std::string_view key, nlohmann::ordered_json value);

  // The tabs, enabled or not, by ascending order.
  std::vector<SessionTemplateTab> tabs(sql::Session& s) const;

  // id, cabinet_id, user_id, session_type_id, type_seance, session_type_name, name, content, tabs (every
  // tab by order, each with its enabled fields), is_default, created_at, updated_at. Three queries for the
  // whole tree.
  nlohmann::ordered_json to_dict(sql::Session& s) const;
};

struct SessionFieldValue {
  static constexpr const char* kModelName = "SessionFieldValue";
  std::int64_t id = 0;
  std::int64_t seance_id = 0;
  std::int64_t field_id = 0;
  std::optional<std::string> value_text;
  nlohmann::ordered_json value_json;  // null: none
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<SessionFieldValue>& fields();
  static SessionFieldValue create(sql::Session& s, SessionFieldValue v);
  void save(sql::Session& s);  // updated_at now

  // value_json when set (an empty list too), else value_text, else null.
  nlohmann::ordered_json get_value() const;
  // A list or an object to value_json; anything else to value_text in its text form (7 as "7"), null as
  // nothing. In memory: save() or create() stores it.
  void set_value(const nlohmann::ordered_json& value);

  // id, seance_id, field_id, value, created_at, updated_at.
  nlohmann::ordered_json to_dict() const;

  // Field id to value of every value row of the session.
  static std::map<std::int64_t, nlohmann::ordered_json> values_of_seance(sql::Session& s, std::int64_t seance_id);
};

std::vector<sql::Table> session_template_tables();  // session_templates, its tabs, fields and field values

}  // namespace qn::models
