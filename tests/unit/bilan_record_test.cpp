// The assessment record's own rules without a database: type labels, DAVIS norms and texts, the DEM
// test's validity, the dictionary form, and the display vocabulary read through format_bilan_field.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include <nlohmann/json.hpp>

#include "app/constants/bilan_vocabulary.hpp"
#include "app/models/bilan.hpp"
#include "app/utils/display_filters.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {
namespace {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// Exercises the assessment record in memory. Most tests walk a table of cases, build a fresh Bilan
// for each and print the case name on failure. The dictionary, table and vocabulary tests all
// start from Bilan::fields().table(), so the column list is the reference that to_dict(), the
// multiple-choice columns and the choice lists must agree with. The last suite passes stored
// values through format_bilan_field with the same vocabulary. Only the DEM fixture touches the
// disk, and it removes what it creates.
sql::Timestamp bilan_time(int y, unsigned m, unsigned d, int h = 0, int min = 0, int sec = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(sec);
}

// An absent name and an empty one both give the general label. Built-in names match in any case,
// as NEUROVISUEL shows, and basse_vision gains a "Bilan" that the fallback would not add. Other
// names turn underscores into blanks and keep one leading capital. The last case needs case
// folding that understands UTF-8: the first É stays a capital while the one in École becomes é.
TEST(BilanTypeLabel, BuiltInLabelsElseTheNameInSentenceCase) {
  const std::pair<std::optional<std::string_view>, std::string> cases[] = {
      {std::nullopt, "Bilan orthoptique"},
      {"", "Bilan orthoptique"},
      {"orthoptique", "Bilan orthoptique"},
      {"NEUROVISUEL", "Bilan orthoptique neurovisuel"},
      {"basse_vision", "Bilan basse vision"},
      {"bilan_enfant", "Bilan enfant"},
      {"Vision SPORT", "Vision sport"},
      {"ÉVALUATION_École", "Évaluation école"},
  };
  for (const auto& [name, label] : cases) EXPECT_EQ(Bilan::get_type_label(name), label) << name.value_or("(none)");
}

TEST(BilanDavis, NormsFromFiveToFifteen) {
  // Ages 5 to 15 have a norm; 0 is the answer for an age without one. The pairs 4/5 and 15/16 pin
  // both edges of the range.
  const std::pair<int, int> norms[] = {{-1, 0}, {0, 0}, {4, 0}, {5, 20}, {6, 23}, {9, 32},
                                       {10, 35}, {14, 47}, {15, 50}, {16, 0}, {99, 0}};
  for (const auto& [age, norm] : norms) EXPECT_EQ(Bilan::calculer_davis_norme(age), norm) << "age " << age;
}

TEST(BilanDavis, VerdictByResultAndAge) {
  struct Case {
    const char* name;
    std::optional<double> result;
    std::optional<int> age;
    const char* verdict;
  } cases[] = {
      {"no_result", std::nullopt, 10, "Résultat ou âge manquant"},
      {"result_zero", 0.0, 10, "Résultat ou âge manquant"},
      {"no_age", 35.0, std::nullopt, "Résultat ou âge manquant"},
      {"age_zero", 35.0, 0, "Résultat ou âge manquant"},
      {"too_young", 35.0, 4, "Âge hors normes disponibles"},
      {"too_old", 35.0, 16, "Âge hors normes disponibles"},
      {"at_the_norm", 35.0, 10, "Résultats dans la moyenne pour l'âge"},
      {"just_above", 35.5, 10, "Résultats au-dessus de la moyenne pour l'âge"},
      {"just_below", 34.5, 10, "Résultats en-dessous de la moyenne pour l'âge"},
      {"first_age_of_the_norms", 19.0, 5, "Résultats en-dessous de la moyenne pour l'âge"},
  };
  for (const auto& c : cases) {
    Bilan b;
    b.resultat_davis = c.result;
    EXPECT_EQ(b.analyser_davis(c.age), c.verdict) << c.name;
  }
}

// The report embeds the verdict of analyser_davis between brackets and prints the result with one
// decimal. Without a result, or with 0, the whole text is empty, not a report with gaps.
TEST(BilanDavis, ReportText) {
  Bilan b;
  EXPECT_EQ(b.generer_rapport_davis(9), "");
  b.resultat_davis = 0.0;
  EXPECT_EQ(b.generer_rapport_davis(9), "");

  b.resultat_davis = 32.0;
  EXPECT_EQ(b.generer_rapport_davis(9),
            "Résultat: A relié 32.0 O en 1 minute. (Résultats dans la moyenne pour l'âge)\nNorme = 32\n\n");
  b.resultat_davis = 40.5;
  // The same record goes on with a remark: the "Remarque" part appears only once davis_analyse is
  // set, and it holds the stored code, not the sentence the vocabulary has for it.
  b.davis_analyse = "concentre_haut_lineaire";
  EXPECT_EQ(b.generer_rapport_davis(9),
            "Résultat: A relié 40.5 O en 1 minute. (Résultats au-dessus de la moyenne pour l'âge)\nNorme = 32\n\n"
            "Remarque:\nconcentre_haut_lineaire");
  // A missing age does not suppress the report as a missing result does: the verdict says so and
  // the norm is printed as 0.
  EXPECT_EQ(b.generer_rapport_davis(std::nullopt),
            "Résultat: A relié 40.5 O en 1 minute. (Résultat ou âge manquant)\nNorme = 0\n\nRemarque:\n"
            "concentre_haut_lineaire");
}

class BilanDemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name go into the folder name, so that parallel runs don't share
    // or delete each other's files.
    uploads = fs::temp_directory_path() / ("bilan-dem-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(uploads / "1" / "dem");
    // The stream is a temporary, so the file is written and closed by the end of the statement,
    // before the record looks at it.
    std::ofstream(uploads / "1" / "dem" / "chart.png") << "PNG";
    // Opening the stream is enough to create the file, which stays at zero bytes for the
    // empty_file case.
    std::ofstream(uploads / "1" / "dem" / "empty.png");
    // A real, non-empty file just above the uploads folder: the outside_the_uploads case must fail
    // because of where the path leads, not because nothing is there.
    std::ofstream(uploads.parent_path() / "outside-dem.png") << "PNG";
  }
  void TearDown() override {
    fs::remove_all(uploads);
    // This file lies beside the uploads folder, so remove_all above does not reach it.
    fs::remove(uploads.parent_path() / "outside-dem.png");
  }
  fs::path uploads;
};

// Each refused case spoils one half and keeps the other good, so the result points to a single
// rule. Charts must parse as an array or object with content; {"": ""} counts as empty, but {"":
// "x"} does not. The image must be a non-empty regular file named relative to the uploads folder:
// the absolute path leads to the same chart.png that passes in its relative form.
TEST_F(BilanDemTest, ChartsAndANonEmptyImageAreBothNeeded) {
  const std::string outside = "../outside-dem.png";
  struct Case {
    const char* name;
    std::optional<std::string> charts;
    std::optional<std::string> image;
    bool valid;
  } cases[] = {
      {"object_and_image", R"({"vertical": [1, 2]})", "1/dem/chart.png", true},
      {"array_and_image", "[1]", "1/dem/chart.png", true},
      {"no_charts", std::nullopt, "1/dem/chart.png", false},
      {"empty_array", "[]", "1/dem/chart.png", false},
      {"empty_object", "{}", "1/dem/chart.png", false},
      {"empty_form_field", R"({"": ""})", "1/dem/chart.png", false},
      {"one_named_member", R"({"": "x"})", "1/dem/chart.png", true},
      {"not_json", "{vertical", "1/dem/chart.png", false},
      {"a_string", R"("charts")", "1/dem/chart.png", false},
      {"no_image", "[1]", std::nullopt, false},
      {"blank_image_path", "[1]", "  ", false},
      {"missing_file", "[1]", "1/dem/absent.png", false},
      {"empty_file", "[1]", "1/dem/empty.png", false},
      {"a_folder", "[1]", "1/dem", false},
      {"outside_the_uploads", "[1]", outside, false},
      {"absolute_path", "[1]", (uploads / "1/dem/chart.png").string(), false},
  };
  for (const auto& c : cases) {
    Bilan b;
    b.dem_charts_json = c.charts;
    b.resultat_dem_test = c.image;
    // The same age in every case, so it can't explain a difference between them.
    b.dem_age = 9;
    EXPECT_EQ(b.has_dem_test_data(uploads), c.valid) << c.name;
  }
}

TEST(BilanDict, EveryColumnButTheArchiveMarkByColumnName) {
  const Bilan fresh;
  const ordered_json d = fresh.to_dict();
  // One less than the 187 columns checked in BilanTable, since hidden_by_archive is left out. A
  // new column changes both numbers.
  EXPECT_EQ(d.size(), 186u);
  // ordered_json keeps the order of insertion, so comparing the two vectors checks the order of
  // the columns as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : d.items()) keys.push_back(key);
  std::vector<std::string> columns;
  for (const auto& c : Bilan::fields().table().columns)
    if (c.name != "hidden_by_archive") columns.push_back(c.name);
  EXPECT_EQ(keys, columns);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "hidden_sections");
  // The keys are column names, not member names: the member rapport_ia_quill_delta is stored in
  // the column rapport_ia_lexical_state, and only the latter may appear.
  EXPECT_TRUE(d.contains("rapport_ia_lexical_state"));
  EXPECT_TRUE(d.contains("type_bilan_legacy"));
  EXPECT_FALSE(d.contains("rapport_ia_quill_delta"));
  EXPECT_EQ(d["statut"], "brouillon");
  EXPECT_EQ(d["is_visible"], true);
  EXPECT_EQ(d["difficultes_lecture"], false);
  // Unset values are present as null, not left out. As d is const, operator[] can't add a missing
  // key and needs each one to exist.
  EXPECT_EQ(d["sous_cycloplegique"], nullptr);
  EXPECT_EQ(d["ordonnance_date"], nullptr);
  EXPECT_EQ(d["sections_order"], nullptr);
}

// Two date forms leave the record: date_bilan and ordonnance_date give the day alone, while the
// creation and generation times give the day, a T and the time to the second.
TEST(BilanDict, DatesTimesListsAndTheEditorDelta) {
  Bilan b;
  b.date_bilan = bilan_time(2026, 3, 5);
  b.ordonnance_date = bilan_time(2026, 1, 9);
  b.date_creation = bilan_time(2026, 3, 5, 10, 20, 30);
  b.date_generation_ia = bilan_time(2026, 3, 6, 8, 0, 0);
  // The delta is JSON too, but it comes out as the very text that was stored, whereas
  // sections_order is parsed into an array.
  b.rapport_ia_quill_delta = R"({"ops":[{"insert":"Texte\n"}]})";
  b.sections_order = R"(["dem", "davis"])";
  // Text that is not JSON must come out as null; it neither throws nor reaches the reader as raw
  // text.
  b.hidden_sections = "pas du JSON";
  b.poids_naissance = 3.25;
  b.accouchement = join_codes({"voie_basse", "forceps"});
  const ordered_json d = b.to_dict();
  EXPECT_EQ(d["date_bilan"], "2026-03-05");
  EXPECT_EQ(d["ordonnance_date"], "2026-01-09");
  EXPECT_EQ(d["date_creation"], "2026-03-05T10:20:30");
  EXPECT_EQ(d["date_generation_ia"], "2026-03-06T08:00:00");
  EXPECT_EQ(d["rapport_ia_lexical_state"], R"({"ops":[{"insert":"Texte\n"}]})");
  EXPECT_EQ(d["sections_order"], ordered_json::array({"dem", "davis"}));
  EXPECT_EQ(d["hidden_sections"], nullptr);
  EXPECT_EQ(d["poids_naissance"], 3.25);
  EXPECT_EQ(d["accouchement"], "voie_basse,forceps");
}

TEST(BilanTable, IndexesAndTheArchiveMark) {
  const sql::Table t = Bilan::fields().table();
  EXPECT_EQ(t.columns.size(), 187u);
  std::vector<std::pair<std::string, std::vector<std::string>>> indexes;
  for (const auto& ix : t.indexes) indexes.emplace_back(ix.name, ix.columns);
  // The order counts here, both of the indexes and of the columns within each one: cabinet_id
  // leads them all, so a lookup within one cabinet can use any of them.
  EXPECT_EQ(indexes, (std::vector<std::pair<std::string, std::vector<std::string>>>{
                         {"idx_bilan_cabinet_patient", {"cabinet_id", "patient_id"}},
                         {"idx_bilan_cabinet_ortho", {"cabinet_id", "orthophoniste_id"}},
                         {"idx_bilan_cabinet_date", {"cabinet_id", "date_creation"}},
                         {"idx_bilan_cabinet_type_date", {"cabinet_id", "assessment_type_id", "date_bilan"}}}));
  const sql::Column* archive = t.column("hidden_by_archive");
  // ASSERT and not EXPECT, because the next line dereferences the pointer and column() gives null
  // for an unknown name.
  ASSERT_NE(archive, nullptr);
  EXPECT_FALSE(archive->nullable);
  ASSERT_NE(t.column("rapport_ia_lexical_state"), nullptr);
  EXPECT_EQ(t.column("rapport_ia_quill_delta"), nullptr);
}

TEST(BilanCodes, JoinedWithoutBlanksAndSplitBack) {
  EXPECT_EQ(join_codes({}), "");
  EXPECT_EQ(join_codes({"voie_basse"}), "voie_basse");
  EXPECT_EQ(join_codes({"forceps", "voie_basse"}), "forceps,voie_basse");
  // Empty text must split into no codes, not into one empty code, so that a record with nothing
  // ticked survives the round trip.
  EXPECT_EQ(split_codes(""), std::vector<std::string>{});
  EXPECT_EQ(split_codes("forceps,voie_basse"), (std::vector<std::string>{"forceps", "voie_basse"}));
  EXPECT_TRUE(is_multi_choice_column("bv_adaptations"));
  EXPECT_FALSE(is_multi_choice_column("lieu"));
}

// Each list belongs to a column of the record, its kind matches the column's, and what it can store fits
// the column: every code of a single choice, every code of a multiple choice joined.
TEST(BilanVocabulary, ListsFitTheirColumns) {
  const sql::Table t = Bilan::fields().table();
  std::set<std::string> multiple;
  for (const auto& entry : constants::bilan_vocabulary()) {
    const std::string field(entry.field);
    const sql::Column* column = t.column(field);
    ASSERT_NE(column, nullptr) << field;
    EXPECT_EQ(entry.multiple, is_multi_choice_column(field)) << field;
    if (entry.multiple) multiple.insert(field);
    std::set<std::string_view> codes;
    std::vector<std::string> all;
    for (const auto& choice : entry.choices) {
      // insert() reports false in .second when the code is already in the set, which is how a
      // repeated code shows up.
      EXPECT_TRUE(codes.insert(choice.code).second) << field << " repeats " << choice.code;
      // The comma is the separator of join_codes, so a code containing one would come back from
      // split_codes as two.
      EXPECT_EQ(choice.code.find(','), std::string_view::npos) << field;
      if (column->type == sql::ColumnType::string) {
        EXPECT_LE(choice.code.size(), static_cast<std::size_t>(column->length)) << field << " " << choice.code;
      }
      all.emplace_back(choice.code);
    }
    if (entry.multiple) {
      // Empty text already means that nothing is ticked, so an empty code could not be told apart
      // from it.
      EXPECT_FALSE(codes.count("")) << field << " offers no empty entry";
      // The longest value a multiple choice can store is every code ticked at once, commas
      // included.
      EXPECT_LE(join_codes(all).size(), static_cast<std::size_t>(column->length)) << field;
    }
  }
  // The loop proves that each list marked multiple belongs to a multiple-choice column; the equal
  // count then catches such a column left without a list.
  EXPECT_EQ(multiple.size(), std::size(kBilanMultiChoiceColumns));
  // The thirteen codes have 185 characters and need 12 commas, hence 197. A code added to this
  // list changes the figure and must still fit the column.
  EXPECT_EQ(join_codes([] {
              std::vector<std::string> v;
              for (const auto& c : constants::bilan_vocabulary_entry("amenagements_scolaires")->choices) v.emplace_back(c.code);
              return v;
            }()).size(),
            197u);
  EXPECT_EQ(constants::bilan_vocabulary_entry("prescripteur"), nullptr);
  EXPECT_EQ(constants::bilan_vocabulary_entry("type_bilan"), nullptr);
}

struct ShownCase {
  const char* name;
  const char* field;
  ordered_json stored;
  const char* shown;
};
// GoogleTest finds this overload through the type's namespace; without it a failure would print
// the raw bytes of the struct.
void PrintTo(const ShownCase& c, std::ostream* os) { *os << c.name; }

class BilanFieldShown : public ::testing::TestWithParam<ShownCase> {};

TEST_P(BilanFieldShown, ThroughTheVocabulary) {
  const auto& c = GetParam();
  EXPECT_EQ(utils::format_bilan_field(c.stored, c.field, constants::bilan_field_choices), c.shown);
}

// The davis_sentence case keeps only a pointer into this string, so it has to outlive the test
// parameters and must not change.
const std::string kDavisSentence =
    "On remarque que le patient se concentre sur la totalité de la feuille, avec une recherche anarchique, ce qui "
    "signifie que la stratégie visuelle n\u2019est pas encore mise en place.";

// Each code between commas is looked up by itself and in the stored order, so one unknown code
// falls back to sentence case without spoiling its neighbours. The lookup respects case: DMLA is
// no code and becomes "Dmla". A column without a list uses the same fallback, and null gives empty
// text. Case names become test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, BilanFieldShown,
    ::testing::Values(
        ShownCase{"single_code", "antecedents_ophtalmologiques", "strabisme_convergent", "Strabisme convergent"},
        ShownCase{"place", "lieu", "telesoin", "Télésoin"},
        ShownCase{"several_codes", "accouchement", "voie_basse,cesarienne", "Voie basse, Césarienne"},
        ShownCase{"codes_in_ticked_order", "bv_adaptations", "canne_blanche,eclairage_adapte",
                  "Canne blanche, Éclairage adapté"},
        ShownCase{"unknown_code", "accouchement", "ventouse", "Ventouse"},
        ShownCase{"only_the_unknown_code_falls_back", "accouchement", "voie_basse,ventouse", "Voie basse, Ventouse"},
        ShownCase{"empty_value", "champ_visuel_type", "", ""},
        ShownCase{"null_value", "lieu", nullptr, ""},
        ShownCase{"scale_unchanged", "saccades_precision", "3/5", "3/5"},
        ShownCase{"shared_list", "vision_couleurs_og", "deuteranopie", "Deutéranopie (vert)"},
        ShownCase{"same_code_other_list", "bagolini", "fusion", "Fusion (croix)"},
        ShownCase{"davis_sentence", "davis_analyse", "concentre_totalite_anarchique", kDavisSentence.c_str()},
        ShownCase{"status", "statut", "valide", "Validé"},
        ShownCase{"verdict", "eval_capacites_accommodatives", "deficitaires", "Déficitaires"},
        ShownCase{"label_stored_instead", "accouchement", "Voie basse", "Voie basse"},
        ShownCase{"capitals_not_a_code", "bv_pathologie", "DMLA", "Dmla"},
        ShownCase{"column_without_list", "prescripteur", "dr_martin", "Dr martin"},
        ShownCase{"every_school_arrangement", "amenagements_scolaires",
                  "aucun,pap,demande_pap,aesh_temps_partiel,aesh_temps_complet,classe_ulis,ordinateur_portable,"
                  "cours_photocopies,tiers_temps,allegement_controles,allegement_devoirs,aide_maitresse,"
                  "temps_supplementaire",
                  "Aucun, PAP, Demande de PAP, AESH temps partiel, AESH temps complet, Classe Ulis, Ordinateur "
                  "portable, Cours photocopiés, Tiers temps, Allègement des contrôles, Allègement des devoirs à la "
                  "maison, Aide de la maîtresse, Temps supplémentaire"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qn::models
