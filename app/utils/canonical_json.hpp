// The JSON texts of the offline-sync records. A snapshot's checksum is taken over its text, so the text
// must be the same byte for byte wherever it is computed: keys sorted by code point, ", " between items,
// ": " between a key and its value, characters outside ASCII written as themselves. The text of an
// offline action keeps the client's key order and writes every character outside printable ASCII as a
// \u escape (surrogate pairs beyond the basic plane).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qn::utils {

// Sorted keys, non-ASCII characters as they are. Both writers throw std::length_error for a value nested
// over four times the bound of request JSON (http::kMaxJsonDepth) rather than recurse without end.
std::string sorted_json_text(const nlohmann::ordered_json& value);
// Keys in their order, non-ASCII characters (and DEL) escaped.
std::string ascii_json_text(const nlohmann::ordered_json& value);
// Pieces of an answer written straight as text, the same bytes as nlohmann's dump of the value: a text
// (quotes, backslashes and control characters escaped, the rest of well-formed UTF-8 as it is; an
// ill-formed text is refused with the library's own type_error), an ISO day in quotes, and cents as the
// amount in euros written as the double cents / 100.0 ("12.5", "10.0", "0.05").
void append_json_text(std::string& out, std::string_view text);
// The same, an ill-formed text written with each faulty sequence replaced by U+FFFD rather than refused.
void append_json_text_repaired(std::string& out, std::string_view text);
void append_json_day(std::string& out, std::chrono::sys_seconds day);
void append_json_euros(std::string& out, std::int64_t cents);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace qn::utils
