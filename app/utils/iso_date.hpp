// Reading an ISO 8601 day written by a browser or a user: calendar dates in extended (2024-03-05) or
// basic (20240305) form and week dates (2024-W10-2, 2024W102). Reduced precision (2024-03) and ordinal
// dates (2024-065) are refused, and so is a day the calendar does not have (2024-02-30, 2023-W53-1).
#pragma once

#include <optional>
#include <string_view>

#include "framework/sql/value.hpp"

namespace qn::utils {

std::optional<sql::Timestamp> parse_iso8601_day(std::string_view text);

}  // namespace qn::utils
