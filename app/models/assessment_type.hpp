// AssessmentType: a kind of assessment that one practice offers (table assessment_types), with its
// display name, technical name, icon, colour, the AI report's instructions and its tied act type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct Cabinet;

struct AssessmentType {
  static constexpr const char* kModelName = "AssessmentType";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string name;
  std::string technical_name;
  std::optional<std::string> description;
  std::optional<std::string> icon = "fas fa-clipboard";
  std::optional<std::string> color = "blue";
  std::optional<std::string> ai_prompt;
  std::optional<std::int64_t> acte_type_id;
  std::optional<std::int64_t> created_by;  // none for the default types
  int order = 0;
  bool is_active = true;
  std::optional<sql::Timestamp> created_at;

  static const sql::Model<AssessmentType>& fields();
  static AssessmentType from_row(const sql::Row& r);
  // Inserts the type (created now when empty) and answers it with its id; does not commit.
  static AssessmentType create(sql::Session& s, AssessmentType t);

  // id, cabinet_id, name, technical_name, description, icon (as icon-font classes), color, ai_prompt,
  // order, created_at.
  nlohmann::ordered_json to_dict() const;
  // Its instructions, else a generic request naming the kind in lower case.
  std::string get_ai_prompt() const;

  // The default types of a specialty ("" counts as "orthoptiste"), in their order, for no practice yet.
  static std::vector<AssessmentType> defaults_for_specialty(const std::string& specialty_type);
  // Adds the default types of the practice's specialty (the three orthoptic ones, or "Bilan Standard")
  // to the open unit of work without committing; answers how many.
  static int create_defaults_for_cabinet(sql::Session& s, const Cabinet& cabinet);
  // The practice's active types, by `order` then id (by id alone without order_by_order).
  static std::vector<AssessmentType> get_for_cabinet(sql::Session& s, std::int64_t cabinet_id,
                                                     bool order_by_order = true);
  // The practice's type of that technical name, active or not.
  static std::optional<AssessmentType> get_by_technical_name(sql::Session& s, std::int64_t cabinet_id,
                                                             const std::string& technical_name);
};

}  // namespace qn::models
