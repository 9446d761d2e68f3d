// The statistics of a practice: the record's figures and distributions, the five chart documents with
// the filters each applies or ignores, the chart endpoint's refusals, the dashboard page with its filter
// form, and the exports through the route (names, stored files, audit rows, failures).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/base/connections.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/statistiques/statistiques_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

namespace login = test::login;

// Gives the very start of the day with no time part, so session dates and period bounds compare on
// whole days.
sql::Timestamp stats_test_day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / m / std::chrono::day{d}};
}

// Seeds one practice whose figures the tests check by hand. Amounts are stored in cents: five
// sessions add up to 3900 + 2050 + 1000 + 500 + 700 = 8150, shown as 81.5. Of three expenses, two
// fall between January and April 2025 (1200 + 4525 = 5725). Changing a seeded row changes expected
// values in nearly all the tests below.
class Statistics : public test::AppTest {
 protected:
  void SetUp() override {
    // The random suffix keeps runs on one machine from sharing an export folder. The member is set
    // before start() because the configure callback reads it.
    export_dir = std::filesystem::temp_directory_path() / ("stats_exports_" + std::to_string(std::random_device{}()));
    start({.configure = [this](config::Config& c) { c.export_folder = export_dir; }});
    auto s = app->db->session();
    // The names are fixed because the distributions, the charts and the filter form label
    // practitioners by first and last name.
    s.execute("UPDATE users SET first_name = 'Anne', last_name = 'Durand' WHERE id = :id", {{"id", principal.praticien}});
    s.execute("UPDATE users SET first_name = 'Paul', last_name = 'Admin' WHERE id = :id", {{"id", principal.admin}});
    bilan = act(s, "Bilan");
    reeducation = act(s, "Rééducation");
    patient = test::make_patient(s, principal.id, principal.admin, "MARTIN", "Léa");
    // billing() and expense() open sessions of their own, so the acts and the patient must be
    // committed before those rows can refer to them.
    s.commit();
    // The practitioner holds four of the five sessions, 3900 + 2050 + 500 + 700 = 7150, and the
    // administrator the remaining 1000. The two paid ones, 3900 and 700, are both the
    // practitioner's.
    billing(principal.praticien, bilan, stats_test_day(2025, 1, 10), 3900, "Payé");
    billing(principal.praticien, reeducation, stats_test_day(2025, 1, 10), 2050, "Rejeté");
    billing(principal.admin, bilan, stats_test_day(2025, 2, 14), 1000, "En attente");
    billing(principal.praticien, bilan, stats_test_day(2025, 3, 1), 500, "Télétransmis");
    billing(principal.praticien, bilan, stats_test_day(2025, 2, 20), 700, "Payé");
    expense(stats_test_day(2025, 1, 20), 1200);
    expense(stats_test_day(2025, 4, 5), 4525);   // a month with no session
    expense(stats_test_day(2024, 12, 31), 9900);  // before the period
  }
  // Returns the new act's id without committing; the caller commits. The tariff is the same for
  // both acts and does not set what a session costs, since billing() is given its own total.
  std::int64_t act(sql::Session& s, const std::string& nom) {
    models::ActeType a;
    a.cabinet_id = principal.id;
    a.nom = nom;
    a.categorie = "bilan";
    a.tarif_ngap_ccam = 3900;
    a.created_by = principal.admin;
    return models::ActeType::create(s, a).id;
  }
  // Writes the row through the model and commits it at once, without calling drop_billing_caches.
  // The cache test relies on this to add a session that the kept figures do not know about.
  void billing(std::int64_t practitioner, std::int64_t acte, sql::Timestamp date, std::int64_t total,
               const std::string& statut) {
    auto s = app->db->session();
    models::Seance se;
    se.cabinet_id = principal.id;
    se.patient_id = patient;
    se.acte_type_id = acte;
    se.orthoptiste_id = practitioner;
    se.date_seance = date;
    se.montant_total = total;
    se.statut = statut;
    models::Seance::create(s, se);
    s.commit();
  }
  void expense(sql::Timestamp date, std::int64_t ttc) {
    auto s = app->db->session();
    models::DepenseCategorie c;
    c.cabinet_id = principal.id;
    // The counter gives each expense a category name of its own, so several expenses can be added
    // without repeating a name within the practice.
    c.nom = "Catégorie " + std::to_string(++expenses);
    models::Depense d;
    d.cabinet_id = principal.id;
    d.categorie_id = models::DepenseCategorie::create(s, c).id;
    d.fournisseur = "Fournisseur";
    d.montant_ht = ttc;
    d.apply_montants();
    // Set after apply_montants so that the stored total is exactly the ttc argument, whatever that
    // call left in the field.
    d.montant_ttc = ttc;
    d.date_depense = date;
    d.created_by = principal.praticien;
    s.insert("depenses", models::Depense::fields().insert_params(d));
    s.commit();
  }
  // Asks for a chart as the administrator over a fixed period, 1 January to 30 April 2025; the
  // query adds the kind and the filters. EXPECT is used because ASSERT cannot return from a
  // function that yields a value, so a failed request is reported and its body is still parsed.
  nlohmann::json chart(const std::string& query) {
    auto res = as(login::admin).get("/statistiques/api/data?date_debut=2025-01-01&date_fin=2025-04-30&" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }
  void TearDown() override {
    AppTest::TearDown();
    // remove_all accepts a path that does not exist, so tests that export nothing need no special
    // case.
    std::filesystem::remove_all(export_dir);
  }
  // The page's text with the apostrophes the templates escape put back.
  std::string page_text(const std::string& who, const std::string& url) {
    std::string body = as(who).get(url).body;
    // Each replacement puts in a lone apostrophe, which cannot match an entity, so the search can
    // resume at the same position and still ends.
    for (const std::string entity : {"&#39;", "&#x27;"})
      for (auto at = body.find(entity); at != std::string::npos; at = body.find(entity, at)) body.replace(at, entity.size(), "'");
    return body;
  }
  // Lists the files in this practice's own subfolder. A missing folder gives an empty list, so a
  // test can check that nothing was written without the folder having been created.
  std::vector<std::filesystem::path> stored() const {
    std::vector<std::filesystem::path> out;
    const auto area = export_dir / ("cabinet_" + std::to_string(principal.id));
    if (std::filesystem::is_directory(area))
      for (const auto& e : std::filesystem::directory_iterator(area)) out.push_back(e.path());
    return out;
  }
  void drop_secretary_right() {
    auto s = app->db->session();
    // The right belongs to the role, so it is removed from the secretary's whole role and not from
    // the one user. The commit below makes the change visible to the requests that follow.
    s.execute("DELETE FROM permissions WHERE resource = 'comptabilite' AND action = 'read'"
              " AND role_id = (SELECT role_id FROM users WHERE id = :id)",
              {{"id", principal.secretaire}});
    s.commit();
  }
  std::filesystem::path export_dir;
  std::int64_t bilan = 0, reeducation = 0, patient = 0;
  int expenses = 0;
};

TEST_F(Statistics, RecordCountsEverySessionAndThePeriodsExpenses) {
  services::PooledConnections s(*app->db);
  // The session of 1 March is exactly 30 days old on 31 March: not late; the rejected one counts as waiting.
  const auto record = statistiques::get_statistiques_avancees(s, stats_test_day(2025, 1, 1), stats_test_day(2025, 4, 30),
                                                              {}, principal.id, stats_test_day(2025, 3, 31));
  // The period counts both ends: 31 + 28 + 31 + 30 = 120 days. Whatever is not "Payé" counts as
  // waiting: 20.5 + 10 + 5 = 35.5. Late are the waiting sessions of 10 January and 14 February.
  // The profit takes paid revenue, not the total: 46.0 - 57.25 = -11.25. The payment rate is 2 of
  // 5, or 40.0, and the average is 81.5 / 5 = 16.3.
  EXPECT_EQ(record, nlohmann::ordered_json::parse(R"j({
    "periode": {"date_debut": "2025-01-01", "date_fin": "2025-04-30", "nb_jours": 120},
    "resume": {"nb_seances": 5, "ca_total": 81.5, "ca_paye": 46.0, "ca_en_attente": 35.5, "nb_payes": 2,
               "nb_en_attente": 3, "nb_en_retard": 2, "taux_paiement": 40.0, "ca_moyen_seance": 16.3,
               "total_depenses": 57.25, "nb_depenses": 2, "benefice": -11.25},
    "repartition_statuts": {"Payé": {"nb": 2, "montant": 46.0, "pourcentage": 40.0},
                            "Rejeté": {"nb": 1, "montant": 20.5, "pourcentage": 20.0},
                            "En attente": {"nb": 1, "montant": 10.0, "pourcentage": 20.0},
                            "Télétransmis": {"nb": 1, "montant": 5.0, "pourcentage": 20.0}},
    "repartition_actes": {"Bilan": {"nb": 4, "montant": 61.0, "pourcentage": 80.0},
                          "Rééducation": {"nb": 1, "montant": 20.5, "pourcentage": 20.0}},
    "repartition_orthoptistes": {"Anne Durand": {"nb": 4, "montant": 71.5, "pourcentage": 80.0},
                                 "Paul Admin": {"nb": 1, "montant": 10.0, "pourcentage": 20.0}}})j"))
      << record.dump(2);

  // Filters narrow the sessions, never the expenses; an empty selection still shows them.
  const auto none = statistiques::get_statistiques_avancees(
      s, stats_test_day(2025, 1, 1), stats_test_day(2025, 4, 30),
      {.orthoptiste_id = principal.admin, .acte_type_id = std::nullopt, .statut = "Payé"}, principal.id,
      stats_test_day(2025, 3, 31));
  // The administrator's single session is "En attente", so asking for his paid ones selects
  // nothing. The rate and the average must then be 0.0 rather than a division by zero, and the
  // profit is 0 - 57.25.
  EXPECT_EQ(none["resume"], nlohmann::ordered_json::parse(R"j({"nb_seances": 0, "ca_total": 0.0, "ca_paye": 0.0,
    "ca_en_attente": 0.0, "nb_payes": 0, "nb_en_attente": 0, "nb_en_retard": 0, "taux_paiement": 0.0,
    "ca_moyen_seance": 0.0, "total_depenses": 57.25, "nb_depenses": 2, "benefice": -57.25})j"));
  EXPECT_TRUE(none["repartition_statuts"].empty());
  EXPECT_TRUE(none["repartition_actes"].empty());

  // Another practice sees none of it.
  const auto other = statistiques::get_statistiques_avancees(s, stats_test_day(2025, 1, 1), stats_test_day(2025, 4, 30),
                                                             {}, voisin.id, stats_test_day(2025, 3, 31));
  EXPECT_EQ(other["resume"]["nb_seances"], 0);
  EXPECT_EQ(other["resume"]["nb_depenses"], 0);
}

// Connections that refuse every session: what is computed with them needed none.
class NoConnections final : public services::Connections {
 public:
  // The exception type matters: the test below expects std::logic_error as the sign that a
  // connection was asked for.
  sql::Session& session() override { throw std::logic_error("a connection was taken"); }
  void release() override {}
};

TEST_F(Statistics, RecordWithItsExpensesGivenNeedsNoConnectionOnceTheRowsAreKept) {
  const auto debut = stats_test_day(2025, 1, 1), fin = stats_test_day(2025, 4, 30), today = stats_test_day(2025, 3, 31);
  services::PooledConnections pooled(*app->db);
  // This call is given the Redis client, and it leaves behind the grouped rows that the calls
  // without connections depend on. It has to come first, with the same period, filters and
  // practice.
  const auto read = statistiques::get_statistiques_avancees(pooled, debut, fin, {}, principal.id, today, app->redis.get());
  const auto expenses = statistiques::read_expenses(pooled.session(), debut, fin, principal.id);
  EXPECT_EQ(expenses.nb, 2);
  // 1200 + 4525 in cents; the 9900 of 31 December 2024 falls the day before the period.
  EXPECT_EQ(expenses.total, 5725);

  NoConnections none;
  // The rows come from the cache and the expenses from the argument, so the record must equal the
  // one read from the database although session() would throw.
  EXPECT_EQ(statistiques::get_statistiques_avancees(none, debut, fin, {}, principal.id, today, app->redis.get(), expenses),
            read);
  // The figures are those given, not read again.
  const auto given = statistiques::get_statistiques_avancees(none, debut, fin, {}, principal.id, today,
                                                             app->redis.get(), {.nb = 3, .total = 1000});
  EXPECT_EQ(given["resume"]["nb_depenses"], 3);
  EXPECT_EQ(given["resume"]["total_depenses"], 10.0);
  // Paid revenue is still 46.00 from the kept rows, and the 1000 cents handed in are taken off:
  // 46.00 - 10.00 = 36.0.
  EXPECT_EQ(given["resume"]["benefice"], 36.0);
  // Rows not kept yet (another period) are read: a connection is asked for.
  EXPECT_THROW(statistiques::get_statistiques_avancees(none, debut, stats_test_day(2025, 5, 1), {}, principal.id, today,
                                                       app->redis.get(), expenses),
               std::logic_error);
}

TEST_F(Statistics, ChartsApplyTheirFiltersAndIgnoreTheirOwnAxis) {
  const auto p = std::to_string(principal.praticien), a = std::to_string(principal.admin);
  // The count and the revenue have very different scales, so they use separate axes, left and
  // right. The evolution and practitioner charts share this block.
  const auto two_axes = R"j({"y": {"type": "linear", "display": true, "position": "left",
                                  "title": {"display": true, "text": "Nombre de séances"}},
                            "y1": {"type": "linear", "display": true, "position": "right",
                                   "title": {"display": true, "text": "Chiffre d'affaires (€)"},
                                   "grid": {"drawOnChartArea": false}}})j";
  // Of the two sessions on 10 January the rejected one is filtered out, so that day counts 1 and
  // 39.0 rather than 2 and 59.5. Days without a matching session get no label. %C3%A9 is the
  // percent-encoded UTF-8 form of "é".
  EXPECT_EQ(chart("type_graphique=evolution&statut=Pay%C3%A9"), nlohmann::json::parse(std::string(R"j({"type": "line",
    "data": {"labels": ["2025-01-10", "2025-02-20"], "datasets": [
      {"label": "Nombre de séances", "data": [1, 1], "borderColor": "rgb(59, 130, 246)",
       "backgroundColor": "rgba(59, 130, 246, 0.1)", "yAxisID": "y"},
      {"label": "Chiffre d'affaires (€)", "data": [39.0, 7.0], "borderColor": "rgb(16, 185, 129)",
       "backgroundColor": "rgba(16, 185, 129, 0.1)", "yAxisID": "y1"}]},
    "options": {"responsive": true, "scales": )j") + two_axes + "}}"));

  const auto legend = R"j({"responsive": true, "plugins": {"legend": {"position": "bottom"}}})j";
  // The practitioner filter applies but the act filter is ignored, because acts are the axis:
  // asking for "Rééducation" still shows three "Bilan" sessions beside the one "Rééducation". The
  // palette has a fixed eight colours whatever the number of labels.
  EXPECT_EQ(chart("type_graphique=repartition_actes&orthoptiste_id=" + p + "&acte_type_id=" + std::to_string(reeducation)),
            nlohmann::json::parse(std::string(R"j({"type": "doughnut",
    "data": {"labels": ["Bilan", "Rééducation"], "datasets": [{"label": "Nombre de séances", "data": [3, 1],
      "backgroundColor": ["rgba(59, 130, 246, 0.8)", "rgba(16, 185, 129, 0.8)", "rgba(245, 158, 11, 0.8)",
        "rgba(239, 68, 68, 0.8)", "rgba(139, 92, 246, 0.8)", "rgba(236, 72, 153, 0.8)", "rgba(34, 197, 94, 0.8)",
        "rgba(251, 146, 60, 0.8)"]}]},
    "options": )j") + legend + "}"));

  // The status filter is ignored here, while practitioner and act both apply. The practitioner's
  // "Bilan" sessions are two paid and one "Télétransmis"; the rejected session is missing because
  // of its act, not its status. Unlike the acts chart, the colours match the labels one for one.
  EXPECT_EQ(chart("type_graphique=repartition_statuts&statut=Rejet%C3%A9&orthoptiste_id=" + p +
                  "&acte_type_id=" + std::to_string(bilan)),
            nlohmann::json::parse(std::string(R"j({"type": "pie",
    "data": {"labels": ["Payé", "Télétransmis"], "datasets": [{"label": "Nombre de séances", "data": [2, 1],
      "backgroundColor": ["rgba(16, 185, 129, 0.8)", "rgba(59, 130, 246, 0.8)"]}]},
    "options": )j") + legend + "}"));

  // The administrator's session is left out by role; the practitioner filter does not apply.
  EXPECT_EQ(chart("type_graphique=repartition_orthoptistes&orthoptiste_id=" + a),
            nlohmann::json::parse(std::string(R"j({"type": "bar",
    "data": {"labels": ["Anne Durand"], "datasets": [
      {"label": "Nombre de séances", "data": [4], "backgroundColor": "rgba(59, 130, 246, 0.8)", "yAxisID": "y"},
      {"label": "Chiffre d'affaires (€)", "data": [71.5], "backgroundColor": "rgba(16, 185, 129, 0.8)",
       "yAxisID": "y1"}]},
    "options": {"responsive": true, "scales": )j") + two_axes + "}}"));

  // April holds expenses only; the status filter does not apply, the practitioner's does.
  EXPECT_EQ(chart("type_graphique=ca_mensuel&statut=Rejet%C3%A9&orthoptiste_id=" + p), nlohmann::json::parse(R"j({
    "type": "bar",
    "data": {"labels": ["Jan 2025", "Fév 2025", "Mar 2025", "Avr 2025"], "datasets": [
      {"label": "CA Total (€)", "data": [59.5, 7.0, 5.0, 0.0], "backgroundColor": "rgba(59, 130, 246, 0.8)"},
      {"label": "CA Payé (€)", "data": [39.0, 7.0, 0.0, 0.0], "backgroundColor": "rgba(16, 185, 129, 0.8)"},
      {"label": "Dépenses (€)", "data": [12.0, 0.0, 0.0, 45.25], "backgroundColor": "rgba(239, 68, 68, 0.8)"}]},
    "options": {"responsive": true, "scales": {"y": {"title": {"display": true, "text": "Montant (€)"}}}}})j"));
}

// The grouped figures are kept per practice, period and filters: a session written behind the writers'
// back does not show until a billing write drops them; the expenses are read each time.
TEST_F(Statistics, FiguresComeFromTheCacheUntilABillingWriteDropsThem) {
  const std::string query = "type_graphique=repartition_statuts";
  // This first request fills the cache entry that the later comparisons depend on.
  const auto first = chart(query);
  ASSERT_EQ(first["data"]["labels"][0], "Payé");
  ASSERT_EQ(first["data"]["datasets"][0]["data"][0], 2);
  // A third paid session now exists in the database, but billing() drops no cache, so the same
  // query must still answer 2.
  billing(principal.praticien, bilan, stats_test_day(2025, 3, 2), 800, "Payé");
  EXPECT_EQ(chart(query), first) << "served from the cache";
  // This filter has not been asked for yet, so its figures are read from the database and include
  // the new row: two seeded paid sessions and the one just added.
  EXPECT_EQ(chart("type_graphique=repartition_statuts&orthoptiste_id=" + std::to_string(principal.praticien))
                ["data"]["datasets"][0]["data"][0],
            3)
      << "other filters are other entries";
  const auto months = chart("type_graphique=ca_mensuel");
  // Raises April's expenses from 45.25 to 46.25. The chart must change although no cache was
  // dropped in between.
  expense(stats_test_day(2025, 4, 6), 100);
  EXPECT_NE(chart("type_graphique=ca_mensuel"), months) << "expenses are read each time";
  services::drop_billing_caches(app->redis.get(), voisin.id);
  EXPECT_EQ(chart(query), first) << "another practice's write";
  // Dropping this practice's entries forces a new read, and the count finally goes from 2 to 3.
  // The neighbour's drop just before shows that entries are cleared by practice.
  services::drop_billing_caches(app->redis.get(), principal.id);
  EXPECT_EQ(chart(query)["data"]["datasets"][0]["data"][0], 3);
}

TEST_F(Statistics, ChartEndpointRefusals) {
  drop_secretary_right();  // the secretary's role loses the accounting read right
  struct Case {
    std::string login, query;
    int status;
    std::string error;
  };
  // The date cases cover a day that does not exist, a day-first format and the year 0. %FF decodes
  // to a single byte that is not valid UTF-8; it must be answered with an ordinary chart, not an
  // error.
  const Case cases[] = {
      {login::admin, "date_debut=2025-02-30", 400, "Format de date invalide"},
      {login::admin, "date_fin=31/01/2025", 400, "Format de date invalide"},
      {login::admin, "date_debut=0000-01-01", 400, "Format de date invalide"},
      {login::admin, "statut=%FF", 200, ""},  // a status that is not text matches no session
      {login::admin, "type_graphique=camembert", 400, "Type de graphique non supporté"},
      {login::secretaire, "", 403, "Permissions insuffisantes"},
  };
  for (const auto& c : cases) {
    auto res = as(c.login).get("/statistiques/api/data?" + c.query);
    EXPECT_EQ(res.status, c.status) << c.login << " " << c.query << ": " << res.body;
    // A chart document has no "error" member, so value() falls back to "" and the same check
    // serves the accepted case.
    EXPECT_EQ(res.json().value("error", ""), c.error) << c.query;
  }
  // The exact refusal is left open here; the check is that the super-administrator does not get
  // the data.
  EXPECT_NE(as(login::superadmin).get("/statistiques/api/data").status, 200);
  // Missing dates fall back to the last 30 days.
  auto fallback = as(login::praticien).get("/statistiques/api/data");
  EXPECT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(fallback.json()["type"], "line");
}

// A filter identifier that is not a whole number matches no session: it never widens to every one.
TEST_F(Statistics, AFilterIdThatIsNotANumberMatchesNoSession) {
  // Shows that the unfiltered chart has labels, so that the empty ones below can be put down to
  // the filter and not to missing data.
  ASSERT_FALSE(chart("type_graphique=repartition_statuts")["data"]["labels"].empty());
  // "12abc" and "1.5" would pass a parser that stops at the first character it cannot read, %20 is
  // a lone space, and the twenty nines are too large for a 64-bit integer.
  for (const std::string param : {"orthoptiste_id", "acte_type_id"})
    for (const std::string value : {"abc", "12abc", "1.5", "-", "%20", "99999999999999999999"}) {
      const auto c = chart("type_graphique=repartition_statuts&" + param + "=" + value);
      EXPECT_TRUE(c["data"]["labels"].empty()) << param << "=" << value << ": " << c.dump();
    }
}

TEST_F(Statistics, DashboardShowsTheFilteredPeriodAndKeepsWhatWasTyped) {
  // A plain GET shows the last 30 days and no filter, whatever the query string says.
  const auto today = utils::local_today();
  for (const std::string url : {"/statistiques/", "/statistiques/dashboard?date_debut=2025-01-01&statut=Pay%C3%A9"}) {
    const std::string page = page_text(login::secretaire, url);
    EXPECT_NE(page.find("value=\"" + utils::iso_date(today - std::chrono::days{30}) + "\""), std::string::npos) << url;
    // The seeded sessions date from early 2025, outside the last 30 days. Had the second address's
    // query string been applied, the two paid sessions would show instead of 0.
    EXPECT_NE(page.find("id=\"nb-seances\">0<"), std::string::npos) << url;
    EXPECT_NE(page.find("data-type=\"evolution\""), std::string::npos) << url;
    EXPECT_NE(page.find("vendor/chartjs/chart.umd.js"), std::string::npos) << url;
  }
  EXPECT_EQ(page_text(login::secretaire, "/comptabilite/").find("chart.umd.js"), std::string::npos)
      << "Chart.js is loaded by the statistics page only";
  EXPECT_NE(page_text(login::secretaire, "/comptabilite/").find("href=\"/statistiques/\""), std::string::npos);

  // A valid post: the practitioner and status filters narrow the sessions; the chart takes the same filters.
  const auto p = std::to_string(principal.praticien);
  // The empty acte_type_id stands for "no filter" and must not be treated like the unreadable
  // identifiers of the test above, which match nothing.
  http::MultiDict post{{"date_debut", "2025-01-01"}, {"date_fin", "2025-04-30"}, {"orthoptiste_id", p},
                       {"acte_type_id", ""}, {"statut", "Payé"}, {"type_graphique", "ca_mensuel"}};
  auto res = as(login::secretaire).post("/statistiques/dashboard", post);
  ASSERT_EQ(res.status, 200) << res.location();
  // The practitioner's paid sessions are those of 10 January and 20 February.
  EXPECT_NE(res.body.find("id=\"nb-seances\">2<"), std::string::npos);
  EXPECT_NE(res.body.find("data-type=\"ca_mensuel\""), std::string::npos);
  EXPECT_NE(res.body.find("data-orthoptiste-id=\"" + p + "\""), std::string::npos);
  EXPECT_NE(res.body.find("data-statut=\"Payé\""), std::string::npos);
  EXPECT_NE(res.body.find("<option value=\"" + p + "\" selected>Anne Durand</option>"), std::string::npos);
  // The audit text writes the dates day first, while the form and the data attributes use the ISO
  // form.
  EXPECT_EQ(count("audit_logs", "action = 'view_statistiques_dashboard' AND details = :d",
                  {{"d", "Consultation statistiques avancées - 01/01/2025 à 30/04/2025"}}),
            1);

  // A post that does not validate comes back with what was typed and its messages; the figures use each
  // value that reads (the start date falls back to 30 days ago, the kind to "evolution").
  post.set("date_debut", "31/01/2025");
  // "radar" is not one of the chart kinds. The other fields keep their valid values from the first
  // post, so just the start date and the kind are in error.
  post.set("type_graphique", "radar");
  res = as(login::secretaire).post("/statistiques/dashboard", post);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("value=\"31/01/2025\""), std::string::npos);
  EXPECT_NE(res.body.find("Date invalide."), std::string::npos);
  EXPECT_NE(res.body.find("Choix invalide."), std::string::npos);
  EXPECT_NE(res.body.find("data-type=\"evolution\""), std::string::npos);
  EXPECT_NE(res.body.find("data-date-debut=\"" + utils::iso_date(today - std::chrono::days{30}) + "\""),
            std::string::npos);
  // Two plain GETs, the valid post and the invalid one: a form that fails validation still shows
  // the dashboard and is audited.
  EXPECT_EQ(count("audit_logs", "action = 'view_statistiques_dashboard'"), 4);
}

TEST_F(Statistics, PagesRefusedWithTheGroupsMessage) {
  drop_secretary_right();
  struct Case {
    const char* method;
    std::string url;
  };
  const Case cases[] = {{"GET", "/statistiques/"}, {"GET", "/statistiques/dashboard"}, {"POST", "/statistiques/dashboard"},
                        {"GET", "/statistiques/exports"}, {"POST", "/statistiques/export/generate"}};
  // Sends the request with the case's method; posts carry a valid period, so unreadable dates
  // cannot be the cause of the refusal.
  const auto ask = [&](const std::string& who, const Case& c) {
    auto& client = as(who);
    return std::string(c.method) == "GET"
               ? client.get(c.url)
               : client.post(c.url, {{"date_debut", "2025-01-01"}, {"date_fin", "2025-01-31"}});
  };
  for (const auto& c : cases) {
    const auto res = ask(login::secretaire, c);
    EXPECT_EQ(res.status, 302) << c.url;
    EXPECT_EQ(res.location(), "/dashboard") << c.url;
    // The redirect itself has no message to check, so the text is looked for on the dashboard it
    // leads to, with its escaped characters put back.
    EXPECT_NE(page_text(login::secretaire, "/dashboard").find("Accès refusé. Permissions insuffisantes pour les statistiques."),
              std::string::npos)
        << c.url;
    // The super-administrator is turned away before the permission is read.
    EXPECT_EQ(ask(login::superadmin, c).status, 302) << c.url;
  }
  // One row for each of the five cases, written by the super-administrator's requests; the
  // secretary's refusals do not add to this action.
  EXPECT_EQ(count("audit_logs", "action = 'superadmin_unauthorized_access'"), 5);
  // Neither refusal may get as far as the work itself: no view or export is audited, and no file
  // is written.
  EXPECT_EQ(count("audit_logs", "action IN ('view_statistiques_dashboard', 'export_statistiques')"), 0);
  EXPECT_TRUE(stored().empty());
}

TEST_F(Statistics, ExportsWriteNamedFilesInThePracticesArea) {
  ASSERT_EQ(as(login::praticien).get("/statistiques/exports").status, 200);
  // One form is reused for the whole test, with set() replacing the fields that change. The empty
  // practitioner means the exports in the loop cover the whole practice.
  http::MultiDict post{{"date_debut", "2025-01-01"}, {"date_fin", "2025-04-30"}, {"orthoptiste_id", ""},
                       {"type_export", "suivi_interne"}, {"format_export", "csv"}, {"inclure_details", "y"}};
  struct Case {
    const char* format;
    const char* type;
    const char* ext;
    const char* content_type;
  };
  // The last two rows are the same on purpose: two exports of one type and format, made close
  // enough to share a time stamp, must not overwrite each other.
  const Case cases[] = {{"csv", "suivi_interne", ".csv", "text/csv; charset=utf-8"},
                        {"excel", "comptable", ".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
                        {"pdf", "cnam", ".pdf", "application/pdf"},
                        {"pdf", "cnam", ".pdf", "application/pdf"}};
  for (const auto& c : cases) {
    post.set("format_export", c.format);
    post.set("type_export", c.type);
    const auto res = as(login::praticien).post("/statistiques/export/generate", post);
    ASSERT_EQ(res.status, 200) << c.format << " " << res.location();
    EXPECT_EQ(res.header("Content-Type"), c.content_type);
    // attachment; filename="statistiques_<type>_YYYYmmdd_HHMMSS<ext>"
    const std::string disposition = res.header("Content-Disposition");
    const std::string start = std::string("attachment; filename=\"statistiques_") + c.type + "_";
    // rfind with position 0 can match at the very start alone, which makes it a prefix test.
    ASSERT_EQ(disposition.rfind(start, 0), 0u) << disposition;
    // Eight date digits, an underscore and six time digits make 15 characters, so the separator
    // sits at index 8.
    const std::string stamp = disposition.substr(start.size(), 15);
    EXPECT_EQ(stamp[8], '_') << disposition;
    EXPECT_EQ(stamp.find_first_not_of("0123456789_"), std::string::npos) << disposition;
    // The extension and the closing quote must follow the stamp directly, so the name offered for
    // download has nothing between them, even for the repeated PDF.
    EXPECT_EQ(disposition.substr(start.size() + 15, std::string(c.ext).size() + 1), std::string(c.ext) + "\"");
  }
  // The details name the type and the format but not the file, so the two PDF exports share one
  // text and are counted together.
  const std::pair<const char*, int> audited[] = {{"Export suivi_interne - Format: csv", 1},
                                                 {"Export comptable - Format: excel", 1},
                                                 {"Export cnam - Format: pdf", 2}};
  for (const auto& [details, n] : audited)
    EXPECT_EQ(count("audit_logs", "action = 'export_statistiques' AND details = :d", {{"d", details}}), n) << details;
  // The practitioner filter narrows the sessions (the administrator's one is left out).
  post.set("format_export", "csv");
  post.set("type_export", "complet");
  post.set("orthoptiste_id", std::to_string(principal.praticien));
  const auto res = as(login::admin).post("/statistiques/export/generate", post);
  ASSERT_EQ(res.status, 200) << res.location();
  // 39.00 + 20.50 + 5.00 + 7.00 = 71.50 over four sessions; without the filter it would be five
  // and 81.50. The comparison covers the start of the CSV and leaves the sections after the total
  // open.
  EXPECT_EQ(res.body.rfind("Statistiques Complet\r\nPériode: du 2025-01-01 au 2025-04-30\r\n\r\nRÉSUMÉ\r\n"
                           "Indicateur,Valeur\r\nNombre de séances,4\r\nCA Total,71.50 €\r\n",
                           0),
            0u)
      << res.body;
  // Each export keeps a file of its own, the two PDFs of one second included.
  EXPECT_EQ(stored().size(), 5u);
}

TEST_F(Statistics, ExportRefusalsAndFailuresWriteNoFile) {
  // A form that does not validate comes back with what was typed and the message.
  http::MultiDict post{{"date_debut", "2025-13-01"}, {"date_fin", "2025-04-30"}, {"type_export", "annuel"},
                       {"format_export", "pdf"}};
  auto res = as(login::admin).post("/statistiques/export/generate", post);
  ASSERT_EQ(res.status, 200);
  // The body is searched as sent, so the apostrophe appears here as its entity. Checks that go
  // through page_text use the plain character.
  EXPECT_NE(res.body.find("Erreur dans les paramètres d&#39;export."), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("value=\"2025-13-01\""), std::string::npos);
  EXPECT_NE(res.body.find("Date invalide."), std::string::npos);
  EXPECT_NE(res.body.find("Choix invalide."), std::string::npos);
  EXPECT_NE(res.body.find("<option value=\"pdf\" selected>PDF</option>"), std::string::npos);

  // The export folder cannot be made: a French message, the cause in the log, no file and no audit row.
  std::filesystem::create_directories(export_dir.parent_path());
  // An ordinary file now stands where the export folder should be, so no directory can be created
  // at or below that path.
  std::ofstream(export_dir) << "un fichier";
  post.set("date_debut", "2025-01-01");
  post.set("type_export", "cnam");
  // Capturing starts after the rejected form, so the lines examined below belong to the failed
  // export.
  test::LogCapture log;
  res = as(login::admin).post("/statistiques/export/generate", post);
  // Unlike a form that does not validate, which is shown again directly, a failure while writing
  // redirects to the export page, and the message is read from there.
  EXPECT_EQ(res.location(), "/statistiques/exports");
  EXPECT_NE(page_text(login::admin, "/statistiques/exports")
                .find("Erreur lors de la génération de l'export: le dossier d'export n'est pas accessible."),
            std::string::npos);
  bool logged = false;
  // The text looked for stops just before the practice's number, so the check does not depend on
  // which id the fixture was given or on the cause that follows.
  for (const auto& line : log.lines()) logged = logged || line.find("Erreur génération export statistiques (cabinet ") != std::string::npos;
  EXPECT_TRUE(logged);
  // Neither the invalid form nor the failed write may leave an audit row, since no export was
  // produced.
  EXPECT_EQ(count("audit_logs", "action = 'export_statistiques'"), 0);
  std::filesystem::remove(export_dir);
}

}  // namespace
}  // namespace qn
