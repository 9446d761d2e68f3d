// The practice report template's routes through the application: who may call them, init (twice),
// reset with its backup, and the audit rows and settings they leave.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/factory.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/report_template_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/office_pdf.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
namespace tpl = services::report_template;
using nlohmann::json;

// Calls the three template routes over HTTP under different logins, then looks behind the replies
// at the file on disk, the practice's settings row and the audit log. SetUp points the upload
// folder at a scratch directory, so the tests can find, edit and date the template themselves.
// Each test starts without one: init creates it and refuses a second time, while reset replaces
// it, first setting aside a copy if a file is there.
constexpr const char* kInit = "/parametres/orthoptiste/template/init";
constexpr const char* kConfig = "/parametres/orthoptiste/template/config";
constexpr const char* kReset = "/parametres/orthoptiste/template/reset";

// A missing file reads as an empty string, so a "PK" check on it fails as an ordinary mismatch
// instead of throwing.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class ReportTemplatePages : public test::AppTest {
 protected:
  void SetUp() override {
    // The upload folder must be set while the application is being configured, before any route
    // resolves a path. dir is a member, so it already exists here.
    start({.configure = [this](config::Config& c) { c.upload_folder = dir.path() / "uploads"; }});
  }
  fs::path local_template(std::int64_t cabinet) const {
    // Spelled out by hand instead of asking the template service, so a change of layout there
    // shows up as a failure here.
    return dir.path() / "uploads" / std::to_string(cabinet) / "cabinet/templates/rapport.docx";
  }
  models::ParametresOrthoptiste settings(std::int64_t cabinet) {
    // A new session per call, so the row is read from the database as the request left it. value()
    // throws if the practice has no settings.
    auto s = app->db->session();
    return models::ParametresOrthoptiste::get_parametres(s, cabinet).value();
  }
  std::int64_t audit_rows(const std::string& action) {
    // Counts rows of the principal practice only; what the neighbouring practice does leaves the
    // number unchanged.
    return count("audit_logs", "action = :a AND cabinet_id = :c", {{"a", action}, {"c", principal.id}});
  }

  test::ScratchDir dir{"qn-template-pages"};
};

TEST_F(ReportTemplatePages, OnlyThePracticesPractitionersReachTheSignedInRoutes) {
  struct Case {
    const char* who;
    int status;
    const char* error;
  };
  for (const char* url : {kInit, kConfig, kReset}) {
    // Compares the text, not the pointers. Only the config route is read with GET; init and reset
    // are posted.
    const bool post = std::string(url) != kConfig;
    for (const auto& c : {Case{test::login::superadmin, 403, "Accès refusé pour les SuperAdmin"},
                          Case{test::login::secretaire, 403, "Permissions insuffisantes"}}) {
      SCOPED_TRACE(std::string(url) + " as " + c.who);
      auto& client = as(c.who);
      const auto res = post ? client.post_json(url, json::object()) : client.get(url);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.json(), json({{"error", c.error}}));
    }
    // Without sign-in: a JSON post is answered 401, a page request sent to the login page.
    const auto anonymous = post ? visitor()->post_json(url, json::object()) : visitor()->get(url);
    EXPECT_EQ(anonymous.status, post ? 401 : 302) << url;
    if (!post) EXPECT_NE(anonymous.location().find("/auth/login"), std::string::npos) << url;
  }
  // Nine refused calls, three per route, must leave nothing behind: no template file for either
  // practice and no audit row for init or reset.
  EXPECT_FALSE(fs::exists(local_template(principal.id)));
  EXPECT_FALSE(fs::exists(local_template(systeme)));
  EXPECT_EQ(count("audit_logs", "action IN ('init_template_rapport', 'reset_template_rapport')"), 0);
}

TEST_F(ReportTemplatePages, InitWritesTheDefaultTemplateOnceAndRecordsIt) {
  // Taken ahead of the request, so an updated_at written by it cannot be earlier.
  const auto before = sql::utc_now();
  const auto first = as(test::login::praticien).post_json(kInit, json::object());
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string rel = std::to_string(principal.id) + "/cabinet/templates/rapport.docx";
  // The whole object is compared, so an extra or missing field fails; nlohmann::json sorts its
  // keys, which makes their order irrelevant.
  EXPECT_EQ(first.json(), json({{"success", true}, {"message", "Template initialisé avec succès"}, {"template_path", rel}}));
  // A .docx is a ZIP archive, and those begin with the letters PK.
  EXPECT_EQ(read_file(local_template(principal.id)).substr(0, 2), "PK");
  const auto row = settings(principal.id);
  EXPECT_EQ(row.template_docx_path, rel);
  EXPECT_EQ(row.updated_by_id, principal.praticien);
  ASSERT_TRUE(row.updated_at);
  EXPECT_GE(*row.updated_at, before);
  // Matching on user and details as well as the action proves who is recorded, not merely that
  // some row was written.
  EXPECT_EQ(count("audit_logs", "action = 'init_template_rapport' AND user_id = :u AND details = :d",
                  {{"u", principal.praticien}, {"d", "Initialisation template rapport pour cabinet " +
                                                         std::to_string(principal.id)}}),
            1);

  // The admin of the same practice finds it there; the neighbouring practice has none yet.
  const auto again = as(test::login::admin).post_json(kInit, json::object());
  // The refusal depends on the practice's file, not on who created it: the practitioner's template
  // blocks the admin. The audit count staying at 1 shows that a refused init is not recorded.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json(), json({{"error", "Un template existe déjà pour ce cabinet"}}));
  EXPECT_EQ(audit_rows("init_template_rapport"), 1);
  EXPECT_EQ(as(test::login::voisin).post_json(kInit, json::object()).status, 200);
  EXPECT_TRUE(fs::exists(local_template(voisin.id)));
}

TEST_F(ReportTemplatePages, ResetKeepsTheEditedFileAsATimeStampedBackup) {
  // Init runs as the admin and the reset as the practitioner, so the updated_by_id check near the
  // end can tell the two apart.
  ASSERT_EQ(as(test::login::admin).post_json(kInit, json::object()).status, 200);
  const fs::path local = local_template(principal.id);
  // The temporary stream closes at the end of this statement. The date is set afterwards, since a
  // later flush would overwrite it.
  std::ofstream(local, std::ios::binary | std::ios::trunc) << "PK version modifiée";
  // Thirty hours back is far from the time of the reset, so the equality check on the backup can
  // hold only if the edited file's own date was kept.
  const auto edited_time = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(local, edited_time);

  const auto res = as(test::login::praticien).post_json(kReset, json::object());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(),
            json({{"success", true},
                  {"message", "Template réinitialisé avec succès. Veuillez recharger la page pour voir les modifications."}}));

  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(local.parent_path()))
    if (e.path().filename().string().starts_with("rapport.docx.backup.")) backups.push_back(e.path());
  ASSERT_EQ(backups.size(), 1u);
  // "rapport.docx.backup." then YYYYmmdd_HHMMSS.
  const std::string stamp = backups[0].filename().string().substr(20);
  // The prefix is 20 characters long, which is where the substr above starts. What remains is 8
  // date digits, an underscore at index 8 and 6 time digits, 15 in all.
  ASSERT_EQ(stamp.size(), 15u) << stamp;
  EXPECT_EQ(stamp[8], '_');
  EXPECT_EQ(stamp.find_first_not_of("0123456789_"), std::string::npos) << stamp;
  EXPECT_EQ(read_file(backups[0]), "PK version modifiée");
  EXPECT_EQ(fs::last_write_time(backups[0]), edited_time);

  // The template is the default one again, and the reset is on the row and in the audit log.
  const std::string fresh = read_file(local);
  EXPECT_EQ(fresh.substr(0, 2), "PK");
  // The edited text had no such marker, so finding it shows that the default content is back; the
  // PK test alone would also pass on the edited file.
  EXPECT_NE(test::docx_part(docx::Bytes(fresh.begin(), fresh.end()), "word/document.xml").find("{{CONTENU_IA}}"),
            std::string::npos);
  EXPECT_EQ(settings(principal.id).updated_by_id, principal.praticien);
  EXPECT_EQ(audit_rows("reset_template_rapport"), 1);

  // A second reset within the same second keeps the first backup: the edited file is never lost.
  ASSERT_EQ(as(test::login::praticien).post_json(kReset, json::object()).status, 200);
  EXPECT_EQ(read_file(backups[0]), "PK version modifiée");
}

TEST_F(ReportTemplatePages, ResetWithoutTemplateWritesTheDefaultOneWithoutBackup) {
  const auto res = as(test::login::admin).post_json(kReset, json::object());
  // Unlike init on an existing template, reset on a missing one is not an error.
  ASSERT_EQ(res.status, 200) << res.body;
  const fs::path local = local_template(principal.id);
  EXPECT_EQ(read_file(local).substr(0, 2), "PK");
  // rapport.docx must be the folder's sole entry, which rules out an empty backup as well as a
  // leftover working file.
  for (const auto& e : fs::directory_iterator(local.parent_path()))
    EXPECT_EQ(e.path().filename(), "rapport.docx") << e.path();
  // No init ran here, so reset itself has to record the path in the settings.
  EXPECT_EQ(settings(principal.id).template_docx_path,
            std::to_string(principal.id) + "/cabinet/templates/rapport.docx");
}

}  // namespace
}  // namespace qn
