// The autosave's value rules on their own: what counts as blank, how a multiple choice and a single
// value are taken from what the form script sends, and which date texts give a day.
#include <cstdio>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/bilans/drafts.hpp"

namespace qn::bilans {
namespace {

using Json = nlohmann::ordered_json;

// Runs two autosave functions over tables of named cases. normalise gets a JSON value and whether
// the field is a multiple choice, and returns the value to take; read_day reports whether a text
// gives a day and fills a Day when it does. Neither suite keeps state between cases.
struct NormaliseCase {
  std::string name;
  Json sent;
  bool multiple;
  Json taken;
};

class AutosaveNormalise : public ::testing::TestWithParam<NormaliseCase> {};

TEST_P(AutosaveNormalise, TakesTheValue) {
  const auto& c = GetParam();
  EXPECT_EQ(autosave::normalise(c.sent, c.multiple), c.taken);
}

// A plain string of seven characters, not a JSON structure; normalise has to recognise it as text.
const std::string kEmptyChoice = R"({"",""})";

// A multiple choice always yields an array: blanks, null, 0, false and the placeholder are
// dropped, and a lone value is wrapped. A single choice takes the first non-blank element of a
// list; if all are blank it takes the first, with the placeholder turned into null. A single value
// sent outside a list is left alone, even 0 or the placeholder.
INSTANTIATE_TEST_SUITE_P(
    Values, AutosaveNormalise,
    ::testing::Values(
        NormaliseCase{"multiple_drops_blanks", Json::array({"a", "", nullptr, 0, false, kEmptyChoice, "b"}), true,
                      Json::array({"a", "b"})},
        NormaliseCase{"multiple_from_one_value", "a", true, Json::array({"a"})},
        NormaliseCase{"multiple_from_placeholder", kEmptyChoice, true, Json::array()},
        NormaliseCase{"multiple_from_null", nullptr, true, Json::array()},
        NormaliseCase{"single_first_non_blank", Json::array({"", "x", "y"}), false, "x"},
        NormaliseCase{"single_all_blank_first", Json::array({"", kEmptyChoice}), false, ""},
        NormaliseCase{"single_placeholder_first_is_null", Json::array({kEmptyChoice, ""}), false, nullptr},
        NormaliseCase{"single_empty_list_is_null", Json::array(), false, nullptr},
        NormaliseCase{"single_value_unchanged", kEmptyChoice, false, kEmptyChoice},
        NormaliseCase{"single_zero_unchanged", 0, false, 0}),
    [](const auto& info) { return info.param.name; });

struct DayCase {
  std::string name;
  std::string text;
  std::string day;  // "YYYY-MM-DD", empty when the text gives none
};

class AutosaveDay : public ::testing::TestWithParam<DayCase> {};

TEST_P(AutosaveDay, ReadsTheDay) {
  const auto& c = GetParam();
  autosave::Day d;
  const bool read = autosave::read_day(c.text, d);
  // Stops here on a mismatch, so a day read from a text that should give none is reported with
  // that text.
  ASSERT_EQ(read, !c.day.empty()) << c.text;
  if (read) {
    char buf[48];
    // Zero padding brings "2024-5-2" to the expected 2024-05-02.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", d.year, d.month, d.day);
    EXPECT_EQ(buf, c.day);
  }
}

// The date is kept as written, with no shift to another zone: 01:30 at +02:00 is still the day
// before in UTC, yet gives 2 May. The time is discarded but must be valid, so hour 25 or the
// offset "+2" refuses the whole text.
INSTANTIATE_TEST_SUITE_P(
    Texts, AutosaveDay,
    ::testing::Values(DayCase{"plain_date", "2024-05-02", "2024-05-02"},
                      DayCase{"short_month_and_day", "2024-5-2", "2024-05-02"},
                      DayCase{"utc_late_evening_keeps_its_date", "2024-05-02T22:30:00Z", "2024-05-02"},
                      DayCase{"offset_keeps_its_date", "2024-05-02T01:30:00+02:00", "2024-05-02"},
                      DayCase{"fraction_of_second", "2024-05-02T10:00:00.123456", "2024-05-02"},
                      DayCase{"minutes_only", "2024-05-02T10:00", "2024-05-02"},
                      DayCase{"french_order", "02/05/2024", ""},
                      DayCase{"no_such_day", "2024-02-30", ""},
                      DayCase{"leap_day", "2024-02-29", "2024-02-29"},
                      DayCase{"bad_hour", "2024-05-02T25:00:00", ""},
                      DayCase{"bad_offset", "2024-05-02T10:00:00+2", ""},
                      DayCase{"trailing_text", "2024-05-02x", ""},
                      DayCase{"empty", "", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qn::bilans
