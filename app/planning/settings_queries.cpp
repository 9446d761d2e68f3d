/*
 * Reads the planning settings from the database with SELECT statements that bind the practice id
 * as `:c`, so rows of another practice look the same as rows that do not exist. Lists meant for
 * display come back as JSON arrays with amounts, dates and times already formatted, while the
 * other row reads return model objects built by the models' own `fields()` mapping. The service
 * reads also splice in the caller's sharing condition. Nothing here writes or commits.
 */
#include "app/planning/settings_queries.hpp"

#include <nlohmann/json.hpp>

#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::planning {

using Json = nlohmann::ordered_json;

// `filter` is taken by value because its parameters are extended here. Its condition is pasted as
// text after the last AND, so it must not be empty, must put a top-level OR in parentheses, and
// must not use the parameter names `id` or `c`.
std::optional<models::Prestation> shared_prestation(sql::Session& s, std::int64_t cabinet_id, std::int64_t id,
                                                    services::data_sharing::SharingFilter filter) {
  filter.params.emplace_back("id", id);
  filter.params.emplace_back("c", cabinet_id);
  const auto row = s.query_one("SELECT " + models::Prestation::fields().select_list("p") +
                                   " FROM prestations p WHERE p.id = :id AND p.cabinet_id = :c AND " + filter.condition,
                               filter.params);
  // An unknown id, another practice's service and one the sharing condition excludes all end here,
  // and the caller cannot tell them apart.
  if (!row) return std::nullopt;
  return models::Prestation::fields().from_row(*row);
}

// The condition is spliced in as in `shared_prestation`, but here the reserved parameter names are
// `c` and `yes`. The final sort on `p.id` keeps services with the same category and name in a
// stable order.
Json active_prestations(sql::Session& s, std::int64_t cabinet_id, services::data_sharing::SharingFilter filter) {
  filter.params.emplace_back("c", cabinet_id);
  filter.params.emplace_back("yes", true);
  // Starting from an explicit array makes an empty result serialise as `[]` rather than `null`.
  Json list = Json::array();
  for (const auto& r : s.query("SELECT " + models::Prestation::fields().select_list("p") +
                                   " FROM prestations p WHERE p.cabinet_id = :c AND p.is_active = :yes AND " +
                                   filter.condition + " ORDER BY p.categorie, p.nom, p.id",
                               filter.params)) {
    const auto p = models::Prestation::fields().from_row(r);
    auto d = p.to_dict();
    // Set after `to_dict`, so these two values replace any keys of the same name it produced.
    d["icon"] = p.icon;
    d["montant_fr"] = utils::french_amount(p.montant);
    list.push_back(std::move(d));
  }
  return list;
}

// A practice that is not found or has a NULL specialty gives false. The comparison is exact, so
// case and spelling count.
bool orthoptic_practice(sql::Session& s, std::int64_t cabinet_id) {
  const auto cabinet = s.query_one("SELECT specialty_type FROM cabinets WHERE id = :c", {{"c", cabinet_id}});
  return cabinet && cabinet->opt<std::string>("specialty_type").value_or("") == "orthoptiste";
}

Json active_act_types(sql::Session& s, std::int64_t cabinet_id, const std::string& categorie) {
  std::string sql = "SELECT " + models::ActeType::fields().select_list() +
                    " FROM acte_types WHERE cabinet_id = :c AND is_active = :yes";
  sql::Params params{{"c", cabinet_id}, {"yes", true}};
  // These two categories can be stored with or without accents, so both spellings are matched:
  // "controle" selects rows holding "controle" or "contrôle". Only the unaccented form is
  // recognised as input; passing "contrôle" falls through both branches and lists all categories.
  if (categorie == "controle" || categorie == "reeducation") {
    sql += " AND categorie IN (:k1, :k2)";
    params.emplace_back("k1", categorie);
    params.emplace_back("k2", categorie == "controle" ? "contrôle" : "rééducation");
  } else if (categorie == "bilan" || categorie == "autres") {
    sql += " AND categorie = :k1";
    params.emplace_back("k1", categorie);
  }
  // Appended last because the optional category condition has to stay inside the WHERE clause.
  sql += " ORDER BY nom, id";
  Json actes = Json::array();
  for (const auto& r : s.query(sql, params)) {
    const auto a = models::ActeType::fields().from_row(r);
    // The stored integer is divided by 100.0 to keep the decimals: 2550 becomes 25.5.
    actes.push_back(Json{{"id", a.id}, {"nom", a.nom}, {"categorie", a.categorie},
                         {"tarif", static_cast<double>(a.tarif_ngap_ccam) / 100.0}});
  }
  return actes;
}

// Inactive holidays are listed too, with their flag, and a NULL flag is shown as active.
Json practice_holidays(sql::Session& s, std::int64_t cabinet_id) {
  Json list = Json::array();
  for (const auto& r : s.query("SELECT id, date, nom, is_active FROM jours_feries WHERE cabinet_id = :c "
                               "ORDER BY date DESC, id DESC",
                               {{"c", cabinet_id}}))
    list.push_back(Json{{"id", r.get<std::int64_t>("id")},
                        {"date", utils::french_date(r.get<sql::Timestamp>("date"))},
                        {"nom", r.get<std::string>("nom")},
                        {"is_active", r.opt<bool>("is_active").value_or(true)}});
  return list;
}

Json practice_absences(sql::Session& s, std::int64_t cabinet_id) {
  Json list = Json::array();
  // The inner join supplies the practitioner's name, so an absence whose practitioner has no
  // `users` row is left out. Hours are cut to five characters, "08:30:00" giving "08:30", and a
  // NULL hour becomes an empty string, which `substr(0, 5)` accepts.
  for (const auto& r : s.query("SELECT a.id, a.orthoptiste_id, a.date_debut, a.date_fin, a.is_all_day, a.heure_debut, "
                               "a.heure_fin, a.type_absence, a.motif, u.first_name, u.last_name FROM absences a "
                               "JOIN users u ON u.id = a.orthoptiste_id WHERE a.cabinet_id = :c "
                               "ORDER BY a.date_debut DESC, a.id DESC",
                               {{"c", cabinet_id}}))
    list.push_back(Json{{"id", r.get<std::int64_t>("id")},
                        {"orthoptiste_id", r.get<std::int64_t>("orthoptiste_id")},
                        {"orthoptiste", r.get<std::string>("first_name") + " " + r.get<std::string>("last_name")},
                        {"date_debut", utils::french_date(r.get<sql::Timestamp>("date_debut"))},
                        {"date_fin", utils::french_date(r.get<sql::Timestamp>("date_fin"))},
                        {"is_all_day", r.opt<bool>("is_all_day").value_or(true)},
                        {"heure_debut", r.opt<std::string>("heure_debut").value_or("").substr(0, 5)},
                        {"heure_fin", r.opt<std::string>("heure_fin").value_or("").substr(0, 5)},
                        {"type_absence", r.get<std::string>("type_absence")},
                        {"motif", r.get<std::string>("motif")}});
  return list;
}

std::optional<models::Absence> practice_absence(sql::Session& s, std::int64_t cabinet_id, std::int64_t id) {
  const auto row = s.query_one("SELECT " + models::Absence::fields().select_list() +
                                   " FROM absences WHERE id = :id AND cabinet_id = :c",
                               {{"id", id}, {"c", cabinet_id}});
  if (!row) return std::nullopt;
  return models::Absence::fields().from_row(*row);
}

std::vector<models::HoraireTravail> practice_working_hours(sql::Session& s, std::int64_t cabinet_id) {
  // Built once on the first call; this works because the text depends on no argument.
  static const std::string sql = "SELECT " + models::HoraireTravail::fields().select_list() +
                                 " FROM horaires_travail WHERE cabinet_id = :c ORDER BY orthoptiste_id, jour_semaine, id";
  std::vector<models::HoraireTravail> out;
  for (const auto& r : s.query(sql, {{"c", cabinet_id}})) out.push_back(models::HoraireTravail::fields().from_row(r));
  return out;
}

std::vector<models::DisponibiliteOrthoptiste> practice_availability(sql::Session& s, std::int64_t cabinet_id,
                                                                    std::optional<std::int64_t> orthoptiste_id) {
  static const std::string all = "SELECT " + models::DisponibiliteOrthoptiste::fields().select_list() +
                                 " FROM disponibilites_orthoptiste WHERE cabinet_id = :c "
                                 "ORDER BY orthoptiste_id, jour_semaine, id";
  static const std::string one = "SELECT " + models::DisponibiliteOrthoptiste::fields().select_list() +
                                 " FROM disponibilites_orthoptiste WHERE orthoptiste_id = :o AND cabinet_id = :c "
                                 "ORDER BY jour_semaine, id";
  sql::Params params{{"c", cabinet_id}};
  // `:o` exists only in the `one` statement, so it is bound only when that statement will run. Any
  // id that is present counts as a choice, 0 included; only an empty optional selects the whole
  // practice.
  if (orthoptiste_id) params.emplace_back("o", *orthoptiste_id);
  std::vector<models::DisponibiliteOrthoptiste> out;
  for (const auto& r : s.query(orthoptiste_id ? one : all, params))
    out.push_back(models::DisponibiliteOrthoptiste::fields().from_row(r));
  return out;
}

}  // namespace qn::planning
