// Values crossing the data layer: bound parameters and fetched columns, independent of SOCI.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qn::sql {

// Stored times are UTC without zone, to the second (both databases keep them alike).
using Timestamp = std::chrono::sys_seconds;

Timestamp utc_now();
std::string format_timestamp(Timestamp t);                 // "YYYY-MM-DD HH:MM:SS"
std::string format_iso(Timestamp t);                       // "YYYY-MM-DDTHH:MM:SS"
std::optional<Timestamp> parse_timestamp(std::string_view text);  // accepts ' ' or 'T', ignores fractions

class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, Timestamp>;

  Value() = default;
  Value(std::nullopt_t) {}
  Value(bool v) : v_(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T v) : v_(static_cast<std::int64_t>(v)) {}
  Value(double v) : v_(v) {}
  Value(std::string v) : v_(std::move(v)) {}
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v)) {}
  Value(Timestamp v) : v_(v) {}
  template <typename T>
  Value(const std::optional<T>& v) {
    if (v) *this = Value(*v);
  }

  bool is_null() const { return std::holds_alternative<std::monostate>(v_); }
  const Storage& storage() const { return v_; }

  // Conversions tolerate the backends' differences (SQLite answers untyped expressions as text,
  // PostgreSQL answers booleans as integers). A null or unconvertible value throws std::bad_variant_access
  // style errors as std::runtime_error.
  std::int64_t as_int() const;
  bool as_bool() const;
  double as_double() const;
  std::string as_string() const;
  Timestamp as_timestamp() const;
  // Money in whole cents, from a NUMERIC column: exact from text ("12.34", "-0.5"), rounded to the cent
  // from the floating value that SOCI answers for NUMERIC (exact for any amount below 10^13).
  std::int64_t as_cents() const;
  // A cents amount as the decimal text bound to a NUMERIC column ("12.34").
  static Value from_cents(std::int64_t cents);

  template <typename T>
  T as() const;

  bool operator==(const Value&) const = default;

 private:
  Storage v_;
};

template <> inline std::int64_t Value::as<std::int64_t>() const { return as_int(); }
template <> inline int Value::as<int>() const { return static_cast<int>(as_int()); }
template <> inline bool Value::as<bool>() const { return as_bool(); }
template <> inline double Value::as<double>() const { return as_double(); }
template <> inline std::string Value::as<std::string>() const { return as_string(); }
template <> inline Timestamp Value::as<Timestamp>() const { return as_timestamp(); }

// Named parameters, bound as ":name" in the statement text.
using Params = std::vector<std::pair<std::string, Value>>;

// One fetched row; columns are looked up by the name the statement gave them.
class Row {
 public:
  Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<Value> values)
      : names_(std::move(names)), values_(std::move(values)) {}

  const Value& operator[](std::string_view column) const;
  const Value& at(std::size_t i) const { return values_.at(i); }
  std::size_t size() const { return values_.size(); }
  const std::vector<std::string>& columns() const { return *names_; }
  bool has(std::string_view column) const;
  bool is_null(std::string_view column) const { return (*this)[column].is_null(); }

  template <typename T>
  T get(std::string_view column) const {
    return (*this)[column].template as<T>();
  }
  template <typename T>
  std::optional<T> opt(std::string_view column) const {
    const Value& v = (*this)[column];
    if (v.is_null()) return std::nullopt;
    return v.template as<T>();
  }

 private:
  std::shared_ptr<const std::vector<std::string>> names_;
  std::vector<Value> values_;
};

}  // namespace qn::sql
