// The document service's reads of issued documents (prescriptions and certificates) for other pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/document.hpp"

namespace qn::sql {
class Session;
}

namespace qn::services::documents {

// The patient's documents in the practice, newest document date first (then newest first), optionally
// of one type ("ordonnance", "attestation").
std::vector<models::Document> list_by_patient(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id,
                                              const std::optional<std::string>& type_document = std::nullopt);

}  // namespace qn::services::documents
