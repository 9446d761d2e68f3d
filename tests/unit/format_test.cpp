/*
 * Pins the French texts made from dates, durations and amounts in cents. Each test runs a table of
 * inputs against exact strings, with a label or the input itself shown on failure. The functions
 * are called directly and share no state, so the tests can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

#include "app/utils/format.hpp"

namespace {

using namespace std::chrono;
using qn::utils::cents_text;

// Builds the instant without applying a zone, so 9:05 here must print as 09:05.
sys_seconds at(int y, unsigned m, unsigned d, int h = 0, int min = 0) {
  return sys_days{year{y} / month{m} / day{d}} + hours{h} + minutes{min};
}

TEST(Format, DatesAndHours) {
  struct Case {
    const char* name;
    sys_seconds t;
    const char* date;
    const char* hour;
    const char* words;  // french_date_in_words
  };
  // Seconds are cut, not rounded: 14:30:59 still reads 14:30.
  const Case cases[] = {
      {"single digits padded", at(2026, 3, 4, 9, 5), "04/03/2026", "09:05", "04 mars 2026"},
      {"end of year", at(2026, 12, 31, 23, 59), "31/12/2026", "23:59", "31 décembre 2026"},
      {"midnight", at(2024, 2, 29), "29/02/2024", "00:00", "29 février 2024"},
      {"seconds ignored", at(2025, 1, 1, 14, 30) + seconds{59}, "01/01/2025", "14:30", "01 janvier 2025"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qn::utils::french_date(c.t), c.date) << c.name;
    EXPECT_EQ(qn::utils::hour_minute(c.t), c.hour) << c.name;
    EXPECT_EQ(qn::utils::french_date_in_words(c.t), c.words) << c.name;
  }
}

TEST(Format, IsoTextsToFrenchDates) {
  struct Case {
    const char* iso;
    const char* rearranged;        // french_date_of_iso
    const char* checked;           // checked_french_date, "" for none
  };
  // The rearranging goes by position alone. In "14/12/2026", characters 8-9 are "26", 5-6 are "/2"
  // and 0-3 are "14/1", which joined by slashes give "26//2/14/1". The checked form gives no value
  // for such a text.
  const Case cases[] = {
      {"2026-12-14", "14/12/2026", "14/12/2026"},
      {"2026-12-14T08:30:00", "14/12/2026", "14/12/2026"},
      {"2026-12-14 08:30", "14/12/2026", "14/12/2026"},
      {"2026-02-30", "30/02/2026", ""},     // no such day
      {"2026-12-14x", "14/12/2026", ""},    // not followed by a time
      {"14/12/2026", "26//2/14/1", ""},     // another format: only moved about
      {"2026-12", "2026-12", ""},           // too short: unchanged
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qn::utils::french_date_of_iso(c.iso), c.rearranged) << c.iso;
    EXPECT_EQ(qn::utils::checked_french_date(c.iso).value_or(""), c.checked) << c.iso;
  }
}

// The day is not padded here, unlike in french_date_in_words: "2 mars", not "02 mars".
TEST(Format, LongFrenchDates) {
  EXPECT_EQ(qn::utils::long_french_date(year{2026} / 12 / 14), "lundi 14 décembre 2026");
  EXPECT_EQ(qn::utils::long_french_date(year{2025} / 3 / 2), "dimanche 2 mars 2025");
  EXPECT_EQ(qn::utils::long_french_date(year{2024} / 8 / 1), "jeudi 1 août 2024");
}

TEST(Format, Durations) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0 min"}, {45, "45 min"}, {59, "59 min"}, {60, "1h"}, {65, "1h05"}, {90, "1h30"}, {600, "10h"},
  };
  for (const auto& [minutes, text] : cases) EXPECT_EQ(qn::utils::duration_text(minutes), text) << minutes;
}

TEST(Format, CentsAmounts) {
  // -5 needs its sign written apart, since -5 / 100 is 0 and would lose it. The minimum has no
  // positive counterpart in 64 bits, so simply negating it would overflow.
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "0.00"},
      {5, "0.05"},
      {1250, "12.50"},
      {-5, "-0.05"},
      {-1250, "-12.50"},
      {123456789012, "1234567890.12"},
      {std::numeric_limits<std::int64_t>::max(), "92233720368547758.07"},
      {std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08"},
  };
  for (const auto& [cents, text] : cases) EXPECT_EQ(cents_text(cents), text) << cents;
  EXPECT_EQ(qn::utils::euros(1250), "12.50 €");
  EXPECT_EQ(qn::utils::euros(-99), "-0.99 €");
}

}  // namespace
