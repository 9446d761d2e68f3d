/*
 * Writes dates, times, durations, cent amounts and byte counts as French display text. The
 * functions keep no state and build on each other: the date forms share french_date, and the
 * amounts share cents_text and its fixed ending. An instant is read as it stands, without a time
 * zone; only french_date_time moves a UTC instant to local time first.
 */
#include "app/utils/format.hpp"

#include <array>
#include <charconv>
#include <iterator>

#include "app/utils/dates.hpp"

namespace qn::utils {
namespace {

using namespace std::chrono;

// Monday first, to match weekday::iso_encoding minus one.
constexpr std::array<std::string_view, 7> kJours{"lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche"};
constexpr std::array<std::string_view, 12> kMois{"janvier", "février", "mars",      "avril",   "mai",      "juin",
                                                 "juillet", "août",    "septembre", "octobre", "novembre", "décembre"};

// Keeps the last two digits only: 7 gives "07" and 123 gives "23".
void append_two(std::string& out, unsigned v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string french_date(sys_seconds t) {
  const year_month_day ymd{floor<days>(t)};
  std::string out;
  append_two(out, static_cast<unsigned>(ymd.day()));
  out += '/';
  append_two(out, static_cast<unsigned>(ymd.month()));
  out += '/';
  const int y = static_cast<int>(ymd.year());
  // Pads the year to four digits: 987 gives "0987".
  if (y >= 0 && y < 1000) out.append(y < 10 ? "000" : y < 100 ? "00" : "0");
  out += std::to_string(y);
  return out;
}

// Moves pieces by position and checks nothing but the length, so use checked_french_date for text
// that may not be a date. Whatever follows the tenth character is dropped.
std::string french_date_of_iso(std::string_view iso) {
  if (iso.size() < 10) return std::string(iso);
  std::string out;
  out.reserve(10);
  out.append(iso.substr(8, 2)).append("/").append(iso.substr(5, 2)).append("/").append(iso.substr(0, 4));
  return out;
}

std::optional<std::string> checked_french_date(std::string_view s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (s.size() > 10 && s[10] != 'T' && s[10] != ' ') return std::nullopt;
  int y = 0, m = 0, d = 0;
  auto number = [&](std::size_t at, std::size_t len, int& out) {
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, out);
    // from_chars stops quietly at the first character that is no digit, so the end is compared
    // too: "1x" is refused.
    return ec == std::errc() && p == s.data() + at + len;
  };
  if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
  const year_month_day ymd{year{y}, month{static_cast<unsigned>(m)}, day{static_cast<unsigned>(d)}};
  // Refuses days that the calendar lacks, such as 2026-02-30.
  if (!ymd.ok()) return std::nullopt;
  return french_date_of_iso(s);
}

// Needs a valid date, because the month indexes the table directly. The day has no leading zero,
// unlike in french_date_in_words.
std::string long_french_date(year_month_day ymd) {
  const unsigned weekday = std::chrono::weekday{sys_days{ymd}}.iso_encoding();  // 1 = Monday
  std::string out;
  out.reserve(32);
  out.append(kJours[weekday - 1]).append(" ").append(std::to_string(static_cast<unsigned>(ymd.day()))).append(" ");
  out.append(kMois[static_cast<unsigned>(ymd.month()) - 1]).append(" ");
  out.append(std::to_string(static_cast<int>(ymd.year())));
  return out;
}

std::string french_date_in_words(sys_seconds t) {
  const year_month_day ymd{floor<days>(t)};
  std::string out;
  append_two(out, static_cast<unsigned>(ymd.day()));
  out.append(" ").append(kMois[static_cast<unsigned>(ymd.month()) - 1]).append(" ");
  // Index 6 is where the year starts in "15/12/2026"; a change to french_date's layout must be
  // followed here.
  return out.append(french_date(t).substr(6));
}

// Seconds are dropped, not rounded: 14:30:59 gives "14:30".
std::string hour_minute(sys_seconds t) {
  const hh_mm_ss hms{t - floor<days>(t)};
  std::string out;
  append_two(out, static_cast<unsigned>(hms.hours().count()));
  out += ':';
  append_two(out, static_cast<unsigned>(hms.minutes().count()));
  return out;
}

// 45 gives "45 min", 60 gives "1h" and 65 gives "1h05".
std::string duration_text(std::int64_t minutes) {
  if (minutes < 60) return std::to_string(minutes) + " min";
  std::string out = std::to_string(minutes / 60) + "h";
  if (const auto rest = static_cast<unsigned>(minutes % 60)) append_two(out, rest);
  return out;
}

std::string cents_text(std::int64_t cents) {
  // Unsigned magnitude, so that the most negative amount has one too.
  const bool negative = cents < 0;
  const std::uint64_t abs = negative ? 0 - static_cast<std::uint64_t>(cents) : static_cast<std::uint64_t>(cents);
  std::string out = negative ? "-" : "";
  out += std::to_string(abs / 100);
  out += '.';
  append_two(out, static_cast<unsigned>(abs % 100));
  return out;
}

std::string euros(std::int64_t cents) { return cents_text(cents) + " €"; }

std::string french_amount(std::int64_t cents) {
  std::string out = cents_text(cents);
  // cents_text ends with a point and two digits, so the point is the third character from the end.
  // Thousands are not grouped: 123456 gives "1234,56 €".
  out[out.size() - 3] = ',';
  return out + " €";
}

std::string french_size(std::optional<std::int64_t> bytes) {
  // An unknown, zero or negative size reads the same.
  if (!bytes || *bytes <= 0) return "0 Ko";
  // Tenths of the unit, rounded once, so that no binary fraction shows.
  static constexpr const char* kUnits[] = {"o", "Ko", "Mo", "Go", "To"};
  std::size_t unit = 0;
  double value = static_cast<double>(*bytes);
  // Stops at the last unit, so larger sizes stay in "To".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  // 21709 bytes are 21.2002 Ko, which gives 212 tenths and "21,2 Ko".
  auto tenths = static_cast<std::int64_t>(value * 10.0 + 0.5);
  // 1023,96 Ko rounds up to the next unit's 1,0.
  if (tenths >= 10240 && unit + 1 < std::size(kUnits)) {
    ++unit;
    // Computed again from the unrounded value: 1048575 bytes give 10240 tenths of a Ko, then 10
    // tenths of a Mo, "1,0 Mo".
    tenths = static_cast<std::int64_t>(value / 1024.0 * 10.0 + 0.5);
  }
  return std::to_string(tenths / 10) + "," + std::to_string(tenths % 10) + " " + kUnits[unit];
}

std::string french_date_time(sys_seconds utc) {
  // Date and hour come from this one reading, so when the shift crosses midnight the date moves
  // with the hour.
  const sys_seconds local = floor<seconds>(local_reading(utc));
  return french_date(local) + " " + hour_minute(local);
}

}  // namespace qn::utils
