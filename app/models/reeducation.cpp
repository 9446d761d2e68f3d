#include "app/models/reeducation.hpp"

#include "app/models/user_session.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace qn::sql;

const Model<SeanceReeducation>& SeanceReeducation::fields() {
  static const Model<SeanceReeducation> m{
      "seances_reeducation",
      {{&SeanceReeducation::id, col::id()},
       {&SeanceReeducation::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&SeanceReeducation::patient_id, col::integer("patient_id").not_null().refs("patients")},
       {&SeanceReeducation::date_seance, col::date("date_seance").not_null().indexed()},
       {&SeanceReeducation::type_reeducation, col::string("type_reeducation", 50).not_null().indexed()},
       {&SeanceReeducation::axe_travaille, col::string("axe_travaille", 100).not_null()},
       {&SeanceReeducation::sous_axe, col::string("sous_axe", 200)},
       {&SeanceReeducation::duree, col::integer("duree")},
       {&SeanceReeducation::observations, col::text("observations")},
       {&SeanceReeducation::adaptations, col::text("adaptations")},
       {&SeanceReeducation::prochain_objectif, col::text("prochain_objectif")},
       {&SeanceReeducation::details, col::json("details").default_json("{}")},
       {&SeanceReeducation::score, col::integer("score")},
       {&SeanceReeducation::evaluation, col::text("evaluation")},
       {&SeanceReeducation::created_by, col::integer("created_by").not_null().refs("users")},
       {&SeanceReeducation::created_at, col::date_time("created_at").indexed()},
       {&SeanceReeducation::updated_at, col::date_time("updated_at")},
       {&SeanceReeducation::is_visible, col::boolean("is_visible").not_null().default_to(true)},
       {&SeanceReeducation::hidden_by_archive, col::boolean("hidden_by_archive").not_null().default_to(false)}},
      {},
      {{"idx_seance_redu_cabinet_patient_date", {"cabinet_id", "patient_id", "date_seance"}},
       {"idx_seance_redu_cabinet_type_date", {"cabinet_id", "type_reeducation", "date_seance"}},
       {"idx_seance_redu_cabinet_axe", {"cabinet_id", "axe_travaille"}}}};
  return m;
}

const Model<DossierOrthoptie>& DossierOrthoptie::fields() {
  static const Model<DossierOrthoptie> m{
      "dossiers_orthoptie",
      {{&DossierOrthoptie::id, col::string("id", 36).primary()},
       {&DossierOrthoptie::patient_id, col::integer("patient_id").not_null().refs("patients")},
       {&DossierOrthoptie::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&DossierOrthoptie::type_protocole, col::string("type_protocole", 3).not_null()},
       field(&DossierOrthoptie::data_encrypted, col::text("_data_encrypted")).not_in_dict(),
       {&DossierOrthoptie::data_version, col::integer("data_version").not_null().default_to(1)},
       {&DossierOrthoptie::schema_version, col::integer("schema_version").not_null().default_to(1)},
       {&DossierOrthoptie::created_at, col::date_time("created_at").not_null()},
       {&DossierOrthoptie::updated_at, col::date_time("updated_at")},
       {&DossierOrthoptie::created_by, col::integer("created_by").not_null().refs("users")},
       {&DossierOrthoptie::is_active, col::boolean("is_active").not_null().default_to(true)}},
      {},
      {{"idx_dossier_ortho_patient_cabinet", {"patient_id", "cabinet_id"}},
       {"idx_dossier_ortho_cabinet_type", {"cabinet_id", "type_protocole"}}}};
  return m;
}

std::vector<Table> seance_reeducation_tables() { return {SeanceReeducation::fields().table()}; }
std::vector<Table> dossier_orthoptie_tables() { return {DossierOrthoptie::fields().table()}; }

SeanceReeducation SeanceReeducation::create(Session& s, SeanceReeducation seance) {
  if (!seance.created_at) seance.created_at = utc_now();
  if (!seance.updated_at) seance.updated_at = seance.created_at;
  seance.id = s.insert("seances_reeducation", fields().insert_params(seance));
  return seance;
}

nlohmann::ordered_json SeanceReeducation::get_stats_patient(Session& s, std::int64_t patient_id) {
  static const std::string sql = "SELECT " + fields().select_list() +
                                 " FROM seances_reeducation WHERE patient_id = :patient AND is_visible = :yes"
                                 " ORDER BY date_seance DESC, id DESC";
  nlohmann::ordered_json stats = {{"nb_total", 0},
                                  {"duree_totale", 0},
                                  {"par_type", nlohmann::ordered_json::object()},
                                  {"derniere_seance", nullptr},
                                  {"prochain_objectif", nullptr},
                                  {"axes_travailles", nlohmann::ordered_json::object()}};
  std::int64_t count = 0, minutes = 0;
  for (const auto& row : s.query(sql, {{"patient", patient_id}, {"yes", true}})) {
    const SeanceReeducation r = fields().from_row(row);
    if (count++ == 0) {
      stats["derniere_seance"] = fields().to_dict(r);
      stats["prochain_objectif"] =
          r.prochain_objectif ? nlohmann::ordered_json(*r.prochain_objectif) : nlohmann::ordered_json(nullptr);
    }
    minutes += r.duree.value_or(0);
    const std::string type = r.type_reeducation.empty() ? "Non défini" : r.type_reeducation;
    auto& by_type = stats["par_type"][type];
    by_type = by_type.is_null() ? 1 : by_type.get<int>() + 1;
    if (!r.axe_travaille.empty()) {
      auto& by_axis = stats["axes_travailles"][type + " - " + r.axe_travaille];
      by_axis = by_axis.is_null() ? 1 : by_axis.get<int>() + 1;
    }
  }
  stats["nb_total"] = count;
  stats["duree_totale"] = minutes;
  return stats;
}

DossierOrthoptie DossierOrthoptie::create(Session& s, DossierOrthoptie d) {
  if (d.id.empty()) d.id = new_uuid4();
  if (!d.created_at) d.created_at = utc_now();
  if (!d.updated_at) d.updated_at = d.created_at;
  // The key is a text: no generated identifier to read back.
  const auto params = fields().insert_params(d);
  check_lengths("dossiers_orthoptie", params);
  s.execute(fields().insert_sql(s.backend()), params);
  return d;
}

}  // namespace qn::models
