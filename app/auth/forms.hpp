// The forms of the sign-in pages (each posted with the CSRF token of the pipeline).
#pragma once

#include "framework/forms/form.hpp"

namespace qn::auth {

// username (a user name or an e-mail address), password, remember_me, submit.
forms::Form login_form();
// current_password, new_password (at least 8 characters), confirm_password (equal to it), submit.
forms::Form change_password_form();

}  // namespace qn::auth
