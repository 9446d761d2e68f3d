// The role names as `roles.name` stores them, and the groups of roles the rules speak of.
#pragma once

#include <string_view>

namespace qn::models::roles {

inline constexpr const char* kAdmin = "Admin";
inline constexpr const char* kPraticien = "Praticien";
inline constexpr const char* kOrthoptiste = "Orthoptiste";
inline constexpr const char* kSecretaire = "Secrétaire";
inline constexpr const char* kPatient = "Patient";
inline constexpr const char* kSuperAdmin = "SuperAdmin";

// The practice's practitioners: they see colleagues for sharing and count as its administrators.
inline bool is_practitioner(std::string_view role) {
  return role == kAdmin || role == kPraticien || role == kOrthoptiste;
}

}  // namespace qn::models::roles
