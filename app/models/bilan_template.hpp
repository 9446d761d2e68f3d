// Assessment templates: a practitioner's form layout for one assessment type of the practice
// (bilan_templates), its ordered tabs (bilan_template_tabs), their ordered fields
// (bilan_template_fields) and the value of one field for one assessment (bilan_field_values).
// A template owns its tabs, a tab its fields, a field its values; the database deletes them along.
#pragma once

#include <array>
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

// The kinds of field, in the editor's order. Stored as given: nothing refuses another kind.
inline constexpr std::array<std::string_view, 11> kFieldTypes = {
    "section", "text", "textarea", "number", "select", "multiselect", "checkbox", "checkboxgroup", "radio", "toggle",
    "image"};

inline constexpr const char* kDefaultTemplateName = "Template par défaut";

struct BilanTemplateField {
  static constexpr const char* kModelName = "BilanTemplateField";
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

  static const sql::Model<BilanTemplateField>& fields();
  // Inserts the field (time stamps now when empty) and answers it with its id; does not commit.
  static BilanTemplateField create(sql::Session& s, BilanTemplateField f);
  // Writes every column back; does not commit.
  void save(sql::Session& s) const;

  // The entry of `properties`, or `fallback` when there is none.
  nlohmann::ordered_json get_property(std::string_view name, const nlohmann::ordered_json& fallback = nullptr) const;
  // Sets the entry in memory (an empty object first when there are none); save() stores it.
  void set_property(std::string_view name, nlohmann::ordered_json value);
  // The parent named by `parent_technical_name`, or empty text.
  std::string parent_technical_name() const;

  // id, tab_id, field_type, label (without legacy pictograms), icon, technical_name, properties (with
  // the safe icon class), order, width, enabled, is_system.
  nlohmann::ordered_json to_dict() const;
};

// A field with the fields nested under it (children in the tab's order).
struct NestedField {
  BilanTemplateField field;
  std::vector<NestedField> children;
};

struct BilanTemplateTab {
  static constexpr const char* kModelName = "BilanTemplateTab";
  std::int64_t id = 0;
  std::int64_t template_id = 0;
  std::string name;
  std::string technical_name;
  int order = 0;
  bool is_system = false;
  bool enabled = true;
  std::optional<sql::Timestamp> created_at;

  static const sql::Model<BilanTemplateTab>& fields();
  static BilanTemplateTab create(sql::Session& s, BilanTemplateTab t);
  void save(sql::Session& s) const;

  // Every field of the tab, enabled or not, by ascending order.
  std::vector<BilanTemplateField> template_fields(sql::Session& s) const;
  // The enabled fields as a tree: a field whose parent names another enabled field of the tab goes under
  // it, every other is a root. Fields caught in a cycle (or naming themselves) sit under no root.
  std::vector<NestedField> nested_fields(sql::Session& s) const;
  // The same over fields already read (any order).
  static std::vector<NestedField> nest(std::vector<BilanTemplateField> tab_fields);

  // id, template_id, name, technical_name, order, is_system, enabled, fields (every field by order).
  nlohmann::ordered_json to_dict(const std::vector<BilanTemplateField>& tab_fields) const;
  nlohmann::ordered_json to_dict(sql::Session& s) const;
};

struct BilanTemplate {
  static constexpr const char* kModelName = "BilanTemplate";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t user_id = 0;
  std::optional<std::int64_t> assessment_type_id;
  std::optional<std::string> type_bilan_legacy;
  std::string name = kDefaultTemplateName;
  int version = 1;
  bool is_default = true;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<BilanTemplate>& fields();
  static BilanTemplate create(sql::Session& s, BilanTemplate t);
  void save(sql::Session& s) const;  // updated_at as it stands
  static std::optional<BilanTemplate> find(sql::Session& s, std::int64_t id);
  static std::optional<BilanTemplate> find_in_cabinet(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);

  // The linked type's technical name, else type_bilan_legacy when not empty, else "orthoptique".
  std::string type_bilan(sql::Session& s) const;
  // Links the practice's type of that technical name (active or not) when there is one; else keeps the
  // name in type_bilan_legacy. cabinet_id must be set first. An empty name changes nothing.
  void set_type_bilan(sql::Session& s, const std::string& technical_name);

  // The tabs, enabled or not, by ascending order.
  std::vector<BilanTemplateTab> tabs(sql::Session& s) const;

  // id, cabinet_id, user_id, type_bilan, name, version, is_default, created_at, updated_at, tabs. Two
  // queries for the whole tree.
  nlohmann::ordered_json to_dict(sql::Session& s) const;
};

struct BilanFieldValue {
  static constexpr const char* kModelName = "BilanFieldValue";
  std::int64_t id = 0;
  std::int64_t bilan_id = 0;
  std::int64_t field_id = 0;
  std::optional<std::string> value_text;
  nlohmann::ordered_json value_json;  // null: none
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<BilanFieldValue>& fields();
  static BilanFieldValue create(sql::Session& s, BilanFieldValue v);
  void save(sql::Session& s) const;

  // value_json when set (an empty list too), else value_text, else null.
  nlohmann::ordered_json get_value() const;
  // A list or an object to value_json; anything else to value_text in its text form (3 as "3", true as
  // "True", 3.0 as "3.0"), null as nothing. In memory: save() or create() stores it.
  void set_value(const nlohmann::ordered_json& value);

  // id, bilan_id, field_id, value, created_at, updated_at.
  nlohmann::ordered_json to_dict() const;
};

// The text form of a scalar as the values store it: texts unchanged, true as "True", false as
// "False", whole numbers plainly, other numbers as the shortest decimal that reads back ("3.0", "2.5",
// "1e+20"); null as empty text, lists and objects as their JSON.
std::string value_text_form(const nlohmann::ordered_json& value);

std::vector<sql::Table> bilan_template_tables();  // bilan_templates, its tabs, fields and field values

}  // namespace qn::models
