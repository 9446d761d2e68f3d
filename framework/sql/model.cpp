#include "framework/sql/model.hpp"

namespace qn::sql::detail {

nlohmann::ordered_json parse_json_column(const Value& v) {
  if (v.is_null()) return nullptr;
  auto parsed = nlohmann::ordered_json::parse(v.as_string(), nullptr, false);
  return parsed.is_discarded() ? nlohmann::ordered_json(nullptr) : parsed;
}

Bytes bytes_from_hex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("not hexadecimal");
  };
  if (hex.size() % 2 != 0) throw std::runtime_error("odd hexadecimal length");
  Bytes out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) * 16 + nibble(hex[i + 1])));
  return out;
}

// PostgreSQL is given hexadecimal text that it decodes; SQLite (before 3.41, no unhex) is bound the
// raw bytes, which CAST keeps as a BLOB.
Value binary_param(const Bytes& b, Backend backend) {
  if (backend == Backend::sqlite) return Value(std::string(b.begin(), b.end()));
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(b.size() * 2);
  for (std::uint8_t byte : b) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return Value(std::move(hex));
}

// Blobs are read as hexadecimal text made by the database, the same on both.
std::string binary_select(std::string_view qualified_column, Backend backend) {
  return backend == Backend::postgresql ? "encode(" + std::string(qualified_column) + ", 'hex')"
                                        : "hex(" + std::string(qualified_column) + ")";
}

std::string binary_placeholder(std::string_view name, Backend backend) {
  return backend == Backend::postgresql ? "decode(:" + std::string(name) + ", 'hex')"
                                        : "CAST(:" + std::string(name) + " AS BLOB)";
}

}  // namespace qn::sql::detail
