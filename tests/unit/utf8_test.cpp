/*
 * Pins down how the text helpers treat UTF-8 at its edges, and how accented Latin letters fold to
 * base letters. The same kinds of fault (cut, overlong, surrogate, out of range) run through
 * validation, replacement and stepwise decoding, since each answers them differently. Encoding is
 * checked by decoding its output again.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "framework/text/latin_fold.hpp"
#include "framework/text/utf8.hpp"

namespace {

TEST(Utf8, StrictValidationAndLength) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t length;
  };
  // Length is expected for invalid text too: it equals the number of bytes outside 80..BF. So
  // "\xE2\x82" gives 1, a lone "\x80" gives 0, and 16 + 1 + 9 gives 26 around "\xC3\xA9". The text
  // with a NUL needs its explicit size 3, as a plain literal would stop at the NUL.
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
      // Long ASCII runs around the faults and the characters, on either side of each 8-byte step.
      {std::string(17, 'a') + "\xC3", false, 18},
      {std::string(16, 'a') + "\xC3\xA9" + std::string(9, 'b'), true, 26},
      {std::string("abcdefg\x80") + "abcdefgh", false, 15},
      {std::string(8, '<') + "\xE2\x82" + std::string(8, '>'), false, 17},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(qn::text::is_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(qn::text::utf8_length(c.text), c.length) << c.text;
  }
}

// Each maximal part that could begin a character becomes one U+FFFD, as browsers decode it.
TEST(Utf8, ReplacingIllFormedParts) {
  const std::string r = "\xEF\xBF\xBD";
  // Literals are split after some escapes because a hex escape takes every hex digit that follows:
  // "\x82b" would be read as one escape. In the last range case F4 admits only 80..8F next, so F4
  // stands alone and the three bytes after it are strays, giving four replacements.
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

// Each call takes one character, or exactly one byte of an ill-formed part.
TEST(Utf8, NextCodePoint) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<char32_t> cp;
    std::size_t advance;
  };
  // Unlike replacement, a cut sequence is not skipped as a whole: F0 9F 98 advances by 1 here, but
  // becomes a single U+FFFD there.
  const Case cases[] = {
      {"ASCII", "az", U'a', 1},
      {"NUL", std::string("\0x", 2), U'\0', 1},
      {"two bytes", "\xC3\xA9t\xC3\xA9", U'é', 2},
      {"three bytes", "\xE2\x82\xAC", U'€', 3},
      {"four bytes", "\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"last code point", "\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"stray continuation byte", "\x80" "a", std::nullopt, 1},
      {"Latin-1 byte", "\xE9t\xE9", std::nullopt, 1},
      {"cut two-byte sequence", "\xC3", std::nullopt, 1},
      {"cut four-byte sequence", "\xF0\x9F\x98", std::nullopt, 1},
      {"overlong slash", "\xC0\xAF", std::nullopt, 1},
      {"overlong three bytes", "\xE0\x80\xAF", std::nullopt, 1},
      {"surrogate", "\xED\xA0\x80", std::nullopt, 1},
      {"above U+10FFFF", "\xF4\x90\x80\x80", std::nullopt, 1},
      {"bad continuation", "\xC3(", std::nullopt, 1},
      {"FF", "\xFF", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    std::size_t i = 0;
    EXPECT_EQ(qn::text::next_code_point(c.text, i), c.cp) << c.name;
    EXPECT_EQ(i, c.advance) << c.name;
  }
  // The end of the text also gives nullopt but leaves the index where it was, so a caller must
  // compare the index with the size to tell the end from an ill-formed byte.
  std::size_t end = 2;
  EXPECT_EQ(qn::text::next_code_point("ab", end), std::nullopt);
  EXPECT_EQ(end, 2u);
}

TEST(Utf8, AppendCodePointRoundTrips) {
  // The values sit on both sides of the steps in encoded length: 7F takes one byte and 80 two, 7FF
  // two and 800 three, 10000 four.
  for (char32_t cp : {U'\0', U'a', U'\x7F', U'\x80', U'é', U'\x7FF', U'\x800', U'€', U'\xFFFD', U'\U00010000',
                      U'\U0010FFFF'}) {
    std::string out;
    qn::text::append_code_point(out, cp);
    std::size_t i = 0;
    EXPECT_EQ(qn::text::next_code_point(out, i), cp) << static_cast<unsigned>(cp);
    // Decoding one character must use up the whole output, which shows that no extra bytes were
    // appended.
    EXPECT_EQ(i, out.size()) << static_cast<unsigned>(cp);
  }
}

TEST(LatinFold, BaseLetters) {
  struct Case {
    char32_t cp;
    const char* letters;  // nullptr: not a letter of the table
    bool by_decomposition;
  };
  // The flag is true where Unicode itself decomposes the character, including compatibility forms
  // such as U'ĳ' and U'ſ'; a stroke as in U'Ø' or a ligature such as U'æ' has no decomposition. BF
  // and 180 lie just outside the range C0..17F, while the signs × and ÷ lie inside it without
  // being letters.
  const Case cases[] = {
      {U'É', "E", true},  {U'é', "e", true},  {U'ç', "c", true},   {U'ÿ', "y", true},   {U'Ÿ', "Y", true},
      {U'Ø', "O", false}, {U'ł', "l", false}, {U'Đ', "D", false},  {U'ı', "i", false},  {U'æ', "ae", false},
      {U'Œ', "OE", false}, {U'ß', "ss", false}, {U'Þ', "TH", false}, {U'ĳ', "ij", true}, {U'ſ', "s", true},
      {U'×', nullptr, false}, {U'÷', nullptr, false}, {U'a', nullptr, false}, {U'\xBF', nullptr, false},
      {U'\x180', nullptr, false},
  };
  for (const auto& c : cases) {
    const auto base = qn::text::latin_base(c.cp);
    // A mismatch ends the test here, so after the next check both the result and c.letters are
    // known to be present.
    ASSERT_EQ(base.has_value(), c.letters != nullptr) << static_cast<unsigned>(c.cp);
    if (!base) continue;
    EXPECT_EQ(base->letters, c.letters) << static_cast<unsigned>(c.cp);
    EXPECT_EQ(base->by_decomposition, c.by_decomposition) << static_cast<unsigned>(c.cp);
  }
}

}  // namespace
