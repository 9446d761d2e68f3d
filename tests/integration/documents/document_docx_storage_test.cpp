// The issued document's DOCX kept through storage: under the patient's "documents/emis" on the local
// upload folder, and in the bucket with a local copy when S3 is on; the letterhead's specialty read from
// the practice. Both files are opened by LibreOffice.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/cabinet.hpp"
#include "app/models/document.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/documents/document_docx_service.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/office_pdf.hpp"

namespace {

namespace fs = std::filesystem;
using namespace qn;

// Each random byte becomes two hex digits, so hex(8) gives 16 characters. The bucket and practice
// names use it so that repeated runs do not collide.
std::string hex(std::size_t n) { return crypto::hex_lower(crypto::random_bytes(n)); }

// One service and one storage object serve both rows. Only the settings saved between them decide
// the backend, so the test also shows that a change of backend takes effect without rebuilding
// either object.
TEST(DocumentDocxStorage, StoredUnderIssuedDocumentsOnBothBackends) {
  const char* endpoint = std::getenv("QN_TEST_S3_ENDPOINT");
  // An unset and an empty variable count the same. The skip leaves the whole test, so the local
  // row does not run either.
  if (!endpoint || !*endpoint) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
  test::ScratchDir dir("qn-document-storage");
  const fs::path upload = dir.path() / "uploads";
  auto db = test::fresh_database();
  auto cipher = std::make_shared<crypto::SettingsCipher>(std::string(40, 'k'));
  services::StorageOptions options;
  options.upload_folder = upload;
  // Waits asked of the client return at once, which keeps the test fast.
  options.client.sleep = [](std::chrono::milliseconds) {};
  auto storage = std::make_shared<services::StorageService>(db, cipher, options);

  // s3rver knows the access key S3RVER and does not check signatures.
  models::S3Config s3;
  s3.endpoint = endpoint;
  s3.bucket = "qn-" + hex(8);
  s3.access_key = "S3RVER";
  s3.secret_key = "secret";
  s3.use_ssl = false;
  s3.path_prefix = "quillarion/";
  s3::ClientOptions client_options;
  client_options.sleep = [](std::chrono::milliseconds) {};
  s3::Client bucket(s3::Config{s3.endpoint, s3.bucket, s3.access_key, s3.secret_key, "us-east-1", false},
                    client_options);
  bucket.create_bucket();
  // Changes the backend through the settings row in the database, which the storage service
  // shares. The S3 fields are filled for "local" too, so the storage type is the only difference
  // between the two rows.
  auto use = [&](const std::string& type) {
    auto s = db->session();
    auto row = models::ParametresGlobauxStockage::get_parametres(s);
    row.storage_type = type;
    row.s3_endpoint = s3.endpoint;
    row.s3_bucket = s3.bucket;
    row.s3_access_key = s3.access_key;
    // The secret is encrypted with the same cipher object the storage service received; another
    // key would leave the service unable to read it back.
    row.set_s3_secret_key(*cipher, s3.secret_key);
    row.s3_use_ssl = false;
    row.s3_path_prefix = s3.path_prefix;
    row.save(s, *cipher);
  };

  models::ParametresOrthoptiste settings;
  {
    auto s = db->session();
    const auto specialties = models::Specialty::get_active_specialties(s);
    // Stops here on an empty list, because front() below would be undefined.
    ASSERT_FALSE(specialties.empty());
    models::Cabinet c;
    c.nom = "Cabinet " + hex(4);
    c.specialty_id = specialties.front().id;
    settings.cabinet_id = models::Cabinet::create(s, c).id;
    s.commit();
    settings.prenom = "Claire";
    settings.nom = "Martin";
    settings.ville_signature_defaut = "Paris";
  }
  // The settings carry no specialty name, so the expected text is read from the practice itself.
  const std::string specialty = [&] {
    auto s = db->session();
    return models::Cabinet::find(s, settings.cabinet_id)->specialty->name;
  }();
  models::Patient patient;
  patient.prenom = "Élodie";
  patient.nom = "Durand";
  patient.date_naissance = std::chrono::sys_days{std::chrono::year{1990} / 4 / 3};

  struct Row {
    const char* backend;
    std::int64_t id;
    const char* type;
    const char* contenu;
    const char* shown;
  };
  const std::vector<Row> rows = {{"local", 51, "ordonnance", R"([{"acte": "Séances de rééducation"}])",
                                  "Séances de rééducation"},
                                 {"s3", 52, "attestation", "Certificat de suivi.", "Certificat de suivi."}};
  documents::DocumentDocxService service(db, storage);
  std::vector<fs::path> files;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.backend);
    use(r.backend);
    // The document is filled in memory and not inserted by the test. Its id is chosen by hand and
    // ends up in the file name.
    models::Document d;
    d.id = r.id;
    d.cabinet_id = settings.cabinet_id;
    d.patient_id = 9;
    d.type_document = r.type;
    d.contenu = r.contenu;
    d.date_document = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14};
    // With practice 3 and row 51 this is "3/cabinet/patients/9/documents/emis/51.docx".
    const std::string expected =
        std::to_string(settings.cabinet_id) + "/cabinet/patients/9/documents/emis/" + std::to_string(r.id) + ".docx";

    EXPECT_EQ(service.store_document_docx(d, &patient, &settings), expected);

    const fs::path local = upload / expected;
    ASSERT_TRUE(fs::exists(local)) << "the local copy";
    std::ifstream in(local, std::ios::binary);
    const docx::Bytes local_bytes((std::istreambuf_iterator<char>(in)), {});
    if (std::string(r.backend) == "s3") {
      // The bucket key has the configured prefix in front, while the path returned by the service
      // does not.
      const auto held = bucket.get_object("quillarion/" + expected);
      ASSERT_TRUE(held.has_value()) << "in the bucket";
      EXPECT_EQ(*held, local_bytes);
    }
    EXPECT_NE(test::docx_part(local_bytes, "word/document.xml").find(r.shown), std::string::npos);
    // The copies are named after the backend, "local.docx" and "s3.docx", and are pushed in row
    // order so that files[i] belongs to rows[i].
    files.push_back(dir.path() / (std::string(r.backend) + ".docx"));
    fs::copy_file(local, files.back());
  }

  const auto texts = test::office_pdf_texts(files, dir.path());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].backend);
    const auto it = texts.find(files[i].filename().string());
    ASSERT_NE(it, texts.end()) << "LibreOffice did not convert it";
    // Names are expected in capitals. The document has no signing place of its own, so "Paris"
    // comes from the default city in the settings.
    EXPECT_TRUE(test::texts_in_order(it->second, {"CLAIRE MARTIN", specialty, "ÉLODIE DURAND", rows[i].shown,
                                                  "Fait à Paris, le 14/12/2026"}));
  }
}

}  // namespace
