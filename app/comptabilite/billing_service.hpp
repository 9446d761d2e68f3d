#pragma once
// The accounting pages' reads and writes: the dashboard's figures and lists for a period, the accounting
// settings' save, and the cache drop that every writer of billing sessions or settings calls.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/comptabilite/periods.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class RedisService;
struct Actor;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::comptabilite {

// Every cached figure a write of billing sessions moves. `cache` may be null.
using services::drop_billing_caches;

struct Dashboard {
  nlohmann::ordered_json stats_periode;      // Seance::get_stats_periode over the period
  nlohmann::ordered_json dernieres_seances;  // the five latest sessions, whatever the period
  nlohmann::ordered_json seances_en_retard;  // at most ten late sessions, whatever the period
  std::int64_t total_depenses = 0;           // cents, every practitioner's expenses of the period
  std::int64_t nb_depenses = 0;
  std::int64_t benefice = 0;  // cents: paid turnover less the expenses
};

// The practice's dashboard for the period as the viewer may see it (sessions under the sharing filter of
// kind "comptabilite"; expenses of everyone). `today` decides lateness. Four statements.
Dashboard build_dashboard(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                          const PeriodDays& period, sql::Timestamp today);

struct ParametresInput {
  bool ameli_actif = true;
  bool mutuelle_actif = true;
  std::int64_t pourcentage_ameli = 0;     // hundredths of a percent
  std::int64_t pourcentage_mutuelle = 0;  // hundredths of a percent
  int delai_alerte_orange = 15;
  int delai_alerte_rouge = 30;
  // The percentages as typed, for the audit text.
  std::string pourcentage_ameli_text, pourcentage_mutuelle_text;
};

// Writes the settings (committed), drops the practice's billing caches, writes the audit entry
// `update_parametres_comptabilite`. The rules are the form's.
void save_parametres(sql::Session& s, services::RedisService* cache, const ParametresInput& input,
                     const services::Actor& actor);

// "Modification paramètres comptabilité - AMELI:True(70%) MUTUELLE:True(30%) DELAI_ORANGE:15j DELAI_ROUGE:30j".
std::string parametres_audit_details(const ParametresInput& input);

}  // namespace qn::comptabilite
