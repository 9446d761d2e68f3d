#include "app/utils/money.hpp"

#include <string>

#include <charconv>
#include <cmath>

namespace qn::utils {

namespace {

// The typed amount with its French marks removed: blanks (a space, a no-break or a narrow no-break
// space) between groups of three digits of the whole part dropped, and a decimal comma read as the
// point. Nothing when the marks are not used that way: a comma and a point together, a second
// comma, a group that is not of three digits, a blank among the decimals.
std::optional<std::string> plain_typed_amount(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  bool comma = false, point = false, grouped = false;
  std::size_t group = 0;  // digits since the last blank of the whole part
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    std::size_t blank = 0;
    if (c == ' ') blank = 1;
    else if (t.substr(i, 2) == "\xc2\xa0") blank = 2;         // U+00A0
    else if (t.substr(i, 3) == "\xe2\x80\xaf") blank = 3;     // U+202F
    if (blank) {
      // Only between digits of the whole part, after a first group of one to three digits.
      if (comma || point || out.empty() || out.back() < '0' || out.back() > '9') return std::nullopt;
      if ((grouped && group != 3) || (!grouped && group > 3)) return std::nullopt;
      grouped = true;
      group = 0;
      i += blank;
      continue;
    }
    if (c == ',' || c == '.') {
      if (comma || point) return std::nullopt;
      (c == ',' ? comma : point) = true;
      if (grouped && group != 3) return std::nullopt;
      out.push_back('.');
      ++i;
      continue;
    }
    if (c >= '0' && c <= '9' && !comma && !point) ++group;
    out.push_back(c);
    ++i;
  }
  if (grouped && !comma && !point && group != 3) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::int64_t> parse_cents(std::string_view typed) {
  while (!typed.empty() && (typed.front() == ' ' || typed.front() == '\t')) typed.remove_prefix(1);
  while (!typed.empty() && (typed.back() == ' ' || typed.back() == '\t')) typed.remove_suffix(1);
  const auto plain = plain_typed_amount(typed);
  if (!plain) return std::nullopt;
  std::string_view t = *plain;
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t.remove_prefix(1);
  }
  const auto dot = t.find('.');
  const std::string_view whole = t.substr(0, dot);
  const std::string_view fraction = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
  if (whole.empty() || whole.size() > 11) return std::nullopt;
  if (dot != std::string_view::npos && fraction.empty()) return std::nullopt;
  auto digits = [](std::string_view d) {
    for (char c : d)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!digits(whole) || !digits(fraction)) return std::nullopt;
  std::int64_t cents = 0;
  for (char c : whole) cents = cents * 10 + (c - '0');
  for (std::size_t i = 0; i < 2; ++i) cents = cents * 10 + (i < fraction.size() ? fraction[i] - '0' : 0);
  // The rest is at least half a cent exactly when its first digit is 5 or more.
  if (fraction.size() > 2 && fraction[2] >= '5') ++cents;
  return negative ? -cents : cents;
}

std::optional<std::int64_t> cents_from_number(double value) {
  if (!std::isfinite(value)) return std::nullopt;
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) return std::nullopt;
  return parse_cents(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

}  // namespace qn::utils
