// The installation's settings in the back office, through the real login and pages: the storage settings,
// the connection test and the migration against the S3 stand-in (QN_TEST_S3_ENDPOINT), specialties,
// external tests and their links, custom links with their order, the editor, and the connections monitor.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/services/user_session_service.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/test_client.hpp"
#include "framework/s3/client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
using http::TestClient;
using Json = nlohmann::json;

// Drives the superadmin's settings pages through an HTTP test client and compares the answers with
// what the database and the storage then hold. Each test has its own upload folder, handed to the
// application when it starts, and reads stored rows through new sessions, so it sees committed
// state. The S3 tests first check what needs no server, then call store_s3, which creates a bucket
// and stores matching settings, or skip the rest. The connection monitor's fixture builds on the
// same one and inserts session rows in bulk. Messages of redirecting actions are read by following
// the redirect.
bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
// A text as the pages write it (quotes escaped).
std::string shown(std::string text) {
  // Replaces double quotes only. Text with other characters that HTML escapes, such as an
  // ampersand, would not match a page through this helper.
  std::string out;
  for (char c : text) out += c == '"' ? std::string("&#34;") : std::string(1, c);
  return out;
}
// Returns two characters per byte, so 8 gives 16. It makes folder names, bucket names and session
// ids that do not collide between runs.
std::string settings_hex(std::size_t n) { return crypto::hex_lower(crypto::random_bytes(n)); }

class SettingsPagesTest : public test::AppTest {
 protected:
  // The folder has to exist and its path be set before start, because the configure hook copies
  // the path into the application's configuration.
  void SetUp() override {
    const char* tmp = std::getenv("QN_TEST_TMP");
    // The random part sits one level above uploads, so that removing the parent folder at the end
    // clears whatever the test put below it. The system's temporary folder is used when
    // QN_TEST_TMP is unset or empty.
    upload = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) / ("settings-" + settings_hex(8)) / "uploads";
    fs::create_directories(upload);
    start({.env = {}, .configure = [this](config::Config& c) { c.upload_folder = upload; }});
  }
  // The base fixture is torn down first, then the folder goes. The error_code form of remove_all
  // keeps a failed removal from throwing.
  void TearDown() override {
    test::AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(upload.parent_path(), ec);
  }

  TestClient& super() { return as(test::login::superadmin); }
  // For actions that answer with a redirect: the message is shown by the page the redirect leads
  // to, not in the answer itself.
  std::string flashed(const http::TestResponse& res) { return super().follow(res).body; }

  // Opens a session for each call, so a value read before a request is never reused after it.
  models::ParametresGlobauxStockage storage_row() {
    auto s = app->db->session();
    return models::ParametresGlobauxStockage::get_parametres(s);
  }
  // Goes through the settings cipher, so a match also proves that what was stored can be decrypted
  // with the application's key.
  std::string stored_secret() { return storage_row().get_s3_config(*app->settings_cipher).secret_key; }

  // A new bucket of the stand-in, stored as the S3 settings with the given type; false without stand-in.
  bool store_s3(const std::string& type) {
    // An unset and an empty variable both count as no server; nothing has been changed at that
    // point.
    const char* endpoint = std::getenv("QN_TEST_S3_ENDPOINT");
    if (!endpoint || !*endpoint) return false;
    s3.endpoint = endpoint;
    s3.bucket = "qn-set-" + settings_hex(6);
    s3.access_key = "S3RVER";
    s3.secret_key = "secret-des-reglages";
    s3.use_ssl = false;
    s3.path_prefix = "quillarion";
    // Comes after the fields above are set, because bucket() builds its client from them at first
    // use and then keeps it. A second call of store_s3 in one test would still reach the first
    // bucket.
    bucket().create_bucket();
    auto s = app->db->session();
    auto row = models::ParametresGlobauxStockage::get_parametres(s);
    row.storage_type = type;
    row.s3_endpoint = s3.endpoint;
    row.s3_bucket = s3.bucket;
    row.s3_access_key = s3.access_key;
    // The secret is the one field not assigned directly: it passes through the cipher on its way
    // into the row.
    row.set_s3_secret_key(*app->settings_cipher, s3.secret_key);
    row.s3_use_ssl = false;
    row.s3_path_prefix = s3.path_prefix;
    row.save(s, *app->settings_cipher);
    return true;
  }
  // Built at first use from the s3 member, so store_s3 must have filled that first. The path
  // prefix is not handed to the client, which is why keys written through it spell out quillarion/
  // themselves.
  s3::Client& bucket() {
    if (!client) {
      s3::ClientOptions o;
      // Waits asked of this function return at once, so retries do not slow the tests.
      o.sleep = [](std::chrono::milliseconds) {};
      client = std::make_unique<s3::Client>(s3::Config{s3.endpoint, s3.bucket, s3.access_key, s3.secret_key, "us-east-1", false}, o);
    }
    return *client;
  }
  // The stream is a temporary that closes at the end of its statement, so the file is complete on
  // disk before the next request. Binary mode keeps the bytes as given.
  void put_local(const std::string& rel, const std::string& content) {
    fs::create_directories((upload / rel).parent_path());
    std::ofstream(upload / rel, std::ios::binary) << content;
  }

  // Meant for queries that return a row: value() throws when there is none, which fails the test
  // instead of passing for a zero.
  std::int64_t scalar(const std::string& sql, const sql::Params& params = {}) {
    auto s = app->db->session();
    return s.scalar(sql, params).value().as_int();
  }

  fs::path upload;
  models::S3Config s3;
  std::unique_ptr<s3::Client> client;
};

// Every page of these settings is reached from the back office's menu and keeps its access rule.
TEST_F(SettingsPagesTest, EveryPageIsInTheMenuAndReservedToTheSuperAdministrator) {
  // HTML pages and JSON routes stand in one list because they share one rule: a redirect for a
  // visitor, 403 for a practice's administrator and 200 for the superadmin.
  const std::vector<std::string> pages{
      "/superadmin/parametres-stockage", "/superadmin/api/migration-status", "/superadmin/api/storage-stats",
      "/superadmin/specialties",         "/superadmin/specialties/create",    "/superadmin/external-tests",
      "/superadmin/external-tests/create", "/superadmin/parametres-tests",   "/superadmin/liens-personnalises",
      "/superadmin/liens-personnalises/ajouter", "/superadmin/parametres-editeur", "/superadmin/connexions",
      "/superadmin/connexion",           "/superadmin/api/online-users",      "/superadmin/api/connexion-stats"};
  auto anonymous = visitor();
  for (const auto& path : pages) {
    SCOPED_TRACE(path);
    EXPECT_EQ(anonymous->get(path).status, 302);
    EXPECT_EQ(as(test::login::admin).get(path).status, 403);
    EXPECT_EQ(super().get(path).status, 200);
  }
  // This route is called by POST, so it cannot be part of the GET loop above.
  EXPECT_EQ(as(test::login::admin).post_json("/superadmin/api/cleanup-sessions", Json::object()).status, 403);
  // The menu does not have to link each page of the list: the older test links are reached from
  // the external tests page, checked last.
  const std::string menu = super().get("/superadmin/dashboard").body;
  for (const char* link : {"/superadmin/parametres-stockage", "/superadmin/specialties", "/superadmin/external-tests",
                           "/superadmin/liens-personnalises", "/superadmin/parametres-editeur", "/superadmin/connexions"})
    EXPECT_TRUE(has(menu, std::string("href=\"") + link + "\"")) << link;
  EXPECT_TRUE(has(super().get("/superadmin/external-tests").body, "href=\"/superadmin/parametres-tests\""));
}

// A write the database fails: the page's failure text over the form as it was typed, nothing saved (the
// settings rows are made first, by their pages, so that only the write meets the refusal).
TEST_F(SettingsPagesTest, AFailedWriteShowsTheFormAgainWithWhatWasTyped) {
  // typed is the HTML attribute expected in the form shown again, so it checks the field's value
  // and not merely that the text occurs somewhere.
  struct Case {
    const char* name;
    const char* table;
    const char* page;
    http::MultiDict post;
    const char* typed;
    const char* failure;
    const char* unchanged;  // counts 0 rows after the failure
  };
  const Case cases[] = {
      {"a custom link", "liens_personnalises", "/superadmin/liens-personnalises/ajouter",
       {{"label", "Lien raté"}, {"url", "https://lien.exemple.fr"}, {"icone", "link"}, {"ordre", "1"}},
       "value=\"Lien raté\"", "Erreur lors de la création du lien: une erreur inattendue est survenue.",
       "SELECT COUNT(*) FROM liens_personnalises"},
      {"a specialty", "specialties", "/superadmin/specialties/create",
       {{"name", "Vision ratée"}, {"technical_name", "vision_ratee"}, {"professional_title", "Orthoptiste"}},
       "value=\"Vision ratée\"", "Erreur lors de la création: une erreur inattendue est survenue.",
       "SELECT COUNT(*) FROM specialties WHERE technical_name = 'vision_ratee'"},
      {"the older test links", "parametres_globaux_tests", "/superadmin/parametres-tests",
       {{"dem_test_url", "https://dem.exemple.fr/rate"}},
       "value=\"https://dem.exemple.fr/rate\"", "Erreur lors de la mise à jour: une erreur inattendue est survenue.",
       "SELECT COUNT(*) FROM parametres_globaux_tests WHERE dem_test_url IS NOT NULL"},
      {"the editor", "parametres_globaux_editeur", "/superadmin/parametres-editeur",
       {{"editor_type", "onlyoffice"}, {"onlyoffice_url", "https://office.exemple.fr"}},
       "value=\"https://office.exemple.fr\"", "Erreur lors de la mise à jour: une erreur inattendue est survenue.",
       "SELECT COUNT(*) FROM parametres_globaux_editeur WHERE onlyoffice_url IS NOT NULL"},
  };
  // This session only creates and drops the triggers. It commits after each change, so that the
  // page's own session sees the trigger and is not held up by an open transaction.
  auto s = app->db->session();
  if (s.is_postgresql()) {
    s.execute("CREATE FUNCTION qn_refuse_write() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refus injecté'; END $$ "
              "LANGUAGE plpgsql");
    s.commit();
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(super().get(c.page).status, 200);
    const std::string table = c.table;
    // PostgreSQL takes one trigger for both events, calling the function made above. A SQLite
    // trigger handles a single event, hence the pair named after INSERT and UPDATE.
    if (s.is_postgresql()) {
      s.execute("CREATE TRIGGER qn_refuse BEFORE INSERT OR UPDATE ON " + table +
                " FOR EACH ROW EXECUTE FUNCTION qn_refuse_write()");
    } else {
      for (const char* event : {"INSERT", "UPDATE"})
        s.execute(std::string("CREATE TRIGGER qn_refuse_") + event + " BEFORE " + event + " ON " + table +
                  " BEGIN SELECT RAISE(ABORT, 'refus'); END");
    }
    s.commit();
    const auto failed = super().post(c.page, c.post);
    // 200 means the form was rendered again; a successful save would have redirected.
    EXPECT_EQ(failed.status, 200);
    EXPECT_TRUE(has(failed.body, c.failure)) << failed.body.substr(0, 300);
    EXPECT_TRUE(has(failed.body, c.typed));
    EXPECT_EQ(scalar(c.unchanged), 0);
    // The same trigger names serve the next case, and that case has to open its page without a
    // refusal, so they are removed here. PostgreSQL needs the table's name to drop a trigger,
    // SQLite does not.
    if (s.is_postgresql()) {
      s.execute("DROP TRIGGER qn_refuse ON " + table);
    } else {
      s.execute("DROP TRIGGER qn_refuse_INSERT");
      s.execute("DROP TRIGGER qn_refuse_UPDATE");
    }
    s.commit();
  }
}

// The settings form: the secret is never shown and an empty field keeps it; the type changes only when
// it may.
TEST_F(SettingsPagesTest, StorageSettingsSaveKeepsTheSecretAndGuardsTheTypeSwitch) {
  // Sends the complete form each time. Only the type, the secret and the endpoint vary, so a
  // difference in the result comes from one of these.
  const auto post = [&](const std::string& type, const std::string& secret, const std::string& endpoint = "s3.exemple.fr") {
    return super().post("/superadmin/parametres-stockage", {{"storage_type", type},
                                                            {"s3_endpoint", endpoint},
                                                            {"s3_bucket", "seau-cabinet"},
                                                            {"s3_access_key", "CLE"},
                                                            {"s3_secret_key", secret},
                                                            {"s3_region", ""},
                                                            {"s3_use_ssl", "y"},
                                                            {"s3_path_prefix", "quillarion/"}});
  };
  // "s3" with no secret stored or typed: the type stays, the other fields are saved.
  EXPECT_TRUE(has(flashed(post("s3", "")), "Veuillez configurer S3 complètement avant de changer le type de stockage."));
  auto row = storage_row();
  EXPECT_EQ(row.storage_type, "local");
  EXPECT_EQ(row.s3_endpoint, "s3.exemple.fr");
  EXPECT_EQ(row.s3_bucket, "seau-cabinet");
  // A field left empty is stored as NULL, not as empty text.
  EXPECT_EQ(row.s3_region, std::nullopt);

  struct Case {
    std::string type, secret, message, stored_secret, stored_type;
  };
  // Placed before the cases because the last one depends on it: with a file in the folder, the
  // switch to S3 is refused even though the configuration is complete by then.
  put_local("7/cabinet/logo.png", "logo");
  // The cases build on each other: the empty secret of the second keeps premier-secret from the
  // first, the third replaces it, and the fourth keeps second-secret.
  const std::vector<Case> cases{
      {"local", "premier-secret", "Configuration de stockage mise à jour avec succès!", "premier-secret", "local"},
      {"local", "", "Configuration de stockage mise à jour avec succès!", "premier-secret", "local"},
      {"local", "second-secret", "Configuration de stockage mise à jour avec succès!", "second-secret", "local"},
      // Files in the local folder: only a migration changes the type.
      {"s3", "", "Utilisez la migration pour changer de stockage : des fichiers sont présents.", "second-secret", "local"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + "/" + c.secret);
    EXPECT_TRUE(has(flashed(post(c.type, c.secret)), c.message));
    EXPECT_EQ(stored_secret(), c.stored_secret);
    EXPECT_EQ(storage_row().storage_type, c.stored_type);
  }
  const std::string page = super().get("/superadmin/parametres-stockage").body;
  EXPECT_FALSE(has(page, "second-secret"));
  EXPECT_TRUE(has(page, "Une clé secrète est enregistrée"));

  // An endpoint with a scheme is refused with the form, nothing saved.
  const auto refused = post("local", "", "https://s3.exemple.fr/x");
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(has(refused.body, "Endpoint invalide"));
  EXPECT_TRUE(has(refused.body, "value=\"https://s3.exemple.fr/x\""));
  EXPECT_EQ(storage_row().s3_endpoint, "s3.exemple.fr");

  // With the folder empty the switch is made (no file to hide).
  fs::remove(upload / "7/cabinet/logo.png");
  // Only the file was removed, so its parent folders are still there: empty folders do not block
  // the switch. The secret is left empty again, and the stored one makes the configuration
  // complete.
  EXPECT_TRUE(has(flashed(post("s3", "")), shown("Type de stockage changé de \"local\" vers \"s3\". Note: utilisez "
                                                  "\"Migrer\" pour transférer les fichiers existants si nécessaire.")));
  EXPECT_EQ(storage_row().storage_type, "s3");
}

// Checks the connection test's refusals first, as they need no server, then its answers with a
// real bucket. Missing fields answer 400, while an endpoint that is refused answers 200 with
// success set to false, so callers must read the body.
TEST_F(SettingsPagesTest, ConnectionTestAnswersAndRefusesInternalEndpoints) {
  const auto test_with = [&](const Json& body) { return super().post_json("/superadmin/api/test-s3-connection", body); };
  const auto missing = test_with({{"endpoint", "s3.exemple.fr"}, {"bucket", "b"}, {"access_key", "k"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.json(), (Json{{"success", false},
                                  {"message", "Tous les champs S3 sont requis (endpoint, bucket, access_key, secret_key)"}}));
  // Covers a link-local address, loopback in both IP versions, a host name for loopback and the
  // unspecified address. Checking the text for one loopback spelling would let the others through.
  for (const char* endpoint : {"169.254.169.254", "127.0.0.1:1", "[::1]:9000", "localhost:9000", "0.0.0.0:9000"}) {
    SCOPED_TRACE(endpoint);
    const auto res = test_with({{"endpoint", endpoint}, {"bucket", "b"}, {"access_key", "k"}, {"secret_key", "s"}, {"use_ssl", false}});
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["success"], false);
    EXPECT_TRUE(has(res.json()["message"].get<std::string>(), "adresse refusée")) << res.body;
  }
  // A scheme in the endpoint gets a message of its own, distinct from the refused address.
  const auto scheme = test_with({{"endpoint", "https://s3.exemple.fr"}, {"bucket", "b"}, {"access_key", "k"}, {"secret_key", "s"}});
  EXPECT_TRUE(has(scheme.json()["message"].get<std::string>(), "Endpoint S3 invalide"));

  // The assertions above have already run at this point; the skip leaves out only what needs a
  // server. The stored type stays local, since this test needs just the credentials.
  if (!store_s3("local")) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
  const Json typed{{"endpoint", s3.endpoint}, {"bucket", s3.bucket}, {"access_key", s3.access_key}, {"use_ssl", false},
                   {"path_prefix", "quillarion"}};
  // typed stays without a secret, to be used below for the fallback to the stored one.
  Json with_secret = typed;
  with_secret["secret_key"] = s3.secret_key;
  // The comparison is exact, including the space that ends the message.
  EXPECT_EQ(test_with(with_secret).json(), (Json{{"success", true}, {"message", "Connexion S3 réussie "}}));
  // The page holds no secret: an empty one tests with the stored secret, for the stored endpoint and key only.
  EXPECT_EQ(test_with(typed).json()["success"], true);
  // With another access key the stored secret is not used, so the request counts as lacking a
  // secret and gets the 400 of a missing field.
  Json other_key = typed;
  other_key["access_key"] = "AUTRE";
  EXPECT_EQ(test_with(other_key).status, 400);
  // Based on the variant with its secret, so the credentials are valid and the bucket's name is
  // the only thing wrong.
  Json no_bucket = with_secret;
  no_bucket["bucket"] = "qn-absent-" + settings_hex(4);
  EXPECT_EQ(test_with(no_bucket).json()["message"], "Bucket '" + no_bucket["bucket"].get<std::string>() + "' introuvable");
}

// Takes the storage from disk to S3 and back. The refusals come first, then a start while another
// migration is held, a full copy of 3 files, and a return on which 12 of 250 files fail.
TEST_F(SettingsPagesTest, MigrationRoutesCopyReportAndRefuseASecondStart) {
  const auto migrate = [&](const Json& body) { return super().post_json("/superadmin/api/migrate-storage", body); };
  EXPECT_EQ(migrate({{"target_type", "ftp"}}).json(), (Json{{"success", false}, {"message", "Type de stockage invalide"}}));
  // Must precede store_s3, which would complete the configuration and turn this refusal into a
  // real migration.
  EXPECT_EQ(migrate({{"target_type", "s3"}}).json(), (Json{{"success", false}, {"message", "Configuration S3 incomplète"}}));
  if (!store_s3("local")) GTEST_SKIP() << "QN_TEST_S3_ENDPOINT not set";
  for (int i = 0; i < 3; ++i) put_local("7/cabinet/f" + std::to_string(i) + ".txt", "fichier " + std::to_string(i));

  // A migration held by another request (fresh) is refused with 409, nothing reset.
  {
    auto s = app->db->session();
    auto row = models::ParametresGlobauxStockage::get_parametres(s);
    // Takes the claim through the model, as another request would. The total of 10 is a marker:
    // only three files exist, so a refused start that reset the row would show another number
    // below.
    ASSERT_TRUE(row.claim_migration(s, 10, sql::utc_now(), sql::utc_now() - std::chrono::hours(1)));
  }
  const auto busy = migrate({{"target_type", "s3"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json(), (Json{{"success", false}, {"message", "Une migration du stockage est déjà en cours"}}));
  EXPECT_EQ(storage_row().migration_total_files, 10);
  {
    auto s = app->db->session();
    // Clearing the status alone releases the claim. The total of 10 stays in the row until the
    // next migration replaces it with 3.
    s.execute("UPDATE parametres_globaux_stockage SET migration_status = NULL");
    s.commit();
  }

  const auto done = migrate({{"target_type", "s3"}});
  EXPECT_EQ(done.status, 200);
  EXPECT_EQ(done.json(), (Json{{"success", true}, {"message", "Migration réussie: 3 fichiers migrés vers s3"}}));
  // The stored type has changed to s3 with the completed migration; no separate save of the
  // settings is needed.
  EXPECT_EQ(super().get("/superadmin/api/migration-status").json(),
            (Json{{"status", "completed"}, {"progress", 100}, {"total_files", 3}, {"processed_files", 3},
                  {"error", nullptr}, {"storage_type", "s3"}}));
  bucket().put_object("quillarion/.quillarion_test_123.4", {'x'});  // a connection test's leftover
  const auto stats = super().get("/superadmin/api/storage-stats").json();
  // The local count is still 3 because a migration copies and does not delete the source. The
  // bucket holds four objects, but the connection test's leftover is not counted.
  EXPECT_EQ(stats, (Json{{"success", true}, {"storage_type", "s3"}, {"is_s3_configured", true}, {"local_files", 3},
                         {"s3_files", 3}}));

  // Back to disk, with 12 of 250 files that cannot be written there: the report lists ten, the type stays.
  for (int i = 3; i < 250; ++i) bucket().put_object("quillarion/7/lot/f" + std::to_string(1000 + i) + ".txt", {'y'});
  // Indexes 3 to 14 make 12 blocked files. A non-empty folder stands at each file's own path, so
  // the file can be neither written nor moved there. Adding 1000 gives the names equal length, so
  // that f1003 sorts first.
  for (int i = 3; i < 15; ++i) fs::create_directories(upload / ("7/lot/f" + std::to_string(1000 + i) + ".txt") / "bloque");
  const auto failed = migrate({{"target_type", "local"}});
  EXPECT_EQ(failed.status, 200);
  const std::string report = failed.json()["message"];
  EXPECT_TRUE(report.starts_with("Migration terminée avec 12 erreurs:\n7/lot/f1003.txt: ")) << report;
  EXPECT_TRUE(report.ends_with("\n... et 2 autres erreurs")) << report;
  // One break after the heading, nine between the ten listed files and one before the closing line
  // make 11. The closing line counts the rest: 12 - 10 = 2.
  EXPECT_EQ(std::count(report.begin(), report.end(), '\n'), 11);
  const auto status = super().get("/superadmin/api/migration-status").json();
  EXPECT_EQ(status["status"], "failed");
  // Progress counts files handled, not files copied, so a failed migration also ends at 100.
  EXPECT_EQ(status["progress"], 100);
  EXPECT_EQ(status["error"], report);
  EXPECT_EQ(status["storage_type"], "s3");
}

// Follows one specialty from creation to deletion: its stored defaults, the refusal of duplicates,
// and the refusal to delete it while practices use it.
TEST_F(SettingsPagesTest, SpecialtiesKeepTheirRulesAndRefuseDuplicatesAndDeletionInUse) {
  const auto form = [](const std::string& name, const std::string& technical, const std::string& icon = "") {
    return http::MultiDict{{"name", name},  {"technical_name", technical}, {"description", ""},
                           {"icon", icon},  {"color", "teal"},             {"professional_title", "Orthoptiste"},
                           {"professional_title_female", "Orthoptiste F"}, {"is_active", "y"},
                           {"order", "3"}};
  };
  // The technical name is normalised before it is stored: Basse Vision becomes basse_vision, the
  // value looked up next.
  const auto created = super().post("/superadmin/specialties/create", form("Basse vision", "Basse Vision"));
  EXPECT_TRUE(has(flashed(created), shown("Spécialité \"Basse vision\" créée avec succès!")));
  const auto id = scalar("SELECT id FROM specialties WHERE technical_name = 'basse_vision'");
  // The form sent an empty icon, so the stored one is the default. The column order is quoted
  // because ORDER is a reserved word in SQL.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM specialties WHERE id = :id AND icon = 'fas fa-user-md' AND color = 'teal' "
                   "AND professional_title_female = 'Orthoptiste F' AND \"order\" = 3",
                   {{"id", id}}),
            1);
  EXPECT_TRUE(has(super().get("/superadmin/specialties/" + std::to_string(id) + "/edit").body, "value=\"Orthoptiste F\""));

  // A name or technical name already used: the database's refusal in French, the form with its values.
  for (const auto& [name, technical] : {std::pair{"Basse vision", "autre_nom"}, std::pair{"Autre nom", "basse vision"}}) {
    const auto taken = super().post("/superadmin/specialties/create", form(name, technical));
    EXPECT_EQ(taken.status, 200);
    EXPECT_TRUE(has(taken.body, "Erreur lors de la création: une spécialité porte déjà ce nom ou ce nom technique."));
    EXPECT_TRUE(has(taken.body, std::string("value=\"") + name + "\""));
  }
  // The one row is the original, so neither refused form left anything behind.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM specialties WHERE technical_name IN ('autre_nom', 'basse_vision')"), 1);

  // Used by two practices, one inactive: refused with their number.
  {
    auto s = app->db->session();
    for (const char* nom : {"Cabinet A", "Cabinet B"}) {
      const auto c = test::make_cabinet(s, nom);
      // Only Cabinet A is active; the inactive Cabinet B still counts as a user of the specialty.
      s.execute("UPDATE cabinets SET specialty_id = :sp, is_active = :on WHERE id = :id",
                {{"sp", id}, {"on", std::string(nom) == "Cabinet A"}, {"id", c}});
    }
    s.commit();
  }
  const std::string del = "/superadmin/specialties/" + std::to_string(id) + "/delete";
  EXPECT_TRUE(has(flashed(super().post(del, {})), "Impossible de supprimer: 2 cabinet(s) utilisent cette spécialité."));
  {
    auto s = app->db->session();
    // Detaches both practices, so the same deletion that was refused can now go through.
    s.execute("UPDATE cabinets SET specialty_id = NULL WHERE specialty_id = :sp", {{"sp", id}});
    s.commit();
  }
  EXPECT_TRUE(has(flashed(super().post(del, {})), shown("Spécialité \"Basse vision\" supprimée avec succès!")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM specialties WHERE id = :id", {{"id", id}}), 0);
  EXPECT_EQ(super().get("/superadmin/specialties/999999/edit").status, 404);
  EXPECT_EQ(super().post("/superadmin/specialties/999999/delete", {}).status, 404);
}

// Follows one external test through creation, refusals, editing and deletion, then saves the older
// links. In both forms an empty address ends up as NULL.
TEST_F(SettingsPagesTest, ExternalTestsTieSpecialtiesAndTheOlderLinksStoreNulls) {
  const auto first = scalar("SELECT MIN(id) FROM specialties");
  // The lowest id is taken from all specialties and the highest from the active ones. Both queries
  // may return the same row, and the number of ties expected below allows for that.
  const auto second = scalar("SELECT MAX(id) FROM specialties WHERE is_active = :on", {{"on", true}});
  http::MultiDict f{{"name", "DEM"}, {"code", "Dem Test"}, {"description", ""}, {"url", "https://tests.exemple.fr/dem"},
                    {"icon", ""},    {"is_active", "y"},    {"order", ""}};
  // add appends a value where set would replace it, so the form carries specialty_ids twice, as a
  // multiple selection does.
  f.add("specialty_ids", std::to_string(first));
  f.add("specialty_ids", std::to_string(second));
  EXPECT_TRUE(has(flashed(super().post("/superadmin/external-tests/create", f)), shown("Test externe \"DEM\" créé avec succès!")));
  // The code is normalised like a technical name: Dem Test is stored as dem_test.
  const auto id = scalar("SELECT id FROM external_tests WHERE code = 'dem_test'");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM external_tests WHERE id = :id AND icon = 'fas fa-external-link-alt'", {{"id", id}}), 1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM specialty_external_tests WHERE external_test_id = :id", {{"id", id}}),
            first == second ? 1 : 2);

  // The same code again: refused in French; a javascript: address: refused by the form.
  const auto again = super().post("/superadmin/external-tests/create", f);
  EXPECT_TRUE(has(again.body, "Erreur lors de la création: un test externe porte déjà ce code."));
  // A new code rules out the duplicate refusal, leaving the address as the only reason to refuse
  // the form.
  f.set("code", "autre");
  f.set("url", "javascript:alert(1)");
  const auto script = super().post("/superadmin/external-tests/create", f);
  EXPECT_EQ(script.status, 200);
  EXPECT_TRUE(has(script.body, "URL invalide"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM external_tests WHERE code = 'autre'"), 0);

  // Cleared specialties leave no tie: the test is then offered to every practice.
  const auto edited = super().post("/superadmin/external-tests/" + std::to_string(id) + "/edit",
                                   {{"name", "DEM"}, {"code", "dem_test"}, {"url", ""}, {"icon", "fas fa-vial"}, {"order", "1"}});
  EXPECT_TRUE(has(flashed(edited), shown("Test externe \"DEM\" modifié avec succès!")));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM specialty_external_tests WHERE external_test_id = :id", {{"id", id}}), 0);
  // The edit form left out is_active, which stores the test as inactive, and its empty address
  // became NULL.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM external_tests WHERE id = :id AND url IS NULL AND is_active = :off",
                   {{"id", id}, {"off", false}}),
            1);
  EXPECT_TRUE(has(flashed(super().post("/superadmin/external-tests/" + std::to_string(id) + "/delete", {})),
                  shown("Test externe \"DEM\" supprimé avec succès!")));

  const auto links = [&](const std::string& dem) {
    return super().post("/superadmin/parametres-tests",
                        {{"dem_test_url", dem}, {"pvse_url", ""}, {"mvpt_url", ""}, {"tvps_url", ""}});
  };
  EXPECT_TRUE(has(flashed(links("https://tests.exemple.fr/dem")), "Paramètres des tests mis à jour avec succès!"));
  EXPECT_EQ(links("javascript:alert(1)").status, 200);
  // The refused post changed nothing: the address saved before it is still there.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM parametres_globaux_tests WHERE dem_test_url = 'https://tests.exemple.fr/dem'"), 1);
  EXPECT_TRUE(has(flashed(links("")), "Paramètres des tests mis à jour avec succès!"));
  // Clearing the fields empties the single settings row without removing it, so the count is 1 and
  // not 0.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM parametres_globaux_tests WHERE dem_test_url IS NULL AND pvse_url IS NULL "
                   "AND mvpt_url IS NULL AND tvps_url IS NULL"),
            1);
}

// Covers the three ways a link gets its position: an explicit number, 0 for the next one when
// adding, and its place in a posted list.
TEST_F(SettingsPagesTest, CustomLinksTakeTheirOrderRefuseScriptAddressesAndReorder) {
  const auto add = [&](const std::string& label, const std::string& url, const std::string& ordre) {
    return super().post("/superadmin/liens-personnalises/ajouter",
                        {{"label", label}, {"url", url}, {"icone", "book-open"}, {"ordre", ordre}, {"actif", "y"}});
  };
  // Finds a link by its label, so labels must be unique within this test.
  const auto lien_id = [&](const std::string& label) {
    return scalar("SELECT id FROM liens_personnalises WHERE label = :l", {{"l", label}});
  };
  const auto ordre_of = [&](const std::string& label) {
    return scalar("SELECT ordre FROM liens_personnalises WHERE label = :l", {{"l", label}});
  };
  EXPECT_TRUE(has(flashed(add("Quatre", "https://docs.exemple.fr", "4")), "Lien personnalisé créé avec succès!"));
  // The form proposes the highest order plus one: after a link at 4 it shows 5.
  EXPECT_TRUE(has(super().get("/superadmin/liens-personnalises/ajouter").body, "value=\"5\""));
  add("Suivant", "mailto:contact@exemple.fr", "0");
  add("Deux", "https://exemple.fr/deux", "2");
  // Added with 0, the link took the next position, 4 + 1 = 5. The explicit 2 of the other link was
  // kept although it is lower than the existing ones.
  EXPECT_EQ(ordre_of("Suivant"), 5);
  EXPECT_EQ(ordre_of("Deux"), 2);

  struct Refused {
    std::string url, message;
  };
  // The three cases are a script scheme, a mailto without a complete address and an address
  // without a scheme. They fail on different rules, with messages to match.
  for (const auto& r : {Refused{"javascript:alert(document.cookie)", "URL invalide. Utilisez une URL valide ou un lien mailto:"},
                        Refused{"mailto:contact", "Adresse email invalide dans le lien mailto."},
                        Refused{"www.exemple.fr", "URL invalide."}}) {
    const auto res = add("Piège", r.url, "0");
    EXPECT_EQ(res.status, 200) << r.url;
    EXPECT_TRUE(has(res.body, r.message)) << r.url;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM liens_personnalises WHERE label = 'Piège'"), 0);

  // Dragged: the posted order gives each link its position; an id deleted meanwhile changes nothing.
  const auto reorder = [&](const Json& body) { return super().post_json("/superadmin/liens-personnalises/reordonner", body); };
  // Positions are the indexes in the posted list: Suivant 0, the unknown id 1, Quatre 2 and Deux
  // 3. The unknown id keeps its place, which leaves a gap at 1.
  const auto ok = reorder({{"ordre", {lien_id("Suivant"), 999999, lien_id("Quatre"), lien_id("Deux")}}});
  EXPECT_EQ(ok.json(), (Json{{"success", true}, {"message", "Ordre mis à jour avec succès"}}));
  EXPECT_EQ(ordre_of("Suivant"), 0);
  EXPECT_EQ(ordre_of("Quatre"), 2);
  EXPECT_EQ(ordre_of("Deux"), 3);
  // Five malformed bodies: text instead of a list, an element that is not a number, an array at
  // the top level, an id given twice and a missing key.
  for (const Json& bad : {Json{{"ordre", "1,2"}}, Json{{"ordre", {lien_id("Deux"), "x"}}}, Json::array({1, 2}),
                          Json{{"ordre", {lien_id("Deux"), lien_id("Deux")}}}, Json{{"autre", Json::array()}}}) {
    const auto res = reorder(bad);
    EXPECT_EQ(res.status, 400) << bad.dump();
    EXPECT_EQ(res.json()["success"], false);
  }
  // Some refused lists began with the valid id of Deux, so applying them up to the error would
  // have moved it to 0. A list is therefore taken whole or not at all.
  EXPECT_EQ(ordre_of("Suivant"), 0);
  EXPECT_EQ(ordre_of("Deux"), 3);

  // The first link's edit form saves with its order 0 unchanged.
  const std::string edit = "/superadmin/liens-personnalises/modifier/" + std::to_string(lien_id("Suivant"));
  EXPECT_TRUE(has(super().get(edit).body, "value=\"0\""));
  EXPECT_TRUE(has(flashed(super().post(edit, {{"label", "Suivant"}, {"url", "mailto:accueil@exemple.fr"}, {"icone", "link"},
                                              {"ordre", "0"}, {"actif", "y"}})),
                  "Lien personnalisé modifié avec succès!"));
  // When editing, 0 is a real position and stays; only adding reads it as a request for the next
  // one.
  EXPECT_EQ(ordre_of("Suivant"), 0);
  EXPECT_EQ(super().get("/superadmin/liens-personnalises/modifier/999999").status, 404);
  // Deleting an unknown link redirects with an error message, whereas its edit page answers 404.
  EXPECT_TRUE(has(flashed(super().post("/superadmin/liens-personnalises/supprimer/999999", {})),
                  "Erreur lors de la suppression du lien: Lien personnalisé introuvable."));
  EXPECT_TRUE(has(flashed(super().post("/superadmin/liens-personnalises/supprimer/" + std::to_string(lien_id("Deux")), {})),
                  "Lien personnalisé supprimé avec succès!"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM liens_personnalises"), 2);
}

// Saves the editor's settings several times in a row and re-reads them after each step, so each
// expectation depends on the saves before it.
TEST_F(SettingsPagesTest, EditorSettingsKeepTheSecretAndRefuseScriptAddresses) {
  const auto save = [&](const std::string& type, const std::string& url, const std::string& secret) {
    return super().post("/superadmin/parametres-editeur",
                        {{"editor_type", type}, {"onlyoffice_url", url}, {"onlyoffice_jwt_secret", secret}});
  };
  // Loads the row in a new session at each call, so it reflects the request just made.
  const auto row = [&] {
    auto s = app->db->session();
    return models::ParametresGlobauxEditeur::get_parametres(s);
  };
  EXPECT_TRUE(has(flashed(save("onlyoffice", "http://onlyoffice:8080", "jeton-signature")),
                  "Paramètres éditeur mis à jour avec succès!"));
  EXPECT_EQ(row().get_jwt_secret(*app->settings_cipher), "jeton-signature");
  save("onlyoffice", "http://onlyoffice:8080", "");
  EXPECT_EQ(row().get_jwt_secret(*app->settings_cipher), "jeton-signature");
  // Changing to the other editor keeps the address and the secret, so changing back does not
  // require typing them again.
  save("quill", "http://onlyoffice:8080", "");
  EXPECT_EQ(row().editor_type, "quill");
  EXPECT_EQ(row().onlyoffice_url, "http://onlyoffice:8080");
  EXPECT_EQ(row().get_jwt_secret(*app->settings_cipher), "jeton-signature");

  const auto refused = save("onlyoffice", "javascript:alert(1)", "");
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(has(refused.body, "URL invalide"));
  // The refused form asked for onlyoffice; finding quill shows that its valid fields were not
  // saved either.
  EXPECT_EQ(row().editor_type, "quill");
  const std::string page = super().get("/superadmin/parametres-editeur").body;
  EXPECT_FALSE(has(page, "jeton-signature"));
  EXPECT_TRUE(has(page, "Un secret est enregistré"));
}

// Adds bulk creation of login sessions to the settings fixture, so expiry can be tested without
// waiting. A negative expires_in makes sessions that have already expired.
class ConnectionsMonitorTest : public SettingsPagesTest {
 protected:
  // Sessions of the principal practice's practitioner created `ago` before now, expiring `expires_in` after.
  void sessions(int n, std::chrono::seconds ago, std::chrono::seconds expires_in) {
    auto s = app->db->session();
    // Read once, so that all rows of a call share the same creation and expiry times.
    const auto now = sql::utc_now();
    // Inserts at most 500 rows per statement, so 6000 sessions take 12. Only the id is bound per
    // row and five values are shared, which limits a statement to 505 parameters.
    for (int done = 0; done < n;) {
      std::string values;
      sql::Params p{{"uid", principal.praticien}, {"cid", principal.id}, {"created", now - ago},
                    {"expires", now + expires_in}, {"on", true}};
      for (int i = 0; i < 500 && done < n; ++i, ++done) {
        // The names start again at s0 for each statement, which works because the parameters are
        // rebuilt with it.
        const std::string id = ":s" + std::to_string(i);
        values += std::string(i ? ", " : "") + "(" + id + ", :uid, :cid, '10.0.0.9', 'test', :created, :created, :expires, :on)";
        p.emplace_back("s" + std::to_string(i), settings_hex(16));
      }
      s.execute("INSERT INTO user_sessions (id, user_id, cabinet_id, ip_address, user_agent, created_at, last_activity, "
                "expires_at, is_active) VALUES " + values,
                p);
    }
    s.commit();
  }
};

// Creates sessions in known states, then reads the online list, the seven-day figures and the
// clean-up messages in turn. The 6000 rows are added after the figures are read, as they would
// change them.
TEST_F(ConnectionsMonitorTest, OnlineUsersFiguresAndCleanUp) {
  // Pauses asked of this function return at once, which keeps the clean-up of thousands of rows
  // quick.
  app->user_sessions->set_sleep([](std::chrono::milliseconds) {});
  // Days are UTC days: today's two sessions are made after midnight whatever the hour the test runs at.
  const auto now = sql::utc_now();
  const auto today = std::chrono::duration_cast<std::chrono::seconds>(now - std::chrono::floor<std::chrono::days>(now));
  // One hour ago, or half the time since midnight if that is less: at 00:10 UTC the sessions are
  // dated 00:05, still today.
  const auto earlier_today = std::min<std::chrono::seconds>(std::chrono::hours(1), today / 2);
  sessions(1, earlier_today, std::chrono::minutes(20));                 // online
  sessions(1, earlier_today, -std::chrono::seconds(1));                 // expired just now
  sessions(2, std::chrono::hours(24 * 3), -std::chrono::hours(24 * 3)); // three days ago
  const auto online = super().get("/superadmin/api/online-users").json();
  ASSERT_EQ(online["success"], true);
  int praticien = 0;
  for (const auto& u : online["online_users"]) {
    // Other signed-in accounts may be listed too, so only the practitioner's entries are examined
    // and counted.
    if (u["user_id"] != principal.praticien) continue;
    ++praticien;
    EXPECT_EQ(u["cabinet_name"], "Cabinet Principal");
    EXPECT_EQ(u["cabinet"], u["cabinet_name"]);
    EXPECT_EQ(u["role"], "Praticien");
    EXPECT_EQ(u["username"], u["user_name"]);
  }
  EXPECT_EQ(praticien, 1) << "the expired session is not listed";
  EXPECT_EQ(online["count"], online["online_users"].size());

  // Days without a sign-in are absent, not zero.
  const auto stats = super().get("/superadmin/api/connexion-stats").json()["stats"];
  // Two entries for two days with sign-ins, oldest first: index 0 is three days ago with its two
  // sessions, index 1 is today.
  ASSERT_EQ(stats["connections_7d"].size(), 2u) << stats.dump();
  EXPECT_EQ(stats["connections_7d"][0]["connections"], 2);
  // Today's figure is not fixed, since sign-ins made by the test itself may add to it; the total
  // is checked against the sum of the days instead.
  EXPECT_EQ(stats["logins_last_7d"], stats["connections_7d"][0]["connections"].get<int>() +
                                         stats["connections_7d"][1]["connections"].get<int>());
  // The two sessions of that day belong to the same practitioner, hence one unique user.
  EXPECT_EQ(stats["unique_users_7d"][0]["unique_users"], 1);

  // 6000 expired sessions (and the three above): 5000 closed, then the rest.
  sessions(6000, std::chrono::hours(2), -std::chrono::hours(1));
  // One call closes at most 5000 sessions. Of 6000 + 3 expired ones, 1003 remain for the second
  // call; the practitioner's session that is still valid is not among them.
  const auto first = super().post_json("/superadmin/api/cleanup-sessions", Json::object());
  EXPECT_EQ(first.json(), (Json{{"success", true}, {"message", "5000 sessions expirées nettoyées"}}));
  const auto second = super().post_json("/superadmin/api/cleanup-sessions", Json::object());
  EXPECT_EQ(second.json(), (Json{{"success", true}, {"message", "1003 sessions expirées nettoyées"}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM user_sessions WHERE is_active = :on AND expires_at <= :now",
                   {{"on", true}, {"now", sql::utc_now()}}),
            0);
}

// A clean-up that fails says so (500), rather than "0 sessions expirées nettoyées".
TEST_F(ConnectionsMonitorTest, ACleanUpThatFailsAnswers500) {
  super().get("/superadmin/connexions");  // signed in before the table goes
  {
    auto s = app->db->session();
    // Renaming the table makes statements on it fail while its rows are kept, and the change is
    // committed so that the request's own session meets it.
    s.execute("ALTER TABLE user_sessions RENAME TO user_sessions_away");
    s.commit();
  }
  const auto res = super().post_json("/superadmin/api/cleanup-sessions", Json::object());
  {
    auto s = app->db->session();
    s.execute("ALTER TABLE user_sessions_away RENAME TO user_sessions");
    s.commit();
  }
  // Checked only after the table has its name back, so the database is whole again whatever the
  // answer was.
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json(), (Json{{"success", false}, {"error", "Erreur lors du nettoyage des sessions expirées."}}));
}

}  // namespace
}  // namespace qn
