#include "app/taches/board_queries.hpp"

#include <map>

#include <nlohmann/json.hpp>

#include "app/models/patient.hpp"
#include "app/models/tache.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::taches {

namespace {

PatientChoice choice_of(const models::Patient& p, sql::Timestamp today) {
  return {p.id, p.get_full_name() + " (" + std::to_string(p.get_age(today)) + " ans)", p.get_full_name()};
}

}  // namespace

std::optional<PatientChoice> visible_patient(sql::Session& s, services::RedisService* cache,
                                             const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                             std::int64_t patient_id) {
  const auto scope = services::data_sharing::patient_lookup_scope(s, cache, &viewer, cabinet_id);
  if (!scope) return std::nullopt;
  models::PatientSearch args;
  args.cabinet_id = cabinet_id;
  auto lookup = models::Patient::search_condition({scope->condition, scope->params}, args);
  lookup.params.emplace_back("task_patient", patient_id);
  lookup.params.emplace_back("task_cabinet", cabinet_id);
  const auto r = s.query_one("SELECT " + models::Patient::fields().select_list("p") + " FROM patients p WHERE " +
                                 lookup.condition + " AND p.id = :task_patient AND p.cabinet_id = :task_cabinet",
                             lookup.params);
  if (!r) return std::nullopt;
  return choice_of(models::Patient::fields().from_row(*r), utils::local_today());
}

std::vector<PatientChoice> visible_patients(sql::Session& s, services::RedisService* cache,
                                            const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                            const std::string& term, int limit) {
  std::vector<PatientChoice> out;
  const auto scope = services::data_sharing::patient_lookup_scope(s, cache, &viewer, cabinet_id);
  if (!scope) return out;
  models::PatientSearch args;
  if (!term.empty()) args.query = term;
  args.cabinet_id = cabinet_id;
  args.limit = limit;
  const auto today = utils::local_today();
  for (const auto& p : models::Patient::search(s, {scope->condition, scope->params}, args)) out.push_back(choice_of(p, today));
  return out;
}

TaskLinks task_links(sql::Session& s, std::int64_t tache_id) {
  TaskLinks out;
  for (const auto& r : s.query("SELECT user_id FROM tache_assignations WHERE tache_id = :t ORDER BY id", {{"t", tache_id}}))
    out.assignes.push_back(std::to_string(r.get<std::int64_t>("user_id")));
  for (const auto& r :
       s.query("SELECT etiquette_id FROM tache_etiquette_associations WHERE tache_id = :t", {{"t", tache_id}}))
    out.etiquettes.push_back(std::to_string(r.get<std::int64_t>("etiquette_id")));
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : s.query("SELECT id, titre, description, is_completed FROM sous_taches WHERE tache_id = :t"
                               " ORDER BY ordre, id",
                               {{"t", tache_id}}))
    list.push_back({{"id", r.get<std::int64_t>("id")},
                               {"titre", r.get<std::string>("titre")},
                               {"description", r.opt<std::string>("description").value_or("")},
                               {"is_completed", r.opt<bool>("is_completed").value_or(false)}});
  out.sous_taches = list.dump();
  return out;
}

nlohmann::ordered_json columns_json(sql::Session& s, const std::vector<models::TacheColonne>& colonnes,
                                    std::int64_t cabinet_id) {
  std::map<std::int64_t, std::int64_t> counts;
  for (const auto& r : s.query("SELECT colonne_id, COUNT(*) AS n FROM taches WHERE cabinet_id = :c AND is_active = :yes"
                               " GROUP BY colonne_id",
                               {{"c", cabinet_id}, {"yes", true}}))
    counts[r.get<std::int64_t>("colonne_id")] = r.get<std::int64_t>("n");
  auto out = nlohmann::ordered_json::array();
  for (const auto& c : colonnes)
    out.push_back({{"id", c.id},
                   {"nom", c.nom},
                   {"couleur", c.couleur && models::taches::is_colour(*c.couleur) ? *c.couleur : "#3B82F6"},
                   {"ordre", c.ordre},
                   {"nb_taches", counts[c.id]},
                   {"is_done", c.is_done_column()}});
  return out;
}

}  // namespace qn::taches
