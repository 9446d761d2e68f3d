// The structured report document: AI-written Markdown turned into {"sections": [...]}, an ordered list of
// headings, paragraphs, tables, lists, images and separators that OnlyOfficeBuilderService renders to
// DOCX and the assessment stores as JSON text. The converter reads a small line-oriented subset of
// Markdown: each line falls into exactly one section, nothing nests, and no input is refused (a line it
// cannot place becomes a paragraph; a table block or heading it cannot use is dropped).
//
// Section members, by "type":
//   heading    text, level (1-6), style {color, alignment (level 1)}
//   paragraph  runs [{text, format {bold, italic, underline, color, size}}], style {alignment,
//              spacing_before, spacing_after} (optional)
//   table      rows [{cells [{text, alignment, format {bold, color}, background_color}]}]; the first row
//              is the header and fixes the number of columns
//   list       list_type ("bullet" or "numbered"), items (strings or {runs})
//   image      url, alt, width (inches), alignment
//   separator  -
// Colours are [red, green, blue]; alignments "left", "center", "right" or "justify".
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qn::services {

using Rgb3 = std::array<int, 3>;

class MarkdownToOnlyOfficeConverter {
 public:
  // {"sections": [...]}; an empty text gives no sections.
  nlohmann::ordered_json convert(std::string_view markdown) const;
};

nlohmann::ordered_json convert_markdown_to_onlyoffice_json(std::string_view markdown);

// Appends to `document` (its `sections` made when missing) the annexes section: a separator, the
// "ANNEXES" heading, its explanation, then per annex, in the mapping's order, its label as a heading,
// its source tab, its picture and an empty paragraph. `annexes` maps a field name to {path, label, tab};
// nothing is added when it is empty. Answers `document`.
nlohmann::ordered_json& add_annexes_section(nlohmann::ordered_json& document, const nlohmann::ordered_json& annexes);

// The document as the JSON text the assessment stores, non-ASCII characters written as they are.
std::string structured_report_text(const nlohmann::ordered_json& document);

// The colour of a result cell by the words it holds (accents and case folded): green for a good result,
// orange for one to watch, red for a deficit; nothing when none is named. The green words count only as
// whole words ("anormal" and "incorrect" are not green), allowing their feminine and plural endings.
std::optional<Rgb3> interpretation_color(std::string_view cell_text);

}  // namespace qn::services
