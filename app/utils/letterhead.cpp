#include "app/utils/letterhead.hpp"

#include <array>
#include <set>
#include <vector>

#include "framework/text/html_sanitizer.hpp"

namespace qn::utils {

namespace {

using Names = std::set<std::string, std::less<>>;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string_view trim(std::string_view s) {
  const auto is_blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Functions a kept value may call: they compute colours, lengths, gradients and transforms and load
// nothing. url(), image-set(), expression() and every other function are not among them.
const Names kFunctions{"rgb",        "rgba",       "hsl",        "hsla",       "hwb",        "lab",
                       "lch",        "oklab",      "oklch",      "color-mix",  "calc",       "min",
                       "max",        "clamp",      "var",        "linear-gradient", "radial-gradient",
                       "conic-gradient", "repeating-linear-gradient", "repeating-radial-gradient",
                       "repeating-conic-gradient", "translate", "translatex", "translatey", "rotate",
                       "scale",      "scalex",     "scaley",     "skew",       "skewx",      "skewy",
                       "matrix"};

// Properties that bind behaviour to an element in the browsers that know them.
const Names kBoundProperties{"behavior", "-moz-binding"};

bool is_ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool is_property_name(std::string_view p) {
  if (p.empty()) return false;
  for (char c : p)
    if (!is_ident_char(c)) return false;
  return true;
}

bool is_style_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// A value that can neither run nor fetch: quotes balanced, parentheses only after an allowed function
// name, no script address. Font names in quotes, named colours and any property's words pass.
bool is_inert_value(std::string_view v) {
  if (trim(v).empty()) return false;
  const std::string low = lower(v);
  if (low.find("javascript:") != std::string::npos || low.find("vbscript:") != std::string::npos) return false;
  char quote = 0;
  int depth = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      std::size_t end = i;
      while (end > 0 && is_style_blank(v[end - 1])) --end;
      std::size_t begin = end;
      while (begin > 0 && is_ident_char(v[begin - 1])) --begin;
      if (!kFunctions.contains(lower(v.substr(begin, end - begin)))) return false;
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return false;
    }
  }
  return quote == 0 && depth == 0;
}

// Characters that make a style unreadable without a full CSS parser (escapes, comments) or that close
// the markup around it: such a style is dropped whole rather than guessed at.
bool is_readable_style(std::string_view style) {
  if (style.find_first_of("\\<>") != std::string_view::npos || style.find("/*") != std::string_view::npos)
    return false;
  for (char c : style)
    if ((static_cast<unsigned char>(c) < 0x20 && !is_style_blank(c)) || c == 0x7f) return false;
  return true;
}

// The declarations of a style split at the semicolons that stand outside quotes and parentheses;
// nothing when a quote or a parenthesis is left open.
std::optional<std::vector<std::string_view>> declarations(std::string_view style) {
  std::vector<std::string_view> out;
  char quote = 0;
  int depth = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i < style.size(); ++i) {
    const char c = style[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return std::nullopt;
    } else if (c == ';' && depth == 0) {
      out.push_back(style.substr(start, i - start));
      start = i + 1;
    }
  }
  if (quote || depth != 0) return std::nullopt;
  out.push_back(style.substr(start));
  return out;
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
  const std::string scheme = lower(std::string_view(compact).substr(0, colon));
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
      if (element == "font" && (attribute == "color" || attribute == "face"))
        return is_readable_style(value) && is_inert_value(value) ? std::optional<std::string>(value) : std::nullopt;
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
  if (!is_readable_style(style)) return std::nullopt;
  const auto parts = declarations(style);
  if (!parts) return std::nullopt;
  std::string out;
  for (const std::string_view part : *parts) {
    const std::string_view declaration = trim(part);
    const auto colon = declaration.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string property = lower(trim(declaration.substr(0, colon)));
    const std::string_view value = trim(declaration.substr(colon + 1));
    if (!is_property_name(property) || kBoundProperties.contains(property) || !is_inert_value(value)) continue;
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
