/*
 * Converts between the variant held by a Value and the C++ types that callers ask for. Each as_
 * method tries the alternatives it accepts with std::get_if and returns from the first that fits;
 * whatever falls through, null included, reaches bad(), which throws std::runtime_error. Times
 * held as text go through parse_timestamp and come back through format_timestamp, and money is
 * counted in whole cents. Row finds a column by scanning the names it shares with its result.
 */
#include "framework/sql/value.hpp"
#include "framework/text/number.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <stdexcept>

namespace qn::sql {
namespace {

[[noreturn]] void bad(const char* what) { throw std::runtime_error(std::string("valeur SQL non convertible en ") + what); }

// Leaves `out` untouched when the text is not an integer, so callers test the result before using
// it.
bool parse_int(std::string_view s, std::int64_t& out) {
  auto v = text::parse_int64(s);
  if (v) out = *v;
  return v.has_value();
}

}  // namespace

Timestamp utc_now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

std::string format_timestamp(Timestamp t) {
  // Flooring, unlike truncation, keeps the time of day positive before 1970: one second before the
  // epoch gives 1969-12-31 23:59:59.
  auto days = std::chrono::floor<std::chrono::days>(t);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{t - days};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string format_iso(Timestamp t) {
  auto s = format_timestamp(t);
  // Index 10 is the space that follows a four-digit year, the month and the day.
  s[10] = 'T';
  return s;
}

std::optional<Timestamp> parse_timestamp(std::string_view text) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  // Nineteen characters end at the seconds, which drops any fraction or zone; the copy also gives
  // sscanf the terminating NUL that a string_view lacks.
  std::string str(text.substr(0, 19));
  int n = std::sscanf(str.c_str(), "%4d-%2d-%2d%*1[ T]%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s);
  // The separator is matched but not counted, so 6 means date and time and 3 a date alone, taken
  // as midnight. "2024-05-01 12:30" yields 5 and is refused.
  if (n != 6 && n != 3) return std::nullopt;
  std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(mo)},
                                  std::chrono::day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  return std::chrono::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{s};
}

std::int64_t Value::as_int() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p;
  if (auto p = std::get_if<bool>(&v_)) return *p ? 1 : 0;
  // The cast drops the fraction: 2.9 gives 2 and -2.9 gives -2.
  if (auto p = std::get_if<double>(&v_)) return static_cast<std::int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v_)) {
    std::int64_t out = 0;
    if (parse_int(*p, out)) return out;
  }
  bad("entier");
}

bool Value::as_bool() const {
  if (auto p = std::get_if<bool>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p != 0;
  if (auto p = std::get_if<std::string>(&v_)) {
    // Only these exact spellings convert; "TRUE" or an empty text throws.
    if (*p == "1" || *p == "t" || *p == "true") return true;
    if (*p == "0" || *p == "f" || *p == "false") return false;
  }
  bad("booléen");
}

double Value::as_double() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v_)) {
    try {
      std::size_t used = 0;
      double d = std::stod(*p, &used);
      // The whole text must be used, so "12abc" is refused. What std::stod throws is swallowed
      // below, so that callers see the same error from bad() in every case.
      if (used == p->size()) return d;
    } catch (const std::exception&) {
    }
  }
  bad("nombre");
}

std::string Value::as_string() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  if (auto p = std::get_if<std::int64_t>(&v_)) return std::to_string(*p);
  if (auto p = std::get_if<bool>(&v_)) return *p ? "1" : "0";
  if (auto p = std::get_if<Timestamp>(&v_)) return format_timestamp(*p);
  if (auto p = std::get_if<double>(&v_)) {
    char buf[64];
    // Seventeen significant digits let any finite double be read back unchanged, at the price of
    // texts such as "0.10000000000000001" for 0.1.
    std::snprintf(buf, sizeof buf, "%.17g", *p);
    return buf;
  }
  bad("texte");
}

Timestamp Value::as_timestamp() const {
  if (auto p = std::get_if<Timestamp>(&v_)) return *p;
  if (auto p = std::get_if<std::string>(&v_)) {
    if (auto t = parse_timestamp(*p)) return *t;
  }
  bad("date");
}

std::int64_t Value::as_cents() const {
  if (auto p = std::get_if<std::int64_t>(&v_)) return *p * 100;
  if (auto p = std::get_if<double>(&v_)) return std::llround(*p * 100.0);
  if (auto p = std::get_if<std::string>(&v_)) {
    std::string_view t = *p;
    // The sign is set aside because a zero whole part cannot carry it: "-0.5" gives whole 0, frac
    // 50, then -50 cents.
    bool neg = !t.empty() && t[0] == '-';
    if (neg || (!t.empty() && t[0] == '+')) t.remove_prefix(1);
    auto dot = t.find('.');
    std::int64_t whole = 0, frac = 0;
    std::string_view w = t.substr(0, dot), f = dot == std::string_view::npos ? std::string_view{} : t.substr(dot + 1);
    // One side of the point may be empty, so ".5" and "5." pass, but not both.
    if ((w.empty() && f.empty()) || (!w.empty() && !parse_int(w, whole)) || f.find_first_not_of("0123456789") != std::string_view::npos)
      bad("montant");
    // Missing decimals count as zero: "12.5" gives frac 50, not 5.
    for (std::size_t i = 0; i < 2; ++i) frac = frac * 10 + (i < f.size() ? f[i] - '0' : 0);
    // Half away from zero on the third decimal, as a NUMERIC(…, 2) column would store it.
    if (f.size() > 2 && f[2] >= '5') ++frac;
    // A rounded-up frac may reach 100 and carries over here: "1.995" gives 100 + 100 = 200 cents.
    std::int64_t cents = whole * 100 + frac;
    return neg ? -cents : cents;
  }
  bad("montant");
}

Value Value::from_cents(std::int64_t cents) {
  const bool neg = cents < 0;
  // Adding 1 before negating keeps the lowest 64-bit value from overflowing; -5 becomes 4, then 5.
  std::uint64_t a = neg ? static_cast<std::uint64_t>(-(cents + 1)) + 1 : static_cast<std::uint64_t>(cents);
  char buf[32];
  // The sign is printed apart since a / 100 may be zero: -5 gives "-0.05".
  std::snprintf(buf, sizeof buf, "%s%llu.%02llu", neg ? "-" : "", static_cast<unsigned long long>(a / 100),
                static_cast<unsigned long long>(a % 100));
  return Value(std::string(buf));
}

// Names match exactly, case included, and the first of two equal names wins. The reference points
// into this row and must not outlive it.
const Value& Row::operator[](std::string_view column) const {
  const auto& n = *names_;
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n[i] == column) return values_[i];
  throw std::out_of_range("colonne absente du résultat: " + std::string(column));
}

bool Row::has(std::string_view column) const {
  for (const auto& n : *names_)
    if (n == column) return true;
  return false;
}

}  // namespace qn::sql
