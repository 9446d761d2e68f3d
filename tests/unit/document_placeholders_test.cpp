// Placeholders of certificate texts and footers, and the content forms of documents and templates.
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/document.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/services/records/document_service.hpp"
#include "framework/http/user_error.hpp"

namespace qn::services {
namespace {

using namespace std::chrono;
using nlohmann::ordered_json;

// Checks how placeholders in certificate texts are filled, and how document content is read,
// stored and posted. A placeholder row starts from a fresh World, may alter it through a hook,
// then goes through DocumentService with a fixed clock; a missing patient or settings row is
// passed as a null pointer. A second table gives the same content to a Document and a
// DocumentTemplate, which must read it alike. The other tests fill model fields for the dictionary
// forms, or hand JSON to Contenu and DocumentChanges.
sql::Timestamp day(int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / d}; }

// This day falls before the fixture's birthday of 14 March, so the age is 2026 - 1990 - 1 = 35.
// Moving it breaks the rows that expect 05/01/2026, and past mid-March the ages as well.
const sql::Timestamp kToday = day(2026, 1, 5);

struct World {
  models::Patient patient;
  models::ParametresOrthoptiste params;
  bool has_patient = true;
  bool has_params = true;
};

// The odd casing lets the rows tell the two syntaxes apart: {{PATIENT_PRENOM}} turns éLISE into
// Élise, while [PATIENT_PRENOM] leaves it as stored. The professional title stays unset, so
// {{TITRE}} prints the default Orthoptiste.
World world() {
  World w;
  w.patient.nom = "Lefèvre";
  w.patient.prenom = "éLISE";
  w.patient.sexe = "F";
  w.patient.date_naissance = day(1990, 3, 14);
  w.params.nom = "martin";
  w.params.prenom = "CLAIRE";
  w.params.numero_rpps = "10101010101";
  w.params.numero_adeli = "759912345";
  w.params.adresse = "3 rue Haute";
  w.params.telephone = "01 23 45 67 89";
  w.params.email = "c.martin@exemple.fr";
  w.params.ville_signature_defaut = "Paris";
  return w;
}

// Rows are filled by position, so one that sets a date or a place must still write {} for the hook
// before it. The name becomes the gtest case name: letters, digits and underscores only, without
// duplicates.
struct PlaceholderCase {
  std::string name;
  std::string text;
  std::string expected;
  std::function<void(World&)> adjust = {};
  // With no date the service's clock supplies it. The age ignores this field: a document of 1 June
  // 2030 still prints 35, not 40.
  std::optional<sql::Timestamp> date = std::nullopt;
  // Both nullopt and an empty text fall back to the signing town of the settings.
  std::optional<std::string> lieu = std::nullopt;
};
void PrintTo(const PlaceholderCase& c, std::ostream* os) { *os << c.name; }

class Placeholders : public ::testing::TestWithParam<PlaceholderCase> {};

TEST_P(Placeholders, ReplacesAsDocumentsPrintThem) {
  const auto& c = GetParam();
  World w = world();
  if (c.adjust) c.adjust(w);
  // The clock is passed in, so expected dates and ages hold on whatever day the test runs.
  const DocumentService service([] { return kToday; });
  EXPECT_EQ(service.replace_placeholders(c.text, w.has_patient ? &w.patient : nullptr,
                                         w.has_params ? &w.params : nullptr, c.date, c.lieu),
            c.expected);
}

// The last rows fix the order of replacement. Braces go first, then brackets, and an inserted
// value is searched again only for placeholders whose turn is still to come. The address "Cabinet
// de {{VILLE}}" becomes "Cabinet de Paris" because VILLE comes after ADRESSE, but a place of
// {{PATIENT}} stays, PATIENT being done already. [DATE] comes before [LIEU], so a place of [DATE]
// stays when inserted through [LIEU] but turns into 05/01/2026 through {{VILLE}}. Reordering the
// replacements changes these results.
INSTANTIATE_TEST_SUITE_P(
    Cases, Placeholders,
    ::testing::Values(
        PlaceholderCase{"empty_text", "", ""},
        PlaceholderCase{"text_without_placeholders", "Bon pour 10 séances [sic] {x}", "Bon pour 10 séances [sic] {x}"},
        PlaceholderCase{"patient_braces_upper_and_capitalised",
                        "{{PATIENT}}|{{PATIENT_NOM}}|{{PATIENT_PRENOM}}|{{PATIENT_DATE_NAISSANCE}}|{{PATIENT_AGE}}",
                        "éLISE Lefèvre|LEFÈVRE|Élise|14/03/1990|35"},
        PlaceholderCase{"patient_brackets_as_stored",
                        "[PATIENT_NOM_COMPLET]|[PATIENT_NOM]|[PATIENT_PRENOM]|[PATIENT_DATE_NAISSANCE]|[PATIENT_AGE]",
                        "éLISE Lefèvre|Lefèvre|éLISE|14/03/1990|35"},
        PlaceholderCase{"practitioner_braces",
                        "{{PRATICIEN}}|{{PRATICIEN_NOM}}|{{PRATICIEN_PRENOM}}|{{TITRE}}|{{RPPS}}|{{ADELI}}|{{ADRESSE}}|"
                        "{{TELEPHONE}}|{{EMAIL}}|{{MAIL}}",
                        "CLAIRE martin|MARTIN|Claire|Orthoptiste|10101010101|759912345|3 rue Haute|01 23 45 67 89|"
                        "c.martin@exemple.fr|c.martin@exemple.fr"},
        PlaceholderCase{"practitioner_brackets",
                        "[PRATICIEN_NOM_COMPLET]|[PRATICIEN_NOM]|[PRATICIEN_PRENOM]|[PRATICIEN_RPPS]|"
                        "[PRATICIEN_ADRESSE]|[PRATICIEN_TELEPHONE]|[PRATICIEN_EMAIL]",
                        "CLAIRE martin|martin|CLAIRE|10101010101|3 rue Haute|01 23 45 67 89|c.martin@exemple.fr"},
        PlaceholderCase{"own_title_replaces_the_default", "{{TITRE}}", "Orthoptiste DU",
                        [](World& w) { w.params.titre_professionnel = "Orthoptiste DU"; }},
        PlaceholderCase{"every_occurrence", "{{PATIENT}} et {{PATIENT}}, [PATIENT_NOM] [PATIENT_NOM]",
                        "éLISE Lefèvre et éLISE Lefèvre, Lefèvre Lefèvre"},
        PlaceholderCase{"short_name_beside_the_full_name", "[PATIENT_NOM_COMPLET] / [PATIENT_NOM]",
                        "éLISE Lefèvre / Lefèvre"},
        PlaceholderCase{"no_blank_or_case_tolerance", "{{ PATIENT }} {{patient}} [Patient_Nom]",
                        "{{ PATIENT }} {{patient}} [Patient_Nom]"},
        PlaceholderCase{"document_date_in_both_syntaxes_even_today",
                        "{{AUJOURDHUI}}|{{DATE}}|{{DATE_LONGUE}}|[DATE]|[DATE_LONGUE]",
                        "01/08/2025|01/08/2025|01 août 2025|01/08/2025|01 août 2025", {}, day(2025, 8, 1)},
        PlaceholderCase{"no_date_is_today", "{{DATE}} [DATE_LONGUE]", "05/01/2026 05 janvier 2026"},
        PlaceholderCase{"long_date_of_december", "{{DATE_LONGUE}}", "24 décembre 2025", {}, day(2025, 12, 24)},
        PlaceholderCase{"age_on_today_not_on_the_document_date", "{{PATIENT_AGE}} [PATIENT_AGE]", "35 35", {},
                        day(2030, 6, 1)},
        PlaceholderCase{"given_place", "{{VILLE}} [LIEU]", "Lyon Lyon", {}, std::nullopt, "Lyon"},
        PlaceholderCase{"default_signing_town_without_place", "{{VILLE}} [LIEU]", "Paris Paris"},
        PlaceholderCase{"empty_place_falls_back_to_the_town", "[LIEU]", "Paris", {}, std::nullopt, ""},
        PlaceholderCase{"female_label", "[PATIENT_SEXE]", "Féminin"},
        PlaceholderCase{"male_label", "[PATIENT_SEXE]", "Masculin", [](World& w) { w.patient.sexe = "M"; }},
        PlaceholderCase{"unknown_sex_reads_female", "[PATIENT_SEXE]", "Féminin", [](World& w) { w.patient.sexe = ""; }},
        PlaceholderCase{"settings_without_names", "{{PRATICIEN}}|[PRATICIEN_NOM_COMPLET]|{{PRATICIEN_NOM}}|[PRATICIEN_NOM]",
                        "Praticien(ne)|Praticien(ne)||",
                        [](World& w) {
                          // One name is absent and the other empty, and both count as missing: the
                          // full name falls back to Praticien(ne), whereas the surname alone
                          // prints nothing. Without a settings row that fallback does not apply
                          // and the full name is empty too.
                          w.params.nom.reset();
                          w.params.prenom = "";
                        }},
        PlaceholderCase{"surname_alone", "{{PRATICIEN}}", "martin", [](World& w) { w.params.prenom.reset(); }},
        PlaceholderCase{"no_settings_row",
                        "{{PRATICIEN}}|{{TITRE}}|[PRATICIEN_NOM_COMPLET]|{{RPPS}}|{{VILLE}}|[LIEU]|{{PATIENT}}",
                        "||||||éLISE Lefèvre", [](World& w) { w.has_params = false; }},
        PlaceholderCase{"no_patient", "{{PATIENT}}|{{PATIENT_AGE}}|[PATIENT_NOM]|[PATIENT_SEXE]|{{PRATICIEN}}",
                        "||||CLAIRE martin", [](World& w) { w.has_patient = false; }},
        PlaceholderCase{"brace_value_holding_a_later_brace_is_replaced_again", "{{ADRESSE}}", "Cabinet de Paris",
                        [](World& w) { w.params.adresse = "Cabinet de {{VILLE}}"; }},
        PlaceholderCase{"brace_value_holding_an_earlier_brace_stays", "{{VILLE}}", "{{PATIENT}}", {}, std::nullopt,
                        "{{PATIENT}}"},
        PlaceholderCase{"bracket_value_holding_a_brace_stays_and_a_date_bracket_is_replaced", "[PRATICIEN_ADRESSE]",
                        "{{VILLE}} le 05/01/2026",
                        [](World& w) { w.params.adresse = "{{VILLE}} le [DATE]"; }},
        PlaceholderCase{"brace_value_holding_a_bracket_is_replaced", "{{PATIENT}}", "martin Lefèvre",
                        [](World& w) { w.patient.prenom = "[PRATICIEN_NOM]"; }},
        PlaceholderCase{"bracket_value_holding_a_later_bracket_is_replaced", "[PRATICIEN_NOM]", "Lefèvre",
                        [](World& w) { w.params.nom = "[PATIENT_NOM]"; }},
        PlaceholderCase{"bracket_value_holding_an_earlier_bracket_stays", "[PATIENT_NOM]", "[PRATICIEN_RPPS]",
                        [](World& w) { w.patient.nom = "[PRATICIEN_RPPS]"; }},
        PlaceholderCase{"brace_place_holding_a_date_bracket", "{{VILLE}}", "05/01/2026", {}, std::nullopt, "[DATE]"},
        PlaceholderCase{"place_value_is_not_searched_again", "[LIEU]", "[DATE]", {}, std::nullopt, "[DATE]"}),
    [](const auto& info) { return info.param.name; });

// The expected value is either an array of lines or a string. Comparing ordered_json objects takes
// key order into account, so keys must come back in the order they were written.
struct ContenuCase {
  std::string name;
  std::string type;
  std::optional<std::string> contenu;
  ordered_json parsed;
};
void PrintTo(const ContenuCase& c, std::ostream* os) { *os << c.name; }

class ContenuParsed : public ::testing::TestWithParam<ContenuCase> {};

TEST_P(ContenuParsed, DocumentAndTemplateReadTheSame) {
  const auto& c = GetParam();
  models::Document d;
  d.type_document = c.type;
  d.contenu = c.contenu;
  models::DocumentTemplate t;
  t.type_document = c.type;
  t.contenu = c.contenu;
  EXPECT_EQ(d.get_contenu_parsed(), c.parsed);
  EXPECT_EQ(t.get_contenu_parsed(), c.parsed);
}

// A prescription whose content is not JSON gives an empty array, while absent or empty content
// gives an empty string, so callers have to cope with both kinds. A certificate's text is not
// parsed: [1, 2] stays a string although it is valid JSON.
INSTANTIATE_TEST_SUITE_P(
    Cases, ContenuParsed,
    ::testing::Values(
        ContenuCase{"prescription_lines", "ordonnance", R"([{"acte":"Bilan","posologie":"","duree":"3 mois"}])",
                    ordered_json::array({{{"acte", "Bilan"}, {"posologie", ""}, {"duree", "3 mois"}}})},
        ContenuCase{"prescription_not_json_is_no_line", "ordonnance", "[{acte", ordered_json::array()},
        ContenuCase{"prescription_without_content_is_empty_text", "ordonnance", std::nullopt, ""},
        ContenuCase{"prescription_with_empty_content_is_empty_text", "ordonnance", "", ""},
        ContenuCase{"certificate_text_as_stored", "attestation", "[1, 2]", "[1, 2]"},
        ContenuCase{"certificate_without_content", "attestation", std::nullopt, ""}),
    [](const auto& info) { return info.param.name; });

TEST(DocumentModel, LinesKeepAccentsAndDatesReadInFrench) {
  models::Document d;
  d.id = 7;
  d.patient_id = 3;
  d.type_document = models::kOrdonnance;
  // The outer braces list the array's elements, the next pair makes an object and the inner one a
  // key with its value. With one pair fewer the element would be the array ["acte", "Rééducation"]
  // instead of an object.
  d.set_contenu_ordonnance(ordered_json::array({{{"acte", "Rééducation"}}}));
  d.date_document = day(2026, 2, 9);
  d.lieu_signature = "Nîmes";

  EXPECT_EQ(*d.contenu, R"([{"acte":"Rééducation"}])");
  EXPECT_EQ(d.format_date(), "09/02/2026");
  EXPECT_EQ(d.format_date_longue(), "09 février 2026");
  // The content appears parsed, not as the stored text, and unset fields appear as null instead of
  // being left out.
  EXPECT_EQ(d.to_dict(), (ordered_json{{"id", 7},
                                       {"type_document", "ordonnance"},
                                       {"patient_id", 3},
                                       {"contenu", ordered_json::array({{{"acte", "Rééducation"}}})},
                                       {"date_document", "2026-02-09"},
                                       {"lieu_signature", "Nîmes"},
                                       {"notes", nullptr},
                                       {"created_at", nullptr}}));
  // Unlike date_document, the creation time keeps its hours: midnight plus 8 h 30 min prints as
  // T08:30:00.
  d.created_at = day(2026, 2, 9) + hours{8} + minutes{30};
  EXPECT_EQ(d.to_dict()["created_at"], "2026-02-09T08:30:00");
}

TEST(DocumentModel, TemplateDictionary) {
  models::DocumentTemplate t;
  t.id = 4;
  t.type_document = models::kAttestation;
  t.titre = "Présence";
  t.contenu = "{{PATIENT}}";
  t.is_active = false;
  EXPECT_EQ(t.to_dict(), (ordered_json{{"id", 4},
                                       {"type_document", "attestation"},
                                       {"titre", "Présence"},
                                       {"contenu", "{{PATIENT}}"},
                                       {"is_active", false}}));
}

TEST(DocumentContenu, PostedValuesTakeTheirStoredForm) {
  EXPECT_EQ(Contenu::of_json(ordered_json::array({{{"acte", "é"}}})).stored, R"([{"acte":"é"}])");
  EXPECT_EQ(Contenu::of_json("texte [LIEU]").stored, "texte [LIEU]");
  // Null means no content, which is kept distinct from an empty text.
  EXPECT_EQ(Contenu::of_json(nullptr).stored, std::nullopt);
  EXPECT_EQ(Contenu::of_json(12).stored, "12");
}

TEST(DocumentContenu, PostedDateMustBeAnExistingIsoDay) {
  EXPECT_EQ(DocumentChanges::from_json({{"date_document", "2026-02-28"}}).date_document, day(2026, 2, 28));
  EXPECT_FALSE(DocumentChanges::from_json({{"date_document", nullptr}}).date_document);
  // 30 February has the right shape but does not exist. The others fail on the shape, even the one
  // that is a valid day followed by a time.
  for (const char* bad : {"2026-02-30", "28/02/2026", "2026-02-28T10:00:00", "demain"}) {
    // The exception is caught by hand because its status is checked as well as its type. One of
    // another type leaves the loop and fails the test.
    try {
      DocumentChanges::from_json({{"date_document", bad}});
      // Records a failure without leaving the loop, so the remaining values are still tried.
      ADD_FAILURE() << bad << " accepted";
    } catch (const http::UserError& e) {
      EXPECT_EQ(e.status, 400) << bad;
    }
  }
}

}  // namespace
}  // namespace qn::services
