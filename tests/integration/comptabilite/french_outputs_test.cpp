// What the pages show of amounts, rates, dates and stored codes, read as a user reads them: French amounts
// ("42,50 €"), rates ("100,0 %") and days (dd/mm/yyyy), and a session type or an absence type by its
// label, never by the code the records store.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/models/planning.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/session_type.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

namespace login = test::login;

// The code is what the records store and the name is what users must see. The two strings share no
// spelling, so finding the code in a page always means that a label was not looked up.
constexpr const char* kTypeCode = "seance_de_reeducation_orthoptique";
constexpr const char* kTypeName = "Séance de rééducation orthoptique";

// The text of the page's <main>, as a browser shows it (attribute values and option codes left out).
std::string french_outputs_main_text(const std::vector<test::HtmlElement>& elements) {
  // Returns an empty string when the page has no main element; the caller stops on that, since a
  // search for forbidden text in nothing would always succeed.
  for (const auto& e : elements)
    if (e.tag == "main") return e.text;
  return {};
}

// Compares the whole text of a cell, so a label that also occurs in a heading or a sentence does
// not count.
bool french_outputs_has_cell(const std::vector<test::HtmlElement>& elements, const std::string& text) {
  for (const auto& e : elements)
    if (e.tag == "td" && e.text == text) return true;
  return false;
}

// Seeds one record of each kind the pages show, all dated today so that views limited to a current
// period include them. Amounts are in cents and rates in hundredths of a percent.
class FrenchOutputs : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    today = utils::local_today();
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.admin, "MARTIN", "Léa");

    // An act at 25.60 behind the practice's session type, billed and paid today.
    models::ActeType a;
    a.cabinet_id = principal.id;
    a.nom = kTypeName;
    a.categorie = "reeducation";
    a.tarif_ngap_ccam = 2560;
    a.created_by = principal.admin;
    const auto act = models::ActeType::create(s, a).id;
    models::SessionType t;
    t.cabinet_id = principal.id;
    t.name = kTypeName;
    // Ties the stored code to its label and, through the act, to the 25.60 price; the pages need
    // this row to turn one into the other.
    t.technical_name = kTypeCode;
    t.acte_type_id = act;
    models::SessionType::create(s, t);
    models::Seance billed;
    billed.cabinet_id = principal.id;
    billed.patient_id = patient;
    billed.acte_type_id = act;
    billed.orthoptiste_id = principal.admin;
    billed.date_seance = today;
    billed.montant_total = 2560;
    billed.statut = "Payé";
    models::Seance::create(s, billed);

    // A rehabilitation session of that type.
    models::SeanceReeducation r;
    r.cabinet_id = principal.id;
    r.patient_id = patient;
    r.created_by = principal.admin;
    r.date_seance = today;
    // Holds the code, as a real record does, so any page that prints this field directly fails the
    // test.
    r.type_reeducation = kTypeCode;
    r.axe_travaille = "Convergence";
    models::SeanceReeducation::create(s, r);

    // An expense of 35.42 before a 20 % VAT, 42.50 with it.
    models::DepenseCategorie c;
    c.cabinet_id = principal.id;
    c.nom = "Fournitures";
    models::Depense d;
    d.cabinet_id = principal.id;
    d.categorie_id = models::DepenseCategorie::create(s, c).id;
    d.fournisseur = "Papeterie";
    d.montant_ht = 3542;
    d.tva_taux = 2000;
    // Needs the base and the rate set above: 20 % of 35.42 is 7.084, rounded to 7.08, which makes
    // 42.50 in all.
    d.apply_montants();
    d.date_depense = today;
    d.created_by = principal.admin;
    d.refresh_search_text();
    s.insert("depenses", models::Depense::fields().insert_params(d));
    models::DepenseRecurrente every;
    every.cabinet_id = principal.id;
    every.categorie_id = d.categorie_id;
    every.fournisseur = "Logiciel";
    every.montant_ht = 3000;
    every.tva_taux = 2000;
    every.periodicite = "trimestrielle";
    every.next_occurrence = today;
    every.created_by = principal.admin;
    models::DepenseRecurrente::create(s, every);

    // A training absence.
    models::Absence off;
    off.cabinet_id = principal.id;
    off.orthoptiste_id = principal.admin;
    off.date_debut = off.date_fin = today;
    off.type_absence = "formation";
    off.motif = "Congrès";
    off.created_by = principal.admin;
    models::Absence::create(s, off);
    // Nothing above is visible to the pages until this commit.
    s.commit();
  }

  sql::Timestamp today{};
  std::int64_t patient = 0;
};

TEST_F(FrenchOutputs, PagesShowFrenchFiguresAndLabels) {
  const std::string day = utils::french_date(today);
  // For each page, the texts it must show and those it must not. The forbidden ones are mostly the
  // same figures with a decimal point, which catches an amount printed without the French
  // formatting.
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> shown;
    std::vector<std::string> never;
    // Used where the label is an ordinary word, such as Formation, that could appear elsewhere on
    // the page and hide a missing one in the table. It defaults to empty so that most rows can
    // leave it out.
    std::vector<std::string> cells = {};  // table cells holding exactly that text
  };
  const std::string patient_page = "/patients/patient/" + std::to_string(patient);
  const Case cases[] = {
      {"expense list", "/comptabilite/depenses", {"42,50 €", "35,42 €", "7,08 € (20 %)", day}, {"42.50", "20.00 %"}},
      {"accounting dashboard", "/comptabilite/", {"42,50 €", "25,60 €"}, {"42.50", "25.60"}},
      {"recurring expenses", "/comptabilite/depenses/recurrentes", {"30,00 €"}, {"30.00"}, {"Trimestrielle"}},
      {"billing sessions", "/comptabilite/seances", {"25,60 €", day}, {"25.60"}},
      {"act list", "/comptabilite/parametres/actes", {"25,60 €"}, {"25.60"}},
      {"session types", "/seances/types-seances/", {kTypeName, "25,60 €"}, {"25.60"}},
      {"statistics", "/statistiques/", {"100,0 %", "25,60 €"}, {"100.0 %", "25.60"}},
      {"rehabilitation sessions", "/reeducation/seances", {kTypeName, day}, {kTypeCode}, {kTypeName}},
      {"patient timeline", patient_page, {kTypeName}, {kTypeCode}},
      {"absences", "/planning/absences", {"Congrès", day}, {}, {"Formation"}},
  };
  // The assertions on status and text stop the whole test at the first broken page, while a wrong
  // figure is only noted and the remaining pages are still checked.
  for (const auto& c : cases) {
    const auto page = as(login::admin).get(c.url);
    ASSERT_EQ(page.status, 200) << c.name;
    const auto elements = test::html_elements(page.body);
    const std::string text = french_outputs_main_text(elements);
    ASSERT_FALSE(text.empty()) << c.name;
    for (const auto& cell : c.cells) EXPECT_TRUE(french_outputs_has_cell(elements, cell)) << c.name << ": " << cell;
    for (const auto& piece : c.shown) EXPECT_NE(text.find(piece), std::string::npos) << c.name << ": " << piece << "\n" << text;
    for (const auto& piece : c.never) EXPECT_EQ(text.find(piece), std::string::npos) << c.name << ": " << piece << "\n" << text;
  }

  // The global search names the session's type too.
  const auto found = as(login::admin).get("/search?q=MARTIN&selected_patient_id=" + std::to_string(patient));
  ASSERT_EQ(found.status, 200);
  EXPECT_NE(found.body.find(std::string("Type: ") + kTypeName), std::string::npos) << found.body;
  // Searches the whole body, not just the visible text, so here the code may not appear even in an
  // attribute.
  EXPECT_EQ(found.body.find(kTypeCode), std::string::npos) << found.body;
}

}  // namespace
}  // namespace qn
