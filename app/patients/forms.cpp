/*
 * Builds the patient forms and moves values between them and the patient record. It is driven
 * largely by one table, kTexts, which ties an optional text to its label, rules and members;
 * forms, transfer objects, page JSON and the patient's own edits all loop over it. Names, birth
 * date, sex and prescription date stand outside the table and are handled one by one. Staff input
 * leaves through the transfer objects, whereas apply_external_form writes the patient's input
 * straight onto the record and returns the columns to save.
 */
#include "app/patients/forms.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/records/patient_dto.hpp"
#include "app/utils/dates.hpp"
#include "framework/forms/binding.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/latin_case.hpp"

namespace qn::patients {

namespace {

using forms::Field;
using forms::FieldKind;
using forms::Form;
using forms::Rule;
using forms::RuleResult;

// not_in_future and plausible_age let a day they cannot parse pass, so this rule has to stand
// beside them to report it.
Rule readable_date() {
  return [](const Field& f, const Form&) -> RuleResult {
    if (!utils::parse_day(f.value)) return {"Date invalide (format attendu : AAAA-MM-JJ)", true};
    return {};
  };
}

// Today itself is accepted. The message is captured by value because the rule outlives this call.
Rule not_in_future(std::string message) {
  return [message](const Field& f, const Form&) -> RuleResult {
    auto day = utils::parse_day(f.value);
    if (day && *day > utils::local_today()) return {message, false};
    return {};
  };
}

// An age of 120 still passes, and 121 is refused.
Rule plausible_age() {
  return [](const Field& f, const Form&) -> RuleResult {
    auto day = utils::parse_day(f.value);
    if (day && models::age_on(*day, utils::local_today()) > 120)
      return {"La date de naissance semble incorrecte (âge > 120 ans)", false};
    return {};
  };
}

// At least eight characters among digits, blanks, "-", "+", "(", ")" and ".", checked by hand: a
// backtracking pattern over a long posted value would overflow the stack.
bool digit(char c) { return c >= '0' && c <= '9'; }

// The size is in bytes, which equals characters for a value that passes, since the loop admits
// only ASCII. "01.23.45" has eight and passes; "0123456" has seven and fails.
bool phone_like(std::string_view v) {
  if (v.size() < 8) return false;
  for (char c : v)
    if (!(digit(c) || c == ' ' || (c >= '\t' && c <= '\r') || c == '-' || c == '+' || c == '(' ||
          c == ')' || c == '.'))
      return false;
  return true;
}

Rule phone_pattern() {
  return [](const Field& f, const Form&) -> RuleResult {
    if (!phone_like(f.value)) return {"Format de téléphone invalide", false};
    return {};
  };
}

// The codes "M" and "F" are repeated in the any_of rule of add_identity: a code added only here
// would be offered but refused when posted.
const std::vector<std::pair<std::string, std::string>> kSexes{{"", "Sélectionner..."}, {"M", "Masculin"}, {"F", "Féminin"}};
// These codes must match the any_of list in the contact_urgence_relation entry of kTexts.
const std::vector<std::pair<std::string, std::string>> kRelations{
    {"", "Sélectionner..."}, {"parent", "Parent"}, {"conjoint", "Conjoint(e)"}, {"enfant", "Enfant"},
    {"frere_soeur", "Frère/Sœur"}, {"ami", "Ami(e)"}, {"autre", "Autre"}};

// The staff's full form, the quick form and the patient's form all start with these fields, so a
// rule changed here changes in all three.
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

// optional() must stay first, here and in email_rules: patient_external_form removes the first
// rule and puts required() in its place.
std::vector<Rule> phone_rules() {
  return {forms::optional(), forms::length(std::nullopt, 20, "Le numéro de téléphone ne peut pas dépasser 20 caractères"),
          phone_pattern()};
}

std::vector<Rule> email_rules() {
  return {forms::optional(), forms::email("Format d'email invalide"),
          forms::length(std::nullopt, 120, "L'email ne peut pas dépasser 120 caractères")};
}

// There is no lower limit, only the upper one. The table's lambdas supply the number and the
// message that names it.
std::vector<Rule> at_most(std::size_t n, std::string message) {
  return {forms::optional(), forms::length(std::nullopt, n, std::move(message))};
}

// The number is stored without the blanks that the card prints between its groups, so only the other
// characters count towards its 15.
std::vector<Rule> nir_rules() {
  const Rule length = [](const Field& f, const Form&) -> RuleResult {
    std::size_t characters = 0;
    for (char c : f.value) {
      const bool blank = c == ' ' || (c >= '\t' && c <= '\r');
      // Bytes of the form 10xxxxxx continue a UTF-8 character, so skipping them counts "é", two
      // bytes long, once.
      const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
      if (!blank && !continuation) ++characters;
    }
    // Fifteen digits with six blanks between them are 21 characters long and still pass.
    if (characters > 15) return {"Le numéro de sécurité sociale ne peut pas dépasser 15 caractères", false};
    return {};
  };
  return {forms::optional(), length};
}

}  // namespace

namespace {

// The optional texts of the record, each bound once to its column, its creation and update members,
// with its form field. The form, the transfer objects and the page's JSON are all derived from it.
struct TextField {
  // Serves as form field name, JSON key and column name at once, since apply_external_form returns
  // it among the columns to write.
  const char* name;
  const char* label;
  FieldKind kind;
  // A function rather than a stored list, so each form gets fresh rules and may alter them without
  // touching another form.
  std::vector<Rule> (*rules)();
  // A pointer to member, applied as `p.*t.column`, which lets one loop reach a different text of
  // the record at each entry.
  std::optional<std::string> models::Patient::*column;
  std::optional<std::string> schemas::PatientCreateDTO::*create;  // null: not set at creation
  std::optional<std::string> schemas::PatientUpdateDTO::*update;
  bool quick = false;  // on the quick creation form too
};

using P = models::Patient;
using C = schemas::PatientCreateDTO;
using U = schemas::PatientUpdateDTO;

// The list lacks even optional(), so code that replaces a first rule has to test for an empty
// list.
std::vector<Rule> no_rules() { return {}; }
// The column is a template argument because `rules` is a plain function pointer, which cannot
// carry a captured value. Each column thus gets a function of its own.
template <const char* Column>
std::vector<Rule> medical_text_rules() {
  return at_most(models::kMedicalTextMaxChars, models::medical_text_too_long(Column));
}
// A string literal cannot be a template argument, but a named array with static storage can. Each
// text must equal the name of its entry in kTexts.
constexpr char kAntecedentsMedicaux[] = "antecedents_medicaux";
constexpr char kAntecedentsFamiliaux[] = "antecedents_familiaux";
constexpr char kTraitementsEnCours[] = "traitements_en_cours";
constexpr char kAllergies[] = "allergies";

// The order here is the order of the form fields and of the JSON keys. The entry
// contact_urgence_nom also marks where the prescription date is inserted, so renaming it would
// drop that field from the forms. Lambdas used as rules must capture nothing, or they would not
// convert to a function pointer.
const TextField kTexts[] = {
    {"adresse", "Adresse", FieldKind::textarea,
     [] { return at_most(500, "L'adresse ne peut pas dépasser 500 caractères"); }, &P::adresse, &C::adresse, &U::adresse},
    {"code_postal", "Code postal", FieldKind::text,
     [] { return at_most(10, "Le code postal ne peut pas dépasser 10 caractères"); }, &P::code_postal, &C::code_postal,
     &U::code_postal},
    {"ville", "Ville", FieldKind::text, [] { return at_most(100, "La ville ne peut pas dépasser 100 caractères"); },
     &P::ville, &C::ville, &U::ville},
    {"telephone", "Téléphone", FieldKind::text, phone_rules, &P::telephone, &C::telephone, &U::telephone, true},
    {"email", "Email", FieldKind::email, email_rules, &P::email, &C::email, &U::email, true},
    {"numero_securite_sociale", "Numéro de sécurité sociale", FieldKind::text,
     nir_rules,
     &P::numero_securite_sociale, &C::numero_securite_sociale, &U::numero_securite_sociale},
    {"mutuelle", "Mutuelle", FieldKind::text,
     [] { return at_most(100, "Le nom de la mutuelle ne peut pas dépasser 100 caractères"); }, &P::mutuelle,
     &C::mutuelle, &U::mutuelle},
    {"numero_mutuelle", "Numéro de mutuelle", FieldKind::text,
     [] { return at_most(50, "Le numéro de mutuelle ne peut pas dépasser 50 caractères"); }, &P::numero_mutuelle,
     &C::numero_mutuelle, &U::numero_mutuelle},
    {"medecin_traitant", "Médecin traitant", FieldKind::text,
     [] { return at_most(200, "Le nom du médecin traitant ne peut pas dépasser 200 caractères"); },
     &P::medecin_traitant, &C::medecin_traitant, &U::medecin_traitant},
    {"antecedents_medicaux", "Antécédents médicaux", FieldKind::textarea, medical_text_rules<kAntecedentsMedicaux>, &P::antecedents_medicaux,
     &C::antecedents_medicaux, &U::antecedents_medicaux},
    {"antecedents_familiaux", "Antécédents familiaux", FieldKind::textarea, medical_text_rules<kAntecedentsFamiliaux>, &P::antecedents_familiaux,
     &C::antecedents_familiaux, &U::antecedents_familiaux},
    {"traitements_en_cours", "Traitements en cours", FieldKind::textarea, medical_text_rules<kTraitementsEnCours>, &P::traitements_en_cours,
     &C::traitements_en_cours, &U::traitements_en_cours},
    {"allergies", "Allergies", FieldKind::textarea, medical_text_rules<kAllergies>, &P::allergies, &C::allergies, &U::allergies},
    {"motif_consultation", "Motif de consultation", FieldKind::textarea, no_rules, &P::motif_consultation,
     &C::motif_consultation, &U::motif_consultation, true},
    {"medecin_prescripteur", "Médecin prescripteur", FieldKind::text,
     [] { return at_most(200, "Le nom du médecin prescripteur ne peut pas dépasser 200 caractères"); },
     &P::medecin_prescripteur, &C::medecin_prescripteur, &U::medecin_prescripteur},
    {"contact_urgence_nom", "Nom du contact d'urgence", FieldKind::text,
     [] { return at_most(100, "Le nom du contact d'urgence ne peut pas dépasser 100 caractères"); },
     &P::contact_urgence_nom, &C::contact_urgence_nom, &U::contact_urgence_nom},
    {"contact_urgence_telephone", "Téléphone du contact d'urgence", FieldKind::text, phone_rules,
     &P::contact_urgence_telephone, &C::contact_urgence_telephone, &U::contact_urgence_telephone},
    {"contact_urgence_relation", "Relation", FieldKind::select,
     [] {
       return std::vector<Rule>{forms::optional(), forms::any_of({"parent", "conjoint", "enfant", "frere_soeur", "ami",
                                                                  "autre"},
                                                                 "Choix invalide")};
     },
     &P::contact_urgence_relation, &C::contact_urgence_relation, &U::contact_urgence_relation},
    {"notes_internes", "Notes internes", FieldKind::textarea, no_rules, &P::notes_internes, nullptr, &U::notes_internes},
};

// The table holds no choice lists, so its one select field gets its options here, by name.
void add_text(Form& f, const TextField& t) {
  f.add(t.name, t.label, t.kind, t.rules());
  if (std::string_view(t.name) == "contact_urgence_relation") f.choices(t.name, kRelations);
}

// Call this once the fields are in place. The length is reset after bind so that the reset has the
// last word.
void bind_columns(Form& f) {
  f.bind(models::Patient::fields().table());
  // The number is typed with the card's blanks, which are not stored: its own rule counts the rest.
  if (f.has("numero_securite_sociale")) f.field("numero_securite_sociale").max_length = 0;
}

}  // namespace

// Of the three record forms, this is the only one that carries the internal notes.
Form patient_form() {
  Form f;
  add_identity(f);
  for (const auto& t : kTexts) {
    // The prescription date stands between the prescriber and the emergency contact.
    if (std::string_view(t.name) == "contact_urgence_nom")
      f.add("date_prescription", "Date de prescription", FieldKind::date,
            {forms::optional(), readable_date(), not_in_future("La date de prescription ne peut pas être dans le futur")});
    add_text(f, t);
  }
  f.add("submit", "Enregistrer", FieldKind::submit);
  bind_columns(f);
  return f;
}

Form patient_quick_form() {
  Form f;
  add_identity(f);
  // With telephone, email and motif_consultation marked as quick, the form holds the four identity
  // fields, these three and the button.
  for (const auto& t : kTexts)
    if (t.quick) add_text(f, t);
  f.add("submit", "Créer le patient", FieldKind::submit);
  bind_columns(f);
  return f;
}

schemas::PatientCreateDTO create_dto(const Form& form, const models::User& user) {
  schemas::PatientCreateDTO dto;
  dto.nom = form.value("nom");
  dto.prenom = form.value("prenom");
  // A form that has passed its rules has a readable day here; the default Timestamp stands in only
  // when it has not.
  dto.date_naissance = utils::parse_day(form.value("date_naissance")).value_or(sql::Timestamp{});
  dto.sexe = form.value("sexe");
  // Practice and creator come from the given user, not from posted fields, so a post cannot choose
  // them.
  dto.cabinet_id = user.cabinet_id;
  dto.created_by = user.id;
  // Only the fields the form carries: the quick form leaves the others absent.
  for (const auto& t : kTexts) {
    // `create` is null for the internal notes, and applying a null member pointer is undefined
    // behaviour, so it is tested before use.
    if (!t.create || !form.has(t.name)) continue;
    // An empty text is left absent instead of being stored as an empty string.
    if (const std::string& v = form.value(t.name); !v.empty()) dto.*t.create = v;
  }
  if (form.has("date_prescription")) dto.date_prescription = utils::parse_day(form.value("date_prescription"));
  return dto;
}

// An emptied text clears its column, an emptied date is absent and keeps the stored date, and a field
// the post did not carry at all leaves its column alone.
schemas::PatientUpdateDTO update_dto(const Form& form) {
  // Every name in kTexts is asked for below without has(), the internal notes included, so the
  // form must be the one patient_form builds.
  schemas::PatientUpdateDTO dto;
  const auto text = [&form](const char* name) -> std::optional<std::string> {
    const auto& f = form.field(name);
    if (!f.present) return std::nullopt;
    return f.value;
  };
  dto.nom = text("nom");
  dto.prenom = text("prenom");
  dto.date_naissance = utils::parse_day(form.value("date_naissance"));
  dto.sexe = text("sexe");
  for (const auto& t : kTexts) dto.*t.update = text(t.name);
  if (auto day = utils::parse_day(form.value("date_prescription"))) dto.date_prescription = day;
  return dto;
}

namespace {

// A day of the record shown in a date field; the posted day is read by the transfer objects.
template <class Day>
forms::Binding<P>::Show shown_day(Day P::*member) {
  // Day is deduced, so the same helper serves the birth date, a plain value, and the prescription
  // date, which may be absent.
  return [member](const P& p) { return utils::iso_day(p.*member); };
}

// The record shown in the staff's form or, without the internal notes, in the patient's own.
const forms::Binding<P>& patient_binding(bool internal_notes) {
  const auto make = [](bool notes) {
    forms::Binding<P> b;
    b.text("nom", &P::nom)
        .text("prenom", &P::prenom)
        .text("sexe", &P::sexe)
        .shown("date_naissance", shown_day(&P::date_naissance))
        .shown("date_prescription", shown_day(&P::date_prescription));
    for (const auto& t : kTexts)
      if (notes || std::string_view(t.name) != "notes_internes") b.text(t.name, t.column);
    return b;
  };
  // Both bindings are built at the first call and then shared by reference. They hold member
  // pointers and no patient data, so they suit any record.
  static const auto staff = make(true), external = make(false);
  return internal_notes ? staff : external;
}

}  // namespace

// The presence of the notes field selects the binding, so callers need not say which form they
// pass.
void fill_form(Form& form, const models::Patient& p) { patient_binding(form.has("notes_internes")).fill(form, p); }

// An absent text is written as null, so the output has a key for each entry of the table, internal
// notes included.
void add_texts(nlohmann::ordered_json& out, const models::Patient& p) {
  for (const auto& t : kTexts) {
    const auto& v = p.*t.column;
    out[t.name] = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  }
}

namespace {

// A null member means that the column has no companion; callers test it before using either part.
struct Companion {
  std::optional<std::string> models::Patient::*member = nullptr;
  const char* column = nullptr;
};

// Member and column name are kept side by side because they differ: the columns begin with an
// underscore. Both are needed, one to empty the value in memory and the other to list it for
// saving.
Companion keyless_companion(std::string_view name) {
  static const std::pair<const char*, Companion> kCompanions[] = {
      {"adresse", {&P::adresse_encrypted, "_adresse_encrypted"}},
      {"telephone", {&P::telephone_encrypted, "_telephone_encrypted"}},
      {"email", {&P::email_encrypted, "_email_encrypted"}},
      {"numero_securite_sociale", {&P::numero_ss_encrypted, "_numero_ss_encrypted"}},
      {"antecedents_medicaux", {&P::antecedents_medicaux_encrypted, "_antecedents_medicaux_encrypted"}},
      {"antecedents_familiaux", {&P::antecedents_familiaux_encrypted, "_antecedents_familiaux_encrypted"}},
      {"traitements_en_cours", {&P::traitements_en_cours_encrypted, "_traitements_en_cours_encrypted"}},
      {"allergies", {&P::allergies_encrypted, "_allergies_encrypted"}},
  };
  for (const auto& [column, companion] : kCompanions)
    if (name == column) return companion;
  return {};
}

// The value is tested as text, so a leading zero counts: "01000" passes and "1000" does not.
bool five_digits(std::string_view v) {
  if (v.size() != 5) return false;
  for (char c : v)
    if (!digit(c)) return false;
  return true;
}

// Fifteen digits once the card's blanks are out: sex 1 or 2, year, month 01 to 12, then the rest.
bool nir_like(std::string_view v) {
  std::string d;
  for (char c : v) {
    if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
    if (!digit(c)) return false;
    d.push_back(c);
  }
  // The length is tested first, which keeps the fixed positions read here and below within the
  // string.
  if (d.size() != 15 || (d[0] != '1' && d[0] != '2')) return false;
  // Positions 3 and 4 follow the sex and the two digits of the year. "05" gives 0 * 10 + 5 = 5 and
  // passes; "13" gives 13 and is refused.
  const int month = (d[3] - '0') * 10 + (d[4] - '0');
  return month >= 1 && month <= 12;
}

// Turns a plain yes-or-no test into a form rule. The test and its message are copied into the
// rule, which is run after this call has returned.
Rule check(bool (*ok)(std::string_view), std::string message) {
  return [ok, message](const Field& f, const Form&) -> RuleResult {
    if (!ok(f.value)) return {message, false};
    return {};
  };
}

}  // namespace

// The patient's own form, reached from the link of the self-completion mail: the record without the
// practice's internal notes, telephone, e-mail and reason of consultation required.
Form patient_external_form() {
  Form f;
  add_identity(f);
  for (const auto& t : kTexts) {
    const std::string_view name = t.name;
    if (name == "notes_internes") continue;
    if (name == "contact_urgence_nom")
      f.add("date_prescription", "Date de prescription", FieldKind::date,
            {forms::optional(), readable_date(), not_in_future("La date de prescription ne peut pas être dans le futur")});
    // This is a fresh list, so the changes below affect only this form.
    auto rules = t.rules();
    if (name == "telephone" || name == "email" || name == "motif_consultation") {
      const char* message = name == "telephone" ? "Le téléphone est obligatoire"
                            : name == "email"   ? "L'email est obligatoire"
                                                : "Le motif de consultation est obligatoire";
      // motif_consultation has no rules at all, and erasing from an empty vector is undefined
      // behaviour.
      if (!rules.empty()) rules.erase(rules.begin());  // the leading optional()
      rules.insert(rules.begin(), forms::required(message));
    } else if (name == "code_postal") {
      // This format and that of the social security number are added for the patient only; the
      // staff's form checks just their length.
      rules.push_back(check(five_digits, "Le code postal doit contenir 5 chiffres"));
    } else if (name == "numero_securite_sociale") {
      rules.push_back(check(nir_like, "Format de numéro de sécurité sociale invalide"));
    }
    // add_text would take the table's rules unaltered, so the field and its choices are added
    // directly here.
    f.add(t.name, t.label, t.kind, std::move(rules));
    if (name == "contact_urgence_relation") f.choices(t.name, kRelations);
  }
  f.add("submit", "Enregistrer mes informations", FieldKind::submit);
  bind_columns(f);
  return f;
}

// Changes the record in memory only. The returned names are what record_external_update needs in
// order to save it, so a column set here but not listed would not be written.
std::vector<std::string> apply_external_form(models::Patient& p, const Form& form) {
  // These five are listed whether or not their values differ from the stored ones.
  std::vector<std::string> written{"nom", "prenom", "date_naissance", "sexe", "date_prescription"};
  const auto cleaned = [&form](const char* name) -> std::optional<std::string> {
    const std::string& v = form.value(name);  // posted values come trimmed
    if (v.empty()) return std::nullopt;
    return v;
  };
  p.nom = text::latin_upper(cleaned("nom").value_or(""));
  p.prenom = text::latin_title(cleaned("prenom").value_or(""));
  // An unreadable birth date keeps the stored one, whereas an emptied prescription date clears its
  // column, unlike in update_dto.
  p.date_naissance = utils::parse_day(form.value("date_naissance")).value_or(p.date_naissance);
  p.sexe = form.value("sexe");
  p.date_prescription = utils::parse_day(form.value("date_prescription"));
  for (const auto& t : kTexts) {
    const std::string_view name = t.name;
    if (name == "notes_internes") continue;
    auto v = cleaned(t.name);
    // Case is settled before the comparison below, so an e-mail retyped in capitals equals its
    // stored lower-case form and leaves the companion alone.
    if (v && name == "ville") v = text::latin_title(*v);
    else if (v && name == "email") v = text::latin_lower(*v);
    else if (v && name == "numero_securite_sociale") {
      // The blanks go before the comparison too, so a number typed in groups equals the same
      // number stored without them.
      std::string digits;
      for (char c : *v)
        if (!(c == ' ' || (c >= '\t' && c <= '\r'))) digits.push_back(c);
      v = digits;
    }
    auto& column = p.*t.column;
    // Compared before the move below, after which `v` no longer holds the value.
    const bool changed = column != v;
    column = std::move(v);
    // Listed even when unchanged; only the treatment of the companion depends on a difference.
    written.emplace_back(t.name);
    if (!changed) continue;
    // Without the practice's key the companion cannot follow: it is emptied, so every read shows the
    // plain value, and the next save by the staff enciphers it again.
    if (const auto companion = keyless_companion(name); companion.member) {
      p.*companion.member = std::nullopt;
      written.emplace_back(companion.column);
      if (name == "numero_securite_sociale") {
        // The number has a second dependent column, emptied with the companion so that neither
        // goes on standing for the earlier number.
        p.numero_ss_hash = std::nullopt;
        written.emplace_back("numero_ss_hash");
      }
    }
  }
  // Derived columns are refreshed after the loop, once the fields have their final values, and are
  // added to the list so that they are saved with them.
  p.refresh_search_text();
  written.emplace_back("search_text");
  if (std::find(written.begin(), written.end(), "telephone") != written.end()) {
    p.refresh_telephone_digits();
    written.emplace_back("telephone_digits");
  }
  return written;
}

// This form is not bound to the patients table, as "q" is a search text and not a column; its
// limit of 100 is therefore given here.
Form patient_search_form() {
  Form f;
  f.add("q", "Rechercher un patient", FieldKind::text,
        {forms::optional(), forms::length(std::nullopt, 100, "La recherche ne peut pas dépasser 100 caractères")});
  f.add("submit", "Rechercher", FieldKind::submit);
  return f;
}

}  // namespace qn::patients
