// Wall-clock pieces of the calendar: a strict ISO 8601 date-time reader, the Paris reading of an instant,
// the steps of a series and the times of day that schedules store ("HH:MM:SS").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "framework/sql/value.hpp"

namespace qn::utils {

// A date-time text read apart: the wall-clock reading it writes (fraction of a second dropped) and, when
// it carries a zone, that zone's offset from UTC; each caller decides what a missing or foreign zone means.
struct IsoDateTime {
  sql::Timestamp wall{};
  std::optional<std::chrono::minutes> offset;
};

// "YYYY-MM-DDTHH:MM", optionally ":SS" and then ".fraction" (1 to 9 digits), optionally "Z" or "+hh:mm" /
// "-hh:mm"; the day must exist, hours 00-23, minutes and seconds 00-59; nothing may follow.
std::optional<IsoDateTime> read_iso_datetime(std::string_view text);

// Paris's offset at an instant: +02:00 from the last Sunday of March 01:00 UTC to the last Sunday of
// October 01:00 UTC, else +01:00.
std::chrono::minutes paris_offset(std::chrono::sys_seconds instant);
// The Paris wall-clock reading of an instant (a naive local time).
sql::Timestamp paris_reading(std::chrono::sys_seconds instant);

// `weeks` weeks later, same time of day.
sql::Timestamp add_weeks(sql::Timestamp t, int weeks);
// `months` calendar months later, same day of the month and time of day; nothing when that month lacks
// the day (the 31st in April).
std::optional<sql::Timestamp> add_months_same_day(sql::Timestamp t, int months);

// "HH:MM" or "HH:MM:SS" as the time since midnight; nothing for any other text.
std::optional<std::chrono::seconds> read_time_of_day(std::string_view text);
// The time since midnight written "HH:MM:SS", as schedule columns keep it.
std::string time_of_day_text(std::chrono::seconds since_midnight);
// The time since midnight written "HH:MM", as messages show it.
std::string hh_mm(std::chrono::seconds since_midnight);

}  // namespace qn::utils
