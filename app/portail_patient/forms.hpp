// The patient portal's forms, each posted with the CSRF token of the pipeline.
#pragma once

#include "framework/forms/form.hpp"

namespace qn::portail_patient {

// token ("Code d'accès", exactly 36 characters), submit.
forms::Form token_login_form();
// email, mot_de_passe, submit.
forms::Form password_login_form();
// mot_de_passe (8 to 50 characters), confirmer_mot_de_passe (equal to it), submit.
forms::Form create_password_form();

}  // namespace qn::portail_patient
