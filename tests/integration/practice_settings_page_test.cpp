// The practice settings row as pages reach it: read for the signed-in user's practice, and its
// appearance on every page's shell (read without creating the row).
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/module.hpp"
#include "app/utils/access.hpp"
#include "framework/http/response.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/session/login_manager.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"

namespace qn {
namespace {

using http::Response;
using models::ParametresOrthoptiste;

http::PageGroup make_group(std::shared_ptr<sql::Database> db) {
  http::PageGroup group("essai_parametres");
  group.routes({
      {"/connexion/<int:id>", "connexion", http::GET,
       [](http::Request& req) {
         session::login_user(req, session::login_manager(req)->load_user(req.param("id")));
         return Response::text("ok");
       },
       access::public_route()},
      // The row of whoever is signed in, with no practice named.
      {"/parametres", "parametres", http::GET,
       [db](http::Request&) {
         auto s = db->session();
         auto row = ParametresOrthoptiste::get_parametres(s);
         return Response::text(row ? std::to_string(row->cabinet_id) : std::string("aucun"));
       },
       access::public_route()},
  });
  return group;
}

class PracticeSettingsPage : public ::testing::Test {
 protected:
  void SetUp() override {
    app = test::fresh_app();
    mount_page_group(*app, {.name = "essai_parametres", .group = page_group<&make_group>(), .prefix = "/essai"});
    auto s = app->db->session();
    models::Cabinet c;
    c.nom = "Cabinet Vision";
    cabinet = models::Cabinet::create(s, c).id;
    user = test::make_user(s, cabinet, "lea", "Praticien");
    s.commit();
    client = std::make_unique<http::TestClient>(*app->web);
  }
  std::int64_t rows() {
    auto s = app->db->session();
    return s.scalar("SELECT count(*) FROM parametres_orthoptiste")->as_int();
  }

  std::shared_ptr<App> app;
  std::unique_ptr<http::TestClient> client;
  std::int64_t cabinet = 0, user = 0;
};

TEST_F(PracticeSettingsPage, SignedInUserGetsTheRowOfTheirPracticeAndAVisitorNone) {
  EXPECT_EQ(client->get("/essai/parametres").body, "aucun");
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(client->get("/essai/connexion/" + std::to_string(user)).status, 200);
  EXPECT_EQ(client->get("/essai/parametres").body, std::to_string(cabinet));
  EXPECT_EQ(rows(), 1);
}

TEST_F(PracticeSettingsPage, PageShellShowsThePracticeColoursWithoutCreatingTheRow) {
  ASSERT_EQ(client->get("/essai/connexion/" + std::to_string(user)).status, 200);
  auto page = client->get("/nulle-part");
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("--ball1-from: #1845ad;"), std::string::npos);
  EXPECT_EQ(rows(), 0) << "the shell reads the row, it never creates it";

  {
    auto s = app->db->session();
    auto row = ParametresOrthoptiste::get_parametres(s, cabinet).value();
    ParametresOrthoptiste::Background b;
    b.ball1_color1 = "#123456";
    row.update_background_colors(s, b);
    row.update_ui_theme(s, "design_system_dark");
  }
  page = client->get("/nulle-part");
  EXPECT_NE(page.body.find("--ball1-from: #123456;"), std::string::npos);
  EXPECT_NE(page.body.find("theme-design_system_dark"), std::string::npos);
}

}  // namespace
}  // namespace qn
