// Numbers of templates (engine internals): exact integer arithmetic over every JSON integer, signed or
// unsigned 64 bits, and range-checked conversions. A value that no JSON number holds is reported, never
// wrapped or left to undefined behaviour.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "framework/template/value.hpp"

namespace qn::tmpl::number {

// Holds every JSON integer, and any sum or difference of two.
using Wide = __int128;

// The value of an integer (j.is_number_integer()).
Wide wide(const Json& j);
// The JSON integer holding `v` (signed when it fits, else unsigned), or nothing outside [-2^63, 2^64).
std::optional<Json> integer(Wide v);
// a * b, or nothing when the product is outside [-2^63, 2^64).
std::optional<Wide> multiply(Wide a, Wide b);
// Truncated toward zero, or nothing for NaN, infinities and values outside the 64-bit signed range.
std::optional<std::int64_t> to_int64(double d);

enum class Parsed { Number, NotANumber, OutOfRange };
// A decimal number text as Python's float() reads it: blanks around it, an optional sign, a fraction and
// an exponent; "inf" and "nan" read as such. Locale independent.
Parsed parse_double(std::string_view s, double& out);

}  // namespace qn::tmpl::number
