// The assessment form page template: every form field is posted exactly once, from the place the page
// gives it (the header, a tab of the template, the DEM panel's hidden fields, or hidden among the fields
// the template does not show, so an edit keeps their columns); result files get their paste zone with the
// stored path; the new and the edit pages differ where the routes read them differently.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/utils/templating.hpp"
#include "config/config.hpp"
#include "framework/template/environment.hpp"
#include "framework/template/value.hpp"

namespace qn::utils {
namespace {

using Json = nlohmann::ordered_json;

// A form field as the form's context gives it, with a plain input standing for its markup.
Json form_entry(const std::string& name) {
  return Json{{"name", name},
              {"label", "Libellé " + name},
              {"errors", Json::array()},
              {"input_html", "<input type=\"text\" id=\"" + name + "\" name=\"" + name + "\">"},
              {"label_html", "<label for=\"" + name + "\">Libellé " + name + "</label>"}};
}

Json tab_field(const std::string& technical_name, const std::string& kind, bool form_field, const std::string& width,
               const Json& value = nullptr) {
  const std::string name = form_field ? technical_name : "custom_" + technical_name;
  return Json{{"technical_name", technical_name},
              {"kind", kind},
              {"label", "Champ " + technical_name},
              {"width", width},
              {"form_field", form_field},
              {"name", name},
              {"value", value},
              {"errors", Json::array()},
              {"input_html", kind == "section" ? "" : "<input type=\"text\" id=\"" + name + "\" name=\"" + name + "\">"},
              {"label_html", kind == "section" ? "<h2 class=\"template-section\">Titre</h2>"
                                               : "<label for=\"" + name + "\">Champ " + technical_name + "</label>"},
              {"children", Json::array()}};
}

Json page_context(bool editing) {
  Json form = Json::object();
  for (const char* name :
       {"patient_id", "type_bilan", "date_bilan", "prescripteur", "ordonnance_ref", "ordonnance_date", "lieu",
        "duree_minutes", "ajouter_en_comptabilite", "symptomes_visuels", "bilan_orl", "resultat_pvse", "dem_age",
        "dem_vertical_a", "dem_vertical_b", "dem_horizontal", "dem_substitution", "dem_omission", "dem_addition",
        "dem_transposition", "dem_chart_type", "dem_classification", "dem_results_json", "dem_charts_json", "statut",
        "submit", "valider", "generer_rapport_ia"})
    form[name] = form_entry(name);
  Json nested = tab_field("precisions", "text", false, "full", "détail");
  Json parent = tab_field("observation", "textarea", false, "left", "vu");
  parent["children"].push_back(nested);
  Json tabs = Json::array({Json{{"id", 1},
                                {"name", "Anamnèse"},
                                {"technical_name", "anamnese"},
                                {"fields", Json::array({tab_field("section_info", "section", false, "full"),
                                                        tab_field("symptomes_visuels", "textarea", true, "left"),
                                                        parent})}},
                           Json{{"id", 2},
                                {"name", "Tests"},
                                {"technical_name", "tests"},
                                {"fields", Json::array({tab_field("resultat_pvse", "image", true, "right"),
                                                        tab_field("photo", "image", false, "full",
                                                                  "3/cabinet/patients/9/bilans/photo_0a1b2c3d.png")})}}});
  Json bilan = editing ? Json{{"id", 7}, {"resultat_pvse", "3/practitioners/5/patients/9/bilans/pvse_12345678.pdf"}}
                       : Json(nullptr);
  return Json{{"form", form},
              {"patient", {{"id", 9}, {"nom", "martin"}, {"prenom", "Léa"}}},
              {"action", editing ? "Modifier" : "Créer"},
              {"bilan", bilan},
              {"template", {{"tabs", Json::array()}}},
              {"tabs", tabs},
              {"custom_data", Json::object()},
              {"ai_providers", {{"mistral", {{"name", "Mistral"}, {"model", "m"}}}}},
              {"form_action", editing ? "/bilans/bilan/7/modifier" : "/bilans/patient/9/nouveau"},
              {"cancel_url", editing ? "/bilans/bilan/7" : "/patients/patient/9"}};
}

class BilanFormPage : public testing::Test {
 protected:
  BilanFormPage() : env_(make_template_environment(cfg_)) {
    locals_.set_function("csrf_token", [](const tmpl::CallArgs&) { return tmpl::Value(Json("jeton")); });
    // The page offers the default acts to whoever may change the accounting; the form's fields do not depend on it.
    locals_.set_function("has_permission", [](const tmpl::CallArgs&) { return tmpl::Value(Json(true)); });
  }
  std::string render(bool editing) const { return render(page_context(editing)); }
  std::string render(const Json& context) const {
    return env_->render("bilans/creer_modifier_bilan.html", context, &locals_);
  }
  config::Config cfg_;
  std::shared_ptr<tmpl::Environment> env_;
  tmpl::Locals locals_;
};

std::size_t occurrences(const std::string& html, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = html.find(needle); at != std::string::npos; at = html.find(needle, at + needle.size())) ++n;
  return n;
}

TEST_F(BilanFormPage, EveryFormFieldIsPostedOnceFromItsPlace) {
  // The page's regions in document order, each from its opening marker.
  const struct {
    const char* field;
    const char* region;
  } cases[] = {
      {"type_bilan", "Informations du bilan"},     {"duree_minutes", "Informations du bilan"},
      {"symptomes_visuels", "id=\"onglet-anamnese\""}, {"custom_observation", "id=\"onglet-anamnese\""},
      {"custom_precisions", "id=\"onglet-anamnese\""}, {"resultat_pvse", "id=\"onglet-tests\""},
      {"dem_results_json", "id=\"onglet-dem\""},   {"dem_age", "id=\"onglet-dem\""},
      {"bilan_orl", "class=\"carried-fields\""},   {"statut", "class=\"card-body bilan-actions\""},
  };
  const char* regions[] = {"Informations du bilan", "id=\"onglet-anamnese\"", "id=\"onglet-tests\"",
                           "id=\"onglet-dem\"", "class=\"carried-fields\"", "class=\"card-body bilan-actions\""};
  for (const bool editing : {false, true}) {
    const std::string html = render(editing);
    for (const auto& c : cases) {
      const std::string input = "name=\"" + std::string(c.field) + "\"";
      ASSERT_EQ(occurrences(html, input), 1u) << c.field << (editing ? " (edit)" : " (new)");
      const auto at = html.find(input);
      std::size_t region_start = std::string::npos, next_start = html.size();
      for (std::size_t i = 0; i < std::size(regions); ++i) {
        if (std::string(regions[i]) != c.region) continue;
        region_start = html.find(regions[i]);
        if (i + 1 < std::size(regions)) next_start = html.find(regions[i + 1]);
      }
      ASSERT_NE(region_start, std::string::npos) << c.region;
      EXPECT_TRUE(at > region_start && at < next_start) << c.field << " is not in " << c.region;
    }
    // The buttons are the page's own, posted under the names the routes read.
    EXPECT_EQ(occurrences(html, "name=\"valider\""), 1u);
    EXPECT_EQ(occurrences(html, "name=\"generer_rapport_ia\""), 1u);
  }
}

TEST_F(BilanFormPage, NewAndEditPagesDifferWhereTheRoutesReadThem) {
  const std::string created = render(false);
  const std::string edited = render(true);
  EXPECT_NE(created.find("action=\"/bilans/patient/9/nouveau\""), std::string::npos);
  EXPECT_NE(edited.find("action=\"/bilans/bilan/7/modifier\""), std::string::npos);
  // The AI provider: the creation reads ai_provider, the edit ia_provider_choice.
  EXPECT_NE(created.find("name=\"ai_provider\""), std::string::npos);
  EXPECT_NE(edited.find("name=\"ia_provider_choice\""), std::string::npos);
  // Only an existing assessment saves and loads its DEM data, and has files to remove.
  EXPECT_NE(edited.find("data-load-url=\"/dem_test/api/load/7\""), std::string::npos);
  EXPECT_NE(created.find("data-load-url=\"\""), std::string::npos);
  // A refused edit shows what was posted: the panel then reads the form, not the stored data.
  Json refused = page_context(true);
  refused["form"]["duree_minutes"]["errors"] = Json::array({"Nombre invalide"});
  EXPECT_NE(render(refused).find("data-load-url=\"\""), std::string::npos);
  EXPECT_NE(edited.find("data-remove-file"), std::string::npos);
  EXPECT_EQ(created.find("data-remove-file"), std::string::npos);
  // A new assessment reloads for the type chosen; an edit never changes its type.
  EXPECT_NE(created.find("data-reload-on-type=\"true\""), std::string::npos);
  EXPECT_NE(edited.find("data-reload-on-type=\"false\""), std::string::npos);
}

TEST_F(BilanFormPage, ResultFilesCarryTheirStoredPathAndPasteZone) {
  const std::string html = render(true);
  EXPECT_NE(html.find("data-field=\"resultat_pvse\" data-kind=\"fixed\" "
                      "data-path=\"3/practitioners/5/patients/9/bilans/pvse_12345678.pdf\""),
            std::string::npos);
  EXPECT_NE(html.find("data-field=\"photo\" data-kind=\"custom\" data-path=\"3/cabinet/patients/9/bilans/photo_0a1b2c3d.png\""),
            std::string::npos);
  EXPECT_EQ(occurrences(html, "class=\"paste-zone\""), 2u);
  EXPECT_NE(render(false).find("data-field=\"resultat_pvse\" data-kind=\"fixed\" data-path=\"\""), std::string::npos);
}

}  // namespace
}  // namespace qn::utils
