// The page-group pattern every module copies: a route table with its guards, the fetch within the
// practice, the form flow and the CSRF exemption, mounted as a module entry on a real application.
#include <gtest/gtest.h>

#include "app/auth_user.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/utils/access.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/session/csrf.hpp"
#include "framework/session/login_manager.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"

namespace qn::modules {
namespace {

using http::Response;

// Renames the signed-in user's practice: validate, re-render with the errors, or commit and redirect.
Response rename_practice(http::Request& req, sql::Database& db) {
  auto s = db.session();
  auto cabinet = models::Cabinet::find(s, access::current(req).user.cabinet_id).value();
  forms::Form form;
  form.add("nom", "Nom", forms::FieldKind::text, {forms::required("Le nom est obligatoire.")});
  if (forms::validate_on_submit(form, req)) {
    cabinet.nom = form.value("nom");  // a taken name throws ModelError: the page's own message
    cabinet.save(s);
    s.commit();
    session::flash(req, "Cabinet renommé.", "success");
    return Response::redirect(req.app->url_for("essai.prive"));
  }
  return Response::html("form " + form.to_json().dump());
}

http::PageGroup make_essai_group(std::shared_ptr<sql::Database> db) {
  http::PageGroup group("essai");
  const access::Guards guard(db);
  group.routes({
      // Test sign-in: no page of this group signs in for real.
      {"/connexion/<int:id>", "connexion", http::GET,
       [](http::Request& req) {
         session::login_user(req, session::login_manager(req)->load_user(req.param("id")));
         return Response::text("ok");
       },
       access::public_route()},
      {"/login", "login", http::GET, [](http::Request&) { return Response::text("connexion"); },
       access::public_route()},
      {"/prive", "prive", http::GET,
       [](http::Request& req) {
         std::string body = "bonjour " + access::current(req).user.username;
         for (const auto& m : session::get_flashed_messages(req)) body += " [" + m.message + "]";
         return Response::text(body);
       },
       access::signed_in()},
      {"/super", "super", http::GET, [](http::Request&) { return Response::text("super"); }, guard.role("SuperAdmin")},
      {"/taches/supprimer", "supprimer", http::POST, [](http::Request&) { return Response::text("supprimé"); },
       guard.permission("taches", "delete")},
      {"/utilisateurs/<int:id>", "utilisateur", http::GET,
       [db](http::Request& req) {
         auto s = db->session();
         return Response::text(access::get_or_404_cabinet<models::User>(req, s, req.param_int("id")).username);
       },
       access::signed_in()},
      {"/specialites/<int:id>", "specialite", http::GET,
       [db](http::Request& req) {
         auto s = db->session();
         return Response::text(access::get_or_404_cabinet<models::Specialty>(req, s, req.param_int("id")).name);
       },
       access::signed_in()},
      {"/cabinet/nom", "nom", http::GET | http::POST, [db](http::Request& req) { return rename_practice(req, *db); },
       access::signed_in()},
      {"/rappel", "rappel", http::POST, [](http::Request&) { return Response::text("reçu"); },
       access::csrf_exempt(access::public_route())},
  });
  return group;
}

Module essai() { return {.name = "essai", .group = page_group<&make_essai_group>(), .prefix = "/essai"}; }

class PageGroupPattern : public ::testing::Test {
 protected:
  void SetUp() override {
    app = test::fresh_app();
    mount_page_group(*app, essai());
    app->login_manager->login_view = "essai.login";
    auto s = app->db->session();
    auto cab1 = models::Cabinet::create_default_cabinet(s);
    models::Cabinet other;
    other.nom = "Cabinet Voisin";
    auto cab2 = models::Cabinet::create(s, other);
    admin = test::make_user(s, cab1.id, "admin1", "Admin");
    secretaire = test::make_user(s, cab1.id, "secretaire1", "Secrétaire");
    voisin = test::make_user(s, cab2.id, "voisin", "Praticien");
    s.commit();
    client = std::make_unique<http::TestClient>(*app->web);
  }

  void sign_in(std::int64_t user_id) {
    ASSERT_EQ(client->get("/essai/connexion/" + std::to_string(user_id)).status, 200);
  }

  std::int64_t count(const std::string& table, const std::string& where) {
    auto s = app->db->session();
    return s.scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where)->as_int();
  }

  std::shared_ptr<App> app;
  std::unique_ptr<http::TestClient> client;
  std::int64_t admin = 0, secretaire = 0, voisin = 0;
};

TEST_F(PageGroupPattern, SignInRequirementSendsAVisitorToTheLoginPage) {
  auto res = client->get("/essai/prive");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), "/essai/login?next=%2Fessai%2Fprive");
  sign_in(admin);
  // The login page (not built here) would have shown the login requirement's message.
  EXPECT_EQ(client->get("/essai/prive").body, "bonjour admin1 [Veuillez vous connecter pour accéder à cette page.]");
}

TEST_F(PageGroupPattern, RoleAndPermissionGuardsRefuseWith403AndAnAuditRow) {
  sign_in(secretaire);
  EXPECT_EQ(client->get("/essai/super").status, 403);
  EXPECT_EQ(count("audit_logs", "action = 'unauthorized_role_access' AND details = "
                                "'Tentative d''accès avec rôle Secrétaire requis: SuperAdmin pour essai.super'"),
            1);
  EXPECT_EQ(client->post("/essai/taches/supprimer", {}).status, 403);
  EXPECT_EQ(count("audit_logs", "action = 'unauthorized_permission_access' AND details = 'Tentative d''accès non "
                                "autorisé: taches.delete par rôle Secrétaire à essai.supprimer'"),
            1);

  // Admin passes the permission guard whatever the permission rows say.
  {
    auto s = app->db->session();
    s.execute("DELETE FROM permissions WHERE role_id = (SELECT id FROM roles WHERE name = 'Admin')");
    s.commit();
  }
  http::TestClient admin_client(*app->web);
  ASSERT_EQ(admin_client.get("/essai/connexion/" + std::to_string(admin)).status, 200);
  EXPECT_EQ(admin_client.post("/essai/taches/supprimer", {}).body, "supprimé");
  EXPECT_EQ(admin_client.get("/essai/super").status, 403);
}

TEST_F(PageGroupPattern, RecordsOfAnotherPracticeAnswer403WithASecurityEvent) {
  sign_in(admin);
  EXPECT_EQ(client->get("/essai/utilisateurs/" + std::to_string(secretaire)).body, "secretaire1");
  EXPECT_EQ(count("security_events", "1 = 1"), 0);

  EXPECT_EQ(client->get("/essai/utilisateurs/" + std::to_string(voisin)).status, 403);
  EXPECT_EQ(count("security_events", "event_type = 'suspicious_access' AND description LIKE "
                                     "'Tentative d''accès cross-tenant: User ID " +
                                         std::to_string(voisin) + " (cabinet %'"),
            1);

  EXPECT_EQ(client->get("/essai/utilisateurs/999999").status, 404);
  EXPECT_EQ(count("security_events", "1 = 1"), 1);
  // A record of no practice is shared.
  EXPECT_EQ(client->get("/essai/specialites/1").status, 200);
}

TEST_F(PageGroupPattern, FormReRendersWithItsErrorsOrCommitsAndRedirects) {
  sign_in(admin);
  auto invalid = client->post("/essai/cabinet/nom", {{"nom", ""}});
  EXPECT_EQ(invalid.status, 200);
  EXPECT_NE(invalid.body.find("Le nom est obligatoire."), std::string::npos) << invalid.body;
  EXPECT_EQ(count("cabinets", "nom = 'Cabinet Principal'"), 1);

  auto saved = client->post("/essai/cabinet/nom", {{"nom", "Cabinet Renommé"}});
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(saved.location(), "/essai/prive");
  EXPECT_EQ(count("cabinets", "nom = 'Cabinet Renommé'"), 1);
  EXPECT_EQ(client->get("/essai/prive").body, "bonjour admin1 [Cabinet renommé.]");
}

TEST_F(PageGroupPattern, RouteTableRecordsItsCsrfExemptions) {
  EXPECT_TRUE(app->csrf->is_exempt("essai.rappel"));
  EXPECT_FALSE(app->csrf->is_exempt("essai.nom"));
  // The modules' own exemptions are recorded when create_app mounts them.
  EXPECT_TRUE(app->csrf->is_exempt("documents.onlyoffice_callback"));
  EXPECT_TRUE(app->csrf->is_exempt("public_booking.anything"));
}

}  // namespace
}  // namespace qn::modules
