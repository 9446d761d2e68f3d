// The task board of a practice: its columns, labels, tasks with their assignees, label links, history,
// subtasks and attached files, and the automatic rules that open tasks by themselves. No foreign key
// cascades: whoever deletes a task, column, label or rule removes the rows that depend on it first.
// `taches.patient_id` is emptied when the patient goes, and the task stays.
//
// A task is done when `completed_at` is set; the column named exactly "Fait" is the done column.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

namespace taches {
inline constexpr const char* kDoneColumn = "Fait";
inline constexpr std::array<const char*, 3> kPriorites{"Urgent", "Normal", "Faible"};
inline constexpr const char* kInvalidPriorite = "Priorité invalide. Doit être: Urgent, Normal, Faible";
inline constexpr const char* kTriggerPayment = "paiement_non_effectue";
inline constexpr const char* kTriggerBilan = "bilan_non_valide";

struct DefaultColonne {
  const char* nom;
  const char* couleur;
  int ordre;
};
inline constexpr std::array<DefaultColonne, 4> kDefaultColonnes{{{"À faire", "#F59E0B", 0},
                                                                  {"En cours", "#3B82F6", 1},
                                                                  {"En attente", "#EF4444", 2},
                                                                  {"Fait", "#10B981", 3}}};

bool is_priorite(std::string_view value);
// The display classes of a priority; any other value gets the "Faible" ones.
const char* priorite_color(std::string_view priorite);
// "#" and six hexadecimal digits.
bool is_colour(std::string_view value);
// The size as "1.0 KB": one decimal and the unit, from B to TB; "Inconnue" when absent or zero.
std::string file_size_human(std::optional<std::int64_t> bytes);
// The trigger's label ("Paiement non effectué", "Bilan non validé"), or the value itself.
std::string trigger_label(std::string_view type_declencheur);
}  // namespace taches

struct TacheColonne {
  static constexpr const char* kModelName = "TacheColonne";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string nom;
  std::optional<std::string> couleur = "#3B82F6";
  int ordre = 0;
  std::optional<bool> is_active = true;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<TacheColonne>& fields();
  // Inserts the column (time stamps now when empty) and answers it with its id; does not commit.
  static TacheColonne create(sql::Session& s, TacheColonne c);
  static std::optional<TacheColonne> find(sql::Session& s, std::int64_t id);
  // The practice's active columns by `ordre`.
  static std::vector<TacheColonne> of_cabinet(sql::Session& s, std::int64_t cabinet_id);
  bool is_done_column() const { return nom == taches::kDoneColumn; }
};

struct TacheEtiquette {
  static constexpr const char* kModelName = "TacheEtiquette";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string nom;
  std::optional<std::string> couleur = "#6B7280";
  std::optional<std::string> description;
  std::optional<bool> is_active = true;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<TacheEtiquette>& fields();
  static TacheEtiquette create(sql::Session& s, TacheEtiquette e);
  static std::optional<TacheEtiquette> find(sql::Session& s, std::int64_t id);
  // The practice's active labels by name.
  static std::vector<TacheEtiquette> of_cabinet(sql::Session& s, std::int64_t cabinet_id);
};

struct Tache {
  static constexpr const char* kModelName = "Tache";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string titre;
  std::optional<std::string> description;
  std::int64_t colonne_id = 0;
  std::optional<std::int64_t> patient_id;
  std::int64_t created_by = 0;
  std::optional<std::string> priorite = "Normal";  // "Urgent", "Normal" or "Faible"
  std::optional<sql::Timestamp> date_echeance;     // a date
  std::optional<bool> is_active = true;
  std::optional<bool> is_archived = false;
  std::optional<int> ordre = 0;
  std::optional<sql::Timestamp> created_at, updated_at, completed_at;

  static const sql::Model<Tache>& fields();
  // Inserts the task (time stamps now when empty) and answers it with its id; does not commit.
  static Tache create(sql::Session& s, Tache t);
  static std::optional<Tache> find(sql::Session& s, std::int64_t id);

  // Sets the priority; std::invalid_argument with taches::kInvalidPriorite for any other value.
  void set_priorite(const std::string& value);
  bool is_completed() const { return completed_at.has_value(); }
  // Due before `today` and not done.
  bool is_en_retard(sql::Timestamp today) const;
  // Due date minus today in whole days; nothing without a due date.
  std::optional<int> days_until_due(sql::Timestamp today) const;
};

// The labels of a task (table tache_etiquette_associations, keyed by both ids).
struct TacheEtiquetteAssociation {
  std::int64_t tache_id = 0;
  std::int64_t etiquette_id = 0;
  std::optional<sql::Timestamp> created_at;
  static const sql::Model<TacheEtiquetteAssociation>& fields();
};

struct TacheAssignation {
  std::int64_t id = 0;
  std::int64_t tache_id = 0;
  std::int64_t user_id = 0;
  std::int64_t assigned_by = 0;
  std::optional<sql::Timestamp> assigned_at;
  static const sql::Model<TacheAssignation>& fields();
};

struct TacheHistorique {
  std::int64_t id = 0;
  std::int64_t tache_id = 0;
  std::int64_t user_id = 0;
  std::string action;
  std::optional<std::string> details;
  std::optional<sql::Timestamp> created_at;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  static const sql::Model<TacheHistorique>& fields();
  // Adds the row (time now, the address and agent cut to their columns); does not commit.
  static TacheHistorique create(sql::Session& s, TacheHistorique h);
};

struct SousTache {
  std::int64_t id = 0;
  std::int64_t tache_id = 0;
  std::string titre;
  std::optional<std::string> description;
  std::optional<bool> is_completed = false;
  std::optional<int> ordre = 0;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, completed_at;
  std::optional<std::int64_t> completed_by;
  static const sql::Model<SousTache>& fields();
  static SousTache create(sql::Session& s, SousTache t);
  // Done: cleared with its time and user; open: done now by `user_id`. Does not write.
  void toggle_completion(std::int64_t user_id);
};

struct TacheDocument {
  std::int64_t id = 0;
  std::int64_t tache_id = 0;
  std::string nom_original;
  std::string nom_fichier;
  std::string chemin_fichier;
  std::optional<std::string> type_mime;
  std::optional<std::int64_t> taille;
  std::int64_t uploaded_by = 0;
  std::optional<sql::Timestamp> uploaded_at;
  static const sql::Model<TacheDocument>& fields();
};

struct RegleAutomatique {
  static constexpr const char* kModelName = "RegleAutomatique";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string nom;
  std::optional<std::string> description;
  std::string type_declencheur;
  std::optional<std::string> conditions;
  std::string titre_tache;
  std::optional<std::string> description_tache;
  std::optional<std::string> priorite_tache = "Normal";
  std::int64_t colonne_id = 0;
  std::optional<int> delai_jours = 0;
  std::optional<bool> is_active = true;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;
  static const sql::Model<RegleAutomatique>& fields();
  static RegleAutomatique create(sql::Session& s, RegleAutomatique r);
  static std::optional<RegleAutomatique> find(sql::Session& s, std::int64_t id);
};

// The board's nine tables, in the order their keys need.
std::vector<sql::Table> tache_tables();

}  // namespace qn::models
