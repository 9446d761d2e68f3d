#include "framework/text/search_fold.hpp"

#include <cstdint>

#include "framework/text/utf8.hpp"

namespace qn::text {

namespace {

// U+00C0..U+00FF and U+0100..U+017F by base letter; '*' marks the few that fold to two letters or
// stay as they are, handled before the tables are read.
constexpr std::string_view kLatin1 = "aaaaaa*ceeeeiiiidnooooo*ouuuuy**aaaaaa*ceeeeiiiidnooooo*ouuuuy*y";
constexpr std::string_view kLatinExtendedA =
    "aaaaaaccccccccddddeeeeeeeeeegggggggghhhhiiiiiiiiii**jjkkkllllllllllnnnnnnnnnoooooo**rrrrrrssssssssttttttuuuuuuuuu"
    "uuuwwyyyzzzzzzs";
static_assert(kLatin1.size() == 0x40);
static_assert(kLatinExtendedA.size() == 0x80);

std::uint32_t decode(std::string_view s, std::size_t i, std::size_t n) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (n) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The folded form of one character, or nothing when the character stays as it is.
std::string_view fold_char(std::uint32_t c) {
  switch (c) {
    case 0xC6: case 0xE6: return "ae";
    case 0xDE: case 0xFE: return "th";
    case 0xDF: return "ss";
    case 0xD7: case 0xF7: return {};  // × and ÷
    case 0x132: case 0x133: return "ij";
    case 0x152: case 0x153: return "oe";
    case 0xA0: case 0x202F: case 0x2007: return " ";
    case 0x2018: case 0x2019: case 0x02BC: case 0xB4: return "'";
    default: break;
  }
  if (c >= 0xC0 && c <= 0xFF) return kLatin1.substr(c - 0xC0, 1);
  if (c >= 0x100 && c <= 0x17F) return kLatinExtendedA.substr(c - 0x100, 1);
  return {};
}

}  // namespace

std::string fold_for_search(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_char_length(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    const std::uint32_t c = decode(s, i, n);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) out += ' ';
      else out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    } else if (c >= 0x300 && c <= 0x36F) {
      // A combining accent of a decomposed letter: the letter before it is already there.
    } else if (c >= 0x80 && c < 0xA0) {
      out += ' ';
    } else if (auto folded = fold_char(c); !folded.empty()) {
      out += folded;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string like_contains(std::string_view needle) {
  std::string out = "%";
  for (char c : needle) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += '%';
  return out;
}

}  // namespace qn::text
