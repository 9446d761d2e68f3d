// The sign-in and user administration services called without HTTP: the rules that the pages only
// report (the last administrator, the uniqueness scope, the SuperAdmin role, the current password, the
// outcomes of a sign-in).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/auth/auth_service.hpp"
#include "app/auth/user_admin_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"

namespace qn {
namespace {

// Calls the user administration and sign-in services directly on a database session and checks
// what they return, the errors they throw and the rows they leave behind. The fixture's helpers
// read users back through a session of their own, so that an assertion looks at the stored row and
// not at the object handed to a service. Refusals are checked twice: by the message of the
// UserError, then by the unchanged row or the audit count. The sign-in tests extend the same
// fixture with an AuthService, which can be built only once the application has started.
class AuthServicesTest : public test::AppTest {
 protected:
  models::User user(std::int64_t id) {
    auto s = app->db->session();
    return models::User::find(s, id).value();
  }
  // Looks the practice up from the stored user, so `id` must exist and every call costs a read;
  // the address and the text beside it are fixed.
  services::Actor actor(std::int64_t id) { return {id, {"10.0.0.1", "essai"}, user(id).cabinet_id}; }
  std::int64_t audit_rows(const std::string& action) { return count("audit_logs", "action = :a", {{"a", action}}); }
  // Starts from the stored values, so a test that alters one field sends an update in which
  // nothing else differs.
  auth::UserValues values_of(const models::User& u) {
    return {.username = u.username, .email = u.email, .first_name = u.first_name, .last_name = u.last_name,
            .role_id = u.role_id, .is_active = u.is_active};
  }

  // Both constructor arguments are null: the calls made here work on the session that each test
  // passes in.
  auth::UserAdminService users{nullptr, nullptr};
};

TEST_F(AuthServicesTest, TheLastActiveAdministratorIsKeptEvenFromTheSuperAdministrator) {
  auto s = app->db->session();
  // The practitioner steps down while the administrator remains...
  auto praticien = user(principal.praticien);
  auto inactive = values_of(praticien);
  inactive.is_active = false;
  users.update(s, praticien, inactive, actor(principal.admin));
  EXPECT_FALSE(user(principal.praticien).is_active);

  // ...after which the administrator is the last active one: neither deleted nor deactivated.
  try {
    // The acting user is the super-administrator, not the administrator being removed, so the
    // own-account rule cannot be what refuses the call.
    users.remove(s, user(principal.admin), actor(superadmin));
    // FAIL returns from the test without throwing, so it never lands in the catch below; an
    // exception of another type leaves the block and fails the test too.
    FAIL() << "the practice's last active administrator was deleted";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.message, auth::kLastAdministratorMessage);
  }
  auto admin = user(principal.admin);
  auto demoted = values_of(admin);
  demoted.is_active = false;
  // The same rule through the other path: an update that only clears is_active is refused just as
  // the deletion was.
  EXPECT_THROW(users.update(s, admin, demoted, actor(superadmin)), http::UserError);
  // Read back from the database, because the local `admin` went through the refused update and
  // tells nothing about the stored row.
  EXPECT_TRUE(user(principal.admin).is_active);
  EXPECT_EQ(count("users", "id = :id", {{"id", principal.admin}}), 1);
}

TEST_F(AuthServicesTest, NobodyDeletesTheirOwnAccount) {
  auto s = app->db->session();
  try {
    // Target and acting user are the same secretary, an account that the last-administrator rule
    // does not concern, so the message can only come from the own-account rule.
    users.remove(s, user(principal.secretaire), actor(principal.secretaire));
    FAIL() << "own account deleted";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.message, "Vous ne pouvez pas supprimer votre propre compte.");
  }
  EXPECT_EQ(count("users", "id = :id", {{"id", principal.secretaire}}), 1);
  EXPECT_EQ(audit_rows("delete_user"), 0);
}

TEST_F(AuthServicesTest, ClashesAreLookedForInThePracticeOrEverywhereForTheSuperAdministrator) {
  struct Case {
    const char* label;
    std::int64_t acting;
    std::string username, email;
    bool editing_secretaire;
    // Compared element by element, so the order counts as well: username comes before email.
    std::vector<std::string> fields;
  };
  const std::vector<Case> cases{
      {"free values", principal.admin, "nouveau", "nouveau@exemple.fr", false, {}},
      {"user name of the practice", principal.admin, "secretaire1", "nouveau@exemple.fr", false, {"username"}},
      {"e-mail of the practice", principal.admin, "nouveau", "secretaire1@exemple.fr", false, {"email"}},
      {"another practice's values", principal.admin, "voisin", "voisin@exemple.fr", false, {}},
      {"another practice's values, super-administrator", superadmin, "voisin", "voisin@exemple.fr", false,
       {"username", "email"}},
      {"the edited user's own values", principal.admin, "secretaire1", "secretaire1@exemple.fr", true, {}},
      {"empty values", principal.admin, "", "", false, {}},
  };
  auto s = app->db->session();
  // Kept outside the loop because the cases that edit pass its address to clashes.
  const auto edited = user(principal.secretaire);
  for (const auto& c : cases) {
    std::vector<std::string> fields;
    // A null pointer means a new account. For the principal administrator, "secretaire1" clashes
    // when creating but not when `edited` is that very user, whose own row is left out. "voisin"
    // is free for that administrator and clashes on both fields for the super-administrator, who
    // is checked against all practices.
    for (const auto& clash :
         users.clashes(s, user(c.acting), c.username, c.email, c.editing_secretaire ? &edited : nullptr))
      fields.push_back(clash.field);
    EXPECT_EQ(fields, c.fields) << c.label;
  }
}

TEST_F(AuthServicesTest, NoPracticeUserGetsTheSuperAdminRole) {
  auto s = app->db->session();
  // Role ids are looked up by name, so the test does not depend on the order in which the roles
  // were inserted.
  const auto role = [&](const char* name) { return models::Role::find_by_name(s, name).value().id; };
  const auto admin = user(principal.admin);
  try {
    users.refuse_role(s, admin, role(models::roles::kSuperAdmin), nullptr, actor(principal.admin));
    FAIL() << "SuperAdmin given";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.message, auth::kSuperAdminRoleMessage);
  }
  EXPECT_NO_THROW(users.refuse_role(s, admin, role(models::roles::kAdmin), nullptr, actor(principal.admin)));
  // An id of 0 is not refused by this check.
  EXPECT_NO_THROW(users.refuse_role(s, admin, 0, nullptr, actor(principal.admin)));
}

// The roles offered, and refused when posted otherwise: a manager of accounts every practice role; anyone
// else none above their own at creation and their current one on their own account.
TEST_F(AuthServicesTest, RolesGivenFollowTheActingRole) {
  auto s = app->db->session();
  const auto praticien = user(principal.praticien);
  struct Case {
    const char* label;
    std::int64_t acting;
    // Null when the choices are for a new account; otherwise it points at `praticien`, which
    // outlives the table.
    const models::User* edited;
    std::vector<std::string> labels;
  };
  const std::vector<Case> cases{
      {"admin creating", principal.admin, nullptr, {"Admin", "Praticien(ne)", "Secrétaire", "Patient"}},
      {"super-administrator editing", superadmin, &praticien, {"Admin", "Praticien(ne)", "Secrétaire", "Patient"}},
      {"practitioner creating", principal.praticien, nullptr, {"Praticien(ne)", "Secrétaire", "Patient"}},
      {"practitioner on its own account", principal.praticien, &praticien, {"Praticien(ne)"}},
      {"secretary creating", principal.secretaire, nullptr, {"Secrétaire", "Patient"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> labels;
    // Only the labels are compared, in the order offered. A practitioner creating an account gets
    // three of them, but a single one, the current role, on their own account.
    for (const auto& [id, label] : users.role_choices(s, user(c.acting), c.edited)) labels.push_back(label);
    EXPECT_EQ(labels, c.labels) << c.label;
  }
  const auto admin_role = models::Role::find_by_name(s, models::roles::kAdmin).value().id;
  // The cast gives both elements one type; a bare nullptr beside &praticien would leave the list
  // without a deducible type.
  for (const models::User* edited : {static_cast<const models::User*>(nullptr), &praticien}) {
    try {
      users.refuse_role(s, praticien, admin_role, edited, actor(principal.praticien));
      FAIL() << "Admin given by a practitioner";
    } catch (const http::UserError& e) {
      EXPECT_EQ(e.message, auth::kAccountRefusedMessage);
      EXPECT_EQ(e.status, 403);
    }
  }
  // One row for each turn of the loop above, creation then own account: the record of the attempt
  // stays although the call ends in an exception.
  EXPECT_EQ(audit_rows("unauthorized_user_admin_attempt"), 2);
}

class SignInServiceTest : public AuthServicesTest {
 protected:
  void SetUp() override {
    AuthServicesTest::SetUp();
    // Must follow the base SetUp, which starts the application that owns user_sessions.
    auth.emplace(nullptr, nullptr, app->user_sessions);
  }
  // Opens a new session for each attempt and always uses the same client address, which the
  // failure count depends on. Host and domain are given explicitly only by the
  // super-administrator's attempts.
  auth::SignIn sign_in(const std::string& login, const std::string& password, const std::string& host = "cabinet.fr",
                           const std::string& domain = "") {
    auto s = app->db->session();
    return auth->sign_in(s, {login, password, host, domain}, {"203.0.113.5", "essai"});
  }
  std::optional<auth::AuthService> auth;
};

TEST_F(SignInServiceTest, OutcomesOfASignIn) {
  const auto refused = sign_in(test::login::admin, "faux");
  EXPECT_EQ(refused.outcome, auth::SignIn::Outcome::refused);
  EXPECT_EQ(refused.failed_attempts, 1);
  // Another name, yet the count goes from 1 to 2: failures add up by client address, not by
  // account.
  EXPECT_EQ(sign_in("personne", "faux").failed_attempts, 2);
  EXPECT_EQ(audit_rows("login_failed"), 2);

  const auto in = sign_in(test::login::admin, test::kUserPassword);
  ASSERT_EQ(in.outcome, auth::SignIn::Outcome::signed_in);
  EXPECT_EQ(in.user->id, principal.admin);
  // The practice has not completed its onboarding yet; the update below turns this answer to
  // false.
  EXPECT_TRUE(in.start_guide);
  EXPECT_FALSE(in.tracked_session.empty());
  EXPECT_TRUE(user(principal.admin).last_login.has_value());
  EXPECT_EQ(count("user_sessions", "user_id = :u AND is_active = :on", {{"u", principal.admin}, {"on", true}}), 1);

  {
    auto s = app->db->session();
    s.execute("UPDATE cabinets SET onboarding_completed = :on WHERE id = :id", {{"on", true}, {"id", principal.id}});
    // Without the commit the next sign-in, which runs on its own session, would not see the
    // change.
    s.commit();
  }
  EXPECT_FALSE(sign_in(test::login::admin, test::kUserPassword).start_guide);

  // The password is right and only the host is wrong. The caller gets no user back, but the audit
  // row still names the account.
  const auto elsewhere = sign_in(test::login::superadmin, test::kUserPassword, "cabinet.fr", "https://admin.exemple.fr");
  EXPECT_EQ(elsewhere.outcome, auth::SignIn::Outcome::wrong_host);
  EXPECT_FALSE(elsewhere.user);
  EXPECT_EQ(count("audit_logs", "action = 'login_failed' AND user_id = :u", {{"u", superadmin}}), 1);
  // The domain is configured with its scheme while the host comes without one, and the two still
  // match.
  EXPECT_EQ(sign_in(test::login::superadmin, test::kUserPassword, "admin.exemple.fr", "https://admin.exemple.fr").outcome,
            auth::SignIn::Outcome::signed_in);
}

TEST_F(SignInServiceTest, AWrongCurrentPasswordChangesNothing) {
  const auto before = user(principal.secretaire);
  auto s = app->db->session();
  EXPECT_THROW(auth->change_password(s, "pas le bon", "nouveau secret", actor(principal.secretaire)), http::UserError);
  EXPECT_EQ(user(principal.secretaire).password_hash, before.password_hash);
  EXPECT_EQ(audit_rows("password_change"), 0);

  // Goes through the same session as the refused call, which therefore has to leave it usable.
  auth->change_password(s, test::kUserPassword, "nouveau secret", actor(principal.secretaire));
  const auto after = user(principal.secretaire);
  EXPECT_TRUE(after.check_password("nouveau secret"));
  // Changing the password is what ends the first-use state.
  EXPECT_FALSE(after.first_use);
  EXPECT_EQ(audit_rows("password_change"), 1);
}

}  // namespace
}  // namespace qn
