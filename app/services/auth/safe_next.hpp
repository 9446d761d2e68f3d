#pragma once
// Where a page may send the user after a save or a sign-in: only a path of this site.
#include <string_view>

namespace qn::services::auth {

// A path of this site: one leading "/" followed by neither "/" nor "\", and no control character.
bool is_safe_next(std::string_view next);

}  // namespace qn::services::auth
