// UTF-8 text helpers shared by the engine's filters and the application's display filters.
#pragma once

#include <string>
#include <string_view>

namespace qn::tmpl {

// Case mapping over ASCII and the Latin letters of French text (é, œ, ÿ...); other characters stay.
std::string utf8_upper(std::string_view s);
std::string utf8_lower(std::string_view s);
// First character upper case, all others lower case.
std::string utf8_capitalize(std::string_view s);
// Number of code points.
std::size_t utf8_length(std::string_view s);

}  // namespace qn::tmpl
