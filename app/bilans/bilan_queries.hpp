// The reads the assessment pages make beyond the service's lists: a patient's assessments, the practice
// of one, the stored values and template tree the record page shows, and the acts of the form's script.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct AssessmentType;
struct ActeType;
}

namespace qn::bilans::queries {

// The patient's assessments in the practice, newest first; `authors` set: only theirs (none when empty).
std::vector<models::Bilan> patient_bilans(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id,
                                          const std::vector<std::int64_t>* authors);

// The practice of an assessment, or nothing when it has none or does not exist.
std::optional<std::int64_t> bilan_cabinet(sql::Session& s, std::int64_t bilan_id);

// The stored values of an assessment's template fields, by field id.
std::unordered_map<std::int64_t, nlohmann::ordered_json> field_values(sql::Session& s, std::int64_t bilan_id);

// The enabled tabs of a template in order, each with its enabled fields.
struct TemplateTree {
  std::vector<models::BilanTemplateTab> tabs;
  std::map<std::int64_t, std::vector<models::BilanTemplateField>> fields;
};
TemplateTree enabled_tree(sql::Session& s, const models::BilanTemplate& t);

// A type of the practice by its id.
std::optional<models::AssessmentType> assessment_type(sql::Session& s, std::int64_t cabinet_id, std::int64_t id);

// The first active act of the practice matching `where` (a condition on acte_types with its parameters).
std::optional<models::ActeType> active_act(sql::Session& s, std::int64_t cabinet_id, const char* where,
                                           sql::Params params);

}  // namespace qn::bilans::queries
