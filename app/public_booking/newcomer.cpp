/*
 * Checks what a newcomer typed on the booking page and turns it into a patient record, an
 * appointment reason and the copy kept with the booking. The caller runs the refusal first: it
 * tests the JSON types, then a form of field rules, and gives back one French message or nothing.
 * The conversions do not repeat those checks, so they count on data that was accepted. All of them
 * read the same posted object and change nothing in it; one key table drives both the type test
 * and the choice of what the booking keeps.
 */
#include "app/public_booking/newcomer.hpp"

#include <functional>
#include <vector>

#include "app/models/patient.hpp"
#include "app/utils/dates.hpp"
#include "framework/forms/form.hpp"
#include "framework/text/latin_case.hpp"

namespace qn::public_booking {

namespace {

using forms::Field;
using forms::Form;
using forms::Rule;
using forms::RuleResult;

// The range '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage return.
// Bytes of a multi-byte UTF-8 character never match, so trimming cannot split one.
bool newcomer_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool newcomer_digit(char c) { return c >= '0' && c <= '9'; }

// At least eight characters among digits, blanks, "-", "+", "(", ")" and ".", checked by hand.
bool newcomer_phone_like(std::string_view v) {
  if (v.size() < 8) return false;
  // The test goes byte by byte, so an accented letter or a non-breaking space fails on its first
  // byte.
  for (char c : v)
    if (!(newcomer_digit(c) || newcomer_blank(c) || c == '-' || c == '+' || c == '(' || c == ')' || c == '.'))
      return false;
  return true;
}

bool newcomer_five_digits(std::string_view v) {
  if (v.size() != 5) return false;
  for (char c : v)
    if (!newcomer_digit(c)) return false;
  return true;
}

std::string newcomer_without_blanks(std::string_view v) {
  std::string out;
  for (char c : v)
    if (!newcomer_blank(c)) out.push_back(c);
  return out;
}

// Fifteen digits once the card's blanks are out: sex 1 or 2, year, month 01 to 12, then the rest.
bool newcomer_nir_like(std::string_view v) {
  const std::string d = newcomer_without_blanks(v);
  // The length is tested before d[0], d[3] and d[4] are read, so a short or empty text never leads
  // to an index out of range.
  if (d.size() != 15 || (d[0] != '1' && d[0] != '2')) return false;
  for (char c : d)
    if (!newcomer_digit(c)) return false;
  // The digits are known to be digits by now, so the subtraction holds. With blanks out, "1 85 05
  // ..." has '0' and '5' at positions 3 and 4, giving month 5; "1 85 13 ..." gives 13 and is
  // refused.
  const int month = (d[3] - '0') * 10 + (d[4] - '0');
  return month >= 1 && month <= 12;
}

// Wraps a plain text test as a form rule; the pointer and the message are copied into the closure,
// which outlives this call. The tests passed here all refuse an empty text, which is why the rule
// lists put forms::optional() or forms::required() ahead of them.
Rule newcomer_check(bool (*ok)(std::string_view), std::string message) {
  return [ok, message](const Field& f, const Form&) -> RuleResult {
    if (!ok(f.value)) return {message, false};
    return {};
  };
}

// A day that exists, written YYYY-MM-DD, and not after today.
Rule newcomer_past_day(sql::Timestamp today, std::string future_message) {
  return [today, future_message](const Field& f, const Form&) -> RuleResult {
    const auto day = utils::parse_day(f.value);
    if (!day) return {"Date invalide (format attendu : AAAA-MM-JJ)", true};
    // The comparison is strict, so today itself is accepted: a child born today can be booked, and
    // so can a prescription written today.
    if (*day > today) return {future_message, true};
    return {};
  };
}

Rule newcomer_plausible_age(sql::Timestamp today) {
  return [today](const Field& f, const Form&) -> RuleResult {
    const auto day = utils::parse_day(f.value);
    // A text that is no day passes here, because newcomer_past_day stands before this rule and
    // already reports it. An age of 120 is accepted, 121 is not.
    if (day && models::age_on(*day, today) > 120) return {"La date de naissance semble incorrecte (âge > 120 ans)", false};
    return {};
  };
}

std::vector<Rule> newcomer_at_most(std::size_t n, std::string message) {
  return {forms::optional(), forms::length(std::nullopt, n, std::move(message))};
}

// With the check's minimum of eight, an accepted number has 8 to 20 characters, separators
// included. `what` is the subject of the length message alone; the other messages are fixed.
std::vector<Rule> newcomer_phone(bool required, const char* what) {
  std::vector<Rule> rules;
  rules.push_back(required ? forms::required("Le téléphone est obligatoire") : forms::optional());
  rules.push_back(forms::length(std::nullopt, 20, std::string(what) + " ne peut pas dépasser 20 caractères"));
  rules.push_back(newcomer_check(newcomer_phone_like, "Format de téléphone invalide"));
  return rules;
}

// The keys the booking page posts, in the order their checks run; `kept` says whether the booking record
// keeps the value (the medical texts and the social-security number go to the patient record only).
struct NewcomerKey {
  const char* key;
  // False also keeps a social-security number out of the booking record when book_newcomer has
  // removed it from the patient record as already on file.
  bool kept;
};
// A new field needs an entry here as well as in newcomer_form: without it, a value of the wrong
// JSON type would reach the form as if absent, and the booking record would not keep the field.
constexpr NewcomerKey kNewcomerKeys[] = {
    {"nom", true},           {"prenom", true},           {"date_naissance", true},
    {"sexe", true},          {"telephone", true},        {"email", true},
    {"adresse", true},       {"code_postal", true},      {"ville", true},
    {"numero_secu", false},  {"mutuelle", true},         {"medecin_traitant", true},
    {"antecedents_familiaux", false}, {"allergies", false}, {"traitements_actuels", false},
    {"motif_consultation", true}, {"medecin_prescripteur", true}, {"date_ordonnance", true},
    {"personne_urgence", true}, {"telephone_urgence", true},
};

// Built anew for each check, since the date rules capture today's date. The order of the fields
// matters: newcomer_refusal reports the first one in error.
Form newcomer_form(sql::Timestamp today) {
  Form f;
  f.add("nom", "Nom", forms::FieldKind::text,
        {forms::required("Le nom est obligatoire"),
         forms::length(2, 100, "Le nom doit contenir entre 2 et 100 caractères")});
  f.add("prenom", "Prénom", forms::FieldKind::text,
        {forms::required("Le prénom est obligatoire"),
         forms::length(2, 100, "Le prénom doit contenir entre 2 et 100 caractères")});
  f.add("date_naissance", "Date de naissance", forms::FieldKind::text,
        {forms::required("La date de naissance est obligatoire"),
         newcomer_past_day(today, "La date de naissance ne peut pas être dans le futur"), newcomer_plausible_age(today)});
  f.add("sexe", "Sexe", forms::FieldKind::text, {forms::optional(), forms::any_of({"M", "F"}, "Le sexe doit être M ou F")});
  f.add("telephone", "Téléphone", forms::FieldKind::text, newcomer_phone(true, "Le numéro de téléphone"));
  f.add("email", "Email", forms::FieldKind::text,
        {forms::required("L'email est obligatoire"),
         forms::length(std::nullopt, 120, "L'email ne peut pas dépasser 120 caractères"),
         forms::email("Format d'email invalide")});
  f.add("adresse", "Adresse", forms::FieldKind::text, newcomer_at_most(500, "L'adresse ne peut pas dépasser 500 caractères"));
  auto postal = newcomer_at_most(10, "Le code postal ne peut pas dépasser 10 caractères");
  // Added after the length rule, so a text of eleven characters or more is first told about the
  // limit of 10, while "7500" gets the message about 5 digits.
  postal.push_back(newcomer_check(newcomer_five_digits, "Le code postal doit contenir 5 chiffres"));
  f.add("code_postal", "Code postal", forms::FieldKind::text, std::move(postal));
  f.add("ville", "Ville", forms::FieldKind::text, newcomer_at_most(100, "La ville ne peut pas dépasser 100 caractères"));
  f.add("numero_secu", "Numéro de sécurité sociale", forms::FieldKind::text,
        {forms::optional(), newcomer_check(newcomer_nir_like, "Format de numéro de sécurité sociale invalide")});
  f.add("mutuelle", "Mutuelle", forms::FieldKind::text,
        newcomer_at_most(100, "Le nom de la mutuelle ne peut pas dépasser 100 caractères"));
  f.add("medecin_traitant", "Médecin traitant", forms::FieldKind::text,
        newcomer_at_most(200, "Le nom du médecin traitant ne peut pas dépasser 200 caractères"));
  // The patient record's own bounds, as on the staff form.
  const auto medical = [](const char* column) {
    return newcomer_at_most(models::kMedicalTextMaxChars, models::medical_text_too_long(column));
  };
  f.add("antecedents_familiaux", "Antécédents familiaux", forms::FieldKind::textarea, medical("antecedents_familiaux"));
  f.add("allergies", "Allergies", forms::FieldKind::textarea, medical("allergies"));
  // The posted key and the record's column differ: traitements_actuels is bounded as
  // traitements_en_cours, the member newcomer_patient fills from it.
  f.add("traitements_actuels", "Traitements en cours", forms::FieldKind::textarea, medical("traitements_en_cours"));
  f.add("motif_consultation", "Motif de consultation", forms::FieldKind::textarea,
        newcomer_at_most(200, "Le motif de consultation ne peut pas dépasser 200 caractères"));
  f.add("medecin_prescripteur", "Médecin prescripteur", forms::FieldKind::text,
        newcomer_at_most(200, "Le nom du médecin prescripteur ne peut pas dépasser 200 caractères"));
  f.add("date_ordonnance", "Date de l'ordonnance", forms::FieldKind::text,
        {forms::optional(), newcomer_past_day(today, "La date de prescription ne peut pas être dans le futur")});
  f.add("personne_urgence", "Contact d'urgence", forms::FieldKind::text,
        newcomer_at_most(100, "Le nom du contact d'urgence ne peut pas dépasser 100 caractères"));
  auto urgent = newcomer_phone(false, "Le téléphone du contact d'urgence");
  f.add("telephone_urgence", "Téléphone du contact d'urgence", forms::FieldKind::text, std::move(urgent));
  return f;
}

// Turns an empty or blank text into an absent value, so that the record holds no empty strings for
// these fields.
std::optional<std::string> newcomer_optional(const nlohmann::ordered_json& data, const char* key) {
  std::string v = newcomer_text(data, key);
  if (v.empty()) return std::nullopt;
  return v;
}

// The value as received, for the unchanged fields (a missing key is absent, an empty text too).
std::optional<std::string> newcomer_raw(const nlohmann::ordered_json& data, const char* key) {
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  // Blanks are removed from a copy just to see whether anything is left; the text returned keeps
  // its own spaces and line breaks.
  if (newcomer_without_blanks(v).empty()) return std::nullopt;
  return v;
}

}  // namespace

// A missing key, a null, a number and a blank text all give an empty string, so callers cannot
// tell them apart. book_newcomer looks for an existing patient with the phone and email read here,
// the same trimmed texts that newcomer_patient stores.
std::string newcomer_text(const nlohmann::ordered_json& data, const char* key) {
  if (!data.is_object()) return {};
  const auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  std::string_view v = it->get_ref<const std::string&>();
  while (!v.empty() && newcomer_blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && newcomer_blank(v.back())) v.remove_suffix(1);
  return std::string(v);
}

std::optional<std::string> newcomer_refusal(const nlohmann::ordered_json& data, sql::Timestamp today) {
  if (!data.is_object()) return "Données patient invalides";
  // This must come before the form: the reader given to it below hands over nothing for a value
  // that is not text, so a number in an optional field would pass as left blank. A null is let
  // through and treated as absent.
  for (const auto& k : kNewcomerKeys) {
    const auto it = data.find(k.key);
    if (it != data.end() && !it->is_string() && !it->is_null())
      return "Format invalide pour le champ « " + std::string(k.key) + " »";
  }
  Form form = newcomer_form(today);
  form.process([&data](std::string_view name) -> std::vector<std::string> {
    const auto it = data.find(std::string(name));
    if (it == data.end() || !it->is_string()) return {};
    return {it->get<std::string>()};
  });
  if (form.validate()) return std::nullopt;
  for (const auto& f : form.fields())
    if (!f.errors.empty()) return f.errors.front();
  // Reached when validation fails without an error on a field, so that a failure is never returned
  // as an acceptance.
  return "Données patient invalides";
}

models::Patient newcomer_patient(const nlohmann::ordered_json& data, std::int64_t cabinet_id, std::int64_t created_by) {
  models::Patient p;
  p.cabinet_id = cabinet_id;
  p.created_by = created_by;
  p.nom = text::latin_upper(newcomer_text(data, "nom"));
  p.prenom = text::latin_title(newcomer_text(data, "prenom"));
  // The rules require a day that parses, so the fallback, the epoch, concerns a caller that
  // skipped newcomer_refusal.
  p.date_naissance = utils::parse_day(newcomer_text(data, "date_naissance")).value_or(sql::Timestamp{});
  const std::string sexe = newcomer_text(data, "sexe");
  // The form lets this field be left out, so "M" on a record may be the default rather than an
  // answer; the copy kept with the booking shows what was posted.
  p.sexe = sexe.empty() ? "M" : sexe;
  p.telephone = newcomer_optional(data, "telephone");
  p.email = newcomer_optional(data, "email");
  p.adresse = newcomer_optional(data, "adresse");
  p.code_postal = newcomer_optional(data, "code_postal");
  p.mutuelle = newcomer_optional(data, "mutuelle");
  p.medecin_traitant = newcomer_optional(data, "medecin_traitant");
  if (auto ville = newcomer_optional(data, "ville")) p.ville = text::latin_upper(*ville);
  // Stored without the card's blanks, as the self-completion form stores it.
  if (auto nir = newcomer_optional(data, "numero_secu")) p.numero_securite_sociale = newcomer_without_blanks(*nir);
  p.antecedents_familiaux = newcomer_raw(data, "antecedents_familiaux");
  p.allergies = newcomer_raw(data, "allergies");
  p.motif_consultation = newcomer_raw(data, "motif_consultation");
  p.medecin_prescripteur = newcomer_raw(data, "medecin_prescripteur");
  p.traitements_en_cours = newcomer_raw(data, "traitements_actuels");
  // Stays empty when no prescription date was given, unlike the birth date above.
  p.date_prescription = utils::parse_day(newcomer_text(data, "date_ordonnance"));
  p.contact_urgence_nom = newcomer_raw(data, "personne_urgence");
  p.contact_urgence_telephone = newcomer_raw(data, "telephone_urgence");
  // Comes last, once the fields are filled, because later assignments would not be reflected in
  // the refreshed text.
  p.refresh_search_text();
  return p;
}

// The reason shown on the appointment, trimmed and never empty, whereas the patient record keeps
// the text as typed, or nothing.
std::string newcomer_motif(const nlohmann::ordered_json& data) {
  std::string motif = newcomer_text(data, "motif_consultation");
  return motif.empty() ? "Consultation" : motif;
}

nlohmann::ordered_json kept_patient_data(const nlohmann::ordered_json& data) {
  nlohmann::ordered_json kept = nlohmann::ordered_json::object();
  if (!data.is_object()) return kept;
  // Walking the table rather than the posted object drops unknown keys, so a visitor cannot have
  // extra members stored, and the order is the table's. Values are copied as posted, untrimmed and
  // with nulls; a missing key stays missing.
  for (const auto& k : kNewcomerKeys) {
    if (!k.kept) continue;
    const auto it = data.find(k.key);
    if (it != data.end()) kept[k.key] = *it;
  }
  return kept;
}

}  // namespace qn::public_booking
