// The report Markdown to editor delta: each line rule and inline pattern, as the editor must receive them.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bilans/markdown_delta.hpp"

namespace {

using Json = nlohmann::ordered_json;

// Checks that Markdown reports become the right editor delta, a list of insert operations. Each
// DeltaCase goes through two converters, one that writes the text directly and one that builds
// JSON, and both must give the same compact string. A line's format comes after its text, because
// it sits on the "\n" insert that closes the line. The plain tests after the case table call two
// helpers on their own, then try a very long run of markers, bytes that are not UTF-8, and the
// caller's check on picture addresses.
struct DeltaCase {
  const char* name;
  std::string markdown;
  std::string delta;  // the expected list, as JSON
};

// GoogleTest finds this overload through the namespace of its argument, so it must stay beside
// DeltaCase. Without it, the parameter of a failed case would be printed as the raw bytes of the
// struct.
void PrintTo(const DeltaCase& c, std::ostream* os) { *os << c.name; }

// Holds no state: a test reads its case through GetParam(). The plain TESTs further down share the
// name but not this fixture; the "Cases" prefix puts the parameterised tests in a suite of their
// own, so the two kinds do not clash.
class MarkdownDelta : public ::testing::TestWithParam<DeltaCase> {};

// The stored text is written without the JSON library: it must be exactly the list's compact form.
TEST_P(MarkdownDelta, GivesTheEditorsOperations) {
  const auto& c = GetParam();
  // Parsing and dumping again removes the line breaks and indents of the raw literals. Key order
  // survives because Json is ordered_json; the default json type sorts its keys and would put
  // "attributes" before "insert".
  const std::string expected = Json::parse(c.delta).dump();
  // Compared as bytes, so a stray space, another key order or another way of escaping fails here
  // even when the JSON means the same.
  EXPECT_EQ(qn::bilans::markdown_to_quill_delta_text(c.markdown), expected);
  EXPECT_EQ(qn::bilans::convert_markdown_to_quill_delta(c.markdown).dump(), expected);
}

// A case name becomes part of the test name, so keep it unique and limited to letters and digits.
// Three results are easy to misread. "abc\n" is two lines, the second empty, hence two "\n"
// inserts. In "*b **c** d*" the asterisks pair off from the left as "*b *", "*c*" and "* d*",
// which gives three italic runs and no bold. A "---" line gives an empty line after a paragraph,
// but nothing at all directly after table rows. Header cells are bold, and an empty cell leaves
// only its tab.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkdownDelta,
    ::testing::Values(
        DeltaCase{"Empty", "", R"([{"insert":"\n"}])"},
        DeltaCase{"PlainLine", "abc", R"([{"insert":"abc"},{"insert":"\n"}])"},
        DeltaCase{"TrailingBreakGivesAnEmptyLastLine", "abc\n", R"([{"insert":"abc"},{"insert":"\n"},{"insert":"\n"}])"},
        DeltaCase{"HeadingMarksAreRead", "# **Titre** du *bilan*  ",
                  R"([{"insert":"Titre","attributes":{"bold":true}},{"insert":" du "},
                      {"insert":"bilan","attributes":{"italic":true}},{"insert":"\n","attributes":{"header":1}}])"},
        DeltaCase{"HeadingLevels", "## a\n### b\n#### c",
                  R"([{"insert":"a"},{"insert":"\n","attributes":{"header":2}},{"insert":"b"},
                      {"insert":"\n","attributes":{"header":3}},{"insert":"c"},{"insert":"\n","attributes":{"header":4}}])"},
        DeltaCase{"FiveHashesIsAParagraph", "##### x", R"([{"insert":"##### x"},{"insert":"\n"}])"},
        DeltaCase{"IndentedHashIsNoHeading", " # x", R"([{"insert":" # x"},{"insert":"\n"}])"},
        DeltaCase{"BoldRun", "Un **gras** mot",
                  R"([{"insert":"Un "},{"insert":"gras","attributes":{"bold":true}},{"insert":" mot"},{"insert":"\n"}])"},
        DeltaCase{"BoldItalic", "***fort***", R"([{"insert":"fort","attributes":{"bold":true,"italic":true}},{"insert":"\n"}])"},
        DeltaCase{"OtherMarkers", "*i* __u__ ~~s~~ `c`",
                  R"([{"insert":"i","attributes":{"italic":true}},{"insert":" "},{"insert":"u","attributes":{"underline":true}},
                      {"insert":" "},{"insert":"s","attributes":{"strike":true}},{"insert":" "},
                      {"insert":"c","attributes":{"code":true}},{"insert":"\n"}])"},
        // The earliest match wins; the inner text is not scanned again.
        DeltaCase{"EarliestMatchThenInnerLiteral", "a `**x**` *b **c** d*",
                  R"([{"insert":"a "},{"insert":"**x**","attributes":{"code":true}},{"insert":" "},
                      {"insert":"b ","attributes":{"italic":true}},{"insert":"c","attributes":{"italic":true}},
                      {"insert":" d","attributes":{"italic":true}},
                      {"insert":"\n"}])"},
        DeltaCase{"EmptyInnerText", "a****b", R"([{"insert":"a"},{"insert":"","attributes":{"bold":true}},{"insert":"b"},{"insert":"\n"}])"},
        DeltaCase{"UnclosedMarkerIsText", "2 * 3 = 6", R"([{"insert":"2 * 3 = 6"},{"insert":"\n"}])"},
        DeltaCase{"ColourWords", R"(<span style="color: red;">Échec</span> <span style="color:green;">ok</span>)",
                  R"([{"insert":"Échec","attributes":{"color":"#ff0000"}},{"insert":" "},
                      {"insert":"ok","attributes":{"color":"#008000"}},{"insert":"\n"}])"},
        DeltaCase{"HexColourAsWritten", R"(<span style="color:#12AbEf;">x</span>)",
                  R"([{"insert":"x","attributes":{"color":"#12AbEf"}},{"insert":"\n"}])"},
        DeltaCase{"Backgrounds", R"(<span style="background-color: yellow;">a</span><span style="background-color:#00ff00;">b</span>)",
                  R"([{"insert":"a","attributes":{"background":"#ffff00"}},{"insert":"b","attributes":{"background":"#00ff00"}},
                      {"insert":"\n"}])"},
        DeltaCase{"SpanWithOtherStyleIsText", R"(<span style="color:pink;">x</span>)",
                  R"([{"insert":"<span style=\"color:pink;\">x</span>"},{"insert":"\n"}])"},
        DeltaCase{"Quotation", "  > **Note** : voir", R"([{"insert":"Note","attributes":{"bold":true}},{"insert":" : voir"},
                      {"insert":"\n","attributes":{"blockquote":true}}])"},
        DeltaCase{"Bullets", "- a\n  * b", R"([{"insert":"a"},{"insert":"\n","attributes":{"list":"bullet"}},{"insert":"b"},
                      {"insert":"\n","attributes":{"list":"bullet"}}])"},
        DeltaCase{"Numbered", "12.   douze\n1.a", R"([{"insert":"douze"},{"insert":"\n","attributes":{"list":"ordered"}},
                      {"insert":"1.a"},{"insert":"\n"}])"},
        DeltaCase{"BlankLines", "a\n   \nb", R"([{"insert":"a"},{"insert":"\n"},{"insert":"\n"},{"insert":"b"},{"insert":"\n"}])"},
        DeltaCase{"LeadingBlanksKeptInAParagraph", "  texte", R"([{"insert":"  texte"},{"insert":"\n"}])"},
        DeltaCase{"Table", "| A | B |\n|---|---|\n| 1 | **2** |\nsuite",
                  R"([{"insert":"A","attributes":{"bold":true}},{"insert":"\t"},{"insert":"B","attributes":{"bold":true}},
                      {"insert":"\n"},{"insert":"1"},{"insert":"\t"},{"insert":"2","attributes":{"bold":true}},{"insert":"\n"},
                      {"insert":"suite"},{"insert":"\n"}])"},
        DeltaCase{"TableEmptyCellsAndRuleLine", "| | B |\n| --- | --- |\n| x | |\n---",
                  R"([{"insert":"\t"},{"insert":"B","attributes":{"bold":true}},{"insert":"\n"},
                      {"insert":"x"},{"insert":"\t"},{"insert":"\n"}])"},
        DeltaCase{"RuleLinesAreEmptyLines", "a\n---\n* * *\n___", R"([{"insert":"a"},{"insert":"\n"},{"insert":"\n"},
                      {"insert":"\n"},{"insert":"\n"}])"},
        DeltaCase{"TwoDashesStillNoRuleNorBullet", "--", R"([{"insert":"--"},{"insert":"\n"}])"},
        DeltaCase{"HeaderCellMarksAreRead", "| **Test** | *OD* | `c` |\n|:--|:-:|--|\n| a | b | c |",
                  R"([{"insert":"Test","attributes":{"bold":true}},{"insert":"\t"},
                      {"insert":"OD","attributes":{"bold":true,"italic":true}},{"insert":"\t"},
                      {"insert":"c","attributes":{"code":true}},{"insert":"\n"},
                      {"insert":"a"},{"insert":"\t"},{"insert":"b"},{"insert":"\t"},{"insert":"c"},{"insert":"\n"}])"},
        // Without an address check, a picture is its description; an empty one leaves nothing to see.
        DeltaCase{"PicturesWithoutCheckAreTheirDescription", "Voir ![Courbe DEM](/uploads/5/x.png) et ![](https://x.example/p.png).",
                  R"([{"insert":"Voir "},{"insert":"Courbe DEM"},{"insert":" et "},{"insert":""},{"insert":"."},{"insert":"\n"}])"},
        DeltaCase{"BracketsThatAreNoPictureStayText", "![a] (b) ![c]x(d) ![e](f",
                  R"([{"insert":"![a] (b) ![c]x(d) ![e](f"},{"insert":"\n"}])"},
        DeltaCase{"CodeBlock", "```\nx = 1\ny = 2\n```\nfin",
                  R"([{"insert":"x = 1\ny = 2"},{"insert":"\n","attributes":{"code-block":true}},{"insert":"fin"},{"insert":"\n"}])"},
        DeltaCase{"UnclosedCodeBlockTakesTheRest", "avant\n  ```js\na\n\nb",
                  R"([{"insert":"avant"},{"insert":"\n"},{"insert":"a\n\nb"},{"insert":"\n","attributes":{"code-block":true}}])"},
        DeltaCase{"EmptyCodeBlockGivesNothing", "```\n```", R"([])"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both helpers append to the caller's list, so one empty list serves for the two checks. A lone
// row is no table, since the header needs a separator line under it.
TEST(MarkdownDelta, TableHelperNeedsTwoLines) {
  qn::bilans::Delta ops;
  qn::bilans::process_markdown_table({"| A |"}, ops);
  EXPECT_TRUE(ops.empty());
  // Only a text that is blank as a whole adds nothing. A blank between two marked runs is kept as
  // an insert of its own, as the OtherMarkers case shows.
  qn::bilans::process_inline_formatting("   ", ops);
  EXPECT_TRUE(ops.empty());
}

// A long line of markers is cut in runs of six; bytes that are no UTF-8 do not stop the text being written.
TEST(MarkdownDelta, LongMarkerRunsAndBadBytes) {
  // 60,001 is 6 x 10,000 + 1. Six asterisks read as an opening "***", an empty text and a closing
  // "***", so the line gives 10,000 empty runs and one asterisk that finds no partner.
  const auto delta = qn::bilans::convert_markdown_to_quill_delta("x" + std::string(60'001, '*'));
  // This has to be an ASSERT: the next lines index a const JSON array, and reading past its end is
  // undefined behaviour.
  ASSERT_EQ(delta.size(), 10'003u);  // x, 10,000 empty bold-italic runs, the last asterisk, the line break
  // Index 0 holds "x", so the runs fill 1 to 10,000 and this is the last of them. The single
  // asterisk follows at 10,001 and the line break at 10,002.
  EXPECT_EQ(delta[10'000].dump(), R"({"insert":"","attributes":{"bold":true,"italic":true}})");
  EXPECT_EQ(delta[10'001].dump(), R"({"insert":"*"})");
  // 0xE9 opens a three-byte UTF-8 sequence, but a space follows, so the byte stands alone and is
  // invalid. The JSON library's dump() throws on such a string by default, so the expected text is
  // spelled out here and not taken from dump().
  const auto text = qn::bilans::markdown_to_quill_delta_text("caf\xE9 **é**\x01\"\\");
  EXPECT_EQ(text, R"([{"insert":"caf)" "\xEF\xBF\xBD" R"( "},{"insert":"é","attributes":{"bold":true}},)"
                  R"({"insert":"\u0001\"\\"},{"insert":"\n"}])");
}

// Pictures the caller lets the editor fetch are embedded with their description; others are text.
TEST(MarkdownDelta, PicturesFollowTheCallersCheck) {
  // The first address below has a blank on each side. As this check looks at the very start of the
  // address, that picture is embedded only if the converter trims the address before asking.
  const auto own = [](std::string_view url) { return url.starts_with("/uploads/5/"); };
  const auto delta = qn::bilans::convert_markdown_to_quill_delta(
      "![Courbe \"DEM\"]( /uploads/5/dem.png ) ![](/uploads/5/b.png) ![Autre](https://x.example/p.png)", own);
  // An embedded picture is an insert whose value is an object, not a string. The second picture
  // has no description, so it carries no "attributes" key at all; the third is refused by the
  // check and leaves only its description "Autre", without the address.
  EXPECT_EQ(delta.dump(), R"([{"insert":{"image":"/uploads/5/dem.png"},"attributes":{"alt":"Courbe \"DEM\""}},)"
                          R"({"insert":" "},{"insert":{"image":"/uploads/5/b.png"}},{"insert":" "},)"
                          R"({"insert":"Autre"},{"insert":"\n"}])");
}

}  // namespace
