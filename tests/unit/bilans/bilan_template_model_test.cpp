// Assessment templates without a database: value encoding, the tree of nested fields, the field's JSON
// display form, the built-in layouts and the preview HTML of one field.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>

#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/services/form_templates/bilan_template_builtins.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn {
namespace {

using models::BilanFieldValue;
using models::BilanTemplateField;
using models::BilanTemplateTab;
using models::NestedField;
using nlohmann::ordered_json;
using services::BilanTemplateService;
namespace builtins = services::bilan_builtins;

// At most one of `text` and `json` is filled in a row. Both are empty for a null value.
struct ValueCase {
  const char* name;
  ordered_json value;
  std::optional<std::string> text;  // value_text afterwards
  ordered_json json;                // value_json afterwards
};

// No state is shared between rows. The fixture just carries the row to the test.
class FieldValueEncoding : public ::testing::TestWithParam<ValueCase> {};

TEST_P(FieldValueEncoding, StoresScalarsAsTextAndContainersAsJson) {
  const auto& c = GetParam();
  BilanFieldValue v;
  // A previous value of the other kind must be cleared.
  v.set_value(c.json.is_null() ? ordered_json::array({"old"}) : ordered_json("old"));
  // The value stored just before was of the other kind, so a set_value that wrote one column and
  // forgot to clear the other would fail the checks below.
  v.set_value(c.value);
  EXPECT_EQ(v.value_text, c.text);
  EXPECT_EQ(v.value_json, c.json);
  // Reading prefers the JSON column, then the text, then null. Scalars do not regain their type: 3
  // is stored as "3" and comes back as the text "3".
  EXPECT_EQ(v.get_value(), c.json.is_null() ? (c.text ? ordered_json(*c.text) : ordered_json()) : c.json);
}

// Scalars are spelled as Python's str() does: True and False with a capital, 3.0 keeping its
// decimal, 0.00001 as 1e-05. An empty text stays an empty text, distinct from null, and an empty
// list stays a list in the JSON column.
INSTANTIATE_TEST_SUITE_P(
    Values, FieldValueEncoding,
    ::testing::Values(ValueCase{"Integer", 3, "3", nullptr}, ValueCase{"Negative", -12, "-12", nullptr},
                      ValueCase{"True", true, "True", nullptr}, ValueCase{"False", false, "False", nullptr},
                      ValueCase{"WholeFloat", 3.0, "3.0", nullptr}, ValueCase{"Float", 2.5, "2.5", nullptr},
                      ValueCase{"SmallFloat", 0.0001, "0.0001", nullptr},
                      ValueCase{"TinyFloat", 0.00001, "1e-05", nullptr},
                      ValueCase{"HugeFloat", 1e20, "1e+20", nullptr}, ValueCase{"Text", "Bonne", "Bonne", nullptr},
                      ValueCase{"EmptyText", "", "", nullptr}, ValueCase{"Null", nullptr, std::nullopt, nullptr},
                      ValueCase{"List", ordered_json::array({"a", "b"}), std::nullopt, ordered_json::array({"a", "b"})},
                      ValueCase{"EmptyList", ordered_json::array(), std::nullopt, ordered_json::array()},
                      ValueCase{"Object", ordered_json{{"x", 1}}, std::nullopt, ordered_json{{"x", 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldValue, EmptyListReadsAsListAndEmptyRowAsNothing) {
  BilanFieldValue v;
  // Both columns are set directly, a state that set_value does not leave behind. The JSON column
  // wins even though its list is empty.
  v.value_json = ordered_json::array();
  v.value_text = "ignored";
  EXPECT_EQ(v.get_value(), ordered_json::array());
  EXPECT_TRUE(BilanFieldValue{}.get_value().is_null());
  // The row's record_id is published under the key bilan_id, and unset timestamps appear as null
  // instead of being left out.
  const auto dict = BilanFieldValue{.id = 4, .record_id = 5, .field_id = 6, .value_text = "x"}.to_dict();
  EXPECT_EQ(dict.dump(), R"({"id":4,"bilan_id":5,"field_id":6,"value":"x","created_at":null,"updated_at":null})");
}

// A field's parent is not a member but a property holding the parent's technical name. Without
// `parent` the property is not set and the field is a root.
BilanTemplateField tree_field(std::int64_t id, const std::string& name, int order, const std::string& parent = "",
                              bool enabled = true) {
  BilanTemplateField f;
  f.id = id;
  f.technical_name = name;
  f.order = order;
  f.enabled = enabled;
  if (!parent.empty()) f.set_property("parent_technical_name", parent);
  return f;
}

// name(child,child(...)) for comparison.
std::string shape(const std::vector<NestedField>& nodes) {
  // Siblings are joined by commas and children follow in parentheses, so one string shows both the
  // nesting and the order. A root a with children b and d, where b holds c, reads "a(b(c),d)".
  std::string out;
  for (const auto& n : nodes) {
    if (!out.empty()) out += ",";
    out += n.field.technical_name;
    if (!n.children.empty()) out += "(" + shape(n.children) + ")";
  }
  return out;
}

TEST(NestedFields, ChildrenInTabOrderOrphansAsRootsLoopsNowhere) {
  // The fields are listed out of order and cover each way a parent can fail. "hidden" is disabled
  // and "nowhere" does not exist. "self" names itself, f and g name each other, and "under_loop"
  // hangs from f.
  std::vector<BilanTemplateField> fields = {
      tree_field(1, "late_child", 9, "a"),   tree_field(2, "b", 2, "a"),          tree_field(3, "a", 1),
      tree_field(4, "c", 3, "b"),            tree_field(5, "hidden", 4, "", false), tree_field(6, "orphan", 5, "hidden"),
      tree_field(7, "self", 6, "self"),      tree_field(8, "f", 7, "g"),          tree_field(9, "g", 8, "f"),
      tree_field(10, "under_loop", 10, "f"), tree_field(11, "lost", 11, "nowhere")};
  // late_child has order 9 and so follows b, order 2, though it is listed first. orphan and lost
  // move up to the roots because their parents are not in the tree. The fields of a loop, and what
  // hangs from them, cannot be reached from any root and are dropped.
  EXPECT_EQ(shape(BilanTemplateTab::nest(fields)), "a(b(c),late_child),orphan,lost");
}

TEST(NestedFields, FieldJsonShowsDisabledFieldsThatTheTreeLeavesOut) {
  BilanTemplateTab tab{.id = 2, .template_id = 1, .name = "Onglet", .technical_name = "onglet"};
  // b comes first in the list but has order 1 against a's 0, so to_dict has to sort by order.
  std::vector<BilanTemplateField> fields = {tree_field(5, "b", 1, "", false), tree_field(4, "a", 0)};
  const auto dict = tab.to_dict(fields);
  // The size is asserted first because the lines below index into the list.
  ASSERT_EQ(dict["fields"].size(), 2u);
  EXPECT_EQ(dict["fields"][0]["technical_name"], "a");
  EXPECT_EQ(dict["fields"][1]["enabled"], false);
  // The same fields give two views: the JSON keeps the disabled b, marked as such, while the tree
  // shows a alone.
  EXPECT_EQ(shape(BilanTemplateTab::nest(fields)), "a");
  std::vector<std::string> keys;
  for (const auto& [k, v] : dict.items()) keys.push_back(k);
  // The order of the keys is checked as well, since ordered_json keeps them as they were inserted.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "template_id", "name", "technical_name", "order", "is_system",
                                            "enabled", "fields"}));
}

TEST(FieldJson, PictogramLabelBecomesIconWhileTheStoredLabelStays) {
  // The label starts with a chart pictogram, which to_dict takes off and turns into an icon class.
  BilanTemplateField f{.id = 9, .tab_id = 2, .field_type = "section", .label = "\U0001F4CA Résultats",
                       .technical_name = "section_r"};
  f.properties = {{"style", "h3"}};
  const auto dict = f.to_dict();
  // The icon appears twice, at the top level and inside properties, next to the style that was
  // already there. Comparing the dumped text fixes the order of the keys too.
  EXPECT_EQ(dict.dump(),
            R"({"id":9,"tab_id":2,"field_type":"section","label":"Résultats","icon":"fa-solid fa-chart-column",)"
            R"("technical_name":"section_r","properties":{"style":"h3","icon":"fa-solid fa-chart-column"},)"
            R"("order":0,"width":"full","enabled":true,"is_system":false})");
  // to_dict works on copies. If it changed the field itself, saving it afterwards would lose the
  // pictogram from the stored label.
  EXPECT_EQ(f.label, "\U0001F4CA Résultats");
  EXPECT_EQ(f.properties, (ordered_json{{"style", "h3"}}));
}

TEST(FieldJson, UnsafeStoredIconIsReplacedOnlyInsideProperties) {
  BilanTemplateField f{.label = "Champ", .technical_name = "c"};
  // The quote would close a class attribute and let the rest in as an event handler.
  f.properties = {{"icon", "fas fa-eye\" onclick=\"x"}};
  const auto dict = f.to_dict();
  // The top-level icon is the stored text as it stands, so code that places it in markup has to
  // escape it. The copy under properties is replaced by a default icon.
  EXPECT_EQ(dict["icon"], "fas fa-eye\" onclick=\"x");
  EXPECT_EQ(dict["properties"]["icon"], "fas fa-clipboard");
  // A field with no properties still shows an object, so readers of the JSON need not test for
  // null.
  EXPECT_EQ(BilanTemplateField{}.to_dict()["properties"], ordered_json::object());
  // A missing property gives back the caller's fallback.
  EXPECT_EQ(f.get_property("missing", 7), 7);
}

// The built-in layouts as transcribed: what the template service copies into every new template.
TEST(BuiltinLayouts, ThreeTypesWithTheirTabsAndFields) {
  // A tally for one assessment type: its tabs, its fields and how many fields there are of each
  // kind.
  struct Shape {
    std::size_t tabs = 0, fields = 0;
    std::map<std::string, int> kinds;
  };
  std::map<std::string, Shape> shapes;
  std::map<std::string, int> widths;
  int placeholders = 0, section_icons = 0;
  for (const auto& type : builtins::system_fields_mapping()) {
    auto& sh = shapes[std::string(type.technical_name)];
    sh.tabs = type.tabs.size();
    for (const auto& tab : type.tabs) {
      // Tab names can be had in two ways, from the layout itself and by lookup. Both must agree.
      EXPECT_EQ(builtins::tab_name(type.technical_name, tab.technical_name), tab.display_name);
      // The set starts afresh for each tab: a technical name may return in another tab, as
      // mobilite does, but not within the same one.
      std::set<std::string_view> names;
      int expected_order = 0;
      for (const auto& f : tab.fields) {
        // Adds the tab and field to any failure message inside the loop, which otherwise would not
        // say which field was at fault.
        SCOPED_TRACE(std::string(tab.technical_name) + "." + std::string(f.technical_name));
        // Order numbers start at 0 in each tab and leave no gaps.
        EXPECT_EQ(f.order, expected_order++);
        EXPECT_TRUE(f.is_system);
        EXPECT_TRUE(names.insert(f.technical_name).second) << "technical name twice in one tab";
        // Properties are kept as JSON text. parse() throws on malformed text, so a broken entry
        // fails the test here.
        const auto props = ordered_json::parse(f.properties);
        // The lookups below need an object, so the test stops here if it has something else.
        ASSERT_TRUE(props.is_object());
        ++sh.fields;
        ++sh.kinds[std::string(f.field_type)];
        ++widths[std::string(f.width)];
        if (props.contains("placeholder")) ++placeholders;
        if (f.field_type == "section") {
          // The prefix keeps section names apart from those of fields that hold a value.
          EXPECT_TRUE(f.technical_name.starts_with("section_"));
          EXPECT_EQ(props["style"], "h2");
          if (props.contains("icon")) ++section_icons;
        }
        if (f.field_type == "textarea") {
          // rows has to be a JSON number here, unlike min and max of number fields, which are
          // texts.
          EXPECT_TRUE(props["rows"].is_number_integer());
        }
        if (f.field_type == "image") {
          EXPECT_EQ(props, (ordered_json{{"accept", "image/*,.pdf"}}));
        }
        if (f.field_type == "select") {
          EXPECT_FALSE(props["options"].empty());
        }
      }
    }
  }
  using K = std::map<std::string, int>;
  // The counts have to agree with each other when a field is added: the kinds of orthoptique sum
  // to its 140 fields, and 140 + 27 + 24 = 191 is also the sum of the widths below, 74 + 78 + 39.
  EXPECT_EQ(shapes["orthoptique"].tabs, 9u);
  EXPECT_EQ(shapes["orthoptique"].fields, 140u);
  EXPECT_EQ(shapes["orthoptique"].kinds, (K{{"text", 55}, {"textarea", 31}, {"section", 23}, {"select", 13},
                                            {"checkbox", 9}, {"number", 4}, {"image", 5}}));
  EXPECT_EQ(shapes["neurovisuel"].tabs, 5u);
  EXPECT_EQ(shapes["neurovisuel"].fields, 27u);
  EXPECT_EQ(shapes["neurovisuel"].kinds, (K{{"text", 10}, {"textarea", 9}, {"section", 5}, {"number", 3}}));
  EXPECT_EQ(shapes["basse_vision"].tabs, 5u);
  EXPECT_EQ(shapes["basse_vision"].fields, 24u);
  EXPECT_EQ(shapes["basse_vision"].kinds,
            (K{{"text", 9}, {"textarea", 7}, {"section", 5}, {"select", 2}, {"number", 1}}));
  // Checked after the lookups on purpose: indexing the map with an unknown type would add an empty
  // entry and make this four.
  EXPECT_EQ(shapes.size(), 3u);
  EXPECT_EQ(widths, (K{{"full", 74}, {"left", 78}, {"right", 39}}));
  EXPECT_EQ(placeholders, 26);
  // The three types have 23 + 5 + 5 = 33 sections, so nine of them carry no icon.
  EXPECT_EQ(section_icons, 24);
  // A type without a built-in layout gives no tabs and no tab name, not an error.
  EXPECT_TRUE(builtins::system_tabs("standard").empty());
  EXPECT_FALSE(builtins::tab_name("standard", "contenu"));
}

TEST(BuiltinLayouts, NamedFieldsAsTheFormShowsThem) {
  // Returns a pointer into the built-in tables, or null when nothing matches. It stays valid after
  // the loops because it points at the tables' own entries, which relies on system_tabs() not
  // returning a copy.
  auto find = [](std::string_view type, std::string_view tab, std::string_view name) -> const builtins::BuiltinField* {
    for (const auto& t : builtins::system_tabs(type))
      if (t.technical_name == tab)
        for (const auto& f : t.fields)
          if (f.technical_name == name) return &f;
    return nullptr;
  };
  const auto* statut = find("orthoptique", "conclusion", "statut");
  ASSERT_TRUE(statut);
  // The options are the labels as shown, accents included, and their order counts.
  EXPECT_EQ(ordered_json::parse(statut->properties)["options"], (ordered_json{"Brouillon", "Validé", "Archivé"}));
  const auto* screen = find("orthoptique", "anamnese", "temps_ecran_heures");
  ASSERT_TRUE(screen);
  // The bounds are texts, not numbers, so comparing them with 0 and 24 would fail.
  EXPECT_EQ(ordered_json::parse(screen->properties), (ordered_json{{"min", "0"}, {"max", "24"}}));
  // One column, two inputs in two tabs, each with its own label and width.
  ASSERT_TRUE(find("orthoptique", "tests_visuels", "mobilite") && find("orthoptique", "motricite", "mobilite"));
  // The same technical name is looked up in two tabs, so a search by name alone would not tell
  // which input is meant.
  EXPECT_EQ(find("orthoptique", "motricite", "test_convergence_ppc_rdc")->label, "PPC / RDC");
  EXPECT_EQ(find("orthoptique", "tests_visuels", "test_convergence_ppc_rdc")->width, "left");
  // A vector of pairs is compared, so the order of the tabs is checked along with their names.
  EXPECT_EQ(builtins::tab_names("basse_vision"),
            (std::vector<std::pair<std::string_view, std::string_view>>{{"anamnese", "Anamnèse"},
                                                                         {"evaluation", "Évaluation"},
                                                                         {"strategies", "Stratégies"},
                                                                         {"aides", "Aides"},
                                                                         {"conclusion", "Conclusion"}}));
  std::set<std::string_view> without(builtins::fields_without_column().begin(), builtins::fields_without_column().end());
  // Counted as a set, so a name listed twice would bring the number below thirteen.
  EXPECT_EQ(without.size(), 13u);
  for (auto name : without) {
    // Each of these fields must sit in one of two tabs of the orthoptique layout. One moved to
    // another tab would fail here.
    const bool in_orthoptique = find("orthoptique", "anamnese", name) || find("orthoptique", "acuite", name);
    EXPECT_TRUE(in_orthoptique) << name;
  }
}

// A built-in field stands for the assessment record's column of its name, but for the sections and the
// thirteen whose values live only in field value rows.
TEST(BuiltinLayouts, FieldsNameTheRecordsColumnsButThirteen) {
  // The table description comes from the model's mapping, so no database is needed. column() gives
  // null for a name it does not have.
  const auto table = models::Bilan::fields().table();
  const auto without = builtins::fields_without_column();
  std::set<std::string_view> columnless;
  for (const auto& type : builtins::system_fields_mapping())
    for (const auto& tab : type.tabs)
      for (const auto& f : tab.fields) {
        const bool listed = std::find(without.begin(), without.end(), f.technical_name) != without.end();
        const bool column = table.column(f.technical_name) != nullptr;
        // Sections are headings without a value, so none may share its name with a column.
        if (f.field_type == "section") {
          EXPECT_FALSE(column) << f.technical_name;
        } else {
          // Exactly one of the two must hold. A field that is neither a column nor listed would
          // have no place for its value, and one that is both would be listed wrongly.
          EXPECT_NE(column, listed) << type.technical_name << "." << f.technical_name;
        }
        if (listed) columnless.insert(f.technical_name);
      }
  // The set collects listed names as the layouts use them. A name left in the list after its field
  // was removed would not be counted, and the total would fall short.
  EXPECT_EQ(columnless.size(), 13u);
}

// Preview HTML: hostile texts in every place a field puts them.
struct RenderCase {
  // `present` and `absent` are matched as plain substrings of the rendered HTML, so they must be
  // spelled exactly as rendered, quotes and spaces included.
  const char* name;
  const char* kind;
  ordered_json properties;
  ordered_json value;
  std::vector<std::string> present;  // snippets that must appear
  std::vector<std::string> absent;   // snippets that must not
  // False for a kind that cannot be rendered, where a message takes the place of the label.
  bool shows_label = true;
};
// These print the row's name when a test fails, in place of its whole content. They sit in the
// same namespace as the two types so that GoogleTest finds them.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

// Rows are independent: each builds its own field, and nothing is kept in the fixture.
class FieldPreview : public ::testing::TestWithParam<RenderCase> {};

TEST_P(FieldPreview, EscapesEveryTextWhereItIsPlaced) {
  const auto& c = GetParam();
  // Each row gets the same script element as its label. The id 12 shows up in the markup as
  // "champ_12" for the name and "field_12" for the element's id.
  BilanTemplateField f{.id = 12, .field_type = c.kind, .label = "<script>alert(\"l\")</script>", .technical_name = "x"};
  f.properties = c.properties;
  const std::string html = BilanTemplateService::render_field_html(f, c.value, "champ");
  for (const auto& p : c.present) EXPECT_NE(html.find(p), std::string::npos) << p << "\n" << html;
  for (const auto& a : c.absent) EXPECT_EQ(html.find(a), std::string::npos) << a << "\n" << html;
  // Holds for all rows whatever they list as absent, since the label alone would break it if it
  // were placed unescaped.
  EXPECT_EQ(html.find("<script"), std::string::npos) << html;
  if (c.shows_label) {
    // The label has to appear in its escaped form, so a renderer that simply dropped it would not
    // pass.
    EXPECT_NE(html.find("&lt;script&gt;alert(&#34;l&#34;)&lt;/script&gt;"), std::string::npos) << html;
  }
}

// The quote ends the value attribute and the bracket ends the tag, after which an unescaped img
// element would be live.
const ordered_json kHostileValue = "\"><img src=x onerror=alert(1)>";
// Quotes and angle brackets are replaced, while spaces, equals signs and parentheses stay: with
// the quote escaped they cannot leave the attribute.
const char* const kEscapedValue = "&#34;&gt;&lt;img src=x onerror=alert(1)&gt;";

// A section level outside the accepted ones falls back to h2: "h4" is kept, "h7" and "script" are
// not. A text value of 0 renders as empty, while 3.0 in a number field is written "3.0". Select
// options are compared unescaped, so the stored "q" with its quotes still finds its option. A
// checkbox is ticked by "oui" but not by false or an empty list. Null properties count as none,
// which gives a textarea three rows.
INSTANTIATE_TEST_SUITE_P(
    Kinds, FieldPreview,
    ::testing::Values(
        RenderCase{"SectionDefaultLevel", "section", ordered_json{{"style", "script"}}, nullptr, {"<h2 ", "</h2>"}, {"<script"}},
        RenderCase{"SectionLevel", "section", ordered_json{{"style", "h4"}}, nullptr, {"<h4 ", "</h4>"}, {"<h2"}},
        RenderCase{"SectionLevelOutOfRange", "section", ordered_json{{"style", "h7"}}, nullptr, {"<h2 "}, {"<h7"}},
        RenderCase{"SectionIcon", "section", ordered_json{{"icon", "fa-solid fa-eye\"><b>"}}, nullptr,
                   {"<i class=\"fas fa-clipboard\""}, {"<b>"}},
        RenderCase{"Text", "text", ordered_json{{"placeholder", "\" autofocus onfocus=\"x"}, {"required", true}},
                   kHostileValue,
                   {std::string("value=\"") + kEscapedValue + "\"", "placeholder=\"&#34; autofocus onfocus=&#34;x\"",
                    "name=\"champ_12\"", "id=\"field_12\"", " required>", "for=\"field_12\""},
                   {"<img"}},
        RenderCase{"TextEmptyValues", "text", nullptr, 0, {"value=\"\"", "placeholder=\"\""}, {"required"}},
        RenderCase{"Textarea", "textarea", ordered_json{{"rows", "2\"><b>x"}}, "</textarea><b>",
                   {"rows=\"2&#34;&gt;&lt;b&gt;x\"", ">&lt;/textarea&gt;&lt;b&gt;</textarea>"}, {"<b>"}},
        RenderCase{"TextareaDefaultRows", "textarea", nullptr, nullptr, {"rows=\"3\""}, {}},
        RenderCase{"Number", "number", ordered_json{{"min", "0\"><b>"}, {"max", 24}}, 3.0,
                   {"type=\"number\"", "value=\"3.0\"", "min=\"0&#34;&gt;&lt;b&gt;\"", "max=\"24\""}, {"<b>"}},
        RenderCase{"Select", "select",
                   ordered_json{{"options", {"A", "</option><script>x</script>", "\"q\""}}}, "\"q\"",
                   {"<option value=\"\">Sélectionner...</option>",
                    "<option value=\"&lt;/option&gt;&lt;script&gt;x&lt;/script&gt;\">",
                    "<option value=\"&#34;q&#34;\" selected>&#34;q&#34;</option>", "<option value=\"A\">A</option>"},
                   {}},
        RenderCase{"CheckboxChecked", "checkbox", nullptr, "oui", {"type=\"checkbox\"", "value=\"1\"", " checked"}, {}},
        RenderCase{"CheckboxEmptyList", "checkbox", nullptr, ordered_json::array(), {"type=\"checkbox\""}, {"checked"}},
        RenderCase{"CheckboxFalse", "checkbox", nullptr, false, {"name=\"champ_12\""}, {"checked"}},
        RenderCase{"ToggleChecked", "toggle", nullptr, true, {"class=\"sr-only\" checked", "toggle-slider"}, {}},
        RenderCase{"Unsupported", "<b>radio</b>", nullptr, nullptr,
                   {"Type de champ non supporté: &lt;b&gt;radio&lt;/b&gt;"}, {"<b>", "alert"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FieldPreviewName, PrefixIsEscapedAndDefaultsToField) {
  BilanTemplateField f{.id = 3, .field_type = "text", .label = "A", .technical_name = "a"};
  // With no prefix given, the input's name is "field_" and the id.
  EXPECT_NE(BilanTemplateService::render_field_html(f).find("name=\"field_3\""), std::string::npos);
  // The prefix goes into the name attribute, so a quote in it has to be escaped like any other
  // text.
  EXPECT_NE(BilanTemplateService::render_field_html(f, nullptr, "a\"b").find("name=\"a&#34;b_3\""), std::string::npos);
}

}  // namespace
}  // namespace qn
