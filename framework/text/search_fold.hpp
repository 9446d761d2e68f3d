#pragma once

#include <string>
#include <string_view>

namespace qn::text {

// The form of a text that look-ups compare, the same on every database: lower case, Latin letters
// without their accents ("É" and "é" become "e", "Œ" "oe", "ß" "ss", decomposed accents dropped),
// typographic apostrophes as "'", no-break spaces as spaces, control characters as spaces; other
// characters unchanged, ill-formed bytes dropped.
std::string fold_for_search(std::string_view s);

// A LIKE pattern that matches texts containing `needle` literally: "%", "_" and "\" escaped with
// "\" (the statement says ESCAPE '\'), "%" on both sides.
std::string like_contains(std::string_view needle);

}  // namespace qn::text
