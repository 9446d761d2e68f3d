// The `documents` page group.
#pragma once

#include "framework/http/routing.hpp"

namespace qn {

struct App;

// The group carries its address prefix itself.
http::PageGroup make_documents_group(App& app);

}  // namespace qn
