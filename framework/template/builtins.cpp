// The engine's own filters, tests and functions; the application registers its display filters on top.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "framework/template/environment.hpp"
#include "framework/template/number.hpp"
#include "framework/template/text.hpp"
#include "framework/text/number.hpp"

namespace qn::tmpl {
namespace {

// Keeps the safe mark of the input on a transformed text.
Value same_safety(const Value& in, std::string s) {
  Value v(Json(std::move(s)));
  v.mark_safe(in.is_safe());
  return v;
}

// JSON that can sit inside a <script> element or an attribute.
std::string html_safe_json(const Json& j) {
  std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\'': out += "\\u0027"; break;
      default: out += c;
    }
  }
  return out;
}

// The longest list range() builds: far beyond any page, small enough that a wrong bound fails instead of
// filling the memory.
constexpr number::Wide kMaxRange = 10000;

// A number the page needs as a 64-bit integer but that lies beyond it.
[[noreturn]] void out_of_range() { throw std::out_of_range("number out of range"); }

std::int64_t checked_int64(double d) {
  const auto i = number::to_int64(d);
  if (!i) out_of_range();
  return *i;
}

}  // namespace

void register_builtins(Environment& env) {
  env.register_filter("safe", [](const Value& in, const CallArgs&) {
    return Value::safe_html(in.to_string());
  });
  auto escape = [](const Value& in, const CallArgs&) {
    return in.is_safe() ? in : Value::safe_html(html_escape(in.to_string()));
  };
  env.register_filter("escape", escape);
  env.register_filter("e", escape);
  // default(value, boolean=false): with boolean, any false value is replaced, not only an undefined one.
  auto default_filter = [](const Value& in, const CallArgs& a) {
    const bool boolean = a.get(1, "boolean").truthy();
    if (in.is_undefined() || (boolean && !in.truthy())) {
      const Value& d = a.get(0, "default_value");
      return d.is_undefined() ? Value(Json("")) : d;
    }
    return in;
  };
  env.register_filter("default", default_filter);
  env.register_filter("d", default_filter);
  auto length = [](const Value& in, const CallArgs&) {
    const Json& j = in.json();
    if (j.is_string()) return Value(Json(utf8_length(j.get_ref<const std::string&>())));
    if (j.is_array() || j.is_object()) return Value(Json(j.size()));
    return Value(Json(0));
  };
  env.register_filter("length", length);
  env.register_filter("count", length);
  env.register_filter("upper", [](const Value& in, const CallArgs&) { return same_safety(in, utf8_upper(in.to_string())); });
  env.register_filter("lower", [](const Value& in, const CallArgs&) { return same_safety(in, utf8_lower(in.to_string())); });
  env.register_filter("capitalize", [](const Value& in, const CallArgs&) {
    return same_safety(in, utf8_capitalize(in.to_string()));
  });
  env.register_filter("trim", [](const Value& in, const CallArgs&) {
    std::string s = in.to_string();
    auto b = s.find_first_not_of(" \t\r\n\f\v");
    auto e = s.find_last_not_of(" \t\r\n\f\v");
    return same_safety(in, b == std::string::npos ? std::string() : s.substr(b, e - b + 1));
  });
  // When any of the three is safe HTML the replacement works on HTML: the others are escaped first, so
  // an unsafe replacement text never lands unescaped inside a safe value.
  env.register_filter("replace", [](const Value& in, const CallArgs& a) {
    const Value& old_arg = a.get(0);
    const Value& new_arg = a.get(1);
    const bool html = in.is_safe() || old_arg.is_safe() || new_arg.is_safe();
    const auto text_of = [html](const Value& v) { return html && !v.is_safe() ? html_escape(v.to_string()) : v.to_string(); };
    std::string s = text_of(in);
    const std::string from = text_of(old_arg), to = text_of(new_arg);
    const auto result = [html](std::string out) { return html ? Value::safe_html(std::move(out)) : Value(Json(std::move(out))); };
    if (from.empty()) return result(std::move(s));
    std::string out;
    std::size_t start = 0;
    for (auto at = s.find(from); at != std::string::npos; at = s.find(from, start)) {
      out.append(s, start, at - start);
      out += to;
      start = at + from.size();
    }
    out.append(s, start);
    return result(std::move(out));
  });
  // join(separator, attribute): escapes the parts unless they are safe, and marks the result safe.
  env.register_filter("join", [](const Value& in, const CallArgs& a) {
    const std::string sep = a.get(0, "d").to_string();
    const Value& attr = a.get(1, "attribute");
    const Json& j = in.json();
    std::string out;
    if (!j.is_array()) return Value::safe_html(html_escape(in.to_string()));
    bool first = true;
    for (const auto& e : j) {
      if (!first) html_escape_append(out, sep);
      first = false;
      const Json* item = &e;
      if (!attr.is_undefined() && e.is_object()) {
        auto it = e.find(attr.to_string());
        if (it == e.end()) continue;
        item = &*it;
      }
      html_escape_append(out, Value::borrow(*item).to_string());
    }
    return Value::safe_html(std::move(out));
  });
  // int(default=0): what is not a number gives the default (NaN too, as Jinja); a number beyond the
  // 64-bit range, written out or reached through a float ('1e300', infinity), is an error.
  env.register_filter("int", [](const Value& in, const CallArgs& a) {
    const Json& j = in.json();
    if (j.is_number_integer()) return Value(j);
    if (j.is_number() && !std::isnan(j.get<double>())) return Value(Json(checked_int64(j.get<double>())));
    if (j.is_boolean()) return Value(Json(j.get<bool>() ? 1 : 0));
    if (j.is_string()) {
      const auto& s = j.get_ref<const std::string&>();
      // Whole numbers are read exactly, not through a double that rounds beyond 2^53.
      if (const auto i = text::parse_int64(s)) return Value(Json(*i));
      double d = 0;
      switch (number::parse_double(s, d)) {
        case number::Parsed::OutOfRange: out_of_range();
        case number::Parsed::Number:
          if (!std::isnan(d)) return Value(Json(checked_int64(d)));
          break;
        case number::Parsed::NotANumber: break;
      }
    }
    const Value& d = a.get(0, "default");
    return d.is_undefined() ? Value(Json(0)) : d;
  });
  // float(default=0.0): a finite number; text that is no number, or "nan" and "inf", gives the default,
  // a decimal beyond the double range ('1e400') is an error.
  env.register_filter("float", [](const Value& in, const CallArgs& a) {
    const Json& j = in.json();
    if (j.is_number() && std::isfinite(j.get<double>())) return Value(Json(j.get<double>()));
    if (j.is_string()) {
      double d = 0;
      switch (number::parse_double(j.get_ref<const std::string&>(), d)) {
        case number::Parsed::OutOfRange: out_of_range();
        case number::Parsed::Number:
          if (std::isfinite(d)) return Value(Json(d));
          break;
        case number::Parsed::NotANumber: break;
      }
    }
    const Value& d = a.get(0, "default");
    return d.is_undefined() ? Value(Json(0.0)) : d;
  });
  env.register_filter("round", [](const Value& in, const CallArgs& a) {
    const Json& j = in.json();
    if (!j.is_number()) return in;
    const Json& p = a.get(0, "precision").json();
    // Beyond 400 digits either way a double has nothing left to round, or rounds to zero.
    const number::Wide wide_precision = p.is_number_integer() ? number::wide(p) : 0;
    const int precision = static_cast<int>(std::clamp<number::Wide>(wide_precision, -400, 400));
    const double x = j.get<double>();
    const double f = std::pow(10.0, precision);
    if (f == 0.0) return Value(Json(std::copysign(0.0, x)));
    const double scaled = x * f;
    // Scaled past the double range: x has no digit at that precision and stays as it is.
    if (!std::isfinite(scaled)) return Value(Json(x));
    return Value(Json(std::round(scaled) / f));
  });
  env.register_filter("tojson", [](const Value& in, const CallArgs&) {
    return Value::safe_html(html_safe_json(in.to_json()));
  });
  env.register_filter("first", [](const Value& in, const CallArgs&) {
    const Json& j = in.json();
    if (!j.is_array() || j.empty()) return Value();
    return in.is_borrowed() ? Value::borrow(j.front()) : Value(j.front());
  });
  env.register_filter("last", [](const Value& in, const CallArgs&) {
    const Json& j = in.json();
    if (!j.is_array() || j.empty()) return Value();
    return in.is_borrowed() ? Value::borrow(j.back()) : Value(j.back());
  });
  env.register_filter("string", [](const Value& in, const CallArgs&) { return same_safety(in, in.to_string()); });
  env.register_filter("abs", [](const Value& in, const CallArgs&) {
    const Json& j = in.json();
    if (j.is_number_integer()) {
      const number::Wide v = number::wide(j);
      return Value(*number::integer(v < 0 ? -v : v));  // |-2^63| still fits, as an unsigned integer
    }
    if (j.is_number()) return Value(Json(std::fabs(j.get<double>())));
    return in;
  });

  env.register_test("defined", [](const Value& in, const CallArgs&) { return !in.is_undefined(); });
  env.register_test("undefined", [](const Value& in, const CallArgs&) { return in.is_undefined(); });
  env.register_test("none", [](const Value& in, const CallArgs&) { return in.is_data() && in.json().is_null(); });
  env.register_test("string", [](const Value& in, const CallArgs&) { return in.is_string(); });
  env.register_test("number", [](const Value& in, const CallArgs&) { return in.is_data() && in.json().is_number(); });
  env.register_test("mapping", [](const Value& in, const CallArgs&) { return in.is_data() && in.json().is_object(); });
  env.register_test("odd", [](const Value& in, const CallArgs&) {
    return in.json().is_number_integer() && number::wide(in.json()) % 2 != 0;
  });
  env.register_test("even", [](const Value& in, const CallArgs&) {
    return in.json().is_number_integer() && number::wide(in.json()) % 2 == 0;
  });

  // range(stop) or range(start, stop[, step]), as in Python, up to kMaxRange items. The length is known
  // before any item is made, and every item lies between start and stop, so none can overflow.
  env.register_function("range", [](const CallArgs& a) {
    number::Wide start = 0, stop = 0, step = 1;
    auto num = [](const Value& v) {
      if (!v.json().is_number_integer()) throw std::invalid_argument("range() takes integers");
      return number::wide(v.json());
    };
    if (a.args.size() == 1) stop = num(a.args[0]);
    else if (a.args.size() >= 2) {
      start = num(a.args[0]);
      stop = num(a.args[1]);
      if (a.args.size() > 2) step = num(a.args[2]);
    }
    if (step == 0) throw std::invalid_argument("range() step must not be zero");
    const number::Wide span = step > 0 ? stop - start : start - stop;
    const number::Wide stride = step > 0 ? step : -step;
    const number::Wide count = span > 0 ? (span + stride - 1) / stride : 0;
    if (count > kMaxRange)
      throw std::length_error("range() would make more than " + std::to_string(static_cast<int>(kMaxRange)) + " items");
    Json out = Json::array();
    out.get_ref<Json::array_t&>().reserve(static_cast<std::size_t>(count));
    for (number::Wide k = 0; k < count; ++k) out.push_back(*number::integer(start + k * step));
    return Value(std::move(out));
  });
}

}  // namespace qn::tmpl
