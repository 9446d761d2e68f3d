// The act type pages through the real login: creation per category with its spoke and service, the
// form's refusals, renames carried over, deletion that falls back to deactivation, bulk deletion,
// reactivation, seeding, and who is refused.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "app/models/session_type.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

namespace login = test::login;

// Creates, edits, deletes, reactivates and seeds act types by posting to their pages, then checks
// the rows left in acte_types and in the tables tied to it. An act created through the page also
// gets a service of the same name in prestations and, for the bilan and reeducation categories, a
// spoke row in assessment_types or session_types; later tests follow these rows through renames
// and deletions. The fixture's helpers write straight to the database instead, so an act made by
// them has neither. Result messages are read by following the redirect to the page that shows
// them.
constexpr const char* kList = "/comptabilite/parametres/actes";
constexpr const char* kCreate = "/comptabilite/parametres/acte/create";

// The last part is the action: acte_url(7, "edit") gives "/comptabilite/parametres/acte/7/edit".
std::string acte_url(std::int64_t id, const std::string& what) {
  return "/comptabilite/parametres/acte/" + std::to_string(id) + "/" + what;
}

// A text as the page shows it.
std::string shown(const std::string& text) {
  // Replaces the two quote characters and nothing else, so "L'acte" becomes "L&#39;acte". A
  // message with &, < or > would need more cases here. Accented letters survive the byte-by-byte
  // copy because no byte of a UTF-8 multi-byte character equals a quote.
  std::string out;
  for (const char c : text) {
    if (c == '"') out += "&#34;";
    else if (c == '\'') out += "&#39;";
    else out += c;
  }
  return out;
}

// A complete form that passes validation with the defaults, so a test changes just the field it is
// about. The price is text in euros, as a user types it, while the models hold cents.
http::MultiDict acte_fields(const std::string& nom, const std::string& categorie, const std::string& tarif = "40.00",
                            const std::string& color = "blue") {
  http::MultiDict f;
  f.add("nom", nom);
  f.add("categorie", categorie);
  f.add("tarif_ngap_ccam", tarif);
  f.add("duree_minutes", "45");
  f.add("description", "");
  f.add("icon", "fas fa-eye");
  f.add("color", color);
  return f;
}

class ActePages : public test::AppTest {
 protected:
  // The redirect, then the page it lands on holds the message.
  void expect_flash(http::TestClient& client, const http::TestResponse& res, const std::string& message,
                    const std::string& to = kList) {
    // A failed ASSERT leaves this helper but not the test that called it, so the caller's next
    // lines still run.
    ASSERT_EQ(res.status, 302) << res.body;
    EXPECT_EQ(res.location(), to);
    // Uses the caller's own client, because the message belongs to that user's session.
    const auto page = client.get(res.location());
    EXPECT_NE(page.body.find(shown(message)), std::string::npos) << message << "\n" << page.body;
  }

  // Writes the act alone, with no service or spoke, at 2500 cents. For an act of another practice
  // pass both cabinet and by; otherwise it belongs to the principal practice and its
  // administrator.
  std::int64_t acte(const std::string& nom, const std::string& categorie = "autres", bool active = true,
                    std::optional<std::int64_t> cabinet = {}, std::optional<std::int64_t> by = {}) {
    auto s = app->db->session();
    models::ActeType a;
    a.cabinet_id = cabinet.value_or(principal.id);
    a.nom = nom;
    a.categorie = categorie;
    a.tarif_ngap_ccam = 2500;
    a.is_active = active;
    a.created_by = by.value_or(principal.admin);
    const auto id = models::ActeType::create(s, a).id;
    s.commit();
    return id;
  }

  // Nothing here refers to an act. Tests tie a service to an act by giving both the same name,
  // which is the link the pages follow.
  std::int64_t service(const std::string& nom, bool active = true) {
    auto s = app->db->session();
    models::Prestation p;
    p.cabinet_id = principal.id;
    p.nom = nom;
    p.categorie = "Consultation";
    p.is_active = active;
    p.created_by = principal.admin;
    const auto id = models::Prestation::create(s, p).id;
    s.commit();
    return id;
  }

  // Records one session for the act, which is enough to keep it from being deleted. The patient is
  // created in the same transaction, so one commit stores both.
  void bill(std::int64_t acte_id) {
    auto s = app->db->session();
    models::Seance se;
    se.cabinet_id = principal.id;
    se.patient_id = test::make_patient(s, principal.id, principal.admin, "DURAND", "Paul");
    se.acte_type_id = acte_id;
    se.orthoptiste_id = principal.admin;
    se.date_seance = sql::utc_now();
    se.montant_total = 2500;
    models::Seance::create(s, se);
    s.commit();
  }

  // The appointment points to a service and not to an act, so an act counts as booked through the
  // service that shares its name.
  void appointment(std::int64_t prestation_id) {
    auto s = app->db->session();
    models::RendezVous r;
    r.cabinet_id = principal.id;
    r.patient_id = test::make_patient(s, principal.id, principal.admin, "PETIT", "Anne");
    r.orthoptiste_id = principal.admin;
    r.prestation_id = prestation_id;
    r.date_debut = sql::utc_now();
    r.date_fin = sql::utc_now();
    r.motif = "Séance";
    r.created_by = principal.admin;
    models::RendezVous::create(s, r);
    s.commit();
  }

  // Throws when the id has no row, which fails the test; call it for acts that must exist.
  models::ActeType stored_acte(std::int64_t id) {
    auto s = app->db->session();
    return models::ActeType::find(s, id).value();
  }

  // Searches by name alone, without a practice, so the name should belong to a single service.
  // Returns cents.
  std::int64_t service_cents(const std::string& nom) {
    auto s = app->db->session();
    return models::Prestation::fields()
        .from_row(s.query_one("SELECT " + models::Prestation::fields().select_list() + " FROM prestations WHERE nom = :n",
                              {{"n", nom}})
                      .value())
        .montant;
  }

  // Returns 0 when the principal practice has no act of that name, so callers check for 0 before
  // using the id.
  std::int64_t acte_named(const std::string& nom) {
    auto s = app->db->session();
    const auto r = s.query_one("SELECT id FROM acte_types WHERE cabinet_id = :c AND nom = :n", {{"c", principal.id}, {"n", nom}});
    return r ? r->get<std::int64_t>("id") : 0;
  }
};

// One act to create and what should come with it. technical_name is read just when spoke_table is
// set, and label is the category expected on the service, which differs from the act's own.
struct CreationCase {
  const char* name;
  const char* nom;
  const char* categorie;
  const char* spoke_table;  // nullptr: no spoke
  const char* technical_name;
  const char* label;
};

class ActeCreation : public ActePages, public ::testing::WithParamInterface<CreationCase> {};

TEST_P(ActeCreation, MakesTheActItsSpokeAndItsService) {
  const auto& c = GetParam();
  // Taken before the post: for categories without a spoke, the last branch compares against these
  // to show that neither table grew.
  const auto assessments = count("assessment_types"), sessions = count("session_types");
  auto& admin = as(login::admin);
  expect_flash(admin, admin.post(kCreate, acte_fields(c.nom, c.categorie, "40.50", "green")),
               std::string("Type d'acte \"") + c.nom + "\" créé avec succès.");
  const auto id = acte_named(c.nom);
  ASSERT_NE(id, 0);
  EXPECT_EQ(count("acte_types", "id = :id AND duree_minutes = 45 AND color = 'green' AND created_by = :u",
                  {{"id", id}, {"u", principal.admin}}),
            1);
  // The typed "40.50" is stored as 4050 cents.
  EXPECT_EQ(stored_acte(id).tarif_ngap_ccam, 4050);
  // The service takes the act's name and duration, but its colour is translated from the word
  // green to a hex code and its category from the act's category to the label.
  EXPECT_EQ(count("prestations", "nom = :n AND categorie = :l AND couleur = '#10B981' AND duree_minutes = 45",
                  {{"n", c.nom}, {"l", c.label}}),
            1);
  EXPECT_EQ(service_cents(c.nom), 4050);
  if (c.spoke_table) {
    // Unlike the service, the spoke holds the act's id and keeps the colour as a word.
    EXPECT_EQ(count(c.spoke_table, "technical_name = :t AND acte_type_id = :id AND name = :n AND color = 'green'",
                    {{"t", c.technical_name}, {"id", id}, {"n", c.nom}}),
              1);
  } else {
    EXPECT_EQ(count("assessment_types"), assessments);
    EXPECT_EQ(count("session_types"), sessions);
  }
}

// Technical names are lower case, and each run of other characters becomes one underscore: "près"
// gives pr_s, and the two accented letters in "Rééducation" give the single underscore of
// r_ducation. The controle and autres categories have no spoke, and both get a service labelled
// Consultation.
INSTANTIATE_TEST_SUITE_P(
    ActePages, ActeCreation,
    ::testing::Values(
        CreationCase{"Assessment", "Bilan vision de près", "bilan", "assessment_types", "bilan_vision_de_pr_s", "Bilan"},
        CreationCase{"Session", "Rééducation neurovisuel", "reeducation", "session_types", "r_ducation_neurovisuel",
                     "Séance"},
        CreationCase{"Check", "Contrôle annuel", "controle", nullptr, "", "Consultation"},
        CreationCase{"Other", "Prescription prismes", "autres", nullptr, "", "Consultation"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ActePages, ExistingSpokeAndInactiveServiceAreLeftAlone) {
  {
    auto s = app->db->session();
    models::AssessmentType t;
    t.cabinet_id = principal.id;
    t.name = "Ancien bilan";
    // This is the technical name that "Bilan basse vision" will produce, so the creation below
    // runs into a spoke that already exists.
    t.technical_name = "bilan_basse_vision";
    models::AssessmentType::create(s, t);
    s.commit();
  }
  service("Bilan basse vision", false);
  auto& admin = as(login::admin);
  ASSERT_EQ(admin.post(kCreate, acte_fields("Bilan basse vision", "bilan")).status, 302);
  // The old spoke keeps its name and stays unlinked: the new act neither renames it nor takes it
  // over.
  EXPECT_EQ(count("assessment_types", "technical_name = 'bilan_basse_vision' AND name = 'Ancien bilan' AND "
                                      "acte_type_id IS NULL"),
            1);
  // One row in total, and the next check finds that same row still inactive, so the service was
  // neither duplicated nor switched back on.
  EXPECT_EQ(count("prestations", "nom = 'Bilan basse vision'"), 1);
  EXPECT_EQ(count("prestations", "nom = 'Bilan basse vision' AND is_active = :off", {{"off", false}}), 1);
}

TEST_F(ActePages, LongNameGivesATechnicalNameCutToItsColumn) {
  const std::string nom = "Bilan " + std::string(70, 'x');
  auto& admin = as(login::admin);
  ASSERT_EQ(admin.post(kCreate, acte_fields(nom, "bilan")).status, 302);
  // "bilan_" plus 70 letters makes 76 characters; cut to 50, it keeps the prefix and 44 of the
  // x's.
  EXPECT_EQ(count("assessment_types", "technical_name = :t", {{"t", ("bilan_" + std::string(70, 'x')).substr(0, 50)}}), 1);
}

TEST_F(ActePages, FormRefusalsWriteNothing) {
  // A deactivated act still holds its name, which two of the cases below depend on.
  acte("Ancien acte", "autres", /*active=*/false);
  struct Case {
    const char* name;
    http::MultiDict fields;
    const char* message;
  };
  // A price of 0 is answered as a missing value, not as one out of range. The name with spaces
  // around it is trimmed before the duplicate check, and a name of spaces alone is trimmed to
  // nothing. For the unknown category just the start of the message is compared.
  const std::vector<Case> cases{
      {"price of 0", acte_fields("Nouvel acte", "autres", "0"), "Ce champ est obligatoire."},
      {"price too high", acte_fields("Nouvel acte", "autres", "1000"), "Le nombre doit être compris entre 0 et 999.99."},
      {"name of a deactivated act", acte_fields("Ancien acte", "autres"), "Un acte avec ce nom existe déjà."},
      {"name held once trimmed", acte_fields("  Ancien acte ", "autres"), "Un acte avec ce nom existe déjà."},
      {"blank name", acte_fields("   ", "autres"), "Ce champ est obligatoire."},
      {"unknown category", acte_fields("Nouvel acte", "chirurgie"), "Choix"},
  };
  // Counted after the set-up act, and compared once the loop has posted each case, so a row
  // written by any of them would show.
  const auto actes = count("acte_types"), services = count("prestations");
  for (const auto& c : cases) {
    const auto res = as(login::admin).post(kCreate, c.fields);
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_NE(res.body.find(shown(c.message)), std::string::npos) << c.name;
  }
  EXPECT_EQ(count("acte_types"), actes);
  EXPECT_EQ(count("prestations"), services);
}

TEST_F(ActePages, RenameIsCarriedToSpokeAndServiceAndRefusesAHeldName) {
  auto& admin = as(login::admin);
  // Created through the page rather than by the helper, because the rename needs a spoke and a
  // service to carry over to.
  ASSERT_EQ(admin.post(kCreate, acte_fields("Bilan sensoriel", "bilan")).status, 302);
  const auto id = acte_named("Bilan sensoriel");
  acte("Désactivé", "autres", false);

  // The clash is with a deactivated act, so the form comes back with status 200 instead of a
  // redirect.
  const auto refused = admin.post(acte_url(id, "edit"), acte_fields("Désactivé", "bilan"));
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find(shown("Un acte avec ce nom existe déjà.")), std::string::npos);
  // Keeping its own name is no clash.
  ASSERT_EQ(admin.post(acte_url(id, "edit"), acte_fields("Bilan sensoriel", "bilan", "41.00")).status, 302);

  expect_flash(admin, admin.post(acte_url(id, "edit"), acte_fields("Bilan sensoriel complet", "bilan", "42.00", "red")),
               "Type d'acte \"Bilan sensoriel complet\" modifié avec succès.");
  EXPECT_EQ(stored_acte(id).nom, "Bilan sensoriel complet");
  EXPECT_EQ(stored_acte(id).tarif_ngap_ccam, 4200);
  // The name and colour follow the act, but technical_name keeps the value it got at creation.
  EXPECT_EQ(count("assessment_types", "acte_type_id = :id AND name = 'Bilan sensoriel complet' AND "
                                      "technical_name = 'bilan_sensoriel' AND color = 'red'",
                  {{"id", id}}),
            1);
  // One row under the new name and none under the old: the service was renamed in place, not
  // created a second time.
  EXPECT_EQ(count("prestations", "nom = 'Bilan sensoriel complet'"), 1);
  EXPECT_EQ(count("prestations", "nom = 'Bilan sensoriel'"), 0);

  const auto form = admin.get(acte_url(id, "edit"));
  EXPECT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("value=\"Bilan sensoriel complet\""), std::string::npos);
}

TEST_F(ActePages, DeletionDeactivatesWhatIsStillNamedAndDeletesTheRest) {
  auto& admin = as(login::admin);
  // Goes through the page so that it has a spoke and a service, whose removal is checked at the
  // end. The other two acts come from the helper, with their services added by hand.
  ASSERT_EQ(admin.post(kCreate, acte_fields("Séance libre", "reeducation")).status, 302);
  const auto unused = acte_named("Séance libre");
  const auto billed = acte("Acte facturé");
  service("Acte facturé");
  bill(billed);
  const auto booked = acte("Acte réservé");
  // The act has no session of its own; the appointment on the service of the same name is what
  // must prevent its deletion.
  appointment(service("Acte réservé"));

  expect_flash(admin, admin.post(acte_url(billed, "delete"), {}),
               "L'acte \"Acte facturé\" a été désactivé car il est lié à 1 séance(s). Il n'apparaîtra plus dans les "
               "nouveaux choix mais l'historique est conservé.");
  // The act's row stays for the sake of its session, and its service is switched off along with
  // it.
  EXPECT_EQ(count("acte_types", "id = :id AND is_active = :off", {{"id", billed}, {"off", false}}), 1);
  EXPECT_EQ(count("prestations", "nom = 'Acte facturé' AND is_active = :off", {{"off", false}}), 1);

  expect_flash(admin, admin.post(acte_url(booked, "delete"), {}),
               "L'acte \"Acte réservé\" a été désactivé car il est lié à 1 rendez-vous. Il n'apparaîtra plus dans les "
               "nouveaux choix mais l'historique est conservé.");
  // The service must survive, since the appointment still refers to it.
  EXPECT_EQ(count("prestations", "nom = 'Acte réservé'"), 1);

  // With no session or appointment, the act goes for good and takes its spoke and its service with
  // it.
  expect_flash(admin, admin.post(acte_url(unused, "delete"), {}),
               "L'acte \"Séance libre\" et ses types/prestations associés ont été supprimés définitivement.");
  EXPECT_EQ(count("acte_types", "id = :id", {{"id", unused}}), 0);
  EXPECT_EQ(count("session_types", "technical_name = 's_ance_libre'"), 0);
  EXPECT_EQ(count("prestations", "nom = 'Séance libre'"), 0);
}

TEST_F(ActePages, BulkDeletionMessages) {
  auto& admin = as(login::admin);
  const auto used = acte("Utilisé");
  bill(used);
  const auto unused = acte("Inutilisé");
  const auto foreign = acte("Voisin", "autres", true, voisin.id, voisin.admin);
  // The same key is added several times, as ticked boxes are sent. Of the four values, the billed
  // act is deactivated and the unused one deleted, while "abc" and the neighbour's act are passed
  // over without an error, hence 1 and 1 in the message.
  http::MultiDict both;
  both.add("acte_ids", std::to_string(used));
  both.add("acte_ids", "abc");
  both.add("acte_ids", std::to_string(unused));
  both.add("acte_ids", std::to_string(foreign));
  expect_flash(admin, admin.post("/comptabilite/parametres/actes/bulk-delete", both),
               "1 acte(s) supprimé(s) définitivement et 1 acte(s) désactivé(s) (utilisés dans des séances).");
  EXPECT_EQ(count("acte_types", "id = :id", {{"id", unused}}), 0);
  // Another practice's act must come through a bulk deletion untouched and active.
  EXPECT_EQ(count("acte_types", "id = :id AND is_active = :on", {{"id", foreign}, {"on", true}}), 1);

  expect_flash(admin, admin.post("/comptabilite/parametres/actes/bulk-delete", {}), "Aucun acte sélectionné.");
  // Ids were sent, but none can be acted on: one belongs to the neighbour and the other matches no
  // act made here. The message therefore differs from the one for an empty selection.
  http::MultiDict none;
  none.add("acte_ids", std::to_string(foreign));
  none.add("acte_ids", "999999");
  expect_flash(admin, admin.post("/comptabilite/parametres/actes/bulk-delete", none), "Aucun acte n'a été modifié.");
  // This act was already deactivated by the first bulk request; sending it again still reports one
  // deactivation, because its session remains.
  http::MultiDict only_used;
  only_used.add("acte_ids", std::to_string(used));
  expect_flash(admin, admin.post("/comptabilite/parametres/actes/bulk-delete", only_used),
               "1 acte(s) désactivé(s) (utilisés dans des séances).");
}

TEST_F(ActePages, ReactivationAndSeeding) {
  auto& admin = as(login::admin);
  const auto off = acte("Acte ancien", "autres", false);
  EXPECT_NE(admin.get(kList).body.find("Acte ancien"), std::string::npos);  // offered for reactivation
  expect_flash(admin, admin.post(acte_url(off, "reactivate"), {}), "L'acte \"Acte ancien\" a été réactivé avec succès.");
  EXPECT_EQ(count("acte_types", "id = :id AND is_active = :on", {{"id", off}, {"on", true}}), 1);
  // Repeating the request is harmless and gets its own message instead of a second success.
  expect_flash(admin, admin.post(acte_url(off, "reactivate"), {}), "L'acte \"Acte ancien\" est déjà actif.");

  const auto before = count("acte_types", "cabinet_id = :c", {{"c", principal.id}});
  const auto seeded = admin.post("/comptabilite/parametres/actes/seed-defaults", {});
  // Counted between the post and the page that shows its message, because the message has to state
  // this same number.
  const auto added = count("acte_types", "cabinet_id = :c", {{"c", principal.id}}) - before;
  // With nothing added the page would show the other message, so the comparison below would make
  // no sense.
  ASSERT_GT(added, 0);
  expect_flash(admin, seeded, std::to_string(added) + " acte(s) par défaut ajoutés.");
  // A second run finds the default acts in place and adds none.
  expect_flash(admin, admin.post("/comptabilite/parametres/actes/seed-defaults", {}),
               "Aucun acte ajouté: tous les actes par défaut existent déjà.");
  EXPECT_NE(admin.get(kList).body.find("Prescription lunettes"), std::string::npos);
}

// Default acts seeded from a page belong to whoever pressed the button, so that his own act list shows
// them; the seeding of every practice at once keeps the practice's first administrator as their maker.
TEST_F(ActePages, SeededActsBelongToTheUserWhoAsked) {
  // The two ways to seed differ in kind, a form post and a JSON call, so each case brings its own
  // function to send the request.
  struct SeedPage {
    const char* name;
    std::function<http::TestResponse(http::TestClient&)> press;
  };
  const std::vector<SeedPage> pages{
      {"act list", [](http::TestClient& c) { return c.post("/comptabilite/parametres/actes/seed-defaults", {}); }},
      {"assessment form",
       [](http::TestClient& c) { return c.post_json("/bilans/api/seed-actes-defaults", nlohmann::json::object()); }},
  };
  for (const auto& p : pages) {
    SCOPED_TRACE(p.name);
    {
      // Each case must start with no acts. Otherwise the second page would find the defaults left
      // by the first, add none, and the check on their maker would prove nothing about it.
      auto s = app->db->session();
      s.execute("DELETE FROM acte_types WHERE cabinet_id = :c", {{"c", principal.id}});
      s.commit();
    }
    auto& praticien = as(login::praticien);
    const auto res = p.press(praticien);
    // Any status below 400 will do, since a form page and a JSON call need not answer with the
    // same one.
    ASSERT_LT(res.status, 400) << res.body;
    // Read with the next check: ten acts in all and ten made by the practitioner leave none with
    // another maker.
    EXPECT_EQ(count("acte_types", "cabinet_id = :c", {{"c", principal.id}}), 10);
    EXPECT_EQ(count("acte_types", "cabinet_id = :c AND created_by = :u", {{"c", principal.id}, {"u", principal.praticien}}),
              10);
    EXPECT_NE(praticien.get(kList).body.find("Prescription lunettes"), std::string::npos);
  }
  auto s = app->db->session();
  // No practice or user is passed, so the maker has to come from each practice itself; the
  // neighbour's ten acts must carry its own administrator.
  models::ActeType::insert_default_actes(s);
  EXPECT_EQ(count("acte_types", "cabinet_id = :c AND created_by = :u", {{"c", voisin.id}, {"u", voisin.admin}}), 10);
}

TEST_F(ActePages, SecretaryStrangersAndUnsharedColleaguesAreRefused) {
  const auto own = acte("Acte de l'administrateur");
  const auto foreign = acte("Acte voisin", "autres", true, voisin.id, voisin.admin);
  auto& secretary = as(login::secretaire);
  auto list = secretary.get(kList);
  EXPECT_EQ(list.status, 302);
  EXPECT_EQ(list.location(), "/comptabilite/dashboard");
  // The expected target is given here because the secretary is sent to the dashboard and not to
  // the default act list, which is closed to that role.
  expect_flash(secretary, secretary.post(kCreate, acte_fields("Par la secrétaire", "autres")),
               "Accès refusé. Permissions insuffisantes pour créer des types d'actes.", "/comptabilite/dashboard");
  EXPECT_EQ(secretary.post(acte_url(own, "delete"), {}).location(), "/comptabilite/dashboard");

  auto& colleague = as(login::praticien);
  // The apostrophe is written in its escaped form on purpose. With a plain one the text would
  // never match, and the check would pass even if the act were listed.
  EXPECT_EQ(colleague.get(kList).body.find("Acte de l&#39;administrateur"), std::string::npos);
  expect_flash(colleague, colleague.post(acte_url(own, "delete"), {}), "Accès refusé. Permissions insuffisantes.");
  http::MultiDict bulk;
  bulk.add("acte_ids", std::to_string(own));
  // A bulk request skips an act the user may not touch and reports no change, whereas the single
  // deletion above says that access is refused.
  expect_flash(colleague, colleague.post("/comptabilite/parametres/actes/bulk-delete", bulk), "Aucun acte n'a été modifié.");
  // A successful edit also answers 302, so this status alone proves little; the count further down
  // shows that the name did not change.
  EXPECT_EQ(colleague.post(acte_url(own, "edit"), acte_fields("Renommé", "autres")).status, 302);

  // An act of another practice is answered as if it did not exist, even to an administrator.
  EXPECT_EQ(as(login::admin).get(acte_url(foreign, "edit")).status, 404);
  EXPECT_EQ(as(login::admin).post(acte_url(foreign, "delete"), {}).status, 404);
  // Covers the refused requests above in one query: both acts must still exist, be active and not
  // bear the new name.
  EXPECT_EQ(count("acte_types", "id IN (:a, :b) AND is_active = :on AND nom <> 'Renommé'",
                  {{"a", own}, {"b", foreign}, {"on", true}}),
            2);
  EXPECT_EQ(count("acte_types", "nom = 'Par la secrétaire'"), 0);
}

}  // namespace
}  // namespace qn
