/*
 * Checks a practice's mail text and fills its "{{ }}" slots from a context of typed values.
 * Checking and filling share one path: the length of the raw text, the rewriting of legacy forms,
 * then checked_slots, which throws at the first problem. Filling then copies the text between the
 * slots and puts an escaped value in place of each. Slots hold views and offsets into the
 * rewritten text, so that string must stay alive and unchanged until the mail is built. When
 * filling fails with EmailTemplateError, the standard template is rendered with the same context
 * as JSON.
 */
#include "app/utils/email_templates.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>

#include <nlohmann/json.hpp>

#include "framework/log/logging.hpp"
#include "framework/template/environment.hpp"
#include "framework/template/value.hpp"

namespace qn::utils {

namespace {

using namespace std::chrono;

constexpr std::string_view kMessageTooLong = "Le modèle est limité à 50 000 caractères.";
constexpr std::string_view kMessageBlocks = "Utilisez uniquement les variables de substitution autorisées.";
constexpr std::string_view kMessageExpression = "Expression de modèle non autorisée.";
constexpr std::string_view kMessageVariable = "Variable de modèle non autorisée.";
constexpr std::string_view kMessageMalformed = "Variable de modèle mal formée.";
// Not a message of the template checks: mail_value_text throws it while a slot is being filled.
constexpr std::string_view kMessageNotScalar = "Valeur non scalaire interdite.";
constexpr std::size_t kMailFormatMaxChars = 40;

// The names a slot may use without a dot. An object's name is absent, so "{{ patient }}" is
// refused by the check.
constexpr std::array<std::string_view, 5> kMailScalars = {"date_envoi", "jours_retard", "message_personnalise",
                                                          "montant_du", "orthoptiste_name"};

// One object and the fields a slot may read from it. A field missing here is refused even when the
// context holds it.
struct MailFieldList {
  std::string_view object;
  std::vector<std::string_view> fields;
};

const std::vector<MailFieldList>& mail_fields() {
  static const std::vector<MailFieldList> fields = {
      {"patient", {"email", "nom", "prenom", "telephone"}},
      {"cabinet", {"adresse", "code_postal", "email", "nom", "telephone", "ville"}},
      {"orthoptiste", {"email", "first_name", "full_name", "last_name", "phone"}},
      {"params_orthoptiste", {"adresse", "code_postal", "email", "nom", "prenom", "telephone", "ville"}},
      {"rdv", {"date_debut", "date_fin", "duree", "motif"}},
      {"bilan", {"date_bilan", "type_bilan"}},
      {"facture", {"date_echeance", "montant", "montant_total", "numero"}},
  };
  return fields;
}

// Older templates were written for the page template engine; these three forms keep working.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kMailLegacyForms = {{
    {"orthoptiste.get_full_name()", "orthoptiste.full_name"},
    {"rdv.get_duree()", "rdv.duree"},
    {"rdv.date_debut|date_francaise|title", "rdv.date_debut.strftime('%d/%m/%Y')"},
}};

// Matches the exact spelling only: "rdv.date_debut | date_francaise" with spaces stays as typed
// and is later refused as an expression.
std::string rewrite_legacy_forms(std::string_view text) {
  std::string out(text);
  for (const auto& [from, to] : kMailLegacyForms) {
    std::string next;
    // No replacement is longer than the form it replaces, so this reservation holds the whole
    // result.
    next.reserve(out.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = out.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      next.append(out, pos, hit - pos);
      next.append(to);
    }
    next.append(out, pos);
    out = std::move(next);
  }
  return out;
}

// Characters as the checks count them: code points of UTF-8 text (continuation bytes are not counted).
std::size_t mail_char_count(std::string_view s) {
  // "é" is the two bytes C3 A9 and counts once, so accented text gets the same limit as plain
  // ASCII.
  std::size_t n = 0;
  for (const unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Plain comparisons rather than isspace, which is undefined for the negative char values that
// UTF-8 bytes can have.
bool mail_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One parsed slot, as views into the template text. Without a format the value is written by
// mail_value_text.
struct SlotExpression {
  std::string_view name;
  std::string_view field;  // empty: a plain variable
  std::optional<std::string_view> format;
};

// Positions are bytes of the rewritten text, not of the text as typed.
struct TemplateSlot {
  std::size_t begin = 0, end = 0;  // "{{" to after "}}"
  SlotExpression expr;
};

// A name: a lower-case ASCII letter, then lower-case letters and underscores. Answers its length.
std::size_t slot_name_length(std::string_view s) {
  if (s.empty() || s[0] < 'a' || s[0] > 'z') return 0;
  std::size_t i = 1;
  while (i < s.size() && ((s[i] >= 'a' && s[i] <= 'z') || s[i] == '_')) ++i;
  // Stops at the first other character without refusing it; the caller refuses what is left.
  // "nom2" gives 3, and the "2" then fails as a format.
  return i;
}

// ".strftime(" quote, 1 to 40 characters other than quotes, the same quote, ")" at the end of `s`.
std::optional<std::string_view> slot_format(std::string_view s) {
  constexpr std::string_view kOpen = ".strftime(";
  // The 3 stands for two quotes and the closing parenthesis, so `quoted` has at least two
  // characters and front() is valid. The size test below then asks for one character between the
  // quotes.
  if (!s.starts_with(kOpen) || s.size() < kOpen.size() + 3 || s.back() != ')') return std::nullopt;
  const std::string_view quoted = s.substr(kOpen.size(), s.size() - kOpen.size() - 1);
  const char quote = quoted.front();
  if ((quote != '\'' && quote != '"') || quoted.size() < 3 || quoted.back() != quote) return std::nullopt;
  const std::string_view format = quoted.substr(1, quoted.size() - 2);
  // Keeps the argument a single literal: '%d' + '%m' also starts and ends with the same quote, but
  // has quotes inside.
  if (format.find_first_of("'\"") != std::string_view::npos) return std::nullopt;
  const std::size_t chars = mail_char_count(format);
  if (chars < 1 || chars > kMailFormatMaxChars) return std::nullopt;
  return format;
}

// Consumes the text from the left: "rdv.date_debut.strftime('%H:%M')" gives name "rdv", field
// "date_debut" and format "%H:%M". Anything left over that is not a whole format refuses the slot.
std::optional<SlotExpression> parse_slot_expression(std::string_view s) {
  SlotExpression e;
  const std::size_t n = slot_name_length(s);
  if (n == 0) return std::nullopt;
  e.name = s.substr(0, n);
  s.remove_prefix(n);
  // Without the second test, "date_envoi.strftime(...)" would be read as a field called
  // "strftime".
  if (s.starts_with('.') && !s.starts_with(".strftime(")) {
    const std::size_t f = slot_name_length(s.substr(1));
    if (f == 0) return std::nullopt;
    e.field = s.substr(1, f);
    s.remove_prefix(1 + f);
  }
  if (!s.empty()) {
    e.format = slot_format(s);
    // The directives are checked here because format_mail_date throws a plain
    // std::invalid_argument, which render_custom_email does not catch.
    if (!e.format || !mail_date_format_allowed(*e.format)) return std::nullopt;
  }
  return e;
}

// Looks at the names only; the format was already checked by the parser.
bool slot_allowed(const SlotExpression& e) {
  if (e.field.empty()) return std::find(kMailScalars.begin(), kMailScalars.end(), e.name) != kMailScalars.end();
  for (const auto& list : mail_fields())
    if (list.object == e.name)
      return std::find(list.fields.begin(), list.fields.end(), e.field) != list.fields.end();
  return false;
}

// The slots of a template already rewritten, or the first problem's message.
std::vector<TemplateSlot> checked_slots(std::string_view text) {
  // Searched in the whole text first, so a block or comment mark gives this message even when a
  // slot is wrong too.
  if (text.find("{%") != std::string_view::npos || text.find("{#") != std::string_view::npos)
    throw EmailTemplateError(std::string(kMessageBlocks));
  std::vector<TemplateSlot> slots;
  std::string rest;  // the text with every slot taken out
  std::size_t pos = 0;
  for (std::size_t open; (open = text.find("{{", pos)) != std::string_view::npos;) {
    const std::size_t close = text.find("}}", open + 2);
    // An opening without an end stays in `rest`, where the last check finds it and reports a
    // malformed variable.
    if (close == std::string_view::npos) break;
    std::string_view inner = text.substr(open + 2, close - open - 2);
    while (!inner.empty() && mail_blank(inner.front())) inner.remove_prefix(1);
    while (!inner.empty() && mail_blank(inner.back())) inner.remove_suffix(1);
    const auto expr = parse_slot_expression(inner);
    if (!expr) throw EmailTemplateError(std::string(kMessageExpression));
    if (!slot_allowed(*expr)) throw EmailTemplateError(std::string(kMessageVariable));
    // Only the text since the previous slot is added; the slot itself leaves no trace in `rest`.
    rest.append(text.substr(pos, open - pos));
    slots.push_back({open, close + 2, *expr});
    pos = close + 2;
  }
  rest.append(text.substr(pos));
  // Joining the pieces also catches braces that touch a slot: "}{{ date_envoi }}}" leaves "}" on
  // both sides, which meet as "}}" and are refused.
  if (rest.find("{{") != std::string::npos || rest.find("}}") != std::string::npos)
    throw EmailTemplateError(std::string(kMessageMalformed));
  return slots;
}

void check_template_length(std::string_view raw) {
  if (mail_char_count(raw) > kEmailTemplateMaxChars) throw EmailTemplateError(std::string(kMessageTooLong));
}

// Indexed by the month number minus one.
constexpr std::array<std::string_view, 12> kMailMonthNames = {"January", "February", "March",     "April",
                                                              "May",     "June",     "July",      "August",
                                                              "September", "October", "November", "December"};
// Indexed by weekday::c_encoding, where Sunday is 0.
constexpr std::array<std::string_view, 7> kMailDayNames = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};

// Python's repr of a float: the shortest text that reads back, with ".0" on a whole number.
std::string float_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  const double mag = std::fabs(v);
  // The limits of Python's repr: 0.0001 stays fixed, 0.00001 becomes "1e-05" and 1e16 becomes
  // "1e+16". Zero is excluded by hand, since it is below the lower limit.
  const bool scientific = mag != 0 && (mag < 1e-4 || mag >= 1e16);
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                 scientific ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf.data(), res.ptr);
  if (!scientific && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string fixed_text(const MailFixed& f) {
  const bool negative = f.units < 0;
  // The magnitude as unsigned text, so that the most negative amount does not overflow.
  const std::uint64_t mag = negative ? 0 - static_cast<std::uint64_t>(f.units) : static_cast<std::uint64_t>(f.units);
  std::string digits = std::to_string(mag);
  // A negative scale counts as 0 and the units are written whole.
  const auto scale = static_cast<std::size_t>(std::max(f.scale, 0));
  if (scale > 0) {
    // Pads so that one digit stands before the point: {5, 2} becomes "005", then "0.05".
    if (digits.size() <= scale) digits.insert(0, scale + 1 - digits.size(), '0');
    digits.insert(digits.size() - scale, ".");
  }
  return negative ? "-" + digits : digits;
}

// A non-negative number on at least `width` digits; a negative one keeps its sign before the zeros.
void append_padded(std::string& out, long long v, std::size_t width) {
  if (v < 0) {
    out += '-';
    v = -v;
  }
  const std::string digits = std::to_string(v);
  if (digits.size() < width) out.append(width - digits.size(), '0');
  out += digits;
}

std::string date_text(const MailDate& d) {
  std::string s;
  append_padded(s, static_cast<int>(d.day.year()), 4);
  s += '-';
  append_padded(s, static_cast<unsigned>(d.day.month()), 2);
  s += '-';
  append_padded(s, static_cast<unsigned>(d.day.day()), 2);
  return s;
}

std::string date_time_text(const MailDateTime& dt) {
  // floor rather than a cast, so that a time before 1970 still falls on its own day with a time of
  // day that is not negative.
  const auto day = floor<days>(dt.at);
  const hh_mm_ss<microseconds> tod{dt.at - day};
  std::string s = date_text({year_month_day{day}});
  s += ' ';
  append_padded(s, tod.hours().count(), 2);
  s += ':';
  append_padded(s, tod.minutes().count(), 2);
  s += ':';
  append_padded(s, tod.seconds().count(), 2);
  // The fraction appears only when it is not zero, and then with six digits: 5 microseconds give
  // ".000005".
  if (const auto us = tod.subseconds().count(); us != 0) {
    s += '.';
    append_padded(s, us, 6);
  }
  return s;
}

MailDateTime at_midnight(const MailDate& d) { return {local_time<microseconds>{local_days{d.day}.time_since_epoch()}}; }

// The text that fills one slot, before escaping.
std::string slot_text(const SlotExpression& e, const MailContext& context) {
  // Stays null when the name or the attribute is missing, and the slot is then filled with
  // nothing.
  const MailValue* value = nullptr;
  // The first entry of that name wins.
  for (const auto& [name, v] : context)
    if (name == e.name) {
      value = &v;
      break;
    }
  if (value && !e.field.empty()) value = value->attribute(e.field);
  if (e.format) {
    if (!value) return {};
    if (const auto* dt = std::get_if<MailDateTime>(&value->storage())) return format_mail_date(*e.format, *dt);
    if (const auto* d = std::get_if<MailDate>(&value->storage())) return format_mail_date(*e.format, at_midnight(*d));
    // A format on a value that is no date gives empty text, not the value unformatted.
    return {};
  }
  if (!value) return {};
  // Throws for an object or a list, which sends the whole mail to the standard template.
  return mail_value_text(*value);
}

}  // namespace

// The pointer leads into the shared object and is valid only while some MailValue still holds that
// object.
const MailValue* MailValue::attribute(std::string_view name) const {
  const auto* object = std::get_if<std::shared_ptr<const MailObject>>(&v_);
  if (!object || !*object) return nullptr;
  for (const auto& [key, value] : **object)
    if (key == name) return &value;
  return nullptr;
}

// Strings, integers, doubles and booleans keep their JSON type; dates and fixed-point amounts
// become text. Objects and lists are converted recursively.
nlohmann::ordered_json MailValue::to_json() const {
  using Json = nlohmann::ordered_json;
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, MailDate>) {
          return date_text(v);
        } else if constexpr (std::is_same_v<T, MailDateTime>) {
          // Cut to whole seconds first, so that date_time_text adds no fraction: 09:30:00.25 gives
          // "09:30:00".
          std::string s = date_time_text({floor<seconds>(v.at)});
          // After a four-digit year, index 10 is the space between the date and the time.
          s[10] = 'T';
          return s;
        } else if constexpr (std::is_same_v<T, MailFixed>) {
          return fixed_text(v);
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const MailObject>>) {
          return v ? mail_context_json(*v) : Json::object();
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const MailList>>) {
          Json out = Json::array();
          if (v)
            for (const auto& item : *v) out.push_back(item.to_json());
          return out;
        } else {
          return v;
        }
      },
      v_);
}

nlohmann::ordered_json mail_context_json(const MailContext& context) {
  // Created as an object so that an empty context gives {} and not null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [name, value] : context) out[name] = value.to_json();
  return out;
}

// The values are written as Python prints them, except that an empty value gives no text rather
// than "None".
std::string mail_value_text(const MailValue& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return {};
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, double>) {
          return float_text(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "True" : "False";
        } else if constexpr (std::is_same_v<T, MailDate>) {
          return date_text(v);
        } else if constexpr (std::is_same_v<T, MailDateTime>) {
          return date_time_text(v);
        } else if constexpr (std::is_same_v<T, MailFixed>) {
          return fixed_text(v);
        } else {
          // Reached by objects and lists, the only alternatives not handled above.
          throw EmailTemplateError(std::string(kMessageNotScalar));
        }
      },
      value.storage());
}

bool mail_date_format_allowed(std::string_view format) {
  constexpr std::string_view kDirectives = "dmYyHMSBAjp%";
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') continue;
    // Refuses a lone "%" at the end as well as an unknown directive, so format_mail_date can read
    // the character after each "%" without a bounds check.
    if (i + 1 == format.size() || kDirectives.find(format[i + 1]) == std::string_view::npos) return false;
    // Skips the directive's letter, so that the second "%" of "%%" does not open a new one: "%%d"
    // is a percent sign and a plain "d".
    ++i;
  }
  return true;
}

std::string format_mail_date(std::string_view format, const MailDateTime& when) {
  if (!mail_date_format_allowed(format)) throw std::invalid_argument("format de date non autorisé");
  const auto day = floor<days>(when.at);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> tod{when.at - day};
  const int year = static_cast<int>(ymd.year());
  const auto hour = static_cast<int>(tod.hours().count());
  std::string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    switch (format[++i]) {
      case 'd': append_padded(out, static_cast<unsigned>(ymd.day()), 2); break;
      case 'm': append_padded(out, static_cast<unsigned>(ymd.month()), 2); break;
      case 'Y': append_padded(out, year, 4); break;
      // C++ remainders keep the sign, so 100 is added: year -5 gives 95, and 2025 gives 25.
      case 'y': append_padded(out, ((year % 100) + 100) % 100, 2); break;
      case 'H': append_padded(out, hour, 2); break;
      case 'M': append_padded(out, tod.minutes().count(), 2); break;
      case 'S': append_padded(out, tod.seconds().count(), 2); break;
      case 'B': out += kMailMonthNames[static_cast<unsigned>(ymd.month()) - 1]; break;
      case 'A': out += kMailDayNames[weekday{day}.c_encoding()]; break;
      case 'j': {
        // Days since 1 January, plus one because the count starts at 1: 1 March 2025 is 59 days
        // later and gives "060".
        const local_days jan1{ymd.year() / January / 1};
        append_padded(out, (day - jan1).count() + 1, 3);
        break;
      }
      case 'p': out += hour < 12 ? "AM" : "PM"; break;
      // Only "%%" arrives here, since the check at the top refused the other letters.
      default: out += '%'; break;
    }
  }
  return out;
}

void validate_email_template(std::string_view template_text) {
  check_template_length(template_text);
  // Called for its exceptions alone. The returned slots point into the temporary text and must not
  // be kept.
  checked_slots(rewrite_legacy_forms(template_text));
}

std::string render_custom_email(std::string_view template_text, const std::string& standard_template,
                                const MailContext& context, const tmpl::Environment& pages) {
  try {
    check_template_length(template_text);
    // A named variable, because the slots used below hold views into it.
    const std::string text = rewrite_legacy_forms(template_text);
    const auto slots = checked_slots(text);
    // Built apart from the caller, so a slot that throws halfway discards the mail instead of
    // leaving it half filled.
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    for (const auto& slot : slots) {
      out.append(text, pos, slot.begin - pos);
      // Escaped after formatting, so the literal characters of a date format are escaped too. The
      // template's own HTML is copied as it is.
      tmpl::html_escape_append(out, slot_text(slot.expr, context));
      pos = slot.end;
    }
    out.append(text, pos);
    return out;
  } catch (const EmailTemplateError&) {
    QN_LOG_WARNING("Modèle e-mail incompatible : utilisation du modèle standard");
  }
  // Outside the try block: an error of the standard template goes to the caller.
  return pages.render(standard_template, mail_context_json(context));
}

}  // namespace qn::utils
