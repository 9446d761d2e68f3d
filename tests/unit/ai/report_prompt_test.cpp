// The AI report's prompt, text by text: whole prompts of three small assessments against their golden files
// (tests/fixtures/ai/; QN_UPDATE_GOLDEN=1 writes them again), the lines that move with the data, the
// instruction files, the annex lines, the image items, the fall-back chain, and which stored images a
// practice's report may read.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services/ai/ai_http.hpp"
#include "app/services/ai/ai_service.hpp"
#include "app/services/ai/report_data.hpp"
#include "app/services/ai/report_text.hpp"

namespace qn::ai {
namespace {

using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Checks the text and images of the report prompt, and the helpers around it, against fixed
// expectations. The document returned here is the common start: fixtures change some of its
// members and go through generate_bilan_prompt to be compared byte by byte with a stored file,
// while the line test edits a fresh copy and looks for one fragment of clinical_data_text. The
// remaining tests call a helper directly with a few inputs. A changed value here can therefore
// move both the stored files and the fragments. The stored files are found by relative path, so
// the tests must run from the directory that holds tests/.
Json prompt_base(const std::string& type) {
  return Json{{"metadata",
               {{"type_bilan", type},
                {"date_bilan", "12/03/2026"},
                {"prescripteur", "Dr Bernard"},
                {"ordonnance_ref", nullptr},
                {"ordonnance_date", nullptr},
                {"lieu", "Lyon"},
                {"duree_minutes", 45}}},
              {"cabinet",
               {{"nom", "Cabinet Vision"},
                {"specialite", "Orthoptie"},
                {"titre_professionnel", "Orthoptiste"},
                {"description_specialite", ""}}},
              {"patient",
               {{"nom", "{{NOM}}"},
                {"prenom", "{{PRENOM}}"},
                {"age", 9},
                {"sexe", "M"},
                {"motif_consultation", "Fatigue visuelle en fin de journée"},
                {"antecedents_medicaux", nullptr},
                {"antecedents_familiaux", "Strabisme chez le père"},
                {"traitements_en_cours", nullptr},
                {"allergies", ""},
                {"medecin_traitant", "Dr Petit"},
                {"medecin_prescripteur", nullptr}}},
              {"tabs", Json::object()},
              {"seances_reeducation", Json::array()},
              {"suivi_orthoptie", nullptr},
              {"test_files", Json::object()},
              {"annexes_data", Json::object()}};
}

// Orthoptics with two sessions (one with custom fields, a score of 0 and an empty value) and a dossier.
Json orthoptics_fixture() {
  Json d = prompt_base("orthoptique");
  // ordered_json keeps members in the order they are written, so the order of tabs and fields is
  // part of the input. The values cover text, a boolean and a number, and the last tab has a name
  // but no fields.
  d["tabs"] = {{"anamnese",
                {{"name", "Anamnèse"},
                 {"fields",
                  {{"plaintes", {{"label", "Plaintes"}, {"value", "Céphalées au travail scolaire"}, {"type", "textarea"}}},
                   {"lunettes", {{"label", "Port de lunettes"}, {"value", true}, {"type", "checkbox"}}}}}}},
               {"examen",
                {{"name", "Examen moteur"},
                 {"fields",
                  {{"ppc", {{"label", "PPC (cm)"}, {"value", 12}, {"type", "number"}}},
                   {"cover", {{"label", "Cover test"}, {"value", "Exophorie VP"}, {"type", "text"}}}}}}},
               {"vide", {{"name", "Onglet vide"}, {"fields", Json::object()}}}};
  // Json::array spells the list out, because nlohmann turns a braced list into an object when its
  // items all look like pairs that start with a string. The sessions differ in what is missing:
  // the first has a score of 0 beside a null evaluation, so code that tests for truth instead of
  // null would lose the 0; the second has a null date, a duration already filled in as "Non
  // définie" and no custom fields.
  d["seances_reeducation"] = Json::array(
      {{{"date_seance", "10/03/2026"},
        {"type_reeducation", "Vision binoculaire"},
        {"axe_travaille", "Convergence"},
        {"sous_axe", nullptr},
        {"duree", "30 min"},
        {"observations", "Bonne progression"},
        {"adaptations", ""},
        {"prochain_objectif", "Vergences en VP"},
        {"score", 0},
        {"evaluation", nullptr},
        {"champs_personnalises", {{"Fatigue ressentie", "faible"}, {"Exercices", Json::array({"stéréogrammes", "brock"})}}}},
       {{"date_seance", nullptr},
        {"type_reeducation", "Non défini"},
        {"axe_travaille", "Fixation"},
        {"sous_axe", "Stabilité"},
        {"duree", "Non définie"},
        {"observations", nullptr},
        {"adaptations", nullptr},
        {"prochain_objectif", nullptr},
        {"score", 7},
        {"evaluation", "Satisfaisant"},
        {"champs_personnalises", Json::object()}}});
  // The second dossier has no created_at member at all, nulls for its type and update date, and a
  // string where the first has an object as its data. The prompt must get through these without an
  // exception for the golden comparison to be reached.
  d["suivi_orthoptie"] = Json::array({{{"type_protocole", "IDC"},
                                       {"created_at", "01/02/2026"},
                                       {"updated_at", "01/03/2026"},
                                       {"data", {{"objectifs", Json::array({{{"description", "PPC < 8 cm"}}})},
                                                 {"notes", "Suivi régulier"},
                                                 {"vide", ""},
                                                 {"absent", nullptr}}}},
                                      {{"type_protocole", nullptr}, {"updated_at", nullptr}, {"data", "illisible"}}});
  return d;
}

// A neurovisual assessment with a DEM chart and a PVSE image read for the prompt.
Json neurovisual_fixture() {
  Json d = prompt_base("neurovisuel");
  d["cabinet"]["description_specialite"] = "Rééducation des troubles de la vision";
  // The two image fields hold different kinds of value, a marker text in one and a stored path in
  // the other.
  d["tabs"] = {{"tests",
                {{"name", "Tests"},
                 {"fields",
                  {{"resultat_pvse", {{"label", "PVSE"}, {"value", "[IMAGE UPLOADÉE: resultat_pvse]"}, {"type", "image"}}},
                   {"resultat_tvps", {{"label", "TVPS"}, {"value", "7/bilans/tvps.png"}, {"type", "image"}}}}}}}};
  // The DEM file has no field in the tabs, so it is known only from here. The golden test hands
  // over images for resultat_pvse and resultat_dem_test but none for resultat_tvps, which leaves
  // one listed file without a loaded image.
  d["test_files"] = {{"resultat_pvse", "7/bilans/pvse.png"},
                     {"resultat_tvps", "7/bilans/tvps.png"},
                     {"resultat_dem_test", "bilans/dem_test_12_20260312_101010.png"}};
  return d;
}

// A type of the practice's own, a patient without birth date or sex, a practice without a specialty.
Json own_type_fixture() {
  Json d = prompt_base("bilan_enfant");
  // The assignment replaces the whole object, so its four keys are written out again. These are
  // ready-made texts, whereas the nulls set below leave the wording to the prompt.
  d["cabinet"] = {{"nom", "Non précisé"},
                  {"specialite", "Non précisée"},
                  {"titre_professionnel", "Praticien"},
                  {"description_specialite", ""}};
  d["patient"]["age"] = nullptr;
  d["patient"]["sexe"] = nullptr;
  d["metadata"]["duree_minutes"] = nullptr;
  d["metadata"]["prescripteur"] = nullptr;
  return d;
}

// Binary mode keeps line ends and UTF-8 bytes as stored, which a byte comparison needs. A file
// that cannot be opened reads as an empty string, so the caller checks that it exists first.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(ReportPrompt, WholePromptsMatchTheirGoldenFiles) {
  // The two images have different media types and data, so a swap of their order or a type shared
  // by both would fail the checks below.
  const std::vector<EncodedImage> images{{"resultat_pvse", "UFZTRQ==", "image/png"},
                                         {"resultat_dem_test", "REVN", "image/jpeg"}};
  struct Case {
    const char* file;
    Json data;
    std::vector<EncodedImage> images;
  };
  const Case cases[] = {{"prompt_orthoptique.txt", orthoptics_fixture(), {}},
                        {"prompt_neurovisuel.txt", neurovisual_fixture(), images},
                        {"prompt_type_du_cabinet.txt", own_type_fixture(), {}}};
  const char* update = std::getenv("QN_UPDATE_GOLDEN");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const auto prompt = generate_bilan_prompt(c.data, "Je suis un(e) orthoptiste.", c.images);
    const fs::path golden = fs::path("tests/fixtures/ai") / c.file;
    // Only the exact value "1" rewrites the files. The stream is a temporary that closes at the
    // end of its statement, so the comparison below reads the finished file. In such a run it
    // compares the text with itself and proves nothing: look at the changed golden files before
    // keeping them.
    if (update && std::string(update) == "1") {
      fs::create_directories(golden.parent_path());
      std::ofstream(golden, std::ios::binary) << prompt.text;
    }
    // ASSERT leaves the whole test, so a missing file also keeps the later cases from running.
    ASSERT_TRUE(fs::exists(golden));
    EXPECT_EQ(prompt.text, read_text(golden));
    // The patient is named by placeholders only, and the images go in their order with their own types.
    EXPECT_EQ(prompt.text.find("Lucie"), std::string::npos);
    // The sizes must agree before the loop uses one index for both lists.
    ASSERT_EQ(prompt.images.size(), c.images.size());
    for (std::size_t i = 0; i < c.images.size(); ++i) {
      EXPECT_EQ(prompt.images[i].media_type, c.images[i].media_type);
      EXPECT_EQ(prompt.images[i].data, c.images[i].data);
    }
  }
}

TEST(ReportPrompt, LinesThatMoveWithTheData) {
  struct Case {
    const char* name;
    // Edits the base document before the text is made. A change that does nothing checks what the
    // base itself gives.
    std::function<void(Json&)> change;
    std::string expected;
  };
  // Zero and null must stay apart: age 0 prints "0 ans", while null prints "Non précisé ans" with
  // its unit kept. An empty description still leaves its own line behind, hence three line feeds
  // before IMPORTANT instead of two. The row with a real name expects the placeholders all the
  // same, so the name lines do not depend on what the patient object holds.
  const Case cases[] = {
      {"age 0", [](Json& d) { d["patient"]["age"] = 0; }, "- Âge: 0 ans\n"},
      {"no birth date", [](Json& d) { d["patient"]["age"] = nullptr; }, "- Âge: Non précisé ans\n"},
      {"no description: two empty lines", [](Json&) {},
       "- Titre professionnel: Orthoptiste\n\n\nIMPORTANT: Ce rapport est rédigé par un(e) orthoptiste en exercice dans "
       "un cabinet de orthoptie."},
      {"a description: one empty line", [](Json& d) { d["cabinet"]["description_specialite"] = "Vision"; },
       "- Titre professionnel: Orthoptiste\n- Description: Vision\n\nIMPORTANT: "},
      {"names shown even when not anonymised", [](Json& d) { d["patient"]["nom"] = "MARTIN"; d["patient"]["prenom"] = "Lucie"; },
       "- Prénom du patient: {{PRENOM}}\n- Nom du patient: {{NOM}}\n"},
      {"nothing but the heading", [](Json&) {}, "RÉSULTATS CLINIQUES DÉTAILLÉS (Toutes les mesures):\n\n\n\n"},
      {"unset metadata", [](Json& d) { d["metadata"]["ordonnance_date"] = nullptr; d["metadata"]["lieu"] = nullptr; },
       "- Date ordonnance: Non précisée\n- Lieu: Non précisé\n- Durée: 45 minutes\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new base for each case, so one row's change cannot reach the next.
    Json d = prompt_base("orthoptique");
    c.change(d);
    const std::string text = clinical_data_text(d);
    EXPECT_NE(text.find(c.expected), std::string::npos) << text;
    // These two checks have something to find only in the row that sets a real name; in the others
    // they hold trivially.
    EXPECT_EQ(text.find("MARTIN"), std::string::npos);
    EXPECT_EQ(text.find("Lucie"), std::string::npos);
  }
}

TEST(ReportPrompt, InstructionsByType) {
  struct Case {
    const char* type;
    const char* opening;
    const char* mark;  // the private-use sign the text carries, or null
    // Bounds in characters as char_count gives them, not in bytes, since accented letters take two
    // bytes in UTF-8.
    std::size_t min_size, max_size;
  };
  // The size windows leave room for rewording but not for a text repeated twice: the shortest
  // accepted orthoptic text doubled would be 7000 characters, over its limit of 4700.
  const Case cases[] = {
      {"orthoptique", "INSTRUCTIONS IMPORTANTES DE FORMATAGE ET STYLE - BILAN ORTHOPTIQUE:\n", "\uF072", 3500, 4700},
      {"neurovisuel", "INSTRUCTIONS IMPORTANTES DE FORMATAGE ET STYLE - BILAN ORTHOPTIQUE NEUROVISUEL:\n", "###\uF0F0 ",
       8500, 11000},
      {"basse_vision", "INSTRUCTIONS IMPORTANTES DE FORMATAGE ET STYLE - BILAN BASSE VISION:\n", "###\uF0F0 ", 9500, 12000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const std::string text = instructions_by_type(c.type);
    EXPECT_TRUE(text.starts_with(c.opening));
    EXPECT_NE(text.find(c.mark), std::string::npos);
    EXPECT_NE(text.find("\n1. "), std::string::npos);
    EXPECT_NE(text.find("\n3. "), std::string::npos);
    EXPECT_EQ(text.find("\n2. "), std::string::npos);  // the long texts skip the number 2
    EXPECT_EQ(text.back(), '.');
    const std::size_t size = char_count(text);
    EXPECT_GE(size, c.min_size);
    EXPECT_LE(size, c.max_size);
  }
  // A type without a text of its own gets this short general one instead of an error. It is
  // compared whole, and unlike the long texts it does have a number 2.
  EXPECT_EQ(instructions_by_type("bilan_enfant"),
            "INSTRUCTIONS IMPORTANTES DE FORMATAGE ET STYLE:\n\n1. TITRE DU RAPPORT:\n   Commencez OBLIGATOIREMENT par le "
            "titre en H1 : # Bilan Orthoptique\n\n2. Rédigez un rapport professionnel adapté au contexte clinique.");
  EXPECT_NE(instructions_by_type("orthoptique").find("Commencez DIRECTEMENT par la section ANAMNÈSE."), std::string::npos);
  EXPECT_NE(instructions_by_type("neurovisuel").find("Commencez DIRECTEMENT par la section suivante."), std::string::npos);
  EXPECT_NE(instructions_by_type("basse_vision").find("## SUR LE PLAN BASSE VISION"), std::string::npos);
}

TEST(ReportPrompt, AnnexLinesForTheFiveTests) {
  // With no files, or only files of a test it does not know, the function returns nothing at all,
  // not even the heading.
  EXPECT_EQ(format_annexes_instructions(Json::object()), "");
  EXPECT_EQ(format_annexes_instructions(Json{{"custom_radio", "7/x.png"}}), "");
  const std::string text = format_annexes_instructions(
      Json{{"resultat_pvse", "7/bilans/pvse.png"}, {"resultat_dem_test", "bilans/dem_test_12.png"}});
  // The letters do not follow the order of the input: PVSE is given first, yet DEM becomes Annexe
  // A. A path that already starts with bilans/ is put after /uploads/, the other after
  // /uploads/bilans/, so 7/bilans/pvse.png has bilans twice in its address. The doubled backslash
  // means the prompt shows a backslash and an n there, not a line feed.
  EXPECT_EQ(text,
            "\n\n ANNEXES - IMAGES DES TESTS:\n   Vous disposez des images suivantes que vous DEVEZ intégrer dans le "
            "rapport:\n"
            "   - Annexe A : \"### Annexe A : Résultats DEM Test\\n![Résultats DEM Test](/uploads/bilans/dem_test_12.png)\"\n"
            "   - Annexe B : \"### Annexe B : Résultats PVSE\\n![Résultats PVSE](/uploads/bilans/7/bilans/pvse.png)\"\n"
            "   \n"
            "    Insérez ces images dans votre rapport en utilisant EXACTEMENT la syntaxe markdown indiquée ci-dessus.\n"
            "    Placez chaque image dans la section appropriée (ex: annexe DEM dans la section DEM Test).");
}

TEST(ReportPrompt, FallbackChainReachesOnlyThePracticesOwnProvider) {
  // All four providers are enabled, so a provider missing from a chain below was left out by the
  // rule and not for want of being available.
  const Json enabled = {{"openai", Json::object()}, {"anthropic", Json::object()}, {"mistral", Json::object()},
                        {"compatible", Json::object()}};
  struct Case {
    const char* primary;
    std::optional<std::string> practice;
    std::vector<std::string> chain;
  };
  // The chain starts with the primary and adds the practice's provider if it is enabled, different
  // and not compatible. In the first row openai is enabled too but stays out, because the practice
  // did not choose it; in the third the same provider is not tried twice.
  const Case cases[] = {
      {"mistral", "anthropic", {"mistral", "anthropic"}},
      {"mistral", "openai", {"mistral", "openai"}},
      {"anthropic", "anthropic", {"anthropic"}},
      {"mistral", "compatible", {"mistral"}},  // compatible is a primary only
      {"mistral", std::nullopt, {"mistral"}},
      {"mistral", "google", {"mistral"}},  // not enabled
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.primary) + " / " + c.practice.value_or("-"));
    EXPECT_EQ(AIService::fallback_chain(c.primary, enabled, c.practice), c.chain);
  }
}

TEST(ReportImages, WhichStoredPathsAReportMayRead) {
  // Practice 7, assessment 12, and the one DEM picture that this assessment names.
  const ImageOwner owner{7, 12, std::string("bilans/dem_test_12_20260312_101010.png")};
  struct Case {
    const char* reference;
    std::optional<std::string> path;
  };
  // A reference loses what precedes its uploads/ part, so the second row comes down to the same
  // path as the first. The practice number must match as a whole folder name: 70/ does not pass
  // for 7/, and "7" alone names no file. Paths that climb with .. are refused with either kind of
  // slash.
  const Case cases[] = {
      {"7/bilans/pvse.png", "7/bilans/pvse.png"},
      {"/static/x/uploads/7/bilans/pvse.png", "7/bilans/pvse.png"},
      {"bilans/dem_test_12_20260312_101010.png", "bilans/dem_test_12_20260312_101010.png"},
      {"bilans/dem_test_13_20260312_101010.png", std::nullopt},  // another assessment's picture
      {"bilans/dem_test_12_20250101_000000.png", std::nullopt},  // not the one this assessment names
      {"bilans/pvse.png", std::nullopt},                         // the shared folder otherwise
      {"8/bilans/pvse.png", std::nullopt},                       // another practice
      {"/etc/passwd", std::nullopt},
      {"7/../8/bilans/pvse.png", std::nullopt},
      {"7\\..\\8\\x.png", std::nullopt},
      {"70/bilans/pvse.png", std::nullopt},
      {"7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(readable_image_path(c.reference, owner), c.path);
  }
}

TEST(ReportImages, TypeFromTheFirstBytes) {
  struct Case {
    std::string head;
    std::optional<std::string> type;
  };
  // The RIFF rows give their length because they hold zero bytes, and a plain literal would end
  // after five. RIFF also opens WAVE files, so the name at offset 8 decides. In the JPEG row the
  // text after \xE0 must not start with a hexadecimal digit, or the compiler would read it as part
  // of the escape.
  const Case cases[] = {
      {std::string("\x89PNG\r\n\x1a\n", 8) + "data", "image/png"},
      {"\xFF\xD8\xFF\xE0rest", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
      {std::string("RIFF\x10\x00\x00\x00WAVEfmt ", 16), std::nullopt},
      {"%PDF-1.7", std::nullopt},
      {"<svg xmlns=", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(sniff_image_type(c.head), c.type);
  }
}

}  // namespace
}  // namespace qn::ai
