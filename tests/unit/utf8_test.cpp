#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "framework/text/utf8.hpp"

namespace {

TEST(Utf8, StrictValidationAndLength) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t length;
  };
  const Case cases[] = {
      {"", true, 0},
      {"Élodie à l'hôpital", true, 18},
      {"\xF0\x9F\x98\x80", true, 1},        // outside the basic plane
      {"\xC3", false, 1},                    // cut sequence
      {"\xE2\x82", false, 1},                // cut sequence
      {"\xC0\xAF", false, 1},                // overlong '/'
      {"\xED\xA0\x80", false, 1},            // surrogate
      {"\xF4\x90\x80\x80", false, 1},        // above U+10FFFF
      {"\x80", false, 0},                    // stray continuation byte
      {"\xFF", false, 1},
      {std::string("a\0b", 3), true, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qn::text::is_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(qn::text::utf8_length(c.text), c.length) << c.text;
  }
}

// Each maximal part that could begin a character becomes one U+FFFD, as browsers decode it.
TEST(Utf8, ReplacingIllFormedParts) {
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"Élodie \xF0\x9F\x98\x80", "Élodie \xF0\x9F\x98\x80"},  // well-formed text is unchanged
      {"a\xE2\x82" "b", "a" + r + "b"},                              // a cut sequence is one part
      {"\xF0\x9F\x98", r},                                        // cut at the end
      {"\xC0\xBC", r + r},                                         // overlong '<': lead byte never valid
      {"\xED\xA0\x80", r + r + r},                                  // surrogate: ED admits no A0
      {"\xF4\x90\x80\x80", r + r + r + r},                           // above U+10FFFF
      {"\x80\xFFz", r + r + "z"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(qn::text::utf8_replacing(in), out) << in;
    EXPECT_TRUE(qn::text::is_utf8(qn::text::utf8_replacing(in)));
  }
}

}  // namespace
