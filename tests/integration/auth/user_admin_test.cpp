// The user administration pages of the `auth` group through the real login and pages: the list, creation,
// edit, password, deletion, the refusals, and with a key store the practice key handed to new users and
// the recovery-code download.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/auth/user_admin.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/cabinet_key.hpp"
#include "app/models/user.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/user_session_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using http::TestClient;
using test::count_rows;
using test::sign_in;

// Shared base for the page tests. The application, the practices (`principal`, `voisin`,
// `systeme`), the helpers `as` and `add_user` and the super-administrator's id are inherited from
// AppTest; this class adds one ready browser, form builders that start from valid values, and
// lookups that read the database directly, so a test can compare what a page says with what was
// stored.
class UserAdminFixture : public test::AppTest {
 protected:
  // Starts with no extra settings. UserAdminWithKeyStore overrides this, because it must be able
  // to skip before anything is started and has a setting to pass.
  void SetUp() override { start(); }

  // Hides the base class's start(), hence the qualified call inside. The browser is made after the
  // application is up, and a derived fixture passes its additional environment values here.
  void start(const config::Env& extra = {}) {
    AppTest::start({.env = extra});
    client = visitor();
  }

  // Looks the id up by role name, so no test depends on the order in which roles were inserted.
  std::int64_t role_id(const std::string& name) {
    auto s = app->db->session();
    return models::Role::find_by_name(s, name).value().id;
  }

  // The creation form's fields for a user `name`; `overrides` replace or add values.
  http::MultiDict user_form(const std::string& name, const std::string& role = "Praticien",
                            const http::MultiDict& overrides = {}) {
    // A form that passes validation as it stands, so a refusal in a test comes from its override.
    // The e-mail and the last name are derived from `name`: "martin" gives "Nom martin", which is
    // why messages later read "Prénom Nom martin". Both password fields must be overridden
    // together unless the test is about their mismatch.
    http::MultiDict f{{"username", name},
                      {"email", name + "@cabinet.fr"},
                      {"first_name", "Prénom"},
                      {"last_name", "Nom " + name},
                      {"password", "mot de passe neuf"},
                      {"confirm_password", "mot de passe neuf"},
                      {"role", std::to_string(role_id(role))},
                      {"phone", "0102030405"},
                      {"adresse", "1 rue du Port"},
                      {"numero_rpps", "10001234567"}};
    // An empty override is posted as an empty value here, unlike in edit_form, where it removes
    // the field.
    for (const auto& [k, v] : overrides) f.set(k, v);
    return f;
  }

  // The edit form's fields filled from the user as stored; `overrides` replace values.
  http::MultiDict edit_form(std::int64_t id, const http::MultiDict& overrides = {}) {
    // Reads the account at the time of the call, so a form built after an earlier change carries
    // the changed values.
    auto s = app->db->session();
    const auto u = models::User::find(s, id).value();
    // `is_active` is sent as checked whatever the stored state is. Posting this form for a
    // deactivated account without an override therefore asks for its reactivation.
    http::MultiDict f{{"username", u.username},         {"email", u.email},
                      {"first_name", u.first_name},     {"last_name", u.last_name},
                      {"role", std::to_string(u.role_id)}, {"is_active", "y"}};
    // An empty override drops the field, the way a browser leaves an unticked checkbox out of the
    // post: {"is_active", ""} asks for deactivation. The consequence is that this helper cannot
    // post a field that is present but empty.
    for (const auto& [k, v] : overrides) {
      f.remove(k);
      if (!v.empty()) f.add(k, v);
    }
    return f;
  }

  // The flash messages shown by the next page.
  std::string next_page() { return client->get("/auth/change_password").body; }

  // Filters by practice as well as by name, since the same user name may exist in two practices,
  // as "voisin" does. Returns nothing when there is no match, which the refusal tests rely on.
  std::optional<models::User> user_named(const std::string& username, std::int64_t cabinet) {
    auto s = app->db->session();
    auto found = models::User::query(s, "u.username = :n AND u.cabinet_id = :c", {{"n", username}, {"c", cabinet}});
    if (found.empty()) return std::nullopt;
    return found.front();
  }

  // With empty `details` the count covers every row of the action; otherwise the text must match
  // exactly, accents and apostrophes included.
  std::int64_t audit_rows(const std::string& action, const std::string& details = "") {
    if (details.empty()) return count_rows(*app->db, "audit_logs", "action = :a", {{"a", action}});
    return count_rows(*app->db, "audit_logs", "action = :a AND details = :d", {{"a", action}, {"d", details}});
  }

  // The browser most tests sign in with. Tests that need a second person at the same time create
  // another TestClient, because signing in again here would replace this one's session.
  std::unique_ptr<TestClient> client;
};

// Covers reads and writes alike: a refusal has to hold for the POST itself, not just for the page
// that carries the form.
TEST_F(UserAdminFixture, ASecretaryIsSentToTheDashboardFromEveryPage) {
  ASSERT_EQ(sign_in(*client, "secretaire1").status, 302);
  const std::string target = std::to_string(principal.admin);
  // `path` is an owning string because several paths are assembled from an id at run time; the
  // other members point to literals.
  struct Case {
    const char* method;
    std::string path;
    const char* message;
  };
  const std::vector<Case> cases{
      {"GET", "/auth/users", "Accès refusé. Permissions insuffisantes."},
      {"GET", "/auth/user/create", "Accès refusé. Permissions insuffisantes."},
      {"POST", "/auth/user/create", "Accès refusé. Permissions insuffisantes."},
      {"GET", "/auth/user/" + target + "/edit", "Accès refusé. Permissions insuffisantes."},
      {"GET", "/auth/user/" + target + "/reset_password", "Accès refusé. Permissions insuffisantes."},
      {"POST", "/auth/user/" + target + "/delete", "Accès refusé. Permissions insuffisantes."},
      {"GET", "/auth/cabinet/recovery-key", "Accès refusé. Seuls les administrateurs peuvent générer le code de secours."},
  };
  for (const auto& c : cases) {
    const auto res = std::string(c.method) == "GET" ? client->get(c.path) : client->post(c.path, {});
    EXPECT_EQ(res.status, 302) << c.path;
    EXPECT_EQ(res.location(), "/dashboard") << c.path;
    // The redirect alone does not say why access was refused, so the message is read after each
    // request. The recovery-code page has a wording of its own, which shows that its own check
    // answered.
    EXPECT_NE(next_page().find(c.message), std::string::npos) << c.path;
  }
  // The cases include a POST to this account's deletion address, so the row's survival shows that
  // the refusal came before any deletion.
  EXPECT_EQ(count_rows(*app->db, "users", "id = :id", {{"id", principal.admin}}), 1);
}

TEST_F(UserAdminFixture, CreatedUserIsAuditedAndSignsIn) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  const auto form_page = client->get("/auth/user/create");
  ASSERT_EQ(form_page.status, 200) << form_page.body;
  EXPECT_NE(form_page.body.find("Créer un utilisateur"), std::string::npos);
  EXPECT_NE(form_page.body.find("Praticien(ne)"), std::string::npos);
  // The angle brackets tie the match to an element's whole text, so the role choice is tested and
  // not a mention of the word elsewhere on the page.
  EXPECT_EQ(form_page.body.find(">SuperAdmin<"), std::string::npos);

  const auto res = client->post("/auth/user/create", user_form("martin"));
  ASSERT_EQ(res.status, 302) << res.body;
  EXPECT_EQ(res.location(), "/auth/users");
  EXPECT_NE(next_page().find("Utilisateur Prénom Nom martin créé avec succès."), std::string::npos);
  // Goes past the success message to the stored row; the assertion that follows protects the
  // dereferences below it.
  const auto created = user_named("martin", principal.id);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->role_name, "Praticien");
  EXPECT_EQ(created->numero_rpps, "10001234567");
  EXPECT_TRUE(created->is_active);
  EXPECT_EQ(audit_rows("create_user", "Création de l'utilisateur martin (Prénom Nom martin)"), 1);

  // A separate client, so the new user's sign-in does not disturb the administrator's session.
  TestClient other(*app->web);
  EXPECT_EQ(sign_in(other, "martin", "mot de passe neuf").status, 302);
  // A redirect is also what a signed-out visitor gets, so loading a protected page is what proves
  // that the session works.
  EXPECT_EQ(other.get("/auth/change_password").status, 200);
}

// Each case changes one aspect of a valid form and expects status 200, meaning the form is shown
// again, with its message and the posted values still in it.
TEST_F(UserAdminFixture, CreationRefusalsKeepThePostedValues) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  struct Case {
    const char* label;
    http::MultiDict overrides;
    const char* message;
  };
  // Messages are compared with the page's HTML, where an apostrophe appears as &#39;. The lengths
  // sit outside the limits: "ab" has 2 characters for a minimum of 3, "court" has 5 for a minimum
  // of 8, and the first name has 81 for a maximum of 80.
  const std::vector<Case> cases{
      {"user name of the practice", {{"username", "secretaire1"}}, "Ce nom d&#39;utilisateur existe déjà. Veuillez en choisir un autre."},
      {"e-mail of the practice", {{"email", "secretaire1@exemple.fr"}}, "Cette adresse email est déjà utilisée. Veuillez en choisir une autre."},
      {"short user name", {{"username", "ab"}}, "Le nom d&#39;utilisateur doit contenir entre 3 et 80 caractères"},
      {"short password", {{"password", "court"}, {"confirm_password", "court"}}, "Le mot de passe doit contenir au moins 8 caractères"},
      {"passwords differ", {{"confirm_password", "autre chose"}}, "Les mots de passe doivent correspondre"},
      {"long first name", {{"first_name", std::string(81, 'a')}}, "Le prénom ne doit pas dépasser 80 caractères"},
      {"SuperAdmin role", {{"role", "SA"}}, "Erreur : impossible d&#39;attribuer le rôle SuperAdmin à un utilisateur de cabinet."},
  };
  // The role's id is known only at run time, so the table carries the marker "SA" and the loop
  // puts the real id in its place before posting.
  const std::string superadmin_role = std::to_string(role_id("SuperAdmin"));
  for (const auto& c : cases) {
    auto form = user_form("durand", "Praticien", c.overrides);
    if (form.get("role") == "SA") form.set("role", superadmin_role);
    const auto res = client->post("/auth/user/create", form);
    EXPECT_EQ(res.status, 200) << c.label;
    EXPECT_NE(res.body.find(c.message), std::string::npos) << c.label;
    // The address is overridden by none of the cases, so finding it in the answer shows that the
    // form came back filled in.
    EXPECT_NE(res.body.find("1 rue du Port"), std::string::npos) << c.label;
    EXPECT_FALSE(user_named("durand", principal.id)) << c.label;
  }
  // A namesake of another practice is no clash.
  EXPECT_EQ(client->post("/auth/user/create", user_form("voisin", "Secrétaire")).status, 302);
  // user_named looks in this practice alone, so it finds the account just created and not the
  // neighbour of the same name.
  EXPECT_TRUE(user_named("voisin", principal.id));
}

// Twenty-five users at twenty a page give 20 rows, then 5. A page number past the end answers 200
// with an empty table and not an error.
TEST_F(UserAdminFixture, ListIsPaginatedTwentyAPageAndAudited) {
  {
    // The block closes the session once the rows are committed, before the pages read them. The
    // names run from user100 to user121.
    auto s = app->db->session();
    // With the practice's own three, twenty-five.
    for (int i = 0; i < 22; ++i) test::make_user(s, principal.id, "user" + std::to_string(100 + i), "Secrétaire");
    s.commit();
  }
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  // Counts table rows by a class name that appears once for each listed user. Changing that class
  // in the template breaks the counts here without any change in paging.
  auto rows = [](const std::string& body) {
    std::size_t n = 0;
    for (auto p = body.find("class=\"table-actions\""); p != std::string::npos; p = body.find("class=\"table-actions\"", p + 1)) ++n;
    return n;
  };
  const auto first = client->get("/auth/users");
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("Gestion des utilisateurs"), std::string::npos);
  EXPECT_EQ(rows(first.body), 20u);
  EXPECT_NE(first.body.find("Page 1 sur 2 (25 utilisateurs)"), std::string::npos);
  const auto second = client->get("/auth/users?page=2");
  EXPECT_EQ(rows(second.body), 5u);
  EXPECT_EQ(second.body.find("voisin"), std::string::npos);  // another practice's user never shows
  const auto beyond = client->get("/auth/users?page=7");
  EXPECT_EQ(beyond.status, 200);
  EXPECT_EQ(rows(beyond.body), 0u);
  // Three requests were made to the list, and the one past the last page is audited like the
  // others.
  EXPECT_EQ(audit_rows("view_users_list", "Consultation de la liste des utilisateurs"), 3);
}

// Follows one successful edit, then the three kinds of target that are turned away, each
// differently: a user of another practice gives 403, an unknown id gives 404, and the
// super-administrator gives a redirect with a message.
TEST_F(UserAdminFixture, EditSavesAndRefusesOtherPracticesAndTheSuperAdministrator) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  const std::string path = "/auth/user/" + std::to_string(principal.secretaire) + "/edit";
  const auto page = client->get(path);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("value=\"secretaire1\""), std::string::npos);

  // The empty `is_active` leaves the checkbox out of the post, so this one request renames the
  // user and deactivates the account.
  const auto res = client->post(path, edit_form(principal.secretaire, {{"first_name", "Claire"}, {"is_active", ""}}));
  ASSERT_EQ(res.status, 302) << res.body;
  EXPECT_EQ(res.location(), "/auth/users");
  EXPECT_NE(next_page().find("Utilisateur Claire Nom modifié avec succès."), std::string::npos);
  {
    // A new session after the request, so the values come from the database and not from objects
    // loaded earlier.
    auto s = app->db->session();
    const auto u = models::User::find(s, principal.secretaire).value();
    EXPECT_EQ(u.first_name, "Claire");
    EXPECT_FALSE(u.is_active);
  }
  EXPECT_EQ(audit_rows("update_user"), 1);

  // Another practice's user: 403 and a security event.
  EXPECT_EQ(client->get("/auth/user/" + std::to_string(voisin.praticien) + "/edit").status, 403);
  // The condition matches every row of the table, so this also checks that nothing earlier in the
  // test, the successful edit included, raised a security event.
  EXPECT_EQ(count_rows(*app->db, "security_events", "1 = 1"), 1);
  EXPECT_EQ(client->get("/auth/user/999999/edit").status, 404);

  // The super-administrator: "Utilisateur introuvable." and one audit row per page.
  for (const char* page_name : {"edit", "reset_password"}) {
    // GET is enough: opening the page is already refused and audited. The two pages share an
    // action name and differ in the details text, which is why the counts below filter on both.
    const auto r = client->get("/auth/user/" + std::to_string(superadmin) + "/" + page_name);
    EXPECT_EQ(r.status, 302);
    EXPECT_EQ(r.location(), "/auth/users");
    EXPECT_NE(next_page().find("Utilisateur introuvable."), std::string::npos);
  }
  EXPECT_EQ(audit_rows("unauthorized_superadmin_access_attempt",
                       "Tentative d'accès non autorisé au SuperAdmin par admin1"),
            1);
  EXPECT_EQ(audit_rows("unauthorized_superadmin_access_attempt",
                       "Tentative de réinitialisation mot de passe SuperAdmin par admin1"),
            1);
  // Deletion records its attempt under another action name than the two pages above, so it needs
  // its own check.
  EXPECT_EQ(client->post("/auth/user/" + std::to_string(superadmin) + "/delete", {}).status, 302);
  EXPECT_EQ(audit_rows("unauthorized_superadmin_delete_attempt", "Tentative de suppression SuperAdmin par admin1"), 1);
  EXPECT_EQ(count_rows(*app->db, "users", "id = :id", {{"id", superadmin}}), 1);
}

TEST_F(UserAdminFixture, ThePracticeKeepsAnActiveAdministrator) {
  // The practice's active practitioner manages no other account: admin1 is its last Admin.
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  // admin1 edits its own account, so the rule is tested on a user who otherwise has the right to
  // make the change.
  const std::string path = "/auth/user/" + std::to_string(principal.admin) + "/edit";
  const std::string refusal = "Impossible : le cabinet doit conserver au moins un administrateur actif.";
  struct Case {
    const char* label;
    http::MultiDict overrides;
  };
  // The two ways to lose the last active administrator: a change of role, and a checkbox left out
  // of the post.
  const std::vector<Case> cases{
      {"demoting itself", {{"role", std::to_string(role_id("Secrétaire"))}}},
      {"deactivating itself", {{"is_active", ""}}},
  };
  for (const auto& c : cases) {
    const auto res = client->post(path, edit_form(principal.admin, c.overrides));
    EXPECT_EQ(res.status, 200) << c.label;
    EXPECT_NE(res.body.find(refusal), std::string::npos) << c.label;
    // Read back inside the loop, so that a first case wrongly saved is reported under its own
    // label and not under the next one.
    auto s = app->db->session();
    const auto u = models::User::find(s, principal.admin).value();
    EXPECT_EQ(u.role_name, "Admin") << c.label;
    EXPECT_TRUE(u.is_active) << c.label;
  }
  // Refused edits must not be recorded as updates.
  EXPECT_EQ(audit_rows("update_user"), 0);

  // With a second active administrator, the first may step down.
  ASSERT_EQ(client->post("/auth/user/create", user_form("relais", "Admin")).status, 302);
  // The same request that was refused above now succeeds; the sole difference is the second
  // administrator, so the rule counts administrators and does not simply forbid demoting oneself.
  EXPECT_EQ(client->post(path, edit_form(principal.admin, {{"role", std::to_string(role_id("Secrétaire"))}})).status, 302);
  auto s = app->db->session();
  EXPECT_EQ(models::User::find(s, principal.admin)->role_name, "Secrétaire");
}

// Who may act on which account: (acting role, target, action) to allowed, or refused with the access
// test's text and an audit row, the account as it was. A target named by its role is a new user of the
// practice made for the row; "self" is the acting user's own account.
TEST_F(UserAdminFixture, AccountActionsFollowTheActingRole) {
  // `role_to_admin` goes through the edit page like `edit`. It is separate because the right to
  // edit an account does not include the right to raise its role: a practitioner may do the first
  // to itself but not the second.
  enum class Act { edit, password, remove, role_to_admin, create };
  struct Row {
    const char* label;
    const char* acting;
    const char* target;  // a role, or "self"
    Act act;
    bool allowed;
  };
  // Order matters in two places. The audit text checked at the end names the target of the eighth
  // row, and the practitioner's change of its own password is its last row, so no later row
  // depends on its former password.
  const std::vector<Row> rows{
      {"admin edits a practitioner", test::login::admin, "Praticien", Act::edit, true},
      {"admin sets a secretary's password", test::login::admin, "Secrétaire", Act::password, true},
      {"admin sets another admin's password", test::login::admin, "Admin", Act::password, true},
      {"admin deletes a practitioner", test::login::admin, "Praticien", Act::remove, true},
      {"admin makes a practitioner admin", test::login::admin, "Praticien", Act::role_to_admin, true},
      {"admin creates an admin", test::login::admin, "Admin", Act::create, true},
      {"practitioner edits a colleague", test::login::praticien, "Praticien", Act::edit, false},
      {"practitioner sets a colleague's password", test::login::praticien, "Praticien", Act::password, false},
      {"practitioner deletes a colleague", test::login::praticien, "Praticien", Act::remove, false},
      {"practitioner sets a secretary's password", test::login::praticien, "Secrétaire", Act::password, false},
      {"practitioner edits a secretary", test::login::praticien, "Secrétaire", Act::edit, false},
      {"practitioner deletes a secretary", test::login::praticien, "Secrétaire", Act::remove, false},
      {"practitioner sets the admin's password", test::login::praticien, "Admin", Act::password, false},
      {"practitioner makes itself admin", test::login::praticien, "self", Act::role_to_admin, false},
      {"practitioner creates an admin", test::login::praticien, "Admin", Act::create, false},
      {"practitioner creates a secretary", test::login::praticien, "Secrétaire", Act::create, true},
      {"practitioner creates a practitioner", test::login::praticien, "Praticien", Act::create, true},
      {"practitioner edits itself", test::login::praticien, "self", Act::edit, true},
      {"practitioner sets its own password", test::login::praticien, "self", Act::password, true},
      {"super-administrator sets a practitioner's password", test::login::superadmin, "Praticien", Act::password, true},
      {"super-administrator deletes a secretary", test::login::superadmin, "Secrétaire", Act::remove, true},
  };
  const std::string refusal = "Accès refusé. Permissions insuffisantes.";
  // Counts refusals over all targets. It is read before and after each request, so a row checks
  // the difference and is not affected by earlier refusals.
  const auto refusals = [&] { return audit_rows("unauthorized_user_admin_attempt"); };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    auto& browser = as(r.acting);
    // The counter advances on every row, including those that target "self", so the number in the
    // name is the row's position: the eighth row's target is "cible8". Each name is new, which
    // keeps the rows from meeting each other's users.
    const std::string name = "cible" + std::to_string(++n);
    // Stays 0 for creation, where no account exists yet; `before` and `base` are then computed but
    // not used.
    std::int64_t target = 0;
    if (std::string(r.target) == "self") {
      target = user_named(r.acting, principal.id).value().id;
    } else if (r.act != Act::create) {
      target = add_user(principal.id, name, r.target);
    }
    // Opens a session on each call, so the same lambda gives the state before the request and the
    // state after it.
    const auto stored = [&] {
      auto s = app->db->session();
      return models::User::find(s, target);
    };
    const auto before = stored();
    const std::int64_t refused_before = refusals();
    const std::string base = "/auth/user/" + std::to_string(target);
    http::TestResponse res;
    switch (r.act) {
      case Act::edit:
        res = browser.post(base + "/edit", edit_form(target, {{"last_name", "Changé"}}));
        break;
      case Act::role_to_admin:
        res = browser.post(base + "/edit", edit_form(target, {{"role", std::to_string(role_id("Admin"))}}));
        break;
      case Act::password:
        // The current password is sent in every password row because changing one's own requires
        // it. In the refused rows it also rules out a missing field as the cause.
        res = browser.post(base + "/reset_password", {{"current_password", test::kUserPassword},
                                                      {"new_password", "donné par un autre"},
                                                      {"confirm_password", "donné par un autre"}});
        break;
      case Act::remove:
        res = browser.post(base + "/delete", {});
        break;
      case Act::create:
        res = browser.post("/auth/user/create", user_form(name, r.target));
        break;
    }
    // A creation has no id to look up, so its result is found by name; the other actions reload
    // the account by id, and a deleted one gives an empty result.
    const auto after = r.act == Act::create ? user_named(name, principal.id) : stored();
    if (r.allowed) {
      EXPECT_EQ(res.status, 302) << res.body;
      // A refusal may also answer 302, with /dashboard as its destination, so the status alone
      // would not tell success from refusal.
      EXPECT_NE(res.location(), "/dashboard");
      EXPECT_EQ(refusals(), refused_before);
      // One check for each action, on the stored data. For a deletion, success is the absence of
      // the account.
      switch (r.act) {
        case Act::edit: EXPECT_EQ(after.value().last_name, "Changé"); break;
        case Act::role_to_admin: EXPECT_EQ(after.value().role_name, "Admin"); break;
        case Act::password: EXPECT_TRUE(after.value().check_password("donné par un autre")); break;
        case Act::remove: EXPECT_FALSE(after); break;
        case Act::create: EXPECT_EQ(after.value().role_name, r.target); break;
      }
      continue;
    }
    // Refused: the text (on the next page after a redirect, on the form shown again otherwise), one audit
    // row naming the target, nothing changed.
    const std::string shown = res.status == 302 ? browser.get("/auth/change_password").body : res.body;
    EXPECT_NE(shown.find(refusal), std::string::npos) << res.status;
    if (res.status == 302) {
      EXPECT_EQ(res.location(), "/dashboard");
    }
    EXPECT_EQ(refusals(), refused_before + 1);
    // There is no account to compare and no id to look for in the audit rows, so creation stops
    // here.
    if (r.act == Act::create) {
      EXPECT_FALSE(after);
      continue;
    }
    // Exactly one row can be expected because no target is refused twice: named targets are new
    // for each row, and "self" is refused in a single row. A second refused "self" row would bring
    // this count to 2.
    EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'unauthorized_user_admin_attempt' AND resource_id = :id",
                         {{"id", target}}),
              1);
    // Must be an ASSERT, because the lines below dereference `after`. A failure ends the whole
    // test, so the remaining rows do not run.
    ASSERT_TRUE(after);
    EXPECT_EQ(after->last_name, before->last_name);
    EXPECT_EQ(after->role_name, before->role_name);
    EXPECT_EQ(after->is_active, before->is_active);
    // Comparing hashes shows that the password was left alone without having to know it.
    EXPECT_EQ(after->password_hash, before->password_hash);
  }
  // "cible8" is the target of the eighth row, "practitioner sets a colleague's password".
  // Inserting or removing a row before it changes the number expected here.
  EXPECT_EQ(audit_rows("unauthorized_user_admin_attempt",
                       "Tentative de réinitialisation du mot de passe de l'utilisateur cible8 par praticien1"),
            1);
}

// The pages offer only what the user may do: a practitioner's list opens their own account alone; a practice
// without an active Admin says that the super-administrator manages its accounts, on both users pages.
TEST_F(UserAdminFixture, PagesOfferTheActionsTheUserMayTake) {
  auto& praticien = as(test::login::praticien);
  // Builds the link with its quotes, so one id cannot match as the beginning of a longer one.
  const auto edit_link = [](std::int64_t id) { return "href=\"/auth/user/" + std::to_string(id) + "/edit\""; };
  const auto list = praticien.get("/auth/users");
  ASSERT_EQ(list.status, 200);
  EXPECT_NE(list.body.find(edit_link(principal.praticien)), std::string::npos);
  EXPECT_EQ(list.body.find(edit_link(principal.secretaire)), std::string::npos);
  // The closing quote limits the match to an address that ends in /delete, so no deletion is
  // offered, not even for the user's own row.
  EXPECT_EQ(list.body.find("/delete\""), std::string::npos);
  EXPECT_EQ(list.body.find("seul le super-administrateur"), std::string::npos);
  const auto own = praticien.get("/auth/user/" + std::to_string(principal.praticien) + "/edit");
  ASSERT_EQ(own.status, 200);
  // On their own page practitioners get neither the activation checkbox nor the Admin role, the
  // two fields that would change what the account may do.
  EXPECT_EQ(own.body.find("name=\"is_active\""), std::string::npos);
  EXPECT_EQ(own.body.find(">Admin<"), std::string::npos);
  const auto creation = praticien.get("/auth/user/create");
  EXPECT_NE(creation.body.find(">Secrétaire<"), std::string::npos);
  EXPECT_EQ(creation.body.find(">Admin<"), std::string::npos);
  // The same list seen by an administrator: finding the links here shows that their absence above
  // comes from the role and not from a changed template.
  const auto admin_list = as(test::login::admin).get("/auth/users");
  EXPECT_NE(admin_list.body.find(edit_link(principal.secretaire)), std::string::npos);
  EXPECT_NE(admin_list.body.find("/auth/user/" + std::to_string(principal.secretaire) + "/delete"), std::string::npos);

  const std::string cabinet_users = "/superadmin/cabinets/" + std::to_string(principal.id) + "/users";
  // Checked while admin1 is still active, so that the appearance of the notice below is tied to
  // the deactivation.
  EXPECT_EQ(as(test::login::superadmin).get(cabinet_users).body.find("seul le super-administrateur"), std::string::npos);
  {
    auto s = app->db->session();
    // Written straight to the table, because the edit page refuses to deactivate a practice's last
    // active administrator. It must be committed for the next requests to see it.
    s.execute("UPDATE users SET is_active = :off WHERE id = :id", {{"off", false}, {"id", principal.admin}});
    s.commit();
  }
  EXPECT_NE(praticien.get("/auth/users").body.find("seul le super-administrateur"), std::string::npos);
  EXPECT_NE(as(test::login::superadmin).get(cabinet_users).body.find("seul le super-administrateur"), std::string::npos);
}

// A password set by someone else signs the user out of every browser at its next request and ends their
// tracked sessions; users who change their own stay signed in where they changed it, and nowhere else.
TEST_F(UserAdminFixture, APasswordSetBySomeoneElseEndsTheUsersSessions) {
  // Each browser from an address of its own: the sign-in page's limits count by address.
  int next_address = 0;
  // Must be called before a browser signs in, since the address counts from that first request on.
  const auto browser_at = [&](TestClient& browser) { browser.remote_addr = "192.0.2." + std::to_string(++next_address); };
  TestClient first(*app->web), second(*app->web);
  browser_at(first);
  browser_at(second);
  ASSERT_EQ(sign_in(first, "secretaire1").status, 302);
  ASSERT_EQ(sign_in(second, "secretaire1").status, 302);
  // Shows that the session was working beforehand; without this, the redirects below could come
  // from a sign-in that never took hold.
  ASSERT_EQ(first.get("/auth/change_password").status, 200);
  ASSERT_EQ(as(test::login::admin)
                .post("/auth/user/" + std::to_string(principal.secretaire) + "/reset_password",
                      {{"new_password", "nouveau secret"}, {"confirm_password", "nouveau secret"}})
                .status,
            302);
  // The condition counts active rows, so ended sessions may stay in the table as long as they are
  // marked inactive.
  EXPECT_EQ(count_rows(*app->db, "user_sessions", "user_id = :id AND is_active = :on",
                       {{"id", principal.secretaire}, {"on", true}}),
            0);
  // The order of the three requests matters. The first is the one that discovers the change and
  // goes to the sign-in page, the second reads the explanation there, and the third shows that the
  // browser stays signed out. That last address is compared by its beginning, because more may
  // follow the path.
  for (TestClient* browser : {&first, &second}) {
    const auto res = browser->get("/auth/change_password");
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.location(), "/auth/login");
    EXPECT_NE(browser->get("/auth/login").body.find("Votre mot de passe a été modifié."), std::string::npos);
    EXPECT_TRUE(browser->get("/auth/change_password").location().starts_with("/auth/login"));
  }
  TestClient again(*app->web);
  browser_at(again);
  ASSERT_EQ(sign_in(again, "secretaire1", "nouveau secret").status, 302);
  EXPECT_EQ(again.get("/auth/change_password").status, 200);

  // The user's own change: this browser goes on, the other one is signed out.
  TestClient elsewhere(*app->web);
  browser_at(elsewhere);
  // Signed in before the change below; a browser that signed in afterwards would prove nothing
  // about ended sessions.
  ASSERT_EQ(sign_in(elsewhere, "secretaire1", "nouveau secret").status, 302);
  ASSERT_EQ(again.post("/auth/change_password", {{"current_password", "nouveau secret"},
                                                 {"new_password", "le mien à moi"},
                                                 {"confirm_password", "le mien à moi"}})
                .status,
            302);
  EXPECT_EQ(again.get("/auth/change_password").status, 200);
  // Same destination as after a change by an administrator: for the other browsers it makes no
  // difference who set the password.
  EXPECT_EQ(elsewhere.get("/auth/change_password").location(), "/auth/login");
}

TEST_F(UserAdminFixture, DeletionTakesKeyCopiesAndTrackedSessionsAndRefusesOneself) {
  std::int64_t target = 0;
  std::string tracked_id;
  {
    auto s = app->db->session();
    target = test::make_user(s, principal.id, "partant", "Praticien");
    // A random practice key, wrapped with the user's password, so there is a copy for the deletion
    // to take away.
    models::CabinetKey::save(s, target, principal.id,
                             services::KeyManager::encrypt_cabinet_key(services::KeyManager::generate_cabinet_key(),
                                                                       test::kUserPassword),
                             1);
    s.commit();
    // Called after the commit, because create_session is not handed this session and the user has
    // to be visible outside it. The id is kept to look the session up in Redis later.
    tracked_id = app->user_sessions->create_session(models::User::find(s, target).value(), "10.0.0.9", "essai").id;
  }
  // Without this check, the entry's absence after the deletion could mean that it was never
  // written.
  ASSERT_TRUE(app->redis->get_user_session(tracked_id));
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);

  // Refused although admin1 may delete others; the message and the row that stays tell it from a
  // success, which also answers 302.
  const auto own = client->post("/auth/user/" + std::to_string(principal.admin) + "/delete", {});
  EXPECT_EQ(own.status, 302);
  EXPECT_NE(next_page().find("Vous ne pouvez pas supprimer votre propre compte."), std::string::npos);
  EXPECT_EQ(count_rows(*app->db, "users", "id = :id", {{"id", principal.admin}}), 1);

  const auto res = client->post("/auth/user/" + std::to_string(target) + "/delete", {});
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), "/auth/users");
  EXPECT_NE(next_page().find("Utilisateur Prénom Nom supprimé avec succès."), std::string::npos);
  EXPECT_EQ(count_rows(*app->db, "users", "id = :id", {{"id", target}}), 0);
  // What belongs to the user goes with the row: the key copies and the sessions, the latter both
  // in the table and in Redis.
  EXPECT_EQ(count_rows(*app->db, "cabinet_keys", "user_id = :id", {{"id", target}}), 0);
  EXPECT_EQ(count_rows(*app->db, "user_sessions", "user_id = :id", {{"id", target}}), 0);
  EXPECT_FALSE(app->redis->get_user_session(tracked_id));
  EXPECT_EQ(audit_rows("delete_user", "Suppression de l'utilisateur partant (Prénom Nom)"), 1);
}

TEST_F(UserAdminFixture, AUserWhoseRecordsRemainIsKeptWithAMessage) {
  std::int64_t target = 0;
  {
    auto s = app->db->session();
    target = test::make_user(s, principal.id, "auteur", "Praticien");
    // The patient's `created_by` points to the user, and this is the record that keeps the account
    // from being deleted.
    s.insert("patients", {{"cabinet_id", principal.id},
                          {"nom", "DURAND"},
                          {"prenom", "Paul"},
                          {"date_naissance", "1980-01-01"},
                          {"sexe", "M"},
                          {"created_by", target},
                          {"is_active", true},
                          {"created_at", sql::utc_now()}});
    // The key copy is there to be watched: in a plain deletion it would go with the user, so its
    // survival shows that the refusal undid or prevented that step too.
    models::CabinetKey::save(s, target, principal.id,
                             services::KeyManager::encrypt_cabinet_key(services::KeyManager::generate_cabinet_key(),
                                                                       test::kUserPassword),
                             1);
    s.commit();
  }
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  EXPECT_EQ(client->post("/auth/user/" + std::to_string(target) + "/delete", {}).status, 302);
  EXPECT_NE(next_page().find("des données du cabinet lui sont rattachées"), std::string::npos);
  EXPECT_EQ(count_rows(*app->db, "users", "id = :id", {{"id", target}}), 1);
  // Nothing of the unit of work stands: the key copy is still there.
  EXPECT_EQ(count_rows(*app->db, "cabinet_keys", "user_id = :id", {{"id", target}}), 1);
}

// Setting someone else's password takes the new one twice and nothing more; on one's own account
// the same page also asks for the current password.
TEST_F(UserAdminFixture, AdministratorSetsAnotherPasswordAndItsOwnOnlyWithTheCurrentOne) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  const auto res = client->post("/auth/user/" + std::to_string(principal.secretaire) + "/reset_password",
                                {{"new_password", "nouveau secret"}, {"confirm_password", "nouveau secret"}});
  EXPECT_EQ(res.status, 302);
  EXPECT_NE(next_page().find("Mot de passe réinitialisé pour Prénom Nom."), std::string::npos);
  EXPECT_EQ(audit_rows("reset_user_password"), 1);
  TestClient other(*app->web);
  // The status is compared with 302 because a successful sign-in redirects; it is done with the
  // new password, so the change is known to have been stored.
  EXPECT_EQ(sign_in(other, "secretaire1", "nouveau secret").status, 302);

  const std::string own = "/auth/user/" + std::to_string(principal.admin) + "/reset_password";
  const auto refused = client->post(own, {{"current_password", "pas le bon"},
                                          {"new_password", "encore autre"},
                                          {"confirm_password", "encore autre"}});
  // Status 200 means the form is shown again with the error, and the password stays as it was: the
  // next post still gives the former one as current.
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("Mot de passe actuel incorrect."), std::string::npos);
  EXPECT_EQ(client->post(own, {{"current_password", test::kUserPassword},
                               {"new_password", "encore autre"},
                               {"confirm_password", "encore autre"}})
                .status,
            302);
  TestClient again(*app->web);
  EXPECT_EQ(sign_in(again, "admin1", "encore autre").status, 302);
}

TEST_F(UserAdminFixture, TheSuperAdministratorEditsAndSetsPasswordsOfEveryPracticesUsers) {
  // A user of the super-administrator's own practice, needed for the first case below.
  const auto colleague = add_user(systeme, "support1", "Secrétaire");
  ASSERT_EQ(sign_in(*client, "superadmin").status, 302);
  // The list and the creation are the practices' own administrators' pages.
  EXPECT_EQ(client->get("/auth/users").location(), "/dashboard");
  EXPECT_EQ(client->get("/auth/user/create").location(), "/dashboard");

  // Its own practice's user and another practice's alike, each time back to that practice's users page.
  struct Case {
    std::int64_t user;
    std::int64_t cabinet;
  };
  for (const Case& c : {Case{colleague, systeme}, Case{principal.secretaire, principal.id}}) {
    const std::string base = "/auth/user/" + std::to_string(c.user);
    const std::string back = "/superadmin/cabinets/" + std::to_string(c.cabinet) + "/users";
    const auto edited = client->post(base + "/edit", edit_form(c.user, {{"last_name", "Support"}}));
    EXPECT_EQ(edited.status, 302) << edited.body;
    EXPECT_EQ(edited.location(), back);
    // No current password is sent: these are other people's accounts, as when an administrator
    // sets a colleague's.
    const auto reset = client->post(base + "/reset_password",
                                    {{"new_password", "donné par le support"}, {"confirm_password", "donné par le support"}});
    EXPECT_EQ(reset.status, 302) << reset.body;
    EXPECT_EQ(reset.location(), back);
    auto s = app->db->session();
    const auto stored = models::User::find(s, c.user).value();
    EXPECT_EQ(stored.last_name, "Support");
    EXPECT_TRUE(stored.check_password("donné par le support"));
  }
  // The wider rights do not change the answer for an id that does not exist.
  EXPECT_EQ(client->get("/auth/user/999999/edit").status, 404);
}

// This fixture passes no ENCRYPTION_REDIS_URL. The administrator has the right to the page, yet is
// sent to sign in, and no audit row claims that a code was generated.
TEST_F(UserAdminFixture, RecoveryCodeNeedsTheKeyInTheKeyStore) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  const auto res = client->get("/auth/cabinet/recovery-key");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), "/auth/login");
  EXPECT_EQ(audit_rows("generate_recovery_key"), 0);
}

// Needs no application, so it is a plain TEST. `tm_year` counts from 1900 and `tm_mon` from 0, so
// these fields mean 3 March 2026, half past midnight.
TEST(RecoveryFileName, UsesTheServersLocalDate) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 3;
  t.tm_hour = 0;
  // Just after midnight the local and UTC dates can differ: one hour east of UTC it is still 23:30
  // on 2 March, and a name built from UTC would end in 20260302 instead of 20260303.
  t.tm_min = 30;
  // A negative value lets mktime work out whether daylight saving time applies, so the test holds
  // in any time zone.
  t.tm_isdst = -1;
  const auto at = std::chrono::system_clock::from_time_t(std::mktime(&t));
  EXPECT_EQ(auth::recovery_file_name(7, at), "code_secours_cabinet_7_20260303.pdf");
}

// The server edition's key store: a Redis database of this test's own.
class UserAdminWithKeyStore : public UserAdminFixture {
 protected:
  // Does not call the base SetUp, which would start the application without the store. The lease
  // comes first because its address is the setting that start() passes on.
  void SetUp() override {
    const char* server = std::getenv("QN_TEST_KEYSTORE_REDIS_URL");
    // An empty variable counts as unset. GTEST_SKIP returns from SetUp, so the application is not
    // started and the test body does not run.
    if (!server || !*server) GTEST_SKIP() << "QN_TEST_KEYSTORE_REDIS_URL not set";
    lease.emplace(server);
    start({{"ENCRYPTION_REDIS_URL", lease->url()}});
    // Begins from an empty database, so a key found by a test was put there during that test.
    app->encryption_redis->flushdb();
  }

  // Reads the store directly under the name used for a user's opened practice key; an empty result
  // means that no key is held for this user.
  std::optional<std::string> key_of(std::int64_t user_id) {
    return app->encryption_redis->get("cabinet_key_session:" + std::to_string(user_id));
  }

  // Optional because it is filled in SetUp, and stays empty when the test is skipped.
  std::optional<test::RedisDatabaseLease> lease;
};

// Follows one practice key through two wrappings: at creation under the new user's password, then
// under the one the administrator sets. Each time a sign-in must bring back the very key the
// administrator holds.
TEST_F(UserAdminWithKeyStore, CreatedUserAndPasswordSetByAnAdministratorOpenThePracticeKey) {
  // Declared before the first sign-in, so the check at the end covers the lines logged from there
  // on.
  test::LogCapture log;
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  const auto key = key_of(principal.admin);
  ASSERT_TRUE(key);

  ASSERT_EQ(client->post("/auth/user/create", user_form("martin")).status, 302);
  const auto martin = user_named("martin", principal.id).value();
  EXPECT_EQ(count_rows(*app->db, "cabinet_keys", "user_id = :u AND cabinet_id = :c", {{"u", martin.id}, {"c", principal.id}}), 1);
  // Clears whatever the store may hold for the new user, so the key found after the sign-in can
  // only have been opened by that sign-in.
  app->encryption_redis->del({"cabinet_key_session:" + std::to_string(martin.id)});
  TestClient other(*app->web);
  ASSERT_EQ(sign_in(other, "martin", "mot de passe neuf").status, 302);
  // Compares two optionals. `key` was checked to hold a value, so a missing key fails here just as
  // a different one does.
  EXPECT_EQ(key_of(martin.id), key);

  // A password set by the administrator re-wraps the copy: the new password opens the same key.
  ASSERT_EQ(client->post("/auth/user/" + std::to_string(martin.id) + "/reset_password",
                         {{"new_password", "autre secret"}, {"confirm_password", "autre secret"}})
                .status,
            302);
  ASSERT_EQ(other.get("/auth/logout").status, 302);
  // With no key left in the store, the one read after the next sign-in must come from the copy
  // opened with the new password.
  ASSERT_FALSE(key_of(martin.id));
  TestClient later(*app->web);
  ASSERT_EQ(sign_in(later, "martin", "autre secret").status, 302);
  EXPECT_EQ(key_of(martin.id), key);

  // The practice key must not appear in any captured line. The loop runs last so that the
  // creation, the password change and each sign-in have been logged.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(*key), std::string::npos) << line;
}

TEST_F(UserAdminWithKeyStore, RecoveryCodeDownloadIsANamedUncachedPdf) {
  test::LogCapture log;
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  const auto key = key_of(principal.admin);
  ASSERT_TRUE(key);
  const auto res = client->get("/auth/cabinet/recovery-key");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Type"), "application/pdf");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  // Builds the expected name with the same function as the page; the fixed-date test above is what
  // checks the format itself.
  const std::string name = auth::recovery_file_name(principal.id, std::chrono::system_clock::now());
  EXPECT_NE(res.header("Content-Disposition").find("attachment"), std::string::npos);
  EXPECT_NE(res.header("Content-Disposition").find(name), std::string::npos);
  // rfind with position 0 can match at the start alone, so this tests that the body begins with
  // the PDF signature.
  EXPECT_EQ(res.body.rfind("%PDF-", 0), 0u);
  // Counted before the POST at the end of the test, so it speaks for the single download made so
  // far.
  EXPECT_EQ(audit_rows("generate_recovery_key"), 1);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(*key), std::string::npos) << line;

  // The same address answers a POST alike.
  EXPECT_EQ(client->post("/auth/cabinet/recovery-key", {}).status, 200);
}

}  // namespace
}  // namespace qn
