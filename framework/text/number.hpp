#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qn::text {

// A whole decimal integer filling all of `s` (an optional leading minus, no blanks, no plus sign);
// nothing for anything else, including the empty text and values out of range.
std::optional<std::int64_t> parse_int64(std::string_view s);

}  // namespace qn::text
