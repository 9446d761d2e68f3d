// Files received for a patient through the documents pages: the upload with its cleaned name, its kind
// and its place in storage, downloads inline or as attachments, a row whose object is gone, and who may
// upload, download and delete (the documents right, the practice, the patient sharing grants).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/patient_file.hpp"
#include "app/models/sharing.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;

// Also the content of files named .JPG or ending in a run of x below, where the expected kind
// follows the name and not these bytes.
const std::string kPdfBytes = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";
const std::string kDocxMime = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
// One text for both ways of refusing: the upload gives it in its JSON answer, while download and
// delete flash it and redirect.
const std::string kRefusedPatient = "Accès refusé. Ce patient ne vous appartient pas.";

// The practice's patient belongs to `owner`, who opened the patients to `granted`.
class ReceivedFiles : public test::AppTest {
 protected:
  // Calls start itself instead of AppTest::SetUp, so the upload folder can be set in the
  // configuration. `root` must be assigned before that call, because the lambda reads it.
  void SetUp() override {
    // An unset or empty QN_TEST_TMP falls back to the system's temporary folder. Eight random
    // bytes, written as 16 hex digits, keep the folders of tests running at the same time apart.
    const char* tmp = std::getenv("QN_TEST_TMP");
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("received-" + crypto::hex_lower(crypto::random_bytes(8)));
    fs::create_directories(root);
    start({.configure = [this](config::Config& c) { c.upload_folder = root / "uploads"; }});
    cabinet = principal.id;
    owner = add_user(cabinet, "owner", "Praticien");
    colleague = add_user(cabinet, "colleague", "Praticien");
    granted = add_user(cabinet, "granted", "Praticien");
    // Belongs to the neighbouring practice, unlike the three above. The id is not kept, since the
    // tests need just the login.
    add_user(voisin.id, "stranger", "Praticien");
    auto s = app->db->session();
    // The grant runs one way, from owner to granted, with both patient flags set. Neither the
    // colleague nor the practice's administrator receives one, and their refusals in the access
    // cases rest on that.
    models::PractitionerSharingGrant g;
    g.cabinet_id = cabinet;
    g.grantor_id = owner;
    g.grantee_id = granted;
    g.can_access_patients = true;
    g.view_patients = true;
    s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    patient = test::make_patient(s, cabinet, owner, "MARTIN");
    // The requests of the tests don't run in this session, so the grant and the patient must be
    // committed before the first of them.
    s.commit();
  }
  // The base is torn down before its upload folder is deleted. The error_code overload reports a
  // failed removal without throwing, so a leftover folder doesn't fail the test.
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Returns the raw answer, so the same helper serves accepted and refused uploads. The
  // description is fixed, and the first test reads it back.
  http::TestResponse upload(const std::string& login, std::int64_t patient_id, const std::string& filename,
                            const std::string& data, const std::string& type) {
    return as(login).post_multipart("/documents/patient/" + std::to_string(patient_id) + "/files/upload",
                                    {{"description", "Reçu du médecin"}}, {{"file", filename, data, type}});
  }

  // A file uploaded by the owner, answered as its row.
  models::PatientFile uploaded(const std::string& filename, const std::string& data, const std::string& type) {
    // EXPECT is used because gtest's ASSERT needs a function returning void. A refused upload
    // still ends the test here: parsing a body that isn't JSON, or at() on a missing key, throws.
    auto res = upload("owner", patient, filename, data, type);
    EXPECT_EQ(res.status, 200) << res.body;
    const auto id = nlohmann::json::parse(res.body).at("file").at("id").get<std::int64_t>();
    auto s = app->db->session();
    return models::PatientFile::find(s, id).value();
  }

  std::string patient_page() const { return "/patients/patient/" + std::to_string(patient); }

  // The messages flashed to the user, as the next page shows them.
  std::string flashed(const std::string& login) { return as(login).get("/patients/patients?status=zzz").body; }

  fs::path root;
  std::int64_t cabinet = 0, owner = 0, colleague = 0, granted = 0, patient = 0;
};

// The file is declared as application/octet-stream and its name has a space and an upper-case
// extension. The space becomes an underscore, the extension keeps its case, and the row must still
// say pdf and application/pdf.
TEST_F(ReceivedFiles, UploadCleansTheNameAndKeepsTheBytes) {
  auto res = upload("owner", patient, "Compte rendu.PDF", kPdfBytes, "application/octet-stream");
  ASSERT_EQ(res.status, 200) << res.body;
  const auto body = nlohmann::json::parse(res.body);
  EXPECT_EQ(body.at("success"), true);
  EXPECT_EQ(body.at("message"), "Fichier uploadé");
  EXPECT_EQ(body.at("file").at("filename"), "Compte_rendu.PDF");
  EXPECT_EQ(body.at("file").at("description"), "Reçu du médecin");

  auto s = app->db->session();
  const auto row = models::PatientFile::find(s, body.at("file").at("id").get<std::int64_t>()).value();
  EXPECT_EQ(row.file_type, "pdf");
  EXPECT_EQ(row.mime_type, "application/pdf");
  EXPECT_EQ(row.file_size, static_cast<std::int64_t>(kPdfBytes.size()));
  EXPECT_EQ(row.uploaded_by_id, owner);
  const std::string folder = std::to_string(cabinet) + "/cabinet/patients/" + std::to_string(patient) + "/documents/recus/";
  // rfind with position 0 tests for a prefix. It is an ASSERT because the substr below would throw
  // on a path shorter than the folder.
  ASSERT_EQ(row.storage_path.rfind(folder, 0), 0u) << row.storage_path;
  const std::string last = row.storage_path.substr(folder.size());
  // The stored name is a 36-character identifier, an underscore and the cleaned name.
  // Compte_rendu.PDF has 16 characters, so 53 in all.
  EXPECT_EQ(last.size(), 36 + 1 + row.filename.size()) << last;
  EXPECT_EQ(last.substr(36), "_Compte_rendu.PDF");
  // In the 8-4-4-4-12 layout of a UUID, hyphens stand at indexes 8 and 13, so index 14 is the
  // version digit.
  EXPECT_EQ(last[14], '4') << "a version 4 identifier";
  // Reading through the storage service shows that the path kept in the row is the key that finds
  // the object again.
  const auto stored = app->storage->get_file(row.storage_path);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(std::string(stored->begin(), stored->end()), kPdfBytes);
  // The audit entry carries the cleaned name, not the one that was sent, and must have an IP
  // address.
  EXPECT_EQ(count("audit_logs", "action = 'upload_patient_file' AND details = :d AND ip_address <> ''",
                  {{"d", "Fichier Compte_rendu.PDF uploadé pour patient " + std::to_string(patient)}}),
            1);
}

// Names longer than a folder entry may be are cut, their extension kept, and the file is stored and served.
TEST_F(ReceivedFiles, LongNamesAreCutToTheFileSystemsLimit) {
  struct Case {
    std::string uploaded, start, end, kind;
  };
  // Lengths before the cut: 396 + 4 = 400 bytes; 300 accented letters of two bytes each, which are
  // still 300 once turned into plain e, plus 4; and 8 + 400, where the extension alone is over the
  // limit, so the name has to be cut inside it.
  const std::vector<Case> cases = {
      {std::string(396, 'a') + ".pdf", "aaaa", "a.pdf", "pdf"},
      {[] { std::string s; for (int i = 0; i < 300; ++i) s += "é"; return s; }() + ".JPG", "eeee", "e.JPG", "image"},
      {"rapport." + std::string(400, 'x'), "rapport.xxx", "xxx", "other"},
  };
  for (const auto& c : cases) {
    const auto row = uploaded(c.uploaded, kPdfBytes, "application/octet-stream");
    // 37 is the identifier and its underscore, which share the folder entry with the name: 255 -
    // 37 leaves 218 bytes.
    EXPECT_LE(row.filename.size(), 255u - 37u) << c.start;
    EXPECT_TRUE(row.filename.starts_with(c.start) && row.filename.ends_with(c.end)) << row.filename;
    EXPECT_EQ(row.file_type, c.kind) << row.filename;
    // Measures the last path component itself, so the limit holds even if the prefix before the
    // name changes length.
    EXPECT_LE(row.storage_path.substr(row.storage_path.rfind('/') + 1).size(), 255u) << row.storage_path;
    const auto res = as("owner").get("/documents/patient/files/" + std::to_string(row.id) + "/download");
    EXPECT_EQ(res.status, 200) << row.filename;
    EXPECT_EQ(res.body, kPdfBytes) << row.filename;
  }
}

// The kind ignores the extension's case, a docx counts as other while keeping its declared type,
// and a second upload of the same name adds a row with its own storage path instead of replacing
// the first.
TEST_F(ReceivedFiles, KindsMimeTypesAndRepeatedNames) {
  const auto docx = uploaded("lettre.docx", "PK-docx", kDocxMime);
  EXPECT_EQ(docx.file_type, "other");
  EXPECT_EQ(docx.mime_type, kDocxMime);
  const auto photo = uploaded("radio.JPEG", "jpeg-bytes", "image/jpeg");
  EXPECT_EQ(photo.file_type, "image");
  const auto again = uploaded("lettre.docx", "PK-docx-2", kDocxMime);
  EXPECT_NE(again.id, docx.id);
  EXPECT_NE(again.storage_path, docx.storage_path);
  EXPECT_EQ(count("patient_files", "patient_id = :p AND filename = 'lettre.docx'", {{"p", patient}}), 2);
}

// No file part at all and a file part with an empty name are told apart by their messages. The
// final count covers all three requests, including the one for a patient id that doesn't exist.
TEST_F(ReceivedFiles, UploadWithoutAFileOrForAMissingPatient) {
  auto& client = as("owner");
  const std::string url = "/documents/patient/" + std::to_string(patient) + "/files/upload";
  auto none = client.post_multipart(url, {{"description", "x"}}, {});
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(nlohmann::json::parse(none.body).at("error"), "Aucun fichier fourni");
  auto unnamed = client.post_multipart(url, {}, {{"file", "", "data", "text/plain"}});
  EXPECT_EQ(unnamed.status, 400);
  EXPECT_EQ(nlohmann::json::parse(unnamed.body).at("error"), "Aucun fichier sélectionné");
  EXPECT_EQ(upload("owner", patient + 1000, "a.pdf", kPdfBytes, "application/pdf").status, 404);
  EXPECT_EQ(count("patient_files"), 0);
}

TEST_F(ReceivedFiles, AStorageThatRefusesTheBytesRecordsNothing) {
  // A plain file where the practice's folder should be: the storage cannot write under it.
  fs::create_directories(root / "uploads");
  { std::ofstream(root / "uploads" / std::to_string(cabinet)) << "in the way"; }
  // Storage paths begin with the practice's id, so the file of that name blocks each folder below
  // it. Unlike a read-only folder, this also stops a process running as root. Neither a row nor an
  // audit entry may remain after the failure.
  auto res = upload("owner", patient, "bilan.pdf", kPdfBytes, "application/pdf");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(nlohmann::json::parse(res.body).at("error"), "Erreur sauvegarde stockage");
  EXPECT_EQ(count("patient_files"), 0);
  EXPECT_EQ(count("audit_logs", "action = 'upload_patient_file'"), 0);
}

TEST_F(ReceivedFiles, DownloadsInlineOnlyForPdfAndImages) {
  struct Case {
    std::string name, filename, declared, query, disposition, type;
  };
  // Asking for inline is honoured for the PDF and the image alone; the docx and the HTML page come
  // as attachments, as a page shown inline would run in the application's own origin. "text plain;
  // x" has no slash, so it is no valid type and is answered as application/octet-stream.
  const std::vector<Case> cases{
      {"pdf_inline", "bilan.pdf", "application/pdf", "?inline=true", "inline; filename=\"bilan.pdf\"", "application/pdf"},
      {"pdf_attachment", "bilan.pdf", "application/pdf", "", "attachment; filename=\"bilan.pdf\"", "application/pdf"},
      {"image_inline", "photo.png", "image/png", "?inline=true", "inline; filename=\"photo.png\"", "image/png"},
      {"other_asked_inline", "lettre.docx", kDocxMime, "?inline=true", "attachment; filename=\"lettre.docx\"", kDocxMime},
      {"html_never_inline", "page.html", "text/html", "?inline=true", "attachment; filename=\"page.html\"", "text/html"},
      {"bad_declared_type", "note.txt", "text plain; x", "", "attachment; filename=\"note.txt\"",
       "application/octet-stream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The content includes the case's name, so a download that returned another case's file would
    // show.
    const auto file = uploaded(c.filename, "bytes of " + c.name, c.declared);
    auto res = as("owner").get("/documents/patient/files/" + std::to_string(file.id) + "/download" + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, "bytes of " + c.name);
    EXPECT_EQ(res.header("Content-Disposition"), c.disposition);
    // Compared as a prefix, because a parameter such as a charset may follow the type.
    EXPECT_EQ(res.header("Content-Type").substr(0, c.type.size()), c.type);
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(ReceivedFiles, AMissingStoredObjectSendsBackToThePatient) {
  const auto file = uploaded("bilan.pdf", kPdfBytes, "application/pdf");
  // Removes the object through the storage service and leaves the row, which is the state under
  // test.
  ASSERT_TRUE(app->storage->delete_file(file.storage_path));
  auto res = as("owner").get("/documents/patient/files/" + std::to_string(file.id) + "/download");
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), patient_page());
  EXPECT_NE(flashed("owner").find("Fichier introuvable sur le stockage"), std::string::npos);
}

TEST_F(ReceivedFiles, DeleteRemovesRowAndObject) {
  const auto file = uploaded("bilan.pdf", kPdfBytes, "application/pdf");
  auto res = as("owner").post("/documents/patient/files/" + std::to_string(file.id) + "/delete", {});
  EXPECT_EQ(res.status, 302);
  // A deletion returns to the documents tab, whereas the missing object above leads to the
  // patient's page without a tab.
  EXPECT_EQ(res.location(), patient_page() + "?tab=documents");
  EXPECT_EQ(count("patient_files", "id = :id", {{"id", file.id}}), 0);
  EXPECT_FALSE(app->storage->file_exists(file.storage_path));
  EXPECT_EQ(count("audit_logs", "action = 'delete_patient_file' AND details = 'Fichier bilan.pdf supprimé' AND ip_address <> ''"), 1);
  EXPECT_NE(flashed("owner").find("Fichier supprimé"), std::string::npos);
}

// The location is a key and not a path, because parameters are built before any fixture runs and
// the patient's id isn't known yet.
struct ReceivedFileCase {
  std::string name;
  std::string login;
  std::string action;  // "upload", "download" or "delete"
  int status;
  std::string location;  // "dashboard", "list", "page" or "" (no redirect)
  std::string message;   // in the JSON answer, or flashed
};

class ReceivedFileAccess : public ReceivedFiles, public ::testing::WithParamInterface<ReceivedFileCase> {};

TEST_P(ReceivedFileAccess, AnswersAsTheRulesSay) {
  const auto& c = GetParam();
  // The owner's file exists before each action, so download and delete have a target and an upload
  // starts from one row.
  const auto file = uploaded("bilan.pdf", kPdfBytes, "application/pdf");
  const std::string file_url = "/documents/patient/files/" + std::to_string(file.id);
  // Taken after the owner's upload, so the comparison at the end sees just the events of the
  // request under test.
  const auto events_before = count("security_events");
  http::TestResponse res;
  if (c.action == "upload") res = upload(c.login, patient, "autre.pdf", kPdfBytes, "application/pdf");
  else if (c.action == "download") res = as(c.login).get(file_url + "/download");
  else res = as(c.login).post(file_url + "/delete", {});
  EXPECT_EQ(res.status, c.status) << res.body;
  // The lookup uses at(), so a mistyped key in a case throws instead of passing unnoticed.
  const std::map<std::string, std::string> places{
      {"dashboard", "/dashboard"}, {"list", "/patients/patients"}, {"page", patient_page() + "?tab=documents"}};
  if (!c.location.empty()) {
    EXPECT_EQ(res.location(), places.at(c.location));
  }
  if (!c.message.empty()) {
    const std::string shown = c.action == "upload" ? res.body : flashed(c.login);
    EXPECT_NE(shown.find(c.message), std::string::npos) << "expected: " << c.message << "\n" << shown;
  }
  // A successful delete answers 302 just as the refusals do, so the status alone can't tell them
  // apart. delete_granted goes to "page" and counts as done; delete_colleague goes to "list" and
  // doesn't.
  const bool done = c.status == 200 || c.location == "page";
  const bool removed = c.action == "delete" && done;
  // Row and object must go together or stay together: a refused delete leaves both in place.
  EXPECT_EQ(count("patient_files", "id = :id", {{"id", file.id}}), removed ? 0 : 1);
  EXPECT_EQ(app->storage->file_exists(file.storage_path), !removed);
  if (c.action == "upload") {
    EXPECT_EQ(count("patient_files"), done ? 2 : 1);
  }
  // Checked in both directions: the user of another practice must leave a security event, and
  // refusals within the practice must not.
  EXPECT_EQ(count("security_events") > events_before, c.login == "stranger");
}

// Without the documents right the secretary is sent to the dashboard; a practitioner without a
// grant goes to the patient list, and the administrator is treated the same way. Uploads answer
// with a status instead of a redirect. The lambda turns the name into part of the test's name, so
// it must be unique and hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Routes, ReceivedFileAccess,
    ::testing::Values(
        ReceivedFileCase{"upload_secretary", test::login::secretaire, "upload", 403, "", "Permission refusée"},
        ReceivedFileCase{"download_secretary", test::login::secretaire, "download", 302, "dashboard", "Accès refusé"},
        ReceivedFileCase{"delete_secretary", test::login::secretaire, "delete", 302, "dashboard", "Permission refusée"},
        ReceivedFileCase{"upload_stranger", "stranger", "upload", 403, "", ""},
        ReceivedFileCase{"download_stranger", "stranger", "download", 403, "", ""},
        ReceivedFileCase{"delete_stranger", "stranger", "delete", 403, "", ""},
        ReceivedFileCase{"upload_colleague", "colleague", "upload", 403, "", kRefusedPatient},
        ReceivedFileCase{"download_colleague", "colleague", "download", 302, "list", kRefusedPatient},
        ReceivedFileCase{"delete_colleague", "colleague", "delete", 302, "list", kRefusedPatient},
        ReceivedFileCase{"download_unshared_admin", test::login::admin, "download", 302, "list", kRefusedPatient},
        ReceivedFileCase{"upload_granted", "granted", "upload", 200, "", "Fichier uploadé"},
        ReceivedFileCase{"download_granted", "granted", "download", 200, "", ""},
        ReceivedFileCase{"delete_granted", "granted", "delete", 302, "page", "Fichier supprimé"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qn
