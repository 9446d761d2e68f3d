/*
 * Turns the text of one ISO 8601 day into a timestamp at that day's midnight, or into nothing. The
 * length alone separates the extended forms from the basic ones, and a W after the year separates
 * week dates from calendar dates. Digits are read first, with -1 marking a bad one, and the
 * numbers then go to one of two builders that check the day exists.
 */
#include "app/utils/iso_date.hpp"

#include <chrono>

namespace qn::utils {

namespace {

using namespace std::chrono;

// The digits of text[from, from + n) as a number, or -1 when any is not a digit.
int iso_digits(std::string_view text, std::size_t from, std::size_t n) {
  int v = 0;
  for (std::size_t i = from; i < from + n; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<sql::Timestamp> iso_calendar_day(int y, int m, int d) {
  if (m < 1 || d < 1) return std::nullopt;
  // The year_month_day holds an impossible day without complaint, so ok() has to be asked before
  // sys_days turns it into a real date: 2024-02-30 stops there.
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return sql::Timestamp{sys_days{ymd}.time_since_epoch()};
}

// Monday of ISO week 1: the week holding 4 January.
sys_days iso_week_one(int y) {
  const sys_days jan4{year{y} / January / 4};
  // In 2023, 4 January is a Wednesday (3), so stepping back two days gives Monday 2 January.
  const unsigned iso_weekday = weekday{jan4}.iso_encoding();  // Monday 1 ... Sunday 7
  return jan4 - days{iso_weekday - 1};
}

std::optional<sql::Timestamp> iso_week_day(int y, int w, int d) {
  if (w < 1 || d < 1 || d > 7) return std::nullopt;
  const sys_days first = iso_week_one(y);
  // 28 December always lies in the year's last week.
  const int weeks = static_cast<int>((sys_days{year{y} / December / 28} - first).count() / 7) + 1;
  // For 2023, week 1 starts on 2 January and 28 December lies 360 days later; 360 / 7 + 1 is 52,
  // so week 53 is refused.
  if (w > weeks) return std::nullopt;
  // 2024-W10-2 is 9 * 7 + 1 = 64 days after 1 January 2024, which is 5 March.
  const sys_days day = first + days{(w - 1) * 7 + (d - 1)};
  return sql::Timestamp{day.time_since_epoch()};
}

}  // namespace

std::optional<sql::Timestamp> parse_iso8601_day(std::string_view text) {
  // These bounds come first because iso_digits indexes without checking the length itself; nine
  // characters pass here but leave a rest of five, which the switch refuses.
  if (text.size() < 8 || text.size() > 10) return std::nullopt;
  const int y = iso_digits(text, 0, 4);
  // Catches both the -1 of a bad digit and the year 0000.
  if (y < 1) return std::nullopt;
  const std::string_view rest = text.substr(4);
  switch (rest.size()) {
    case 6:  // -MM-DD or -Www-D
      if (rest[0] != '-') return std::nullopt;
      if (rest[1] == 'W') {
        if (rest[4] != '-') return std::nullopt;
        const int w = iso_digits(rest, 2, 2), d = iso_digits(rest, 5, 1);
        return w < 0 || d < 0 ? std::nullopt : iso_week_day(y, w, d);
      }
      if (rest[3] != '-') return std::nullopt;
      {
        const int m = iso_digits(rest, 1, 2), d = iso_digits(rest, 4, 2);
        return m < 0 || d < 0 ? std::nullopt : iso_calendar_day(y, m, d);
      }
    case 4: {  // MMDD or WwwD
      if (rest[0] == 'W') {
        const int w = iso_digits(rest, 1, 2), d = iso_digits(rest, 3, 1);
        return w < 0 || d < 0 ? std::nullopt : iso_week_day(y, w, d);
      }
      const int m = iso_digits(rest, 0, 2), d = iso_digits(rest, 2, 2);
      return m < 0 || d < 0 ? std::nullopt : iso_calendar_day(y, m, d);
    }
    default: return std::nullopt;
  }
}

}  // namespace qn::utils
