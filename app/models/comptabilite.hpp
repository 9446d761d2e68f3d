// Billing: a practice's act types (acte_types), the hub of its catalogues, and its billing sessions
// (seances), one billed act for one patient, and its accounting settings. Money is in cents. A billing session holds its patient,
// and the assessment or rehabilitation session that produced it, without removal rule: the database
// refuses to remove a patient, assessment or rehabilitation session that a billing session names.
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

struct ActeType {
  static constexpr const char* kModelName = "ActeType";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string nom;
  std::string categorie = "autres";  // "bilan", "reeducation", "controle" or "autres"
  std::int64_t tarif_ngap_ccam = 0;  // cents
  std::optional<int> duree_minutes = 30;
  std::optional<std::string> description;
  std::optional<std::string> icon = "fas fa-clipboard";
  std::optional<std::string> color = "blue";
  std::optional<bool> is_active = true;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<ActeType>& fields();
  // Inserts the act type (time stamps now when empty) and answers it with its id; does not commit.
  static ActeType create(sql::Session& s, ActeType a);
  // Adds the ten default acts that the practice (or, with none given, each active practice) does not
  // hold under their name, active or not, created by its first administrator, else its first user; a
  // practice without users gets none. Commits once; answers how many were added.
  static int insert_default_actes(sql::Session& s, std::optional<std::int64_t> cabinet_id = std::nullopt);
};

struct Seance {
  static constexpr const char* kModelName = "Seance";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  std::int64_t acte_type_id = 0;
  std::int64_t orthoptiste_id = 0;
  std::optional<std::int64_t> bilan_id;
  std::optional<std::int64_t> seance_reeducation_id;
  std::optional<std::string> acte_categorie;
  sql::Timestamp date_seance{};  // a date
  std::int64_t montant_total = 0;  // cents
  std::int64_t part_ameli = 0;     // cents
  std::int64_t part_mutuelle = 0;  // cents
  bool disable_ameli = false;
  bool disable_mutuelle = false;
  std::optional<sql::Timestamp> date_envoi_fse;  // a date
  std::optional<sql::Timestamp> date_paiement;   // a date
  std::string statut = "En attente";
  std::optional<std::string> type_reglement;
  std::optional<bool> ordonnance = false;
  std::optional<std::string> piece_jointe;
  std::optional<std::string> commentaire_seance;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<Seance>& fields();
  // Inserts the billing session (time stamps now when empty) and answers it with its id; does not commit.
  static Seance create(sql::Session& s, Seance seance);
  // Sets part_ameli and part_mutuelle from the practice's accounting settings (made with their defaults
  // when missing: committed, or with `commit` false only written within the caller's unit of work);
  // each share is the total times its percentage, to the cent, half away from zero; 0 when switched off.
  void calculate_parts(sql::Session& s, bool commit = true);
};

// A practice's accounting settings: which payers are enabled and their percentages (in hundredths of a
// percent: 7000 is 70 %), and the delays of the late-payment alerts.
struct ParametresComptabilite {
  static constexpr const char* kModelName = "ParametresComptabilite";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  bool ameli_actif = true;
  bool mutuelle_actif = true;
  std::int64_t pourcentage_ameli = 7000;
  std::int64_t pourcentage_mutuelle = 3000;
  int delai_alerte_orange = 15;
  int delai_alerte_rouge = 30;
  std::optional<sql::Timestamp> created_at, updated_at;
  std::optional<std::int64_t> updated_by;

  static const sql::Model<ParametresComptabilite>& fields();
  // The practice's row, made with the defaults when missing: committed, or with `commit` false only
  // written within the caller's unit of work.
  static ParametresComptabilite get_parametres(sql::Session& s, std::int64_t cabinet_id, bool commit = true);
};

std::vector<sql::Table> comptabilite_tables();  // acte_types, seances, parametres_comptabilite

}  // namespace qn::models
