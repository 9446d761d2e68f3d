// Who may read a stored path, with the practice, its practitioners' sharing grants and its patients in
// the database under test; the builders on a practice's sharing switches; the practice upload helpers.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "app/models/cabinet.hpp"
#include "app/models/sharing.hpp"
#include "app/models/user.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/request.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "tests/support/database_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using qn::models::User;
using qn::services::StoragePathService;

// A patient of the practice, owned by `owner` (by default the first user). The access check reads the
// patient's practice and owner; until the patient model is declared, the suite makes the least table
// holding them.
std::int64_t make_patient(qn::sql::Session& s, std::int64_t cabinet_id, std::optional<std::int64_t> owner = {}) {
  // The test for the table lets the helper run more than once on one database. The two statements
  // differ in the key: SERIAL is how PostgreSQL numbers rows, while the other form relies on an
  // INTEGER PRIMARY KEY being filled on insert, as SQLite does. This small table has no owner
  // column, so `owner` counts only when a declared table has `created_by`.
  if (!qn::sql::table_exists(s, "patients")) {
    s.execute(s.is_postgresql() ? "CREATE TABLE patients (id SERIAL PRIMARY KEY, cabinet_id INTEGER NOT NULL)"
                                : "CREATE TABLE patients (id INTEGER PRIMARY KEY, cabinet_id INTEGER NOT NULL)");
  }
  qn::sql::Params values{{"cabinet_id", cabinet_id}};
  // A declared patient table: its other required columns get plain values.
  if (auto table = qn::sql::TableRegistry::instance().find("patients")) {
    // The order of the branches decides the value. The type tests come first, then the given
    // owner, then a reference, and 0 is left for the rest. A `created_by` column with no owner
    // given falls through to the reference branch and takes the lowest key of the table it points
    // to.
    for (const auto& c : table->columns) {
      // Columns that can stay empty or that the database fills are skipped. `cabinet_id` is
      // already in the list, and adding it again would name the column twice in the INSERT.
      if (c.nullable || c.primary_key || c.default_value || c.name == "cabinet_id") continue;
      using T = qn::sql::ColumnType;
      if (c.type == T::string || c.type == T::text) values.emplace_back(c.name, "x");
      else if (c.type == T::boolean) values.emplace_back(c.name, false);
      else if (c.type == T::date_time || c.type == T::date) values.emplace_back(c.name, qn::sql::utc_now());
      else if (c.name == "created_by" && owner) values.emplace_back(c.name, *owner);
      else if (c.references)  // a reference (the creating user): the first row of that table
        values.emplace_back(c.name, s.scalar("SELECT MIN(" + qn::sql::quote_identifier(c.references->column) + ") FROM " +
                                             qn::sql::quote_identifier(c.references->table))->as_int());
      else values.emplace_back(c.name, 0);
    }
  }
  // The service under test is given the database and not this session, so the row is committed
  // rather than left in an open transaction.
  const auto id = s.insert("patients", values);
  s.commit();
  return id;
}

// Each test gets its own folder and a pair of services on the fixture's database, `paths` working
// through `storage`. The helpers commit what they write, so a test can call the services straight
// after them.
class StoragePathsTest : public qn::test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    const char* tmp = std::getenv("QN_TEST_TMP");
    // An empty variable counts as unset. The 8 random bytes give 16 hex digits, which keeps the
    // folders of tests sharing one temporary directory apart.
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("paths-" + qn::crypto::hex_lower(qn::crypto::random_bytes(8)));
    qn::services::StorageOptions options;
    // The folder is only named here, not created. It lies under `root`, so removing `root` also
    // removes whatever the uploads wrote.
    options.upload_folder = root / "televersements";
    storage = std::make_shared<qn::services::StorageService>(
        db, std::make_shared<qn::crypto::SettingsCipher>(std::string(40, 'k')), options);
    paths = std::make_unique<StoragePathService>(db, storage);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw when the removal fails, so the base class is
    // still torn down.
    fs::remove_all(root, ec);
    DatabaseTest::TearDown();
  }

  std::int64_t make_cabinet(const std::string& nom) {
    qn::models::Cabinet c;
    c.nom = nom;
    const auto id = qn::models::Cabinet::create(s(), c).id;
    s().commit();
    return id;
  }
  std::int64_t user(std::int64_t cabinet, const std::string& name, const std::string& role) {
    const auto id = qn::test::make_user(s(), cabinet, name, role);
    s().commit();
    return id;
  }
  // A grant has a direction: the grantor opens, the grantee reads. The helper does not check that
  // the two users belong to `cabinet`, which is what lets a test store a grant across practices.
  void grant(std::int64_t cabinet, std::int64_t grantor, std::int64_t grantee, bool patients, bool view_patients = true) {
    qn::models::PractitionerSharingGrant g;
    g.cabinet_id = cabinet;
    g.grantor_id = grantor;
    g.grantee_id = grantee;
    g.can_access_patients = patients;
    g.view_patients = view_patients;
    g.created_at = g.updated_at = qn::sql::utc_now();
    s().insert(qn::models::PractitionerSharingGrant::kTable, qn::models::PractitionerSharingGrant::fields().insert_params(g));
    s().commit();
  }

  fs::path root;
  std::shared_ptr<qn::services::StorageService> storage;
  std::unique_ptr<StoragePathService> paths;
};

TEST_F(StoragePathsTest, EachUserReadsOnlyWhatTheirPracticeRoleAndGrantsOpen) {
  const auto a = make_cabinet("Cabinet A");
  const auto b = make_cabinet("Cabinet B");
  // The keys are the names used in the `who` column of the table below, not the login names. The
  // braces are evaluated in order, so the administrator of the first practice is the first user
  // created.
  const std::map<std::string, std::int64_t> users{
      {"admin", user(a, "admin_a", "Admin")},        {"p1", user(a, "p1", "Praticien")},
      {"p2", user(a, "p2", "Praticien")},            {"p3", user(a, "p3", "Praticien")},
      {"secretaire", user(a, "sec", "Secrétaire")},  {"autre", user(b, "p_b", "Praticien")},
  };
  // The patient belongs to p2, so p1 can reach it through p2's grant while p3, who received no
  // grant, cannot.
  const auto pa = make_patient(s(), a, users.at("p2"));  // opened by p2 to p1 below
  // No owner is given, since the rows using this patient turn on its practice: it belongs to the
  // second one, while the paths that name it start with the first.
  const auto pb = make_patient(s(), b);
  grant(a, users.at("p2"), users.at("p1"), true);
  grant(a, users.at("p3"), users.at("p1"), true, false);  // opened, but p1 chose not to see it
  grant(a, users.at("p2"), users.at("autre"), true);      // a grant across practices opens nothing

  // The ids are known only once the rows are stored, so the table below is written with
  // placeholders that `fill` replaces.
  const std::map<std::string, std::string> vars{
      {"{a}", std::to_string(a)},
      {"{b}", std::to_string(b)},
      {"{p2}", std::to_string(users.at("p2"))},
      {"{p3}", std::to_string(users.at("p3"))},
      {"{pa}", std::to_string(pa)},
      {"{pb}", std::to_string(pb)},
  };
  auto fill = [&](std::string path) {
    // Each placeholder is replaced until none is left. The loop ends because the values are plain
    // digits and cannot bring a placeholder back. With a = 1, p2 = 3 and pa = 1,
    // "{a}/practitioners/{p2}/patients/{pa}/x.pdf" becomes "1/practitioners/3/patients/1/x.pdf".
    for (const auto& [k, v] : vars)
      for (auto at = path.find(k); at != std::string::npos; at = path.find(k)) path.replace(at, k.size(), v);
    return path;
  };
  // `path` is a std::string because one row carries a NUL in the middle; a plain character pointer
  // would lose what follows it.
  struct Row {
    const char* who;
    std::string path;
    bool allowed;
  };
  // The rows differ from a neighbour in one respect, so that a refusal has one cause. p1 reads
  // p2's patient folder but not p2's accounts, because the grant opens patients alone. The
  // malformed paths mostly resemble an allowed one: with a = 1, "01" has the same numeric value
  // but names another folder, and a reader stopping at the NUL would see just the permitted logo
  // path.
  const std::vector<Row> rows{
      {"secretaire", "{a}/cabinet/config/logo.png", true},
      {"admin", "{a}/cabinet/config/logo.png", true},
      {"p1", "{a}/cabinet/patients/{pa}/documents/emis/3.docx", true},
      {"p2", "{a}/cabinet/patients/{pa}/documents/emis/3.docx", true},
      {"p3", "{a}/cabinet/patients/{pa}/documents/emis/3.docx", false},  // the patient is not opened to p3
      {"admin", "{a}/cabinet/patients/{pa}/bilans/40/rapport.docx", false},
      {"secretaire", "{a}/cabinet/patients/{pa}/documents/recus/a.pdf", false},
      {"secretaire", "{a}/practitioners/{p2}/patients/{pa}/x.pdf", false},
      {"p2", "{a}/practitioners/{p2}/compta/f.pdf", true},
      {"p1", "{a}/practitioners/{p2}/patients/{pa}/x.pdf", true},
      {"p1", "{a}/practitioners/{p2}/compta/f.pdf", false},
      {"p1", "{a}/practitioners/{p2}/bilans/40/rapport.docx", false},
      {"p1", "{a}/practitioners/{p3}/patients/{pa}/x.pdf", false},
      {"admin", "{a}/practitioners/{p2}/patients/{pa}/x.pdf", false},
      {"autre", "{a}/practitioners/{p2}/patients/{pa}/x.pdf", false},
      {"p1", "{a}/practitioners", true},
      {"secretaire", "{a}/practitioners/abc/x", false},
      {"p1", "{b}/cabinet/config/logo.png", false},
      {"autre", "{a}/cabinet/config/logo.png", false},
      {"p1", "{a}/cabinet/patients/{pb}/x.pdf", false},
      {"p1", "{a}/practitioners/{p2}/patients/{pb}/x.pdf", false},
      {"p1", "{a}/cabinet/patients/999999/x.pdf", false},
      {"p1", "{a}/cabinet/patients/abc/x.pdf", false},
      {"p1", "{a}/cabinet/../../{b}/cabinet/config/logo.png", false},
      {"p1", "{a}/cabinet/..", false},
      {"p1", "{a}\\cabinet\\config\\logo.png", false},
      {"p1", "C:/{a}/cabinet/x", false},
      {"p1", "/{a}/cabinet/config/logo.png", false},
      {"p1", "0{a}/cabinet/config/logo.png", false},
      {"p1", std::string("{a}/cabinet/config/logo.png") + '\0' + "x", false},
      {"p1", "", false},
  };
  for (const auto& r : rows) {
    const std::string path = fill(r.path);
    // Both `at` and `value` throw when the name or the user is missing, so a misspelt row ends the
    // test instead of passing as a refusal.
    const User u = User::find(s(), users.at(r.who)).value();
    EXPECT_EQ(paths->can_access_path(path, u), r.allowed) << r.who << " " << r.path;
  }

  // The super-administrator belongs to no practice's files.
  const auto systeme = make_cabinet("Système");
  // The role is added only when the lookup finds none, which avoids a second row of the same name.
  // It has to be there before the user who takes it is made.
  if (!qn::models::Role::find_by_name(s(), "SuperAdmin")) {
    s().insert("roles", {{"name", "SuperAdmin"}});
    s().commit();
  }
  const User sa = User::find(s(), user(systeme, "sa", "SuperAdmin")).value();
  // The secretary and the administrator of the first practice read this same path above, so the
  // refusal comes from the user and not from the path.
  EXPECT_FALSE(paths->can_access_path(fill("{a}/cabinet/config/logo.png"), sa));
}

TEST_F(StoragePathsTest, BuildersReadThePracticeSwitches) {
  const auto cabinet = make_cabinet("Cabinet A");
  const auto creator = user(cabinet, "admin_a", "Admin");
  const auto c = std::to_string(cabinet);
  // No settings row exists yet, so the defaults apply and the files go under the shared "cabinet"
  // folder. The practitioner id 5 is passed but does not show in the result.
  EXPECT_EQ(paths->get_bilan_rapport_path(cabinet, 12, 40), c + "/cabinet/patients/12/bilans/40/rapport.docx");
  EXPECT_EQ(paths->get_document_path(cabinet, 12, "recus", "a.pdf", 5), c + "/cabinet/patients/12/documents/recus/a.pdf");

  qn::models::CabinetSharingSettings settings;
  settings.cabinet_id = cabinet;
  // One switch is turned off and the others keep their defaults, which the checks on `flags`
  // confirm.
  settings.share_patients = false;
  settings.created_by_id = creator;
  s().insert(qn::models::CabinetSharingSettings::kTable, qn::models::CabinetSharingSettings::fields().insert_params(settings));
  s().commit();
  const auto flags = paths->get_settings(cabinet);
  EXPECT_FALSE(flags.patients);
  EXPECT_TRUE(flags.bilans && flags.comptabilite && flags.planning && flags.seances && flags.actes);
  // The same call as before now gives the practitioner's folder, so the switch is read again
  // rather than remembered from the first call. The patient switch moves the assessment image as
  // well, although `bilans` is still on. The accounts keep their place because their own switch is
  // on.
  EXPECT_EQ(paths->get_document_path(cabinet, 12, "recus", "a.pdf", 5), c + "/practitioners/5/patients/12/documents/recus/a.pdf");
  EXPECT_EQ(paths->get_bilan_image_path(cabinet, 12, 40, "i.png", 5), c + "/practitioners/5/patients/12/bilans/40/images/i.png");
  EXPECT_EQ(paths->get_compta_path(cabinet, "f.pdf", 5), c + "/cabinet/compta/f.pdf");
}

TEST_F(StoragePathsTest, PracticeUploadsGoUnderTheConfiguredFolderWithSafeNames) {
  const auto cabinet = make_cabinet("Cabinet A");
  const auto c = std::to_string(cabinet);
  const std::set<std::string> allowed{"pdf", "jpg"};
  qn::http::UploadedFile upload{"fichier", "scan.PNG.exe", "application/octet-stream", "MZ"};
  // Neither PNG nor exe is in the allowed set, so nothing is stored and the answer is empty rather
  // than an exception.
  EXPECT_EQ(paths->save_cabinet_file(&upload, "ordonnances", cabinet, std::nullopt, allowed), std::nullopt);
  upload.filename = "Scan.PDF";
  upload.data = "%PDF-1.4";
  // "PDF" is accepted against "pdf", so the comparison ignores case, yet the stored name keeps its
  // capitals. The prefix is joined to it with an underscore.
  const auto stored = paths->save_cabinet_file(&upload, "ordonnances", cabinet, std::string("20250101"), allowed);
  // This is an ASSERT because the lines below dereference `stored`.
  ASSERT_EQ(stored, c + "/cabinet/ordonnances/20250101_Scan.PDF");
  // The expected path is made canonical too; otherwise a temporary directory reached through a
  // symbolic link would make two spellings of one file differ.
  EXPECT_EQ(paths->get_cabinet_file_path(*stored), fs::weakly_canonical(root / "televersements" / *stored));
  EXPECT_TRUE(fs::exists(root / "televersements" / *stored));
  EXPECT_EQ(paths->get_cabinet_file(*stored), (std::vector<std::uint8_t>{'%', 'P', 'D', 'F', '-', '1', '.', '4'}));
  EXPECT_EQ(paths->get_cabinet_upload_path("ordonnances", cabinet),
            fs::weakly_canonical(root / "televersements" / c / "cabinet" / "ordonnances"));
  // From the practice's folder, the two steps up would end at "televersements/ailleurs", still
  // inside the upload folder but outside the practice. The name is refused all the same.
  EXPECT_EQ(paths->get_cabinet_upload_path("../../ailleurs", cabinet), std::nullopt);
  EXPECT_EQ(paths->save_cabinet_file(nullptr, "ordonnances", cabinet), std::nullopt);

  // The stored path begins with the practice's id, so another id is refused. This must come before
  // the accepted deletion, since it also shows that the refusal left the file in place.
  EXPECT_FALSE(paths->delete_cabinet_file(*stored, cabinet + 1));
  EXPECT_TRUE(paths->file_exists(*stored));
  EXPECT_TRUE(paths->delete_cabinet_file(*stored, cabinet));
  EXPECT_FALSE(paths->file_exists(*stored));
  // An empty path would name the upload folder itself, which exists; it must still not count as a
  // file.
  EXPECT_FALSE(paths->file_exists(""));
}

}  // namespace
