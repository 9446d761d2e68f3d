// Reads the board's pages need beyond the service: the patients a user may link a task to (active, of
// the practice, within the user's patient sharing), and the columns' task counts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/taches/patient_names.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class RedisService;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services
namespace qn::models {
struct Tache;
struct TacheColonne;
}

namespace qn::taches {

struct PatientChoice {
  std::int64_t id = 0;
  std::string label;  // "{full_name} ({age} ans)"
  std::string name;   // full name
  int age = 0;
  std::string telephone;  // as stored
};

// The patient when the user may link a task to it; nothing otherwise.
std::optional<PatientChoice> visible_patient(sql::Session& s, services::RedisService* cache,
                                             const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                             std::int64_t patient_id);
// The first `limit` such patients by last then first name, matching `term` when one is given.
std::vector<PatientChoice> visible_patients(sql::Session& s, services::RedisService* cache,
                                            const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                            const std::string& term, int limit);

// What the edit page fills the form with beyond the task's own fields.
struct TaskLinks {
  std::vector<std::string> assignes;    // user ids
  std::vector<std::string> etiquettes;  // label ids
  std::string sous_taches;  // JSON text: [{id, titre, description, is_completed}] by ordre
};
TaskLinks task_links(sql::Session& s, std::int64_t tache_id);

// The columns' objects (id, nom, couleur, ordre, nb_taches: the column's active tasks, done and archived
// ones included), counted in one query.
nlohmann::ordered_json columns_json(sql::Session& s, const std::vector<models::TacheColonne>& colonnes,
                                    std::int64_t cabinet_id);

// The task list's filters; an absent one keeps every task.
struct TaskFilter {
  std::optional<std::int64_t> colonne_id, assigne_id, etiquette_id, patient_id;
  std::optional<std::string> priorite;
  std::string statut;  // "completed", "active", "overdue", "urgent"; anything else: none
  std::string q;       // in the title or the description, any letter case
};
// The tasks of a list and the statement selecting their ids (for BoardService::to_dicts's scope).
struct FilteredTasks {
  std::vector<models::Tache> tasks;
  std::pair<std::string, sql::Params> scope;
};
// The practice's active tasks (archived ones included) the filters keep, by `ordre` then newest first,
// as BoardService::to_dicts makes their objects with relations: the tasks with their column, patient,
// creator and counts in one statement, then their assignees and their labels: three statements whatever
// the number of tasks. The patient is named under `names`.
nlohmann::ordered_json filtered_tasks_json(sql::Session& s, std::int64_t cabinet_id, const TaskFilter& f,
                                           sql::Timestamp today, const PatientNames& names);
// The column's active, unarchived tasks by `ordre` then newest first.
FilteredTasks column_tasks(sql::Session& s, std::int64_t cabinet_id, std::int64_t colonne_id);

// [{id, nom, role}]: the practice's active users but super-administrators, by first then last name.
nlohmann::ordered_json users_json(sql::Session& s, std::int64_t cabinet_id);
// [{id, action, details, user, created_at}]: the task's `limit` newest history rows, newest first.
nlohmann::ordered_json history_json(sql::Session& s, std::int64_t tache_id, int limit);
// The same rows as the edit page shows them: `created_at` replaced by `date`, the local time as
// dd/mm/YYYY HH:MM.
nlohmann::ordered_json history_lines(sql::Session& s, std::int64_t tache_id, int limit);
// The overdue, urgent and due-soon entries of the practice's tasks.
nlohmann::ordered_json notifications_json(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today);
// Tasks created since this week's Monday (local date) and open tasks due this week (Monday to Sunday).
struct WeekCounts {
  std::int64_t taches_semaine = 0, echeances_semaine = 0;
};
WeekCounts week_counts(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today);

// What the statistics page shows: the counters (as BoardService::stats counts them), each column's
// active tasks, and the overdue and urgent lists with only the cells the page shows. Three statements:
// the overdue and urgent counters are their lists' lengths.
struct StatsLine {
  std::int64_t id = 0;
  std::string titre;
  std::string detail;  // the due day (YYYY-MM-DD) of an overdue task, the column's name of an urgent one
};
struct StatsFigures {
  std::int64_t total = 0, terminees = 0, en_retard = 0, urgentes = 0;
  std::vector<std::pair<std::int64_t, std::int64_t>> per_column;  // column id, active tasks
  std::vector<StatsLine> overdue, urgent;
};
StatsFigures stats_figures(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today);
// The same figures kept in the cache store under the practice and the day (the overdue list never
// outlives its day), tagged with the version every statement writing the tasks or their columns moves
// (watch_task_writes), from any process: an entry read before a write is never served after it. Without
// a store, or on a thread holding uncommitted task writes, the database's figures.
StatsFigures cached_stats_figures(sql::Session& s, services::RedisService* cache, std::int64_t cabinet_id,
                                  sql::Timestamp today);
// Registers the store whose version task writes move on (once per application; tests make many).
void watch_task_writes(const std::shared_ptr<services::RedisService>& redis);

// The trigram indexes (extension pg_trgm) behind the task list's text filter on PostgreSQL, on the
// lower-cased title and description as the filter tests them: a `LIKE '%…%'` no B-tree serves. Best
// effort: where the database refuses the extension or an index, the refusal is logged, nothing is left
// half done and the filter reads the practice's tasks. SQLite answers false at once. Commits. Answers
// whether both indexes are in place.
bool install_task_text_indexes(sql::Session& s);

// One page of the search: the practice's active tasks whose title or description holds `q` (LIKE, a
// typed "%" or "_" matching itself), with, for two words or more, the tasks of the patients the user may
// see that the patient search finds (50 at most); newest update first. Each row holds what the results
// page shows, the patient named under the viewer's rule (patient_names); the page and its total are read
// in one statement, the assignees in a second.
struct SearchRow {
  std::int64_t id = 0;
  std::string titre, colonne, priorite;
  bool is_completed = false;
  std::optional<std::string> date_echeance;  // YYYY-MM-DD
  std::optional<std::string> patient;        // "{prenom} {nom}", or kRestrictedPatient
  std::vector<std::string> assignes;         // "{first} {last}", in assignment order
};
struct SearchResults {
  std::vector<SearchRow> rows;
  std::int64_t total = 0;
  int page = 1;
};
SearchResults search_tasks(sql::Session& s, services::RedisService* cache,
                           const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                           const std::string& q, int page, int per_page);

// The export's selection and the columns ticked.
struct ExportQuery {
  std::optional<sql::Timestamp> date_debut, date_fin;  // days
  bool inclure_terminees = true, inclure_archivees = false;
  std::vector<std::string> colonnes;  // names of kExportColumns, in any order
};
// The CSV text (UTF-8 without byte-order mark, CRLF): the header of the ticked columns in the file's
// order, then one line per task, newest first; text cells pass the exports' one formula guard
// (services::exports::guarded); the patient is named under `names`. A fixed number of queries whatever
// the number of tasks.
std::string export_csv(sql::Session& s, std::int64_t cabinet_id, const ExportQuery& q, const PatientNames& names);
// The cell as the export writes it: services::exports::guarded, the rule of every export.
std::string export_cell(std::string text);

}  // namespace qn::taches
