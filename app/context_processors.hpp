// Values handed to every page: module switches, the CSRF token and the page-shell background.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qn {

// What the page globals need of the signed-in user.
struct PageUser {
  std::string role;
  std::optional<std::int64_t> cabinet_id;
};

// The background columns of a practice's settings row (null columns stay empty).
struct BackgroundRow {
  std::optional<std::string> ball1_color1, ball1_color2, ball2_color1, ball2_color2;
  std::optional<bool> use_gradient, spheres_enabled;
  std::string ui_theme = "design_system";  // the row's get_ui_theme()
};

// Where the globals read the practice's data; set by create_app from the data layer.
struct PageSources {
  std::function<bool(std::int64_t cabinet_id, const std::string& module)> cabinet_module_enabled;
  std::function<std::optional<BackgroundRow>(std::int64_t cabinet_id)> background_row;
};

// False for a visitor (null) and a user without a practice; true for the super-administrator.
bool is_module_enabled(const PageUser* user, const std::string& module, const PageSources& sources);

// The mapping of background settings with its defaults; a reading error is logged and answers
// the defaults, so that no page fails on it.
nlohmann::ordered_json cabinet_background_settings(const PageUser* user, const PageSources& sources);
nlohmann::ordered_json default_background_settings();

}  // namespace qn
