// The local office editor: finding it, the checks before a document is handed to it, and the two office
// routes of the main workstation, with a fake editor that records how it was started.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/bilan.hpp"
#include "app/services/storage/storage_service.hpp"
#include "desktop/backend.hpp"
#include "desktop/office/launcher.hpp"
#include "desktop/office/office.hpp"
#include "desktop/runtime.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/office_pdf.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/time_scale.hpp"

namespace qn::desktop::office {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A program that writes its arguments, one a line, and where its standard streams lead into `record`.
fs::path fake_editor(const fs::path& folder, const std::string& name, const fs::path& record) {
  fs::create_directories(folder);
  // Inside $(...), $$ is still the script's own process, so readlink reports the streams the
  // launcher gave it and not the substitution's pipe. The record is written under a .tmp name and
  // then renamed, so whoever waits for its final name never reads half of it. The path stands
  // between single quotes in the script and must not contain one.
  const fs::path program = folder / name;
  // The streams are read before the record is opened, which takes over the output.
  test::write_file(program, "#!/bin/sh\nf0=$(readlink /proc/$$/fd/0); f1=$(readlink /proc/$$/fd/1);"
                            " f2=$(readlink /proc/$$/fd/2)\n{ echo \"argc=$#\"; for a in \"$@\"; do echo \"arg=$a\"; done;"
                            " echo \"fd0=$f0\"; echo \"fd1=$f1\"; echo \"fd2=$f2\"; } > '" +
                                record.string() + ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  // The execute permission is what makes the script a candidate; find_editor refuses a file
  // without it.
  fs::permissions(program, fs::perms::owner_all);
  return program;
}

// The folder the suite was started in (the source tree under ctest), taken before any test moves the working
// folder into its data folder: the LibreOffice check runs its helper script from there.
const fs::path kSuiteFolder = fs::current_path();

// Has LibreOffice convert one document and returns the extracted text under the document's file
// name; a document it could not read has no entry. The working folder belongs to the whole
// process, so it is changed only around the call and then put back.
std::map<std::string, std::string> office_texts(const fs::path& docx, const fs::path& work) {
  const fs::path here = fs::current_path();
  fs::current_path(kSuiteFolder);
  auto texts = test::office_pdf_texts({docx}, work);
  fs::current_path(here);
  return texts;
}

// What the fake editor wrote, once it has run (it is not waited for by the launcher).
std::string editor_record(const fs::path& record) {
  // The limit is scaled by the suite's time factor and measured on the steady clock, so a change
  // of the system time cannot shorten or lengthen it.
  const auto until = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
  std::error_code ec;
  while (!fs::exists(record, ec)) {
    if (std::chrono::steady_clock::now() > until) {
      test::report_wait_timeout("the fake editor's record", test::scaled(std::chrono::seconds(10)));
      // An empty text makes the caller's own check of the record fail, instead of the test
      // hanging.
      return "";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return test::read_file(record);
}

TEST(OfficeEditor, FindsTheConfiguredProgramAloneElseTheSearchPath) {
  test::ScratchDir dir("qn-office-find");
  // This name matters, because it is the one looked for on the search path. Nothing is run in this
  // test, so the record file is never written.
  const fs::path on_path = fake_editor(dir.path() / "bin", "onlyoffice-desktopeditors", dir.path() / "unused");
  const fs::path chosen = fake_editor(dir.path() / "chosen", "DesktopEditors", dir.path() / "unused");
  fs::create_directories(dir.path() / "links");
  fs::create_symlink(chosen, dir.path() / "links" / "editeur");
  // Written without the execute permission that fake_editor adds, for the refusal below.
  test::write_file(dir.path() / "not-executable", "#!/bin/sh\n");
  test::ScopedEnv path("PATH", (dir.path() / "bin").string());
  // The home folder is the scratch folder, so "~/chosen/DesktopEditors" must lead to the chosen
  // program.
  test::ScopedEnv home("HOME", dir.path().string());

  EXPECT_EQ(find_editor(std::nullopt), fs::canonical(on_path));
  // An empty setting counts as no setting, and the search path is used.
  EXPECT_EQ(find_editor(std::string()), fs::canonical(on_path));
  EXPECT_EQ(find_editor((dir.path() / "links" / "editeur").string()), fs::canonical(chosen)) << "links resolved";
  EXPECT_EQ(find_editor("~/chosen/DesktopEditors"), fs::canonical(chosen)) << "home expanded";
  // A configured path is the only candidate: a vanished one is not replaced by the one on the search path.
  for (const std::string& gone : {(dir.path() / "gone").string(), (dir.path() / "not-executable").string(),
                                 (dir.path() / "chosen").string()}) {
    // A missing file, a file that cannot be executed and a folder all end in the same error,
    // although a valid editor is still on the search path.
    try {
      find_editor(gone);
      ADD_FAILURE() << gone << " accepted";
    } catch (const OfficeUnavailable& e) {
      EXPECT_STREQ(e.what(), kEditorMissing);
    }
  }
  test::ScopedEnv nothing("PATH", (dir.path() / "empty").string());
  // With nothing on the search path, the finder may still turn up an editor installed in one of
  // these fixed places. The error can be expected only on a machine that has neither.
  if (!fs::exists("/opt/onlyoffice/desktopeditors/DesktopEditors") && !fs::exists("/snap/bin/onlyoffice-desktopeditors")) {
    EXPECT_THROW(find_editor(std::nullopt), OfficeUnavailable);
  }
}

TEST(OfficeEditor, OpensOnlyRegularDocxFilesInsideTheUploadFolder) {
  test::ScratchDir dir("qn-office-open");
  const fs::path uploads = dir.path() / "uploads";
  const fs::path record = dir.path() / "record";
  const fs::path editor = fake_editor(dir.path() / "bin", "editeur", record);
  // A folder with the right extension, which only a check for a regular file can refuse.
  fs::create_directories(uploads / "1" / "dossier.docx");
  // The one acceptable document has a space in its name and an upper-case extension: the first
  // tests how the argument is passed, the second that the extension is compared without regard to
  // case.
  test::write_file(uploads / "1" / "Rapport Final.DOCX", "x");
  test::write_file(uploads / "1" / "notes.txt", "x");
  test::write_file(dir.path() / "dehors.docx", "x");
  // The link lies inside the upload folder but its target does not, so the resolved path is the
  // one that must be checked.
  fs::create_symlink(dir.path() / "dehors.docx", uploads / "1" / "lien.docx");
  // This neighbour's path begins with the same characters as the upload folder's, so comparing the
  // two as plain text would wrongly accept it.
  fs::create_directories(dir.path() / "uploads-bis");
  test::write_file(dir.path() / "uploads-bis" / "voisin.docx", "x");

  for (const fs::path& refused : {uploads / "1" / "notes.txt", uploads / "1" / "absent.docx", uploads / "1" / "dossier.docx",
                                 uploads / "1" / "lien.docx", uploads / ".." / "dehors.docx",
                                 dir.path() / "uploads-bis" / "voisin.docx"}) {
    try {
      // The editor passed here is valid, so the refusal can only come from the document.
      open_document(refused, uploads, editor.string());
      ADD_FAILURE() << refused << " opened";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), kNotLocalDocx) << refused;
    }
  }
  EXPECT_FALSE(fs::exists(record)) << "nothing was started";

  // The document is one argument, spaces and all, with no shell in between; the streams go nowhere.
  open_document(uploads / "1" / "Rapport Final.DOCX", uploads, editor.string());
  const std::string seen = editor_record(record);
  // argc=1 shows that the space did not split the path, which arrives resolved and attached to
  // --edit=.
  EXPECT_EQ(seen, "argc=1\narg=--edit=" + fs::canonical(uploads / "1" / "Rapport Final.DOCX").string() +
                      "\nfd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n");
}

constexpr const char* kOfficePassword = "mot de passe solide";

// A full backend on a scratch folder with the fake editor chosen in its settings, and one practice
// holding an administrator, a secretary, a patient and an assessment. The members are public
// because record_docx and the arrange functions of the refusal cases reach them from outside the
// class.
class OfficeRoutes : public ::testing::Test {
 public:
  void SetUp() override {
    record = folder.root() / "editor-record";
    editor = fake_editor(folder.root() / "bin", "onlyoffice-desktopeditors", record);
    fs::create_directories(folder.data());
    // The editor chosen from the menu, as settings.json keeps it.
    (void)load_settings(folder.data());
    // The routes learn of the editor through the data folder alone; desktop_backend is not given
    // its path.
    save_onlyoffice_path(folder.data(), editor.string());
    app = test::desktop_backend(folder.data());
    // Requests carrying this header pass as coming from a paired secondary workstation.
    app->web->add_before_request(http::hook_order::desktop_scope - 1, [](http::Request& req) -> std::optional<http::Response> {
      if (!req.headers.get("X-Test-Remote").empty()) req.context.values[kRemoteDevice] = "poste|Accueil";
      // No response here means the request goes on, now marked, to the hooks and route that
      // follow.
      return std::nullopt;
    });
    // A fatal failure in SetUp keeps the test body from running, so no test goes on without its
    // practice.
    ASSERT_TRUE(create_local_practice(*app->db, {"Cabinet des Lilas", "orthoptiste", "Zoé", "Martin",
                                                 "zoe@exemple.fr", kOfficePassword}));
    auto s = app->db->session();
    cabinet = s.scalar("SELECT id FROM cabinets")->as_int();
    // Read before the secretary is added, since the query has no condition to tell two users
    // apart.
    const auto admin = s.scalar("SELECT id FROM users")->as_int();
    test::make_user(s, cabinet, "secretariat", "Secrétaire");
    const auto patient = test::make_patient(s, cabinet, admin, "Durand");
    bilan = test::make_bilan(s, cabinet, patient, admin);
    bilan_docx = "/desktop/office/bilan/" + std::to_string(bilan) + "/open";
    // Relative to the upload folder, as the database stores it: practice 1, patient 2 and
    // assessment 3 give "1/cabinet/patients/2/bilans/rapport-3.docx".
    expected_docx = std::to_string(cabinet) + "/cabinet/patients/" + std::to_string(patient) + "/bilans/rapport-" +
                    std::to_string(bilan) + ".docx";
    // The routes work in sessions of their own and see these rows only once they are committed.
    s.commit();
  }

  http::TestClient signed_in(const std::string& login, const std::string& password) {
    http::TestClient c(*app->web);
    c.host = "127.0.0.1";
    EXPECT_EQ(test::sign_in(c, login, password).status, 302);
    return c;
  }

  // A post as the pages make it: the CSRF token of the signed-in page in its header.
  http::TestResponse post(http::TestClient& c, const std::string& path, http::Headers extra = {}) {
    const auto page = c.get("/dashboard");
    const std::string marker = "name=\"csrf-token\" content=\"";
    const auto at = page.body.find(marker);
    std::string token;
    // The token runs from the end of the marker to the next quote. If the marker is absent the
    // token stays empty, and the post is sent without a valid one.
    if (at != std::string::npos) token = page.body.substr(at + marker.size(), page.body.find('"', at + marker.size()) - at - marker.size());
    extra.set("X-CSRFToken", token);
    extra.set("X-Requested-With", "XMLHttpRequest");
    return c.post(path, {}, extra);
  }

  // Opens a new session at each call, so it reads what a route has just committed; empty while no
  // report is recorded.
  std::optional<std::string> recorded_docx() {
    auto s = app->db->session();
    return models::Bilan::find(s, bilan)->rapport_ia_docx_path;
  }

  fs::path uploads() const { return folder.data() / "uploads"; }

  test::DesktopFolder folder;
  // Null unless a case changes PATH. It is kept in the fixture so that the change outlasts the
  // arrange function that made it and still holds during the requests.
  std::unique_ptr<test::ScopedEnv> search_path;
  fs::path record;
  fs::path editor;
  std::shared_ptr<App> app;
  std::int64_t cabinet = 0, bilan = 0;
  std::string bilan_docx, expected_docx;
};

TEST_F(OfficeRoutes, AssessmentReportIsWrittenOnceRecordedAndOpenedInTheEditor) {
  auto c = signed_in("zoe@exemple.fr", kOfficePassword);
  const auto first = post(c, bilan_docx);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(json::parse(first.body), json({{"success", true}, {"message", kOpened}}));
  EXPECT_EQ(recorded_docx(), expected_docx);
  const fs::path file = uploads() / expected_docx;
  // The route answers without waiting for the editor, so the record may appear only after the
  // response; editor_record waits for it.
  EXPECT_EQ(editor_record(record), "argc=1\narg=--edit=" + fs::canonical(file).string() +
                                       "\nfd0=/dev/null\nfd1=/dev/null\nfd2=/dev/null\n");
  EXPECT_TRUE(fs::is_regular_file(uploads() / std::to_string(cabinet) / "cabinet/templates/rapport.docx"))
      << "the report is poured into the practice's template, made for it";

  // The second opening reuses the file as it is.
  const auto size = fs::file_size(file);
  // A file replaced by a new copy gets another inode, while one rewritten in place keeps its own.
  // The size is compared as well, to notice a rewrite in place that changes the length.
  const auto inode = [](const fs::path& p) { struct stat st{}; ::stat(p.c_str(), &st); return st.st_ino; };
  const auto before = inode(file);
  // The first record must go, or the wait below would find it at once and prove nothing about the
  // second opening.
  fs::remove(record);
  ASSERT_EQ(post(c, bilan_docx).status, 200);
  EXPECT_EQ(inode(file), before);
  EXPECT_EQ(fs::file_size(file), size);
  EXPECT_FALSE(editor_record(record).empty());

  // LibreOffice reads what was written.
  const auto texts = office_texts(file, folder.root());
  // Checked first because at() throws on a missing key.
  ASSERT_TRUE(texts.contains(file.filename().string())) << "LibreOffice refused the report";
  EXPECT_NE(texts.at(file.filename().string()).find(kEmptyReport), std::string::npos);
}

TEST_F(OfficeRoutes, TemplateIsCreatedRecordedAndOpened) {
  auto c = signed_in("zoe@exemple.fr", kOfficePassword);
  ASSERT_EQ(post(c, "/desktop/office/template/open").status, 200);
  const std::string relative = std::to_string(cabinet) + "/cabinet/templates/rapport.docx";
  // Opened after the post, so that it sees the path the route has recorded.
  auto s = app->db->session();
  EXPECT_EQ(s.scalar("SELECT template_docx_path FROM parametres_orthoptiste WHERE cabinet_id = :c", {{"c", cabinet}})->as_string(),
            relative);
  EXPECT_NE(editor_record(record).find("arg=--edit=" + fs::canonical(uploads() / relative).string()), std::string::npos);
  const auto texts = office_texts(uploads() / relative, folder.root());
  EXPECT_TRUE(texts.contains("rapport.docx")) << "LibreOffice refused the template";
}

// Every refusal, and that nothing was started or written for it.
struct Refusal {
  // Not just a label: a name containing "recorded" limits the case to the report route, so
  // renaming a case can change what it tests.
  std::string name;
  // Prepares the state to be refused, after SetUp and before signing in; empty when the login or
  // the headers are enough.
  std::function<void(OfficeRoutes&)> arrange;
  std::string login = "zoe@exemple.fr";
  http::Headers headers;
  int status;
  std::string error;  // empty: the application's usual refusal, not checked here
};

class OfficeRefusals : public OfficeRoutes, public ::testing::WithParamInterface<Refusal> {};

TEST_P(OfficeRefusals, AnswerTheirTextAndStartNothing) {
  const Refusal& r = GetParam();
  // Must come before recorded_docx is read: some cases plant a path themselves, and the comparison
  // at the end is with that planted value.
  if (r.arrange) r.arrange(*this);
  const auto recorded_before = recorded_docx();
  auto c = signed_in(r.login, r.login == "zoe@exemple.fr" ? kOfficePassword : test::kUserPassword);
  for (const std::string& path : {bilan_docx, std::string("/desktop/office/template/open")}) {
    // A path recorded on an assessment has no bearing on the template route, which would not
    // refuse for it.
    if (r.name.find("recorded") != std::string::npos && path != bilan_docx) continue;
    const auto res = post(c, path, r.headers);
    EXPECT_EQ(res.status, r.status) << path << " " << res.body;
    if (!r.error.empty()) {
      EXPECT_EQ(json::parse(res.body), json({{"success", false}, {"error", r.error}})) << path;
    }
  }
  EXPECT_EQ(recorded_docx(), recorded_before);
  std::error_code ec;
  EXPECT_FALSE(fs::exists(uploads() / expected_docx, ec)) << "a report was written";
  // An editor started by mistake would run on its own after the answer, so it is given a moment to
  // leave its record before its absence is checked.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(fs::exists(record)) << "the editor was started";
}

// Puts a path in the database directly, bypassing the route's own writing, and commits it so that
// the route's session reads it.
void record_docx(OfficeRoutes& t, const std::string& path) {
  auto s = t.app->db->session();
  s.execute("UPDATE bilans SET rapport_ia_docx_path = :p WHERE id = :id", {{"p", path}, {"id", t.bilan}});
  s.commit();
}

// The statuses follow the cause: 403 for a user without the right, 503 when the workstation, the
// storage or the editor cannot serve, 409 when a recorded report is no longer on disk, and 400
// when the recorded path is not an acceptable document.
INSTANTIATE_TEST_SUITE_P(
    Desktop, OfficeRefusals,
    ::testing::Values(
        Refusal{"secretary", {}, "secretariat", {}, 403, ""},
        Refusal{"from_a_secondary_workstation", {}, "zoe@exemple.fr", {{"X-Test-Remote", "1"}}, 503, kFromSecondary},
        Refusal{"object_storage",
                [](OfficeRoutes& t) {
                  // The result is dropped; the call comes first because the UPDATE below changes
                  // nothing if the table has no row yet.
                  t.app->storage->get_storage_params();
                  auto s = t.app->db->session();
                  s.execute("UPDATE parametres_globaux_stockage SET storage_type = 's3', s3_endpoint = 'http://127.0.0.1:9',"
                            " s3_bucket = 'b', s3_access_key = 'a', s3_secret_key = 's'");
                  s.commit();
                },
                "zoe@exemple.fr", {}, 503, kNeedsLocalStorage},
        Refusal{"configured_editor_vanished",
                [](OfficeRoutes& t) {
                  // The program stays findable on the search path; the chosen one alone counts.
                  fs::rename(t.editor, t.editor.parent_path() / "ailleurs");
                  // It writes to the same record as the chosen editor, so starting it in place of
                  // the vanished one would be noticed.
                  fake_editor(t.folder.root() / "path", "onlyoffice-desktopeditors", t.record);
                  // The folder is put in front of the existing PATH, not in its place, because the
                  // fake editor's script needs readlink and mv from there.
                  t.search_path = std::make_unique<test::ScopedEnv>(
                      "PATH", (t.folder.root() / "path").string() + ":" + std::getenv("PATH"));
                },
                "zoe@exemple.fr", {}, 503, kEditorMissing},
        Refusal{"recorded_docx_deleted", [](OfficeRoutes& t) { record_docx(t, t.expected_docx); }, "zoe@exemple.fr",
                {}, 409, kDocxMissing},
        Refusal{"recorded_path_climbing_out", [](OfficeRoutes& t) { record_docx(t, "../../dehors.docx"); },
                "zoe@exemple.fr", {}, 400, kNotLocalDocx},
        Refusal{"recorded_link_leading_out",
                [](OfficeRoutes& t) {
                  // The target exists and has the right extension, so the only ground for refusal
                  // is that it lies outside the upload folder.
                  test::write_file(t.folder.root() / "dehors.docx", "x");
                  fs::create_directories(t.uploads() / "1");
                  fs::create_symlink(t.folder.root() / "dehors.docx", t.uploads() / "1" / "lien.docx");
                  record_docx(t, "1/lien.docx");
                },
                "zoe@exemple.fr", {}, 400, kNotLocalDocx},
        Refusal{"recorded_file_not_docx",
                [](OfficeRoutes& t) {
                  fs::create_directories(t.uploads() / "1");
                  // The file exists and lies inside the upload folder; only its extension is
                  // wrong.
                  test::write_file(t.uploads() / "1" / "notes.txt", "x");
                  record_docx(t, "1/notes.txt");
                },
                "zoe@exemple.fr", {}, 400, kNotLocalDocx}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qn::desktop::office
