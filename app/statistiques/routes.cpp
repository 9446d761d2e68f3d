// The `statistiques` page group: the chart endpoint over the practice's billing sessions and expenses.
#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/module.hpp"
#include "app/statistiques/statistiques_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/dates.hpp"
#include "app/web/page.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"

namespace qn::statistiques {

namespace {

struct Deps {};
using StatsPage = web::Page<Deps>;

constexpr const char* kStatsRefusal = "Accès refusé. Permissions insuffisantes pour les statistiques.";

// "YYYY-MM-DD" of a day of the calendar, checked by hand.
std::optional<sql::Timestamp> stats_day(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < lengths[i]; ++k) {
      const char c = t[starts[i] + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  const std::chrono::year_month_day d{std::chrono::year{parts[0]}, std::chrono::month{static_cast<unsigned>(parts[1])},
                                      std::chrono::day{static_cast<unsigned>(parts[2])}};
  if (!d.ok()) return std::nullopt;
  return std::chrono::sys_days{d};
}

// A record identifier of the query string; anything else, or nothing, is no filter.
std::optional<std::int64_t> stats_id(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The day of the query parameter, `fallback` when it is missing; a malformed one is refused.
sql::Timestamp stats_query_day(const http::Request& req, const char* name, sql::Timestamp fallback) {
  const auto text = req.args().get(name);
  if (text.empty()) return fallback;
  const auto day = stats_day(text);
  if (!day) throw http::UserError("Format de date invalide", 400);
  return *day;
}

http::Response api_data(StatsPage& page) {
  const auto& args = page.req.args();
  const sql::Timestamp today = utils::local_today();
  const auto debut = stats_query_day(page.req, "date_debut", today - std::chrono::days{30});
  const auto fin = stats_query_day(page.req, "date_fin", today);
  StatsFilters filters;
  // An identifier that is not a number matches no session rather than every one.
  if (const auto t = args.get("orthoptiste_id"); !t.empty()) filters.orthoptiste_id = stats_id(t).value_or(-1);
  if (const auto t = args.get("acte_type_id"); !t.empty()) filters.acte_type_id = stats_id(t).value_or(-1);
  if (const auto t = args.get("statut"); !t.empty()) filters.statut = std::string(t);
  std::string kind(args.get("type_graphique"));
  if (kind.empty()) kind = "evolution";
  auto chart = chart_document(page.db(), kind, debut, fin, filters, page.cabinet_id());
  if (!chart) throw http::UserError("Type de graphique non supporté", 400);
  return http::Response::json(*chart);
}

// The permission row; a refusal queues the page group's message and answers 403 for the chart's script.
web::Checks stats_json_permission() {
  return {[](web::PageBase& page) {
    if (page.role_may("comptabilite", "read")) return;
    page.flash(kStatsRefusal, "error");
    throw http::UserError("Permissions insuffisantes", 403);
  }};
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages) {
  web::Group<Deps> group("statistiques", db, pages, Deps{}, web::Policy::redirect("main.dashboard"));
  const http::RouteOptions no_superadmin = access::Guards(db).no_superadmin();
  group.routes({
      {"/api/data", "api_data", http::GET, api_data, stats_json_permission(),
       {.failure = "Erreur lors du calcul des statistiques", .log = "Erreur API statistiques: "}, web::Policy::json(),
       false, no_superadmin},
  });
  return group.build();
}

}  // namespace qn::statistiques

namespace qn::modules {

Module statistiques() {
  return {.name = "statistiques", .group = page_group<&statistiques::make_group>(), .prefix = "/statistiques"};
}

}  // namespace qn::modules
