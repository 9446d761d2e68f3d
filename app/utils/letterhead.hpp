// The letterhead's HTML as the practice stores it and pages show it: an allow-list of layout elements,
// attributes without script (no event handlers, no `javascript:` addresses), inline styles whose values
// can neither run nor fetch (no url(), expression() or other loading function, no script address).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qn::utils {

// The header or footer cleaned for storage and display; placeholders such as "{logo}" stay as text.
std::string clean_letterhead_html(std::string_view html);

// "#rgb" or "#rrggbb" (hexadecimal digits of either case).
bool is_valid_colour(std::string_view value);

// The declarations of a style attribute that the letterhead keeps, joined again ("a: b; c: d;"), or
// nothing when none is kept. A declaration that could load or run something goes alone; a style the
// cleaning cannot read (escapes, comments, an open quote or parenthesis) goes whole.
std::optional<std::string> clean_style(std::string_view style);

}  // namespace qn::utils
