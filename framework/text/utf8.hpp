#pragma once

#include <cstddef>
#include <string_view>

namespace qn::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool is_utf8(std::string_view s);

// Characters of a UTF-8 text, counted by their lead bytes (a stray continuation byte counts for none).
std::size_t utf8_length(std::string_view s);

}  // namespace qn::text
