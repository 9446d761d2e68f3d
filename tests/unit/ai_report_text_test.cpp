// The text side of AI reports: the provider's base address, the names and links put in place of the
// placeholders, and the test images added to a report that does not show them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services/ai/providers.hpp"
#include "app/services/ai/report_text.hpp"
#include "app/models/parametres_ia.hpp"
#include "framework/http/user_error.hpp"

namespace {

using namespace qn::ai;

constexpr const char* kInvalid = "URL de base invalide.";
constexpr const char* kShape = "Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment.";

struct BaseUrlCase {
  const char* name;
  std::string raw;
  std::string expected;  // the normalised address, or the refusal's text
  bool refused;
};

void PrintTo(const BaseUrlCase& c, std::ostream* os) { *os << c.name; }

class BaseUrlNormalisation : public ::testing::TestWithParam<BaseUrlCase> {};

TEST_P(BaseUrlNormalisation, AnswersTheAddressOrTheRefusal) {
  const auto& c = GetParam();
  if (!c.refused) {
    EXPECT_EQ(normalize_base_url(c.raw), c.expected);
    return;
  }
  try {
    normalize_base_url(c.raw);
    ADD_FAILURE() << "accepted";
  } catch (const qn::http::UserError& e) {
    EXPECT_EQ(e.message, c.expected);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BaseUrlNormalisation,
    ::testing::Values(
        BaseUrlCase{"trimmed", "  HTTP://Serveur.local:8080/v1/// ", "http://serveur.local:8080/v1", false},
        BaseUrlCase{"https_no_path", "https://api.exemple.fr", "https://api.exemple.fr", false},
        BaseUrlCase{"ipv6", "http://[::1]:11434/v1", "http://[::1]:11434/v1", false},
        BaseUrlCase{"inner_blank", "http://exemple.fr/v 1", kInvalid, true},
        BaseUrlCase{"backslash", "http://exemple.fr\\v1", kInvalid, true},
        BaseUrlCase{"too_long", "http://exemple.fr/" + std::string(490, 'a'), kInvalid, true},
        BaseUrlCase{"port_not_a_number", "http://exemple.fr:80a/v1", kInvalid, true},
        BaseUrlCase{"port_too_large", "http://exemple.fr:70000", kInvalid, true},
        BaseUrlCase{"port_zero", "http://exemple.fr:0", kShape, true},
        BaseUrlCase{"other_scheme", "ftp://exemple.fr", kShape, true},
        BaseUrlCase{"no_scheme", "exemple.fr/v1", kShape, true},
        BaseUrlCase{"credentials", "https://moi:secret@exemple.fr", kShape, true},
        BaseUrlCase{"query", "https://exemple.fr/v1?cle=1", kShape, true},
        BaseUrlCase{"fragment", "https://exemple.fr/v1#x", kShape, true},
        BaseUrlCase{"no_host", "http:///v1", kShape, true},
        BaseUrlCase{"empty", "", kShape, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportPlaceholders, NamesReplacedInOrderWithoutTouchingPractitionerTokens) {
  const ReportNames names{"Paul", "Martin", "Claire", "Durand"};
  EXPECT_EQ(fill_name_placeholders("{{PRENOM}} {{NOM}} / {NOM_PATIENT} / {{NOM_PATIENT}} / {PRENOM}-{NOM}", names),
            "Paul Martin / Paul Martin / Paul Martin / Paul-Martin");
  EXPECT_EQ(fill_name_placeholders("{{PRENOM_PRATICIEN}} {{NOM_PRATICIEN}}, {{PRATICIEN}}, {ORTHOPTISTE}", names),
            "Claire Durand, Claire Durand, Claire Durand");
  // No practitioner name set: the full name is blank, not a lone space.
  EXPECT_EQ(fill_name_placeholders("[{{PRATICIEN}}]", ReportNames{"Paul", "Martin", "", ""}), "[]");
}

TEST(ReportPlaceholders, UploadLinks) {
  EXPECT_EQ(build_upload_url("bilans/dem_test_12.png"), "/uploads/bilans/dem_test_12.png");
  EXPECT_EQ(build_upload_url("uploads/x.png"), "/uploads/bilans/x.png");
  EXPECT_EQ(build_upload_url("bilans\\x.png"), "/uploads/bilans/x.png");
  EXPECT_EQ(build_upload_url("//7/practitioners/3/pvse.jpg"), "/uploads/bilans/7/practitioners/3/pvse.jpg");
  EXPECT_FALSE(build_upload_url("").has_value());
  EXPECT_FALSE(build_upload_url(std::nullopt).has_value());
}

TEST(ReportTestImages, MissingImagesGoAfterTheirFirstMentionOrAtTheEnd) {
  TestImages images;
  images.paths = {{"resultat_pvse", "p.png"}, {"resultat_mvpt4", "m.png"}, {"resultat_dem_test", "d.png"}};
  images.has_dem = false;  // no DEM data: the DEM image is not an annex
  const std::string report = "## Bilan\nLe MVPT-4 montre...\nSuite\n![Résultats pvse](autre.png)";
  EXPECT_EQ(insert_missing_test_images(report, images),
            "## Bilan\nLe MVPT-4 montre...\n\n\n### Annexe D : Résultats MVPT-4\n\n"
            "![Résultats MVPT-4](/uploads/bilans/m.png)\nSuite\n![Résultats pvse](autre.png)");
  images.has_dem = true;
  EXPECT_EQ(insert_missing_test_images("Fin", TestImages{{{"resultat_dem_test", "d.png"}}, true}),
            "Fin\n\n### Annexe A : Résultats DEM Test\n\n![Résultats DEM Test](/uploads/bilans/d.png)\n");
  EXPECT_EQ(insert_missing_test_images("", images), "");
}

TEST(ReportTestImages, StructuredReportGetsOneSectionPairPerMissingImage) {
  nlohmann::ordered_json report = {{"sections", {{{"type", "image"}, {"url", "/uploads/bilans/d.png"}}}}};
  add_missing_image_sections(report, TestImages{{{"resultat_dem_test", "d.png"}, {"resultat_tvps", "t.png"}}, true});
  ASSERT_EQ(report["sections"].size(), 3u);
  EXPECT_EQ(report["sections"][1]["text"], "Annexe C : Résultats TVPS");
  EXPECT_EQ(report["sections"][1]["style"]["color"], nlohmann::ordered_json({0, 112, 192}));
  EXPECT_EQ(report["sections"][2]["url"], "/uploads/bilans/t.png");
  EXPECT_EQ(report["sections"][2]["alt"], "Résultats TVPS");
}

TEST(ReportPrompt, AnnexInstructionsNameEachStoredImage) {
  EXPECT_EQ(format_annexes_instructions({}), "");
  const std::string text = format_annexes_instructions({{"resultat_dem_test", "bilans/dem_test_12.png"},
                                                        {"resultat_pvse", "7/practitioners/3/p.png"}});
  EXPECT_NE(text.find("   - Annexe A : \"### Annexe A : Résultats DEM Test\\n![Résultats DEM Test](/uploads/bilans/dem_test_12.png)\""),
            std::string::npos);
  EXPECT_NE(text.find("(/uploads/bilans/7/practitioners/3/p.png)"), std::string::npos);
  EXPECT_TRUE(text.starts_with("\n\n ANNEXES - IMAGES DES TESTS:\n"));
  // A practice's own type gets the short instructions, titled as an orthoptic assessment.
  EXPECT_NE(instructions_by_type("type_maison").find("   Commencez OBLIGATOIREMENT par le titre en H1 : # Bilan Orthoptique\n"),
            std::string::npos);
  EXPECT_TRUE(instructions_by_type("neurovisuel").starts_with(
      "INSTRUCTIONS IMPORTANTES DE FORMATAGE ET STYLE - BILAN ORTHOPTIQUE NEUROVISUEL:"));
}

TEST(ReportPreprompt, SpecialtyDecidesTheTemplateAndItsWords) {
  const auto speech = qn::models::default_preprompt("orthoptique", "orthophoniste", "Orthophonie", "Orthophoniste");
  EXPECT_NE(speech.find("## ÉVALUATION DU LANGAGE ORAL"), std::string::npos);
  const auto neuro = qn::models::default_preprompt("neurovisuel", "orthophoniste", "Orthophonie", "Orthophoniste");
  EXPECT_NE(neuro.find("Je suis un(e) orthophoniste"), std::string::npos);
  EXPECT_NE(neuro.find("bilan orthophonique"), std::string::npos);
  const auto generic = qn::models::default_preprompt("orthoptique", "autre", "Ostéopathie", "Ostéopathe");
  EXPECT_NE(generic.find("d'ostéopathie"), std::string::npos);
  EXPECT_NE(generic.find("bilan ostéopathique"), std::string::npos);
  const auto kind = qn::models::default_preprompt("neurovisuel", "autre", "Santé", "Praticien");
  EXPECT_NE(kind.find("bilan saneur"), std::string::npos);
  EXPECT_NE(qn::models::default_preprompt("orthoptique", std::nullopt, std::nullopt, std::nullopt)
                .find("## EXAMEN MOTEUR"),
            std::string::npos);
}

}  // namespace
