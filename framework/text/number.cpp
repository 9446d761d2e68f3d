/*
 * Accepts a number only when from_chars stops exactly at the end, so "12x" and "" give nothing.
 */
#include "framework/text/number.hpp"

#include <charconv>

namespace qn::text {

std::optional<std::int64_t> parse_int64(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace qn::text
