// The report builder's pictures through the application's own services: stored files read through
// storage, the user's access to each stored path (practice, patient sharing), the assessment's DEM chart,
// and deciphering with the file key the user holds.
#include <gd.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/keys/key_store.hpp"
#include "app/services/office/onlyoffice_builder_service.hpp"
#include "app/services/office/report_template_service.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/office_pdf.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

// Runs the report builder against real storage, access and key services, and judges it by the
// word/document.xml read back from each .docx it writes. SetUp builds the services over one
// database and a scratch folder. The first test stores pictures, gives two users a file key, then
// builds a ReportImageScope per table row and generates one document with it. The second stores a
// template and has the builder fetch it by path. Rows made through s() are committed before the
// services, which were given the database and not that session, need them.
Bytes small_png() {
  gdImagePtr im = gdImageCreateTrueColor(30, 20);
  // The corners are inclusive, so 29 and 19 fill the whole 30 by 20 image.
  gdImageFilledRectangle(im, 0, 0, 29, 19, gdTrueColor(0, 112, 192));
  int size = 0;
  // gd allocates this buffer and writes its length to size. The bytes are copied into out first,
  // because gdFree, the release that matches gd's allocation, ends the buffer's life.
  void* data = gdImagePngPtr(im, &size);
  Bytes out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  gdFree(data);
  gdImageDestroy(im);
  return out;
}

// The least patient table the access check reads, when the patient model is not declared.
std::int64_t report_patient(qn::sql::Session& s, std::int64_t cabinet_id, std::int64_t owner) {
  // Both forms let the insert below leave out id: SERIAL draws it from a sequence, and SQLite
  // numbers an INTEGER PRIMARY KEY itself.
  if (!qn::sql::table_exists(s, "patients")) {
    s.execute(s.is_postgresql() ? "CREATE TABLE patients (id SERIAL PRIMARY KEY, cabinet_id INTEGER NOT NULL)"
                                : "CREATE TABLE patients (id INTEGER PRIMARY KEY, cabinet_id INTEGER NOT NULL)");
  }
  qn::sql::Params values{{"cabinet_id", cabinet_id}};
  // When the registry knows the table, each column the database cannot fill alone needs a value.
  // Nullable, key and defaulted columns are left out, and cabinet_id is already in the list, so
  // adding it again would name it twice. With no registered table, cabinet_id is the whole row.
  if (auto table = qn::sql::TableRegistry::instance().find("patients")) {
    for (const auto& c : table->columns) {
      if (c.nullable || c.primary_key || c.default_value || c.name == "cabinet_id") continue;
      using T = qn::sql::ColumnType;
      // The type tests come before the reference test, so only columns of the remaining types
      // reach it. Such a reference receives the owner's user id, since 0 would point at no row; a
      // plain number gets 0.
      if (c.type == T::string || c.type == T::text) values.emplace_back(c.name, "x");
      else if (c.type == T::boolean) values.emplace_back(c.name, false);
      else if (c.type == T::date_time || c.type == T::date) values.emplace_back(c.name, qn::sql::utc_now());
      else if (c.references) values.emplace_back(c.name, owner);
      else values.emplace_back(c.name, 0);
    }
  }
  const auto id = s.insert("patients", values);
  s.commit();
  return id;
}

class ReportBuilderStorage : public qn::test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    const char* tmp = std::getenv("QN_TEST_TMP");
    // An empty QN_TEST_TMP counts as unset. The 8 random bytes become 16 hex digits, which keeps
    // concurrent or repeated runs out of each other's folder.
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("report-builder-" + qn::crypto::hex_lower(qn::crypto::random_bytes(8)));
    qn::services::StorageOptions options;
    options.upload_folder = root / "televersements";
    storage = std::make_shared<qn::services::StorageService>(
        db, std::make_shared<qn::crypto::SettingsCipher>(std::string(40, 'k')), options);
    paths = std::make_shared<qn::services::StoragePathService>(db, storage);
    // This is the manager the test puts keys into, and the same object is handed to the encryption
    // service on the next step, so it must be built first.
    keys = std::make_shared<qn::services::KeyManager>(db, std::make_shared<qn::services::KeyStore>(store), 3600);
    files = std::make_shared<qn::services::EncryptionService>(*keys, std::make_shared<qn::kv::LocalStore>());
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw on a failed removal, so the database teardown after
    // it still runs.
    fs::remove_all(root, ec);
    DatabaseTest::TearDown();
  }

  std::int64_t cabinet(const std::string& nom) {
    qn::models::Cabinet c;
    c.nom = nom;
    const auto id = qn::models::Cabinet::create(s(), c).id;
    s().commit();
    return id;
  }

  fs::path root;
  // Initialised with the fixture object, hence ready when SetUp passes it to the key store.
  // GoogleTest makes a new fixture for each test, so no key carries over.
  std::shared_ptr<qn::kv::LocalStore> store = std::make_shared<qn::kv::LocalStore>();
  std::shared_ptr<qn::services::StorageService> storage;
  std::shared_ptr<qn::services::StoragePathService> paths;
  std::shared_ptr<qn::services::KeyManager> keys;
  std::shared_ptr<qn::services::EncryptionService> files;
};

TEST_F(ReportBuilderStorage, EachUserSeesTheStoredPicturesTheirAccessAndKeyOpen) {
  const auto a = cabinet("Cabinet A"), b = cabinet("Cabinet B");
  const auto p1 = qn::test::make_user(s(), a, "p1", "Praticien");
  const auto p2 = qn::test::make_user(s(), a, "p2", "Praticien");
  const auto p3 = qn::test::make_user(s(), a, "p3", "Praticien");  // holds no file key
  s().commit();
  const auto patient = report_patient(s(), a, p2);  // p2's patient, opened to nobody
  // p1 and p2 hold the same 32-byte key for practice A. p3 belongs to that practice too but is
  // given none, which isolates the missing key from the access check in the table below.
  const Bytes practice_key(32, 9);
  ASSERT_TRUE(keys->store_cabinet_key_in_session(p1, a, practice_key));
  ASSERT_TRUE(keys->store_cabinet_key_in_session(p2, a, practice_key));

  const std::string A = std::to_string(a), B = std::to_string(b), P = std::to_string(patient);
  // With practice 1 and patient 1 this gives "1/cabinet/patients/1/bilans/4/". The 4 has to agree
  // with bilan.id below.
  const std::string folder = A + "/cabinet/patients/" + P + "/bilans/4/";
  namespace fc = qn::services::file_cipher;
  ASSERT_TRUE(storage->save_file(small_png(), A + "/cabinet/bilans/clair.png"));
  // The enciphered parts are joined into one byte string for storage. The key equals the one in
  // the sessions of p1 and p2, so deciphering can give the PNG back.
  ASSERT_TRUE(storage->save_file(fc::join(fc::encrypt_content(small_png(), practice_key)), A + "/cabinet/bilans/chiffre.png"));
  ASSERT_TRUE(storage->save_file(small_png(), folder + "resultat.png"));
  ASSERT_TRUE(storage->save_file(small_png(), folder + "dem.png"));
  // Same file name as practice A's picture, so the two addresses differ only by the practice id at
  // the front.
  ASSERT_TRUE(storage->save_file(small_png(), B + "/cabinet/bilans/clair.png"));

  qn::models::Bilan bilan;
  // The assessment is never inserted: the scope receives this object directly, and its three ids
  // tie it to the folder, practice and patient above.
  bilan.id = 4;
  bilan.cabinet_id = a;
  bilan.patient_id = patient;
  // The scope is given pointers to these users, so the map is declared outside the loop and
  // outlives every scope.
  const std::map<std::string, qn::models::User> users{{"p1", qn::models::User::find(s(), p1).value()},
                                                      {"p2", qn::models::User::find(s(), p2).value()},
                                                      {"p3", qn::models::User::find(s(), p3).value()}};
  struct Row {
    const char* who;  // nullptr: no user signed in
    std::string address;
    bool drawn;
    const char* placeholder;
  };
  // The placeholders tell the refusals apart. A stored path the user may not open, or no user at
  // all, gives "Image manquante"; a picture p3 may reach but not decipher gives "Erreur lors de
  // l'ajout"; a disk path into practice B gives plain "Image". The two patient rows for p1 share a
  // folder: resultat.png is refused while dem.png, named as the chart in the scope, is drawn.
  const std::vector<Row> rows{
      {"p1", "/uploads/" + A + "/cabinet/bilans/clair.png", true, nullptr},
      {"p1", "/uploads/" + A + "/cabinet/bilans/chiffre.png", true, nullptr},
      {"p3", "/uploads/" + A + "/cabinet/bilans/chiffre.png", false, "[Erreur lors de l'ajout de l'image: Figure]"},
      {nullptr, "/uploads/" + A + "/cabinet/bilans/clair.png", false, "[Image manquante: Figure]"},
      {"p2", "/uploads/" + folder + "resultat.png", true, nullptr},
      {"p1", "/uploads/" + folder + "resultat.png", false, "[Image manquante: Figure]"},  // patient not opened to p1
      {"p1", "/uploads/" + folder + "dem.png", true, nullptr},                            // the assessment's own chart
      {nullptr, (root / "televersements" / folder / "dem.png").string(), true, nullptr},
      {"p1", "/uploads/" + B + "/cabinet/bilans/clair.png", false, "[Image manquante: Figure]"},
      {"p1", (root / "televersements" / B / "cabinet/bilans/clair.png").string(), false, "[Image: Figure]"},
  };
  const qn::services::OnlyOfficeBuilderService builder(storage, root / "televersements", root);
  std::vector<fs::path> outputs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(std::string(r.who ? r.who : "personne") + " " + r.address);
    // Rebuilt for each row because the user changes, while the chart's path stays the same. The
    // builder gets its address, so it has to live until the generation returns.
    const auto scope = qn::services::ReportImageScope::for_user(bilan, "/uploads/" + folder + "dem.png",
                                                                r.who ? &users.at(r.who) : nullptr, paths, files);
    Json content = Json::parse(R"({"sections": [{"type": "image", "alt": "Figure", "width": 1.5}]})");
    // Assigned as a JSON value rather than pasted into the text above, so the library takes care
    // of any escaping the address needs.
    content["sections"][0]["url"] = r.address;
    outputs.push_back(root / "rapports" / ("rapport" + std::to_string(i) + ".docx"));
    ASSERT_TRUE(builder.generate_docx_from_structured_content(content, outputs.back(), Json::object(), std::nullopt, &scope));
    std::ifstream in(outputs.back(), std::ios::binary);
    const Bytes docx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string xml = qn::test::docx_part(docx, "word/document.xml");
    // Checks both directions: a drawing must be present when expected and absent when refused.
    EXPECT_EQ(xml.find("<w:drawing>") != std::string::npos, r.drawn) << xml;
    if (r.placeholder) {
      // The surrounding ">" and "<" require the placeholder to be the complete text of its XML
      // element, not a part of a longer message.
      EXPECT_NE(xml.find(std::string(">") + r.placeholder + "<"), std::string::npos) << xml;
    }
  }
}

TEST_F(ReportBuilderStorage, TemplateIsReadFromStorageFirst) {
  const auto a = cabinet("Cabinet A");
  const std::string relative = qn::services::report_template::get_template_relative_path(a);
  ASSERT_TRUE(storage->save_file(qn::services::report_template::default_template().to_bytes(), relative));
  const qn::services::OnlyOfficeBuilderService builder(storage, root / "televersements", root);
  const Json content = Json::parse(R"({"sections": [{"type": "paragraph", "runs": [{"text": "Rapport de {{PATIENT_NOM}}"}]}]})");
  const fs::path out = root / "rapport.docx";
  // The leading folder is not this test's upload folder; only the relative tail matches what was
  // stored. The template is therefore found only if the builder maps the path back to storage.
  ASSERT_TRUE(builder.generate_docx_from_structured_content(content, out, Json{{"PATIENT_NOM", "Durand"}},
                                                            "/srv/quillarion/uploads/" + relative));
  std::ifstream in(out, std::ios::binary);
  const Bytes docx((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string xml = qn::test::docx_part(docx, "word/document.xml");
  // This heading is nowhere in the content passed in, so it can only come from a template. The
  // next check shows that the run's text was added and its {{PATIENT_NOM}} replaced.
  EXPECT_NE(xml.find(">Contenu du Bilan<"), std::string::npos);
  EXPECT_NE(xml.find(">Rapport de Durand<"), std::string::npos);
}

}  // namespace
