// Reads the board's pages need beyond the service: the patients a user may link a task to (active, of
// the practice, within the user's patient sharing), and the columns' task counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
struct TacheColonne;
}

namespace qn::taches {

struct PatientChoice {
  std::int64_t id = 0;
  std::string label;  // "{full_name} ({age} ans)"
  std::string name;   // full name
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

}  // namespace qn::taches
