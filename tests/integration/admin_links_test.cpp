// The ways to the user administration and the recovery code: the menu of every page and the settings
// page show them to the roles the pages admit, and to nobody else.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/roles.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/html_elements.hpp"

namespace qn {
namespace {

constexpr const char* kUsers = "/auth/users";
constexpr const char* kRecoveryCode = "/auth/cabinet/recovery-key";

struct LinkViewer {
  const char* name;
  const char* login;
  bool users_link;     // the user pages admit the role
  bool recovery_link;  // the recovery code admits it
  bool settings_page;  // the settings page admits it
};

void PrintTo(const LinkViewer& c, std::ostream* os) { *os << c.name; }

class AdministrationLinks : public test::AppTest, public ::testing::WithParamInterface<LinkViewer> {
 protected:
  void SetUp() override {
    start();
    auto s = app->db->session();
    s.execute("INSERT INTO roles (name, description) VALUES (:n, :d)",
              {{"n", models::roles::kOrthoptiste}, {"d", "Ancien rôle praticien"}});
    s.commit();
    add_user(principal.id, "orthoptiste1", models::roles::kOrthoptiste);
  }
};

int links_to(const std::string& body, const std::string& href) {
  int n = 0;
  for (const auto& e : test::html_elements(body)) {
    const auto it = e.attributes.find("href");
    if (e.tag == "a" && it != e.attributes.end() && it->second == href) ++n;
  }
  return n;
}

TEST_P(AdministrationLinks, ShownToTheRolesThePagesAdmit) {
  const LinkViewer& v = GetParam();
  auto& browser = as(v.login);
  auto home = browser.get("/dashboard");
  if (home.status == 302) home = browser.follow(home);  // the super-administrator's own home
  ASSERT_EQ(home.status, 200);
  // The menu of every page.
  EXPECT_EQ(links_to(home.body, kUsers), v.users_link ? 1 : 0);
  EXPECT_EQ(links_to(home.body, kRecoveryCode), 0);

  if (v.users_link) {
    const auto users = browser.get(kUsers);
    ASSERT_EQ(users.status, 200);
    EXPECT_EQ(links_to(users.body, kRecoveryCode), v.recovery_link ? 1 : 0);
  }

  const auto settings = browser.get("/parametres/praticien");
  ASSERT_EQ(settings.status, v.settings_page ? 200 : 302);
  if (!v.settings_page) return;
  // The menu's link, the settings page's own, and the one beside the identity printed on documents.
  EXPECT_EQ(links_to(settings.body, kUsers), v.users_link ? 3 : 0);
  EXPECT_EQ(links_to(settings.body, kRecoveryCode), v.recovery_link ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Auth, AdministrationLinks,
    ::testing::Values(LinkViewer{"admin", test::login::admin, true, true, true},
                      LinkViewer{"praticien", test::login::praticien, true, true, true},
                      LinkViewer{"orthoptiste", "orthoptiste1", true, false, true},
                      LinkViewer{"secretaire", test::login::secretaire, false, false, false},
                      LinkViewer{"superadmin", test::login::superadmin, false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qn
