// The task board's writes and the reads its pages share. Every write takes typed input and the actor,
// checks what the database cannot, writes in one unit of work and commits once (the task's history
// rows go with it), then writes its audit row. Refusals are http::UserError with a French text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/base/actor.hpp"
#include "app/taches/patient_names.hpp"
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
struct TacheEtiquette;
struct SousTache;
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

// What a card of the board shows of a task.
struct BoardCard {
  struct Label {
    std::int64_t id = 0;
    std::string nom, couleur;  // the colour already "#" and six hexadecimal digits
  };
  std::int64_t id = 0;
  std::string titre, priorite;
  std::optional<std::string> description, patient, date_echeance;  // the due date as YYYY-MM-DD
  std::optional<std::int64_t> patient_id;
  bool is_completed = false, is_en_retard = false;
  std::vector<std::string> assignes;  // full names, in the order of assignment
  std::vector<Label> etiquettes;      // by name
  std::int64_t nb_sous_taches = 0, nb_sous_taches_completed = 0;
};
// One active column's cards, in board order.
struct BoardColumn {
  std::int64_t colonne_id = 0;
  std::vector<BoardCard> cards;
};

// A column's or a label's fields as their forms give them (colour already "#" and six hex digits).
struct ColumnInput {
  std::string nom;
  std::string couleur;
  int ordre = 0;
};
struct LabelInput {
  std::string nom;
  std::string couleur;
  std::optional<std::string> description;
};

// One action on many tasks of the board's selection.
struct BulkInput {
  std::vector<std::int64_t> tache_ids;  // at most kMaxIds, duplicates taken once
  std::string action;                   // "move", "assign", "set_priority", "archive", "delete"
  std::optional<std::int64_t> target_colonne, target_user;
  std::optional<std::string> target_priorite;
  bool may_delete = false;  // the caller holds the right to delete tasks
};
struct BulkResult {
  std::string message;
  std::int64_t affected = 0;
};

// The most ids a JSON list of the board's script may name.
inline constexpr std::size_t kMaxIds = 500;

inline constexpr const char* kColumnMissing = "Colonne manquante";
inline constexpr const char* kColumnInvalid = "Colonne invalide";

// The column's cards as the board page shows them, appended to `out`, each after a line break and the
// column's indent; texts escaped for HTML (ill-formed UTF-8 is left to the page's output, which replaces it).
void write_board_cards(std::string& out, const std::vector<BoardCard>& cards);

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
  // With `scope` (a statement selecting the ids of a set holding the tasks, and its parameters, named
  // "s_..."), the relations of more than one chunk of tasks (500) are read for that set in one query
  // each instead of by chunks of ids: a fixed number of queries whatever the number of tasks. The
  // patient is named under `names`.
  static std::vector<nlohmann::ordered_json> to_dicts(sql::Session& s, const std::vector<models::Tache>& tasks,
                                                     bool include_relations, sql::Timestamp today,
                                                     const PatientNames& names,
                                                     const std::pair<std::string, sql::Params>* scope = nullptr);
  // The board: each active column's active, unarchived tasks by `ordre`, then newest first, one entry
  // per column of `colonnes` in their order; four statements whatever the number of tasks, and a fifth
  // when a card names a patient. The cards name their patient under `names`.
  static std::vector<BoardColumn> board(sql::Session& s, const std::vector<models::TacheColonne>& colonnes,
                                        std::int64_t cabinet_id, sql::Timestamp today, const PatientNames& names);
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

  // Columns and labels of the actor's practice. A name already used in the practice (active or not):
  // UserError "{lead}: une colonne nommée « X » existe déjà." (the lead given by the caller's page).
  static models::TacheColonne create_column(sql::Session& s, const ColumnInput& in, const services::Actor& actor);
  static void update_column(sql::Session& s, std::int64_t colonne_id, const ColumnInput& in,
                            const services::Actor& actor);
  // Refused with the "contains tasks" text while the column holds active tasks (also when a task was
  // moved into it meanwhile: the foreign key refuses, the count is read again); audit "delete_colonne".
  // Answers the column's name.
  static std::string delete_column(sql::Session& s, std::int64_t colonne_id, const services::Actor& actor);
  // The practice's columns of the list take their order, in one statement; other ids are skipped.
  static void reorder_columns(sql::Session& s, const std::vector<std::pair<std::int64_t, std::int64_t>>& orders,
                              const services::Actor& actor);
  static models::TacheEtiquette create_label(sql::Session& s, const LabelInput& in, const services::Actor& actor);
  static void update_label(sql::Session& s, std::int64_t etiquette_id, const LabelInput& in,
                           const services::Actor& actor);
  static std::string delete_label(sql::Session& s, std::int64_t etiquette_id, const services::Actor& actor);

  // Subtasks of a task of the practice (checked by the caller). `ordre` empty: one above the highest.
  static nlohmann::ordered_json add_subtask(sql::Session& s, std::int64_t tache_id, const std::string& titre,
                                            const std::string& description, std::optional<int> ordre,
                                            const services::Actor& actor);
  // The subtask locked, changed, committed; 404 "Sous-tâche non trouvée" when it is no subtask of the task.
  static nlohmann::ordered_json edit_subtask(sql::Session& s, std::int64_t tache_id, std::int64_t sous_tache_id,
                                             const std::string& titre, const std::string& description);
  // Toggled under its row lock; with `history`, the "complete_subtask"/"uncomplete_subtask" row too.
  static nlohmann::ordered_json toggle_subtask(sql::Session& s, std::int64_t tache_id, std::int64_t sous_tache_id,
                                               const services::Actor& actor, bool history);
  // Answers the title of the subtask deleted.
  static std::string delete_subtask(sql::Session& s, std::int64_t tache_id, std::int64_t sous_tache_id);
  // The subtask's JSON object.
  static nlohmann::ordered_json subtask_json(const models::SousTache& st);

  // The task's assignees replaced by the valid users of the list (practice members, active, not
  // super-administrators; duplicates once); history "assign" counting those assigned. Answers their names.
  static std::vector<std::string> set_assignees(sql::Session& s, std::int64_t tache_id,
                                                const std::vector<std::int64_t>& user_ids,
                                                const services::Actor& actor);
  // The task's labels replaced by the practice's labels of the list; history "update_labels".
  static nlohmann::ordered_json set_labels(sql::Session& s, std::int64_t tache_id,
                                           const std::vector<std::int64_t>& etiquette_ids,
                                           const services::Actor& actor);
  // 400 "Priorité invalide" for any other value; history "update_priority".
  static void set_priority(sql::Session& s, std::int64_t tache_id, const std::string& priorite,
                           const services::Actor& actor);
  // The action on the practice's tasks of the list, as set-based statements in one commit, then the
  // audit row "bulk_action_{action}". Refusals are UserError with their status.
  BulkResult bulk(sql::Session& s, const BulkInput& in, const services::Actor& actor) const;

 private:
  std::shared_ptr<services::StoragePathService> storage_;
};

}  // namespace qn::taches
