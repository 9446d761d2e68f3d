#include "framework/text/search_fold.hpp"

#include <cstdint>

#include "framework/text/latin_fold.hpp"
#include "framework/text/utf8.hpp"

namespace qn::text {

namespace {

// The folded form of a character other than a Latin letter, or nothing when it stays as it is.
std::string_view fold_other(std::uint32_t c) {
  switch (c) {
    case 0xA0: case 0x202F: case 0x2007: return " ";
    case 0x2018: case 0x2019: case 0x02BC: case 0xB4: return "'";
    default: return {};
  }
}

}  // namespace

std::string fold_for_search(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t start = i;
    const auto cp = next_code_point(s, i);
    if (!cp) continue;
    const std::uint32_t c = *cp;
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) out += ' ';
      else out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
    } else if (c >= 0x300 && c <= 0x36F) {
      // A combining accent of a decomposed letter: the letter before it is already there.
    } else if (c >= 0x80 && c < 0xA0) {
      out += ' ';
    } else if (const auto base = latin_base(c)) {
      for (char l : base->letters) out += (l >= 'A' && l <= 'Z') ? static_cast<char>(l + 32) : l;
    } else if (auto folded = fold_other(c); !folded.empty()) {
      out += folded;
    } else {
      out.append(s.substr(start, i - start));
    }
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
