#include "app/bilans/markdown_delta.hpp"

#include <array>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/utils/canonical_json.hpp"
#include "framework/http/json_body.hpp"

namespace qn::bilans {

using Json = nlohmann::ordered_json;

namespace {

bool md_is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view md_trim(std::string_view s) {
  while (!s.empty() && md_is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && md_is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool md_is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

using Format = DeltaOp::Format;

void md_insert(Delta& ops, std::string_view text, Format format = Format::none, std::string_view value = {}) {
  ops.push_back(DeltaOp{text, format, value});
}

// One inline match: [begin, end) in the text, the inner text's place, and its attributes.
struct InlineMatch {
  std::size_t begin = 0, end = 0, inner_begin = 0, inner_end = 0;
  Format format = Format::none;
  std::string_view value;
};

// The fourteen inline patterns in priority order. Each answers its leftmost match starting at or after a
// position; the inner text is the shortest run up to the first closing marker, on one line.
struct InlinePattern {
  enum Kind { marker, span, image } kind;
  std::string_view open;   // the marker, or the span's style prefix
  std::string_view value;  // span: the colour word followed by ";", or "" for six hexadecimal digits and ";"
  Format format;
  const char* fixed;  // the six digits of a colour word; nullptr: the digits as written (or a marker)
};

constexpr std::array<InlinePattern, 15> kInlinePatterns{{
    {InlinePattern::marker, "***", "", Format::bold_italic, nullptr},
    {InlinePattern::marker, "**", "", Format::bold, nullptr},
    {InlinePattern::marker, "*", "", Format::italic, nullptr},
    {InlinePattern::marker, "__", "", Format::underline, nullptr},
    {InlinePattern::marker, "~~", "", Format::strike, nullptr},
    {InlinePattern::marker, "`", "", Format::code, nullptr},
    {InlinePattern::span, "color:", "red;", Format::color, "ff0000"},
    {InlinePattern::span, "color:", "green;", Format::color, "008000"},
    {InlinePattern::span, "color:", "blue;", Format::color, "0000ff"},
    {InlinePattern::span, "color:", "orange;", Format::color, "ffa500"},
    {InlinePattern::span, "color:", "purple;", Format::color, "800080"},
    {InlinePattern::span, "color:", "", Format::color, nullptr},
    {InlinePattern::span, "background-color:", "yellow;", Format::background, "ffff00"},
    {InlinePattern::span, "background-color:", "", Format::background, nullptr},
    // Begins with "!", which begins no other pattern: never a tie to break.
    {InlinePattern::image, "![", "", Format::image, nullptr},
}};

constexpr std::string_view kMdSpanOpen = "<span style=\"";
constexpr std::string_view kMdSpanClose = "</span>";

std::optional<InlineMatch> md_find_marker(const InlinePattern& p, std::string_view text, std::size_t from) {
  const auto open = text.find(p.open, from);
  if (open == std::string_view::npos) return std::nullopt;
  // The first opening is the leftmost start that can match: a later one has fewer closings after it.
  const auto close = text.find(p.open, open + p.open.size());
  if (close == std::string_view::npos) return std::nullopt;
  return InlineMatch{open, close + p.open.size(), open + p.open.size(), close, p.format, {}};
}

// The tag's end when `text` at `at` is exactly the pattern's opening tag, else npos; `digits` gets the six
// hexadecimal digits of a colour written with them.
std::size_t md_span_tag_end(const InlinePattern& p, std::string_view text, std::size_t at, std::string_view& digits) {
  std::size_t i = at + kMdSpanOpen.size();
  if (text.substr(i, p.open.size()) != p.open) return std::string_view::npos;
  i += p.open.size();
  while (i < text.size() && md_is_blank(text[i])) ++i;
  if (p.value.empty()) {
    if (i + 7 > text.size() || text[i] != '#') return std::string_view::npos;
    for (std::size_t k = 1; k <= 6; ++k)
      if (!md_is_hex(text[i + k])) return std::string_view::npos;
    digits = text.substr(i + 1, 6);
    i += 7;
    if (i >= text.size() || text[i] != ';') return std::string_view::npos;
    ++i;
  } else {
    if (text.substr(i, p.value.size()) != p.value) return std::string_view::npos;
    i += p.value.size();
  }
  if (text.substr(i, 2) != "\">") return std::string_view::npos;
  return i + 2;
}

std::optional<InlineMatch> md_find_span(const InlinePattern& p, std::string_view text, std::size_t from) {
  for (auto at = text.find(kMdSpanOpen, from); at != std::string_view::npos; at = text.find(kMdSpanOpen, at + 1)) {
    std::string_view digits;
    const auto inner = md_span_tag_end(p, text, at, digits);
    if (inner == std::string_view::npos) continue;
    const auto close = text.find(kMdSpanClose, inner);
    // No closing tag after this one: none after any later opening either.
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view value = p.fixed ? std::string_view(p.fixed) : digits;
    return InlineMatch{at, close + kMdSpanClose.size(), inner, close, p.format, value};
  }
  return std::nullopt;
}

// "![description](address)": the description up to the first "]", which "(" must follow at once, and the
// address up to the next ")", trimmed.
std::optional<InlineMatch> md_find_image(std::string_view text, std::size_t from) {
  for (std::size_t at = from;;) {
    const auto open = text.find("![", at);
    if (open == std::string_view::npos) return std::nullopt;
    const auto close = text.find(']', open + 2);
    if (close == std::string_view::npos) return std::nullopt;
    if (close + 1 < text.size() && text[close + 1] == '(') {
      const auto end = text.find(')', close + 2);
      if (end == std::string_view::npos) return std::nullopt;
      return InlineMatch{open, end + 1, open + 2, close, Format::image, md_trim(text.substr(close + 2, end - close - 2))};
    }
    // Every opening before this "]" stops at it as well.
    at = close + 1;
  }
}

std::optional<InlineMatch> md_find_pattern(std::size_t index, std::string_view text, std::size_t from) {
  const InlinePattern& p = kInlinePatterns[index];
  switch (p.kind) {
    case InlinePattern::marker: return md_find_marker(p, text, from);
    case InlinePattern::span: return md_find_span(p, text, from);
    case InlinePattern::image: break;
  }
  return md_find_image(text, from);
}

// A line of three or more "-", "*" or "_" (the same one), blanks between them allowed: a rule.
bool md_is_rule(std::string_view trimmed) {
  if (trimmed.empty() || (trimmed[0] != '-' && trimmed[0] != '*' && trimmed[0] != '_')) return false;
  std::size_t marks = 0;
  for (char c : trimmed) {
    if (c == trimmed[0]) ++marks;
    else if (c != ' ' && c != '\t') return false;
  }
  return marks >= 3;
}

// A table's separator line: "---" anywhere, or bars, colons, dashes and blanks only, with a bar and a dash.
bool md_is_table_separator(std::string_view line) {
  if (line.find("---") != std::string_view::npos) return true;
  bool bar = false, dash = false;
  for (char c : line) {
    if (c == '|') bar = true;
    else if (c == '-') dash = true;
    else if (c != ':' && c != ' ' && c != '\t') return false;
  }
  return bar && dash;
}

bool md_begins_with_three_backquotes(std::string_view line) { return md_trim(line).starts_with("```"); }

std::vector<std::string_view> md_table_cells(std::string_view line) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (;;) {
    const auto bar = line.find('|', start);
    pieces.push_back(line.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // The pieces between the first and the last bar.
  std::vector<std::string_view> cells;
  for (std::size_t i = 1; i + 1 < pieces.size(); ++i) cells.push_back(md_trim(pieces[i]));
  return cells;
}

// Digits, a full stop and one or more blanks at the start: the item's text after them.
std::optional<std::string_view> md_numbered_item(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == 0 || i >= s.size() || s[i] != '.') return std::nullopt;
  ++i;
  const std::size_t blanks = i;
  while (i < s.size() && md_is_blank(s[i])) ++i;
  if (i == blanks) return std::nullopt;
  return s.substr(i);
}

}  // namespace

void process_inline_formatting(std::string_view text, Delta& ops) {
  if (md_trim(text).empty()) return;
  // Each pattern's leftmost match from the position where it was last searched; it stays the pattern's
  // leftmost match from any later position up to its start, so a pattern is searched again only once the
  // scan has passed the start of its match. That keeps the scan linear instead of searching every pattern
  // again after every match.
  std::array<std::optional<InlineMatch>, kInlinePatterns.size()> next;
  std::array<bool, kInlinePatterns.size()> exhausted{};
  std::array<bool, kInlinePatterns.size()> known{};
  std::size_t pos = 0;
  while (pos < text.size()) {
    const InlineMatch* best = nullptr;
    for (std::size_t k = 0; k < kInlinePatterns.size(); ++k) {
      if (exhausted[k]) continue;
      if (!known[k] || next[k]->begin < pos) {
        next[k] = md_find_pattern(k, text, pos);
        known[k] = true;
        if (!next[k]) {
          exhausted[k] = true;
          continue;
        }
      }
      if (!best || next[k]->begin < best->begin) best = &*next[k];
    }
    if (!best) break;
    if (best->begin > pos) md_insert(ops, text.substr(pos, best->begin - pos));
    md_insert(ops, text.substr(best->inner_begin, best->inner_end - best->inner_begin), best->format, best->value);
    pos = best->end;
  }
  if (pos < text.size()) md_insert(ops, text.substr(pos));
}

void process_markdown_table(const std::vector<std::string_view>& lines, Delta& ops) {
  if (lines.size() < 2) return;
  const auto header = md_table_cells(lines[0]);
  for (std::size_t i = 0; i < header.size(); ++i) {
    // A header cell is bold as a whole; its own marks are read, not shown.
    const std::size_t first = ops.size();
    if (!header[i].empty()) process_inline_formatting(header[i], ops);
    for (std::size_t k = first; k < ops.size(); ++k) {
      if (ops[k].format == Format::none) ops[k].format = Format::bold;
      else if (ops[k].format == Format::italic) ops[k].format = Format::bold_italic;
    }
    if (i + 1 < header.size()) md_insert(ops, "\t");
  }
  md_insert(ops, "\n");
  for (std::size_t r = 2; r < lines.size(); ++r) {
    if (lines[r].find('|') == std::string_view::npos) continue;
    const auto cells = md_table_cells(lines[r]);
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (!cells[i].empty()) process_inline_formatting(cells[i], ops);
      if (i + 1 < cells.size()) md_insert(ops, "\t");
    }
    md_insert(ops, "\n");
  }
}

Delta markdown_to_delta(std::string_view markdown, const ImageCheck& image_allowed) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto nl = markdown.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(markdown.substr(start));
      break;
    }
    lines.push_back(markdown.substr(start, nl - start));
    start = nl + 1;
  }

  Delta ops;
  // At most about one operation for every two bytes; growing a vector of a few hundred thousand
  // operations again and again cost more than the scan.
  ops.reserve(markdown.size() / 2 + 2 * lines.size() + 1);
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i];
    const std::string_view trimmed = md_trim(line);

    if (line.find('|') != std::string_view::npos && i + 1 < lines.size() && md_is_table_separator(lines[i + 1])) {
      std::vector<std::string_view> table{line};
      std::size_t j = i + 1;
      while (j < lines.size() &&
             (lines[j].find('|') != std::string_view::npos || lines[j].find("---") != std::string_view::npos))
        table.push_back(lines[j++]);
      process_markdown_table(table, ops);
      i = j;
      continue;
    }
    if (md_begins_with_three_backquotes(line)) {
      std::size_t j = i + 1;
      while (j < lines.size() && !md_begins_with_three_backquotes(lines[j])) ++j;
      // The lines joined by their breaks: the stretch of the text from the first to the end of the last.
      std::string_view content;
      if (j > i + 1) {
        const char* first = lines[i + 1].data();
        content = std::string_view(first, static_cast<std::size_t>(lines[j - 1].data() + lines[j - 1].size() - first));
      }
      if (!content.empty()) {
        md_insert(ops, content);
        md_insert(ops, "\n", Format::code_block);
      }
      i = j + 1;  // past the closing line (or the end)
      continue;
    }
    if (trimmed.empty() || md_is_rule(trimmed)) {
      md_insert(ops, "\n");
    } else if (int level = line.starts_with("# ")      ? 1
                           : line.starts_with("## ")   ? 2
                           : line.starts_with("### ")  ? 3
                           : line.starts_with("#### ") ? 4
                                                       : 0) {
      process_inline_formatting(md_trim(line.substr(static_cast<std::size_t>(level) + 1)), ops);
      md_insert(ops, "\n", Format::header, std::string_view("1234").substr(static_cast<std::size_t>(level) - 1, 1));
    } else if (trimmed.starts_with("> ")) {
      process_inline_formatting(trimmed.substr(2), ops);
      md_insert(ops, "\n", Format::blockquote);
    } else if (trimmed.starts_with("- ") || trimmed.starts_with("* ")) {
      process_inline_formatting(trimmed.substr(2), ops);
      md_insert(ops, "\n", Format::bullet);
    } else if (auto item = md_numbered_item(trimmed)) {
      process_inline_formatting(*item, ops);
      md_insert(ops, "\n", Format::ordered);
    } else {
      process_inline_formatting(line, ops);
      md_insert(ops, "\n");
    }
    ++i;
  }
  // A picture the caller does not let the editor fetch is its description.
  for (DeltaOp& op : ops)
    if (op.format == Format::image && !(image_allowed && image_allowed(op.value))) op.format = Format::none;
  return ops;
}

namespace {

// The attributes member as the editor reads it (and as a compact dump writes it), without its braces.
std::string_view md_attributes_head(Format f) {
  switch (f) {
    case Format::bold_italic: return R"("bold":true,"italic":true)";
    case Format::bold: return R"("bold":true)";
    case Format::italic: return R"("italic":true)";
    case Format::underline: return R"("underline":true)";
    case Format::strike: return R"("strike":true)";
    case Format::code: return R"("code":true)";
    case Format::color: return R"("color":)";
    case Format::background: return R"("background":)";
    case Format::header: return R"("header":)";
    case Format::blockquote: return R"("blockquote":true)";
    case Format::bullet: return R"("list":"bullet")";
    case Format::ordered: return R"("list":"ordered")";
    case Format::code_block: return R"("code-block":true)";
    case Format::image:
    case Format::none: break;
  }
  return {};
}

}  // namespace

std::string quill_delta_text(const Delta& delta) {
  std::size_t size = 2;
  for (const DeltaOp& op : delta) size += op.insert.size() + 64;  // the longest attributes fit: no regrowth
  std::string out;
  out.reserve(size);
  out += '[';
  for (std::size_t i = 0; i < delta.size(); ++i) {
    const DeltaOp& op = delta[i];
    if (i) out += ',';
    if (op.format == Format::image) {
      out += R"({"insert":{"image":)";
      utils::append_json_text_repaired(out, op.value);
      out += '}';
      if (!op.insert.empty()) {
        out += R"(,"attributes":{"alt":)";
        utils::append_json_text_repaired(out, op.insert);
        out += '}';
      }
      out += '}';
      continue;
    }
    out += R"({"insert":)";
    utils::append_json_text_repaired(out, op.insert);
    if (op.format != Format::none) {
      out += R"(,"attributes":{)";
      out += md_attributes_head(op.format);
      if (op.format == Format::header) out += op.value;
      else if (op.format == Format::color || op.format == Format::background) {
        out += "\"#";
        out += op.value;
        out += '"';
      }
      out += '}';
    }
    out += '}';
  }
  out += ']';
  return out;
}

std::string markdown_to_quill_delta_text(std::string_view markdown, const ImageCheck& image_allowed) {
  return quill_delta_text(markdown_to_delta(markdown, image_allowed));
}

Json convert_markdown_to_quill_delta(std::string_view markdown, const ImageCheck& image_allowed) {
  // Parsed back from the one writer, so that the list and the stored text cannot differ.
  Json delta;
  if (http::parse_json_text(markdown_to_quill_delta_text(markdown, image_allowed), delta) != http::JsonText::ok)
    throw std::runtime_error("delta de l'éditeur illisible");
  return delta;
}

}  // namespace qn::bilans
