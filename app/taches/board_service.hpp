// The task board's writes and the reads its pages share. Every write takes typed input and the actor,
// checks what the database cannot, writes in one unit of work and commits once (the task's history
// rows go with it), then writes its audit row. Refusals are http::UserError with a French text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/base/actor.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class StoragePathService;
}
namespace qn::models {
struct Tache;
struct TacheColonne;
}  // namespace qn::models

namespace qn::taches {

// One item of a task form's subtask editor, in the order of the list; `ordre` is its place + 1.
struct SubtaskItem {
  std::optional<std::int64_t> id;  // an existing subtask of the task (edit page)
  std::string titre;
  std::string description;
  bool is_completed = false;
  int ordre = 0;
};

// What the task form gives; ids already checked against the practice's choices.
struct TaskInput {
  std::string titre;
  std::optional<std::string> description;
  std::int64_t colonne_id = 0;
  std::optional<std::int64_t> patient_id;
  std::string priorite = "Normal";
  std::optional<sql::Timestamp> date_echeance;
  std::vector<std::int64_t> assignes;
  std::vector<std::int64_t> etiquettes;
  std::vector<SubtaskItem> subtasks;
};

// The counters of a practice's board.
struct BoardStats {
  std::int64_t total = 0, terminees = 0, en_cours = 0, en_retard = 0, urgentes = 0;
};

inline constexpr const char* kColumnMissing = "Colonne manquante";
inline constexpr const char* kColumnInvalid = "Colonne invalide";

class BoardService {
 public:
  explicit BoardService(std::shared_ptr<services::StoragePathService> storage) : storage_(std::move(storage)) {}

  // The practice's active columns in board order; when it has none, the four default columns are added
  // first (one commit; a column of the same name, active or not, is kept, and a concurrent first visit
  // that wrote them already wins without an error).
  static std::vector<models::TacheColonne> columns(sql::Session& s, std::int64_t cabinet_id);
  static BoardStats stats(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today);
  // The tasks' JSON objects (with relations or not), in the order given, read with a fixed number of
  // queries whatever the number of tasks.
  static std::vector<nlohmann::ordered_json> to_dicts(sql::Session& s, const std::vector<models::Tache>& tasks,
                                                     bool include_relations, sql::Timestamp today);
  // The board: each active column's active, unarchived tasks by `ordre`, then newest first.
  static nlohmann::ordered_json board(sql::Session& s, const std::vector<models::TacheColonne>& colonnes,
                                      std::int64_t cabinet_id, sql::Timestamp today);
  // Overdue (due before today, open) and urgent (open) tasks of the practice, active and unarchived.
  static std::vector<models::Tache> overdue(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today);
  static std::vector<models::Tache> urgent(sql::Session& s, std::int64_t cabinet_id);

  // The task with its assignments, labels, subtasks and its "create" history row, in one commit.
  models::Tache create(sql::Session& s, const TaskInput& in, const services::Actor& actor,
                       const std::string& history_details) const;
  // The task's fields, assignments and labels replaced, the subtasks of the list written, and one
  // "update" row when the title, column or priority changed; one commit. The column is set as is: a
  // task put in the done column here is not completed.
  void update(sql::Session& s, const models::Tache& before, const TaskInput& in, const services::Actor& actor) const;
  // Locks the task's row, then puts it in the practice's column `colonne_id` at `ordre` (completed when
  // the column is the done column) with its "move" row; one commit. A task deleted meanwhile: 404; a
  // column of another practice: kColumnInvalid. Answers the column's name.
  std::string move(sql::Session& s, std::int64_t tache_id, std::int64_t colonne_id, int ordre,
                   const services::Actor& actor) const;
  // Completion time now and the done column when the practice has one; a "complete" row; one commit.
  void complete(sql::Session& s, std::int64_t tache_id, const services::Actor& actor) const;
  // The task and every row that depends on it in one commit, then its stored files (those under the
  // practice's own folder only), then the audit row "delete_tache".
  void remove(sql::Session& s, std::int64_t tache_id, const services::Actor& actor) const;

 private:
  std::shared_ptr<services::StoragePathService> storage_;
};

}  // namespace qn::taches
