// Letter case of UTF-8 texts written in French and its neighbours: capitals and small letters of ASCII
// and of the Latin-1 and Latin Extended-A blocks (é/É, ç/Ç, œ/Œ, ÿ/Ÿ...), other characters unchanged.
// (The folded form that lookups compare is framework/text/search_fold.hpp.)
#pragma once

#include <string>
#include <string_view>

namespace qn::text {

std::string latin_upper(std::string_view s);
std::string latin_lower(std::string_view s);
// Every letter that begins the text or follows a character that is not a letter in capitals, every
// other letter in small letters: "jean-pierre" gives "Jean-Pierre", "saint-étienne" "Saint-Étienne".
std::string latin_title(std::string_view s);
// The first character in capitals and every other in small letters: "jean-PIERRE" gives "Jean-pierre".
std::string latin_capitalize(std::string_view s);

}  // namespace qn::text
