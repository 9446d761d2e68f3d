/*
 * Builds the back office's practice forms and the bindings that carry values between those forms
 * and plain structures. A form declares its fields and rules; the matching binding, found by the
 * same field names, fills it for display and reads it after a post. The practice fields exist in
 * two versions, bare and under the prefix "cabinet_", so a name changed in a form must change in
 * its binding too. The bindings are built once and shared, while a form is built anew at each
 * call. Two small helpers convert lists of ids to and from the text of multiple choices.
 */
#include "app/superadmin/forms.hpp"

#include <charconv>
#include <iterator>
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

// Accepts only the ids on offer. The rule is built from the list without its placeholder, so
// "Choisir une spécialité..." can be shown but not submitted as a choice.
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


}  // namespace

Form cabinet_form(Choices specialties, std::function<bool(const std::string&)> name_taken) {
  Form f;
  // The rule takes over the name_taken callback and the form keeps the rule, so whatever the
  // callback refers to must live until the form has been validated.
  const forms::Rule unique = [name_taken = std::move(name_taken)](const forms::Field& field,
                                                                 const Form&) -> forms::RuleResult {
    if (name_taken(field.value)) return {kNameTaken, false};
    return {};
  };
  f.add("nom", "Nom du cabinet", FieldKind::text, {forms::required(), forms::length(2, 100), unique});
  add_practice_fields(f, "", "Email");
  // The specialties are used twice, then moved. This is sound because C++17 evaluates the add()
  // call, with its rules, before the arguments of the choices() call chained to it.
  f.add("is_active", "Cabinet actif", FieldKind::checkbox)
      .add("specialty_id", "Spécialité", FieldKind::select, specialty_rules(specialties))
      .choices("specialty_id", with_placeholder(std::move(specialties)));
  add_modules(f);
  f.add("submit", "Enregistrer", FieldKind::submit);
  // Comes last, when the fields that the binding names are all in the form.
  cabinet_binding().attach(f);
  return f;
}

Form cabinet_admin_form(Choices specialties) {
  Form f;
  f.add("cabinet_nom", "Nom du cabinet", FieldKind::text, {forms::required(), forms::length(2, 100)});
  add_practice_fields(f, "cabinet_", "Email du cabinet");
  // Same order as in cabinet_form: the rules copy the ids before the list is moved into the
  // choices.
  f.add("cabinet_specialty_id", "Spécialité", FieldKind::select, specialty_rules(specialties))
      .choices("cabinet_specialty_id", with_placeholder(std::move(specialties)));
  // The module names take no prefix in either form, and make_cabinet_binding relies on that.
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

namespace {

forms::Binding<CabinetValues> make_cabinet_binding(const std::string& p) {
  using V = CabinetValues;
  // Only the form without a prefix is the practice's own form, bound to its table's lengths.
  forms::Binding<V> b = p.empty() ? forms::Binding<V>(models::Cabinet::fields().table()) : forms::Binding<V>();
  // With p = "cabinet_", "nom" becomes "cabinet_nom", the name cabinet_admin_form declares. A
  // practice without a specialty shows an empty text, which selects the placeholder.
  b.field(stripped(p + "nom", &V::nom))
      .field(stripped(p + "adresse", &V::adresse))
      .field(stripped(p + "code_postal", &V::code_postal))
      .field(stripped(p + "ville", &V::ville))
      .field(stripped(p + "telephone", &V::telephone))
      .field(stripped(p + "email", &V::email))
      .field(stripped(p + "siret", &V::siret))
      .field(
          p + "specialty_id", [](const V& v) { return v.specialty_id ? std::to_string(*v.specialty_id) : std::string(); },
          [name = p + "specialty_id"](V& v, const Form& f) { v.specialty_id = f.integer(name); });
  // The form that also creates the practitioner has no such checkbox, so there is_active keeps the
  // default of CabinetValues.
  if (p.empty()) b.flag("is_active", &V::is_active);
  // The index links the two lists: v.modules[i] belongs to kModuleFields[i], so reordering one
  // alone would switch the wrong modules.
  for (std::size_t i = 0; i < std::size(kModuleFields); ++i) {
    const std::string name = kModuleFields[i].first;
    // `i` and `name` are captured by value because the binding keeps these functions long after
    // the loop ends.
    b.field(
        name, [i](const V& v) { return std::string(v.modules[i] ? "y" : ""); },
        [i, name](V& v, const Form& f) { v.modules[i] = f.checked(name); });
  }
  return b;
}

}  // namespace

// Only an empty prefix is told apart from a non-empty one, so "cabinet_" is the one prefix to pass
// besides none.
const forms::Binding<CabinetValues>& cabinet_binding(const std::string& prefix) {
  static const auto alone = make_cabinet_binding("");
  static const auto with_practitioner = make_cabinet_binding("cabinet_");
  return prefix.empty() ? alone : with_practitioner;
}

const forms::Binding<PractitionerValues>& practitioner_binding() {
  using V = PractitionerValues;
  static const auto binding = [] {
    forms::Binding<V> b;
    // The password has its own pair of functions: it always fills as empty, so it is never sent
    // back to the page, and it is read unstripped because blanks may be part of it.
    b.field(stripped("admin_username", &V::username))
        .field(stripped("admin_email", &V::email))
        .field("admin_password", [](const V&) { return std::string(); },
               [](V& v, const Form& f) { v.password = f.value("admin_password"); })
        .field(stripped("admin_first_name", &V::first_name))
        .field(stripped("admin_last_name", &V::last_name))
        .field(stripped("admin_phone", &V::phone))
        .field(stripped("admin_adresse", &V::adresse))
        .field(stripped("admin_numero_rpps", &V::numero_rpps));
    return b;
  }();
  return binding;
}

CabinetValues cabinet_shown(const models::Cabinet& c) {
  return {.nom = c.nom,
          .adresse = c.adresse,
          .code_postal = c.code_postal,
          .ville = c.ville,
          .telephone = c.telephone,
          .email = c.email,
          .siret = c.siret,
          .is_active = c.is_active,
          .specialty_id = c.specialty_id,
          .modules = shown_modules(c)};
}

// Keeps the order and any duplicates, and skips what is not entirely a number that fits 64 bits:
// "12" gives 12, while "", "12x" and "99999999999999999999" are dropped without an error.
std::vector<std::int64_t> chosen_ids(const Form& form, const std::string& name) {
  std::vector<std::int64_t> out;
  for (const auto& v : form.field(name).values) {
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), id);
    // Both tests are needed: from_chars reports success on "12x" after reading 12, and only the
    // end position shows that text was left over.
    if (ec == std::errc() && end == v.data() + v.size()) out.push_back(id);
  }
  return out;
}

// The reverse of chosen_ids, used to preselect a multiple choice; an empty list selects nothing.
std::vector<std::string> id_values(const std::vector<std::int64_t>& ids) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  for (const auto id : ids) out.push_back(std::to_string(id));
  return out;
}

}  // namespace qn::superadmin
