// The accounting dashboard and settings pages through the real login: the periods, the sharing of the
// figures, the expenses, the settings form's refusals and what a save writes, drops and audits.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/services/redis_service.hpp"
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

// Drives the accounting dashboard and settings pages with requests from different signed-in users,
// then checks the returned HTML, the database rows and the cache. The fixture's helpers write
// acts, sessions and expenses straight through the models and commit them, so that the requests
// that follow can read them. Amounts go in as integer cents and are looked for on the page as
// euros with a decimal comma. A derived, parameterised fixture posts a table of settings forms,
// where each row says whether the post is refused or saved and which text proves it.
class AccountingPages : public test::AppTest {
 protected:
  // The first call stores an act and a patient and keeps both ids in the fixture; later calls
  // return at once. billing also depends on the patient set here. GoogleTest builds a new fixture
  // object for each test, so the ids don't carry over from one test to the next.
  std::int64_t billing_act() {
    if (act_id) return act_id;
    auto s = app->db->session();
    models::ActeType a;
    a.cabinet_id = principal.id;
    a.nom = "Bilan orthoptique";
    a.categorie = "bilan";
    a.tarif_ngap_ccam = 3900;
    a.created_by = principal.admin;
    act_id = models::ActeType::create(s, a).id;
    patient = test::make_patient(s, principal.id, principal.admin, "MARTIN", "Léa");
    s.commit();
    return act_id;
  }
  void billing(std::int64_t practitioner, sql::Timestamp date, std::int64_t total, const std::string& statut) {
    // Called for its side effect: act_id and patient must be filled before they are read below. It
    // opens and commits its own session, so it comes before this method opens one.
    billing_act();
    auto s = app->db->session();
    models::Seance se;
    se.cabinet_id = principal.id;
    se.patient_id = patient;
    se.acte_type_id = act_id;
    se.orthoptiste_id = practitioner;
    se.date_seance = date;
    se.montant_total = total;
    se.statut = statut;
    models::Seance::create(s, se);
    s.commit();
  }
  // The amount is in cents and goes in as montant_ht; apply_montants then derives the other
  // amounts. No tax rate is set here, and 1000 shows up as a total of 10,00 € on the dashboard.
  void expense(sql::Timestamp date, std::int64_t ttc) {
    auto s = app->db->session();
    models::DepenseCategorie c;
    c.cabinet_id = principal.id;
    // The counter gives each call its own category name, "Loyer 1" then "Loyer 2", so two expenses
    // in one test don't create the same category twice.
    c.nom = "Loyer " + std::to_string(++expenses);
    models::Depense d;
    d.cabinet_id = principal.id;
    d.categorie_id = models::DepenseCategorie::create(s, c).id;
    d.fournisseur = "Bailleur";
    d.montant_ht = ttc;
    d.apply_montants();
    d.date_depense = date;
    d.created_by = principal.praticien;
    // The row is built from the model's field list as it stands, so apply_montants has to run
    // before this line.
    s.insert("depenses", models::Depense::fields().insert_params(d));
    s.commit();
  }
  // Zero means "not created yet"; billing_act tests act_id for it.
  std::int64_t act_id = 0, patient = 0;
  int expenses = 0;
};

// Keeps the year and month of the local date and swaps in the day, at midnight. Stay within 1 to
// 28: day 31 in a 30-day month would roll over to the 1st of the next one. Early in a month the
// result can lie ahead of today, so the checks rely on a period that covers the month to its end.
sql::Timestamp this_month_day(unsigned d) {
  const std::chrono::year_month_day t{std::chrono::floor<std::chrono::days>(utils::local_today())};
  return std::chrono::sys_days{t.year() / t.month() / std::chrono::day{d}};
}

// The practitioner should see 39,00 € paid, 10,00 € spent and 29,00 € left. Were the
// administrator's 2080 counted too, the paid total would be 59,80 € and the profit 49,80 €.
TEST_F(AccountingPages, DashboardShowsThePeriodAndTheViewersSharedFigures) {
  billing(principal.praticien, this_month_day(1), 3900, "Payé");
  billing(principal.admin, this_month_day(2), 2080, "Payé");  // not shared with the practitioner
  // Dated outside the current month and unpaid, so it must stay out of the first page's figures
  // and turn up when February 2024 is asked for.
  billing(principal.praticien, sql::Timestamp{std::chrono::sys_days{std::chrono::year{2024} / 2 / 10}}, 1820,
          "En attente");
  expense(this_month_day(3), 1000);  // the practitioner's, counted for everyone

  auto page = as(login::praticien).get("/comptabilite/dashboard");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Mois en cours ("), std::string::npos);
  // Matching the element's id together with its value keeps an equal amount elsewhere on the page
  // from passing the check.
  EXPECT_NE(page.body.find(R"(id="ca-paye">39,00 €)"), std::string::npos) << "the colleague's 20.80 is not shared";
  EXPECT_NE(page.body.find(R"(id="total-depenses">10,00 €)"), std::string::npos);
  EXPECT_NE(page.body.find(R"(id="benefice">29,00 €)"), std::string::npos);

  auto feb = as(login::praticien).get(
      "/comptabilite/dashboard?periode_type=mois_specifique&mois_selectionne=2&annee_selectionnee=2024");
  ASSERT_EQ(feb.status, 200);
  EXPECT_NE(feb.body.find("Février 2024"), std::string::npos);
  EXPECT_NE(feb.body.find(R"(id="ca-en-attente">18,20 €)"), std::string::npos);
  // The closing "<" pins the count to exactly 1; without it, 10 or 12 would match as well.
  EXPECT_NE(feb.body.find(R"(id="nb-en-retard">1<)"), std::string::npos);

  // Month 13 and a year that isn't a number must still give a page with status 200, not an error.
  auto bad = as(login::admin).get("/comptabilite/?periode_type=mois_specifique&mois_selectionne=13&annee_selectionnee=x");
  ASSERT_EQ(bad.status, 200);
  EXPECT_NE(bad.body.find("Mois spécifique"), std::string::npos);
  // Exactly one entry: the practitioner's February request wrote it, and neither the current-month
  // view nor the request with month 13 may be logged under that label.
  EXPECT_EQ(count("audit_logs", "action = 'view_comptabilite_dashboard' AND details = :d",
                  {{"d", "Consultation dashboard comptabilité - Février 2024"}}),
            1);
}

TEST_F(AccountingPages, DashboardAndSettingsRefuseWhoMayNot) {
  auto secretary = as(login::secretaire).get("/comptabilite/parametres/comptabilite");
  EXPECT_EQ(secretary.status, 302);
  EXPECT_EQ(secretary.location(), "/comptabilite/dashboard");
  // The refusal text appears on the dashboard the secretary is redirected to, so this request must
  // come after the refused one.
  EXPECT_NE(as(login::secretaire).get("/comptabilite/dashboard").body.find("Accès refusé. Permissions insuffisantes."),
            std::string::npos);
  // These values satisfy the form's own rules (10 is above 0, 6 is above 5), which leaves the role
  // as the reason for the refusal. The orange delay of 5 is the marker that the count below looks
  // for.
  auto edit = as(login::secretaire).post("/comptabilite/parametres/comptabilite/edit",
                                          {{"ameli_actif", "y"}, {"pourcentage_ameli", "10"},
                                           {"delai_alerte_orange", "5"}, {"delai_alerte_rouge", "6"}});
  EXPECT_EQ(edit.status, 302);
  EXPECT_EQ(count("parametres_comptabilite", "delai_alerte_orange = 5"), 0);
  EXPECT_NE(as(login::superadmin).get("/comptabilite/dashboard").status, 200);
}

TEST_F(AccountingPages, AFailedSettingsSaveShowsNoDatabaseTextAndKeepsTheStoredRow) {
  ASSERT_EQ(as(login::praticien).get("/comptabilite/parametres/comptabilite").status, 200);  // signed in first
  {
    // The audit row of the save fails.
    auto s = app->db->session();
    // Committed in a block of its own, so the table is gone for other sessions and this one is
    // closed before the post.
    s.execute("DROP TABLE audit_logs");
    s.commit();
  }
  // Must exist before the post, since it has to be listening when the error is logged.
  test::LogCapture log;
  // The values are valid, so the form lets them through and the failure comes from the audit
  // write. The orange delay of 21 marks the attempted save.
  auto res = as(login::praticien).post("/comptabilite/parametres/comptabilite/edit",
                                       {{"ameli_actif", "y"}, {"pourcentage_ameli", "60"}, {"delai_alerte_orange", "21"},
                                        {"delai_alerte_rouge", "30"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // Either trace, the new delay or an author in updated_by, would mean that the settings update
  // outlived the failed audit row. Both have to be undone together.
  EXPECT_EQ(count("parametres_comptabilite", "delai_alerte_orange = 21 OR updated_by IS NOT NULL"), 0)
      << "the page says nothing was saved";
  EXPECT_NE(res.body.find("Erreur lors de la mise à jour des paramètres: les paramètres n&#39;ont pas pu être enregistrés."),
            std::string::npos)
      << res.body;
  EXPECT_EQ(res.body.find("audit_logs"), std::string::npos) << "no database text on the page";
  EXPECT_TRUE(log.contains("Erreur mise à jour paramètres comptabilité")) << "the detail goes to the log";
}

// One post of the settings form with its expected outcome. Whether field is null picks the branch
// of the test. The name becomes part of the test's name, so it must be unique and hold no spaces
// or punctuation.
struct SettingsCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> fields;
  const char* field;    // where the message shows, nullptr when accepted
  const char* message;  // or the audit details when accepted
};

class AccountingSettingsForm : public AccountingPages, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(AccountingSettingsForm, RefusesOrSavesAsTheRulesSay) {
  const auto& c = GetParam();
  // Planted before the post as a witness: a refused form must leave this cache entry in place, and
  // a save must remove it.
  app->redis->set_cache("retards_count:" + std::to_string(principal.id), 3);
  http::MultiDict fields;
  for (const auto& [k, v] : c.fields) fields.add(k, v);
  auto res = as(login::praticien).post("/comptabilite/parametres/comptabilite/edit", fields);
  if (c.field) {
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_NE(res.body.find(c.message), std::string::npos) << c.name << "\n" << res.body;
    // A save records its author in updated_by, so no row with an author means that nothing was
    // written.
    EXPECT_EQ(count("parametres_comptabilite", "updated_by IS NOT NULL"), 0) << c.name;
    EXPECT_TRUE(app->redis->get_cache("retards_count:" + std::to_string(principal.id))) << c.name;
    return;
  }
  EXPECT_EQ(res.status, 302) << c.name << "\n" << res.body;
  EXPECT_EQ(res.location(), "/comptabilite/parametres/comptabilite");
  // The details are compared whole, with percentages as they were typed: "30.00" stays 30.00 and
  // "70" stays 70.
  EXPECT_EQ(count("audit_logs", "action = 'update_parametres_comptabilite' AND details = :d", {{"d", c.message}}), 1)
      << c.name;
  EXPECT_FALSE(app->redis->get_cache("retards_count:" + std::to_string(principal.id))) << c.name;
}

using F = std::vector<std::pair<std::string, std::string>>;
// The cases sit on the edges of the rules. 70 + 30.00 makes exactly 100 and passes, while 70 +
// 30.01 is refused. With 80 and 30 the sum would be 110, but ameli_actif is left out of the post,
// as a browser does with an unticked box, so just the 30 counts. Equal delays of 30 and 30 are
// refused because red must be strictly later than orange. 0 and 400 fall on either side of the
// range 1 to 365. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    AccountingPages, AccountingSettingsForm,
    ::testing::Values(
        SettingsCase{"Defaults",
                     F{{"ameli_actif", "y"}, {"mutuelle_actif", "y"}, {"pourcentage_ameli", "70"},
                       {"pourcentage_mutuelle", "30.00"}, {"delai_alerte_orange", "15"}, {"delai_alerte_rouge", "30"}},
                     nullptr,
                     "Modification paramètres comptabilité - AMELI:True(70%) MUTUELLE:True(30.00%) DELAI_ORANGE:15j "
                     "DELAI_ROUGE:30j"},
        SettingsCase{"SumAboveHundred",
                     F{{"ameli_actif", "y"}, {"mutuelle_actif", "y"}, {"pourcentage_ameli", "70"},
                       {"pourcentage_mutuelle", "30.01"}, {"delai_alerte_orange", "15"}, {"delai_alerte_rouge", "30"}},
                     "pourcentage_ameli", "La somme des pourcentages ne peut pas dépasser 100%."},
        SettingsCase{"DisabledPayerDoesNotCount",
                     F{{"mutuelle_actif", "y"}, {"pourcentage_ameli", "80"}, {"pourcentage_mutuelle", "30"},
                       {"delai_alerte_orange", "15"}, {"delai_alerte_rouge", "30"}},
                     nullptr,
                     "Modification paramètres comptabilité - AMELI:False(80%) MUTUELLE:True(30%) DELAI_ORANGE:15j "
                     "DELAI_ROUGE:30j"},
        SettingsCase{"EnabledAmeliWithoutPercentage",
                     F{{"ameli_actif", "y"}, {"pourcentage_ameli", "0"}, {"delai_alerte_orange", "15"},
                       {"delai_alerte_rouge", "30"}},
                     "pourcentage_ameli", "Le pourcentage AMELI doit être supérieur à 0 si AMELI est activé."},
        SettingsCase{"SecondSeparatorRefused",
                     F{{"ameli_actif", "y"}, {"pourcentage_ameli", "70,5,1"}, {"delai_alerte_orange", "15"},
                       {"delai_alerte_rouge", "30"}},
                     "pourcentage_ameli", "Nombre décimal invalide (exemple : 70,5)."},
        SettingsCase{"RedNotAfterOrange",
                     F{{"ameli_actif", "y"}, {"pourcentage_ameli", "70"}, {"delai_alerte_orange", "30"},
                       {"delai_alerte_rouge", "30"}},
                     "delai_alerte_rouge", "Le délai d&#39;alerte rouge doit être supérieur au délai d&#39;alerte orange."},
        SettingsCase{"DelayOutOfRange",
                     F{{"ameli_actif", "y"}, {"pourcentage_ameli", "70"}, {"delai_alerte_orange", "0"},
                       {"delai_alerte_rouge", "400"}},
                     "delai_alerte_orange", "Le nombre doit être compris entre 1 et 365."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AccountingPages, SettingsPageShowsTheStoredRow) {
  auto page = as(login::admin).get("/comptabilite/parametres/comptabilite");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("Paramètres de comptabilité"), std::string::npos);
  EXPECT_NE(page.body.find(R"(id="delai-rouge">30 jours)"), std::string::npos);
  // Viewing the page must leave the practice with one settings row, neither none nor a second.
  EXPECT_EQ(count("parametres_comptabilite", "cabinet_id = :c", {{"c", principal.id}}), 1);
  auto edit = as(login::admin).get("/comptabilite/parametres/comptabilite/edit");
  ASSERT_EQ(edit.status, 200);
  EXPECT_NE(edit.body.find("Modifier les paramètres de comptabilité"), std::string::npos);
  // No save happens in this test, so the form is filled from the stored row, with the percentage
  // written to two decimals.
  EXPECT_NE(edit.body.find(R"(value="70.00")"), std::string::npos);
}

}  // namespace
}  // namespace qn
