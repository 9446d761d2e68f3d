#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qn::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool is_utf8(std::string_view s);

// Characters of a UTF-8 text, counted by their lead bytes (a stray continuation byte counts for none).
std::size_t utf8_length(std::string_view s);

// Bytes (1 to 4) of the well-formed character that starts at s[i], or 0 when the bytes there are not one.
std::size_t utf8_char_length(std::string_view s, std::size_t i);

// Appends `s`, each ill-formed part replaced by U+FFFD: one per maximal part that could start a character,
// as browsers decode it, so what is written is what a browser would have shown.
void append_utf8_replacing(std::string& out, std::string_view s);
std::string utf8_replacing(std::string_view s);

}  // namespace qn::text
