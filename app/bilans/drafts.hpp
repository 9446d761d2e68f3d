// The form script's saves: the draft made on the first save of a new assessment, and the autosave that
// writes what the form holds into an assessment without validating anything. The value rules are
// declared here so that they can be checked apart from the routes.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qn::bilans::autosave {

// Empty, null, false, zero, the empty text, or the text {"",""} an empty multiple choice posts as.
bool blank(const nlohmann::ordered_json& v);

// A multiple choice as its list of non-blank elements (a single non-blank value as a list of one);
// anything else as one value: a list's first non-blank element, else its first element (null when
// that is the {"",""} text), null for an empty list, a single value unchanged.
nlohmann::ordered_json normalise(const nlohmann::ordered_json& v, bool multiple);

// The calendar day of a date column's text: "YYYY-MM-DD", or an ISO date-time (its own date, whatever
// its offset). Nothing when it does not read.
struct Day {
  int year = 0;
  unsigned month = 0, day = 0;
};
bool read_day(std::string_view text, Day& out);

}  // namespace qn::bilans::autosave
