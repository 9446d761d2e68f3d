// The back office's two practice forms: `CabinetForm` (create and edit) and `CabinetAdminForm` (a
// practice with its first practitioner), and what they read back into the writer's values.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/superadmin/cabinet_writer.hpp"
#include "framework/forms/form.hpp"

namespace qn::superadmin {

using Choices = std::vector<std::pair<std::string, std::string>>;

// `name_taken(nom)` says whether another practice bears that name (the field then fails with kNameTaken).
forms::Form cabinet_form(Choices specialties, std::function<bool(const std::string&)> name_taken);
forms::Form cabinet_admin_form(Choices specialties);

// A new form's check boxes: the practice active, every module on.
void fill_new(forms::Form& form);
// The edit form filled from the practice, its switches as shown_modules gives them.
void fill_cabinet(forms::Form& form, const models::Cabinet& cabinet);

// The values of a validated form; `prefix` is "cabinet_" on the form with a practitioner. Empty optional
// texts are absent.
CabinetValues cabinet_values(const forms::Form& form, const std::string& prefix = "");
PractitionerValues practitioner_values(const forms::Form& form);

}  // namespace qn::superadmin
