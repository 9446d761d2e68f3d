// Sign-in, sign-out and the own password change through the real pages of the `auth` group.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ai/chatbot.hpp"
#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/utils/passwords.hpp"
#include "app/module.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using http::TestClient;
using test::count_rows;
using test::sign_in;

// Users of two practices; `dupont` exists in both when a case asks for namesakes.
struct Practices {
  // `principal` and `voisin_cabinet` are practice ids, `admin` and `voisin` user ids. start()
  // fills them by position and all have one type, so a change of order here would compile and mix
  // them up.
  std::int64_t principal = 0, voisin_cabinet = 0, admin = 0, voisin = 0;
};

// Leaves the commit to the caller; LoginTable commits once the whole setup has run.
void set_password(sql::Session& s, std::int64_t user_id, const std::string& password) {
  auto u = models::User::find(s, user_id).value();
  u.set_password(password);
  u.save(s);
}

// The passwords differ because the name alone cannot tell the two accounts apart. The principal
// practice's account is tried first, so its password costs one hash check and the other one two.
void add_namesakes(sql::Session& s, const Practices& p) {
  set_password(s, test::make_user(s, p.principal, "dupont", "Praticien"), "mdp cabinet un");
  set_password(s, test::make_user(s, p.voisin_cabinet, "dupont", "Praticien"), "mdp cabinet deux");
}

class SignInFixture : public test::AppTest {
 protected:
  // Kept apart from start() so that a derived fixture can skip the test or add environment entries
  // before the application starts.
  void SetUp() override { start(); }

  void start(const config::Env& extra = {}) {
    // Has to come first: the ids copied below and the visitor both belong to the started
    // application.
    AppTest::start({.env = extra});
    p = {principal.id, voisin.id, principal.admin, voisin.praticien};
    client = visitor();
  }

  // The user (user name and practice) of the only audit row of `action`; "-" when it has no user.
  std::string audited_user(const std::string& action) {
    auto s = app->db->session();
    // The left joins keep an audit row that has no user; inner joins would drop it and make it
    // look as if nothing had been logged.
    auto rows = s.query(
        "SELECT u.username, c.nom FROM audit_logs a LEFT JOIN users u ON u.id = a.user_id"
        " LEFT JOIN cabinets c ON c.id = u.cabinet_id WHERE a.action = :a",
        {{"a", action}});
    // Any count but one gives a text that matches no expected value, so each comparison with this
    // result also proves that there is exactly one such row.
    if (rows.size() != 1) return "rows: " + std::to_string(rows.size());
    if (rows[0].is_null("username")) return "-";
    return rows[0].get<std::string>("username") + "@" + rows[0].get<std::string>("nom");
  }

  // The page answers 200 only to a signed-in browser. The client does not follow redirects by
  // itself, so being sent to the login page counts as false.
  bool signed_in(TestClient& c) { return c.get("/auth/change_password").status == 200; }

  std::unique_ptr<TestClient> client;
  Practices p;
};

struct LoginCase {
  const char* name;
  // Left empty when the stored fixture data is enough; the test then skips the setup and its
  // commit.
  std::function<void(sql::Session&, const Practices&)> setup;
  std::string login;
  std::string password;
  std::string signed_in_as;  // user@practice, empty when refused
  std::string failure_user;  // user@practice of the login_failed row, "-" without user
  // Password-hash verifications the attempt costs: never none, so that the answer time does not tell an
  // unknown or inactive name from a known one.
  int hash_checks = 1;
};

// GoogleTest finds this overload by the argument's namespace and shows the case name instead of
// the bytes of the struct.
void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.name; }

class LoginTable : public SignInFixture, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginTable, SignsInOrRefusesWithOneAuditRow) {
  const auto& c = GetParam();
  // Committed before the request, because the login page reads through another session and would
  // otherwise miss the prepared rows.
  if (c.setup) {
    auto s = app->db->session();
    c.setup(s, p);
    s.commit();
  }
  // The counter keeps running, and preparing the case may already have moved it, so only the
  // difference over the sign-in is compared.
  const auto checks_before = utils::password_verifications();
  auto res = sign_in(*client, c.login, c.password);
  EXPECT_EQ(utils::password_verifications() - checks_before, static_cast<std::uint64_t>(c.hash_checks));
  if (!c.signed_in_as.empty()) {
    EXPECT_EQ(res.status, 302);
    // The start guide rather than the dashboard, since no case marks the practice's onboarding as
    // completed.
    EXPECT_EQ(res.location(), "/parametres/guide-demarrage");
    EXPECT_EQ(audited_user("login_success"), c.signed_in_as);
    EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'login_failed'"), 0);
    EXPECT_TRUE(signed_in(*client));
  } else {
    // A refusal shows the form again with status 200 instead of redirecting.
    EXPECT_EQ(res.status, 200);
    // The right password of a user whose practice is switched off is told so; every other refusal reads alike.
    const std::string refusal = std::string(c.name) == "InactivePractice"
                                    ? "Votre cabinet est désactivé. Contactez l&#39;administrateur de la plateforme."
                                    : "Nom d&#39;utilisateur/email ou mot de passe incorrect.";
    // The expected texts contain &#39; because the apostrophes are escaped in the HTML. The choice
    // between them hangs on the case name "InactivePractice", so renaming that case changes what
    // is expected here.
    EXPECT_NE(res.body.find(refusal), std::string::npos);
    // The typed password is never written back into the page.
    if (!c.password.empty()) {
      EXPECT_EQ(res.body.find("value=\"" + c.password + "\""), std::string::npos);
    }
    EXPECT_EQ(audited_user("login_failed"), c.failure_user);
    EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'login_success'"), 0);
    EXPECT_FALSE(signed_in(*client));
  }
}

// Writes the column directly, without the rules that user administration applies to a
// deactivation.
const auto kDeactivateAdmin = [](sql::Session& s, const Practices& p) {
  s.execute("UPDATE users SET is_active = :off WHERE id = :id", {{"off", false}, {"id", p.admin}});
};
// The user's own is_active stays untouched, so the refusal has to come from the practice.
const auto kDeactivateVoisinPractice = [](sql::Session& s, const Practices& p) {
  s.execute("UPDATE cabinets SET is_active = :off WHERE id = :id", {{"off", false}, {"id", p.voisin_cabinet}});
};
// With the principal practice's account out of the way, the second namesake costs one hash check
// instead of the two it takes when both are active.
const auto kNamesakesFirstInactive = [](sql::Session& s, const Practices& p) {
  add_namesakes(s, p);
  s.execute("UPDATE users SET is_active = :off WHERE username = 'dupont' AND cabinet_id = :c",
            {{"off", false}, {"c", p.principal}});
};

// An unknown name still costs one check and is logged without a user. When no namesake's password
// matches, both hashes are tried, hence 2, and the single failure row names the principal
// practice's account. The right password of an inactive user is logged as a failure of that user.
// The names become part of the test names, so they must stay unique and free of spaces and dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginTable,
    ::testing::Values(
        LoginCase{"RightPassword", {}, "admin1", test::kUserPassword, "admin1@Cabinet Principal", ""},
        LoginCase{"WrongPassword", {}, "admin1", "pas le bon", "", "admin1@Cabinet Principal"},
        LoginCase{"UnknownUser", {}, "personne", test::kUserPassword, "", "-"},
        LoginCase{"InactiveUser", kDeactivateAdmin, "admin1", test::kUserPassword, "", "admin1@Cabinet Principal"},
        LoginCase{"InactivePractice", kDeactivateVoisinPractice, "voisin", test::kUserPassword, "",
                  "voisin@Cabinet Voisin"},
        LoginCase{"EmailAsUserName", {}, "admin1@exemple.fr", test::kUserPassword, "admin1@Cabinet Principal", ""},
        LoginCase{"UserNameIsCaseSensitive", {}, "Admin1", test::kUserPassword, "", "-"},
        LoginCase{"NamesakeOfFirstPractice", add_namesakes, "dupont", "mdp cabinet un", "dupont@Cabinet Principal", ""},
        LoginCase{"NamesakeOfSecondPractice", add_namesakes, "dupont", "mdp cabinet deux", "dupont@Cabinet Voisin", "", 2},
        LoginCase{"NamesakeBehindAnInactiveOne", kNamesakesFirstInactive, "dupont", "mdp cabinet deux",
                  "dupont@Cabinet Voisin", ""},
        LoginCase{"NamesakesWrongPassword", add_namesakes, "dupont", "faux", "", "dupont@Cabinet Principal", 2}),
    [](const auto& info) { return std::string(info.param.name); });

struct NextCase {
  const char* name;
  // Appended to the login address, with `next` percent-encoded as a browser would send it.
  const char* query;
  const char* location;
};

void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

class NextTable : public SignInFixture, public ::testing::WithParamInterface<NextCase> {};

TEST_P(NextTable, FollowsOnlyPathsOfThisSite) {
  auto res = sign_in(*client, "admin1", test::kUserPassword, GetParam().query);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), GetParam().location);
}

// The refused values all begin harmlessly or look like an address, but lead a browser off the
// site: "//evil.example/" names a host, "/\evil.example" is read the same way because a backslash
// counts as a slash, and the tab in the fifth case is dropped, which leaves two slashes again.
// Each falls back to the page a sign-in without `next` would open. In the second case %3F and %3D
// decode to the path's own query.
INSTANTIATE_TEST_SUITE_P(
    Cases, NextTable,
    ::testing::Values(NextCase{"PathOfThisSite", "?next=%2Fpatients%2F12", "/patients/12"},
                      NextCase{"PathWithQuery", "?next=%2Fplanning%2F%3Frdv_id%3D4", "/planning/?rdv_id=4"},
                      NextCase{"TwoSlashes", "?next=%2F%2Fevil.example%2F", "/parametres/guide-demarrage"},
                      NextCase{"SlashBackslash", "?next=%2F%5Cevil.example", "/parametres/guide-demarrage"},
                      NextCase{"SlashTabSlash", "?next=%2F%09%2Fevil.example", "/parametres/guide-demarrage"},
                      NextCase{"SchemeAndHost", "?next=https%3A%2F%2Fevil.example%2F", "/parametres/guide-demarrage"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInFixture, StartGuideUntilThePracticeHasSeenItThenTheDashboard) {
  ASSERT_EQ(sign_in(*client, "admin1").location(), "/parametres/guide-demarrage");
  {
    auto s = app->db->session();
    s.execute("UPDATE cabinets SET onboarding_completed = :on WHERE id = :id", {{"on", true}, {"id", p.principal}});
    s.commit();
  }
  // A new browser is needed: the first one is still signed in, and the login page sends such a
  // visitor straight to the dashboard.
  TestClient second(*app->web);
  EXPECT_EQ(sign_in(second, "admin1").location(), "/dashboard");
}

TEST_F(SignInFixture, WelcomesTheUserAndSendsASignedInVisitorToTheDashboard) {
  auto res = client->follow(sign_in(*client, "admin1"));
  EXPECT_NE(res.body.find("Bienvenue, Prénom Nom !"), std::string::npos) << res.body;
  // The session wins over the `error` parameter, so no notice is shown. The target is the
  // dashboard even though this practice has not completed its onboarding, unlike right after a
  // sign-in.
  auto again = client->get("/auth/login?error=admin_required");
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.location(), "/dashboard");
  auto s = app->db->session();
  EXPECT_TRUE(models::User::find(s, p.admin)->last_login.has_value());
}

TEST_F(SignInFixture, LoginPageShowsItsFormAndTheAdministratorNotice) {
  auto page = client->get("/auth/login?error=admin_required");
  EXPECT_EQ(page.status, 200);
  for (const char* text : {"<title>Connexion · Quillarion</title>", "Nom d&#39;utilisateur", "Mot de passe",
                           "Se souvenir de moi", "Se connecter", "name=\"csrf_token\"",
                           "Accès réservé aux administrateurs. Connectez-vous sur le portail dédié."})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;

  auto empty = client->post("/auth/login", {{"username", ""}, {"password", ""}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("Ce champ est obligatoire."), std::string::npos);
  // Empty fields stop at form validation, before any sign-in is attempted, so not even a
  // login_failed row is written.
  EXPECT_EQ(count_rows(*app->db, "audit_logs"), 0);
}

TEST_F(SignInFixture, RepeatedFailuresOfOneAddressRaiseEventsFromTheFifthOfTheDay) {
  // Earlier failures that do not count: yesterday from this address, today from another.
  {
    auto s = app->db->session();
    // The start of the current UTC day. The four rows below lie one to four seconds before it; if
    // they counted, the first attempt would already be the fifth and raise an event.
    const auto midnight = std::chrono::floor<std::chrono::days>(sql::utc_now());
    for (int i = 0; i < 4; ++i)
      s.execute("INSERT INTO audit_logs (action, ip_address, \"timestamp\") VALUES ('login_failed', '198.51.100.7', :t)",
                {{"t", midnight - std::chrono::seconds(1 + i)}});
    // Recent enough to count, but from another address.
    for (int i = 0; i < 3; ++i)
      s.execute("INSERT INTO audit_logs (action, ip_address, \"timestamp\") VALUES ('login_failed', '203.0.113.5', :t)",
                {{"t", sql::utc_now()}});
    s.commit();
  }
  client->remote_addr = "198.51.100.7";
  // A minute between attempts keeps them under the login page's own limit of ten a minute.
  std::int64_t limiter_now = 1'700'000'000;
  // The lambda reads the local variable by reference, so adding to limiter_now moves the limiter's
  // time without waiting.
  app->limiter->set_clock([&limiter_now] { return limiter_now; });
  // The double quote checks that the name is escaped in the JSON metadata; pasted in as is, it
  // would make the parse below fail.
  const std::string login = "inconnu\"x";
  for (int attempt = 1; attempt <= 11; ++attempt) {
    limiter_now += 60;
    ASSERT_EQ(sign_in(*client, login, "faux").status, 200);
    const auto events = count_rows(*app->db, "security_events", "event_type = 'failed_login_attempts'");
    // Attempts 1 to 4 give 0 events, the fifth gives 1 and the eleventh 7: from the fifth on, each
    // failure adds a row of its own.
    EXPECT_EQ(events, std::max(0, attempt - 4)) << "attempt " << attempt;
    // Before the fifth attempt there is no event row, and `last` below would have nothing to
    // dereference.
    if (attempt < 5) continue;
    auto s = app->db->session();
    auto last = s.query_one(
        "SELECT severity, description, event_metadata, ip_address, user_id FROM security_events ORDER BY id DESC LIMIT 1");
    // Attempts 5 to 9 are medium, 10 and 11 high.
    EXPECT_EQ(last->get<std::string>("severity"), attempt >= 10 ? "high" : "medium") << "attempt " << attempt;
    EXPECT_EQ(last->get<std::string>("description"), "Tentatives de connexion échouées répétées pour " + login);
    EXPECT_EQ(nlohmann::json::parse(last->get<std::string>("event_metadata")),
              (nlohmann::json{{"attempts", attempt}, {"username", login}}));
    EXPECT_EQ(last->get<std::string>("ip_address"), "198.51.100.7");
    // The typed name belongs to no account, so the event carries it only in the description and
    // the metadata.
    EXPECT_TRUE(last->is_null("user_id"));
  }
}

TEST_F(SignInFixture, LoginPageTakesTenRequestsAMinuteFromOneClient) {
  // Integer division rounds down to a whole minute, 1,699,999,980. The clock then stands still, so
  // all the attempts fall into one minute and none slips into the next.
  std::int64_t limiter_now = 1'700'000'000 / 60 * 60;
  app->limiter->set_clock([&limiter_now] { return limiter_now; });
  // Views of the page never count; ten sign-in attempts a minute do, the eleventh is refused.
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(client->get("/auth/login").status, 200) << i;
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(sign_in(*client, "admin1", "faux").status, 200) << i;
  // The password is right this time, so only the limit can explain the refusal.
  auto refused = sign_in(*client, "admin1");
  EXPECT_EQ(refused.status, 429);
  EXPECT_FALSE(signed_in(*client));
  // The refused attempt never reached the page: ten failures only.
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'login_failed'"), 10);
  EXPECT_EQ(client->get("/auth/login").status, 200);
  TestClient other_address(*app->web);
  other_address.remote_addr = "192.0.2.99";
  // The same account from another address gets in, so the limit is counted by client and does not
  // lock the account.
  EXPECT_EQ(sign_in(other_address, "admin1").status, 302);
  // One full minute later the first client has its attempts back.
  limiter_now += 60;
  EXPECT_EQ(sign_in(*client, "admin1").status, 302);
}

TEST_F(SignInFixture, SuperAdministratorSignsInOnlyThroughItsOwnHost) {
  // Set after the application has started, so the value takes effect without a restart. Its
  // capitals differ from the host used below: the comparison ignores case, while the message
  // repeats the text as configured.
  test::ScopedEnv domain("SUPERADMIN_DOMAIN", "https://Admin.Exemple.fr");
  auto refused = sign_in(*client, "superadmin");
  EXPECT_EQ(refused.status, 302);
  // The wrong host leads back to the login page by a redirect, unlike a wrong password, which
  // redisplays the form with status 200.
  EXPECT_EQ(refused.location(), "/auth/login");
  EXPECT_NE(client->follow(refused).body.find("Les administrateurs doivent se connecter via https://Admin.Exemple.fr"),
            std::string::npos);
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'login_failed' AND user_id = :u", {{"u", superadmin}}), 1);
  // One failure is logged but stays below the fifth, where security events begin.
  EXPECT_EQ(count_rows(*app->db, "security_events"), 0);
  EXPECT_FALSE(signed_in(*client));

  TestClient own_host(*app->web);
  own_host.host = "admin.exemple.fr";
  auto res = sign_in(own_host, "superadmin");
  EXPECT_EQ(res.status, 302);
  EXPECT_TRUE(signed_in(own_host));
  // A practice user is not held to that host.
  EXPECT_EQ(sign_in(*client, "admin1").status, 302);
}

TEST_F(SignInFixture, SignOutEndsTheTrackedSessionAndTheLoginSession) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  ASSERT_EQ(count_rows(*app->db, "user_sessions", "user_id = :u AND is_active = :on", {{"u", p.admin}, {"on", true}}), 1);
  auto res = client->get("/auth/logout");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), "/auth/login");
  EXPECT_NE(client->follow(res).body.find("Vous avez été déconnecté avec succès."), std::string::npos);
  EXPECT_EQ(audited_user("logout"), "admin1@Cabinet Principal");
  // The tracked session is closed and dated, not deleted, so its history remains.
  EXPECT_EQ(count_rows(*app->db, "user_sessions", "user_id = :u AND is_active = :off AND logout_time IS NOT NULL",
                       {{"u", p.admin}, {"off", false}}),
            1);
  EXPECT_FALSE(signed_in(*client));
  // Signed out, the address asks for a sign-in again.
  EXPECT_EQ(client->get("/auth/logout").location(), "/auth/login?next=%2Fauth%2Flogout");
}

// A user who spent their hourly budget is refused pages, never the sign-out.
TEST_F(SignInFixture, SignOutIsNeverLimited) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  // Lowered only after the sign-in, so that the tight budget is spent by the page requests below.
  app->limiter->set_default_limits({http::per_hour(3)});
  int refused = 0;
  for (int i = 0; i < 5; ++i) refused += client->get("/patients/").status == 429;
  // Proves that the budget really is used up; without a refused page the sign-outs below would
  // show nothing.
  ASSERT_GT(refused, 0);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const auto res = client->get("/auth/logout");
    EXPECT_EQ(res.status, 302);
    // Compares the beginning only: the first sign-out leads to /auth/login, while the next two
    // come from a visitor and get a `next` parameter added.
    EXPECT_EQ(res.location().rfind("/auth/login", 0), 0u) << res.location();
  }
  EXPECT_FALSE(signed_in(*client));
  // Three requests but a single audit row, since only the first one had a session to end.
  EXPECT_EQ(audited_user("logout"), "admin1@Cabinet Principal");
}

struct PasswordCase {
  const char* name;
  const char* current;
  const char* new_password;
  const char* confirm;
  const char* message;
};

void PrintTo(const PasswordCase& c, std::ostream* os) { *os << c.name; }

class PasswordChangeRefused : public SignInFixture, public ::testing::WithParamInterface<PasswordCase> {};

TEST_P(PasswordChangeRefused, ChangesNothing) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  std::string hash_before;
  {
    // The hash is read in a block of its own, so this session is closed before the request is
    // sent.
    auto s = app->db->session();
    hash_before = models::User::find(s, p.admin)->password_hash;
  }
  auto res = client->post("/auth/change_password", {{"current_password", GetParam().current},
                                                    {"new_password", GetParam().new_password},
                                                    {"confirm_password", GetParam().confirm}});
  // As on the login page, a refused form comes back with status 200; success would redirect.
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(GetParam().message), std::string::npos) << res.body;
  auto s = app->db->session();
  const auto user = models::User::find(s, p.admin).value();
  EXPECT_EQ(user.password_hash, hash_before);
  // The account starts in the first-use state, and a refused change must not end it.
  EXPECT_TRUE(user.first_use);
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'password_change'"), 0);
}

// Each case breaks one rule and keeps the others, so the message can be traced to that rule.
// "1234567" has seven characters, one short of the minimum of eight, and is confirmed correctly.
INSTANTIATE_TEST_SUITE_P(
    Cases, PasswordChangeRefused,
    ::testing::Values(PasswordCase{"WrongCurrent", "pas le bon", "nouveau secret", "nouveau secret",
                                   "Mot de passe actuel incorrect."},
                      PasswordCase{"SevenCharacters", test::kUserPassword, "1234567", "1234567",
                                   "Le mot de passe doit contenir au moins 8 caractères"},
                      PasswordCase{"Mismatch", test::kUserPassword, "nouveau secret", "autre secret",
                                   "Les mots de passe doivent correspondre"},
                      PasswordCase{"MissingCurrent", "", "nouveau secret", "nouveau secret", "Ce champ est obligatoire."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInFixture, PasswordChangeTakesEffectForTheNextSignIn) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  EXPECT_NE(client->get("/auth/change_password").body.find("Changer le mot de passe"), std::string::npos);
  auto res = client->post("/auth/change_password", {{"current_password", test::kUserPassword},
                                                    {"new_password", "nouveau secret"},
                                                    {"confirm_password", "nouveau secret"}});
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), "/dashboard");
  EXPECT_NE(client->follow(res).body.find("Votre mot de passe a été modifié avec succès."), std::string::npos);
  {
    auto s = app->db->session();
    EXPECT_FALSE(models::User::find(s, p.admin)->first_use);
  }
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'password_change' AND details = :d",
                       {{"d", "Mot de passe modifié par l'utilisateur"}}),
            1);
  // A separate browser, because `client` is still signed in. It tries the old password first, so
  // the success that follows is due to the new one.
  TestClient other(*app->web);
  EXPECT_EQ(sign_in(other, "admin1", test::kUserPassword).status, 200);
  EXPECT_EQ(sign_in(other, "admin1", "nouveau secret").status, 302);
}

// A page that gives the browser an assistant conversation, as the assistant's pages do.
http::PageGroup make_chat_group(std::shared_ptr<sql::Database>) {
  // The handler stores the token from the address under the chatbot's own session key, which is
  // where sign-in and sign-out look for the conversation to drop. The unused database parameter is
  // there for the factory signature.
  http::PageGroup group("essai_chat");
  group.get("/chat/<token>", "chat", [](http::Request& req) {
    session::session(req).set(ai::kChatbotSessionKey, req.param("token"));
    return http::Response::text("ok");
  });
  return group;
}

TEST_F(SignInFixture, SignInAndSignOutDropTheBrowsersAssistantConversation) {
  // Added to the application that is already running; prefix and route together give
  // /essai/chat/<token>.
  mount_page_group(*app, Module{.name = "essai_chat", .group = page_group<&make_chat_group>(), .prefix = "/essai"});
  auto& registry = *app->chatbot;
  registry.put({p.principal, p.admin, "avant"}, {});
  registry.put({p.principal, p.admin, "apres"}, {});
  // This token is never put into the browser's session. It belongs to the same user and practice
  // as the others, so its survival at the end shows that only the browser's own conversation is
  // dropped, not all those of the user.
  registry.put({p.principal, p.admin, "autre-navigateur"}, {});

  // Visited before signing in, so the token sits in the visitor's session when the sign-in
  // happens.
  ASSERT_EQ(client->get("/essai/chat/avant").status, 200);
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  EXPECT_FALSE(registry.get({p.principal, p.admin, "avant"}));

  // The sign-in has dropped the first token, so the session needs a new one before the sign-out
  // can be tested.
  ASSERT_EQ(client->get("/essai/chat/apres").status, 200);
  ASSERT_EQ(client->get("/auth/logout").status, 302);
  EXPECT_FALSE(registry.get({p.principal, p.admin, "apres"}));
  EXPECT_TRUE(registry.get({p.principal, p.admin, "autre-navigateur"}));
}

// The server edition's key store: a Redis database of this test's own.
class SignInWithKeyStore : public SignInFixture {
 protected:
  void SetUp() override {
    const char* server = std::getenv("QN_TEST_KEYSTORE_REDIS_URL");
    // Skipping returns from SetUp before the application is started, and GoogleTest then leaves
    // the test body out.
    if (!server || !*server) GTEST_SKIP() << "QN_TEST_KEYSTORE_REDIS_URL not set";
    lease.emplace(server);
    // Calls start() rather than the base SetUp, which would start the application without the key
    // store's address.
    start({{"ENCRYPTION_REDIS_URL", lease->url()}});
    // Empties the leased database, so that entries of an earlier run cannot pass for keys written
    // by this one.
    app->encryption_redis->flushdb();
  }

  // Entries are named "<name>:<user id>"; the result is empty when there is none.
  std::optional<std::string> key_entry(const std::string& name, std::int64_t user_id) {
    return app->encryption_redis->get(name + ":" + std::to_string(user_id));
  }

  // Taken only in SetUp, once the server address is known, and left empty when the test is
  // skipped.
  std::optional<test::RedisDatabaseLease> lease;
};

TEST_F(SignInWithKeyStore, SignInUnwrapsThePracticeKeyAndSignOutRemovesIt) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  // The practice had no key: its first sign-in made it.
  EXPECT_EQ(count_rows(*app->db, "cabinet_keys", "cabinet_id = :c", {{"c", p.principal}}), 1);
  const auto key = key_entry("cabinet_key_session", p.admin);
  // Stops here when the entry is missing, because the next line dereferences it.
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 44u);
  // Beside the key stands the practice it belongs to, as decimal text.
  EXPECT_EQ(key_entry("cabinet_key_cabinet", p.admin), std::to_string(p.principal));
  EXPECT_TRUE(key_entry("user_encryption_key", p.admin));

  ASSERT_EQ(client->get("/auth/logout").status, 302);
  // Both pairs of entries must go; one left behind would outlive the login session.
  for (const char* name : {"cabinet_key_session", "cabinet_key_cabinet", "user_encryption_key", "user_encryption_cabinet"})
    EXPECT_FALSE(key_entry(name, p.admin)) << name;
}

TEST_F(SignInWithKeyStore, AfterAPasswordChangeTheNewPasswordUnwrapsTheSameKey) {
  ASSERT_EQ(sign_in(*client, "admin1").status, 302);
  // Kept as the reference for the comparison after the second sign-in.
  const auto key = key_entry("cabinet_key_session", p.admin);
  ASSERT_TRUE(key);
  ASSERT_EQ(client->post("/auth/change_password", {{"current_password", test::kUserPassword},
                                                   {"new_password", "nouveau secret"},
                                                   {"confirm_password", "nouveau secret"}})
                .status,
            302);
  ASSERT_EQ(client->get("/auth/logout").status, 302);
  // Makes sure that the old entry is gone, so the value read at the end can only have been written
  // by the new sign-in.
  ASSERT_FALSE(key_entry("cabinet_key_session", p.admin));

  TestClient later(*app->web);
  ASSERT_EQ(sign_in(later, "admin1", "nouveau secret").status, 302);
  // An equal key means that the password change wrapped the existing key anew. A newly made one
  // would differ, and the single row below confirms that none was added.
  EXPECT_EQ(key_entry("cabinet_key_session", p.admin), key);
  EXPECT_EQ(count_rows(*app->db, "cabinet_keys", "cabinet_id = :c", {{"c", p.principal}}), 1);
}

}  // namespace
}  // namespace qn
