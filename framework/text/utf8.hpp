#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qn::text {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no cut sequence.
bool is_utf8(std::string_view s);

// Characters of a UTF-8 text, counted by their lead bytes (a stray continuation byte counts for none).
std::size_t utf8_length(std::string_view s);

// Bytes (1 to 4) of the well-formed character that starts at s[i], or 0 when the bytes there are not one.
std::size_t utf8_char_length(std::string_view s, std::size_t i);

// The code point of the well-formed character that starts at s[i], with i moved past it; nothing when the
// bytes there are not one (an ill-formed sequence, a cut one, a stray byte), with i moved past that one byte
// so that each caller chooses what an ill-formed byte becomes.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i);

// Appends the UTF-8 bytes of a code point (U+0000 to U+10FFFF).
void append_code_point(std::string& out, char32_t cp);

// Appends `s`, each ill-formed part replaced by U+FFFD: one per maximal part that could start a character,
// as browsers decode it, so what is written is what a browser would have shown.
void append_utf8_replacing(std::string& out, std::string_view s);
std::string utf8_replacing(std::string_view s);

}  // namespace qn::text
