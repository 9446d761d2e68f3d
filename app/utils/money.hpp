// Posted amounts read exactly: a form field or JSON member into whole cents (or hundredths of a
// percent, the same scale), never through a binary floating value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qn::utils {

// "12", "12.5", "12.345", "-3.10", blanks around ignored: the amount in cents, rounded once, half away
// from zero, on the digits after the second decimal. Nothing for anything else: a comma, an exponent,
// a second point, a point without digits on its left, more than 11 digits before the point, or an
// empty text.
std::optional<std::int64_t> parse_cents(std::string_view text);

// The cents of a JSON number: its shortest decimal form read as parse_cents reads a text (so 20.8 is
// 2080 exactly); nothing for a value that is not finite or too large.
std::optional<std::int64_t> cents_from_number(double value);

}  // namespace qn::utils
