#include "app/utils/dates.hpp"

#include "app/utils/local_time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace qn::utils {

using namespace std::chrono;

sql::Timestamp day_of(sql::Timestamp t) { return floor<days>(t); }

sql::Timestamp day_end(sql::Timestamp day) {
  static constexpr sys_days kLastDay{year{9999} / December / 31};
  const sys_days d = floor<days>(day);
  return d < kLastDay ? sql::Timestamp{d + days{1}} : sql::Timestamp{kLastDay + days{1} - seconds{1}};
}

// The practice's clock is Paris's whatever the machine's zone: a server kept on UTC must show and date
// everything as the appointments, which are Paris wall-clock times, read.
sql::Timestamp local_today() { return floor<days>(local_reading(system_clock::now())); }

sql::Timestamp local_reading(system_clock::time_point t) { return paris_reading(floor<seconds>(t)); }

sql::Timestamp utc_of_local(sql::Timestamp local) {
  // Summer time when that reading gives the time back (the first passage of an autumn hour read twice),
  // else winter time (also for a spring reading the change skips).
  const sys_seconds at = floor<seconds>(local);
  const sys_seconds summer = at - minutes{120};
  if (paris_reading(summer) == at) return summer;
  return at - minutes{60};
}

std::string iso_date(sql::Timestamp d) { return sql::format_iso(d).substr(0, 10); }

std::string iso_day(const std::optional<sql::Timestamp>& t) { return t ? iso_date(day_of(*t)) : ""; }

sql::Timestamp add_months_capped(sql::Timestamp d, int months) {
  const year_month_day ymd{floor<days>(d)};
  const int total = static_cast<int>(ymd.year()) * 12 + static_cast<int>(static_cast<unsigned>(ymd.month())) - 1 + months;
  const unsigned dd = std::min(static_cast<unsigned>(ymd.day()), 28u);
  const year_month_day out{year{total / 12}, month{static_cast<unsigned>(total % 12 + 1)}, day{dd}};
  return sys_days{out};
}

std::optional<sql::Timestamp> parse_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  const auto number = [&text](std::size_t from, std::size_t n) -> std::optional<int> {
    int out = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      out = out * 10 + (text[i] - '0');
    }
    return out;
  };
  const auto y = number(0, 4), m = number(5, 2), d = number(8, 2);
  // There is no year 0: PostgreSQL refuses such a date outright.
  if (!y || !m || !d || *y < 1) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*m)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  return sql::Timestamp{sys_days{ymd}.time_since_epoch()};
}

std::string file_stamp(sql::Timestamp local) {
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02u_%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

}  // namespace qn::utils
