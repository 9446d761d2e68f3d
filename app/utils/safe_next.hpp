// Where a `next` parameter may send the browser after a form: a path of this site only.
#pragma once

#include <string_view>

namespace qn::utils {

// A path of this site: one leading "/" followed by neither "/" nor "\", and no control character.
bool is_safe_next(std::string_view next);

}  // namespace qn::utils
