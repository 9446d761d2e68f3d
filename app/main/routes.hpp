// The `main` page group.
#pragma once

#include "framework/http/routing.hpp"

namespace qn {

struct App;

// The group mounted at the site root.
http::PageGroup make_main_group(App& app);

}  // namespace qn
