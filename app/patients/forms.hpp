// The forms of the patient pages: the full record, the quick creation and the list's search box.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/forms/form.hpp"
#include "framework/sql/value.hpp"

namespace qn::patients {

// "YYYY-MM-DD" as a calendar day, or nothing when the text is no valid date.
std::optional<sql::Timestamp> parse_day(std::string_view text);

forms::Form patient_form();
forms::Form patient_quick_form();
forms::Form patient_search_form();

}  // namespace qn::patients
