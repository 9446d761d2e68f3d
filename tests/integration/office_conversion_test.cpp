// Conversion of an assessment's report to PDF against the fake document server that scripts/test starts
// (QN_TEST_DOCSERVER_URL): the request it received (fields in order, signed body and header, a file
// address with a file capability), its answers and errors as a table, the PDF address's origin rule,
// and the editor settings read again at each call. The fake fetches the report from a small stand-in of
// the assessment report file route served on a loopback port.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/services/office/office_conversion_service.hpp"
#include "app/services/office/office_security.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/docx/document.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/net/http_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/office_pdf.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using services::ConversionResult;
using services::OfficeConversionService;

// Runs the conversion service against a live document server and a loopback web app that hands out
// the source report. The fixture gives the capability signer and the service one shared clock that
// stands still, so keys and tokens can be recomputed exactly. A test first calls set_editor, which
// chooses the server's behaviour and a fresh path, then converts, then reads back through
// received() what arrived under that path. Calling set_editor again moves the test to a new path,
// so earlier requests drop out of later counts.
constexpr std::int64_t kConversionNow = 1'765'800'000;
// No file is created at this path. The tests use it as text that enters the conversion key, while
// the route serves bytes built in memory.
constexpr const char* kDocxPath = "7/cabinet/patients/3/bilans/bilan-orthoptique-15122025-1200.docx";

// Building a std::string from a null pointer is undefined, so an unset variable becomes an empty
// string and is treated like one set to nothing.
std::string conversion_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Six random bytes give twelve hexadecimal digits, enough to keep the paths of cases that share
// one document server apart.
std::string conversion_tag() { return crypto::hex_lower(crypto::random_bytes(6)); }

class OfficeConversion : public ::testing::Test {
 protected:
  void SetUp() override {
    docserver = conversion_env("QN_TEST_DOCSERVER_URL");
    secret = conversion_env("QN_TEST_DOCSERVER_SECRET");
    // A secret shorter than 32 characters skips the test as well. GTEST_SKIP returns from SetUp at
    // once, so the members below stay unset, and GoogleTest then doesn't run the test body.
    if (docserver.empty() || secret.size() < 32) GTEST_SKIP() << "QN_TEST_DOCSERVER_URL not set";
    db = test::fresh_database();
    cipher = std::make_shared<crypto::SettingsCipher>(std::string(40, 'k'));
    // Signing and checking capabilities read the same clock as the conversion service. It doesn't
    // advance by itself, so a slow conversion can't make a capability expire halfway through.
    office = std::make_shared<services::office::OfficeSecurity>(
        db, cipher,
        services::office::OfficeSecurity::Options{
            .secret_key = std::string(48, 's'), .fallback_secret = "", .clock = [this] { return clock.load(); }});
    {
      // The block ends this session after its commit. The practice has to be committed before
      // other sessions can see it.
      auto s = db->session();
      cabinet = models::Cabinet::create_default_cabinet(s).id;
      s.commit();
    }
    OfficeConversionService::Options options;
    options.clock = [this] { return clock.load(); };
    // 16 MiB, or 16,777,216 bytes. The "pdf_too_large" case below depends on the server's answer
    // going over this cap.
    options.max_pdf_bytes = 16 * 1024 * 1024;
    // The fake converts one document at a time with LibreOffice, whose first start takes long on a busy
    // machine: the cases of both databases queue behind each other.
    options.conversion_timeout = std::chrono::seconds(300);
    service = std::make_shared<OfficeConversionService>(db, office, options);

    // The assessment report file route: the report DOCX for a valid file capability of kind "bilan".
    report = [] {
      docx::Document d;
      d.add_paragraph("Rapport du bilan orthoptique converti");
      return d.to_bytes();
    }();
    web = std::make_unique<http::WebApp>(http::WebAppOptions{});
    web->add_route("/bilans/bilan/<int:bilan_id>/onlyoffice/file", "bilans.onlyoffice_file", {"GET"},
                   [this](http::Request& req) {
                     // A request without the parameter is checked as an empty token, so it takes
                     // the same path as a token that fails verification.
                     const std::string* token = req.args().find("capability");
                     auto claims = office->verify_capability(token ? *token : "");
                     std::lock_guard lock(mutex);
                     // Refused fetches are recorded too, as a null value. A count of one therefore
                     // also shows that no refused attempt came before the good one.
                     file_requests.push_back(claims ? *claims : Json());
                     if (!claims) return http::Response(403, "refusé", "text/plain");
                     return http::Response(200, std::string(report.begin(), report.end()),
                                           "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
                   });
    // The route is added before the server starts. The server works on the WebApp by reference, so
    // the WebApp has to outlive it.
    live = std::make_unique<test::LiveServer>(*web);
    // The port is known only once the server is up. The trailing slash matters: the expected file
    // address is made by appending "bilans/..." directly.
    app_url = "http://127.0.0.1:" + std::to_string(live->port()) + "/";
  }

  // Editor settings naming the fake under a path of its own: `mode` chooses how it answers.
  std::string set_editor(const std::string& mode, std::optional<std::string> jwt_secret, std::string type = "onlyoffice") {
    // For mode "ok" this gives a path such as "/s/ok/0a1b2c3d4e5f". The member is overwritten
    // because received() filters on it.
    prefix = "/s/" + mode + "/" + conversion_tag();
    auto s = db->session();
    auto row = models::ParametresGlobauxEditeur::get_parametres(s);
    row.editor_type = type;
    row.onlyoffice_url = docserver + prefix;
    // Clears any internal address in the settings row, so that the address set just above is the
    // one left in it.
    row.onlyoffice_internal_url.reset();
    row.set_jwt_secret(*cipher, jwt_secret.value_or(""));
    // Has to follow set_jwt_secret, which has just been given an empty string in this case. The
    // reset leaves the field without a value rather than with an empty secret.
    if (!jwt_secret) row.onlyoffice_jwt_secret.reset();
    row.save(s, *cipher);
    return prefix;
  }

  // The record is built in memory and not saved. Its id 5 comes back in the title, the file
  // address and the key; an empty optional as path stands for an assessment without a report.
  models::Bilan bilan(std::optional<std::string> path = std::string(kDocxPath)) const {
    models::Bilan b;
    b.id = 5;
    b.cabinet_id = cabinet;
    b.rapport_ia_docx_path = std::move(path);
    return b;
  }

  // What the fake received under the case's path.
  Json received() const {
    // Asks the server for the requests logged under the current prefix. Other tests may use the
    // same server, so an unfiltered list could hold their requests too.
    net::HttpCall call;
    call.request.url = docserver + "/fake/requests?prefix=" + prefix;
    return Json::parse(net::perform(call).body);
  }

  std::string docserver, secret, prefix, app_url;
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<crypto::SettingsCipher> cipher;
  std::shared_ptr<services::office::OfficeSecurity> office;
  std::shared_ptr<OfficeConversionService> service;
  std::int64_t cabinet = 0;
  // Atomic because the file route reads it from the server's threads while the test thread owns
  // the fixture.
  std::atomic<std::int64_t> clock{kConversionNow};
  docx::Bytes report;
  // What the file route records: declared before the server, whose threads run the route until it stops.
  std::mutex mutex;
  std::vector<Json> file_requests;
  // Members are destroyed in reverse order, so the server below goes first and then the WebApp it
  // refers to. Swapping these two lines would break that.
  std::unique_ptr<http::WebApp> web;
  std::unique_ptr<test::LiveServer> live;
};

TEST_F(OfficeConversion, SendsASignedRequestAndAnswersTheConvertedPdf) {
  set_editor("ok", secret);
  const ConversionResult result = service->convert_docx_to_pdf(bilan(), app_url);
  ASSERT_TRUE(result.success) << result.error;
  EXPECT_EQ(result.error, "");
  ASSERT_TRUE(result.pdf);

  // The request: fields in order, signed in the body and in the header alike.
  const Json got = received();
  // An ASSERT, since got[0] on an empty constant array would be undefined behaviour.
  ASSERT_EQ(got.size(), 1u) << got.dump(2);
  const Json& req = got[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/ConvertService.ashx");
  EXPECT_EQ(req["headers"]["content-type"], "application/json");
  EXPECT_EQ(req["headers"]["accept"], "application/xml");
  // ordered_json keeps the fields in the order they were sent. A sorting JSON type would hide a
  // change of order from the check below.
  const Json body = Json::parse(req["body"].get<std::string>());
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"async", "filetype", "key", "outputtype", "title", "url", "token"}));
  // Can be recomputed after the fact because the service read the same unmoving clock value.
  const std::string key = OfficeConversionService::conversion_key(5, kDocxPath, kConversionNow);
  EXPECT_EQ(body["async"], false);
  EXPECT_EQ(body["filetype"], "docx");
  EXPECT_EQ(body["key"], key);
  EXPECT_EQ(body["outputtype"], "pdf");
  EXPECT_EQ(body["title"], "bilan_5.docx");
  EXPECT_EQ(req["headers"]["authorization"], "Bearer " + body["token"].get<std::string>());
  Json claims;
  ASSERT_EQ(crypto::jwt::verify_hs256(body["token"].get<std::string>(), secret, kConversionNow, claims), crypto::jwt::Verdict::ok);
  // The token can't contain itself. With it removed, the body must equal the signed claims
  // character for character, including field order.
  Json unsigned_body = body;
  unsigned_body.erase("token");
  EXPECT_EQ(claims.dump(), unsigned_body.dump());

  // The file address: the report route under the site's root, its only query a file capability.
  const std::string url = body["url"];
  const std::string route = app_url + "bilans/bilan/5/onlyoffice/file?capability=";
  // Must hold before the next substr, which throws when the address is shorter than the expected
  // route.
  ASSERT_EQ(url.substr(0, route.size()), route) << url;
  const auto capability = office->verify_capability(url.substr(route.size()));
  ASSERT_TRUE(capability);
  // Comparing the whole text also catches an additional claim or a changed order. The key is the
  // conversion key, which ties the capability to this one conversion.
  EXPECT_EQ(capability->dump(), Json({{"kind", "bilan"}, {"object_id", 5}, {"cabinet_id", cabinet}, {"key", key},
                                      {"purpose", "file"}})
                                    .dump());
  {
    // The route appends from a server thread, so the list is read under the same mutex.
    std::lock_guard lock(mutex);
    ASSERT_EQ(file_requests.size(), 1u);
    EXPECT_EQ(file_requests[0]["purpose"], "file");
  }

  // What came back is the PDF of that report.
  test::ScratchDir dir("qn-conversion");
  // The stream is a temporary that is destroyed at the end of this statement. The file is thus
  // flushed and closed before pdftotext opens it.
  std::ofstream(dir.path() / "out.pdf", std::ios::binary)
      .write(reinterpret_cast<const char*>(result.pdf->data()), static_cast<std::streamsize>(result.pdf->size()));
  const std::string cmd = "pdftotext -enc UTF-8 '" + (dir.path() / "out.pdf").string() + "' '" +
                          (dir.path() / "out.txt").string() + "'";
  // Also fails when pdftotext isn't installed, because the shell then returns a non-zero status.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream txt(dir.path() / "out.txt");
  // The extra parentheses keep this from being parsed as a function declaration; the empty braces
  // are the end-of-stream iterator.
  const std::string text((std::istreambuf_iterator<char>(txt)), {});
  EXPECT_NE(text.find("Rapport du bilan orthoptique converti"), std::string::npos) << text;
}

TEST_F(OfficeConversion, APdfOfferedOnLocalhostIsFetchedFromTheServersHost) {
  set_editor("localhost-pdf", secret);
  const ConversionResult result = service->convert_docx_to_pdf(bilan(), app_url);
  ASSERT_TRUE(result.success) << result.error;
  ASSERT_TRUE(result.pdf);
  EXPECT_EQ(std::string(result.pdf->begin(), result.pdf->begin() + 5), "%PDF-");
}

struct AnswerCase {
  // Becomes the suffix of the test's name, so it has to be unique in the table and made of
  // letters, digits and underscores.
  const char* name;
  const char* mode;
  bool success;
  std::string error;  // the whole text, or its beginning when `prefix_only`
  bool prefix_only = false;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& os, const AnswerCase& c) { return os << c.name; }

class OfficeConversionAnswers : public OfficeConversion, public ::testing::WithParamInterface<AnswerCase> {
 protected:
  void SetUp() override { OfficeConversion::SetUp(); }
};

TEST_P(OfficeConversionAnswers, GivesTheTextOfTheFailure) {
  const auto& c = GetParam();
  set_editor(c.mode, secret);
  // Created before the conversion so that it is already listening when the failure is logged.
  test::LogCapture log;
  const ConversionResult result = service->convert_docx_to_pdf(bilan(), app_url);
  EXPECT_EQ(result.success, c.success);
  // Used for the unreadable XML answer, where further detail follows the fixed beginning.
  if (c.prefix_only) {
    EXPECT_EQ(result.error.substr(0, c.error.size()), c.error) << result.error;
  } else {
    EXPECT_EQ(result.error, c.error);
  }
  if (c.success) {
    ASSERT_TRUE(result.pdf);
    // "PK" opens a ZIP container, which is what a DOCX is. This mode returns a file that isn't a
    // PDF, and the service passes the bytes on without looking for a PDF header.
    EXPECT_EQ(std::string(result.pdf->begin(), result.pdf->begin() + 2), "PK");
  } else {
    EXPECT_FALSE(result.pdf);
    EXPECT_TRUE(log.contains("[OnlyOffice Conversion] " + result.error)) << ::testing::PrintToString(log.lines());
  }
  // One logged request in failing cases too: the service reports the error and doesn't send the
  // conversion again.
  EXPECT_EQ(received().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Fake, OfficeConversionAnswers,
    ::testing::Values(
        AnswerCase{"source_download_error", "error-4", false,
                   "Erreur conversion: Erreur de téléchargement du fichier source"},
        AnswerCase{"token_error", "error-8", false, "Erreur conversion: Erreur de token JWT"},
        AnswerCase{"unknown_code", "error-9", false, "Erreur conversion: Erreur code -9"},
        AnswerCase{"explicit_success_code", "zero-code-pdf", true, ""},
        AnswerCase{"no_file_url", "no-fileurl", false, "URL du PDF converti non retournée par OnlyOffice"},
        AnswerCase{"server_error", "http-500", false, "Erreur API OnlyOffice: HTTP 500"},
        AnswerCase{"not_xml", "not-xml", false, "Erreur parsing réponse OnlyOffice: ", true},
        // The PDF address must be one of the server's own, is not followed elsewhere and is capped.
        AnswerCase{"pdf_on_another_host", "foreign-pdf", false, "Erreur conversion: Origine du document non autorisée"},
        AnswerCase{"pdf_redirected", "pdf-redirect", false, "Impossible de télécharger le PDF: HTTP 302"},
        AnswerCase{"pdf_too_large", "pdf-oversized", false, "Erreur conversion: réponse trop volumineuse"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OfficeConversion, WithoutSharedSecretTheRequestCarriesNoToken) {
  // A mode that ends in an error is enough here, since the test is about the request that was
  // sent.
  set_editor("error-7", std::nullopt);
  const ConversionResult result = service->convert_docx_to_pdf(bilan(), app_url);
  EXPECT_EQ(result.error, "Erreur conversion: Erreur d'entrée (format non supporté)");
  const Json got = received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(got[0]["headers"].contains("authorization"));
  EXPECT_FALSE(Json::parse(got[0]["body"].get<std::string>()).contains("token"));
}

TEST_F(OfficeConversion, ReadsTheEditorSettingsAtEachCall) {
  // A wrong secret first: the server refuses the token. Once the settings hold the right one, the same
  // service instance signs with it.
  set_editor("zero-code-pdf", std::string(40, 'x'));
  EXPECT_EQ(service->convert_docx_to_pdf(bilan(), app_url).error, "Erreur conversion: Erreur de token JWT");
  set_editor("zero-code-pdf", secret);
  EXPECT_TRUE(service->convert_docx_to_pdf(bilan(), app_url).success);
}

TEST_F(OfficeConversion, RefusesWithoutNetworkWhenItCannotConvert) {
  struct Case {
    const char* name;
    const char* type;
    std::optional<std::string> path;
    const char* error;
  };
  for (const auto& c : {Case{"quill editor", "quill", std::string(kDocxPath), "OnlyOffice non configuré pour la conversion"},
                        Case{"no report path", "onlyoffice", std::nullopt, "Aucun fichier DOCX disponible pour ce bilan"},
                        Case{"empty report path", "onlyoffice", std::string(), "Aucun fichier DOCX disponible pour ce bilan"}}) {
    SCOPED_TRACE(c.name);
    // Mode "ok" would convert, so a failure here must come from the service's own checks and not
    // from the server.
    set_editor("ok", secret, c.type);
    const ConversionResult result = service->convert_docx_to_pdf(bilan(c.path), app_url);
    EXPECT_FALSE(result.success);
    EXPECT_FALSE(result.pdf);
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(received().size(), 0u);
  }
  // The same service instance answers differently after each change, so availability follows the
  // stored settings too.
  set_editor("ok", secret, "quill");
  EXPECT_FALSE(service->is_conversion_available());
  set_editor("ok", secret);
  EXPECT_TRUE(service->is_conversion_available());
}

TEST_F(OfficeConversion, AnUnreachableServerIsReported) {
  auto s = db->session();
  auto row = models::ParametresGlobauxEditeur::get_parametres(s);
  row.editor_type = "onlyoffice";
  // Port 1 on loopback normally has no listener, so the connection fails at once instead of
  // running into the long conversion timeout.
  row.onlyoffice_url = "http://127.0.0.1:1";
  row.save(s, *cipher);
  const ConversionResult result = service->convert_docx_to_pdf(bilan(), app_url);
  EXPECT_FALSE(result.success);
  // The fixed beginning is 36 characters long, final space included. What follows describes the
  // network error and may vary between systems.
  EXPECT_EQ(result.error.substr(0, 36), "Impossible de contacter OnlyOffice: ") << result.error;
}

// Uses no fixture, so it runs even where no document server is configured.
TEST(OfficeConversionKey, SameSecondSameKeyNextSecondAnother) {
  const auto key = OfficeConversionService::conversion_key(5, kDocxPath, kConversionNow);
  EXPECT_EQ(key.size(), 20u);
  // npos means that no character falls outside lowercase hexadecimal.
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key, OfficeConversionService::conversion_key(5, kDocxPath, kConversionNow));
  // The time is part of the hashed text, so 1765800001 in place of 1765800000 changes the key. The
  // next check does the same with the assessment's id.
  EXPECT_NE(key, OfficeConversionService::conversion_key(5, kDocxPath, kConversionNow + 1));
  EXPECT_NE(key, OfficeConversionService::conversion_key(6, kDocxPath, kConversionNow));
  // sha256("5-<path>-1765800000"), its first 20 digits.
  EXPECT_EQ(key, "fcc558cab98387fe134a");
}

}  // namespace
}  // namespace qn
