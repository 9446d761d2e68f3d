// The page kit every module is written on: a refusal of a service becoming the group's answer (flash and
// redirect, or the JSON envelope), an unexpected failure becoming the route's text after a rollback, and
// the guards of the real patients module refusing a stranger's patient on every route that fetches it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/module.hpp"
#include "app/web/page.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/session/csrf.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::essai {
namespace {

using http::Response;

struct Deps {
  std::string label;
};
using EssaiPage = web::Page<Deps>;

// Writes a row, then fails as the case says: the row must not survive a failure.
Response write_then_fail(EssaiPage& page) {
  page.db().execute("UPDATE cabinets SET nom = :nom WHERE id = :id", {{"nom", "Écrit"}, {"id", page.cabinet_id()}});
  const std::string how = page.req.args().get("how");
  if (how == "refused") throw http::UserError("Refusé par le service.", 409);
  if (how == "linked")
    throw sql::DatabaseError(sql::ErrorKind::foreign_key_violation, "FOREIGN KEY constraint failed (detail)");
  if (how == "broken") throw std::runtime_error("connexion perdue (detail interne)");
  page.db().commit();
  return page.back("Enregistré.", "success", "essai.landing");
}

Response landing(EssaiPage& page) { return Response::text(page.deps.label); }

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages) {
  web::Group<Deps> group("essai", db, pages, Deps{"accueil"}, web::Policy::redirect("essai.landing"));
  const web::Texts texts{.failure = "Échec de l'essai.", .linked = "Des fiches liées existent.", .prefix = "Erreur: "};
  group.routes({
      {"/", "landing", http::GET, landing},
      {"/page", "page", http::POST, write_then_fail, {}, texts},
      {"/json", "json", http::POST, write_then_fail, {}, texts, web::Policy::json(web::success_error_envelope)},
  });
  return group.build();
}

}  // namespace
}  // namespace qn::essai

namespace qn {
namespace {

Module essai_module() { return {.name = "essai", .group = page_group<&essai::make_group>(), .prefix = "/essai"}; }

class PageKit : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    mount_page_group(*app, essai_module());
  }

  std::string practice_name() {
    auto s = app->db->session();
    return s.scalar("SELECT nom FROM cabinets WHERE id = :id", {{"id", principal.id}})->as_string();
  }
};

struct PolicyCase {
  std::string name;
  std::string route;  // page or json
  std::string how;    // refused, linked, broken, or ok
  int status;
  std::string shown;  // the flashed message, or the JSON error
};

class PageKitPolicy : public PageKit, public ::testing::WithParamInterface<PolicyCase> {};

TEST_P(PageKitPolicy, ErrorsBecomeTheGroupsAnswerAndNothingIsKept) {
  const auto& c = GetParam();
  auto& client = as(test::login::praticien);
  auto res = client.post("/essai/" + c.route + "?how=" + c.how, {});
  EXPECT_EQ(res.status, c.status);
  if (c.route == "page") {
    EXPECT_EQ(res.location(), "/essai/");
    // The next page shows the flashed message.
    std::string flashed = client.get("/patients/patients?status=none").body;
    for (auto pos = flashed.find("&#39;"); pos != std::string::npos; pos = flashed.find("&#39;"))
      flashed.replace(pos, 5, "'");
    EXPECT_NE(flashed.find(c.shown), std::string::npos) << flashed;
  } else {
    EXPECT_EQ(nlohmann::json::parse(res.body), (nlohmann::json{{"success", false}, {"error", c.shown}}));
  }
  EXPECT_EQ(res.body.find("detail"), std::string::npos);
  EXPECT_EQ(practice_name(), c.how == "ok" ? "Écrit" : "Cabinet Principal");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageKitPolicy,
    ::testing::Values(PolicyCase{"page_refused", "page", "refused", 302, "Erreur: Refusé par le service."},
                      PolicyCase{"page_linked", "page", "linked", 302, "Des fiches liées existent."},
                      PolicyCase{"page_broken", "page", "broken", 302, "Échec de l'essai."},
                      PolicyCase{"page_ok", "page", "ok", 302, "Enregistré."},
                      PolicyCase{"json_refused", "json", "refused", 409, "Erreur: Refusé par le service."},
                      PolicyCase{"json_linked", "json", "linked", 409, "Des fiches liées existent."},
                      PolicyCase{"json_broken", "json", "broken", 500, "Échec de l'essai."}),
    [](const auto& info) { return info.param.name; });

TEST_F(PageKit, AVisitorIsSentToTheLoginPage) {
  auto res = visitor()->post("/essai/page?how=ok", {});
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location().rfind("/auth/login", 0), 0u) << res.location();
  EXPECT_EQ(practice_name(), "Cabinet Principal");
}

// Every route of the patients module that fetches a patient refuses another practice's: nothing of the
// patient is shown, nothing changes, and each attempt leaves one security event.
TEST_F(PageKit, AStrangersPatientIsRefusedOnEveryRouteThatFetchesIt) {
  std::int64_t id = 0;
  {
    auto s = app->db->session();
    id = test::make_patient(s, principal.id, principal.praticien, "SECRET", "Paul", std::nullopt, false);
    s.commit();
  }
  const std::string base = "/patients/patient/" + std::to_string(id);
  const std::pair<const char*, const char*> routes[] = {{"GET", ""},         {"GET", "/edit"},   {"POST", "/edit"},
                                                        {"POST", "/archive"}, {"POST", "/restore"}, {"POST", "/delete"},
                                                        {"POST", "/delete-data"}};
  auto& client = as(test::login::voisin);
  std::int64_t events = count("security_events", "1 = 1");
  for (const auto& [method, action] : routes) {
    SCOPED_TRACE(std::string(method) + " " + action);
    auto res = std::string(method) == "GET" ? client.get(base + action) : client.post(base + action, {{"nom", "X"}});
    EXPECT_NE(res.status, 200);
    EXPECT_EQ(res.body.find("SECRET"), std::string::npos);
    EXPECT_EQ(count("security_events", "1 = 1"), ++events);
  }
  EXPECT_EQ(count("patients", "id = :id AND nom = 'SECRET' AND is_active = :no", {{"id", id}, {"no", false}}), 1);
}

TEST_F(PageKit, ModuleRouteTablesRecordTheirCsrfExemptions) {
  EXPECT_FALSE(app->csrf->is_exempt("essai.page"));
  EXPECT_FALSE(app->csrf->is_exempt("patients.delete_patient"));
  EXPECT_TRUE(app->csrf->is_exempt("documents.onlyoffice_callback"));
  EXPECT_TRUE(app->csrf->is_exempt("public_booking.anything"));
}

}  // namespace
}  // namespace qn
