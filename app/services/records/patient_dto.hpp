// Patient transfer objects: plain values carried between the patient pages and the patient service
// (a list row, contact and medical blocks, a detail view, a creation with its checks, a partial
// update). They never touch the database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::models {
struct Patient;
}

namespace qn::schemas {

// The columns a list query reads.
inline constexpr const char* kPatientListColumns[] = {"id",        "nom",   "prenom",    "date_naissance", "sexe",
                                                      "telephone", "email", "is_active", "cabinet_id"};

struct PatientListDTO {
  std::int64_t id = 0;
  std::string nom;
  std::string prenom;
  std::optional<sql::Timestamp> date_naissance;
  std::string sexe;
  std::optional<int> age;
  std::optional<std::string> telephone;
  std::optional<std::string> email;
  bool is_minor = false;
  bool is_active = true;

  // `today` is the reference day of the age.
  static PatientListDTO from_model(const models::Patient& p, sql::Timestamp today);
  nlohmann::ordered_json to_dict() const;
  // A row stored by to_dict (the cached list pages).
  static PatientListDTO from_dict(const nlohmann::json& j);
  std::string full_name() const { return prenom + " " + nom; }
  std::string get_full_name() const { return full_name(); }
  // dd/mm/YYYY, or "Non renseignée".
  std::string format_date_naissance() const;
  std::optional<int> get_age() const { return age; }
  std::string initials() const;
  std::string get_initials() const { return initials(); }
};

struct PatientContactDTO {
  std::optional<std::string> adresse, code_postal, ville, telephone, email;
  std::optional<std::string> contact_urgence_nom, contact_urgence_telephone, contact_urgence_relation;

  static PatientContactDTO from_model(const models::Patient& p);
  nlohmann::ordered_json to_dict() const;
  std::optional<std::string> address_formatted() const;
  bool has_complete_contact() const;
};

struct PatientMedicalDTO {
  std::optional<std::string> numero_securite_sociale, mutuelle, numero_mutuelle, medecin_traitant;
  std::optional<std::string> antecedents_medicaux, antecedents_familiaux, traitements_en_cours, allergies;
  std::optional<std::string> motif_consultation, medecin_prescripteur;
  std::optional<sql::Timestamp> date_prescription;

  static PatientMedicalDTO from_model(const models::Patient& p);
  nlohmann::ordered_json to_dict() const;
};

struct PatientDetailDTO {
  std::int64_t id = 0;
  std::string nom;
  std::string prenom;
  std::optional<sql::Timestamp> date_naissance;
  std::string sexe;
  std::optional<int> age;
  std::optional<std::string> telephone;
  std::optional<std::string> email;  // left empty: the e-mail lives in the contact block
  bool is_minor = false;
  bool is_active = true;
  std::int64_t cabinet_id = 0;
  std::optional<PatientContactDTO> contact;
  std::optional<PatientMedicalDTO> medical;
  std::optional<std::int64_t> created_by;
  std::optional<sql::Timestamp> created_at, updated_at;
  std::optional<std::string> notes_internes;

  // The medical block only with `include_sensitive`.
  static PatientDetailDTO from_model(const models::Patient& p, sql::Timestamp today, bool include_sensitive = false);
  // The contact block's map when there is one; the medical block's only with `include_sensitive`; the
  // internal notes never.
  nlohmann::ordered_json to_dict(bool include_sensitive = false) const;
};

struct PatientCreateDTO {
  std::string nom;
  std::string prenom;
  sql::Timestamp date_naissance{};
  std::string sexe;
  std::int64_t cabinet_id = 0;
  std::int64_t created_by = 0;
  std::optional<std::string> adresse, code_postal, ville, telephone, email;
  std::optional<std::string> numero_securite_sociale, mutuelle, numero_mutuelle, medecin_traitant;
  std::optional<std::string> antecedents_medicaux, antecedents_familiaux, traitements_en_cours, allergies;
  std::optional<std::string> motif_consultation, medecin_prescripteur;
  std::optional<sql::Timestamp> date_prescription;
  std::optional<std::string> contact_urgence_nom, contact_urgence_telephone, contact_urgence_relation;

  // Every field under the record's column names.
  nlohmann::ordered_json to_model_dict() const;
  // The French messages of the failed checks, in order; empty when all pass. `today` bounds the birth date.
  std::vector<std::string> validate(sql::Timestamp today) const;
};

// A partial update: an absent field leaves its column unchanged; an empty text is a present value
// (which clears the column). `date_prescription` present and empty clears the date.
struct PatientUpdateDTO {
  std::optional<std::string> nom, prenom;
  std::optional<sql::Timestamp> date_naissance;
  std::optional<std::string> sexe;
  std::optional<std::string> adresse, code_postal, ville, telephone, email;
  std::optional<std::string> numero_securite_sociale, mutuelle, numero_mutuelle, medecin_traitant;
  std::optional<std::string> antecedents_medicaux, antecedents_familiaux, traitements_en_cours, allergies;
  std::optional<std::string> motif_consultation, medecin_prescripteur;
  std::optional<std::optional<sql::Timestamp>> date_prescription;
  std::optional<std::string> contact_urgence_nom, contact_urgence_telephone, contact_urgence_relation;
  std::optional<std::string> notes_internes;
  std::optional<bool> is_active;

  // The present fields under the record's column names, in declaration order (a cleared date is null).
  sql::Params get_update_dict() const;
};

}  // namespace qn::schemas
