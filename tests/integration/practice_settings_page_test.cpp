// The practice settings row as pages reach it: read for the signed-in user's practice, and its
// appearance on every page's shell (read without creating the row).
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/module.hpp"
#include "app/utils/access.hpp"
#include "framework/http/response.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"

namespace qn {
namespace {

using http::Response;
using models::ParametresOrthoptiste;

// The handler holds its own copy of the shared pointer, so the database lives as long as the
// routes that use it.
http::PageGroup make_group(std::shared_ptr<sql::Database> db) {
  http::PageGroup group("essai_parametres");
  group.routes({
      // The row of whoever is signed in, with no practice named.
      {"/parametres", "parametres", http::GET,
       [db](http::Request&) {
         auto s = db->session();
         // With no practice argument the row follows from who is signed in; a visitor gets an
         // empty result, answered as "aucun" so the test can tell it from an id.
         auto row = ParametresOrthoptiste::get_parametres(s);
         return Response::text(row ? std::to_string(row->cabinet_id) : std::string("aucun"));
       },
       access::public_route()},
  });
  return group;
}

class PracticeSettingsPage : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    mount_page_group(*app, {.name = "essai_parametres", .group = page_group<&make_group>(), .prefix = "/essai"});
    client = visitor();
  }
  // Counts over all practices, in a session of its own, so 0 means that no practice had a row
  // created.
  std::int64_t rows() {
    auto s = app->db->session();
    return s.scalar("SELECT count(*) FROM parametres_orthoptiste")->as_int();
  }

  std::unique_ptr<http::TestClient> client;
};

TEST_F(PracticeSettingsPage, SignedInUserGetsTheRowOfTheirPracticeAndAVisitorNone) {
  EXPECT_EQ(client->get("/essai/parametres").body, "aucun");
  EXPECT_EQ(rows(), 0);
  ASSERT_EQ(test::sign_in(*client, test::login::praticien).status, 302);
  EXPECT_EQ(client->get("/essai/parametres").body, std::to_string(principal.id));
  // The signed-in read created the row; the visitor's read before it had left the count at 0.
  EXPECT_EQ(rows(), 1);
}

TEST_F(PracticeSettingsPage, PageShellShowsThePracticeColoursWithoutCreatingTheRow) {
  ASSERT_EQ(test::sign_in(*client, test::login::praticien).status, 302);
  // No route has this path, so the answer is the 404 page, which still carries the shell and its
  // colours.
  auto page = client->get("/nulle-part");
  EXPECT_EQ(page.status, 404);
  EXPECT_NE(page.body.find("--ball1-from: #1845ad;"), std::string::npos);
  EXPECT_EQ(rows(), 0) << "the shell reads the row, it never creates it";

  {
    auto s = app->db->session();
    // The table is still empty here: asking for the practice by id creates its row, and value()
    // would throw if none came back.
    auto row = ParametresOrthoptiste::get_parametres(s, principal.id).value();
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
