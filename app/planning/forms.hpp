// The appointment forms of the planning pages: the appointment's fields, and the new-appointment page's
// extension with the service, the extra slots and the quick patient.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "framework/forms/binding.hpp"
#include "framework/forms/form.hpp"

namespace qn::models {
struct RendezVous;
}
namespace qn::services {
struct AppointmentInput;
}

namespace qn::planning {

using Choices = std::vector<std::pair<std::string, std::string>>;

// The appointment's own fields; `practitioners` are the choices of `orthoptiste_id` (value, label).
forms::Form rdv_form(const Choices& practitioners);
// With `patient_id` required unless a patient is created, and the service, extra slots, justification and
// quick patient fields; `services` are the choices of `prestation_id` after the empty one.
forms::Form rdv_avec_prestation_form(const Choices& practitioners, const Choices& services);

// The appointment's own fields bound to its members (patient, practitioner, service, times, reason, notes,
// status): the edit page shows the stored appointment through it, and a save reads them back.
const forms::Binding<models::RendezVous>& rdv_binding();

// The creation's input from a validated form of the new-appointment page.
services::AppointmentInput appointment_input(const forms::Form& form);

}  // namespace qn::planning
