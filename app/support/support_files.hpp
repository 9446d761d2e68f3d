// The `support_files` page group.
#pragma once

#include "framework/http/routing.hpp"

namespace qn {

struct App;

// The group carries its address prefix itself.
http::PageGroup make_support_files_group(App& app);

}  // namespace qn
