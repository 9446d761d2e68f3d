// The statistics of a practice: the record's figures and distributions, the five chart documents with
// the filters each applies or ignores, and the chart endpoint's refusals.
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/statistiques/statistiques_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

namespace login = test::login;

sql::Timestamp stats_test_day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / m / std::chrono::day{d}};
}

class Statistics : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    auto s = app->db->session();
    s.execute("UPDATE users SET first_name = 'Anne', last_name = 'Durand' WHERE id = :id", {{"id", principal.praticien}});
    s.execute("UPDATE users SET first_name = 'Paul', last_name = 'Admin' WHERE id = :id", {{"id", principal.admin}});
    bilan = act(s, "Bilan");
    reeducation = act(s, "Rééducation");
    patient = test::make_patient(s, principal.id, principal.admin, "MARTIN", "Léa");
    s.commit();
    billing(principal.praticien, bilan, stats_test_day(2025, 1, 10), 3900, "Payé");
    billing(principal.praticien, reeducation, stats_test_day(2025, 1, 10), 2050, "Rejeté");
    billing(principal.admin, bilan, stats_test_day(2025, 2, 14), 1000, "En attente");
    billing(principal.praticien, bilan, stats_test_day(2025, 3, 1), 500, "Télétransmis");
    billing(principal.praticien, bilan, stats_test_day(2025, 2, 20), 700, "Payé");
    expense(stats_test_day(2025, 1, 20), 1200);
    expense(stats_test_day(2025, 4, 5), 4525);   // a month with no session
    expense(stats_test_day(2024, 12, 31), 9900);  // before the period
  }
  std::int64_t act(sql::Session& s, const std::string& nom) {
    models::ActeType a;
    a.cabinet_id = principal.id;
    a.nom = nom;
    a.categorie = "bilan";
    a.tarif_ngap_ccam = 3900;
    a.created_by = principal.admin;
    return models::ActeType::create(s, a).id;
  }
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
    c.nom = "Catégorie " + std::to_string(++expenses);
    models::Depense d;
    d.cabinet_id = principal.id;
    d.categorie_id = models::DepenseCategorie::create(s, c).id;
    d.fournisseur = "Fournisseur";
    d.montant_ht = ttc;
    d.apply_montants();
    d.montant_ttc = ttc;
    d.date_depense = date;
    d.created_by = principal.praticien;
    s.insert("depenses", models::Depense::fields().insert_params(d));
    s.commit();
  }
  nlohmann::json chart(const std::string& query) {
    auto res = as(login::admin).get("/statistiques/api/data?date_debut=2025-01-01&date_fin=2025-04-30&" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }
  std::int64_t bilan = 0, reeducation = 0, patient = 0;
  int expenses = 0;
};

TEST_F(Statistics, RecordCountsEverySessionAndThePeriodsExpenses) {
  auto s = app->db->session();
  // The session of 1 March is exactly 30 days old on 31 March: not late; the rejected one counts as waiting.
  const auto record = statistiques::get_statistiques_avancees(s, stats_test_day(2025, 1, 1), stats_test_day(2025, 4, 30),
                                                              {}, principal.id, stats_test_day(2025, 3, 31));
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

TEST_F(Statistics, ChartsApplyTheirFiltersAndIgnoreTheirOwnAxis) {
  const auto p = std::to_string(principal.praticien), a = std::to_string(principal.admin);
  const auto two_axes = R"j({"y": {"type": "linear", "display": true, "position": "left",
                                  "title": {"display": true, "text": "Nombre de séances"}},
                            "y1": {"type": "linear", "display": true, "position": "right",
                                   "title": {"display": true, "text": "Chiffre d'affaires (€)"},
                                   "grid": {"drawOnChartArea": false}}})j";
  EXPECT_EQ(chart("type_graphique=evolution&statut=Pay%C3%A9"), nlohmann::json::parse(std::string(R"j({"type": "line",
    "data": {"labels": ["2025-01-10", "2025-02-20"], "datasets": [
      {"label": "Nombre de séances", "data": [1, 1], "borderColor": "rgb(59, 130, 246)",
       "backgroundColor": "rgba(59, 130, 246, 0.1)", "yAxisID": "y"},
      {"label": "Chiffre d'affaires (€)", "data": [39.0, 7.0], "borderColor": "rgb(16, 185, 129)",
       "backgroundColor": "rgba(16, 185, 129, 0.1)", "yAxisID": "y1"}]},
    "options": {"responsive": true, "scales": )j") + two_axes + "}}"));

  const auto legend = R"j({"responsive": true, "plugins": {"legend": {"position": "bottom"}}})j";
  EXPECT_EQ(chart("type_graphique=repartition_actes&orthoptiste_id=" + p + "&acte_type_id=" + std::to_string(reeducation)),
            nlohmann::json::parse(std::string(R"j({"type": "doughnut",
    "data": {"labels": ["Bilan", "Rééducation"], "datasets": [{"label": "Nombre de séances", "data": [3, 1],
      "backgroundColor": ["rgba(59, 130, 246, 0.8)", "rgba(16, 185, 129, 0.8)", "rgba(245, 158, 11, 0.8)",
        "rgba(239, 68, 68, 0.8)", "rgba(139, 92, 246, 0.8)", "rgba(236, 72, 153, 0.8)", "rgba(34, 197, 94, 0.8)",
        "rgba(251, 146, 60, 0.8)"]}]},
    "options": )j") + legend + "}"));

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

TEST_F(Statistics, ChartEndpointRefusals) {
  {
    // The secretary's role loses the accounting read right.
    auto s = app->db->session();
    s.execute("DELETE FROM permissions WHERE resource = 'comptabilite' AND action = 'read'"
              " AND role_id = (SELECT role_id FROM users WHERE id = :id)",
              {{"id", principal.secretaire}});
    s.commit();
  }
  struct Case {
    std::string login, query;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {login::admin, "date_debut=2025-02-30", 400, "Format de date invalide"},
      {login::admin, "date_fin=31/01/2025", 400, "Format de date invalide"},
      {login::admin, "type_graphique=camembert", 400, "Type de graphique non supporté"},
      {login::secretaire, "", 403, "Permissions insuffisantes"},
  };
  for (const auto& c : cases) {
    auto res = as(c.login).get("/statistiques/api/data?" + c.query);
    EXPECT_EQ(res.status, c.status) << c.login << " " << c.query << ": " << res.body;
    EXPECT_EQ(res.json().value("error", ""), c.error) << c.query;
  }
  EXPECT_NE(as(login::superadmin).get("/statistiques/api/data").status, 200);
  // Missing dates fall back to the last 30 days.
  auto fallback = as(login::praticien).get("/statistiques/api/data");
  EXPECT_EQ(fallback.status, 200) << fallback.body;
  EXPECT_EQ(fallback.json()["type"], "line");
}

}  // namespace
}  // namespace qn
