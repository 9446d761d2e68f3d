// The shared form-template engine against both kinds, on both databases: the writes each kind once had
// alone now run for the other too. A structure written in batches (more rows than one statement takes on
// either database), a reorder of a whole tab in one pass, values written over in batches, and the owner
// rule that tells the kinds apart (a practitioner's template is its owner's alone, a practice's template
// any user's of the practice).
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/actor.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/roles.hpp"
#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "app/services/form_templates/editor.hpp"
#include "app/services/form_templates/template_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using Json = nlohmann::ordered_json;
namespace ft = services::form_templates;

// What the tests use of a kind, named once per kind.
template <const models::TemplateKind& K>
struct KindRows {
  using Tab = models::TemplateTab<K>;
  using Field = models::TemplateField<K>;
  using Editor = ft::Editor<K>;
  using Planned = ft::PlannedTab<K>;
  // K is a reference template argument, so this returns the kind's own descriptor and not a copy.
  // The tests take table names, messages and the owner rule from it, which lets one test body
  // serve both kinds.
  static const models::TemplateKind& kind() { return K; }
  static void upsert(sql::Session& s, std::int64_t record, const std::vector<std::pair<std::int64_t, Json>>& values) {
    ft::upsert_values<K>(s, record, values, false);
  }
  static std::map<std::int64_t, Json> values(sql::Session& s, std::int64_t record) { return ft::field_values<K>(s, record); }
};

// Adds what the descriptor cannot give: how to create a template row and a record for values to
// belong to. The typed tests call these functions by name, so both kind structs must keep the same
// names and signatures.
struct AssessmentKind : KindRows<models::kAssessmentTemplates> {
  static std::int64_t make_template(sql::Session& s, std::int64_t cabinet, std::int64_t user) {
    models::BilanTemplate t;
    t.cabinet_id = cabinet;
    t.user_id = user;
    t.type_bilan_legacy = "orthoptique";
    return models::BilanTemplate::create(s, t).id;
  }
  static std::int64_t make_record(sql::Session& s, std::int64_t cabinet, std::int64_t patient, std::int64_t user) {
    return test::make_bilan(s, cabinet, patient, user);
  }
};

struct SessionKind : KindRows<models::kSessionTemplates> {
  // A session template refers to a session type, so the type is created first and its id passed
  // on. The practice id ends the technical name, so the two practices set up by the fixture get
  // different names.
  static std::int64_t make_template(sql::Session& s, std::int64_t cabinet, std::int64_t user) {
    models::SessionType type;
    type.cabinet_id = cabinet;
    type.name = "Basse vision";
    type.technical_name = "basse_vision_" + std::to_string(cabinet);
    models::SessionTemplate t;
    t.cabinet_id = cabinet;
    t.user_id = user;
    t.session_type_id = models::SessionType::create(s, type).id;
    t.is_default = true;
    return models::SessionTemplate::create(s, t).id;
  }
  static std::int64_t make_record(sql::Session& s, std::int64_t cabinet, std::int64_t patient, std::int64_t user) {
    return test::make_seance_reeducation(s, cabinet, patient, user);
  }
};

// The scene shared by the tests: practice a with its template's owner and a colleague, practice b
// with a stranger who owns the foreign template. Both templates start without tabs; a test adds
// the structure it needs through plan and write.
template <typename Kind>
class FormTemplateKinds : public test::DatabaseTest {
 protected:
  using Tab = typename Kind::Tab;
  using Field = typename Kind::Field;
  using Editor = typename Kind::Editor;
  static const models::TemplateKind& kind() { return Kind::kind(); }

  void SetUp() override {
    DatabaseTest::SetUp();
    a = test::make_cabinet(s(), "Cabinet A");
    b = test::make_cabinet(s(), "Cabinet B");
    owner = test::make_user(s(), a, "praticien_a", models::roles::kPraticien);
    colleague = test::make_user(s(), a, "praticien_a2", models::roles::kPraticien);
    stranger = test::make_user(s(), b, "praticien_b", models::roles::kPraticien);
    template_id = Kind::make_template(s(), a, owner);
    foreign_template_id = Kind::make_template(s(), b, stranger);
    // Committed here so that a rollback inside a test drops only that test's own writes and leaves
    // the practices, users and templates in place.
    s().commit();
  }

  services::Actor actor(std::int64_t user, std::int64_t cabinet) const { return {.user_id = user, .cabinet_id = cabinet}; }

  // `tabs` tabs of `fields` fields each, planned as a structure save or a creation plans them.
  std::vector<typename Kind::Planned> plan(int tabs, int fields, const std::string& label = "Champ") {
    const auto now = sql::utc_now();
    std::vector<typename Kind::Planned> out;
    for (int i = 0; i < tabs; ++i) {
      // The reference is good only until the next emplace_back, which may move the vector's
      // elements, so the tab is filled completely within this pass.
      auto& p = out.emplace_back();
      p.tab.name = "Onglet " + std::to_string(i + 1);
      p.tab.technical_name = "tab_" + std::to_string(i);
      p.tab.order = i;
      p.tab.created_at = now;
      // Numbering restarts in each tab: plan(3, 230) yields three fields called field_0, told
      // apart only by their tab.
      for (int j = 0; j < fields; ++j) {
        Field f;
        f.field_type = "text";
        f.label = label + " " + std::to_string(j);
        f.technical_name = "field_" + std::to_string(j);
        f.properties = Json{{"placeholder", "p" + std::to_string(j)}};
        f.order = j;
        f.created_at = f.updated_at = now;
        p.fields.push_back(std::move(f));
      }
    }
    return out;
  }

  // Writes the plan as a structure save does, then reads back the ids the database gave its fields
  // (write_tabs fills in the tabs' own ids only).
  void write(std::int64_t template_id, std::vector<typename Kind::Planned>& planned) {
    ft::write_tabs(s(), template_id, planned);
    const auto tabs = Tab::of_template(s(), template_id);
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const auto fields = tabs.at(i).template_fields(s());
      for (std::size_t j = 0; j < planned[i].fields.size(); ++j) planned[i].fields[j].id = fields.at(j).id;
    }
  }

  // Counts the whole table, whatever the template or practice, so an exact expectation holds only
  // if the test began with no such rows. The table name is joined into the text because SQL cannot
  // bind an identifier as a parameter.
  std::int64_t count(const char* table) { return s().scalar(std::string("SELECT count(*) FROM ") + table)->template as<std::int64_t>(); }

  std::int64_t a = 0, b = 0, owner = 0, colleague = 0, stranger = 0, template_id = 0, foreign_template_id = 0;
};

using Kinds = ::testing::Types<AssessmentKind, SessionKind>;
// Each test below is compiled once per kind, with TypeParam as the kind's struct. The fixture is
// then a dependent base class, which is why its members are reached through this-> and
// TestFixture::.
TYPED_TEST_SUITE(FormTemplateKinds, Kinds);

TYPED_TEST(FormTemplateKinds, StructureLargerThanOneStatementIsWrittenWhole) {
  using Tab = typename TestFixture::Tab;
  auto planned = this->plan(3, 230);  // 690 fields: several statements on both databases
  this->write(this->template_id, planned);
  this->s().commit();

  const auto tabs = Tab::of_template(this->s(), this->template_id);
  ASSERT_EQ(tabs.size(), 3u);
  for (std::size_t i = 0; i < tabs.size(); ++i) {
    // The planned tab id was filled in by write_tabs itself, so this checks that the ids it hands
    // back belong to the right tabs and not merely that ids exist.
    EXPECT_EQ(tabs[i].id, planned[i].tab.id);
    EXPECT_EQ(tabs[i].technical_name, "tab_" + std::to_string(i));
    const auto fields = tabs[i].template_fields(this->s());
    ASSERT_EQ(fields.size(), 230u);
    for (std::size_t j = 0; j < fields.size(); ++j) {
      // Tab, order, name and properties are compared for every row, so a row lost, repeated or
      // attached to the wrong tab where one statement ends and the next begins would show.
      EXPECT_EQ(fields[j].tab_id, tabs[i].id);
      EXPECT_EQ(fields[j].order, static_cast<int>(j));
      EXPECT_EQ(fields[j].technical_name, "field_" + std::to_string(j));
      // The extra parentheses keep the macro from splitting the braced value at its comma.
      EXPECT_EQ(fields[j].properties, (Json{{"placeholder", "p" + std::to_string(j)}}));
    }
  }
}

TYPED_TEST(FormTemplateKinds, StructureWithATooLongLabelWritesNothing) {
  auto planned = this->plan(2, 40);
  // The one bad value sits in the last of 80 fields, so everything planned ahead of it is valid
  // and could already have been sent when the error comes.
  planned[1].fields[39].label = std::string(201, 'x');
  EXPECT_THROW(ft::write_tabs(this->s(), this->template_id, planned), sql::DatabaseError);
  // The failed transaction has to end before the counts, since a database may refuse further
  // queries in it. The zeros then show that no tab or field outlived the rollback.
  this->s().rollback();
  EXPECT_EQ(this->count(TestFixture::kind().tabs_table), 0);
  EXPECT_EQ(this->count(TestFixture::kind().fields_table), 0);
}

TYPED_TEST(FormTemplateKinds, ReorderMovesAWholeTabInOnePass) {
  using Tab = typename TestFixture::Tab;
  using Editor = typename TestFixture::Editor;
  auto planned = this->plan(1, 40);
  auto foreign = this->plan(1, 2);
  this->write(this->template_id, planned);
  this->write(this->foreign_template_id, foreign);
  this->s().commit();

  // Reversed, with an unknown id, another practice's field and a field listed twice (its later place
  // wins) among them; each uses up its position.
  std::vector<std::optional<std::int64_t>> ids;
  const auto& fields = planned[0].fields;
  // Reversing puts field 39 at position 0 and field 0 at 39. The two insertions below push later
  // entries back: field 36 lands at 4, field 35 at 6 and field 0 at 41, so the repeated field 39
  // is appended at 42.
  for (auto it = fields.rbegin(); it != fields.rend(); ++it) ids.emplace_back(it->id);
  ids.insert(ids.begin() + 3, std::nullopt);
  ids.insert(ids.begin() + 5, foreign[0].fields[0].id);
  ids.emplace_back(fields[39].id);  // first listed at 0, last at 42
  Editor::reorder_fields(this->s(), this->actor(this->owner, this->a), ids);

  std::map<std::int64_t, int> order;
  // Keyed by id because the rows now come back in their new order and no longer line up with the
  // plan.
  for (const auto& f : Tab::of_template(this->s(), this->template_id)[0].template_fields(this->s())) order[f.id] = f.order;
  for (std::size_t position = 0; position < ids.size(); ++position) {
    // These entries have no field in this tab, so there is no order to compare, yet position still
    // advances past them. That is how the loop proves that they use up a place.
    if (!ids[position] || *ids[position] == foreign[0].fields[0].id) continue;
    // The first mention of field 39 is passed over because its expected order is 42, which the
    // last entry checks.
    if (*ids[position] == fields[39].id && position == 0) continue;
    EXPECT_EQ(order.at(*ids[position]), static_cast<int>(position)) << "position " << position;
  }
  const auto untouched = Tab::of_template(this->s(), this->foreign_template_id)[0].template_fields(this->s());
  // The foreign field was listed at position 5, so an order of 5 here would mean that the reorder
  // reached into the other practice.
  EXPECT_EQ(untouched[0].order, 0);
  EXPECT_EQ(untouched[1].order, 1);
}

TYPED_TEST(FormTemplateKinds, ValuesAreWrittenOverInBatches) {
  auto planned = this->plan(1, 60);
  this->write(this->template_id, planned);
  const auto patient = test::make_patient(this->s(), this->a, this->owner, "Durand");
  const auto record = TypeParam::make_record(this->s(), this->a, patient, this->owner);
  this->s().commit();

  std::vector<std::pair<std::int64_t, Json>> first, second;
  for (const auto& f : planned[0].fields) {
    first.emplace_back(f.id, "v" + std::to_string(f.order));
    // Odd orders get a number and even ones an array, so the second write changes the JSON type as
    // well as the content of what the first stored as text.
    second.emplace_back(f.id, f.order % 2 ? Json(f.order) : Json::array({"a", f.order}));
  }
  second.emplace_back(planned[0].fields[0].id, "dernier");  // named twice: the last value stays
  TypeParam::upsert(this->s(), record, first);
  TypeParam::upsert(this->s(), record, second);
  this->s().commit();

  const auto values = TypeParam::values(this->s(), record);
  ASSERT_EQ(values.size(), 60u);
  // The second batch names 61 values for 60 fields. Exactly 60 rows means that they replaced the
  // first batch instead of being added beside it.
  EXPECT_EQ(this->count(TestFixture::kind().values_table), 60);
  EXPECT_EQ(values.at(planned[0].fields[0].id), "dernier");
  // The number 1 was written and the text "1" is expected back: plain numbers are read as strings,
  // while the array below keeps its structure.
  EXPECT_EQ(values.at(planned[0].fields[1].id), "1");
  EXPECT_EQ(values.at(planned[0].fields[2].id), Json::array({"a", 2}));
}

TYPED_TEST(FormTemplateKinds, OwnerRuleFollowsTheKind) {
  using Editor = typename TestFixture::Editor;
  auto planned = this->plan(1, 1);
  this->write(this->template_id, planned);
  // Committed before the refused calls, because each is followed by a rollback that would
  // otherwise remove the tab and field too.
  this->s().commit();
  const auto tab_id = planned[0].tab.id;
  const auto field_id = planned[0].fields[0].id;

  // Another practice: as if missing, whoever asks.
  try {
    Editor::toggle_field(this->s(), this->actor(this->stranger, this->b), field_id);
    // Reached only if the call did not throw; without it, an edit wrongly allowed would let the
    // test pass.
    ADD_FAILURE() << "another practice's field was toggled";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.status, 403);
    EXPECT_EQ(e.message, TestFixture::kind().field_missing);
  }
  this->s().rollback();

  // A colleague of the same practice.
  const auto colleague = this->actor(this->colleague, this->a);
  // The expected outcome is chosen from the descriptor: a practice-owned kind accepts the
  // colleague's rename, the other answers 403 with its not_owner message.
  if (TestFixture::kind().owner == models::TemplateKind::Owner::practice) {
    EXPECT_EQ(Editor::update_tab(this->s(), colleague, tab_id, std::string("Renommé"), std::nullopt).name, "Renommé");
  } else {
    try {
      Editor::update_tab(this->s(), colleague, tab_id, std::string("Renommé"), std::nullopt);
      ADD_FAILURE() << "a colleague changed the practitioner's template";
    } catch (const http::UserError& e) {
      EXPECT_EQ(e.status, 403);
      EXPECT_EQ(e.message, TestFixture::kind().not_owner);
    }
    this->s().rollback();
    // Read with plain SQL, so the check does not lean on the editor under test. "Onglet 1" is the
    // name plan gives the first tab.
    EXPECT_EQ(this->s().scalar(std::string("SELECT name FROM ") + TestFixture::kind().tabs_table + " WHERE id = :id",
                               {{"id", tab_id}})->as_string(),
              "Onglet 1");
  }
}

}  // namespace
}  // namespace qn
