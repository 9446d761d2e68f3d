/*
 * Reads date-time and time-of-day texts, and does the calendar arithmetic on the values they give.
 * Readers check length, separators and ranges before they build a value, and answer nothing at the
 * first mismatch. A date-time keeps its wall reading and its offset apart: the offset is never
 * applied here. Times of day travel as seconds since midnight, between read_time_of_day and the
 * two writers.
 */
#include "app/utils/local_time.hpp"

#include <cstdio>

namespace qn::utils {

using namespace std::chrono;

namespace {

// Reads exactly `n` digits at `pos`; nothing when one is not a digit.
std::optional<int> time_digits(std::string_view t, std::size_t pos, std::size_t n) {
  // Lets callers ask for digits beyond the end of a short text and get nothing instead of reading
  // outside it.
  if (pos + n > t.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

sys_days last_sunday(year y, month m) { return sys_days{y / m / Sunday[last]}; }

}  // namespace

std::optional<IsoDateTime> read_iso_datetime(std::string_view t) {
  // YYYY-MM-DDTHH:MM is the shortest form.
  if (t.size() < 16 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':') return std::nullopt;
  const auto y = time_digits(t, 0, 4), mo = time_digits(t, 5, 2), d = time_digits(t, 8, 2);
  const auto h = time_digits(t, 11, 2), mi = time_digits(t, 14, 2);
  if (!y || !mo || !d || !h || !mi || *h > 23 || *mi > 59) return std::nullopt;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok()) return std::nullopt;
  std::size_t pos = 16;
  int sec = 0;
  if (pos < t.size() && t[pos] == ':') {
    const auto s = time_digits(t, pos + 1, 2);
    if (!s || *s > 59) return std::nullopt;
    sec = *s;
    pos += 3;
    // A fraction is looked for only after seconds, so a point straight after the minutes falls
    // through to the zone checks and is refused.
    if (pos < t.size() && t[pos] == '.') {
      std::size_t digits = 0;
      ++pos;
      while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos, ++digits;
      if (digits == 0 || digits > 9) return std::nullopt;
    }
  }
  IsoDateTime out;
  out.wall = sys_days{ymd} + hours{*h} + minutes{*mi} + seconds{sec};
  if (pos == t.size()) return out;
  if (t[pos] == 'Z') {
    if (pos + 1 != t.size()) return std::nullopt;
    out.offset = minutes{0};
    return out;
  }
  if (t[pos] != '+' && t[pos] != '-') return std::nullopt;
  // The zone must be exactly six characters, sign included; testing the length first keeps t[pos +
  // 3] inside the text.
  if (pos + 6 != t.size() || t[pos + 3] != ':') return std::nullopt;
  const auto oh = time_digits(t, pos + 1, 2), om = time_digits(t, pos + 4, 2);
  if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
  const minutes off{*oh * 60 + *om};
  // The sign covers the minutes too: "-05:30" gives -330 minutes.
  out.offset = t[pos] == '-' ? -off : off;
  return out;
}

minutes paris_offset(sys_seconds instant) {
  // The UTC year is enough, since around New Year both candidate years give the winter offset.
  const year y = year_month_day{floor<days>(instant)}.year();
  const sys_seconds summer_from{last_sunday(y, March) + hours{1}};
  const sys_seconds summer_to{last_sunday(y, October) + hours{1}};
  // The start is included and the end is not: in 2025 summer time runs from 30 March 01:00 UTC
  // until just before 26 October 01:00 UTC.
  return instant >= summer_from && instant < summer_to ? minutes{120} : minutes{60};
}

// The result is a clock reading and no longer an instant; passing it through again would add the
// offset twice.
sql::Timestamp paris_reading(sys_seconds instant) { return instant + paris_offset(instant); }

sql::Timestamp add_weeks(sql::Timestamp t, int n) { return t + weeks{n}; }

std::optional<sql::Timestamp> add_months_same_day(sql::Timestamp t, int n) {
  const auto d = floor<days>(t);
  const year_month_day ymd{d};
  const year_month_day out = ymd + months{n};  // carries into the years; the day is kept as it is
  // 31 January plus one month is 31 February, which is not ok; the day is not moved to the month's
  // end.
  if (!out.ok()) return std::nullopt;
  return sys_days{out} + (t - d);
}

std::optional<seconds> read_time_of_day(std::string_view t) {
  // With only these two lengths let through, t[2] exists, and t[5] is read only when there are
  // eight characters.
  if (t.size() != 5 && t.size() != 8) return std::nullopt;
  const auto h = time_digits(t, 0, 2), m = time_digits(t, 3, 2);
  if (t[2] != ':' || !h || !m || *h > 23 || *m > 59) return std::nullopt;
  int s = 0;
  if (t.size() == 8) {
    const auto sv = time_digits(t, 6, 2);
    if (t[5] != ':' || !sv || *sv > 59) return std::nullopt;
    s = *sv;
  }
  return hours{*h} + minutes{*m} + seconds{s};
}

std::string time_of_day_text(seconds since_midnight) {
  const hh_mm_ss hms{since_midnight};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return buf;
}

// Cuts the seconds off without rounding: 3,959 seconds is "01:05:59" and becomes "01:05". The cut
// relies on hours of two digits.
std::string hh_mm(seconds since_midnight) { return time_of_day_text(since_midnight).substr(0, 5); }

}  // namespace qn::utils
