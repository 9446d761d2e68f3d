// The one rule by which every view of the task board (the board's cards, the task lists and objects of
// its JSON interface, the search, the CSV export) names a task's patient: by name when the viewer may
// open that patient under the sharing rule of the patient pages, else only as a linked patient.
#pragma once

#include <optional>
#include <string>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class RedisService;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::taches {

// What a task linked to a patient the viewer may not open shows in place of the name.
inline constexpr const char* kRestrictedPatient = "Patient lié (accès restreint)";

// The viewer's rule as one column of a statement that joins the task's patient as `p`.
struct PatientNames {
  std::string rule;    // the condition over `p`
  sql::Params params;  // its parameters (named "shown_owner…"), to add to the statement's own

  // ", p.id AS {prefix}pid, CASE WHEN (rule) THEN 1 ELSE 0 END AS {prefix}shown": to add to a select list.
  std::string columns(const std::string& prefix) const;
  // The name a row shows: `name` (the joined patient's, as the view writes it) when the rule opens the
  // patient, kRestrictedPatient when it does not, nothing when the task has no patient.
  std::optional<std::string> shown(const sql::Row& r, const std::string& prefix, std::string name) const;
};

// The rule of `viewer` (the sharing grants of the kind "patients", read once per call).
PatientNames patient_names(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer);

}  // namespace qn::taches
