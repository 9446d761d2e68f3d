// The expense pages through the real login: entering an expense with VAT, the forms' refusals, the list
// filters, the templates and their generation, the categories page's two forms, and another practice's
// records looking missing.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/depense.hpp"
#include "app/services/billing/depenses_service.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/kv/store.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/redis_lease.hpp"

namespace qn {
namespace {

namespace login = test::login;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Each test seeds rows straight through the models, drives the pages over the test client as a
// logged-in user, then checks the tables with count(). Two practices exist side by side:
// principal, whose users log in here, and voisin, whose rows must stay out of reach. The seeding
// helpers commit before returning, because the pages read through sessions of their own and would
// not see an open transaction.
class ExpensePages : public test::AppTest {
 protected:
  // Inserts a bare category and returns its id. Opening an expense page also adds the default
  // categories, so a test that seeds here and then visits a page has more rows than it made
  // itself.
  std::int64_t category(std::int64_t cabinet_id, const std::string& nom) {
    auto s = app->db->session();
    models::DepenseCategorie c;
    c.cabinet_id = cabinet_id;
    c.nom = nom;
    const auto id = models::DepenseCategorie::create(s, c).id;
    s.commit();
    return id;
  }
  // Amounts are whole cents and rates hundredths of a percent: ht 5000 with rate 2000 is 50.00 at
  // 20 %. The row goes in without the form, so none of the form's checks apply to it.
  std::int64_t expense(std::int64_t cabinet_id, std::int64_t categorie_id, const std::string& fournisseur,
                       const char* date, std::int64_t ht, std::int64_t rate, std::optional<std::string> reference = {},
                       std::optional<std::string> mode = {}) {
    auto s = app->db->session();
    models::Depense d;
    d.cabinet_id = cabinet_id;
    d.categorie_id = categorie_id;
    d.fournisseur = fournisseur;
    d.reference_facture = std::move(reference);
    d.mode_paiement = std::move(mode);
    d.montant_ht = ht;
    d.tva_taux = rate;
    // Derives the VAT and the total from the two fields above, so it has to come after both are
    // set.
    d.apply_montants();
    d.date_depense = utils::parse_day(date).value();
    // Any practice other than principal is taken to be voisin, so only those two ids give a
    // creator from the right practice.
    d.created_by = cabinet_id == principal.id ? principal.admin : voisin.admin;
    // Must follow the supplier and the reference: the list's search reads this text, and a row
    // inserted without it would not be found by either.
    d.refresh_search_text();
    const auto id = s.insert("depenses", models::Depense::fields().insert_params(d));
    s.commit();
    return id;
  }
  // A template of 30.00 before 20 % VAT. Its periodicity and active flag are left at the model's
  // defaults, and the deletion test relies on such a row being picked up by a generation run once
  // its due date has passed.
  std::int64_t recurrence(std::int64_t cabinet_id, std::int64_t categorie_id, const char* due) {
    auto s = app->db->session();
    models::DepenseRecurrente r;
    r.cabinet_id = cabinet_id;
    r.categorie_id = categorie_id;
    r.fournisseur = "Logiciel";
    r.montant_ht = 3000;
    r.tva_taux = 2000;
    r.next_occurrence = utils::parse_day(due).value();
    r.created_by = cabinet_id == principal.id ? principal.admin : voisin.admin;
    const auto id = models::DepenseRecurrente::create(s, r).id;
    s.commit();
    return id;
  }
  // Sends the fields as a form and returns the response to the post itself, so callers see the 302
  // of an accepted form and not the page it leads to.
  http::TestResponse post(const std::string& login, const std::string& url, const Fields& fields) {
    http::MultiDict form;
    for (const auto& [k, v] : fields) form.add(k, v);
    return as(login).post(url, form);
  }
  // The supplier cells of the list at that address, in order.
  std::vector<std::string> listed(const std::string& url) {
    // Scrapes raw HTML: entities stay encoded, and the class attribute must be exactly this one
    // and close the tag. If the template gave the cell a second class or a later attribute, the
    // result would be an empty list, not an error.
    const auto page = as(login::praticien).get(url);
    EXPECT_EQ(page.status, 200) << url;
    std::vector<std::string> out;
    const std::string cell = R"(class="depense-fournisseur">)";
    // Restarting one character past the last match is enough to move on, since the marker cannot
    // match again at the same place.
    for (auto at = page.body.find(cell); at != std::string::npos; at = page.body.find(cell, at + 1)) {
      const auto start = at + cell.size();
      // Takes everything up to the next tag: for depense-fournisseur">MMA</td> it yields MMA.
      out.push_back(page.body.substr(start, page.body.find_first_of("<", start) - start));
    }
    return out;
  }
};

// Follows an expense from the first opening of the pages to the stored amounts, once entered with
// VAT included and once before VAT.
TEST_F(ExpensePages, AnExpenseEnteredWithVatKeepsItsTtc) {
  // Opening a page adds the practice's default categories and the VAT rates, once.
  ASSERT_EQ(as(login::praticien).get("/comptabilite/depenses/create").status, 200);
  ASSERT_EQ(as(login::praticien).get("/comptabilite/depenses").status, 200);
  // Two pages have been opened by now, so exactly 8 categories and 4 rates shows that the second
  // opening added nothing.
  EXPECT_EQ(count("categories_depenses", "cabinet_id = :c", {{"c", principal.id}}), 8);
  EXPECT_EQ(count("tva_taux"), 4);
  {
    // Renames one default behind the application's back. The block ends the session before the
    // next request, which then has to find the committed name.
    auto s = app->db->session();
    s.execute("UPDATE categories_depenses SET nom = 'Assurance RCP' WHERE nom = 'Assurances' AND cabinet_id = :c",
              {{"c", principal.id}});
    s.commit();
  }
  ASSERT_EQ(as(login::praticien).get("/comptabilite/depenses/recurrentes").status, 200);
  // The renamed row stays and a fresh Assurances is added beside it, which makes 8 + 1 = 9.
  EXPECT_EQ(count("categories_depenses", "cabinet_id = :c", {{"c", principal.id}}), 9)
      << "defaults are matched by name";
  const auto loyer = count("categories_depenses", "cabinet_id = :c AND nom = 'Loyer et charges'", {{"c", principal.id}});
  ASSERT_EQ(loyer, 1);
  auto s = app->db->session();
  const auto categorie_id =
      s.scalar("SELECT id FROM categories_depenses WHERE cabinet_id = :c AND nom = 'Loyer et charges'",
               {{"c", principal.id}})
          ->as_int();
  // Ends the transaction that the read opened. The session object lives until the end of the test,
  // so without this the transaction would stay open across the requests below.
  s.rollback();

  // The amount is typed with VAT included, so the base is worked back: 100.00 / 1.20 = 83.33, and
  // the VAT is the remainder, 16.67, so that the two add up to exactly 100.00. The blanks around
  // the supplier are there to show that the stored name is trimmed.
  auto res = post(login::praticien, "/comptabilite/depenses/create",
                   {{"fournisseur", "  SCI Les Tilleuls "}, {"categorie_id", std::to_string(categorie_id)},
                    {"mode_saisie", "ttc"}, {"montant", "100.00"}, {"tva_taux", "20.00"},
                    {"date_depense", "2024-03-05"}});
  ASSERT_EQ(res.status, 302) << res.body;
  EXPECT_EQ(res.location(), "/comptabilite/depenses");
  // The confirmation is shown by the next page opened after the redirect, which is why the list is
  // fetched here.
  EXPECT_NE(as(login::praticien).get("/comptabilite/depenses").body.find("Dépense enregistrée."), std::string::npos);
  EXPECT_EQ(count("depenses",
                  "fournisseur = 'SCI Les Tilleuls' AND montant_ht = 83.33 AND montant_tva = 16.67 AND "
                  "montant_ttc = 100.00 AND tva_taux = 20 AND date_depense = '2024-03-05' AND created_by = :u",
                  {{"u", principal.praticien}}),
            1);
  // The odd spacing is deliberate: the untrimmed supplier brings two blanks before and one after,
  // added to the single blanks of the sentence, so three and then two.
  EXPECT_EQ(count("audit_logs", "action = 'create_depense' AND details = :d",
                  {{"d", "Création dépense   SCI Les Tilleuls  100,00 €"}}),
            1)
      << "the supplier as typed";

  // In the other entry mode the amount is the base: 120.00 gives 24.00 of VAT and 144.00 in all.
  // The response is not looked at; the count below fails if the form was refused.
  post(login::praticien, "/comptabilite/depenses/create",
       {{"fournisseur", "Pharmacie"}, {"categorie_id", std::to_string(categorie_id)}, {"mode_saisie", "ht"},
        {"montant", "120.00"}, {"tva_taux", "20.00"}, {"date_depense", "2024-03-06"}});
  EXPECT_EQ(count("depenses", "fournisseur = 'Pharmacie' AND montant_ht = 120 AND montant_tva = 24 AND montant_ttc = 144"),
            1);
}

// One refused entry: the fields that differ from a valid form and the message the page must show.
// The name becomes part of the test's name, so it has to be unique and free of blanks and
// punctuation.
struct RefusalCase {
  const char* name;
  // Only replaces fields the valid form already has; a name missing from it is ignored without a
  // word, and the case would then post a valid form.
  Fields changes;
  const char* message;
};

class ExpenseFormRefusals : public ExpensePages, public ::testing::WithParamInterface<RefusalCase> {};

// The expense form and the template form must refuse the same entries with the same messages, so
// every case is posted to both. The starting form is valid, which leaves the changed field as the
// only reason for a refusal.
TEST_P(ExpenseFormRefusals, ComeBackWithWhatWasTypedAndStoreNothing) {
  const auto categorie_id = category(principal.id, "Fournitures");
  Fields fields{{"fournisseur", "Papeterie Martin"}, {"categorie_id", std::to_string(categorie_id)},
                {"mode_saisie", "ttc"}, {"montant", "12.50"}, {"tva_taux", "20.00"}, {"date_depense", "2024-03-05"}};
  for (const auto& [k, v] : GetParam().changes)
    for (auto& f : fields)
      if (f.first == k) f.second = v;
  // Both addresses receive the same set of fields, the template's extra ones included.
  for (const char* url : {"/comptabilite/depenses/create", "/comptabilite/depenses/recurrentes/create"}) {
    auto with_template = fields;
    with_template.emplace_back("periodicite", "mensuelle");
    // Copies the date after the case's changes were applied, so the bad date reaches the template
    // form as well, under the name that form uses.
    for (const auto& f : fields)
      if (f.first == "date_depense") with_template.emplace_back("next_occurrence", f.second);
    const auto res = post(login::praticien, url, with_template);
    // A refusal shows the form again with status 200, whereas an accepted entry redirects with
    // 302.
    EXPECT_EQ(res.status, 200) << url;
    EXPECT_NE(res.body.find(GetParam().message), std::string::npos) << url << "\n" << res.body;
    EXPECT_NE(res.body.find(R"(value="Papeterie Martin")"), std::string::npos) << url;
  }
  // Counted after both posts and over the whole table, so a row stored by either form, for any
  // practice, would show.
  EXPECT_EQ(count("depenses"), 0);
  EXPECT_EQ(count("depenses_recurrentes"), 0);
}

// A zero amount is answered as a missing one, not as one that is too small. In "12 50" the blank
// does not separate a group of three digits, and "1.234,50" mixes two separators, so both are
// refused instead of being guessed at. Category 0 stands for no choice made.
INSTANTIATE_TEST_SUITE_P(
    ExpensePages, ExpenseFormRefusals,
    ::testing::Values(RefusalCase{"ZeroAmount", {{"montant", "0"}}, "Ce champ est obligatoire."},
                      RefusalCase{"NegativeAmount", {{"montant", "-12.50"}}, "Le montant doit être supérieur à 0."},
                      RefusalCase{"BadGrouping", {{"montant", "12 50"}}, "Nombre décimal invalide (exemple : 1 234,50)."},
                      RefusalCase{"CommaAndPoint", {{"montant", "1.234,50"}}, "Nombre décimal invalide (exemple : 1 234,50)."},
                      RefusalCase{"NoCategory", {{"categorie_id", "0"}}, "Veuillez choisir une catégorie."},
                      RefusalCase{"RateNotOffered", {{"tva_taux", "7.00"}}, "Choix invalide."},
                      RefusalCase{"YearOutOfRange", {{"date_depense", "0000-01-01"}}, "Date invalide."}),
    [](const auto& info) { return std::string(info.param.name); });

// Amounts typed the French way are the same amounts: a decimal comma, blanks between thousands.
TEST_F(ExpensePages, AnAmountTypedWithACommaAndBlanksIsStoredExactly) {
  const auto categorie_id = category(principal.id, "Loyer");
  // In the last pair the escape takes exactly four hexadecimal digits, 00a0, a no-break space; the
  // three zeros after it are plain text, so the typed amount is 2 000. Browsers and spreadsheets
  // often give French numbers with that blank.
  for (const auto& [typed, stored] : {std::pair{"1 234,50", "1234.50"}, std::pair{"25,6", "25.60"},
                                      std::pair{"2\u00a0000", "2000.00"}}) {
    const auto res = post(login::praticien, "/comptabilite/depenses/create",
                          {{"fournisseur", std::string("Typé ") + typed}, {"categorie_id", std::to_string(categorie_id)},
                           {"mode_saisie", "ttc"}, {"montant", typed}, {"tva_taux", "0.00"}, {"date_depense", "2024-02-01"}});
    EXPECT_EQ(res.status, 302) << typed << "\n" << res.body.substr(0, 600);
    // The supplier carries the typed amount, so each pass finds its own row among those stored
    // before. The expected value is written into the condition as a number and is therefore
    // compared as an amount, not as text.
    EXPECT_EQ(count("depenses", std::string("montant_ttc = ") + stored + " AND fournisseur = :f", {{"f", std::string("Typé ") + typed}}), 1)
        << typed;
  }
}

// A rate of zero is a real choice and must not be read as no rate at all: a form that fell back to
// another rate would change the amounts on the next save.
TEST_F(ExpensePages, EditingAnExpenseAtNoVatProposesNoVat) {
  const auto categorie_id = category(principal.id, "Assurances");
  const auto id = expense(principal.id, categorie_id, "MMA", "2024-02-01", 4999, 0);
  const auto url = "/comptabilite/depenses/" + std::to_string(id) + "/edit";
  const auto form = as(login::praticien).get(url);
  ASSERT_EQ(form.status, 200);
  // The options carry the rate with two decimals, so the stored 0 has to be written 0.00 for the
  // right one to be selected.
  EXPECT_NE(form.body.find(R"(<option value="0.00" selected>)"), std::string::npos) << form.body;
  EXPECT_NE(form.body.find(R"(value="49.99")"), std::string::npos);

  // Posts back what the form proposed. At 0 % the amounts before and after VAT are equal, 49.99,
  // so a rate changed along the way would push them apart.
  const auto saved = post(login::praticien, url,
                          {{"fournisseur", "MMA"}, {"categorie_id", std::to_string(categorie_id)}, {"mode_saisie", "ttc"},
                           {"montant", "49.99"}, {"tva_taux", "0.00"}, {"date_depense", "2024-02-01"}});
  ASSERT_EQ(saved.status, 302) << saved.body;
  // The row was created under the admin's id, so finding the practitioner in updated_by shows that
  // the save recorded who made it.
  EXPECT_EQ(count("depenses", "id = :id AND montant_ht = 49.99 AND montant_ttc = 49.99 AND updated_by = :u",
                  {{"id", id}, {"u", principal.praticien}}),
            1)
      << "saving unchanged keeps the amounts";
  EXPECT_EQ(count("audit_logs", "action = 'update_depense' AND details = 'Modification dépense MMA'"), 1);
}

// Four rows with distinct roles: two paid by CB, one whose reference alone contains Loyer, and one
// of the other practice that matches several filters and must never be listed. The expected lists
// also fix the order, latest date first.
TEST_F(ExpensePages, TheListFiltersBySearchDatesCategoryAndPaymentMode) {
  const auto loyer = category(principal.id, "Loyer");
  const auto divers = category(principal.id, "Divers");
  expense(principal.id, loyer, "LOYER SCI", "2024-01-05", 80000, 0, std::nullopt, "CB");
  expense(principal.id, divers, "Électricité", "2024-02-05", 5000, 2000, std::string("Facture Loyer mars"));
  expense(principal.id, divers, "Papeterie", "2024-03-05", 1000, 2000, std::nullopt, "CB");
  expense(voisin.id, category(voisin.id, "Loyer"), "LOYER voisin", "2024-01-05", 1000, 0);

  using L = std::vector<std::string>;
  EXPECT_EQ(listed("/comptabilite/depenses"), (L{"Papeterie", "Électricité", "LOYER SCI"}));
  // Électricité is found through its invoice reference, LOYER SCI through its supplier; letter
  // case does not matter.
  EXPECT_EQ(listed("/comptabilite/depenses?query=loyer"), (L{"Électricité", "LOYER SCI"}));
  EXPECT_EQ(listed("/comptabilite/depenses?query=electricite"), (L{"Électricité"})) << "accents folded";
  // Month 13 is not a date, so the start bound is dropped while the valid end bound still applies
  // and leaves Papeterie, dated 5 March, out.
  EXPECT_EQ(listed("/comptabilite/depenses?date_debut=2024-13-01&date_fin=2024-02-28"), (L{"Électricité", "LOYER SCI"}));
  EXPECT_EQ(listed("/comptabilite/depenses?date_debut=2024-02-01"), (L{"Papeterie", "Électricité"}));
  EXPECT_EQ(listed("/comptabilite/depenses?categorie_id=" + std::to_string(divers)), (L{"Papeterie", "Électricité"}));
  // Category 0 means no category filter, not a category without rows.
  EXPECT_EQ(listed("/comptabilite/depenses?categorie_id=0"), (L{"Papeterie", "Électricité", "LOYER SCI"}));
  EXPECT_EQ(listed("/comptabilite/depenses?mode_paiement=CB"), (L{"Papeterie", "LOYER SCI"}));
  EXPECT_EQ(listed("/comptabilite/depenses?page=9"), L{}) << "past the end: an empty page";
  // Asks for at least one, because the list is opened many times above and the test does not fix
  // how many of those visits are recorded.
  EXPECT_GE(count("audit_logs", "action = 'view_depenses_list' AND details = 'Consultation liste des dépenses'"), 1);
}

// Creates a template through its form, then runs the generation twice to see its due date move on.
// The total is 30.00 plus 20 %, so 36.00.
TEST_F(ExpensePages, AMonthlyTemplateIsGeneratedFromTheList) {
  const auto categorie_id = category(principal.id, "Abonnements");
  auto created = post(login::praticien, "/comptabilite/depenses/recurrentes/create",
                      {{"fournisseur", "Logiciel"}, {"categorie_id", std::to_string(categorie_id)},
                       {"mode_saisie", "ht"}, {"montant", "30.00"}, {"tva_taux", "20.00"},
                       {"periodicite", "mensuelle"}, {"next_occurrence", "2024-01-31"}, {"is_active", "y"}});
  ASSERT_EQ(created.status, 302) << created.body;
  EXPECT_EQ(created.location(), "/comptabilite/depenses/recurrentes");
  EXPECT_EQ(count("depenses_recurrentes", "montant_ttc = 36 AND created_by = :u AND is_active = :t",
                  {{"u", principal.praticien}, {"t", true}}),
            1);
  const auto generated = as(login::praticien).post("/comptabilite/depenses/recurrentes/generate", http::MultiDict{});
  ASSERT_EQ(generated.status, 302);
  EXPECT_EQ(generated.location(), "/comptabilite/depenses");
  EXPECT_NE(as(login::praticien).get("/comptabilite/depenses").body.find("1 dépense(s) générée(s)."), std::string::npos);
  // Each run makes one expense for the template, even though many months are overdue. The first is
  // dated 31 January; the due date then moves to the next month, and this run makes the one of 28
  // February. The two audit entries below, each speaking of 1 expense, confirm it.
  as(login::praticien).post("/comptabilite/depenses/recurrentes/generate", http::MultiDict{});
  EXPECT_EQ(count("depenses", "date_depense = '2024-01-31' OR date_depense = '2024-02-28'"), 2);
  EXPECT_EQ(count("audit_logs", "action = 'generate_depenses_recurrentes' AND details = 'Génération de 1 dépenses récurrentes'"),
            2);
}

TEST_F(ExpensePages, DeletingATemplateKeepsItsExpensesAndRefusesWhoMayNot) {
  const auto categorie_id = category(principal.id, "Abonnements");
  const auto id = recurrence(principal.id, categorie_id, "2024-01-01");
  // The template fell due long ago, so this run gives it one linked expense. The deletion needs
  // that link to exist, or the check that it is cleared would prove nothing.
  as(login::praticien).post("/comptabilite/depenses/recurrentes/generate", http::MultiDict{});
  ASSERT_EQ(count("depenses", "depense_recurrente_id = :id", {{"id", id}}), 1);
  const auto url = "/comptabilite/depenses/recurrentes/" + std::to_string(id) + "/delete";
  // The refusal is a redirect to the templates page, with the same status as a successful
  // deletion, so only the row count tells them apart.
  const auto refused = as(login::secretaire).post(url, http::MultiDict{});
  EXPECT_EQ(refused.status, 302);
  EXPECT_EQ(refused.location(), "/comptabilite/depenses/recurrentes");
  EXPECT_EQ(count("depenses_recurrentes"), 1);
  const auto deleted = as(login::praticien).post(url, http::MultiDict{});
  ASSERT_EQ(deleted.status, 302);
  EXPECT_EQ(count("depenses_recurrentes"), 0);
  // The expense outlives its template and merely loses the link to it.
  EXPECT_EQ(count("depenses", "depense_recurrente_id IS NULL"), 1);
  EXPECT_EQ(count("audit_logs", "action = 'delete_depense_recurrente' AND details = :d",
                  {{"d", "Suppression récurrence Logiciel (" + std::to_string(id) + ")"}}),
            1);
}

// The page holds two forms whose fields are told apart by the prefixes cat- and sous-. The test
// goes through both: a creation, a repeated name, then a form that fails its own checks.
TEST_F(ExpensePages, TheCategoriesPageCreatesAndRefusesADuplicateName) {
  // Carries the category form's submit button together with a stray field of the other form, which
  // must not lead to a subcategory.
  const auto created = post(login::praticien, "/comptabilite/depenses/categories",
                            {{"cat-nom", "Formation"}, {"cat-type", "fixe"}, {"cat-is_active", "y"},
                             {"cat-submit", "Enregistrer"}, {"sous-nom", "ignored"}});
  ASSERT_EQ(created.status, 302) << created.body;
  EXPECT_EQ(created.location(), "/comptabilite/depenses/categories");
  EXPECT_EQ(count("categories_depenses", "nom = 'Formation' AND type = 'fixe' AND cabinet_id = :c", {{"c", principal.id}}), 1);
  EXPECT_EQ(count("sous_categories_depenses"), 0) << "only the posted form is read";
  EXPECT_NE(as(login::praticien).get("/comptabilite/depenses/categories").body.find("Catégorie créée."), std::string::npos);

  // Assurances is not created by this test: it is one of the defaults added when the page was
  // opened, so the name is already taken.
  const auto duplicate = post(login::praticien, "/comptabilite/depenses/categories",
                              {{"cat-nom", "Assurances"}, {"cat-type", "variable"}, {"cat-submit", "Enregistrer"}});
  ASSERT_EQ(duplicate.status, 302);
  const auto page = as(login::praticien).get("/comptabilite/depenses/categories");
  // The apostrophe appears as &#39; because the message is escaped in the page.
  EXPECT_NE(page.body.find("Erreur lors de l&#39;enregistrement de la catégorie: Ce nom est déjà utilisé."),
            std::string::npos)
      << page.body;
  EXPECT_EQ(count("categories_depenses", "nom = 'Assurances'"), 1);

  // Yields 0 when the category is not there exactly once, so a failed creation shows up in the
  // checks that follow instead of reading a missing result.
  const auto formation =
      count("categories_depenses", "nom = 'Formation'") == 1
          ? app->db->session().scalar("SELECT id FROM categories_depenses WHERE nom = 'Formation'")->as_int()
          : 0;
  const auto sous = post(login::praticien, "/comptabilite/depenses/categories",
                         {{"sous-categorie_id", std::to_string(formation)}, {"sous-nom", "Congrès"},
                          {"sous-is_active", "y"}, {"sous-submit", "Enregistrer"}});
  ASSERT_EQ(sous.status, 302);
  EXPECT_EQ(count("sous_categories_depenses", "nom = 'Congrès' AND categorie_id = :c", {{"c", formation}}), 1);
  const auto api = as(login::praticien).get("/comptabilite/api/depenses/sous-categories/" + std::to_string(formation));
  ASSERT_EQ(api.status, 200);
  EXPECT_NE(api.body.find(R"("nom":"Congrès")"), std::string::npos) << api.body;
  // The same name under the same category is refused, and the count below stays at 1.
  post(login::praticien, "/comptabilite/depenses/categories",
       {{"sous-categorie_id", std::to_string(formation)}, {"sous-nom", "Congrès"}, {"sous-submit", "Enregistrer"}});
  EXPECT_NE(as(login::praticien).get("/comptabilite/depenses/categories").body.find(
                "Erreur lors de l&#39;enregistrement de la sous-catégorie: Ce nom est déjà utilisé."),
            std::string::npos);
  EXPECT_EQ(count("sous_categories_depenses"), 1);

  // An empty name is caught by the form's own checks, so the page comes back at once with 200; a
  // name already in use is only reported after a redirect.
  const auto invalid = post(login::praticien, "/comptabilite/depenses/categories",
                            {{"cat-nom", ""}, {"cat-type", "fixe"}, {"cat-submit", "Enregistrer"}});
  EXPECT_EQ(invalid.status, 200);
  EXPECT_NE(invalid.body.find("Erreur dans le formulaire catégorie."), std::string::npos);
}

// Asks for the neighbour's records in every way the pages offer: reading, deleting, and saving
// with a foreign id slipped into a form. The answers must not reveal that the records exist, and
// the rows must be unchanged at the end.
TEST_F(ExpensePages, AnotherPracticesRecordsLookMissing) {
  const auto theirs = category(voisin.id, "Loyer voisin");
  const auto expense_id = expense(voisin.id, theirs, "Bailleur voisin", "2024-01-05", 1000, 0);
  const auto template_id = recurrence(voisin.id, theirs, "2024-01-01");
  // Declared outside the block so that the id outlives the session, which is closed before the
  // first request.
  std::int64_t their_sub = 0;
  {
    auto s = app->db->session();
    s.execute("INSERT INTO sous_categories_depenses (categorie_id, nom, is_active) VALUES (:c, 'Charges', :t)",
              {{"c", theirs}, {"t", true}});
    their_sub = s.scalar("SELECT id FROM sous_categories_depenses WHERE nom = 'Charges'")->as_int();
    s.commit();
  }
  for (const auto& url : {"/comptabilite/depenses/" + std::to_string(expense_id) + "/edit",
                          "/comptabilite/depenses/recurrentes/" + std::to_string(template_id) + "/edit",
                          "/comptabilite/depenses/categories?edit_cat=" + std::to_string(theirs),
                          "/comptabilite/depenses/categories?edit_sous=" + std::to_string(their_sub)})
    EXPECT_EQ(as(login::praticien).get(url).status, 404) << url;
  EXPECT_EQ(as(login::praticien).post("/comptabilite/depenses/" + std::to_string(expense_id) + "/delete",
                                      http::MultiDict{}).status,
            404);
  // Unlike the pages, this address answers 200 with an empty list for a category of another
  // practice.
  const auto api = as(login::praticien).get("/comptabilite/api/depenses/sous-categories/" + std::to_string(theirs));
  ASSERT_EQ(api.status, 200);
  EXPECT_EQ(api.body, R"({"items":[]})");
  // The hidden id points at their category. The post ends in a redirect like an ordinary save, so
  // the unchanged name in the table is the real check.
  const auto sneaked = post(login::praticien, "/comptabilite/depenses/categories",
                            {{"cat-cat_id", std::to_string(theirs)}, {"cat-nom", "Pris"}, {"cat-type", "fixe"},
                             {"cat-submit", "Enregistrer"}});
  EXPECT_EQ(sneaked.status, 302);
  EXPECT_EQ(count("categories_depenses", "id = :id AND nom = 'Loyer voisin'", {{"id", theirs}}), 1);
  const auto mine = category(principal.id, "Mienne");
  // Pairs their subcategory with a category of our own. Checking only the category would let this
  // through and move the subcategory into our practice, so the row's name and its parent are both
  // verified.
  post(login::praticien, "/comptabilite/depenses/categories",
       {{"sous-sous_id", std::to_string(their_sub)}, {"sous-categorie_id", std::to_string(mine)}, {"sous-nom", "Pris"},
        {"sous-submit", "Enregistrer"}});
  EXPECT_EQ(count("sous_categories_depenses", "id = :id AND nom = 'Charges' AND categorie_id = :c",
                  {{"id", their_sub}, {"c", theirs}}),
            1);
  EXPECT_NE(as(login::praticien).get("/comptabilite/depenses/categories").body.find(
                "Erreur lors de l&#39;enregistrement de la sous-catégorie: Sous-catégorie introuvable."),
            std::string::npos);
  EXPECT_EQ(count("depenses"), 1);
  EXPECT_EQ(count("depenses_recurrentes"), 1);
}

// For these addresses a missing permission gives a 403 with a JSON body instead of a redirect to a
// page.
TEST_F(ExpensePages, TheJsonRowsAnswerTheirRefusalAsJson) {
  {
    auto s = app->db->session();
    // Removes the rights from the secretary's role, found through the user, and commits so that
    // the next request sees the change. The practitioner's access is checked at the end to show
    // that only that role lost it.
    s.execute("DELETE FROM permissions WHERE resource = 'comptabilite'"
              " AND role_id IN (SELECT role_id FROM users WHERE id = :u)",
              {{"u", principal.secretaire}});
    s.commit();
  }
  const auto settings = as(login::secretaire).get("/comptabilite/api/parametres");
  EXPECT_EQ(settings.status, 403);
  EXPECT_EQ(settings.body, R"({"error":"Permissions insuffisantes"})");
  const auto generate = as(login::secretaire).post("/comptabilite/depenses/recurrentes/generate", http::MultiDict{});
  EXPECT_EQ(generate.status, 403);
  EXPECT_EQ(generate.body, R"({"error":"Permissions insuffisantes"})");
  const auto ok = as(login::praticien).get("/comptabilite/api/parametres");
  ASSERT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find(R"("delai_alerte_rouge":30)"), std::string::npos) << ok.body;
}

// File keys live in the key store of the server edition: a Redis database of this test's own.
class ExpenseDocuments : public ExpensePages {
 protected:
  // Starts the application itself instead of calling the parent's SetUp, because the key store
  // address and the upload folder have to be known at start. The skip comes first, before anything
  // is created.
  void SetUp() override {
    const char* keystore = std::getenv("QN_TEST_KEYSTORE_REDIS_URL");
    if (!keystore || !*keystore) GTEST_SKIP() << "QN_TEST_KEYSTORE_REDIS_URL not set";
    const char* tmp = std::getenv("QN_TEST_TMP");
    // The random suffix keeps runs that go on at the same time out of each other's files.
    root = std::filesystem::path(tmp && *tmp ? tmp : std::filesystem::temp_directory_path().string()) /
           ("expense-files-" + crypto::hex_lower(crypto::random_bytes(8)));
    // Taken before the start, since its address is passed to the application's environment; the
    // database is then emptied so that no key from an earlier use is found.
    lease.emplace(keystore);
    start({.env = {{"ENCRYPTION_REDIS_URL", lease->url()}},
           .configure = [this](config::Config& c) { c.upload_folder = root / "uploads"; }});
    app->encryption_redis->flushdb();
  }
  void TearDown() override {
    ExpensePages::TearDown();
    std::error_code ec;
    // TearDown also runs after a skipped SetUp, when root is still empty, hence the test. The
    // error code overload keeps a failed removal from throwing.
    if (!root.empty()) std::filesystem::remove_all(root, ec);
  }
  std::filesystem::path root;
  std::optional<test::RedisDatabaseLease> lease;
};

// Two documents of one name stored in the same second keep apart; each is enciphered under the practice's
// key when the user holds it, and an extension outside the list is not stored.
TEST_F(ExpenseDocuments, GetUniqueEncipheredFiles) {
  // Logging in comes first: the session key read on the next line must be there for the files to
  // be enciphered.
  as(login::praticien);
  const auto key = app->file_cipher->get_session_key(principal.praticien, principal.id);
  ASSERT_TRUE(key);
  http::UploadedFile upload{"piece", "Facture été.PDF", "application/pdf", "%PDF-1.4 facture"};
  // A fixed moment, 09:00 on 5 March 2024, gives the 20240305_090000 part of the path and puts
  // both uploads in the same second.
  const auto now = utils::parse_day("2024-03-05").value() + std::chrono::hours(9);
  const auto first = services::depenses::handle_piece_jointe(*app->storage, app->file_cipher.get(), &upload,
                                                             principal.praticien, principal.id, now);
  const auto second = services::depenses::handle_piece_jointe(*app->storage, app->file_cipher.get(), &upload,
                                                              principal.praticien, principal.id, now);
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  const std::string prefix = std::to_string(principal.id) + "/depenses/20240305_090000_";
  EXPECT_EQ(first->rfind(prefix, 0), 0u) << *first;
  // The file name is made plain, with the accents folded and the blank turned into an underscore,
  // but the extension keeps its capitals and is still accepted.
  EXPECT_TRUE(first->ends_with("_Facture_ete.PDF")) << *first;
  for (const auto& path : {*first, *second}) {
    const auto stored = app->storage->get_file(path).value();
    const std::string plain(upload.data);
    // Looks for the clear text in the stored bytes, then deciphers them with the practice's key:
    // the first check alone would also pass on damaged data.
    EXPECT_EQ(std::string(stored.begin(), stored.end()).find(plain), std::string::npos) << "enciphered";
    const auto back = services::file_cipher::decrypt_stored(stored, *key);
    EXPECT_EQ(std::string(back.begin(), back.end()), plain);
  }
  http::UploadedFile script{"piece", "facture.html", "text/html", "<script>"};
  EXPECT_FALSE(services::depenses::handle_piece_jointe(*app->storage, app->file_cipher.get(), &script,
                                                       principal.praticien, principal.id, now));
  // A form sent without a document passes a null upload, which yields no path.
  EXPECT_FALSE(services::depenses::handle_piece_jointe(*app->storage, app->file_cipher.get(), nullptr,
                                                       principal.praticien, principal.id, now));
}

}  // namespace
}  // namespace qn
