#include <gtest/gtest.h>

#include <set>

#include "app/constants/heroicons.hpp"
#include "app/constants/legacy_icons.hpp"
#include "app/utils/display_filters.hpp"
#include "framework/template/environment.hpp"

namespace qn::utils {
namespace {

const BilanChoices kAccouchement{{Json("voie_basse"), "Voie basse naturelle"}, {Json("cesarienne"), "Césarienne"}};
const BilanChoices kNumeric{{Json(1), "Un"}, {Json(2), "Deux"}};

const BilanFieldChoices kChoices = [](std::string_view field) -> const BilanChoices* {
  if (field == "accouchement") return &kAccouchement;
  if (field == "niveau") return &kNumeric;
  if (field == "sans_choix") return nullptr;
  return nullptr;
};

struct FilterCase {
  const char* label;
  const char* source;
  Json context;
  const char* expected;
};

class DisplayFilters : public testing::TestWithParam<FilterCase> {};

TEST_P(DisplayFilters, RenderInAPage) {
  const FilterCase& c = GetParam();
  tmpl::Environment env([&c](const std::string&) { return std::optional<std::string>(c.source); });
  register_filters(env, kChoices);
  EXPECT_EQ(env.render("t.html", c.context), c.expected) << c.source;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, DisplayFilters,
    testing::Values(
        // format_bilan_field
        FilterCase{"bilan_code_with_label", "{{ v|format_bilan_field('accouchement') }}", {{"v", "cesarienne"}}, "Césarienne"},
        FilterCase{"bilan_codes_without_labels", "{{ v|format_bilan_field('niveau') }}", {{"v", "voie_basse,cesarienne"}}, "Voie basse, Cesarienne"},
        FilterCase{"bilan_without_field_keeps_text_whole", "{{ v|format_bilan_field('autre') }}", {{"v", "voie_basse,cesarienne"}}, "Voie basse,cesarienne"},
        FilterCase{"bilan_list_mixes_labels_and_fallbacks", "{{ v|format_bilan_field('accouchement') }}", {{"v", "cesarienne,forceps_bas"}}, "Césarienne, Forceps bas"},
        FilterCase{"bilan_list_parts_not_trimmed", "[{{ v|format_bilan_field('accouchement') }}]", {{"v", "cesarienne, voie_basse"}}, "[Césarienne,  voie basse]"},
        FilterCase{"bilan_zero_false_empty_null", "[{{ a|format_bilan_field('niveau') }}{{ b|format_bilan_field('x') }}{{ c|format_bilan_field('x') }}{{ d|format_bilan_field('x') }}]", {{"a", 0}, {"b", false}, {"c", ""}, {"d", nullptr}}, "[]"},
        FilterCase{"bilan_number_label_and_plain", "{{ a|format_bilan_field('niveau') }} {{ b|format_bilan_field('niveau') }} {{ c|format_bilan_field('x') }}", {{"a", 2}, {"b", 3}, {"c", 4.5}}, "Deux 3 4.5"},
        FilterCase{"bilan_text_is_escaped_by_the_page", "{{ v|format_bilan_field('x') }}", {{"v", "<B>_x"}}, "&lt;b&gt; x"},
        FilterCase{"bilan_list_with_invalid_utf8", "{{ v|format_bilan_field('x') }}", {{"v", Json::array({"a", "\xCA"})}}, "[&#34;a&#34;,&#34;\xEF\xBF\xBD&#34;]"},
        FilterCase{"bilan_sentence_case_lowers_the_rest", "{{ v|format_bilan_field('x') }}", {{"v", "ÉCOLE_PRIMAIRE"}}, "École primaire"},
        // nl2br
        FilterCase{"nl2br_escapes_then_breaks", "{{ v|nl2br }}", {{"v", "a < b\nc"}}, "a &lt; b<br>\nc"},
        FilterCase{"nl2br_backslash_n", "{{ v|nl2br }}", {{"v", "a\\nb"}}, "a<br>\nb"},
        FilterCase{"nl2br_safe_not_escaped_again", "{{ v|safe|nl2br }}", {{"v", "<b>a</b>\nb"}}, "<b>a</b><br>\nb"},
        FilterCase{"nl2br_non_text_unchanged", "{{ v|nl2br }}", {{"v", 12}}, "12"},
        // markdown
        FilterCase{"markdown_script_shown_as_text", "{{ v|markdown }}", {{"v", "Bonjour <script>alert(1)</script>"}}, "<p>Bonjour &lt;script&gt;alert(1)&lt;/script&gt;</p>\n"},
        FilterCase{"markdown_html_block_as_text", "{{ v|markdown }}", {{"v", "<div onclick=\"x()\">a</div>\n\ntexte"}}, "<p>&lt;div onclick=&quot;x()&quot;&gt;a&lt;/div&gt;</p>\n<p>texte</p>\n"},
        FilterCase{"markdown_line_break", "{{ v|markdown }}", {{"v", "ligne 1\nligne 2"}}, "<p>ligne 1<br />\nligne 2</p>\n"},
        FilterCase{"markdown_emphasis_and_fenced_code", "{{ v|markdown }}", {{"v", "**gras**\n\n```\n<x>\n```"}}, "<p><strong>gras</strong></p>\n<pre><code>&lt;x&gt;\n</code></pre>\n"},
        FilterCase{"markdown_table", "{{ v|markdown }}", {{"v", "| a | b |\n|---|---|\n| 1 | 2 |"}}, "<table>\n<thead>\n<tr>\n<th>a</th>\n<th>b</th>\n</tr>\n</thead>\n<tbody>\n<tr>\n<td>1</td>\n<td>2</td>\n</tr>\n</tbody>\n</table>\n"},
        FilterCase{"markdown_links_by_scheme", "{{ v|markdown }}", {{"v", "[a](https://x.fr) [b](/local) [c](mailto:a@b.fr) [d](javascript:alert(1)) [e](ftp://x) [f](JaVaScRiPt:x)"}},
         "<p><a href=\"https://x.fr\">a</a> <a href=\"/local\">b</a> <a href=\"mailto:a@b.fr\">c</a> <a href=\"\">d</a> <a href=\"\">e</a> <a href=\"\">f</a></p>\n"},
        FilterCase{"markdown_image_with_data_url", "{{ v|markdown }}", {{"v", "![x](data:image/png;base64,AAA)"}}, "<p><img src=\"\" alt=\"x\" /></p>\n"},
        FilterCase{"markdown_invalid_utf8", "{{ v|markdown }}", {{"v", "a\xCA\xE2\x82 b"}}, "<p>a\xEF\xBF\xBD\xEF\xBF\xBD b</p>\n"},
        FilterCase{"markdown_empty", "[{{ v|markdown }}{{ missing|markdown }}]", {{"v", ""}}, "[]"},
        // date_francaise
        FilterCase{"date_with_time", "{{ v|date_francaise }}", {{"v", "2025-03-03T10:00:00"}}, "lundi 3 mars 2025"},
        FilterCase{"date_with_space_time", "{{ v|date_francaise }}", {{"v", "2024-08-18 23:59"}}, "dimanche 18 août 2024"},
        FilterCase{"date_december_leap", "{{ v|date_francaise }}", {{"v", "2024-02-29T08:30:00.123456"}}, "jeudi 29 février 2024"},
        FilterCase{"plain_date_unchanged", "{{ v|date_francaise }}", {{"v", "2025-03-03"}}, "2025-03-03"},
        FilterCase{"impossible_date_unchanged", "{{ v|date_francaise }}", {{"v", "2025-02-30T10:00"}}, "2025-02-30T10:00"},
        FilterCase{"date_of_mapping_with_invalid_utf8", "{{ v|date_francaise }}", {{"v", {{"k", "\xCA"}}}}, "{&#34;k&#34;:&#34;\xEF\xBF\xBD&#34;}"},
        FilterCase{"date_absent", "[{{ v|date_francaise }}{{ missing|date_francaise }}]", {{"v", nullptr}}, "[]"},
        // date_fr, date_longue, montant, taille: what a French reader expects
        FilterCase{"date_fr_of_day_and_date_time", "{{ a|date_fr }} {{ b|date_fr }} {{ c|date_fr }}", {{"a", "2026-12-15"}, {"b", "2026-12-15T23:10:00"}, {"c", "2024-02-29 08:30"}}, "15/12/2026 15/12/2026 29/02/2024"},
        FilterCase{"date_fr_leaves_other_texts", "[{{ a|date_fr }}|{{ b|date_fr }}|{{ c|date_fr }}|{{ d|date_fr }}]", {{"a", "2025-02-30"}, {"b", "15/12/2026"}, {"c", "2026-12-15X"}, {"d", nullptr}}, "[2025-02-30|15/12/2026|2026-12-15X|]"},
        FilterCase{"date_longue_of_day", "{{ a|date_longue }} / {{ b|date_longue }}", {{"a", "2026-12-15"}, {"b", "2025-03-03T10:00:00"}}, "mardi 15 décembre 2026 / lundi 3 mars 2025"},
        FilterCase{"montant_of_numbers_and_texts", "{{ a|montant }} {{ b|montant }} {{ c|montant }} {{ d|montant }} {{ e|montant }}", {{"a", 60}, {"b", 20.8}, {"c", "39.5"}, {"d", -5.1}, {"e", 0}}, "60,00 € 20,80 € 39,50 € -5,10 € 0,00 €"},
        FilterCase{"montant_of_other_values", "[{{ a|montant }}|{{ b|montant }}]", {{"a", "gratuit"}, {"b", nullptr}}, "[gratuit|]"},
        FilterCase{"pourcentage_trims_or_keeps_places", "{{ a|pourcentage }} {{ b|pourcentage }} {{ c|pourcentage }} {{ d|pourcentage(1) }} {{ e|pourcentage(1) }} {{ f|pourcentage }}", {{"a", "20.00"}, {"b", 5.5}, {"c", "66.67"}, {"d", 100}, {"e", "66.666"}, {"f", 0}}, "20 % 5,5 % 66,67 % 100,0 % 66,7 % 0 %"},
        FilterCase{"pourcentage_of_other_values", "[{{ a|pourcentage }}|{{ b|pourcentage }}]", {{"a", "n/a"}, {"b", nullptr}}, "[n/a|]"},
        FilterCase{"taille_by_unit", "{{ a|taille }} {{ b|taille }} {{ c|taille }} {{ d|taille }} {{ e|taille }} {{ f|taille }}", {{"a", 0}, {"b", 500}, {"c", 21700}, {"d", 1048576}, {"e", 1048575}, {"f", 5368709120LL}}, "0 Ko 500,0 o 21,2 Ko 1,0 Mo 1,0 Mo 5,0 Go"},
        // get_heroicon_path
        FilterCase{"heroicon_known", "{{ 'plus'|get_heroicon_path }}", Json::object(), "M12 4.5v15m7.5-7.5h-15"},
        FilterCase{"heroicon_unknown_is_link", "{{ 'licorne'|get_heroicon_path == 'link'|get_heroicon_path }}", Json::object(), "True"},
        // icon_class
        FilterCase{"icon_class_of_warning_label", "{{ v|icon_class }}", {{"v", "\u26A0\uFE0F Attention"}}, "fa-solid fa-triangle-exclamation"},
        FilterCase{"icon_class_rejects_other_prefix", "{{ 'fa fa-user'|icon_class }}", Json::object(), "fas fa-clipboard"},
        FilterCase{"icon_class_empty", "{{ ''|icon_class }}|{{ missing|icon_class }}", Json::object(), "fas fa-clipboard|fas fa-clipboard"},
        FilterCase{"icon_class_keeps_valid_classes", "{{ 'far fa-bell'|icon_class }} {{ 'fa-regular fa-user-2'|icon_class }}", Json::object(), "far fa-bell fa-regular fa-user-2"},
        FilterCase{"icon_class_rejects_injection", "{{ v|icon_class }}", {{"v", "fas fa-x\" onclick=\"y"}}, "fas fa-clipboard"},
        // ui_label
        FilterCase{"ui_label_with_symbol", "{{ v|ui_label }}", {{"v", "\U0001F4C5 Date"}}, "<i class=\"fa-solid fa-calendar-days\" aria-hidden=\"true\"></i> Date"},
        FilterCase{"ui_label_plain", "{{ 'Date'|ui_label }}", Json::object(), "Date"},
        FilterCase{"ui_label_with_fallback_icon", "{{ v|ui_label('fas fa-user') }}", {{"v", "Patient <b>"}}, "<i class=\"fas fa-user\" aria-hidden=\"true\"></i> Patient &lt;b&gt;"},
        FilterCase{"ui_label_composed_symbol_wins", "{{ v|ui_label }}", {{"v", "\U0001F468\u200D\u2695\uFE0F M\u00e9decin"}}, "<i class=\"fa-solid fa-user-doctor\" aria-hidden=\"true\"></i> Médecin"},
        FilterCase{"ui_label_bad_fallback_is_default", "{{ 'Note'|ui_label('evil\"') }}", Json::object(), "<i class=\"fas fa-clipboard\" aria-hidden=\"true\"></i> Note"}),
    [](const testing::TestParamInfo<FilterCase>& info) { return std::string(info.param.label); });

TEST(IconHelpers, LabelIconPlainLabelAndProperties) {
  EXPECT_EQ(label_icon("Rapport \U0001F4CA"), "fa-solid fa-chart-column");
  EXPECT_EQ(label_icon("Sans icône", "fb"), "fb");
  // The first symbol in the text wins, wherever it stands.
  EXPECT_EQ(label_icon("x \u2699\uFE0F \u2B50"), "fa-solid fa-gear");
  EXPECT_EQ(plain_ui_label("  \u2705\uFE0F Valid\u00e9 \u2B50  "), "Validé");
  EXPECT_EQ(plain_ui_label("\U0001F468\u200D\U0001F4BC Gestion"), "Gestion");

  const Json stored = {{"icon", "fa fa-old"}, {"color", "red"}};
  const Json props = label_properties("\U0001F4CB Bilan", stored);
  EXPECT_EQ(props["icon"], "fa-solid fa-clipboard");
  EXPECT_EQ(props["color"], "red");
  EXPECT_EQ(stored["icon"], "fa fa-old");
  EXPECT_EQ(label_properties("Bilan", stored)["icon"], "fas fa-clipboard");
  EXPECT_EQ(label_properties("Bilan", nullptr), Json::object());
}

TEST(IconTables, HoldTheFullSetsWithoutDuplicates) {
  std::set<std::string_view> names, symbols;
  for (const auto& [name, path] : constants::HEROICONS_PATHS) {
    EXPECT_TRUE(names.insert(name).second) << name;
    EXPECT_TRUE(path.starts_with("M") || path.starts_with("m")) << name;
  }
  EXPECT_EQ(constants::HEROICONS_PATHS.front().first, "link");
  EXPECT_EQ(constants::HEROICONS_PATHS.back().first, "sparkles");
  for (const auto& e : constants::LEGACY_ICONS) EXPECT_TRUE(symbols.insert(e.symbol).second) << e.icon;
}

}  // namespace
}  // namespace qn::utils
