/*
 * Inserts and commits a fresh link token for a patient, unless patient_accounts already holds a
 * row for him.
 */
#include "app/patients/account_link.hpp"

#include <chrono>

#include "app/models/patient.hpp"
#include "app/models/portail_patient.hpp"
#include "framework/sql/database.hpp"

namespace qn::patients {

std::optional<std::string> issue_account_link(sql::Session& s, const models::Patient& patient, int days,
                                              sql::Timestamp now) {
  if (s.scalar("SELECT 1 FROM patient_accounts WHERE patient_id = :p", {{"p", patient.id}})) return std::nullopt;
  models::PatientExternalToken token;
  token.patient_id = patient.id;
  token.cabinet_id = patient.cabinet_id;
  token.date_creation = std::chrono::floor<std::chrono::seconds>(now);
  // Derived from the creation time already cut to whole seconds, so the two dates lie exactly
  // `days` times 24 hours apart.
  token.date_expiration = token.date_creation + std::chrono::days{days};
  token = models::PatientExternalToken::create(s, token);
  s.commit();
  return token.token;
}

}  // namespace qn::patients
