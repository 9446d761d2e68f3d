/*
 * Reads a template value according to its kind. Truth and text form both go through json() and
 * switch on the JSON type, after loop state has been answered apart, since json() gives null for
 * it. Accessors that return references fall back on static objects, so the reference stays valid
 * when there is nothing to point to. HTML escaping works on plain text and knows nothing of
 * values.
 */
#include "framework/template/value.hpp"

#include <array>

namespace qn::tmpl {
namespace {
const Json& null_json() {
  static const Json n;
  return n;
}
const Value& undefined_value() {
  static const Value v;
  return v;
}
}  // namespace

const Json& Value::json() const {
  if (kind_ != Kind::Data) return null_json();
  // A borrowed value leaves own_ null, so the pointer has to be tested first.
  return ref_ ? *ref_ : own_;
}

Json Value::take_json() && {
  if (kind_ == Kind::Loop) return to_json();
  if (kind_ != Kind::Data) return nullptr;
  // Borrowed data belongs to someone else and is copied; only the value's own data may be moved
  // out.
  return ref_ ? *ref_ : std::move(own_);
}

Json Value::to_json() const {
  if (kind_ == Kind::Loop && loop_) {
    // On the second of three passes i is 1 and n is 3: index 2, revindex 2, revindex0 1. The
    // counts are unsigned, so index0 must stay below length or the subtractions wrap.
    const auto i = loop_->index0, n = loop_->length;
    return Json{{"index", i + 1}, {"index0", i}, {"revindex", n - i}, {"revindex0", n - i - 1},
                {"first", i == 0}, {"last", i + 1 == n}, {"length", n}};
  }
  return json();
}

bool Value::truthy() const {
  // Answered before json(), which reads both kinds as null and would make them false.
  if (kind_ == Kind::Callable || kind_ == Kind::Loop) return true;
  const Json& j = json();
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return false;
    case Json::value_t::boolean: return j.get<bool>();
    case Json::value_t::number_integer: return j.get<std::int64_t>() != 0;
    case Json::value_t::number_unsigned: return j.get<std::uint64_t>() != 0;
    case Json::value_t::number_float: return j.get<double>() != 0.0;
    case Json::value_t::string: return !j.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !j.empty();
    case Json::value_t::binary: return true;
  }
  return false;
}

std::string Value::to_string() const {
  if (kind_ == Kind::Loop) return to_json().dump();
  const Json& j = json();
  switch (j.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return {};
    case Json::value_t::string: return j.get<std::string>();
    case Json::value_t::boolean: return j.get<bool>() ? "True" : "False";
    // Strings inside a list or mapping may hold invalid UTF-8, which the strict dump would throw on.
    default: return j.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
}

// A positional argument wins over a keyword of the same name. The result refers into this object
// or to the shared undefined value.
const Value& CallArgs::get(std::size_t i, std::string_view name) const {
  if (i < args.size()) return args[i];
  if (!name.empty())
    if (const Value* v = kwarg(name)) return *v;
  return undefined_value();
}

const Value* CallArgs::kwarg(std::string_view name) const {
  // With duplicate keywords the first one wins.
  for (const auto& [k, v] : kwargs)
    if (k == name) return &v;
  return nullptr;
}

void html_escape_append(std::string& out, std::string_view s) {
  static constexpr auto special = [] {
    std::array<bool, 256> t{};
    for (unsigned char c : {'&', '<', '>', '"', '\''}) t[c] = true;
    return t;
  }();
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Unsigned, because a byte above 0x7F could otherwise give a negative table index.
    const auto c = static_cast<unsigned char>(s[i]);
    if (!special[c]) continue;
    // Plain text is copied in runs: "a<b" appends "a", then "&lt;", and "b" after the loop.
    out.append(s.data() + start, i - start);
    switch (c) {
      case '&': out.append("&amp;", 5); break;
      case '<': out.append("&lt;", 4); break;
      case '>': out.append("&gt;", 4); break;
      case '"': out.append("&#34;", 5); break;
      // Only the apostrophe is left, as the table marks just five characters.
      default: out.append("&#39;", 5); break;
    }
    start = i + 1;
  }
  out.append(s.data() + start, s.size() - start);
}

std::string html_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  html_escape_append(out, s);
  return out;
}

}  // namespace qn::tmpl
