// The engine's own filters, tests and functions; the application registers its display filters on top.
#include <cmath>

#include "framework/template/environment.hpp"
#include "framework/template/text.hpp"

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
  env.register_filter("int", [](const Value& in, const CallArgs& a) {
    const Json& j = in.json();
    if (j.is_number_integer()) return Value(j);
    if (j.is_number()) return Value(Json(static_cast<std::int64_t>(j.get<double>())));
    if (j.is_boolean()) return Value(Json(j.get<bool>() ? 1 : 0));
    if (j.is_string()) {
      try {
        std::size_t used = 0;
        const auto& s = j.get_ref<const std::string&>();
        double d = std::stod(s, &used);
        if (used == s.size()) return Value(Json(static_cast<std::int64_t>(d)));
      } catch (const std::exception&) {
      }
    }
    const Value& d = a.get(0, "default");
    return d.is_undefined() ? Value(Json(0)) : d;
  });
  env.register_filter("float", [](const Value& in, const CallArgs& a) {
    const Json& j = in.json();
    if (j.is_number()) return Value(Json(j.get<double>()));
    if (j.is_string()) {
      try {
        std::size_t used = 0;
        const auto& s = j.get_ref<const std::string&>();
        double d = std::stod(s, &used);
        if (used == s.size()) return Value(Json(d));
      } catch (const std::exception&) {
      }
    }
    const Value& d = a.get(0, "default");
    return d.is_undefined() ? Value(Json(0.0)) : d;
  });
  env.register_filter("round", [](const Value& in, const CallArgs& a) {
    const Json& j = in.json();
    if (!j.is_number()) return in;
    const Json& p = a.get(0, "precision").json();
    const int precision = p.is_number_integer() ? p.get<int>() : 0;
    const double f = std::pow(10.0, precision);
    return Value(Json(std::round(j.get<double>() * f) / f));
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
    if (j.is_number_integer()) return Value(Json(std::llabs(j.get<std::int64_t>())));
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
    return in.json().is_number_integer() && in.json().get<std::int64_t>() % 2 != 0;
  });
  env.register_test("even", [](const Value& in, const CallArgs&) {
    return in.json().is_number_integer() && in.json().get<std::int64_t>() % 2 == 0;
  });

  // range(stop) or range(start, stop[, step]), as in Python.
  env.register_function("range", [](const CallArgs& a) {
    std::int64_t start = 0, stop = 0, step = 1;
    auto num = [](const Value& v) {
      if (!v.json().is_number_integer()) throw std::invalid_argument("range() takes integers");
      return v.json().get<std::int64_t>();
    };
    if (a.args.size() == 1) stop = num(a.args[0]);
    else if (a.args.size() >= 2) {
      start = num(a.args[0]);
      stop = num(a.args[1]);
      if (a.args.size() > 2) step = num(a.args[2]);
    }
    if (step == 0) throw std::invalid_argument("range() step must not be zero");
    Json out = Json::array();
    for (std::int64_t i = start; (step > 0 ? i < stop : i > stop) && out.size() < 100000; i += step) out.push_back(i);
    return Value(std::move(out));
  });
}

}  // namespace qn::tmpl
