#include "framework/text/latin_fold.hpp"

namespace qn::text {
namespace {

// U+00C0..U+017F by base letter, in the letter's case; '*' marks those answered before the table is read.
constexpr std::string_view kBase =
    "AAAAAA*CEEEEIIIIDNOOOOO*OUUUUY**aaaaaa*ceeeeiiiidnooooo*ouuuuy*y"
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGgGgGgHhHhIiIiIiIiIi**JjKkkLlLlLlLlLlNnNnNnnNnOoOoOo**RrRrRrSsSsSsSsTtTtTtUuUuUuUuUuUu"
    "WwYyYZzZzZzs";
constexpr char32_t kFirst = 0xC0;
static_assert(kBase.size() == 0x180 - kFirst);

// Letters whose base letter is not given by a compatibility decomposition (a stroke, a bar, a dotless i).
bool without_decomposition(char32_t cp) {
  switch (cp) {
    case 0xD0: case 0xD8: case 0xF0: case 0xF8: case 0x110: case 0x111: case 0x126: case 0x127: case 0x131:
    case 0x138: case 0x141: case 0x142: case 0x14A: case 0x14B: case 0x166: case 0x167:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::optional<LatinBase> latin_base(char32_t cp) {
  switch (cp) {
    case 0xD7: case 0xF7: return std::nullopt;  // × and ÷
    case 0xC6: return LatinBase{"AE", false};
    case 0xE6: return LatinBase{"ae", false};
    case 0xDE: return LatinBase{"TH", false};
    case 0xFE: return LatinBase{"th", false};
    case 0xDF: return LatinBase{"ss", false};
    case 0x132: return LatinBase{"IJ", true};
    case 0x133: return LatinBase{"ij", true};
    case 0x152: return LatinBase{"OE", false};
    case 0x153: return LatinBase{"oe", false};
    default: break;
  }
  if (cp < kFirst || cp >= kFirst + kBase.size()) return std::nullopt;
  return LatinBase{kBase.substr(cp - kFirst, 1), !without_decomposition(cp)};
}

}  // namespace qn::text
