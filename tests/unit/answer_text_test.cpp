// The answer pieces written straight as text give the bytes nlohmann's dump gives for the same value:
// texts with every escape class, well-formed and ill-formed UTF-8, days, and amounts in cents over a
// wide sweep (the shortest text of the double must be the decimal amount itself).
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/utils/canonical_json.hpp"

namespace qn {
namespace {

std::string written_text(std::string_view v) {
  std::string out = "x";  // appended to what is there
  utils::append_json_text(out, v);
  return out.substr(1);
}

TEST(AnswerText, TextsAsTheLibraryWritesThem) {
  const std::string cases[] = {
      "",
      "Léa MARTIN",
      "Zoé \"Zozo\" D'ARTAGNAN",
      "Back\\slash",
      "ligne\nsuivante\r\ttab\b\f",
      std::string("nul\0octet", 9),
      "\x01\x1f\x7f",
      "« guillemets » € 😀 𝄞",
      "</script><b>&amp;",
      "U+2028 \u2028 U+2029 \u2029",
  };
  for (const auto& c : cases) EXPECT_EQ(written_text(c), nlohmann::json(c).dump()) << c;
}

TEST(AnswerText, IllFormedTextIsRefusedAsTheLibraryRefusesIt) {
  for (const std::string bad : {"\xC3", "a\xFF" "b", "\xED\xA0\x80", "\xC0\xAF", "\xF4\x90\x80\x80"}) {
    EXPECT_THROW(nlohmann::json(bad).dump(), nlohmann::json::type_error);
    std::string out;
    EXPECT_THROW(utils::append_json_text(out, bad), nlohmann::json::type_error);
  }
}

TEST(AnswerText, AmountsAsTheLibraryWritesTheirDouble) {
  const auto check = [](std::int64_t cents) {
    std::string out;
    utils::append_json_euros(out, cents);
    EXPECT_EQ(out, nlohmann::json(static_cast<double>(cents) / 100.0).dump()) << cents;
  };
  for (std::int64_t c = -20000; c <= 20000; ++c) check(c);
  // Larger amounts, stepping through every last-two-digits pattern, up to and past the library's own path.
  for (std::int64_t c = 20001; c < 9'000'000'000'000; c = c * 3 + 7) check(c), check(-c);
  for (const std::int64_t c : {999'999'999'999'99LL, 10'000'000'000'000LL, 123'456'789'012'345LL}) check(c), check(-c);
}

TEST(AnswerText, DaysAsIsoDates) {
  using namespace std::chrono;
  for (const auto d : {sys_days{2026y / March / 5}, sys_days{1900y / January / 1}, sys_days{9999y / December / 31}}) {
    std::string out;
    utils::append_json_day(out, sys_seconds{d} + hours{13});
    const year_month_day ymd{d};
    char want[32];  // room for any year the format can print, as the compiler checks
    std::snprintf(want, sizeof want, "\"%04d-%02u-%02u\"", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    EXPECT_EQ(out, want);
  }
}

}  // namespace
}  // namespace qn
