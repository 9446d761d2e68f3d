// The catalogue synchroniser's pure rules: technical names made from display names, and the colour
// names of acts and spokes against the hex colours of services.
#include <string>

#include <gtest/gtest.h>

#include "app/services/catalogue/type_sync_service.hpp"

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

}  // namespace
}  // namespace qn
