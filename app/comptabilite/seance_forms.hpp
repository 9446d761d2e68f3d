#pragma once
// The forms of the billing session pages: the session form bound to models::Seance, the list's search
// form and the quick status form, with their French messages.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/forms/form.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Seance;
}

namespace qn::comptabilite {

struct SeanceInput;

inline constexpr const char* kExtensionRefusal = "Seuls les fichiers PDF et images sont autorisés";

// `act_choices` as act_choices() builds them; the patient rule reads the practice's patients through `s`.
forms::Form seance_form(sql::Session& s, std::int64_t cabinet_id,
                        std::vector<std::pair<std::string, std::string>> act_choices);
// The edit page's values from the stored session (`patient_name` and `categorie` shown as they are).
void fill_seance_form(forms::Form& form, const models::Seance& seance, const std::string& patient_name,
                      const std::string& categorie);
// The checked form's transfer object.
SeanceInput seance_input(const forms::Form& form);

// Read from the query string, never validated; the practitioner choices are the practice's active
// orthoptists, then its administrators followed by " (Admin)".
forms::Form seance_search_form(sql::Session& s, std::int64_t cabinet_id);

forms::Form quick_status_form();

}  // namespace qn::comptabilite
