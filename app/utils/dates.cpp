#include "app/utils/dates.hpp"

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

sql::Timestamp local_today() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  const year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           day{static_cast<unsigned>(tm.tm_mday)}};
  return sys_days{ymd};
}

sql::Timestamp local_reading(system_clock::time_point t) {
  const std::time_t tt = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  const year_month_day ymd{year{tm.tm_year + 1900}, month{static_cast<unsigned>(tm.tm_mon + 1)},
                           day{static_cast<unsigned>(tm.tm_mday)}};
  return sys_days{ymd} + hours{tm.tm_hour} + minutes{tm.tm_min} + seconds{tm.tm_sec};
}

sql::Timestamp utc_of_local(sql::Timestamp local) {
  const auto d = floor<days>(local);
  const year_month_day ymd{d};
  const hh_mm_ss hms{local - d};
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(hms.hours().count());
  tm.tm_min = static_cast<int>(hms.minutes().count());
  tm.tm_sec = static_cast<int>(hms.seconds().count());
  tm.tm_isdst = -1;
  return sql::Timestamp{seconds{std::mktime(&tm)}};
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
