// Practice isolation and the view guards as page groups use them: the owner rule over record shapes, the
// record guard (404, or 403 with one security event), the practice filter of queries, the guard that keeps
// the super-administrator out of practice pages, and the super-administrator's own pages.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/utils/access.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using http::Response;
using http::TestClient;
using test::count_rows;
using test::sign_in;

// Inserts through the caller's session and leaves the commit to the caller, so several rows can
// share one transaction. The remaining patient values are fixed because these tests look at the
// practice, the name and the id.
std::int64_t make_patient(sql::Session& s, std::int64_t cabinet_id, std::int64_t created_by, const std::string& nom) {
  models::Patient p;
  p.cabinet_id = cabinet_id;
  p.nom = nom;
  p.prenom = "Léa";
  p.sexe = "F";
  p.date_naissance = sql::parse_timestamp("2015-06-01").value();
  p.created_by = created_by;
  return models::Patient::create(s, p).id;
}

// Record shapes the owner rule meets in the page groups.
struct OwnColumn {
  std::int64_t id = 1;
  // A plain integer, so this shape cannot say "no practice"; the shapes with an optional column
  // can, and that is what makes the later steps of the rule reachable.
  std::int64_t cabinet_id = 0;
};
// Both links may be empty, which lets the table try the column alone, the patient id alone, an id
// that matches no patient, and neither.
struct OptionalColumnAndPatient {
  std::int64_t id = 1;
  std::optional<std::int64_t> cabinet_id;
  std::optional<std::int64_t> patient_id;
};
// Carries a patient already in memory beside a patient id. The two can name different patients, so
// the result shows which one the rule used.
struct LoadedPatient {
  std::int64_t id = 1;
  std::optional<std::int64_t> cabinet_id;
  std::shared_ptr<models::Patient> patient;
  std::optional<std::int64_t> patient_id;
};
struct TemplateRecord {
  std::optional<std::int64_t> cabinet_id;
};
struct Tab {
  std::optional<TemplateRecord> template_;
};
// The tab pointer does not own its target: the Tab must outlive the field. A field can reach a
// template through its tab or hold one itself.
struct TemplateField {
  std::int64_t id = 1;
  const Tab* tab = nullptr;
  std::optional<TemplateRecord> template_;
};
// Has no practice column, patient, tab or template, so the rule must still accept the type and
// answer with an empty optional.
struct Shared {
  std::int64_t id = 1;
  std::string name;
};

// Fixture with one patient in each of two practices and a small page group under /essai. Handlers
// open their own sessions on the same database, so tests prepare rows directly and then observe
// them through HTTP.
class AccessChecks : public test::AppTest {
 protected:
  void SetUp() override {
    // Must come first: the application, practices and user ids read below belong to the base
    // fixture.
    AppTest::SetUp();
    auto s = app->db->session();
    own_patient = make_patient(s, principal.id, principal.admin, "MARTIN");
    other_patient = make_patient(s, voisin.id, voisin.praticien, "BERNARD");
    // Without this commit the handlers, which use other sessions, would not find the two patients.
    s.commit();
    // The group name ends up in audit details, as in "essai.patient", while the prefix shapes the
    // URLs. Changing either one breaks different expectations.
    mount_page_group(*app, Module{.name = "essai", .group = page_group<&make_group>(), .prefix = "/essai"});
    client = visitor();
  }

  // Handlers capture the shared pointer by value, so the database stays alive after this function
  // returns. The first route reads its patient with guarded, without a session of its own, and so
  // depends on the record guard in its guard sum.
  static http::PageGroup make_group(std::shared_ptr<sql::Database> db) {
    http::PageGroup group("essai");
    const access::Guards guard(db);
    group.routes({
        {"/patients/<int:id>", "patient", http::GET,
         [](http::Request& req) { return Response::text(access::guarded<models::Patient>(req).nom); },
         guard.permission("patients", "read") + guard.no_superadmin() + guard.record<models::Patient>()},
        {"/patients/nombre", "nombre", http::GET,
         [db](http::Request& req) {
           auto s = db->session();
           // The condition and its parameters belong together: the text is pasted into the SQL and
           // the values are bound separately. The column name must use the alias p given in the
           // FROM clause.
           const auto filter = access::filter_query_by_cabinet(req, std::nullopt, "p.cabinet_id");
           return Response::text(
               s.scalar("SELECT COUNT(*) FROM patients p WHERE " + filter.condition, filter.params)->as_string());
         },
         access::public_route()},
        {"/patients/<int:id>/verifier", "verifier", http::GET,
         [db](http::Request& req) {
           auto s = db->session();
           // This route loads the patient itself and expects the id to exist; the tests call it
           // with ids created in SetUp.
           const auto patient = models::Patient::find(s, req.param_int("id")).value();
           // The result is not inspected: for a patient of another practice the call ends the
           // request with 403, so "ok" is reached for a permitted patient.
           access::require_cabinet_access(req, s, patient);
           return Response::text("ok");
         },
         access::signed_in()},
        {"/droit", "droit", http::GET,
         [db](http::Request& req) {
           auto s = db->session();
           // The check runs before the flashed messages are read, so a refusal it flashes appears
           // in this same response, for example "non [error] ...".
           std::string body = access::check_permission(req, s, "patients", "delete") ? "oui" : "non";
           for (const auto& m : session::get_flashed_messages(req)) body += " [" + m.category + "] " + m.message;
           return Response::text(body);
         },
         access::public_route()},
    });
    return group;
  }

  std::unique_ptr<TestClient> client;
  std::int64_t own_patient = 0, other_patient = 0;
};

// Table test where competing sources name different practices, so a wrong order changes the
// answer. With the column set to principal and a patient of voisin, for instance, principal must
// win.
TEST_F(AccessChecks, OwnerRuleFollowsColumnPatientAndTemplateInThatOrder) {
  auto s = app->db->session();
  // A patient of voisin, paired below with the id of a principal patient: getting voisin proves
  // that the loaded object was preferred to a lookup.
  auto loaded = std::make_shared<models::Patient>(models::Patient::find(s, other_patient).value());
  // The field using this tab also has its own template of principal, so voisin as the answer
  // proves that the tab is asked first.
  const Tab tab_of_voisin{TemplateRecord{voisin.id}};
  const Tab tab_without_template{};
  struct Row {
    const char* name;
    // The lambdas capture the session, the patient and the tabs by reference, so they must run
    // before this test's locals go away.
    std::function<std::optional<std::int64_t>()> practice;
    std::optional<std::int64_t> expected;
  };
  const std::vector<Row> rows = {
      {"own integer column", [&] { return access::owner::practice_of(OwnColumn{1, principal.id}, s); }, principal.id},
      {"own column wins over patient",
       [&] { return access::owner::practice_of(OptionalColumnAndPatient{1, principal.id, other_patient}, s); }, principal.id},
      {"empty column, patient id looked up",
       [&] { return access::owner::practice_of(OptionalColumnAndPatient{1, std::nullopt, other_patient}, s); },
       voisin.id},
      {"patient id of no patient",
       [&] { return access::owner::practice_of(OptionalColumnAndPatient{1, std::nullopt, 999999}, s); }, std::nullopt},
      {"neither column nor patient",
       [&] { return access::owner::practice_of(OptionalColumnAndPatient{}, s); }, std::nullopt},
      {"loaded patient wins over patient id",
       [&] { return access::owner::practice_of(LoadedPatient{1, std::nullopt, loaded, own_patient}, s); },
       voisin.id},
      {"no loaded patient, patient id",
       [&] { return access::owner::practice_of(LoadedPatient{1, std::nullopt, nullptr, own_patient}, s); }, principal.id},
      {"template of its tab",
       [&] { return access::owner::practice_of(TemplateField{1, &tab_of_voisin, TemplateRecord{principal.id}}, s); },
       voisin.id},
      {"tab without template, own template",
       [&] { return access::owner::practice_of(TemplateField{1, &tab_without_template, TemplateRecord{principal.id}}, s); },
       principal.id},
      {"no tab, no template", [&] { return access::owner::practice_of(TemplateField{}, s); }, std::nullopt},
      {"record of no practice", [&] { return access::owner::practice_of(Shared{1, "orthoptiste"}, s); }, std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(row.practice(), row.expected) << row.name;
}

TEST_F(AccessChecks, RecordGuardAnswers404Or403WithOneSecurityEvent) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  EXPECT_EQ(client->get("/essai/patients/" + std::to_string(own_patient)).body, "MARTIN");

  // A missing record is not treated as an access attempt: it gives 404 and leaves the event table
  // empty.
  EXPECT_EQ(client->get("/essai/patients/999999").status, 404);
  EXPECT_EQ(count_rows(*app->db, "security_events"), 0);

  EXPECT_EQ(client->get("/essai/patients/" + std::to_string(other_patient)).status, 403);
  // Checks the exact content of the event; the unfiltered count after it shows that the refusal
  // wrote no other event.
  EXPECT_EQ(count_rows(*app->db, "security_events",
                       "event_type = 'suspicious_access' AND severity = 'medium' AND user_id = :u AND description = :d",
                       {{"u", principal.admin},
                        {"d", "Tentative d'accès cross-tenant: Patient ID " + std::to_string(other_patient) +
                                  " (cabinet " + std::to_string(voisin.id) + ") par utilisateur cabinet " +
                                  std::to_string(principal.id)}}),
            1);
  EXPECT_EQ(count_rows(*app->db, "security_events"), 1);

  // The same check on an object already loaded.
  EXPECT_EQ(client->get("/essai/patients/" + std::to_string(own_patient) + "/verifier").body, "ok");
  EXPECT_EQ(client->get("/essai/patients/" + std::to_string(other_patient) + "/verifier").status, 403);
  // The direct check logs as the guard does: one event from the guarded page plus one from this
  // route makes two, and the permitted request added none.
  EXPECT_EQ(count_rows(*app->db, "security_events"), 2);
}

TEST_F(AccessChecks, SuperAdministratorIsSentToItsDashboardFromPracticePages) {
  ASSERT_EQ(sign_in(*client, "superadmin").status, 302);
  const std::string page = "/essai/patients/" + std::to_string(own_patient);
  struct Case {
    const char* domain;
    const char* location;
  };
  // An empty domain gives a relative redirect. The other value ends in a slash, and the expected
  // address has a single slash at the join, not two.
  for (const auto& c : {Case{"", "/superadmin/dashboard"},
                        Case{"https://admin.exemple.fr/", "https://admin.exemple.fr/superadmin/dashboard"}}) {
    // Lives for one pass of the loop. The application is already built, so the redirect must read
    // the variable while handling the request.
    test::ScopedEnv domain("SUPERADMIN_DOMAIN", c.domain);
    auto res = client->get(page);
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.location(), c.location);
  }
  // Two refused requests, one per domain value, leave two identical audit rows.
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'superadmin_unauthorized_access' AND user_id = :u AND details = :d",
                       {{"u", superadmin}, {"d", "Tentative d'accès SuperAdmin non autorisé à essai.patient"}}),
            2);
  auto dashboard = client->get("/superadmin/dashboard");
  EXPECT_EQ(dashboard.status, 200);
  // The refusal message is flashed by the redirects and appears on the next page shown to the same
  // client.
  EXPECT_NE(dashboard.body.find("Accès non autorisé pour les SuperAdmin."), std::string::npos);
  // These refusals go to the audit log; the practice check on the patient never records a security
  // event for them.
  EXPECT_EQ(count_rows(*app->db, "security_events"), 0);
}

TEST_F(AccessChecks, PermissionGuardRefusesARoleWithoutTheRight) {
  ASSERT_EQ(sign_in(*client, "secretaire1").status, 302);
  EXPECT_EQ(client->get("/essai/patients/" + std::to_string(own_patient)).body, "MARTIN");
  {
    // The inner scope closes the session before the next request, after the deletion is committed.
    auto s = app->db->session();
    s.execute("DELETE FROM permissions WHERE role_id = (SELECT id FROM roles WHERE name = 'Secrétaire')");
    s.commit();
  }
  // The same client is refused without signing in again, so the right is not frozen at sign-in.
  EXPECT_EQ(client->get("/essai/patients/" + std::to_string(own_patient)).status, 403);
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'unauthorized_permission_access' AND details = :d",
                       {{"d", "Tentative d'accès non autorisé: patients.read par rôle Secrétaire à essai.patient"}}),
            1);
}

TEST_F(AccessChecks, PracticeFilterLimitsQueriesAndYieldsNothingForAVisitor) {
  // Two patients exist, yet a visitor counts none: without a practice the filter matches nothing
  // instead of leaving the query unrestricted.
  EXPECT_EQ(client->get("/essai/patients/nombre").body, "0");
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  EXPECT_EQ(client->get("/essai/patients/nombre").body, "1");
  // A second client has its own session, so both users stay signed in side by side.
  TestClient voisin_client(*app->web);
  ASSERT_EQ(sign_in(voisin_client, "voisin").status, 302);
  {
    auto s = app->db->session();
    make_patient(s, voisin.id, voisin.praticien, "PETIT");
    s.commit();
  }
  // The SetUp patient plus the one just added make two; the patient of principal stays out of the
  // count.
  EXPECT_EQ(voisin_client.get("/essai/patients/nombre").body, "2");
}

TEST_F(AccessChecks, CheckPermissionAsksTheRoleRowsAndFlashesARefusal) {
  // A visitor is refused without a flashed message, unlike the signed-in secretary at the end of
  // this test.
  EXPECT_EQ(client->get("/essai/droit").body, "non");
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  client->get("/auth/change_password");  // takes the welcome message
  EXPECT_EQ(client->get("/essai/droit").body, "oui");
  TestClient secretaire_client(*app->web);
  ASSERT_EQ(sign_in(secretaire_client, "secretaire1").status, 302);
  // Uses up the sign-in message here too, since the exact comparison below would otherwise include
  // it.
  secretaire_client.get("/auth/change_password");
  EXPECT_EQ(secretaire_client.get("/essai/droit").body, "non [error] Accès refusé. Permissions insuffisantes.");
}

TEST_F(AccessChecks, SuperAdministratorPagesListPracticesAndTheirUsers) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  // An administrator of a practice is not a super-administrator: the page answers 403 and the
  // attempt is audited with the role and the endpoint.
  EXPECT_EQ(client->get("/superadmin/dashboard").status, 403);
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'unauthorized_role_access' AND details = :d",
                       {{"d", "Tentative d'accès avec rôle Admin requis: SuperAdmin pour superadmin.dashboard"}}),
            1);

  TestClient super_client(*app->web);
  ASSERT_EQ(sign_in(super_client, "superadmin").status, 302);
  auto dashboard = super_client.get("/superadmin/dashboard");
  EXPECT_EQ(dashboard.status, 200);
  for (const std::string& text : std::vector<std::string>{"Cabinet Principal", "Cabinet Voisin", "Système",
                                                         "/superadmin/cabinets/" + std::to_string(voisin.id) + "/users"})
    EXPECT_NE(dashboard.body.find(text), std::string::npos) << text;
  // The practices' figures, each practice counted apart.
  EXPECT_NE(dashboard.body.find("data-cabinet=\"" + std::to_string(principal.id) + "\""), std::string::npos);

  auto users = super_client.get("/superadmin/cabinets/" + std::to_string(principal.id) + "/users");
  EXPECT_EQ(users.status, 200);
  EXPECT_NE(users.body.find("secretaire1@exemple.fr"), std::string::npos);
  // The absence matters as much as the match above: the list must be limited to the practice in
  // the URL.
  EXPECT_EQ(users.body.find("voisin@exemple.fr"), std::string::npos);
  // An unknown practice gives 404, not an empty user list.
  EXPECT_EQ(super_client.get("/superadmin/cabinets/999999/users").status, 404);
}

}  // namespace
}  // namespace qn
