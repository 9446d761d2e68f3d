// The week forms of the working-hours and availability pages: seven days of a tick box, start, end and a
// break, checked by the same day rules; the working-hours form stops at a day's first failure, the
// availability form reports them all.
#pragma once

#include <array>

#include "framework/forms/form.hpp"

namespace qn::planning {

// The field prefixes of the days, Monday (weekday 0) first.
inline constexpr std::array<const char*, 7> kJoursSemaine = {"lundi", "mardi",    "mercredi", "jeudi",
                                                             "vendredi", "samedi", "dimanche"};

enum class DayFailures { first, every };

// `orthoptiste_id`, then the 35 day fields.
forms::Form week_form();

// The field rules, then the day rules on each ticked day, then at least one ticked day. Answers whether
// the form is valid; the messages sit on their fields.
bool validate_week(forms::Form& form, DayFailures report);

}  // namespace qn::planning
