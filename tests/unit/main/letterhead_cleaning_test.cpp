// The letterhead's HTML is stored clean: hostile inputs against what is kept of them, and the logo
// rules of the settings page (names, content, stored path).
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/main/dashboard_service.hpp"
#include "app/main/practitioner_settings_service.hpp"
#include "app/utils/letterhead.hpp"
#include "tests/support/local_clock.hpp"

namespace {

using qn::utils::clean_letterhead_html;

// Feeds HTML fragments and CSS texts to the letterhead cleaners and compares the whole output, so
// both what is removed and how the rest is written back are fixed. The two tables work alike: a
// row struct, an empty fixture, one parameterised test body and an instantiation that names each
// test after its row. The plain tests that follow cover colours, logo acceptance, logo paths and
// dashboard cache keys. They keep no state between them, and only the two image headers are
// shared.
struct CleanCase {
  const char* name;
  std::string input;
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// CleanCase. Without it a failing row would be printed as raw bytes instead of its name.
std::ostream& operator<<(std::ostream& os, const CleanCase& c) { return os << c.name; }

// Holds no state: it only ties the row type to the test body through GetParam().
class LetterheadCleaning : public ::testing::TestWithParam<CleanCase> {};

// The comparison is on exact text, so a new row must expect the cleaner's own spelling: a
// semicolon after the last style declaration, a bare & in an address as &amp;, a double quote
// inside an attribute as &#34;, and a tbody added around table rows.
TEST_P(LetterheadCleaning, KeepsLayoutAndDropsScript) {
  EXPECT_EQ(clean_letterhead_html(GetParam().input), GetParam().expected);
}

// Row names become test names, so they must be unique and hold only letters, digits and
// underscores. Some elements go with their content (script, style, iframe, form), while an unknown
// one such as blink loses its tags and keeps its text. Addresses have to be judged after entities
// are decoded: &#106; is j, &#x73; is s and &colon; is a colon, so the first link of that row
// reads javascript:alert(1) and loses its href but keeps its text. The tab inside the second link
// must not hide the scheme either.
INSTANTIATE_TEST_SUITE_P(
    HostileInputs, LetterheadCleaning,
    ::testing::Values(
        CleanCase{"plain_layout_kept",
                  "<p style=\"text-align: center; color: #336699\"><strong>{nom_complet}</strong><br>{adresse}</p>",
                  "<p style=\"text-align: center; color: #336699;\"><strong>{nom_complet}</strong><br>{adresse}</p>"},
        CleanCase{"script_dropped_with_content", "<p>a</p><script>alert(1)</script><p>b</p>", "<p>a</p><p>b</p>"},
        CleanCase{"script_in_mixed_case", "<ScRiPt>alert(1)</sCrIpT>x", "x"},
        CleanCase{"event_attributes_dropped", "<img src=\"/uploads/1/logo.png\" onerror=\"alert(1)\" alt=\"L\">",
                  "<img src=\"/uploads/1/logo.png\" alt=\"L\">"},
        CleanCase{"event_attribute_on_kept_element", "<div onclick=\"x()\" onmouseover=x()>t</div>", "<div>t</div>"},
        CleanCase{"javascript_link_dropped", "<a href=\"javascript:alert(1)\">lien</a>", "<a>lien</a>"},
        CleanCase{"javascript_link_with_entities_and_blanks",
                  "<a href=\"&#106;ava&#x73;cript&colon;alert(1)\">x</a><a href=\" java\tscript:alert(1)\">y</a>",
                  "<a>x</a><a>y</a>"},
        CleanCase{"data_and_vbscript_addresses_dropped",
                  "<img src=\"data:image/svg+xml;base64,PHN2Zz4=\"><a href=\"vbscript:msgbox\">v</a>", "<img><a>v</a>"},
        CleanCase{"safe_addresses_kept",
                  "<a href=\"https://exemple.fr/a?b=1&c=2\">w</a><a href=\"mailto:{email}\">m</a><a href=\"tel:0102\">t</a>",
                  "<a href=\"https://exemple.fr/a?b=1&amp;c=2\">w</a><a href=\"mailto:{email}\">m</a><a "
                  "href=\"tel:0102\">t</a>"},
        CleanCase{"iframe_object_embed_dropped",
                  "<iframe src=\"https://x\"></iframe><object data=\"x\"></object><embed src=\"x\">ok", "ok"},
        CleanCase{"svg_with_script_dropped", "<svg><script>alert(1)</script><circle onload=\"x\"/></svg>ok", "ok"},
        CleanCase{"style_element_dropped", "<style>body{background:url(javascript:x)}</style>t", "t"},
        CleanCase{"style_url_expression_dropped",
                  "<p style=\"background-image: url(javascript:alert(1))\">a</p><p style=\"width: expression(alert(1))\">b</p>",
                  "<p>a</p><p>b</p>"},
        CleanCase{"named_and_function_colours_kept",
                  "<span style=\"color: red; font-weight: bold\">a</span><span style=\"color: rgb(1,2,3)\">b</span>",
                  "<span style=\"color: red; font-weight: bold;\">a</span><span style=\"color: rgb(1,2,3);\">b</span>"},
        CleanCase{"quoted_font_name_kept", "<p style='font-family: \"Times New Roman\", serif'>t</p>",
                  "<p style=\"font-family: &#34;Times New Roman&#34;, serif;\">t</p>"},
        CleanCase{"url_declaration_dropped_alone",
                  "<div style=\"color: navy; background: url(https://x/p.png)\">a</div>",
                  "<div style=\"color: navy;\">a</div>"},
        CleanCase{"short_hex_colour_kept", "<span style=\"color:#abc;background-color:#A1B2C3\">a</span>",
                  "<span style=\"color: #abc; background-color: #A1B2C3;\">a</span>"},
        CleanCase{"behaviour_properties_dropped", "<div style=\"behavior: url(x.htc); -moz-binding: url(x.xml#b)\">a</div>",
                  "<div>a</div>"},
        CleanCase{"attribute_breakout_escaped", "<p title='a\" onmouseover=\"x'>t</p>",
                  "<p title=\"a&#34; onmouseover=&#34;x\">t</p>"},
        CleanCase{"apostrophes_and_quotes_kept_as_typed", "<p title=\"l'été\">l&#39;été « \"cité\" »</p>",
                  "<p title=\"l'été\">l'été « \"cité\" »</p>"},
        CleanCase{"text_entities_stay_text", "&lt;script&gt;alert(1)&lt;/script&gt;",
                  "&lt;script&gt;alert(1)&lt;/script&gt;"},
        CleanCase{"comments_dropped", "a<!-- <script>x</script> -->b", "ab"},
        CleanCase{"form_controls_dropped", "<form action=\"https://x\"><input name=a><button>b</button></form>t", "t"},
        CleanCase{"unknown_element_unwrapped", "<blink>clignote</blink>", "clignote"},
        CleanCase{"font_colour_checked",
                  "<font color=\"#ff0000\" face=\"Arial\">a</font><font color=\"red\">b</font>"
                  "<font color=\"expression(alert(1))\" face=\"javascript:x\">c</font>",
                  "<font color=\"#ff0000\" face=\"Arial\">a</font><font color=\"red\">b</font><font>c</font>"},
        CleanCase{"table_layout_kept", "<table width=\"100%\"><tr><td colspan=\"2\" valign=\"top\">x</td></tr></table>",
                  "<table width=\"100%\"><tbody><tr><td colspan=\"2\" valign=\"top\">x</td></tr></tbody></table>"},
        CleanCase{"unclosed_markup_closed", "<p><b>gras", "<p><b>gras</b></p>"},
        CleanCase{"empty_stays_empty", "", ""}),
    [](const ::testing::TestParamInfo<CleanCase>& info) { return std::string(info.param.name); });

// One declaration at a time: what it keeps as typed, or nothing.
struct StyleCase {
  const char* name;
  // The text of a whole style attribute, so it may hold several declarations separated by
  // semicolons.
  std::string style;
  // No value means that nothing survived, in which case the HTML rows above show the style
  // attribute left out altogether.
  std::optional<std::string> kept;
};

// Same role as the printer of CleanCase: a failure shows the row's name.
std::ostream& operator<<(std::ostream& os, const StyleCase& c) { return os << c.name; }

class LetterheadStyle : public ::testing::TestWithParam<StyleCase> {};

// Comparing optionals tells a refusal from an empty text: a cleaner returning "" where nullopt is
// expected would fail.
TEST_P(LetterheadStyle, KeepsWhatCannotRunOrFetch) { EXPECT_EQ(qn::utils::clean_style(GetParam().style), GetParam().kept); }

// Two kinds of refusal are told apart. A bad declaration falls alone: "col or: red; width: 2px"
// still gives "width: 2px;". Text whose structure can't be relied on falls whole: a backslash
// escape, a comment, an open quote or an open parenthesis also takes the harmless "color: red" or
// "width: 1px" beside it. \75 is the CSS escape for u, so \75rl( would be read by a browser as
// url(. The "A;B" row needs a splitter that ignores semicolons inside quotes.
INSTANTIATE_TEST_SUITE_P(
    Values, LetterheadStyle,
    ::testing::Values(
        StyleCase{"named_colour", "color: DarkSlateBlue", "color: DarkSlateBlue;"},
        StyleCase{"rgba_colour", "background-color: rgba(10, 20, 30, 0.5)", "background-color: rgba(10, 20, 30, 0.5);"},
        StyleCase{"hsl_colour", "border-color: hsl(210 50% 40%)", "border-color: hsl(210 50% 40%);"},
        StyleCase{"single_quoted_font", "font-family: 'Segoe UI', Arial", "font-family: 'Segoe UI', Arial;"},
        StyleCase{"semicolon_inside_quotes", "font-family: \"A;B\"; color: red", "font-family: \"A;B\"; color: red;"},
        StyleCase{"position_and_layers", "position: absolute; z-index: 2", "position: absolute; z-index: 2;"},
        StyleCase{"calc_and_gradient", "width: calc(100% - 2em); background: linear-gradient(#fff, #eee)",
                  "width: calc(100% - 2em); background: linear-gradient(#fff, #eee);"},
        StyleCase{"important_and_property_case", "TEXT-ALIGN: center !important", "text-align: center !important;"},
        StyleCase{"url", "background-image: url(https://x/p.png)", std::nullopt},
        StyleCase{"url_in_capitals_with_blank", "background: URL ( 'https://x/p.png' )", std::nullopt},
        StyleCase{"url_inside_allowed_function", "background: var(--a, url(x.png))", std::nullopt},
        StyleCase{"image_set_with_a_string", "background-image: image-set(\"x.png\" 1x)", std::nullopt},
        StyleCase{"expression", "width: expression(alert(1))", std::nullopt},
        StyleCase{"javascript_address", "cursor: javascript:alert(1)", std::nullopt},
        StyleCase{"javascript_in_quotes", "font-family: 'javascript:alert(1)'", std::nullopt},
        StyleCase{"escape_hides_a_function", "background: \\75rl(x.png); color: red", std::nullopt},
        StyleCase{"comment_splits_a_function", "background: ur/**/l(x.png); color: red", std::nullopt},
        StyleCase{"open_quote", "font-family: \"Arial; color: red", std::nullopt},
        StyleCase{"open_parenthesis", "color: rgb(1, 2, 3; width: 1px", std::nullopt},
        StyleCase{"bare_parentheses", "width: (1px)", std::nullopt},
        StyleCase{"markup_breakout", "color: red</style><script>", std::nullopt},
        StyleCase{"property_not_a_name", "col or: red; width: 2px", "width: 2px;"},
        StyleCase{"empty_value", "color: ; width:", std::nullopt}),
    [](const ::testing::TestParamInfo<StyleCase>& info) { return std::string(info.param.name); });

// Stricter than the style rules above, which also accept named colours and rgb().
TEST(LetterheadColour, OnlyHashWithThreeOrSixHexDigits) {
  for (const char* good : {"#abc", "#ABCDEF", "#1845ad"}) EXPECT_TRUE(qn::utils::is_valid_colour(good)) << good;
  // "#abcd" is valid CSS with an alpha digit but is refused here. "#fff;x" and "#fff\"" begin with
  // a good colour, so the whole text has to be matched, not a prefix: what follows could otherwise
  // end the declaration or the attribute it is placed in.
  for (const char* bad : {"", "abc", "#ab", "#abcd", "#abcdefg", "red", "#12345g", "#fff;x", "#fff\"", "rgb(1,2,3)"})
    EXPECT_FALSE(qn::utils::is_valid_colour(bad)) << bad;
}

namespace settings = qn::main::practitioner_settings;

// The length is given because the header holds zero bytes: built from the literal alone, the
// string would stop after the 8-byte signature. The 16 bytes are the signature, a 4-byte length
// and IHDR.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
// Ten bytes, again counted by hand because of the zero after \xE0. Changing the literal means
// changing the number.
const std::string kJpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);

// Neither the name nor the bytes are enough alone, and the extension is compared without regard to
// case.
TEST(LogoRules, ExtensionAndContentMustAgree) {
  EXPECT_TRUE(settings::is_acceptable_logo("Mon Logo.PNG", kPng));
  EXPECT_TRUE(settings::is_acceptable_logo("photo.jpeg", kJpeg));
  EXPECT_TRUE(settings::is_acceptable_logo("photo.JPG", kJpeg));
  // Name and content agree here, yet the file is refused: GIF is not among the accepted formats.
  EXPECT_FALSE(settings::is_acceptable_logo("logo.gif", "GIF89a......"));
  EXPECT_FALSE(settings::is_acceptable_logo("logo.png", "<svg onload=alert(1)>"));   // content is not PNG
  EXPECT_FALSE(settings::is_acceptable_logo("logo.png", kJpeg));                     // a JPEG named .png
  // Only the last extension counts. The bytes are a real PNG header, but a file stored under this
  // name would end in .html.
  EXPECT_FALSE(settings::is_acceptable_logo("logo.png.html", kPng));
  EXPECT_FALSE(settings::is_acceptable_logo("logo", kPng));
  // Empty content has no signature to match, so a good name does not help, and the check must cope
  // with fewer bytes than a signature holds.
  EXPECT_FALSE(settings::is_acceptable_logo("logo.png", ""));
}

// The path is the number given first, a fixed folder, the time to the second, then the cleaned
// name.
TEST(LogoRules, StoredPathStartsWithTheLocalTimeAndKeepsASafeName) {
  // Built from local clock fields, so 14:05:07 must come out as 140507 in whatever zone the tests
  // run. Formatting in UTC would shift the hour in most zones.
  const auto now = qn::test::local_instant(2026, 3, 9, 14, 5, 7);
  // The space becomes an underscore, while the capitals of the name and its extension are kept.
  EXPECT_EQ(settings::logo_path(12, now, "Mon Logo.PNG"), "12/cabinet/config/20260309_140507_Mon_Logo.PNG");
  // Accented letters fall back to their base letter instead of being removed: É gives E and é
  // gives e.
  EXPECT_EQ(settings::logo_path(12, now, "Étoile été.jpg"), "12/cabinet/config/20260309_140507_Etoile_ete.jpg");
  // The leading dots and slashes disappear and the inner slash becomes an underscore, so
  // "../../etc/passwd.png" yields etc_passwd.png and the name can't lead out of the config folder.
  EXPECT_EQ(settings::logo_path(12, now, "../../etc/passwd.png"), "12/cabinet/config/20260309_140507_etc_passwd.png");
  // A name the cleaning empties keeps an image name.
  EXPECT_EQ(settings::logo_path(12, now, "日本.png"), "12/cabinet/config/20260309_140507_logo.png");
}

// The ids act as a set: the same ids in another order must give the same number, otherwise equal
// views would miss each other's cached entry.
TEST(DashboardKey, HashIsFixedAndIgnoresOrder) {
  using qn::main::dashboard_service::ids_hash;
  // FNV-1a of "3,7,12": the value must not change between builds or processes.
  EXPECT_EQ(ids_hash({12, 3, 7}), ids_hash({3, 7, 12}));
  // The literal catches a change of algorithm, separator or integer width, which the comparisons
  // between two calls would let through.
  EXPECT_EQ(ids_hash({3, 7, 12}), 15648843588144862326ull);
  EXPECT_NE(ids_hash({3, 7}), ids_hash({3, 7, 12}));
  // Shows why a separator goes into the hashed text: without it, 37 and the pair 3 and 7 would
  // both hash "37".
  EXPECT_NE(ids_hash({37}), ids_hash({3, 7}));
}

// The key has to change with everything that changes the figures shown, or one view would be
// answered with another's numbers.
TEST(DashboardKey, NamesThePracticeMonthAndSharingView) {
  using qn::main::dashboard_service::SharingView;
  using qn::main::dashboard_service::cache_key;
  using qn::main::dashboard_service::ids_hash;
  // A default view adds no suffix, so the key ends at the month.
  EXPECT_EQ(cache_key(4, "2026-03", SharingView{}), "dashboard_stats:4:2026-03");
  // The patients are out of order on purpose, and bilans has no list at all.
  SharingView v{.user_id = 9, .patients = std::vector<std::int64_t>{9, 2}, .bilans = std::nullopt,
                .comptabilite = std::vector<std::int64_t>{9}};
  // Traced: u9 from the user, p followed by the hash of the sorted pair 2 and 9, b0 for the absent
  // list, c followed by the hash of 9 alone.
  EXPECT_EQ(cache_key(4, "2026-03", v), "dashboard_stats:4:2026-03:u9:p" + std::to_string(ids_hash({2, 9})) +
                                            ":b0:c" + std::to_string(ids_hash({9})));
  // Same lists, another user: the user's number alone must separate the keys.
  SharingView other = v;
  other.user_id = 10;
  EXPECT_NE(cache_key(4, "2026-03", v), cache_key(4, "2026-03", other));
}

}  // namespace
