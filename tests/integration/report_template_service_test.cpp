// The report template's existence with each storage backend (a copy in the bucket counts, so does the
// local file, an empty copy does not, and a bucket that cannot be reached leaves the local file to
// answer), its bytes read from wherever it exists, and its editor configuration with the key of the
// practice's last change.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/office/report_template_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/office_pdf.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
namespace tpl = services::report_template;
using Json = nlohmann::ordered_json;

// Checks when a practice's template counts as existing, and what the editor is told about it. The
// parameterised fixture saves storage settings for each case and places copies in a real bucket
// through its own client or on disk; the test then asks template_exists and read_template, which
// must agree. The second fixture needs only a database: it builds the editor configuration and
// compares it with expected JSON or with a document key computed from a known time.
enum class TemplateCopy { nowhere, bucket_docx, bucket_empty };

// bucket_unreachable changes only the endpoint saved in the settings, not the client that fills
// the bucket. expected serves for both questions, existence and a successful read.
struct ExistsCase {
  const char* name;
  bool s3_active;
  TemplateCopy bucket;
  bool local_file;
  bool bucket_unreachable;
  bool expected;
};

// GoogleTest prints a parameter through this operator; without it a failure would show the
// struct's raw bytes.
std::ostream& operator<<(std::ostream& os, const ExistsCase& c) { return os << c.name; }

class ReportTemplateExists : public ::testing::TestWithParam<ExistsCase> {
 protected:
  void SetUp() override {
    const char* endpoint = std::getenv("QN_TEST_S3_ENDPOINT");
    // The skip returns from SetUp and GoogleTest then leaves out the test body, so the null
    // storage and client are never used.
    if (!endpoint || !*endpoint) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
    db = test::fresh_database();
    cipher = std::make_shared<crypto::SettingsCipher>(std::string(40, 'k'));
    services::StorageOptions options;
    options.upload_folder = dir.path() / "uploads";
    // No waiting and a single attempt, so the unreachable cases end quickly instead of going
    // through retries.
    options.client.sleep = [](std::chrono::milliseconds) {};
    options.client.max_attempts = 1;
    storage = std::make_shared<services::StorageService>(db, cipher, options);
    // Six random bytes give 12 hex digits, so objects left by an earlier run cannot be taken for
    // this case's copy.
    bucket_name = "qn-tpl-" + crypto::hex_lower(crypto::random_bytes(6));
    s3::ClientOptions o;
    o.sleep = [](std::chrono::milliseconds) {};
    // Speaks to the test endpoint directly, bypassing the saved settings. It can therefore fill
    // the bucket even when the service is set to local storage.
    client = std::make_unique<s3::Client>(s3::Config{endpoint, bucket_name, "S3RVER", "x", "us-east-1", false}, o);
    client->create_bucket();
    const auto& c = GetParam();
    auto s = db->session();
    auto row = models::ParametresGlobauxStockage::get_parametres(s);
    // The bucket fields below are filled in even for "local". That makes the last case meaningful:
    // the bucket is reachable and holds a copy, yet must be ignored because of this type.
    row.storage_type = c.s3_active ? "s3" : "local";
    // A closed port: every request of the service fails at once.
    row.s3_endpoint = c.bucket_unreachable ? std::string("http://127.0.0.1:1") : std::string(endpoint);
    row.s3_bucket = bucket_name;
    row.s3_access_key = "S3RVER";
    // Stored under the same cipher the storage service was given; with another one the service
    // could not recover the secret.
    row.set_s3_secret_key(*cipher, "x");
    row.s3_use_ssl = false;
    row.s3_path_prefix = "";
    row.save(s, *cipher);
  }

  test::ScratchDir dir{"qn-template-exists"};
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<crypto::SettingsCipher> cipher;
  std::shared_ptr<services::StorageService> storage;
  std::string bucket_name;
  std::unique_ptr<s3::Client> client;
};

TEST_P(ReportTemplateExists, CountsANonEmptyCopyInStorageOrTheLocalFile) {
  const auto& c = GetParam();
  // The relative path doubles as the object key, because the path prefix in the settings is empty.
  const std::string rel = tpl::get_template_relative_path(12);
  // Four bytes are enough to count as a copy. The empty variant below does create an object, of
  // length 0, which must be treated as no template.
  if (c.bucket == TemplateCopy::bucket_docx) client->put_object(rel, {'P', 'K', 3, 4});
  if (c.bucket == TemplateCopy::bucket_empty) client->put_object(rel, {});
  // Writes where the service itself looks, by asking it for its folder instead of repeating the
  // path.
  if (c.local_file) tpl::create_default_template(storage->upload_folder(), 12);
  EXPECT_EQ(tpl::template_exists(*storage, 12), c.expected);
  // What exists can be opened: the local file, else the copy in storage.
  const auto bytes = tpl::read_template(*storage, 12);
  EXPECT_EQ(bytes.has_value(), c.expected);
  if (bytes) {
    // Taking two bytes is within bounds for each source used here: the bucket copy has four, and
    // the local file is a full .docx.
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 2), "PK");
  }
  // Another practice's template is never this one's.
  EXPECT_FALSE(tpl::template_exists(*storage, 13));
}

// Each case's name becomes part of its test name, so names must be unique and keep to letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Backends, ReportTemplateExists,
    ::testing::Values(ExistsCase{"s3_copy_only", true, TemplateCopy::bucket_docx, false, false, true},
                      ExistsCase{"s3_local_file_only", true, TemplateCopy::nowhere, true, false, true},
                      ExistsCase{"s3_empty_copy_only", true, TemplateCopy::bucket_empty, false, false, false},
                      ExistsCase{"s3_neither", true, TemplateCopy::nowhere, false, false, false},
                      ExistsCase{"s3_unreachable_with_local_file", true, TemplateCopy::nowhere, true, true, true},
                      ExistsCase{"s3_unreachable_without_local_file", true, TemplateCopy::nowhere, false, true, false},
                      ExistsCase{"local_file", false, TemplateCopy::nowhere, true, false, true},
                      ExistsCase{"local_none_while_the_bucket_has_one", false, TemplateCopy::bucket_docx, false, false,
                                 false}),
    [](const auto& info) { return std::string(info.param.name); });

class ReportTemplateConfig : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // Creates the practice but no settings row; the two tests differ in whether they add one.
    cabinet = models::Cabinet::create_default_cabinet(s()).id;
    s().commit();
  }
  std::int64_t cabinet = 0;
};

TEST_F(ReportTemplateConfig, CarriesTheAddressesTheUserAndTheRights) {
  using namespace std::chrono;
  // This call is what gives the practice its settings row: the other test has the same SetUp, does
  // not make the call and ends with none.
  auto row = models::ParametresOrthoptiste::get_parametres(s(), cabinet).value();
  // 4 March 2026, 09:00:00. Fixing the time lets the expected document key be computed from the
  // same value.
  const sql::Timestamp changed = floor<seconds>(sys_days{2026y / 3 / 4}) + hours{9};
  s().execute("UPDATE parametres_orthoptiste SET updated_at = :t WHERE id = :id", {{"t", changed}, {"id", row.id}});
  s().commit();

  // The flag must show in two places, permissions.edit and editorConfig.mode; the rest of the
  // configuration is the same in both rounds.
  for (const bool edit : {true, false}) {
    SCOPED_TRACE(edit ? "edit" : "view");
    const Json config = tpl::build_template_onlyoffice_config(s(), cabinet, "https://app/f", "https://app/c", 42,
                                                              "Claire Martin", edit);
    const std::string id = std::to_string(cabinet);
    const Json expected = Json::parse(R"({"documentType": "word",
       "document": {"fileType": "docx", "key": ")" + tpl::build_template_document_key(cabinet, changed) +
                                      R"(", "title": "Template_Rapport_Cabinet_)" + id + R"(", "url": "https://app/f",
         "permissions": {"edit": )" + (edit ? "true" : "false") + R"(, "download": true, "print": true,
                         "comment": false, "review": false}},
       "editorConfig": {"callbackUrl": "https://app/c", "mode": ")" + (edit ? "edit" : "view") + R"(",
         "lang": "fr", "user": {"id": "42", "name": "Claire Martin"},
         "customization": {"forcesave": true, "autosave": true}},
       "type": "desktop"})");
    // ordered_json keeps insertion order, so comparing the dumps checks the order of the fields as
    // well as their values. The user id goes in as the number 42 and must come out as the string
    // "42".
    EXPECT_EQ(config.dump(), expected.dump());
  }
}

TEST_F(ReportTemplateConfig, APracticeWithoutSettingsGetsTheKeyOfNowAndNoRow) {
  using namespace std::chrono;
  // The key depends on the current second, which may tick over during the call. If it starts at
  // 12:00:00 and ends at 12:00:01, either key is right, so both are accepted.
  const auto before = floor<seconds>(system_clock::now());
  const Json config = tpl::build_template_onlyoffice_config(s(), cabinet, "u", "c", 1, "n");
  const auto after = floor<seconds>(system_clock::now());
  const std::string key = config["document"]["key"];
  EXPECT_TRUE(key == tpl::build_template_document_key(cabinet, before) ||
              key == tpl::build_template_document_key(cabinet, after));
  // Building the configuration must only read: the fallback to the current time may not create a
  // settings row.
  EXPECT_EQ(test::count_rows(*db, "parametres_orthoptiste"), 0);
}

}  // namespace
}  // namespace qn
