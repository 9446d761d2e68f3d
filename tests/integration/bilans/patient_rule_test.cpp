// The assessment routes that reach a patient keep to the patients the sharing grants open to the user,
// as the patient pages do: the patient's owner and a granted colleague pass; an ungranted colleague and an
// administrator without a grant are refused, and no refusal shows the patient's name.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/sharing.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::bilans_patient_rule {
namespace {

using Json = nlohmann::json;

// The explicit lengths matter: built from a plain literal, the second string would stop at its
// first NUL and come out empty. The result is 24 bytes, 8 of PNG signature and 16 that begin like
// a header chunk, so the upload route has to accept it on its opening bytes, not as a complete
// picture.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string("\0\0\0\rIHDR-collage", 16);
// Searched for in response bodies as the sign that the patient was shown, so it must not occur in
// page text for any other reason.
constexpr const char* kName = "BERTHOLET";

// The declared type is image/png whatever the bytes are, which lets a test send content that
// contradicts its own declaration.
std::string png_address(const std::string& bytes) {
  return "data:image/png;base64," + crypto::base64_encode(crypto::Bytes(bytes.begin(), bytes.end()));
}

// The patient belongs to `owner`, who opened the patients to `granted` and to the practice's secretary.
class BilanPatientRule : public test::AppTest {
 protected:
  // The base SetUp runs first because the principal ids and the app used below come from it. The
  // patient is committed before the template service is called, and the second commit keeps what
  // that call wrote.
  void SetUp() override {
    AppTest::SetUp();
    cabinet = principal.id;
    owner = add_user(cabinet, "owner", "Praticien");
    granted = add_user(cabinet, "granted", "Praticien");
    colleague = add_user(cabinet, "colleague", "Praticien");
    auto s = app->db->session();
    // Only these two users receive a grant; the colleague and the administrator stay without one,
    // which is what their refusals rest on. The secretary's grant is the same as the granted
    // colleague's, yet the route cases expect her to be refused, so a grant alone does not open
    // these routes.
    for (auto grantee : {granted, principal.secretaire}) {
      models::PractitionerSharingGrant g;
      g.cabinet_id = cabinet;
      g.grantor_id = owner;
      g.grantee_id = grantee;
      g.can_access_patients = true;
      g.view_patients = true;
      s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    }
    patient = test::make_patient(s, cabinet, owner, kName, "Justine");
    s.commit();
    services::BilanTemplateService::get_or_create_default_template(s, owner, cabinet, "orthoptique");
    // A missing type makes value() throw, so the test fails here instead of posting drafts with
    // type 0.
    type = models::AssessmentType::get_by_technical_name(s, cabinet, "orthoptique").value().id;
    s.commit();
  }

  // An assessment of `author` on the patient: its own sharing rule lets its author in, so only the
  // patient's rule can refuse it.
  std::int64_t bilan_by(std::int64_t author) {
    // Committed before the id is returned, so that the request made with this id finds the row.
    auto s = app->db->session();
    const auto id = test::make_bilan(s, cabinet, patient, author);
    s.commit();
    return id;
  }

  // Any login not named here falls through to the secretary. A new login in the route cases needs
  // its own branch, or its print case would use an assessment written by the wrong user.
  std::int64_t user_of(const std::string& login) const {
    if (login == "owner") return owner;
    if (login == "granted") return granted;
    if (login == "colleague") return colleague;
    if (login == test::login::admin) return principal.admin;
    return principal.secretaire;
  }

  std::int64_t cabinet = 0, owner = 0, granted = 0, colleague = 0, patient = 0, type = 0;
};

enum class Route { patient_list, new_form, draft, print, clipboard };

// The name becomes the suffix of the generated test name, so it must be unique and hold only
// letters, digits and underscores.
struct RuleCase {
  const char* name;
  Route route;
  const char* login;
  int status;
};

class BilanPatientRoutes : public BilanPatientRule, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(BilanPatientRoutes, FollowThePatientRule) {
  const auto& c = GetParam();
  auto& client = as(c.login);
  const std::string p = std::to_string(patient);
  // Taken before the request, so the draft check measures what this request added and not what the
  // patient already had.
  const auto drafts_before = count("bilans", "patient_id = :p AND statut = 'brouillon'", {{"p", patient}});
  http::TestResponse res;
  switch (c.route) {
    case Route::patient_list: res = client.get("/bilans/patient/" + p + "/bilans"); break;
    case Route::new_form: res = client.get("/bilans/patient/" + p + "/nouveau"); break;
    case Route::draft:
      res = client.post_json("/bilans/api/bilan/create-draft", Json{{"patient_id", patient}, {"type_bilan", type}});
      break;
    case Route::print:
      // The assessment is written by the very user who asks for it. In print_colleague the
      // colleague is the author and still gets 302, which can then only come from the patient's
      // rule.
      res = client.get("/bilans/bilan/" + std::to_string(bilan_by(user_of(c.login))) + "/print");
      break;
    case Route::clipboard:
      res = client.post_json("/bilans/api/upload-clipboard-image",
                             Json{{"image", png_address(kPng)}, {"field_name", "resultat_pvse"}, {"patient_id", patient}});
      break;
  }
  EXPECT_EQ(res.status, c.status) << res.body;
  if (c.status != 200) {
    EXPECT_EQ(res.body.find(kName), std::string::npos) << res.body;
    // Nor the page the refusal lands on.
    if (res.status == 302) {
      EXPECT_EQ(client.follow(res).body.find(kName), std::string::npos);
    }
  } else if (c.route == Route::patient_list || c.route == Route::print) {
    // The counterpart of the refusal check: the name does appear on these two pages when access is
    // allowed, so its absence elsewhere means something.
    EXPECT_NE(res.body.find(kName), std::string::npos);
  }
  if (c.route == Route::draft) {
    // The status alone is not enough: a 403 that had still stored a draft would give a difference
    // of 1 and fail here.
    EXPECT_EQ(count("bilans", "patient_id = :p AND statut = 'brouillon'", {{"p", patient}}) - drafts_before,
              c.status == 200 ? 1 : 0);
  }
}

// A refused patient answers the patient list's redirect on pages and 403 on the scripts' JSON.
INSTANTIATE_TEST_SUITE_P(
    Routes, BilanPatientRoutes,
    ::testing::Values(
        RuleCase{"list_owner", Route::patient_list, "owner", 200},
        RuleCase{"list_granted", Route::patient_list, "granted", 200},
        RuleCase{"list_colleague", Route::patient_list, "colleague", 302},
        RuleCase{"list_admin", Route::patient_list, test::login::admin, 302},
        RuleCase{"list_secretary", Route::patient_list, test::login::secretaire, 403},
        RuleCase{"new_owner", Route::new_form, "owner", 200},
        RuleCase{"new_granted", Route::new_form, "granted", 200},
        RuleCase{"new_colleague", Route::new_form, "colleague", 302},
        RuleCase{"new_admin", Route::new_form, test::login::admin, 302},
        RuleCase{"new_secretary", Route::new_form, test::login::secretaire, 302},
        RuleCase{"draft_owner", Route::draft, "owner", 200},
        RuleCase{"draft_granted", Route::draft, "granted", 200},
        RuleCase{"draft_colleague", Route::draft, "colleague", 403},
        RuleCase{"draft_admin", Route::draft, test::login::admin, 403},
        RuleCase{"draft_secretary", Route::draft, test::login::secretaire, 403},
        RuleCase{"print_owner", Route::print, "owner", 200},
        RuleCase{"print_granted", Route::print, "granted", 200},
        RuleCase{"print_colleague", Route::print, "colleague", 302},
        RuleCase{"print_admin", Route::print, test::login::admin, 302},
        RuleCase{"print_secretary", Route::print, test::login::secretaire, 403},
        RuleCase{"clipboard_owner", Route::clipboard, "owner", 200},
        RuleCase{"clipboard_granted", Route::clipboard, "granted", 200},
        RuleCase{"clipboard_colleague", Route::clipboard, "colleague", 403},
        RuleCase{"clipboard_admin", Route::clipboard, test::login::admin, 403},
        RuleCase{"clipboard_secretary", Route::clipboard, test::login::secretaire, 403}),
    [](const ::testing::TestParamInfo<RuleCase>& info) { return std::string(info.param.name); });

// The pasted bytes must be the picture the address declares, and a patient's folder takes a bounded
// number of pastes.
TEST_F(BilanPatientRule, ClipboardTakesOnlyImagesAndABoundedNumber) {
  auto& client = as("owner");
  const auto paste = [&](const std::string& address) {
    return client.post_json("/bilans/api/upload-clipboard-image",
                            Json{{"image", address}, {"field_name", "resultat_pvse"}, {"patient_id", patient}});
  };
  // Markup, text that starts like a GIF, and a PNG signature cut after 4 of its 8 bytes, each
  // declared as image/png.
  for (const std::string& not_an_image : {std::string("<svg onload=alert(1)>"), std::string("GIF89a-but-png"),
                                          std::string("\x89PNG", 4)}) {
    const auto res = paste(png_address(not_an_image));
    EXPECT_EQ(res.status, 400) << not_an_image;
    EXPECT_EQ(res.json()["error"], "Le contenu n'est pas une image valide");
  }
  int accepted = 0;
  http::TestResponse last;
  // The bound ends the loop even if the route never refuses: accepted would reach 201 with a last
  // status of 200, and both checks below would fail. With the limit in place, 200 pastes pass and
  // the next one breaks out with 429. The three refused contents above must not have used up any
  // of the 200.
  while (accepted <= 200) {
    last = paste(png_address(kPng));
    if (last.status != 200) break;
    ++accepted;
  }
  EXPECT_EQ(accepted, 200);
  EXPECT_EQ(last.status, 429) << last.body;
}

// The e-mail log lists the rows of the patients the user may open, and those without patient.
TEST_F(BilanPatientRule, EmailLogShowsOnlyRowsOfVisiblePatients) {
  {
    auto s = app->db->session();
    const auto row = test::make_email_log(s, cabinet, patient, owner);
    // The subject carries the name, so finding it in the page tells that this row was listed.
    s.update("email_logs", row, {{"sujet", sql::Value(std::string("Bilan de Justine ") + kName)}});
    const auto free_row = test::make_email_log(s, cabinet, std::nullopt, owner);
    s.update("email_logs", free_row, {{"sujet", sql::Value(std::string("Lettre sans patient"))}});
    s.commit();
  }
  for (const auto& [login, sees] : std::vector<std::pair<std::string, bool>>{
           {"owner", true}, {"granted", true}, {"colleague", false}, {test::login::admin, false}}) {
    const auto res = as(login).get("/parametres/email/logs");
    // An assertion that stops the test, since an error page would also lack the name and let the
    // users who must not see it pass.
    ASSERT_EQ(res.status, 200) << login;
    EXPECT_EQ(res.body.find(kName) != std::string::npos, sees) << login;
    // This row must reach all four users, which shows that the log was really rendered for those
    // who do not see the patient's row.
    EXPECT_NE(res.body.find("Lettre sans patient"), std::string::npos) << login;
  }
}

}  // namespace
}  // namespace qn::bilans_patient_rule
