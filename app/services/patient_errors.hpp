// The patient service's errors. Their French message is shown to users unchanged; a database's own
// text never goes into one (it is logged).
#pragma once

#include <stdexcept>
#include <string>

namespace qn::services {

struct PatientServiceError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The patient is not in the given practice.
struct PatientNotFoundError : PatientServiceError {
  using PatientServiceError::PatientServiceError;
};
// Another patient of the practice holds the same social-security number.
struct PatientDuplicateError : PatientServiceError {
  using PatientServiceError::PatientServiceError;
};
// The patient belongs to another practice.
struct PatientPermissionError : PatientServiceError {
  using PatientServiceError::PatientServiceError;
};

inline constexpr const char* kKeyUnavailable = "Clé de chiffrement indisponible. Reconnectez-vous.";

}  // namespace qn::services
