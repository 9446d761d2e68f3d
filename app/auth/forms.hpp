// The forms of the sign-in pages (each posted with the CSRF token of the pipeline).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "framework/forms/form.hpp"

namespace qn::models {
struct User;
}

namespace qn::auth {

struct UserValues;

// username (a user name or an e-mail address), password, remember_me, submit.
forms::Form login_form();
// current_password, new_password (at least 8 characters), confirm_password (equal to it), submit.
forms::Form change_password_form();

// The user administration forms; `roles` are the (identifier, label) choices of the role field.
// username, email, first_name, last_name, password, confirm_password, role, phone, adresse, numero_rpps, submit.
forms::Form create_user_form(std::vector<std::pair<std::string, std::string>> roles);
// The same without the passwords, with is_active ("Compte actif") where the editor may change it.
forms::Form edit_user_form(std::vector<std::pair<std::string, std::string>> roles, bool with_active_flag);
// current_password (optional: asked when users set their own), new_password, confirm_password, submit.
forms::Form reset_password_form();

// The values a submitted creation or edit form gives (empty optional texts absent).
auth::UserValues user_values(const forms::Form& f, bool is_active);
// The edit form showing the account as stored (its active flag where the form has one).
void fill_user_form(forms::Form& f, const models::User& user, bool with_active_flag);

}  // namespace qn::auth
