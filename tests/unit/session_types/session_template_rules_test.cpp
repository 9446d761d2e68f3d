// The session template rules that need no database: the built-in fields, the tree of nested fields, the
// value encoding, a field's display object and the HTML of one field, with hostile texts.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/session_template.hpp"
#include "app/services/form_templates/session_template_service.hpp"

namespace qn {
namespace {

using models::SessionFieldValue;
using models::SessionTemplateField;
using models::SessionTemplateTab;
using services::SessionTemplateService;
using Json = nlohmann::ordered_json;

// Builds a field in memory. The identifier is derived from the order (order 3 gives id 4), so
// fields with distinct orders also have distinct identifiers. Without properties the field holds a
// JSON null, not an empty object.
SessionTemplateField session_field(const std::string& technical_name, const std::string& kind = "text",
                                   Json properties = nullptr, int order = 0, bool enabled = true) {
  SessionTemplateField f;
  f.id = order + 1;
  f.technical_name = technical_name;
  f.field_type = kind;
  f.label = "Libellé " + technical_name;
  f.properties = std::move(properties);
  f.order = order;
  f.enabled = enabled;
  return f;
}

TEST(SessionTemplateRules, BuiltInFieldsOfEverySessionType) {
  const Json& mapping = SessionTemplateService::SYSTEM_FIELDS_MAPPING();
  // Checking the size first makes a newly added session type fail here, so that its fields get
  // their own expectations.
  ASSERT_EQ(mapping.size(), 1u);
  const Json& tabs = mapping.at("reeducation");
  std::vector<std::string> tab_names;
  // The mapping is an ordered_json, which iterates in insertion order. With the default json type
  // the keys would come out sorted, and this comparison could not tell the order of the tabs.
  for (const auto& [name, fields] : tabs.items()) tab_names.push_back(name);
  EXPECT_EQ(tab_names, (std::vector<std::string>{"principal", "suivi"}));
  EXPECT_EQ(SessionTemplateService::system_tab_name("principal"), "Séance");
  EXPECT_EQ(SessionTemplateService::system_tab_name("suivi"), "Suivi & Objectifs");

  std::vector<std::string> principal, suivi;
  for (const auto& f : tabs.at("principal")) principal.push_back(f.at("technical_name"));
  for (const auto& f : tabs.at("suivi")) suivi.push_back(f.at("technical_name"));
  EXPECT_EQ(principal, (std::vector<std::string>{"section_seance", "type_activite", "duree_seance", "section_exercices",
                                                 "exercice_1", "score_1", "exercice_2", "score_2",
                                                 "section_observations", "observations", "adaptations"}));
  EXPECT_EQ(suivi, (std::vector<std::string>{"section_suivi", "fatigue_patient", "motivation", "prochain_objectif",
                                             "exercices_maison"}));
  for (const auto& tab : {tabs.at("principal"), tabs.at("suivi")})
    for (std::size_t i = 0; i < tab.size(); ++i) {
      // The stored order has to equal the position in the array. The lookups by index further down
      // rely on the name lists checked above: in "principal", 1 is type_activite, 5 is score_1 and
      // 9 is observations.
      EXPECT_EQ(tab[i].at("order"), i);
      EXPECT_EQ(tab[i].at("is_system"), true);
    }
  const Json& activite = tabs.at("principal")[1];
  EXPECT_EQ(activite.at("label"), "Type d'activité");
  EXPECT_EQ(activite.at("width"), "left");
  // Comparing the dumped text checks the order of the keys and of the options as well as their
  // values, so reordering the options counts as a change.
  EXPECT_EQ(activite.at("properties").dump(),
            R"({"placeholder":"Sélectionner...","options":["Exercices visuels","Coordination oeil-main","Lecture ciblée","Jeux spécialisés","Relaxation visuelle","Autre"]})");
  EXPECT_EQ(tabs.at("principal")[5].at("properties").dump(), R"({"min":0,"max":10,"step":1})");
  EXPECT_EQ(tabs.at("principal")[9].at("properties").dump(),
            R"({"placeholder":"Comportement, difficultés observées, progrès...","rows":4})");
  // The heading inside the tab says "et" where the tab's own name has an ampersand; they are two
  // separate texts, and changing one leaves the other.
  EXPECT_EQ(tabs.at("suivi")[0].at("label"), "Suivi et Objectifs");
  EXPECT_EQ(tabs.at("suivi")[1].at("properties").dump(),
            R"({"options":["Aucune","Légère","Modérée","Importante"],"inline":true})");
}

// Names of the tree: each root with its children, depth first.
std::string tree_text(const std::vector<models::SessionNestedField>& nodes) {
  std::string out;
  for (const auto& n : nodes) {
    out += n.field.technical_name;
    // Each node ends with a space, the last child included, so a closing bracket follows a space.
    // For c under b under a, the text grows from "c " to "b(c ) " and then to "a(b(c ) ) ".
    if (!n.children.empty()) out += "(" + tree_text(n.children) + ")";
    out += " ";
  }
  return out;
}

TEST(SessionTemplateRules, NestedFieldsFollowEnabledParentsOnly) {
  // The braces hold one pair of name and value, which the JSON library turns into an object with
  // that single key. A field names its parent by technical name, not by identifier.
  auto child_of = [](const std::string& name, const std::string& parent, int order, bool enabled = true) {
    return session_field(name, "text", {{"parent_technical_name", parent}}, order, enabled);
  };
  std::vector<SessionTemplateField> fields = {
      child_of("b", "a", 3),          // under a, although listed first
      session_field("a", "section", nullptr, 1),
      child_of("c", "b", 4),          // a grandchild
      child_of("d", "off", 5),        // its parent is disabled: a root
      session_field("off", "text", nullptr, 2, false),
      child_of("e", "nobody", 6),     // its parent is absent: a root
      child_of("x", "y", 7),          // x and y name each other: under no root
      child_of("y", "x", 8),
      child_of("self", "self", 9),    // names itself: under no root
  };
  // The disabled field "off" vanishes while its child d moves up to the roots. Fields in a cycle
  // have an enabled parent, so they are not roots, and no root leads to them: they drop out of the
  // result, and the walk cannot run round the cycle.
  EXPECT_EQ(tree_text(SessionTemplateTab::nest(fields)), "a(b(c ) ) d e ");
  // No fields at all gives an empty tree, not an error.
  EXPECT_TRUE(SessionTemplateTab::nest({}).empty());
}

TEST(SessionTemplateRules, ValueEncoding) {
  SessionFieldValue v;
  v.set_value(Json::array());
  EXPECT_EQ(v.get_value(), Json::array());  // an empty list is a value
  // Lists and objects go to value_json and plain values to value_text. Each set_value also clears
  // the column it does not use, or get_value could return what an earlier call left behind.
  v.set_value(Json::array({"a", "b"}));
  EXPECT_EQ(v.value_json, Json::array({"a", "b"}));
  EXPECT_FALSE(v.value_text);
  // A number is kept as text, so its type is lost: 7 goes in and the string "7" comes out. Code
  // that reads a numeric field has to expect a string.
  v.set_value(7);
  EXPECT_EQ(v.value_text, "7");
  EXPECT_TRUE(v.value_json.is_null());
  EXPECT_EQ(v.get_value(), "7");
  v.set_value(Json{{"k", 1}});
  EXPECT_EQ(v.get_value(), (Json{{"k", 1}}));
  // Setting null empties the field, including the object stored just before.
  v.set_value(nullptr);
  EXPECT_TRUE(v.get_value().is_null());
  EXPECT_FALSE(v.value_text);
}

TEST(SessionTemplateRules, FieldDisplayObjectTakesThePictogramOutOfTheLabel) {
  auto f = session_field("bilan", "section", {{"style", "h3"}});
  // The escape is the bar chart emoji. to_dict takes it off the end of the label, together with
  // the space before it, and gives the matching icon class in its place.
  f.label = "Rapport \U0001F4CA";
  const Json d = f.to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  // The keys are compared in sequence, so this fixes their order in the output as well as their
  // presence.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "tab_id", "field_type", "label", "icon", "technical_name",
                                            "properties", "order", "width", "enabled", "is_system", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(d["label"], "Rapport");
  EXPECT_EQ(d["icon"], "fa-solid fa-chart-column");
  // The icon is given twice, at the top level and inside the copy of the properties, where it
  // joins the existing style without replacing it.
  EXPECT_EQ(d["properties"]["icon"], "fa-solid fa-chart-column");
  EXPECT_EQ(d["properties"]["style"], "h3");
  EXPECT_EQ(f.label, "Rapport \U0001F4CA");  // the stored label stays
  EXPECT_FALSE(f.properties.contains("icon"));
  // An icon class stored in the properties that is not one passes through the safe form.
  auto plain = session_field("p", "text", {{"icon", "fas fa-x\" onclick=\"y"}});
  EXPECT_EQ(plain.to_dict()["icon"], "fas fa-x\" onclick=\"y");
  EXPECT_EQ(plain.to_dict()["properties"]["icon"], "fas fa-clipboard");
}

// One field with its value, the fragments its HTML must contain and those it must not. The name
// becomes part of the test's name, so it may hold only letters, digits and underscores.
struct RenderCase {
  const char* name;
  SessionTemplateField field;
  Json value;
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

// GoogleTest finds this through the argument's namespace, so it has to stay in the same one as
// RenderCase. Without it, a failure would print the raw bytes of the structure.
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.name; }

class SessionFieldHtml : public ::testing::TestWithParam<RenderCase> {};

TEST_P(SessionFieldHtml, Renders) {
  const auto& c = GetParam();
  // The last argument is the prefix of the input's name: the field "t" is rendered with the name
  // "details_t".
  const std::string html = SessionTemplateService::render_field_html(c.field, c.value, "details");
  for (const auto& p : c.present) EXPECT_NE(html.find(p), std::string::npos) << p << "\n" << html;
  // Finding the escaped text does not prove that the raw text is missing, so hostile cases list
  // the raw form here. The whole HTML is printed on failure, as a fragment alone would not show
  // what went wrong.
  for (const auto& a : c.absent) EXPECT_EQ(html.find(a), std::string::npos) << a << "\n" << html;
}

// The technical name tries to close an attribute and open a script, and the label tries to insert
// an image tag, so both attributes and element text are put to the test.
SessionTemplateField hostile(const std::string& kind, Json properties = nullptr) {
  auto f = session_field("x\"><script>", kind, std::move(properties));
  f.label = "<img src=x onerror=alert(1)>";
  return f;
}

// The first option aims at the text of an element, the second at a quoted attribute: its leading
// quote would end the value and add an event handler if it were written unescaped.
const Json kHostileOptions = Json::array({"<b>gras</b>", "\" onmouseover=\"x"});

// The section cases show that the style is not copied freely into the tag: h4 is used, while
// "script" and "h7" both fall back to h2. Missing settings have fixed results: a textarea gets 3
// rows, a slider runs from 0 to 10 by 1 and starts at 0, and a number field has blank bounds. A
// checkbox also counts the stored text "True" as ticked, since saved plain values come back as
// text. A kind without a renderer, multiselect included, yields a message with its name escaped,
// not an exception.
INSTANTIATE_TEST_SUITE_P(
    Kinds, SessionFieldHtml,
    ::testing::Values(
        RenderCase{"section_level", session_field("s", "section", {{"style", "h4"}}), nullptr,
                   {"<h4 class=\"ds-text-primary\">Libellé s</h4>"}, {}},
        RenderCase{"section_script_style", session_field("s", "section", {{"style", "script"}}), nullptr,
                   {"<h2 class=\"ds-text-primary\">"}, {"<script"}},
        RenderCase{"section_h7", session_field("s", "section", {{"style", "h7"}}), nullptr, {"<h2 "}, {"<h7"}},
        RenderCase{"section_hostile", hostile("section"), nullptr, {"&lt;img src=x onerror=alert(1)&gt;"}, {"<img"}},
        RenderCase{"text_value", session_field("t", "text", {{"placeholder", "Nom..."}}), "Léa",
                   {"name=\"details_t\"", "value=\"Léa\"", "placeholder=\"Nom...\"", "class=\"ds-input\"",
                    "class=\"ds-text-primary\""},
                   {}},
        RenderCase{"text_hostile", hostile("text", {{"placeholder", "\"><i>"}}), "\"><script>alert(1)</script>",
                   {"name=\"details_x&#34;&gt;&lt;script&gt;\"", "&lt;img", "&#34;&gt;&lt;i&gt;",
                    "&#34;&gt;&lt;script&gt;alert(1)&lt;/script&gt;"},
                   {"<script", "<img", "<i>"}},
        RenderCase{"textarea_rows", session_field("n", "textarea", {{"rows", 4}}), "a < b",
                   {"rows=\"4\"", ">a &lt; b</textarea>"}, {}},
        RenderCase{"textarea_default_rows", session_field("n", "textarea"), nullptr, {"rows=\"3\"", "></textarea>"}, {}},
        RenderCase{"number_bounds", session_field("n", "number", {{"min", 0}, {"max", 20}}), 12,
                   {"type=\"number\"", "value=\"12\"", "min=\"0\"", "max=\"20\""}, {}},
        RenderCase{"number_no_bounds", session_field("n", "number"), nullptr, {"min=\"\"", "max=\"\""}, {}},
        RenderCase{"select_selected", session_field("s", "select", {{"options", {"15 min", "30 min"}}}), "30 min",
                   {"<option value=\"\">Sélectionner...</option>", "<option value=\"15 min\">15 min</option>",
                    "<option value=\"30 min\" selected>30 min</option>"},
                   {}},
        RenderCase{"select_hostile", hostile("select", {{"options", kHostileOptions}}), nullptr,
                   {"&lt;b&gt;gras&lt;/b&gt;", "value=\"&#34; onmouseover=&#34;x\""}, {"<b>", "\" onmouseover"}},
        RenderCase{"radio_inline", session_field("r", "radio", {{"options", {"Faible", "Bonne"}}, {"inline", true}}),
                   "Bonne",
                   {"flex-row", "type=\"radio\" name=\"details_r\" value=\"Faible\">",
                    "value=\"Bonne\" checked"},
                   {"flex-col"}},
        RenderCase{"radio_column_hostile", hostile("radio", {{"options", kHostileOptions}}), nullptr,
                   {"flex-col", "&lt;b&gt;gras&lt;/b&gt;"}, {"<b>", "checked"}},
        RenderCase{"slider_without_value", session_field("p", "slider"), nullptr,
                   {"type=\"range\"", "min=\"0\"", "max=\"10\"", "step=\"1\"", "value=\"0\"", ">0</span>"}, {}},
        RenderCase{"slider_bounds_and_value", session_field("p", "slider", {{"min", 2}, {"max", 8}, {"step", 2}}), 6,
                   {"min=\"2\"", "max=\"8\"", "step=\"2\"", "value=\"6\"", ">6</span>"}, {}},
        RenderCase{"slider_hostile_name_stays_out_of_the_script", hostile("slider"), nullptr,
                   {"oninput=\"this.nextElementSibling.textContent = this.value\""}, {"<script", "<img"}},
        RenderCase{"checkbox_ticked", session_field("c", "checkbox"), true, {"type=\"checkbox\"", " checked"}, {}},
        RenderCase{"checkbox_stored_text", session_field("c", "checkbox"), "True", {" checked"}, {}},
        RenderCase{"checkbox_unticked", session_field("c", "checkbox"), false, {"type=\"checkbox\""}, {"checked"}},
        RenderCase{"toggle_switch", session_field("g", "toggle"), true, {"role=\"switch\"", " checked"}, {}},
        RenderCase{"multiselect_unsupported", session_field("m", "multiselect"), nullptr,
                   {"<p class=\"ds-text-secondary\">Type de champ non supporté: multiselect</p>"}, {}},
        RenderCase{"unknown_kind_escaped", session_field("m", "<u>odd</u>"), nullptr,
                   {"Type de champ non supporté: &lt;u&gt;odd&lt;/u&gt;"}, {"<u>"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qn
