/*
 * Turns stored values into the text and HTML that templates show: dates, amounts, sizes, rates,
 * labels with icons, and Markdown. register_filters binds the functions to filter names; each
 * binding unwraps the template value, calls its function and wraps the result. Only nl2br,
 * markdown and ui_label return their result marked as safe HTML, so escaping is settled inside
 * them. The date, amount, size and rate formatters give back the text of a value they cannot read
 * instead of failing. Symbols in labels are found through tables built on first use and read-only
 * afterwards.
 */
#include "app/utils/display_filters.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include <cmark-gfm-core-extensions.h>
#include <cmark-gfm-extension_api.h>
#include <cmark-gfm.h>
#include <nlohmann/json.hpp>

#include "app/constants/heroicons.hpp"
#include "app/constants/legacy_icons.hpp"
#include "app/utils/format.hpp"
#include "app/utils/local_time.hpp"
#include "app/utils/money.hpp"
#include "framework/template/environment.hpp"
#include "framework/template/text.hpp"

namespace qn::utils {
namespace {

constexpr std::string_view kVariationSelector = "\xEF\xB8\x8F";  // U+FE0F
// icon_class returns this without checking it, so it must itself be a valid class.
constexpr std::string_view kDefaultIcon = "fas fa-clipboard";

// Strings come out without JSON quotes, and booleans and null in Python's spelling, not JSON's.
std::string plain_text(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_null()) return "None";
  // A list or mapping may hold text that is not UTF-8, which the strict dump throws on.
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Zero and false count as empty, while an empty list or mapping does not.
bool is_empty_value(const Json& v) {
  return v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
         (v.is_boolean() && !v.get<bool>()) || (v.is_number() && v.get<double>() == 0.0);
}

// "voie_basse" -> "Voie basse".
std::string sentence_case(std::string s) {
  std::replace(s.begin(), s.end(), '_', ' ');
  return tmpl::utf8_capitalize(s);
}

// The first matching code wins. The pointer leads into choices and is valid no longer than they
// are; null means no match.
const std::string* label_of(const BilanChoices& choices, const Json& code) {
  for (const auto& [c, label] : choices)
    if (c == code) return &label;
  return nullptr;
}

// Legacy symbols, longest first so that a composed symbol wins over its first character.
const std::vector<const constants::LegacyIcon*>& legacy_by_length() {
  // Built once, on the first call, and safe under concurrent first calls as a function-local
  // static. It holds pointers into LEGACY_ICONS, not copies.
  static const auto sorted = [] {
    std::vector<const constants::LegacyIcon*> v;
    for (const auto& e : constants::LEGACY_ICONS) v.push_back(&e);
    // Length is in bytes. The stable sort keeps the table's order among symbols of equal length,
    // so the earlier entry wins.
    std::stable_sort(v.begin(), v.end(), [](auto* a, auto* b) { return a->symbol.size() > b->symbol.size(); });
    return v;
  }();
  return sorted;
}

// The bytes that begin a legacy symbol: labels are read byte by byte, and most bytes begin none.
const std::array<bool, 256>& legacy_first_bytes() {
  static const auto table = [] {
    std::array<bool, 256> t{};
    // An empty symbol has no first byte to mark.
    for (const auto* e : legacy_by_length())
      if (!e->symbol.empty()) t[static_cast<unsigned char>(e->symbol.front())] = true;
    return t;
  }();
  return table;
}

// The legacy symbol at `pos`, and the length it covers (with its variation selector).
const constants::LegacyIcon* legacy_at(std::string_view s, std::size_t pos, std::size_t& length) {
  // One table lookup spares most positions the linear search. length is written only on a match.
  if (pos >= s.size() || !legacy_first_bytes()[static_cast<unsigned char>(s[pos])]) return nullptr;
  const std::string_view rest = s.substr(pos);
  for (const auto* e : legacy_by_length()) {
    if (rest.starts_with(e->symbol)) {
      length = e->symbol.size();
      // The selector is an invisible character; counting it in the length lets plain_ui_label
      // remove it with its symbol. A three-byte symbol followed by it covers six bytes.
      if (rest.substr(length).starts_with(kVariationSelector)) length += kVariationSelector.size();
      return e;
    }
  }
  return nullptr;
}

std::string filters_trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  // A blank text has no first character to keep and gives an empty string.
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// The first prefix that fits decides, and the rest must be a non-empty run of lower-case letters,
// digits and hyphens. "fas fa-user" passes; "fas fa-user big" fails on the space.
bool valid_icon_class(std::string_view v) {
  for (std::string_view prefix : {"fas fa-", "far fa-", "fa-solid fa-", "fa-regular fa-"}) {
    if (!v.starts_with(prefix)) continue;
    std::string_view name = v.substr(prefix.size());
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
  }
  return false;
}

// Addresses a link may keep: relative ones, and http, https and mailto.
bool allowed_url(std::string_view url) {
  std::string cleaned;
  // Spaces and control characters are dropped before the scheme is read, because browsers ignore
  // tabs and line breaks inside an address: "java", a tab and "script:" would still act as one
  // scheme.
  for (char c : url)
    if (static_cast<unsigned char>(c) > 0x20) cleaned += c;
  const auto colon = cleaned.find(':');
  // Without a colon there is no scheme, so the address is relative.
  if (colon == std::string::npos) return true;
  const auto stop = cleaned.find_first_of("/?#");
  if (stop != std::string::npos && stop < colon) return true;  // a colon in a path or query
  // Lower-casing makes "HTTPS:" match; a scheme outside the three, such as "javascript" or "data",
  // is refused.
  const std::string scheme = tmpl::utf8_lower(cleaned.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// Lets unique_ptr own both cmark types, so the early returns of markdown_to_html release them.
// Freeing a node frees its subtree too.
struct CmarkDeleter {
  void operator()(cmark_parser* p) const { cmark_parser_free(p); }
  void operator()(cmark_node* n) const { cmark_node_free(n); }
};

// Accepts digits only, with no sign or space. The text must be short enough for an int; callers
// here pass two or four characters. On failure out may hold a partial number.
bool parse_int(std::string_view s, int& out) {
  if (s.empty()) return false;
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

}  // namespace

// An empty value gives an empty text. Otherwise the field's choices supply the label, and a string
// without one is shown in sentence case. An unset lookup, a null result and an empty list of
// choices are treated alike.
std::string format_bilan_field(const Json& value, std::string_view field_name, const BilanFieldChoices& lookup) {
  if (is_empty_value(value)) return {};
  const BilanChoices* choices = lookup ? lookup(field_name) : nullptr;
  if (!choices || choices->empty()) return value.is_string() ? sentence_case(value.get<std::string>()) : plain_text(value);
  if (value.is_string()) {
    const auto& s = value.get_ref<const std::string&>();
    // A comma marks several codes, each looked up on its own. With a label "Oui" for "a" alone,
    // "a,b_c" becomes "Oui, B c". Parts are not trimmed, so a space after the comma belongs to the
    // code.
    if (s.find(',') != std::string::npos) {
      std::string out;
      std::size_t start = 0;
      while (true) {
        const auto comma = s.find(',', start);
        // On the last part comma is npos, and the oversized count makes substr take all that
        // remains.
        const std::string part = s.substr(start, comma - start);
        if (start > 0) out += ", ";
        const std::string* label = label_of(*choices, Json(part));
        out += label ? *label : sentence_case(part);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      return out;
    }
  }
  // A string without a comma, or a value of another type, is compared whole.
  if (const std::string* label = label_of(*choices, value)) return *label;
  return value.is_string() ? sentence_case(value.get<std::string>()) : plain_text(value);
}

std::string nl2br(std::string_view text, bool already_safe) {
  // Escaping comes before the tags are added, otherwise the <br> tags would be escaped as well.
  // Text already safe is not escaped a second time.
  std::string escaped = already_safe ? std::string(text) : tmpl::html_escape(text);
  std::string out;
  out.reserve(escaped.size() + 16);
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    // A backslash followed by the letter n, as two characters, also counts as a line break; both
    // are consumed.
    if (escaped[i] == '\\' && i + 1 < escaped.size() && escaped[i + 1] == 'n') {
      out += "<br>\n";
      ++i;
    } else if (escaped[i] == '\n') {
      out += "<br>\n";
    } else {
      out += escaped[i];
    }
  }
  return out;
}

std::string markdown_to_html(std::string_view text) { return markdown_to_html(text, MarkdownOptions{}); }

std::string markdown_to_html(std::string_view text, const MarkdownOptions& markdown) {
  static std::once_flag registered;
  // The registration is global to the process, and call_once makes concurrent first callers wait
  // until it is done.
  std::call_once(registered, [] { cmark_gfm_core_extensions_ensure_registered(); });
  // Each line break inside a paragraph is rendered as a <br />.
  const int options = CMARK_OPT_HARDBREAKS;
  std::unique_ptr<cmark_parser, CmarkDeleter> parser(cmark_parser_new(options));
  if (!parser) return nl2br(text);
  // Extensions must be attached before any text is fed. One that is not found is left out and its
  // syntax stays plain text.
  if (cmark_syntax_extension* table = cmark_find_syntax_extension("table"))
    cmark_parser_attach_syntax_extension(parser.get(), table);
  if (markdown.strikethrough)
    if (cmark_syntax_extension* strike = cmark_find_syntax_extension("strikethrough"))
      cmark_parser_attach_syntax_extension(parser.get(), strike);
  cmark_parser_feed(parser.get(), text.data(), text.size());
  std::unique_ptr<cmark_node, CmarkDeleter> doc(cmark_parser_finish(parser.get()));
  if (!doc) return nl2br(text);

  // Collect first: the tree must not change under the iterator.
  std::vector<cmark_node*> raw_html, links, refused_images;
  cmark_iter* iter = cmark_iter_new(doc.get());
  for (cmark_event_type ev; (ev = cmark_iter_next(iter)) != CMARK_EVENT_DONE;) {
    // Nodes with children are visited on entering and on leaving; taking only the entry collects
    // each one once.
    if (ev != CMARK_EVENT_ENTER) continue;
    cmark_node* node = cmark_iter_get_node(iter);
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_HTML_BLOCK:
      case CMARK_NODE_HTML_INLINE: raw_html.push_back(node); break;
      case CMARK_NODE_LINK:
      case CMARK_NODE_IMAGE: links.push_back(node); break;
      default: break;
    }
  }
  cmark_iter_free(iter);

  for (cmark_node* node : links) {
    const char* url = cmark_node_get_url(node);
    // Only the address is emptied: the link keeps its text, the image its description.
    if (url && !allowed_url(url)) cmark_node_set_url(node, "");
    if (markdown.image_allowed && cmark_node_get_type(node) == CMARK_NODE_IMAGE &&
        !markdown.image_allowed(url ? url : ""))
      refused_images.push_back(node);
  }
  // A refused image leaves its description in its place. Its children are moved out before it is freed;
  // raw HTML among them is still in `raw_html` and handled below.
  for (cmark_node* node : refused_images) {
    // Moving the first child in front of the image until none is left keeps their order. A refused
    // image nested in another is moved out the same way and meets its own turn in this loop with
    // its node intact.
    while (cmark_node* child = cmark_node_first_child(node)) {
      cmark_node_unlink(child);
      cmark_node_insert_before(node, child);
    }
    cmark_node_unlink(node);
    cmark_node_free(node);
  }
  // Raw HTML becomes text, which the renderer escapes.
  for (cmark_node* node : raw_html) {
    const char* lit = cmark_node_get_literal(node);
    std::string literal = lit ? lit : "";
    const bool block = cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK;
    // The line breaks that close the block are dropped; those inside it stay.
    if (block)
      while (!literal.empty() && (literal.back() == '\n' || literal.back() == '\r')) literal.pop_back();
    cmark_node* text_node = cmark_node_new(CMARK_NODE_TEXT);
    cmark_node_set_literal(text_node, literal.c_str());
    cmark_node* replacement = text_node;
    // Text is inline content and cannot stand where a block stood, so it gets a paragraph around
    // it. Inline HTML is replaced by the bare text node.
    if (block) {
      replacement = cmark_node_new(CMARK_NODE_PARAGRAPH);
      cmark_node_append_child(replacement, text_node);
    }
    cmark_node_replace(node, replacement);
    // Once replaced, the old node is outside the tree, so freeing the document would not release
    // it.
    cmark_node_free(node);
  }

  // The parser has to be alive still, since the list of attached extensions passed here belongs to
  // it.
  char* html = cmark_render_html(doc.get(), options, cmark_parser_get_syntax_extensions(parser.get()));
  if (!html) return nl2br(text);
  std::string out(html);
  // The rendered buffer belongs to the caller and goes back to the allocator it came from, once
  // copied.
  cmark_get_default_mem_allocator()->free(html);
  return out;
}

// Only a text with both a date and a time is rewritten, and the time is checked but not shown. A
// date alone comes back unchanged.
std::string date_francaise(const Json& value) {
  if (value.is_null()) return {};
  if (!value.is_string()) return plain_text(value);
  const auto& s = value.get_ref<const std::string&>();
  // YYYY-MM-DD, then 'T' or a space and HH:MM: a date with a time of day.
  int y, m, d, hh, mm;
  // The length test comes first because the indexes below reach 15. For "2024-03-05T14:30" the
  // slices read 2024, 3, 5, 14 and 30.
  const bool has_time = s.size() >= 16 && s[4] == '-' && s[7] == '-' && (s[10] == 'T' || s[10] == ' ') &&
                        s[13] == ':' && parse_int(std::string_view(s).substr(0, 4), y) &&
                        parse_int(std::string_view(s).substr(5, 2), m) &&
                        parse_int(std::string_view(s).substr(8, 2), d) &&
                        parse_int(std::string_view(s).substr(11, 2), hh) &&
                        parse_int(std::string_view(s).substr(14, 2), mm);
  // The order matters: the five numbers are all set only when has_time is true.
  if (!has_time || hh > 23 || mm > 59) return s;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  // Refuses days the calendar lacks, such as 30 February.
  if (!ymd.ok()) return s;
  return long_french_date(ymd);
}

namespace {

// The calendar day of an ISO date text, alone or followed by a time of day.
std::optional<std::chrono::year_month_day> iso_day_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const auto& s = value.get_ref<const std::string&>();
  // An eleventh character must be T or a space, so "2024-03-05x" is refused. What follows it is
  // not examined.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-' || (s.size() > 10 && s[10] != 'T' && s[10] != ' ')) return std::nullopt;
  int y, m, d;
  if (!parse_int(std::string_view(s).substr(0, 4), y) || !parse_int(std::string_view(s).substr(5, 2), m) ||
      !parse_int(std::string_view(s).substr(8, 2), d))
    return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return ymd;
}

// Null shows as nothing here, where plain_text alone would print None.
std::string shown_as_is(const Json& value) { return value.is_null() ? std::string() : plain_text(value); }

}  // namespace

// The written day is taken as it stands: a time after it is ignored and no zone is applied.
std::string date_fr(const Json& value) {
  if (const auto day = iso_day_of(value)) return french_date(std::chrono::sys_days(*day));
  return shown_as_is(value);
}

std::string date_heure_fr(const Json& value) {
  if (!value.is_string()) return shown_as_is(value);
  const auto& s = value.get_ref<const std::string&>();
  // A stored instant is UTC; a text that names its zone is read in it.
  std::string text = s;
  // Lets both separators reach the reader in one form. The change is made on a copy, so an
  // unreadable text is still returned as it was given.
  if (text.size() >= 16 && text[10] == ' ') text[10] = 'T';
  const auto read = read_iso_datetime(text);
  if (!read) return s;
  // Subtracting the offset gives UTC: 12:00 at +02:00 becomes 10:00. Without an offset the reading
  // is already taken as UTC.
  return french_date_time(read->offset ? read->wall - *read->offset : read->wall);
}

std::string date_longue(const Json& value) {
  if (const auto day = iso_day_of(value)) return long_french_date(*day);
  return shown_as_is(value);
}

// Numbers and numeric texts both pass through whole cents before formatting; when neither
// conversion succeeds the value is shown as it is.
std::string montant_fr(const Json& value) {
  std::optional<std::int64_t> cents;
  if (value.is_number()) cents = cents_from_number(value.get<double>());
  else if (value.is_string()) cents = parse_cents(value.get_ref<const std::string&>());
  return cents ? french_amount(*cents) : shown_as_is(value);
}

std::string taille_fr(const Json& value) {
  // A decimal number or a numeric text is not converted.
  if (value.is_number_integer() || value.is_number_unsigned()) return french_size(value.get<std::int64_t>());
  return shown_as_is(value);
}

// The symbol that comes first in the label decides, not the longest one in it. The fallback is
// returned unchecked, and callers that need a valid class pass it on to icon_class.
std::string label_icon(std::string_view label, std::string_view fallback) {
  for (std::size_t i = 0; i < label.size(); ++i) {
    std::size_t len = 0;
    if (const auto* e = legacy_at(label, i, len)) return "fa-solid fa-" + std::string(e->icon);
  }
  return std::string(fallback);
}

// Removes every symbol, not just the first. A symbol, a space and "Fait" leave a leading space,
// which the final trim takes off.
std::string plain_ui_label(std::string_view label) {
  std::string out;
  out.reserve(label.size());
  for (std::size_t i = 0; i < label.size();) {
    std::size_t len = 0;
    if (legacy_at(label, i, len)) {
      i += len;
    } else {
      out += label[i];
      ++i;
    }
  }
  return filters_trim(out);
}

std::string icon_class(std::string_view value) {
  // The value is its own fallback, so a text without a symbol is tried as a class name: "far
  // fa-user" is kept, while "user" ends as the default icon.
  const std::string selected = label_icon(value, value.empty() ? kDefaultIcon : value);
  return valid_icon_class(selected) ? selected : std::string(kDefaultIcon);
}

// A symbol inside the label takes precedence over icon. With neither, the text stands alone; an
// icon that is no valid class shows the default one.
std::string ui_label(std::string_view label, std::string_view icon) {
  const std::string selected = label_icon(label, icon);
  const std::string text = tmpl::html_escape(plain_ui_label(label));
  if (selected.empty()) return text;
  return "<i class=\"" + tmpl::html_escape(icon_class(selected)) + "\" aria-hidden=\"true\"></i> " + text;
}

Json label_properties(std::string_view label, const Json& properties) {
  // Anything but a mapping is replaced by an empty one; the caller's properties are left
  // unchanged.
  Json copy = properties.is_object() ? properties : Json::object();
  std::string fallback;
  if (auto it = copy.find("icon"); it != copy.end() && it->is_string()) fallback = it->get<std::string>();
  const std::string selected = label_icon(label, fallback);
  // A symbol in the label overrides the given icon. When nothing is selected, an "icon" entry
  // already present stays as it is.
  if (!selected.empty()) copy["icon"] = icon_class(selected);
  return copy;
}

namespace {

// A rate (a number, or its text with a decimal point) as "20 %", "5,5 %", "66,67 %": hundredths with the
// trailing zeros dropped; with `decimals` (0 to 2) that many places, rounded once ("100,0 %", "66,7 %").
// Any other value as its text.
std::string pourcentage_fr(const Json& value, int decimals) {
  std::optional<std::int64_t> hundredths;
  if (value.is_number()) hundredths = cents_from_number(value.get<double>());
  else if (value.is_string()) hundredths = parse_cents(value.get_ref<const std::string&>());
  if (!hundredths) return shown_as_is(value);
  // A negative count stands for "as many as needed": two places are computed, then trailing zeros
  // dropped.
  const int places = decimals < 0 ? 2 : std::min(decimals, 2);
  std::int64_t scaled = *hundredths, unit = 100;
  // Fewer places: rounded once, half away from zero.
  for (int p = 2; p > places; --p) {
    // The division truncates toward zero, so the 5 added must carry the sign. To one place, 6667
    // becomes 6672 / 10 = 667 and unit 10, which reads 66,7; -6665 becomes -667.
    scaled = (scaled + (scaled < 0 ? -5 : 5)) / 10;
    unit /= 10;
  }
  const bool negative = scaled < 0;
  const std::int64_t magnitude = negative ? -scaled : scaled;
  std::string whole = std::to_string(magnitude / unit);
  std::string fraction = places ? std::to_string(magnitude % unit) : std::string();
  // Restores the leading zero lost as a number: 505 hundredths leave 5, padded to 05, so the
  // result is 5,05 and not 5,5.
  if (places) fraction.insert(0, static_cast<std::size_t>(places) - fraction.size(), '0');
  // Turns 5,50 into 5,5. For 20,00 nothing is left of the fraction, and the comma goes with it.
  if (decimals < 0)
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  std::string out = (negative && (magnitude != 0) ? "-" : "") + whole;
  return (fraction.empty() ? out : out + "," + fraction) + " %";
}

}  // namespace

// The filters are called after this function returns, so each lambda owns what it captures:
// choices is moved into its filter and text_of copied.
void register_filters(tmpl::Environment& env, BilanFieldChoices choices) {
  using tmpl::CallArgs;
  using tmpl::Value;
  // An undefined or null argument becomes an empty text, which the icon functions read as no icon
  // given.
  auto text_of = [](const Value& v) { return v.is_undefined() || v.json().is_null() ? std::string() : v.to_string(); };

  env.register_filter("format_bilan_field", [choices = std::move(choices)](const Value& in, const CallArgs& a) {
    return Value(format_bilan_field(in.json(), a.get(0, "field_name").to_string(), choices));
  });
  env.register_filter("nl2br", [](const Value& in, const CallArgs&) {
    // Values other than strings pass through untouched. The safe mark of a string tells nl2br
    // whether it is already escaped.
    if (!in.is_string()) return in;
    return Value::safe_html(nl2br(in.json().get_ref<const std::string&>(), in.is_safe()));
  });
  env.register_filter("markdown", [](const Value& in, const CallArgs&) {
    // An undefined, null or empty input skips the parser and gives an empty text.
    if (!in.truthy()) return Value(Json(""));
    return Value::safe_html(markdown_to_html(in.to_string()));
  });
  env.register_filter("date_francaise", [](const Value& in, const CallArgs&) {
    return Value(date_francaise(in.json()));
  });
  env.register_filter("date_fr", [](const Value& in, const CallArgs&) { return Value(date_fr(in.json())); });
  env.register_filter("date_heure_fr", [](const Value& in, const CallArgs&) { return Value(date_heure_fr(in.json())); });
  env.register_filter("date_longue", [](const Value& in, const CallArgs&) { return Value(date_longue(in.json())); });
  env.register_filter("montant", [](const Value& in, const CallArgs&) { return Value(montant_fr(in.json())); });
  env.register_filter("taille", [](const Value& in, const CallArgs&) { return Value(taille_fr(in.json())); });
  env.register_filter("pourcentage", [](const Value& in, const CallArgs& a) {
    const auto places = a.get(0, "decimales");
    // A missing or non-integer argument becomes -1, which selects the form without trailing zeros.
    const int decimals = places.is_undefined() || !places.json().is_number_integer() ? -1 : places.json().get<int>();
    return Value(pourcentage_fr(in.json(), decimals));
  });
  env.register_filter("get_heroicon_path", [text_of](const Value& in, const CallArgs&) {
    return Value(std::string(constants::heroicon_path(text_of(in))));
  });
  env.register_filter("ui_label", [text_of](const Value& in, const CallArgs& a) {
    return Value::safe_html(ui_label(text_of(in), text_of(a.get(0, "icon"))));
  });
  env.register_filter("icon_class", [text_of](const Value& in, const CallArgs&) {
    return Value(icon_class(text_of(in)));
  });
}

}  // namespace qn::utils
