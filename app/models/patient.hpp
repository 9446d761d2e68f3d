// Patient: the patient record of a practice (table patients). Declared here with its columns, indexes and
// uniqueness rule; its service and pages come with the patient module. The nine `_..._encrypted`
// columns and `numero_ss_hash` hold the field cipher's companions of the plain columns beside them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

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

  static const sql::Model<Patient>& fields();
  static Patient from_row(const sql::Row& r);
  static std::optional<Patient> find(sql::Session& s, std::int64_t id);
  // Inserts the record (time stamps set now when empty) and answers it with its id; does not commit.
  static Patient create(sql::Session& s, Patient p);
};

std::vector<sql::Table> patient_tables();

// The companions that hold values enciphered under the practice key.
extern const char* const kPatientEncryptedColumns[9];

}  // namespace qn::models
