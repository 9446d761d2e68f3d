// Billing: a practice's act types (acte_types), the hub of its catalogues, and its billing sessions
// (seances), one billed act for one patient, and its accounting settings. Money is in cents. A billing session holds its patient,
// and the assessment or rehabilitation session that produced it, without removal rule: the database
// refuses to remove a patient, assessment or rehabilitation session that a billing session names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
  // The act type of that id, whatever its practice.
  static std::optional<ActeType> find(sql::Session& s, std::int64_t id);
  // Adds the ten default acts that the practice (or, with none given, each active practice) does not
  // hold under their name, active or not, created by `created_by` when given (the user who asked for
  // them from a page), else by its first administrator, else its first user; a practice without users
  // gets none. Commits once; answers how many were added.
  static int insert_default_actes(sql::Session& s, std::optional<std::int64_t> cabinet_id = std::nullopt,
                                  std::optional<std::int64_t> created_by = std::nullopt);

  // The category codes in display order and their labels; the accented spellings some rows hold
  // ("contrôle", "rééducation") read as their plain codes.
  static constexpr const char* kCategories[] = {"bilan", "reeducation", "controle", "autres"};
  static std::string normalized_categorie(std::string_view categorie);
  // "Bilan", "Rééducation", "Contrôle", "Autres"; an unknown code is answered unchanged.
  static std::string categorie_label(std::string_view categorie);
  // id, nom, categorie, tarif_ngap_ccam (a number), is_active.
  nlohmann::ordered_json to_dict() const;
};

// Extra rows condition for billing-session queries over the alias `se` ("1 = 1" for none).
struct SeanceFilter {
  std::string condition = "1 = 1";
  sql::Params params;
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
  // The folded comment that `search` compares.
  std::optional<std::string> commentaire_search;

  static const sql::Model<Seance>& fields();
  // (id, full name) of whoever a practice's billing can be filtered by: its active practitioners
  // (`Praticien`, `Orthoptiste`) and any other active user of the practice who has billed, by name.
  static std::vector<std::pair<std::int64_t, std::string>> practitioners(sql::Session& s, std::int64_t cabinet_id);
  static std::optional<Seance> find(sql::Session& s, std::int64_t id);
  // Inserts the billing session (time stamps now when empty) and answers it with its id; does not commit.
  static Seance create(sql::Session& s, Seance seance);
  // Sets part_ameli and part_mutuelle from the practice's accounting settings (made with their defaults
  // when missing: committed, or with `commit` false only written within the caller's unit of work);
  // each share is the total times its percentage, to the cent, half away from zero; 0 when switched off.
  void calculate_parts(sql::Session& s, bool commit = true);

  static constexpr const char* kStatuts[] = {"En attente", "Télétransmis", "Payé", "Rejeté", "Réémis"};
  static constexpr const char* kStatutPaye = "Payé";
  static constexpr const char* kStatutEnAttente = "En attente";
  // The status's colour classes ("text") or badge variant ("badge"); grey / "default" when unknown.
  std::string get_statut_color(std::string_view variant = "text") const;
  bool is_paye() const { return statut == kStatutPaye; }
  // Not paid, and more than `jours` days from the FSE date (else the session date) to `today`.
  bool is_en_retard(sql::Timestamp today, int jours = 30) const;
  // Untouched by anyone since it was made: "En attente", with neither FSE nor payment date.
  bool is_unprocessed() const { return statut == kStatutEnAttente && !date_envoi_fse && !date_paiement; }
  // Days from the FSE date to the payment date when both are set.
  std::optional<int> get_delai_paiement() const;
  // "20.80 €".
  std::string get_montant_formatted() const;
  // The condition of the late test over the alias `se`, for `today`, with its parameter `late_before`.
  static SeanceFilter late_condition(sql::Timestamp today, int jours = 30);

  // Over the sessions dated from `debut` to `fin` (both included) matching `filter` and, when given, of
  // the practice: nb_seances, ca_total, ca_paye, ca_en_attente, nb_payes, nb_en_attente, nb_en_retard
  // (late on `today`), repartition_statuts (per status, by its earliest session date: nb, montant).
  // Amounts are numbers. One grouped statement.
  static nlohmann::ordered_json get_stats_periode(sql::Session& s, sql::Timestamp debut, sql::Timestamp fin,
                                                  sql::Timestamp today, const SeanceFilter& filter,
                                                  std::optional<std::int64_t> cabinet_id = std::nullopt);
  // The same limited to the practitioners given (none or an empty list: no practitioner filter).
  static nlohmann::ordered_json get_stats_periode(sql::Session& s, sql::Timestamp debut, sql::Timestamp fin,
                                                  sql::Timestamp today,
                                                  const std::optional<std::vector<std::int64_t>>& orthoptiste_ids,
                                                  std::optional<std::int64_t> cabinet_id = std::nullopt);

  // The sessions of the practice (every practice when none) whose patient's first name and surname
  // ("first-name surname", so either name alone too) or whose comment holds the query, accents and
  // letter case ignored, "%" and "_" matching themselves; latest session date first, at most `limit`.
  // An empty query answers the latest sessions.
  static std::vector<Seance> search(sql::Session& s, std::string_view query_string,
                                    std::optional<std::int64_t> cabinet_id = std::nullopt, int limit = 50);
  // Sets `commentaire_search` from the comment; whoever writes the comment calls it (create does).
  void refresh_search_text();

  // id, date_seance, acte, acte_categorie, montant_total, part_ameli, part_mutuelle, statut,
  // date_envoi_fse, date_paiement, type_reglement, ordonnance, commentaire_seance, orthoptiste,
  // created_at; with `include_patient` also patient_nom, patient_prenom, patient_full_name.
  // Reads the act, the practitioner and the patient.
  nlohmann::ordered_json to_dict(sql::Session& s, bool include_patient = true) const;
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
  // Writes the switches and percentages as given, each delay only when given, the updater and the
  // time; commits unless told not to (a caller that writes more in the same unit); answers the row (made
  // first when missing).
  static ParametresComptabilite update_parametres(sql::Session& s, std::int64_t cabinet_id, bool ameli_actif,
                                                  bool mutuelle_actif, std::int64_t pourcentage_ameli,
                                                  std::int64_t pourcentage_mutuelle, std::int64_t updated_by_id,
                                                  std::optional<int> delai_alerte_orange = std::nullopt,
                                                  std::optional<int> delai_alerte_rouge = std::nullopt,
                                                  bool commit = true);
  // ameli_actif, mutuelle_actif, pourcentage_ameli and pourcentage_mutuelle (numbers: 70.0),
  // delai_alerte_orange, delai_alerte_rouge.
  nlohmann::ordered_json to_dict() const;
};

std::vector<sql::Table> comptabilite_tables();  // acte_types, seances, parametres_comptabilite

}  // namespace qn::models
