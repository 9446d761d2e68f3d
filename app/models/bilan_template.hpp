// Assessment templates: a practitioner's form layout for one assessment type of the practice
// (bilan_templates). Its tabs, fields and the values of one assessment are the form-template rows of
// the kind kAssessmentTemplates (app/models/form_template.hpp): BilanTemplateTab, BilanTemplateField,
// BilanFieldValue.
#pragma once

#include <array>
#include <cstdint>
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

// The kinds of field, in the editor's order. Stored as given: nothing refuses another kind.
inline const std::array<std::string_view, 11>& kFieldTypes = kAssessmentTemplates.field_types;

inline constexpr const char* kDefaultTemplateName = "Template par défaut";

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
  // The same with its tab objects already made (BilanTemplateTab::to_dict over fields read before).
  nlohmann::ordered_json to_dict(sql::Session& s, nlohmann::ordered_json tabs) const;
};

std::vector<sql::Table> bilan_template_tables();  // bilan_templates, its tabs, fields and field values

}  // namespace qn::models
