/*
 * Turns the billing sessions and expenses of one practice into JSON: a summary record and five
 * chart configurations. Each billing reader builds its condition and bound values with
 * stats_where, wraps them in a grouping statement, and gets the rows from kept_or_read, which
 * takes a database session only when the cache cannot answer. The grouped rows are then folded in
 * memory into parallel arrays or ordered shares. Money stays in integer cents through all the sums
 * and becomes euros only when it is written to JSON.
 */
#include "app/statistiques/statistiques_service.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "app/models/comptabilite.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/base/connections.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"

namespace qn::statistiques {

namespace {

using Json = nlohmann::ordered_json;

// Called on finished sums only, so that no rounding error builds up while adding: 12345 cents
// gives 123.45.
double stats_euros(std::int64_t cents) { return static_cast<double>(cents) / 100.0; }

// A ratio in percent, to two decimals; 0 over nothing.
double stats_percent(std::int64_t part, std::int64_t whole) {
  // Without this guard a period with no sessions would compute 0/0, and NaN has no form in JSON.
  if (whole == 0) return 0.0;
  // Scaling by 10000 before rounding keeps two decimals: 2 of 3 gives 6666.67, rounded to 6667,
  // then 66.67.
  return std::round(static_cast<double>(part) * 10000.0 / static_cast<double>(whole)) / 100.0;
}

// The period and filters as a condition over `se`, every value bound.
struct StatsWhere {
  // Both fields grow together: a placeholder added to the text needs its value in `params` under
  // the same name.
  std::string condition;
  sql::Params params;
};

// The practice and the two bounds are always present, both days included; each filter that is set
// adds one more AND. Only constant text is appended to the condition, so a filter's value never
// becomes part of the SQL. Callers may append further parameters to the result, provided their
// names differ from the ones used here.
StatsWhere stats_where(sql::Timestamp debut, sql::Timestamp fin, const StatsFilters& f, std::int64_t cabinet_id) {
  StatsWhere w{"se.cabinet_id = :cabinet_id AND se.date_seance >= :debut AND se.date_seance <= :fin",
               {{"cabinet_id", cabinet_id}, {"debut", utils::iso_date(debut)}, {"fin", utils::iso_date(fin)}}};
  // This tests whether the filter is present, not its value: an identifier of 0 would still
  // restrict the rows. The same holds for the two filters below, so an empty status matches only
  // sessions whose status is empty.
  if (f.orthoptiste_id) {
    w.condition += " AND se.orthoptiste_id = :orthoptiste_id";
    w.params.emplace_back("orthoptiste_id", *f.orthoptiste_id);
  }
  if (f.acte_type_id) {
    w.condition += " AND se.acte_type_id = :acte_type_id";
    w.params.emplace_back("acte_type_id", *f.acte_type_id);
  }
  if (f.statut) {
    w.condition += " AND se.statut = :statut";
    w.params.emplace_back("statut", *f.statut);
  }
  return w;
}

// SUM over no rows or over nulls alone yields NULL in SQL, which has to count as 0 in the totals.
std::int64_t stats_int(const sql::Row& r, std::string_view column) {
  return r.is_null(column) ? 0 : r.get<std::int64_t>(std::string(column));
}
// The same rule for money columns, read as whole cents so that the additions stay exact.
std::int64_t stats_cents(const sql::Row& r, std::string_view column) {
  return r.is_null(column) ? 0 : r[column].as_cents();
}

// A distribution being filled: entries keep the order of their first session.
struct StatsShare {
  // `first` is the smallest session identifier seen for the entry and serves only for ordering;
  // `montant` is in cents.
  std::int64_t first = 0, nb = 0, montant = 0;
};
using StatsShares = std::vector<std::pair<std::string, StatsShare>>;

// Adds one grouped row to the entry for `key`, creating it when needed. `index` gives the entry's
// position in `shares`; a position stays right when the vector grows and moves its elements, where
// a pointer would not. The two containers must be used as a pair and changed only here.
void stats_add(StatsShares& shares, std::map<std::string, std::size_t>& index, const std::string& key,
               std::int64_t first, std::int64_t nb, std::int64_t montant) {
  // shares.size() is the position a new entry is about to take, which holds because the push
  // follows at once. When the key is already known, emplace changes nothing and `it` leads to the
  // existing entry.
  auto [it, fresh] = index.emplace(key, shares.size());
  if (fresh) shares.push_back({key, StatsShare{first, 0, 0}});
  auto& e = shares[it->second].second;
  // One key comes back in several rows, for instance one status for two acts. If their smallest
  // sessions are 40 and 12, the entry must end with 12, whichever row came first.
  if (first < e.first) e.first = first;
  e.nb += nb;
  e.montant += montant;
}

Json stats_shares_json(StatsShares shares, std::int64_t total) {
  // The rows arrive in no set order, as the statement has no ORDER BY. Sorting here gives the JSON
  // a stable order, which ordered_json then keeps because it stores keys as they are inserted.
  std::stable_sort(shares.begin(), shares.end(),
                   [](const auto& a, const auto& b) { return a.second.first < b.second.first; });
  Json out = Json::object();
  for (const auto& [key, e] : shares)
    out[key] = Json{{"nb", e.nb}, {"montant", stats_euros(e.montant)}, {"pourcentage", stats_percent(e.nb, total)}};
  return out;
}

// The names "y" and "y1" must match the `yAxisID` of the datasets that use these scales: counts on
// the left, euros on the right. The right axis draws no grid lines, so that two grids of different
// steps do not overlap.
Json two_axis_scales() {
  return Json{{"y", {{"type", "linear"}, {"display", true}, {"position", "left"},
                     {"title", {{"display", true}, {"text", "Nombre de séances"}}}}},
              {"y1", {{"type", "linear"}, {"display", true}, {"position", "right"},
                      {"title", {{"display", true}, {"text", "Chiffre d'affaires (€)"}}},
                      {"grid", {{"drawOnChartArea", false}}}}}};
}

Json legend_below() { return Json{{"responsive", true}, {"plugins", {{"legend", {{"position", "bottom"}}}}}}; }

// The colour follows the status itself and not its rank, so a status keeps its colour when the
// counts change the order of the slices. The comparison is exact, accents and capitals included.
const char* status_colour(const std::string& statut) {
  if (statut == "Payé") return "rgba(16, 185, 129, 0.8)";
  if (statut == "En attente") return "rgba(245, 158, 11, 0.8)";
  if (statut == "Télétransmis") return "rgba(59, 130, 246, 0.8)";
  if (statut == "Rejeté") return "rgba(239, 68, 68, 0.8)";
  // Any other status is drawn in grey, and so is the empty label that stats_counts gives for a
  // null one.
  return "rgba(156, 163, 175, 0.8)";
}

// Given to slices by position, unlike the status colours: an act may change colour when its rank
// changes.
constexpr const char* kActColours[] = {"rgba(59, 130, 246, 0.8)", "rgba(16, 185, 129, 0.8)", "rgba(245, 158, 11, 0.8)",
                                       "rgba(239, 68, 68, 0.8)",  "rgba(139, 92, 246, 0.8)", "rgba(236, 72, 153, 0.8)",
                                       "rgba(34, 197, 94, 0.8)",  "rgba(251, 146, 60, 0.8)"};
// Indexed by the month's number minus one.
constexpr const char* kShortMonths[] = {"Jan", "Fév", "Mar", "Avr", "Mai", "Jun",
                                        "Jul", "Aoû", "Sep", "Oct", "Nov", "Déc"};

// The rows kept for a statement over the billing sessions, or read, with a session taken from `c` only then.
std::vector<sql::Row> kept_or_read(services::Connections& c, services::RedisService* cache, std::int64_t cabinet_id,
                                   const std::string& statement, const sql::Params& params) {
  // Three outcomes: the kept rows are returned without touching `c`; rows not kept are read
  // through the cache helper; with no cache, or no key for this statement, the query runs
  // directly. The key is made from the practice, the statement and its parameters, so whatever
  // changes the result must be in one of these three.
  if (cache)
    if (const auto key = services::billing_rows_key(cabinet_id, statement, params)) {
      // The text is fetched once and handed on, first to be turned into rows and, if that fails,
      // to the function that reads the database.
      const auto text = cache->get_cache_text(*key);
      if (auto rows = services::kept_billing_rows(statement, params, text)) return std::move(*rows);
      // c.session() is evaluated only once the kept text has proved unusable; calling it earlier
      // would hold a connection for answers served from the cache.
      return services::cached_billing_rows_read(c.session(), cache, cabinet_id, statement, params, text);
    }
  return c.session().query(statement, params);
}

// The ("label", count) chart of one session column, largest first. With `names` (a join of a table `n` that
// has `nom` on the groups `g`), the groups are counted by that column first and then summed by name.
std::vector<std::pair<std::string, std::int64_t>> stats_counts(services::Connections& c, services::RedisService* cache,
                                                               std::int64_t cabinet_id, const std::string& column,
                                                               const StatsWhere& w, const std::string& names = {}) {
  // `column` and `names` are pasted into the SQL as they stand, so callers must pass fixed text
  // and never a value from a request.
  std::string sql = "SELECT " + column + " AS cle, COUNT(*) AS nb FROM seances se WHERE " + w.condition +
                    " GROUP BY " + column;
  // Wraps the first statement as a subquery: if acts 3 and 8 share a name and have 5 and 2
  // sessions, the outer SUM gives one row of 7. With an inner join, groups whose key matches no
  // row of `n` drop out.
  if (!names.empty()) sql = "SELECT n.nom AS cle, SUM(g.nb) AS nb FROM (" + sql + ") g " + names + " GROUP BY n.nom";
  std::vector<std::pair<std::string, std::int64_t>> out;
  // The ORDER BY is appended last, so it applies to the outer statement when there is one. Groups
  // of equal count come in whatever order the database gives.
  for (const auto& r : kept_or_read(c, cache, cabinet_id, sql + " ORDER BY nb DESC", w.params))
    out.emplace_back(r.is_null("cle") ? std::string() : r.get<std::string>("cle"), stats_int(r, "nb"));
  return out;
}

// The record, its expenses read through `c` unless given.
Json statistiques_record(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                         const StatsFilters& filters, std::int64_t cabinet_id, sql::Timestamp today,
                         services::RedisService* cache, std::optional<StatsExpenses> expenses) {
  // Not const: the lateness condition used in the SELECT list brings its own parameters, and the
  // statement needs all of them in one list. Their names must not collide with those set by
  // stats_where.
  auto w = stats_where(debut, fin, filters, cabinet_id);
  const auto late = models::Seance::late_condition(today);
  w.params.insert(w.params.end(), late.params.begin(), late.params.end());
  // One row per (status, act, practitioner) met, the smallest session id giving the reading order. The
  // sessions are grouped by their keys first (from the index alone), and the few groups named after.
  const auto rows = kept_or_read(
      c, cache, cabinet_id,
      "SELECT g.statut AS statut, a.nom AS acte, u.first_name AS prenom, u.last_name AS nom, g.nb AS nb,"
      " g.montant AS montant, g.nb_retard AS nb_retard, g.premier AS premier FROM"
      " (SELECT se.statut AS statut, se.acte_type_id AS acte_type_id, se.orthoptiste_id AS orthoptiste_id,"
      " COUNT(*) AS nb, SUM(se.montant_total) AS montant, SUM(CASE WHEN " + late.condition +
      " THEN 1 ELSE 0 END) AS nb_retard, MIN(se.id) AS premier FROM seances se WHERE " + w.condition +
      " GROUP BY se.statut, se.acte_type_id, se.orthoptiste_id) g"
      " LEFT JOIN acte_types a ON a.id = g.acte_type_id LEFT JOIN users u ON u.id = g.orthoptiste_id",
      w.params);
  // All totals come from the same grouped rows as the three distributions, so `nb` is also the sum
  // of the counts in each distribution and the right whole for their percentages.
  std::int64_t nb = 0, nb_payes = 0, nb_retard = 0, total = 0, paye = 0;
  StatsShares statuts, actes, praticiens;
  std::map<std::string, std::size_t> statuts_at, actes_at, praticiens_at;
  // Each row is added once to every distribution. A session belongs to exactly one row, so none is
  // counted twice.
  for (const auto& r : rows) {
    const auto statut = r.get<std::string>("statut");
    const auto count = stats_int(r, "nb"), montant = stats_cents(r, "montant"), first = stats_int(r, "premier");
    nb += count;
    total += montant;
    nb_retard += stats_int(r, "nb_retard");
    // Sessions that are not paid are not summed here; the pending figures are obtained below by
    // subtraction.
    if (statut == models::Seance::kStatutPaye) {
      nb_payes += count;
      paye += montant;
    }
    stats_add(statuts, statuts_at, statut, first, count, montant);
    // The left join leaves the name null when the act is missing; such sessions gather under an
    // empty key instead of vanishing from the totals. Acts sharing a name share an entry.
    stats_add(actes, actes_at, r.is_null("acte") ? std::string() : r.get<std::string>("acte"), first, count, montant);
    // The full name is the key, so two practitioners with the same first and last names form one
    // entry. A session without a known user falls under a single space.
    const std::string name = (r.is_null("prenom") ? std::string() : r.get<std::string>("prenom")) + " " +
                             (r.is_null("nom") ? std::string() : r.get<std::string>("nom"));
    stats_add(praticiens, praticiens_at, name, first, count, montant);
  }
  // Runs only when the caller gave no expenses. From here on the optional always holds a value,
  // which the two reads below rely on.
  if (!expenses) expenses = read_expenses(c.session(), debut, fin, cabinet_id);
  const std::int64_t nb_depenses = expenses->nb;
  const std::int64_t depenses = expenses->total;

  // Both ends count, hence the added day: 1 to 31 January is a difference of 30 and gives 31, and
  // a period of one day gives 1.
  const auto days = std::chrono::floor<std::chrono::days>(utils::day_of(fin) - utils::day_of(debut)).count() + 1;
  // Pending means every status other than paid, a rejected session included. The average is
  // rounded to a whole cent before it becomes euros: 10000 cents over 3 sessions gives 3333, then
  // 33.33. The profit sets the paid amount, not the total billed, against the expenses and can be
  // negative.
  return Json{
      {"periode", {{"date_debut", utils::iso_date(debut)}, {"date_fin", utils::iso_date(fin)}, {"nb_jours", days}}},
      {"resume",
       {{"nb_seances", nb},
        {"ca_total", stats_euros(total)},
        {"ca_paye", stats_euros(paye)},
        {"ca_en_attente", stats_euros(total - paye)},
        {"nb_payes", nb_payes},
        {"nb_en_attente", nb - nb_payes},
        {"nb_en_retard", nb_retard},
        {"taux_paiement", stats_percent(nb_payes, nb)},
        {"ca_moyen_seance", nb == 0 ? 0.0 : std::round(static_cast<double>(total) / static_cast<double>(nb)) / 100.0},
        {"total_depenses", stats_euros(depenses)},
        {"nb_depenses", nb_depenses},
        {"benefice", stats_euros(paye - depenses)}}},
      {"repartition_statuts", stats_shares_json(std::move(statuts), nb)},
      {"repartition_actes", stats_shares_json(std::move(actes), nb)},
      {"repartition_orthoptistes", stats_shares_json(std::move(praticiens), nb)}};
}

}  // namespace

// An aggregate without GROUP BY returns one row even when nothing matches, with a count of 0 and a
// null sum, which stats_cents turns into 0.
StatsExpenses read_expenses(sql::Session& s, sql::Timestamp debut, sql::Timestamp fin, std::int64_t cabinet_id) {
  const auto spent = s.query_one(
      "SELECT COUNT(*) AS nb, SUM(montant_ttc) AS total FROM depenses"
      " WHERE cabinet_id = :cabinet_id AND date_depense >= :debut AND date_depense <= :fin",
      {{"cabinet_id", cabinet_id}, {"debut", utils::iso_date(debut)}, {"fin", utils::iso_date(fin)}});
  if (!spent) return {};
  return {stats_int(*spent, "nb"), stats_cents(*spent, "total")};
}

// Passing nullopt makes statistiques_record read the expenses itself, so this overload needs a
// session from `c` even when the billing rows were kept.
Json get_statistiques_avancees(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                               const StatsFilters& filters, std::int64_t cabinet_id, sql::Timestamp today,
                               services::RedisService* cache) {
  return statistiques_record(c, debut, fin, filters, cabinet_id, today, cache, std::nullopt);
}

Json get_statistiques_avancees(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                               const StatsFilters& filters, std::int64_t cabinet_id, sql::Timestamp today,
                               services::RedisService* cache, const StatsExpenses& expenses) {
  return statistiques_record(c, debut, fin, filters, cabinet_id, today, cache, expenses);
}

// A day without sessions yields no row and therefore no point: sessions on 1 and 4 March give two
// neighbouring labels, with nothing between them for the 2nd and 3rd.
Json get_evolution_temporelle(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin, const StatsFilters& filters,
                              std::int64_t cabinet_id, services::RedisService* cache) {
  const auto w = stats_where(debut, fin, filters, cabinet_id);
  Json labels = Json::array(), counts = Json::array(), sums = Json::array();
  // The ORDER BY matters, as the labels are appended in row order and nothing sorts them later.
  for (const auto& r : kept_or_read(
           c, cache, cabinet_id,
           "SELECT se.date_seance AS jour, COUNT(*) AS nb, SUM(se.montant_total) AS montant FROM seances se WHERE " +
               w.condition + " GROUP BY se.date_seance ORDER BY se.date_seance",
           w.params)) {
    // The three arrays are matched by position in the chart, so each row must add exactly one
    // element to each of them.
    labels.push_back(utils::iso_date(r["jour"].as_timestamp()));
    counts.push_back(stats_int(r, "nb"));
    sums.push_back(stats_euros(stats_cents(r, "montant")));
  }
  return Json{{"type", "line"},
              {"data",
               {{"labels", labels},
                {"datasets",
                 Json::array({Json{{"label", "Nombre de séances"},
                                   {"data", counts},
                                   {"borderColor", "rgb(59, 130, 246)"},
                                   {"backgroundColor", "rgba(59, 130, 246, 0.1)"},
                                   {"yAxisID", "y"}},
                              Json{{"label", "Chiffre d'affaires (€)"},
                                   {"data", sums},
                                   {"borderColor", "rgb(16, 185, 129)"},
                                   {"backgroundColor", "rgba(16, 185, 129, 0.1)"},
                                   {"yAxisID", "y1"}}})}}},
              {"options", {{"responsive", true}, {"scales", two_axis_scales()}}}};
}

Json get_repartition_actes(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin, const StatsFilters& filters,
                           std::int64_t cabinet_id, services::RedisService* cache) {
  StatsFilters f = filters;
  // The chart compares acts with one another; keeping this filter would leave a single slice. The
  // copy leaves the caller's filters untouched.
  f.acte_type_id.reset();
  Json labels = Json::array(), counts = Json::array(), colours = Json::array();
  // The loop's `c` hides the connections only within this statement. The whole palette is sent,
  // however many acts there are.
  for (const auto& c : kActColours) colours.push_back(c);
  // Acts are counted by identifier, then by name: two acts of one name make one slice.
  for (const auto& [label, nb] :
       stats_counts(c, cache, cabinet_id, "se.acte_type_id", stats_where(debut, fin, f, cabinet_id), "JOIN acte_types n ON n.id = g.cle")) {
    // The inner join on acte_types leaves out sessions without a known act, so the slices may add
    // up to less than the record's `nb_seances`, which counts those under an empty name.
    labels.push_back(label);
    counts.push_back(nb);
  }
  return Json{{"type", "doughnut"},
              {"data", {{"labels", labels},
                        {"datasets", Json::array({Json{{"label", "Nombre de séances"},
                                                       {"data", counts},
                                                       {"backgroundColor", colours}}})}}},
              {"options", legend_below()}};
}

Json get_repartition_statuts(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin, const StatsFilters& filters,
                             std::int64_t cabinet_id, services::RedisService* cache) {
  StatsFilters f = filters;
  // Dropped for the same reason as the act in the chart above: the slices are the statuses
  // themselves.
  f.statut.reset();
  Json labels = Json::array(), counts = Json::array(), colours = Json::array();
  // A status is its own label, so no join is given and the simple grouped statement is used.
  for (const auto& [label, nb] : stats_counts(c, cache, cabinet_id, "se.statut", stats_where(debut, fin, f, cabinet_id))) {
    labels.push_back(label);
    counts.push_back(nb);
    // The colours are built row by row, in step with the labels, because each depends on its
    // label.
    colours.push_back(status_colour(label));
  }
  return Json{{"type", "pie"},
              {"data", {{"labels", labels},
                        {"datasets", Json::array({Json{{"label", "Nombre de séances"},
                                                       {"data", counts},
                                                       {"backgroundColor", colours}}})}}},
              {"options", legend_below()}};
}

Json get_repartition_orthoptistes(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin,
                                  const StatsFilters& filters, std::int64_t cabinet_id, services::RedisService* cache) {
  StatsFilters f = filters;
  // The bars compare the practitioners, so a chosen one must not narrow the rows.
  f.orthoptiste_id.reset();
  auto w = stats_where(debut, fin, f, cabinet_id);
  // These two values are used only by the outer WHERE of the statement; the condition from
  // stats_where stays inside the subquery.
  w.params.emplace_back("role_praticien", models::roles::kPraticien);
  w.params.emplace_back("role_orthoptiste", models::roles::kOrthoptiste);
  Json labels = Json::array(), counts = Json::array(), sums = Json::array();
  // Counted by practitioner from the index alone, then the few groups named.
  for (const auto& r : kept_or_read(
           c, cache, cabinet_id,
           "SELECT u.first_name AS prenom, u.last_name AS nom, g.nb AS nb, g.montant AS montant FROM"
           " (SELECT se.orthoptiste_id AS uid, COUNT(*) AS nb, SUM(se.montant_total) AS montant FROM seances se"
           " WHERE " + w.condition + " GROUP BY se.orthoptiste_id) g"
           " JOIN users u ON u.id = g.uid JOIN roles ro ON ro.id = u.role_id"
           " WHERE ro.name IN (:role_praticien, :role_orthoptiste) ORDER BY g.nb DESC",
           w.params)) {
    // The rows are grouped by identifier, so two practitioners of the same name keep separate
    // bars, where the record merges them.
    labels.push_back(r.get<std::string>("prenom") + " " + r.get<std::string>("nom"));
    counts.push_back(stats_int(r, "nb"));
    sums.push_back(stats_euros(stats_cents(r, "montant")));
  }
  return Json{{"type", "bar"},
              {"data",
               {{"labels", labels},
                {"datasets", Json::array({Json{{"label", "Nombre de séances"},
                                               {"data", counts},
                                               {"backgroundColor", "rgba(59, 130, 246, 0.8)"},
                                               {"yAxisID", "y"}},
                                          Json{{"label", "Chiffre d'affaires (€)"},
                                               {"data", sums},
                                               {"backgroundColor", "rgba(16, 185, 129, 0.8)"},
                                               {"yAxisID", "y1"}}})}}},
              {"options", {{"responsive", true}, {"scales", two_axis_scales()}}}};
}

Json get_ca_mensuel(services::Connections& c, sql::Timestamp debut, sql::Timestamp fin, const StatsFilters& filters,
                    std::int64_t cabinet_id, services::RedisService* cache) {
  StatsFilters f = filters;
  // The chart itself separates the paid amount from the total; a status filter would make that
  // comparison meaningless.
  f.statut.reset();
  auto w = stats_where(debut, fin, f, cabinet_id);
  // Bound for the CASE in the SELECT list, under a name that stats_where does not use.
  w.params.emplace_back("paye", models::Seance::kStatutPaye);
  // Amounts in cents. The zeros matter: a month known only from its expenses still shows 0 for
  // both billing bars.
  struct Month {
    std::int64_t total = 0, paye = 0, depenses = 0;
  };
  // Grouped by day in the database (in the index's order, a few hundred rows a year), then by month here:
  // one spelling for both databases, and no date formatted per session.
  std::map<std::string, Month> months;  // "YYYY-MM" sorts as the calendar does
  // Serves both loops below, which is why both statements name their date column `jour`. The first
  // seven characters of 2024-03-15 give "2024-03".
  const auto month_of = [](const sql::Row& r) { return utils::iso_date(r["jour"].as_timestamp()).substr(0, 7); };
  // No ORDER BY is needed, since the map puts the months in order whatever order the days arrive
  // in.
  for (const auto& r : kept_or_read(
           c, cache, cabinet_id,
           "SELECT se.date_seance AS jour, SUM(se.montant_total) AS total,"
           " SUM(CASE WHEN se.statut = :paye THEN se.montant_total ELSE 0 END) AS paye"
           " FROM seances se WHERE " + w.condition + " GROUP BY se.date_seance",
           w.params)) {
    auto& m = months[month_of(r)];
    m.total += stats_cents(r, "total");
    m.paye += stats_cents(r, "paye");
  }
  // The expenses go straight to the database, so this chart takes a session each time. The
  // practitioner and act filters do not apply to them. Indexing the map creates a month that has
  // expenses but no session.
  for (const auto& r : c.session().query("SELECT date_depense AS jour, SUM(montant_ttc) AS total FROM depenses"
                               " WHERE cabinet_id = :cabinet_id AND date_depense >= :debut AND date_depense <= :fin"
                               " GROUP BY date_depense",
                               {{"cabinet_id", cabinet_id},
                                {"debut", utils::iso_date(debut)},
                                {"fin", utils::iso_date(fin)}}))
    months[month_of(r)].depenses += stats_cents(r, "total");
  Json labels = Json::array(), totals = Json::array(), payes = Json::array(), depenses = Json::array();
  for (const auto& [key, m] : months) {
    // Reads the two digits after the dash: for "2024-03" this is 0 * 10 + 3 = 3, and the label
    // becomes "Mar 2024". The length is checked before the characters are read.
    const int number = (key.size() == 7) ? (key[5] - '0') * 10 + (key[6] - '0') : 0;
    // The range check protects the array index; a number outside 1 to 12 gives an empty month
    // name.
    const std::string name = (number >= 1 && number <= 12) ? kShortMonths[number - 1] : "";
    labels.push_back(name + " " + key.substr(0, 4));
    totals.push_back(stats_euros(m.total));
    payes.push_back(stats_euros(m.paye));
    depenses.push_back(stats_euros(m.depenses));
  }
  // All three datasets are in euros and share one axis, so the two-axis scales are not used here.
  return Json{{"type", "bar"},
              {"data",
               {{"labels", labels},
                {"datasets",
                 Json::array({Json{{"label", "CA Total (€)"}, {"data", totals}, {"backgroundColor", "rgba(59, 130, 246, 0.8)"}},
                              Json{{"label", "CA Payé (€)"}, {"data", payes}, {"backgroundColor", "rgba(16, 185, 129, 0.8)"}},
                              Json{{"label", "Dépenses (€)"},
                                   {"data", depenses},
                                   {"backgroundColor", "rgba(239, 68, 68, 0.8)"}}})}}},
              {"options", {{"responsive", true}, {"scales", {{"y", {{"title", {{"display", true}, {"text", "Montant (€)"}}}}}}}}}};
}

// Names are compared exactly, and an unknown one returns before any cache or database access.
std::optional<Json> chart_document(services::Connections& c, std::string_view kind, sql::Timestamp debut, sql::Timestamp fin,
                                   const StatsFilters& filters, std::int64_t cabinet_id, services::RedisService* cache) {
  if (kind == "evolution") return get_evolution_temporelle(c, debut, fin, filters, cabinet_id, cache);
  if (kind == "repartition_actes") return get_repartition_actes(c, debut, fin, filters, cabinet_id, cache);
  if (kind == "repartition_statuts") return get_repartition_statuts(c, debut, fin, filters, cabinet_id, cache);
  if (kind == "repartition_orthoptistes") return get_repartition_orthoptistes(c, debut, fin, filters, cabinet_id, cache);
  if (kind == "ca_mensuel") return get_ca_mensuel(c, debut, fin, filters, cabinet_id, cache);
  return std::nullopt;
}

// Identifiers become text because the lists carry pairs of strings.
StatsChoices practitioner_choices(sql::Session& s, std::int64_t cabinet_id) {
  StatsChoices out;
  for (auto& [id, name] : models::Seance::practitioners(s, cabinet_id)) out.emplace_back(std::to_string(id), std::move(name));
  return out;
}

// Only active acts are offered as filters, but the statistics do not test `is_active`, so sessions
// of a retired act still count there. Sorting by `id` after `nom` fixes the order of acts with the
// same name.
StatsChoices act_choices(sql::Session& s, std::int64_t cabinet_id) {
  StatsChoices out;
  for (const auto& r : s.query("SELECT id, nom FROM acte_types WHERE cabinet_id = :cabinet_id AND is_active = :yes"
                               " ORDER BY nom, id",
                               {{"cabinet_id", cabinet_id}, {"yes", true}}))
    out.emplace_back(std::to_string(r.get<std::int64_t>("id")), r.get<std::string>("nom"));
  return out;
}

}  // namespace qn::statistiques
