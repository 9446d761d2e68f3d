#include "app/superadmin/forms.hpp"

#include <optional>

#include "app/models/cabinet.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/ascii.hpp"

namespace qn::superadmin {

namespace {

using forms::FieldKind;
using forms::Form;

// The switches' fields in the order of models::Cabinet::kModuleKeys.
constexpr std::pair<const char*, const char*> kModuleFields[5] = {
    {"module_ia", "Module IA"},
    {"module_comptabilite", "Module Comptabilité"},
    {"module_planning", "Module Planning & RDV"},
    {"module_bilan", "Module Bilans"},
    {"module_taches", "Module Tâches Kanban"}};

std::vector<forms::Rule> at_most(std::size_t n) { return {forms::optional(), forms::length(std::nullopt, n)}; }

std::vector<forms::Rule> specialty_rules(const Choices& specialties) {
  std::vector<std::string> ids;
  for (const auto& [id, name] : specialties) ids.push_back(id);
  return {forms::required(), forms::any_of(std::move(ids))};
}

// The practice's fields under `prefix`; `email_label` differs between the two forms.
void add_practice_fields(Form& f, const std::string& prefix, const std::string& email_label) {
  f.add(prefix + "adresse", "Adresse", FieldKind::textarea)
      .add(prefix + "code_postal", "Code postal", FieldKind::text, at_most(10))
      .add(prefix + "ville", "Ville", FieldKind::text, at_most(100))
      .add(prefix + "telephone", "Téléphone", FieldKind::text, at_most(20))
      .add(prefix + "email", email_label, FieldKind::email,
           {forms::optional(), forms::email(), forms::length(std::nullopt, 120)})
      .add(prefix + "siret", "SIRET", FieldKind::text, at_most(14));
}

Choices with_placeholder(Choices specialties) {
  specialties.insert(specialties.begin(), {"", "Choisir une spécialité..."});
  return specialties;
}

void add_modules(Form& f) {
  for (const auto& [name, label] : kModuleFields) f.add(name, label, FieldKind::checkbox);
}

std::optional<std::string> filled_text(const Form& f, const std::string& name) {
  std::string v = text::strip_blanks(f.value(name));
  if (v.empty()) return std::nullopt;
  return v;
}

}  // namespace

Form cabinet_form(Choices specialties, std::function<bool(const std::string&)> name_taken) {
  Form f;
  const forms::Rule unique = [name_taken = std::move(name_taken)](const forms::Field& field,
                                                                 const Form&) -> forms::RuleResult {
    if (name_taken(field.value)) return {kNameTaken, false};
    return {};
  };
  f.add("nom", "Nom du cabinet", FieldKind::text, {forms::required(), forms::length(2, 100), unique});
  add_practice_fields(f, "", "Email");
  f.add("is_active", "Cabinet actif", FieldKind::checkbox)
      .add("specialty_id", "Spécialité", FieldKind::select, specialty_rules(specialties))
      .choices("specialty_id", with_placeholder(std::move(specialties)));
  add_modules(f);
  f.add("submit", "Enregistrer", FieldKind::submit);
  f.bind(models::Cabinet::fields().table());
  return f;
}

Form cabinet_admin_form(Choices specialties) {
  Form f;
  f.add("cabinet_nom", "Nom du cabinet", FieldKind::text, {forms::required(), forms::length(2, 100)});
  add_practice_fields(f, "cabinet_", "Email du cabinet");
  f.add("cabinet_specialty_id", "Spécialité", FieldKind::select, specialty_rules(specialties))
      .choices("cabinet_specialty_id", with_placeholder(std::move(specialties)));
  add_modules(f);
  f.add("admin_username", "Nom d'utilisateur admin", FieldKind::text, {forms::required(), forms::length(3, 80)})
      .add("admin_email", "Email admin", FieldKind::email,
           {forms::required(), forms::email(), forms::length(std::nullopt, 120)})
      // The rule of every user creation of the application (app/auth/forms.cpp).
      .add("admin_password", "Mot de passe", FieldKind::password,
           {forms::required(), forms::length(8, std::nullopt, "Le mot de passe doit contenir au moins 8 caractères")})
      .add("admin_first_name", "Prénom", FieldKind::text, {forms::required(), forms::length(std::nullopt, 80)})
      .add("admin_last_name", "Nom", FieldKind::text, {forms::required(), forms::length(std::nullopt, 80)})
      .add("admin_phone", "Téléphone", FieldKind::text, at_most(20))
      .add("admin_adresse", "Adresse", FieldKind::textarea)
      .add("admin_numero_rpps", "Numéro RPPS", FieldKind::text, at_most(20))
      .add("submit", "Créer le cabinet et le praticien", FieldKind::submit);
  return f;
}

void fill_new(Form& form) {
  if (form.has("is_active")) form.fill("is_active", "y");
  for (const auto& [name, label] : kModuleFields) form.fill(name, "y");
}

void fill_cabinet(Form& form, const models::Cabinet& c) {
  form.fill("nom", c.nom);
  form.fill("adresse", c.adresse.value_or(""));
  form.fill("code_postal", c.code_postal.value_or(""));
  form.fill("ville", c.ville.value_or(""));
  form.fill("telephone", c.telephone.value_or(""));
  form.fill("email", c.email.value_or(""));
  form.fill("siret", c.siret.value_or(""));
  form.fill("is_active", c.is_active ? "y" : "");
  form.fill("specialty_id", c.specialty_id ? std::to_string(*c.specialty_id) : "");
  const ModuleSwitches on = shown_modules(c);
  for (std::size_t i = 0; i < on.size(); ++i) form.fill(kModuleFields[i].first, on[i] ? "y" : "");
}

CabinetValues cabinet_values(const Form& f, const std::string& prefix) {
  CabinetValues v;
  v.nom = text::strip_blanks(f.value(prefix + "nom"));
  v.adresse = filled_text(f, prefix + "adresse");
  v.code_postal = filled_text(f, prefix + "code_postal");
  v.ville = filled_text(f, prefix + "ville");
  v.telephone = filled_text(f, prefix + "telephone");
  v.email = filled_text(f, prefix + "email");
  v.siret = filled_text(f, prefix + "siret");
  v.is_active = f.has("is_active") ? f.checked("is_active") : true;
  v.specialty_id = f.integer(prefix + "specialty_id");
  for (std::size_t i = 0; i < v.modules.size(); ++i) v.modules[i] = f.checked(kModuleFields[i].first);
  return v;
}

PractitionerValues practitioner_values(const Form& f) {
  PractitionerValues v;
  v.username = text::strip_blanks(f.value("admin_username"));
  v.email = text::strip_blanks(f.value("admin_email"));
  v.password = f.value("admin_password");
  v.first_name = text::strip_blanks(f.value("admin_first_name"));
  v.last_name = text::strip_blanks(f.value("admin_last_name"));
  v.phone = filled_text(f, "admin_phone");
  v.adresse = filled_text(f, "admin_adresse");
  v.numero_rpps = filled_text(f, "admin_numero_rpps");
  return v;
}

}  // namespace qn::superadmin
