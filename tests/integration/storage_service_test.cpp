// The storage service on both backends: the local upload folder and a bucket of the S3-compatible
// server that scripts/test starts on loopback (QN_TEST_S3_ENDPOINT). The same cases run with each as the
// active backend; migrations go from the active one to the other.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/parametres_globaux.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

namespace fs = std::filesystem;
using qn::models::ParametresGlobauxStockage;
using qn::models::S3Config;
using qn::services::StorageService;
using Bytes = std::vector<std::uint8_t>;

// The value serves as the test parameter and as the argument of the helpers, so a test can address
// the active backend and the other one in the same words.
enum class Backend { local, s3 };

// n bytes give 2n characters: hex(8) is 16 characters long. It is used for unique names and also
// for file contents.
std::string hex(std::size_t n) { return qn::crypto::hex_lower(qn::crypto::random_bytes(n)); }
Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Far from anything that could be a key or a password of the suite's servers; must never be logged.
constexpr const char* kSecret = "secret-tres-confidentiel-7f3a";

// The base does not derive from a gtest class, so it can be joined to a parameterized fixture or
// to a plain one, each calling `set_up` and `tear_down` from its own overrides. Tests see the
// files in two ways: through `storage`, which is under test, and through `held`, `put` and
// `remove`, which go straight to the disk or the bucket. A result of one is checked with the
// other.
class StorageTestBase {
 protected:
  void set_up(Backend active) {
    const char* endpoint = std::getenv("QN_TEST_S3_ENDPOINT");
    // The macro returns from here, so `root` stays empty and the services stay null; gtest then
    // leaves out the test body. Cases with the local backend are skipped as well, since they too
    // use the bucket as the other side.
    if (!endpoint || !*endpoint) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
    const char* tmp = std::getenv("QN_TEST_TMP");
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) / ("storage-" + hex(8));
    upload = root / "uploads";
    fs::create_directories(root);
    db = qn::test::fresh_database();
    cipher = std::make_shared<qn::crypto::SettingsCipher>(std::string(40, 'k'));
    qn::services::StorageOptions options;
    options.upload_folder = upload;
    // Waits requested through this hook return at once, so repeated attempts do not slow the
    // suite.
    options.client.sleep = [](std::chrono::milliseconds) {};
    // The lambda reads the member when it is called, so a test that moves `clock_now` changes the
    // time the service sees next. The tests on stale migrations rest on this.
    options.clock = [this] { return clock_now; };
    storage = std::make_shared<StorageService>(db, cipher, options);

    // s3rver knows the access key S3RVER and does not check signatures, so any secret serves.
    s3.endpoint = endpoint;
    // A new bucket for each test keeps listings free of other tests' objects. Lower-case hex
    // digits fit the naming rules for S3 buckets.
    s3.bucket = "qn-" + hex(8);
    s3.access_key = "S3RVER";
    s3.secret_key = kSecret;
    s3.use_ssl = false;
    // `held`, `put` and `remove` write this prefix out themselves, so a change here has to be made
    // there too.
    s3.path_prefix = "quillarion/";
    // The first call to `bucket` builds the client from `s3`, so the fields above must be filled
    // before it.
    bucket().create_bucket();
    // The S3 settings are complete in both cases; the stored type chooses the active backend.
    store_s3_settings(active == Backend::s3 ? "s3" : "local");
  }

  void tear_down() {
    std::error_code ec;
    // `root` is empty when `set_up` skipped before choosing a folder, and there is then nothing to
    // remove. The error code keeps a failed removal from throwing.
    if (!root.empty()) fs::remove_all(root, ec);
  }

  // The connection fields are written whatever the type, so calling this again with another type
  // switches the active backend and leaves the rest equal. The secret goes through the setter that
  // takes the cipher instead of being assigned like the other fields.
  void store_s3_settings(const std::string& type) {
    auto s = db->session();
    auto row = ParametresGlobauxStockage::get_parametres(s);
    row.storage_type = type;
    row.s3_endpoint = s3.endpoint;
    row.s3_bucket = s3.bucket;
    row.s3_access_key = s3.access_key;
    row.set_s3_secret_key(*cipher, s3.secret_key);
    row.s3_use_ssl = false;
    row.s3_path_prefix = s3.path_prefix;
    row.save(s, *cipher);
  }

  // The client is built once, on first use, and keeps the values `s3` had then. It is not given
  // the path prefix, so callers pass whole keys such as "quillarion/7/cabinet/a.txt".
  qn::s3::Client& bucket() {
    if (!client) {
      qn::s3::ClientOptions o;
      o.sleep = [](std::chrono::milliseconds) {};
      client = std::make_unique<qn::s3::Client>(
          qn::s3::Config{s3.endpoint, s3.bucket, s3.access_key, s3.secret_key, "us-east-1", false}, o);
    }
    return *client;
  }

  // Each call reads the settings again in a new session. A row fetched earlier does not follow
  // later changes, which is why tests call this after each step they check.
  ParametresGlobauxStockage row() {
    auto s = db->session();
    return ParametresGlobauxStockage::get_parametres(s);
  }

  // What the backend holds, read directly (not through the service).
  std::optional<std::string> held(Backend where, const std::string& rel) {
    // An absent file gives nullopt and an empty file gives an empty string, so a test can tell the
    // two apart.
    if (where == Backend::s3) {
      auto b = bucket().get_object("quillarion/" + rel);
      if (!b) return std::nullopt;
      return std::string(b->begin(), b->end());
    }
    std::ifstream in(upload / rel, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void put(Backend where, const std::string& rel, const std::string& content) {
    if (where == Backend::s3) {
      bucket().put_object("quillarion/" + rel, bytes_of(content));
      return;
    }
    // An output stream does not create directories, so the parents are made first.
    fs::create_directories((upload / rel).parent_path());
    // The stream is a temporary that closes at the end of the statement, so the content is written
    // out before the caller goes on.
    std::ofstream(upload / rel, std::ios::binary) << content;
  }
  void remove(Backend where, const std::string& rel) {
    if (where == Backend::s3) bucket().delete_object("quillarion/" + rel);
    else fs::remove(upload / rel);
  }
  // Unlike `held`, this goes through the service. The S3 listing gets its settings explicitly, so
  // it also works while the local folder is active.
  std::vector<std::string> listed(Backend where) {
    return where == Backend::s3 ? storage->list_all_s3_files(s3) : storage->list_all_local_files();
  }
  static Backend other(Backend b) { return b == Backend::s3 ? Backend::local : Backend::s3; }
  // These are the words stored as the storage type and accepted as the target of a migration.
  static std::string name(Backend b) { return b == Backend::s3 ? "s3" : "local"; }

  fs::path root, upload;
  std::shared_ptr<qn::sql::Database> db;
  std::shared_ptr<qn::crypto::SettingsCipher> cipher;
  std::shared_ptr<StorageService> storage;
  S3Config s3;
  std::unique_ptr<qn::s3::Client> client;
  // The time is taken once, when the fixture is built, and then stands still until a test moves
  // it.
  qn::sql::Timestamp clock_now = qn::sql::utc_now();
};

class StorageSuite : public StorageTestBase, public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override { set_up(GetParam()); }
  void TearDown() override { tear_down(); }
  // This is the test's parameter, not the stored type. After a successful migration the two
  // differ, and `active()` then names the backend left behind.
  Backend active() const { return GetParam(); }
};

TEST_P(StorageSuite, SavesReadsStreamsAndDeletesInTheActiveBackendOnly) {
  const std::string rel = "7/cabinet/patients/12/documents/recus/a.pdf";
  ASSERT_TRUE(storage->save_file(bytes_of("première version"), rel));
  // The second text is shorter: 15 bytes against 17 in UTF-8. Writing it over the first without
  // truncating would leave "on" at the end, which the comparison below would show.
  ASSERT_TRUE(storage->save_file(bytes_of("seconde version"), rel));
  EXPECT_EQ(held(active(), rel), "seconde version");
  EXPECT_EQ(held(other(active()), rel), std::nullopt);
  EXPECT_TRUE(storage->file_exists(rel));
  EXPECT_EQ(storage->get_file(rel), bytes_of("seconde version"));

  // A large file goes in from disk and comes out in chunks, never as one block.
  std::string large(3 * 1024 * 1024 + 17, '\0');
  // The values repeat every 251 bytes, a prime that matches no power-of-two block size, so a lost
  // or swapped chunk changes the content. The 17 bytes beyond 3 MiB force a last chunk that is not
  // full.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>((i * 7919) % 251);
  const fs::path source = root / "envoi.bin";
  std::ofstream(source, std::ios::binary) << large;
  const std::string big = "7/cabinet/compta/gros.bin";
  ASSERT_TRUE(storage->save_file_from(source, big));
  std::string streamed;
  std::size_t largest_chunk = 0;
  // The first function gathers the data and returns true to go on. The second empties what was
  // gathered, so a transfer begun again does not append to its earlier part.
  qn::s3::Sink sink{[&](const char* d, std::size_t n) {
                      streamed.append(d, n);
                      largest_chunk = std::max(largest_chunk, n);
                      return true;
                    },
                    [&] { streamed.clear(); }};
  ASSERT_TRUE(storage->stream_file(big, sink));
  // A plain truth check is used because EXPECT_EQ would print both strings, some 3 MiB each, on
  // failure.
  EXPECT_TRUE(streamed == large);
  // With this limit, the 3 MiB and 17 bytes need at least four calls.
  EXPECT_LE(largest_chunk, 1024u * 1024u);

  ASSERT_TRUE(storage->delete_file(rel));
  EXPECT_FALSE(storage->file_exists(rel));
  EXPECT_EQ(held(active(), rel), std::nullopt);
  // Absent files: nothing to read, deleting again succeeds, and neither is logged as a failure.
  qn::test::LogCapture log;
  EXPECT_EQ(storage->get_file(rel), std::nullopt);
  EXPECT_TRUE(storage->delete_file(rel));
  EXPECT_FALSE(log.contains("Erreur")) << (log.lines().empty() ? "" : log.lines().back());
  // No temporary file is left beside the written ones.
  for (const auto& f : storage->list_all_local_files()) EXPECT_EQ(f.find(".qn-tmp-"), std::string::npos) << f;
  // The disk is also walked directly because the service's own listing leaves out unfinished
  // writes and so could not reveal one. This is done for the local backend alone: with S3 active
  // the folder may not exist, and the iterator would throw.
  if (active() == Backend::local) {
    for (const auto& e : fs::recursive_directory_iterator(upload))
      EXPECT_FALSE(e.path().filename().string().starts_with(".qn-tmp-")) << e.path();
  }
}

TEST_P(StorageSuite, AFailedWriteKeepsTheFileThatWasThere) {
  const std::string rel = "7/cabinet/config/logo.png";
  ASSERT_TRUE(storage->save_file(bytes_of("logo"), rel));
  // The source does not exist, so the copy fails before it has anything to offer. The answer is
  // false, not an exception, and the earlier content must still be held.
  EXPECT_FALSE(storage->save_file_from(root / "absent.bin", rel));
  EXPECT_EQ(held(active(), rel), "logo");
}

// `name` labels the failure output. `path` is a std::string so that it can carry a NUL and the
// characters after it.
struct RefusedPath {
  const char* name;
  std::string path;
};
// "../evade.txt" would land in `root`, just above the upload folder. "7/cabinet/../../evade.txt"
// would end back inside the upload folder and is refused too, so the rule concerns the ".."
// segment itself and not merely where the path leads.
const RefusedPath kRefused[] = {
    {"parent", "../evade.txt"},
    {"parent_inside", "7/cabinet/../../evade.txt"},
    {"absolute", "/tmp/evade.txt"},
    {"backslash", "7\\..\\..\\evade.txt"},
    {"drive", "C:/evade.txt"},
    {"nul", std::string("7/cabinet/a.txt\0/../../evade.txt", 31)},
    {"empty_segment", "7//evade.txt"},
    {"empty", ""},
};

TEST_P(StorageSuite, UnsafeRelativePathsNeverReachTheDiskOrTheBucket) {
  for (const auto& c : kRefused) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(storage->save_file(bytes_of("x"), c.path));
    EXPECT_FALSE(storage->save_file_from(root / "nothing", c.path));
    EXPECT_EQ(storage->get_file(c.path), std::nullopt);
    EXPECT_FALSE(storage->file_exists(c.path));
    // Deleting a well-formed path that is absent returns true, as another test shows; false here
    // means the path itself was refused.
    EXPECT_FALSE(storage->delete_file(c.path));
    EXPECT_EQ(storage->get_local_path(c.path), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(root / "evade.txt"));
  EXPECT_FALSE(fs::exists("/tmp/evade.txt"));
  EXPECT_TRUE(storage->list_all_local_files().empty());
  EXPECT_TRUE(storage->list_all_s3_files(s3).empty());
  // The empty prefix covers the whole bucket, so an object written outside "quillarion/" would be
  // noticed, which the listing above could miss.
  EXPECT_TRUE(bucket().list_all_keys("").empty());
}

TEST_P(StorageSuite, ListsEveryFileAsRelativePathsUnderThePrefix) {
  // The files are saved out of order while the expected list is sorted, so the listing must give
  // paths in order on both backends.
  for (const char* rel : {"7/cabinet/b.txt", "3/cabinet/config/logo.png", "7/practitioners/5/compta/f.pdf"})
    ASSERT_TRUE(storage->save_file(bytes_of(rel), rel));
  // Left out: connection-test objects, keys of a neighbouring prefix, unfinished local writes.
  bucket().put_object("quillarion/.quillarion_test_1700000000.5", bytes_of("t"));
  // "quillarion2/" shares its first ten letters with the prefix; only the final slash of
  // "quillarion/" keeps it out.
  bucket().put_object("quillarion2/7/cabinet/autre.txt", bytes_of("v"));
  put(Backend::local, "7/cabinet/.qn-tmp-0011223344556677", "partiel");
  const std::vector<std::string> expected{"3/cabinet/config/logo.png", "7/cabinet/b.txt", "7/practitioners/5/compta/f.pdf"};
  EXPECT_EQ(listed(active()), expected);
  // The key of a relative path under the prefix quillarion/.
  EXPECT_EQ(storage->get_s3_key("3/cabinet/config/logo.png", s3), "quillarion/3/cabinet/config/logo.png");
  // With an empty prefix the key is the relative path itself, with no slash added in front.
  S3Config bare = s3;
  bare.path_prefix = "";
  EXPECT_EQ(storage->get_s3_key(".quillarion_test_1.5", bare), ".quillarion_test_1.5");
  if (active() == Backend::s3) {
    // The short form of `get_s3_key` takes no settings from the caller, so it is tried where the
    // stored type is S3.
    EXPECT_TRUE(bucket().head_object("quillarion/3/cabinet/config/logo.png"));
    EXPECT_EQ(storage->get_s3_key("3/cabinet/config/logo.png"), "quillarion/3/cabinet/config/logo.png");
  }
}

TEST_P(StorageSuite, ConnectionTestAnswersItsExactMessages) {
  // Each copy spoils one aspect of a working configuration, so each message can be tied to one
  // cause.
  S3Config missing = s3;
  missing.bucket = "qn-absent-" + hex(4);
  S3Config denied = s3;
  denied.access_key = "INCONNUE";
  S3Config no_credentials = s3;
  no_credentials.access_key = "";
  no_credentials.secret_key = "";
  S3Config unreachable = s3;
  unreachable.endpoint = "127.0.0.1:1";  // nothing listens there

  // Capturing starts before the first attempt, since most of these configurations carry the secret
  // and the failing ones are likely to be logged.
  qn::test::LogCapture log;
  using R = StorageService::Result;
  EXPECT_EQ(storage->test_s3_connection(missing), (R{false, "Bucket '" + missing.bucket + "' introuvable"}));
  EXPECT_EQ(storage->test_s3_connection(denied), (R{false, "Accès refusé au bucket (vérifiez les permissions)"}));
  EXPECT_EQ(storage->test_s3_connection(no_credentials), (R{false, "Identifiants S3 invalides ou manquants"}));
  EXPECT_EQ(storage->test_s3_connection(unreachable), (R{false, "Impossible de se connecter à 127.0.0.1:1"}));
  // The space at the end belongs to the message, and the comparison is exact.
  EXPECT_EQ(storage->test_s3_connection(s3), (R{true, "Connexion S3 réussie "}));
  // Its test object is gone again, and the secret appears in no log line.
  EXPECT_TRUE(bucket().list_all_keys("").empty());
  for (const auto& line : log.lines()) EXPECT_EQ(line.find(kSecret), std::string::npos) << line;
}

// Source: the active backend; target: the other one.
TEST_P(StorageSuite, MigrationCopiesEverythingThenSwitchesTheStoredType) {
  // At 2 MiB this file is larger than the 1 MiB chunk limit checked for streaming, so the
  // migration also meets a file that does not fit in one chunk.
  std::string large(2 * 1024 * 1024, 'z');
  const std::vector<std::pair<std::string, std::string>> files{
      {"3/cabinet/config/logo.png", "logo"}, {"7/cabinet/patients/12/a.pdf", large}, {"7/practitioners/5/compta/f.pdf", "f"}};
  // The source is filled directly, so a fault in the service's saving cannot hide one in its
  // copying.
  for (const auto& [rel, content] : files) put(active(), rel, content);
  std::vector<std::string> progress;
  const auto target = other(active());
  // The settings are passed when the bucket is the target. When the target is local, nullopt is
  // enough, because the bucket is then the source and its settings are the stored ones.
  const auto result = storage->migrate_files(name(target), target == Backend::s3 ? std::optional(s3) : std::nullopt,
                                             [&](int done, int total, const std::string& path) {
                                               progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " + path);
                                             });
  EXPECT_EQ(result, (StorageService::Result{true, "Migration réussie: 3 fichiers migrés vers " + name(target)}));
  // The count starts at 1 and the files come in path order, which makes the whole sequence
  // predictable.
  EXPECT_EQ(progress, (std::vector<std::string>{"1/3 3/cabinet/config/logo.png", "2/3 7/cabinet/patients/12/a.pdf",
                                                "3/3 7/practitioners/5/compta/f.pdf"}));
  for (const auto& [rel, content] : files) {
    EXPECT_TRUE(held(target, rel) == content) << rel;
    EXPECT_TRUE(held(active(), rel) == content) << "copied, never moved: " << rel;
  }
  const auto after = row();
  EXPECT_EQ(after.storage_type, name(target));
  EXPECT_EQ(after.migration_status, "completed");
  EXPECT_EQ(after.migration_progress, 100);
  EXPECT_EQ(after.migration_total_files, 3);
  EXPECT_EQ(after.migration_processed_files, 3);
  EXPECT_TRUE(after.migration_started_at && after.migration_completed_at);

  // The backend now in use cannot be emptied; the one left behind can.
  const auto refused = storage->cleanup_source_after_migration(name(target), target == Backend::s3 ? std::optional(s3) : std::nullopt);
  EXPECT_FALSE(refused.first);
  EXPECT_EQ(held(target, files[0].first), "logo");
  // `active()` still names the test's parameter, which is now the backend left behind, so this
  // cleanup is accepted and removes its three files.
  const auto cleaned = storage->cleanup_source_after_migration(name(active()), active() == Backend::s3 ? std::optional(s3) : std::nullopt);
  EXPECT_EQ(cleaned, (StorageService::Result{true, active() == Backend::s3 ? "3 fichiers supprimés de S3"
                                                                            : "3 fichiers supprimés du stockage local"}));
  EXPECT_TRUE(listed(active()).empty());
  EXPECT_EQ(listed(target).size(), files.size());
}

TEST_P(StorageSuite, MigrationWithUnreadableFilesReportsTheFirstTenAndKeepsTheType) {
  // The leading zero makes name order follow number order, from f00 to f11, so f00 is certain to
  // be copied first.
  for (int i = 0; i < 12; ++i) put(active(), "7/cabinet/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt", "x");
  const auto target = other(active());
  // Once the first file is copied, the eleven others vanish from the source.
  const auto result = storage->migrate_files(name(target), target == Backend::s3 ? std::optional(s3) : std::nullopt,
                                             [&](int done, int, const std::string&) {
                                               // The deletion happens once, after f00 is copied,
                                               // when the list of twelve files is already fixed.
                                               // The migration then looks for files it has listed
                                               // but can no longer read.
                                               if (done != 1) return;
                                               for (int i = 1; i < 12; ++i)
                                                 remove(active(), "7/cabinet/f" + std::string(i < 10 ? "0" : "") +
                                                                      std::to_string(i) + ".txt");
                                             });
  // The eleven failures are f01 to f11. The message lists ten, f01 to f10, and sums up f11 as "1
  // autres".
  std::string expected = "Migration terminée avec 11 erreurs:";
  for (int i = 1; i <= 10; ++i)
    expected += "\n7/cabinet/f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".txt: fichier non trouvé";
  expected += "\n... et 1 autres erreurs";
  EXPECT_EQ(result, (StorageService::Result{false, expected}));
  const auto after = row();
  EXPECT_EQ(after.storage_type, name(active()));
  EXPECT_EQ(after.migration_status, "failed");
  // Progress counts files dealt with, failed or not: 12 of 12 is 100. The processed count takes
  // successful copies alone, hence 1.
  EXPECT_EQ(after.migration_progress, 100);
  EXPECT_EQ(after.migration_processed_files, 1);
  EXPECT_EQ(after.migration_error, expected);
  EXPECT_TRUE(after.migration_completed_at.has_value());
}

// Nothing to copy: the target takes over at once, since no file hides behind the switch.
TEST_P(StorageSuite, MigrationToTheStoredTypeChangesNothingAndAnEmptySourceSwitchesAtOnce) {
  {
    auto s = db->session();
    auto r = ParametresGlobauxStockage::get_parametres(s);
    // These values could not result from a new migration, so finding them again later shows that
    // the row was not touched. The block ends the session before the service is called.
    r.set_migration_status(s, "failed", 40, std::string("précédente"));
  }
  EXPECT_EQ(storage->migrate_files(name(active()), s3),
            (StorageService::Result{true, "Le stockage est déjà configuré sur ce mode"}));
  auto after = row();
  EXPECT_EQ(after.storage_type, name(active()));
  EXPECT_EQ(after.migration_status, "failed");
  EXPECT_EQ(after.migration_progress, 40);
  EXPECT_EQ(after.migration_error, "précédente");

  // The bucket settings are passed whichever side is the target, so the same call serves both
  // backends.
  EXPECT_EQ(storage->migrate_files(name(other(active())), s3), (StorageService::Result{true, "Aucun fichier à migrer"}));
  after = row();
  EXPECT_EQ(after.storage_type, name(other(active())));
  EXPECT_EQ(after.migration_status, "completed");
}

// A process stopped half way (here: the progress callback never returns) leaves the source and the type
// as they were; once stale, the next start records the interruption and resumes, counting the copies
// already made (same length and MD5) without sending them again and copying again one damaged since.
TEST_P(StorageSuite, AMigrationStoppedHalfWayResumesWithoutLosingOrResendingFiles) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 6; ++i) {
    // The contents are random and between 1400 and 1410 characters long, each file with its own
    // length, so no file can pass for another.
    files.emplace_back("7/cabinet/k" + std::to_string(i) + ".bin", hex(700 + i));
    put(active(), files.back().first, files.back().second);
  }
  const auto target = other(active());
  const std::optional<S3Config> config = target == Backend::s3 ? std::optional(s3) : std::nullopt;
  // The type is unrelated to std::exception, so a handler for ordinary errors does not catch it
  // and turn the stop into a reported failure.
  struct Stopped {};
  EXPECT_THROW(storage->migrate_files(name(target), config,
                                      [](int done, int, const std::string&) {
                                        // The exception leaves after the third file, k2, so k0 to
                                        // k2 are on the target and k3 to k5 are not. The status
                                        // has no chance to move on and stays "in_progress".
                                        if (done == 3) throw Stopped{};
                                      }),
               Stopped);
  auto halfway = row();
  EXPECT_EQ(halfway.storage_type, name(active()));
  EXPECT_EQ(halfway.migration_status, "in_progress");
  EXPECT_EQ(halfway.migration_processed_files, 3);
  for (const auto& [rel, content] : files) EXPECT_TRUE(held(active(), rel) == content) << rel;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(held(target, files[i].first) == files[i].second);
  for (int i = 3; i < 6; ++i) EXPECT_FALSE(held(target, files[i].first).has_value());

  // Still fresh: held; a copy damaged meanwhile keeps its length but not its checksum.
  EXPECT_EQ(storage->migrate_files(name(target), config),
            (StorageService::Result{false, "Une migration du stockage est déjà en cours"}));
  // The first character becomes 'b' if it was 'a' and 'a' otherwise, so it changes in either case.
  // A check on length alone would accept this copy of k1.
  std::string damaged = files[1].second;
  damaged[0] = damaged[0] == 'a' ? 'b' : 'a';
  put(target, files[1].first, damaged);

  // Nothing else changes between the refused start and the accepted one: the two hours alone make
  // the run stale.
  clock_now += std::chrono::hours(2);
  const auto view = storage->migration_view();
  EXPECT_EQ(view.migration_status, "failed");
  EXPECT_EQ(view.migration_error, "Migration interrompue");
  qn::test::LogCapture log;
  // The reset is accepted because the run is stale; while a run is fresh, the same call returns
  // false, as other tests show.
  ASSERT_TRUE(storage->reset_migration_status());
  EXPECT_EQ(storage->migrate_files(name(target), config),
            (StorageService::Result{true, "Migration réussie: 6 fichiers migrés vers " + name(target)}));
  EXPECT_EQ(log.count("Déjà copié, vérifié: 7/cabinet/k0.bin"), 1);
  EXPECT_EQ(log.count("Déjà copié, vérifié: 7/cabinet/k2.bin"), 1);
  // k0 and k2 are recognised, while k1, k3, k4 and k5 are sent. The final message still says 6,
  // since it counts verified copies together with new ones.
  EXPECT_EQ(log.count("Déjà copié, vérifié:"), 2) << "the damaged copy and the three missing ones are sent";
  for (const auto& [rel, content] : files) {
    EXPECT_TRUE(held(target, rel) == content) << rel;
    EXPECT_TRUE(held(active(), rel) == content) << rel;
  }
  EXPECT_EQ(row().storage_type, name(target));
}

TEST_P(StorageSuite, OnlyOneMigrationRunsAtATime) {
  put(active(), "7/cabinet/a.txt", "a");
  put(active(), "7/cabinet/b.txt", "b");
  const auto target = other(active());
  const std::optional<S3Config> config = target == Backend::s3 ? std::optional(s3) : std::nullopt;
  // It stays empty unless the callback runs, so the later ASSERT shows that the second attempt was
  // really made. `reset_during` starts as true for the same reason: false can only come from the
  // call.
  std::optional<StorageService::Result> second;
  bool reset_during = true;
  // The callback calls the same service again while the first migration is still under way. A lock
  // held across the callback that cannot be taken twice would hang here. The condition on `done`
  // limits this to one attempt.
  const auto first = storage->migrate_files(name(target), config, [&](int done, int, const std::string&) {
    if (done != 1) return;
    second = storage->migrate_files(name(target), config);
    reset_during = storage->reset_migration_status();
  });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (StorageService::Result{false, "Une migration du stockage est déjà en cours"}));
  EXPECT_FALSE(reset_during) << "the status of a running migration cannot be emptied";
  // The refused attempt must not disturb the first migration, which still finishes and switches
  // the type.
  EXPECT_TRUE(first.first) << first.second;
  EXPECT_EQ(row().storage_type, name(target));
}

TEST_P(StorageSuite, AMigrationLeftRunningByAStoppedProcessIsTakenOverOnceStale) {
  put(active(), "7/cabinet/a.txt", "a");
  const auto target = other(active());
  const std::optional<S3Config> config = target == Backend::s3 ? std::optional(s3) : std::nullopt;
  {
    auto s = db->session();
    auto r = ParametresGlobauxStockage::get_parametres(s);
    // The claim is written directly, as a process that stopped just after claiming would leave it.
    // The last argument is the limit before which an older claim counts as stale, here one hour
    // back.
    ASSERT_TRUE(r.claim_migration(s, 10, clock_now, clock_now - std::chrono::hours(1)));
  }
  EXPECT_EQ(storage->migrate_files(name(target), config),
            (StorageService::Result{false, "Une migration du stockage est déjà en cours"}));
  EXPECT_FALSE(storage->reset_migration_status());
  // The claim is now two hours old, and nothing else has changed since the refusals.
  clock_now += std::chrono::hours(2);
  EXPECT_EQ(storage->migrate_files(name(target), config),
            (StorageService::Result{true, "Migration réussie: 1 fichiers migrés vers " + name(target)}));
}

// The lambda names the variants, so results end in "/local" and "/s3" instead of "/0" and "/1".
INSTANTIATE_TEST_SUITE_P(Backends, StorageSuite, ::testing::Values(Backend::local, Backend::s3),
                         [](const auto& info) { return info.param == Backend::s3 ? std::string("s3") : std::string("local"); });

// These cases need one particular starting state and so run once instead of for each backend. The
// bucket and its settings are ready here too, and a test can make S3 active by storing the type
// again.
class StorageWithLocalActive : public StorageTestBase, public ::testing::Test {
 protected:
  void SetUp() override { set_up(Backend::local); }
  void TearDown() override { tear_down(); }
};

// A download whose bytes do not match the object's ETag (damaged on the way or at rest) is never renamed
// into place and fails the migration; the type stays.
TEST_F(StorageWithLocalActive, ADamagedDownloadIsRefusedBeforeItCounts) {
  // This makes the bucket the source, so the migration below is a download into the local folder.
  store_s3_settings("s3");
  // An intact file lies beside the damaged one, to show that one failure does not stop the others
  // from being copied.
  put(Backend::s3, "7/cabinet/sain.bin", "contenu sain");
  put(Backend::s3, "7/cabinet/abime.bin", "contenu abimé");
  // The stand-in keeps each object in a file beside its stored MD5: change the bytes, keep the length.
  const char* tmp = std::getenv("QN_TEST_TMP");
  ASSERT_TRUE(tmp && *tmp);
  const fs::path stored = fs::path(tmp) / "s3" / "data" / s3.bucket / "quillarion" / "7" / "cabinet" / "abime.bin._S3rver_object";
  // If the server kept its objects elsewhere, the damage would not reach the object and the test
  // would prove nothing, so it stops here.
  ASSERT_TRUE(fs::exists(stored)) << stored;
  {
    // Opening for both reading and writing keeps the existing content. One byte at offset 0
    // changes from 'c' to 'C', and the end of the block closes the file before the migration reads
    // it.
    std::fstream f(stored, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(0);
    f.put('C');
  }
  const auto result = storage->migrate_files("local");
  EXPECT_EQ(result, (StorageService::Result{false, "Migration terminée avec 1 erreurs:\n7/cabinet/abime.bin: copie altérée "
                                                   "(somme de contrôle différente), fichier non enregistré"}));
  EXPECT_FALSE(fs::exists(upload / "7/cabinet/abime.bin"));
  // The intact file was copied even though the migration as a whole failed, and the stored type
  // stays on S3.
  EXPECT_EQ(held(Backend::local, "7/cabinet/sain.bin"), "contenu sain");
  EXPECT_EQ(row().storage_type, "s3");
  for (const auto& entry : fs::recursive_directory_iterator(upload))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".qn-tmp-")) << "no temporary file left";
}

TEST_F(StorageWithLocalActive, StoredS3TypeWithoutSecretKeepsFilesInTheLocalFolder) {
  {
    auto s = db->session();
    auto r = ParametresGlobauxStockage::get_parametres(s);
    r.storage_type = "s3";
    // Without the secret the S3 settings are incomplete, although the stored type still asks for
    // S3.
    r.s3_secret_key.reset();
    r.save(s, *cipher);
  }
  // The two answers differ on purpose: the first gives the stored type, the second whether S3 can
  // really be used. Files follow the second, so the save below lands in the local folder.
  EXPECT_EQ(storage->get_storage_type(), "s3");
  EXPECT_FALSE(storage->is_s3_enabled());
  ASSERT_TRUE(storage->save_file(bytes_of("x"), "7/cabinet/a.txt"));
  EXPECT_EQ(held(Backend::local, "7/cabinet/a.txt"), "x");
  EXPECT_TRUE(bucket().list_all_keys("").empty());
  EXPECT_THROW(storage->get_s3_client(), qn::services::StorageError);
}

TEST_F(StorageWithLocalActive, LocalPathsStayInsideTheUploadFolderThroughSymbolicLinks) {
  const fs::path outside = root / "ailleurs";
  fs::create_directories(outside);
  fs::create_directories(upload / "7" / "cabinet");
  // The path through the link contains no "..", so its text alone looks harmless. Only resolving
  // the link shows that it leads to "ailleurs", outside the upload folder.
  fs::create_directory_symlink(outside, upload / "7" / "cabinet" / "lien");
  EXPECT_EQ(storage->get_local_path("7/cabinet/lien/x.txt"), std::nullopt);
  EXPECT_FALSE(storage->save_file(bytes_of("x"), "7/cabinet/lien/x.txt"));
  EXPECT_FALSE(fs::exists(outside / "x.txt"));
  // The file does not exist yet: a path is given for a place to write as well as for a file to
  // read.
  EXPECT_EQ(storage->get_local_path("7/cabinet/a.txt"), fs::weakly_canonical(upload / "7/cabinet/a.txt"));
}

TEST_F(StorageWithLocalActive, BucketListingFollowsItsPages) {
  std::vector<std::string> keys;
  // The names are in ascending order, the order in which S3 lists keys, so the list can be
  // compared directly.
  for (int i = 0; i < 5; ++i) keys.push_back("quillarion/7/cabinet/f" + std::to_string(i) + ".txt");
  for (const auto& k : keys) bucket().put_object(k, bytes_of("x"));
  // Five keys at two a page make pages of 2, 2 and 1. The first must therefore carry a token for
  // the next, and `list_all_keys` has to follow the tokens to the end to return all five.
  const auto first = bucket().list_objects_v2("quillarion/", std::nullopt, 2);
  EXPECT_EQ(first.keys.size(), 2u);
  ASSERT_TRUE(first.next_token.has_value());
  EXPECT_EQ(bucket().list_all_keys("quillarion/", 2), keys);
}

}  // namespace
