// The form of the practitioner settings page, bound to the practice's settings row.
#pragma once

#include "framework/forms/form.hpp"

namespace qn::models {
struct ParametresOrthoptiste;
}
namespace qn::main::practitioner_settings {
struct SettingsUpdate;
}

namespace qn::main {

// nom, prenom, numero_rpps, telephone, email, site_internet, adresse, logo (the file itself is read from
// the upload), header_html, footer_html, the four sphere colours, background_use_gradient,
// background_spheres_enabled, ui_theme, submit.
forms::Form parametres_orthoptiste_form();

// The form filled from the practice's row.
void fill_form(forms::Form& form, const models::ParametresOrthoptiste& p);

// What a valid form asks the settings service to save.
main::practitioner_settings::SettingsUpdate settings_update(const forms::Form& form);

}  // namespace qn::main
