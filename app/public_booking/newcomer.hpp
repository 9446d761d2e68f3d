// What a newcomer types on the booking page: the checks his data must pass (the rules of the patient's
// self-completion form), the patient record made of them, and what the booking record keeps of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::models {
struct Patient;
}

namespace qn::public_booking {

// The French message of the first failing check, in the order of the fields, or nothing when the data
// pass. `today` is the local day a birth date must not pass.
std::optional<std::string> newcomer_refusal(const nlohmann::ordered_json& patient_data, sql::Timestamp today);

// The patient record of checked data: names trimmed, the surname and the town in capitals, the first
// name in title case, the other texts trimmed (an empty one absent), the sensitive fields in the clear
// without their practice-key companions, as the self-completion form writes them.
models::Patient newcomer_patient(const nlohmann::ordered_json& patient_data, std::int64_t cabinet_id,
                                 std::int64_t created_by);

// The appointment's reason: the data's `motif_consultation` when it holds something, else "Consultation".
std::string newcomer_motif(const nlohmann::ordered_json& patient_data);

// What the booking record keeps of the data: the keys the booking page posts, as received, without the
// medical history, allergies, treatments and social-security number, which go to the patient record only.
nlohmann::ordered_json kept_patient_data(const nlohmann::ordered_json& patient_data);

// A text member, trimmed; absent, null or not a text reads as "".
std::string newcomer_text(const nlohmann::ordered_json& patient_data, const char* key);

}  // namespace qn::public_booking
