// The task board: a practice's columns (tache_colonnes) and tasks (taches). A task may name a patient;
// removing the patient empties that link and keeps the task.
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

struct TacheColonne {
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
};

std::vector<sql::Table> tache_tables();  // tache_colonnes, taches

}  // namespace qn::models
