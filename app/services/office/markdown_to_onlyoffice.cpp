/*
 * Turns a report's Markdown into an ordered JSON document: a list of sections that carry their own
 * colours and alignment. convert_lines classes each line by the first rule that matches and
 * gathers neighbouring table or list lines into one section; paragraphs and list items are then
 * cut into bold, italic and plain runs. add_annexes_section appends image sections to such a
 * document, so it belongs after the conversion and before structured_report_text serialises the
 * result. Nothing is kept between calls except a word table, built once, for colouring results.
 */
#include "app/services/office/markdown_to_onlyoffice.hpp"

#include <exception>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/log/logging.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::services {

namespace markdown_report {

namespace {

using Json = nlohmann::ordered_json;
using text::strip_blanks;

constexpr Rgb3 kBlue{0, 112, 192}, kLightBlue{68, 114, 196}, kBlack{0, 0, 0}, kWhite{255, 255, 255},
    kGreen{0, 128, 0}, kOrange{255, 128, 0}, kRed{255, 0, 0}, kGrey{128, 128, 128};
constexpr double kImageWidthInches = 6.0;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

Json color(const Rgb3& c) { return Json::array({c[0], c[1], c[2]}); }

// Returns views into `s`, which must outlive them. Even an empty text gives one entry, and a final
// line feed gives an empty last one.
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto end = s.find('\n', start);
    if (end == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
}

bool only_blanks(std::string_view s) {
  for (char c : s)
    if (!is_blank(c)) return false;
  return true;
}

// Three or more of one of "-", "*", "_" and nothing else.
bool is_separator(std::string_view trimmed) {
  if (trimmed.size() < 3) return false;
  const char c = trimmed[0];
  if (c != '-' && c != '*' && c != '_') return false;
  return trimmed.find_first_not_of(c) == std::string_view::npos;
}

// Two bars are enough, wherever they stand. convert_lines asks this before it tries headings and
// lists, so "- a | b | c" is a table line.
bool is_table_line(std::string_view line) {
  std::size_t pipes = 0;
  for (char c : line)
    if (c == '|' && ++pipes == 2) return true;
  return false;
}

// Optional blanks, "-" or "*", at least one blank: the item's text, trimmed.
std::optional<std::string> bullet_item(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  if (i >= line.size() || (line[i] != '-' && line[i] != '*')) return std::nullopt;
  ++i;
  // The blank tells a bullet from emphasis: "*mot*" is refused. Leading blanks are not counted, so
  // indented items join the same flat list.
  if (i >= line.size() || !is_blank(line[i])) return std::nullopt;
  return strip_blanks(line.substr(i));
}

// Optional blanks, digits, ".", at least one blank: the item's text without its number, trimmed.
std::optional<std::string> numbered_item(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) ++i;
  const std::size_t digits = i;
  while (i < line.size() && is_digit(line[i])) ++i;
  if (i == digits || i >= line.size() || line[i] != '.') return std::nullopt;
  ++i;
  if (i >= line.size() || !is_blank(line[i])) return std::nullopt;
  return strip_blanks(line.substr(i));
}

// The span that starts at `at`: "**" text without "*" "**", else "*" text without "*" "*"; its length or 0.
std::size_t span_at(std::string_view s, std::size_t at) {
  // For "a **b** c" with `at` 2, the next "*" after the opening is at 5 and is doubled, so the
  // length is 5 + 2 - 2 = 5. `at` must lie inside the text, and an empty pair such as "****" is no
  // span.
  if (s.compare(at, 2, "**") == 0) {
    const auto close = s.find('*', at + 2);
    if (close != std::string_view::npos && close > at + 2 && s.compare(close, 2, "**") == 0) return close + 2 - at;
  }
  if (s[at] == '*') {
    const auto close = s.find('*', at + 1);
    if (close != std::string_view::npos && close > at + 1) return close + 1 - at;
  }
  return 0;
}

Json run(std::string_view text, Json format) {
  Json r;
  r["text"] = std::string(text);
  r["format"] = std::move(format);
  return r;
}

// A piece that begins and ends with "**" is bold, with "*" italic (a lone "*" is an empty italic run), any
// other non-empty piece plain.
void add_piece(Json& runs, std::string_view piece) {
  if (piece.empty()) return;
  const auto inner = [&](std::size_t marker) {
    return piece.size() >= 2 * marker ? piece.substr(marker, piece.size() - 2 * marker) : std::string_view();
  };
  if (piece.starts_with("**") && piece.ends_with("**")) {
    runs.push_back(run(inner(2), Json{{"bold", true}}));
  } else if (piece.starts_with('*') && piece.ends_with('*')) {
    runs.push_back(run(inner(1), Json{{"italic", true}}));
  } else {
    runs.push_back(run(piece, Json::object()));
  }
}

// `plain_from` marks the start of the plain stretch not yet written. It goes out before the span
// that ends it, which keeps reading order: "a **b** c" gives plain "a ", bold "b", plain " c".
Json inline_runs(std::string_view text) {
  Json runs = Json::array();
  std::size_t plain_from = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = text[i] == '*' ? span_at(text, i) : 0;
    if (len == 0) {
      ++i;
      continue;
    }
    add_piece(runs, text.substr(plain_from, i - plain_from));
    add_piece(runs, text.substr(i, len));
    i += len;
    plain_from = i;
  }
  add_piece(runs, text.substr(plain_from));
  // Only an empty text arrives here without a run; it gets one empty run, so the returned list has
  // at least one entry.
  if (runs.empty()) runs.push_back(run(text, Json::object()));
  return runs;
}

// A table of an answer beyond these is no report's: the rows and columns past them are left out, so that
// the stored structure and the document built from it stay small whatever the answer holds.
constexpr std::size_t kMaxTableRows = 1000;
constexpr std::size_t kMaxTableColumns = 30;

// The cells between the first and the last "|", trimmed; kMaxTableColumns at most.
std::vector<std::string> table_cells(std::string_view line) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto bar = line.find('|', start);
    if (bar == std::string_view::npos) {
      pieces.push_back(std::string(line.substr(start)));
      break;
    }
    pieces.push_back(std::string(line.substr(start, bar - start)));
    start = bar + 1;
  }
  std::vector<std::string> cells;
  // Splitting "| a | b |" gives four pieces, the outer two empty; the loop takes the inner ones,
  // "a" and "b". Text outside the outer bars is left out.
  for (std::size_t i = 1; i + 1 < pieces.size() && cells.size() < kMaxTableColumns; ++i)
    cells.push_back(strip_blanks(pieces[i]));
  return cells;
}

std::optional<Json> table_section(const std::vector<std::string_view>& block) {
  if (block.size() < 2) return std::nullopt;
  Json rows = Json::array();
  Json header = Json::array();
  for (auto& text : table_cells(block[0])) {
    Json cell;
    cell["text"] = std::move(text);
    cell["alignment"] = "center";
    cell["format"] = Json{{"bold", true}, {"color", color(kWhite)}};
    cell["background_color"] = color(kLightBlue);
    header.push_back(std::move(cell));
  }
  // The header is the first row. The loop below goes on while there are at most 1000 rows, so up
  // to 1000 body rows can follow it.
  rows.push_back(Json{{"cells", std::move(header)}});
  // The second line is the delimiter line, whatever it holds.
  for (std::size_t i = 2; i < block.size() && rows.size() <= kMaxTableRows; ++i) {
    Json cells = Json::array();
    for (auto& text : table_cells(block[i])) {
      Json cell;
      cell["text"] = std::move(text);
      cell["alignment"] = "center";
      cells.push_back(std::move(cell));
    }
    // Only the last cell of a row is read as an interpretation. When its words match nothing it
    // gets no "format" key, so readers must not count on one.
    if (!cells.empty()) {
      auto& last = cells.back();
      if (const auto c = interpretation_color(last["text"].get_ref<const std::string&>())) {
        last["format"] = Json{{"color", color(*c)}};
      }
    }
    rows.push_back(Json{{"cells", std::move(cells)}});
  }
  Json table;
  table["type"] = "table";
  table["rows"] = std::move(rows);
  return table;
}

std::optional<Json> heading_section(std::string_view trimmed) {
  std::size_t level = 0;
  while (level < trimmed.size() && trimmed[level] == '#') ++level;
  if (level > 6) return std::nullopt;
  Json style;
  // Levels 1 and 2 are blue, 3 is light blue, 4 to 6 are black. No blank is needed after the
  // marks, so "###Titre" is a level 3 heading.
  style["color"] = color(level <= 2 ? kBlue : level == 3 ? kLightBlue : kBlack);
  if (level == 1) style["alignment"] = "center";
  Json h;
  h["type"] = "heading";
  h["text"] = strip_blanks(trimmed.substr(level));
  h["level"] = level;
  h["style"] = std::move(style);
  return h;
}

// "![caption](address)" at the start of the trimmed line; what follows the ")" is ignored.
std::optional<Json> image_section(std::string_view trimmed) {
  if (!trimmed.starts_with("![")) return std::nullopt;
  const auto close = trimmed.find("](", 2);
  if (close == std::string_view::npos || trimmed.substr(2, close - 2).find(']') != std::string_view::npos) {
    return std::nullopt;
  }
  const auto end = trimmed.find(')', close + 2);
  if (end == std::string_view::npos || end == close + 2) return std::nullopt;
  Json img;
  img["type"] = "image";
  // For "![Test](/a.png)", `close` is 6 and `end` is 14, so the address is the 14 - 6 - 2 = 6
  // characters from position 8. The first ")" ends it, so an address cannot contain one.
  img["url"] = std::string(trimmed.substr(close + 2, end - close - 2));
  img["alt"] = std::string(trimmed.substr(2, close - 2));
  img["width"] = kImageWidthInches;
  img["alignment"] = "center";
  return img;
}

Json paragraph_of_runs(Json runs) {
  Json p;
  p["type"] = "paragraph";
  p["runs"] = std::move(runs);
  return p;
}

Json list_section(const char* list_type, std::vector<std::string> items) {
  Json list;
  list["type"] = "list";
  list["list_type"] = list_type;
  Json out = Json::array();
  for (const auto& item : items) out.push_back(Json{{"runs", inline_runs(item)}});
  list["items"] = std::move(out);
  return list;
}

Json convert_lines(std::string_view markdown) {
  Json sections = Json::array();
  const auto lines = split_lines(markdown);
  // The index moves inside the branches because a table or a list takes several lines. Each branch
  // has to advance it at least once, or the loop would not end.
  for (std::size_t i = 0; i < lines.size();) {
    const std::string_view line = lines[i];
    if (only_blanks(line)) {
      ++i;
      continue;
    }
    const std::string trimmed = strip_blanks(line);
    if (is_separator(trimmed)) {
      sections.push_back(Json{{"type", "separator"}});
      ++i;
    } else if (is_table_line(trimmed)) {
      // The first line qualifies again here, since trimming removes no bars, so the block has at
      // least one line. All neighbouring table lines are consumed even when table_section keeps
      // fewer rows; the surplus does not come back as text.
      std::vector<std::string_view> block;
      while (i < lines.size() && is_table_line(lines[i])) block.push_back(lines[i++]);
      if (auto t = table_section(block)) sections.push_back(std::move(*t));
    } else if (trimmed.starts_with('#')) {
      if (auto h = heading_section(trimmed)) sections.push_back(std::move(*h));
      ++i;
    } else if (bullet_item(line)) {
      // Items are read from the line as it came: "- " with nothing after it is still an item,
      // which trimming would reduce to "-". A blank line ends the list, and a later bullet opens a
      // new one.
      std::vector<std::string> items;
      while (i < lines.size()) {
        auto item = bullet_item(lines[i]);
        if (!item) break;
        items.push_back(std::move(*item));
        ++i;
      }
      sections.push_back(list_section("bullet", std::move(items)));
    } else if (numbered_item(line)) {
      std::vector<std::string> items;
      while (i < lines.size()) {
        auto item = numbered_item(lines[i]);
        if (!item) break;
        items.push_back(std::move(*item));
        ++i;
      }
      sections.push_back(list_section("numbered", std::move(items)));
    } else if (auto img = image_section(trimmed)) {
      sections.push_back(std::move(*img));
      ++i;
    } else {
      sections.push_back(paragraph_of_runs(inline_runs(trimmed)));
      ++i;
    }
  }
  Json doc;
  doc["sections"] = std::move(sections);
  return doc;
}

bool word_char(char c) {
  // Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as letters. Without the
  // cast they would be negative where char is signed, and the comparison would miss them.
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c);
}

// The word at a word boundary, followed by nothing, "e", "s" or "es" before the next boundary.
bool holds_word(std::string_view text, std::string_view word) {
  // With the word "normal", "anormal" is skipped because a letter stands before it, "normales"
  // passes with the ending "es", and "normalement" fails on "ement". A refused match does not stop
  // the search further along.
  for (auto at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at > 0 && word_char(text[at - 1])) continue;
    std::size_t end = at + word.size();
    std::size_t tail = end;
    while (tail < text.size() && word_char(text[tail])) ++tail;
    const std::string_view ending = text.substr(end, tail - end);
    if (ending.empty() || ending == "e" || ending == "s" || ending == "es") return true;
  }
  return false;
}

struct ColorGroup {
  Rgb3 color;
  // True asks for a match by holds_word; false accepts the word anywhere, even inside a longer one
  // such as "insuffisante".
  bool whole_words;
  std::vector<std::string> words;  // folded
};

// Built on the first call and kept for the rest of the program. The order matters, because
// interpretation_color stops at the first group that matches: "limite, pathologique" is orange,
// not red.
const std::vector<ColorGroup>& color_groups() {
  static const std::vector<ColorGroup> groups = [] {
    const auto fold = [](std::initializer_list<const char*> words) {
      std::vector<std::string> out;
      for (const char* w : words) out.push_back(text::fold_for_search(w));
      return out;
    };
    // The green group needs whole words: as a mere substring, "normal" would also be found in
    // "anormal" and colour it green.
    return std::vector<ColorGroup>{
        {kGreen, true, fold({"normal", "satisfaisant", "bon", "bonne", "excellent", "adéquat", "correct"})},
        {kOrange, false,
         fold({"limite", "surveiller", "améliorer", "léger", "légère", "faible", "ralenti", "imprécis"})},
        {kRed, false,
         fold({"pathologique", "déficitaire", "insuffisant", "problématique", "altéré", "sévère", "déficient"})},
    };
  }();
  return groups;
}

}  // namespace

}  // namespace markdown_report

std::optional<Rgb3> interpretation_color(std::string_view cell_text) {
  const std::string folded = text::fold_for_search(cell_text);
  for (const auto& group : markdown_report::color_groups()) {
    for (const auto& word : group.words) {
      const bool found = group.whole_words ? markdown_report::holds_word(folded, word)
                                           : folded.find(word) != std::string::npos;
      if (found) return group.color;
    }
  }
  return std::nullopt;
}

nlohmann::ordered_json MarkdownToOnlyOfficeConverter::convert(std::string_view markdown) const {
  try {
    return markdown_report::convert_lines(markdown);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de la conversion Markdown: {}", e.what());
    throw;
  }
}

nlohmann::ordered_json convert_markdown_to_onlyoffice_json(std::string_view markdown) {
  return MarkdownToOnlyOfficeConverter().convert(markdown);
}

// Changes `document` in place and returns the same object. Annexes that are empty or not an object
// leave it untouched; each further call appends another whole block, heading included.
nlohmann::ordered_json& add_annexes_section(nlohmann::ordered_json& document, const nlohmann::ordered_json& annexes) {
  using markdown_report::color;
  using Json = nlohmann::ordered_json;
  if (annexes.empty() || !annexes.is_object()) return document;
  if (!document.is_object()) document = Json::object();
  if (!document.contains("sections") || !document["sections"].is_array()) document["sections"] = Json::array();
  // Taken once the key is in place. ordered_json keeps an object's members in a vector, so adding
  // a key to `document` after this could leave the reference dangling.
  auto& sections = document["sections"];
  const auto text_of = [](const Json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };

  sections.push_back(Json{{"type", "separator"}});
  sections.push_back(Json{{"type", "heading"},
                          {"text", "ANNEXES"},
                          {"level", 1},
                          {"style", Json{{"alignment", "center"}, {"color", color(markdown_report::kBlue)}}}});
  sections.push_back(markdown_report::paragraph_of_runs(Json::array(
      {markdown_report::run("Les images ci-dessous sont les documents et résultats de tests uploadés dans le bilan.",
                            Json{{"italic", true}})})));
  for (const auto& [field, annex] : annexes.items()) {
    // Used for an annex that is not an object, so its heading falls back to the field name. The
    // lookups ask contains() first, because a constant object must not be indexed with a missing
    // key.
    const Json empty = Json::object();
    const Json& a = annex.is_object() ? annex : empty;
    std::string label = a.contains("label") ? text_of(a["label"]) : std::string();
    if (label.empty()) label = field;
    sections.push_back(Json{{"type", "heading"},
                            {"text", label},
                            {"level", 3},
                            {"style", Json{{"color", color(markdown_report::kLightBlue)}}}});
    if (a.contains("tab") && !a["tab"].is_null()) {
      const Json& tab = a["tab"];
      const std::string name = tab.is_object() && tab.contains("name") ? text_of(tab["name"]) : text_of(tab);
      if (!name.empty()) {
        sections.push_back(markdown_report::paragraph_of_runs(Json::array({markdown_report::run(
            "Source : " + name, Json{{"italic", true}, {"color", color(markdown_report::kGrey)}})})));
      }
    }
    const std::string path = a.contains("path") ? text_of(a["path"]) : std::string();
    Json img;
    img["type"] = "image";
    img["url"] = path.starts_with('/') ? path : "/uploads/" + path;
    img["alt"] = label;
    img["width"] = markdown_report::kImageWidthInches;
    img["alignment"] = "center";
    sections.push_back(std::move(img));
    sections.push_back(markdown_report::paragraph_of_runs(Json::array({markdown_report::run("", Json::object())})));
  }
  return document;
}

// Gives compact JSON on one line, with accented letters kept as UTF-8 rather than written as
// escapes. The library checks the encoding only while dumping, so bad bytes pass through the
// conversion and first matter here.
std::string structured_report_text(const nlohmann::ordered_json& document) {
  // Invalid UTF-8 from an AI answer is replaced rather than failing the whole report.
  return document.dump(-1, ' ', /*ensure_ascii=*/false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace qn::services
