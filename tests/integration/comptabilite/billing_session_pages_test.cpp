// The billing session pages through the real login: the form's rules, what creation and edit store, the
// quick status, the lookups, the guards, the stored prescriptions on both storage backends, and the
// certificate of care read back with poppler.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gd.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/base/actor.hpp"
#include "app/services/billing/attestation_service.hpp"
#include "app/comptabilite/seance_service.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/user_error.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/test_bucket.hpp"

namespace qn::billing_pages {
namespace {

namespace fs = std::filesystem;
namespace login = test::login;
using Bytes = std::vector<std::uint8_t>;

// Stands in for a scan wherever a PDF is uploaded. It opens with the %PDF signature, which the
// storage tests look for in the raw stored bytes, and the served copy must equal it byte for byte.
const std::string kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";

// Gives midnight of the date with no time of day, so a date read back from the database can be
// compared with it by plain equality.
sql::Timestamp day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

// Base of the suites below. Each test starts from one patient in each of two practices and two
// active acts in the principal practice; the helpers add rows straight through the models, so a
// test can set up states without passing the form's rules.
class BillingSessionPages : public test::AppTest {
 protected:
  // The base set-up has to run first, because prepare() needs the open database and the ids in
  // principal and voisin.
  void SetUp() override {
    AppTest::SetUp();
    prepare();
  }
  // Kept apart from SetUp() because Prescriptions starts the application with its own
  // configuration and then calls this for the same rows.
  void prepare() {
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.admin, "MARTIN", "Léa");
    voisin_patient = test::make_patient(s, voisin.id, voisin.admin, "VOISIN", "Paul");
    // Committed before act() is called, since act() works in a session of its own and would not
    // see uncommitted rows.
    s.commit();
    bilan_act = act("Bilan orthoptique", "bilan", 3900);
    reeduc_act = act("Rééducation accentuée", "rééducation", 2080);
  }
  // Stores an act and returns its id; the price is in cents, so 3900 is 39.00 €. Passing a cabinet
  // also switches the creator to the neighbour's administrator, so voisin.id is the one value that
  // gives a consistent row.
  std::int64_t act(const std::string& nom, const std::string& categorie, std::int64_t cents, bool active = true,
                   std::optional<std::int64_t> cabinet = std::nullopt) {
    auto s = app->db->session();
    models::ActeType a;
    a.cabinet_id = cabinet.value_or(principal.id);
    a.nom = nom;
    a.categorie = categorie;
    a.tarif_ngap_ccam = cents;
    a.is_active = active;
    a.created_by = cabinet ? voisin.admin : principal.admin;
    const auto id = models::ActeType::create(s, a).id;
    s.commit();
    return id;
  }
  // Inserts a session dated 10 January 2026, sent on the 12th, for 39.00 €, with no payment date
  // and no status set. The owner becomes the credited practitioner, which is what the ownership
  // guards compare. With a cabinet, patient and act come from the neighbour's side too.
  std::int64_t seance(std::int64_t owner, std::optional<std::int64_t> cabinet = std::nullopt) {
    auto s = app->db->session();
    models::Seance se;
    se.cabinet_id = cabinet.value_or(principal.id);
    se.patient_id = cabinet ? voisin_patient : patient;
    // The neighbour's act is created on the spot, in act()'s own committed session, and the
    // counter gives each one a different name.
    se.acte_type_id = cabinet ? act("Acte voisin " + std::to_string(++made), "bilan", 1000, true, cabinet) : bilan_act;
    se.acte_categorie = "bilan";
    se.orthoptiste_id = owner;
    se.date_seance = day(2026, 1, 10);
    se.montant_total = 3900;
    se.date_envoi_fse = day(2026, 1, 12);
    const auto id = models::Seance::create(s, se).id;
    s.commit();
    return id;
  }
  // Opens a fresh session on each call, so it shows what a request has committed and not a copy
  // loaded earlier. A missing row makes value() throw, which fails the test.
  models::Seance row(std::int64_t id) {
    auto s = app->db->session();
    return models::Seance::find(s, id).value();
  }
  // A complete post that the form accepts: 27.30 + 11.70 = 39.00, in euros with a decimal point.
  // An acte of 0 means the default bilan act. The category stays "bilan" whatever act is passed,
  // so a test that uses an act of another category must change that field as well.
  http::MultiDict form(std::int64_t acte = 0) const {
    return {{"patient_id", std::to_string(patient)}, {"patient_display", "Léa MARTIN"},
            {"acte_categorie", "bilan"},             {"acte_type_id", std::to_string(acte ? acte : bilan_act)},
            {"date_seance", "2026-01-10"},          {"montant_total", "39.00"},
            {"part_ameli", "27.30"},                {"part_mutuelle", "11.70"},
            {"statut", "En attente"}};
  }
  // Finds the row a request has just created by taking the highest id. On an empty table MAX gives
  // NULL, so call it after checking that the creation succeeded.
  std::int64_t latest_seance() const {
    auto s = app->db->session();
    return s.scalar("SELECT MAX(id) FROM seances")->as<std::int64_t>();
  }
  std::int64_t patient = 0, voisin_patient = 0, bilan_act = 0, reeduc_act = 0;
  int made = 0;
};

// --- The form's rules -------------------------------------------------------------------------------

struct FormCase {
  // Becomes the suffix of the test's name, where GoogleTest accepts letters, digits and
  // underscores.
  const char* name;
  // Fields laid over form() in this order. Values starting with @ are placeholders for ids that do
  // not exist yet when the parameters are built.
  std::vector<std::pair<std::string, std::string>> changes;
  std::optional<std::string> file;  // an uploaded file's name
  std::string message;              // shown on the form; empty: saved
};

class SeanceFormRules : public BillingSessionPages, public ::testing::WithParamInterface<FormCase> {};

// Posts the valid form with one case's changes, then takes one of two paths. An empty message
// expects a redirect and one more row; otherwise the form must come back with the message and the
// typed comment, and the row count must not move.
TEST_P(SeanceFormRules, RefusedWithTheFieldsMessageOrSaved) {
  auto fields = form();
  const std::int64_t deactivated = act("Ancien bilan", "bilan", 3000, false);
  // Each pair is copied, so replacing a placeholder leaves the shared parameter as it was.
  for (auto [k, v] : GetParam().changes) {
    if (v == "@reeduc") v = std::to_string(reeduc_act);
    if (v == "@inactive") v = std::to_string(deactivated);
    fields.set(k, v);
  }
  // The ampersand and the accents show two things at once when the form is redisplayed: the text
  // is kept, and it is escaped for HTML.
  fields.set("commentaire_seance", "Texte tapé & gardé");
  std::vector<http::TestFile> files;
  if (GetParam().file) files.push_back({"piece_jointe", *GetParam().file, kPdf, "application/pdf"});
  const auto before = count("seances");
  auto res = as(login::admin).post_multipart("/comptabilite/seance/create", fields, files);
  if (GetParam().message.empty()) {
    ASSERT_EQ(res.status, 302) << res.body;
    EXPECT_EQ(count("seances"), before + 1);
    return;
  }
  // A refusal is answered with 200 and the form itself, not with an error status, so the status
  // alone separates it from the 302 of a saved session.
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(GetParam().message), std::string::npos) << GetParam().message;
  EXPECT_NE(res.body.find("Texte tapé &amp; gardé"), std::string::npos) << "the typed values come back";
  EXPECT_EQ(count("seances"), before);
}

// Dates are set against form()'s session date of 10 January: an FSE date of the 9th is one day too
// early. PaymentBeforeSession gives no FSE date, so the payment is compared with the session
// instead. Zero counts as a missing total, 1000 lies just over the limit, and SCAN.PDF shows that
// the extension's case does not matter. Messages are written as they appear in the page, with
// apostrophes escaped as &#39;.
INSTANTIATE_TEST_SUITE_P(
    Cases, SeanceFormRules,
    ::testing::Values(
        FormCase{"Valid", {}, std::nullopt, ""},
        FormCase{"FseBeforeSession", {{"date_envoi_fse", "2026-01-09"}}, std::nullopt,
                 "La date d&#39;envoi FSE ne peut pas être antérieure à la date de séance."},
        FormCase{"PaymentBeforeFse", {{"date_envoi_fse", "2026-01-12"}, {"date_paiement", "2026-01-11"}}, std::nullopt,
                 "La date de paiement ne peut pas être antérieure à la date d&#39;envoi FSE."},
        FormCase{"PaymentBeforeSession", {{"date_paiement", "2026-01-01"}}, std::nullopt,
                 "La date de paiement ne peut pas être antérieure à la date de séance."},
        FormCase{"ZeroTotal", {{"montant_total", "0.00"}}, std::nullopt, "Ce champ est obligatoire."},
        FormCase{"TotalTooHigh", {{"montant_total", "1000"}}, std::nullopt, "compris entre 0 et 999.99"},
        FormCase{"TiffScan", {}, "scan.tiff", "Seuls les fichiers PDF et images sont autorisés"},
        // Without a key in the session the scan is not stored, but the session is.
        FormCase{"CapitalPdf", {}, "SCAN.PDF", ""},
        FormCase{"ActOfAnotherCategory", {{"acte_type_id", "@reeduc"}}, std::nullopt, "Choix invalide."},
        FormCase{"DeactivatedAct", {{"acte_type_id", "@inactive"}}, std::nullopt, "Choix invalide."},
        FormCase{"NoAct", {{"acte_type_id", "0"}}, std::nullopt, "Ce champ est obligatoire."},
        FormCase{"ForeignPatient", {{"patient_id", "999999"}}, std::nullopt, "Patient invalide ou inactif."}),
    [](const auto& info) { return info.param.name; });

// --- What creation and edit store ----------------------------------------------------------------------

TEST_F(BillingSessionPages, CreationAppliesThePayerSwitchesAndEditTakesTheSharesAsPosted) {
  {
    // Switches the Ameli share on and the mutuelle share off, with rates in hundredths of a
    // percent: 7000 is 70 %. The block ends this session before the request is made.
    auto s = app->db->session();
    models::ParametresComptabilite::update_parametres(s, principal.id, true, false, 7000, 3000, principal.admin);
  }
  auto fields = form(reeduc_act);
  // form() leaves "bilan" here, and an act from a different category would be refused as an
  // invalid choice.
  fields.set("acte_categorie", "rééducation");
  // Deliberately wrong: the act costs 20.80, and creation must store 2080 cents, not 1200.
  fields.set("montant_total", "12.00");
  fields.set("part_ameli", "14.56");
  fields.set("part_mutuelle", "9.00");
  // A local path in next is followed after creation; the edit further down tries one with a host.
  auto res = as(login::praticien).post("/comptabilite/seance/create?next=/comptabilite/dashboard", fields);
  ASSERT_EQ(res.status, 302) << res.body;
  EXPECT_EQ(res.location(), "/comptabilite/dashboard");
  const auto created = row(latest_seance());
  EXPECT_EQ(created.montant_total, 2080) << "the act's price, whatever was posted";
  // 70 % of 2080 cents is 1456, the same amount as the posted 14.56.
  EXPECT_EQ(created.part_ameli, 1456);
  // The posted 9.00 is dropped because the practice has the mutuelle share switched off, and the
  // row records that through disable_mutuelle.
  EXPECT_EQ(created.part_mutuelle, 0);
  EXPECT_TRUE(created.disable_mutuelle);
  EXPECT_FALSE(created.disable_ameli);
  EXPECT_EQ(created.orthoptiste_id, principal.praticien);
  EXPECT_EQ(created.acte_categorie, "rééducation");
  // value_or(true) makes a null fail as well: the column must hold an explicit false.
  EXPECT_FALSE(created.ordonnance.value_or(true));
  EXPECT_NE(as(login::praticien).follow(res).body.find("Séance créée avec succès pour Léa MARTIN."), std::string::npos);
  EXPECT_EQ(count("audit_logs", "action = 'create_seance' AND details = :d",
                  {{"d", "Création séance Léa MARTIN - Rééducation accentuée"}}),
            1);

  // The practice's switch is still off, yet edit stores this share as 900 cents and clears
  // disable_mutuelle. The switches act at creation and do not override what is posted later.
  fields.set("part_mutuelle", "9.00");
  fields.set("statut", "Payé");
  fields.set("date_paiement", "2026-02-01");
  // The administrator edits a session credited to the practitioner, which also shows that saving
  // does not move the credit to whoever edits.
  auto edit = as(login::admin).post("/comptabilite/seance/" + std::to_string(created.id) + "/edit?next=https://evil.example/",
                                     fields);
  ASSERT_EQ(edit.status, 302) << edit.body;
  EXPECT_EQ(edit.location(), "/comptabilite/seances") << "a target naming a host is not followed";
  const auto edited = row(created.id);
  EXPECT_EQ(edited.part_mutuelle, 900);
  EXPECT_FALSE(edited.disable_mutuelle);
  EXPECT_EQ(edited.statut, "Payé");
  EXPECT_EQ(edited.orthoptiste_id, principal.praticien) << "the practitioner stays";
  EXPECT_EQ(count("audit_logs", "action = 'update_seance'"), 1);
}

// A plain sign-in in this fixture leaves no encryption key for the user. The upload must then cost
// the scan alone: the session is saved, no path is recorded, and the next page carries both the
// warning and the success message.
TEST_F(BillingSessionPages, WithoutAKeyTheScanIsNotStoredAndTheSessionIsSavedWithAWarning) {
  auto res = as(login::admin).post_multipart("/comptabilite/seance/create", form(),
                                             {{"piece_jointe", "scan.pdf", kPdf, "application/pdf"}});
  ASSERT_EQ(res.status, 302) << res.body;
  const auto saved = row(latest_seance());
  EXPECT_FALSE(saved.piece_jointe.has_value());
  EXPECT_FALSE(saved.ordonnance.value_or(true));
  const auto page = as(login::admin).follow(res).body;
  EXPECT_NE(page.find("L&#39;ordonnance n&#39;a pas été enregistrée"), std::string::npos) << page;
  EXPECT_NE(page.find("Séance créée avec succès pour Léa MARTIN."), std::string::npos);
}

TEST_F(BillingSessionPages, EditPageOffersTheStoredCategorysActsAndRefusesADeactivatedOne) {
  const auto id = seance(principal.admin);
  auto page = as(login::admin).get("/comptabilite/seance/" + std::to_string(id) + "/edit");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Bilan orthoptique - 39,00 €"), std::string::npos);
  // The act of the other category must be absent, since the list is limited to the category stored
  // on the session.
  EXPECT_EQ(page.body.find("Rééducation accentuée"), std::string::npos);
  {
    auto s = app->db->session();
    // Deactivates the very act the session already uses. Having been valid when the session was
    // stored does not exempt it from the check on edit.
    s.execute("UPDATE acte_types SET is_active = :f WHERE id = :id", {{"f", false}, {"id", bilan_act}});
    s.commit();
  }
  auto refused = as(login::admin).post("/comptabilite/seance/" + std::to_string(id) + "/edit", form());
  // 200 means the form was shown again; a saved edit would redirect.
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("Choix invalide."), std::string::npos);
}

// --- Quick status ----------------------------------------------------------------------------------------

TEST_F(BillingSessionPages, QuickStatusKeepsTheDatesItWasNotGiven) {
  const auto id = seance(principal.praticien);
  const std::string url = "/comptabilite/seance/" + std::to_string(id) + "/quick-status";
  // The cached count of late payments is kept per practice, so the key carries the practice's id
  // and not the user's.
  const std::string cached = "retards_paiement:" + std::to_string(principal.id);
  // Seeded with a value so that its absence after the request proves the change removed it.
  app->redis->set_cache(cached, 3);
  auto res = as(login::praticien).post(url, {{"statut", "Payé"}});
  EXPECT_FALSE(app->redis->get_cache(cached)) << "the payment alerts are dropped";
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["new_status"], "Payé");
  EXPECT_EQ(res.json()["message"], "Statut mis à jour avec succès");
  auto after = row(id);
  EXPECT_EQ(after.statut, "Payé");
  // Dates left out of the post must not be cleared. The session also becomes paid without a
  // payment date, as this route does not ask for one.
  EXPECT_EQ(after.date_envoi_fse, day(2026, 1, 12));
  EXPECT_FALSE(after.date_paiement.has_value());

  // A date before the session's is the form's business only.
  ASSERT_EQ(as(login::praticien).post(url, {{"statut", "Rejeté"}, {"date_paiement", "2025-12-01"}}).status, 200);
  // 1 December is 40 days before the session, and it is stored all the same.
  EXPECT_EQ(row(id).date_paiement, day(2025, 12, 1));

  // The date sent here is valid and the status is not. Neither may be stored: the row keeps
  // "Rejeté" and its FSE date of 12 January.
  auto bad = as(login::praticien).post(url, {{"statut", "Perdu"}, {"date_envoi_fse", "2026-03-01"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "Données invalides");
  app->redis->set_cache(cached, 3);
  EXPECT_EQ(row(id).statut, "Rejeté");
  EXPECT_EQ(row(id).date_envoi_fse, day(2026, 1, 12));
  EXPECT_TRUE(app->redis->get_cache(cached)) << "a refused change drops nothing";

  // Credited to the administrator, so for the practitioner it belongs to someone else in the same
  // practice.
  const auto colleague = seance(principal.admin);
  auto theirs = as(login::praticien).post("/comptabilite/seance/" + std::to_string(colleague) + "/quick-status",
                                          {{"statut", "Payé"}});
  EXPECT_EQ(theirs.status, 403);
  EXPECT_EQ(theirs.json()["error"], "Vous ne pouvez modifier que vos propres séances");
  // seance() sets no status, so this is the value a new row gets by default.
  EXPECT_EQ(row(colleague).statut, "En attente");
}

// --- Lookups -------------------------------------------------------------------------------------------

TEST_F(BillingSessionPages, TariffSharesFollowThePercentagesAndSwitches) {
  // A price whose shares need rounding: 70 % of 34.32 is 24.024, given as 24.02, and the remaining
  // 10.30 goes to the mutuelle. No settings are saved at this point, so the 70/30 split is the
  // default.
  const auto acte = act("Séance 34.32", "reeducation", 3432);
  const std::string url = "/comptabilite/api/acte/" + std::to_string(acte) + "/tarif";
  auto res = as(login::secretaire).get(url);
  ASSERT_EQ(res.status, 200);
  EXPECT_DOUBLE_EQ(res.json()["tarif"].get<double>(), 34.32);
  EXPECT_DOUBLE_EQ(res.json()["part_ameli"].get<double>(), 24.02);
  EXPECT_DOUBLE_EQ(res.json()["part_mutuelle"].get<double>(), 10.3);
  {
    auto s = app->db->session();
    // At 60 % the Ameli share is 20.592, rounded to 20.59. The mutuelle share is 0 despite its 40
    // % rate, because its switch is off.
    models::ParametresComptabilite::update_parametres(s, principal.id, true, false, 6000, 4000, principal.admin);
  }
  res = as(login::secretaire).get(url);
  EXPECT_DOUBLE_EQ(res.json()["part_ameli"].get<double>(), 20.59);
  EXPECT_DOUBLE_EQ(res.json()["part_mutuelle"].get<double>(), 0.0);
  EXPECT_EQ(res.json()["mutuelle_actif"], false);
  // An act of the other practice is answered as not found, so the reply does not tell that the id
  // exists.
  const auto foreign = act("Acte voisin", "bilan", 1000, true, voisin.id);
  EXPECT_EQ(as(login::secretaire).get("/comptabilite/api/acte/" + std::to_string(foreign) + "/tarif").status, 404);
}

TEST_F(BillingSessionPages, LookupsAreBoundedAndReadAccentedCategories) {
  {
    auto s = app->db->session();
    // Five more matches than the 50 that a search returns at most.
    for (int i = 0; i < 55; ++i) test::make_patient(s, principal.id, principal.admin, "DURAND", "Anna" + std::to_string(i));
    s.commit();
  }
  // Asks for 500 on purpose: the caller's limit is capped, not obeyed.
  auto many = as(login::admin).get("/comptabilite/api/patients/search?q=durand&limit=500");
  ASSERT_EQ(many.status, 200);
  EXPECT_EQ(many.json()["patients"].size(), 50u);
  // A single letter returns nothing, although it occurs in the names of dozens of the patients
  // just added.
  EXPECT_EQ(as(login::admin).get("/comptabilite/api/patients/search?q=a").json()["patients"].size(), 0u);
  auto lea = as(login::admin).get("/comptabilite/api/patients/search?q=martin").json()["patients"];
  ASSERT_EQ(lea.size(), 1u);
  EXPECT_EQ(lea[0]["full_name"], "Léa MARTIN");
  EXPECT_EQ(lea[0]["date_naissance"], "01/01/1980");

  // Stored without accents, while the act from prepare() has them. The lookup must bring the two
  // spellings together.
  act("Rééducation simple", "reeducation", 2000);
  // The category is percent-encoded UTF-8 for "rééducation". Both acts come back in name order,
  // "accentuée" before "simple".
  auto actes = as(login::admin).get("/comptabilite/api/actes?categorie=r%C3%A9%C3%A9ducation").json()["actes"];
  ASSERT_EQ(actes.size(), 2u) << actes.dump();
  EXPECT_EQ(actes[0]["nom"], "Rééducation accentuée");
  EXPECT_EQ(actes[1]["nom"], "Rééducation simple");
  // With no category the bilan act joins the two others, which makes three.
  EXPECT_EQ(as(login::admin).get("/comptabilite/api/actes").json()["actes"].size(), 3u);
  EXPECT_EQ(as(login::superadmin).get("/comptabilite/api/actes").status, 403);
}

// --- The list and its guards ---------------------------------------------------------------------------

TEST_F(BillingSessionPages, ListFiltersAndPracticeFilterIgnoredForPractitioners) {
  // Each user sees the sessions credited to him or her (and those opened by sharing grants).
  seance(principal.praticien);
  // Together with the practitioner's session above, this gives one for the practitioner and two
  // for the administrator, so the counts below tell whose sessions are listed.
  seance(principal.admin);
  seance(principal.admin);
  // Reads the total printed on the page: it finds the " séance(s)</p>" text and takes what stands
  // between it and the previous '>'. A page without that text, such as a redirect or an error,
  // gives "?", which matches no expected count.
  auto shown = [this](const std::string& who, const std::string& query) {
    const auto body = as(who).get("/comptabilite/seances" + query).body;
    const auto end = body.find(" séance(s)</p>");
    return end == std::string::npos ? std::string("?") : body.substr(body.rfind('>', end) + 1, end - body.rfind('>', end) - 1);
  };
  EXPECT_EQ(shown(login::admin, ""), "2");
  // The filter narrows the administrator's own sessions and does not widen them: asking for the
  // practitioner's gives 0, not 1.
  EXPECT_EQ(shown(login::admin, "?orthoptiste_id=" + std::to_string(principal.praticien)), "0");
  EXPECT_EQ(shown(login::admin, "?orthoptiste_id=" + std::to_string(principal.admin)), "2");
  EXPECT_EQ(shown(login::admin, "?orthoptiste_id=x"), "2") << "not a whole number: ignored";
  // "lea mar" finds "Léa MARTIN", so case and accents are ignored and a part of a name is enough;
  // the next line gives the names in the other order. The start date is inclusive, as the sessions
  // fall on that very day.
  EXPECT_EQ(shown(login::admin, "?query=lea%20mar&statut=En%20attente&date_debut=2026-01-10"), "2");
  EXPECT_EQ(shown(login::admin, "?query=martin%20l%C3%A9a"), "2");
  EXPECT_EQ(shown(login::admin, "?query=dupont"), "0");
  EXPECT_EQ(shown(login::admin, "?date_fin=2026-01-09"), "0");
  EXPECT_EQ(shown(login::admin, "?date_fin=2026-13-09"), "2") << "an unreadable date is ignored";
  EXPECT_EQ(shown(login::admin, "?statut=Pay%C3%A9"), "0");
  EXPECT_EQ(shown(login::praticien, "?orthoptiste_id=" + std::to_string(principal.admin)), "1")
      << "own sessions, the filter ignored";
  // A page number past the end shows the empty list instead of failing.
  EXPECT_NE(as(login::admin).get("/comptabilite/seances?page=9").body.find("Aucune séance"), std::string::npos);
}

// A grant lets the practitioner see the administrator's session, and nothing more: it counts in
// the total, but its edit and quick-status links must not be on the page.
TEST_F(BillingSessionPages, SharedSessionsOfAColleagueAreListedWithoutTheirActions) {
  const auto own = seance(principal.praticien);
  const auto shared = seance(principal.admin);
  {
    auto s = app->db->session();
    s.insert("practitioner_sharing_grants", {{"cabinet_id", principal.id},
                                             {"grantor_id", principal.admin},
                                             {"grantee_id", principal.praticien},
                                             {"can_access_comptabilite", true},
                                             {"view_comptabilite", true}});
    s.commit();
    // Grants are cached per user, so the new row might go unnoticed without this. It comes after
    // the commit, so that a reload finds the grant.
    services::data_sharing::invalidate_grants_cache(s, app->redis.get(), principal.praticien);
  }
  const auto body = as(login::praticien).get("/comptabilite/seances").body;
  EXPECT_NE(body.find("2 séance(s)"), std::string::npos);
  EXPECT_NE(body.find("/comptabilite/seance/" + std::to_string(own) + "/edit"), std::string::npos);
  EXPECT_EQ(body.find("/comptabilite/seance/" + std::to_string(shared) + "/edit"), std::string::npos);
  EXPECT_EQ(body.find("/comptabilite/seance/" + std::to_string(shared) + "/quick-status"), std::string::npos);
}

// Two kinds of refusal are kept apart. Within the practice the user is sent back to the list with
// a message; for a session of another practice the answer is 404, as if it did not exist.
TEST_F(BillingSessionPages, GuardsOnSessionsOfOthers) {
  // A colleague's from the practitioner's point of view. It is the administrator's own, which is
  // why the administrator can delete it at the end.
  const auto colleague = seance(principal.admin);
  const auto foreign = seance(voisin.admin, voisin.id);
  const std::string base = "/comptabilite/seance/";

  auto edit = as(login::praticien).get(base + std::to_string(colleague) + "/edit");
  EXPECT_EQ(edit.status, 302);
  EXPECT_EQ(edit.location(), "/comptabilite/seances");
  EXPECT_NE(as(login::praticien).follow(edit).body.find("Vous ne pouvez modifier que vos propres séances."),
            std::string::npos);
  auto certificate = as(login::praticien).get(base + std::to_string(colleague) + "/attestation");
  EXPECT_EQ(certificate.location(), "/comptabilite/seances");
  EXPECT_NE(as(login::praticien).follow(certificate).body.find("Vous ne pouvez accéder qu&#39;à vos propres séances."),
            std::string::npos);
  EXPECT_EQ(as(login::admin).get(base + std::to_string(foreign) + "/edit").status, 404);
  EXPECT_EQ(as(login::admin).get(base + std::to_string(foreign) + "/attestation").status, 404);

  // A secretary is turned away to the dashboard. The redirect alone would look much like a
  // successful deletion, so the row is counted too.
  auto secretary = as(login::secretaire).post(base + std::to_string(colleague) + "/delete", {});
  EXPECT_EQ(secretary.location(), "/dashboard");
  EXPECT_EQ(count("seances", "id = :id", {{"id", colleague}}), 1);
  EXPECT_EQ(as(login::superadmin).get("/comptabilite/seances").status == 200, false);

  auto removed = as(login::admin).post(base + std::to_string(colleague) + "/delete", {});
  EXPECT_EQ(removed.location(), "/comptabilite/seances");
  EXPECT_EQ(count("seances", "id = :id", {{"id", colleague}}), 0);
  EXPECT_EQ(count("audit_logs", "action = 'delete_seance' AND details = :d",
                  {{"d", "Suppression séance Léa MARTIN - Bilan orthoptique"}}),
            1);
}

// --- The certificate -----------------------------------------------------------------------------------

std::string run_tool(const std::string& cmd) {
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    // Waits for the command to end, so files it writes are complete when the caller opens them.
    pclose(p);
  }
  return out;
}

// Makes a new directory under QN_TEST_TMP, or under the system's temporary directory when the
// variable is unset or empty. The random name keeps tests running side by side apart; the caller
// removes the directory.
fs::path scratch_dir() {
  const char* tmp = std::getenv("QN_TEST_TMP");
  auto dir = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
             ("attestation-" + crypto::hex_lower(crypto::random_bytes(8)));
  fs::create_directories(dir);
  return dir;
}

// The stream in the inner braces is a temporary, closed at the end of its statement, so the file
// is fully written before pdftotext opens it. The final "-" sends the text to standard output.
std::string pdf_text(const std::string& pdf) {
  const auto dir = scratch_dir();
  { std::ofstream(dir / "a.pdf", std::ios::binary) << pdf; }
  const std::string text = run_tool("pdftotext -enc UTF-8 '" + (dir / "a.pdf").string() + "' -");
  fs::remove_all(dir);
  return text;
}

// A red square picture as PNG or JPEG, made with libgd.
std::string red_picture(bool jpeg) {
  // 40 × 30 pixels has the 4:3 shape of the 2 × 1.5 cm logo box, so the picture can fill it
  // without margins or distortion.
  gdImagePtr im = gdImageCreateTrueColor(40, 30);
  gdImageFilledRectangle(im, 0, 0, 39, 29, gdImageColorAllocate(im, 255, 0, 0));
  int size = 0;
  void* data = jpeg ? gdImageJpegPtr(im, &size, 90) : gdImagePngPtr(im, &size);
  // Copied before gdFree(), because the encoded buffer belongs to libgd.
  std::string out(static_cast<const char*>(data), static_cast<std::size_t>(size));
  gdFree(data);
  gdImageDestroy(im);
  return out;
}

// A page as rows of three bytes per pixel, top row first. at() does not check bounds, so a point
// must lie on the page.
struct Rendered {
  int width = 0, height = 0;
  std::string rgb;
  std::array<int, 3> at(int x, int y) const {
    const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)) * 3;
    // Read as unsigned: where char is signed, a full 255 would otherwise come out as -1 and no
    // colour test would match.
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]), static_cast<unsigned char>(rgb[i + 2])};
  }
  // A point given in centimetres from the bottom-left corner, at 72 dpi (one pixel a point).
  std::array<int, 3> at_cm(double x, double y) const {
    // Centimetres count upwards from the bottom, pixel rows downwards from the top. On a page 842
    // pixels high, y = 28.45 cm is 806 points, hence row 842 - 1 - 806 = 35.
    return at(static_cast<int>(x * 72 / 2.54), height - 1 - static_cast<int>(y * 72 / 2.54));
  }
};

// Turns the first page into a binary PPM and parses it: a text header with the format, width,
// height and highest value, then the raw pixels. If rendering fails, the file cannot be read and
// the width stays 0.
Rendered render_page(const std::string& pdf) {
  const auto dir = scratch_dir();
  { std::ofstream(dir / "a.pdf", std::ios::binary) << pdf; }
  // With -singlefile the output is named page.ppm, without a page number, so the name read below
  // is known.
  run_tool("pdftoppm -r 72 -singlefile '" + (dir / "a.pdf").string() + "' '" + (dir / "page").string() + "'");
  std::ifstream in(dir / "page.ppm", std::ios::binary);
  std::string magic;
  Rendered r;
  int maxval = 0;
  in >> magic >> r.width >> r.height >> maxval;
  // Skips the one whitespace byte that ends the header. Left in, it would shift the colours of the
  // whole picture by one byte.
  in.get();
  r.rgb.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  fs::remove_all(dir);
  return r;
}

// Adds the practice's identity and direct calls to the certificate service, so the document can be
// checked without going through the pages.
class Certificate : public BillingSessionPages {
 protected:
  void settings(const std::string& adresse, std::optional<std::string> logo = std::nullopt) {
    auto s = app->db->session();
    models::ParametresOrthoptiste::Identity id;
    id.cabinet_id = principal.id;
    id.prenom = "Claire";
    // The tag and the ampersand must be printed as typed, neither interpreted as markup nor
    // dropped.
    id.nom = "Durand <b>&";
    id.numero_rpps = "10001234567";
    id.telephone = "01 02 03 04 05";
    id.email = "claire@example.org";
    id.adresse = adresse;
    id.logo_filename = logo;
    // A failed ASSERT leaves this helper and not the calling test, which goes on with the failure
    // recorded.
    ASSERT_TRUE(models::ParametresOrthoptiste::update_parametres(s, id).has_value());
  }
  // Issues the certificate on a fixed day, 3 February 2026, so the printed text does not depend on
  // when the test runs.
  std::string certificate(std::int64_t seance_id) {
    auto s = app->db->session();
    return services::AttestationService(app->storage)
        .generate_attestation_pdf(s, seance_id, principal.id, day(2026, 2, 3));
  }
};

TEST_F(Certificate, ReadsBackWithItsTextsCityAndNamesAsTyped) {
  {
    auto s = app->db->session();
    s.execute("UPDATE patients SET prenom = :p, nom = :n WHERE id = :id",
              {{"p", "Zoé <i>"}, {"n", "O'Brien & Fils"}, {"id", patient}});
    s.commit();
  }
  // The town is taken from the line with the postcode, "75000 Paris", and is expected after "À" in
  // the signing line.
  settings("12 rue des Lilas\r\n75000 Paris");
  const auto id = seance(principal.admin);
  const std::string text = pdf_text(certificate(id));
  std::size_t at = 0;
  // These may stand anywhere in the extracted text; the strings in the next loop must also follow
  // one another.
  for (const char* header : {"Claire Durand <b>&", "RPPS: 10001234567", "claire@example.org"})
    EXPECT_NE(text.find(header), std::string::npos) << header << "\n" << text;
  for (const char* expected :
       {"née le 01/01/1980", "ATTESTATION DE PRISE EN CHARGE",
        "J'atteste que l'enfant Zoé <i> O'Brien & Fils", "Était en consultation le : 10/01/2026",
        "Pour une prise en charge orthoptique", "Fait le : 03/02/2026 À Paris"}) {
    // Each search starts where the previous string was found, which checks the order on the page
    // as well as the wording.
    const auto found = text.find(expected, at);
    ASSERT_NE(found, std::string::npos) << expected << "\n" << text;
    at = found;
  }
  EXPECT_NE(text.find("Attestation médicale à usage administratif"), std::string::npos);
  EXPECT_NE(text.find("01 02 03 04 05 / claire@example.org"), std::string::npos) << text;

  // Without a town in the address: the settings' signing town, else the practice's, else a blank to fill;
  // below the date, room for the signature.
  settings("12 rue des Lilas 75000 Paris");
  // Sets both towns, with nullptr stored as NULL, and prints the same certificate again. The
  // commit comes first because certificate() reads through another session.
  const auto place = [&](const char* signing_town, const char* practice_town) {
    auto s = app->db->session();
    s.execute("UPDATE parametres_orthoptiste SET ville_signature_defaut = :v WHERE cabinet_id = :c",
              {{"v", signing_town ? sql::Value(std::string(signing_town)) : sql::Value()}, {"c", principal.id}});
    s.execute("UPDATE cabinets SET ville = :v WHERE id = :c",
              {{"v", practice_town ? sql::Value(std::string(practice_town)) : sql::Value()}, {"c", principal.id}});
    s.commit();
    return pdf_text(certificate(id));
  };
  struct Case {
    const char* signing_town;
    const char* practice_town;
    const char* expected;
  };
  // One case for each step of the fallback. The signing town of two spaces counts as missing and
  // gives way to "Lyon"; "Nantes" wins over "Lyon" when both are set.
  for (const Case& c : {Case{nullptr, nullptr, "Fait le : 03/02/2026 À ______"},
                        Case{"  ", "Lyon", "Fait le : 03/02/2026 À Lyon"},
                        Case{"Nantes", "Lyon", "Fait le : 03/02/2026 À Nantes"}}) {
    const std::string printed = place(c.signing_town, c.practice_town);
    const auto at = printed.find(c.expected);
    ASSERT_NE(at, std::string::npos) << c.expected << "\n" << printed;
    // Searched from the date line onwards, so the signature's label has to come after it.
    EXPECT_NE(printed.find("Signature et cachet du praticien", at), std::string::npos) << printed;
  }
}

TEST_F(Certificate, RefusalsAndTheDownloadName) {
  auto s = app->db->session();
  const services::AttestationService service(app->storage);
  const auto id = seance(principal.admin);
  try {
    // Without a practice the service must refuse outright, not look the session up by id alone.
    // FAIL() catches the case where nothing is thrown.
    service.generate_attestation_pdf(s, id, std::nullopt, day(2026, 2, 3));
    FAIL() << "refused without a practice";
  } catch (const http::UserError& e) {
    EXPECT_STREQ(e.what(), "cabinet_id est obligatoire pour la sécurité multi-tenant");
  }
  try {
    // The session exists, but the message says it was not found for that practice, the same answer
    // an unknown id would call for.
    service.generate_attestation_pdf(s, id, voisin.id, day(2026, 2, 3));
    FAIL() << "refused for another practice";
  } catch (const http::UserError& e) {
    EXPECT_EQ(std::string(e.what()), "Séance " + std::to_string(id) + " non trouvée pour le cabinet " + std::to_string(voisin.id));
  }
  s.execute("UPDATE patients SET prenom = :p, nom = :n WHERE id = :id", {{"p", "Jean-Luc"}, {"n", "De la Tour"}, {"id", patient}});
  s.execute("UPDATE seances SET date_seance = :d WHERE id = :id", {{"d", day(2024, 3, 15)}, {"id", id}});
  // The download below runs in the server's own session and would not see the new name and date
  // without this commit.
  s.commit();
  // Spaces become underscores, the hyphen stays, and the session's date follows as year, month,
  // day: 15 March 2024 gives 20240315.
  EXPECT_EQ(services::AttestationService::get_attestation_filename(s, id, principal.id),
            "attestation_Jean-Luc_De_la_Tour_20240315.pdf");
  // For another practice the name falls back to a plain one, so no patient's name leaks through
  // it.
  EXPECT_EQ(services::AttestationService::get_attestation_filename(s, id, voisin.id), "attestation.pdf");

  auto res = as(login::admin).get("/comptabilite/seance/" + std::to_string(id) + "/attestation");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/pdf");
  EXPECT_EQ(res.header("Content-Disposition"),
            "attachment; filename=\"attestation_Jean-Luc_De_la_Tour_20240315.pdf\"; "
            "filename*=UTF-8''attestation_Jean-Luc_De_la_Tour_20240315.pdf");
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test.
  EXPECT_EQ(res.body.rfind("%PDF", 0), 0u);
  EXPECT_EQ(count("audit_logs", "action = 'generate_attestation' AND details = :d",
                  {{"d", "Génération attestation pour Jean-Luc De la Tour - Bilan orthoptique"}}),
            1);
}

struct LogoCase {
  const char* name;
  bool jpeg;
};
class CertificateLogo : public Certificate, public ::testing::WithParamInterface<LogoCase> {};

// Prints a certificate with a plain red logo, renders it at one pixel a point and samples pixels
// inside and around the places where the logo and the two rules should be.
TEST_P(CertificateLogo, LetterheadAndFooterStandWhereTheyShould) {
  const std::string path = std::to_string(principal.id) + "/cabinet/logo." + (GetParam().jpeg ? "jpg" : "png");
  const std::string picture = red_picture(GetParam().jpeg);
  ASSERT_TRUE(app->storage->save_file(Bytes(picture.begin(), picture.end()), path));
  settings("1 place\n69001 Lyon", path);
  const auto page = render_page(certificate(seance(principal.admin)));
  // A4 is 595.28 points wide, so the width is 595 or 596 depending on how the renderer rounds.
  ASSERT_GE(page.width, 595);
  ASSERT_LE(page.width, 596);
  // The thresholds leave room for JPEG compression, which does not give back a pure 255, 0, 0.
  auto red = [](std::array<int, 3> c) { return c[0] > 200 && c[1] < 80 && c[2] < 80; };
  // Equal channels in the middle range: white paper and black text both fall outside it.
  auto grey = [](std::array<int, 3> c) { return c[0] > 60 && c[0] < 180 && c[0] == c[1] && c[1] == c[2]; };
  // The logo: 2 × 1.5 cm from (9.5, 27.7); nothing red beside it.
  EXPECT_TRUE(red(page.at_cm(10.5, 28.45)));
  // The box runs from 9.5 to 11.5 cm across and from 27.7 to 29.2 cm up. This point and the next
  // lie just inside two opposite corners; the three after them lie just outside the left, right
  // and top edges.
  EXPECT_TRUE(red(page.at_cm(9.6, 27.8)));
  EXPECT_TRUE(red(page.at_cm(11.4, 29.1)));
  EXPECT_FALSE(red(page.at_cm(9.2, 28.45)));
  EXPECT_FALSE(red(page.at_cm(11.8, 28.45)));
  EXPECT_FALSE(red(page.at_cm(10.5, 29.5)));
  // The header's rule 1.5 cm under the text line (27.7 - 2.5 - 1.5) and the footer's at 5.2 cm, across the
  // text width only.
  EXPECT_TRUE(grey(page.at_cm(3, 23.7)) || grey(page.at(static_cast<int>(3 * 72 / 2.54), page.height - static_cast<int>(23.7 * 72 / 2.54))));
  // A thin rule may fall on either side of a pixel boundary, so two neighbouring rows are tried.
  // At 5.2 cm, or 147 points, on a page 842 pixels high, these are rows 694 and 695.
  EXPECT_TRUE(grey(page.at_cm(18, 5.2)) || grey(page.at(static_cast<int>(18 * 72 / 2.54), page.height - static_cast<int>(5.2 * 72 / 2.54))));
  // 1.5 and 19.5 cm lie in the margins, so a rule drawn across the full page would fail here.
  EXPECT_FALSE(grey(page.at_cm(1.5, 5.2)));
  EXPECT_FALSE(grey(page.at_cm(19.5, 5.2)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, CertificateLogo, ::testing::Values(LogoCase{"png", false}, LogoCase{"jpeg", true}),
                         [](const auto& info) { return info.param.name; });

// The settings name a file that was never saved. The certificate must still be produced, with its
// header rule at 25.2 cm instead of the 23.7 cm used with a logo, as the picture's height is not
// set aside.
TEST_F(Certificate, AMissingLogoLowersTheHeaderByOneCentimetreOnly) {
  settings("1 place\n69001 Lyon", std::to_string(principal.id) + "/cabinet/absent.png");
  const auto page = render_page(certificate(seance(principal.admin)));
  auto grey = [](std::array<int, 3> c) { return c[0] > 60 && c[0] < 180 && c[0] == c[1] && c[1] == c[2]; };
  // 27.7 - 1 - 1.5 = 25.2 cm.
  EXPECT_TRUE(grey(page.at_cm(3, 25.2)) || grey(page.at(static_cast<int>(3 * 72 / 2.54), page.height - static_cast<int>(25.2 * 72 / 2.54))));
}

// --- Stored prescriptions ------------------------------------------------------------------------------

enum class Backend { local, s3 };

// Runs each test on local files and on S3, with a leased Redis database for the encryption keys.
// Unlike the suites above, users here hold a key after signing in, so scans are really stored.
// Where a service is not configured, the tests that need it are skipped.
class Prescriptions : public BillingSessionPages, public ::testing::WithParamInterface<Backend> {
 protected:
  // Replaces the base set-up instead of extending it: the lease must exist before start(), which
  // receives its URL, and prepare() needs the application that start() brings up.
  void SetUp() override {
    const char* tmp = std::getenv("QN_TEST_TMP");
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("prescriptions-" + crypto::hex_lower(crypto::random_bytes(8)));
    fs::create_directories(root);
    const char* keystore = std::getenv("QN_TEST_KEYSTORE_REDIS_URL");
    // Skipping here still runs TearDown(), which removes the directory created above.
    if (!keystore || !*keystore) GTEST_SKIP() << "QN_TEST_KEYSTORE_REDIS_URL not set";
    lease.emplace(keystore);
    start({.env = {{"ENCRYPTION_REDIS_URL", lease->url()}},
           .configure = [this](config::Config& c) { c.upload_folder = root / "uploads"; }});
    // Clears the leased database, so that no key left by an earlier user of it can make a test
    // pass.
    app->encryption_redis->flushdb();
    prepare();
    if (GetParam() == Backend::s3) {
      const std::string endpoint = test::s3_endpoint();
      if (endpoint.empty()) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
      auto s = app->db->session();
      test::switch_storage_to_new_bucket(s, *app->settings_cipher, endpoint, "qn-", "quillarion/");
      // Without this check a failed switch would leave the S3 case running on local files
      // unnoticed.
      ASSERT_TRUE(app->storage->is_s3_enabled());
    }
  }
  // The application is taken down before its upload folder is deleted. The error code form keeps a
  // failed removal from throwing out of the clean-up.
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The bare as() call is there to have the user signed in, which puts the key in place. An empty
  // result means that no key is held.
  Bytes key_of(const std::string& who, std::int64_t user) {
    as(who);
    return app->file_cipher->get_session_key(user, principal.id).value_or(Bytes{});
  }
  // The bytes as the storage backend holds them, with no deciphering. A missing file gives an
  // empty result.
  Bytes at_rest(const std::string& path) { return app->storage->get_file(path).value_or(Bytes{}); }

  fs::path root;
  std::optional<test::RedisDatabaseLease> lease;
};

// Follows one scan through its life: stored, served, refused to others, replaced, kept when a
// replacement fails, damaged, and deleted. The steps build on one another, as each uses the path
// left by the one before.
TEST_P(Prescriptions, EncipheredAtRestServedPlainReplacedAndDeleted) {
  const auto key = key_of(login::praticien, principal.praticien);
  ASSERT_FALSE(key.empty());
  auto res = as(login::praticien).post_multipart("/comptabilite/seance/create", form(),
                                                 {{"piece_jointe", "Ordonnance Été.PDF", kPdf, "application/pdf"}});
  ASSERT_EQ(res.status, 302) << res.body;
  const auto id = latest_seance();
  const auto created = row(id);
  ASSERT_TRUE(created.piece_jointe.has_value());
  const std::string path = *created.piece_jointe;
  const std::string prefix = std::to_string(principal.id) + "/ordonnances/";
  ASSERT_EQ(path.rfind(prefix, 0), 0u) << path;
  // The 16 extra characters are the timestamp prefix, in the form 20260101_000000_: 8 + 1 + 6 + 1.
  // The rest is the uploaded name with its space replaced and its accents removed, the capitals
  // kept.
  EXPECT_EQ(path.size(), prefix.size() + 16 + std::string("Ordonnance_Ete.PDF").size());
  EXPECT_TRUE(path.ends_with("_Ordonnance_Ete.PDF")) << path;
  EXPECT_TRUE(created.ordonnance.value_or(false));
  const Bytes stored = at_rest(path);
  EXPECT_EQ(std::string(stored.begin(), stored.end()).find("%PDF"), std::string::npos) << "enciphered at rest";
  // Missing plain text could also mean damaged data; deciphering with the practitioner's key back
  // to the original rules that out.
  const auto plain = services::file_cipher::decrypt_stored(stored, key);
  EXPECT_EQ(std::string(plain.begin(), plain.end()), kPdf);

  auto served = as(login::praticien).get("/comptabilite/ordonnances/" + path);
  ASSERT_EQ(served.status, 200) << served.body;
  EXPECT_EQ(served.body, kPdf);
  EXPECT_EQ(served.header("Content-Type"), "application/pdf");
  EXPECT_EQ(served.header("X-Content-Type-Options"), "nosniff");
  // Shown in the browser, unlike the certificate, which is sent as an attachment.
  EXPECT_EQ(served.header("Content-Disposition").rfind("inline", 0), 0u);

  // A colleague practitioner may not open it; the administrator, who holds no copy of the practice key in
  // this fixture, is refused as for any scan that does not decipher; another practice's path looks missing.
  add_user(principal.id, "praticien_deux", "Praticien");
  EXPECT_EQ(as("praticien_deux").get("/comptabilite/ordonnances/" + path).status, 403);
  auto undecipherable = as(login::admin).get("/comptabilite/ordonnances/" + path);
  EXPECT_EQ(undecipherable.status, 403);
  EXPECT_NE(undecipherable.body.find("Accès refusé - impossible de déchiffrer le fichier"), std::string::npos);
  const std::string name = path.substr(prefix.size());
  // The neighbour tries the file name under its own practice's folder, then the real path. Both
  // give 404, so the second does not reveal that the file exists.
  EXPECT_EQ(as(login::voisin_admin).get("/comptabilite/ordonnances/" + std::to_string(voisin.id) + "/ordonnances/" + name).status,
            404);
  EXPECT_EQ(as(login::voisin_admin).get("/comptabilite/ordonnances/" + path).status, 404);
  // The right folder with a name that no session has, then a folder of the same practice that does
  // not hold prescriptions: neither is served.
  EXPECT_EQ(as(login::praticien).get("/comptabilite/ordonnances/" + prefix + "20260101_000000_autre.pdf").status, 404);
  EXPECT_EQ(as(login::praticien).get("/comptabilite/ordonnances/" + std::to_string(principal.id) + "/cabinet/x.pdf").status,
            404);

  // Replaced on edit: the new scan is stored, the old one goes.
  auto edit = as(login::praticien).post_multipart("/comptabilite/seance/" + std::to_string(id) + "/edit", form(),
                                                  {{"piece_jointe", "nouvelle.png", "\x89PNG\r\n\x1a\nIHDR", "image/png"}});
  ASSERT_EQ(edit.status, 302) << edit.body;
  const auto replaced = row(id).piece_jointe.value_or("");
  EXPECT_TRUE(replaced.ends_with("_nouvelle.png")) << replaced;
  EXPECT_FALSE(app->storage->file_exists(path));
  EXPECT_EQ(as(login::praticien).get("/comptabilite/ordonnances/" + replaced).header("Content-Type"), "image/png");

  // A replacement that cannot be stored (the session's key is gone) keeps the previous scan and path.
  app->file_cipher->clear_session_key(principal.praticien);
  app->key_manager->cleanup_user_logout(principal.praticien);
  auto kept = as(login::praticien).post_multipart("/comptabilite/seance/" + std::to_string(id) + "/edit", form(),
                                                  {{"piece_jointe", "autre.pdf", kPdf, "application/pdf"}});
  ASSERT_EQ(kept.status, 302) << kept.body;
  EXPECT_EQ(row(id).piece_jointe.value_or(""), replaced);
  EXPECT_TRUE(app->storage->file_exists(replaced));

  // A scan that does not decipher is refused, not served (the key is back at the next sign-in).
  as(login::praticien).clear_cookies();
  test::sign_in(as(login::praticien), login::praticien);
  // Overwrites the scan with 48 identical bytes under the same path: the file exists and the user
  // may open it, but it does not decipher.
  ASSERT_TRUE(app->storage->save_file(Bytes(48, 0x42), replaced));
  auto garbled = as(login::praticien).get("/comptabilite/ordonnances/" + replaced);
  EXPECT_EQ(garbled.status, 403);
  EXPECT_NE(garbled.body.find("Accès refusé - impossible de déchiffrer le fichier"), std::string::npos);

  auto removed = as(login::praticien).post("/comptabilite/seance/" + std::to_string(id) + "/ordonnance/delete", {});
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(removed.json()["message"], "Ordonnance supprimée avec succès");
  // Deletion removes the file and clears the path on the session. The second attempt then gets a
  // 400, as there is nothing left to delete.
  EXPECT_FALSE(app->storage->file_exists(replaced));
  EXPECT_FALSE(row(id).piece_jointe.has_value());
  auto again = as(login::praticien).post("/comptabilite/seance/" + std::to_string(id) + "/ordonnance/delete", {});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "Aucune ordonnance à supprimer");
}

TEST_P(Prescriptions, DeletingTheSessionDeletesItsScan) {
  // Called for its effect: without a key the scan would not be stored, and there would be no file
  // whose deletion could be checked.
  key_of(login::admin, principal.admin);
  auto res = as(login::admin).post_multipart("/comptabilite/seance/create", form(),
                                             {{"piece_jointe", "scan.jpg", "\xff\xd8\xff\xe0JFIF", "image/jpeg"}});
  ASSERT_EQ(res.status, 302) << res.body;
  const auto id = latest_seance();
  const auto path = row(id).piece_jointe.value_or("");
  // Confirms that the file was there, as the check after the deletion would otherwise hold for a
  // scan never stored.
  ASSERT_TRUE(app->storage->file_exists(path));
  ASSERT_EQ(as(login::admin).post("/comptabilite/seance/" + std::to_string(id) + "/delete", {}).status, 302);
  EXPECT_FALSE(app->storage->file_exists(path));
}

// Calls the service directly with a scan and an act of the neighbouring practice. The creation
// must throw, with neither a session row nor a prescription file remaining.
TEST_P(Prescriptions, NoScanIsLeftBehindWhenTheSessionIsRefused) {
  key_of(login::admin, principal.admin);
  const comptabilite::SeanceService service(app->redis, app->storage, app->file_cipher);
  const services::Actor actor{principal.admin, {}, principal.id};
  comptabilite::SeanceInput in;
  in.patient_id = patient;
  in.acte_type_id = act("Acte du voisin", "bilan", 1000, true, voisin.id);
  in.date_seance = day(2026, 1, 10);
  const comptabilite::PrescriptionUpload scan{"scan.pdf", kPdf};
  auto s = app->db->session();
  EXPECT_THROW(service.create(s, in, &scan, actor), http::NotFound);
  // Ends the failed transaction explicitly before the files and rows are examined.
  s.rollback();
  auto files = GetParam() == Backend::s3 ? app->storage->list_all_s3_files() : app->storage->list_all_local_files();
  // Other files may be in storage, so the list is cut down to the prescription folders.
  std::erase_if(files, [](const std::string& f) { return f.find("/ordonnances/") == std::string::npos; });
  // files.front() is evaluated when the assertion fails, that is when the list has an element, so
  // an empty list does no harm here.
  EXPECT_TRUE(files.empty()) << files.front();
  EXPECT_EQ(count("seances"), 0);
}

INSTANTIATE_TEST_SUITE_P(Storage, Prescriptions, ::testing::Values(Backend::local, Backend::s3),
                         [](const auto& info) { return info.param == Backend::local ? "local" : "s3"; });

}  // namespace
}  // namespace qn::billing_pages
