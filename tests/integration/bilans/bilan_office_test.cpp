// Assessment reports and the practice's report template in the office editor, through the application: the
// document server's requests refused by capability, the report's save callbacks as a table (with files of the
// stand-in that scripts/test starts, QN_TEST_DOCSERVER_URL), the signed configurations and the first report,
// the template reset read back through the file route with object storage off and on, the editor pages, and
// the whole chain: the stand-in opens the report from the application over HTTP and saves it back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/bilan.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/roles.hpp"
#include "app/services/office/docx_service.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/services/office/office_download.hpp"
#include "app/services/office/office_security.hpp"
#include "app/services/office/report_template_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/test_client.hpp"
#include "framework/net/http_client.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/office_pdf.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/test_bucket.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
namespace tpl = services::report_template;
using Json = nlohmann::ordered_json;

// An unset variable comes back as an empty string, because building a std::string from a null
// pointer is undefined. Callers test empty() and cannot tell unset from set to nothing.
std::string bilan_office_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string bilan_office_server() { return bilan_office_env("QN_TEST_DOCSERVER_URL"); }

// A secret shorter than 32 characters, unset included, gives way to the built-in one. The
// settings, the callback signatures and the token check must all take the secret from here, or the
// two ends would disagree.
std::string bilan_office_secret() {
  const std::string secret = bilan_office_env("QN_TEST_DOCSERVER_SECRET");
  return secret.size() >= 32 ? secret : "shared-secret-of-the-assessment-office-tests-0123";
}

// A file that does not exist reads as an empty string rather than an error, so a comparison with
// expected bytes fails on its own without a separate existence check.
std::string bilan_office_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An assessment of the principal practice's practitioner and one of the neighbouring practice, the office
// editor selected with the stand-in's address (an unreachable one without it) and the shared secret.
class BilanOffice : public test::AppTest {
 protected:
  // The application starts first, since the settings and the records below need its database and
  // cipher. The final commit makes the records visible to the requests, which read through other
  // sessions.
  void SetUp() override {
    // The upload folder lies inside the scratch directory, so a test can find on disk what a route
    // stored, at dir/uploads plus the relative path.
    start({.env = {}, .configure = [this](config::Config& c) { c.upload_folder = dir.path() / "uploads"; }});
    set_editor("onlyoffice");
    auto& s = session();
    patient_id = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Paul");
    bilan_id = test::make_bilan(s, principal.id, patient_id, principal.praticien);
    const auto stranger_patient = test::make_patient(s, voisin.id, voisin.praticien, "DURAND", "Marie");
    stranger_bilan = test::make_bilan(s, voisin.id, stranger_patient, voisin.praticien);
    s.commit();
  }

  // Opened on first use and again after done(), so a test can prepare more rows between requests.
  // Whoever writes through it has to commit before calling done().
  sql::Session& session() {
    if (!s_) s_ = std::make_unique<sql::Session>(app->db->session());
    return *s_;
  }
  // Storage and the routes read through sessions of their own: the test's is closed before each request.
  void done() { s_.reset(); }

  // Starts from the stored settings and changes only what is given: an empty app_url leaves the
  // application's internal address as it was. Tests also call it midway to switch the editor,
  // which takes effect for the next request because it commits here.
  void set_editor(const std::string& type, const std::string& app_url = {}) {
    auto s = app->db->session();
    auto settings = models::ParametresGlobauxEditeur::get_parametres(s);
    settings.editor_type = type;
    settings.onlyoffice_url = bilan_office_server().empty() ? "http://127.0.0.1:9" : bilan_office_server();
    if (!app_url.empty()) settings.app_internal_url = app_url;
    settings.set_jwt_secret(*app->settings_cipher, bilan_office_secret());
    settings.save(s, *app->settings_cipher);
    s.commit();
  }

  // Reads through a fresh session, so the row shows what the last request committed. value()
  // throws if there is no such assessment, which fails the test.
  models::Bilan bilan(std::int64_t id) {
    auto s = app->db->session();
    return models::Bilan::find(s, id).value();
  }

  // The path comes from the service the application itself uses, so the tests do not spell out its
  // naming. It is relative to the upload folder, and the same string is the row's path and the
  // name in object storage.
  std::string report_relative() {
    auto s = app->db->session();
    return services::editor::generate_bilan_docx_path(s, models::Bilan::find(s, bilan_id).value());
  }

  // A report written as the AI generation does, recorded on the assessment.
  void write_report(const std::string& markdown) {
    // The file and the row are two separate steps: the service writes the document under the
    // upload folder, then the relative path is recorded on the assessment.
    const std::string relative = report_relative();
    {
      auto s = app->db->session();
      app->docx_reports->write_markdown_docx_for_bilan(s, models::Bilan::find(s, bilan_id).value(), markdown,
                                                       dir.path() / "uploads" / relative);
      s.execute("UPDATE bilans SET rapport_ia_docx_path = :p WHERE id = :id", {{"p", relative}, {"id", bilan_id}});
      s.commit();
    }
  }

  // Signed by the running application's own service, hence with its secret and its clock. Each
  // argument can be wrong on purpose, which is how the refusal cases are made.
  std::string capability(const std::string& kind, std::int64_t object, std::int64_t cabinet, const std::string& key,
                         const std::string& purpose) {
    return app->office->sign_capability({kind, object, cabinet, key, purpose});
  }

  // A callback as the document server posts it: the data, signed as {payload} in the Authorization header.
  http::TestResponse post_callback(const std::string& path, const Json& data) {
    // The body and the signed payload hold the same data. Going through dump and parse turns the
    // ordered JSON used here into the plain nlohmann::json the test client is given.
    return visitor()->post_json(path, nlohmann::json::parse(data.dump()),
                                {{"Authorization", "Bearer " + crypto::jwt::sign_hs256(Json{{"payload", data}},
                                                                                       bilan_office_secret())}});
  }

  // The capability is bound to this assessment, its practice, the given key and the "callback"
  // purpose, so the saves below differ only in the data they post.
  std::string report_callback_path(const std::string& key) {
    return "/bilans/bilan/" + std::to_string(bilan_id) + "/onlyoffice/callback?capability=" +
           capability("bilan", bilan_id, principal.id, key, "callback");
  }

  // Object storage switched on in a bucket of its own.
  void use_s3() {
    // The switch is a committed setting, so it holds for the requests and storage calls that
    // follow. Both tests that call this first check that the endpoint variable is set.
    auto s = app->db->session();
    test::switch_storage_to_new_bucket(s, *app->settings_cipher, bilan_office_env("QN_TEST_S3_ENDPOINT"),
                                       "qn-office-", "");
    s.commit();
  }

  test::ScratchDir dir{"qn-bilan-office"};
  // Filled by SetUp: the first two belong to the principal practice, the third to the neighbouring
  // one.
  std::int64_t patient_id = 0, bilan_id = 0, stranger_bilan = 0;
  // The time the replaced clock returns, in seconds. It is a member because the clock's lambda
  // reads it at each call, so adding to it ages a capability already signed.
  std::int64_t office_now = 0;

 private:
  // Null while no session is open; session() fills it and done() empties it.
  std::unique_ptr<sql::Session> s_;
};

// --- the document server's requests, refused by capability --------------------------------------------------

struct OfficeRefusalCase {
  // Also the suffix of the generated test name, so it must be unique and made of letters, digits
  // and underscores.
  std::string name;
  std::string route;  // "report_file", "report_callback", "template_file", "template_callback"
  // Signed into the capability as they stand, independently of the route, so a mismatch between
  // the two is a case of its own.
  std::string kind, purpose;
  bool other_object = false;    // the capability names the neighbouring practice's record
  bool other_practice = false;  // the capability's practice is the neighbouring one
  // Seconds the clock moves forward between signing and the request.
  std::int64_t age = 0;
  // When false, the request carries no capability parameter at all, rather than an empty one.
  bool with_capability = true;
  int status;
};

// GoogleTest prints a failing parameter with this operator; without it the output would be a dump
// of the struct's bytes.
std::ostream& operator<<(std::ostream& os, const OfficeRefusalCase& c) { return os << c.name; }

class BilanOfficeCapability : public BilanOffice, public ::testing::WithParamInterface<OfficeRefusalCase> {};

// Signs a capability from the case, lets it age, sends it to one of four routes and checks the
// status. An accepted file request must also return a ZIP under the right name, and an accepted
// callback the plain success answer.
TEST_P(BilanOfficeCapability, AnswersAsTheCapabilitySays) {
  const auto& c = GetParam();
  // Both documents exist before the request, so a refusal comes from the capability and not from
  // an absent file, and the accepted file requests have something to serve.
  write_report("# Rapport\n\nTexte du rapport.");
  tpl::create_default_template(dir.path() / "uploads", principal.id);
  // The clock is frozen at the application's current time before signing, so the age seen by the
  // route is exactly the case's, however slowly the test runs.
  office_now = app->office->now();
  app->office->set_clock([this] { return office_now; });
  const bool on_template = c.route.starts_with("template");
  // A template is identified by its practice, a report by its assessment, so the object's number
  // comes from a different table depending on the route.
  const std::int64_t own = on_template ? principal.id : bilan_id;
  const std::int64_t other = on_template ? voisin.id : stranger_bilan;
  const std::string cap = capability(c.kind, c.other_object ? other : own, c.other_practice ? voisin.id : principal.id,
                                     "k", c.purpose);
  // Moved only after signing: moved earlier, the capability would be issued at the later time and
  // would not have aged.
  office_now += c.age;
  const std::string query = c.with_capability ? "?capability=" + cap : "";
  const std::string report = "/bilans/bilan/" + std::to_string(bilan_id) + "/onlyoffice";
  http::TestResponse res;
  // Exactly one of these four conditions holds for a route spelled as in the struct. Another
  // spelling would send nothing and leave the response at its default.
  if (c.route == "report_file") res = visitor()->get(report + "/file" + query);
  if (c.route == "template_file") res = visitor()->get("/bilans/template-rapport/file" + query);
  if (c.route == "report_callback") res = post_callback(report + "/callback" + query, Json{{"key", "k"}, {"status", 4}});
  if (c.route == "template_callback")
    res = post_callback("/bilans/template-rapport/callback/" + std::to_string(principal.id) + query,
                        Json{{"key", "k"}, {"status", 4}});
  EXPECT_EQ(res.status, c.status) << res.body;
  if (c.status == 200 && c.route.ends_with("file")) {
    // A DOCX is a ZIP archive, and its first entry begins with the letters PK.
    EXPECT_TRUE(res.body.starts_with("PK"));
    EXPECT_EQ(res.header("Content-Disposition"),
              on_template ? "inline; filename=\"template_rapport.docx\""
                          : "inline; filename=\"bilan_" + std::to_string(bilan_id) + ".docx\"");
  }
  if (c.status == 200 && c.route.ends_with("callback")) {
    EXPECT_EQ(res.body, R"({"error":0})");
  }
}

// The values after the purpose are other_object, other_practice, age, with_capability and the
// expected status. Twelve hours are 43,200 seconds, so 43'201 is one second past the limit. The
// template callback bound to another practice sets both flags, because a template's object is the
// practice itself. Each route has one accepted case, which shows that its refusals come from the
// one thing changed.
INSTANTIATE_TEST_SUITE_P(
    Routes, BilanOfficeCapability,
    ::testing::Values(
        OfficeRefusalCase{"report_file", "report_file", "bilan", "file", false, false, 0, true, 200},
        OfficeRefusalCase{"report_file_without_capability", "report_file", "bilan", "file", false, false, 0, false, 403},
        OfficeRefusalCase{"report_file_past_twelve_hours", "report_file", "bilan", "file", false, false, 43'201, true,
                          403},
        OfficeRefusalCase{"report_file_of_another_assessment", "report_file", "bilan", "file", true, false, 0, true,
                          403},
        OfficeRefusalCase{"report_file_for_another_practice", "report_file", "bilan", "file", false, true, 0, true, 403},
        OfficeRefusalCase{"report_file_with_template_capability", "report_file", "template", "file", false, false, 0,
                          true, 403},
        OfficeRefusalCase{"report_file_with_document_capability", "report_file", "document", "file", false, false, 0,
                          true, 403},
        OfficeRefusalCase{"report_file_with_callback_capability", "report_file", "bilan", "callback", false, false, 0,
                          true, 403},
        OfficeRefusalCase{"report_callback", "report_callback", "bilan", "callback", false, false, 0, true, 200},
        OfficeRefusalCase{"report_callback_with_file_capability", "report_callback", "bilan", "file", false, false, 0,
                          true, 403},
        OfficeRefusalCase{"report_callback_of_another_assessment", "report_callback", "bilan", "callback", true, false,
                          0, true, 403},
        OfficeRefusalCase{"report_callback_for_another_practice", "report_callback", "bilan", "callback", false, true,
                          0, true, 403},
        OfficeRefusalCase{"template_file", "template_file", "template", "file", false, false, 0, true, 200},
        OfficeRefusalCase{"template_file_with_report_capability", "template_file", "bilan", "file", false, false, 0,
                          true, 403},
        OfficeRefusalCase{"template_file_past_twelve_hours", "template_file", "template", "file", false, false, 43'201,
                          true, 403},
        OfficeRefusalCase{"template_callback", "template_callback", "template", "callback", false, false, 0, true, 200},
        OfficeRefusalCase{"template_callback_bound_to_another_practice", "template_callback", "template", "callback",
                          true, true, 0, true, 403},
        OfficeRefusalCase{"template_callback_without_capability", "template_callback", "template", "callback", false,
                          false, 0, false, 403}),
    [](const auto& info) { return info.param.name; });

// --- the report's save callback --------------------------------------------------------------------------------

struct ReportCallbackCase {
  std::string name;
  // JSON rather than a number, so that a case can send 2, the text "2" or null.
  Json status;          // as the document server sends it
  std::string field;    // the member naming the saved file; empty: none
  std::string file;     // "edited", "foreign" (another host), "not_docx"
  std::string editor;   // "onlyoffice" or "quill"
  // The HTTP status and the error number in the body are separate: a file that cannot be accepted
  // is still answered with 200, and only the body says error 3.
  int http_status;
  std::string answer;
  // Whether the report must be on disk and recorded on the assessment afterwards; when false,
  // neither may be.
  bool stored;
};

std::ostream& operator<<(std::ostream& os, const ReportCallbackCase& c) { return os << c.name; }

class BilanOfficeReportCallback : public BilanOffice, public ::testing::WithParamInterface<ReportCallbackCase> {
 protected:
  // The check comes before the base SetUp, so a skipped case does not start an application. A skip
  // raised in SetUp also keeps the test body from running.
  void SetUp() override {
    if (bilan_office_server().empty()) GTEST_SKIP() << "QN_TEST_DOCSERVER_URL not set";
    BilanOffice::SetUp();
  }
};

// Posts one callback for an assessment that has no report yet, then checks the answer, the row and
// the file. Starting without a report means that anything found afterwards was written by this
// callback.
TEST_P(BilanOfficeReportCallback, StoresOnlyTheSavedReportsItShould) {
  const auto& c = GetParam();
  // SetUp has already chosen the office editor, so this imitates a practice changing editor while
  // a document is still open.
  if (c.editor != "onlyoffice") set_editor(c.editor);
  const std::string server = bilan_office_server();
  const std::string edited = server + "/files/edited.docx?text=Rapport%20" + c.name;
  std::string url = edited;
  if (c.file == "foreign") url = "http://localhost:" + server.substr(server.rfind(':') + 1) + "/files/edited.docx";
  if (c.file == "not_docx") url = server + "/files/not-zip";
  // The no_status case sends the member with a null value; it is not left out.
  Json data{{"key", "k"}, {"status", c.status}};
  if (!c.field.empty()) data[c.field] = url;
  const auto res = post_callback(report_callback_path("k"), data);
  EXPECT_EQ(res.status, c.http_status);
  EXPECT_EQ(res.body, c.answer);

  const std::string relative = report_relative();
  const fs::path local = dir.path() / "uploads" / relative;
  const auto after = bilan(bilan_id);
  if (c.stored) {
    EXPECT_EQ(after.rapport_ia_docx_path, relative);
    EXPECT_TRUE(after.date_modification.has_value());
    net::HttpCall fetch;
    fetch.request.url = edited;
    EXPECT_EQ(bilan_office_bytes(local), net::perform(fetch).body) << "the stand-in's file, byte for byte";
  } else {
    EXPECT_FALSE(after.rapport_ia_docx_path.has_value());
    EXPECT_FALSE(fs::exists(local));
  }
}

// Statuses 2 and 6 store the file, whichever of the three address members names it and even when 2
// arrives as text. Statuses 1, 4, 7 and null are acknowledged with error 0 and nothing is stored,
// although an address is present. With the rich text editor selected, the same signed callback
// that would store a file gets a 403.
INSTANTIATE_TEST_SUITE_P(
    Statuses, BilanOfficeReportCallback,
    ::testing::Values(
        ReportCallbackCase{"saved", 2, "url", "edited", "onlyoffice", 200, R"({"error":0})", true},
        ReportCallbackCase{"forced_save_by_file_url", 6, "fileUrl", "edited", "onlyoffice", 200, R"({"error":0})", true},
        ReportCallbackCase{"saved_by_download_url", 2, "downloadUrl", "edited", "onlyoffice", 200, R"({"error":0})",
                           true},
        ReportCallbackCase{"status_as_text", "2", "url", "edited", "onlyoffice", 200, R"({"error":0})", true},
        ReportCallbackCase{"being_edited", 1, "url", "edited", "onlyoffice", 200, R"({"error":0})", false},
        ReportCallbackCase{"closed_without_change", 4, "url", "edited", "onlyoffice", 200, R"({"error":0})", false},
        ReportCallbackCase{"unknown_status", 7, "url", "edited", "onlyoffice", 200, R"({"error":0})", false},
        ReportCallbackCase{"no_status", nullptr, "url", "edited", "onlyoffice", 200, R"({"error":0})", false},
        ReportCallbackCase{"no_address", 2, "", "edited", "onlyoffice", 400,
                           R"({"error":3,"message":"URL fichier manquante"})", false},
        ReportCallbackCase{"another_origin", 2, "url", "foreign", "onlyoffice", 200, R"({"error":3})", false},
        ReportCallbackCase{"not_a_docx", 6, "url", "not_docx", "onlyoffice", 200, R"({"error":3})", false},
        ReportCallbackCase{"editor_switched_to_rich_text", 2, "url", "edited", "quill", 403,
                           R"({"error":1,"message":"OnlyOffice non configuré"})", false}),
    [](const auto& info) { return info.param.name; });

// A save moves the document key even within the second of the report's last write, and a failed save keeps
// the report that was there.
TEST_F(BilanOffice, SavesReplaceTheReportAndMoveItsKey) {
  if (bilan_office_server().empty()) GTEST_SKIP() << "QN_TEST_DOCSERVER_URL not set";
  write_report("# Rapport\n\nPremière version.");
  const fs::path local = dir.path() / "uploads" / report_relative();
  const std::string first = bilan_office_bytes(local);
  // Computed anew at each call from the current row and the upload folder, as the application
  // would when opening the editor.
  const auto key = [&] {
    auto s = app->db->session();
    return services::editor::build_document_key(s, models::Bilan::find(s, bilan_id).value(), dir.path() / "uploads");
  };
  const std::string before = key();
  const std::string server = bilan_office_server();
  // A file the application will not accept: the answer is error 3, and both the report's bytes and
  // its key must be as before.
  EXPECT_EQ(post_callback(report_callback_path(before), Json{{"key", before}, {"status", 2}, {"url", server + "/files/bomb.docx"}}).body,
            R"({"error":3})");
  EXPECT_EQ(bilan_office_bytes(local), first);
  EXPECT_EQ(key(), before);
  ASSERT_EQ(post_callback(report_callback_path(before),
                          Json{{"key", before}, {"status", 2}, {"url", server + "/files/edited.docx?text=Seconde"}})
                .body,
            R"({"error":0})");
  EXPECT_NE(bilan_office_bytes(local), first);
  // The document server recognises a document by its key, so an unchanged key after a save could
  // bring back the earlier content on the next opening.
  EXPECT_NE(key(), before);
}

// --- the report's configuration --------------------------------------------------------------------------------

TEST_F(BilanOffice, ConfigurationFollowsTheEditingRightAndTheAccess) {
  // A secretary allowed to read assessments, on an assessment of her own.
  auto& s = session();
  // Grants the right only if the role does not have it yet, so the test works whether or not the
  // initial data includes it and never inserts a duplicate.
  s.execute("INSERT INTO permissions (role_id, resource, action) SELECT id, 'bilans', 'read' FROM roles "
            "WHERE name = :r AND NOT EXISTS (SELECT 1 FROM permissions p WHERE p.role_id = roles.id AND "
            "p.resource = 'bilans' AND p.action = 'read')",
            {{"r", models::roles::kSecretaire}});
  // Each of these assessments has the user who will open it as its author, which separates access
  // from the right to edit: the secretary reaches hers but may only read it.
  const auto secretary_bilan = test::make_bilan(s, principal.id, patient_id, principal.secretaire);
  const auto admin_bilan = test::make_bilan(s, principal.id, patient_id, principal.admin);
  s.commit();
  done();
  struct Case {
    std::string name;
    const char* login;
    std::int64_t bilan;
    int status;
    std::string error;  // refusals
    // Drives three checks at once: the edit permission, the editor's mode and the presence of a
    // callback address. A reader's configuration has no address to save to.
    bool edit;
  };
  // The admin and the secretary each appear twice, once with their own assessment and once with
  // the practitioner's, so belonging to the same practice is shown not to be enough for access.
  const std::vector<Case> cases{
      {"practitioner_edits", test::login::praticien, bilan_id, 200, "", true},
      {"admin_edits", test::login::admin, admin_bilan, 200, "", true},
      {"admin_not_shared", test::login::admin, bilan_id, 403, "Accès non autorisé", false},
      {"secretary_views", test::login::secretaire, secretary_bilan, 200, "", false},
      {"secretary_not_shared", test::login::secretaire, bilan_id, 403, "Accès non autorisé", false},
      {"other_practice", test::login::voisin, bilan_id, 403, "Accès non autorisé", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = as(c.login).get("/bilans/bilan/" + std::to_string(c.bilan) + "/onlyoffice/config",
                                     {{"Accept", "application/json"}});
    ASSERT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.json()["error"], c.error);
      continue;
    }
    const Json answer = Json::parse(res.body);
    EXPECT_EQ(answer["success"], true);
    // A copy, because the token is removed from it further down before the comparison.
    Json config = answer["config"];
    EXPECT_EQ(config["document"]["permissions"]["edit"], c.edit);
    EXPECT_EQ(config["editorConfig"]["mode"], c.edit ? "edit" : "view");
    EXPECT_EQ(config["editorConfig"].contains("callbackUrl"), c.edit);
    Json claims;
    ASSERT_EQ(crypto::jwt::verify_hs256(config["token"].get<std::string>(), bilan_office_secret(), app->office->now(),
                                        claims),
              crypto::jwt::Verdict::ok);
    // The token signs the configuration as it was before the token was added, so it has to be
    // taken out for the two to be equal.
    config.erase("token");
    EXPECT_EQ(claims, config);
    const std::string file = config["document"]["url"];
    const std::string prefix =
        "http://localhost/bilans/bilan/" + std::to_string(c.bilan) + "/onlyoffice/file?capability=";
    ASSERT_TRUE(file.starts_with(prefix)) << file;
    // The host is cut off because the test client takes a path. The request is made without a
    // login, as the document server would make it, so the capability in the address has to
    // suffice.
    const auto fetched = visitor()->get(file.substr(std::string("http://localhost").size()));
    EXPECT_EQ(fetched.status, 200);
    EXPECT_TRUE(fetched.body.starts_with("PK"));
  }
  set_editor("quill");
  const auto off = as(test::login::praticien).get("/bilans/bilan/" + std::to_string(bilan_id) + "/onlyoffice/config",
                                                  {{"Accept", "application/json"}});
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.json()["error"], "OnlyOffice non configuré");
  // The rich text editor is still selected here, yet the secretary gets the refusal for lack of
  // rights.
  const auto secretary_refused = as(test::login::secretaire).get("/bilans/template-rapport/config");
  EXPECT_EQ(secretary_refused.status, 403);
  EXPECT_EQ(secretary_refused.json()["error"], "Permissions insuffisantes");
}

TEST_F(BilanOffice, FirstOpeningWritesThePlaceholderReportOnce) {
  done();
  const std::string url = "/bilans/bilan/" + std::to_string(bilan_id) + "/onlyoffice/config";
  ASSERT_EQ(as(test::login::praticien).get(url).status, 200);
  const std::string relative = report_relative();
  const fs::path local = dir.path() / "uploads" / relative;
  EXPECT_EQ(bilan(bilan_id).rapport_ia_docx_path, relative);
  const std::string placeholder = bilan_office_bytes(local);
  // The part is read out of the ZIP as XML, since the text cannot be searched in the compressed
  // bytes.
  const std::string text = test::docx_part(docx::Bytes(placeholder.begin(), placeholder.end()), "word/document.xml");
  EXPECT_NE(text.find("Rapport IA - Bilan " + std::to_string(bilan_id)), std::string::npos) << text;
  EXPECT_NE(text.find("Patient: Paul MARTIN"), std::string::npos);
  // Opened again after an edit: the edited report stays.
  std::ofstream(local, std::ios::binary | std::ios::trunc) << "PK rapport édité";
  // The stream above is a temporary, closed at the end of its statement, so the edited bytes are
  // on disk before this request. They are not a real document; only their survival is checked.
  ASSERT_EQ(as(test::login::praticien).get(url).status, 200);
  EXPECT_EQ(bilan_office_bytes(local), "PK rapport édité");
}

// With object storage on, a report held only in storage is the report: opening the editor keeps it and the
// document server is served it.
TEST_F(BilanOffice, ReportHeldOnlyInStorageIsServedUntouched) {
  if (bilan_office_env("QN_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
  done();
  use_s3();
  const std::string relative = report_relative();
  const docx::Bytes report = [] {
    docx::Document d;
    d.add_paragraph("Rapport rangé dans le stockage");
    return d.to_bytes();
  }();
  // With object storage on, this puts the report in the bucket and leaves no copy in the upload
  // folder, which the check after the opening confirms.
  ASSERT_TRUE(app->storage->save_file(std::vector<std::uint8_t>(report.begin(), report.end()), relative));
  {
    auto s = app->db->session();
    // The path is recorded on the row as well, so the assessment counts as having a report when
    // the editor opens.
    s.execute("UPDATE bilans SET rapport_ia_docx_path = :p WHERE id = :id", {{"p", relative}, {"id", bilan_id}});
    s.commit();
  }
  ASSERT_EQ(as(test::login::praticien).get("/bilans/bilan/" + std::to_string(bilan_id) + "/onlyoffice/config").status,
            200);
  EXPECT_FALSE(fs::exists(dir.path() / "uploads" / relative)) << "no placeholder written";
  // Read back from storage too: a placeholder could have replaced the report there without leaving
  // a local file.
  const auto held = app->storage->get_file(relative);
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(std::string(held->begin(), held->end()), std::string(report.begin(), report.end()));
  const auto served = visitor()->get("/bilans/bilan/" + std::to_string(bilan_id) + "/onlyoffice/file?capability=" +
                                     capability("bilan", bilan_id, principal.id, "k", "file"));
  ASSERT_EQ(served.status, 200);
  EXPECT_EQ(served.body, std::string(report.begin(), report.end()));
}

// --- the template -----------------------------------------------------------------------------------------------

class BilanOfficeTemplateReset : public BilanOffice, public ::testing::WithParamInterface<bool> {};

// Follows one template through its life: absent, made by the first opening, edited, then reset.
// Each stage is read through the file route, so the test checks what the document server would
// receive, not only what was written.
TEST_P(BilanOfficeTemplateReset, FileRouteServesTheResetTemplate) {
  const bool s3 = GetParam();
  if (s3 && bilan_office_env("QN_TEST_S3_ENDPOINT").empty()) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
  done();
  if (s3) use_s3();
  // Makes sure the storage mode is really the one asked for; otherwise the s3 run could pass on
  // local files alone.
  ASSERT_TRUE(app->storage->is_s3_enabled() == s3);
  // Signs a new capability at each call, so the stages below do not depend on an earlier one.
  const auto file = [&] {
    return visitor()->get("/bilans/template-rapport/file?capability=" +
                          capability("template", principal.id, principal.id, "k", "file"));
  };
  EXPECT_EQ(file().status, 404) << "no template before the first opening";
  // The first opening makes the default template, where the file route finds it.
  ASSERT_EQ(as(test::login::praticien).get("/bilans/template-rapport/config").status, 200);
  const auto first = file();
  ASSERT_EQ(first.status, 200);
  const fs::path local = dir.path() / "uploads" / tpl::get_template_relative_path(principal.id);
  // Holds in both modes: with object storage on, the default template is also written to the
  // upload folder.
  EXPECT_EQ(first.body, bilan_office_bytes(local));
  {
    auto s = app->db->session();
    auto row = models::ParametresOrthoptiste::get_parametres(s, principal.id).value();
    EXPECT_EQ(row.template_docx_path, tpl::get_template_relative_path(principal.id));
  }
  // An edited template, then the reset.
  const docx::Bytes edited = [] {
    docx::Document d;
    d.add_paragraph("Modèle modifié par le cabinet");
    return d.to_bytes();
  }();
  {
    auto s = app->db->session();
    tpl::store_edited_template(s, *app->storage, principal.id, std::vector<std::uint8_t>(edited.begin(), edited.end()));
  }
  // Shows that the edit was really being served; without it, the checks after the reset could pass
  // on a template that had never changed.
  ASSERT_EQ(file().body, std::string(edited.begin(), edited.end()));
  const auto reset = as(test::login::admin).post_json("/bilans/template-rapport/reset", nlohmann::json::object());
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(reset.json(), nlohmann::json({{"success", true}, {"message", "Template réinitialisé"}}));
  const auto after = file();
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(after.body, std::string(edited.begin(), edited.end()));
  // The served template and the local copy must agree again, so a reset that changed only one of
  // the two places fails here.
  EXPECT_EQ(after.body, bilan_office_bytes(local));
  // The new template must contain the content marker, not merely be a valid document.
  EXPECT_NE(test::docx_part(docx::Bytes(after.body.begin(), after.body.end()), "word/document.xml").find(
                tpl::kContentMarker),
            std::string::npos);
  EXPECT_EQ(count("audit_logs", "action = 'reset_template_rapport'"), 0) << "this reset writes no audit entry";
  if (s3) {
    // What storage gives back must still be a ZIP.
    ASSERT_TRUE(app->storage->save_file({'n', 'o', 'p', 'e'}, tpl::get_template_relative_path(principal.id)));
    // The four bytes saved over the template are no ZIP, so the route answers 500 with a message
    // instead of passing them on.
    const auto corrupt = file();
    EXPECT_EQ(corrupt.status, 500);
    EXPECT_EQ(corrupt.body, "Fichier template corrompu");
  }
}

INSTANTIATE_TEST_SUITE_P(Storage, BilanOfficeTemplateReset, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "s3" : "local"; });

// Unlike the report's callback, this one does not accept fileUrl, and it answers its failures with
// error 1 where the report's answers error 3.
TEST_F(BilanOffice, TemplateCallbackReadsOnlyTheUrlMember) {
  if (bilan_office_server().empty()) GTEST_SKIP() << "QN_TEST_DOCSERVER_URL not set";
  done();
  const std::string path = "/bilans/template-rapport/callback/" + std::to_string(principal.id) +
                           "?capability=" + capability("template", principal.id, principal.id, "k", "callback");
  const std::string saved = bilan_office_server() + "/files/edited.docx?text=Modele";
  const fs::path local = dir.path() / "uploads" / tpl::get_template_relative_path(principal.id);
  EXPECT_EQ(post_callback(path, Json{{"key", "k"}, {"status", 2}, {"fileUrl", saved}}).body, R"({"error":1})");
  EXPECT_EQ(post_callback(path, Json{{"key", "k"}, {"status", 2}, {"url", bilan_office_server() + "/files/not-zip"}}).body,
            R"({"error":1})");
  // Checked after both failed saves and before the good one, so the file compared at the end can
  // only come from the last callback.
  EXPECT_FALSE(fs::exists(local));
  const auto res = post_callback(path, Json{{"key", "k"}, {"status", 6}, {"url", saved}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":0})");
  net::HttpCall fetch;
  fetch.request.url = saved;
  EXPECT_EQ(bilan_office_bytes(local), net::perform(fetch).body);
}

// --- the pages ---------------------------------------------------------------------------------------------------

TEST_F(BilanOffice, EditorPagesLoadTheDocumentServersScript) {
  done();
  const std::string script = (bilan_office_server().empty() ? "http://127.0.0.1:9" : bilan_office_server()) +
                             "/web-apps/apps/api/documents/api.js";
  for (const std::string& url : {std::string("/bilans/template-rapport"), "/bilans/bilan/" + std::to_string(bilan_id) + "/onlyoffice"}) {
    const auto page = as(test::login::praticien).get(url);
    ASSERT_EQ(page.status, 200) << url;
    EXPECT_NE(page.body.find("<script src=\"" + script + "\">"), std::string::npos) << url;
    EXPECT_NE(page.body.find("js/bilans/onlyoffice.js"), std::string::npos) << url;
  }
  struct Case {
    const char* login;
    std::string location;
  };
  // These two roles are sent away from the template page by a redirect, each to its own dashboard,
  // rather than shown an error.
  for (const auto& c : {Case{test::login::superadmin, "/superadmin/dashboard"}, Case{test::login::secretaire, "/dashboard"}}) {
    const auto res = as(c.login).get("/bilans/template-rapport");
    EXPECT_EQ(res.status, 302) << c.login;
    EXPECT_EQ(res.location(), c.location) << c.login;
  }
  set_editor("quill");
  const auto off = as(test::login::praticien).get("/bilans/template-rapport");
  // With the rich text editor selected the page still opens, but no longer refers to the document
  // server's script.
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.body.find("api.js"), std::string::npos);
}

// « Générer avec IA » stands on the report's editor page for those who may change the assessment, and posts
// to the report's generation; a reader of the assessment gets the editor alone.
TEST_F(BilanOffice, ReportEditorOffersTheAiGenerationToThoseWhoMayChangeTheAssessment) {
  done();
  const std::string page_url = "/bilans/bilan/" + std::to_string(bilan_id) + "/onlyoffice";
  const std::string generation =
      "data-generate-url=\"/bilans/bilan/" + std::to_string(bilan_id) + "/generer-ia-onlyoffice\"";
  // The order matters: the second pass deletes the right from the database and nothing puts it
  // back, so the pass that needs it comes first.
  for (const bool may_update : {true, false}) {
    SCOPED_TRACE(may_update ? "may update" : "reads only");
    if (!may_update) {
      auto s = app->db->session();
      s.execute("DELETE FROM permissions WHERE resource = 'bilans' AND action = 'update' AND role_id = "
                "(SELECT id FROM roles WHERE name = 'Praticien')");
      s.commit();
    }
    const auto page = as(test::login::praticien).get(page_url);
    ASSERT_EQ(page.status, 200);
    // Compared with may_update in both directions, so the button must be there in the first pass
    // and gone in the second, while the page itself answers 200 in both.
    EXPECT_EQ(page.body.find(generation) != std::string::npos, may_update);
    EXPECT_EQ(page.body.find("Générer avec IA") != std::string::npos, may_update);
  }
}

// --- the chain -----------------------------------------------------------------------------------------------------

// The stand-in plays the browser's editor: it opens the configuration the page received, fetching the report
// from the application over HTTP with the file capability, then saves an edit through the signed callback.
TEST_F(BilanOffice, DocumentServerOpensAndSavesTheReport) {
  if (bilan_office_server().empty()) GTEST_SKIP() << "QN_TEST_DOCSERVER_URL not set";
  done();
  test::LiveServer live(*app->web);
  // Gives the live server's address as the internal one, from which the file and callback
  // addresses in the configuration are built.
  set_editor("onlyoffice", "http://127.0.0.1:" + std::to_string(live.port()));
  const auto res = as(test::login::praticien).get("/bilans/bilan/" + std::to_string(bilan_id) + "/onlyoffice/config");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json config = Json::parse(res.body)["config"];
  const auto call = [](const std::string& url, const Json& body) {
    net::HttpCall c;
    c.request.method = "POST";
    c.request.url = url;
    c.request.headers = {{"Content-Type", "application/json"}};
    c.request.body = body.dump();
    c.limits.total_timeout = std::chrono::seconds(60);
    return Json::parse(net::perform(c).body);
  };
  const std::string tag = "/s/chain/" + crypto::hex_lower(crypto::random_bytes(6));
  const Json opened = call(bilan_office_server() + tag + "/editor/open", Json{{"config", config}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const fs::path local = dir.path() / "uploads" / report_relative();
  const std::string placeholder = bilan_office_bytes(local);
  EXPECT_EQ(opened["sha256"], crypto::hex_lower(crypto::sha256(crypto::to_bytes(placeholder))));
  EXPECT_EQ(opened["canSave"], true);

  const Json saved = call(bilan_office_server() + tag + "/editor/save",
                          Json{{"key", config["document"]["key"]}, {"text", "Rapport relu par l'orthoptiste"}});
  ASSERT_EQ(saved["ok"], true) << saved.dump();
  const std::string stored = bilan_office_bytes(local);
  EXPECT_EQ(crypto::hex_lower(crypto::sha256(crypto::to_bytes(stored))), saved["sha256"]);
  EXPECT_NE(test::docx_part(docx::Bytes(stored.begin(), stored.end()), "word/document.xml")
                .find("Rapport relu par l'orthoptiste"),
            std::string::npos);
  EXPECT_EQ(bilan(bilan_id).rapport_ia_docx_path, report_relative());
}

}  // namespace
}  // namespace qn
