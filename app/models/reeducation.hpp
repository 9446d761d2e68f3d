// Rehabilitation: the clinical sessions of a patient (seances_reeducation) and the orthoptic follow-up
// dossiers (dossiers_orthoptie), whose whole content is one JSON document enciphered under the
// practice key. Both point to their patient without removal rule: the patient service removes a
// patient's sessions itself, and refuses the removal while a dossier remains.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct SeanceReeducation {
  static constexpr const char* kModelName = "SeanceReeducation";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  sql::Timestamp date_seance{};  // a date
  std::string type_reeducation;
  std::string axe_travaille;
  std::optional<std::string> sous_axe;
  std::optional<int> duree;  // minutes
  std::optional<std::string> observations, adaptations, prochain_objectif;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
  std::optional<int> score;
  std::optional<std::string> evaluation;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;
  bool is_visible = true;
  // Set when archiving the patient hid the session, so that restoring shows only those again.
  bool hidden_by_archive = false;

  static const sql::Model<SeanceReeducation>& fields();
  // Inserts the session (time stamps now when empty) and answers it with its id; does not commit.
  static SeanceReeducation create(sql::Session& s, SeanceReeducation seance);

  // Over the patient's visible sessions: nb_total, duree_totale (minutes), par_type (count per type
  // code, "Non défini" for none), derniere_seance (the latest by date, as its columns, or null),
  // prochain_objectif (written in that session, or null) and axes_travailles (count per type + " - "
  // + axis). One query.
  static nlohmann::ordered_json get_stats_patient(sql::Session& s, std::int64_t patient_id);
};

struct DossierOrthoptie {
  static constexpr const char* kModelName = "DossierOrthoptie";
  std::string id;  // a version-4 UUID in its text form
  std::int64_t patient_id = 0;
  std::int64_t cabinet_id = 0;
  std::string type_protocole;  // "IDC" or "NV"
  std::optional<std::string> data_encrypted;
  int data_version = 1;
  int schema_version = 1;
  std::optional<sql::Timestamp> created_at, updated_at;
  std::int64_t created_by = 0;
  bool is_active = true;

  static const sql::Model<DossierOrthoptie>& fields();
  // Inserts the dossier (a new UUID when `id` is empty, time stamps now) and answers it; does not commit.
  static DossierOrthoptie create(sql::Session& s, DossierOrthoptie d);
};

std::vector<sql::Table> seance_reeducation_tables();  // seances_reeducation
std::vector<sql::Table> dossier_orthoptie_tables();   // dossiers_orthoptie

}  // namespace qn::models
