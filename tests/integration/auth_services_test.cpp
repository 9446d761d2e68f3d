// The sign-in and user administration services called without HTTP: the rules that the pages only
// report (the last administrator, the uniqueness scope, the SuperAdmin role, the current password, the
// outcomes of a sign-in).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/services/auth_service.hpp"
#include "app/services/user_admin_service.hpp"
#include "app/web/user_error.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using test::count_rows;

// Sets up two practices in one database: one with an administrator and a secretary, the
// neighbouring one with a practitioner, plus a super-administrator. Tests keep only ids and reload
// users through user(), so an assertion sees what was committed, not a stale object.
class AuthServicesFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    app = test::fresh_app();
    auto s = app->db->session();
    principal = models::Cabinet::create_default_cabinet(s).id;
    models::Cabinet other;
    other.nom = "Cabinet Voisin";
    voisin_cabinet = models::Cabinet::create(s, other).id;
    admin = test::make_user(s, principal, "admin1", models::roles::kAdmin);
    secretaire = test::make_user(s, principal, "secretaire1", models::roles::kSecretaire);
    voisin = test::make_user(s, voisin_cabinet, "voisin", models::roles::kPraticien);
    s.commit();
    superadmin = test::make_super_admin(s);
  }

  // Opens a session of its own and returns the row by value. An unknown id makes value() throw,
  // which fails the test at once.
  models::User user(std::int64_t id) {
    auto s = app->db->session();
    return models::User::find(s, id).value();
  }
  // The practice is read from the stored user, so an actor cannot be built for an id without a
  // row.
  services::Actor actor(std::int64_t id) { return {id, {"10.0.0.1", "essai"}, user(id).cabinet_id}; }
  // Counts by action name over the whole table, without regard to user or practice, so a test must
  // know everything that has written that action.
  std::int64_t audit_rows(const std::string& action) {
    return count_rows(*app->db, "audit_logs", "action = :a", {{"a", action}});
  }

  std::shared_ptr<App> app;
  services::UserAdminService users{nullptr, nullptr};
  std::int64_t principal = 0, voisin_cabinet = 0, admin = 0, secretaire = 0, voisin = 0, superadmin = 0;
};

TEST_F(AuthServicesFixture, TheLastAdministratorCannotBeDeletedEvenByTheSuperAdministrator) {
  auto s = app->db->session();
  try {
    // The super-administrator acts here so that the rule against deleting one's own account cannot
    // be what refuses the call.
    users.remove(s, user(admin), actor(superadmin));
    FAIL() << "the practice's only administrator was deleted";
  } catch (const web::UserError& e) {
    EXPECT_EQ(e.message, services::kLastAdministratorMessage);
  }
  EXPECT_EQ(count_rows(*app->db, "users", "id = :id", {{"id", admin}}), 1);

  // A deactivated administrator no longer counts as the one that remains.
  const auto second = [&] {
    auto w = app->db->session();
    const auto id = test::make_user(w, principal, "admin2", models::roles::kPraticien);
    w.commit();
    return id;
  }();
  auto stepping_down = user(second);
  users.update(s, stepping_down,
               {.username = "admin2", .email = "admin2@exemple.fr", .first_name = "P", .last_name = "N",
                .role_id = stepping_down.role_id, .is_active = false},
               actor(admin));
  EXPECT_THROW(users.remove(s, user(admin), actor(superadmin)), web::UserError);
}

// The secretary is no administrator, so the last-administrator rule cannot explain the refusal;
// comparing the message confirms which rule fired. A refused deletion must leave the row and write
// no audit entry.
TEST_F(AuthServicesFixture, NobodyDeletesTheirOwnAccount) {
  auto s = app->db->session();
  try {
    users.remove(s, user(secretaire), actor(secretaire));
    FAIL() << "own account deleted";
  } catch (const web::UserError& e) {
    EXPECT_EQ(e.message, "Vous ne pouvez pas supprimer votre propre compte.");
  }
  EXPECT_EQ(count_rows(*app->db, "users", "id = :id", {{"id", secretaire}}), 1);
  EXPECT_EQ(audit_rows("delete_user"), 0);
}

// The acting user decides the scope: the neighbour's user name and e-mail give no clash for admin,
// but both fields for superadmin. Fields are compared as an ordered list, so the user name has to
// come before the e-mail.
TEST_F(AuthServicesFixture, ClashesAreLookedForInThePracticeOrEverywhereForTheSuperAdministrator) {
  struct Case {
    const char* label;
    std::int64_t acting;
    std::string username, email;
    bool editing_secretaire;
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases{
      {"free values", admin, "nouveau", "nouveau@exemple.fr", false, {}},
      {"user name of the practice", admin, "secretaire1", "nouveau@exemple.fr", false, {"username"}},
      {"e-mail of the practice", admin, "nouveau", "secretaire1@exemple.fr", false, {"email"}},
      {"another practice's values", admin, "voisin", "voisin@exemple.fr", false, {}},
      {"another practice's values, super-administrator", superadmin, "voisin", "voisin@exemple.fr", false,
       {"username", "email"}},
      {"the edited user's own values", admin, "secretaire1", "secretaire1@exemple.fr", true, {}},
      {"empty values", admin, "", "", false, {}},
  };
  auto s = app->db->session();
  // Loaded once outside the loop because its address is passed to clashes(); a null pointer there
  // stands for a user being created.
  const auto edited = user(secretaire);
  for (const auto& c : cases) {
    std::vector<std::string> fields;
    for (const auto& clash : users.clashes(s, user(c.acting), c.username, c.email, c.editing_secretaire ? &edited : nullptr))
      fields.push_back(clash.field);
    EXPECT_EQ(fields, c.fields) << c.label;
  }
}

TEST_F(AuthServicesFixture, NoPracticeUserGetsTheSuperAdminRole) {
  auto s = app->db->session();
  // Turns a role name into its id; value() throws when the database has no such role.
  const auto role = [&](const char* name) { return models::Role::find_by_name(s, name).value().id; };
  EXPECT_THROW(users.refuse_superadmin_role(s, role(models::roles::kSuperAdmin)), web::UserError);
  EXPECT_NO_THROW(users.refuse_superadmin_role(s, role(models::roles::kAdmin)));
  // An id of 0 has to pass without an error.
  EXPECT_NO_THROW(users.refuse_superadmin_role(s, 0));
  for (const auto& [id, label] : users.role_choices(s)) {
    EXPECT_NE(label, models::roles::kSuperAdmin);
    EXPECT_NE(label, models::roles::kOrthoptiste);
  }
}

class SignInServiceFixture : public AuthServicesFixture {
 protected:
  services::AuthService auth{nullptr, nullptr, nullptr};
  void SetUp() override {
    // The base set-up has to run first: it creates the app whose user_sessions is handed to the
    // service on the next line.
    AuthServicesFixture::SetUp();
    auth = services::AuthService(nullptr, nullptr, app->user_sessions);
  }
  services::SignIn sign_in(const std::string& login, const std::string& password, const std::string& host = "cabinet.fr",
                           const std::string& domain = "") {
    // This helper commits nothing itself, so rows that later checks read through other sessions
    // are there because sign_in committed them.
    auto s = app->db->session();
    return auth.sign_in(s, {login, password, host, domain}, {"203.0.113.5", "essai"});
  }
};

TEST_F(SignInServiceFixture, OutcomesOfASignIn) {
  const auto refused = sign_in("admin1", "faux");
  EXPECT_EQ(refused.outcome, services::SignIn::Outcome::refused);
  EXPECT_EQ(refused.failed_attempts, 1);
  // An unknown login brings the count from 1 to 2, so failures are not counted per login. Both
  // calls come from the same client address.
  EXPECT_EQ(sign_in("personne", "faux").failed_attempts, 2);
  EXPECT_EQ(audit_rows("login_failed"), 2);

  const auto in = sign_in("admin1", test::kUserPassword);
  // Must stop the test on failure, since in.user is dereferenced next.
  ASSERT_EQ(in.outcome, services::SignIn::Outcome::signed_in);
  EXPECT_EQ(in.user->id, admin);
  EXPECT_TRUE(in.start_guide);
  EXPECT_FALSE(in.tracked_session.empty());
  EXPECT_TRUE(user(admin).last_login.has_value());
  EXPECT_EQ(count_rows(*app->db, "user_sessions", "user_id = :u AND is_active = :on", {{"u", admin}, {"on", true}}), 1);

  {
    auto s = app->db->session();
    // The guide is offered while the practice's onboarding is incomplete; setting the flag must
    // turn start_guide off for the same user.
    s.execute("UPDATE cabinets SET onboarding_completed = :on WHERE id = :id", {{"on", true}, {"id", principal}});
    s.commit();
  }
  EXPECT_FALSE(sign_in("admin1", test::kUserPassword).start_guide);

  // The password is right but the host differs from the configured domain: no user is returned,
  // yet the failure is logged under the super-administrator's id.
  const auto elsewhere = sign_in("superadmin", test::kUserPassword, "cabinet.fr", "https://admin.exemple.fr");
  EXPECT_EQ(elsewhere.outcome, services::SignIn::Outcome::wrong_host);
  EXPECT_FALSE(elsewhere.user);
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'login_failed' AND user_id = :u", {{"u", superadmin}}), 1);
  // The domain carries a scheme and the host does not, so the two have to match on the host name
  // alone.
  EXPECT_EQ(sign_in("superadmin", test::kUserPassword, "admin.exemple.fr", "https://admin.exemple.fr").outcome,
            services::SignIn::Outcome::signed_in);
}

TEST_F(SignInServiceFixture, AWrongCurrentPasswordChangesNothing) {
  // Copied before the attempt, so the stored hash can be compared after the refusal.
  const auto before = user(secretaire);
  auto s = app->db->session();
  EXPECT_THROW(auth.change_password(s, "pas le bon", "nouveau secret", actor(secretaire)), web::UserError);
  EXPECT_EQ(user(secretaire).password_hash, before.password_hash);
  EXPECT_EQ(audit_rows("password_change"), 0);

  // Runs on the session that has just seen the refusal, which must still be usable. The new hash
  // and the cleared first_use are then read back through another session.
  auth.change_password(s, test::kUserPassword, "nouveau secret", actor(secretaire));
  const auto after = user(secretaire);
  EXPECT_TRUE(after.check_password("nouveau secret"));
  EXPECT_FALSE(after.first_use);
  EXPECT_EQ(audit_rows("password_change"), 1);
}

}  // namespace
}  // namespace qn
