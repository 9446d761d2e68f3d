// The catalogue synchroniser's pure rules: technical names made from display names, and the colour
// names of acts and spokes against the hex colours of services.
#include <string>

#include <gtest/gtest.h>

#include "app/services/catalogue/type_sync_service.hpp"
#include "framework/http/user_error.hpp"

namespace qn {
namespace {

namespace ts = services::type_sync;

TEST(TypeSyncNames, TechnicalNames) {
  struct Case {
    const char* name;
    const char* expected;
  };
  const Case cases[] = {
      {"Vision binoculaire", "vision_binoculaire"},
      {"Contrôle réfraction", "controle_refraction"},
      {"Séance d'orthoptie", "seance_dorthoptie"},
      {"Bilan  Neuro-Visuel", "bilan__neuro_visuel"},  // runs are kept, one "_" each
      {" Bord ", "_bord_"},                            // ends are not trimmed
      {"ÉCOLE À L'ÎLE", "ecole_a_lile"},                // upper-case accents fold once lowered
      {"Œil & Co", "il__co"},                           // letters outside the fold table are dropped
      {"Façade über ïle ö", "facade_uber_ile_o"},
      {"a\tb_c", "ab_c"},  // a tab is no blank
      {"!!! ?", "_"},
      {"???", ""},
      {"日本", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ts::generate_technical_name(c.name), c.expected) << c.name;
}

TEST(TypeSyncNames, ColourTable) {
  EXPECT_EQ(ts::color_name_to_hex("purple"), "#8B5CF6");
  EXPECT_EQ(ts::color_name_to_hex("Purple"), "#3B82F6");  // names are exact
  EXPECT_EQ(ts::color_name_to_hex(""), "#3B82F6");
  EXPECT_EQ(ts::hex_to_color_name("#10b981"), "green");
  EXPECT_EQ(ts::hex_to_color_name("#EF4444"), "red");
  EXPECT_EQ(ts::hex_to_color_name("#123456"), "blue");
  for (const char* name : {"blue", "purple", "amber", "green", "red", "gray"})
    EXPECT_EQ(ts::hex_to_color_name(ts::color_name_to_hex(name)), name);
}

TEST(TypeSyncNames, CategoriesAndLabels) {
  struct Case {
    const char* label;
    const char* categorie;
    bool assessment_spoke;
  };
  const Case cases[] = {{"Bilan", "bilan", true},
                        {"Séance", "reeducation", false},
                        {"Consultation", "controle", false},
                        {"Autre", "autres", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(ts::category_for_label(c.label), c.categorie);
    EXPECT_EQ(ts::label_for_category(c.categorie), c.label);
    EXPECT_EQ(ts::category_has_assessment_spoke(c.categorie), c.assessment_spoke) << c.categorie;
  }
  EXPECT_EQ(ts::category_for_label("bilan"), "autres");  // labels are exact
  EXPECT_EQ(ts::category_for_label(""), "autres");
  EXPECT_EQ(ts::label_for_category("contrôle"), "Consultation");  // the accented spelling some rows hold
  EXPECT_EQ(ts::label_for_category("inconnue"), "Autre");
}

TEST(TypeSyncNames, CheckedTechnicalNamesRefuseEmptyAndLongOnes) {
  EXPECT_EQ(ts::checked_technical_name("Séance d'orthoptie"), "seance_dorthoptie");
  EXPECT_EQ(ts::checked_technical_name(std::string(50, 'a')), std::string(50, 'a'));
  for (const std::string& name : {std::string("???"), std::string("«»!?"), std::string(51, 'a'),
                                   std::string("Rééducation de la vision binoculaire et de la fusion")}) {
    try {
      ts::checked_technical_name(name);
      ADD_FAILURE() << "accepted: " << name;
    } catch (const http::UserError& e) {
      EXPECT_EQ(e.status, 400);
      const std::string text = e.message;
      EXPECT_TRUE(text == ts::kTechnicalNameEmpty || text == ts::kTechnicalNameTooLong) << text;
    }
  }
}

}  // namespace
}  // namespace qn
