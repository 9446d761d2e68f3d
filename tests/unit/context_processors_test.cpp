/*
 * Checks which modules a page user sees as enabled and which background settings the page
 * receives. Both functions reach their data through the callbacks of PageSources, so a fake
 * replaces the database and the practice number alone selects the outcome.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/context_processors.hpp"

namespace {

using namespace qn;

// Practice 1 has the module "taches" and a background row, practice 2 has neither, and practice 3
// makes the row lookup throw.
PageSources sources() {
  PageSources s;
  s.cabinet_module_enabled = [](std::int64_t cabinet, const std::string& module) {
    return cabinet == 1 && module == "taches";
  };
  s.background_row = [](std::int64_t cabinet) -> std::optional<BackgroundRow> {
    if (cabinet == 2) return std::nullopt;
    if (cabinet == 3) throw std::runtime_error("base indisponible");
    BackgroundRow r;
    r.ball1_color1 = "#000000";
    r.ball2_color2 = "";  // empty column: the default
    r.use_gradient = false;
    r.ui_theme = "design_system_dark";
    return r;
  };
  return s;
}

// A SuperAdmin passes without a practice and without the module lookup deciding, even for
// "anything". Other users need a practice that has the module.
TEST(IsModuleEnabled, VisitorSuperAdminPracticeUserAndUserWithoutPractice) {
  const auto s = sources();
  PageUser super{"SuperAdmin", std::nullopt};
  PageUser praticien{"Praticien", 1};
  PageUser other_practice{"Praticien", 2};
  PageUser no_practice{"Secrétaire", std::nullopt};
  EXPECT_FALSE(is_module_enabled(nullptr, "taches", s));
  EXPECT_TRUE(is_module_enabled(&super, "anything", s));
  EXPECT_TRUE(is_module_enabled(&praticien, "taches", s));
  EXPECT_FALSE(is_module_enabled(&praticien, "comptabilite", s));
  EXPECT_FALSE(is_module_enabled(&other_practice, "taches", s));
  EXPECT_FALSE(is_module_enabled(&no_practice, "taches", s));
}

TEST(BackgroundSettings, RowValuesOverDefaultsAndDefaultsOnMissingRowOrError) {
  const auto s = sources();
  const auto defaults = default_background_settings();
  EXPECT_EQ(defaults.dump(),
            R"({"ball1_color1":"#1845ad","ball1_color2":"#23a2f6","ball2_color1":"#ff512f","ball2_color2":"#f09819","use_gradient":true,"spheres_enabled":true,"ui_theme":"design_system"})");
  PageUser with_row{"Praticien", 1}, without_row{"Praticien", 2}, failing{"Praticien", 3};
  // Settings merge value by value: "#000000" replaces the default, while the empty ball2_color2
  // and the untouched ball1_color2 keep theirs. A stored false must survive and not be taken for a
  // missing value.
  auto b = cabinet_background_settings(&with_row, s);
  EXPECT_EQ(b["ball1_color1"], "#000000");
  EXPECT_EQ(b["ball1_color2"], "#23a2f6");
  EXPECT_EQ(b["ball2_color2"], "#f09819");
  EXPECT_EQ(b["use_gradient"], false);
  EXPECT_EQ(b["spheres_enabled"], true);
  EXPECT_EQ(b["ui_theme"], "design_system_dark");
  EXPECT_EQ(cabinet_background_settings(&without_row, s), defaults);
  EXPECT_EQ(cabinet_background_settings(&failing, s), defaults);
  EXPECT_EQ(cabinet_background_settings(nullptr, s), defaults);
}

}  // namespace
