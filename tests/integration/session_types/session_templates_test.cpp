// Session templates on both databases: the built-in template of a type, finding the practice's default
// whoever made it, the display objects, replacing a structure (defaults, values that go, a failure that
// leaves the former structure, another practice refused), the practice lookups of tabs and fields, and
// the values of a session.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/reeducation.hpp"
#include "app/models/roles.hpp"
#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "app/services/form_templates/session_template_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using models::SessionTemplate;
using models::SessionTemplateField;
using models::SessionTemplateTab;
using models::SessionType;
using services::SessionTemplateService;
using Json = nlohmann::ordered_json;

// Calls the models and the service directly, without HTTP, and shares the session s() between a
// test and its helpers. Code under test may commit or roll back on that same session, so rows that
// must outlast a failure are committed first.
class SessionTemplates : public test::DatabaseTest {
 protected:
  void SetUp() override {
    // Has to run first, because the helpers below already write through s().
    DatabaseTest::SetUp();
    a = test::make_cabinet(s(), "Cabinet A");
    b = test::make_cabinet(s(), "Cabinet B");
    ua = test::make_user(s(), a, "praticien_a", models::roles::kPraticien);
    ua2 = test::make_user(s(), a, "praticien_a2", models::roles::kPraticien);
    ub = test::make_user(s(), b, "praticien_b", models::roles::kPraticien);
    basse_vision = type(a, "Basse vision", "basse_vision");
    // Practice b gets the same technical name, so a lookup that forgot to filter by practice could
    // pick the wrong type.
    type(b, "Basse vision", "basse_vision");
    // Several tests provoke database errors; once committed, these rows are not lost when the
    // failed work is rolled back.
    s().commit();
  }

  // Does not commit, so the caller decides when the type becomes permanent.
  std::int64_t type(std::int64_t cabinet, const std::string& name, const std::string& technical_name) {
    SessionType t;
    t.cabinet_id = cabinet;
    t.name = name;
    t.technical_name = technical_name;
    return SessionType::create(s(), t).id;
  }

  // Joins both names of each tab in the order tabs() returns them, for instance "bilan:Bilan", so
  // one comparison checks number, order and naming.
  std::vector<std::string> tab_names(const SessionTemplate& t) {
    std::vector<std::string> out;
    for (const auto& tab : t.tabs(s())) out.push_back(tab.technical_name + ":" + tab.name);
    return out;
  }

  // A bound parameter cannot stand for a table name, so the name is joined into the statement;
  // callers pass literals. The count covers both practices.
  std::int64_t count_rows(const std::string& table) {
    return s().scalar("SELECT count(*) FROM " + table)->as<std::int64_t>();
  }
  std::int64_t count_templates() { return count_rows("session_templates"); }

  std::int64_t a = 0, b = 0, ua = 0, ua2 = 0, ub = 0, basse_vision = 0;
};

TEST_F(SessionTemplates, BuiltInTemplateIsTheDefaultAndIsFoundForEveryone) {
  // No template exists yet, so this call builds one from the built-in tabs and fields, and the
  // user passed becomes its owner.
  const auto t = SessionTemplateService::get_or_create_default_template(s(), ua, a, "basse_vision");
  EXPECT_EQ(t.name, "Template Basse vision");
  EXPECT_TRUE(t.is_default);
  EXPECT_EQ(t.user_id, ua);
  EXPECT_EQ(t.type_seance(s()), "basse_vision");
  EXPECT_EQ(tab_names(t), (std::vector<std::string>{"principal:Séance", "suivi:Suivi & Objectifs"}));
  const auto tabs = t.tabs(s());
  ASSERT_EQ(tabs.size(), 2u);
  const auto principal = tabs[0].template_fields(s());
  const auto suivi = tabs[1].template_fields(s());
  EXPECT_EQ(principal.size(), 11u);
  EXPECT_EQ(suivi.size(), 5u);
  for (const auto& f : principal) EXPECT_TRUE(f.is_system && f.enabled) << f.technical_name;
  EXPECT_EQ(principal[1].width, "left");
  EXPECT_EQ(principal[9].properties, (Json{{"placeholder", "Comportement, difficultés observées, progrès..."}, {"rows", 4}}));
  EXPECT_TRUE(tabs[0].is_system);

  // Another practitioner of the practice gets the same template; nothing new is made.
  const auto again = SessionTemplateService::get_or_create_default_template(s(), ua2, a, "basse_vision");
  EXPECT_EQ(again.id, t.id);
  EXPECT_EQ(count_templates(), 1);
  // A second build from the built-ins meets the unique name and leaves nothing behind; a caller that
  // found no default (another request made it meanwhile) is answered that one.
  EXPECT_THROW(SessionTemplateService::create_template_from_system_fields(s(), ua2, a, "basse_vision"),
               sql::DatabaseError);
  // The failed build must not leave a template behind, and the session must still be usable for
  // this query.
  EXPECT_EQ(count_templates(), 1);
  // The build inside fails on the taken name again, but here the default is then read and returned
  // in place of the error.
  EXPECT_EQ(SessionTemplateService::create_default_or_read_again(s(), ua2, a, "basse_vision").id, t.id);
  EXPECT_EQ(count_templates(), 1);
  // With the flag removed the name still clashes, yet there is no default to read again, so the
  // database error has to reach the caller.
  s().execute("UPDATE session_templates SET is_default = :no WHERE id = :id", {{"no", false}, {"id", t.id}});
  s().commit();
  EXPECT_THROW(SessionTemplateService::create_default_or_read_again(s(), ua2, a, "basse_vision"), sql::DatabaseError)
      << "a clash with a template that is not the default is no default made meanwhile";
  // Gives the template its flag back, so the state is again the one the first half of the test
  // produced.
  s().execute("UPDATE session_templates SET is_default = :yes WHERE id = :id", {{"yes", true}, {"id", t.id}});
  s().commit();

  for (const auto& [type_seance, text] :
       {std::pair{"inconnu", "Type de séance 'inconnu' non trouvé pour ce cabinet"}}) {
    try {
      SessionTemplateService::get_or_create_default_template(s(), ua, a, type_seance);
      ADD_FAILURE();
    } catch (const services::SessionTemplateMissing& e) {
      // The lookup of the default names the practice in its message, while the direct build
      // further down ends at "non trouvé"; the two texts are checked apart.
      EXPECT_EQ(e.message, text);
    }
  }
  try {
    SessionTemplateService::create_template_from_system_fields(s(), ua, a, "inconnu");
    ADD_FAILURE();
  } catch (const services::SessionTemplateMissing& e) {
    EXPECT_EQ(e.message, "Type de séance 'inconnu' non trouvé");
  }
}

TEST_F(SessionTemplates, DisplayObjectsListEveryTabAndOnlyEnabledFields) {
  auto t = SessionTemplateService::create_template_from_system_fields(s(), ua, a, "basse_vision");
  const auto tabs = t.tabs(s());
  auto suivi_tab = tabs[1];
  // Switches off a whole tab here and a single field below, because the display object treats the
  // two differently.
  suivi_tab.enabled = false;
  suivi_tab.save(s());
  auto fields = tabs[0].template_fields(s());
  fields[4].enabled = false;  // exercice_1
  fields[4].save(s());
  t.set_content_field("notes", "libres");
  t.save(s());
  s().commit();

  // Loads the template again from the database, so the result shows what was stored and not what
  // the object t still holds.
  const Json d = SessionTemplate::find(s(), t.id)->to_dict(s());
  std::vector<std::string> keys;
  // ordered_json keeps the members in the order they were added, so the comparison fixes their
  // order as well as their names.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "cabinet_id", "user_id", "session_type_id", "type_seance",
                                            "session_type_name", "name", "content", "tabs", "is_default", "created_at",
                                            "updated_at"}));
  EXPECT_EQ(d["session_type_name"], "Basse vision");
  EXPECT_EQ(d["content"], (Json{{"notes", "libres"}}));
  ASSERT_EQ(d["tabs"].size(), 2u);
  EXPECT_EQ(d["tabs"][1]["enabled"], false);
  // The disabled tab is still listed, with its five enabled fields.
  EXPECT_EQ(d["tabs"][1]["fields"].size(), 5u);
  // The tab has eleven built-in fields, and the one disabled above is left out, which makes ten.
  EXPECT_EQ(d["tabs"][0]["fields"].size(), 10u);
  for (const auto& f : d["tabs"][0]["fields"]) EXPECT_NE(f["technical_name"], "exercice_1");
  std::vector<std::string> tab_keys;
  for (const auto& [k, v] : d["tabs"][0].items()) tab_keys.push_back(k);
  EXPECT_EQ(tab_keys, (std::vector<std::string>{"id", "template_id", "name", "technical_name", "order", "is_system",
                                                "enabled", "created_at", "fields"}));
  EXPECT_EQ(d["tabs"][0]["fields"][0]["icon"], "fa-solid fa-clipboard");
  // A missing member gives the fallback passed in, or an empty string when none is passed.
  EXPECT_EQ(SessionTemplate::find(s(), t.id)->get_content_field("absent", "défaut"), "défaut");
  EXPECT_EQ(SessionTemplate::find(s(), t.id)->get_content_field("absent"), "");

  // Listing by name, of one type or all; the default of a type.
  const auto other_type = type(a, "Fatigue", "fatigue");
  SessionTemplate named;
  named.cabinet_id = a;
  named.session_type_id = basse_vision;
  named.name = "Alpha";
  SessionTemplate::create(s(), named);
  // The same object is changed and created a second time, which inserts another row; its user and
  // default flag are left as they are.
  named.session_type_id = other_type;
  named.name = "Bêta";
  SessionTemplate::create(s(), named);
  s().commit();
  std::vector<std::string> names;
  for (const auto& x : SessionTemplate::get_for_cabinet(s(), a, basse_vision)) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Template Basse vision"}));
  // Without a type the listing covers the whole practice: the built-in template, "Alpha" and
  // "Bêta".
  EXPECT_EQ(SessionTemplate::get_for_cabinet(s(), a).size(), 3u);
  EXPECT_EQ(SessionTemplate::get_default_for_type(s(), a, basse_vision)->id, t.id);
  // "Bêta" is the only template of its type, but the model's create does not make it the default;
  // the first-is-default rule seen on the records address does not apply at this level.
  EXPECT_FALSE(SessionTemplate::get_default_for_type(s(), a, other_type));
}

TEST_F(SessionTemplates, StructureIsReplacedWholeWithDefaultsAndTheFormerValuesGo) {
  auto t = SessionTemplateService::create_template_from_system_fields(s(), ua, a, "basse_vision");
  const auto seance = test::make_seance_reeducation(s(), a, test::make_patient(s(), a, ua, "MARTIN"), ua);
  s().commit();
  // Kept as a copy made before the replacement, because its id is sent back in the structure and
  // its stored value must disappear.
  const auto old_field = t.tabs(s())[0].template_fields(s())[1];
  SessionTemplateService::save_field_values(s(), seance, {{old_field.id, "Lecture ciblée"}});
  ASSERT_EQ(SessionTemplateService::get_field_values(s(), seance).size(), 1u);

  // The former identifiers and orders are not read; members absent take their defaults.
  const Json structure = Json::array({
      Json::object(),
      {{"id", t.tabs(s())[0].id},
       {"name", "Bilan"},
       {"technical_name", "bilan"},
       {"order", 7},
       {"enabled", false},
       {"fields",
        {Json::object(),
         {{"id", old_field.id}, {"field_type", "slider"}, {"label", "Échelle"}, {"technical_name", "echelle"},
          {"properties", {{"min", 1}}}, {"width", "left"}, {"is_system", true}}}}},
  });
  SessionTemplateService::update_template_structure(s(), t.id, structure, ua, a);
  // The default technical name counts from 0 and the visible name from 1, so the first tab becomes
  // "tab_0" with "Onglet 1".
  EXPECT_EQ(tab_names(t), (std::vector<std::string>{"tab_0:Onglet 1", "bilan:Bilan"}));
  const auto tabs = t.tabs(s());
  EXPECT_TRUE(tabs[0].enabled);
  EXPECT_FALSE(tabs[1].enabled);
  // The order comes from the position in the array, so the second tab gets 1 and not the 7 that
  // was sent.
  EXPECT_EQ(tabs[1].order, 1);
  const auto fields = tabs[1].template_fields(s());
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].field_type, "text");
  EXPECT_EQ(fields[0].label, "Champ");
  EXPECT_EQ(fields[0].technical_name, "field_0");
  EXPECT_EQ(fields[0].width, "full");
  EXPECT_EQ(fields[0].properties, Json::object());
  EXPECT_EQ(fields[1].technical_name, "echelle");
  EXPECT_EQ(fields[1].order, 1);
  // Unlike id and order, is_system is taken over from the structure.
  EXPECT_TRUE(fields[1].is_system);
  // Sending the old id does not keep the field: its row is replaced by a new one, and the value
  // attached to the former row goes with it.
  EXPECT_TRUE(SessionTemplateService::get_field_values(s(), seance).empty());
  EXPECT_EQ(count_rows("session_template_fields"), 2);

  // An empty array is a valid structure that leaves the template without tabs. The practice
  // argument is omitted here, which the call accepts.
  SessionTemplateService::update_template_structure(s(), t.id, Json::array(), ua);
  EXPECT_TRUE(t.tabs(s()).empty());
  EXPECT_EQ(count_rows("session_template_fields"), 0);
}

TEST_F(SessionTemplates, FailedReplacementLeavesTheFormerStructureAndAnotherPracticeIsRefused) {
  const auto t = SessionTemplateService::create_template_from_system_fields(s(), ua, a, "basse_vision");
  // The snapshot includes the ids of tabs and fields, so equality later means that the same rows
  // survived, not that similar ones were rebuilt.
  const auto before = t.to_dict(s());
  // Two fields of one tab share a technical name, so the fault only shows once the database is
  // being written.
  const Json duplicate = Json::array(
      {{{"name", "Un"}, {"fields", {{{"technical_name", "x"}}, {{"technical_name", "x"}}}}}});
  EXPECT_THROW(SessionTemplateService::update_template_structure(s(), t.id, duplicate, ua, a), sql::DatabaseError);
  EXPECT_EQ(t.to_dict(s())["tabs"], before["tabs"]);

  // A name of 101 characters has a valid shape and is refused by the database itself, hence
  // DatabaseError and not the 400 of the malformed cases.
  const Json too_long = Json::array({{{"name", std::string(101, 'n')}}});
  EXPECT_THROW(SessionTemplateService::update_template_structure(s(), t.id, too_long, ua, a), sql::DatabaseError);
  EXPECT_EQ(t.to_dict(s())["tabs"], before["tabs"]);

  // Wrong shapes at each level: no array at the top, a tab that is a number, fields that are text,
  // a numeric name and properties that are text. They give the caller's error with one common
  // message, not a database error.
  for (const Json& malformed : {Json::object(), Json::array({1}), Json::array({{{"fields", "x"}}}),
                                Json::array({{{"name", 3}}}), Json::array({{{"fields", {{{"properties", "x"}}}}}})}) {
    try {
      SessionTemplateService::update_template_structure(s(), t.id, malformed, ua, a);
      ADD_FAILURE() << malformed.dump();
    } catch (const http::UserError& e) {
      EXPECT_EQ(e.status, 400) << malformed.dump();
      EXPECT_EQ(e.message, "Structure du template invalide");
    }
  }
  EXPECT_EQ(t.to_dict(s())["tabs"], before["tabs"]);

  try {
    // User and practice both belong to b, and the empty structure would erase the template of a if
    // the call were let through.
    SessionTemplateService::update_template_structure(s(), t.id, Json::array(), ub, b);
    ADD_FAILURE();
  } catch (const services::SessionTemplateRefused& e) {
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.message, "Accès refusé à ce template");
  }
  EXPECT_EQ(t.to_dict(s())["tabs"], before["tabs"]);
  try {
    // Only one template exists in this test, so an id 1000 higher cannot match a row.
    SessionTemplateService::update_template_structure(s(), t.id + 1000, Json::array(), ua, a);
    ADD_FAILURE();
  } catch (const services::SessionTemplateMissing& e) {
    EXPECT_EQ(e.message, "Template " + std::to_string(t.id + 1000) + " non trouvé");
  }

  // Tabs and fields are reached within a practice through their template.
  const auto tab = t.tabs(s())[0];
  const auto field = tab.template_fields(s())[0];
  // The same id is found for the owning practice and not for the other, so a caller can treat a
  // foreign id like an unknown one.
  EXPECT_TRUE(SessionTemplateTab::find_in_cabinet(s(), tab.id, a));
  EXPECT_FALSE(SessionTemplateTab::find_in_cabinet(s(), tab.id, b));
  EXPECT_TRUE(SessionTemplateField::find_in_cabinet(s(), field.id, a));
  EXPECT_FALSE(SessionTemplateField::find_in_cabinet(s(), field.id, b));
}

TEST_F(SessionTemplates, ValuesOfASessionKeepOneRowPerField) {
  const auto t = SessionTemplateService::create_template_from_system_fields(s(), ua, a, "basse_vision");
  const auto fields = t.tabs(s())[0].template_fields(s());
  const auto seance = test::make_seance_reeducation(s(), a, test::make_patient(s(), a, ua, "MARTIN"), ua);
  s().commit();
  SessionTemplateService::save_field_values(s(), seance, {{fields[1].id, "Autre"}, {fields[5].id, 7}});
  // The second save overwrites fields[1], adds fields[4] with a null and does not mention
  // fields[5], whose value must stay.
  SessionTemplateService::save_field_values(s(), seance, {{fields[1].id, Json::array({"a", "b"})}, {fields[4].id, nullptr}});
  const auto values = SessionTemplateService::get_field_values(s(), seance);
  EXPECT_EQ(values.at(fields[1].id), Json::array({"a", "b"}));
  // The number 7 comes back as the text "7", whereas the array keeps its JSON form.
  EXPECT_EQ(values.at(fields[5].id), "7");
  EXPECT_TRUE(values.at(fields[4].id).is_null());
  // Four values were saved over the two calls, but fields[1] was in both, which leaves three rows.
  EXPECT_EQ(count_rows("session_field_values"), 3);
  // The text column must be null now that the field holds an array, so the earlier "Autre" does
  // not linger beside the new value.
  EXPECT_EQ(s().scalar("SELECT value_text FROM session_field_values WHERE field_id = :f", {{"f", fields[1].id}})
                .has_value(),
            false);

  // Deleting the session takes its values; deleting the type takes its templates and all below.
  s().execute("DELETE FROM seances_reeducation WHERE id = :id", {{"id", seance}});
  s().commit();
  EXPECT_EQ(count_rows("session_field_values"), 0);
  s().execute("DELETE FROM session_types WHERE id = :id", {{"id", basse_vision}});
  s().commit();
  // Only practice a ever had a template here, so removing its type empties the three tables,
  // although practice b keeps its type.
  EXPECT_EQ(count_templates(), 0);
  EXPECT_EQ(count_rows("session_template_tabs"), 0);
  EXPECT_EQ(count_rows("session_template_fields"), 0);
}

}  // namespace
}  // namespace qn
