// Calendar days as the data layer keeps them: a sql::Timestamp at midnight.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "framework/sql/value.hpp"

namespace qn::utils {

// The day of a time (midnight of its date).
sql::Timestamp day_of(sql::Timestamp t);
// The exclusive end of a day: the next day's midnight; for 9999-12-31 its last second instead, since
// a five-digit year no longer sorts as text where SQLite compares it.
sql::Timestamp day_end(sql::Timestamp day);
// The practice's clock (Paris, whatever the machine's zone), on which appointments are kept and every
// time is shown. Today's date on it.
sql::Timestamp local_today();
// The wall-clock reading of an instant on it (a naive local time, as appointments keep them).
sql::Timestamp local_reading(std::chrono::system_clock::time_point t);
// The UTC instant of a naive local time on it.
sql::Timestamp utc_of_local(sql::Timestamp local);
// "YYYY-MM-DD".
std::string iso_date(sql::Timestamp day);
// "YYYY-MM-DD" of the day of an optional date, "" without one.
std::string iso_day(const std::optional<sql::Timestamp>& t);
// The same day of the month `months` later, the day capped at 28.
sql::Timestamp add_months_capped(sql::Timestamp day, int months);
// "YYYY-MM-DD" as a calendar day, or nothing when the text is no valid date.
std::optional<sql::Timestamp> parse_day(std::string_view text);
// "YYYYmmdd_HHMMSS" of a local reading, as export file names carry it.
std::string file_stamp(sql::Timestamp local);

}  // namespace qn::utils
