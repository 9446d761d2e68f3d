// Which roles hold appointments: the planning's practitioners, the only accounts patients can book,
// online included. Admin runs the practice without a diary of its own.
#pragma once

#include <string_view>

#include "app/models/roles.hpp"

namespace qn::models::roles {

inline bool holds_appointments(std::string_view role) { return role == kPraticien || role == kOrthoptiste; }

}  // namespace qn::models::roles
