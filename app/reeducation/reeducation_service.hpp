// The rules of the rehabilitation session pages: creating, editing and deleting a session with its
// billing session, the filtered list, a patient's follow-up figures and the export's selection. Works
// in the caller's session; the writers commit, then write their audit row.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/reeducation.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Patient;
struct User;
}  // namespace qn::models
namespace qn::services {
class RedisService;
struct Actor;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::reeducation {

inline constexpr const char* kOwnSessionsOnly = "Vous ne pouvez modifier que vos propres séances.";
inline constexpr const char* kOwnDeletionsOnly = "Vous ne pouvez supprimer que vos propres séances.";

// What the session form gives, checked by its rules.
struct SeanceInput {
  std::int64_t patient_id = 0;
  std::int64_t acte_type_id = 0;
  sql::Timestamp date_seance{};
  std::string type_reeducation;
  std::string axe_travaille;
  std::optional<std::string> sous_axe;
  std::optional<int> duree;
  std::optional<std::string> observations, adaptations, prochain_objectif;
  std::optional<int> score;
  std::optional<std::string> evaluation;
  nlohmann::ordered_json details = nlohmann::ordered_json::object();
};

struct SaveResult {
  models::SeanceReeducation seance;
  std::string patient_name;  // first name, a blank, surname
  bool billed = false;       // the billing session was made or updated
};

// The three writers drop the practice's billing caches (`cache` may be null) once their billing session is written.
// Inserts the session for a patient of the actor's practice (404 otherwise, nothing written), commits,
// has its billing session made, writes the audit entry.
SaveResult create_seance(sql::Session& s, services::RedisService* cache, const SeanceInput& input,
                         const services::Actor& actor);
// Overwrites every field (details replaced as a whole), commits, has the billing session updated (or
// made), writes the audit entry.
SaveResult update_seance(sql::Session& s, services::RedisService* cache, models::SeanceReeducation seance,
                         const SeanceInput& input, const services::Actor& actor);
// Clears the link of its billing session and deletes the session in one unit of work, commits, writes
// the audit entry.
void delete_seance(sql::Session& s, services::RedisService* cache, const models::SeanceReeducation& seance,
                   const services::Actor& actor);


struct ListFilters {
  std::string query;
  std::optional<sql::Timestamp> date_debut, date_fin;
  std::string type_reeducation;
  std::optional<std::int64_t> orthoptiste_id;  // read only for users who are not practitioners
};

struct ListPage {
  std::vector<nlohmann::ordered_json> items;  // the session's dictionary with its patient
  std::int64_t total = 0;
  int page = 1;
};

// The practice's visible sessions the viewer may see under the sharing grants of kind "seances",
// filtered, latest first, one page of `per_page`. Two statements.
ListPage list_seances(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                      const models::User& user, const ListFilters& filters, int page, int per_page);

struct FollowUp {
  std::vector<nlohmann::ordered_json> seances;
  nlohmann::ordered_json stats;
  nlohmann::ordered_json progress_data;
  std::map<std::string, std::string> field_labels;  // technical name to label
};

// The patient's visible sessions the viewer may see, latest first, with the summary and score series
// of exactly those, and the labels of the fields of the practice's default templates.
FollowUp follow_up(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                   std::int64_t cabinet_id, std::int64_t patient_id);

// The fields of the default template of each active session type of the practice (the first default
// one by id), in the types', tabs' and fields' order, enabled or not. One statement.
struct TemplateField {
  std::string type;  // the session type's technical name
  std::string name, label, kind;
  bool enabled = true;
};
std::vector<TemplateField> default_template_fields(sql::Session& s, std::int64_t cabinet_id);

// (identifier as text, full name) of the practice's users of role Praticien or Orthoptiste.
std::vector<std::pair<std::string, std::string>> practitioner_choices(sql::Session& s, std::int64_t cabinet_id);
// (technical name, name) of the practice's active session types, or the legacy labels without any.
std::vector<std::pair<std::string, std::string>> type_choices(sql::Session& s, std::int64_t cabinet_id);

// The practice's active rehabilitation acts, by name: one statement.
struct ActOption {
  std::int64_t id = 0;
  std::string nom;
  std::int64_t tarif = 0;  // cents
  std::optional<int> duree;
};
std::vector<ActOption> reeducation_acts(sql::Session& s, std::int64_t cabinet_id);
// "name - 34,32 €".
std::string act_label(const ActOption& act);
// The act of the session's billing session, or 0.
std::int64_t billed_act(sql::Session& s, const models::SeanceReeducation& seance);

struct ExportFilters {
  sql::Timestamp date_debut{}, date_fin{};
  std::string type_reeducation;
  std::optional<std::int64_t> orthoptiste_id;
  bool full = true;
};

// The export's header and rows: the practice's sessions of the period (visible or not), a practitioner's
// own only, or the chosen practitioner's; latest first. One statement.
struct ExportTable {
  std::vector<std::string> header;
  std::vector<std::vector<std::string>> rows;
};
ExportTable export_table(sql::Session& s, const models::User& user, const ExportFilters& filters);

}  // namespace qn::reeducation
