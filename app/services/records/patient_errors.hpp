// The patient service's errors. Their French message is shown to users unchanged; a database's own
// text never goes into one (it is logged).
#pragma once

#include <string>

#include "framework/http/user_error.hpp"

namespace qn::services {

struct PatientServiceError : http::UserError {
  explicit PatientServiceError(std::string text, int status = 400) : http::UserError(std::move(text), status) {}
};
// The patient is not in the given practice.
struct PatientNotFoundError : PatientServiceError {
  explicit PatientNotFoundError(std::string text) : PatientServiceError(std::move(text), 404) {}
};
// Another patient of the practice holds the same social-security number.
struct PatientDuplicateError : PatientServiceError {
  explicit PatientDuplicateError(std::string text) : PatientServiceError(std::move(text), 409) {}
};
// The patient belongs to another practice.
struct PatientPermissionError : PatientServiceError {
  explicit PatientPermissionError(std::string text) : PatientServiceError(std::move(text), 403) {}
};

inline constexpr const char* kKeyUnavailable = "Clé de chiffrement indisponible. Reconnectez-vous.";

}  // namespace qn::services
