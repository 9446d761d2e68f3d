// The form of the practitioner settings page.
#pragma once

#include "framework/forms/form.hpp"

namespace qn::main_pages {

// nom, prenom, numero_rpps, telephone, email, site_internet, adresse, logo (the file itself is read from
// the upload), header_html, footer_html, the four sphere colours, background_use_gradient,
// background_spheres_enabled, ui_theme, submit.
forms::Form parametres_orthoptiste_form();

}  // namespace qn::main_pages
