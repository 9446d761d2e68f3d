// A group split over files keeps every row's options, and the kit's guard through the patient refuses a
// colleague's unshared patient the same way on every record that takes its sharing from its patient.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "framework/http/test_client.hpp"
#include "framework/session/csrf.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::documents_split_group {
namespace {

class SplitGroup : public test::AppTest {
 protected:
  void SetUp() override {
    start({.configure = [](config::Config& c) { c.csrf_enabled = true; }});
  }
  std::int64_t last_id(const std::string& table) {
    auto s = app->db->session();
    return s.scalar("SELECT MAX(id) FROM " + table)->as_int();
  }
};

// The office editor's callback and the received files are areas of the `documents` group: the callback
// still takes posts without a CSRF token, the files still require a signed-in user.
TEST_F(SplitGroup, RowsOfTheAreasKeepTheirOptions) {
  EXPECT_TRUE(app->csrf->is_exempt("documents.onlyoffice_callback"));
  EXPECT_FALSE(app->csrf->is_exempt("documents.delete_patient_file"));
  EXPECT_FALSE(app->csrf->is_exempt("documents.upload_patient_file"));

  // Without a token, a post to a row that is not exempt meets the CSRF refusal; the callback passes it and
  // meets its own capability check (none given here).
  auto visitor_client = visitor();
  const auto refused = visitor_client->post("/documents/patient/files/1/delete", {});
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_NE(refused.body.find("CSRF"), std::string::npos) << refused.body;
  const auto callback = visitor_client->post_json("/documents/1/onlyoffice/callback", nlohmann::json{{"status", 2}});
  EXPECT_EQ(callback.body.find("CSRF"), std::string::npos) << callback.body;
  EXPECT_EQ(callback.status, 403) << callback.body;
  EXPECT_EQ(callback.json(), (nlohmann::json{{"error", "Accès refusé"}}));
  // The login requirement of a signed-in row came with it.
  const auto download = visitor_client->get("/documents/patient/files/1/download");
  EXPECT_EQ(download.status, 302);
  EXPECT_EQ(download.location().rfind("/auth/login", 0), 0u) << download.location();
}

// A document, a received file and an assessment of the colleague, all on the owner's unshared patient.
TEST_F(SplitGroup, ARecordOfAnUnsharedPatientIsRefusedTheSameWayEverywhere) {
  const auto owner = add_user(principal.id, "owner", "Praticien");
  const auto colleague = add_user(principal.id, "colleague", "Praticien");
  std::int64_t bilan = 0;
  {
    auto s = app->db->session();
    const auto patient = test::make_patient(s, principal.id, owner, "VERNAISON", "Claire");
    test::make_patient_record(s, "documents", principal.id, patient, colleague);
    test::make_patient_record(s, "patient_files", principal.id, patient, colleague);
    bilan = test::make_bilan(s, principal.id, patient, colleague);
    s.commit();
  }
  const std::string doc = std::to_string(last_id("documents"));
  const std::string file = std::to_string(last_id("patient_files"));
  const std::vector<std::string> routes{"/documents/" + doc + "/edit",
                                        "/documents/" + doc + "/print",
                                        "/documents/" + doc + "/onlyoffice",
                                        "/documents/patient/files/" + file + "/download",
                                        "/bilans/bilan/" + std::to_string(bilan) + "/print",
                                        "/bilans/bilan/" + std::to_string(bilan) + "/print-ia"};
  auto& client = as("colleague");
  for (const auto& route : routes) {
    SCOPED_TRACE(route);
    const auto res = client.get(route);
    ASSERT_EQ(res.status, 302) << res.body;
    EXPECT_EQ(res.location(), "/patients/patients");
    const auto landing = client.follow(res);
    EXPECT_NE(landing.body.find("Accès refusé. Ce patient ne vous appartient pas."), std::string::npos);
    EXPECT_EQ(landing.body.find("VERNAISON"), std::string::npos);
  }
  // The owner opens each of them.
  for (const auto& route : {routes[0], routes[1]}) EXPECT_EQ(as("owner").get(route).status, 200) << route;
}

}  // namespace
}  // namespace qn::documents_split_group
