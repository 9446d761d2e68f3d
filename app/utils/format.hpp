// How pages write dates, times, durations and amounts (French conventions as the pages show them).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn::utils {

// "dd/mm/YYYY" of the day of a time.
std::string french_date(std::chrono::sys_seconds t);
// "dd/mm/YYYY" from a text that starts "YYYY-MM-DD"; a text shorter than that is answered unchanged.
std::string french_date_of_iso(std::string_view iso);
// The same, only for "YYYY-MM-DD" alone or followed by a time ("T" or a space) of a day that exists.
std::optional<std::string> checked_french_date(std::string_view iso);
// "lundi 3 mars 2025".
std::string long_french_date(std::chrono::year_month_day day);
// "05 janvier 2026": the day on two digits, the month's name, the year (documents' dates).
std::string french_date_in_words(std::chrono::sys_seconds t);
// "HH:MM" of a time.
std::string hour_minute(std::chrono::sys_seconds t);
// "45 min", "1h", "1h05".
std::string duration_text(std::int64_t minutes);
// An amount of cents as a decimal with two places: "12.50", "-0.05".
std::string cents_text(std::int64_t cents);
// The same followed by " €".
std::string euros(std::int64_t cents);

// What a page shows a French reader: a decimal comma ("60,00 €", "21,2 Ko"). The record texts above keep
// the decimal point their exports and JSON members are read with.
// "60,00 €", "-5,10 €".
std::string french_amount(std::int64_t cents);
// A number of bytes: "0 Ko" for none, else "500,0 o", "21,2 Ko", "1,0 Mo", ... "To".
std::string french_size(std::optional<std::int64_t> bytes);
// "dd/mm/YYYY HH:MM" of a UTC instant, read on the practice's clock (local_reading).
std::string french_date_time(std::chrono::sys_seconds utc);

}  // namespace qn::utils
