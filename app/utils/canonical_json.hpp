// The JSON texts of the offline-sync records. A snapshot's checksum is taken over its text, so the text
// must be the same byte for byte wherever it is computed: keys sorted by code point, ", " between items,
// ": " between a key and its value, characters outside ASCII written as themselves. The text of an
// offline action keeps the client's key order and writes every character outside printable ASCII as a
// \u escape (surrogate pairs beyond the basic plane).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qn::utils {

// Sorted keys, non-ASCII characters as they are. Both writers throw std::length_error for a value nested
// over four times the bound of request JSON (http::kMaxJsonDepth) rather than recurse without end.
std::string sorted_json_text(const nlohmann::ordered_json& value);
// Keys in their order, non-ASCII characters (and DEL) escaped.
std::string ascii_json_text(const nlohmann::ordered_json& value);
// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace qn::utils
