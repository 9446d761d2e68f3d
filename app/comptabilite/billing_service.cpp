/*
 * Computes the figures and session lists of the accounting dashboard, and saves a practice's
 * accounting settings with their audit row. build_dashboard turns the viewer into one owner
 * condition and uses it for the period statistics and for both lists, then sums the practice's
 * expenses and subtracts them from the paid turnover. Amounts are handled in cents and become
 * euros only in JSON. save_parametres leaves its row uncommitted until the audit step and drops
 * the caches last, an order that must be kept.
 */
#include "app/comptabilite/billing_service.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include "app/models/comptabilite.hpp"
#include "app/base/actor.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"

namespace qn::comptabilite {

namespace {

using Json = nlohmann::ordered_json;

// For output only: 12345 becomes 123.45. Sums are done on the cents, before this conversion.
double dashboard_amount(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

// The columns a dashboard list shows, over `se` with its patient and act.
constexpr const char* kDashboardRowColumns =
    "SELECT se.id AS id, se.date_seance AS date_seance, se.montant_total AS montant_total, se.statut AS statut,"
    " se.date_envoi_fse AS date_envoi_fse, p.prenom AS prenom, p.nom AS nom, a.nom AS acte"
    " FROM seances se JOIN patients p ON p.id = se.patient_id LEFT JOIN acte_types a ON a.id = se.acte_type_id"
    " WHERE se.cabinet_id = :cabinet_id AND ";

// `sql` must start with kDashboardRowColumns, whose aliases are read here. The Seance is a
// throwaway that lends its formatting methods and has only its status and amount set, so calling a
// method that needs another member would read a default. A session without an act gives an empty
// text.
Json dashboard_rows(sql::Session& s, const std::string& sql, const sql::Params& params) {
  Json rows = Json::array();
  for (const auto& r : s.query(sql, params)) {
    models::Seance se;
    se.statut = r.get<std::string>("statut");
    se.montant_total = r["montant_total"].as_cents();
    rows.push_back(Json{{"id", r.get<std::int64_t>("id")},
                        {"date_seance", utils::iso_date(r["date_seance"].as_timestamp())},
                        {"patient", r.get<std::string>("prenom") + " " + r.get<std::string>("nom")},
                        {"acte", r["acte"].is_null() ? std::string() : r.get<std::string>("acte")},
                        {"montant_total", dashboard_amount(se.montant_total)},
                        {"montant_formatted", se.get_montant_formatted()},
                        {"statut", se.statut},
                        {"statut_color", se.get_statut_color("badge")}});
  }
  return rows;
}

}  // namespace

Dashboard build_dashboard(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                          const PeriodDays& period, sql::Timestamp today) {
  // The column carries the alias `se`, which kDashboardRowColumns gives to seances.
  const auto owners = services::data_sharing::owner_filter(s, cache, viewer, "se.orthoptiste_id", "comptabilite");
  Dashboard d;
  d.stats_periode = models::Seance::get_stats_periode(s, period.debut, period.fin, today,
                                                      models::SeanceFilter{owners.condition, owners.params},
                                                      viewer.cabinet_id);
  sql::Params params = owners.params;
  params.emplace_back("cabinet_id", viewer.cabinet_id);
  // The brackets keep an OR inside the owner condition from escaping the practice test: "cabinet
  // AND a OR b" would read as "(cabinet AND a) OR b".
  const std::string base = std::string(kDashboardRowColumns) + "(" + owners.condition + ")";
  d.dernieres_seances = dashboard_rows(s, base + " ORDER BY se.date_seance DESC, se.id DESC LIMIT 5", params);
  const auto late = models::Seance::late_condition(today);
  // Copied so that the lateness values are bound only to the query that names them.
  auto late_params = params;
  late_params.insert(late_params.end(), late.params.begin(), late.params.end());
  // Oldest first, so the limit keeps the ten sessions that have waited longest.
  d.seances_en_retard =
      dashboard_rows(s, base + " AND " + late.condition + " ORDER BY se.date_seance, se.id LIMIT 10", late_params);
  // Both ends of the period count. A null amount adds 0, and a period without expenses gives 0
  // rather than null.
  const auto spent = s.query_one(
      "SELECT COUNT(*) AS nb, COALESCE(SUM(COALESCE(montant_ttc, 0)), 0) AS total FROM depenses"
      " WHERE cabinet_id = :cabinet_id AND date_depense >= :debut AND date_depense <= :fin",
      {{"cabinet_id", viewer.cabinet_id}, {"debut", utils::iso_date(period.debut)}, {"fin", utils::iso_date(period.fin)}});
  if (spent) {
    d.nb_depenses = spent->get<std::int64_t>("nb");
    d.total_depenses = (*spent)["total"].as_cents();
  }
  // The turnover arrives in euros as a double, so it is rounded back to cents: 0.29 * 100 falls
  // just under 29 and truncation would lose a cent. The result is negative when expenses exceed
  // it.
  d.benefice = std::llround(d.stats_periode["ca_paye"].get<double>() * 100.0) - d.total_depenses;
  return d;
}

// Uses the percentages as typed, so 70 is logged as "70%" and not as its 7000 hundredths.
std::string parametres_audit_details(const ParametresInput& in) {
  auto flag = [](bool on) { return on ? "True" : "False"; };
  return std::string("Modification paramètres comptabilité - AMELI:") + flag(in.ameli_actif) + "(" +
         in.pourcentage_ameli_text + "%) MUTUELLE:" + flag(in.mutuelle_actif) + "(" + in.pourcentage_mutuelle_text +
         "%) DELAI_ORANGE:" + std::to_string(in.delai_alerte_orange) + "j DELAI_ROUGE:" +
         std::to_string(in.delai_alerte_rouge) + "j";
}

void save_parametres(sql::Session& s, services::RedisService* cache, const ParametresInput& in,
                     const services::Actor& actor) {
  // The row and its audit row are committed together: a save whose audit fails changes nothing.
  models::ParametresComptabilite::update_parametres(s, actor.cabinet_id, in.ameli_actif, in.mutuelle_actif,
                                                    in.pourcentage_ameli, in.pourcentage_mutuelle, actor.user_id,
                                                    in.delai_alerte_orange, in.delai_alerte_rouge, /*commit=*/false);
  services::audit::log_action(s, actor.user_id, "update_parametres_comptabilite",
                              {.details = parametres_audit_details(in), .cabinet_id = actor.cabinet_id}, actor.ctx);
  // Must come after the commit, or a reader could refill the cache from the old settings.
  drop_billing_caches(cache, actor.cabinet_id);
}

}  // namespace qn::comptabilite
