// The act pages' own naming rules: the technical name of a spoke made by the create page (runs of other
// characters, accented letters included, to one "_", trimmed, cut to the spokes' column) and the label
// of the service by category; and the editor's default technical names of tabs and fields.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/comptabilite/acte_type_service.hpp"
#include "app/session_types/session_template_editor.hpp"

namespace qn {
namespace {

TEST(ActeNames, TechnicalNameOfTheCreatePage) {
  struct Case {
    std::string nom, expected;
  };
  std::string cut_on_blank(49, 'a');
  cut_on_blank.append(" b");
  const std::vector<Case> cases{
      {"Bilan basse vision", "bilan_basse_vision"},
      {"Rééducation neurovisuel", "r_ducation_neurovisuel"},
      {"  --Bilan (2) ! ", "bilan_2"},
      {"ÉÉÉ", ""},
      {"Séance 45'", "s_ance_45"},
      // Cut to 50 first, then trimmed: the cut may end on a "_".
      {cut_on_blank, std::string(49, 'a')},
      {std::string(60, 'x'), std::string(50, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(comptabilite::actes::page_technical_name(c.nom), c.expected) << c.nom;
}

TEST(ActeNames, ServiceLabelByCategory) {
  EXPECT_EQ(comptabilite::actes::service_label("bilan"), "Bilan");
  EXPECT_EQ(comptabilite::actes::service_label("reeducation"), "Séance");
  EXPECT_EQ(comptabilite::actes::service_label("controle"), "Consultation");
  EXPECT_EQ(comptabilite::actes::service_label("autres"), "Consultation");
}

TEST(ActeNames, EditorDefaultTechnicalNames) {
  EXPECT_EQ(session_types::editor::tab_technical_name("Suivi Scolaire"), "suivi_scolaire");
  EXPECT_EQ(session_types::editor::field_technical_name("Acuité Visuelle"), "custom_acuité_visuelle");
}

}  // namespace
}  // namespace qn
