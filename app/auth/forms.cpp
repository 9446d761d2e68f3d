/*
 * Builds the account forms (sign-in, password change and reset, user creation and editing) and
 * carries values between those forms and UserValues. The creation and edit forms share their
 * identity and contact fields through two helpers, so a rule changed there changes both. One
 * binding table pairs field names with UserValues members and serves both ways: user_values reads
 * a submitted form through it, fill_user_form writes a stored account into a form. A field renamed
 * in a form has to be renamed in that table too.
 */
#include "app/auth/forms.hpp"

#include "app/auth/user_admin_service.hpp"
#include "app/models/user.hpp"
#include "framework/forms/binding.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::auth {

using forms::FieldKind;

forms::Form login_form() {
  forms::Form f;
  // Only presence is checked here; whether the text names an account is decided by AuthService, so
  // a malformed login gets the same refusal as an unknown one.
  f.add("username", "Nom d'utilisateur", FieldKind::text, {forms::required()})
      .add("password", "Mot de passe", FieldKind::password, {forms::required()})
      .add("remember_me", "Se souvenir de moi", FieldKind::checkbox)
      .add("submit", "Se connecter", FieldKind::submit);
  return f;
}

forms::Form change_password_form() {
  forms::Form f;
  // The current password is only required to be present, since the form cannot compare it with the
  // stored hash. The new one has a minimum and no maximum: 7 characters are refused, 8 pass.
  f.add("current_password", "Mot de passe actuel", FieldKind::password, {forms::required()})
      .add("new_password", "Nouveau mot de passe", FieldKind::password,
           {forms::required(), forms::length(8, std::nullopt, "Le mot de passe doit contenir au moins 8 caractères")})
      .add("confirm_password", "Confirmer le nouveau mot de passe", FieldKind::password,
           {forms::required(), forms::equal_to("new_password", "Les mots de passe doivent correspondre")})
      .add("submit", "Modifier le mot de passe", FieldKind::submit);
  return f;
}

namespace {

// The fields the creation and edit forms share, before and after the passwords.
void add_identity_fields(forms::Form& f) {
  f.add("username", "Nom d'utilisateur", FieldKind::text,
        {forms::required(), forms::length(3, 80, "Le nom d'utilisateur doit contenir entre 3 et 80 caractères")})
      .add("email", "Email", FieldKind::email, {forms::required(), forms::email(), forms::length(std::nullopt, 120)})
      .add("first_name", "Prénom", FieldKind::text,
           {forms::required(), forms::length(std::nullopt, 80, "Le prénom ne doit pas dépasser 80 caractères")})
      .add("last_name", "Nom", FieldKind::text,
           {forms::required(), forms::length(std::nullopt, 80, "Le nom ne doit pas dépasser 80 caractères")});
}

// Takes the role list by value and moves it into the field, so callers hand theirs over with
// std::move and must not use it afterwards.
void add_contact_fields(forms::Form& f, std::vector<std::pair<std::string, std::string>> roles) {
  f.add("role", "Rôle", FieldKind::select, {forms::required()})
      .choices("role", std::move(roles))
      .add("phone", "Téléphone", FieldKind::text, {forms::optional(), forms::length(std::nullopt, 20)})
      .add("adresse", "Adresse", FieldKind::textarea, {forms::optional(), forms::length(std::nullopt, 500)})
      .add("numero_rpps", "Numéro RPPS", FieldKind::text, {forms::optional(), forms::length(std::nullopt, 20)});
}

}  // namespace

forms::Form create_user_form(std::vector<std::pair<std::string, std::string>> roles) {
  forms::Form f;
  add_identity_fields(f);
  f.add("password", "Mot de passe", FieldKind::password,
        {forms::required(), forms::length(8, std::nullopt, "Le mot de passe doit contenir au moins 8 caractères")})
      .add("confirm_password", "Confirmer le mot de passe", FieldKind::password,
           {forms::required(), forms::equal_to("password", "Les mots de passe doivent correspondre")});
  // Added after the passwords, which places role and contact details below them in the form's
  // field order.
  add_contact_fields(f, std::move(roles));
  f.add("submit", "Créer l'utilisateur", FieldKind::submit);
  f.bind(models::User::fields().table());
  return f;
}

forms::Form edit_user_form(std::vector<std::pair<std::string, std::string>> roles, bool with_active_flag) {
  forms::Form f;
  add_identity_fields(f);
  add_contact_fields(f, std::move(roles));
  // Without the flag the form has no is_active field at all, so a submission cannot change it
  // through this form.
  if (with_active_flag) f.add("is_active", "Compte actif", FieldKind::checkbox);
  f.add("submit", "Modifier l'utilisateur", FieldKind::submit);
  f.bind(models::User::fields().table());
  return f;
}

forms::Form reset_password_form() {
  forms::Form f;
  // An empty value passes validation, so the code handling the submission has to decide whether
  // the current password was needed and check it.
  f.add("current_password", "Mot de passe actuel", FieldKind::password, {forms::optional()})
      .add("new_password", "Nouveau mot de passe", FieldKind::password,
           {forms::required(), forms::length(8, std::nullopt, "Le mot de passe doit contenir au moins 8 caractères")})
      .add("confirm_password", "Confirmer le nouveau mot de passe", FieldKind::password,
           {forms::required(), forms::equal_to("new_password", "Les mots de passe doivent correspondre")})
      .add("submit", "Réinitialiser le mot de passe", FieldKind::submit);
  return f;
}

namespace {

// The account's fields in the creation and edit forms; the active flag only where the editor may change it.
const forms::Binding<UserValues>& user_binding(bool with_active_flag) {
  // The passwords are left out on purpose of the pairing: UserValues filled through it never
  // carries them. The select field "role" maps to the numeric role_id.
  const auto make = [](bool active) {
    forms::Binding<UserValues> b;
    b.text("username", &UserValues::username)
        .text("email", &UserValues::email)
        .text("first_name", &UserValues::first_name)
        .text("last_name", &UserValues::last_name)
        .number("role", &UserValues::role_id)
        .text("phone", &UserValues::phone)
        .text("adresse", &UserValues::adresse)
        .text("numero_rpps", &UserValues::numero_rpps);
    if (active) b.flag("is_active", &UserValues::is_active);
    return b;
  };
  // Both variants are built once, on the first call, and live until the program ends, so the
  // returned reference stays valid.
  static const auto with_flag = make(true), without_flag = make(false);
  return with_active_flag ? with_flag : without_flag;
}

}  // namespace

// Reads through the binding without the flag, then sets is_active from the argument. The caller's
// value therefore wins even when the form has the checkbox: with true passed in, an unticked box
// still gives true.
auth::UserValues user_values(const forms::Form& f, bool is_active) {
  auth::UserValues v = user_binding(false).read(f);
  v.is_active = is_active;
  return v;
}

// Pass the same with_active_flag as to edit_user_form, because the binding touches the is_active
// field only when it is true.
void fill_user_form(forms::Form& f, const models::User& u, bool with_active_flag) {
  user_binding(with_active_flag)
      .fill(f, UserValues{.username = u.username,
                          .email = u.email,
                          .first_name = u.first_name,
                          .last_name = u.last_name,
                          .role_id = u.role_id,
                          .phone = u.phone,
                          .adresse = u.adresse,
                          .numero_rpps = u.numero_rpps,
                          .is_active = u.is_active});
}

}  // namespace qn::auth
