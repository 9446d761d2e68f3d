// Users, roles, permissions, practices, specialties, the bootstrap and the audit service, on the
// suite's database.
#include <gtest/gtest.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/models/audit.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/model_error.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"

using namespace qn;
using namespace qn::models;
using qn::sql::DatabaseError;
namespace audit = qn::services::audit;

namespace {

// The table name is joined into the SQL text, so callers pass literals.
std::int64_t foundation_row_count(sql::Session& s, const std::string& table) { return s.scalar("SELECT count(*) FROM " + table)->as_int(); }

// The helpers write through the fixture's session s() and commit at once, so rows made by them are
// visible to a second session and survive a later rollback.
class Records : public test::DatabaseTest {
 protected:
  Cabinet cabinet(const std::string& nom) {
    Cabinet c;
    c.nom = nom;
    auto out = Cabinet::create(s(), c);
    s().commit();
    return out;
  }
  // Creates and commits a user whose role is looked up by name; value() throws if the role was not
  // seeded. A refusal by User::create leaves as an exception before the commit, which is what
  // expect_refused waits for.
  User user(std::int64_t cabinet_id, const std::string& username, const std::string& email,
            const std::string& role = "Praticien") {
    User u;
    u.cabinet_id = cabinet_id;
    u.username = username;
    u.email = email;
    u.first_name = "Prénom";
    u.last_name = "Nom";
    u.role_id = Role::find_by_name(s(), role).value().id;
    u.set_password("mot de passe solide");
    auto out = User::create(s(), u);
    s().commit();
    return out;
  }
  // Runs a write that must fail with a ModelError of exactly this message. A write that goes
  // through is recorded as a failure and the test continues; an exception of another type is not
  // caught here.
  void expect_refused(const std::function<void()>& write, const std::string& message) {
    try {
      write();
      ADD_FAILURE() << "accepted; expected: " << message;
    } catch (const ModelError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
};

// Sets an environment variable for one scope.
struct EnvVar {
  // Replaces a value already set. At the end of the scope the variable is removed, not put back to
  // its earlier value, and the name is kept as a bare pointer, so it must outlive the object, as a
  // literal does.
  EnvVar(const char* n, const char* v) : name(n) { ::setenv(n, v, 1); }
  ~EnvVar() { ::unsetenv(name); }
  const char* name;
};

}  // namespace

// The fixture's database is already seeded, so the counts hold before the first call. Running the
// seeds again must add nothing: 35 + 35 + 13 + 2 = 85 permissions both times.
TEST_F(Records, SeedsRunTwiceStaySingle) {
  EXPECT_EQ(foundation_row_count(s(), "roles"), 4);
  EXPECT_EQ(foundation_row_count(s(), "permissions"), 35 + 35 + 13 + 2);
  EXPECT_EQ(foundation_row_count(s(), "specialties"), 10);
  Role::insert_roles(s());
  Permission::insert_permissions(s());
  // Returns how many specialties were added, hence 0 on a seeded database.
  EXPECT_EQ(Specialty::insert_default_specialties(s()), 0);
  EXPECT_EQ(foundation_row_count(s(), "roles"), 4);
  EXPECT_EQ(foundation_row_count(s(), "permissions"), 85);
  EXPECT_EQ(foundation_row_count(s(), "specialties"), 10);

  auto autre = Specialty::get_by_technical_name(s(), "autre").value();
  // The high order number puts the catch-all specialty at the end of the active list checked
  // below.
  EXPECT_EQ(autre.order, 99);
  EXPECT_TRUE(autre.is_system);
  auto active = Specialty::get_active_specialties(s());
  ASSERT_EQ(active.size(), 10u);
  EXPECT_EQ(active.front().name, "Orthoptie");
  EXPECT_EQ(active.back().name, "Autre");
  EXPECT_EQ(Specialty::get_by_technical_name(s(), "psychomotricien")->to_dict()["professional_title_female"], "Psychomotricienne");
}

// Starts from a database without seeds. Permissions are written for roles that exist, so the first
// call adds none, and the same call gives the full 85 once the roles are in.
TEST(RecordsSeedOrder, PermissionsBeforeRolesAddNothing) {
  auto db = test::fresh_database(false);
  auto s = db->session();
  Permission::insert_permissions(s);
  EXPECT_EQ(foundation_row_count(s, "permissions"), 0);
  Role::insert_roles(s);
  Permission::insert_permissions(s);
  EXPECT_EQ(foundation_row_count(s, "permissions"), 85);
}

// Checks single grants and refusals, one new user per row. The admin/manage right is refused to
// all four seeded roles, the practice's Admin included.
TEST_F(Records, PermissionsByRole) {
  auto c = cabinet("Cabinet A");
  struct Case {
    const char* role;
    const char* resource;
    const char* action;
    bool expected;
  } cases[] = {
      {"Admin", "admin", "manage", false},       {"Praticien", "admin", "manage", false},
      {"Secrétaire", "admin", "manage", false},  {"Patient", "admin", "manage", false},
      {"Admin", "ai", "use", true},              {"Secrétaire", "patients", "update", true},
      {"Secrétaire", "patients", "delete", false}, {"Patient", "own_data", "update", true},
      {"Patient", "patients", "read", false},
  };
  // Numbers the users u1 to u9, because a username or an address may not repeat within the
  // practice.
  int n = 0;
  for (const auto& k : cases) {
    const std::string name = "u" + std::to_string(++n);
    auto u = user(c.id, name, name + "@x.fr", k.role);
    EXPECT_EQ(u.has_permission(s(), k.resource, k.action), k.expected) << k.role << " " << k.resource << "/" << k.action;
  }
}

// The same username and address are accepted in a second practice. Each refusal then repeats just
// one of the two, so that its message shows which rule was hit.
TEST_F(Records, UniquenessWithinPracticeOnly) {
  auto a = cabinet("Cabinet A");
  auto b = cabinet("Cabinet B");
  user(a.id, "admin", "contact@cabinet.fr");
  EXPECT_NO_THROW(user(b.id, "admin", "contact@cabinet.fr")) << "two practices may each hold the same user";

  expect_refused([&] { user(a.id, "admin", "autre@cabinet.fr"); },
                 "Ce nom d'utilisateur existe déjà. Veuillez en choisir un autre.");
  expect_refused([&] { user(a.id, "autre", "contact@cabinet.fr"); },
                 "Cette adresse email est déjà utilisée. Veuillez en choisir une autre.");
  expect_refused([&] { cabinet("Cabinet A"); }, "Un cabinet portant ce nom existe déjà.");
  // The two users are the one accepted in each practice; the refused writes left no row.
  EXPECT_EQ(foundation_row_count(s(), "users"), 2);
  EXPECT_EQ(foundation_row_count(s(), "cabinets"), 2);
}

// Refused writes of several kinds, checked for their message and for what stays in the database: a
// missing practice, then texts over the column's length.
TEST_F(Records, BadInputLeavesDatabaseUnchanged) {
  auto a = cabinet("Cabinet A");
  // Pending work of the same unit of work goes with the refused write.
  s().execute("UPDATE cabinets SET ville = 'Lyon' WHERE id = :id", {{"id", a.id}});
  // No practice has the id 9999, so the broken link is what refuses the user.
  expect_refused([&] { user(9999, "x", "x@x.fr"); }, "Un enregistrement lié est introuvable ou encore utilisé.");
  // The city set just above was not committed, and the refusal rolled it back.
  EXPECT_TRUE(Cabinet::find(s(), a.id)->ville == std::nullopt);
  // One character past the limit is refused; the next line shows that exactly 80 are accepted.
  expect_refused([&] { user(a.id, std::string(81, 'u'), "x@x.fr"); }, "Le champ « username » est trop long.");
  EXPECT_NO_THROW(user(a.id, std::string(80, 'u'), "x@x.fr"));
  Cabinet longue;
  longue.nom = "Cabinet C";
  // Fifteen digits, where a SIRET number has fourteen.
  longue.siret = "123456789012345";
  expect_refused([&] { Cabinet::create(s(), longue); }, "Le champ « siret » est trop long.");
  // Characters, not bytes: 80 accented letters fit.
  std::string accents;
  // 80 characters but 160 bytes in UTF-8, so a limit counted in bytes would refuse this name.
  for (int i = 0; i < 80; ++i) accents += "é";
  EXPECT_NO_THROW(user(a.id, accents, "y@x.fr"));
  // The two accepted users are the one with 80 plain letters and the one with 80 accented letters.
  EXPECT_EQ(foundation_row_count(s(), "users"), 2);
  EXPECT_EQ(foundation_row_count(s(), "cabinets"), 1);
}

// Shows what a deletion does to the rows that point at the deleted one: refused for a practice
// with users, link emptied for audit rows, link rows removed for specialties and tests.
TEST_F(Records, OnDeleteRules) {
  auto a = cabinet("Cabinet A");
  auto u = user(a.id, "u", "u@x.fr");
  audit::log_login(s(), u.id);
  // A practice that still has users cannot go.
  EXPECT_THROW(s().execute("DELETE FROM cabinets WHERE id = :id", {{"id", a.id}}), DatabaseError);
  // Ends the unit of work of the refused delete, so that the removal of the user starts from a
  // clean one.
  s().rollback();
  // A deleted user's audit rows stay, without the user.
  u.remove(s());
  s().commit();
  EXPECT_EQ(foundation_row_count(s(), "audit_logs"), 1);
  // The scalar is empty because the column is now null; the row itself is still counted above.
  EXPECT_TRUE(s().scalar("SELECT user_id FROM audit_logs") == std::nullopt);

  // Associations go with either side.
  EXPECT_EQ(ExternalTest::migrate_from_parametres_tests(s()), 4);
  EXPECT_EQ(foundation_row_count(s(), "specialty_external_tests"), 4);
  s().execute("DELETE FROM external_tests WHERE code = 'pvse'");
  s().commit();
  // One test gone takes its one link with it: 4 - 1 = 3.
  EXPECT_EQ(foundation_row_count(s(), "specialty_external_tests"), 3);
  s().execute("DELETE FROM specialties WHERE technical_name = 'orthoptiste'");
  s().commit();
  // Removing the specialty takes the three links left, while the three tests themselves stay.
  EXPECT_EQ(foundation_row_count(s(), "specialty_external_tests"), 0);
  EXPECT_EQ(foundation_row_count(s(), "external_tests"), 3);
}

TEST_F(Records, RolePredicatesAndQueries) {
  auto c = cabinet("Cabinet A");
  auto prat = user(c.id, "prat", "p@x.fr", "Praticien");
  auto sec = user(c.id, "sec", "s@x.fr", "Secrétaire");
  // Read back from the database, so the predicates are tested on a stored user and not on the
  // object create returned.
  auto loaded = User::find(s(), prat.id).value();
  // The Praticien role satisfies both predicates; the Secrétaire role is no administrator.
  EXPECT_TRUE(loaded.is_admin());
  EXPECT_TRUE(loaded.is_orthoptiste());
  EXPECT_FALSE(User::find(s(), sec.id)->is_admin());
  EXPECT_TRUE(loaded.check_password("mot de passe solide"));
  EXPECT_FALSE(loaded.check_password("mot de passe faux"));
  EXPECT_EQ(loaded.get_full_name(), "Prénom Nom");
  EXPECT_EQ(c.count_users(s()), 2);

  // An id that no user has gives false, not an exception.
  EXPECT_FALSE(User::is_user_superadmin(s(), 424242));
  // Without a SuperAdmin role the query does not filter roles.
  auto [where0, params0] = User::get_non_superadmin_users_query(s(), c.id);
  EXPECT_EQ(User::query(s(), where0, params0).size(), 2u);

  // create_super_admin takes the password from this variable and refuses to work without one of at
  // least 12 characters.
  EnvVar pw("SUPERADMIN_PASSWORD", "un mot de passe long");
  auto sa = create_super_admin(s()).value();
  // Moves the super administrator into the practice under test. In its own practice it would be
  // missing from the list anyway, and the role filter would not be tested.
  s().execute("UPDATE users SET cabinet_id = :c WHERE id = :id", {{"c", c.id}, {"id", sa.id}});
  s().commit();
  EXPECT_TRUE(User::is_user_superadmin(s(), sa.id));
  EXPECT_FALSE(User::is_user_superadmin(s(), prat.id));
  auto [where, params] = User::get_non_superadmin_users_query(s(), c.id);
  auto listed = User::query(s(), where + " ORDER BY u.username", params);
  // The practice now holds three users and the query returns two, so the filter left out the super
  // administrator.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].username, "prat");
  EXPECT_EQ(listed[1].username, "sec");

  auto before = User::find(s(), prat.id)->last_login;
  EXPECT_FALSE(before);
  loaded.update_last_login(s());
  // A second session sees committed data alone, so finding the date here proves that
  // update_last_login commits by itself.
  auto other = db->session();
  EXPECT_TRUE(User::find(other, prat.id)->last_login) << "committed at once";
}

// Covers the password rule of both bootstrap functions: too short, missing, exactly long enough,
// and then a second call once the accounts exist.
TEST_F(Records, BootstrapPasswordRule) {
  {
    // One character short of the minimum. The variable is removed again when this block ends.
    EnvVar pw("ADMIN_PASSWORD", "onze-chars!");  // 11 characters
    try {
      create_admin_user(s());
      ADD_FAILURE();
    } catch (const BootstrapError& e) {
      EXPECT_STREQ(e.what(), "ADMIN_PASSWORD must be explicitly configured with at least 12 characters");
    }
    EXPECT_EQ(foundation_row_count(s(), "users"), 0);
    EXPECT_TRUE(Cabinet::find_by_nom(s(), "Cabinet Principal")) << "the practice committed before stays";
  }
  {
    ::unsetenv("SUPERADMIN_PASSWORD");
    try {
      create_super_admin(s());
      ADD_FAILURE();
    } catch (const BootstrapError& e) {
      EXPECT_STREQ(e.what(), "SUPERADMIN_PASSWORD must be explicitly configured with at least 12 characters");
    }
    // The role and the practice are created before the password is checked, so they remain after
    // the refusal, and the later successful call has to reuse them.
    EXPECT_TRUE(Role::find_by_name(s(), "SuperAdmin"));
    EXPECT_TRUE(Cabinet::find_by_nom(s(), "Système"));
  }
  // Exactly 12 characters, the shortest length accepted.
  EnvVar pw("ADMIN_PASSWORD", "douze-chars!");
  EnvVar spw("SUPERADMIN_PASSWORD", "douze-chars?");
  auto admin = create_admin_user(s()).value();
  EXPECT_EQ(admin.username, "admin");
  EXPECT_EQ(admin.get_full_name(), "Administrateur Système");
  EXPECT_TRUE(User::find(s(), admin.id)->check_password("douze-chars!"));
  auto sa = create_super_admin(s()).value();
  EXPECT_EQ(Cabinet::find(s(), sa.cabinet_id)->nom, "Système");
  EXPECT_EQ(Cabinet::find(s(), sa.cabinet_id)->adresse, "Cabinet système pour SuperAdmin");
  // Once the account exists the functions return an empty result; they neither throw nor create a
  // second one.
  EXPECT_FALSE(create_admin_user(s()));
  EXPECT_FALSE(create_super_admin(s()));
  EXPECT_EQ(foundation_row_count(s(), "users"), 2);
  // Cabinet Principal and Système, one each, although both functions were called three times.
  EXPECT_EQ(foundation_row_count(s(), "cabinets"), 2);
}

// Follows a practice through its specialty, its modules, the linking of older practices and the
// external tests of its specialty.
TEST_F(Records, PracticeBehaviour) {
  auto ortho = Specialty::get_by_technical_name(s(), "orthoptiste").value();
  Cabinet c;
  c.nom = "Cabinet A";
  c.specialty_id = ortho.id;
  c = Cabinet::create(s(), c);
  s().commit();
  // The label comes from the specialty. A practice linked to the catch-all one gets the plain
  // "Bilans" further down.
  EXPECT_EQ(c.get_all_modules()["bilan"]["name"], "Bilans orthoptie");
  EXPECT_EQ(c.get_professional_title("female"), "Orthoptiste");
  EXPECT_EQ(c.get_enabled_modules().size(), 5u);

  // Changes the object alone; save and commit are needed before the find below can read the change
  // from the database.
  c.enable_module("ia", false);
  c.save(s());
  s().commit();
  auto again = Cabinet::find(s(), c.id).value();
  EXPECT_FALSE(again.is_module_enabled("ia"));
  EXPECT_TRUE(again.is_module_enabled("taches"));
  // The four modules left keep their order; switching one off just takes it out of the list.
  EXPECT_EQ(again.get_enabled_modules(), (std::vector<std::string>{"comptabilite", "planning", "bilan", "taches"}));
  auto dict = again.to_dict();
  EXPECT_EQ(dict["specialty_name"], "Orthoptie");
  // Compared as text, so the order of the keys counts as well. A module switched off stays in the
  // object as false and is not removed.
  EXPECT_EQ(dict["modules_enabled"].dump(), R"({"ia":false,"comptabilite":true,"planning":true,"bilan":true,"taches":true})");

  // Older practices carry only the technical name; the migration links them.
  s().execute("INSERT INTO cabinets (nom, specialty_type) VALUES ('Kiné', 'kinesitherapeute'), ('Ancien', 'inconnu')");
  s().commit();
  // Both older practices are linked, the unknown name falling back to "Autre". Cabinet A already
  // has its specialty and is not counted, and a second run finds nothing left to link.
  EXPECT_EQ(Cabinet::migrate_specialty_type_to_id(s()), 2);
  EXPECT_EQ(Cabinet::migrate_specialty_type_to_id(s()), 0);
  EXPECT_EQ(Cabinet::find_by_nom(s(), "Kiné")->get_specialty_name(), "Kinésithérapie");
  EXPECT_EQ(Cabinet::find_by_nom(s(), "Ancien")->get_specialty_name(), "Autre");
  EXPECT_EQ(Cabinet::find_by_nom(s(), "Ancien")->get_all_modules()["bilan"]["name"], "Bilans");

  auto actives = Cabinet::get_active_cabinets(s());
  ASSERT_EQ(actives.size(), 3u);
  // The list is sorted by name, so the practice inserted last comes first.
  EXPECT_EQ(actives[0].nom, "Ancien");

  EXPECT_EQ(ExternalTest::migrate_from_parametres_tests(s()), 4);
  // Returns the number of tests created, so a repeated migration gives 0 and makes no duplicates.
  EXPECT_EQ(ExternalTest::migrate_from_parametres_tests(s()), 0);
  auto tests = ExternalTest::get_for_specialty(s(), ortho.id);
  ASSERT_EQ(tests.size(), 4u);
  EXPECT_EQ(tests[0].code, "dem_test");
  // The fourth test carries order 3, the position it has in the returned list.
  EXPECT_EQ(tests[3].order, 3);
  EXPECT_TRUE(tests[1].is_available_for_specialty(s(), ortho.id));
  EXPECT_EQ(tests[0].to_dict(s())["specialties"], nlohmann::json::array({"orthoptiste"}));
  // The migrated tests belong to the orthoptic specialty; another one gets an empty list.
  EXPECT_TRUE(ExternalTest::get_for_specialty(s(), Specialty::get_by_technical_name(s(), "autre")->id).empty());
}

// Writes six audit rows through the various log functions, checks what each puts into its row,
// then deletes the old ones. The final count rests on these six, so a call added here changes it.
TEST_F(Records, AuditRows) {
  auto a = cabinet("Cabinet A");
  auto u = user(a.id, "u", "u@x.fr");
  // A user agent of 300 characters, longer than the 255 the row keeps.
  const audit::RequestContext ctx{"203.0.113.9", std::string(300, 'A')};

  auto row = audit::log_action(s(), u.id, "view_users_list", {}, ctx);
  EXPECT_EQ(row.cabinet_id, a.id) << "the user's practice when none is given";
  EXPECT_EQ(row.user_agent->size(), 255u) << "an over-long user agent is cut, not refused";
  // An unknown user id is no reason to lose the event: the row is written with neither user nor
  // practice.
  auto ghost = audit::log_action(s(), 987654, "x");
  EXPECT_FALSE(ghost.cabinet_id);
  EXPECT_FALSE(ghost.user_id);
  // The false marks a failed attempt, which changes both the action and the French text.
  auto login = audit::log_login(s(), u.id, false, ctx);
  EXPECT_EQ(login.action, "login_failed");
  EXPECT_EQ(login.details, "Connexion échouée");
  auto pv = audit::log_patient_access(s(), u.id, 42, "view");
  // The action is built from a prefix and the word passed in: "view" gives "patient_view".
  EXPECT_EQ(pv.action, "patient_view");
  EXPECT_EQ(pv.details, "Accès patient - action: view");
  EXPECT_EQ(audit::log_export(s(), u.id, "patients", 12).details, "Export patients - 12 enregistrements");

  // Pending work of the caller is committed with the audit row.
  s().execute("UPDATE cabinets SET ville = 'Lyon' WHERE id = :id", {{"id", a.id}});
  audit::log_logout(s(), u.id, ctx);
  // Read through a second session, which would not see the new city had log_logout left the
  // caller's update uncommitted.
  auto other = db->session();
  EXPECT_EQ(Cabinet::find(other, a.id)->ville, "Lyon");
  auto stored = AuditLog::from_row(*other.query_one("SELECT * FROM audit_logs WHERE action = 'logout'"));
  EXPECT_EQ(stored.ip_address, "203.0.113.9");
  EXPECT_EQ(stored.details, "Déconnexion utilisateur");

  // Retention: rows older than the limit go, the others stay.
  const auto old = sql::utc_now() - std::chrono::days(40);
  // Ages two of the six rows, the one of the unknown user and the failed login.
  other.execute("UPDATE audit_logs SET \"timestamp\" = :t WHERE action IN ('x', 'login_failed')", {{"t", old}});
  other.commit();
  EXPECT_EQ(audit::cleanup_old_logs(other, 30), 2);
  // Six rows written, two cleaned up, four left.
  EXPECT_EQ(foundation_row_count(other, "audit_logs"), 4);
}

// Repeated failed logins are recorded from a threshold on, with a severity that rises with the
// number of attempts; the rest of the test is about awkward text and default values.
TEST_F(Records, SecurityEvents) {
  struct Case {
    int attempts;
    const char* severity;  // nullptr: nothing written
  } cases[] = {{4, nullptr}, {5, "medium"}, {9, "medium"}, {10, "high"}};
  // Values on both sides of each limit: 4 attempts write nothing, 5 and 9 are medium, 10 is high.
  for (const auto& c : cases) {
    // The quotation mark in the login would break metadata put together without escaping. Parsing
    // it back below shows that the JSON is valid and the name unchanged.
    auto e = audit::log_failed_login_attempts(s(), "jean\"dupont", c.attempts, {"198.51.100.1", "UA"});
    ASSERT_EQ(e.has_value(), c.severity != nullptr) << c.attempts;
    if (!e) continue;
    EXPECT_EQ(e->severity, c.severity);
    EXPECT_EQ(e->description, "Tentatives de connexion échouées répétées pour jean\"dupont");
    auto meta = nlohmann::json::parse(*e->event_metadata);
    EXPECT_EQ(meta["attempts"], c.attempts);
    EXPECT_EQ(meta["username"], "jean\"dupont");
    // The login is text that somebody typed, so no user is attached to the event.
    EXPECT_FALSE(e->user_id);
  }
  // Three of the four cases wrote a row; the one with 4 attempts did not.
  EXPECT_EQ(foundation_row_count(s(), "security_events"), 3);
  // A login text and a user agent that are not UTF-8 (a Latin-1 "é") are still recorded, on both
  // databases, with the stray byte replaced.
  auto latin1 = audit::log_failed_login_attempts(s(), "ren\xe9", 5, {"198.51.100.1", "Agent \xe9"});
  auto kept = SecurityEvent::from_row(*s().query_one("SELECT * FROM security_events WHERE id = :id", {{"id", latin1->id}}));
  EXPECT_EQ(kept.description, "Tentatives de connexion échouées répétées pour ren\uFFFD");
  EXPECT_EQ(kept.user_agent, "Agent \uFFFD");
  // The returned object holds the replaced text too, so a caller sees the same description as the
  // stored row.
  EXPECT_EQ(latin1->description, kept.description);
  EXPECT_EQ(foundation_row_count(s(), "security_events"), 4);
  // No user and no severity are given: the event is stored as medium and unresolved.
  auto sus = audit::log_suspicious_access(s(), std::nullopt, "Tentative d'accès cross-tenant");
  auto stored = SecurityEvent::from_row(*s().query_one("SELECT * FROM security_events WHERE id = :id", {{"id", sus.id}}));
  EXPECT_EQ(stored.event_type, "suspicious_access");
  EXPECT_EQ(stored.severity, "medium");
  EXPECT_FALSE(stored.resolved);
}

// Checks the app's own start: the seeds are in and preparing the database has written no audit
// row.
TEST(AppDatabase, FreshAppIsPreparedAndSeeded) {
  auto app = test::fresh_app();
  ASSERT_TRUE(app->db);
  auto s = app->db->session();
  EXPECT_EQ(foundation_row_count(s, "roles"), 4);
  EXPECT_EQ(foundation_row_count(s, "audit_logs"), 0);
  qn::prepare_database(*app);  // a second preparation finds nothing to do and keeps the rows
  // Still ten specialties after the second preparation, so the seeds were not added again.
  EXPECT_EQ(foundation_row_count(s, "specialties"), 10);
}
