// Session templates: a practice's form layout for one session type (session_templates). Its tabs,
// fields and the values of one rehabilitation session are the form-template rows of the kind
// kSessionTemplates (app/models/form_template.hpp): SessionTemplateTab, SessionTemplateField,
// SessionFieldValue. A type owns its templates; the database deletes them along.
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

#include "app/models/form_template.hpp"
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
inline const std::array<std::string_view, 11>& kSessionFieldTypes = kSessionTemplates.field_types;

inline constexpr const char* kDefaultSessionTemplateName = "Template par défaut";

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

std::vector<sql::Table> session_template_tables();  // session_templates, its tabs, fields and field values

}  // namespace qn::models
