// The forms of the patient pages: the full record, the quick creation and the list's search box. The
// record's optional texts are bound once, in forms.cpp, to their columns, their transfer-object members
// and their form fields; the functions below derive everything else from that binding.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/forms/form.hpp"
#include "framework/sql/value.hpp"

namespace qn::models {
struct Patient;
struct User;
}  // namespace qn::models
namespace qn::schemas {
struct PatientCreateDTO;
struct PatientUpdateDTO;
}  // namespace qn::schemas

namespace qn::patients {

forms::Form patient_form();
forms::Form patient_quick_form();
forms::Form patient_search_form();
forms::Form patient_external_form();
// Sets the record from a validated self-completion form (names, town and e-mail in their case, texts
// trimmed, empty ones absent) and answers the columns to write. A changed sensitive value empties its
// enciphered companion (and the social-security number its blind index): the form has no key.
std::vector<std::string> apply_external_form(models::Patient& p, const forms::Form& form);

// The creation from a validated full or quick form: the fields that form carries, empty texts absent.
schemas::PatientCreateDTO create_dto(const forms::Form& form, const models::User& user);
// The fields the post carried: an emptied text clears its column, an emptied date keeps the stored one.
schemas::PatientUpdateDTO update_dto(const forms::Form& form);
// The form filled from the record, for the edit page.
void fill_form(forms::Form& form, const models::Patient& p);
// The record's optional texts under their column names (null when empty).
void add_texts(nlohmann::ordered_json& out, const models::Patient& p);

}  // namespace qn::patients
