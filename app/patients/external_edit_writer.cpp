/*
 * Saves a patient's own edits in a fixed order: the record's columns, the mark on the link, then
 * the audit row, which must stay last because writing it commits.
 */
#include "app/patients/external_edit_writer.hpp"

#include <algorithm>

#include "app/models/patient.hpp"
#include "app/models/portail_patient.hpp"
#include "app/services/audit_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::patients {

void record_external_update(sql::Session& s, const models::Patient& changed, const std::vector<std::string>& written,
                            models::PatientExternalToken& token, const services::audit::RequestContext& ctx,
                            const std::string& shown_token, sql::Timestamp now) {
  // update_params covers the whole record. Keeping only the names in `written` leaves the other
  // columns as the database has them, even if they changed since the record was loaded.
  sql::Params params;
  for (auto& [name, value] : models::Patient::fields().update_params(changed))
    if (std::find(written.begin(), written.end(), name) != written.end()) params.emplace_back(name, std::move(value));
  s.update("patients", changed.id, params);
  // A missing address or agent is passed on as empty text.
  token.mark_as_used(s, ctx.ip_address.value_or(""), ctx.user_agent.value_or(""), now);
  services::audit::log_action(s, std::nullopt, "external_patient_update",
                              {.resource_type = "patient",
                               .resource_id = changed.id,
                               .details = "Mise à jour externe des informations du patient " +
                                          changed.get_full_name() + " via token " + shown_token},
                              ctx);
}

}  // namespace qn::patients
