// Who manages which accounts of a practice: the rules the user pages, the global search and the back
// office share.
#pragma once

#include <string_view>

#include "app/models/roles.hpp"
#include "app/models/user.hpp"

namespace qn::models {

// Manages the accounts of others (their role, active flag and password, their deletion): the practice's
// Admin and the super-administrator. Anyone else keeps to their own account: a practitioner who could set
// a colleague's or a secretary's password could sign in as them and read what they are granted.
inline bool manages_accounts(const User& user) { return user.is_practice_admin() || user.is_super_admin(); }

// Where a role stands for the accounts a user may create: Admin above the practitioners, above the
// secretaries, above the patients; a name the practices never give (SuperAdmin) above them all.
inline int role_rank(std::string_view role) {
  if (role == roles::kAdmin) return 3;
  if (role == roles::kPraticien || role == roles::kOrthoptiste) return 2;
  if (role == roles::kSecretaire) return 1;
  if (role == roles::kPatient) return 0;
  return 4;
}

}  // namespace qn::models
