// The assessment report written from Markdown: plainly without a practice template, into the template when
// there is one (filled with the assessment's patient, date, author and type), plainly again with a warning
// when the template cannot be used, at the caller's path when given, and copied to the bucket under the
// assessment's report path when S3 is on. Every file is opened by LibreOffice.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/bilan.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/services/office/docx_service.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/services/office/report_injection_service.hpp"
#include "app/services/office/report_template_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/docx/document.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/office_pdf.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/test_bucket.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qn;

// Fixture for the report writer without the web layer: a storage service built by hand over a
// scratch upload folder, and one assessment dated 9 March 2026 for the patient Jeanne MARTIN. Each
// test builds its DocxService on that storage and reads the written file back.
class BilanReportDocx : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    options.upload_folder = dir.path() / "uploads";
    // The storage's S3 client is given a sleep that returns at once, so waits that go through it
    // cost the tests no time.
    options.client.sleep = [](std::chrono::milliseconds) {};
    storage = std::make_shared<services::StorageService>(db, cipher, options);
    cabinet_id = test::make_cabinet(s(), "Cabinet rapport");
    const auto user_id = test::make_user(s(), cabinet_id, "redactrice", "Praticien");
    const auto patient_id = test::make_patient(s(), cabinet_id, user_id, "MARTIN", "Jeanne");
    models::Bilan b;
    b.cabinet_id = cabinet_id;
    b.patient_id = patient_id;
    b.orthophoniste_id = user_id;
    b.date_bilan = std::chrono::sys_days{std::chrono::year{2026} / 3 / 9};
    bilan = models::Bilan::create(s(), b);
    s().commit();
  }

  // The expected place of a report when the caller gives no path: the upload folder followed by
  // the path generated for the assessment. The bucket test uses the same relative path as its
  // object key.
  fs::path report_path() { return options.upload_folder / services::editor::generate_bilan_docx_path(s(), bilan); }

  test::ScratchDir dir{"qn-bilan-report"};
  // The storage and the test share this cipher, so S3 settings that the bucket test writes with it
  // can be read by the storage.
  std::shared_ptr<crypto::SettingsCipher> cipher = std::make_shared<crypto::SettingsCipher>(std::string(40, 'k'));
  services::StorageOptions options;
  std::shared_ptr<services::StorageService> storage;
  std::int64_t cabinet_id = 0;
  models::Bilan bilan;
};

// Chosen so that the two forms give different text. The plain form keeps "Vision **normale**." as
// typed and drops the number from "3. Suivi"; the template form removes the asterisks and keeps
// "3. Suivi". The tests tell from this which form was written.
const char* kReport = "# Conclusion\nVision **normale**.\n3. Suivi";

std::vector<std::string> body_texts(const fs::path& file) {
  auto d = docx::Document::open(file);
  std::vector<std::string> out;
  for (const auto& p : d.body().paragraphs()) out.push_back(p.text());
  return out;
}

// Looks for a whole paragraph, not for part of one: "Bilan" is not satisfied by "Date du bilan :
// 09/03/2026".
bool holds(const std::vector<std::string>& texts, const std::string& t) {
  return std::find(texts.begin(), texts.end(), t) != texts.end();
}

TEST_F(BilanReportDocx, PlainWithoutTemplateIntoTheTemplateOtherwise) {
  services::DocxService service(storage);
  std::vector<fs::path> files;

  // No template: the plain form at the assessment's report path.
  const fs::path plain = service.write_markdown_docx_for_bilan(s(), bilan, kReport);
  EXPECT_EQ(plain, report_path());
  EXPECT_EQ(body_texts(plain), (std::vector<std::string>{"Conclusion", "Vision **normale**.", "Suivi"}));
  // Copied under a name of its own because the conversion results are looked up by file name
  // further down.
  files.push_back(dir.path() / "plain.docx");
  fs::copy_file(plain, files.back());

  // The practice's template: filled and holding the report, at the caller's path.
  services::report_template::create_default_template(options.upload_folder, cabinet_id);
  // The test does not create the folder "ailleurs", so the service has to create it before writing
  // the report there.
  const fs::path chosen = dir.path() / "ailleurs" / "rapport.docx";
  EXPECT_EQ(service.write_markdown_docx_for_bilan(s(), bilan, kReport, chosen), chosen);
  const auto texts = body_texts(chosen);
  // The template brings paragraphs of its own, so the expected ones are looked up singly instead
  // of comparing the full list as for the plain form.
  for (const char* t : {"Patient : Jeanne MARTIN", "Date du bilan : 09/03/2026", "Bilan", "Conclusion",
                        "Vision normale.", "3. Suivi"}) {
    EXPECT_TRUE(holds(texts, t)) << t;
  }
  files.push_back(chosen);

  // The author's name is the one make_user gave. The fixture sets no type on the assessment, and
  // the type then reads "Bilan".
  const auto data = service.report_data(s(), bilan);
  EXPECT_EQ(data.orthoptiste_nom, "Prénom Nom");
  EXPECT_EQ(data.type_bilan, "Bilan");

  const auto pdf = test::office_pdf_texts(files, dir.path());
  // This must stop the test on failure, since at() below throws for a file that was not converted.
  ASSERT_TRUE(pdf.count("plain.docx") && pdf.count("rapport.docx")) << "LibreOffice did not convert them";
  EXPECT_TRUE(test::texts_in_order(pdf.at("plain.docx"), {"Conclusion", "Vision **normale**.", "Suivi"}));
  EXPECT_TRUE(test::texts_in_order(pdf.at("rapport.docx"), {"Prénom Nom", "Patient : Jeanne MARTIN",
                                                             "Date du bilan : 09/03/2026", "Contenu du Bilan",
                                                             "Conclusion", "Vision normale.", "3. Suivi"}));
}

TEST_F(BilanReportDocx, UnusableTemplateFallsBackToThePlainFormWithAWarning) {
  const fs::path local = services::report_template::get_template_path_for_cabinet(options.upload_folder, cabinet_id);
  std::ofstream(local, std::ios::binary) << "PK mais pas un document";
  // The template counts as existing although its content is no document. The fallback is therefore
  // reached by failing to use the template, not by finding none.
  ASSERT_TRUE(services::report_template::template_exists(*storage, cabinet_id));
  // The capture starts before the report is written, so that the warning logged during the write
  // is caught.
  test::LogCapture log;
  services::DocxService service(storage);
  const fs::path written = service.write_markdown_docx_for_bilan(s(), bilan, kReport);
  EXPECT_EQ(body_texts(written), (std::vector<std::string>{"Conclusion", "Vision **normale**.", "Suivi"}));
  EXPECT_TRUE(log.contains("W: Template inutilisable pour le bilan " + std::to_string(bilan.id)));
}

TEST_F(BilanReportDocx, LegacyLocationUnderTheUploadFolder) {
  services::DocxService service(storage);
  EXPECT_EQ(service.get_docx_storage_dir(), options.upload_folder / "bilans" / "rapport_ia");
  EXPECT_EQ(service.get_bilan_docx_path(42), options.upload_folder / "bilans" / "rapport_ia" / "42.docx");
  // Asking for the folder or for a path only computes it. Neither call creates anything on disk.
  EXPECT_FALSE(fs::exists(service.get_docx_storage_dir()));
}

TEST(BilanReportDocxWiring, TheApplicationWritesReportsThroughItsStorage) {
  auto app = test::fresh_app();
  // Stops here if the application has no report writer, because the next line uses it.
  ASSERT_TRUE(app->docx_reports);
  EXPECT_EQ(app->docx_reports->get_bilan_docx_path(7),
            app->storage->upload_folder() / "bilans" / "rapport_ia" / "7.docx");
}

TEST_F(BilanReportDocx, CopiedToTheBucketUnderTheReportPathWhenS3IsOn) {
  const char* endpoint = std::getenv("QN_TEST_S3_ENDPOINT");
  if (!endpoint || !*endpoint) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
  // The storage was built before this switch and still has to notice it, so it cannot rely on
  // settings read at construction. The commit that follows makes them visible outside this
  // session.
  const std::string bucket_name = test::switch_storage_to_new_bucket(s(), *cipher, endpoint, "qn-", "quillarion/");
  s().commit();
  s3::ClientOptions client_options;
  client_options.sleep = [](std::chrono::milliseconds) {};
  // A separate client reads the bucket directly, so the check does not go through the storage
  // service under test.
  s3::Client bucket(s3::Config{endpoint, bucket_name, "S3RVER", "secret", "us-east-1", false}, client_options);
  services::DocxService service(storage);
  // Written elsewhere, still stored under the assessment's report path.
  const fs::path written = service.write_markdown_docx_for_bilan(s(), bilan, kReport, dir.path() / "local.docx");
  const auto held = bucket.get_object("quillarion/" + services::editor::generate_bilan_docx_path(s(), bilan));
  ASSERT_TRUE(held.has_value());
  std::ifstream in(written, std::ios::binary);
  const docx::Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  // The object must match the local file byte for byte, although that file was written under
  // another name.
  EXPECT_EQ(*held, bytes);
}

}  // namespace
