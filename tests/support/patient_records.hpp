// Records of a practice for tests that need a patient and what points to it: one call each, inserted
// through the models, not committed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qn::sql {
class Session;
}

namespace qn::test {

std::int64_t make_cabinet(sql::Session& s, const std::string& nom);
// An active patient born on 1980-01-01, sex "F", unless told otherwise.
std::int64_t make_patient(sql::Session& s, std::int64_t cabinet_id, std::int64_t created_by, const std::string& nom,
                          const std::string& prenom = "Paul", std::optional<std::string> nir = {}, bool active = true);
std::int64_t make_bilan(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t user_id);
std::int64_t make_seance_reeducation(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id,
                                     std::int64_t user_id);
// A billing session at 25.00 of a new act type, produced by the assessment or rehabilitation session given.
std::int64_t make_billing_session(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id,
                                  std::int64_t user_id, std::optional<std::int64_t> bilan_id = {},
                                  std::optional<std::int64_t> seance_reeducation_id = {});
std::int64_t make_task(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t user_id);
std::int64_t make_email_log(sql::Session& s, std::int64_t cabinet_id, std::optional<std::int64_t> patient_id,
                            std::int64_t user_id, std::optional<std::int64_t> bilan_id = {});

// One of the records that hold a patient without removal rule, by the table's name: "seances",
// "seances_reeducation", "documents", "patient_files", "rendezvous", "dossiers_orthoptie",
// "patient_accounts", "patient_external_tokens", "patient_otp_verifications"; or
// "public_booking_requests" (whose patient is emptied instead).
void make_patient_record(sql::Session& s, const std::string& table, std::int64_t cabinet_id, std::int64_t patient_id,
                         std::int64_t user_id);

}  // namespace qn::test
