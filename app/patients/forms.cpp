#include "app/patients/forms.hpp"

#include <chrono>
#include <regex>

#include "app/utils/dates.hpp"

namespace qn::patients {

namespace {

using forms::Field;
using forms::FieldKind;
using forms::Form;
using forms::Rule;
using forms::RuleResult;

// Years completed on `today` by someone born on `birth`.
int age_on(sql::Timestamp birth, sql::Timestamp today) {
  using namespace std::chrono;
  const year_month_day b{floor<days>(birth)};
  const year_month_day t{floor<days>(today)};
  int age = static_cast<int>(t.year()) - static_cast<int>(b.year());
  if (t.month() < b.month() || (t.month() == b.month() && t.day() < b.day())) --age;
  return age;
}

Rule readable_date() {
  return [](const Field& f, const Form&) -> RuleResult {
    if (!parse_day(f.value)) return {"Date invalide (format attendu : AAAA-MM-JJ)", true};
    return {};
  };
}

Rule not_in_future(std::string message) {
  return [message](const Field& f, const Form&) -> RuleResult {
    auto day = parse_day(f.value);
    if (day && *day > utils::local_today()) return {message, false};
    return {};
  };
}

Rule plausible_age() {
  return [](const Field& f, const Form&) -> RuleResult {
    auto day = parse_day(f.value);
    if (day && age_on(*day, utils::local_today()) > 120)
      return {"La date de naissance semble incorrecte (âge > 120 ans)", false};
    return {};
  };
}

Rule phone_pattern() {
  return [](const Field& f, const Form&) -> RuleResult {
    static const std::regex pattern(R"(^[0-9\s\-\+\(\)\.]{8,}$)");
    if (!std::regex_match(f.value, pattern)) return {"Format de téléphone invalide", false};
    return {};
  };
}

const std::vector<std::pair<std::string, std::string>> kSexes{{"", "Sélectionner..."}, {"M", "Masculin"}, {"F", "Féminin"}};
const std::vector<std::pair<std::string, std::string>> kRelations{
    {"", "Sélectionner..."}, {"parent", "Parent"}, {"conjoint", "Conjoint(e)"}, {"enfant", "Enfant"},
    {"frere_soeur", "Frère/Sœur"}, {"ami", "Ami(e)"}, {"autre", "Autre"}};

void add_identity(Form& f) {
  f.add("nom", "Nom", FieldKind::text,
        {forms::required("Le nom est obligatoire"),
         forms::length(2, 100, "Le nom doit contenir entre 2 et 100 caractères")});
  f.add("prenom", "Prénom", FieldKind::text,
        {forms::required("Le prénom est obligatoire"),
         forms::length(2, 100, "Le prénom doit contenir entre 2 et 100 caractères")});
  f.add("date_naissance", "Date de naissance", FieldKind::date,
        {forms::required("La date de naissance est obligatoire"), readable_date(),
         not_in_future("La date de naissance ne peut pas être dans le futur"), plausible_age()});
  f.add("sexe", "Sexe", FieldKind::select,
        {forms::required("Le sexe est obligatoire"), forms::any_of({"M", "F"}, "Choix invalide")});
  f.choices("sexe", kSexes);
}

std::vector<Rule> phone_rules() {
  return {forms::optional(), forms::length(std::nullopt, 20, "Le numéro de téléphone ne peut pas dépasser 20 caractères"),
          phone_pattern()};
}

std::vector<Rule> email_rules() {
  return {forms::optional(), forms::email("Format d'email invalide"),
          forms::length(std::nullopt, 120, "L'email ne peut pas dépasser 120 caractères")};
}

std::vector<Rule> at_most(std::size_t n, std::string message) {
  return {forms::optional(), forms::length(std::nullopt, n, std::move(message))};
}

}  // namespace

std::optional<sql::Timestamp> parse_day(std::string_view text) {
  static const std::regex iso(R"(^(\d{4})-(\d{2})-(\d{2})$)");
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, iso)) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{std::stoi(m[1].str())}, month{static_cast<unsigned>(std::stoi(m[2].str()))},
                           day{static_cast<unsigned>(std::stoi(m[3].str()))}};
  if (!ymd.ok()) return std::nullopt;
  return sql::Timestamp{sys_days{ymd}.time_since_epoch()};
}

Form patient_form() {
  Form f;
  add_identity(f);
  f.add("adresse", "Adresse", FieldKind::textarea, at_most(500, "L'adresse ne peut pas dépasser 500 caractères"));
  f.add("code_postal", "Code postal", FieldKind::text, at_most(10, "Le code postal ne peut pas dépasser 10 caractères"));
  f.add("ville", "Ville", FieldKind::text, at_most(100, "La ville ne peut pas dépasser 100 caractères"));
  f.add("telephone", "Téléphone", FieldKind::text, phone_rules());
  f.add("email", "Email", FieldKind::email, email_rules());
  f.add("numero_securite_sociale", "Numéro de sécurité sociale", FieldKind::text,
        at_most(15, "Le numéro de sécurité sociale ne peut pas dépasser 15 caractères"));
  f.add("mutuelle", "Mutuelle", FieldKind::text, at_most(100, "Le nom de la mutuelle ne peut pas dépasser 100 caractères"));
  f.add("numero_mutuelle", "Numéro de mutuelle", FieldKind::text,
        at_most(50, "Le numéro de mutuelle ne peut pas dépasser 50 caractères"));
  f.add("medecin_traitant", "Médecin traitant", FieldKind::text,
        at_most(200, "Le nom du médecin traitant ne peut pas dépasser 200 caractères"));
  f.add("antecedents_medicaux", "Antécédents médicaux", FieldKind::textarea);
  f.add("antecedents_familiaux", "Antécédents familiaux", FieldKind::textarea);
  f.add("traitements_en_cours", "Traitements en cours", FieldKind::textarea);
  f.add("allergies", "Allergies", FieldKind::textarea);
  f.add("motif_consultation", "Motif de consultation", FieldKind::textarea);
  f.add("medecin_prescripteur", "Médecin prescripteur", FieldKind::text,
        at_most(200, "Le nom du médecin prescripteur ne peut pas dépasser 200 caractères"));
  f.add("date_prescription", "Date de prescription", FieldKind::date,
        {forms::optional(), readable_date(), not_in_future("La date de prescription ne peut pas être dans le futur")});
  f.add("contact_urgence_nom", "Nom du contact d'urgence", FieldKind::text,
        at_most(100, "Le nom du contact d'urgence ne peut pas dépasser 100 caractères"));
  f.add("contact_urgence_telephone", "Téléphone du contact d'urgence", FieldKind::text, phone_rules());
  f.add("contact_urgence_relation", "Relation", FieldKind::select,
        {forms::optional(), forms::any_of({"parent", "conjoint", "enfant", "frere_soeur", "ami", "autre"}, "Choix invalide")});
  f.choices("contact_urgence_relation", kRelations);
  f.add("notes_internes", "Notes internes", FieldKind::textarea);
  f.add("submit", "Enregistrer", FieldKind::submit);
  return f;
}

Form patient_quick_form() {
  Form f;
  add_identity(f);
  f.add("telephone", "Téléphone", FieldKind::text, phone_rules());
  f.add("email", "Email", FieldKind::email, email_rules());
  f.add("motif_consultation", "Motif de consultation", FieldKind::textarea);
  f.add("submit", "Créer le patient", FieldKind::submit);
  return f;
}

Form patient_search_form() {
  Form f;
  f.add("q", "Rechercher un patient", FieldKind::text,
        {forms::optional(), forms::length(std::nullopt, 100, "La recherche ne peut pas dépasser 100 caractères")});
  f.add("submit", "Rechercher", FieldKind::submit);
  return f;
}

}  // namespace qn::patients
