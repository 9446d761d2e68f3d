// The `parametres` page group.
#pragma once

#include "framework/http/routing.hpp"

namespace qn {

struct App;

// The group carries its address prefix itself.
http::PageGroup make_parametres_group(App& app);

}  // namespace qn
