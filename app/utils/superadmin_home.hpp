// The super-administrator has no practice: a practice page sends him to his own dashboard.
#pragma once

#include "framework/http/routing.hpp"

namespace qn::access {

// The options of a practice page that the super-administrator never sees: a guard that sends him to his own
// dashboard (superadmin_redirect) before any other check.
http::RouteOptions superadmin_home();

}  // namespace qn::access
