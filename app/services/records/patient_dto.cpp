/*
 * Turns patient rows into the shapes used for lists, detail views and JSON, and turns creation and
 * update input into column values. A row enters through from_model, which works out the age for
 * the day the caller passes, and leaves through to_dict; the detail shape nests a contact part
 * and, on request, a medical part. The list shape can also be rebuilt from its JSON with
 * from_dict. For creation, to_model_dict does not call validate, so checking first is up to the
 * caller. An update yields just the columns that were given.
 */
#include "app/services/records/patient_dto.hpp"

#include <cstdio>

#include "app/models/patient.hpp"
#include "app/utils/format.hpp"
#include "app/utils/truthy.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/utf8.hpp"

namespace qn::schemas {

namespace {

using json = nlohmann::ordered_json;

// An absent value becomes JSON null, so its key stays in the object; an empty string stays an
// empty string.
json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }
// Keeps the first ten characters of the ISO form, YYYY-MM-DD, so the time of day is lost.
json iso_date(const std::optional<sql::Timestamp>& d) {
  return d ? json(sql::format_iso(*d).substr(0, 10)) : json(nullptr);
}
json iso_time(const std::optional<sql::Timestamp>& t) { return t ? json(sql::format_iso(*t)) : json(nullptr); }

// Works on a whole UTF-8 character, not a byte: the first letter of "élodie" takes two bytes, and
// cutting after one would leave broken text.
std::string first_letter_upper(const std::string& t) {
  if (t.empty()) return {};
  std::size_t n = text::utf8_char_length(t, 0);
  // A length of 0 would give an empty initial, so one byte is taken instead.
  if (n == 0) n = 1;
  return text::latin_upper(t.substr(0, n));
}

}  // namespace

// Age and minority are fixed for the given day and do not follow the calendar afterwards.
PatientListDTO PatientListDTO::from_model(const models::Patient& p, sql::Timestamp today) {
  PatientListDTO d;
  d.id = p.id;
  d.nom = p.nom;
  d.prenom = p.prenom;
  d.date_naissance = p.date_naissance;
  d.sexe = p.sexe;
  d.telephone = p.telephone;
  d.email = p.email;
  d.is_active = p.is_active;
  d.age = p.get_age(today);
  // 17 gives true, 18 gives false.
  d.is_minor = *d.age < 18;
  return d;
}

// ordered_json keeps the keys in the order written here. from_dict reads these same names back, so
// a key renamed on one side must be renamed on the other.
json PatientListDTO::to_dict() const {
  return {{"id", id},
          {"nom", nom},
          {"prenom", prenom},
          {"date_naissance", iso_date(date_naissance)},
          {"sexe", sexe},
          {"age", age ? json(*age) : json(nullptr)},
          {"telephone", opt(telephone)},
          {"email", opt(email)},
          {"is_minor", is_minor},
          {"is_active", is_active}};
}

// Tolerant for texts and age: a missing key, a null or another type counts as absent. The id and
// the two flags take their default only when the key is missing; a value of the wrong type, null
// included, makes value() throw, as does a j that is not an object.
PatientListDTO PatientListDTO::from_dict(const nlohmann::json& j) {
  const auto text = [&](const char* k) -> std::optional<std::string> {
    // The contains test must come first: operator[] on a const json has undefined behaviour for a
    // missing key.
    if (!j.contains(k) || !j[k].is_string()) return std::nullopt;
    return j[k].get<std::string>();
  };
  PatientListDTO d;
  d.id = j.value("id", std::int64_t{0});
  d.nom = text("nom").value_or("");
  d.prenom = text("prenom").value_or("");
  // to_dict wrote the day alone, so midnight is added before parsing: "2015-03-09" is read as
  // "2015-03-09 00:00:00".
  if (auto birth = text("date_naissance")) d.date_naissance = sql::parse_timestamp(*birth + " 00:00:00");
  d.sexe = text("sexe").value_or("");
  // The age is taken as stored, like is_minor below, and not recomputed from the birth date; JSON
  // kept past a birthday still gives the old age.
  if (j.contains("age") && j["age"].is_number_integer()) d.age = j["age"].get<int>();
  d.telephone = text("telephone");
  d.email = text("email");
  d.is_minor = j.value("is_minor", false);
  d.is_active = j.value("is_active", true);
  return d;
}

std::string PatientListDTO::format_date_naissance() const {
  if (!date_naissance) return "Non renseignée";
  return utils::french_date(*date_naissance);
}

// First name before surname: "Jean" and "Dupont" give "JD". An empty name adds nothing.
std::string PatientListDTO::initials() const { return first_letter_upper(prenom) + first_letter_upper(nom); }

PatientContactDTO PatientContactDTO::from_model(const models::Patient& p) {
  // Values are matched to the fields by position, in their declaration order. All are texts, so
  // swapping two would still compile and put data under the wrong name.
  return {p.adresse,       p.code_postal,         p.ville,
          p.telephone,     p.email,               p.contact_urgence_nom,
          p.contact_urgence_telephone, p.contact_urgence_relation};
}

json PatientContactDTO::to_dict() const {
  return {{"adresse", opt(adresse)},
          {"code_postal", opt(code_postal)},
          {"ville", opt(ville)},
          {"telephone", opt(telephone)},
          {"email", opt(email)},
          {"contact_urgence_nom", opt(contact_urgence_nom)},
          {"contact_urgence_telephone", opt(contact_urgence_telephone)},
          {"contact_urgence_relation", opt(contact_urgence_relation)}};
}

// Without a street there is no address, even if the town is known. The postal code appears only
// beside a town: "3 rue Haute", "69001", "Lyon" give "3 rue Haute", a line break, then "69001
// Lyon"; without the town, the street alone.
std::optional<std::string> PatientContactDTO::address_formatted() const {
  if (!utils::filled(adresse)) return std::nullopt;
  std::string out = *adresse;
  if (utils::filled(ville)) out += "\n" + (utils::filled(code_postal) ? *code_postal + " " + *ville : *ville);
  return out;
}

// One of the two is enough; the postal address and the emergency contact do not count.
bool PatientContactDTO::has_complete_contact() const { return utils::filled(telephone) || utils::filled(email); }

PatientMedicalDTO PatientMedicalDTO::from_model(const models::Patient& p) {
  PatientMedicalDTO m;
  m.numero_securite_sociale = p.numero_securite_sociale;
  m.mutuelle = p.mutuelle;
  m.numero_mutuelle = p.numero_mutuelle;
  m.medecin_traitant = p.medecin_traitant;
  m.antecedents_medicaux = p.antecedents_medicaux;
  m.antecedents_familiaux = p.antecedents_familiaux;
  m.traitements_en_cours = p.traitements_en_cours;
  m.allergies = p.allergies;
  m.motif_consultation = p.motif_consultation;
  m.medecin_prescripteur = p.medecin_prescripteur;
  m.date_prescription = p.date_prescription;
  return m;
}

json PatientMedicalDTO::to_dict() const {
  return {{"numero_securite_sociale", opt(numero_securite_sociale)},
          {"mutuelle", opt(mutuelle)},
          {"numero_mutuelle", opt(numero_mutuelle)},
          {"medecin_traitant", opt(medecin_traitant)},
          {"antecedents_medicaux", opt(antecedents_medicaux)},
          {"antecedents_familiaux", opt(antecedents_familiaux)},
          {"traitements_en_cours", opt(traitements_en_cours)},
          {"allergies", opt(allergies)},
          {"motif_consultation", opt(motif_consultation)},
          {"medecin_prescripteur", opt(medecin_prescripteur)},
          {"date_prescription", iso_date(date_prescription)}};
}

PatientDetailDTO PatientDetailDTO::from_model(const models::Patient& p, sql::Timestamp today, bool include_sensitive) {
  PatientDetailDTO d;
  d.id = p.id;
  d.nom = p.nom;
  d.prenom = p.prenom;
  d.date_naissance = p.date_naissance;
  d.sexe = p.sexe;
  d.age = p.get_age(today);
  d.is_minor = *d.age < 18;
  d.telephone = p.telephone;
  d.cabinet_id = p.cabinet_id;
  d.contact = PatientContactDTO::from_model(p);
  // Left unset otherwise, so a later to_dict(true) cannot bring the medical part back.
  if (include_sensitive) d.medical = PatientMedicalDTO::from_model(p);
  d.is_active = p.is_active;
  d.created_by = p.created_by;
  d.created_at = p.created_at;
  d.updated_at = p.updated_at;
  // Copied whatever include_sensitive says; to_dict does not write it out.
  d.notes_internes = p.notes_internes;
  return d;
}

json PatientDetailDTO::to_dict(bool include_sensitive) const {
  json j = {{"id", id},
            {"nom", nom},
            {"prenom", prenom},
            {"date_naissance", iso_date(date_naissance)},
            {"sexe", sexe},
            {"age", age ? json(*age) : json(nullptr)},
            {"telephone", opt(telephone)},
            {"is_minor", is_minor},
            {"cabinet_id", cabinet_id},
            {"is_active", is_active},
            {"created_by", created_by ? json(*created_by) : json(nullptr)},
            {"created_at", iso_time(created_at)},
            {"updated_at", iso_time(updated_at)}};
  if (contact) j["contact"] = contact->to_dict();
  // Needs both the request here and a medical part loaded by from_model. When either is missing
  // the key is left out, not set to null.
  if (include_sensitive && medical) j["medical"] = medical->to_dict();
  return j;
}

// Absent optional fields are written as null, unlike get_update_dict, which omits them. Texts go
// out as typed, without trimming.
json PatientCreateDTO::to_model_dict() const {
  return {{"nom", nom},
          {"prenom", prenom},
          {"date_naissance", sql::format_iso(date_naissance).substr(0, 10)},
          {"sexe", sexe},
          {"cabinet_id", cabinet_id},
          {"created_by", created_by},
          {"adresse", opt(adresse)},
          {"code_postal", opt(code_postal)},
          {"ville", opt(ville)},
          {"telephone", opt(telephone)},
          {"email", opt(email)},
          {"numero_securite_sociale", opt(numero_securite_sociale)},
          {"mutuelle", opt(mutuelle)},
          {"numero_mutuelle", opt(numero_mutuelle)},
          {"medecin_traitant", opt(medecin_traitant)},
          {"antecedents_medicaux", opt(antecedents_medicaux)},
          {"antecedents_familiaux", opt(antecedents_familiaux)},
          {"traitements_en_cours", opt(traitements_en_cours)},
          {"allergies", opt(allergies)},
          {"motif_consultation", opt(motif_consultation)},
          {"medecin_prescripteur", opt(medecin_prescripteur)},
          {"date_prescription", iso_date(date_prescription)},
          {"contact_urgence_nom", opt(contact_urgence_nom)},
          {"contact_urgence_telephone", opt(contact_urgence_telephone)},
          {"contact_urgence_relation", opt(contact_urgence_relation)}};
}

// Runs every check rather than stopping at the first failure, so the user sees all the messages
// together, in this order. An empty list means the input is accepted.
std::vector<std::string> PatientCreateDTO::validate(sql::Timestamp today) const {
  std::vector<std::string> errors;
  // A name made only of blanks counts as missing.
  if (text::strip_blanks(nom).empty()) errors.emplace_back("Le nom est obligatoire");
  if (text::strip_blanks(prenom).empty()) errors.emplace_back("Le prénom est obligatoire");
  if (sexe != "M" && sexe != "F") errors.emplace_back("Le sexe doit être 'M' ou 'F'");
  // Compares days, not instants: a birth date of today passes even if its time of day is later
  // than that of today.
  if (std::chrono::floor<std::chrono::days>(date_naissance) > std::chrono::floor<std::chrono::days>(today))
    errors.emplace_back("La date de naissance ne peut pas être dans le futur");
  // The email is optional, and only the presence of an "@" is tested.
  if (utils::filled(email) && email->find('@') == std::string::npos) errors.emplace_back("Format d'email invalide");
  if (utils::filled(numero_securite_sociale)) {
    // Holds the number without its whitespace, for this check only; the field itself keeps its
    // spacing. Other characters are kept too, but clear only_digits: fifteen digits in spaced
    // groups pass, while fourteen digits, or fifteen characters including a letter or a dash,
    // fail.
    std::string digits;
    bool only_digits = true;
    for (char c : *numero_securite_sociale) {
      if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') continue;
      if (c < '0' || c > '9') only_digits = false;
      digits += c;
    }
    if (!only_digits || digits.size() != 15)
      errors.emplace_back("Le numéro de sécurité sociale doit contenir 15 chiffres");
  }
  return errors;
}

// A partial update: an absent field yields no pair, so its column is not named. A text given as ""
// is included and so empties the column, while no field can be set to null this way. With only
// telephone and an empty notes_internes given, the result has two pairs. The practice and the
// author are not among the names, and nothing is validated here.
sql::Params PatientUpdateDTO::get_update_dict() const {
  sql::Params out;
  const auto text = [&](const char* name, const std::optional<std::string>& v) {
    if (v) out.emplace_back(name, *v);
  };
  text("nom", nom);
  text("prenom", prenom);
  if (date_naissance) out.emplace_back("date_naissance", *date_naissance);
  text("sexe", sexe);
  text("adresse", adresse);
  text("code_postal", code_postal);
  text("ville", ville);
  text("telephone", telephone);
  text("email", email);
  text("numero_securite_sociale", numero_securite_sociale);
  text("mutuelle", mutuelle);
  text("numero_mutuelle", numero_mutuelle);
  text("medecin_traitant", medecin_traitant);
  text("antecedents_medicaux", antecedents_medicaux);
  text("antecedents_familiaux", antecedents_familiaux);
  text("traitements_en_cours", traitements_en_cours);
  text("allergies", allergies);
  text("motif_consultation", motif_consultation);
  text("medecin_prescripteur", medecin_prescripteur);
  if (date_prescription) out.emplace_back("date_prescription", sql::Value(*date_prescription));
  text("contact_urgence_nom", contact_urgence_nom);
  text("contact_urgence_telephone", contact_urgence_telephone);
  text("contact_urgence_relation", contact_urgence_relation);
  text("notes_internes", notes_internes);
  // Tests whether the flag was given, not its value, so false is passed on and can deactivate a
  // patient.
  if (is_active) out.emplace_back("is_active", *is_active);
  return out;
}

}  // namespace qn::schemas
