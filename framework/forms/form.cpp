/*
 * Takes a form's posted values, checks them and hands them on as typed values or as JSON for the
 * page. Fields are declared first; process then fills each one and resets its errors, validate
 * runs its rules followed by the checks on kind and length, and the typed readers come last. Those
 * readers use the same parsers as the kind check, so a value that passes it can be read back. The
 * rules are closures built once and run in declared order, each able to add an error, stop the
 * rest, or both.
 */
#include "framework/forms/form.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "framework/sql/schema.hpp"
#include "framework/text/utf8.hpp"

namespace qn::forms {

namespace {

// True for an empty text too. Taking each byte as unsigned char matters, since std::isspace is
// undefined for negative values.
bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string number_text(double v) {
  // The 1e15 bound keeps the cast within the range of long long, and whole numbers print without a
  // decimal part.
  if (std::floor(v) == v && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  std::string s = std::to_string(v);
  while (!s.empty() && s.back() == '0') s.pop_back();
  // std::to_string gives six decimals: 2.5 becomes "2.500000", then "2.5" once the zeros are gone.
  // A large whole number loses its zeros down to the point, which goes last, so the zeros before
  // it stay.
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

std::optional<std::int64_t> parse_integer(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  // std::from_chars accepts neither a leading plus nor leading spaces, so both are removed first:
  // " +12 " reads as 12.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up, so "12a" is refused, and so is a number too large for 64 bits.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Accepts a decimal comma as French users type it.
std::optional<double> parse_decimal(std::string_view in) {
  std::string s(in);
  // White space goes even from the middle, so a thousands separator typed as a plain space is
  // accepted: "1 234,5" becomes "1234.5".
  s.erase(std::remove_if(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); }), s.end());
  std::replace(s.begin(), s.end(), ',', '.');
  // The list of characters keeps out forms that std::from_chars would read, such as "1e5", "inf"
  // and "nan".
  if (s.empty() || s.find_first_not_of("+-0123456789.") != std::string::npos) return std::nullopt;
  if (s.front() == '+') s.erase(0, 1);
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Two separators fail here: "1.234,5" has become "1.234.5", and parsing stops at the second
  // point.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Exactly `len` ASCII digits at `pos`.
bool digits_at(std::string_view s, std::size_t pos, std::size_t len, int& out) {
  // Callers get a fixed-width number with no sign or space allowed. When the answer is false,
  // `out` may hold the digits read so far and must not be used.
  if (pos + len > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + len; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool valid_date(std::string_view s) { return read_local_date(s).has_value(); }

std::optional<std::string> kind_error(const Field& f) {
  // An empty value passes for every kind; refusing it is the work of the `required` rule.
  if (f.value.empty()) return std::nullopt;
  switch (f.kind) {
    case FieldKind::integer:
      if (!parse_integer(f.value)) return "Nombre entier invalide.";
      break;
    case FieldKind::decimal:
      if (!parse_decimal(f.value)) return "Nombre décimal invalide.";
      break;
    case FieldKind::date:
      if (!valid_date(f.value)) return "Date invalide.";
      break;
    case FieldKind::datetime_local:
      if (!read_local_datetime(f.value)) return "Date et heure invalides.";
      break;
    case FieldKind::time:
      if (!read_time(f.value)) return "Heure invalide.";
      break;
    case FieldKind::multiselect:
      for (const auto& v : f.values) {
        // Each chosen value is tested, not the joined text, and the first unknown one is named in
        // the message. With no choices declared, every value is unknown.
        if (std::none_of(f.choices.begin(), f.choices.end(), [&](const auto& c) { return c.first == v; }))
          return invalid_choice_message(v);
      }
      break;
    case FieldKind::select:
      // Unlike a multiselect, a select without declared choices accepts any value.
      if (!f.choices.empty() &&
          std::none_of(f.choices.begin(), f.choices.end(), [&](const auto& c) { return c.first == f.value; })) {
        return "Choix invalide.";
      }
      break;
    default:
      break;
  }
  return std::nullopt;
}

// local@label.label[.label...]: no '@' or white space anywhere, no empty domain label.
// Scanned by hand: std::regex recurses once per character and a long posted value overflows the stack.
bool plausible_email(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; };
  const auto at = s.find('@');
  // This is the first '@', so the part before it cannot hold another; a second one falls in the
  // domain and is refused with its label.
  if (at == 0 || at == std::string_view::npos) return false;
  if (std::any_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(at), space)) return false;
  const std::string_view domain = s.substr(at + 1);
  std::size_t labels = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = domain.find('.', start);
    const std::string_view label = domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || std::any_of(label.begin(), label.end(), [&](char c) { return c == '@' || space(c); })) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

// Commas inside a value are not escaped, so the result cannot always be split back; the separate
// values stay in `values`.
std::string join_values(const std::vector<std::string>& values) {
  std::string out;
  for (const auto& v : values) {
    if (!out.empty()) out += ',';
    out += v;
  }
  return out;
}

}  // namespace

std::string too_long_message(std::size_t max_length) {
  return "Ce champ ne peut pas contenir plus de " + std::to_string(max_length) + " caractères.";
}

std::optional<std::chrono::sys_seconds> read_local_date(std::string_view s) {
  // The exact length is tested first, which makes the indexed reads and the fixed digit positions
  // below valid.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  if (!digits_at(s, 0, 4, y) || !digits_at(s, 5, 2, m) || !digits_at(s, 8, 2, d)) return std::nullopt;
  // There is no year 0: PostgreSQL refuses such a date outright.
  if (y < 1) return std::nullopt;
  const std::chrono::year_month_day day{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Checks the day against the real calendar: "2024-02-29" passes, "2023-02-29" and "2024-04-31"
  // do not.
  if (!day.ok()) return std::nullopt;
  // The result is midnight of that day as written, with no time zone applied.
  return std::chrono::sys_days{day};
}

std::optional<std::chrono::seconds> read_time(std::string_view s) {
  // Only HH:MM and HH:MM:SS have these lengths. Seconds stay 0 when not given, so "14:30" reads as
  // 52200 seconds.
  if ((s.size() != 5 && s.size() != 8) || s[2] != ':') return std::nullopt;
  int h = 0, m = 0, sec = 0;
  if (!digits_at(s, 0, 2, h) || !digits_at(s, 3, 2, m)) return std::nullopt;
  if (s.size() == 8 && (s[5] != ':' || !digits_at(s, 6, 2, sec))) return std::nullopt;
  if (h > 23 || m > 59 || sec > 59) return std::nullopt;
  return std::chrono::hours{h} + std::chrono::minutes{m} + std::chrono::seconds{sec};
}

std::optional<std::chrono::sys_seconds> read_local_datetime(std::string_view s) {
  // Sixteen characters are the ten of the date, the 'T' and a time of five.
  if (s.size() < 16 || s[10] != 'T') return std::nullopt;
  const auto day = read_local_date(s.substr(0, 10));
  // The whole rest must be a time, so a zone suffix is refused: "14:30:00Z" has nine characters,
  // where read_time takes five or eight.
  const auto time = read_time(s.substr(11));
  if (!day || !time) return std::nullopt;
  return *day + *time;
}

std::string invalid_choice_message(std::string_view value) {
  return "« " + std::string(value) + " » n'est pas un choix valide pour ce champ.";
}

// Names are not checked for duplicates; a lookup by name finds the first field declared.
Form& Form::add(std::string name, std::string label, FieldKind kind, std::vector<Rule> rules) {
  Field f;
  f.name = std::move(name);
  f.label = std::move(label);
  f.kind = kind;
  f.rules = std::move(rules);
  fields_.push_back(std::move(f));
  return *this;
}

Form& Form::choices(const std::string& name, std::vector<std::pair<std::string, std::string>> c) {
  field(name).choices = std::move(c);
  return *this;
}

Form& Form::prefix(std::string p) {
  prefix_ = std::move(p);
  return *this;
}

// With the prefix "home", the field "city" is posted as "home-city". process and to_json use this
// name, while lookups, bind and errors keep the bare one.
std::string Form::input_name(const std::string& name) const { return prefix_.empty() ? name : prefix_ + "-" + name; }

Form& Form::bind(const sql::Table& table) {
  for (auto& f : fields_) {
    const sql::Column* c = table.column(f.name);
    // Only text columns with a positive length set a limit; any other column, or none of that
    // name, leaves the field's limit as it was. validate enforces it and to_json sends it to the
    // page.
    if (c && c->type == sql::ColumnType::string && c->length > 0) f.max_length = static_cast<std::size_t>(c->length);
  }
  return *this;
}

void Form::process(const FormInput& input) { process(input, {}); }

void Form::process(const FormInput& input, const FormInput& file_names) {
  for (auto& f : fields_) {
    std::vector<std::string> values;
    if (f.kind != FieldKind::file) {
      values = input(input_name(f.name));
    } else if (file_names) {
      // Without `file_names`, a file field ends up absent and empty.
      values = file_names(input_name(f.name));
    }
    f.values.clear();
    if (f.kind == FieldKind::multiselect || f.kind == FieldKind::file) {
      // A blank entry is an unticked box or an empty file input, not a choice.
      std::erase_if(values, [](const std::string& v) { return blank(v); });
    }
    // A text input sent empty is present with an empty value; one missing from the post is not
    // present.
    f.present = !values.empty();
    if (f.kind == FieldKind::multiselect) {
      f.values = values;
      f.value = join_values(values);
    } else {
      // Only the first value counts when a name is posted several times. A file field likewise
      // keeps its first file name and leaves `values` empty.
      f.value = f.present ? values.front() : std::string();
    }
    // Errors from an earlier round are dropped, so add_error must come after process to have an
    // effect.
    f.errors.clear();
    // Such bytes would reach the database (which refuses them, or cuts the text at the NUL) and the page.
    f.unreadable = f.value.find('\0') != std::string::npos || !text::is_utf8(f.value);
    if (f.unreadable) {
      // NUL is itself valid UTF-8, so it needs its own test above and its own removal here. The
      // cleaned text is only for showing again: `unreadable` stays set, and validate refuses the
      // field.
      const auto clean = [](const std::string& raw) {
        std::string shown = text::utf8_replacing(raw);
        std::erase(shown, '\0');
        return shown;
      };
      f.value = clean(f.value);
      for (auto& v : f.values) v = clean(v);
      f.errors.emplace_back(kUnreadableText);
    }
  }
}

void Form::fill(const std::string& name, std::string value) { field(name).value = std::move(value); }

void Form::fill_values(const std::string& name, std::vector<std::string> values) {
  auto& f = field(name);
  // The joined text is built before `values` is moved from; in the other order it would be empty.
  f.value = join_values(values);
  f.values = std::move(values);
}

// Returns true only if no field has an error at the end. It adds to the errors already there and
// clears none, so it is meant to run once after each process.
bool Form::validate() {
  bool ok = true;
  for (auto& f : fields_) {
    // Errors added before validation (by the page, or for unreadable bytes) stay.
    if (f.unreadable) {
      ok = false;
      // The rules would judge the cleaned text, not what was posted, so they are skipped; process
      // has already left its message.
      continue;
    }
    bool stopped = false;
    for (const auto& rule : f.rules) {
      // Rules see the whole form, which lets one field be compared with another. A rule's error
      // and its stop are independent: after an error without a stop, the next rules still run and
      // may add more.
      auto r = rule(f, *this);
      if (r.error) f.errors.push_back(*r.error);
      if (r.stop) {
        stopped = true;
        break;
      }
    }
    // A stop also skips the kind check. Without this, spaces in an `optional` integer field would
    // be reported as an invalid number. Fields with an error are skipped too, so they do not get a
    // second message about the same value.
    if (!stopped && f.errors.empty()) {
      if (auto e = kind_error(f)) f.errors.push_back(*e);
    }
    // The field's own length rule, when it has one, has already said it in its words.
    if (f.errors.empty() && f.max_length > 0 && text::utf8_length(f.value) > f.max_length)
      f.errors.push_back(too_long_message(f.max_length));
    // Errors added by the page before the call count here as well, even when every rule passes.
    if (!f.errors.empty()) ok = false;
  }
  return ok;
}

void Form::add_error(const std::string& name, std::string message) { field(name).errors.push_back(std::move(message)); }

// Lets a caller test for a field first, since field() throws on an unknown name.
bool Form::has(const std::string& name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
}

const Field& Form::field(const std::string& name) const {
  for (const auto& f : fields_) {
    if (f.name == name) return f;
  }
  throw std::out_of_range("undeclared form field: " + name);
}

Field& Form::field(const std::string& name) {
  // Casting const away is valid because this overload is called only on a form that is not const.
  return const_cast<Field&>(static_cast<const Form&>(*this).field(name));
}

bool Form::checked(const std::string& name) const {
  const auto& v = field(name).value;
  // A browser leaves an unticked box out of the post, so its value is empty; "false" is also read
  // as unticked, and any other text as ticked.
  return !v.empty() && v != "false";
}

// None means either an empty or a malformed value, so call it after validate to tell a missing
// number from a wrong one. A typed 0 is returned as 0.
std::optional<std::int64_t> Form::integer(const std::string& name) const { return parse_integer(field(name).value); }
std::optional<double> Form::decimal(const std::string& name) const { return parse_decimal(field(name).value); }
std::optional<std::chrono::sys_seconds> Form::datetime(const std::string& name) const {
  const auto& f = field(name);
  // A date field gives midnight of its day; every other kind is read as a date with a time.
  return f.kind == FieldKind::date ? read_local_date(f.value) : read_local_datetime(f.value);
}
std::optional<std::chrono::seconds> Form::time_of_day(const std::string& name) const { return read_time(field(name).value); }

// Fields without errors have no entry, so an empty map means nothing to report. The map sorts by
// name, not by declaration.
std::map<std::string, std::vector<std::string>> Form::errors() const {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& f : fields_) {
    if (!f.errors.empty()) out[f.name] = f.errors;
  }
  return out;
}

nlohmann::ordered_json Form::to_json() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& f : fields_) {
    // Each object sits under the bare field name while "name" carries the prefixed one for the
    // input. The ordered type keeps the fields in declared order.
    nlohmann::ordered_json j{{"name", input_name(f.name)}, {"label", f.label}, {"errors", f.errors}};
    // Passwords are never sent back to the browser.
    j["value"] = f.kind == FieldKind::password ? std::string() : f.value;
    if (f.kind == FieldKind::checkbox) j["checked"] = checked(f.name);
    if (f.kind == FieldKind::multiselect) j["values"] = f.values;
    if (f.max_length > 0) j["maxlength"] = f.max_length;
    if (!f.choices.empty()) {
      nlohmann::ordered_json c = nlohmann::ordered_json::array();
      // Each choice becomes a two-element array, value then label, so the page receives them in
      // declared order.
      for (const auto& [v, l] : f.choices) c.push_back({v, l});
      j["choices"] = std::move(c);
    }
    out[f.name] = std::move(j);
  }
  return out;
}

Rule required(std::string message) {
  return [message](const Field& f, const Form&) -> RuleResult {
    // White space alone counts as missing. The stop keeps later rules from adding their complaints
    // about the same blank value.
    if (blank(f.value)) return {message, true};
    return {};
  };
}

Rule optional() {
  return [](const Field& f, const Form&) -> RuleResult {
    // Stops without an error, so it must stand before the rules that a blank value should escape,
    // such as `email` or a minimum length.
    if (blank(f.value)) return {std::nullopt, true};
    return {};
  };
}

// Both limits are inclusive and either may be absent. The default message is built once, when the
// rule is made: a minimum and maximum of 5 give the "exactement" wording.
Rule length(std::optional<std::size_t> min, std::optional<std::size_t> max, std::string message) {
  if (message.empty()) {
    if (min && max && *min == *max) {
      message = "Le champ doit contenir exactement " + std::to_string(*max) + " caractère(s).";
    } else if (min && max) {
      message = "Le champ doit contenir entre " + std::to_string(*min) + " et " + std::to_string(*max) + " caractères.";
    } else if (min) {
      message = "Le champ doit contenir au moins " + std::to_string(*min) + " caractère(s).";
    } else {
      message = "Le champ ne peut pas contenir plus de " + std::to_string(max.value_or(0)) + " caractère(s).";
    }
  }
  return [=](const Field& f, const Form&) -> RuleResult {
    const auto n = qn::text::utf8_length(f.value);
    // An empty value has length 0 and so fails any minimum above 0, unless `optional` has stopped
    // the rules before.
    if ((min && n < *min) || (max && n > *max)) return {message, false};
    return {};
  };
}

Rule email(std::string message) {
  return [message](const Field& f, const Form&) -> RuleResult {
    // An empty value is not a plausible address and fails here too.
    if (!plausible_email(f.value)) return {message, false};
    return {};
  };
}

Rule equal_to(std::string other, std::string message) {
  return [other, message](const Field& f, const Form& form) -> RuleResult {
    // The other field is looked up at validation, so it may be declared after this one; a name
    // never declared throws std::out_of_range then. Its label, needed for the default message, is
    // also known only at this point.
    const Field& o = form.field(other);
    if (f.value != o.value) return {message.empty() ? "Le champ doit être égal à « " + o.label + " »." : message, false};
    return {};
  };
}

// The bounds are inclusive and appear in the message through number_text, so 10.0 is written "10".
Rule number_range(std::optional<double> min, std::optional<double> max, std::string message) {
  if (message.empty()) {
    if (min && max) {
      message = "Le nombre doit être compris entre " + number_text(*min) + " et " + number_text(*max) + ".";
    } else if (min) {
      message = "Le nombre doit être au moins " + number_text(*min) + ".";
    } else {
      message = "Le nombre doit être au plus " + number_text(max.value_or(0)) + ".";
    }
  }
  return [=](const Field& f, const Form&) -> RuleResult {
    auto v = parse_decimal(f.value);
    if (!v) return {};  // the kind check reports a value that is not a number
    if ((min && *v < *min) || (max && *v > *max)) return {message, false};
    return {};
  };
}

Rule any_of(std::vector<std::string> values, std::string message) {
  return [values = std::move(values), message](const Field& f, const Form&) -> RuleResult {
    // The comparison is exact, including case and spaces, and an empty value fails unless the list
    // contains it.
    if (std::find(values.begin(), values.end(), f.value) == values.end()) return {message, false};
    return {};
  };
}

}  // namespace qn::forms
