// The sharing page's JSON endpoints through the real login: their answers and refusals, and what a
// grantee's patient list shows (through the sharing filter) as grants and view flags change.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/sharing.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using http::TestClient;
using nlohmann::json;
using test::count_rows;
using test::sign_in;
namespace ds = services::data_sharing;

// A plain pointer, so it must be wrapped in std::string before a literal can be joined to it.
constexpr const char* kApi = "/parametres/partage-praticien/api";

// The colleague lists are exact, so the practitioners share a practice of their own, beside the fixture's.
class SharingApi : public test::AppTest {
 protected:
  // The base set-up comes first because it provides app. The practice is committed and its session
  // closed before add_user, which is not handed that session and needs the practice to exist. The
  // client starts signed out; a test signs in as whoever it needs.
  void SetUp() override {
    AppTest::SetUp();
    {
      auto s = app->db->session();
      cabinet = test::make_cabinet(s, "Cabinet Partage");
      s.commit();
    }
    alice = add_user(cabinet, "alice", "Praticien");
    bruno = add_user(cabinet, "bruno", "Praticien");
    chef = add_user(cabinet, "chef", "Admin");
    sec = add_user(cabinet, "sec", "Secrétaire");
    inactif = add_user(cabinet, "inactif", "Praticien");
    auto s = app->db->session();
    // Deactivated after its creation, to have a colleague of the same practice who must be neither
    // listed nor granted anything.
    s.execute("UPDATE users SET is_active = :off WHERE id = :id", {{"off", false}, {"id", inactif}});
    s.commit();
    client = visitor();
  }

  // The path needs a slash at both ends: "/grant/" with 12 gives the base address followed by
  // /grant/12. The identifier is that of the other person, never of the one signed in.
  std::string url(const std::string& path, std::int64_t id) { return std::string(kApi) + path + std::to_string(id); }

  http::TestResponse put(const std::string& path, const json& body) { return client->send_json("PUT", path, body); }

  // Direction matters: the first identifier gives access and the second receives it, and the
  // reverse pair is a different row. A new session is opened to see what the endpoints committed.
  std::optional<models::PractitionerSharingGrant> grant(std::int64_t grantor, std::int64_t grantee) {
    auto s = app->db->session();
    return models::PractitionerSharingGrant::find_pair(s, grantor, grantee);
  }

  // created_by is the column that makes the patient belong to a practitioner for the sharing
  // filter; the other values are fixed because the tests compare names alone.
  void patient(std::int64_t owner, const std::string& nom) {
    auto s = app->db->session();
    s.insert("patients", {{"cabinet_id", cabinet},
                          {"nom", nom},
                          {"prenom", "P"},
                          {"date_naissance", "1980-01-01"},
                          {"sexe", "F"},
                          {"created_by", owner},
                          {"is_active", true},
                          {"created_at", sql::utc_now()}});
    s.commit();
  }

  // The patients a user's list shows: the practice condition and the sharing filter, with the
  // application's own cache (the one the endpoints drop).
  std::set<std::string> patients_seen_by(std::int64_t user_id) {
    auto s = app->db->session();
    const auto u = models::User::find(s, user_id).value();
    // The alias "p" must match the one in the query below, since the returned condition is
    // inserted there as text. Its parameters are copied so that the practice can be added beside
    // them.
    const auto f = ds::apply_practitioner_filter(s, app->redis.get(), ds::Viewer::of(u), "Patient", {}, "p");
    auto params = f.params;
    params.emplace_back("cabinet", u.cabinet_id);
    // A set, so the checks do not depend on the order of the rows.
    std::set<std::string> out;
    for (const auto& r : s.query("SELECT p.nom FROM patients p WHERE p.cabinet_id = :cabinet AND " + f.condition, params))
      out.insert(r.get<std::string>("nom"));
    return out;
  }

  std::unique_ptr<TestClient> client;
  std::int64_t cabinet = 0, alice = 0, bruno = 0, chef = 0, sec = 0, inactif = 0;
};

TEST_F(SharingApi, AnswersAndRefusals) {
  ASSERT_EQ(sign_in(*client, "alice").status, 302);
  struct Case {
    const char* label;
    const char* method;
    std::string path;
    json body;
    int status;
    std::string text;  // message on success, error otherwise
  };
  // The cases run in order on the same database and build on one another. The second adds bilans
  // to the patients opened by the first, accepts 1 as true and ignores the unknown key "autre". An
  // inactive colleague cannot be granted anything, yet revoking from him succeeds. The case "view
  // flags without grant" follows a full grant from alice to chef and is still refused: it needs
  // the opposite direction, chef to alice, which does not exist.
  const std::vector<Case> cases{
      {"open patients", "PUT", url("/grant/", bruno), {{"patients", true}}, 200, "Permissions mises à jour"},
      {"add bilans, keep patients", "PUT", url("/grant/", bruno), {{"bilans", 1}, {"autre", true}}, 200, "Permissions mises à jour"},
      {"empty body", "PUT", url("/grant/", chef), json::object(), 400, "Données manquantes"},
      {"no JSON body", "PUT", url("/grant/", chef), nullptr, 400, "Données manquantes"},
      {"oneself", "PUT", url("/grant/", alice), {{"patients", true}}, 400, "Impossible de partager avec soi-même"},
      {"grant all to oneself", "POST", url("/grant-all/", alice), nullptr, 400, "Impossible de partager avec soi-même"},
      {"another practice", "PUT", url("/grant/", voisin.praticien), {{"patients", true}}, 404, "Collègue non trouvé"},
      {"no such user", "POST", url("/grant-all/", 999999), nullptr, 404, "Collègue non trouvé"},
      {"a secretary", "PUT", url("/grant/", sec), {{"patients", true}, {"planning", true}}, 200, "Permissions mises à jour"},
      {"an inactive practitioner", "POST", url("/grant-all/", inactif), nullptr, 404, "Collègue non trouvé"},
      {"grant all to the administrator", "POST", url("/grant-all/", chef), nullptr, 200, "Accès complet accordé"},
      {"revoke never given", "POST", url("/revoke-all/", inactif), nullptr, 200, "Accès révoqué"},
      {"revoke another practice", "POST", url("/revoke-all/", voisin.praticien), nullptr, 404, "Collègue non trouvé"},
      {"view flags without grant", "PUT", url("/my-access/", chef), {{"patients", false}}, 404, "Aucun partage trouvé"},
      {"view flags of another practice", "PUT", url("/my-access/", voisin.praticien), {{"patients", false}}, 404, "Praticien non trouvé"},
  };
  for (const auto& c : cases) {
    // A null body goes through request, so that nothing is sent at all; an empty object goes
    // through put as real JSON. Both are expected to give the same refusal.
    const auto res = std::string(c.method) == "PUT"
                         ? (c.body.is_null() ? client->request({.method = "PUT", .url = c.path}) : put(c.path, c.body))
                         : client->request({.method = "POST", .url = c.path});
    ASSERT_EQ(res.status, c.status) << c.label << ": " << res.body;
    const auto body = res.json();
    EXPECT_EQ(body["success"], c.status == 200) << c.label;
    EXPECT_EQ(body[c.status == 200 ? "message" : "error"], c.text) << c.label;
  }

  // The sum of the first two cases: a permission not mentioned in a request keeps its value, and
  // planning was never opened.
  const auto to_bruno = grant(alice, bruno).value();
  EXPECT_TRUE(to_bruno.can_access_patients);
  EXPECT_TRUE(to_bruno.can_access_bilans);
  EXPECT_FALSE(to_bruno.can_access_planning);
  EXPECT_TRUE(grant(alice, chef)->can_access_actes);
  const auto to_sec = grant(alice, sec).value();
  EXPECT_TRUE(to_sec.can_access_patients);
  EXPECT_TRUE(to_sec.can_access_planning);
  // Neither the refused grants nor the revocation that answered 200 may have created a row.
  for (auto id : {voisin.praticien, inactif}) EXPECT_FALSE(grant(alice, id)) << id;

  // The colleague list: active practitioners, administrators and secretaries of the practice, with what
  // was given.
  const auto colleagues = client->get(std::string(kApi) + "/colleagues").json();
  ASSERT_TRUE(colleagues["success"]);
  // bruno, chef and sec. alice herself and the deactivated colleague are left out, so the size is
  // checked before the entries are read by position.
  ASSERT_EQ(colleagues["colleagues"].size(), 3u);
  const auto& b = colleagues["colleagues"][0];
  EXPECT_EQ(b["id"], bruno);
  // The fixture gives its users the same name, so the identifiers and the e-mail address are what
  // tell them apart.
  EXPECT_EQ(b["name"], "Prénom Nom");
  EXPECT_EQ(b["email"], "bruno@exemple.fr");
  EXPECT_EQ(b["avatar_initials"], "PN");
  // The whole object is compared, so the ignored key "autre" would fail the test if it appeared
  // here.
  EXPECT_EQ(b["permissions"],
            (json{{"patients", true}, {"planning", false}, {"bilans", true}, {"seances", false}, {"comptabilite", false}, {"actes", false}}));
  EXPECT_EQ(colleagues["colleagues"][1]["id"], chef);
  EXPECT_EQ(colleagues["colleagues"][2]["id"], sec);
  EXPECT_EQ(colleagues["colleagues"][2]["permissions"]["planning"], true);
  // What was opened to the secretary is what her lists show.
  patient(alice, "OUVERT");
  // bruno has opened nothing to the secretary, so his patient must stay out of her list.
  patient(bruno, "FERME");
  EXPECT_EQ(patients_seen_by(sec), (std::set<std::string>{"OUVERT"}));
}

TEST_F(SharingApi, OnlyPractitionersReachThePageAndTheEndpoints) {
  ASSERT_EQ(sign_in(*client, "sec").status, 302);
  const auto page = client->get("/parametres/partage-praticien");
  EXPECT_EQ(page.status, 302);
  // The reason for the redirect is kept for the next page displayed, so a page the secretary can
  // open is fetched to read it.
  EXPECT_NE(client->get("/auth/change_password").body.find("Accès réservé aux praticiens"), std::string::npos);
  // alice is a valid colleague, so the refusals below can come only from the secretary's role and
  // not from the target.
  const std::vector<std::pair<std::string, std::string>> endpoints{
      {"GET", std::string(kApi) + "/colleagues"},  {"PUT", url("/grant/", alice)},
      {"POST", url("/grant-all/", alice)},         {"POST", url("/revoke-all/", alice)},
      {"GET", std::string(kApi) + "/my-access"},   {"PUT", url("/my-access/", alice)}};
  for (const auto& [method, path] : endpoints) {
    const auto res = method == "PUT" ? put(path, {{"patients", true}}) : client->request({.method = method, .url = path});
    EXPECT_EQ(res.status, 403) << path;
    EXPECT_EQ(res.json(), (json{{"success", false}, {"error", "Accès réservé aux praticiens"}})) << path;
  }
  // A refusal answered after the write would leave a row here.
  EXPECT_EQ(count_rows(*app->db, "practitioner_sharing_grants"), 0);

  // A second client keeps its own sign-in, apart from the secretary's. The administrator passes
  // the check that stops her.
  TestClient practitioner(*app->web);
  ASSERT_EQ(sign_in(practitioner, "chef").status, 302);
  const auto ok = practitioner.get("/parametres/partage-praticien");
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("Partage avec mes collègues"), std::string::npos);
}

TEST_F(SharingApi, GranteeListFollowsGrantsAndViewFlagsAtOnce) {
  patient(alice, "ALICE");
  patient(bruno, "BRUNO");
  // This first read matters beyond its result: it fills the cache, so that an endpoint which
  // forgot to drop the entry would show up as an outdated list further down.
  EXPECT_EQ(patients_seen_by(alice), (std::set<std::string>{"ALICE"}));  // cached from here on

  // Two clients, so that the one who gives and the one who receives stay signed in side by side
  // through the whole exchange.
  TestClient grantor(*app->web);
  ASSERT_EQ(sign_in(grantor, "bruno").status, 302);
  // bruno is signed in here, so the identifier in the address is that of the person receiving
  // access.
  ASSERT_EQ(grantor.send_json("PUT", url("/grant/", alice), {{"patients", true}}).status, 200);
  EXPECT_EQ(patients_seen_by(alice), (std::set<std::string>{"ALICE", "BRUNO"}));

  // The grantee hides it: still listed in my-access with the grantor's flag, gone from the list.
  ASSERT_EQ(sign_in(*client, "alice").status, 302);
  // From the receiving side the identifier is that of the person who gave access.
  ASSERT_EQ(put(url("/my-access/", bruno), {{"patients", false}}).status, 200);
  const auto mine = client->get(std::string(kApi) + "/my-access").json();
  ASSERT_EQ(mine["access"].size(), 1u);
  EXPECT_EQ(mine["access"][0]["grantor_id"], bruno);
  EXPECT_EQ(mine["access"][0]["grantor_name"], "Prénom Nom");
  // The permission and the view flag are held apart. The patients show only when both are true,
  // and hiding them does not touch what bruno granted.
  EXPECT_EQ(mine["access"][0]["permissions"]["patients"], true);
  EXPECT_EQ(mine["access"][0]["view"]["patients"], false);
  EXPECT_EQ(patients_seen_by(alice), (std::set<std::string>{"ALICE"}));
  ASSERT_EQ(put(url("/my-access/", bruno), {{"patients", true}}).status, 200);
  EXPECT_EQ(patients_seen_by(alice), (std::set<std::string>{"ALICE", "BRUNO"}));

  // Withdrawn by the grantor: gone at once; the row stays with the grantee's view flags.
  ASSERT_EQ(grantor.request({.method = "POST", .url = url("/revoke-all/", alice)}).status, 200);
  // The view flag is true again at this point, so it is the withdrawn permission alone that
  // removes BRUNO.
  EXPECT_EQ(patients_seen_by(alice), (std::set<std::string>{"ALICE"}));
  const auto kept = grant(bruno, alice);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->has_any_access());
  EXPECT_TRUE(kept->view_patients);
  // The row still exists, but one without any permission is not listed.
  EXPECT_TRUE(client->get(std::string(kApi) + "/my-access").json()["access"].empty());

  // A later grant reuses the row.
  ASSERT_EQ(grantor.request({.method = "POST", .url = url("/grant-all/", alice)}).status, 200);
  EXPECT_EQ(patients_seen_by(alice), (std::set<std::string>{"ALICE", "BRUNO"}));
  // One row for the pair after a grant, a revocation and a second grant. As the view flag was
  // kept, the new grant shows the patients without any action by alice.
  EXPECT_EQ(count_rows(*app->db, "practitioner_sharing_grants"), 1);
}

TEST_F(SharingApi, ADatabaseFailureAnswersAFixedTextAndLogsTheDetail) {
  ASSERT_EQ(sign_in(*client, "alice").status, 302);
  {
    // The table is dropped after the sign-in, so that the failure hits the grant and nothing
    // before it. The commit makes it effective for the session the application uses.
    auto s = app->db->session();
    s.execute("DROP TABLE practitioner_sharing_grants");
    s.commit();
  }
  test::LogCapture log;
  const auto res = client->request({.method = "POST", .url = url("/grant-all/", bruno)});
  EXPECT_EQ(res.status, 500);
  // The whole body is compared, so no part of the database's own message may be added to the
  // answer.
  EXPECT_EQ(res.json(), (json{{"success", false}, {"error", "Erreur interne lors de l'enregistrement du partage."}}));
  EXPECT_TRUE(log.contains("E: Erreur partage complet")) << "the detail goes to the log";
}

TEST_F(SharingApi, GrantAndSettingsRecordsRoundTrip) {
  auto s = app->db->session();
  auto g = models::PractitionerSharingGrant::get_or_create(s, alice, bruno, cabinet);
  // A new row opens nothing, while its view flags start at true: what is granted later shows at
  // once, unless the grantee hides it.
  EXPECT_FALSE(g.has_any_access());
  EXPECT_TRUE(g.view_actes);
  // grant_all changes the object in memory; it is save, then the commit further down, that make it
  // last.
  g.grant_all();
  g.save(s);
  // With these two rows alice has given twice and bruno has received twice, so that the lists by
  // grantor and by grantee each have something to select from.
  models::PractitionerSharingGrant::get_or_create(s, alice, chef, cabinet);
  models::PractitionerSharingGrant::get_or_create(s, chef, bruno, cabinet);
  s.commit();
  // The pair's row comes back rather than a second one.
  EXPECT_EQ(models::PractitionerSharingGrant::get_or_create(s, alice, bruno, cabinet).id, g.id);
  EXPECT_TRUE(models::PractitionerSharingGrant::find_pair(s, alice, bruno)->can_access_comptabilite);
  EXPECT_EQ(models::PractitionerSharingGrant::get_grants_by_grantor(s, alice).size(), 2u);
  const auto received = models::PractitionerSharingGrant::get_grants_by_grantee(s, bruno);
  // An ASSERT, because the lines below index into the list and would read past its end if it were
  // shorter.
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].grantor_id, alice);
  EXPECT_EQ(received[1].grantor_id, chef);

  // Planning is the one domain left closed, which is what the summary checked at the end must
  // report as "isolé".
  s.insert(models::CabinetSharingSettings::kTable, {{"cabinet_id", cabinet},
                                                    {"share_patients", true},
                                                    {"share_planning", false},
                                                    {"share_bilans", true},
                                                    {"share_seances", true},
                                                    {"share_comptabilite", true},
                                                    {"share_actes", true},
                                                    {"share_bilans_types", true},
                                                    {"is_locked", false},
                                                    {"created_at", sql::utc_now()},
                                                    {"created_by_id", chef}});
  s.commit();
  auto settings = models::CabinetSharingSettings::find_by_cabinet(s, cabinet).value();
  // lock fills in who and when on the object, and save_lock writes it. Without both, and the
  // commit, the record read again below would still be unlocked.
  settings.lock(chef);
  settings.save_lock(s);
  s.commit();
  auto stored = models::CabinetSharingSettings::find_by_cabinet(s, cabinet).value();
  EXPECT_TRUE(stored.is_locked);
  EXPECT_EQ(stored.locked_by_id, chef);
  EXPECT_TRUE(stored.locked_at.has_value());
  // Locking works once: a second attempt throws, here by another user, and does not replace the
  // first author of the lock.
  EXPECT_THROW(stored.lock(alice), std::invalid_argument);
  EXPECT_EQ(stored.get_summary()["planning"], "isolé");
}

}  // namespace
}  // namespace qn
