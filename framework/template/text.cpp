#include "framework/template/text.hpp"

#include "framework/text/utf8.hpp"

namespace qn::tmpl {
namespace {

// Decodes one code point at `i`. Bytes that do not form a well-formed character pass through as themselves:
// an overlong form decoded here would come out as the ASCII character it hides ('<' from C0 BC).
char32_t decode(std::string_view s, std::size_t& i) {
  return text::next_code_point(s, i).value_or(0xFFFFFFFF);  // the marker of a stray byte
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
    else text::append_code_point(out, f(c, start == 0));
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
