// The external tests and custom links every signed-in page offers in its navigation: those of the
// practice's specialty and those tied to none; every active one for a user without a practice. Read with
// the page shell's practice values, so they are cached and dropped with them.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/page_shell.hpp"
#include "app/services/redis_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"

namespace qn {
namespace {

using models::ExternalTest;
using models::LienPersonnalise;
using models::Specialty;

// The part of the page between the menu's opening tag and its end, empty without the menu.
std::string menu(const std::string& body, const std::string& id) {
  const auto from = body.find("id=\"" + id + "\"");
  if (from == std::string::npos) return "";
  return body.substr(from, body.find("</details>", from) - from);
}

// Whether the texts appear in the menu in this order.
bool in_order(const std::string& menu, const std::vector<std::string>& texts) {
  std::size_t at = 0;
  for (const auto& t : texts) {
    at = menu.find(t, at);
    if (at == std::string::npos) return false;
  }
  return true;
}

class PageGlobals : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto s = app->db->session();
    a = Specialty::get_by_technical_name(s, "orthophoniste").value().id;
    b = Specialty::get_by_technical_name(s, "psychomotricien").value().id;
    s.execute("UPDATE cabinets SET specialty_id = :a WHERE id = :id", {{"a", a}, {"id", principal.id}});
    for (const auto id : {voisin.id, systeme})
      s.execute("UPDATE cabinets SET specialty_id = NULL WHERE id = :id", {{"id", id}});
    // Tests: one for all, one for A, one for B, one inactive, one without address.
    add_test(s, "Essai pour tous", "https://tous.exemple.fr/test", 2, std::nullopt);
    add_test(s, "Essai pour A", "https://a.exemple.fr/test?x=1&y=2", 1, a);
    add_test(s, "Essai pour B", "https://b.exemple.fr/test", 0, b);
    add_test(s, "Essai inactif", "https://inactif.exemple.fr", 3, std::nullopt, false);
    add_test(s, "Essai sans adresse", "", 4, std::nullopt);
    // Links, shown by `ordre`.
    add_link(s, "Lien pour A", "https://a.exemple.fr", 3, a);
    add_link(s, "Lien pour B", "https://b.exemple.fr", 1, b);
    add_link(s, "Lien pour tous", "https://tous.exemple.fr", 2, std::nullopt);
    add_link(s, "Lien inactif", "https://inactif.exemple.fr", 0, std::nullopt, false);
    add_link(s, "Lien piégé", "javascript:alert(1)", 5, std::nullopt);
    s.commit();
  }

  static void add_test(sql::Session& s, const std::string& name, const std::string& url, int order,
                       std::optional<std::int64_t> specialty, bool active = true) {
    ExternalTest t;
    t.name = name;
    t.code = "essai_" + std::to_string(order) + (active ? "" : "_inactif");
    if (!url.empty()) t.url = url;
    t.order = order;
    t.is_active = active;
    const auto id = s.insert("external_tests", ExternalTest::fields().insert_params(t));
    if (specialty)
      s.execute("INSERT INTO specialty_external_tests (specialty_id, external_test_id) VALUES (:s, :t)",
                {{"s", *specialty}, {"t", id}});
  }

  static void add_link(sql::Session& s, const std::string& label, const std::string& url, int ordre,
                       std::optional<std::int64_t> specialty, bool active = true) {
    LienPersonnalise l;
    l.label = label;
    l.url = url;
    l.icone = "fa-solid fa-book";
    l.ordre = ordre;
    l.actif = active;
    const auto id = s.insert("liens_personnalises", LienPersonnalise::fields().insert_params(l));
    if (specialty)
      s.execute("INSERT INTO specialty_custom_links (specialty_id, lien_personnalise_id) VALUES (:s, :l)",
                {{"s", *specialty}, {"l", id}});
  }

  std::int64_t a = 0, b = 0;
};

struct Shown {
  const char* name;
  const char* login;
  std::vector<std::string> tests;    // in this order
  std::vector<std::string> links;    // in this order
  std::vector<std::string> hidden;   // in neither menu
};

class PageGlobalsShown : public PageGlobals, public ::testing::WithParamInterface<Shown> {};

TEST_P(PageGlobalsShown, NavigationOffersTheTestsAndLinksOfTheUsersSpecialty) {
  const auto res = as(GetParam().login).get("/auth/change_password");
  ASSERT_EQ(res.status, 200);
  const std::string tests = menu(res.body, "nav-tests"), links = menu(res.body, "nav-liens");
  EXPECT_TRUE(in_order(tests, GetParam().tests)) << tests;
  EXPECT_TRUE(in_order(links, GetParam().links)) << links;
  for (const auto& h : GetParam().hidden) {
    EXPECT_EQ(tests.find(h), std::string::npos) << h;
    EXPECT_EQ(links.find(h), std::string::npos) << h;
  }
  // Escaped addresses, opened apart from the application; an address that is not a web one is disarmed.
  EXPECT_NE(tests.find("href=\"https://a.exemple.fr/test?x=1&amp;y=2\" target=\"_blank\" rel=\"noopener noreferrer\""),
            std::string::npos)
      << tests;
  EXPECT_NE(links.find("<a href=\"#\" target=\"_blank\" rel=\"noopener noreferrer\"><i class=\"fa-solid fa-book\""),
            std::string::npos)
      << links;
  EXPECT_EQ(res.body.find("javascript:"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Users, PageGlobalsShown,
    ::testing::Values(
        Shown{"PracticeOfSpecialtyA", test::login::praticien, {"Essai pour A", "Essai pour tous"},
              {"Lien pour tous", "Lien pour A", "Lien piégé"},
              {"Essai pour B", "Lien pour B", "Essai inactif", "Lien inactif", "Essai sans adresse"}},
        // The neighbour practice has no specialty: every active test and link.
        Shown{"PracticeWithoutSpecialty", test::login::voisin, {"Essai pour B", "Essai pour A", "Essai pour tous"},
              {"Lien pour B", "Lien pour tous", "Lien pour A", "Lien piégé"},
              {"Essai inactif", "Lien inactif", "Essai sans adresse"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The super-administrator's practice, "Système", has no specialty.
TEST_F(PageGlobals, VisitorSeesNoMenuAndTheSuperAdministratorEveryActiveOne) {
  const auto visitor_page = visitor()->get("/auth/login");
  ASSERT_EQ(visitor_page.status, 200);
  EXPECT_EQ(menu(visitor_page.body, "nav-tests"), "");
  EXPECT_EQ(menu(visitor_page.body, "nav-liens"), "");

  const auto res = as(test::login::superadmin).get("/adresse-inconnue");
  ASSERT_EQ(res.status, 404);
  EXPECT_TRUE(in_order(menu(res.body, "nav-tests"), {"Essai pour B", "Essai pour A", "Essai pour tous"})) << res.body;
  EXPECT_TRUE(in_order(menu(res.body, "nav-liens"), {"Lien pour B", "Lien pour tous", "Lien pour A"})) << res.body;
  EXPECT_TRUE(app->redis->get_cache(page_shell::cache_key(systeme)).has_value());
}

TEST_F(PageGlobals, ANewLinkOrTestShowsAtOnceDespiteTheCache) {
  auto& browser = as(test::login::praticien);
  ASSERT_EQ(browser.get("/auth/change_password").status, 200);
  ASSERT_TRUE(app->redis->get_cache(page_shell::cache_key(principal.id)).has_value());
  {
    auto s = app->db->session();
    add_link(s, "Lien ajouté", "https://ajout.exemple.fr", 0, a);
    s.commit();
  }
  EXPECT_TRUE(in_order(menu(browser.get("/auth/change_password").body, "nav-liens"), {"Lien ajouté", "Lien pour tous"}));
  {
    auto s = app->db->session();
    s.execute("UPDATE external_tests SET is_active = :off WHERE name = :n", {{"off", false}, {"n", "Essai pour A"}});
    s.commit();
  }
  const std::string tests = menu(browser.get("/auth/change_password").body, "nav-tests");
  EXPECT_EQ(tests.find("Essai pour A"), std::string::npos) << tests;
  EXPECT_NE(tests.find("Essai pour tous"), std::string::npos) << tests;
}

}  // namespace
}  // namespace qn
