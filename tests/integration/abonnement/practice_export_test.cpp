// The practice's data export: the archive's layout and content read back from the ZIP (field orders,
// amounts, dates, files copied and deciphered, hostile stored names), the request and download routes with
// their refusals and audit rows, the failure path that leaves nothing behind, the sweep and the timer.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zip.h>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/document.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/records/practice_export.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/time_scale.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
namespace login = test::login;
using services::RGPDExportService;

using ZipEntries = std::map<std::string, std::string>;

// Gives the archive back as a map from entry name to uncompressed bytes, so tests look an entry up
// with at() and a missing one fails by exception. An archive that does not open is recorded as a
// failure and gives an empty map. Each entry must be deflated, an empty one included.
ZipEntries export_unzip(const fs::path& archive) {
  ZipEntries out;
  int err = 0;
  zip_t* za = zip_open(archive.string().c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr) << archive;
  if (!za) return out;
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // The buffer takes the uncompressed size from the entry's record, so one read fills it. An
    // entry of zero bytes skips the read and still lands in the map as an empty string, which
    // keeps "present but empty" apart from "absent".
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    if (st.size) zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out[st.name] = data;
  }
  zip_close(za);
  return out;
}

// The text of the first sheet of a spreadsheet held in memory.
std::string export_sheet_xml(const std::string& xlsx_bytes) {
  zip_error_t error;
  // The last argument, 0, leaves the bytes with the caller: libzip reads them in place, so
  // xlsx_bytes has to outlive the archive handle. Once the open succeeds the handle owns the
  // source, and closing the archive releases it.
  zip_source_t* src = zip_source_buffer_create(xlsx_bytes.data(), xlsx_bytes.size(), 0, &error);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  if (!za) return {};
  std::string out;
  zip_stat_t st;
  // A workbook without this sheet gives an empty string, so the callers' searches for a text fail
  // as ordinary expectations instead of stopping the test.
  if (zip_stat(za, "xl/worksheets/sheet1.xml", 0, &st) == 0) {
    out.resize(st.size);
    zip_file_t* f = zip_fopen(za, "xl/worksheets/sheet1.xml", 0);
    zip_fread(f, out.data(), st.size);
    zip_fclose(f);
  }
  zip_close(za);
  return out;
}

crypto::Bytes export_bytes(const std::string& s) { return crypto::Bytes(s.begin(), s.end()); }

// Starts the application on an export folder and a temporary area of its own for each test. Tests
// reach the export in two ways: through the routes, which add roles, lock, audit row and timer, or
// by building RGPDExportService with options() to set what a route would not let them choose.
class PracticeExport : public test::AppTest {
 protected:
  void SetUp() override { start_with(300); }
  // The order matters. The export folder's path is taken from the system's temporary folder before
  // TMPDIR changes, so it lies beside the working area and not inside it. The export folder is
  // only named here, not created, so tests that need it beforehand make it themselves.
  void start_with(int delay) {
    export_dir = fs::temp_directory_path() / ("rgpd_exports_" + std::to_string(std::random_device{}()));
    // Working folders go to a temporary area of this test's own, so that counting them sees no other test's.
    work_area = export_dir.string() + "_tmp";
    // The folder has to exist before TMPDIR names it, because temp_directory_path() reports an
    // error when its result is not a directory.
    fs::create_directories(work_area);
    tmpdir.emplace("TMPDIR", work_area);  // given back after the case, for the process's later cases
    start({.configure = [this, delay](config::Config& c) {
      c.export_folder = export_dir;
      c.export_cleanup_delay = delay;
      c.support_contact_email = "support@exemple.fr";
    }});
  }
  // The application goes down first, while its folders and TMPDIR are still in place; then the
  // variable is given back, and only then are the folders deleted. remove_all accepts a path that
  // no longer exists, which the tests that delete the export folder themselves rely on.
  void TearDown() override {
    AppTest::TearDown();
    tmpdir.reset();
    fs::remove_all(export_dir);
    fs::remove_all(work_area);
  }
  // Options for tests that call the service directly. Only the folder is set; a test then adds the
  // file key, the export date or the choice of spreadsheets it is about.
  services::PracticeExportOptions options() const {
    services::PracticeExportOptions o;
    o.export_folder = export_dir;
    return o;
  }
  // Lists whatever lies in the export folder, not ZIP files alone, so an empty result also rules
  // out a stray owner record. A folder that was not created counts as empty.
  std::vector<fs::path> archives() const {
    std::vector<fs::path> out;
    if (fs::is_directory(export_dir))
      for (const auto& e : fs::directory_iterator(export_dir)) out.push_back(e.path());
    return out;
  }
  // Working folders of the practice left in the temporary area.
  int work_folders(std::int64_t cabinet_id) const {
    int n = 0;
    // The closing underscore keeps practice 1 from counting the folders of practice 12. The search
    // runs in the area TMPDIR names, where the fixture has pointed it.
    const std::string prefix = "rgpd_export_" + std::to_string(cabinet_id) + "_";
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
      if (e.path().filename().string().starts_with(prefix)) ++n;
    return n;
  }
  fs::path export_dir;
  std::string work_area;
  // Optional so that start_with can set the variable once the folder exists and TearDown can
  // restore it at a chosen moment, before the folder goes.
  std::optional<test::ScopedEnv> tmpdir;
};

// Runs on the neighbouring practice, which has no records: an export of nothing must still give a
// complete archive, with each dataset present and marked empty.
TEST_F(PracticeExport, AnEmptyPracticeGivesEmptyDatasetsAndNoFilesFolder) {
  {
    auto s = app->db->session();
    // Starts the practice's audit log from nothing, so the single export row counted at the end is
    // the one this request writes.
    s.execute("DELETE FROM audit_logs WHERE cabinet_id = :c", {{"c", voisin.id}});
    s.commit();
  }
  auto res = as(login::voisin_admin).post_json("/parametres/abonnement/export-rgpd", nlohmann::json::object());
  ASSERT_EQ(res.status, 200) << res.body;
  const auto body = nlohmann::ordered_json::parse(res.body);
  // The fixture's delay of 300 seconds, told to the browser in minutes: 300 / 60 = 5.
  EXPECT_EQ(body["expires_in_minutes"], 5);
  const std::string name = body["filename"];
  EXPECT_TRUE(RGPDExportService::is_archive_name(name, voisin.id)) << name;
  EXPECT_EQ(body["download_url"], "/parametres/abonnement/export-rgpd/download/" + name);
  // Compared as text on an ordered document, so the order of the counters is checked along with
  // their names and values.
  EXPECT_EQ(body["stats"].dump(),
            R"({"patients":0,"bilans":0,"seances_cliniques":0,"seances_comptables":0,"documents":0,"rendez_vous":0,"depenses":0,"fichiers_s3":0})");

  const auto zip = export_unzip(export_dir / name);
  for (const char* dataset : {"patients/patients", "clinique/bilans", "clinique/seances_cliniques", "comptabilite/seances",
                              "comptabilite/depenses", "documents/liste_documents", "planning/rendez_vous",
                              "planning/absences"}) {
    // An empty dataset gives both of its files: the JSON one is an empty array, the spreadsheet
    // has a sheet that says there is no data.
    const std::string json = std::string(dataset) + ".json", xlsx = std::string(dataset) + ".xlsx";
    ASSERT_TRUE(zip.contains(json)) << json;
    EXPECT_EQ(zip.at(json), "[]") << json;
    ASSERT_TRUE(zip.contains(xlsx)) << xlsx;
    EXPECT_NE(export_sheet_xml(zip.at(xlsx)).find("Aucune donnée"), std::string::npos) << xlsx;
  }
  for (const auto& [entry, data] : zip) EXPECT_FALSE(entry.starts_with("documents/fichiers")) << entry;
  const std::string& readme = zip.at("README.txt");
  // The line is matched with its padding and its line end, so the column alignment is checked and
  // the number has to be exactly 0.
  EXPECT_NE(readme.find("  Patients exportés         : 0\n"), std::string::npos) << readme;
  EXPECT_NE(readme.find("  Fichiers copiés (PDF/DOCX): 0\n"), std::string::npos) << readme;
  EXPECT_NE(readme.find("Email : support@exemple.fr"), std::string::npos);
  EXPECT_NE(zip.at("SCHEMA.md").find("## Historique d'accès (audit/historique_acces.json)"), std::string::npos);
  const auto cabinet = nlohmann::ordered_json::parse(zip.at("cabinet.json"));
  EXPECT_EQ(cabinet["meta"]["export_version"], "1.0");
  EXPECT_EQ(cabinet["cabinet"]["id"], voisin.id);
  // The users without any password data.
  EXPECT_EQ(zip.at("utilisateurs.json").find("password"), std::string::npos);
  EXPECT_EQ(count("audit_logs", "action = 'export_rgpd' AND cabinet_id = :c", {{"c", voisin.id}}), 1);
}

// Builds one practice with a patient, a billed session, three document rows, two patient files and
// a long audit log, then exports it twice, with and without the practice's file key. The two
// passes share the same records, so any difference between the archives comes from the key.
TEST_F(PracticeExport, RecordsComeBackInTheirFieldOrderWithAmountsAndFiles) {
  auto& storage = *app->storage;
  std::int64_t patient = 0, missing_doc = 0, doc = 0;
  const crypto::Bytes key = crypto::random_bytes(32);
  {
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.admin, "MARTIN", "Éloïse");
    s.execute("UPDATE patients SET notes_internes = 'Suivi « strabisme »' WHERE id = :id", {{"id", patient}});
    const auto seance = test::make_billing_session(s, principal.id, patient, principal.praticien);
    s.execute("UPDATE seances SET montant_total = :t, part_ameli = :a, part_mutuelle = :m WHERE id = :id",
              {{"t", sql::Value::from_cents(2550)}, {"a", sql::Value::from_cents(2550)},
               {"m", sql::Value::from_cents(0)}, {"id", seance}});
    models::Document d;
    d.cabinet_id = principal.id;
    d.patient_id = patient;
    d.created_by_id = principal.praticien;
    d.type_document = "ordonnance";
    // Text that does not parse as JSON, stored where the export expects a JSON value. It must come
    // out as an empty array in the listing and as [] in the spreadsheet, without failing the
    // export.
    d.contenu = "pas du JSON";
    d.date_document = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14};
    d.docx_path = std::to_string(principal.id) + "/cabinet/documents/ordonnance_1.docx";
    doc = s.insert("documents", models::Document::fields().insert_params(d));
    // The same record is inserted again with only its path changed. No file is ever saved under
    // this path, so the row must be listed while its copy is left out.
    d.docx_path = std::to_string(principal.id) + "/cabinet/documents/absente.docx";
    missing_doc = s.insert("documents", models::Document::fields().insert_params(d));
    // Another practice's file named by this practice's row never enters the archive.
    d.docx_path = std::to_string(voisin.id) + "/cabinet/documents/secret.docx";
    s.insert("documents", models::Document::fields().insert_params(d));
    for (const auto& [path, name] : std::vector<std::pair<std::string, std::string>>{
             {std::to_string(principal.id) + "/cabinet/patients/scan.pdf", "scan.pdf"},
             {std::to_string(principal.id) + "/cabinet/patients/chiffre.pdf", "chiffre.pdf"}})
      s.execute("INSERT INTO patient_files (cabinet_id, patient_id, uploaded_by_id, filename, storage_path, file_type, "
                "created_at) VALUES (:c, :p, :u, :f, :s, 'pdf', CURRENT_TIMESTAMP)",
                {{"c", principal.id}, {"p", patient}, {"u", principal.admin}, {"f", name}, {"s", path}});
    // 1,500 rows, one second apart, exceed the 1,000 the history keeps. Their dates in 2030 put
    // them ahead of the rows the application writes at the current time, so the newest entry is
    // known in advance.
    for (int i = 0; i < 1500; ++i)
      s.execute("INSERT INTO audit_logs (cabinet_id, user_id, action, timestamp) VALUES (:c, :u, :a, :t)",
                {{"c", principal.id}, {"u", principal.admin}, {"a", "essai_" + std::to_string(i)},
                 {"t", sql::Timestamp{std::chrono::sys_days{std::chrono::year{2030} / 1 / 1}} + std::chrono::seconds(i)}});
    s.commit();
  }
  ASSERT_TRUE(storage.save_file(export_bytes("PK\x03\x04 docx"), std::to_string(principal.id) + "/cabinet/documents/ordonnance_1.docx"));
  ASSERT_TRUE(storage.save_file(export_bytes("PK\x03\x04 voisin"), std::to_string(voisin.id) + "/cabinet/documents/secret.docx"));
  ASSERT_TRUE(storage.save_file(export_bytes("%PDF-1.4 clair"), std::to_string(principal.id) + "/cabinet/patients/scan.pdf"));
  // Enciphers the content with the practice key and joins the result into the single block of
  // bytes that is stored, so the file on disk can be read back only with that key.
  const auto sealed = services::file_cipher::join(services::file_cipher::encrypt_content(export_bytes("%PDF-1.4 secret"), key));
  ASSERT_TRUE(storage.save_file(sealed, std::to_string(principal.id) + "/cabinet/patients/chiffre.pdf"));

  for (const bool with_key : {true, false}) {
    SCOPED_TRACE(with_key ? "with the practice key" : "without it");
    auto o = options();
    if (with_key) o.file_key = key;
    RGPDExportService service(principal.id, app->db, app->storage, o);
    const auto zip = export_unzip(service.generate_export());
    const auto& st = service.stats();
    EXPECT_EQ(st.patients, 1);
    EXPECT_EQ(st.documents, 3);
    // With the key: the document, the clear scan and the deciphered scan, so 3. Without it the
    // enciphered scan drops out, so 2. The absent file and the neighbour's file count in neither
    // pass, although their rows are among the 3 documents counted above.
    EXPECT_EQ(st.fichiers_s3, with_key ? 3 : 2);

    const auto patients = nlohmann::ordered_json::parse(zip.at("patients/patients.json"));
    // The keys are joined in the order they have in the file. This needs ordered_json, since the
    // plain json type would sort them by name and hide a change of order.
    std::string keys;
    for (const auto& item : patients[0].items()) keys += item.key() + ",";
    EXPECT_EQ(keys, "id,nom,prenom,date_naissance,sexe,email,telephone,telephone_secondaire,adresse,code_postal,ville,"
                    "numero_securite_sociale,medecin_traitant,medecin_prescripteur,notes,actif,date_creation,"
                    "date_modification,");
    EXPECT_EQ(patients[0]["notes"], "Suivi « strabisme »");
    EXPECT_TRUE(patients[0]["telephone_secondaire"].is_null());
    EXPECT_EQ(patients[0]["date_naissance"], "1980-01-01");
    // Non-ASCII written as it is, two blanks of indentation under the array.
    EXPECT_NE(zip.at("patients/patients.json").find("\n    \"prenom\": \"Éloïse\","), std::string::npos);

    const auto seances = nlohmann::ordered_json::parse(zip.at("comptabilite/seances.json"));
    // 2550 cents must be written as the number 25.5, with no trailing zero, and a zero amount as
    // 0, not 0.0. Comparing the dumped text checks the spelling, which comparing numbers would let
    // pass.
    EXPECT_EQ(seances[0]["montant_total"].dump(), "25.5");
    EXPECT_EQ(seances[0]["part_mutuelle"].dump(), "0");
    const auto docs = nlohmann::ordered_json::parse(zip.at("documents/liste_documents.json"));
    EXPECT_EQ(docs[0]["contenu"], nlohmann::ordered_json::array());
    EXPECT_EQ(docs[0]["date_document"], "2026-03-14");
    EXPECT_NE(export_sheet_xml(zip.at("documents/liste_documents.xlsx")).find("[]"), std::string::npos);

    const auto audit = nlohmann::ordered_json::parse(zip.at("audit/historique_acces.json"));
    // The newest 1,000 rows are kept, newest first. The first is number 1499, and 1,499 seconds
    // after midnight is 24 minutes and 59 seconds, hence 00:24:59.
    ASSERT_EQ(audit.size(), 1000u);
    EXPECT_EQ(audit[0]["action"], "essai_1499");
    EXPECT_EQ(audit[0]["date"], "2030-01-01T00:24:59");

    const std::string folder = "documents/fichiers/";
    // A copied document is named from its row's id, its type and the last segment of its stored
    // path, which is why "ordonnance" appears twice here.
    EXPECT_EQ(zip.at(folder + "doc_" + std::to_string(doc) + "_ordonnance_ordonnance_1.docx"), "PK\x03\x04 docx");
    EXPECT_FALSE(zip.contains(folder + "doc_" + std::to_string(missing_doc) + "_ordonnance_absente.docx"));
    EXPECT_EQ(zip.at(folder + "patient_" + std::to_string(patient) + "_scan.pdf"), "%PDF-1.4 clair");
    if (with_key) {
      EXPECT_EQ(zip.at(folder + "patient_" + std::to_string(patient) + "_chiffre.pdf"), "%PDF-1.4 secret");
    } else {
      // A file that cannot be deciphered is not copied in its enciphered form. The README gives
      // its stored path instead, so the reader knows what the archive lacks.
      EXPECT_FALSE(zip.contains(folder + "patient_" + std::to_string(patient) + "_chiffre.pdf"));
      EXPECT_NE(zip.at("README.txt").find("Fichiers non déchiffrables"), std::string::npos);
      EXPECT_NE(zip.at("README.txt").find("/cabinet/patients/chiffre.pdf"), std::string::npos);
    }
    // The word is part of the neighbour's file content, so this catches a copy of that file under
    // whatever name it might have been given.
    for (const auto& [entry, data] : zip) {
      EXPECT_EQ(data.find("voisin"), std::string::npos) << entry;
      EXPECT_EQ(entry.find(".."), std::string::npos) << entry;
    }
  }
}

// Checks the cleaning of one name on its own first, then a whole export whose rows carry such
// names, to show that the cleaned names are the ones written to the archive.
TEST_F(PracticeExport, HostileStoredNamesStayInsideTheArchive) {
  struct Case {
    const char* stored;
    const char* cleaned;
  };
  // What the cases fix: only the part after the last slash or backslash stays, so "1/a/../x" gives
  // "x"; two dots in a row become one, so "x..y" gives "x.y"; control characters are dropped; and
  // a name with nothing usable left, such as ".." or "1/", becomes "fichier".
  for (const Case& c : {Case{"1/a/../x", "x"}, Case{"1/a\\b", "b"}, Case{"..", "fichier"}, Case{"1/x..y", "x.y"},
                        Case{"1/rapport\x01\x7f.docx", "rapport.docx"}, Case{"1/", "fichier"}})
    EXPECT_EQ(RGPDExportService::clean_segment(c.stored), c.cleaned) << c.stored;
  // The segment is 207 bytes long: 200 letters, two for the accented one and five for the
  // extension. The result must fit in 120, counted in bytes and not in characters.
  const std::string long_name(200, 'e');
  EXPECT_LE(RGPDExportService::clean_segment("1/" + long_name + "é.docx").size(), 120u);

  // Stored names that would leave the folder when unpacked, and two documents with the same last segment.
  std::int64_t patient = 0;
  {
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.admin, "DURAND");
    models::Document d;
    d.cabinet_id = principal.id;
    d.patient_id = patient;
    d.created_by_id = principal.praticien;
    // The document type goes into the entry's name too, so it has to be cleaned just as the stored
    // path is.
    d.type_document = "../attestation";
    d.date_document = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2};
    std::vector<std::string> stored;
    // The first path hides its separators as percent codes. The other two end in the same segment
    // under different folders, so their copies would overwrite each other if the name rested on
    // that segment alone.
    for (const char* path : {"/cabinet/a/..%2f..%2fetc.docx", "/cabinet/b/same.docx", "/cabinet/c/same.docx"}) {
      d.docx_path = std::to_string(principal.id) + path;
      s.insert("documents", models::Document::fields().insert_params(d));
      stored.push_back(*d.docx_path);
    }
    s.commit();
    for (const auto& path : stored) ASSERT_TRUE(app->storage->save_file(export_bytes("PK"), path));
  }
  RGPDExportService service(principal.id, app->db, app->storage, options());
  const auto zip = export_unzip(service.generate_export());
  // Awkward names are rewritten, not skipped: all three files are copied.
  EXPECT_EQ(service.stats().fichiers_s3, 3);
  int copies = 0;
  for (const auto& [entry, data] : zip) {
    EXPECT_EQ(entry.find(".."), std::string::npos) << entry;
    EXPECT_NE(entry[0], '/') << entry;
    if (entry.starts_with("documents/fichiers/")) {
      ++copies;
      // 19 is the length of "documents/fichiers/", so the search begins right after the prefix and
      // finds a slash only if a name had opened a subfolder.
      EXPECT_EQ(entry.find('/', 19), std::string::npos) << entry;
    }
  }
  // The map holds one item per name, so two copies sharing a name would show up here as 2.
  EXPECT_EQ(copies, 3);
}

// The role is enforced by the route and mirrored by the page: a secretary gets a 403 with nothing
// written, and is not shown the button that a practitioner sees.
TEST_F(PracticeExport, OnlyAdministratorsAndPractitionersExport) {
  auto refused = as(login::secretaire).post_json("/parametres/abonnement/export-rgpd", nlohmann::json::object());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "Permissions insuffisantes pour exporter les données");
  EXPECT_TRUE(archives().empty());
  const auto page = as(login::secretaire).get("/parametres/abonnement/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("export-rgpd-button"), std::string::npos);
  EXPECT_NE(as(login::praticien).get("/parametres/abonnement/").body.find("export-rgpd-button"), std::string::npos);
  // The settings navigation leads there.
  EXPECT_NE(as(login::praticien).get("/parametres/praticien").body.find("/parametres/abonnement/"), std::string::npos);
}

// Takes one real archive through the conditions for a download in turn: its name, the user who
// asked for it, the owner record, the role, and the file's presence. The two successful downloads
// come first, and the audit count must still be 2 after the refusals.
TEST_F(PracticeExport, DownloadsServeOnlyThePracticesLiveArchives) {
  auto made = as(login::admin).post_json("/parametres/abonnement/export-rgpd", nlohmann::json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string name = made.json()["filename"];
  const std::string base = "/parametres/abonnement/export-rgpd/download/";
  // Downloading does not use the archive up: the second request is served like the first, and each
  // leaves its own audit row.
  for (int i = 0; i < 2; ++i) {
    const auto res = as(login::admin).get(base + name);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "application/zip");
    EXPECT_NE(res.header("Content-Disposition").find(name), std::string::npos);
  }
  EXPECT_EQ(count("audit_logs", "action = 'download_rgpd_export'"), 2);

  const std::string id = std::to_string(principal.id);
  const std::string stem = name.substr(0, name.size() - 4);
  // A copy of the archive under each refused name, so that only the name decides.
  const std::string other = "export_rgpd_cabinet_" + std::to_string(voisin.id) + name.substr(20 + id.size());
  // 20 is the length of "export_rgpd_cabinet_", so the substring is what follows the practice's
  // id. The names carry the neighbour's id, this practice's id with a digit added (12 becomes 121,
  // which a bare prefix test would accept), a leading letter, a second extension and an extra
  // suffix.
  for (const std::string& refused : {other, "export_rgpd_cabinet_" + id + "1" + name.substr(20 + id.size()),
                                     "x" + name, name + ".bak", stem + "_1.zip"}) {
    SCOPED_TRACE(refused);
    fs::copy_file(export_dir / name, export_dir / refused);
    const auto res = as(login::admin).get(base + refused);
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.header("Location"), "/parametres/abonnement/");
    EXPECT_NE(as(login::admin).get("/parametres/abonnement/").body.find("Accès refusé à ce fichier."), std::string::npos);
  }
  // The archive is bound to who asked for it: a colleague who may export too, and knows its name, is
  // refused, and so is the name once its owner's record is lost.
  EXPECT_EQ(RGPDExportService::archive_owner(export_dir, name), principal.admin);
  // The practitioner is allowed to export, so this refusal comes from the ownership of the archive
  // and not from the role.
  const auto colleague = as(login::praticien).get(base + name);
  EXPECT_EQ(colleague.status, 302);
  EXPECT_EQ(colleague.header("Location"), "/parametres/abonnement/");
  EXPECT_NE(as(login::praticien).get("/parametres/abonnement/").body.find("Accès refusé à ce fichier."),
            std::string::npos);
  // The owner record is set aside, not just deleted, so it can be put back after this check. While
  // it is missing even the rightful owner is refused: no record means no access, not open access.
  fs::copy_file(RGPDExportService::owner_record(export_dir / name), export_dir / "owner.kept");
  fs::remove(RGPDExportService::owner_record(export_dir / name));
  EXPECT_EQ(as(login::admin).get(base + name).status, 302);
  EXPECT_NE(as(login::admin).get("/parametres/abonnement/").body.find("Accès refusé à ce fichier."), std::string::npos);
  fs::rename(export_dir / "owner.kept", RGPDExportService::owner_record(export_dir / name));
  // A separator in the name matches no download at all.
  EXPECT_EQ(as(login::admin).get(base + "..%2F" + name).status, 404);
  const auto secretary = as(login::secretaire).get(base + name);
  EXPECT_EQ(secretary.status, 302);
  // Refused requests add no download row to the audit log.
  EXPECT_EQ(count("audit_logs", "action = 'download_rgpd_export'"), 2);

  // Only the archive goes; its owner record stays. The owner is then told that the file no longer
  // exists, not that access is refused. The apostrophes are matched as the page escapes them.
  fs::remove(export_dir / name);
  const auto gone = as(login::admin).get(base + name);
  EXPECT_EQ(gone.status, 302);
  EXPECT_NE(as(login::admin).get("/parametres/abonnement/").body.find("Le fichier d&#39;export n&#39;existe plus"),
            std::string::npos);
}

// Two failures at different points: a practice that does not exist, raised by the service itself,
// and an export folder that cannot be made, seen through the route.
TEST_F(PracticeExport, AFailedExportLeavesNeitherArchiveNorWorkingFolder) {
  RGPDExportService missing(999999, app->db, app->storage, options());
  try {
    missing.generate_export();
    ADD_FAILURE() << "no practice, no export";
  } catch (const services::PracticeExportError& e) {
    EXPECT_STREQ(e.what(), "Cabinet 999999 non trouvé");
  }
  EXPECT_EQ(work_folders(999999), 0);

  // The export folder cannot be made: the route answers 500 with its lead text, nothing is left.
  fs::remove_all(export_dir);
  { std::ofstream(export_dir) << "un fichier à la place du dossier"; }
  // A plain file now stands where the folder should be, so creating the folder fails whatever
  // rights the tests run with. The working folders are counted before and after, so the check is
  // on what this request leaves behind.
  const int before = work_folders(principal.id);
  const auto res = as(login::admin).post_json("/parametres/abonnement/export-rgpd", nlohmann::json::object());
  EXPECT_EQ(res.status, 500);
  // Only the lead text is compared, because the rest carries the cause of the error.
  EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with("Erreur lors de la génération de l'export: "))
      << res.body;
  EXPECT_EQ(work_folders(principal.id), before);
  // The audit row stands for an export that was delivered, so a failed one writes none.
  EXPECT_EQ(count("audit_logs", "action = 'export_rgpd'"), 0);
  fs::remove(export_dir);
}

TEST_F(PracticeExport, ExportsOfOneSecondKeepApartAndOneAtATimePerPractice) {
  auto o = options();
  // Both services get the same instant, so their archive names can differ only by something other
  // than the time.
  o.export_date = sql::utc_now();
  RGPDExportService first(principal.id, app->db, app->storage, o);
  RGPDExportService second(principal.id, app->db, app->storage, o);
  const auto a = first.generate_export(), b = second.generate_export();
  EXPECT_NE(a, b);
  EXPECT_TRUE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));

  // Takes the lock under the key the route uses, as an export in progress would. The route must
  // answer 409 at once instead of waiting for it. The 60 seconds bound the lock's life should the
  // test stop before releasing it.
  const auto held = app->redis->acquire_lock("rgpd_export:" + std::to_string(principal.id), 60);
  ASSERT_TRUE(held);
  const auto res = as(login::admin).post_json("/parametres/abonnement/export-rgpd", nlohmann::json::object());
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.json()["error"], "Un export est déjà en cours pour ce cabinet.");
  app->redis->release_lock("rgpd_export:" + std::to_string(principal.id), *held);
}

// Two separate subjects: which files the sweep deletes, and the CSV files written when
// spreadsheets are turned off.
TEST_F(PracticeExport, OldArchivesAreSweptAndTheCsvFallBackQuotesFormulas) {
  fs::create_directories(export_dir);
  // Both archive names carry the current time, so the sweep can tell them apart only by the files'
  // modification time, which is set below.
  const auto old_one = export_dir / RGPDExportService::make_archive_name(principal.id, sql::utc_now(), "0123abcd");
  const auto fresh = export_dir / RGPDExportService::make_archive_name(principal.id, sql::utc_now(), "fedc3210");
  const auto other = export_dir / "statistiques.csv";
  const auto old_owner = RGPDExportService::owner_record(old_one);
  for (const auto& p : {old_one, old_owner, fresh, other}) std::ofstream(p) << "x";
  // One second past the limit of 300 for the archive and its owner record. The unrelated file is
  // made an hour old, so it can survive only because its name is not that of an archive.
  for (const auto& p : {old_one, old_owner})
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::seconds(301));
  fs::last_write_time(other, fs::file_time_type::clock::now() - std::chrono::hours(1));
  // The count includes the owner record: one archive and its record make 2.
  EXPECT_EQ(RGPDExportService::sweep(export_dir, 300), 2);
  EXPECT_FALSE(fs::exists(old_one));
  EXPECT_FALSE(fs::exists(old_owner));
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_TRUE(fs::exists(other));

  {
    auto s = app->db->session();
    // A family name and a first name that a spreadsheet would evaluate as formulas if they were
    // written as they stand.
    test::make_patient(s, principal.id, principal.admin, "=HYPERLINK(\"x\")", "-2+3");
    s.commit();
  }
  auto o = options();
  o.spreadsheets = false;
  RGPDExportService service(principal.id, app->db, app->storage, o);
  const auto zip = export_unzip(service.generate_export());
  ASSERT_TRUE(zip.contains("patients/patients.csv"));
  EXPECT_FALSE(zip.contains("patients/patients.xlsx"));
  const std::string& csv = zip.at("patients/patients.csv");
  // The file opens with the UTF-8 byte order mark, by which spreadsheet programs recognise the
  // encoding, followed directly by the header row.
  EXPECT_TRUE(csv.starts_with("\xEF\xBB\xBFid,nom,prenom,date_naissance,"));
  // A leading apostrophe turns each value into plain text. The first value also contains quotes,
  // so it is wrapped in quotes and its own are doubled; the second, '-2+3, needs no quoting.
  EXPECT_NE(csv.find(",\"'=HYPERLINK(\"\"x\"\")\",'-2+3,"), std::string::npos) << csv;
  // An empty dataset holds the notice alone, without a header row. The literal is split because
  // the A of "Aucune" is a hexadecimal digit and would otherwise be read as part of the \xBF
  // escape.
  EXPECT_EQ(zip.at("clinique/bilans.csv"), "\xEF\xBB\xBF" "Aucune donnée\r\n");
}

// The same fixture with a deletion delay of one second, so that a test can wait for the timer.
// SetUp replaces the base version and does not call it, so the application starts only once.
class PracticeExportTimer : public PracticeExport {
 protected:
  void SetUp() override { start_with(1); }
};

TEST_F(PracticeExportTimer, TheArchiveIsDeletedAfterItsDelay) {
  auto made = as(login::admin).post_json("/parametres/abonnement/export-rgpd", nlohmann::json::object());
  ASSERT_EQ(made.status, 200) << made.body;
  const fs::path archive = export_dir / made.json()["filename"].get<std::string>();
  EXPECT_TRUE(fs::exists(archive));
  const fs::path owner = RGPDExportService::owner_record(archive);
  EXPECT_TRUE(fs::exists(owner));
  // The wait ends as soon as both the archive and its owner record are gone, since one may
  // disappear before the other. The 30 seconds, scaled for slow machines, only bound a failing
  // run.
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(30));
  while ((fs::exists(archive) || fs::exists(owner)) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(owner));
}

// The archive holds what the sharing grants open to the requester, as the pages do: a table of (requester,
// grants) to the patients of patients.json, the assessments, the stored files present and the README's
// line on whose patients it holds.
TEST_F(PracticeExport, TheArchiveHoldsOnlyWhatTheGrantsOpenToTheRequester) {
  const auto colleague = add_user(principal.id, "praticien_collegue", "Praticien");
  // One patient of each user, each with an assessment by its owner, a stored document and a patient file.
  struct Owned {
    std::int64_t user;
    std::string nom;
    std::int64_t patient = 0, bilan = 0, document = 0;
  };
  // The order has to match the Who enumeration below, whose values serve as indices into this
  // list.
  std::vector<Owned> owned = {{principal.admin, "PATIENT_ADMIN"}, {principal.praticien, "PATIENT_PRATICIEN"},
                              {colleague, "PATIENT_COLLEGUE"}};
  const std::string cab = std::to_string(principal.id);
  {
    auto s = app->db->session();
    for (auto& o : owned) {
      o.patient = test::make_patient(s, principal.id, o.user, o.nom);
      o.bilan = test::make_bilan(s, principal.id, o.patient, o.user);
      models::Document d;
      d.cabinet_id = principal.id;
      d.patient_id = o.patient;
      d.created_by_id = o.user;
      d.type_document = "ordonnance";
      d.date_document = std::chrono::sys_days{std::chrono::year{2026} / 3 / 14};
      // The patient's id in the file name makes each expected archive entry point to one owner.
      d.docx_path = cab + "/cabinet/documents/ordonnance_" + std::to_string(o.patient) + ".docx";
      o.document = s.insert("documents", models::Document::fields().insert_params(d));
      s.execute("INSERT INTO patient_files (cabinet_id, patient_id, uploaded_by_id, filename, storage_path, file_type, "
                "created_at) VALUES (:c, :p, :u, 'scan.pdf', :s, 'pdf', CURRENT_TIMESTAMP)",
                {{"c", principal.id}, {"p", o.patient}, {"u", o.user},
                 {"s", cab + "/cabinet/patients/" + std::to_string(o.patient) + "/scan.pdf"}});
    }
    s.commit();
  }
  for (const auto& o : owned) {
    ASSERT_TRUE(app->storage->save_file(export_bytes("PK\x03\x04 " + o.nom),
                                        cab + "/cabinet/documents/ordonnance_" + std::to_string(o.patient) + ".docx"));
    ASSERT_TRUE(app->storage->save_file(export_bytes("%PDF-1.4 " + o.nom),
                                        cab + "/cabinet/patients/" + std::to_string(o.patient) + "/scan.pdf"));
  }
  enum Who { kAdmin = 0, kPraticien = 1, kCollegue = 2 };
  struct Grant {
    // The grantor opens his own records to the grantee; reversing the two would open the wrong
    // side's records.
    Who grantor, grantee;
    std::vector<std::string> kinds;  // access flags the grantor sets
    // One value for all the view flags of the grant: false stands for a grantee who hides what he
    // was given, even though the access flags remain set.
    bool shown = true;               // the grantee's view flags
  };
  // These words are joined into the column names can_access_ and view_, so they must match the
  // table's columns exactly.
  const std::vector<std::string> every_kind = {"patients", "planning", "bilans", "seances", "comptabilite", "actes"};
  struct Case {
    const char* label;
    const char* login;
    std::vector<Grant> grants;
    // Kept apart from the assessments because each is opened by its own grant. In the case of
    // assessments opened without the patients, the colleague's assessment is exported while his
    // patient and that patient's files stay out.
    std::set<int> patients;  // whose patients (and files) the archive holds
    std::set<int> bilans;    // whose assessments
    bool whole;              // the README says every patient
  };
  const std::vector<Case> cases = {
      {"a practitioner without grants", login::praticien, {}, {kPraticien}, {kPraticien}, false},
      {"an administrator is filtered like anyone", login::admin, {}, {kAdmin}, {kAdmin}, false},
      {"a colleague opens his patients", login::praticien, {{kCollegue, kPraticien, {"patients"}}},
       {kPraticien, kCollegue}, {kPraticien}, false},
      {"the grantee hides what was opened", login::praticien, {{kCollegue, kPraticien, {"patients"}, false}},
       {kPraticien}, {kPraticien}, false},
      {"assessments opened without the patients", login::praticien, {{kCollegue, kPraticien, {"bilans"}}},
       {kPraticien}, {kPraticien, kCollegue}, false},
      {"another grantee's grant opens nothing to him", login::praticien, {{kCollegue, kAdmin, every_kind}},
       {kPraticien}, {kPraticien}, false},
      {"every patient opened: the whole practice", login::praticien,
       {{kCollegue, kPraticien, every_kind}, {kAdmin, kPraticien, every_kind}},
       {kAdmin, kPraticien, kCollegue}, {kAdmin, kPraticien, kCollegue}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    {
      auto s = app->db->session();
      // Removes the previous case's grants, so each case depends on its own list alone.
      s.execute("DELETE FROM practitioner_sharing_grants WHERE cabinet_id = :c", {{"c", principal.id}});
      for (const auto& g : c.grants) {
        sql::Params p{{"c", principal.id}, {"grantor", owned[g.grantor].user}, {"grantee", owned[g.grantee].user}};
        std::string columns, values;
        // Writes both flags for each kind, so a kind that is not granted is stored as an explicit
        // false. For "patients" this adds the columns can_access_patients and view_patients with
        // the parameters :a_patients and :v_patients.
        for (const auto& kind : every_kind) {
          const bool open = std::find(g.kinds.begin(), g.kinds.end(), kind) != g.kinds.end();
          columns += ", can_access_" + kind + ", view_" + kind;
          values += ", :a_" + kind + ", :v_" + kind;
          p.emplace_back("a_" + kind, open);
          p.emplace_back("v_" + kind, g.shown);
        }
        s.execute("INSERT INTO practitioner_sharing_grants (cabinet_id, grantor_id, grantee_id" + columns +
                      ", created_at, updated_at) VALUES (:c, :grantor, :grantee" + values +
                      ", CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                  p);
      }
      s.commit();
    }
    const auto res = as(c.login).post_json("/parametres/abonnement/export-rgpd", nlohmann::json::object());
    ASSERT_EQ(res.status, 200) << res.body;
    const auto body = nlohmann::ordered_json::parse(res.body);
    const fs::path archive = export_dir / body["filename"].get<std::string>();
    const auto zip = export_unzip(archive);
    fs::remove(archive);

    // Whole sets are compared, so a record that should have been left out fails the case just as a
    // missing one does.
    std::set<std::string> want_patients, got_patients, want_files, got_files;
    std::set<std::int64_t> want_bilans, got_bilans;
    for (const int who : c.patients) {
      const auto& o = owned[static_cast<std::size_t>(who)];
      want_patients.insert(o.nom);
      want_files.insert("documents/fichiers/doc_" + std::to_string(o.document) + "_ordonnance_ordonnance_" +
                        std::to_string(o.patient) + ".docx");
      want_files.insert("documents/fichiers/patient_" + std::to_string(o.patient) + "_scan.pdf");
    }
    for (const int who : c.bilans) want_bilans.insert(owned[static_cast<std::size_t>(who)].bilan);
    for (const auto& p : nlohmann::ordered_json::parse(zip.at("patients/patients.json")))
      got_patients.insert(p["nom"].get<std::string>());
    for (const auto& b : nlohmann::ordered_json::parse(zip.at("clinique/bilans.json")))
      got_bilans.insert(b["id"].get<std::int64_t>());
    for (const auto& [entry, data] : zip)
      if (entry.starts_with("documents/fichiers/")) got_files.insert(entry);
    EXPECT_EQ(got_patients, want_patients);
    EXPECT_EQ(got_bilans, want_bilans);
    EXPECT_EQ(got_files, want_files);
    EXPECT_EQ(nlohmann::ordered_json::parse(zip.at("documents/liste_documents.json")).size(), c.patients.size());
    EXPECT_EQ(body["stats"]["patients"], c.patients.size());
    // Each patient has one document and one patient file in storage, so two visible patients give
    // 4 copied files.
    EXPECT_EQ(body["stats"]["fichiers_s3"], 2 * c.patients.size());

    const std::string& readme = zip.at("README.txt");
    // The README must carry exactly one of the two lines: the first when the requester sees the
    // whole practice, the second otherwise.
    EXPECT_EQ(readme.find("Patients : tous les patients du cabinet\n") != std::string::npos, c.whole) << readme;
    EXPECT_EQ(readme.find("Patients : ceux de ") != std::string::npos, !c.whole) << readme;
    // Without every patient, the access history holds the requester's own actions only.
    std::set<std::string> actors;
    for (const auto& row : nlohmann::ordered_json::parse(zip.at("audit/historique_acces.json")))
      actors.insert(row["utilisateur"].is_null() ? "" : row["utilisateur"].get<std::string>());
    if (!c.whole) {
      // A row without a user counts as the empty name, so such a row beside the requester's own
      // would make two actors and fail. An empty history is accepted.
      EXPECT_LE(actors.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace qn
