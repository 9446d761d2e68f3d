/*
 * Builds the application in its testing configuration, with sessions in memory, and looks at it
 * from outside. One test compares the mounted page groups with a fixed list, order included; the
 * other sends requests for an unknown address and checks status, page text, headers and the
 * address made for a static file. Each test makes an application of its own.
 */
#include <gtest/gtest.h>

#include "app/factory.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "tests/support/test_env.hpp"

namespace {

using namespace qn;

std::shared_ptr<App> http_testing_app() {
  auto e = test::base_env();
  e["DATABASE_URL"] = test::test_database_url();
  e["SESSION_TYPE"] = "memory";
  return create_app_from(config::mode_config("testing", e));
}

TEST(HttpApp, MountsThePageGroupsInTheirOrder) {
  auto app = http_testing_app();
  const std::vector<std::string> expected{
      "auth", "patients", "comptabilite", "bilans", "dem_test", "ai", "superadmin", "reeducation",
      "orthoptie", "taches", "planning", "portail_patient", "statistiques", "abonnement", "parametres",
      "documents", "session_types", "redis_api", "notifications", "sync_api", "support_files", "support",
      "main", "public_booking"};
  EXPECT_EQ(app->web->group_names(), expected);
}

TEST(HttpApp, UnknownAddressAnswersTheNotFoundPageWithTheApplicationHeaders) {
  auto app = http_testing_app();
  http::TestClient client(*app->web);
  auto res = client.get("/adresse-inconnue");
  EXPECT_EQ(res.status, 404);
  EXPECT_NE(res.body.find("Page introuvable"), std::string::npos);
  EXPECT_EQ(res.header("Cache-Control"), "no-cache, no-store, must-revalidate");
  EXPECT_EQ(res.header("Content-Security-Policy"), "frame-ancestors 'self'");
  EXPECT_FALSE(res.has_header("Strict-Transport-Security"));
  // The transport header depends on the request: absent above, where nothing speaks of https, and
  // present once X-Forwarded-Proto says https.
  auto proxied = client.get("/adresse-inconnue", {{"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(proxied.header("Strict-Transport-Security"), "max-age=31536000");
  EXPECT_EQ(app->web->url_for("static", {{"filename", "css/app.css"}}), "/static/css/app.css?v=5");
}

}  // namespace
