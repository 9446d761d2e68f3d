// Support attachments through the routes: the uploads as one table (form and base64, the size limit, the
// type and first-byte checks, access), what is stored (enciphered, under the cleaned name), who may read
// and delete a file, an internal note's file kept from the practice, and the list posted with a message.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/support.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/test_bucket.hpp"
#include "tests/support/time_scale.hpp"

namespace qn {
namespace {

namespace login = test::login;
using Json = nlohmann::json;

// The length is passed explicitly so that the string holds exactly the eight bytes of the PNG
// signature. Tests also use `kPngHead.size()` as the offset where free content may begin.
const std::string kPngHead = std::string("\x89PNG\r\n\x1a\n", 8);
// 10 * 1024 * 1024 bytes, and inclusive: a file of exactly this size is accepted, one byte more is
// refused with the "max 10 Mo" message.
constexpr std::size_t kLimit = 10485760;

// Pads the signature with 'x' up to `size`, so the result passes a first-byte check without being
// a decodable image. `size` must be at least 8, as `resize` would otherwise cut the signature;
// `png(10)` is the signature and two 'x'.
std::string png(std::size_t size) {
  std::string s = kPngHead;
  s.resize(size, 'x');
  return s;
}

// Text longer than the pieces it is checked in, with a two-byte character across each piece's end; then `tail`.
std::string long_text(const std::string& tail) {
  // The single "a" shifts each two-byte "é" to an odd offset (1, 3, 5, ...), so a cut at any even
  // offset falls inside a character. Without it, even-sized pieces would split none. The text is 1
  // + 2 * 100000 = 200001 bytes before `tail`.
  std::string s = "a";
  for (int i = 0; i < 100000; ++i) s += "é";
  return s + tail;
}
// Goes through `crypto::Bytes` because the encoder takes bytes; NUL and high bytes in the string
// are carried over unchanged.
std::string b64(const std::string& s) { return crypto::base64_encode(crypto::Bytes(s.begin(), s.end())); }

// A multipart body with a file part and the ticket's field.
http::TestRequest multipart(const std::string& filename, const std::string& type, const std::string& content,
                            const std::string& ticket_id) {
  // In the body each delimiter is "--" followed by this value, while the Content-Type header
  // carries the value alone. `content` must not contain the delimiter, or the part would end
  // early.
  const std::string b = "----quillarionboundary7";
  std::string body = "--" + b + "\r\nContent-Disposition: form-data; name=\"ticket_id\"\r\n\r\n" + ticket_id + "\r\n";
  // The file name is written between the quotes as it is, without escaping, so a case's name must
  // not contain a double quote or a line break.
  body += "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
  // An empty `type` leaves the header out altogether instead of sending an empty one.
  if (!type.empty()) body += "Content-Type: " + type + "\r\n";
  body += "\r\n" + content + "\r\n--" + b + "--\r\n";
  http::TestRequest r;
  r.method = "POST";
  r.url = "/api/support/upload";
  r.body = std::move(body);
  r.content_type = "multipart/form-data; boundary=" + b;
  return r;
}

// Where the attachments are kept: the upload folder, or a bucket of the S3-compatible server.
enum class Store { disk, s3 };
std::string store_name(Store s) { return s == Store::s3 ? "s3" : "disk"; }

// Shared ground of both parameterised suites, which differ only in what their parameter holds. A
// subclass says through `store()` where files go; `SetUp` then starts the application on a folder
// of its own, switches to a bucket if asked, and creates one ticket in each of two practices.
class SupportFilesBase : public test::AppTest {
 protected:
  virtual Store store() const = 0;

  // Files of this test alone: the suites run side by side.
  void use_own_upload_folder() {
    // An unset and an empty variable are treated alike: both fall back to the system's temporary
    // folder.
    const char* tmp = std::getenv("QN_TEST_TMP");
    // Eight random bytes give a suffix of 16 hexadecimal digits, which keeps parallel tests out of
    // each other's folders.
    uploads = std::filesystem::path(tmp && *tmp ? tmp : std::filesystem::temp_directory_path().string()) /
              ("support-files-" + crypto::hex_lower(crypto::random_bytes(8)));
    // `uploads` has to be set before this call, since the lambda copies it into the configuration
    // the application starts with.
    start({.configure = [this](config::Config& c) { c.upload_folder = uploads; }});
  }
  // The fixture is torn down first and the folder removed after it. The `error_code` overload
  // keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    test::AppTest::TearDown();
    std::error_code ec;
    std::filesystem::remove_all(uploads, ec);
  }
  std::filesystem::path uploads;

  void SetUp() override {
    // Done for the bucket runs too: the application starts on the disk folder first and is
    // switched over afterwards.
    use_own_upload_folder();
    if (store() == Store::s3) {
      const std::string endpoint = test::s3_endpoint();
      // Without a server the S3 variants are reported as skipped, not failed. The skip returns
      // from `SetUp` before any ticket is made, and googletest then leaves out the test body.
      if (endpoint.empty()) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
      auto s = app->db->session();
      test::switch_storage_to_new_bucket(s, *app->settings_cipher, endpoint, "qn-support-", "quillarion/");
      // Guards against a switch that did not take effect; the S3 variants would otherwise run
      // against the disk and prove nothing about the bucket.
      ASSERT_TRUE(app->storage->is_s3_enabled());
    }
    // `own` belongs to the practice whose users do the uploads, `foreign` to the neighbouring one,
    // for the checks that access stops at the practice.
    own = ticket(principal.id, principal.praticien);
    foreign = ticket(voisin.id, voisin.admin);
  }

  // Inserts the row directly instead of going through the ticket routes, so these tests depend on
  // the attachment code alone. Returns the new id, which becomes part of the stored paths.
  std::int64_t ticket(std::int64_t cabinet, std::int64_t author) {
    auto s = app->db->session();
    models::SupportTicket t;
    t.cabinet_id = cabinet;
    t.user_id = author;
    t.subject = "Capture";
    t.description = "Voir la capture d'écran jointe.";
    t.created_at = t.updated_at = sql::utc_now();
    const auto id = s.insert(models::SupportTicket::kTable, models::SupportTicket::fields().insert_params(t));
    // The requests work through sessions of their own, so the ticket must be committed before a
    // test uses its id.
    s.commit();
    return id;
  }

  http::TestResponse upload_json(const std::string& login, const Json& body) {
    return as(login).post_json("/api/support/upload", body);
  }

  // Every file the storage holds.
  std::vector<std::string> stored() {
    // Lists the whole store, not one ticket's folder. A test can therefore require it to be empty,
    // or to equal an exact list, and so catch a file left anywhere in it.
    return store() == Store::s3 ? app->storage->list_all_s3_files() : app->storage->list_all_local_files();
  }

  std::int64_t own = 0, foreign = 0;
};

// One row of the upload table. Rows use designated initialisers, which C++ requires in declaration
// order, so a new field must be placed with the existing rows in mind. A row that gives no
// `status` expects acceptance.
struct UploadCase {
  // Becomes part of the googletest name, so it may hold only letters, digits and underscores and
  // must be unique in the table.
  const char* name;
  bool form;  // multipart, else JSON
  std::string filename;
  std::string type;     // form: the part's type; JSON: ignored
  std::string content;  // form: the bytes; JSON: the `data` text
  bool to_foreign = false;
  int status = 200;
  std::string error;          // when refused
  // Only the end is compared because the server puts a part of its own before the cleaned name,
  // which the test cannot predict.
  std::string stored_suffix;  // when accepted: the end of the stored path
  std::string mime;           // when accepted
};
// googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// `UploadCase`. It prints the short name where the default would dump the object's bytes.
void PrintTo(const UploadCase& c, std::ostream* os) { *os << c.name; }

class SupportFiles : public SupportFilesBase, public ::testing::WithParamInterface<Store> {
 protected:
  Store store() const override { return GetParam(); }
};

// The parameter is a pair: element 0 is the store, which the fixture reads during `SetUp`, and
// element 1 the table row, which the test body reads.
class SupportUploads : public SupportFilesBase, public ::testing::WithParamInterface<std::tuple<Store, UploadCase>> {
 protected:
  Store store() const override { return std::get<0>(GetParam()); }
};

// Sends one row as a form or as JSON and follows one of two paths. A refusal must give the exact
// error body and leave the store empty; an acceptance must give a path in the ticket's folder, the
// expected type, and exactly that one file in the store.
TEST_P(SupportUploads, AcceptedOrRefusedWithNothingStored) {
  const auto& c = std::get<1>(GetParam());
  const std::string ticket_id = std::to_string(c.to_foreign ? foreign : own);
  http::TestResponse res;
  if (c.form) {
    res = as(login::praticien).request(multipart(c.filename, c.type, c.content, ticket_id));
  } else {
    // The id goes back to a number here, since the JSON form sends it as an integer while the
    // multipart field is text.
    Json body{{"ticket_id", std::stoll(ticket_id)}, {"data", c.content}};
    // An empty name is left out of the body, not sent as "", so that the server has to choose one:
    // the data URL row then expects "_image.png".
    if (!c.filename.empty()) body["filename"] = c.filename;
    res = upload_json(login::praticien, body);
  }
  EXPECT_EQ(res.status, c.status) << res.body.substr(0, 300);
  if (c.status != 200) {
    // Compares the whole body, so an additional member beside `error` would fail the test as well.
    EXPECT_EQ(res.json(), (Json{{"error", c.error}}));
    EXPECT_TRUE(stored().empty());
    return;
  }
  const auto file = res.json()["file"];
  const std::string path = file["path"];
  // The folder is built from the practice's id and the ticket's id; reading and deleting later use
  // this same path in the URL.
  EXPECT_TRUE(path.starts_with(std::to_string(principal.id) + "/cabinet/support/" + ticket_id + "/")) << path;
  EXPECT_TRUE(path.ends_with(c.stored_suffix)) << path;
  EXPECT_EQ(file["mime_type"], c.mime);
  EXPECT_EQ(stored(), std::vector<std::string>{path});
  // Kept enciphered: the stored bytes are not the upload's.
  const auto bytes = app->storage->get_file(path).value();
  // A PNG kept as it came would begin with these eight signature bytes when fetched directly from
  // the storage, below the route that serves it.
  EXPECT_NE(std::string(bytes.begin(), bytes.end()).substr(0, 8), kPngHead);
}

// Each row runs once per store, 17 rows giving 34 tests. Cleaning drops spaces, slashes,
// parentheses and apostrophes but keeps dots, accents and the extension's case:
// "../../../etc/x.txt" becomes "......etcx.txt", "Compte rendu (final).PDF" becomes
// "Compterendufinal.PDF". Content has to agree with the extension: "MZ" bytes named .pdf are
// refused, and the same plain text passes as .txt but not as .bin. The long texts must be valid
// UTF-8 to their last byte: 0xFF never occurs in UTF-8, 0xC3 opens a two-byte character that never
// ends, and a NUL is refused too.
INSTANTIATE_TEST_SUITE_P(
    Uploads, SupportUploads,
    ::testing::Combine(::testing::Values(Store::disk, Store::s3), ::testing::Values(
        UploadCase{.name = "exactly_the_limit", .form = true, .filename = "capture.png", .type = "image/png",
                   .content = png(kLimit), .stored_suffix = "_capture.png", .mime = "image/png"},
        UploadCase{.name = "one_byte_more", .form = true, .filename = "capture.png", .type = "image/png",
                   .content = png(kLimit + 1), .status = 400, .error = "Fichier trop volumineux (max 10 Mo)"},
        UploadCase{.name = "report_name_cleaned", .form = true, .filename = "Compte rendu (final).PDF",
                   .type = "application/pdf", .content = "%PDF-1.4\n%%EOF", .stored_suffix = "_Compterendufinal.PDF",
                   .mime = "application/pdf"},
        UploadCase{.name = "data_url_without_name", .form = false, .filename = "",
                   .content = "data:image/png;base64," + b64(png(64)), .stored_suffix = "_image.png",
                   .mime = "image/png"},
        UploadCase{.name = "base64_text_as_txt", .form = false, .filename = "notes.txt",
                   .content = b64("Bonjour le support"), .stored_suffix = "_notes.txt", .mime = "text/plain"},
        UploadCase{.name = "base64_text_as_bin", .form = false, .filename = "notes.bin",
                   .content = b64("Bonjour le support"), .status = 400,
                   .error = "Type de fichier non autorisé: notes.bin"},
        UploadCase{.name = "header_without_data_prefix", .form = false, .filename = "a.png",
                   .content = "image/png;base64," + b64(png(64)), .status = 400,
                   .error = "Type de fichier non autorisé: a.png"},
        UploadCase{.name = "renamed_executable", .form = true, .filename = "rapport.pdf", .type = "application/pdf",
                   .content = "MZ\x90\x01program", .status = 400, .error = "Type de fichier non autorisé: rapport.pdf"},
        UploadCase{.name = "empty_file", .form = true, .filename = "vide.txt", .type = "text/plain", .content = "",
                   .status = 400, .error = "Fichier vide"},
        UploadCase{.name = "bad_base64", .form = false, .filename = "a.png", .content = "data:image/png;base64,@@@",
                   .status = 400, .error = "Données base64 invalides"},
        UploadCase{.name = "traversal_name_cleaned", .form = true, .filename = "../../../etc/x.txt",
                   .type = "text/plain", .content = "texte", .stored_suffix = "_......etcx.txt", .mime = "text/plain"},
        UploadCase{.name = "long_text_with_a_character_across_pieces", .form = true, .filename = "journal.txt",
                   .type = "text/plain", .content = long_text(""), .stored_suffix = "_journal.txt",
                   .mime = "text/plain"},
        UploadCase{.name = "long_text_with_a_bad_byte_at_its_end", .form = true, .filename = "journal.txt",
                   .type = "text/plain", .content = long_text("\xFF"), .status = 400,
                   .error = "Type de fichier non autorisé: journal.txt"},
        UploadCase{.name = "long_text_cut_inside_its_last_character", .form = false, .filename = "journal.txt",
                   .content = b64(long_text("\xC3")), .status = 400,
                   .error = "Type de fichier non autorisé: journal.txt"},
        UploadCase{.name = "long_text_with_a_nul", .form = false, .filename = "journal.csv",
                   .content = b64(long_text(std::string(1, '\0'))), .status = 400,
                   .error = "Type de fichier non autorisé: journal.csv"},
        UploadCase{.name = "another_practices_ticket", .form = true, .filename = "a.png", .type = "image/png",
                   .content = png(64), .to_foreign = true, .status = 403, .error = "Accès non autorisé"},
        UploadCase{.name = "accented_name_kept", .form = true, .filename = "Capture d'écran été.png",
                   .type = "image/png", .content = png(64), .stored_suffix = "_Capturedécranété.png",
                   .mime = "image/png"})),
    [](const auto& info) {
      // The store is added because each row occurs once per store and googletest needs unique
      // names, for example "empty_file_disk" and "empty_file_s3".
      return std::string(std::get<1>(info.param).name) + "_" + store_name(std::get<0>(info.param));
    });

INSTANTIATE_TEST_SUITE_P(Storage, SupportFiles, ::testing::Values(Store::disk, Store::s3),
                         [](const auto& info) { return store_name(info.param); });

// Each request lacks one thing the previous one got past, and the distinct messages show which
// check answered. The content is otherwise acceptable, so no refusal can come from the type or
// size checks.
TEST_P(SupportFiles, RequestShapesRefusedInTheirOrder) {
  auto& user = as(login::praticien);
  EXPECT_EQ(upload_json(login::praticien, Json::object()).json()["error"], "Données manquantes");
  // An empty `data` string counts as missing data, a different answer from "Fichier vide", which
  // an empty file part in a form gets.
  EXPECT_EQ(upload_json(login::praticien, Json{{"ticket_id", own}, {"data", ""}}).json()["error"],
            "Données du fichier manquantes");
  EXPECT_EQ(upload_json(login::praticien, Json{{"data", b64(png(10))}}).json()["error"], "ticket_id manquant");
  const auto missing = upload_json(login::praticien, Json{{"ticket_id", 999999}, {"data", b64(png(10))}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "Ticket non trouvé");
  http::TestRequest text;
  text.method = "POST";
  text.url = "/api/support/upload";
  text.body = "x";
  text.content_type = "text/plain";
  EXPECT_EQ(user.request(text).json()["error"], "Type de contenu non supporté");
  // A form part with an empty file name is refused, whereas JSON without `filename` is accepted
  // under a name the server picks.
  auto no_name = multipart("", "image/png", png(10), std::to_string(own));
  EXPECT_EQ(user.request(no_name).json()["error"], "Nom de fichier vide");
  // A body far over any legitimate upload is refused from its length.
  auto huge = multipart("a.png", "image/png", png(15 * 1024 * 1024), std::to_string(own));
  // 15 MiB gets 413 for the whole body, while a file one byte over the limit still reaches the
  // upload route and gets its 400 with the French message.
  EXPECT_EQ(user.request(huge).status, 413);
  // Checked once at the end, so it covers all the refusals above together.
  EXPECT_TRUE(stored().empty());
}

// Temporary files of request bodies and file parts still open in this process (the server runs in it): files
// without a name in the temporary folder ("#inode (deleted)", or "qn-body-… (deleted)" where the file system
// cannot make nameless files).
std::size_t open_body_files() {
  // Walks the process's open descriptors in /proc, as a file without a name can't be found by
  // listing the folder. A link reading "/tmp/#123 (deleted)" splits into parent "/tmp" and name
  // "#123 (deleted)", which counts.
  std::size_t n = 0;
  std::error_code ec;
  // The links in /proc show resolved paths, so the temporary folder is resolved too; if it were
  // reached through a symbolic link, the parents would never match.
  const auto folder = std::filesystem::canonical(std::filesystem::temp_directory_path(), ec);
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // Server threads may close a descriptor between its listing and this read. The call then sets
    // `ec` and the entry is not counted.
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    const std::string name = target.filename().string();
    n += !ec && target.parent_path() == folder && (name.starts_with("#") || name.starts_with("qn-body-"));
  }
  return n;
}

// Polls because the server runs in other threads and may still be closing a file when its client
// already has the answer. The count is taken before the deadline is looked at, so at least one
// check is made even with a very short time scale.
bool no_body_file_left() {
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
  while (open_body_files() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Over a real socket, bodies past the server's spool threshold are read from their temporary files: each
// upload is stored whole (read back byte for byte), refused ones store nothing, and no temporary file stays.
TEST_P(SupportFiles, LargeUploadsOverTheWireAreStoredWholeAndLeaveNoTemporaryFile) {
  auto browser = visitor();
  // Signing in happens in process, and the session's cookies are then handed to the socket client.
  // Both reach the same application, so the files sent over the wire can be read back with the
  // in-process client.
  ASSERT_EQ(test::sign_in(*browser, login::praticien).status, 302);
  test::LiveServer live(*app->web);
  test::WireClient wire(live.port());
  wire.cookies = browser->cookies();
  std::string image = png(3 * 1024 * 1024 + 7);
  // Fills everything after the signature with a pattern that repeats only every 251 bytes; byte 8
  // is 8 * 131 % 251 = 44. As 251 is an odd prime, a block of a power-of-two size that is lost,
  // repeated or swapped changes the content, which a run of 'x' would hide.
  for (std::size_t i = kPngHead.size(); i < image.size(); ++i) image[i] = static_cast<char>(i * 131 % 251);

  std::vector<std::string> paths;
  const auto form = multipart("grande capture.png", "image/png", image, std::to_string(own));
  const auto by_form = wire.request("POST", form.url, form.body, form.content_type);
  ASSERT_EQ(by_form.status, 200) << by_form.body;
  paths.push_back(Json::parse(by_form.body)["file"]["path"]);
  const std::string pasted = png(2 * 1024 * 1024);
  // The ticket's id is sent as a string here and as a number in the requests further down; the
  // route takes both.
  const Json json{{"filename", "collée.png"}, {"ticket_id", std::to_string(own)},
                  {"data", "data:image/png;base64," + b64(pasted)}};
  const auto by_json = wire.request("POST", "/api/support/upload", json.dump(), "application/json");
  ASSERT_EQ(by_json.status, 200) << by_json.body;
  const Json file = Json::parse(by_json.body)["file"];
  // The reported size is that of the decoded file, not of the longer base64 text.
  EXPECT_EQ(file["size"], pasted.size());
  EXPECT_EQ(file["mime_type"], "image/png");
  paths.push_back(file["path"]);

  EXPECT_EQ(as(login::praticien).get("/api/support/file/" + paths[0]).body, image);
  EXPECT_EQ(as(login::praticien).get("/api/support/file/" + paths[1]).body, pasted);

  // One byte over the limit, as a form and as base64; then a base64 text that is not base64 past its start.
  const auto over = multipart("a.png", "image/png", png(kLimit + 1), std::to_string(own));
  EXPECT_EQ(Json::parse(wire.request("POST", over.url, over.body, over.content_type).body),
            (Json{{"error", "Fichier trop volumineux (max 10 Mo)"}}));
  // As base64 the 10485761 bytes take 13981016 characters. The body is thus well over 10 MiB, yet
  // the limit message comes back: the limit applies to the decoded bytes.
  const Json over_json{{"ticket_id", own}, {"filename", "a.png"}, {"data", b64(png(kLimit + 1))}};
  EXPECT_EQ(Json::parse(wire.request("POST", "/api/support/upload", over_json.dump(), "application/json").body),
            (Json{{"error", "Fichier trop volumineux (max 10 Mo)"}}));
  // The first 2796204 characters are valid base64 and "@" comes only after them, so the error
  // shows up when most of the file is already decoded. The listing below proves that nothing of it
  // was stored.
  const Json broken{{"ticket_id", own}, {"filename", "a.png"}, {"data", b64(png(2 * 1024 * 1024)) + "@A=="}};
  EXPECT_EQ(Json::parse(wire.request("POST", "/api/support/upload", broken.dump(), "application/json").body),
            (Json{{"error", "Données base64 invalides"}}));

  // The store is compared in path order, which need not be the order of the uploads.
  auto sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(stored(), sorted);
  EXPECT_TRUE(no_body_file_left()) << open_body_files() << " temporary body files still open";
}

// The upload's JSON is read in one pass, its base64 decoded as it comes: the same answers as a whole parse.
TEST_P(SupportFiles, JsonUploadsReadInOnePass) {
  const std::string id = std::to_string(own);
  // The 0xff bytes put slashes into the base64, which the escaping below needs; JSON allows a
  // slash to be written as "\/".
  const std::string content = png(64) + "\xff\xff\xff";  // its base64 ends in "////"
  std::string escaped = b64(content);
  // After the insertion the slash sits at `at + 1`, so the step of 2 moves past both characters. A
  // smaller step would find the same slash again and never end.
  for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 2) escaped.insert(at, "\\");
  // Already a complete JSON string with its quotes, so the bodies below paste it in as a value.
  const std::string valid = "\"" + b64(content) + "\"";
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;  // empty: accepted, the stored file read back as `content`
  };
  // Bodies are written by hand because a JSON library could not produce most of them. With a
  // repeated `data` the last one counts, and the invalid "@@@@" before it must not cause a
  // refusal. 01 is not a JSON number, so the whole text is invalid; 1.0 is one but not an integer,
  // so only the ticket is reported missing. "iVBORw0" has seven characters and no padding, and is
  // refused as base64. The depth and NUL messages are taken from the shared function, so the test
  // follows its wording.
  const std::vector<Case> cases{
      {"escaped_slashes", R"({"ticket_id": )" + id + R"(, "filename": "a.png", "data": ")" + escaped + "\"}", 200, ""},
      {"last_data_kept", R"({"data": "@@@@", "ticket_id": )" + id + R"(, "filename": "a.png", "data": )" + valid + "}",
       200, ""},
      {"other_members_skipped", R"({"x": [1, {"y": [true, null, -1.5e3, "\u00e9"]}], "ticket_id": ")" + id +
                                    R"(", "data": )" + valid + "}",
       200, ""},
      {"trailing_text", R"({"ticket_id": )" + id + R"(, "data": )" + valid + "} x", 400, "Données JSON invalides"},
      {"unterminated", R"({"ticket_id": )" + id + R"(, "data": "QUJD)", 400, "Données JSON invalides"},
      {"leading_zero", R"({"ticket_id": 01, "data": )" + valid + "}", 400, "Données JSON invalides"},
      {"fractional_ticket", R"({"ticket_id": 1.0, "data": )" + valid + "}", 400, "ticket_id manquant"},
      {"not_an_object", "[1, 2]", 400, "Données manquantes"},
      {"too_deep", R"({"x": )" + std::string(100, '[') + std::string(100, ']') + R"(, "data": )" + valid + "}", 400,
       http::json_refusal_text(http::JsonText::too_deep)},
      {"nul_in_name", R"({"ticket_id": )" + id + R"(, "filename": "a\u0000.png", "data": )" + valid + "}", 400,
       http::json_refusal_text(http::JsonText::has_nul)},
      {"unpadded_base64", R"({"ticket_id": )" + id + R"(, "filename": "a.png", "data": "iVBORw0"})", 400,
       "Données base64 invalides"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::TestRequest r;
    r.method = "POST";
    r.url = "/api/support/upload";
    r.body = c.body;
    r.content_type = "application/json";
    const auto res = as(login::praticien).request(r);
    // Fatal on purpose: with another status, the reads of `error` or `file` below would fail
    // without showing the body.
    ASSERT_EQ(res.status, c.status) << res.body;
    if (!c.error.empty()) {
      EXPECT_EQ(res.json()["error"], c.error);
      continue;
    }
    const std::string path = res.json()["file"]["path"];
    // Reading the file back proves that escapes were undone and no byte was lost between the
    // decoded pieces.
    EXPECT_EQ(as(login::praticien).get("/api/support/file/" + path).body, content);
  }
}

// Follows one file through its life: read by a colleague of the same practice, refused to the
// neighbour, open to the super-administrator, then deleted.
TEST_P(SupportFiles, ServedToItsPracticeOrTheSuperAdministratorOnly) {
  const auto up = upload_json(login::praticien, Json{{"ticket_id", own}, {"filename", "mon_fichier.pdf"},
                                                     {"data", b64("%PDF-1.4 contenu")}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string path = up.json()["file"]["path"];
  const auto served = as(login::secretaire).get("/api/support/file/" + path);
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "%PDF-1.4 contenu");
  // "application/pdf" is 15 characters long; cutting there allows parameters such as a charset
  // after the type.
  EXPECT_EQ(served.header("Content-Type").substr(0, 15), "application/pdf");
  EXPECT_TRUE(served.header("Content-Disposition").find("mon_fichier.pdf") != std::string::npos);
  EXPECT_EQ(as(login::voisin).get("/api/support/file/" + path).json(), (Json{{"error", "Accès non autorisé"}}));
  EXPECT_EQ(as(login::superadmin).get("/api/support/file/" + path).status, 200);

  // A path with "..", one in another folder than support, and one without a file name. They are
  // asked for as the super-administrator, who may read any practice's files, so the refusal must
  // come from the path's shape and not from access rights.
  for (const std::string& bad : std::vector<std::string>{std::to_string(principal.id) + "/cabinet/support/" + std::to_string(own) + "/../x",
                                std::to_string(principal.id) + "/cabinet/documents/" + std::to_string(own) + "/x.pdf",
                                std::to_string(principal.id) + "/cabinet/support/" + std::to_string(own)}) {
    SCOPED_TRACE(bad);
    const auto res = as(login::superadmin).get("/api/support/file/" + bad);
    EXPECT_TRUE(res.status == 400 || res.status == 404) << res.status;
    if (res.status == 400) {
      EXPECT_EQ(res.json(), (Json{{"error", "Chemin invalide"}}));
    }
  }
  // Well formed and in the user's own ticket, so it gets past the shape and access checks and only
  // the missing file is left to report.
  const auto absent = as(login::praticien).get("/api/support/file/" + std::to_string(principal.id) + "/cabinet/support/" +
                                               std::to_string(own) + "/1_abcdef12_absent.png");
  EXPECT_EQ(absent.json(), (Json{{"error", "Fichier non trouvé"}}));

  // Deletion: the super-administrator only.
  EXPECT_EQ(as(login::praticien).send_json("DELETE", "/api/support/file/" + path, Json::object()).json(),
            (Json{{"error", "Permission refusée"}}));
  EXPECT_EQ(as(login::superadmin).send_json("DELETE", "/api/support/file/" + path, Json::object()).json(),
            (Json{{"success", true}}));
  EXPECT_TRUE(stored().empty());
  // Deleting the same path again still answers 200, so a repeated request is not an error.
  EXPECT_EQ(as(login::superadmin).send_json("DELETE", "/api/support/file/" + path, Json::object()).status, 200);
}

TEST_P(SupportFiles, InternalNotesFileIsKeptFromThePractice) {
  const auto up = upload_json(login::superadmin, Json{{"ticket_id", own}, {"filename", "diagnostic.txt"},
                                                      {"data", b64("journal interne")}});
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string path = up.json()["file"]["path"];
  auto& agent = as(login::superadmin);
  // The attachments travel as JSON text inside a form field, a list of the objects the upload
  // route returned. Posting them with `is_internal` ties the file to a note the practice may not
  // see.
  EXPECT_EQ(agent.post("/superadmin/support/ticket/" + std::to_string(own) + "/reply",
                       {{"content", "Note"}, {"is_internal", "on"}, {"attachments", Json::array({up.json()["file"]}).dump()}})
                .status,
            302);
  // The ticket is the practitioner's own and the path is correct, so the 403 can only come from
  // the internal note.
  EXPECT_EQ(as(login::praticien).get("/api/support/file/" + path).status, 403);
  EXPECT_EQ(agent.get("/api/support/file/" + path).body, "journal interne");
}

TEST_P(SupportFiles, PostedListKeepsOnlyThisTicketsStoredFiles) {
  const auto up = upload_json(login::praticien, Json{{"ticket_id", own}, {"filename", "a.png"},
                                                     {"data", b64(png(32))}});
  ASSERT_EQ(up.status, 200);
  const Json entry = up.json()["file"];
  const std::string reply = "/support/ticket/" + std::to_string(own) + "/reply";
  auto& user = as(login::praticien);

  // Both altered entries keep the other members of a real upload and change only the path: one
  // points into the other practice's ticket, the other to a file that was never stored.
  Json foreign_entry = entry;
  foreign_entry["path"] = std::to_string(voisin.id) + "/cabinet/support/" + std::to_string(foreign) + "/1_abcdef12_a.png";
  Json absent = entry;
  absent["path"] = std::to_string(principal.id) + "/cabinet/support/" + std::to_string(own) + "/1_abcdef12_nope.png";
  for (const Json& bad : {foreign_entry, absent, Json{{"path", "../../x"}}}) {
    SCOPED_TRACE(bad.dump());
    // Each bad entry is sent next to a good one. The whole message is refused and no row is
    // written, instead of the good file being kept alone.
    const auto res = user.post(reply, {{"content", "Avec pièce"}, {"attachments", Json::array({entry, bad}).dump()}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(count("support_messages"), 0);
  }
  // Text that is not JSON is treated differently from a bad entry: the message is posted without
  // attachments, and the column stays NULL.
  EXPECT_EQ(user.post(reply, {{"content", "Texte illisible"}, {"attachments", "{pas du json"}}).status, 302);
  Json with_extra = entry;
  // Stands for any member the upload route did not return; the stored list must equal the original
  // entry, so it has to be dropped on the way in.
  with_extra["onclick"] = "x";
  EXPECT_EQ(user.post(reply, {{"content", "Avec pièce"}, {"attachments", Json::array({with_extra}).dump()}}).status, 302);
  auto s = app->db->session();
  const auto rows = s.query("SELECT attachments FROM support_messages ORDER BY id");
  // Only the two accepted posts have rows. The query sorts by id, so row 0 is the one with
  // unreadable text and row 1 the one with the file.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].is_null("attachments"));
  const auto kept = Json::parse(rows[1].get<std::string>("attachments"));
  EXPECT_EQ(kept, Json::array({entry}));
  const auto thread = user.get("/support/api/tickets/" + std::to_string(own) + "/messages").json();
  // The NULL column comes out of the API as an empty array, so a reader of the thread always gets
  // a list.
  EXPECT_EQ(thread["messages"][0]["attachments"], Json::array());
  EXPECT_EQ(thread["messages"][1]["attachments"][0]["path"], entry["path"]);
}

}  // namespace
}  // namespace qn
