/*
 * Builds the patient portal's forms for signing in by access code, signing in by password and
 * choosing a password; each call returns a fresh form whose rules run when the caller validates
 * it.
 */
#include "app/portail_patient/forms.hpp"

namespace qn::portail_patient {

using forms::FieldKind;

forms::Form token_login_form() {
  forms::Form f;
  f.add("token", "Code d'accès", FieldKind::text,
        {forms::required(), forms::length(36, 36)})
      .add("submit", "Accéder à mon espace", FieldKind::submit);
  return f;
}

// No length rule on the password here: the 8 to 50 bounds belong to its creation, and at sign-in
// only an empty one is refused.
forms::Form password_login_form() {
  forms::Form f;
  f.add("email", "Email", FieldKind::email, {forms::required(), forms::email()})
      .add("mot_de_passe", "Mot de passe", FieldKind::password, {forms::required()})
      .add("submit", "Se connecter", FieldKind::submit);
  return f;
}

forms::Form create_password_form() {
  forms::Form f;
  f.add("mot_de_passe", "Mot de passe", FieldKind::password,
        {forms::required(), forms::length(8, 50, "Le mot de passe doit contenir entre 8 et 50 caractères")})
      .add("confirmer_mot_de_passe", "Confirmer le mot de passe", FieldKind::password,
           {forms::required(), forms::equal_to("mot_de_passe", "Les mots de passe ne correspondent pas.")})
      .add("submit", "Créer mon compte", FieldKind::submit);
  return f;
}

}  // namespace qn::portail_patient
