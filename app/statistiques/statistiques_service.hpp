#pragma once
// The statistics of a practice over a period: the summary record with its three distributions and the
// five chart documents (Chart.js configurations), computed from the billing sessions and the expenses.
// With a cache, the grouped rows of the billing sessions are kept per practice, period and filters
// (services::cached_billing_rows) until a write of billing sessions drops them; the expenses are read each time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class Connections;
class RedisService;
}

namespace qn::statistiques {

// Filters on the billing sessions; an absent one restricts nothing.
struct StatsFilters {
  std::optional<std::int64_t> orthoptiste_id;
  std::optional<std::int64_t> acte_type_id;
  std::optional<std::string> statut;
};

// The record: periode, resume, repartition_statuts, repartition_actes, repartition_orthoptistes. Every
// billing session of the practice dated from `debut` to `fin` (both included) under the filters; the
// expenses of the period whatever the filters. `today` decides lateness (30 days, fixed). Two statements,
// the first one skipped when the kept billing rows hold its answer; a session is taken from `c` for the
// expenses last (and for the billing rows only when they are not kept).
nlohmann::ordered_json get_statistiques_avancees(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                                                 const StatsFilters& filters, std::int64_t cabinet_id,
                                                 sql::Timestamp today, services::RedisService* cache = nullptr);

// The expenses of the practice dated from `debut` to `fin` (both included), whatever the filters: how many
// and their total in cents. One statement.
struct StatsExpenses {
  std::int64_t nb = 0;
  std::int64_t total = 0;
};
StatsExpenses read_expenses(sql::Session& s, sql::Timestamp debut, sql::Timestamp fin, std::int64_t cabinet_id);
// The same record with the expenses already read (by a page that read them with its other statements, on
// the connection it then gave back): the kept billing rows serve it without a connection.
nlohmann::ordered_json get_statistiques_avancees(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                                                 const StatsFilters& filters, std::int64_t cabinet_id,
                                                 sql::Timestamp today, services::RedisService* cache,
                                                 const StatsExpenses& expenses);

// The charts; each applies the filters its chart keeps and ignores the other one. Each takes a session from
// `c` only for what the kept billing rows do not hold: a chart served from them holds no connection.
// Line chart per day with sessions: every filter.
nlohmann::ordered_json get_evolution_temporelle(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                                                const StatsFilters& filters, std::int64_t cabinet_id, services::RedisService* cache = nullptr);
// Doughnut per act: practitioner and status.
nlohmann::ordered_json get_repartition_actes(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                                             const StatsFilters& filters, std::int64_t cabinet_id, services::RedisService* cache = nullptr);
// Pie per status: practitioner and act.
nlohmann::ordered_json get_repartition_statuts(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                                               const StatsFilters& filters, std::int64_t cabinet_id, services::RedisService* cache = nullptr);
// Bar per practitioner (roles Praticien and Orthoptiste only): act and status.
nlohmann::ordered_json get_repartition_orthoptistes(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                                                    const StatsFilters& filters, std::int64_t cabinet_id, services::RedisService* cache = nullptr);
// Bar per month with sessions or expenses: practitioner and act. Two statements.
nlohmann::ordered_json get_ca_mensuel(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                                      const StatsFilters& filters, std::int64_t cabinet_id, services::RedisService* cache = nullptr);

// The chart of that kind ("evolution", "repartition_actes", "repartition_statuts",
// "repartition_orthoptistes", "ca_mensuel"); nullopt for another kind.
std::optional<nlohmann::ordered_json> chart_document(services::Connections& c, std::string_view kind, sql::Timestamp debut,
                                                     sql::Timestamp fin, const StatsFilters& filters,
                                                     std::int64_t cabinet_id, services::RedisService* cache = nullptr);

// (value, label) of the filter lists, without their "all" entry: the practice's practitioners and anyone
// else who bills (`Seance::practitioners`), and its active act types (identifier, name).
using StatsChoices = std::vector<std::pair<std::string, std::string>>;
StatsChoices practitioner_choices(sql::Session& s, std::int64_t cabinet_id);
StatsChoices act_choices(sql::Session& s, std::int64_t cabinet_id);

}  // namespace qn::statistiques
