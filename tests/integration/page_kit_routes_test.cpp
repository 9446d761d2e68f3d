// What the page kit adds for the API and back-office groups: one route answering two methods with a
// handler and texts each, the exact-role guard with its audit row, the policy that answers the
// framework's error page, and the two guards modules word themselves (a right with the module's flash,
// text and destination; a practitioner's own record).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/web/page.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/pool_errors.hpp"
#include "framework/template/environment.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::kit_routes {
namespace {

using http::Response;

struct Deps {};
using KitPage = web::Page<Deps>;

// Fails as the query string says: `refused` (a service's refusal) or `broken` (an unexpected failure).
void fail_as_asked(KitPage& page) {
  const std::string how = page.req.args().get("how");
  if (how == "refused") throw http::UserError("Déjà pris.", 409);
  if (how == "broken") throw std::runtime_error("connexion perdue (detail interne)");
}

Response read_config(KitPage& page) {
  fail_as_asked(page);
  return Response::text("lu");
}

Response write_config(KitPage& page) {
  fail_as_asked(page);
  return Response::text("écrit");
}

Response back_office(KitPage& page) {
  fail_as_asked(page);
  return Response::text("bureau");
}

// A page whose template calls a function that finds no free connection in the pool, as the page shell's
// globals may: the refusal reaches the kit through the template engine.
Response busy_page(KitPage&) {
  tmpl::Environment pages([](const std::string&) -> std::optional<std::string> { return "<nav>{{ menu() }}</nav>"; });
  pages.register_function("menu", [](const tmpl::CallArgs&) -> tmpl::Value {
    throw sql::PoolExhausted("no connection within 1 s");
  });
  return Response::html(pages.render("page.html", nlohmann::ordered_json::object()));
}

// Runs of the retried handler: the first meets a deadlock after its write, the next ones commit.
int retried_runs = 0;

Response retried_write(KitPage& page) {
  ++retried_runs;
  page.db().execute("INSERT INTO audit_logs (action, \"timestamp\") VALUES ('kit_retry', :t)", {{"t", sql::utc_now()}});
  if (page.req.args().get("how") == "broken") throw std::runtime_error("contrainte violée");
  if (retried_runs == 1) throw std::runtime_error("deadlock detected");
  page.db().commit();
  return Response::text("réécrit");
}
Response passed(KitPage&) { return Response::text("passe"); }

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis) {
  const web::Guard guard(db, redis);
  web::Group<Deps> group("kit", db, pages, Deps{}, web::Policy::json());
  group.routes({
      {"/config", "config", http::GET, read_config, {}, {.failure = "Lecture impossible."}},
      {"/config", "config", http::POST, write_config, {}, {.failure = "Écriture impossible."}},
      {"/bureau", "bureau", http::GET, back_office, guard.role(models::roles::kSuperAdmin),
       {.failure = "Bureau indisponible."}, web::Policy::page()},
      {"/occupe/json", "busy_json", http::GET, busy_page, {}, {.failure = "Lecture impossible."}},
      {"/occupe/page", "busy_redirect", http::GET, busy_page, {}, {.failure = "Lecture impossible."},
       web::Policy::redirect("main.index")},
      {.rule = "/retry", .function = "retry", .methods = http::POST, .handler = retried_write,
       .texts = {.failure = "Écriture impossible."}, .retry = web::retried("kit_retry")},
      {"/droit/script", "droit_script", http::GET, passed,
       guard.permission("kit", "lire", web::PermissionRefusal{.text = "Refus pour le script", .flash = "Message du module pour la page"})},
      {"/droit/page", "droit_page", http::GET, passed,
       guard.permission("kit", "lire", web::PermissionRefusal{.text = "Refus de la page", .flash = {}, .to = web::land_on("kit.config")}),
       {}, web::Policy::page()},
      {"/seance/<int:seance_id>", "seance", http::GET, passed,
       guard.record<models::Seance>("seance_id", {}) +
           guard.own(&models::Seance::orthoptiste_id, {"Seance d'un autre praticien", "/kit/config"}),
       {}, web::Policy::page()},
      {"/seance/<int:seance_id>/script", "seance_script", http::GET, passed,
       guard.record<models::Seance>("seance_id", {}) +
           guard.own(&models::Seance::orthoptiste_id, {"Seance d'un autre praticien"})},
  });
  return group.build();
}

}  // namespace
}  // namespace qn::kit_routes

namespace qn {
namespace {

class KitRoutes : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    mount_page_group(*app, {.name = "kit", .group = page_group<&kit_routes::make_group>(), .prefix = "/kit"});
  }
};

struct MethodCase {
  std::string name;
  std::string method;
  std::string how;
  int status;
  std::string body;  // the text answered, or the JSON error
};

class KitRoutesByMethod : public KitRoutes, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(KitRoutesByMethod, EachMethodRunsItsOwnHandlerWithItsOwnTexts) {
  const auto& c = GetParam();
  auto res = as(test::login::praticien).send_json(c.method, "/kit/config?how=" + c.how, nlohmann::json::object());
  EXPECT_EQ(res.status, c.status);
  if (c.status == 200) EXPECT_EQ(res.body, c.body);
  else EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"error", c.body}}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KitRoutesByMethod,
    ::testing::Values(MethodCase{"get", "GET", "", 200, "lu"}, MethodCase{"post", "POST", "", 200, "écrit"},
                      MethodCase{"get_broken", "GET", "broken", 500, "Lecture impossible."},
                      MethodCase{"post_broken", "POST", "broken", 500, "Écriture impossible."},
                      MethodCase{"post_refused", "POST", "refused", 409, "Déjà pris."}),
    [](const auto& info) { return info.param.name; });

// A row marked for retry runs again from a rolled-back session after a deadlock, so its write lands once;
// another failure is not retried.
TEST_F(KitRoutes, RetriedRowRunsAgainAfterADeadlockOnly) {
  kit_routes::retried_runs = 0;
  auto res = as(test::login::praticien).post("/kit/retry", {});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "réécrit");
  EXPECT_EQ(kit_routes::retried_runs, 2);
  EXPECT_EQ(count("audit_logs", "action = 'kit_retry'"), 1);

  kit_routes::retried_runs = 5;
  auto broken = as(test::login::praticien).post("/kit/retry?how=broken", {});
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(nlohmann::json::parse(broken.body), (nlohmann::json{{"error", "Écriture impossible."}}));
  EXPECT_EQ(kit_routes::retried_runs, 6);
  EXPECT_EQ(count("audit_logs", "action = 'kit_retry'"), 1);
}

TEST_F(KitRoutes, TwoRowsOfOneRouteAreOneEndpointAllowingBothMethods) {
  EXPECT_EQ(app->web->url_for("kit.config"), "/kit/config");
  auto head = as(test::login::praticien).send_json("HEAD", "/kit/config", nlohmann::json::object());
  EXPECT_EQ(head.status, 200);
  auto put = as(test::login::praticien).send_json("PUT", "/kit/config", nlohmann::json::object());
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.header("Allow"), "GET, POST, HEAD, OPTIONS");
}

TEST_F(KitRoutes, AnotherRoleGetsTheForbiddenPageAndLeavesAnAuditRow) {
  auto res = as(test::login::praticien).get("/kit/bureau");
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(count("audit_logs", "action = 'unauthorized_role_access' AND user_id = :u AND details = :d",
                             {{"u", principal.praticien}, {"d", "Tentative d'accès avec rôle Praticien requis: SuperAdmin pour kit.bureau"}}),
            1);
  EXPECT_EQ(as(test::login::superadmin).get("/kit/bureau").body, "bureau");
}

TEST_F(KitRoutes, ThePagePolicyAnswersTheErrorPageWithTheText) {
  auto& client = as(test::login::superadmin);
  auto refused = client.get("/kit/bureau?how=refused");
  EXPECT_EQ(refused.status, 409);
  EXPECT_NE(refused.body.find("Déjà pris."), std::string::npos) << refused.body;
  auto broken = client.get("/kit/bureau?how=broken");
  EXPECT_EQ(broken.status, 500);
  EXPECT_NE(broken.body.find("Bureau indisponible."), std::string::npos) << broken.body;
  EXPECT_EQ(broken.body.find("detail"), std::string::npos);
}

// Whatever the route's policy (JSON, or a flash and a redirect), a pool refusal met while its template
// renders answers the 503 with Retry-After, never the route's failure.
TEST_F(KitRoutes, APoolRefusalInsideTheTemplateAnswersServiceUnavailable) {
  for (const char* url : {"/kit/occupe/json", "/kit/occupe/page"}) {
    auto res = as(test::login::praticien).get(url);
    EXPECT_EQ(res.status, 503) << url << " " << res.header("Location");
    EXPECT_TRUE(res.has_header("Retry-After")) << url;
    EXPECT_NE(res.body.find("momentanément occupée"), std::string::npos) << url << " " << res.body;
    EXPECT_EQ(res.body.find("Lecture impossible."), std::string::npos) << url;
  }
}

// The right a module words itself binds every role, the administrator included: the script's route
// answers the text with 403 and leaves the module's message for the next page; the page is sent where
// the module says with its text. The row granted, both pass.
TEST_F(KitRoutes, AModulesRightRefusesEveryRoleWithoutTheRowInTheModulesWords) {
  for (const char* login : {test::login::admin, test::login::praticien}) {
    auto script = as(login).get("/kit/droit/script");
    EXPECT_EQ(script.status, 403) << login;
    EXPECT_EQ(script.json(), (nlohmann::json{{"error", "Refus pour le script"}})) << login;
    EXPECT_NE(as(login).get("/patients/patients?status=zzz").body.find("Message du module pour la page"),
              std::string::npos)
        << login;
    auto page = as(login).get("/kit/droit/page");
    EXPECT_EQ(page.status, 302) << login;
    EXPECT_EQ(page.location(), "/kit/config") << login;
    EXPECT_NE(as(login).get("/patients/patients?status=zzz").body.find("Refus de la page"), std::string::npos) << login;
  }
  {
    auto s = app->db->session();
    const auto role = s.query_one("SELECT role_id FROM users WHERE id = :id", {{"id", principal.praticien}});
    s.execute("INSERT INTO permissions (role_id, resource, action) VALUES (:r, 'kit', 'lire')",
              {{"r", role->get<std::int64_t>("role_id")}});
    s.commit();
  }
  EXPECT_EQ(as(test::login::praticien).get("/kit/droit/script").body, "passe");
  EXPECT_EQ(as(test::login::praticien).get("/kit/droit/page").body, "passe");
  EXPECT_EQ(as(test::login::admin).get("/kit/droit/script").status, 403);
}

// A practitioner opens only the records credited to them; the administrator and the secretary pass.
TEST_F(KitRoutes, APractitionerReachesOnlyTheirOwnRecordOthersPass) {
  std::int64_t theirs = 0, colleagues = 0;
  {
    auto s = app->db->session();
    const auto patient = test::make_patient(s, principal.id, principal.admin, "MARTIN");
    theirs = test::make_billing_session(s, principal.id, patient, principal.praticien);
    colleagues = test::make_billing_session(s, principal.id, patient, principal.admin);
    s.commit();
  }
  struct Case {
    const char* login;
    std::int64_t seance;
    bool passes;
  };
  const Case cases[] = {{test::login::praticien, theirs, true},   {test::login::praticien, colleagues, false},
                        {test::login::admin, theirs, true},       {test::login::admin, colleagues, true},
                        {test::login::secretaire, theirs, true}};
  for (const auto& c : cases) {
    const std::string at = "/kit/seance/" + std::to_string(c.seance);
    auto page = as(c.login).get(at);
    auto script = as(c.login).get(at + "/script");
    if (c.passes) {
      EXPECT_EQ(page.body, "passe") << c.login << " " << at;
      EXPECT_EQ(script.body, "passe") << c.login << " " << at;
      continue;
    }
    EXPECT_EQ(page.status, 302) << c.login << " " << at;
    EXPECT_EQ(page.location(), "/kit/config");
    EXPECT_NE(as(c.login).get("/patients/patients?status=zzz").body.find("Seance d&#39;un autre praticien"),
              std::string::npos);
    EXPECT_EQ(script.status, 403);
    EXPECT_EQ(script.json(), (nlohmann::json{{"error", "Seance d'un autre praticien"}}));
  }
}

}  // namespace
}  // namespace qn
