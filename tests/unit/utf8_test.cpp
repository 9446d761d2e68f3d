#include <gtest/gtest.h>

#include <string>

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

}  // namespace
