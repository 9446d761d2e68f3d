/*
 * Builds per-page values for a user: whether a module is switched on, and the background colours
 * and switches. Both read the practice's data through the callbacks in PageSources and fall back
 * to a fixed answer when the user, the practice or the callback is absent.
 */
#include "app/context_processors.hpp"

#include <nlohmann/json.hpp>

#include "app/models/roles.hpp"
#include "app/utils/letterhead.hpp"
#include "framework/log/logging.hpp"

namespace qn {

bool is_module_enabled(const PageUser* user, const std::string& module, const PageSources& sources) {
  if (!user) return false;
  if (user->role == models::roles::kSuperAdmin) return true;
  // An unset callback is tested first because calling an empty std::function throws.
  if (!user->cabinet_id || !sources.cabinet_module_enabled) return false;
  return sources.cabinet_module_enabled(*user->cabinet_id, module);
}

nlohmann::ordered_json default_background_settings() {
  return {{"ball1_color1", "#1845ad"}, {"ball1_color2", "#23a2f6"}, {"ball2_color1", "#ff512f"},
          {"ball2_color2", "#f09819"}, {"use_gradient", true},      {"spheres_enabled", true},
          {"ui_theme", "design_system"}};
}

nlohmann::ordered_json cabinet_background_settings(const PageUser* user, const PageSources& sources) {
  auto out = default_background_settings();
  if (!user || !user->cabinet_id || !sources.background_row) return out;
  try {
    auto row = sources.background_row(*user->cabinet_id);
    if (!row) return out;
    // The colours go into the page's style attribute: anything but a colour keeps the default.
    auto colour = [&](const char* key, const std::optional<std::string>& v) {
      // An absent or invalid colour leaves the default already in `out`.
      if (v && utils::is_valid_colour(*v)) out[key] = *v;
    };
    colour("ball1_color1", row->ball1_color1);
    colour("ball1_color2", row->ball1_color2);
    colour("ball2_color1", row->ball2_color1);
    colour("ball2_color2", row->ball2_color2);
    if (row->use_gradient) out["use_gradient"] = *row->use_gradient;
    if (row->spheres_enabled) out["spheres_enabled"] = *row->spheres_enabled;
    out["ui_theme"] = row->ui_theme;
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Erreur récupération paramètres fond: {}", e.what());
    // Starts again from fresh defaults, since `out` may already hold some of the row's values when
    // the exception arrives.
    return default_background_settings();
  }
  return out;
}

}  // namespace qn
