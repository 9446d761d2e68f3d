/*
 * Does integer arithmetic in 128 bits, where every JSON integer fits, and checks the range before
 * going back to 64 bits. wide lifts a JSON integer, integer lowers a result, and multiply guards
 * products, which can pass 128 signed bits. Failures come back as an empty optional or a Parsed
 * value.
 */
#include "framework/template/number.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace qn::tmpl::number {
namespace {

constexpr Wide kMin = static_cast<Wide>(std::numeric_limits<std::int64_t>::min());
constexpr Wide kMaxSigned = static_cast<Wide>(std::numeric_limits<std::int64_t>::max());
constexpr Wide kMax = static_cast<Wide>(std::numeric_limits<std::uint64_t>::max());

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Wide wide(const Json& j) {
  // Asked first, since 2^64-1 read as a signed 64-bit value would come out as -1.
  if (j.is_number_unsigned()) return static_cast<Wide>(j.get<std::uint64_t>());
  return static_cast<Wide>(j.get<std::int64_t>());
}

std::optional<Json> integer(Wide v) {
  if (v < kMin || v > kMax) return std::nullopt;
  if (v <= kMaxSigned) return Json(static_cast<std::int64_t>(v));
  return Json(static_cast<std::uint64_t>(v));
}

std::optional<Wide> multiply(Wide a, Wide b) {
  if (a < -kMax || a > kMax || b < -kMax || b > kMax) return std::nullopt;
  // Magnitudes below 2^64 each: their product fits in 128 unsigned bits.
  using U = unsigned __int128;
  const U ma = static_cast<U>(a < 0 ? -a : a);
  const U mb = static_cast<U>(b < 0 ? -b : b);
  const U m = ma * mb;
  const bool negative = (a < 0) != (b < 0) && m != 0;
  // The negative side ends at 2^63, the positive at 2^64-1: 2^63 times -1 passes as -2^63, 2^63
  // times 2 does not.
  if (m > (negative ? static_cast<U>(-kMin) : static_cast<U>(kMax))) return std::nullopt;
  return negative ? -static_cast<Wide>(m) : static_cast<Wide>(m);
}

// The range test is written negated because a comparison with NaN is false, which sends NaN to the
// empty answer too.
std::optional<std::int64_t> to_int64(double d) {
  // -2^63 is exact in a double, 2^63 too; every double below 2^63 in magnitude converts.
  if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return std::nullopt;
  return static_cast<std::int64_t>(d);
}

Parsed parse_double(std::string_view s, double& out) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // from_chars takes no sign of its own beyond '-', which a second sign must not sneak past.
  if (s.empty() || s.front() == '-' || s.front() == '+') return Parsed::NotANumber;
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Checked before ec, so a text with a tail such as "1.5x" is not a number, even when its leading
  // part is out of range. out is written only for Number.
  if (end != s.data() + s.size()) return Parsed::NotANumber;
  if (ec == std::errc::result_out_of_range) return Parsed::OutOfRange;
  if (ec != std::errc()) return Parsed::NotANumber;
  out = negative ? -v : v;
  return Parsed::Number;
}

}  // namespace qn::tmpl::number
