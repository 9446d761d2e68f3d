// Instants given as wall-clock readings on the practice's clock (Paris), so that tests of local dates and
// minutes read the same whatever the machine's time zone.
#pragma once

#include <chrono>

#include "app/utils/dates.hpp"

namespace qn::test {

inline std::chrono::system_clock::time_point local_instant(int year, int month, int day, int hour, int minute,
                                                           int second, int micros = 0) {
  using namespace std::chrono;
  const sys_seconds wall = sys_days{std::chrono::year{year} / month / day} + hours{hour} + minutes{minute} + seconds{second};
  return system_clock::time_point(utils::utc_of_local(wall)) + microseconds(micros);
}

}  // namespace qn::test
