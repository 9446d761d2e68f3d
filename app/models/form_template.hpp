// Form templates: a form layout made of ordered tabs, each of ordered fields, and the value of one field
// for one record. Two kinds share these rows: the assessment templates (a practitioner's layout for one
// assessment type, values per assessment) and the session templates (a practice's layout for one session
// type, values per rehabilitation session). A TemplateKind names all that differs between them: the
// tables, whose templates they are, the record the values belong to, the field kinds, the shape of the
// JSON objects, the refusal texts and the audit actions. The template rows themselves differ in their
// columns and stay in app/models/bilan_template.hpp and app/models/session_template.hpp.
//
// A template owns its tabs, a tab its fields, a field its values; the database deletes them along. Tabs,
// fields and values carry no practice column: they are found within a practice by joining to their
// template (find_in_cabinet).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/form_template_fwd.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct TemplateKind {
  // Whose template it is: a practitioner's within a practice (only its owner changes it), or the
  // practice's (any user of the practice with the right changes it).
  enum class Owner { practitioner, practice };

  const char* templates_table;
  const char* tabs_table;
  const char* fields_table;
  const char* values_table;
  const char* record_table;   // the record a value belongs to
  const char* record_column;  // its column in the values table
  Owner owner;
  // The kinds of field, in the editor's order; stored as given, nothing refuses another kind.
  std::array<std::string_view, 11> field_types;

  // Model names and the keys of the tables.
  const char* tab_model;
  const char* field_model;
  const char* value_model;
  const char* tab_order_key;
  const char* tab_name_key;
  const char* field_order_key;
  const char* field_name_key;
  const char* value_key;
  const char* value_key_merge;  // installations from before the key: the row kept (empty: none)
  const char* value_index;

  // The JSON objects: a tab lists its enabled fields only, or all of them; tabs and fields carry their
  // time stamps or not. A field's or value's save() stamps updated_at, or leaves it to the caller.
  bool tab_lists_enabled_fields_only;
  bool dated_objects;
  bool save_stamps_updated_at;

  // The editor's refusals.
  const char* template_missing;      // "Template non trouvé ou permission refusée"
  const char* tab_missing;           // "Onglet non trouvé ou permission refusée"
  const char* field_missing;         // "Champ non trouvé ou permission refusée"
  const char* field_update_missing;  // "Champ non trouvé ou accès refusé" (404)
  const char* not_owner;             // a colleague's template (practitioner templates only)

  // The audit rows of the structure save and of the reset.
  const char* audit_resource;
  const char* audit_update;
  const char* audit_reset;
};

extern const TemplateKind kAssessmentTemplates;
extern const TemplateKind kSessionTemplates;

template <const TemplateKind& K>
struct TemplateField {
  static constexpr const TemplateKind& kind = K;
  static const char* const kModelName;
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

  static const sql::Model<TemplateField>& fields();
  // Inserts the field (time stamps now when empty) and answers it with its id; does not commit.
  static TemplateField create(sql::Session& s, TemplateField f);
  // Writes every column back (updated_at now when the kind stamps it); does not commit.
  void save(sql::Session& s);
  // The field of a template of that practice, or nothing.
  static std::optional<TemplateField> find_in_cabinet(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);

  // The entry of `properties`, or `fallback` when there is none.
  nlohmann::ordered_json get_property(std::string_view name, const nlohmann::ordered_json& fallback = nullptr) const;
  // Sets the entry in memory (an empty object first when there are none); save() stores it.
  void set_property(std::string_view name, nlohmann::ordered_json value);
  // The parent named by `parent_technical_name`, or empty text.
  std::string parent_technical_name() const;

  // id, tab_id, field_type, label (without legacy pictograms), icon, technical_name, properties (with
  // the safe icon class), order, width, enabled, is_system, and created_at, updated_at when the kind
  // dates its objects.
  nlohmann::ordered_json to_dict() const;
};

// A field with the fields nested under it (children in the tab's order).
template <const TemplateKind& K>
struct NestedTemplateField {
  TemplateField<K> field;
  std::vector<NestedTemplateField> children;
};

template <const TemplateKind& K>
struct TemplateTab {
  static constexpr const TemplateKind& kind = K;
  static const char* const kModelName;
  std::int64_t id = 0;
  std::int64_t template_id = 0;
  std::string name;
  std::string technical_name;
  int order = 0;
  bool is_system = false;
  bool enabled = true;
  std::optional<sql::Timestamp> created_at;

  static const sql::Model<TemplateTab>& fields();
  static TemplateTab create(sql::Session& s, TemplateTab t);
  void save(sql::Session& s) const;
  // The tab of a template of that practice, or nothing.
  static std::optional<TemplateTab> find_in_cabinet(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);
  // The tabs of a template, enabled or not, by ascending order.
  static std::vector<TemplateTab> of_template(sql::Session& s, std::int64_t template_id);

  // Every field of the tab, enabled or not, by ascending order.
  std::vector<TemplateField<K>> template_fields(sql::Session& s) const;
  // The enabled fields as a tree: a field whose parent names another enabled field of the tab goes under
  // it, every other is a root. Fields caught in a cycle (or naming themselves) sit under no root.
  std::vector<NestedTemplateField<K>> nested_fields(sql::Session& s) const;
  // The same over fields already read (any order).
  static std::vector<NestedTemplateField<K>> nest(std::vector<TemplateField<K>> tab_fields);

  // id, template_id, name, technical_name, order, is_system, enabled, (created_at when the kind dates its
  // objects,) fields: by order, every field or the enabled ones as the kind lists them.
  nlohmann::ordered_json to_dict(const std::vector<TemplateField<K>>& tab_fields) const;
  nlohmann::ordered_json to_dict(sql::Session& s) const;
  // The tab objects of a whole template, by order, in two queries.
  static nlohmann::ordered_json tabs_json(sql::Session& s, std::int64_t template_id);
  // The fields of a whole template by tab, each tab's by ascending order, in one statement: every field,
  // or the enabled ones where the kind lists no other.
  static std::unordered_map<std::int64_t, std::vector<TemplateField<K>>> fields_by_tab(sql::Session& s,
                                                                                        std::int64_t template_id);
};

template <const TemplateKind& K>
struct FieldValue {
  static constexpr const TemplateKind& kind = K;
  static const char* const kModelName;
  std::int64_t id = 0;
  std::int64_t record_id = 0;  // the assessment or the session (the kind's record column)
  std::int64_t field_id = 0;
  std::optional<std::string> value_text;
  nlohmann::ordered_json value_json;  // null: none
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<FieldValue>& fields();
  static FieldValue create(sql::Session& s, FieldValue v);
  void save(sql::Session& s);

  // value_json when set (an empty list too), else value_text, else null.
  nlohmann::ordered_json get_value() const;
  // A list or an object to value_json; anything else to value_text in its text form (3 as "3", true as
  // "True", 3.0 as "3.0"), null as nothing. In memory: save() or create() stores it.
  void set_value(const nlohmann::ordered_json& value);

  // id, the record column, field_id, value, created_at, updated_at.
  nlohmann::ordered_json to_dict() const;

  // Field id to value of every value row of the record.
  static std::map<std::int64_t, nlohmann::ordered_json> values_of(sql::Session& s, std::int64_t record_id);
  // Alias for the sessions' readers.
  static std::map<std::int64_t, nlohmann::ordered_json> values_of_seance(sql::Session& s, std::int64_t seance_id) {
    return values_of(s, seance_id);
  }
};

// The text form of a scalar as the values store it: texts unchanged, true as "True", false as
// "False", whole numbers plainly, other numbers as the shortest decimal that reads back ("3.0", "2.5",
// "1e+20"); null as empty text, lists and objects as their JSON.
std::string value_text_form(const nlohmann::ordered_json& value);

// The tabs, fields and values tables of a kind (its templates table comes from its own model).
std::vector<sql::Table> form_template_tables(const TemplateKind& kind);

extern template struct TemplateField<kAssessmentTemplates>;
extern template struct TemplateField<kSessionTemplates>;
extern template struct TemplateTab<kAssessmentTemplates>;
extern template struct TemplateTab<kSessionTemplates>;
extern template struct FieldValue<kAssessmentTemplates>;
extern template struct FieldValue<kSessionTemplates>;

}  // namespace qn::models
