/*
 * Checks, measures, decodes, writes and repairs UTF-8. The validating functions share step(), so
 * they agree on which sequences are well formed, but they treat a bad one differently: is_utf8
 * stops, next_code_point moves on by one byte, and the replacing copy skips the whole ill-formed
 * part. utf8_length and append_code_point do no validation.
 */
#include "framework/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qn::text {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length is at least 1 even when invalid, so a loop that advances by it always ends.
struct Step {
  std::size_t length;  // bytes taken: the character, or the ill-formed part
  bool valid;
};

// One step of decoding at s[i] by the table of well-formed byte sequences of the Unicode standard: the
// second byte's range excludes overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
Step step(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, true};
  std::size_t trail;
  // Range allowed for the next byte; the lead bytes below narrow it for the second byte only.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    trail = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    trail = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    trail = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // A continuation byte, C0, C1 or anything above F4 cannot begin a character.
    return {1, false};
  }
  for (std::size_t k = 1; k <= trail; ++k) {
    if (i + k >= s.size()) return {k, false};
    const auto c = static_cast<unsigned char>(s[i + k]);
    // The offending byte is not counted, since it may begin a character itself: E2 82 41 gives
    // length 2 and leaves the "A" to be read next.
    if (c < lo || c > hi) return {k, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {trail + 1, true};
}

}  // namespace

bool is_utf8(std::string_view s) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
  for (std::size_t i = 0; i < s.size();) {
    // Eight bytes at once while they are all ASCII: most of a page's text is markup.
    if (std::uint64_t word; i + sizeof word <= s.size()) {
      // memcpy reads the word at any alignment, and byte order does not matter to a test of every
      // high bit.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & kHighBits) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = step(s, i);
    if (!st.valid) return false;
    i += st.length;
  }
  return true;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  // Counts the bytes that are not continuation bytes, which equals the number of code points in
  // well-formed text.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Zero means the end of the text or an ill-formed sequence, so a caller must not advance by it
// blindly.
std::size_t utf8_char_length(std::string_view s, std::size_t i) {
  if (i >= s.size()) return 0;
  const Step st = step(s, i);
  return st.valid ? st.length : 0;
}

std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
  // At the end i stays put, whereas an ill-formed byte moves it; comparing i with the size tells
  // the two apart.
  if (i >= s.size()) return std::nullopt;
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  const Step st = step(s, i);
  if (!st.valid) {
    ++i;
    return std::nullopt;
  }
  char32_t cp;
  // Each trailing byte adds six bits: E2 82 AC gives 0x2000, 0x80 and 0x2C, together U+20AC.
  switch (st.length) {
    case 1: cp = b(0); break;
    case 2: cp = ((b(0) & 0x1F) << 6) | (b(1) & 0x3F); break;
    case 3: cp = ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F); break;
    default: cp = ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F); break;
  }
  i += st.length;
  return cp;
}

// Expects a valid code point: surrogates and values above U+10FFFF are not checked for here.
void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

void append_utf8_replacing(std::string& out, std::string_view s) {
  std::size_t start = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Step st = step(s, i);
    if (!st.valid) {
      out.append(s.data() + start, i - start);
      out.append(kReplacement);
      // The next run starts after the ill-formed part, which gets one U+FFFD however many bytes it
      // has.
      start = i + st.length;
    }
    i += st.length;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string utf8_replacing(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  append_utf8_replacing(out, s);
  return out;
}

}  // namespace qn::text
