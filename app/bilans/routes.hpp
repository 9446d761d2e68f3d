// The `bilans` page group.
#pragma once

#include "framework/http/routing.hpp"

namespace qn {

struct App;

// The group receives its address prefix when mounted.
http::PageGroup make_bilans_group(App& app);

}  // namespace qn
