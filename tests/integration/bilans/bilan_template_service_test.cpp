// The assessment template service on both databases: templates built from the built-in layouts, found
// again, copied, restructured by the editor's save (identifiers and values kept, what is left out
// deleted), refused to anyone but the owner, and the field values of an assessment.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>

#include "app/models/bilan_template.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using models::BilanTemplate;
using nlohmann::ordered_json;
using Service = services::BilanTemplateService;

// Each test starts from two cabinets, with two practitioners, one patient and one assessment, all
// in the first cabinet. Tests ask the service for a template, read its structure as JSON through
// the session, edit that JSON, save it, then compare a fresh read or row counts with what is
// expected. The second cabinet has no users here and serves for the refusals.
class BilanTemplates : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = test::make_cabinet(s(), "Cabinet A");
    other_cabinet = test::make_cabinet(s(), "Cabinet B");
    user = test::make_user(s(), cabinet, "claire", "Praticien");
    colleague = test::make_user(s(), cabinet, "paul", "Praticien");
    patient = test::make_patient(s(), cabinet, user, "DURAND", "Léa");
    bilan = test::make_bilan(s(), cabinet, patient, user);
    // Committed before the test body runs, so that a later rollback in a test undoes the refused
    // save and not these records, and so that the sessions opened by other threads can read them.
    s().commit();
  }

  std::int64_t count(const std::string& table, const std::string& where, const sql::Params& params) {
    return test::count_rows(*db, table, where, params);
  }
  // Field rows carry only their tab's identifier, so the fields of a template are counted through
  // its tabs.
  std::int64_t template_fields(std::int64_t template_id) {
    return count("bilan_template_fields f", "f.tab_id IN (SELECT id FROM bilan_template_tabs WHERE template_id = :t)",
                 {{"t", template_id}});
  }
  // The editor's structure: the template's JSON as the editor sends it back.
  ordered_json structure(const BilanTemplate& t) { return t.to_dict(s())["tabs"]; }
  // The tab has to be given as well, because one technical name can occur in two tabs: "mobilite"
  // is in both "tests_visuels" and "motricite". The entry comes back as a copy, so editing it does
  // not change the structure.
  ordered_json field_entry(const ordered_json& tabs, const std::string& tab, const std::string& name) {
    for (const auto& t : tabs)
      if (t["technical_name"] == tab)
        for (const auto& f : t["fields"])
          if (f["technical_name"] == name) return f;
    // A JSON null stands for "not found". field_id then asks that null for a number, which throws,
    // so a misspelt name stops the test instead of passing for identifier 0.
    return nullptr;
  }
  // Reads the structure again on each call, so a template object obtained before a save still
  // gives the identifiers of fields which that save added.
  std::int64_t field_id(const BilanTemplate& t, const std::string& tab, const std::string& name) {
    return field_entry(structure(t), tab, name)["id"].get<std::int64_t>();
  }

  std::int64_t cabinet = 0, other_cabinet = 0, user = 0, colleague = 0, patient = 0, bilan = 0;
};

// What the built-in layout of one type must produce: its number of tabs, its number of fields over
// all tabs, and the name of the tab that comes first.
struct BuiltShape {
  const char* type;
  std::size_t tabs;
  std::int64_t fields;
  const char* first_tab;
};

TEST_F(BilanTemplates, FirstRequestBuildsTheTypesLayoutOnceAndItsMissingType) {
  for (const auto& c : {BuiltShape{"orthoptique", 9, 140, "Anamnèse"}, BuiltShape{"neurovisuel", 5, 27, "Anamnèse"},
                        BuiltShape{"basse_vision", 5, 24, "Anamnèse"}, BuiltShape{"standard", 1, 0, "Contenu"}}) {
    SCOPED_TRACE(c.type);
    const auto t = Service::get_or_create_default_template(s(), user, cabinet, c.type);
    EXPECT_EQ(t.name, "Template par défaut");
    EXPECT_EQ(t.version, 1);
    EXPECT_TRUE(t.is_default);
    EXPECT_EQ(t.type_bilan_legacy, c.type);
    ASSERT_TRUE(t.assessment_type_id);
    EXPECT_EQ(t.type_bilan(s()), c.type);
    const auto dict = t.to_dict(s());
    ASSERT_EQ(dict["tabs"].size(), c.tabs);
    EXPECT_EQ(dict["tabs"][0]["name"], c.first_tab);
    // Orders start at 0 and follow the position without gaps.
    for (std::size_t i = 0; i < c.tabs; ++i) EXPECT_EQ(dict["tabs"][i]["order"], i);
    EXPECT_EQ(template_fields(t.id), c.fields);
    // Counts over the whole table, not just this template, so it also covers the templates built
    // in earlier rounds of the loop. The value false is bound once and used in both conditions.
    EXPECT_EQ(count("bilan_template_fields", "is_system = :no OR enabled = :no", {{"no", false}}), 0);
    // Found again, whoever asks second.
    EXPECT_EQ(Service::get_or_create_default_template(s(), user, cabinet, c.type).id, t.id);
  }
  // The single tab of the "standard" layout is not a system one and has no fields, which leaves
  // its content to the user.
  const auto standard = *s().query_one("SELECT is_system, technical_name FROM bilan_template_tabs WHERE name = 'Contenu'");
  EXPECT_FALSE(standard.get<bool>("is_system"));
  EXPECT_EQ(standard.get<std::string>("technical_name"), "contenu");
  const auto low_vision = *s().query_one(
      "SELECT name, icon, color FROM assessment_types WHERE cabinet_id = :c AND technical_name = 'basse_vision'",
      {{"c", cabinet}});
  EXPECT_EQ(low_vision.get<std::string>("name"), "Basse Vision");
  EXPECT_EQ(low_vision.get<std::string>("icon"), "fas fa-file-alt");
  EXPECT_EQ(low_vision.get<std::string>("color"), "blue");
  // Four types were each asked for twice, so a count of four shows that the second requests added
  // neither a template nor an assessment type.
  EXPECT_EQ(count("bilan_templates", "cabinet_id = :c", {{"c", cabinet}}), 4);
  EXPECT_EQ(count("assessment_types", "cabinet_id = :c", {{"c", cabinet}}), 4);
}

TEST_F(BilanTemplates, LookupByTypeThenByLegacyNamePerOwner) {
  const auto mine = Service::get_or_create_default_template(s(), user, cabinet, "standard");
  // Same cabinet and same type, but another user: default templates belong to one person and are
  // not shared between colleagues.
  const auto theirs = Service::get_or_create_default_template(s(), colleague, cabinet, "standard");
  EXPECT_NE(mine.id, theirs.id);
  // A template of the legacy name alone (its type link empty) is found by that name.
  BilanTemplate legacy;
  // Created directly through the model, without assessment_type_id, to get a row that the search
  // by type link cannot find.
  legacy.cabinet_id = cabinet;
  legacy.user_id = user;
  legacy.type_bilan_legacy = "ancien";
  legacy = BilanTemplate::create(s(), legacy);
  s().commit();
  EXPECT_EQ(legacy.type_bilan(s()), "ancien");
  // Getting the same identifier back proves that the search goes on to the legacy name before
  // anything new is built.
  EXPECT_EQ(Service::get_or_create_default_template(s(), user, cabinet, "ancien").id, legacy.id);
  // Never saved and given no type at all: the type then reads as "orthoptique".
  BilanTemplate untyped;
  EXPECT_EQ(untyped.type_bilan(s()), "orthoptique");
}

TEST_F(BilanTemplates, TemplateJsonMembersInOrder) {
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "orthoptique");
  const auto dict = t.to_dict(s());
  std::vector<std::string> keys;
  // ordered_json keeps its members in insertion order, so walking the items checks the order in
  // which they are written as well as their names.
  for (const auto& [k, v] : dict.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "cabinet_id", "user_id", "type_bilan", "name", "version",
                                            "is_default", "created_at", "updated_at", "tabs"}));
  const std::string created = dict["created_at"];
  // Ten characters of date, the "T" at index 10 and eight of time make 19.
  EXPECT_EQ(created.size(), 19u) << created;  // no zone, no microseconds at whole seconds
  EXPECT_EQ(created[10], 'T');
  std::vector<std::string> field_keys;
  for (const auto& [k, v] : dict["tabs"][0]["fields"][0].items()) field_keys.push_back(k);
  EXPECT_EQ(field_keys, (std::vector<std::string>{"id", "tab_id", "field_type", "label", "icon", "technical_name",
                                                  "properties", "order", "width", "enabled", "is_system"}));
  const auto first = dict["tabs"][0]["fields"][0];
  EXPECT_EQ(first["icon"], "fa-solid fa-file-pen");
  // The icon is given twice, as a member of the field and inside its properties. Two ordered_json
  // objects are equal only if their members come in the same order, so "style" must precede
  // "icon".
  EXPECT_EQ(first["properties"], (ordered_json{{"style", "h2"}, {"icon", "fa-solid fa-file-pen"}}));
  // One column, an input in each of two tabs.
  const auto tabs = dict["tabs"];
  EXPECT_EQ(field_entry(tabs, "tests_visuels", "mobilite")["label"], "Mobilité");
  EXPECT_EQ(field_entry(tabs, "motricite", "mobilite")["width"], "full");
}

TEST_F(BilanTemplates, SaveOfTheSameStructureKeepsIdentifiersAndValues) {
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "orthoptique");
  const auto echelle = field_id(t, "acuite", "acuite_visuelle_echelle");
  const auto strategie = field_id(t, "tests_visuels", "test_cloches_strategie");
  // One plain text and one list, so that both kinds of value are seen to survive the save.
  Service::save_field_values(s(), bilan, {{echelle, "Monoyer"}, {strategie, ordered_json::array({"a", "b"})}});
  auto tabs = structure(t);
  // Every order reversed: only the parking of the old orders lets the unique keys hold.
  std::vector<std::int64_t> ids_before;
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    // With nine tabs the first gets order 9 and the last gets 1. Most of the new orders are still
    // held by another row at the time of the save.
    tabs[i]["order"] = static_cast<int>(tabs.size() - i);
    ids_before.push_back(tabs[i]["id"].get<std::int64_t>());
    auto& fields = tabs[i]["fields"];
    for (std::size_t j = 0; j < fields.size(); ++j) {
      fields[j]["order"] = static_cast<int>(fields.size() - j);
      // The identifier is noted as a number before the next line turns it into text; the other way
      // round, get<std::int64_t>() would throw.
      ids_before.push_back(fields[j]["id"].get<std::int64_t>());
      fields[j]["id"] = std::to_string(fields[j]["id"].get<std::int64_t>());  // identifiers as texts
    }
  }
  const auto saved = Service::update_template_structure(s(), t.id, tabs, user, cabinet);
  // Built as version 1; one save adds one.
  EXPECT_EQ(saved.version, 2);
  const auto after = structure(saved);
  ASSERT_EQ(after.size(), 9u);
  EXPECT_EQ(after[0]["technical_name"], "conclusion");  // now first by order
  EXPECT_EQ(template_fields(t.id), 140);
  EXPECT_EQ(field_id(saved, "acuite", "acuite_visuelle_echelle"), echelle);
  EXPECT_EQ(Service::get_field_values(s(), bilan),
            (std::map<std::int64_t, ordered_json>{{echelle, "Monoyer"}, {strategie, ordered_json::array({"a", "b"})}}));
  std::vector<std::int64_t> ids_after;
  // The saved structure is sorted by the reversed orders, so reading tabs and fields backwards
  // gives the original sequence, and the two lists can be compared one to one.
  for (auto tab = after.rbegin(); tab != after.rend(); ++tab) {
    ids_after.push_back((*tab)["id"].get<std::int64_t>());
    for (auto f = (*tab)["fields"].rbegin(); f != (*tab)["fields"].rend(); ++f) ids_after.push_back((*f)["id"].get<std::int64_t>());
  }
  EXPECT_EQ(ids_after, ids_before);
  // Read again from the table, because the object returned by the save could carry a version that
  // was never stored.
  EXPECT_EQ(BilanTemplate::find(s(), t.id)->version, 2);
}

TEST_F(BilanTemplates, LeftOutFieldsGoWithTheirValuesDisabledOnesStay) {
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "orthoptique");
  // Writes to the assessment's own column, which is separate from the field values and has the
  // same name as one of the template's fields.
  s().execute("UPDATE bilans SET conclusion_generale = 'Conclusion gardée' WHERE id = :id", {{"id", bilan}});
  s().commit();
  const auto dropped = field_id(t, "acuite", "acuite_visuelle_og_ac");
  const auto hidden = field_id(t, "acuite", "acuite_visuelle_od_ac");
  // This field shares its name with the column set above. A value is also saved under it, so the
  // test can tell the two stores apart: "copie" must go and the column must stay.
  const auto column_field = field_id(t, "conclusion", "conclusion_generale");
  Service::save_field_values(s(), bilan, {{dropped, "8/10"}, {hidden, "9/10"}, {column_field, "copie"}});
  auto tabs = structure(t);
  for (auto& tab : tabs) {
    auto& fields = tab["fields"];
    ordered_json kept = ordered_json::array();
    // Each entry is copied, so disabling the hidden field changes the copy that goes into the kept
    // list, which then replaces the tab's fields.
    for (auto f : fields) {
      if (f["id"] == dropped || f["id"] == column_field) continue;
      if (f["id"] == hidden) f["enabled"] = false;
      kept.push_back(f);
    }
    fields = kept;
  }
  Service::update_template_structure(s(), t.id, tabs, user);
  // 140 fields less the two left out. The disabled one is still in the list sent back, so it keeps
  // its row.
  EXPECT_EQ(template_fields(t.id), 138);
  EXPECT_EQ(count("bilan_template_fields", "id = :id", {{"id", dropped}}), 0);
  EXPECT_EQ(count("bilan_field_values", "field_id = :id", {{"id", dropped}}), 0);
  EXPECT_EQ(count("bilan_template_fields", "id = :id AND enabled = :no", {{"id", hidden}, {"no", false}}), 1);
  // The value of the disabled field is still returned: disabling a field does not filter its
  // values out.
  EXPECT_EQ(Service::get_field_values(s(), bilan), (std::map<std::int64_t, ordered_json>{{hidden, "9/10"}}));
  // The record's own column keeps its value: the field lost only its place in the template.
  EXPECT_EQ(s().scalar("SELECT conclusion_generale FROM bilans WHERE id = :id", {{"id", bilan}})->as_string(),
            "Conclusion gardée");
}

TEST_F(BilanTemplates, LeftOutTabsGoWithTheirFieldsAndValues) {
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "orthoptique");
  const auto refraction = field_id(t, "refraction", "refraction_od");
  Service::save_field_values(s(), bilan, {{refraction, "+1.00"}});
  ordered_json tabs = ordered_json::array();
  for (const auto& tab : structure(t))
    if (tab["technical_name"] != "refraction") tabs.push_back(tab);
  // An identifier such as "temp_1" matches no row and so marks a new tab. Order 40 leaves a gap
  // after the built-in tabs, which is accepted, and puts this one last.
  tabs.push_back({{"id", "temp_1"}, {"name", "Mon Onglet"}, {"order", 40},
                  {"fields", {{{"label", "Note"}, {"field_type", "textarea"}, {"order", 0}}}}});
  Service::update_template_structure(s(), t.id, tabs, user);
  const auto after = structure(*BilanTemplate::find(s(), t.id));
  // Nine tabs, less "refraction", plus the new one.
  ASSERT_EQ(after.size(), 9u);
  // No technical names were sent, so they come from the visible texts: "Mon Onglet" becomes
  // "mon_onglet" for the tab, and the field "Note" gets a prefix and becomes "custom_note".
  EXPECT_EQ(after[8]["technical_name"], "mon_onglet");
  EXPECT_EQ(after[8]["is_system"], false);
  EXPECT_EQ(after[8]["fields"][0]["technical_name"], "custom_note");
  EXPECT_EQ(count("bilan_template_tabs", "template_id = :t AND technical_name = 'refraction'", {{"t", t.id}}), 0);
  EXPECT_EQ(count("bilan_field_values", "field_id = :id", {{"id", refraction}}), 0);
  // The "refraction" tab takes three fields with it and the new tab brings one, which gives 138.
  EXPECT_EQ(template_fields(t.id), 140 - 3 + 1);
}

// How each field entry is matched: by its identifier in text form among the fields of its own tab.
struct EntryCase {
  const char* name;
  // Turns the entry of the tab's first field (order 0 kept) into what the editor sends.
  void (*edit)(ordered_json& entry, std::int64_t other_tab_field);
  bool same_field;  // the first field keeps its identifier
  ordered_json expected_properties;
  const char* expected_width;
  const char* expected_technical_name;
};

// GoogleTest finds this overload by argument lookup and prints the case's name in its messages
// instead of the raw bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class BilanTemplateEntries : public BilanTemplates, public ::testing::WithParamInterface<EntryCase> {};

// Saves a value under one field, sends that field back altered as the case says, and checks
// whether the row found at the same place is the old one or a new one. The value shows the
// difference: it stays with a matched field and is deleted with a replaced one.
TEST_P(BilanTemplateEntries, NewOrExistingByIdentifier) {
  const auto& c = GetParam();
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "orthoptique");
  auto tabs = structure(t);
  // A reference into the structure, as is the entry below, so what the case's function changes is
  // what gets saved.
  auto& anamnese = tabs[0];
  ASSERT_EQ(anamnese["technical_name"], "anamnese");
  auto& entry = anamnese["fields"][1];  // bilan_recommande_par: left, a placeholder
  const auto original = entry["id"].get<std::int64_t>();
  Service::save_field_values(s(), bilan, {{original, "Dr X"}});
  // Taken from the next tab of the same template, to show that belonging to the template is not
  // enough for a match.
  const auto other_tab_field = tabs[1]["fields"][1]["id"].get<std::int64_t>();
  c.edit(entry, other_tab_field);
  Service::update_template_structure(s(), t.id, tabs, user);

  const auto after = structure(*BilanTemplate::find(s(), t.id));
  const auto& f = after[0]["fields"][1];
  EXPECT_EQ(f["id"] == original, c.same_field) << f.dump();
  EXPECT_EQ(f["properties"], c.expected_properties);
  EXPECT_EQ(f["width"], c.expected_width);
  EXPECT_EQ(f["technical_name"], c.expected_technical_name);
  // When the entry is taken for a new field, nothing in the tab names the original any more, so it
  // counts as left out and is deleted.
  EXPECT_EQ(count("bilan_template_fields", "id = :id", {{"id", original}}), c.same_field ? 1 : 0);
  EXPECT_EQ(count("bilan_field_values", "field_id = :id", {{"id", original}}), c.same_field ? 1 : 0);
  // The field whose identifier was borrowed is still listed in its own tab and must come through
  // untouched.
  EXPECT_EQ(count("bilan_template_fields", "id = :id", {{"id", other_tab_field}}), 1);
  // Still 140 in each case: either the field was updated in place, or one row was deleted and one
  // inserted.
  EXPECT_EQ(template_fields(t.id), 140);
}

// The properties the built-in layout gives to the field under test, expected again wherever the
// case does not remove them from the entry.
const ordered_json kPlaceholder = {{"placeholder", "Prescripteur"}};

INSTANTIATE_TEST_SUITE_P(
    Entries, BilanTemplateEntries,
    ::testing::Values(
        EntryCase{"NumberIdentifier", [](ordered_json&, std::int64_t) {}, true, kPlaceholder, "left",
                  "bilan_recommande_par"},
        EntryCase{"TextIdentifier", [](ordered_json& e, std::int64_t) { e["id"] = std::to_string(e["id"].get<std::int64_t>()); },
                  true, kPlaceholder, "left", "bilan_recommande_par"},
        EntryCase{"WithoutPropertiesAndWidth",
                  [](ordered_json& e, std::int64_t) {
                    // Members missing from the entry are reset, not kept: the width goes from the
                    // stored "left" to "full" and the properties become an empty object.
                    e.erase("properties");
                    e.erase("width");
                  },
                  true, ordered_json::object(), "full", "bilan_recommande_par"},
        EntryCase{"TempIdentifierOfAnExistingNumber",
                  [](ordered_json& e, std::int64_t) {
                    // With field 12 this sends "temp_12". The number inside must not be picked out
                    // and matched, so a new field is made.
                    e["id"] = "temp_" + std::to_string(e["id"].get<std::int64_t>());
                    e["technical_name"] = "copie";  // the old field still holds its name until the tab is done
                  },
                  false, kPlaceholder, "left", "copie"},
        EntryCase{"IdentifierOfAnotherTabsField",
                  [](ordered_json& e, std::int64_t other) {
                    e["id"] = other;
                    e["technical_name"] = "copie";
                  },
                  false, kPlaceholder, "left", "copie"},
        EntryCase{"NoIdentifierNoTechnicalName",
                  [](ordered_json& e, std::int64_t) {
                    // With no identifier the entry is new, and with no technical name one is made
                    // from the label: "Test visuel" gives "custom_test_visuel".
                    e.erase("id");
                    e.erase("technical_name");
                    e["label"] = "Test visuel";
                  },
                  false, kPlaceholder, "left", "custom_test_visuel"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BilanTemplates, StructureSaveIsTheOwnersOnly) {
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "orthoptique");
  const auto tabs = structure(t);
  try {
    // An empty list would leave out all the tabs, so the count of 140 at the end shows that the
    // refusal came without any deletion.
    Service::update_template_structure(s(), t.id, ordered_json::array(), colleague, cabinet);
    FAIL() << "a colleague changed the template";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.message, "Vous n'avez pas la permission de modifier ce template");
  }
  // Ends the transaction of the refused save before the next attempt, so that each refusal starts
  // from the committed template.
  s().rollback();
  // The owner asking under another cabinet is told that the template does not exist, while a
  // colleague of the same cabinet is told that it is forbidden.
  EXPECT_THROW(Service::update_template_structure(s(), t.id, tabs, user, other_cabinet), http::NotFound);
  s().rollback();
  EXPECT_EQ(BilanTemplate::find(s(), t.id)->version, 1);
  EXPECT_EQ(template_fields(t.id), 140);
}

TEST_F(BilanTemplates, MalformedStructureFailsAndLeavesNothingOnceRolledBack) {
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "orthoptique");
  auto tabs = structure(t);
  // Replaces the fields of the first tab by a single entry. Had it been saved, the tab's former
  // fields would count as left out, so the final count would no longer be 140.
  tabs[0]["fields"] = ordered_json::array({{{"field_type", "text"}, {"order", 0}}});  // no label
  try {
    Service::update_template_structure(s(), t.id, tabs, user);
    FAIL() << "saved without a label";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.status, 400);
  }
  // The save does not undo itself: the caller rolls back, and the checks below read the state
  // after that.
  s().rollback();
  EXPECT_EQ(BilanTemplate::find(s(), t.id)->version, 1);
  EXPECT_EQ(template_fields(t.id), 140);
}

TEST_F(BilanTemplates, SecondCreatorReadsTheFirstOnesTemplate) {
  const auto first = Service::get_or_create_default_template(s(), user, cabinet, "orthoptique");
  // A second request that found nothing before the first one committed.
  const auto second = Service::create_default_or_read_again(s(), user, cabinet, "orthoptique");
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(count("bilan_templates", "user_id = :u", {{"u", user}}), 1);
  // The second attempt must not leave a second set of tabs and fields on the first template
  // either.
  EXPECT_EQ(template_fields(first.id), 140);
}

TEST_F(BilanTemplates, TwoFirstRequestsAtOnceEndWithOneTemplate) {
  // The first name has a built-in layout; the second is not one of the four built-in types, so its
  // assessment type has to be created by the competing requests too.
  for (const char* type : {"orthoptique", "nouveau_type"}) {
    SCOPED_TRACE(type);
    // Both threads open their session first and then wait here for each other, so that the time
    // taken to connect does not separate the two requests.
    std::barrier start(2);
    std::int64_t ids[2] = {0, 0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value, since the loop changes it while the thread runs. Each
      // thread writes only its own element of ids, so no lock is needed.
      threads.emplace_back([&, i] {
        auto session = db->session();
        start.arrive_and_wait();
        try {
          ids[i] = Service::get_or_create_default_template(session, user, cabinet, type).id;
        } catch (const std::exception& e) {
          // Caught inside the thread, because an exception leaving a thread's function ends the
          // whole process instead of failing the test.
          ++failures;
          ADD_FAILURE() << e.what();
        }
      });
    }
    // The threads use local variables by reference, so they must end before the results are read
    // and before these variables go out of scope.
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(ids[0], ids[1]);
    EXPECT_EQ(count("bilan_templates", "user_id = :u AND type_bilan_legacy = :t", {{"u", user}, {"t", type}}), 1);
    EXPECT_EQ(count("assessment_types", "cabinet_id = :c AND technical_name = :t", {{"c", cabinet}, {"t", type}}), 1);
  }
}

TEST_F(BilanTemplates, CloneCopiesTheStructureWithoutValues) {
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "neurovisuel");
  auto tabs = structure(t);
  // A change from the built-in layout, so that the copy can be told from a template simply built
  // anew for the same type.
  tabs[0]["fields"][1]["enabled"] = false;
  Service::update_template_structure(s(), t.id, tabs, user);
  Service::save_field_values(s(), bilan, {{field_id(t, "anamnese", "grossesse"), "Normale"}});
  const auto copy = Service::clone_template(s(), t.id, "Ma copie", user, cabinet);
  EXPECT_EQ(copy.name, "Ma copie");
  EXPECT_EQ(copy.version, 1);
  EXPECT_FALSE(copy.is_default);
  // The copy stays linked to the same assessment type, but is not a default template.
  EXPECT_EQ(copy.assessment_type_id, t.assessment_type_id);
  EXPECT_EQ(template_fields(copy.id), 27);
  EXPECT_EQ(structure(copy)[0]["fields"][1]["enabled"], false);
  // A value was saved under a field of the source, so a count of zero shows that the copy has
  // fields of its own and took no values over.
  EXPECT_EQ(count("bilan_field_values", "field_id IN (SELECT f.id FROM bilan_template_fields f JOIN bilan_template_tabs "
                                        "b ON b.id = f.tab_id WHERE b.template_id = :t)",
                  {{"t", copy.id}}),
            0);
  // Owner and type now match two templates; the request for the default must still give the
  // original, not the copy.
  EXPECT_EQ(Service::get_or_create_default_template(s(), user, cabinet, "neurovisuel").id, t.id);
  EXPECT_THROW(Service::clone_template(s(), t.id, "Vol", colleague, cabinet), http::Forbidden);
  EXPECT_THROW(Service::clone_template(s(), t.id, "Vol", user, other_cabinet), http::NotFound);
}

TEST_F(BilanTemplates, TemplateBehindAnAssessmentIsItsAuthors) {
  const auto by_colleague = test::make_bilan(s(), cabinet, patient, colleague);
  s().commit();
  // No template was requested for the colleague before this call, so it gives one to the author of
  // the assessment, whoever makes the request.
  const auto t = Service::get_template_for_bilan(s(), by_colleague, cabinet);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->user_id, colleague);
  EXPECT_EQ(t->type_bilan(s()), "orthoptique");
  // Another cabinet gets an empty result, not an exception, just as for an unknown assessment on
  // the next line.
  EXPECT_FALSE(Service::get_template_for_bilan(s(), by_colleague, other_cabinet));
  EXPECT_FALSE(Service::get_template_for_bilan(s(), by_colleague + 1000, std::nullopt));
}

TEST_F(BilanTemplates, FieldValuesWrittenThenChanged) {
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "standard");
  auto tabs = structure(t);
  // The "standard" layout starts without fields. Neither entry has an identifier or a technical
  // name, so both are new and are named from their labels.
  tabs[0]["fields"] = {{{"label", "Liste"}, {"field_type", "multiselect"}, {"order", 0}},
                       {{"label", "Texte"}, {"field_type", "text"}, {"order", 1}}};
  Service::update_template_structure(s(), t.id, tabs, user);
  const auto list = field_id(t, "contenu", "custom_liste");
  const auto text = field_id(t, "contenu", "custom_texte");
  // The value's form is not checked against the field type: the text field takes a number here,
  // and below the list takes a text and the text field a list.
  Service::save_field_values(s(), bilan, {{list, ordered_json::array({"a"})}, {text, 3}});
  // Each field is written a second time, one going from a list to a text and the other from a
  // plain value to an empty list, which must come back as a list and not as nothing.
  Service::save_field_values(s(), bilan, {{list, "plus une liste"}, {text, ordered_json::array()}});
  EXPECT_EQ(Service::get_field_values(s(), bilan),
            (std::map<std::int64_t, ordered_json>{{list, "plus une liste"}, {text, ordered_json::array()}}));
  // Two fields written twice leave two rows: the second save changes the rows of the first.
  EXPECT_EQ(count("bilan_field_values", "bilan_id = :b", {{"b", bilan}}), 2);
  // The list column is emptied when a plain text replaces the list, so the old list is not left
  // beside the new value.
  EXPECT_EQ(count("bilan_field_values", "field_id = :f AND value_json IS NULL", {{"f", list}}), 1);
  // Deleting the assessment takes its values along.
  s().execute("DELETE FROM bilans WHERE id = :id", {{"id", bilan}});
  s().commit();
  EXPECT_EQ(count("bilan_field_values", "1 = 1", {}), 0);
}


// The structure save writes moved and changed rows in a few statements; each case ends as applying its
// entries one row at a time would: the same layout, identifiers and values, or the same failure with
// nothing changed once rolled back.
struct StructureCase {
  const char* name;
  // Edits the structure sent back; `ids` gives the identifier of each small template's field by
  // technical name ("contenu" and "suite" for the tabs), `foreign` a field of another template.
  void (*edit)(ordered_json& tabs, const std::map<std::string, std::int64_t>& ids, std::int64_t foreign);
  // Tabs and fields by order as "Tab name(order): field=order ...", a "~" after what is disabled, a "*"
  // after a field whose identifier is new; empty when the save fails.
  const char* layout;
  // Set for exactly the cases whose layout is empty. The kind is compared too, so a save that
  // fails for another reason than the expected one does not pass.
  std::optional<sql::ErrorKind> failure;
  bool value_kept;  // the value entered in field a
};

void PrintTo(const StructureCase& c, std::ostream* os) { *os << c.name; }

class BilanTemplateStructures : public BilanTemplates, public ::testing::WithParamInterface<StructureCase> {
 protected:
  // Two tabs: contenu (a, b, c) and suite (d, e), each field at its position.
  BilanTemplate small_template() {
    const auto t = Service::get_or_create_default_template(s(), user, cabinet, "standard");
    auto tabs = structure(t);
    auto text_field = [](const char* name, int order) {
      return ordered_json{{"label", std::string("Champ ") + name}, {"technical_name", name},
                          {"field_type", "text"}, {"order", order}};
    };
    tabs[0]["fields"] = {text_field("a", 0), text_field("b", 1), text_field("c", 2)};
    tabs.push_back({{"id", "temp_1"}, {"name", "Suite"}, {"order", 1}, {"fields", {text_field("d", 0), text_field("e", 1)}}});
    return Service::update_template_structure(s(), t.id, tabs, user);
  }

  // Reads the stored template again and writes it as one line, so that a whole structure is
  // compared at once. For example, a field "a" that is new, disabled and at order 2 shows as
  // "a=2~*". The star is used for fields only; a tab with a new identifier is not marked.
  std::string layout(std::int64_t template_id, const std::set<std::int64_t>& known_ids) {
    std::string out;
    for (const auto& tab : structure(*BilanTemplate::find(s(), template_id))) {
      out += std::string(out.empty() ? "" : " | ") + tab["name"].get<std::string>() + "(" + tab["order"].dump() +
             ")" + (tab["enabled"] == true ? ":" : "~:");
      for (const auto& f : tab["fields"])
        out += " " + f["technical_name"].get<std::string>() + "=" + f["order"].dump() +
               (f["enabled"] == true ? "" : "~") + (known_ids.count(f["id"].get<std::int64_t>()) ? "" : "*");
    }
    return out;
  }
};

// Gives a reference, so that a case edits the structure in place. A missing name throws, and as
// the edit runs outside the test's try block, a mistake in a case is not taken for a failed save.
ordered_json& tab_of(ordered_json& tabs, const char* technical_name) {
  for (auto& t : tabs)
    if (t["technical_name"] == technical_name) return t;
  throw std::out_of_range(technical_name);
}
// Where a field is listed twice in the tab, the first entry is the one returned.
ordered_json& field_of(ordered_json& tabs, const char* tab, const char* technical_name) {
  for (auto& f : tab_of(tabs, tab)["fields"])
    if (f["technical_name"] == technical_name) return f;
  throw std::out_of_range(technical_name);
}

TEST_P(BilanTemplateStructures, EndsAsRowByRowWrites) {
  const auto& c = GetParam();
  const auto t = small_template();
  const auto other = Service::get_or_create_default_template(s(), user, cabinet, "neurovisuel");
  // A real identifier of another template, which the save must neither match nor change.
  const auto foreign = structure(other)[0]["fields"][0]["id"].get<std::int64_t>();
  // Tabs and fields share one map; this works because no tab has the same technical name as a
  // field in the small template.
  std::map<std::string, std::int64_t> ids;
  std::set<std::int64_t> known;
  for (const auto& tab : structure(t)) {
    ids[tab["technical_name"]] = tab["id"];
    known.insert(tab["id"].get<std::int64_t>());
    for (const auto& f : tab["fields"]) {
      ids[f["technical_name"]] = f["id"];
      known.insert(f["id"].get<std::int64_t>());
    }
  }
  Service::save_field_values(s(), bilan, {{ids.at("a"), "valeur de a"}});
  const std::string before = layout(t.id, known);
  // Stops here if the starting point is not the expected one, since the cases' layouts make sense
  // only from it.
  ASSERT_EQ(before, "Contenu(0): a=0 b=1 c=2 | Suite(1): d=0 e=1");

  auto tabs = structure(t);
  c.edit(tabs, ids, foreign);
  try {
    const auto saved = Service::update_template_structure(s(), t.id, tabs, user);
    EXPECT_FALSE(c.failure) << "saved: " << layout(t.id, known);
    // The small template was at version 2, and a successful save adds one.
    EXPECT_EQ(saved.version, 3);
    EXPECT_EQ(layout(t.id, known), c.layout);
  } catch (const sql::DatabaseError& e) {
    ASSERT_TRUE(c.failure) << e.what();
    EXPECT_EQ(e.kind, *c.failure) << e.what();
    // The layout is read after the rollback, so it must equal the one from before the edit, and
    // the version must be back at 2.
    s().rollback();
    EXPECT_EQ(layout(t.id, known), before);
    EXPECT_EQ(BilanTemplate::find(s(), t.id)->version, 2);
  }
  // Holds for failures too: the rollback brings back the value of "a" even where the case had left
  // that field out.
  EXPECT_EQ(count("bilan_field_values", "field_id = :id", {{"id", ids.at("a")}}), c.value_kept ? 1 : 0);
  // The template that lent the foreign identifier keeps its 27 fields in all cases.
  EXPECT_EQ(template_fields(other.id), 27);
}

INSTANTIATE_TEST_SUITE_P(
    Saves, BilanTemplateStructures,
    ::testing::Values(
        StructureCase{"SwappedFieldOrders",
                      [](ordered_json& tabs, const auto&, std::int64_t) {
                        // Each field takes the order the other still holds, so writing either row
                        // directly would break the unique order within the tab.
                        field_of(tabs, "contenu", "a")["order"] = 1;
                        field_of(tabs, "contenu", "b")["order"] = 0;
                      },
                      "Contenu(0): b=0 a=1 c=2 | Suite(1): d=0 e=1", std::nullopt, true},
        StructureCase{"SwappedTabsRenamedAndHidden",
                      [](ordered_json& tabs, const auto&, std::int64_t) {
                        tab_of(tabs, "contenu")["order"] = 1;
                        tab_of(tabs, "suite")["order"] = 0;
                        tab_of(tabs, "suite")["name"] = "Autre nom";
                        tab_of(tabs, "contenu")["enabled"] = false;
                        field_of(tabs, "suite", "e")["enabled"] = false;
                      },
                      "Autre nom(0): d=0 e=1~ | Contenu(1)~: a=0 b=1 c=2", std::nullopt, true},
        StructureCase{"FieldMovedToAnotherTabIsANewFieldThere",
                      [](ordered_json& tabs, const auto&, std::int64_t) {
                        // A copy, taken before the field is erased from its first tab. It keeps
                        // the old identifier, which is looked for only among the fields of "suite"
                        // and not found there. The original is then left out of "contenu" and
                        // deleted with its value.
                        auto moved = field_of(tabs, "contenu", "a");
                        moved["order"] = 2;
                        tab_of(tabs, "suite")["fields"].push_back(moved);
                        tab_of(tabs, "contenu")["fields"].erase(0);
                      },
                      "Contenu(0): b=1 c=2 | Suite(1): d=0 e=1 a=2*", std::nullopt, false},
        StructureCase{"FieldOfAnotherTemplateIsANewField",
                      [](ordered_json& tabs, const auto&, std::int64_t foreign) {
                        tab_of(tabs, "contenu")["fields"].push_back(
                            {{"id", foreign}, {"label", "X"}, {"technical_name", "x"}, {"field_type", "text"}, {"order", 3}});
                      },
                      "Contenu(0): a=0 b=1 c=2 x=3* | Suite(1): d=0 e=1", std::nullopt, true},
        StructureCase{"FieldNamedTwiceEndsAtItsLastPlace",
                      [](ordered_json& tabs, const auto&, std::int64_t) {
                        // The same identifier is sent twice, first with order 5 and then with 6.
                        // The result is one field at 6, as if the second entry had overwritten the
                        // first.
                        field_of(tabs, "contenu", "a")["order"] = 5;
                        auto again = field_of(tabs, "contenu", "a");
                        again["order"] = 6;
                        tab_of(tabs, "contenu")["fields"].push_back(again);
                      },
                      "Contenu(0): b=1 c=2 a=6 | Suite(1): d=0 e=1", std::nullopt, true},
        StructureCase{"FieldNamedTwiceFirstTakesTheNewFieldsPlace",
                      [](ordered_json& tabs, const auto&, std::int64_t) {
                        // The final orders would not clash: "a" is sent at 5, then the new field
                        // at 5, then "a" again at 0. Row by row, though, "a" is still at 5 when
                        // the new field is inserted, so the save must fail even if it gathers its
                        // writes.
                        auto first = field_of(tabs, "contenu", "a");
                        first["order"] = 5;
                        auto& fields = tab_of(tabs, "contenu")["fields"];
                        fields.insert(fields.begin(), {first, {{"label", "X"}, {"field_type", "text"}, {"order", 5}}});
                      },
                      "", sql::ErrorKind::unique_violation, true},
        StructureCase{"TabNamedTwiceKeepsItsFieldsAtItsLastPlace",
                      [](ordered_json& tabs, const auto&, std::int64_t) {
                        // The second entry has an empty field list, yet the fields survive,
                        // because the first entry for the same tab named them. Only the later
                        // order remains, so "Contenu" moves from 0 to 2, behind "Suite".
                        auto again = tab_of(tabs, "contenu");
                        again["order"] = 2;
                        again["fields"] = ordered_json::array();
                        tabs.push_back(again);
                      },
                      "Suite(1): d=0 e=1 | Contenu(2): a=0 b=1 c=2", std::nullopt, true},
        StructureCase{"NewFieldAtTheOrderWhereAMovedOneIsParked",
                      [](ordered_json& tabs, const auto& ids, std::int64_t) {
                        // A field that moves waits at the negative of its identifier: with
                        // identifier 12 it stands at -12 until its final order is written. The new
                        // field is listed first and asks for that very order, so the two collide.
                        field_of(tabs, "contenu", "b")["order"] = 7;
                        auto& fields = tab_of(tabs, "contenu")["fields"];
                        fields.insert(fields.begin(), ordered_json{{"label", "X"}, {"field_type", "text"}, {"order", -ids.at("b")}});
                      },
                      "", sql::ErrorKind::unique_violation, true},
        StructureCase{"TwoFieldsAtOneOrder",
                      [](ordered_json& tabs, const auto&, std::int64_t) {
                        // The move of "c" to the free order 5 is valid, but "b" asks for order 0
                        // while "a" stays there, so the whole save fails and "c" is back at 2
                        // after the rollback.
                        field_of(tabs, "contenu", "c")["order"] = 5;
                        field_of(tabs, "contenu", "b")["order"] = 0;
                      },
                      "", sql::ErrorKind::unique_violation, true},
        StructureCase{"LeftOutFieldsNameTakenByANewOne",
                      [](ordered_json& tabs, const auto&, std::int64_t) {
                        auto& fields = tab_of(tabs, "contenu")["fields"];
                        // Fields left out are deleted only after the entries of their tab are
                        // written, so the old "a" still holds its name when the new one is
                        // inserted.
                        fields.erase(0);
                        fields.push_back({{"label", "A"}, {"technical_name", "a"}, {"field_type", "text"}, {"order", 0}});
                        field_of(tabs, "suite", "d")["order"] = 2;
                      },
                      "", sql::ErrorKind::unique_violation, true},
        StructureCase{"LabelTooLong",
                      [](ordered_json& tabs, const auto&, std::int64_t) {
                        // A valid change in the first tab, followed by a label of 201 characters
                        // in the second, which is more than the column accepts. The rollback must
                        // take back the valid change too.
                        field_of(tabs, "contenu", "a")["order"] = 3;
                        field_of(tabs, "suite", "e")["label"] = std::string(201, 'x');
                      },
                      "", sql::ErrorKind::value_too_long, true},
        StructureCase{"OrderCollisionBeforeALabelTooLong",
                      [](ordered_json& tabs, const auto&, std::int64_t) {
                        // Two errors in one save: the clash of orders in the first tab and the
                        // long label in the second. The one reported must be the one met first
                        // when going entry by entry, even if the writes are grouped.
                        field_of(tabs, "contenu", "b")["order"] = 0;
                        field_of(tabs, "suite", "e")["label"] = std::string(201, 'x');
                      },
                      "", sql::ErrorKind::unique_violation, true}),
    [](const auto& info) { return std::string(info.param.name); });

// More rows than one statement's list of identifiers holds: parked, moved and deleted all the same.
TEST_F(BilanTemplates, LongStructuresAreWrittenWhole) {
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "standard");
  // The number of field entries in one tab, at orders 0 to 1099.
  constexpr int kFields = 1100;
  auto tabs = structure(t);
  auto& fields = tabs[0]["fields"];
  for (int i = 0; i < kFields; ++i)
    fields.push_back({{"label", "Mesure " + std::to_string(i)}, {"field_type", "text"}, {"order", i}});
  Service::update_template_structure(s(), t.id, tabs, user);
  const auto first = field_id(t, "contenu", "custom_mesure_0");
  const auto last = field_id(t, "contenu", "custom_mesure_" + std::to_string(kFields - 1));
  Service::save_field_values(s(), bilan, {{first, "premier"}, {last, "dernier"}});

  tabs = structure(t);
  // Order 0 becomes 1099 and 1099 becomes 0, so each field moves to an order that another one
  // holds.
  for (auto& f : tabs[0]["fields"]) f["order"] = kFields - 1 - f["order"].get<int>();
  Service::update_template_structure(s(), t.id, tabs, user);
  auto after = structure(t)[0]["fields"];
  ASSERT_EQ(after.size(), static_cast<std::size_t>(kFields));
  // The first and last fields have changed places but kept their identifiers.
  EXPECT_EQ(after[0]["id"], last);
  EXPECT_EQ(after[kFields - 1]["id"], first);

  // The last ten by order kept: every other field goes, with its value.
  tabs = structure(t);
  auto& kept = tabs[0]["fields"];
  // The list is sorted by order, so what stays are orders 1090 to 1099. After the reversal these
  // are the first ten fields created: "custom_mesure_0" is the last of them and
  // "custom_mesure_1099" is among the deleted.
  kept.erase(kept.begin(), kept.end() - 10);
  Service::update_template_structure(s(), t.id, tabs, user);
  after = structure(t)[0]["fields"];
  ASSERT_EQ(after.size(), 10u);
  EXPECT_EQ(after[9]["id"], first);
  // Only the value of the kept field is left; "dernier" went with its field.
  EXPECT_EQ(Service::get_field_values(s(), bilan), (std::map<std::int64_t, ordered_json>{{first, "premier"}}));
}

// The statements this thread runs while a recorder is set (the data layer's observers stay for the process).
thread_local std::vector<std::string>* template_structure_statements = nullptr;

TEST_F(BilanTemplates, MovedStructureIsWrittenInAFewStatements) {
  // Registered through a static, so a repeated run of the test does not add a second observer that
  // would record each statement twice. The observer outlives the test, so it captures nothing and
  // goes through the thread's pointer.
  static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
    if (template_structure_statements) template_structure_statements->emplace_back(sql);
  });
  (void)observer;
  const auto t = Service::get_or_create_default_template(s(), user, cabinet, "orthoptique");
  auto tabs = structure(t);
  for (auto& tab : tabs) {
    // Moving each row one place on makes it ask for the order its neighbour still holds, and the
    // changed label means that each of the 140 fields has something to write.
    tab["order"] = tab["order"].get<int>() + 1;
    for (auto& f : tab["fields"]) {
      f["order"] = f["order"].get<int>() + 1;
      f["label"] = "Nouveau " + f["label"].get<std::string>();
    }
  }
  std::vector<std::string> seen;
  // Set only around the save, so building the template and reading it back are not counted, and
  // cleared afterwards because the list is a local variable.
  template_structure_statements = &seen;
  Service::update_template_structure(s(), t.id, tabs, user);
  template_structure_statements = nullptr;
  // Counts the statements that name the fields table and do not begin with SELECT, so inserts,
  // updates and deletes count alike.
  int field_writes = 0;
  for (const auto& sql : seen)
    if (sql.find("bilan_template_fields") != std::string::npos && sql.rfind("SELECT", 0) != 0) ++field_writes;
  // Parked, then written: not one statement per field.
  EXPECT_LE(field_writes, 2) << seen.size() << " statements";
  // Few statements would prove nothing if rows had been skipped, so this checks that the new label
  // reached all 140 fields.
  EXPECT_EQ(count("bilan_template_fields f", "f.label LIKE 'Nouveau %' AND f.tab_id IN (SELECT id FROM bilan_template_tabs WHERE template_id = :t)",
                  {{"t", t.id}}),
            140);
  // The first field was at order 0, so order 1 shows that the move was finished and no row was
  // left at its parking place.
  EXPECT_EQ(structure(*BilanTemplate::find(s(), t.id))[0]["fields"][0]["order"], 1);
}

}  // namespace
}  // namespace qn
