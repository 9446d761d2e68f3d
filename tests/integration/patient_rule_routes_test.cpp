// The patient rule on every route that names a patient: the routes are read from the application's own
// route tables, every one taking a patient in its path is opened, and every one that reads a body is sent
// the patient in a JSON body, by a practitioner of the same practice whom the patient's practitioner never
// granted anything. Each that names him in its address is refused; none writes anything about him, and his
// name appears in no answer (nor on the page a redirection lands on).
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "framework/http/routing.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using Route = http::Router::Route;

// Routes the walk leaves out, each with its reason.
const std::set<std::string, std::less<>> kNotWalked = {
    "static",                  // files of the site, no patient
    "auth.logout",             // would end the walk's own sign-in
};
// Page groups whose visitors are not staff: the booking site ties a patient to this browser's own
// identification, the portal to the patient's own sign-in; both have their own tests.
const std::vector<std::string> kOtherVisitors = {"public_booking.", "portail_patient."};

bool names_patient(const Route& r, std::size_t i) {
  const auto& seg = r.segments[i];
  if (!seg.is_param) return false;
  if (seg.text == "patient_id") return true;
  // "/patient/<int:id>/...", "/patients/<int:id>"
  return seg.text == "id" && i > 0 && !r.segments[i - 1].is_param &&
         r.segments[i - 1].text.find("patient") != std::string::npos;
}

// The address of the route with the patient in place of its patient parameter and ids that name nothing
// elsewhere; whether it named the patient.
std::pair<std::string, bool> address_of(const Route& r, std::int64_t patient) {
  std::string url;
  bool named = false;
  for (std::size_t i = 0; i < r.segments.size(); ++i) {
    const auto& seg = r.segments[i];
    url += "/";
    if (!seg.is_param) {
      url += seg.text;
    } else if (names_patient(r, i)) {
      url += std::to_string(patient);
      named = true;
    } else {
      url += seg.kind == Route::Kind::integer ? "999999" : "inconnu";
    }
  }
  return {url, named};
}

bool refused(const http::TestResponse& res) {
  if (res.status >= 300) return true;
  // A JSON API that answers its refusals with 200 and an envelope.
  const auto body = nlohmann::json::parse(res.body, nullptr, false);
  return body.is_object() && (body.value("success", true) == false || body.contains("error"));
}

class PatientRuleOnEveryRoute : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    owner = add_user(principal.id, "owner", "Praticien");
    add_user(principal.id, "colleague", "Praticien");
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, owner, "ZYGOMAR", "Ondine");
    s.commit();
  }
  std::int64_t owner = 0, patient = 0;
};

TEST_F(PatientRuleOnEveryRoute, AnUngrantedColleagueIsRefusedWithoutThePatientsName) {
  auto& colleague = as("colleague");
  const nlohmann::json body{{"patient_id", patient}};
  int walked = 0;
  for (const auto& route : app->web->router().routes()) {
    if (kNotWalked.contains(route->endpoint)) continue;
    bool other_visitors = false;
    for (const auto& prefix : kOtherVisitors) other_visitors = other_visitors || route->endpoint.starts_with(prefix);
    if (other_visitors) continue;
    const auto [url, in_path] = address_of(*route, patient);
    for (const auto& method : route->methods) {
      const bool reads_body = method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
      if (method == "HEAD" || method == "OPTIONS" || (!in_path && !reads_body)) continue;
      SCOPED_TRACE(method + " " + url + " (" + route->endpoint + ")");
      ++walked;
      auto res = reads_body ? colleague.send_json(method, url, body) : colleague.get(url);
      EXPECT_LT(res.status, 500) << res.body.substr(0, 300);
      EXPECT_NE(res.status, 429) << "the walk ran into a request limit";
      // A route that names the patient in its address refuses; one that only reads a body may answer
      // for its own purpose, as long as it writes nothing about the patient and never names him.
      if (in_path) {
        EXPECT_TRUE(refused(res)) << res.status << " " << res.body.substr(0, 300);
      }
      std::string seen = res.body + res.header("Location");
      if (res.status >= 300 && res.status < 400 && !res.header("Location").empty()) seen += colleague.follow(res).body;
      for (const char* name : {"ZYGOMAR", "Zygomar", "Ondine"})
        EXPECT_EQ(seen.find(name), std::string::npos) << name << " shown";
    }
  }
  EXPECT_GT(walked, 50) << "the route tables were not walked";
  // Nothing was written about the patient, and his record is whole.
  for (const char* table : {"seances", "rendezvous", "bilans", "documents", "seances_reeducation", "taches"})
    EXPECT_EQ(count(table, "patient_id = :p", {{"p", patient}}), 0) << table;
  EXPECT_EQ(count("patients", "id = :p AND nom = 'ZYGOMAR' AND is_active = :yes", {{"p", patient}, {"yes", true}}), 1);
}

}  // namespace
}  // namespace qn
