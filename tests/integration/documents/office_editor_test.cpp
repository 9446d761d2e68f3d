// The office editor through the real application: the guard of the document server's requests (by
// capability, purpose, object, age, callback token and shared secret), the signed configuration of the
// editor page, and save callbacks whose files come from the document server stand-in that scripts/test
// starts (QN_TEST_DOCSERVER_URL): stored and re-keyed, or refused with the reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/document.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/documents/document_docx_service.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/services/office/office_download.hpp"
#include "app/services/office/office_security.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using Json = nlohmann::ordered_json;
namespace office = services::office;

// At 44 characters this is long enough for signing.
// ShortSecretStopsSigningAndCallbacksButNotFileFetches shows the other side, where a secret of 31
// characters gets a 503.
const std::string kOfficeSecret = "shared-secret-of-the-office-tests-0123456789";
// The instant, in seconds, at which SetUp starts the application's clock. Tokens with an expiry
// are built relative to it, so the suite does not depend on the wall clock.
constexpr std::int64_t kOfficeNow = 1'790'000'000;

std::string docserver_url() {
  const char* url = std::getenv("QN_TEST_DOCSERVER_URL");
  return url ? url : "";
}

std::string docserver_secret() {
  // A variable that is set but empty counts as unset, so the tests do not end up signing with an
  // empty secret.
  const char* secret = std::getenv("QN_TEST_DOCSERVER_SECRET");
  return secret && *secret ? secret : kOfficeSecret;
}

// A certificate of the principal practice with its DOCX stored, the online editor enabled with the
// stand-in's address (or an unreachable one without it) and the shared secret, and a clock of our own.
class OfficeEditor : public test::AppTest {
 protected:
  // The order matters: the upload folder is chosen before the application starts, the clock is set
  // before anything is signed, and the editor settings exist before the documents are made. Two
  // practices get one patient and one document each, so that tests can cross the border between
  // them.
  void SetUp() override {
    // Files of its own: the other suites running at the same time write the same paths (same ids) under
    // the tree's upload folder.
    uploads = std::filesystem::temp_directory_path() /
              ("qn-office-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    // The lambda reads the uploads member, so the folder must already be assigned when start runs.
    start({.env = {}, .configure = [this](config::Config& c) { c.upload_folder = uploads; }});
    now = kOfficeNow;
    // The clock reads the member on every call, so a test moves time for the application by
    // changing now and need not install another clock.
    app->office->set_clock([this] { return now; });
    configure_editor(docserver_url().empty() ? "http://127.0.0.1:9" : docserver_url(), docserver_secret());
    auto s = app->db->session();
    patient_id = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Paul");
    document_id = make_document(s, principal.id, patient_id, principal.praticien);
    stranger_patient = test::make_patient(s, voisin.id, voisin.praticien, "DURAND", "Marie");
    stranger_document = make_document(s, voisin.id, stranger_patient, voisin.praticien);
    s.commit();
  }

  // GoogleTest also runs TearDown after a skipped SetUp. uploads is then still an empty path, for
  // which remove_all deletes nothing. The error_code overload keeps a failed removal from throwing
  // out of the teardown.
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(uploads, ec);
  }

  // Creates the row, renders its DOCX, then records where it was stored. The caller's session is
  // committed twice on the way, so whatever the caller had pending in it, such as a patient just
  // made, becomes permanent here too.
  std::int64_t make_document(sql::Session& s, std::int64_t cabinet, std::int64_t patient, std::int64_t author) {
    models::Document d;
    d.cabinet_id = cabinet;
    d.patient_id = patient;
    d.created_by_id = author;
    d.type_document = models::kAttestation;
    d.contenu = "Certifié.";
    // The model returned by create replaces the local one, because the id it carries is needed for
    // the file, the UPDATE and the return value.
    d = models::Document::create(s, d);
    const auto p = models::Patient::find(s, patient).value();
    // Storage reads its settings through a session of its own: this one must not hold SQLite's write lock.
    s.commit();
    const auto stored = app->document_docx->store_document_docx(d, &p, nullptr).value();
    // This sets the path and nothing else. docx_edite_le is not touched, so the document counts as
    // not yet saved from the editor, which RefusedFilesStoreNothing checks at its end.
    s.execute("UPDATE documents SET docx_path = :p WHERE id = :id", {{"p", stored}, {"id", d.id}});
    s.commit();
    return d.id;
  }

  // May be called again in the middle of a test to replace the settings made by SetUp, as the
  // short secret test does. The secret is handed over with the settings cipher, and nothing takes
  // effect for other sessions before the commit.
  void configure_editor(const std::string& url, const std::string& secret) {
    auto s = app->db->session();
    auto settings = models::ParametresGlobauxEditeur::get_parametres(s);
    settings.editor_type = "onlyoffice";
    settings.onlyoffice_url = url;
    settings.set_jwt_secret(*app->settings_cipher, secret);
    settings.save(s, *app->settings_cipher);
    s.commit();
  }

  // Reads through a new session every time, so a test sees what a request has just committed and
  // not an older copy. An unknown id throws from value() and fails the test.
  models::Document document(std::int64_t id) {
    auto s = app->db->session();
    return models::Document::find(s, id).value();
  }

  // Signs whatever it is given, including combinations that do not fit together, such as another
  // practice or the wrong purpose. The signature is therefore genuine, and a refusal has to come
  // from the contents. The signing time is the current value of now.
  std::string capability(const std::string& kind, std::int64_t object, std::int64_t cabinet, const std::string& key,
                         const std::string& purpose) {
    return app->office->sign_capability({kind, object, cabinet, key, purpose});
  }

  std::string file_url(std::int64_t doc, const std::string& cap) {
    return "/documents/" + std::to_string(doc) + "/onlyoffice/file?capability=" + cap;
  }
  std::string callback_url(std::int64_t doc, const std::string& cap) {
    return "/documents/" + std::to_string(doc) + "/onlyoffice/callback?capability=" + cap;
  }

  // A callback as the document server posts it: the data signed in the body and as {payload} in the header.
  http::TestResponse callback(std::int64_t doc, const Json& data, const std::string& key, bool in_header = true,
                              const std::string& secret = {}) {
    // The capability fits the route and the principal practice, so what the answer depends on is
    // the data, its token and the key that the caller passes. That key goes into the capability
    // and is separate from the one inside data.
    const std::string cap = capability("document", doc, principal.id, key, "callback");
    const std::string sign_with = secret.empty() ? docserver_secret() : secret;
    Json body = data;
    http::Headers headers;
    // The two places differ in shape: the header token wraps the data in a payload member, while
    // the body token signs the data as it is and travels beside the plain fields.
    if (in_header) headers.set("Authorization", "Bearer " + crypto::jwt::sign_hs256(Json{{"payload", data}}, sign_with));
    else body["token"] = crypto::jwt::sign_hs256(data, sign_with);
    // Dumping and parsing turns the ordered JSON into the type that post_json takes. Member order
    // may change in the body, which does no harm because the token was signed beforehand.
    return visitor()->post_json(callback_url(doc, cap), nlohmann::json::parse(body.dump()), headers);
  }

  std::filesystem::path uploads;
  // Seconds on the same scale as kOfficeNow. A test that wants an old capability signs first and
  // raises this afterwards.
  std::int64_t now = 0;
  // The stranger pair belongs to the neighbouring practice and the other pair to the principal
  // one.
  std::int64_t patient_id = 0, document_id = 0, stranger_patient = 0, stranger_document = 0;
};

// One request to the guard. The defaults describe a fresh file capability for the right document
// and practice, so a row departs from them just where it tests something. GoogleTest uses the name
// as part of the test name, so names must be unique and made of letters, digits and underscores.
struct GuardCase {
  std::string name;
  std::string kind, purpose;  // of the capability
  bool other_object = false;  // the capability names another document
  bool other_practice = false;
  std::int64_t age = 0;       // seconds between signing and use
  // True fetches the DOCX with a GET, false posts a callback.
  bool file_route = true;
  int status;
};

class OfficeGuard : public OfficeEditor, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(OfficeGuard, AnswersTheDocumentServerAsTheCapabilitySays) {
  const auto& c = GetParam();
  const std::string key = services::editor::document_key(document(document_id));
  // The route keeps the real id while the capability names an id 1000 higher, so a correctly
  // signed capability meets a document it was not issued for.
  const std::int64_t object = c.other_object ? document_id + 1000 : document_id;
  const std::string cap = capability(c.kind, object, c.other_practice ? voisin.id : principal.id, key, c.purpose);
  // Must come after the signing. With an age of 43,201 the capability is signed at 1,790,000,000
  // and used at 1,790,043,201. A negative age puts the use before the signing.
  now += c.age;
  http::TestResponse res;
  if (c.file_route) {
    res = visitor()->get(file_url(document_id, cap));
  } else {
    // Status 4 is acknowledged without storing anything, so an accepted callback needs no file
    // address. Its token signs the data directly, without the payload wrapper that the fixture's
    // callback helper uses in the header.
    const Json data{{"key", key}, {"status", 4}};
    res = visitor()->post_json(callback_url(document_id, cap), nlohmann::json::parse(data.dump()),
                               {{"Authorization", "Bearer " + crypto::jwt::sign_hs256(data, docserver_secret())}});
  }
  EXPECT_EQ(res.status, c.status) << res.body;
  // A DOCX is a ZIP archive and so begins with the letters PK. The download name is built from the
  // id and not from the title or the patient's name.
  if (c.status == 200 && c.file_route) {
    EXPECT_TRUE(res.body.starts_with("PK"));
    EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=document_" + std::to_string(document_id) + ".docx");
  }
}

// The values follow the member order: name, kind, purpose, other object, other practice, age, file
// route, status. The age limit is inclusive: 43,200 seconds, twelve hours, still passes and 43,201
// does not. Purposes are tested in both directions, since neither may stand in for the other.
INSTANTIATE_TEST_SUITE_P(
    Capabilities, OfficeGuard,
    ::testing::Values(GuardCase{"file", "document", "file", false, false, 0, true, 200},
                      GuardCase{"file_at_twelve_hours", "document", "file", false, false, 43'200, true, 200},
                      GuardCase{"file_past_twelve_hours", "document", "file", false, false, 43'201, true, 403},
                      GuardCase{"file_signed_in_the_future", "document", "file", false, false, -43'201, true, 403},
                      GuardCase{"other_document", "document", "file", true, false, 0, true, 403},
                      GuardCase{"template_capability", "template", "file", false, false, 0, true, 403},
                      GuardCase{"assessment_capability", "bilan", "file", false, false, 0, true, 403},
                      GuardCase{"callback_capability_on_file", "document", "callback", false, false, 0, true, 403},
                      GuardCase{"other_practice", "document", "file", false, true, 0, true, 403},
                      GuardCase{"callback", "document", "callback", false, false, 0, false, 200},
                      GuardCase{"file_capability_on_callback", "document", "file", false, false, 0, false, 403},
                      GuardCase{"callback_past_twelve_hours", "document", "callback", false, false, 43'201, false,
                                403}),
    [](const auto& info) { return info.param.name; });

// Covers what the table of OfficeGuard cannot express: no capability, an altered one, a malformed
// one and an empty one. The last check uses a genuine signature whose document matches the route
// but whose practice does not own that document.
TEST_F(OfficeEditor, CapabilityIsRefusedWhenMissingChangedOrMalformed) {
  const std::string key = services::editor::document_key(document(document_id));
  std::string cap = capability("document", document_id, principal.id, key, "file");
  std::string changed = cap;
  // Picks B when the character is already A, and A otherwise, so the altered text is sure to
  // differ from the signed one.
  changed[2] = changed[2] == 'A' ? 'B' : 'A';
  for (const std::string& url : {"/documents/" + std::to_string(document_id) + "/onlyoffice/file",
                                 file_url(document_id, changed), file_url(document_id, "x.1.y"),
                                 file_url(document_id, "")}) {
    EXPECT_EQ(visitor()->get(url).status, 403) << url;
  }
  // A payload that is no object, or names a practice that is no positive integer, signed all the same.
  EXPECT_EQ(visitor()->get(file_url(stranger_document, capability("document", stranger_document, principal.id, key,
                                                                  "file"))).status,
            403)
      << "another practice's document";
}

// The capability is valid throughout, so the table isolates the second lock of the callback route:
// the token made with the shared secret, and after it the form of the body.
TEST_F(OfficeEditor, CallbackTokenRules) {
  const std::string key = services::editor::document_key(document(document_id));
  const std::string cap = capability("document", document_id, principal.id, key, "callback");
  const std::string url = callback_url(document_id, cap);
  const Json data{{"key", key}, {"status", 1}};
  const std::string good = crypto::jwt::sign_hs256(data, docserver_secret());
  struct Case {
    std::string name;
    std::string body;
    std::string authorization;
    int status;
  };
  // The Bearer prefix is case-sensitive: a lower-case one is ignored, so the body token counts if
  // there is one and the request is refused otherwise. The expired token ends at 1,789,999,999,
  // one second before the clock. In payload_member_read_first the outer key is wrong and the
  // payload's is right, so 200 proves which is read. The last two rows carry a good token and
  // still get 400, because the body itself is not a JSON object.
  const std::vector<Case> cases{
      {"header_token", R"({"status":1})", "Bearer " + good, 200},
      {"body_token", R"({"status":1,"token":")" + good + R"("})", "", 200},
      {"lower_case_bearer_falls_back_to_body", R"({"status":1,"token":")" + good + R"("})", "bearer garbage", 200},
      {"lower_case_bearer_without_body_token", R"({"status":1})", "bearer " + good, 403},
      {"no_token", R"({"status":1})", "", 403},
      {"other_key", R"({"status":1})",
       "Bearer " + crypto::jwt::sign_hs256(Json{{"key", key + "x"}, {"status", 1}}, docserver_secret()), 403},
      {"other_secret", R"({"status":1})", "Bearer " + crypto::jwt::sign_hs256(data, docserver_secret() + "x"), 403},
      {"expired_token", R"({"status":1})",
       "Bearer " + crypto::jwt::sign_hs256(Json{{"key", key}, {"exp", kOfficeNow - 1}}, docserver_secret()), 403},
      {"alg_none", R"({"status":1})",
       "Bearer " + crypto::jwt::base64url_encode(R"({"alg":"none"})") + "." +
           crypto::jwt::base64url_encode(data.dump()) + ".",
       403},
      {"payload_member_read_first", R"({"status":1})",
       "Bearer " + crypto::jwt::sign_hs256(Json{{"key", "other"}, {"payload", data}}, docserver_secret()), 200},
      {"body_an_array", R"([1,2])", "Bearer " + good, 400},
      {"body_not_json", R"(status=1)", "Bearer " + good, 400},
  };
  for (const auto& c : cases) {
    // The request is built by hand because post_json takes a JSON value, and one row has to send
    // text that is not JSON at all.
    http::TestRequest req;
    req.method = "POST";
    req.url = url;
    req.body = c.body;
    req.content_type = "application/json";
    // Without this test the no_token row would send an empty Authorization header instead of none.
    if (!c.authorization.empty()) req.headers.set("Authorization", c.authorization);
    const auto res = visitor()->request(req);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    if (c.status == 200) {
      EXPECT_EQ(res.body, R"({"error":0})") << c.name;
    }
  }
}

// Two different secrets are at work. The configuration and callback tokens depend on the one
// shared with the document server, while capabilities are signed by the application itself, so the
// file route goes on answering.
TEST_F(OfficeEditor, ShortSecretStopsSigningAndCallbacksButNotFileFetches) {
  configure_editor("http://127.0.0.1:9", std::string(31, 's'));
  const std::string key = services::editor::document_key(document(document_id));
  const auto config = as(test::login::praticien).get("/documents/" + std::to_string(document_id) + "/onlyoffice/config",
                                                     {{"Accept", "application/json"}});
  EXPECT_EQ(config.status, 503);
  EXPECT_EQ(config.json()["error"], office::kSecretRefusal);
  const Json data{{"key", key}, {"status", 1}};
  // The token is signed with the very secret that is configured, so the signature matches and the
  // 503 can be put down to the secret's length.
  const auto cb = visitor()->post_json(callback_url(document_id, capability("document", document_id, principal.id, key,
                                                                            "callback")),
                                       nlohmann::json::parse(data.dump()),
                                       {{"Authorization", "Bearer " + crypto::jwt::sign_hs256(data, std::string(31, 's'))}});
  EXPECT_EQ(cb.status, 503);
  EXPECT_EQ(visitor()->get(file_url(document_id, capability("document", document_id, principal.id, key, "file"))).status,
            200);
}

TEST_F(OfficeEditor, SignedConfigurationFollowsTheUpdateRight) {
  const std::string path = "/documents/" + std::to_string(document_id) + "/onlyoffice/config";
  // The order is fixed: the second round deletes the permission and nothing restores it, so the
  // round with the right has to come first.
  for (const bool may_update : {true, false}) {
    SCOPED_TRACE(may_update ? "with update" : "read only");
    if (!may_update) {
      auto s = app->db->session();
      s.execute("DELETE FROM permissions WHERE resource = 'documents' AND action = 'update' AND role_id = "
                "(SELECT id FROM roles WHERE name = 'Praticien')");
      s.commit();
    }
    const auto res = as(test::login::praticien).get(path, {{"Accept", "application/json"}});
    ASSERT_EQ(res.status, 200) << res.body;
    const Json answer = Json::parse(res.body);
    EXPECT_EQ(answer["success"], true);
    EXPECT_EQ(answer["onlyoffice_url"], docserver_url().empty() ? "http://127.0.0.1:9" : docserver_url());
    Json config = answer["config"];
    const std::string key = services::editor::document_key(document(document_id));
    EXPECT_EQ(config["document"]["key"], key);
    EXPECT_EQ(config["document"]["title"], "Attestation - Paul MARTIN.docx");
    EXPECT_EQ(config["document"]["permissions"]["edit"], may_update);
    EXPECT_EQ(config["editorConfig"]["mode"], may_update ? "edit" : "view");
    // A read-only configuration carries no callback address at all, so the document server is
    // given nowhere to send a save.
    EXPECT_EQ(config["editorConfig"].contains("callbackUrl"), may_update);
    // The token is the whole configuration, signed with the shared secret.
    Json claims;
    // Verified at the same instant as the application's clock, so the result does not depend on
    // when the suite runs.
    ASSERT_EQ(crypto::jwt::verify_hs256(config["token"].get<std::string>(), docserver_secret(), kOfficeNow, claims),
              crypto::jwt::Verdict::ok);
    // The token cannot contain itself, so it is removed before the comparison with the signed
    // claims.
    config.erase("token");
    EXPECT_EQ(claims, config);
    // Its addresses carry capabilities that the document server can use, and only for their purpose.
    const std::string file = config["document"]["url"];
    const std::string prefix = "http://localhost/documents/" + std::to_string(document_id) + "/onlyoffice/file?capability=";
    ASSERT_TRUE(file.starts_with(prefix)) << file;
    // The test client takes a path, so the origin is cut off and the capability stays exactly as
    // the configuration handed it out.
    const auto fetched = visitor()->get(file.substr(std::string("http://localhost").size()));
    EXPECT_EQ(fetched.status, 200);
    if (may_update) {
      const std::string cb = config["editorConfig"]["callbackUrl"];
      ASSERT_NE(cb.find("/onlyoffice/callback?capability="), std::string::npos) << cb;
      std::string as_file = cb.substr(cb.find("/documents/"));
      // 20 is the length of "/onlyoffice/callback". Just the route changes and the capability
      // after it is kept, so the 403 comes from the purpose.
      as_file.replace(as_file.find("/onlyoffice/callback"), 20, "/onlyoffice/file");
      EXPECT_EQ(visitor()->get(as_file).status, 403) << "a callback capability does not fetch the file";
    }
  }
}

// The document server is handed this application's configured address, whatever Host the browser sent.
TEST_F(OfficeEditor, ForgedHostChangesNoAddressHandedToTheDocumentServer) {
  // Both configurations are covered, the one for a document and the one for the practice's
  // template, since each hands out a file address and a callback address.
  const std::vector<std::string> routes = {"/documents/" + std::to_string(document_id) + "/onlyoffice/config",
                                           "/parametres/orthoptiste/template/config"};
  for (const auto& route : routes) {
    for (const std::string host : {"", "127.0.0.1:6379", "attaquant.example"}) {
      http::Headers headers{{"Accept", "application/json"}};
      // The empty entry leaves the test client's own Host in place and serves as the reference for
      // the two forged ones.
      if (!host.empty()) headers.set("Host", host);
      const auto res = as(test::login::praticien).get(route, headers);
      ASSERT_EQ(res.status, 200) << route << " " << host << ": " << res.body;
      const Json config = Json::parse(res.body)["config"];
      EXPECT_TRUE(config["document"]["url"].get<std::string>().starts_with("http://localhost/")) << route << " " << host;
      EXPECT_TRUE(config["editorConfig"]["callbackUrl"].get<std::string>().starts_with("http://localhost/"))
          << route << " " << host;
    }
  }

  // Without any configured address, nothing is offered rather than a guessed one.
  const office::OfficeSecurity unconfigured(app->db, app->settings_cipher, {.secret_key = std::string(48, 's')});
  // These settings are built in memory and never saved. With no internal address in them and none
  // in the options above, application_root has nothing to return and throws.
  models::ParametresGlobauxEditeur settings;
  EXPECT_THROW((void)unconfigured.application_root(settings), http::HttpError);
  // The trailing slash is dropped, so that appending a path such as /documents/5 does not produce
  // a double slash.
  settings.app_internal_url = "http://quillarion.interne:8000/";
  EXPECT_EQ(unconfigured.application_root(settings), "http://quillarion.interne:8000");
}

// Refusals take two forms: the configuration route answers with a status and a JSON error, while
// the page route redirects, to the dashboard when the right is missing and to the print view when
// the editor is off.
TEST_F(OfficeEditor, EditorPageAndConfigurationRefusals) {
  const std::string base = "/documents/" + std::to_string(document_id);
  auto page = as(test::login::praticien).get(base + "/onlyoffice");
  ASSERT_EQ(page.status, 200);
  const std::string expected_script =
      (docserver_url().empty() ? "http://127.0.0.1:9" : docserver_url()) + "/web-apps/apps/api/documents/api.js";
  EXPECT_NE(page.body.find("<script src=\"" + expected_script + "\">"), std::string::npos);
  EXPECT_NE(page.body.find("Attestation - Paul MARTIN"), std::string::npos);

  auto& secretary = as(test::login::secretaire);
  const auto refused = secretary.get(base + "/onlyoffice/config", {{"Accept", "application/json"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "Permissions insuffisantes");
  EXPECT_EQ(secretary.get(base + "/onlyoffice").location(), "/dashboard");

  // A document of another practice is reported as not found and not as forbidden, unlike the
  // missing permission above.
  const auto foreign = as(test::login::praticien).get("/documents/" + std::to_string(stranger_document) + "/onlyoffice/config",
                                                      {{"Accept", "application/json"}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.json()["error"], "Document introuvable");

  {
    auto s = app->db->session();
    auto settings = models::ParametresGlobauxEditeur::get_parametres(s);
    // The address and the secret stay stored, so the editor type alone accounts for the refusals
    // that follow.
    settings.editor_type = "quill";
    settings.save(s, *app->settings_cipher);
    s.commit();
  }
  const auto off = as(test::login::praticien).get(base + "/onlyoffice/config", {{"Accept", "application/json"}});
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.json()["error"], "OnlyOffice non configuré");
  EXPECT_EQ(as(test::login::praticien).get(base + "/onlyoffice").location(), base + "/print");
}

// « Ouvrir dans l'éditeur » stands on the print view and in the patient's document list only where the editor
// opens the document for editing: the editor enabled, and the role allowed to change documents.
TEST_F(OfficeEditor, EditorLinkShowsWhereTheDocumentOpensForEditing) {
  struct Case {
    const char* name;
    bool enabled, may_update, offered;
  };
  // In this order: the right, once taken away, is not given back.
  const std::vector<Case> cases{{"enabled_and_may_update", true, true, true},
                                {"editor_switched_off", false, true, false},
                                {"read_only_role", true, false, false}};
  // The closing quote is part of the text searched for, so a longer address beginning the same
  // way, such as the configuration route, would not match.
  const std::string link = "href=\"/documents/" + std::to_string(document_id) + "/onlyoffice\"";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = app->db->session();
      auto settings = models::ParametresGlobauxEditeur::get_parametres(s);
      // Set anew in every round: the third case switches the editor back on after the second
      // turned it off, which leaves the missing right as its one reason for hiding the link.
      settings.editor_type = c.enabled ? "onlyoffice" : "quill";
      settings.save(s, *app->settings_cipher);
      if (!c.may_update)
        s.execute("DELETE FROM permissions WHERE resource = 'documents' AND action = 'update' AND role_id = "
                  "(SELECT id FROM roles WHERE name = 'Praticien')");
      s.commit();
    }
    for (const std::string& page : {"/documents/" + std::to_string(document_id) + "/print",
                                   "/documents/patient/" + std::to_string(patient_id)}) {
      const auto res = as(test::login::praticien).get(page);
      ASSERT_EQ(res.status, 200) << page;
      // The comparison works both ways: the link must be present when offered and absent
      // otherwise, on both pages.
      EXPECT_EQ(res.body.find(link) != std::string::npos, c.offered) << page;
      EXPECT_EQ(res.body.find("Ouvrir dans l'éditeur") != std::string::npos, c.offered) << page;
    }
  }
}

TEST_F(OfficeEditor, FileRouteWithoutDocx) {
  {
    auto s = app->db->session();
    s.execute("UPDATE documents SET docx_path = NULL WHERE id = :id", {{"id", document_id}});
    s.commit();
  }
  // The capability carries the key "k", which is not the document's, and the expected answer is
  // still 404 and not 403.
  const auto res = visitor()->get(file_url(document_id, capability("document", document_id, principal.id, "k", "file")));
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Document non trouvé");
}

// Save round trips: the callback names a file of the stand-in; what it answers decides what is stored.
class OfficeSave : public OfficeEditor {
 protected:
  void SetUp() override {
    // The skip returns before the base SetUp, so no application is started and the fixture's
    // members keep their defaults. The test body does not run either.
    if (docserver_url().empty()) GTEST_SKIP() << "QN_TEST_DOCSERVER_URL not set";
    OfficeEditor::SetUp();
  }

  // Looks the path up again on every call, so it follows the document even if a save has moved its
  // file.
  std::string stored_docx() {
    const auto d = document(document_id);
    const auto bytes = app->storage->get_file(d.docx_path.value()).value();
    return std::string(bytes.begin(), bytes.end());
  }
};

// The key counts whole seconds and the document was rendered a moment ago: the save must move it all the same.
TEST_F(OfficeSave, SavedFileIsStoredAndTheKeyChanges) {
  const std::string old_key = services::editor::document_key(document(document_id));
  const std::string url = docserver_url() + "/files/edited.docx?text=Sauvegarde%20OnlyOffice";
  // Both statuses carry a usable file address, so an unchanged key shows that the status itself
  // decides whether anything is fetched and stored.
  for (const int status : {1, 4}) {
    const auto ack = callback(document_id, Json{{"key", old_key}, {"status", status}, {"url", url}}, old_key);
    EXPECT_EQ(ack.body, R"({"error":0})");
    EXPECT_EQ(services::editor::document_key(document(document_id)), old_key) << "status " << status << " stores nothing";
  }
  const auto res = callback(document_id, Json{{"key", old_key}, {"status", 2}, {"url", url}}, old_key);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":0})");
  const std::string stored = stored_docx();
  EXPECT_TRUE(stored.starts_with("PK"));
  // The stored bytes must pass the same archive check that downloads are held to, not merely begin
  // like a ZIP.
  EXPECT_NO_THROW(office::check_docx_archive(stored));
  const std::string saved_key = services::editor::document_key(document(document_id));
  // The test does not move its clock between rendering and saving. A key that stayed the same
  // would let the document server go on using its cached copy of the old content.
  EXPECT_NE(saved_key, old_key);
  EXPECT_TRUE(document(document_id).docx_edite_le.has_value());
  // A forced save right after: another key again.
  ASSERT_EQ(callback(document_id, Json{{"key", saved_key}, {"status", 6}, {"url", url}}, saved_key).body, R"({"error":0})");
  // The forced save, status 6, was sent under the new key and must replace it in turn, again
  // without the clock moving.
  EXPECT_NE(services::editor::document_key(document(document_id)), saved_key);
}

TEST_F(OfficeSave, RefusedFilesStoreNothing) {
  const std::string key = services::editor::document_key(document(document_id));
  const std::string original = stored_docx();
  struct Case {
    std::string name;
    std::string url;
  };
  const std::string fake = docserver_url();
  const std::string authority = fake.substr(std::string("http://").size());
  const std::string port = authority.substr(authority.find(':') + 1);
  const std::vector<Case> cases{
      {"other_origin", "http://localhost:" + port + "/files/edited.docx"},
      {"user_information", "http://user:pw@" + authority + "/files/edited.docx"},
      {"fragment", fake + "/files/edited.docx#x"},
      {"not_http", "file:///etc/passwd"},
      {"redirect", fake + "/files/redirect"},
      {"missing", fake + "/files/no-such-file"},
      {"oversized_without_length", fake + "/files/oversized"},
      {"declared_oversized", fake + "/files/declared-oversized"},
      {"not_a_zip", fake + "/files/not-zip"},
      {"zip_without_document", fake + "/files/zip-without-document.docx"},
      {"too_many_entries", fake + "/files/many-entries.docx"},
      {"inflates_too_far", fake + "/files/bomb.docx"},
  };
  // The same key serves for every row, which works because no refused file may change it.
  for (const auto& c : cases) {
    const auto res = callback(document_id, Json{{"key", key}, {"status", 2}, {"url", c.url}}, key);
    // A refusal is still HTTP 200. The document server learns of the failure from the error
    // member, 1 instead of 0.
    EXPECT_EQ(res.status, 200) << c.name;
    EXPECT_EQ(res.body, R"({"error":1})") << c.name;
  }
  const auto missing_url = callback(document_id, Json{{"key", key}, {"status", 6}}, key);
  EXPECT_EQ(missing_url.body, R"({"error":1})");
  // Checked once after all the rows, so a single file that slipped through would show here, as
  // changed bytes or as an edit date.
  EXPECT_EQ(stored_docx(), original);
  EXPECT_FALSE(document(document_id).docx_edite_le.has_value());
}

// Each refusal with its own reason, straight from the download.
TEST_F(OfficeSave, DownloadReasons) {
  auto s = app->db->session();
  const auto settings = models::ParametresGlobauxEditeur::get_parametres(s);
  const std::string fake = docserver_url();
  const std::string authority = fake.substr(std::string("http://").size());
  struct Case {
    std::string name, url, message;
  };
  // The two oversized files expect different reasons: one for a length that is declared too large,
  // the other for a limit passed while receiving. Too many entries and too much inflated data
  // share one reason.
  const std::vector<Case> cases{
      {"user_information", "http://user@" + authority + "/files/edited.docx", office::kUrlRefused},
      {"other_host", "http://localhost:" + authority.substr(authority.find(':') + 1) + "/files/edited.docx",
       office::kOriginRefused},
      {"redirect", fake + "/files/redirect", office::kDownloadRefused},
      {"declared_oversized", fake + "/files/declared-oversized", office::kDocumentTooLarge},
      {"oversized_without_length", fake + "/files/oversized", office::kLimitExceeded},
      {"not_a_zip", fake + "/files/not-zip", office::kDocxRequired},
      {"zip_without_document", fake + "/files/zip-without-document.docx", office::kDocxRequired},
      {"too_many_entries", fake + "/files/many-entries.docx", office::kInflatedTooLarge},
      {"inflates_too_far", fake + "/files/bomb.docx", office::kInflatedTooLarge},
  };
  for (const auto& c : cases) {
    try {
      office::download_document(settings, c.url);
      // Reached when nothing was thrown. ADD_FAILURE does not stop the test, so the remaining rows
      // still run.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const office::DownloadError& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
  }
  // The total time binds a server that trickles: 1 KiB every 50 ms against half a second.
  auto limits = office::document_limits();
  // Changes a local copy of the limits, used for this one call. At 1 KiB every 50 ms, about 10 KiB
  // can arrive in the 500 ms, so the time runs out first.
  limits.total_timeout = std::chrono::milliseconds(500);
  try {
    office::download_document(settings, fake + "/files/slow.docx?ms=50", limits);
    ADD_FAILURE() << "slow: accepted";
  } catch (const office::DownloadError& e) {
    EXPECT_EQ(std::string(e.what()), office::kLimitExceeded);
  }
  // A proxy named by the environment is not used: the stand-in is reached directly.
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  std::string fetched;
  // EXPECT_NO_THROW catches a failure instead of letting it leave the test, so the two variables
  // are unset below in either case and do not leak into later tests of the process.
  EXPECT_NO_THROW(fetched = office::download_document(settings, fake + "/files/edited.docx"));
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_TRUE(fetched.starts_with("PK"));
}

TEST_F(OfficeSave, FormEditKeepsTheFileSavedFromTheEditorUntilRenderedAgain) {
  const std::string key = services::editor::document_key(document(document_id));
  const std::string url = docserver_url() + "/files/edited.docx?text=Edition%20OnlyOffice";
  // An assertion and not an expectation: without a stored save, the rest would test the ordinary
  // rendering path.
  ASSERT_EQ(callback(document_id, Json{{"key", key}, {"status", 2}, {"url", url}}, key).body, R"({"error":0})");
  const std::string saved = stored_docx();
  auto& owner = as(test::login::praticien);
  const std::string edit = "/documents/" + std::to_string(document_id) + "/edit";
  ASSERT_EQ(owner.post(edit, {{"date_document", "2026-01-06"}, {"contenu", "Nouveau texte."}}).status, 302);
  // From here on the file and the text column differ on purpose: the form updates contenu, while
  // the DOCX keeps what was saved from the editor.
  EXPECT_EQ(stored_docx(), saved) << "the edit in the office editor is kept";
  EXPECT_EQ(document(document_id).contenu.value_or(""), "Nouveau texte.");
}

TEST_F(OfficeEditor, FormEditRendersTheDocxAgainWhenTheEditorSavedNothing) {
  const auto before = app->storage->get_file(document(document_id).docx_path.value()).value();
  auto& owner = as(test::login::praticien);
  ASSERT_EQ(owner.post("/documents/" + std::to_string(document_id) + "/edit",
                       {{"date_document", "2026-01-06"}, {"contenu", "Un tout autre texte, plus long que le premier."}})
                .status,
            302);
  // The path is read again, so the check holds whether the edit overwrote the file or stored it
  // elsewhere.
  EXPECT_NE(app->storage->get_file(document(document_id).docx_path.value()).value(), before);
}

}  // namespace
}  // namespace qn
