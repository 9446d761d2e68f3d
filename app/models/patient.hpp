// Patient: the patient record of a practice (table patients): its columns, indexes and uniqueness rule,
// the display operations that pages, documents and exports call, and the lookup every page group uses
// (`search`). The nine `_..._encrypted` columns and `numero_ss_hash` hold the field cipher's companions
// of the plain columns beside them (app/models/encrypted_patient.hpp); the plain columns are what
// pages, searches and exports read. Changes go through the patient service (app/services/records/patient_service.hpp).
//
// `search_text` is the folded form of the names and the social-security number that the lookup
// compares (framework/text/latin_case.hpp), so that "eloise" finds "Éloïse" on both databases. Whoever
// writes `nom`, `prenom` or `numero_securite_sociale` writes it too (`refresh_search_text`); a row
// without it (written by older code) is still found through the plain columns.
//
// `telephone_digits` is the digits of `telephone` alone (null without any), indexed with the practice, so
// that the public booking's lookups by phone find "06 12 34 56 78" under "06.12.34.56.78" in one query.
// Whoever writes `telephone` writes it too (`refresh_telephone_digits`); the server's start and the desktop
// migration fill it for rows written before it existed (`fill_telephone_digits`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

// The lookup's arguments (`search`): the text, the practice (the signed-in user's when absent; the
// caller's scope applies it), at most `limit` rows unless `paginate`, patients of the asked state.
struct PatientSearch {
  std::optional<std::string> query;
  std::optional<std::int64_t> cabinet_id;
  int limit = 50;
  bool is_active = true;
  bool paginate = false;
};

// A lookup as a condition over the alias `p` of patients, with its bound parameters, for callers that
// page, count or pick their own columns; the order is "p.nom, p.prenom".
struct PatientLookup {
  std::string condition;
  sql::Params params;
};

struct Patient {
  static constexpr const char* kModelName = "Patient";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string nom;
  std::string prenom;
  sql::Timestamp date_naissance{};  // a date
  std::string sexe;
  std::optional<std::string> adresse, code_postal, ville, telephone, email;
  std::optional<std::string> adresse_encrypted, telephone_encrypted, email_encrypted;
  std::optional<std::string> numero_securite_sociale, mutuelle, numero_mutuelle, medecin_traitant;
  std::optional<std::string> numero_ss_encrypted, numero_ss_hash;
  std::optional<std::string> antecedents_medicaux, antecedents_familiaux, traitements_en_cours, allergies;
  std::optional<std::string> antecedents_medicaux_encrypted, antecedents_familiaux_encrypted,
      traitements_en_cours_encrypted, allergies_encrypted;
  std::optional<std::string> motif_consultation, medecin_prescripteur;
  std::optional<sql::Timestamp> date_prescription;  // a date
  std::optional<std::string> contact_urgence_nom, contact_urgence_telephone, contact_urgence_relation;
  bool is_active = true;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;
  std::optional<std::string> notes_internes, notes_internes_encrypted;
  std::optional<std::string> search_text;
  std::optional<std::string> telephone_digits;

  static const sql::Model<Patient>& fields();
  static Patient from_row(const sql::Row& r);
  static std::optional<Patient> find(sql::Session& s, std::int64_t id);
  // The patient with that id in that practice, or nothing.
  static std::optional<Patient> find_in_cabinet(sql::Session& s, std::int64_t id, std::int64_t cabinet_id);
  // Whether an active patient of the practice (other than `except_id`) bears the social-security number.
  static bool nir_in_use(sql::Session& s, std::int64_t cabinet_id, const std::string& nir,
                         std::optional<std::int64_t> except_id = {});
  // Inserts the record (time stamps set now when empty, `search_text` from the names) and answers it
  // with its id; does not commit.
  static Patient create(sql::Session& s, Patient p);
  // Sets `search_text` from the names and the social-security number.
  void refresh_search_text();
  // Sets `telephone_digits` from `telephone`.
  void refresh_telephone_digits();
  // Fills `telephone_digits` of the rows that have a phone but no digits yet, in batches committed one by
  // one; answers how many rows were written.
  static std::int64_t fill_telephone_digits(sql::Session& s);

  // The lookup within `scope` (the practice and sharing condition over the alias `p` that the caller
  // computed: services::data_sharing::patient_lookup_scope): patients of the asked state whose surname,
  // first name, social-security number, "first-name surname" or "surname first-name" matches the text,
  // letter case and accents ignored; "%" and "_" act as wildcards.
  static PatientLookup search_condition(const PatientLookup& scope, const PatientSearch& args);
  // The records of the lookup, by surname then first name, at most `limit` unless `paginate`.
  static std::vector<Patient> search(sql::Session& s, const PatientLookup& scope, const PatientSearch& args);

  // Display operations. `today` is the reference day (utils::local_today() for pages).
  std::string get_full_name() const { return prenom + " " + nom; }
  int get_age(sql::Timestamp today) const { return get_age_at_date(today); }
  // The age on that day (a time of day is ignored).
  int get_age_at_date(sql::Timestamp day) const;
  bool is_minor(sql::Timestamp today) const { return get_age(today) < 18; }
  std::string get_initials() const;
  std::string format_date_naissance() const;
  std::string get_contact_info() const;
  bool has_complete_contact() const;
  std::optional<std::string> get_address_formatted() const;
  // The rehabilitation statistics of the patient (SeanceReeducation::get_stats_patient).
  nlohmann::ordered_json get_stats_reeducation(sql::Session& s) const;
  // id, nom, prenom, date_naissance, sexe, age, created_at, updated_at; with `include_sensitive` also
  // the address, contact, social-security and insurance columns. Never the history texts or notes.
  nlohmann::ordered_json to_dict(sql::Timestamp today, bool include_sensitive = false) const;
};

// Whole years between a birth date and a day: the difference of the years, less one while the day's
// (month, day) comes before the birth's.
int age_on(sql::Timestamp birth, sql::Timestamp day);

// The folded text a lookup compares: the two joined name forms and the social-security number.
std::string patient_search_text(const std::string& nom, const std::string& prenom,
                                const std::optional<std::string>& numero_securite_sociale);

// The digits of a phone number, in order: "06.12 34-56 78" gives "0612345678".
std::string phone_digits(std::string_view telephone);

std::vector<sql::Table> patient_tables();

// The companions that hold values enciphered under the practice key.
extern const char* const kPatientEncryptedColumns[9];

}  // namespace qn::models
