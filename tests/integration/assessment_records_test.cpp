// The assessment record and the assessment types on the suite's database: default types per specialty,
// the practice's lists, the type of an assessment set and read by technical name, and a whole record
// written and read back.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

using namespace qn;
using namespace qn::models;
using nlohmann::ordered_json;

namespace {

// The helpers create their rows on the session of the base fixture without committing. A case
// commits when it needs to.
class AssessmentRecords : public test::DatabaseTest {
 protected:
  // Returns the stored practice with its id, which the types refer to.
  Cabinet practice(const std::string& nom, const std::string& specialty = "orthoptiste") {
    Cabinet c;
    c.nom = nom;
    c.specialty_type = specialty;
    return Cabinet::create(s(), c);
  }
  // The displayed name is built from the technical one: "ancien" gives "Type ancien", the label
  // expected further down when that type is linked.
  AssessmentType type(std::int64_t cabinet_id, const std::string& technical_name, int order = 0, bool active = true) {
    AssessmentType t;
    t.cabinet_id = cabinet_id;
    t.name = "Type " + technical_name;
    t.technical_name = technical_name;
    t.order = order;
    t.is_active = active;
    return AssessmentType::create(s(), t);
  }
  // Keeps the order of the list, so comparing the names also checks the sorting.
  std::vector<std::string> names(const std::vector<AssessmentType>& types) {
    std::vector<std::string> out;
    for (const auto& t : types) out.push_back(t.technical_name);
    return out;
  }
};

// An empty specialty is treated as orthoptics and gets the same three types. The physiotherapy
// practice gets a single generic one.
TEST_F(AssessmentRecords, DefaultTypesFollowTheSpecialty) {
  struct Case {
    const char* specialty;
    std::vector<std::string> technical_names;
    std::vector<std::string> names;
  } cases[] = {
      {"orthoptiste", {"orthoptique", "neurovisuel", "basse_vision"}, {"Orthoptique", "Neurovisuel", "Basse Vision"}},
      {"", {"orthoptique", "neurovisuel", "basse_vision"}, {"Orthoptique", "Neurovisuel", "Basse Vision"}},
      {"kinesitherapeute", {"standard"}, {"Bilan Standard"}},
  };
  for (const auto& c : cases) {
    const Cabinet cabinet = practice(std::string("Cabinet ") + c.specialty, c.specialty);
    // The call returns how many types it created.
    EXPECT_EQ(AssessmentType::create_defaults_for_cabinet(s(), cabinet), static_cast<int>(c.names.size()));
    s().commit();
    const auto types = AssessmentType::get_for_cabinet(s(), cabinet.id);
    EXPECT_EQ(names(types), c.technical_names) << c.specialty;
    for (std::size_t i = 0; i < types.size(); ++i) {
      EXPECT_EQ(types[i].name, c.names[i]);
      // Positions count from 0 in the order of creation, which is also the order the list comes
      // back in.
      EXPECT_EQ(types[i].order, static_cast<int>(i));
      EXPECT_FALSE(types[i].acte_type_id);
      EXPECT_FALSE(types[i].created_by);
      EXPECT_TRUE(types[i].created_at);
    }
  }
}

TEST_F(AssessmentRecords, DefaultInstructionsShareOneShape) {
  const Cabinet cabinet = practice("Cabinet");
  AssessmentType::create_defaults_for_cabinet(s(), cabinet);
  for (const auto& t : AssessmentType::get_for_cabinet(s(), cabinet.id)) {
    std::vector<std::string> l;
    std::string prompt = t.ai_prompt.value_or("");
    // Splits the text into lines, keeping the empty ones. On the last line nl is npos, so the
    // length passed to substr is far too large and is cut at the end of the text; the loop then
    // stops.
    for (std::size_t start = 0;;) {
      const auto nl = prompt.find('\n', start);
      l.push_back(prompt.substr(start, nl - start));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // One role line, a blank, a heading, four bullets, a blank and the tone: nine. ASSERT, as the
    // lines below index up to 8; a type without instructions would give a single empty line and
    // stop here.
    ASSERT_EQ(l.size(), 9u) << t.technical_name;
    EXPECT_TRUE(l[0].starts_with("Tu es un orthoptiste ")) << t.technical_name;
    EXPECT_EQ(l[1], "");
    EXPECT_EQ(l[2], "Le rapport doit inclure :");
    for (int i = 3; i <= 6; ++i) EXPECT_TRUE(l[i].starts_with("- ")) << t.technical_name << " line " << i;
    EXPECT_EQ(l[7], "");
    EXPECT_TRUE(l[8].starts_with("Le ton doit être professionnel et adapté à un usage médical")) << t.technical_name;
    // Stored instructions are returned unchanged.
    EXPECT_EQ(t.get_ai_prompt(), prompt);
  }
  const auto neuro = AssessmentType::get_by_technical_name(s(), cabinet.id, "neurovisuel").value();
  // One text is compared in full, where the loop above checks only the shape.
  EXPECT_EQ(*neuro.ai_prompt,
            "Tu es un orthoptiste spécialisé en neurovision. Génère un rapport de bilan neurovisuel professionnel "
            "incluant l'analyse des tests TVPS/MVPT.\n\nLe rapport doit inclure :\n"
            "- L'évaluation des compétences visuelles perceptives\n- L'analyse des scores aux tests standardisés\n"
            "- L'interprétation des résultats par rapport aux normes\n- Les recommandations de prise en charge\n\n"
            "Le ton doit être professionnel et adapté à un usage médical et éducatif.");
  // Outside orthoptics the default type has no instructions, only a description that invites the
  // practice to adapt it.
  const Cabinet other = practice("Autre", "dieteticien");
  AssessmentType::create_defaults_for_cabinet(s(), other);
  const auto standard = AssessmentType::get_by_technical_name(s(), other.id, "standard").value();
  EXPECT_FALSE(standard.ai_prompt);
  EXPECT_EQ(standard.description, "Type de bilan par défaut à personnaliser");
}

TEST_F(AssessmentRecords, PracticeListsLeaveOutDeactivatedTypesAndOtherPractices) {
  const Cabinet cabinet = practice("Cabinet");
  const Cabinet other = practice("Autre");
  // b is created before a with the same position, so that a tie sorted by name and one sorted by
  // creation would give different lists.
  const auto b = type(cabinet.id, "b", 1);
  const auto a = type(cabinet.id, "a", 1);
  type(cabinet.id, "first", 0);
  type(cabinet.id, "retired", 0, false);
  type(other.id, "foreign", 0);
  s().commit();
  EXPECT_EQ(names(AssessmentType::get_for_cabinet(s(), cabinet.id)), (std::vector<std::string>{"first", "b", "a"}));
  // The last argument turns off the sorting by position, not the filter on active types: the list
  // comes in creation order, b, a, first, and "retired" is still left out.
  EXPECT_EQ(names(AssessmentType::get_for_cabinet(s(), cabinet.id, false)), (std::vector<std::string>{"b", "a", "first"}));
  // The lists above rely on b having the lower id.
  ASSERT_LT(b.id, a.id);

  // Unlike the lists, the search by technical name does find a deactivated type, so an older
  // assessment can still be tied to it. It stays within the practice and respects upper and lower
  // case.
  const auto retired = AssessmentType::get_by_technical_name(s(), cabinet.id, "retired");
  ASSERT_TRUE(retired);
  EXPECT_FALSE(retired->is_active);
  EXPECT_FALSE(AssessmentType::get_by_technical_name(s(), cabinet.id, "foreign"));
  EXPECT_FALSE(AssessmentType::get_by_technical_name(s(), cabinet.id, "RETIRED"));

  // The technical name stays taken by the deactivated type.
  try {
    // Creation and commit are both inside the try, so the refusal is caught whichever of the two
    // raises it.
    type(cabinet.id, "retired");
    s().commit();
    ADD_FAILURE() << "a second type with the same technical name was accepted";
  } catch (const sql::DatabaseError& e) {
    EXPECT_EQ(e.kind, sql::ErrorKind::unique_violation);
  }
}

TEST_F(AssessmentRecords, TypeDictionaryAndDefaultInstructions) {
  const Cabinet cabinet = practice("Cabinet");
  AssessmentType t = type(cabinet.id, "sport");
  // Changed in memory only: the dictionary and the instructions are built from the object, not
  // read again from the database.
  t.name = "Bilan Sport";
  const ordered_json d = t.to_dict();
  std::vector<std::string> keys;
  // An ordered_json keeps the order of insertion, so this checks the order of the keys as well as
  // their presence. The active flag and the creator are not among them.
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "cabinet_id", "name", "technical_name", "description", "icon", "color",
                                            "ai_prompt", "order", "created_at"}));
  // The helper sets neither icon nor color, so these are the defaults.
  EXPECT_EQ(d["icon"], "fas fa-clipboard");
  EXPECT_EQ(d["color"], "blue");
  EXPECT_EQ(d["created_at"], sql::format_iso(*t.created_at));

  // The eye emoji is translated to an icon class and a plain "fas fa-" class passes as it is.
  // Another icon family, or a value with characters foreign to a class name, falls back to the
  // clipboard.
  const std::pair<std::string, std::string> icons[] = {
      {"\U0001F441", "fa-solid fa-eye"}, {"fas fa-brain", "fas fa-brain"}, {"bi bi-eye", "fas fa-clipboard"},
      {"fas fa-x\" onclick=\"", "fas fa-clipboard"}};
  for (const auto& [stored, shown] : icons) {
    t.icon = stored;
    EXPECT_EQ(t.to_dict()["icon"], shown) << stored;
  }
  t.icon.reset();
  EXPECT_EQ(t.to_dict()["icon"], "fas fa-clipboard");

  // Without stored instructions the text is built around the name in lower case. "Bilan Sport"
  // follows the word "bilan" of the sentence, hence "bilan bilan sport".
  EXPECT_EQ(t.get_ai_prompt(),
            "Tu es un orthoptiste expérimenté. Génère un rapport de bilan bilan sport professionnel et détaillé basé sur "
            "les données ci-dessous. Le rapport doit être clair, structuré et adapté à un usage médical.");
  // Empty instructions count as none.
  t.ai_prompt = "";
  EXPECT_NE(t.get_ai_prompt().find("bilan bilan sport professionnel"), std::string::npos);
  t.ai_prompt = "Consignes";
  EXPECT_EQ(t.get_ai_prompt(), "Consignes");
}

// An assessment can hold a link to a type of its practice and an older free name. The cases fix
// which of the two the setter writes, then which one the readers prefer.
TEST_F(AssessmentRecords, TypeSetByTechnicalName) {
  const Cabinet cabinet = practice("Cabinet");
  AssessmentType::create_defaults_for_cabinet(s(), cabinet);
  const auto neuro = AssessmentType::get_by_technical_name(s(), cabinet.id, "neurovisuel").value();
  // Deactivated, yet it can still be linked by its technical name.
  const auto retired = type(cabinet.id, "ancien", 5, false);
  const Cabinet other = practice("Autre");
  const auto foreign = type(other.id, "etranger");
  s().commit();

  struct Case {
    const char* name;
    // False plays an assessment that has no practice yet. No type can be looked up, so the setter
    // keeps the name as text.
    bool with_cabinet;
    std::optional<std::int64_t> type_before;
    std::optional<std::string> legacy_before;
    std::optional<std::string> set;
    // Tells a call with no name, which clears both fields, from no call at all, which leaves them
    // as they were.
    bool call_setter;
    // The link changes only when the name matches a type of the practice, or when it is cleared.
    // With "sport", unknown here, the former link to neuro stays.
    std::optional<std::int64_t> type_after;
    // A name that matches leaves the older text alone ("vieux" survives). One that does not match
    // is written here, including the name of another practice's type.
    std::optional<std::string> legacy_after;
    // The linked type comes first, provided it belongs to the practice, then the older name, then
    // "orthoptique". After "sport" the former link still wins, so "neurovisuel" is read; a link to
    // a foreign type is passed over.
    const char* type_bilan;
    // A linked type shows its own name. An older name is turned into a readable one:
    // "basse_vision" gives "Bilan basse vision", "bilan_sport" gives "Bilan sport", "etranger"
    // gives "Etranger".
    const char* type_label;
  } cases[] = {
      {"nothing_set", true, {}, {}, {}, false, {}, {}, "orthoptique", "Bilan orthoptique"},
      {"legacy_low_vision", true, {}, "basse_vision", {}, false, {}, "basse_vision", "basse_vision", "Bilan basse vision"},
      {"legacy_other_name", true, {}, "bilan_sport", {}, false, {}, "bilan_sport", "bilan_sport", "Bilan sport"},
      {"practice_type_linked", true, {}, {}, "neurovisuel", true, neuro.id, {}, "neurovisuel", "Neurovisuel"},
      {"link_keeps_the_legacy_name", true, {}, "vieux", "neurovisuel", true, neuro.id, "vieux", "neurovisuel",
       "Neurovisuel"},
      {"deactivated_type_linked", true, {}, {}, "ancien", true, retired.id, {}, "ancien", "Type ancien"},
      {"before_the_practice", false, {}, {}, "neurovisuel", true, {}, "neurovisuel", "neurovisuel",
       "Bilan orthoptique neurovisuel"},
      {"unknown_name", true, neuro.id, {}, "sport", true, neuro.id, "sport", "neurovisuel", "Neurovisuel"},
      {"other_practice_type", true, {}, {}, "etranger", true, {}, "etranger", "etranger", "Etranger"},
      {"cleared", true, neuro.id, "vieux", std::nullopt, true, {}, {}, "orthoptique", "Bilan orthoptique"},
      {"foreign_link_not_read", true, foreign.id, {}, {}, false, foreign.id, {}, "orthoptique", "Bilan orthoptique"},
  };
  for (const auto& c : cases) {
    // Never stored: the setter and the readers work on the object and use the session only to look
    // up types.
    Bilan b;
    if (c.with_cabinet) b.cabinet_id = cabinet.id;
    b.assessment_type_id = c.type_before;
    b.type_bilan_legacy = c.legacy_before;
    if (c.call_setter) b.set_type_bilan(s(), c.set);
    EXPECT_EQ(b.assessment_type_id, c.type_after) << c.name;
    EXPECT_EQ(b.type_bilan_legacy, c.legacy_after) << c.name;
    // The readers are tried only on an assessment that has a practice to look the type up in.
    if (!c.with_cabinet) continue;
    EXPECT_EQ(b.type_bilan(s()), c.type_bilan) << c.name;
    EXPECT_EQ(b.type_label(s()), c.type_label) << c.name;
    // The name and the label fetched in one call must agree with the two separate readers. This
    // local hides the fixture's helper of the same name.
    const auto names = b.type_names(s());
    EXPECT_EQ(names.technical_name, c.type_bilan) << c.name;
    EXPECT_EQ(names.label, c.type_label) << c.name;
  }
}

// Every kind of column written and read back the same, on both databases.
TEST_F(AssessmentRecords, WholeRecordReadBackAsWritten) {
  const Cabinet cabinet = practice("Cabinet");
  const auto user = test::make_user(s(), cabinet.id, "praticien", "Praticien");
  const auto patient = test::make_patient(s(), cabinet.id, user, "Martin");
  // Must come before the type is set below, or "basse_vision" would find no type and be kept as
  // text.
  AssessmentType::create_defaults_for_cabinet(s(), cabinet);

  using namespace std::chrono;
  Bilan b;
  b.cabinet_id = cabinet.id;
  b.patient_id = patient;
  b.orthophoniste_id = user;
  // Linked to the practice's type, which is why the label read back is "Basse Vision" and not the
  // "Bilan basse vision" of an unlinked name.
  b.set_type_bilan(s(), std::string("basse_vision"));
  b.date_bilan = sys_days(year(2026) / 3 / 5);
  // Carries a time of day, 09:15, which must survive beside the columns that hold only a day.
  b.date_creation = sys_days(year(2026) / 3 / 5) + hours(9) + minutes(15);
  b.ordonnance_date = sys_days(year(2026) / 2 / 1);
  b.statut = "valide";
  b.lieu = "telesoin";
  b.duree_minutes = 45;
  // An explicit false, to be read back as false.
  b.sous_cycloplegique = false;
  // 3.35 has no exact binary form, so the column must give back the very same double.
  b.poids_naissance = 3.35;
  b.apgar = 9;
  // Several codes are joined into the single text the column holds.
  b.accouchement = join_codes({"voie_basse", "forceps"});
  // Thirteen codes make 197 characters, within the 300 the column takes.
  b.amenagements_scolaires =
      "aucun,pap,demande_pap,aesh_temps_partiel,aesh_temps_complet,classe_ulis,ordinateur_portable,cours_photocopies,"
      "tiers_temps,allegement_controles,allegement_devoirs,aide_maitresse,temps_supplementaire";
  b.resultat_davis = 32.5;
  b.dem_charts_json = R"({"vertical":[1,2]})";
  b.bv_orientation_opticien = true;
  b.trouble_attentionnel = true;
  b.date_generation_ia = sys_days(year(2026) / 3 / 6) + hours(8);
  // Goes by another name in the database and in the dictionary, rapport_ia_lexical_state, as the
  // checks below show. In the raw string the \n stays a JSON escape, not a line break.
  b.rapport_ia_quill_delta = R"({"ops":[{"insert":"Rapport\n"}]})";
  // JSON text in the record, but a real array in the dictionary.
  b.sections_order = R"(["dem","davis"])";
  b.hidden_sections = "[]";
  // Reassigned so that the comparison below includes what creation filled in, such as the id.
  b = Bilan::create(s(), b);
  s().commit();

  const Bilan read = Bilan::find(s(), b.id).value();
  // Comparing the dictionaries covers all the fields they carry at once, including those left
  // unset.
  EXPECT_EQ(read.to_dict(), b.to_dict());
  EXPECT_EQ(read.to_dict()["rapport_ia_lexical_state"], R"({"ops":[{"insert":"Rapport\n"}]})");
  EXPECT_EQ(read.to_dict()["sections_order"], ordered_json::array({"dem", "davis"}));
  EXPECT_EQ(read.type_bilan(s()), "basse_vision");
  EXPECT_EQ(read.type_label(s()), "Basse Vision");
  // Read with plain SQL, past the model, to check which column really holds the text.
  EXPECT_EQ(s().scalar("SELECT rapport_ia_lexical_state FROM bilans WHERE id = :id", {{"id", b.id}})->as_string(),
            *b.rapport_ia_quill_delta);

  // The columns refuse what does not fit them on both databases.
  Bilan too_long = b;
  // One character past the limit of 300. The rest is copied from a record that was accepted, so
  // this value alone is to blame.
  too_long.amenagements_scolaires = std::string(301, 'a');
  try {
    Bilan::create(s(), too_long);
    ADD_FAILURE() << "a 301-character value was stored";
  } catch (const sql::DatabaseError& e) {
    EXPECT_EQ(e.kind, sql::ErrorKind::value_too_long);
    // The error names the column, so a caller can tell which field was refused.
    EXPECT_EQ(e.column, "amenagements_scolaires");
  }
}

}  // namespace
