// The assessment entry form against the suite's database: the types a practice may choose, and the
// values a post writes into a stored assessment and the edit page reads back from it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/bilans/bilan_form.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

using namespace qn;
using qn::bilans::BilanForm;
using qn::models::AssessmentType;
using qn::models::Bilan;

namespace {

using BilanFormPost = std::map<std::string, std::vector<std::string>>;

// Stands in for a posted form. The map is captured by copy, so the returned function outlives the
// temporary it is given, and a field that was not posted yields an empty list.
forms::FormInput bilan_form_post(const BilanFormPost& in) {
  return [in](std::string_view name) {
    auto it = in.find(std::string(name));
    return it == in.end() ? std::vector<std::string>{} : it->second;
  };
}

class BilanFormRecords : public test::DatabaseTest {
 protected:
  // Creates a type whose label and technical name are the same text and returns its id. It does
  // not commit; the tests do so once their records are complete.
  std::int64_t type(std::int64_t cabinet_id, const std::string& name, int order, bool active = true) {
    AssessmentType t;
    t.cabinet_id = cabinet_id;
    t.name = name;
    t.technical_name = name;
    t.order = order;
    t.is_active = active;
    return AssessmentType::create(s(), t).id;
  }
};

// The retired type and the other practice's type both have order 0, so they would come first if
// either filter failed. "neurovisuel" is created before "orthoptique" but has the higher order, so
// a list sorted by creation would fail too.
TEST_F(BilanFormRecords, OffersOnlyThePracticesActiveTypes) {
  const auto mine = test::make_cabinet(s(), "Cabinet A");
  const auto other = test::make_cabinet(s(), "Cabinet B");
  const auto second = type(mine, "neurovisuel", 2);
  const auto first = type(mine, "orthoptique", 1);
  const auto retired = type(mine, "ancien", 0, false);
  const auto foreign = type(other, "orthoptique", 0);
  s().commit();

  // The choices are taken from the database for one practice, so the types have to exist before
  // the form is built.
  auto form = BilanForm::for_cabinet(s(), mine);
  EXPECT_EQ(form.choices("type_bilan"), (bilans::Choices{{std::to_string(first), "orthoptique"},
                                                         {std::to_string(second), "neurovisuel"}}));
  struct Case {
    const char* name;
    std::int64_t id;
    bool accepted;
  } cases[] = {{"own type", second, true}, {"inactive type", retired, false}, {"another practice's type", foreign, false}};
  for (const auto& c : cases) {
    // A valid status is posted along with the type, so that the type is what decides the outcome.
    // The same form is processed again for each case.
    form.process(bilan_form_post({{"type_bilan", {std::to_string(c.id)}}, {"statut", {"brouillon"}}}), {});
    EXPECT_EQ(form.validate(), c.accepted) << c.name;
    if (!c.accepted) {
      // Exactly one message is expected, so an error left over from the previous refused case
      // would show here as a second entry.
      EXPECT_EQ(form.errors()["type_bilan"], std::vector<std::string>{"Choix invalide."}) << c.name;
    }
  }
}

TEST_F(BilanFormRecords, PostedValuesSurviveTheDatabaseAndRefillTheEditForm) {
  const auto cabinet = test::make_cabinet(s(), "Cabinet");
  const auto user = test::make_user(s(), cabinet, "praticien", "Praticien");
  const auto patient = test::make_patient(s(), cabinet, user, "Martin");
  const auto kind = type(cabinet, "orthoptique", 0);
  s().commit();

  // Every code of the longest list: the longest value its column must hold.
  const std::vector<std::string> every_arrangement{
      "aucun",       "pap",         "demande_pap",         "aesh_temps_partiel", "aesh_temps_complet",
      "classe_ulis", "ordinateur_portable", "cours_photocopies", "tiers_temps", "allegement_controles",
      "allegement_devoirs", "aide_maitresse", "temps_supplementaire"};
  auto posted = BilanForm::for_cabinet(s(), cabinet);
  // The values are chosen for what conversion may lose: a leap day, a decimal typed with a comma
  // ("2,5"), a non-ASCII sign in "2Δ", lists with several codes, and JSON text with quotes and
  // brackets.
  posted.process(bilan_form_post({{"type_bilan", {std::to_string(kind)}},
                                  {"statut", {"brouillon"}},
                                  {"date_bilan", {"2024-03-05"}},
                                  {"ordonnance_date", {"2024-02-29"}},
                                  {"duree_minutes", {"45"}},
                                  {"poids_naissance", {"3.2"}},
                                  {"temps_ecran_heures", {"2,5"}},
                                  {"sous_cycloplegique", {"y"}},
                                  {"accouchement", {"forceps", "voie_basse"}},
                                  {"amenagements_scolaires", every_arrangement},
                                  {"davis_analyse", {"concentre_haut_lineaire"}},
                                  {"maddox", {"Hyperphorie droite 2Δ"}},
                                  {"bilan_psychologie", {"y"}},
                                  {"dem_charts_json", {R"({"courbes": []})"}}}),
                  {});
  ASSERT_TRUE(posted.validate()) << testing::PrintToString(posted.errors());
  // Practice, patient and practitioner are not among the posted values, so they are set by hand
  // before populate adds the form's fields to the record.
  Bilan b;
  b.cabinet_id = cabinet;
  b.patient_id = patient;
  b.orthophoniste_id = user;
  posted.populate(b);
  const auto id = Bilan::create(s(), b).id;
  s().commit();

  const auto stored = Bilan::find(s(), id);
  ASSERT_TRUE(stored);
  // Several ticked codes share one text column, joined by commas in the order posted.
  EXPECT_EQ(stored->accouchement, "forceps,voie_basse");
  // The form field is called type_bilan, but its value lands in assessment_type_id as a number.
  EXPECT_EQ(stored->assessment_type_id, kind);
  // A new form is filled from the stored row, so what it shows can come from the database but not
  // from the earlier post.
  auto edit = BilanForm::for_cabinet(s(), cabinet);
  edit.fill(*stored);
  // Values come back as the text an input would hold: "2,5" was posted and "2.5" is expected,
  // while the dates keep their year-month-day form.
  for (const auto& [field, expected] : std::map<std::string, std::string>{{"type_bilan", std::to_string(kind)},
                                                                          {"date_bilan", "2024-03-05"},
                                                                          {"ordonnance_date", "2024-02-29"},
                                                                          {"duree_minutes", "45"},
                                                                          {"poids_naissance", "3.2"},
                                                                          {"temps_ecran_heures", "2.5"},
                                                                          {"maddox", "Hyperphorie droite 2Δ"},
                                                                          {"patient_id", std::to_string(patient)}}) {
    EXPECT_EQ(edit.value(field), expected) << field;
  }
  // The comparison covers order as well as content, so the thirteen codes must return complete and
  // in the order posted.
  EXPECT_EQ(edit.codes("amenagements_scolaires"), every_arrangement);
  EXPECT_TRUE(edit.checked("sous_cycloplegique"));
  EXPECT_TRUE(edit.checked("bilan_psychologie"));
  // A box that was not posted must read as unchecked.
  EXPECT_FALSE(edit.checked("bilan_orthophonie"));

  // Saved again unchanged, the record is the same.
  ASSERT_TRUE(edit.validate()) << testing::PrintToString(edit.errors());
  // Working on a copy leaves the stored record untouched for the comparison. Comparing the full
  // dictionaries also catches a field that populate would clear or reformat, even one not checked
  // by name above.
  Bilan again = *stored;
  edit.populate(again);
  EXPECT_EQ(Bilan::fields().to_dict(again), Bilan::fields().to_dict(*stored));
}

}  // namespace
