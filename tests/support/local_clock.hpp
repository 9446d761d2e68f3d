// Instants given as local wall-clock readings, so that tests of local dates and minutes read the same
// whatever the machine's time zone.
#pragma once

#include <chrono>
#include <ctime>

namespace qn::test {

inline std::chrono::system_clock::time_point local_instant(int year, int month, int day, int hour, int minute,
                                                           int second, int micros = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(micros);
}

}  // namespace qn::test
