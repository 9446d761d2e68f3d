// Posted amounts read exactly: a form field or JSON member into whole cents (or hundredths of a
// percent, the same scale), never through a binary floating value.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qn::utils {

// "12", "12.5", "12.345", "-3.10", and as French is typed "25,60", "1 234,50" (a space, a no-break or a
// narrow no-break space between groups of three digits), blanks around ignored: the amount in cents,
// rounded once, half away from zero, on the digits after the second decimal. Nothing for anything else:
// a comma and a point together, a second separator, a group that is not of three digits, an exponent, a
// separator without digits on its left, more than 11 digits before it, or an empty text.
std::optional<std::int64_t> parse_cents(std::string_view text);

// The cents of a JSON number: its shortest decimal form read as parse_cents reads a text (so 20.8 is
// 2080 exactly); nothing for a value that is not finite or too large.
std::optional<std::int64_t> cents_from_number(double value);

}  // namespace qn::utils
