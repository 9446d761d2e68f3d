#include "app/auth/forms.hpp"

namespace qn::auth {

using forms::FieldKind;

forms::Form login_form() {
  forms::Form f;
  f.add("username", "Nom d'utilisateur", FieldKind::text, {forms::required()})
      .add("password", "Mot de passe", FieldKind::password, {forms::required()})
      .add("remember_me", "Se souvenir de moi", FieldKind::checkbox)
      .add("submit", "Se connecter", FieldKind::submit);
  return f;
}

forms::Form change_password_form() {
  forms::Form f;
  f.add("current_password", "Mot de passe actuel", FieldKind::password, {forms::required()})
      .add("new_password", "Nouveau mot de passe", FieldKind::password,
           {forms::required(), forms::length(8, std::nullopt, "Le mot de passe doit contenir au moins 8 caractères")})
      .add("confirm_password", "Confirmer le nouveau mot de passe", FieldKind::password,
           {forms::required(), forms::equal_to("new_password", "Les mots de passe doivent correspondre")})
      .add("submit", "Modifier le mot de passe", FieldKind::submit);
  return f;
}

}  // namespace qn::auth
