#include "app/utils/letterhead.hpp"

#include <array>
#include <set>
#include <vector>

#include "framework/text/html_sanitizer.hpp"

namespace qn::utils {

namespace {

using Names = std::set<std::string, std::less<>>;

std::string letterhead_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view letterhead_trim(std::string_view s) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Properties whose whole value is one colour.
const Names kColourProperties{"color", "background-color", "border-color", "border-top-color",
                              "border-bottom-color", "border-left-color", "border-right-color"};

const Names kProperties{
    "color", "background-color", "border-color", "border-top-color", "border-bottom-color", "border-left-color",
    "border-right-color", "text-align", "vertical-align", "font-size", "font-weight", "font-style", "font-family",
    "text-decoration", "text-transform", "line-height", "letter-spacing", "margin", "margin-top", "margin-bottom",
    "margin-left", "margin-right", "padding", "padding-top", "padding-bottom", "padding-left", "padding-right",
    "border", "border-top", "border-bottom", "border-left", "border-right", "border-width", "border-style",
    "border-collapse", "width", "height", "max-width", "max-height", "min-width", "min-height", "display", "float",
    "clear", "white-space"};

// Words a layout value may hold besides numbers and colours; named colours are not among them.
const Names kKeywords{"auto", "none", "normal", "bold", "bolder", "lighter", "italic", "oblique", "underline",
                      "overline", "line-through", "uppercase", "lowercase", "capitalize", "left", "right", "center",
                      "justify", "top", "middle", "bottom", "baseline", "sub", "super", "solid", "dashed", "dotted",
                      "double", "groove", "ridge", "inset", "outset", "hidden", "block", "inline", "inline-block",
                      "table", "table-cell", "table-row", "flex", "collapse", "separate", "both", "nowrap", "pre",
                      "pre-line", "pre-wrap", "thin", "medium", "thick", "small", "large", "x-small", "x-large",
                      "xx-small", "xx-large", "smaller", "larger", "inherit", "initial"};

const Names kUnits{"", "px", "pt", "em", "rem", "%", "cm", "mm", "in", "ex", "ch", "vw", "vh"};

bool is_length(std::string_view t) {
  std::size_t i = 0;
  if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
  const std::size_t digits_from = i;
  bool dot = false;
  while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || (t[i] == '.' && !dot))) {
    dot = dot || t[i] == '.';
    ++i;
  }
  if (i == digits_from || (i == digits_from + 1 && dot)) return false;
  return kUnits.contains(letterhead_lower(t.substr(i)));
}

// A font name list: letters, digits, blanks, hyphens and commas only (no quotes, no functions).
bool is_font_family(std::string_view v) {
  for (char c : v)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
          c == ','))
      return false;
  return !v.empty();
}

bool is_layout_value(std::string_view v) {
  std::size_t i = 0;
  bool any = false;
  while (i < v.size()) {
    while (i < v.size() && v[i] == ' ') ++i;
    std::size_t j = i;
    while (j < v.size() && v[j] != ' ') ++j;
    if (j == i) break;
    const std::string_view token = v.substr(i, j - i);
    if (!(is_valid_colour(token) || is_length(token) || kKeywords.contains(letterhead_lower(token)))) return false;
    any = true;
    i = j;
  }
  return any;
}

bool keep_declaration(const std::string& property, std::string_view value) {
  if (!kProperties.contains(property)) return false;
  if (kColourProperties.contains(property)) return is_valid_colour(value);
  if (property == "font-family") return is_font_family(value);
  return is_layout_value(value);
}

// An address without a scheme (a path, a query, a fragment) or one of the named schemes. Control
// characters and blanks are ignored the way browsers ignore them inside a scheme.
bool is_safe_url(std::string_view value, bool link) {
  std::string compact;
  for (char c : value)
    if (static_cast<unsigned char>(c) > 0x20) compact += c;
  const auto colon = compact.find(':');
  const auto first_stop = compact.find_first_of("/?#");
  if (colon == std::string::npos || (first_stop != std::string::npos && first_stop < colon)) return true;
  const std::string scheme = letterhead_lower(std::string_view(compact).substr(0, colon));
  if (scheme == "http" || scheme == "https") return true;
  return link && (scheme == "mailto" || scheme == "tel");
}

const text::HtmlPolicy& policy() {
  static const text::HtmlPolicy p = [] {
    text::HtmlPolicy out;
    out.elements = {"p",     "div",   "span",  "br",    "hr",    "strong", "b",     "em",    "i",
                    "u",     "s",     "small", "sub",   "sup",   "h1",     "h2",    "h3",    "h4",
                    "h5",    "h6",    "ul",    "ol",    "li",    "table",  "thead", "tbody", "tfoot",
                    "tr",    "td",    "th",    "a",     "img",   "font",   "center", "blockquote", "address",
                    "caption", "col", "colgroup"};
    out.dropped_with_content = {"script", "style", "iframe", "object", "embed", "template", "noscript",
                                "textarea", "select", "title", "frame", "frameset", "applet", "svg", "math",
                                "head", "meta", "link", "base", "form", "button", "input", "xmp", "noembed",
                                "noframes", "plaintext"};
    out.attributes["*"] = {"style", "class", "align", "title", "dir"};
    out.attributes["a"] = {"href", "target"};
    out.attributes["img"] = {"src", "alt", "width", "height"};
    out.attributes["font"] = {"color", "size", "face"};
    for (const char* cell : {"td", "th"}) out.attributes[cell] = {"colspan", "rowspan", "width", "height", "valign"};
    out.attributes["table"] = {"width", "border", "cellpadding", "cellspacing"};
    out.attributes["tr"] = {"valign"};
    out.attributes["col"] = {"width", "span"};
    out.attributes["colgroup"] = {"width", "span"};
    out.filter = [](std::string_view element, std::string_view attribute,
                    std::string_view value) -> std::optional<std::string> {
      if (attribute == "style") return clean_style(value);
      if (attribute == "href") return is_safe_url(value, true) ? std::optional<std::string>(value) : std::nullopt;
      if (attribute == "src") return is_safe_url(value, false) ? std::optional<std::string>(value) : std::nullopt;
      if (attribute == "target")
        return value == "_blank" || value == "_self" ? std::optional<std::string>(value) : std::nullopt;
      if (element == "font" && attribute == "color")
        return is_valid_colour(value) ? std::optional<std::string>(value) : std::nullopt;
      if (element == "font" && attribute == "face")
        return is_font_family(value) ? std::optional<std::string>(value) : std::nullopt;
      return std::string(value);
    };
    return out;
  }();
  return p;
}

}  // namespace

bool is_valid_colour(std::string_view v) {
  if ((v.size() != 4 && v.size() != 7) || v[0] != '#') return false;
  for (std::size_t i = 1; i < v.size(); ++i)
    if (!is_hex(v[i])) return false;
  return true;
}

std::optional<std::string> clean_style(std::string_view style) {
  // Escapes, comments and functions (url(), expression(), var()) have no place in a kept value; a
  // style that holds any of them is dropped whole rather than guessed at.
  if (style.find_first_of("\\()<>\"'") != std::string_view::npos || style.find("/*") != std::string_view::npos)
    return std::nullopt;
  std::string out;
  std::size_t start = 0;
  while (start <= style.size()) {
    auto end = style.find(';', start);
    if (end == std::string_view::npos) end = style.size();
    const std::string_view declaration = letterhead_trim(style.substr(start, end - start));
    start = end + 1;
    const auto colon = declaration.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string property = letterhead_lower(letterhead_trim(declaration.substr(0, colon)));
    const std::string_view value = letterhead_trim(declaration.substr(colon + 1));
    if (!keep_declaration(property, value)) continue;
    if (!out.empty()) out += ' ';
    out += property;
    out += ": ";
    out += value;
    out += ';';
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string clean_letterhead_html(std::string_view html) { return text::sanitize_html(html, policy()); }

}  // namespace qn::utils
