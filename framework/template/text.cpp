#include "framework/template/text.hpp"

#include "framework/text/utf8.hpp"

namespace qn::tmpl {
namespace {

// Decodes one code point at `i`. Bytes that do not form a well-formed character pass through as themselves:
// an overlong form decoded here would come out as the ASCII character it hides ('<' from C0 BC).
char32_t decode(std::string_view s, std::size_t& i) {
  const std::size_t n = text::utf8_char_length(s, i);
  const auto byte = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t c;
  switch (n) {
    case 1: c = byte(0); break;
    case 2: c = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F); break;
    case 3: c = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F); break;
    case 4: c = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F); break;
    default:
      ++i;
      return 0xFFFFFFFF;  // marks a stray byte
  }
  i += n;
  return c;
}

void encode(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Latin Extended-A alternates upper and lower case; `even` selects the parity of `c`.
bool pair_range(char32_t c, char32_t lo, char32_t hi, bool even) {
  return c >= lo && c <= hi && ((c % 2 == 0) == even);
}

char32_t to_upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c != 0x131 && (pair_range(c, 0x101, 0x137, false) || pair_range(c, 0x14B, 0x177, false))) return c - 1;
  if (pair_range(c, 0x13A, 0x148, true) || pair_range(c, 0x17A, 0x17E, true)) return c - 1;
  return c;
}

char32_t to_lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c == 0x178) return 0xFF;
  if (c != 0x130 && (pair_range(c, 0x100, 0x136, true) || pair_range(c, 0x14A, 0x176, true))) return c + 1;
  if (pair_range(c, 0x139, 0x147, false) || pair_range(c, 0x179, 0x17D, false)) return c + 1;
  return c;
}

template <class F>
std::string map_chars(std::string_view s, F&& f) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {  // ASCII needs no decoding
      out += static_cast<char>(f(byte, i == 0));
      ++i;
      continue;
    }
    const std::size_t start = i;
    char32_t c = decode(s, i);
    if (c == 0xFFFFFFFF) out.append(s.substr(start, i - start));
    else encode(out, f(c, start == 0));
  }
  return out;
}

}  // namespace

std::string utf8_upper(std::string_view s) {
  return map_chars(s, [](char32_t c, bool) { return to_upper(c); });
}
std::string utf8_lower(std::string_view s) {
  return map_chars(s, [](char32_t c, bool) { return to_lower(c); });
}
std::string utf8_capitalize(std::string_view s) {
  return map_chars(s, [](char32_t c, bool first) { return first ? to_upper(c) : to_lower(c); });
}
std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    decode(s, i);
    ++n;
  }
  return n;
}

}  // namespace qn::tmpl
