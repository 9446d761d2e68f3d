// Remember-me cookies through the real login and pages: a copy of the cookie taken from the browser
// signs in elsewhere until the user signs out, changes their password, has it set by an administrator
// or is deactivated; an edit that keeps the account active leaves it working.
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/user.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using http::TestClient;

constexpr const char* kNewPassword = "nouveau mot de passe";

class RememberMe : public test::AppTest {
 public:
  TestClient& administrator() { return as(test::login::admin); }

  // "/auth/user/{practitioner}/{what}"
  std::string practitioner_page(const std::string& what) const {
    return "/auth/user/" + std::to_string(principal.praticien) + "/" + what;
  }

  // The administrator's edit form of the practitioner as stored, the account active or not.
  http::MultiDict edit_form(bool active) {
    auto s = app->db->session();
    const auto u = models::User::find(s, principal.praticien).value();
    http::MultiDict f{{"username", u.username},    {"email", u.email},
                      {"first_name", u.first_name}, {"last_name", u.last_name},
                      {"role", std::to_string(u.role_id)}, {"phone", "0601020304"}};
    if (active) f.add("is_active", "y");
    return f;
  }

 protected:
  // The practitioner signs in with "Se souvenir de moi" in `browser`; answers the cookie it got.
  std::string sign_in_remembered(TestClient& browser) {
    const auto res = browser.post("/auth/login", {{"username", test::login::praticien},
                                                  {"password", test::kUserPassword},
                                                  {"remember_me", "y"},
                                                  {"csrf_token", test::form_token(browser, "/auth/login")}});
    EXPECT_EQ(res.status, 302) << res.body;
    return browser.cookies().at("remember_token");
  }

  // A browser with no session that presents `cookie`: whether it reaches a signed-in page.
  bool signs_in_with(const std::string& cookie) {
    auto stranger = visitor();
    stranger->set_cookie("remember_token", cookie);
    return stranger->get("/auth/change_password").status == 200;
  }
};

void expect_redirect(const http::TestResponse& res, const std::string& to) {
  EXPECT_EQ(res.status, 302) << res.body;
  EXPECT_EQ(res.location(), to);
}

struct Event {
  const char* name;
  bool ends_tokens;
  // `own` is the practitioner's browser; the administrator's is the fixture's.
  std::function<void(RememberMe&, TestClient& own)> run;
};

void PrintTo(const Event& c, std::ostream* os) { *os << c.name; }

class RememberMeEvents : public RememberMe, public ::testing::WithParamInterface<Event> {};

TEST_P(RememberMeEvents, ACopiedCookieSignsInUntilTheUsersTokensEnd) {
  TestClient own(*app->web);
  const std::string cookie = sign_in_remembered(own);
  ASSERT_TRUE(signs_in_with(cookie)) << "the copy works before " << GetParam().name;

  GetParam().run(*this, own);

  EXPECT_EQ(signs_in_with(cookie), !GetParam().ends_tokens);
  EXPECT_EQ(count("remember_tokens", "user_id = :u", {{"u", principal.praticien}}), GetParam().ends_tokens ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P(
    Auth, RememberMeEvents,
    ::testing::Values(
        Event{"sign_out", true,
              [](RememberMe&, TestClient& own) { expect_redirect(own.get("/auth/logout"), "/auth/login"); }},
        Event{"own_password_change", true,
              [](RememberMe&, TestClient& own) {
                expect_redirect(own.post("/auth/change_password", {{"current_password", test::kUserPassword},
                                                                   {"new_password", kNewPassword},
                                                                   {"confirm_password", kNewPassword}}),
                                "/dashboard");
              }},
        Event{"password_set_by_administrator", true,
              [](RememberMe& t, TestClient&) {
                expect_redirect(t.administrator().post(t.practitioner_page("reset_password"),
                                                       {{"new_password", kNewPassword},
                                                        {"confirm_password", kNewPassword}}),
                                "/auth/users");
              }},
        Event{"deactivation", true,
              [](RememberMe& t, TestClient&) {
                expect_redirect(t.administrator().post(t.practitioner_page("edit"), t.edit_form(false)),
                                "/auth/users");
              }},
        Event{"edit_keeping_the_account_active", false,
              [](RememberMe& t, TestClient&) {
                expect_redirect(t.administrator().post(t.practitioner_page("edit"), t.edit_form(true)),
                                "/auth/users");
              }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RememberMe, AReactivatedAccountDoesNotWakeItsOldCookies) {
  TestClient own(*app->web);
  const std::string cookie = sign_in_remembered(own);
  ASSERT_EQ(administrator().post(practitioner_page("edit"), edit_form(false)).status, 302);
  ASSERT_EQ(administrator().post(practitioner_page("edit"), edit_form(true)).status, 302);
  EXPECT_FALSE(signs_in_with(cookie));
  // A new sign-in gets a cookie that works.
  TestClient again(*app->web);
  EXPECT_TRUE(signs_in_with(sign_in_remembered(again)));
}

}  // namespace
}  // namespace qn
