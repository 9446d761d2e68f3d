// The forms of the rehabilitation pages: the session form with its per-request choices (the practice's
// rehabilitation acts and session types, the axes of the chosen type), the list's search form and the
// export form; and the session's transfer object read from a validated form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/forms/form.hpp"

namespace qn::http {
class Request;
}
namespace qn::models {
struct SeanceReeducation;
}

namespace qn::reeducation {

struct SeanceInput;
struct ListFilters;
using Choices = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kChooseAct = "Sélectionnez un type d'acte.";
inline constexpr const char* kInvalidAct = "Type d'acte invalide.";

// The legacy label a type value maps to, for its axes ("vision_bino" to "Vision binoculaire"...); any
// other value as it is.
std::string_view legacy_label(std::string_view type);
// The axis choices of a type: its axes (or "Standard"), with "Sélectionnez un axe" first unless
// `current` is one of them.
Choices axis_choices(std::string_view type, std::string_view current);

// `acts`: (id as text, "name - tariff€") of the practice's active rehabilitation acts.
forms::Form seance_form(const Choices& acts, const Choices& types);
// Reads the post into the form, sets the axes from the posted type, validates.
bool validate_seance_post(forms::Form& form, const http::Request& req);
// The details_ entries of the post: name without the prefix to the first non-empty value.
nlohmann::ordered_json posted_details(const http::Request& req);
SeanceInput seance_input(const forms::Form& form, nlohmann::ordered_json details);
// The edit page's form from the record (the patient's name, the act of its billing session).
void fill_seance_form(forms::Form& form, const models::SeanceReeducation& seance, const std::string& patient_name,
                      std::int64_t acte_type_id);

forms::Form search_form(const Choices& types, const Choices& practitioners);
// The list's filters shown in its search form.
void fill_search_form(forms::Form& form, const ListFilters& filters);
// Without `choose_practitioner` (a practitioner's own export) the practitioner field offers no choice and
// any posted value passes: it is not read.
forms::Form export_form(const Choices& types, const Choices& practitioners, bool choose_practitioner = true);

}  // namespace qn::reeducation
