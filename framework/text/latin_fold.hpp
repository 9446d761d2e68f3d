// Latin letters without their accents: the one table behind the look-up form of texts
// (search_fold.hpp) and the ASCII file names of stored documents.
#pragma once

#include <optional>
#include <string_view>

namespace qn::text {

struct LatinBase {
  std::string_view letters;  // ASCII, in the letter's case: "E" for "É", "ae" for "æ", "O" for "Ø"
  bool by_decomposition;     // the letters are those of the compatibility decomposition ("Ø" and "æ" have none)
};

// For the letters from U+00C0 to U+017F (× and ÷ are not letters); nothing for any other character.
std::optional<LatinBase> latin_base(char32_t cp);

}  // namespace qn::text
