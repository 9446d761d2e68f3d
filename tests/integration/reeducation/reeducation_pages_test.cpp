// The rehabilitation session pages through the real application: the form's rules, the details_
// entries, the billing session made with its message, who may edit and delete, the list's filters and
// sharing, the return address, the follow-up page, the JSON helpers and the exports' files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/services/redis_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {



// Posts forms and reads pages as the users of two practices, then checks the stored rows, the
// messages shown and the export files. The fixture starts a fresh application and gives each
// practice a patient and an act, so a test can mix identifiers across practices. A test usually
// starts from valid_post, changes one field through with, posts the form, and looks at latest or
// count for the rows and at flashed for the message. Page bodies go through the unescaping below
// before French text is searched, because an apostrophe comes back as an HTML entity.
std::string reeducation_unescape(std::string s) {
  // Three spellings of the apostrophe are accepted, so "type d&#39;acte" and "type d&#x27;acte"
  // both become "type d'acte". The search resumes where the replacement was made, and as the quote
  // holds no ampersand the loop always ends.
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;"})
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), "'");
  return s;
}

// Gives midnight UTC of the day. The parts are not checked here, so pass a real calendar date.
sql::Timestamp reeducation_day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}};
}

// Each test owns its application, its export folder and its records, so counts start from what
// SetUp made. principal is the practice under test and voisin the one whose data must stay out of
// reach.
class ReeducationPages : public test::AppTest {
 protected:
  void SetUp() override {
    // The random suffix gives each test a folder of its own, which matters because the export test
    // counts the files in it.
    export_dir = std::filesystem::temp_directory_path() /
                 ("reeducation_exports_" + std::to_string(std::random_device{}()));
    // export_dir must be set before this call, since the configure callback hands it to the
    // application while it starts. The database used below is reached through app, so it comes
    // after.
    start({.configure = [this](config::Config& c) { c.export_folder = export_dir; }});
    cabinet = principal.id;
    auto s = app->db->session();
    patient = test::make_patient(s, cabinet, principal.praticien, "MARTIN", "Léa");
    other_patient = test::make_patient(s, cabinet, principal.praticien, "DURAND", "Hugo");
    foreign_patient = test::make_patient(s, voisin.id, voisin.praticien, "ETRANGER", "Eve");
    // The price is given in cents: 3432 stands for 34.32.
    act = make_act(s, cabinet, principal.admin, "Rééducation neurovisuel", 3432);
    foreign_act = make_act(s, voisin.id, voisin.admin, "Rééducation voisine", 3000);
    // No session types: the five legacy labels are the choices.
    s.execute("DELETE FROM session_types WHERE cabinet_id = :c", {{"c", cabinet}});
    // The pages read through sessions of their own, so the records must be committed before the
    // first request.
    s.commit();
  }
  // The application goes down first, so the folder is removed once nothing serves from it.
  // remove_all accepts a folder that was never created, as in the tests that export nothing.
  void TearDown() override {
    AppTest::TearDown();
    std::filesystem::remove_all(export_dir);
  }

  // Returns the new act's id and leaves the commit to the caller, so several records can go into
  // one transaction.
  static std::int64_t make_act(sql::Session& s, std::int64_t cabinet_id, std::int64_t by, const std::string& nom,
                               std::int64_t cents) {
    models::ActeType a;
    a.cabinet_id = cabinet_id;
    a.nom = nom;
    a.categorie = "reeducation";
    a.tarif_ngap_ccam = cents;
    a.duree_minutes = 30;
    a.created_by = by;
    return models::ActeType::create(s, a).id;
  }

  // Stores a session straight through the model, past the form and its rules, and commits it. It
  // makes no billing session; a test that needs one adds it itself. The practice is always the one
  // under test, whoever is given as creator, and type and axis are fixed.
  std::int64_t seance(std::int64_t by, std::int64_t patient_id, sql::Timestamp day, std::string observations = "",
                      std::optional<int> duree = {}, std::optional<int> score = {}, bool visible = true) {
    auto s = app->db->session();
    models::SeanceReeducation r;
    r.cabinet_id = cabinet;
    r.patient_id = patient_id;
    r.created_by = by;
    r.date_seance = day;
    r.type_reeducation = "Basse vision";
    r.axe_travaille = "Exploration visuelle";
    r.duree = duree;
    r.score = score;
    r.is_visible = visible;
    // An empty text leaves the field unset, so the column stays null instead of holding an empty
    // string.
    if (!observations.empty()) r.observations = observations;
    const auto id = models::SeanceReeducation::create(s, r).id;
    s.commit();
    return id;
  }

  // A form that passes every rule for the given patient, so a refusal in a test comes from the one
  // field it changed. The act is the fixture's own, which means SetUp must have run.
  http::MultiDict valid_post(std::int64_t patient_id) const {
    return {{"patient_id", std::to_string(patient_id)},
            {"patient_display", "Léa MARTIN"},
            {"acte_type_id", std::to_string(act)},
            {"date_seance", "2026-03-14"},
            {"type_reeducation", "Basse vision"},
            {"axe_travaille", "Exploration visuelle"},
            {"sous_axe", ""},
            {"duree", "45"},
            {"observations", "Bonne séance"},
            {"score", "7"}};
  }

  // Works on a copy, so the caller's form stays as it was and calls can be nested. set replaces
  // the value, while the tests use add for further details_ entries.
  static http::MultiDict with(http::MultiDict post, const std::string& name, const std::string& value) {
    post.set(name, value);
    return post;
  }

  // Takes the highest id, the last session stored, whatever its session date. It opens a new
  // database session, so it sees what the request committed, and gives nothing when the practice
  // has no session.
  std::optional<models::SeanceReeducation> latest() {
    auto s = app->db->session();
    auto r = s.query_one("SELECT id FROM seances_reeducation WHERE cabinet_id = :c ORDER BY id DESC LIMIT 1",
                         {{"c", cabinet}});
    if (!r) return std::nullopt;
    return models::SeanceReeducation::find(s, (*r)["id"].as<std::int64_t>());
  }

  // Loads the list with a query that matches none of the test sessions, so the text found comes
  // from the message and not from a row. The login must be the one that made the request, as the
  // message waits in that user's session.
  std::string flashed(const std::string& login) {
    return reeducation_unescape(as(login).get("/reeducation/seances?query=zz-nothing").body);
  }

  std::filesystem::path export_dir;
  // Zero until SetUp fills them, so they cannot be used in the parameter lists, which are built
  // before the fixture runs.
  std::int64_t cabinet = 0, patient = 0, other_patient = 0, foreign_patient = 0, act = 0, foreign_act = 0;
};

// One refusal: the field to overwrite in a valid form, the value to put there, and the message the
// page must show.
struct FormCase {
  std::string name, field, value, message;
};

// The whole fixture is rebuilt for each case, so a row left by one case could not disturb the
// counts of the next.
class ReeducationFormRules : public ReeducationPages, public ::testing::WithParamInterface<FormCase> {};

// A refused form is drawn again with status 200, whereas an accepted one redirects with 302. That
// is why the status is checked first, with the redirect target printed on failure.
TEST_P(ReeducationFormRules, RefusedPostComesBackWithTheTypedValuesAndStoresNothing) {
  const auto& c = GetParam();
  auto post = with(valid_post(patient), c.field, c.value);
  // This entry belongs to no fixed field of the form, so it shows that the redrawn page carries
  // the free details_ entries too.
  post.add("details_acuite", "8/10");
  auto res = as(test::login::praticien).post("/reeducation/seance/create", post);
  ASSERT_EQ(res.status, 200) << res.location();
  const std::string body = reeducation_unescape(res.body);
  EXPECT_NE(body.find(c.message), std::string::npos) << c.name;
  EXPECT_NE(body.find("Bonne séance"), std::string::npos) << "typed values kept";
  EXPECT_NE(body.find("acuite"), std::string::npos) << "details_ entries kept";
  // Both tables are checked, since a refusal must leave neither the session nor its billing
  // counterpart behind.
  EXPECT_EQ(count("seances_reeducation"), 0);
  EXPECT_EQ(count("seances", "cabinet_id = :c", {{"c", cabinet}}), 0);
}

// The numeric cases sit just outside the allowed ranges: 0 and 301 around 1 to 300, and 11 above
// 10. "Divergence" is refused because the posted type is still "Basse vision". "12abc" must not be
// read as 12. The case names become test names, so they keep to letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReeducationFormRules,
    ::testing::Values(FormCase{"act_placeholder", "acte_type_id", "0", "Sélectionnez un type d'acte."},
                      FormCase{"unknown_act", "acte_type_id", "999999", "Type d'acte invalide."},
                      FormCase{"duration_zero", "duree", "0", "La durée doit être comprise entre 1 et 300 minutes."},
                      FormCase{"duration_301", "duree", "301", "La durée doit être comprise entre 1 et 300 minutes."},
                      FormCase{"score_11", "score", "11", "Le score doit être compris entre 0 et 10."},
                      FormCase{"axis_of_another_type", "axe_travaille", "Divergence", "Choix invalide."},
                      FormCase{"unknown_type", "type_reeducation", "inconnu", "Choix invalide."},
                      FormCase{"patient_not_a_number", "patient_id", "12abc", "Nombre entier invalide."}),
    [](const auto& info) { return info.param.name; });

// The foreign identifiers are known only once the fixture ran.
class ReeducationForeignIds : public ReeducationPages {};

// A foreign act gets the same answer as an act that does not exist, so the page does not tell that
// it belongs to another practice.
TEST_F(ReeducationForeignIds, AnotherPracticesActOrPatientStoresNothing) {
  // Each pass spoils one field only, so the expected message can only come from that field.
  for (auto [field, value, message] :
       {std::tuple{"acte_type_id", std::to_string(foreign_act), "Type d'acte invalide."},
        std::tuple{"patient_id", std::to_string(foreign_patient), "Patient introuvable."}}) {
    auto res = as(test::login::praticien).post("/reeducation/seance/create", with(valid_post(patient), field, value));
    ASSERT_EQ(res.status, 200) << field;
    EXPECT_NE(reeducation_unescape(res.body).find(message), std::string::npos) << field;
  }
  EXPECT_EQ(count("seances_reeducation"), 0);
  EXPECT_EQ(count("seances"), 0);
}

TEST_F(ReeducationPages, CreationStoresEmptyOptionalsAsNullBillsAndGoesBackToThePatient) {
  // An empty number field means "not given" and must be stored as null. It is neither refused by
  // the range rules nor turned into 0.
  auto post = with(with(valid_post(patient), "duree", ""), "score", "");
  // Covers the three ways an entry can arrive: filled, empty, and repeated under the same name.
  // Only the first "acuite" value is kept, and "vide" is dropped, so the stored object has a
  // single member.
  post.add("details_acuite", "8/10");
  post.add("details_vide", "");
  post.add("details_acuite", "ignorée");
  auto res = as(test::login::praticien)
                 .post("/reeducation/seance/create?patient_id=" + std::to_string(other_patient), post);
  ASSERT_EQ(res.status, 302);
  // The page it was opened from wins, even for another patient.
  EXPECT_EQ(res.location(), "/patients/patient/" + std::to_string(other_patient));
  const auto stored = latest();
  ASSERT_TRUE(stored);
  // The posted patient owns the session, although the redirect above goes to the patient named in
  // the address.
  EXPECT_EQ(stored->patient_id, patient);
  EXPECT_EQ(stored->created_by, principal.praticien);
  EXPECT_FALSE(stored->duree);
  EXPECT_FALSE(stored->score);
  EXPECT_FALSE(stored->sous_axe);
  EXPECT_EQ(stored->details, nlohmann::ordered_json({{"acuite", "8/10"}}));
  // The link column and the act are tested together, so a billing session made with another act
  // would not count.
  EXPECT_EQ(count("seances", "seance_reeducation_id = :id AND acte_type_id = :a", {{"id", stored->id}, {"a", act}}), 1);
  EXPECT_EQ(count("audit_logs", "action = 'create_seance_reeducation' AND details = :d",
                  {{"d", "Création séance rééducation Léa MARTIN - Basse vision - Exploration visuelle"}}),
            1);
  EXPECT_NE(flashed(test::login::praticien)
                .find("Séance de rééducation créée avec succès pour Léa MARTIN. Séance comptable générée automatiquement."),
            std::string::npos);
}

// Billing writes fail on this thread while set (the in-process client serves on the calling thread).
thread_local bool reeducation_billing_fails = false;
// Makes the next billing inserts fail by throwing from a statement observer. The observer is a
// static local, so it is registered once however often this is called, and it stays registered for
// later tests. The flag alone switches it, so the caller must clear the flag when it is done.
void fail_billing_writes() {
  static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
    // The closing quote after the table name matters: without it the text would also match inserts
    // into "seances_reeducation", and the session itself would fail too.
    if (reeducation_billing_fails && sql.find("INSERT INTO \"seances\"") != std::string_view::npos)
      throw std::runtime_error("écriture refusée");
  });
  (void)observer;
  reeducation_billing_fails = true;
}

// Each write of a session drops the practice's cached billing figures (a planted entry of the family shows it).
TEST_F(ReeducationPages, WritesDropThePracticesCachedBillingFigures) {
  // For practice 5 the key is "billing_rows:5:planted". The application never writes this key
  // itself, so it can only vanish if the whole family of that practice is dropped.
  const std::string planted = "billing_rows:" + std::to_string(cabinet) + ":planted";
  // ASSERT_TRUE returns from the function it stands in, which must return void; here it leaves the
  // lambda and not the test.
  const auto plant = [&] { ASSERT_TRUE(app->redis->set_cache_text(planted, "[]")); };
  const auto kept = [&] { return app->redis->get_cache_text(planted).has_value(); };
  // The entry is planted again before each write, because the write before has already removed it.
  plant();
  ASSERT_EQ(as(test::login::praticien).post("/reeducation/seance/create", valid_post(patient)).status, 302);
  EXPECT_FALSE(kept()) << "created";
  const auto stored = latest();
  ASSERT_TRUE(stored);
  // Confirms that billing worked, so the entry was dropped by a complete creation and not by a
  // failed one.
  EXPECT_EQ(count("seances", "seance_reeducation_id = :id", {{"id", stored->id}}), 1);
  const std::string url = "/reeducation/seance/" + std::to_string(stored->id);
  plant();
  ASSERT_EQ(as(test::login::praticien).post(url + "/edit", valid_post(patient)).status, 302);
  EXPECT_FALSE(kept()) << "edited";
  plant();
  ASSERT_EQ(as(test::login::praticien).post(url + "/delete", {}).status, 302);
  EXPECT_FALSE(kept()) << "deleted";
}

// Billing is secondary to the clinical record: when it fails, the request still succeeds, the
// session is kept, and only the end of the message changes.
TEST_F(ReeducationPages, AFailedBillingKeepsTheSessionAndWarns) {
  fail_billing_writes();
  auto res = as(test::login::praticien).post("/reeducation/seance/create", valid_post(patient));
  ASSERT_EQ(res.status, 302);
  const auto stored = latest();
  ASSERT_TRUE(stored) << "the session stays";
  EXPECT_EQ(count("seances"), 0);
  EXPECT_NE(flashed(test::login::praticien)
                .find("Séance de rééducation créée avec succès pour Léa MARTIN. (Attention: séance comptable non créée)"),
            std::string::npos);
  // No billing session is linked yet, so this edit tries to insert one and fails again. The edit
  // itself still goes through, with a warning of its own.
  res = as(test::login::praticien).post("/reeducation/seance/" + std::to_string(stored->id) + "/edit", valid_post(patient));
  ASSERT_EQ(res.status, 302);
  EXPECT_NE(flashed(test::login::praticien).find("Séance de rééducation modifiée. (Attention: séance comptable non mise à jour)"),
            std::string::npos);
  // Cleared before the last edit so that its insert can succeed, and so that later tests on this
  // thread can bill again.
  reeducation_billing_fails = false;
  // The next edit makes the missing billing session.
  as(test::login::praticien).post("/reeducation/seance/" + std::to_string(stored->id) + "/edit", valid_post(patient));
  EXPECT_EQ(count("seances", "seance_reeducation_id = :id", {{"id", stored->id}}), 1);
}

// The stored details go from a=1, b=2 to b=3, c=4: an edit replaces the whole object, so "a" is
// gone because it was not posted again.
TEST_F(ReeducationPages, EditReplacesDetailsUpdatesBillingAndFollowsOnlyLocalNext) {
  ASSERT_EQ(as(test::login::praticien)
                .post("/reeducation/seance/create",
                      [&] {
                        // The form is built in a lambda called on the spot, which keeps the two
                        // extra entries out of the form posted later.
                        auto p = valid_post(patient);
                        p.add("details_a", "1");
                        p.add("details_b", "2");
                        return p;
                      }())
                .status,
            302);
  const auto id = latest()->id;
  const std::string edit = "/reeducation/seance/" + std::to_string(id) + "/edit";
  auto page = as(test::login::praticien).get(edit);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Modifier la séance de rééducation"), std::string::npos);

  auto post = with(valid_post(patient), "duree", "90");
  post.add("details_b", "3");
  post.add("details_c", "4");
  // An address that starts with two slashes looks local, but a browser reads it as another host,
  // so the redirect must fall back to the list.
  auto res = as(test::login::praticien).post(edit + "?next=//evil.example/x", post);
  ASSERT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), "/reeducation/seances");
  auto stored = latest();
  EXPECT_EQ(stored->details, nlohmann::ordered_json({{"b", "3"}, {"c", "4"}}));
  EXPECT_EQ(stored->duree, 90);
  EXPECT_NE(flashed(test::login::praticien)
                .find("Séance de rééducation modifiée avec succès. Séance comptable mise à jour."),
            std::string::npos);
  // Still one row after the edit: the linked billing session is updated, not doubled.
  EXPECT_EQ(count("seances", "seance_reeducation_id = :id", {{"id", id}}), 1);

  const std::string back = "/reeducation/patient/" + std::to_string(patient) + "/seances";
  // A path inside the application is followed as it stands, which shows that the fallback above is
  // not simply applied to every edit.
  res = as(test::login::praticien).post(edit + "?next=" + back, valid_post(patient));
  EXPECT_EQ(res.location(), back);
  // Browsers treat a backslash after the first slash like a second slash, so that form has to be
  // refused as well. The values are encoded so that they reach the page unchanged as one query
  // parameter.
  for (const std::string outside : {"https://evil.example/", "/\\evil.example"}) {
    res = as(test::login::praticien).post(edit + "?next=" + http::url_encode(outside), valid_post(patient));
    EXPECT_EQ(res.location(), "/reeducation/seances") << outside;
  }
}

// Goes through the roles in turn on one session made by a colleague of the same practice. Each
// refusal is followed by a check that the row is still there.
TEST_F(ReeducationPages, PractitionersChangeOnlyTheirOwnSessionsAdministratorsAny) {
  const auto colleague = add_user(cabinet, "colleague53", "Praticien");
  const auto theirs = seance(colleague, patient, reeducation_day(2026, 3, 1));
  const std::string base = "/reeducation/seance/" + std::to_string(theirs);

  auto res = as(test::login::praticien).get(base + "/edit");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), "/reeducation/seances");
  EXPECT_NE(flashed(test::login::praticien).find("Vous ne pouvez modifier que vos propres séances."), std::string::npos);
  // The edit form is valid, so the redirect comes from the ownership rule. Opening the page and
  // posting to it are tested apart because each request must apply that rule.
  res = as(test::login::praticien).post(base + "/edit", valid_post(patient));
  EXPECT_EQ(res.location(), "/reeducation/seances");
  res = as(test::login::praticien).post(base + "/delete", {});
  EXPECT_EQ(res.location(), "/reeducation/seances");
  EXPECT_EQ(count("seances_reeducation", "id = :id", {{"id", theirs}}), 1);

  // A secretary may not delete at all.
  res = as(test::login::secretaire).post(base + "/delete", {});
  // The refusal by role leads to the dashboard, unlike the ownership refusal, which leads to the
  // list.
  EXPECT_EQ(res.location(), "/dashboard");
  EXPECT_EQ(count("seances_reeducation", "id = :id", {{"id", theirs}}), 1);

  // Another practice's session looks missing.
  EXPECT_EQ(as(test::login::voisin_admin).get(base + "/edit").status, 404);

  EXPECT_EQ(as(test::login::admin).get(base + "/edit").status, 200);
  res = as(test::login::admin).post(base + "/edit", valid_post(patient));
  EXPECT_EQ(res.status, 302);
  // The session was stored without a duration and the posted form carries 45, so the condition on
  // duree proves that the administrator's edit was written.
  EXPECT_EQ(count("seances_reeducation", "id = :id AND duree = 45", {{"id", theirs}}), 1);
}

// A paid billing session is an accounting record, so deleting the rehabilitation session must only
// clear the link to it.
TEST_F(ReeducationPages, DeletionUnlinksAPaidBillingSessionWhichStays) {
  const auto id = seance(principal.praticien, patient, reeducation_day(2026, 3, 2));
  std::int64_t billing = 0;
  {
    auto s = app->db->session();
    // The billing session is made by hand, because seance stores the record without one. The last
    // argument links it to the session.
    billing = test::make_billing_session(s, cabinet, patient, principal.praticien, std::nullopt, id);
    s.execute("UPDATE seances SET statut = 'Payé' WHERE id = :id", {{"id", billing}});
    s.commit();
  }
  auto res = as(test::login::praticien).post("/reeducation/seance/" + std::to_string(id) + "/delete", {});
  ASSERT_EQ(res.status, 302);
  EXPECT_EQ(count("seances_reeducation", "id = :id", {{"id", id}}), 0);
  // The row is looked up by its own id, and the null test shows that the link was cleared and does
  // not point at a deleted session.
  EXPECT_EQ(count("seances", "id = :id AND seance_reeducation_id IS NULL", {{"id", billing}}), 1);
  EXPECT_EQ(count("audit_logs", "action = 'delete_seance_reeducation'"), 1);
  EXPECT_NE(flashed(test::login::praticien).find("Séance de rééducation supprimée avec succès."), std::string::npos);
}

// Of the four sessions, only the first two are both visible and made by the viewer, so no filter
// may give more than 2.
TEST_F(ReeducationPages, ListFiltersAndSharing) {
  const auto colleague = add_user(cabinet, "colleague53", "Praticien");
  seance(principal.praticien, patient, reeducation_day(2026, 1, 10), "convergence, fatigue");
  seance(principal.praticien, other_patient, reeducation_day(2026, 2, 10));
  seance(principal.praticien, patient, reeducation_day(2026, 2, 11), "", {}, {}, /*visible=*/false);
  seance(colleague, patient, reeducation_day(2026, 2, 12), "séance du collègue");

  // Counts the edit links, which appear once for each session shown. Only the first page of
  // results is counted, which is enough for so few rows.
  auto rows = [&](const std::string& query) {
    const auto body = as(test::login::praticien).get("/reeducation/seances" + query).body;
    int n = 0;
    for (auto pos = body.find("/edit\""); pos != std::string::npos; pos = body.find("/edit\"", pos + 1)) ++n;
    return n;
  };
  EXPECT_EQ(rows(""), 2) << "own visible sessions only, not the colleague's";
  // The text filter looks in the patient's name here and in the observations below, ignoring case
  // both times.
  EXPECT_EQ(rows("?query=durand"), 1);
  EXPECT_EQ(rows("?query=CONVERGENCE"), 1);
  // Only 10 February remains: 10 January is too early, 11 February is hidden, and 12 February is
  // the colleague's.
  EXPECT_EQ(rows("?date_debut=2026-02-01"), 1);
  EXPECT_EQ(rows("?date_debut=2026-13-01"), 2) << "an unreadable date is ignored";
  EXPECT_EQ(rows("?type_reeducation=Fatigue+visuelle"), 0);
  // A page number past the end gives an empty list with status 200, not an error.
  EXPECT_EQ(rows("?page=9"), 0);
  EXPECT_EQ(as(test::login::praticien).get("/reeducation/seances?page=9").status, 200);
  // The typed text returns to the search box. The quote is decoded from the address, then escaped
  // in the page, hence the unescaping before the search.
  EXPECT_NE(reeducation_unescape(as(test::login::praticien).get("/reeducation/seances?query=x%27y").body).find("x'y"),
            std::string::npos);
}

// The viewer's two sessions last 30 + 60 = 90 minutes. Counting the colleague's would give 3
// sessions and 135 minutes, so the figures themselves show the filter at work.
TEST_F(ReeducationPages, FollowUpPageSummarisesTheSessionsTheViewerSees) {
  const auto colleague = add_user(cabinet, "colleague53", "Praticien");
  seance(principal.praticien, patient, reeducation_day(2026, 1, 10), "", 30, 4);
  seance(principal.praticien, patient, reeducation_day(2026, 2, 10), "", 60, 6);
  seance(colleague, patient, reeducation_day(2026, 2, 20), "", 45, 9);
  auto res = as(test::login::praticien).get("/reeducation/patient/" + std::to_string(patient) + "/seances");
  ASSERT_EQ(res.status, 200);
  const auto body = reeducation_unescape(res.body);
  EXPECT_NE(body.find("Suivi rééducation - Léa MARTIN"), std::string::npos);
  EXPECT_NE(body.find("<strong>2</strong> séance(s), durée totale 90 min"), std::string::npos);
  EXPECT_NE(body.find("progress-chart"), std::string::npos);
  EXPECT_NE(body.find("chart.umd.js"), std::string::npos);
  EXPECT_EQ(body.find("9/10"), std::string::npos) << "the colleague's session stays out";
  EXPECT_EQ(as(test::login::praticien).get("/reeducation/patient/" + std::to_string(foreign_patient) + "/seances").status,
            404);
  // The chart library is loaded by the follow-up page alone, so the list must not mention it.
  EXPECT_EQ(as(test::login::praticien).get("/reeducation/seances").body.find("chart.umd.js"), std::string::npos);
}

TEST_F(ReeducationPages, PatientSearchAndAxes) {
  {
    auto s = app->db->session();
    // Sixty matching patients, ten more than the search may return, so the upper bound can be
    // observed.
    for (int i = 0; i < 60; ++i) test::make_patient(s, cabinet, principal.praticien, "NOMBREUX", "P" + std::to_string(i));
    s.commit();
  }
  auto& client = as(test::login::praticien);
  // A single letter is too short to search and gives an empty list, although all sixty names begin
  // with it.
  EXPECT_EQ(client.get("/reeducation/api/patients/search?q=N").json()["patients"].size(), 0u);
  // The requested limit of 500 is brought down to 50.
  const auto found = client.get("/reeducation/api/patients/search?q=nombreux&limit=500").json()["patients"];
  EXPECT_EQ(found.size(), 50u);
  EXPECT_TRUE(found[0].contains("full_name"));
  EXPECT_TRUE(found[0].contains("age"));
  // Axes are looked up by the display label. The technical name below is unknown there and gives
  // an empty list, not an error.
  EXPECT_EQ(client.get("/reeducation/api/axes/Basse%20vision").json()["axes"].size(), 6u);
  EXPECT_EQ(client.get("/reeducation/api/axes/basse_vision").json()["axes"].size(), 0u);
  auto refused = as(test::login::superadmin).get("/reeducation/api/axes/Basse%20vision");
  // A refused JSON request gets a 403 with an error body, whereas the pages answer a refusal with
  // a redirect.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "Permissions insuffisantes");
}

TEST_F(ReeducationPages, CsvExportBytesArchivedPatientsAndThePractitionersOwnOnly) {
  const auto colleague = add_user(cabinet, "colleague53", "Praticien");
  seance(principal.praticien, patient, reeducation_day(2026, 3, 5), "Lecture, \"fluide\"", 90);
  seance(principal.praticien, other_patient, reeducation_day(2026, 3, 6), "", {}, {}, /*visible=*/false);
  seance(colleague, patient, reeducation_day(2026, 3, 7), "du collègue", 30);
  // The empty type and practitioner mean "no filter". With inclure_details at 0 the file has five
  // columns.
  const http::MultiDict post{{"date_debut", "2026-03-01"}, {"date_fin", "2026-03-31"}, {"type_reeducation", ""},
                             {"orthoptiste_id", ""},        {"format_export", "csv"},   {"inclure_details", "0"}};
  // A practitioner's export is their own, whatever practitioner is posted.
  auto res = as(test::login::praticien)
                 .post("/reeducation/export/generate", with(post, "orthoptiste_id", std::to_string(colleague)));
  ASSERT_EQ(res.status, 200) << res.location();
  const std::string disposition = res.header("Content-Disposition");
  // rfind with position 0 tests for a prefix. The header gives the name twice, the second time in
  // the filename* form, which states its encoding.
  EXPECT_EQ(disposition.rfind("attachment; filename=\"export_reeducation_", 0), 0u) << disposition;
  EXPECT_NE(disposition.find("filename*=UTF-8''export_reeducation_"), std::string::npos);
  EXPECT_NE(disposition.find(".csv"), std::string::npos);
  // The whole file is compared, so each byte counts: the UTF-8 mark that lets spreadsheets read
  // the accents, CRLF line ends, latest session first, 90 minutes written as 1h30 and a missing
  // duration as "Non définie". The hidden session of 6 March is included, unlike in the list.
  EXPECT_EQ(res.body,
            "\xEF\xBB\xBF"
            "Date séance,Patient,Type,Axe travaillé,Durée\r\n"
            "06/03/2026,Hugo DURAND,Basse vision,Exploration visuelle,Non définie\r\n"
            "05/03/2026,Léa MARTIN,Basse vision,Exploration visuelle,1h30\r\n");
  EXPECT_EQ(count("audit_logs", "action = 'export_reeducation' AND details = 'Export csv - 2 séances'"), 1);
  // Kept in the practice's own folder under a name of its own.
  const auto area = export_dir / ("cabinet_" + std::to_string(cabinet));
  ASSERT_TRUE(std::filesystem::is_directory(area));
  // Exactly one file so far; the count below relies on it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(area), std::filesystem::directory_iterator()), 1);

  // The full set, for an administrator, with the quoting of an observation.
  auto full = with(post, "inclure_details", "1");
  res = as(test::login::admin).post("/reeducation/export/generate", full);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Praticien(ne)\r\n"), std::string::npos);
  // The observation contains a comma and quotes, so the field is enclosed in quotes and each inner
  // quote is doubled.
  EXPECT_NE(res.body.find(",\"Lecture, \"\"fluide\"\"\","), std::string::npos);
  EXPECT_NE(res.body.find("du collègue"), std::string::npos);
  // The posted practitioner counts for an administrator, while the practitioner's own export above
  // ignored it.
  res = as(test::login::admin).post("/reeducation/export/generate",
                                    with(full, "orthoptiste_id", std::to_string(colleague)));
  EXPECT_EQ(res.body.find("Léa MARTIN,Basse vision,Exploration visuelle,,1h30"), std::string::npos);
  EXPECT_NE(res.body.find("du collègue"), std::string::npos);
  // One file from the practitioner and two from the administrator make three; a reused name would
  // have overwritten a file and left fewer.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(area), std::filesystem::directory_iterator()), 3)
      << "two exports in one second keep apart";
}

TEST_F(ReeducationPages, ExportRefusalsAndTheSpreadsheet) {
  seance(principal.praticien, patient, reeducation_day(2026, 3, 5), "", 45);
  // The dates are reversed, so the range holds no day and the export finds no session, although
  // one exists on 5 March.
  http::MultiDict post{{"date_debut", "2026-03-31"}, {"date_fin", "2026-03-01"}, {"format_export", "excel"},
                       {"inclure_details", "1"}};
  auto res = as(test::login::praticien).post("/reeducation/export/generate", post);
  EXPECT_EQ(res.location(), "/reeducation/exports");
  EXPECT_NE(reeducation_unescape(as(test::login::praticien).get("/reeducation/exports").body)
                .find("Aucune séance trouvée pour la période sélectionnée."),
            std::string::npos);
  // An unknown format is refused as a wrong parameter. The dates are still reversed here, so this
  // message must come before the search for sessions.
  res = as(test::login::praticien).post("/reeducation/export/generate", with(post, "format_export", "pdf"));
  EXPECT_EQ(res.location(), "/reeducation/exports");
  EXPECT_NE(reeducation_unescape(as(test::login::praticien).get("/reeducation/exports").body)
                .find("Erreur dans les paramètres d'export."),
            std::string::npos);

  post.set("date_debut", "2026-03-01");
  post.set("date_fin", "2026-03-31");
  res = as(test::login::praticien).post("/reeducation/export/generate", post);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.header("Content-Type").find("spreadsheetml"), std::string::npos);
  EXPECT_NE(res.header("Content-Disposition").find(".xlsx"), std::string::npos);
  // An xlsx file is a ZIP archive, and those begin with the letters PK.
  EXPECT_EQ(res.body.rfind("PK", 0), 0u);

  // An export folder that cannot be made gives the French reason, never the library's text.
  const auto blocked = export_dir / ("cabinet_" + std::to_string(cabinet));
  // The export just made has created this folder. A plain file of the same name takes its place,
  // so the folder can no longer be made. The braces close the stream, so the file is complete
  // before the next request.
  std::filesystem::remove_all(blocked);
  { std::ofstream(blocked) << "x"; }
  res = as(test::login::praticien).post("/reeducation/export/generate", post);
  EXPECT_EQ(res.location(), "/reeducation/exports");
  EXPECT_NE(reeducation_unescape(as(test::login::praticien).get("/reeducation/exports").body)
                .find("Erreur lors de la génération de l'export: le dossier d'export n'est pas accessible."),
            std::string::npos);
}

}  // namespace
}  // namespace qn
