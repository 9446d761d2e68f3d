// GET /uploads/<path> through the real application: who may read which stored path, how each kind of
// file is answered (inline or attachment, sandboxed), and enciphered files read back deciphered from
// the local folder and from the S3-compatible server alike.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/main/uploads.hpp"
#include "app/web/served_file.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/test_client.hpp"
#include "framework/kv/store.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/test_bucket.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// Both literals hold bytes that matter, NULs among them, so each length is passed explicitly:
// built from the pointer alone, the second string would end at its first byte and be empty.
const std::string kPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string("\0\0\0\rIHDR-logo-bytes", 18);
const std::string kPdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

enum class Backend { local, s3 };

// Each TEST_P below runs once per Backend value. SetUp builds a fresh application for each run, so
// the files and grants written by one test are not there for the next.
class UploadedFiles : public test::AppTest, public ::testing::WithParamInterface<Backend> {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("QN_TEST_TMP");
    // An empty QN_TEST_TMP counts as unset. Eight random bytes give a 16-digit hex suffix, which
    // keeps runs sharing the same temporary folder apart.
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("uploads-" + crypto::hex_lower(crypto::random_bytes(8)));
    fs::create_directories(root);
    // File keys live in the key store of the server edition: a Redis database of this test's own.
    const char* keystore = std::getenv("QN_TEST_KEYSTORE_REDIS_URL");
    // The skip returns from SetUp before the application starts and the test body does not run.
    // TearDown still does, so the folder created above is removed.
    if (!keystore || !*keystore) GTEST_SKIP() << "QN_TEST_KEYSTORE_REDIS_URL not set";
    lease.emplace(keystore);
    // The lease has to exist before this call, because its URL goes into the environment the
    // application starts with.
    start({.env = {{"ENCRYPTION_REDIS_URL", lease->url()}},
           .configure = [this](config::Config& c) { c.upload_folder = root / "uploads"; }});
    // Empties the leased database, so no file key left by an earlier holder can be found by this
    // test.
    app->encryption_redis->flushdb();
    cabinet = principal.id;
    voisin_cabinet = voisin.id;
    admin = principal.admin;
    praticien = principal.praticien;
    secretaire = principal.secretaire;
    voisin_praticien = voisin.praticien;
    // This stays the last step: use_s3 needs the running application, and its GTEST_SKIP returns
    // only from use_s3 itself, so anything placed after it here would still run.
    if (GetParam() == Backend::s3) use_s3();
  }
  void TearDown() override {
    // The base fixture is torn down before the folder under the application goes away. The
    // error_code overload of remove_all keeps a failed removal from throwing out of TearDown.
    AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  void use_s3() {
    const std::string endpoint = test::s3_endpoint();
    if (endpoint.empty()) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
    auto s = app->db->session();
    test::switch_storage_to_new_bucket(s, *app->settings_cipher, endpoint, "qn-", "quillarion/");
    // Without this check, a switch that had no effect would let the s3 runs pass while still using
    // the local folder.
    ASSERT_TRUE(app->storage->is_s3_enabled());
  }

  std::string practice(std::int64_t id) const { return std::to_string(id); }

  // A fatal assertion leaves only the function it stands in, so after a failed save the calling
  // test is marked failed but goes on to its requests.
  void store(const std::string& path, const Bytes& data) { ASSERT_TRUE(app->storage->save_file(data, path)); }

  // Signs the client in and answers the user's file key.
  Bytes sign_in(http::TestClient& client, const std::string& login, std::int64_t user_id, std::int64_t cabinet_id) {
    // EXPECT rather than ASSERT, because gtest's fatal assertions need a function returning void.
    // When no key is found the caller gets an empty one, which the tests that encipher catch by
    // checking for 32 bytes.
    EXPECT_EQ(test::sign_in(client, login).status, 302);
    // The key is looked up after the sign-in, which is what makes it available. Files enciphered
    // with it are then readable by this user's requests.
    auto key = app->file_cipher->get_session_key(user_id, cabinet_id);
    EXPECT_TRUE(key.has_value());
    return key.value_or(Bytes{});
  }

  Bytes encipher(const std::string& content, const Bytes& key) {
    return services::file_cipher::join(services::file_cipher::encrypt_content(bytes_of(content), key));
  }

  fs::path root;
  // Optional because it is filled only once the environment variable is known to be set. As a
  // member it outlives TearDown, so the database stays leased while the application shuts down.
  std::optional<test::RedisDatabaseLease> lease;
  std::int64_t cabinet = 0, voisin_cabinet = 0, admin = 0, praticien = 0, secretaire = 0, voisin_praticien = 0;
};

TEST_P(UploadedFiles, WhoMayReadWhichPath) {
  const std::string own = practice(cabinet);
  const std::string logo = own + "/cabinet/config/logo.png";
  const std::string lea_file = own + "/practitioners/" + std::to_string(praticien) + "/compta/note.pdf";
  const std::string neighbour = practice(voisin_cabinet) + "/cabinet/config/logo.png";
  store(logo, bytes_of(kPng));
  store(lea_file, bytes_of(kPdf));
  store(neighbour, bytes_of(kPng));

  struct Row {
    const char* login;
    std::string path;
    int status;
  };
  // Access is judged before existence: a missing file in the neighbour's folder answers 403 just
  // like a present one, while a missing file in the user's own folder answers 404. Paths with
  // "..", "//" or "/./" are refused as written, even where they would normalise to the user's own
  // logo, which answers 200 in its plain form.
  const std::vector<Row> rows{
      {"secretaire1", logo, 200},
      {"secretaire1", lea_file, 403},  // another practitioner's root
      {"praticien1", lea_file, 200},
      {"secretaire1", neighbour, 403},
      {"secretaire1", practice(voisin_cabinet) + "/cabinet/config/absent.png", 403},
      {"secretaire1", own + "/../" + neighbour, 403},
      {"secretaire1", own + "/cabinet//config/logo.png", 403},
      {"secretaire1", own + "/cabinet/./config/logo.png", 403},
      {"secretaire1", own + "/cabinet/config/absent.png", 404},
      {"secretaire1", own + "/cabinet/config", 404},  // a folder is no file
      {"voisin", neighbour, 200},
      {"voisin", logo, 403},
  };
  for (const auto& row : rows) {
    auto res = as(row.login).get("/uploads/" + row.path);
    EXPECT_EQ(res.status, row.status) << row.login << " " << row.path;
    // The headers are checked for every row, so refusals and missing files must carry the sandbox
    // policy as well as the files that are served.
    EXPECT_EQ(res.header("Content-Security-Policy"), web::kSandboxPolicy) << row.path;
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
    // The text tells this refusal from the other 403, the one for a file that cannot be
    // deciphered.
    if (row.status == 403) {
      EXPECT_NE(res.body.find(main::kRefusedPath), std::string::npos) << res.body;
    }
  }

  http::TestClient visitor(*app->web);
  EXPECT_EQ(visitor.get("/uploads/" + logo).status, 302);  // to the login page
}

// A patient's files are open to whom the patient is: its owner, and a colleague, a secretary or an
// administrator of the practice only under the owner's grant of the patients.
struct PatientFileCase {
  const char* login;
  bool granted;
  int status;
};

TEST_P(UploadedFiles, PatientFilesFollowThePatientsSharing) {
  const auto colleague = add_user(cabinet, "praticien2", "Praticien");
  std::int64_t patient = 0;
  {
    // The block closes the session after its commit, so the requests below, which use the
    // application's own sessions, find the patient.
    auto s = app->db->session();
    patient = test::make_patient(s, cabinet, praticien, "DURAND");
    s.commit();
  }
  const std::string folder = practice(cabinet) + "/cabinet/patients/" + std::to_string(patient);
  const std::vector<std::string> files{folder + "/documents/recus/courrier.pdf", folder + "/bilans/7/images/oeil.png"};
  store(files[0], bytes_of(kPdf));
  store(files[1], bytes_of(kPng));
  // Only these users can receive a grant. The neighbour is left out, so its row inserts none
  // despite granted being true, and it still expects 403.
  const std::map<std::string, std::int64_t> users{
      {"praticien2", colleague}, {"secretaire1", secretaire}, {"admin1", admin}};
  const std::vector<PatientFileCase> rows{
      {"praticien1", false, 200},  {"praticien2", false, 403}, {"praticien2", true, 200},
      {"secretaire1", false, 403}, {"secretaire1", true, 200}, {"admin1", false, 403},
      {"admin1", true, 200},       {"voisin", true, 403},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.login) + (row.granted ? " granted" : " not granted"));
    {
      auto s = app->db->session();
      // Grants are wiped before each row so that none outlives its own: the secretary's first row,
      // for instance, starts without the grant just given to the colleague.
      s.execute("DELETE FROM practitioner_sharing_grants");
      if (row.granted && users.contains(row.login))
        s.insert("practitioner_sharing_grants", {{"cabinet_id", cabinet},
                                                 {"grantor_id", praticien},
                                                 {"grantee_id", users.at(row.login)},
                                                 {"can_access_patients", true},
                                                 {"view_patients", true}});
      s.commit();
      // Requests of an earlier row may have cached a user's grants. Without this, the colleague's
      // granted row could still be answered from the refusal before it. It follows the commit, so
      // a refilled cache reads the new state.
      for (const auto& [login, id] : users) services::data_sharing::invalidate_grants_cache(s, app->redis.get(), id);
    }
    for (const auto& file : files) {
      const auto res = as(row.login).get("/uploads/" + file);
      EXPECT_EQ(res.status, row.status) << file;
      if (row.status == 403) {
        EXPECT_NE(res.body.find(main::kRefusedPath), std::string::npos) << res.body;
      }
    }
  }
}

// The user holds a file key here, yet a file stored in clear must pass through byte for byte
// rather than be run through the cipher.
TEST_P(UploadedFiles, ClearImageComesBackUnchangedAndInline) {
  const std::string logo = practice(cabinet) + "/cabinet/config/logo.png";
  store(logo, bytes_of(kPng));
  http::TestClient client(*app->web);
  sign_in(client, "admin1", admin, cabinet);
  auto res = client.get("/uploads/" + logo);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.body, kPng);
  EXPECT_EQ(res.header("Content-Type"), "image/png");
  EXPECT_EQ(res.header("Content-Disposition"), "inline; filename=\"logo.png\"");
}

TEST_P(UploadedFiles, EncipheredFilesComeBackDeciphered) {
  http::TestClient client(*app->web);
  const auto key = sign_in(client, "admin1", admin, cabinet);
  // Also stops the test when sign_in found no key and returned an empty one.
  ASSERT_EQ(key.size(), 32u);
  const std::string base = practice(cabinet) + "/cabinet/compta/";
  store(base + "compte-rendu.pdf", encipher(kPdf, key));
  store(base + "page.html", encipher("<script>alert(document.cookie)</script>", key));
  store(base + "dessin.svg", encipher("<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>", key));

  auto pdf = client.get("/uploads/" + base + "compte-rendu.pdf");
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(pdf.body, kPdf);
  EXPECT_EQ(pdf.header("Content-Type"), "application/pdf");
  EXPECT_EQ(pdf.header("Content-Disposition"), "inline; filename=\"compte-rendu.pdf\"");

  // HTML and SVG can carry script, so even after deciphering they go out as downloads of a neutral
  // type instead of being shown in the browser under the application's address.
  for (const char* name : {"page.html", "dessin.svg"}) {
    auto res = client.get("/uploads/" + base + name);
    ASSERT_EQ(res.status, 200) << name;
    EXPECT_EQ(res.header("Content-Type"), "application/octet-stream") << name;
    EXPECT_EQ(res.header("Content-Disposition"), std::string("attachment; filename=\"") + name + "\"");
    EXPECT_EQ(res.header("Content-Security-Policy"), web::kSandboxPolicy);
  }
}

TEST_P(UploadedFiles, AFileThatDoesNotDecipherIsRefusedNeverServed) {
  http::TestClient client(*app->web);
  auto key = sign_in(client, "admin1", admin, cabinet);
  ASSERT_EQ(key.size(), 32u);
  // Changes only the local copy. The key has the same length but no longer matches the one the
  // application holds for this user.
  key[0] ^= 0x5a;
  const std::string base = practice(cabinet) + "/cabinet/compta/";
  // Under another key the pad bytes come out wrong (one key in 256 would pass: try a few contents).
  int refused = 0;
  for (int i = 0; i < 4; ++i) {
    const std::string path = base + "autre-cle-" + std::to_string(i) + ".pdf";
    store(path, encipher(kPdf + std::to_string(i), key));
    auto res = client.get("/uploads/" + path);
    if (res.status == 403) {
      ++refused;
      EXPECT_NE(res.body.find(main::kUndecipherable), std::string::npos);
    } else {
      // When the padding happens to pass, the answer is not a refusal, but what comes out must
      // still differ from the clear content.
      EXPECT_NE(res.body, kPdf + std::to_string(i));
    }
  }
  // One lucky padding among the four is tolerated. At one chance in 256 each, two or more come to
  // about 6 in 65536, so a false failure is rare.
  EXPECT_GE(refused, 3);

  // Signed out and in again elsewhere without a file key: refused as well.
  app->file_cipher->clear_session_key(admin);
  // The key manager may be absent. The client keeps its cookies throughout, so the 403 below comes
  // from the missing key and not from a missing login, which would answer 302.
  if (app->key_manager) app->key_manager->cleanup_user_logout(admin);
  const std::string path = base + "sans-cle.pdf";
  store(path, Bytes(48, 0x42));
  EXPECT_EQ(client.get("/uploads/" + path).status, 403);
}

// A logo once showed broken right after its upload: on a kept-alive connection the second file answer
// went out as a head and a length without its body. Over the real server, files of the local folder and
// of the S3-compatible server, small and past the size sent with the head, come whole one after another.
TEST_P(UploadedFiles, SeveralFilesInARowOnOneConnectionArriveWhole) {
  const std::string own = practice(cabinet) + "/cabinet/config/";
  std::string scan = "\xFF\xD8\xFF\xE0";  // a JPEG head: a plain file, not an enciphered one
  // The pattern repeats every 251 bytes, a prime, so a block sent twice, dropped or shifted by a
  // power of two does not line up with the expected content. With its head the file is 200,004
  // bytes long.
  for (std::size_t i = 0; i < 200'000; ++i) scan += static_cast<char>(i * 7 % 251);
  // The logo comes first and again last, so a small file is also read right after the large one on
  // the same connection.
  const std::vector<std::pair<std::string, std::string>> files{
      {own + "logo.png", kPng}, {own + "entete.pdf", kPdf}, {own + "scan.jpg", scan}, {own + "logo.png", kPng}};
  for (const auto& [path, content] : files) store(path, bytes_of(content));
  auto browser = visitor();
  ASSERT_EQ(test::sign_in(*browser, test::login::secretaire).status, 302);

  test::LiveServer live(*app->web);
  test::WireClient wire(live.port());
  // The login was made in process. Its cookies work over the wire because the live server runs the
  // same web application.
  wire.cookies = browser->cookies();
  for (const auto& [path, content] : files) {
    SCOPED_TRACE(path);
    const auto r = wire.get("/uploads/" + path);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.complete) << "body cut short: " << r.body.size() << " of " << content.size() << " bytes";
    // A plain comparison keeps a failure from printing both 200 KB bodies.
    EXPECT_TRUE(r.body == content);
  }
  // A client that reconnected between files would get them whole without testing keep-alive at
  // all, so the single connection is part of what is proved.
  EXPECT_EQ(wire.connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Storage, UploadedFiles, ::testing::Values(Backend::local, Backend::s3),
                         [](const auto& info) { return info.param == Backend::local ? "local" : "s3"; });

// The desktop edition and memory sessions have no key store: an enciphered file is refused, never a crash.
class UploadedFilesWithoutKeyStore : public test::AppTest {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("QN_TEST_TMP");
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("uploads-" + crypto::hex_lower(crypto::random_bytes(8)));
    // No key store URL is given here, unlike in the fixture above; the test asserts that the key
    // store is indeed missing.
    start({.configure = [this](config::Config& c) { c.upload_folder = root; }});
  }
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
};

TEST_F(UploadedFilesWithoutKeyStore, AnEncipheredFileIsRefused) {
  ASSERT_FALSE(app->key_store);
  const std::string path = std::to_string(principal.id) + "/cabinet/compta/scan.pdf";
  // 48 bytes of 0x42 start with no known file head, so the content is taken for an enciphered
  // file.
  ASSERT_TRUE(app->storage->save_file(Bytes(48, 0x42), path));
  auto res = as(test::login::admin).get("/uploads/" + path);
  EXPECT_EQ(res.status, 403);
  // The administrator may read this path, so the message must be the one about deciphering and not
  // the one about access.
  EXPECT_NE(res.body.find(main::kUndecipherable), std::string::npos);
}

TEST(UploadedFileNames, DispositionIsCleanedAndNonAsciiNamesAreEncoded) {
  struct Row {
    bool inline_display;
    std::string name;
    std::string expected;
  };
  // Quotes and line breaks are dropped, so a name can neither close the quoted value nor start a
  // header of its own. The é is two UTF-8 bytes: it becomes "__" in the plain name and %C3%A9 in
  // the encoded one. A name with nothing left after cleaning yields the bare disposition.
  const std::vector<Row> rows{
      {true, "scan.pdf", "inline; filename=\"scan.pdf\""},
      {false, "a\"b\r\nSet-Cookie: x.txt", "attachment; filename=\"abSet-Cookie: x.txt\""},
      {true, "ordonnance é.pdf", "inline; filename=\"ordonnance __.pdf\"; filename*=UTF-8''ordonnance%20%C3%A9.pdf"},
      {false, "\"\"", "attachment"},
  };
  for (const auto& row : rows) EXPECT_EQ(web::content_disposition(row.inline_display, row.name), row.expected);

  // The extension is matched whatever its case. Unknown, missing or script-bearing extensions fall
  // back to the neutral download type.
  EXPECT_EQ(web::served_type("x/y/PHOTO.JPEG").content_type, "image/jpeg");
  EXPECT_TRUE(web::served_type("a.webp").inline_display);
  EXPECT_FALSE(web::served_type("a.svg").inline_display);
  EXPECT_EQ(web::served_type("a.html").content_type, "application/octet-stream");
  EXPECT_EQ(web::served_type("sans-extension").content_type, "application/octet-stream");
}

}  // namespace
}  // namespace qn
