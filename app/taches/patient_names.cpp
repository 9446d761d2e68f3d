/*
 * Decides, row by row, whether a linked patient is named: `patient_names` turns the viewer's
 * sharing filter into an SQL condition, `columns` selects its result beside the patient's id, and
 * `shown` reads both back. The same prefix must go to `columns` and `shown`, and `params` must be
 * bound with the statement.
 */
#include "app/taches/patient_names.hpp"

#include "app/models/patient.hpp"
#include "app/services/data_sharing_service.hpp"
#include "framework/sql/database.hpp"

namespace qn::taches {

std::string PatientNames::columns(const std::string& prefix) const {
  return ", p.id AS " + prefix + "pid, CASE WHEN (" + rule + ") THEN 1 ELSE 0 END AS " + prefix + "shown";
}

std::optional<std::string> PatientNames::shown(const sql::Row& r, const std::string& prefix, std::string name) const {
  // A null id means the join found no patient, which must be told apart from a patient who is
  // hidden.
  if (!r.opt<std::int64_t>(prefix + "pid")) return std::nullopt;
  if (r.opt<std::int64_t>(prefix + "shown").value_or(0) == 1) return name;
  return std::string(kRestrictedPatient);
}

PatientNames patient_names(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer) {
  auto filter = services::data_sharing::apply_practitioner_filter(s, cache, viewer, models::Patient::kModelName,
                                                                   "patients", "p", "shown_owner");
  PatientNames out;
  out.rule = std::move(filter.condition);
  out.params = std::move(filter.params);
  return out;
}

}  // namespace qn::taches
