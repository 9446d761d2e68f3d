// The Markdown converter of AI reports: each case's whole structured document, compared as JSON; the
// result colour of table cells; the annexes; the stored JSON text.
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services/office/markdown_to_onlyoffice.hpp"

namespace {

using Json = nlohmann::ordered_json;
using qn::services::Rgb3;

// Checks the path from an AI report's Markdown to the stored JSON text. The conversion table feeds
// short Markdown texts to the converter and compares the whole sections array, so an extra,
// missing or misplaced section fails the case. A second table tests the colour rule by itself, on
// the cell texts that the converter colours inside tables. The later tests append annexes to a
// converted or an empty document, write a document out as text, and push oversized tables through
// the converter to see where they are cut.
struct MarkdownCase {
  const char* name;
  const char* markdown;
  const char* sections;  // the expected `sections` array, as JSON text
};

std::ostream& operator<<(std::ostream& os, const MarkdownCase& c) { return os << c.name; }

class MarkdownConversion : public testing::TestWithParam<MarkdownCase> {};

// The size check makes sections the document's sole key. Json is the ordered variant, whose
// objects compare as sequences of pairs, so the expected texts must list their keys in the order
// the converter writes them: the same keys in another order would fail.
TEST_P(MarkdownConversion, GivesTheseSections) {
  const auto& c = GetParam();
  const Json doc = qn::services::convert_markdown_to_onlyoffice_json(c.markdown);
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc.at("sections"), Json::parse(c.sections)) << doc.dump(1);
}

// Adjacent string literals are joined at compile time, so HEADER_CELL("Test") becomes {"text":
// "Test", "alignment": "center", ...} inside the surrounding raw strings. The argument must be a
// string literal, and one with a quote or a backslash would break the JSON, as nothing escapes it.
#define HEADER_CELL(text) \
  R"({"text": ")" text R"(", "alignment": "center", "format": {"bold": true, "color": [255, 255, 255]}, "background_color": [68, 114, 196]})"

// A heading needs no blank after its marks, a list item does, and seven marks give no section.
// "**a*" reads as a lone star, an empty italic run, followed by *a*. A table cell is what stands
// between two pipes, so "a | b | c" keeps b alone. The second line of a table block is dropped
// whatever it holds, as "x|y|z" shows, and a block of one line gives nothing; this is why a blank
// line between two rows loses both. A line with pipes is tried as a table before it is tried as a
// heading.
INSTANTIATE_TEST_SUITE_P(
    Lines, MarkdownConversion,
    testing::Values(
        MarkdownCase{"empty_text", "", "[]"},
        MarkdownCase{"blank_lines_only", "  \n\t\n\r\n", "[]"},
        MarkdownCase{"separators_of_each_kind", "---\n ***\n_____", R"([{"type": "separator"}, {"type": "separator"}, {"type": "separator"}])"},
        MarkdownCase{"spaced_dashes_are_a_bullet", "- - -", R"([{"type": "list", "list_type": "bullet", "items": [{"runs": [{"text": "- -", "format": {}}]}]}])"},
        MarkdownCase{"mixed_separator_chars_are_text", "-*-", R"([{"type": "paragraph", "runs": [{"text": "-*-", "format": {}}]}])"},
        MarkdownCase{"heading_levels_colours_and_alignment",
                     "#Titre\n## Deux \n### Trois\n#### Quatre\n###### Six\n####### Sept",
                     R"([{"type": "heading", "text": "Titre", "level": 1, "style": {"color": [0, 112, 192], "alignment": "center"}},
                         {"type": "heading", "text": "Deux", "level": 2, "style": {"color": [0, 112, 192]}},
                         {"type": "heading", "text": "Trois", "level": 3, "style": {"color": [68, 114, 196]}},
                         {"type": "heading", "text": "Quatre", "level": 4, "style": {"color": [0, 0, 0]}},
                         {"type": "heading", "text": "Six", "level": 6, "style": {"color": [0, 0, 0]}}])"},
        MarkdownCase{"heading_keeps_asterisks", "## **Bilan**", R"([{"type": "heading", "text": "**Bilan**", "level": 2, "style": {"color": [0, 112, 192]}}])"},
        MarkdownCase{"bold_plain_italic_runs", "**Gras** et *italique*",
                     R"([{"type": "paragraph", "runs": [{"text": "Gras", "format": {"bold": true}}, {"text": " et ", "format": {}},
                                                       {"text": "italique", "format": {"italic": true}}]}])"},
        MarkdownCase{"unmatched_star_stays_in_text", "  5 * 3 = 15  ", R"([{"type": "paragraph", "runs": [{"text": "5 * 3 = 15", "format": {}}]}])"},
        MarkdownCase{"lone_star_piece_is_empty_italic", "**a*",
                     R"([{"type": "paragraph", "runs": [{"text": "", "format": {"italic": true}}, {"text": "a", "format": {"italic": true}}]}])"},
        MarkdownCase{"consecutive_lines_are_not_joined", "Première ligne\nSeconde ligne",
                     R"([{"type": "paragraph", "runs": [{"text": "Première ligne", "format": {}}]},
                         {"type": "paragraph", "runs": [{"text": "Seconde ligne", "format": {}}]}])"},
        MarkdownCase{"numbered_list_drops_numbers", "1. Premier\n2. **Second**",
                     R"([{"type": "list", "list_type": "numbered", "items": [{"runs": [{"text": "Premier", "format": {}}]},
                                                                            {"runs": [{"text": "Second", "format": {"bold": true}}]}]}])"},
        MarkdownCase{"bullet_after_numbered_starts_a_new_list", "1. Un\n  * Deux\n- Trois",
                     R"([{"type": "list", "list_type": "numbered", "items": [{"runs": [{"text": "Un", "format": {}}]}]},
                         {"type": "list", "list_type": "bullet", "items": [{"runs": [{"text": "Deux", "format": {}}]},
                                                                          {"runs": [{"text": "Trois", "format": {}}]}]}])"},
        MarkdownCase{"blank_line_ends_a_list", "- a\n\n- b",
                     R"([{"type": "list", "list_type": "bullet", "items": [{"runs": [{"text": "a", "format": {}}]}]},
                         {"type": "list", "list_type": "bullet", "items": [{"runs": [{"text": "b", "format": {}}]}]}])"},
        MarkdownCase{"marker_without_blank_is_text", "-a\n1.b",
                     R"([{"type": "paragraph", "runs": [{"text": "-a", "format": {}}]}, {"type": "paragraph", "runs": [{"text": "1.b", "format": {}}]}])"},
        MarkdownCase{"image_line_loses_what_follows", "![Résultats DEM](/uploads/12/cabinet/dem.png) texte",
                     R"([{"type": "image", "url": "/uploads/12/cabinet/dem.png", "alt": "Résultats DEM", "width": 6.0, "alignment": "center"}])"},
        MarkdownCase{"image_without_address_is_text", "![x]()", R"j([{"type": "paragraph", "runs": [{"text": "![x]()", "format": {}}]}])j"},
        MarkdownCase{"single_table_line_is_dropped", "| a | b |", "[]"},
        MarkdownCase{"table_header_delimiter_and_coloured_results",
                     "| Test | Résultat |\n|---|---|\n| Acuité | Normale |\n| Convergence | Légèrement déficitaire |\n"
                     "| Poursuite | DÉFICITAIRE |\n| Saccades | Anormal |\n| Note | 12 |\nfin",
                     R"([{"type": "table", "rows": [
                          {"cells": [)" HEADER_CELL("Test") ", " HEADER_CELL("Résultat") R"(]},
                          {"cells": [{"text": "Acuité", "alignment": "center"}, {"text": "Normale", "alignment": "center", "format": {"color": [0, 128, 0]}}]},
                          {"cells": [{"text": "Convergence", "alignment": "center"}, {"text": "Légèrement déficitaire", "alignment": "center", "format": {"color": [255, 128, 0]}}]},
                          {"cells": [{"text": "Poursuite", "alignment": "center"}, {"text": "DÉFICITAIRE", "alignment": "center", "format": {"color": [255, 0, 0]}}]},
                          {"cells": [{"text": "Saccades", "alignment": "center"}, {"text": "Anormal", "alignment": "center"}]},
                          {"cells": [{"text": "Note", "alignment": "center"}, {"text": "12", "alignment": "center"}]}]},
                         {"type": "paragraph", "runs": [{"text": "fin", "format": {}}]}])"},
        MarkdownCase{"table_without_outer_pipes_loses_outer_cells", "a | b | c\nx|y|z\nd | e | f",
                     R"([{"type": "table", "rows": [{"cells": [)" HEADER_CELL("b") R"(]},
                                                   {"cells": [{"text": "e", "alignment": "center"}]}]}])"},
        MarkdownCase{"blank_line_splits_table_blocks", "| a | b |\n\n| c | d |", "[]"},
        MarkdownCase{"table_rule_wins_over_heading", "# a | b |\n|-|-|",
                     R"([{"type": "table", "rows": [{"cells": [)" HEADER_CELL("b") R"(]}]}])"},
        MarkdownCase{"crlf_line_ends", "# Titre\r\ntexte\r\n",
                     R"([{"type": "heading", "text": "Titre", "level": 1, "style": {"color": [0, 112, 192], "alignment": "center"}},
                         {"type": "paragraph", "runs": [{"text": "texte", "format": {}}]}])"}),
    [](const testing::TestParamInfo<MarkdownCase>& info) { return std::string(info.param.name); });

#undef HEADER_CELL

struct ColorCase {
  const char* name;
  const char* cell;
  // Empty when the text names no known result; in the table sections above such a cell has no
  // format key at all.
  std::optional<Rgb3> color;
};

std::ostream& operator<<(std::ostream& os, const ColorCase& c) { return os << c.name; }

class ResultColour : public testing::TestWithParam<ColorCase> {};

TEST_P(ResultColour, OfTheCell) {
  const auto& c = GetParam();
  EXPECT_EQ(qn::services::interpretation_color(c.cell), c.color) << c.cell;
}

// Components are in red, green, blue order, the same values as the colour arrays expected in the
// table sections.
constexpr Rgb3 kGreen{0, 128, 0}, kOrange{255, 128, 0}, kRed{255, 0, 0};

// Green is tried first, then orange, then red, and the first match wins: "Bon mais à surveiller"
// stays green, and "Légère déficience, déficitaire" is orange despite its red word. Green words
// must not match inside a longer word, or "Anormal" and "incorrect" would be shown as good
// results; feminine and plural endings still count. Orange and red do match inside words, as in
// "Légèrement" and "Sévèrement". A refused green word doesn't end the search, so "Anormal,
// pathologique" is red. Case and accents are ignored.
INSTANTIATE_TEST_SUITE_P(
    Words, ResultColour,
    testing::Values(ColorCase{"normal", "Normal", kGreen},
                    ColorCase{"feminine_and_plural", "Résultats corrects, vision normale", kGreen},
                    ColorCase{"accent_and_case_folded", "ADÉQUAT", kGreen},
                    ColorCase{"unaccented_spelling", "adequate", kGreen},
                    ColorCase{"anormal_is_not_green", "Anormal", std::nullopt},
                    ColorCase{"incorrect_is_not_green", "incorrect", std::nullopt},
                    ColorCase{"insatisfaisant_is_not_green", "Insatisfaisant", std::nullopt},
                    ColorCase{"bon_inside_a_word_is_not_green", "Bonifié", std::nullopt},
                    ColorCase{"negative_prefix_then_red_word", "Anormal, pathologique", kRed},
                    ColorCase{"orange_inside_words", "Légèrement ralentie", kOrange},
                    ColorCase{"orange_before_red", "Légère déficience, déficitaire", kOrange},
                    ColorCase{"green_before_orange", "Bon mais à surveiller", kGreen},
                    ColorCase{"red_substring", "Sévèrement altérée", kRed},
                    ColorCase{"nothing_named", "12/20", std::nullopt}),
    [](const testing::TestParamInfo<ColorCase>& info) { return std::string(info.param.name); });

TEST(StructuredReportAnnexes, AppendedInTheMappingOrder) {
  Json doc = qn::services::convert_markdown_to_onlyoffice_json("# Bilan");
  // The ordered type keeps the keys as written. A sorting JSON type would put photo first and
  // resultat_tvps last, the reverse of what is expected below. The three entries also differ in
  // what they leave out: an empty label falls back to the key, and an absent or null tab gives no
  // "Source" line. A relative path gets the /uploads/ prefix, while one that begins with a slash
  // is kept as it is.
  const Json annexes = Json::parse(R"({
    "resultat_tvps": {"path": "12/cabinet/x.png", "label": "TVPS-4", "tab": "Tests"},
    "resultat_dem_test": {"path": "/static/dem.png", "label": ""},
    "photo": {"path": "12/cabinet/p.jpg", "label": "Photo", "tab": null}})");
  // The document is changed in place and returned by reference, so callers may use either name for
  // it.
  Json& same = qn::services::add_annexes_section(doc, annexes);
  EXPECT_EQ(&same, &doc);
  // The ANNEXES heading has alignment before color, unlike the converter's own level 1 heading.
  // The comparison is sensitive to key order, so don't align the two here.
  const Json expected = Json::parse(R"([
    {"type": "heading", "text": "Bilan", "level": 1, "style": {"color": [0, 112, 192], "alignment": "center"}},
    {"type": "separator"},
    {"type": "heading", "text": "ANNEXES", "level": 1, "style": {"alignment": "center", "color": [0, 112, 192]}},
    {"type": "paragraph", "runs": [{"text": "Les images ci-dessous sont les documents et résultats de tests uploadés dans le bilan.", "format": {"italic": true}}]},
    {"type": "heading", "text": "TVPS-4", "level": 3, "style": {"color": [68, 114, 196]}},
    {"type": "paragraph", "runs": [{"text": "Source : Tests", "format": {"italic": true, "color": [128, 128, 128]}}]},
    {"type": "image", "url": "/uploads/12/cabinet/x.png", "alt": "TVPS-4", "width": 6.0, "alignment": "center"},
    {"type": "paragraph", "runs": [{"text": "", "format": {}}]},
    {"type": "heading", "text": "resultat_dem_test", "level": 3, "style": {"color": [68, 114, 196]}},
    {"type": "image", "url": "/static/dem.png", "alt": "resultat_dem_test", "width": 6.0, "alignment": "center"},
    {"type": "paragraph", "runs": [{"text": "", "format": {}}]},
    {"type": "heading", "text": "Photo", "level": 3, "style": {"color": [68, 114, 196]}},
    {"type": "image", "url": "/uploads/12/cabinet/p.jpg", "alt": "Photo", "width": 6.0, "alignment": "center"},
    {"type": "paragraph", "runs": [{"text": "", "format": {}}]}])");
  EXPECT_EQ(doc.at("sections"), expected) << doc.dump(1);
}

TEST(StructuredReportAnnexes, NoneLeaveTheDocumentAloneAndSectionsAreMadeWhenMissing) {
  Json doc = Json::object();
  // With no annex, not even an empty sections array is added.
  qn::services::add_annexes_section(doc, Json::object());
  EXPECT_EQ(doc, Json::object());
  qn::services::add_annexes_section(doc, Json::parse(R"({"f": {"path": "1/cabinet/a.png", "label": "A"}})"));
  ASSERT_TRUE(doc.at("sections").is_array());
  // One annex without a tab makes six sections: the separator, the ANNEXES heading, the
  // introduction, then the annex's own heading, its image and the empty paragraph that closes it.
  // A tab would add a seventh.
  EXPECT_EQ(doc["sections"].size(), 6u);
  EXPECT_EQ(doc["sections"][0], Json::parse(R"({"type": "separator"})"));
}

TEST(StructuredReportText, KeepsAccentsAndKeyOrder) {
  const Json doc = qn::services::convert_markdown_to_onlyoffice_json("![Œil gauche](/uploads/1/a.png)");
  // Compares the exact text, which the JSON comparisons above can't do: there 6 and 6.0 are equal
  // numbers, and spacing or an escaped accent would disappear in parsing. Here the width must be
  // written 6.0, the Œ must stay a plain UTF-8 character, and no blanks may stand between the
  // keys.
  EXPECT_EQ(qn::services::structured_report_text(doc),
            R"({"sections":[{"type":"image","url":"/uploads/1/a.png","alt":"Œil gauche","width":6.0,"alignment":"center"}]})");
}

}  // namespace

// An answer's giant table keeps its first rows and columns, in order, and nothing past the bounds.
TEST(MarkdownConversionBounds, HugeTablesKeepTheirFirstRowsAndColumns) {
  std::string md = "| Test | Valeur |\n|---|---|\n";
  // Each row carries its own index, so a row skipped or moved by the cut would show in the text
  // checks below.
  for (int i = 0; i < 16000; ++i) md += "| mesure " + std::to_string(i) + " | " + std::to_string(i) + " |\n";
  std::string wide = "|";
  for (int i = 0; i < 100; ++i) wide += " c" + std::to_string(i) + " |";
  // The text already ends with a line break, so this extra one makes a blank line that closes the
  // first table. Without it the wide lines would join the first table's rows and be cut off with
  // them. The delimiter has a single column against 100 in the header, which the converter
  // accepts.
  md += "\n" + wide + "\n|-|\n" + wide + "\n";

  // Taken by value, so the sections don't depend on how long the converted document lives.
  const auto sections = qn::services::convert_markdown_to_onlyoffice_json(md)["sections"];
  // Two sections prove that the cut ends with its table and that the text after it is still read.
  // The size checks are fatal because indexing a const JSON array past its end is undefined.
  ASSERT_EQ(sections.size(), 2u);
  const auto& rows = sections[0]["rows"];
  // One header plus 1000 body rows; the delimiter line gives no row. The last row kept is
  // therefore index 1000, which holds "mesure 999".
  ASSERT_EQ(rows.size(), 1001u);
  EXPECT_EQ(rows[0]["cells"][0]["text"], "Test");
  EXPECT_EQ(rows[1]["cells"][0]["text"], "mesure 0");
  EXPECT_EQ(rows[1000]["cells"][0]["text"], "mesure 999");
  const auto& wide_rows = sections[1]["rows"];
  ASSERT_EQ(wide_rows.size(), 2u);
  for (const auto& row : wide_rows) {
    // The cut is made per row, header included: of c0 to c99, c0 to c29 remain.
    ASSERT_EQ(row["cells"].size(), 30u);
    EXPECT_EQ(row["cells"][29]["text"], "c29");
  }
}
