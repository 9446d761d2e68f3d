// The desktop back end on a new data folder: the schema and its seeds, the first-run setup page and its
// transaction, and the desktop scope check, through the in-process client.
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "config/config.hpp"
#include "app/models/cabinet_key.hpp"
#include "app/models/user.hpp"
#include "app/services/keys/key_manager.hpp"
#include "desktop/backend.hpp"
#include "desktop/migrations.hpp"
#include "desktop/runtime.hpp"
#include "desktop/self_test.hpp"
#include "framework/http/response.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "framework/metrics/counters.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace qn::desktop {
namespace {

namespace fs = std::filesystem;

// 19 characters, inside the accepted 12 to 128. The phrase as a whole must not occur in the setup
// page's own text, since the form tests search a refused page for it.
constexpr const char* kPassword = "mot de passe solide";

// Fixture that gives each test a data folder, back end and in-process client of its own. No
// practice exists until a test calls post_setup or inserts one. Tests that start the back end
// again on the same folder release the client, then the app, then call desktop_backend once more.
class DesktopBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    app = test::desktop_backend(folder.data());
    client = std::make_unique<http::TestClient>(*app->web);
    // The back end made by desktop_backend refuses other host names with 400 ("localhost"
    // included), so without this line the requests would not reach the pages.
    client->host = "127.0.0.1";
  }

  // The setup form posted with its CSRF token and the given fields over sensible defaults.
  http::TestResponse post_setup(const std::map<std::string, std::string>& fields = {}) {
    // The token has to come from a page this same client fetched. When the answer is not the form
    // (a redirect or a 403), no token is found and an empty one is posted.
    const auto page = client->get(kSetupPath);
    std::map<std::string, std::string> values{{"csrf_token", input_value(page.body, "csrf_token").value_or("")},
                                              {"cabinet", "Cabinet des Lilas"},
                                              {"specialty", "orthoptiste"},
                                              {"first_name", "Zoé"},
                                              {"last_name", "Martin"},
                                              {"email", "zoe.martin@exemple.fr"},
                                              {"password", kPassword},
                                              {"confirm", kPassword}};
    // Overrides replace the default of the same name, so a case lists just what it changes, and
    // {"csrf_token", ""} takes the real token out. Merging in a map before filling the form keeps
    // one value for each name.
    for (const auto& [k, v] : fields) values[k] = v;
    http::MultiDict form;
    for (const auto& [k, v] : values) form.add(k, v);
    return client->post(kSetupPath, form);
  }

  // Runs the query in a session of its own and reads the first value as an integer. The result is
  // dereferenced unchecked, so the query must give a row: count(*) does even over no rows, while a
  // plain column needs a match.
  std::int64_t count(const std::string& sql, const sql::Params& params = {}) {
    auto s = app->db->session();
    return s.scalar(sql, params)->as_int();
  }

  // Declared before app and client because members are destroyed in reverse order: the client goes
  // first, then the application, and the folder they work in last.
  test::DesktopFolder folder;
  std::shared_ptr<App> app;
  std::unique_ptr<http::TestClient> client;
};

TEST_F(DesktopBackend, NewFolderGetsTheSchemaTheSeedsAndThePermissionMigrationRecorded) {
  for (const char* table : {"cabinets", "users", "roles", "permissions", "specialties", "cabinet_keys"})
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = :n", {{"n", table}}), 1) << table;
  EXPECT_EQ(count("SELECT count(*) FROM roles WHERE name IN ('Admin', 'Praticien', 'Secrétaire', 'Patient')"), 4);
  EXPECT_EQ(count("SELECT count(*) FROM permissions p JOIN roles r ON r.id = p.role_id "
                  "WHERE p.resource = 'ai' AND p.action = 'use' AND r.name IN ('Admin', 'Praticien')"),
            2);
  EXPECT_EQ(count("SELECT count(*) FROM specialties WHERE technical_name = 'orthoptiste'"), 1);
  // The seeds bring roles and specialties but no practice, the state in which the other addresses
  // lead to the setup page.
  EXPECT_EQ(count("SELECT count(*) FROM cabinets"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM desktop_schema_versions WHERE version = :v", {{"v", kChatbotPermissionVersion}}), 1);

  // The permission migration backed the new database up once; the AI columns had nothing to do.
  std::vector<fs::path> backups(fs::directory_iterator(folder.data() / "backups"), fs::directory_iterator());
  // Fatal on a mismatch, since the lines below read backups[0].
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_TRUE(backups[0].filename().string().starts_with(std::string("before-") + kChatbotPermissionVersion + "-"));
  // Owner-only access for both: 0600 lets the owner read and write the copy, 0700 lets the owner
  // alone enter the folder.
  EXPECT_EQ(test::mode_of(backups[0]), 0600u);
  EXPECT_EQ(test::mode_of(folder.data() / "backups"), 0700u);
}

// The integer 3 is joined as its text, the NULL between adds nothing, and arguments that are all
// NULL give an empty string rather than NULL.
TEST_F(DesktopBackend, ConcatJoinsTheTextOfItsNonNullArguments) {
  auto s = app->db->session();
  EXPECT_EQ(s.scalar("SELECT concat('a', NULL, 3)")->as_string(), "a3");
  EXPECT_EQ(s.scalar("SELECT concat(NULL, NULL)")->as_string(), "");
}

// Adds a path as parameter to the fixture. SetUp runs for each value, so each path is tried on a
// new folder where nothing was set up.
class BeforeSetupTest : public DesktopBackend, public ::testing::WithParamInterface<std::string> {};

TEST_P(BeforeSetupTest, EveryAddressLeadsToTheSetupPage) {
  const auto res = client->get(GetParam());
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), kSetupPath);
}

// The unknown address answers 302 and not 404, so the redirect wins over a missing route. The last
// path shows that lying under /desktop/setup is not enough to be let through.
INSTANTIATE_TEST_SUITE_P(Paths, BeforeSetupTest,
                         ::testing::Values("/", "/patients/patients", "/superadmin/", "/auth/login", "/adresse-inconnue",
                                           "/desktop/setup/autre"));

// The window's back end answers 127.0.0.1 alone; the self-test's, in the testing mode, also "localhost".
TEST(SelfTestBackend, RunsInTheTestingModeAndAnswersBothLoopbackNames) {
  // Asks for the setup page under the given host name with a new client and answers the status:
  // 200 when the name is accepted, 400 when it is refused.
  const auto status_for = [](App& a, const char* host) {
    http::TestClient c(*a.web);
    c.host = host;
    return c.get(kSetupPath).status;
  };
  test::DesktopFolder window_folder;
  const auto window = test::desktop_backend(window_folder.data());
  EXPECT_FALSE(window->config->testing);
  EXPECT_EQ(status_for(*window, "127.0.0.1"), 200);
  EXPECT_EQ(status_for(*window, "localhost"), 400);

  // A second folder, so that the two back ends do not open the same database while both are alive.
  test::DesktopFolder folder;
  const auto app = self_test_backend(folder.data(), test::desktop_env(folder.data()));
  EXPECT_TRUE(app->config->testing);
  EXPECT_EQ(status_for(*app, "127.0.0.1"), 200);
  EXPECT_EQ(status_for(*app, "localhost"), 200);
  // The testing mode widens the accepted names to "localhost" but still refuses a foreign one.
  EXPECT_EQ(status_for(*app, "exemple.fr"), 400);
}

TEST_F(DesktopBackend, StaticFilesAndTheSetupPageAreServedBeforeSetup) {
  // Served with 200 at a time when ordinary addresses answer 302, because the page being shown
  // needs its style sheet.
  EXPECT_EQ(client->get("/static/css/design-system.css").status, 200);
  // The static endpoint passes the check even for a file it does not have.
  EXPECT_EQ(client->get("/static/absent.css").status, 404);
  const auto page = client->get(kSetupPath);
  EXPECT_EQ(page.status, 200);
  // The labels are compared as UTF-8 text. The ophthalmology choice is on the page although the
  // seeded specialties table has no row for it; setup creates that row when it is chosen.
  for (const char* text : {"Nom du cabinet", "Spécialité", "Ophtalmologie — socle de gestion", "Prénom", "Adresse email",
                           "Mot de passe (12 caractères minimum)", "Confirmer le mot de passe", "Créer mon cabinet"})
    EXPECT_NE(page.body.find(text), std::string::npos) << text;
  EXPECT_TRUE(input_value(page.body, "csrf_token").has_value());
}

// One post of the setup form: `fields` go over post_setup's defaults, so a case breaks one rule
// and leaves the rest valid. `name` becomes the end of the test's name, so it must be unique and
// hold just letters, digits and underscores.
struct FormCase {
  std::string name;
  std::map<std::string, std::string> fields;
  std::string message;  // empty: accepted
};
// GoogleTest finds this overload by the argument's type and prints the case's name in its reports
// instead of the raw bytes of the struct.
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class SetupFormTest : public DesktopBackend, public ::testing::WithParamInterface<FormCase> {};

TEST_P(SetupFormTest, RefusedWithItsMessageOrAccepted) {
  const auto res = post_setup(GetParam().fields);
  // An accepted form redirects to the login page and leaves one practice; the checks after this
  // block are for refusals.
  if (GetParam().message.empty()) {
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.location(), kLoginPath);
    EXPECT_EQ(count("SELECT count(*) FROM cabinets"), 1);
    return;
  }
  // A refusal shows the form again with status 200, so the status alone tells it from the 302 of a
  // success, and the message tells which rule refused it.
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(GetParam().message), std::string::npos) << res.body;
  EXPECT_EQ(count("SELECT count(*) FROM cabinets"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  // The typed values come back, never the password.
  EXPECT_EQ(res.body.find(kPassword), std::string::npos);
}

const std::string k11 = "onze-lettre";   // 11 characters
const std::string k12 = "douze-lettre";  // 12 characters

// The refused lengths lie one past their limits: 11 under 12, 129 over 128, 101 over 100, 81 over
// 80. The password cases set `confirm` to the same text so that the length rule is what refuses
// them, not the comparison. An empty token is reported as missing, a wrong one as invalid.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetupFormTest,
    ::testing::Values(
        FormCase{"password_11_characters", {{"password", k11}, {"confirm", k11}},
                 "Le mot de passe doit contenir entre 12 et 128 caractères."},
        FormCase{"password_12_characters", {{"password", k12}, {"confirm", k12}}, ""},
        FormCase{"password_12_accented_characters", {{"password", "éééééééééééé"}, {"confirm", "éééééééééééé"}}, ""},
        FormCase{"password_129_characters", {{"password", std::string(129, 'p')}, {"confirm", std::string(129, 'p')}},
                 "Le mot de passe doit contenir entre 12 et 128 caractères."},
        FormCase{"confirmation_differs", {{"confirm", "autre mot de passe"}}, "Les mots de passe doivent correspondre."},
        FormCase{"practice_name_blank", {{"cabinet", "   "}}, "Ce champ est obligatoire."},
        FormCase{"practice_name_101_characters", {{"cabinet", std::string(101, 'c')}},
                 "Le champ ne peut pas contenir plus de 100 caractère(s)."},
        FormCase{"last_name_81_characters", {{"last_name", std::string(81, 'n')}},
                 "Le champ ne peut pas contenir plus de 80 caractère(s)."},
        FormCase{"email_malformed", {{"email", "zoe.martin"}}, "Adresse e-mail invalide."},
        FormCase{"unknown_specialty", {{"specialty", "kinesitherapeute"}}, "Choix invalide."},
        FormCase{"csrf_token_forged", {{"csrf_token", "ancien-jeton"}}, "Le jeton CSRF est invalide."},
        FormCase{"csrf_token_missing", {{"csrf_token", ""}}, "Le jeton CSRF est manquant."}),
    [](const auto& info) { return info.param.name; });

TEST_F(DesktopBackend, SetupStoresTrimmedNamesTheEmailAsTypedAndTheWrappedKey) {
  // Spaces and a tab stand around the names to show that the ends are cut while inner spaces stay.
  // The capitals in the address must survive, both as email and as username.
  const auto res = post_setup({{"cabinet", "  Cabinet des Lilas \t"},
                               {"first_name", " Zoé "},
                               {"last_name", "  Martin"},
                               {"email", "Zoe.Martin@Exemple.fr"}});
  ASSERT_EQ(res.status, 302);

  auto s = app->db->session();
  const auto cabinet = s.query_one("SELECT id, nom, specialty_type, onboarding_completed FROM cabinets");
  ASSERT_TRUE(cabinet);
  EXPECT_EQ(cabinet->get<std::string>("nom"), "Cabinet des Lilas");
  EXPECT_EQ(cabinet->get<std::string>("specialty_type"), "orthoptiste");
  EXPECT_TRUE(cabinet->get<bool>("onboarding_completed"));
  // The column is named "order", an SQL keyword, hence the quotes. The whole list is compared, so
  // a missing, extra or misplaced type fails the test.
  std::vector<std::string> types;
  for (const auto& r : s.query("SELECT technical_name FROM assessment_types WHERE cabinet_id = :c ORDER BY \"order\"",
                               {{"c", cabinet->get<std::int64_t>("id")}}))
    types.push_back(r.get<std::string>("technical_name"));
  EXPECT_EQ(types, (std::vector<std::string>{"orthoptique", "neurovisuel", "basse_vision"}));
  std::vector<std::string> session_types;
  // Narrowed to active rows without an acte_type_id; the list that follows is the expected order
  // of those rows.
  for (const auto& r : s.query("SELECT technical_name FROM session_types WHERE cabinet_id = :c AND is_active = :on"
                               " AND acte_type_id IS NULL ORDER BY \"order\"",
                               {{"c", cabinet->get<std::int64_t>("id")}, {"on", true}}))
    session_types.push_back(r.get<std::string>("technical_name"));
  EXPECT_EQ(session_types, (std::vector<std::string>{"vision_binoculaire", "fatigue_visuelle", "neurovisuelle",
                                                     "basse_vision", "motrice_posturale"}));

  // The condition is an SQL fragment that names the users table by the alias `u` of the model's
  // own query.
  const auto users = models::User::query(s, "u.cabinet_id = :c", {{"c", cabinet->get<std::int64_t>("id")}});
  ASSERT_EQ(users.size(), 1u);
  const auto& admin = users[0];
  EXPECT_EQ(admin.username, "Zoe.Martin@Exemple.fr");
  EXPECT_EQ(admin.email, "Zoe.Martin@Exemple.fr");
  EXPECT_EQ(admin.first_name, "Zoé");
  EXPECT_EQ(admin.last_name, "Martin");
  EXPECT_EQ(admin.role_name, "Admin");
  // The password was chosen by the person at setup, and the account is stored with first_use off.
  EXPECT_FALSE(admin.first_use);
  EXPECT_TRUE(admin.check_password(kPassword));

  const auto key = models::CabinetKey::get_for_user(s, admin.id, cabinet->get<std::int64_t>("id"));
  ASSERT_TRUE(key);
  EXPECT_EQ(key->key_version, 1);
  const auto& blob = key->encrypted_cabinet_key;
  // The stored blob opens with the administrator's password and gives a 32-byte key; a different
  // password gives an empty result, not wrong bytes.
  const auto unwrapped = services::KeyManager::decrypt_cabinet_key(blob, kPassword);
  ASSERT_TRUE(unwrapped);
  EXPECT_EQ(unwrapped->size(), 32u);
  EXPECT_FALSE(services::KeyManager::decrypt_cabinet_key(blob, "un autre mot de passe"));
}

TEST_F(DesktopBackend, OphthalmologySpecialtyIsCreatedWithThePracticeWhenTheSeedsLackIt) {
  // Checked first so that the row found after the post can only have come from the setup.
  ASSERT_EQ(count("SELECT count(*) FROM specialties WHERE technical_name = 'ophtalmologue'"), 0);
  ASSERT_EQ(post_setup({{"specialty", "ophtalmologue"}}).status, 302);
  auto s = app->db->session();
  // The join goes through specialty_id, so a row comes back only if the practice is linked to the
  // created specialty; specialty_type repeats its technical name on the practice itself.
  const auto row = s.query_one(
      "SELECT s.name, s.professional_title, c.specialty_type FROM cabinets c JOIN specialties s ON s.id = c.specialty_id");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::string>("name"), "Ophtalmologie");
  EXPECT_EQ(row->get<std::string>("professional_title"), "Ophtalmologue");
  EXPECT_EQ(row->get<std::string>("specialty_type"), "ophtalmologue");
  // scalar reads one value from an unordered query; the count on the next line shows there is a
  // single row, so the value read cannot depend on the order. The session types are checked in the
  // same way.
  EXPECT_EQ(s.scalar("SELECT technical_name FROM assessment_types")->as_string(), "standard");
  EXPECT_EQ(count("SELECT count(*) FROM assessment_types"), 1);
  EXPECT_EQ(s.scalar("SELECT name FROM session_types")->as_string(), "Séance Standard");
  EXPECT_EQ(count("SELECT count(*) FROM session_types"), 1);
}

// The pages of the groups the desktop edition does not serve, as they will be once built, and one it does.
struct ScopeCase {
  std::string name;
  std::string path;
  std::string endpoint;
  // Status expected once a practice exists; before that the test expects 302 for each case.
  int status;
};
void PrintTo(const ScopeCase& c, std::ostream* os) { *os << c.name; }

class ScopeCheckTest : public DesktopBackend, public ::testing::WithParamInterface<ScopeCase> {};

TEST_P(ScopeCheckTest, ServerOnlyGroupsAnswer404OnceAPracticeExists) {
  // The route is added here so that the page really exists: otherwise a 404 could come from a
  // missing route and would prove nothing about the scope check. The practice_page case is the
  // control, added the same way and answered with 200.
  app->web->add_route(GetParam().path, GetParam().endpoint, {"GET"}, [](http::Request&) { return http::Response::text("page"); });
  EXPECT_EQ(client->get(GetParam().path).status, 302);  // before setup: the setup page
  ASSERT_EQ(post_setup().status, 302);
  EXPECT_EQ(client->get(GetParam().path).status, GetParam().status);
}

INSTANTIATE_TEST_SUITE_P(Cases, ScopeCheckTest,
                         ::testing::Values(ScopeCase{"superadmin", "/superadmin/tableau", "superadmin.tableau", 404},
                                           ScopeCase{"public_booking", "/public/rdv/cabinet", "public_booking.cabinet", 404},
                                           ScopeCase{"patient_portal", "/portail-patient/accueil", "portail_patient.accueil", 404},
                                           ScopeCase{"data_export", "/parametres/export-donnees", "abonnement.export", 404},
                                           ScopeCase{"practice_page", "/patients/essai", "patients.essai", 200}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DesktopBackend, SetupPageSendsToTheLoginPageOnceSetUp) {
  // Once this post succeeds the setup address answers with a redirect. The later post_setup
  // therefore fetches no form, and its post is still sent to the login page rather than answered
  // with a form error.
  ASSERT_EQ(post_setup().status, 302);
  const auto again = client->get(kSetupPath);
  EXPECT_EQ(again.status, 302);
  EXPECT_EQ(again.location(), kLoginPath);
  // A second post makes no second practice.
  EXPECT_EQ(post_setup({{"cabinet", "Autre cabinet"}}).location(), kLoginPath);
  EXPECT_EQ(count("SELECT count(*) FROM cabinets"), 1);
}

// The key made at setup is the one the administrator's sign-in unwraps into the in-process key store.
TEST_F(DesktopBackend, AdministratorSignsInWithTheEmailAddressAndUnlocksThePracticeKey) {
  ASSERT_EQ(post_setup({{"email", "Zoe.Martin@Exemple.fr"}}).status, 302);
  // The login form has a CSRF token of its own, read from its page as post_setup does for the
  // setup form.
  const auto page = client->get(kLoginPath);
  ASSERT_EQ(page.status, 200);
  const auto res = client->post(kLoginPath, {{"csrf_token", input_value(page.body, "csrf_token").value_or("")},
                                             {"username", "Zoe.Martin@Exemple.fr"},
                                             {"password", kPassword}});
  EXPECT_EQ(res.status, 302);
  // Here count reads an id rather than a number of rows. The address is matched with the capitals
  // it was typed with, as SQLite's = compares text by case.
  const auto user_id = count("SELECT id FROM users WHERE email = 'Zoe.Martin@Exemple.fr'");
  // Signing in leaves the unwrapped key in the store under the user's id, so a value here shows
  // that the password opened the key made at setup.
  const auto key = app->encryption_redis->get("cabinet_key_session:" + std::to_string(user_id));
  ASSERT_TRUE(key.has_value());
  // 32 bytes make 11 groups of three, the last one padded, and each group gives 4 characters: 44.
  EXPECT_EQ(key->size(), 44u);  // 32 bytes in Base64
}

TEST_F(DesktopBackend, SecondaryWorkstationGetsNoForm) {
  // The guard only marks the request as coming from another workstation and lets it go on by
  // answering nothing. The 403 below is thus the setup page's own decision, based on the
  // kRemoteDevice value.
  app->web->set_outer_guard([](http::Request& req) -> std::optional<http::Response> {
    req.context.values[kRemoteDevice] = "poste-2|Secrétariat";
    return std::nullopt;
  });
  const auto page = client->get(kSetupPath);
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body.find("name=\"password\""), std::string::npos);
  // Hiding the form is not enough: a post made without it must be refused too and write nothing.
  EXPECT_EQ(post_setup().status, 403);
  EXPECT_EQ(count("SELECT count(*) FROM cabinets"), 0);
}

TEST_F(DesktopBackend, FailedCreationRollsEverythingBackAndSaysSo) {
  {
    // No Admin role: the administrator cannot be created, after the specialty and the practice were.
    auto s = app->db->session();
    // Permissions go before the role because they refer to it by role_id. The commit makes the
    // change visible to the session the setup request opens, and the block ends this session
    // before that request.
    s.execute("DELETE FROM permissions WHERE role_id IN (SELECT id FROM roles WHERE name = 'Admin')");
    s.execute("DELETE FROM roles WHERE name = 'Admin'");
    s.commit();
  }
  // Set up before the post, so that the error line written during the request is captured.
  test::LogCapture log;
  // This specialty is missing from the seeds, so the setup inserts it as well and the rollback has
  // one more row to undo.
  const auto res = post_setup({{"specialty", "ophtalmologue"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find(kSetupFailed), std::string::npos);
  EXPECT_TRUE(log.contains("Échec de création du cabinet local"));
  // Counted from new sessions after the request: a specialty, practice, user or key still there
  // would mean that part was committed apart from the rest.
  EXPECT_EQ(count("SELECT count(*) FROM cabinets"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM users"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM specialties WHERE technical_name = 'ophtalmologue'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM cabinet_keys"), 0);
}

// Calls create_local_practice directly from four threads, without the page and its checks, so the
// function itself must let one caller win. The losers get a false answer; an exception leaving a
// thread would end the whole test program.
TEST_F(DesktopBackend, ConcurrentSetupsMakeOnePractice) {
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is captured by value because the loop changes it while the threads run. The references
    // to the other locals hold because the threads are joined before the test ends.
    threads.emplace_back([&, i] {
      // Names and addresses differ between the threads, so it is not a clash of equal values that
      // stops the later ones.
      const SetupRequest r{"Cabinet " + std::to_string(i), "orthoptiste", "Zoé", "Martin",
                           "zoe" + std::to_string(i) + "@exemple.fr", kPassword};
      if (create_local_practice(*app->db, r)) ++created;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(count("SELECT count(*) FROM cabinets"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM users"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM cabinet_keys"), 1);
}

TEST_F(DesktopBackend, DatabaseWithTwoPracticesStopsTheStart) {
  ASSERT_EQ(post_setup().status, 302);
  {
    // The second practice is inserted by hand, since the setup page refuses to make one.
    auto s = app->db->session();
    s.execute("INSERT INTO cabinets (nom, is_active, specialty_type, onboarding_completed) VALUES ('Second', 1, 'orthoptiste', 0)");
    s.commit();
  }
  // Released in this order, client before application, so that the folder is opened again by a new
  // back end as at a new start of the program.
  client.reset();
  app.reset();
  // The start must throw DesktopError with exactly this message. FAIL covers a start that
  // succeeds, and an exception of another type is not caught here and fails the test as well.
  try {
    test::desktop_backend(folder.data());
    FAIL() << "started";
  } catch (const DesktopError& e) {
    EXPECT_STREQ(e.what(), kSinglePractice);
  }
}

TEST_F(DesktopBackend, ExistingDatabaseIsNeitherRecreatedNorMigratedAgain) {
  ASSERT_EQ(post_setup().status, 302);
  client.reset();
  app.reset();
  app = test::desktop_backend(folder.data());
  EXPECT_EQ(count("SELECT count(*) FROM cabinets"), 1);
  // The one backup is that of the first start; a migration run again would have added a second.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.data() / "backups"), fs::directory_iterator()), 1);
  // Nothing is set when the settings file names no editor;
  // OfficeEditorPathComesFromTheSettingsFile covers the other case.
  EXPECT_FALSE(app->config->onlyoffice_desktop_path);
}

// A data folder made before document templates and e-mail settings existed gets their tables at the next start.
TEST_F(DesktopBackend, OlderDatabaseGetsTheDocumentTemplatesTableAtStart) {
  ASSERT_EQ(post_setup().status, 302);
  {
    // Stands in for an older folder by removing the tables while leaving desktop_schema_versions
    // untouched. After the restart each version must be recorded exactly once, whatever was
    // recorded before.
    auto s = app->db->session();
    s.execute("DROP TABLE document_templates");
    s.execute("DROP TABLE parametres_email");
    s.commit();
  }
  client.reset();
  app.reset();
  app = test::desktop_backend(folder.data());
  for (const char* table : {"document_templates", "parametres_email"})
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = :t", {{"t", table}}), 1) << table;
  EXPECT_EQ(count("SELECT count(*) FROM desktop_schema_versions WHERE version = :v", {{"v", kDocumentTemplatesVersion}}), 1);
  EXPECT_EQ(count("SELECT count(*) FROM desktop_schema_versions WHERE version = :v", {{"v", kEmailSettingsVersion}}), 1);
  // The practice made before the restart must still be there: the tables are added to the existing
  // database, not to a new one.
  EXPECT_EQ(count("SELECT count(*) FROM cabinets"), 1);
}

// A data folder made before secure-messaging accounts existed gets their table when it next starts.
TEST_F(DesktopBackend, OlderDatabaseGetsTheMSSanteAccountsTableAtStart) {
  ASSERT_EQ(post_setup().status, 302);
  {
    // The change is committed and the session closed before the back end is released, so the next
    // start finds the database without the table.
    auto s = app->db->session();
    s.execute("DROP TABLE mssante_settings");
    s.commit();
  }
  client.reset();
  app.reset();
  app = test::desktop_backend(folder.data());
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'mssante_settings'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM desktop_schema_versions WHERE version = :v", {{"v", kMSSanteSettingsVersion}}), 1);
}

// A data folder of a program before the portal sessions, revision numbers, support tickets, phone digits,
// folded reasons, the statistics index and the indexes of links gets them all at one start, in an order
// where each runs, and opens again as it is.
TEST_F(DesktopBackend, OlderDatabaseGetsTheLatestAdditionsTogetherAtStart) {
  ASSERT_EQ(post_setup().status, 302);
  {
    auto s = app->db->session();
    // The order matters: SQLite refuses to drop a column that an index still uses, so the indexes
    // go first and the ALTER TABLE statements come last.
    for (const char* statement :
         {"DROP TABLE support_tickets", "DROP TABLE patient_sessions", "DROP INDEX uq_patient_account_cabinet_email",
          "DROP INDEX idx_rdv_cabinet_motif_search", "DROP INDEX idx_patient_cabinet_tel_digits",
          "DROP INDEX idx_seance_cabinet_date_statistics", "DROP INDEX idx_rdv_parent", "DROP INDEX idx_email_rdv",
          "DROP INDEX ix_seances_bilan_id", "DROP INDEX ix_bilans_patient_id", "DROP INDEX ix_rendezvous_prestation_id",
          "ALTER TABLE rendezvous DROP COLUMN ics_sequence", "ALTER TABLE rendezvous DROP COLUMN motif_search",
          "ALTER TABLE patients DROP COLUMN telephone_digits"})
      s.execute(statement);
    s.commit();
  }
  client.reset();
  app.reset();
  app = test::desktop_backend(folder.data());
  // One row for each version: a missing row means the step did not run, two mean it was recorded
  // again.
  for (const char* version : {kPortalSessionsVersion, kIcsSequenceVersion, kSupportTicketsVersion,
                              kPatientPhoneDigitsVersion, kRdvSearchVersion, kStatisticsIndexVersion,
                              kForeignKeyIndexesVersion})
    EXPECT_EQ(count("SELECT count(*) FROM desktop_schema_versions WHERE version = :v", {{"v", version}}), 1) << version;
  for (const char* table : {"support_tickets", "patient_sessions"})
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = :t", {{"t", table}}), 1) << table;
  for (const char* index : {"uq_patient_account_cabinet_email", "idx_rdv_cabinet_motif_search",
                            "idx_patient_cabinet_tel_digits", "idx_seance_cabinet_date_statistics", "idx_rdv_parent",
                            "idx_email_rdv", "ix_seances_bilan_id", "ix_bilans_patient_id", "ix_rendezvous_prestation_id"})
    EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = :i", {{"i", index}}), 1) << index;
  for (const char* column : {"ics_sequence", "motif_search"})
    EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('rendezvous') WHERE name = :c", {{"c", column}}), 1) << column;
  EXPECT_EQ(count("SELECT count(*) FROM pragma_table_info('patients') WHERE name = 'telephone_digits'"), 1);
  // Opened again, nothing is left to do: no further backup.
  const auto backups = std::distance(fs::directory_iterator(folder.data() / "backups"), fs::directory_iterator());
  client.reset();
  app.reset();
  app = test::desktop_backend(folder.data());
  EXPECT_EQ(std::distance(fs::directory_iterator(folder.data() / "backups"), fs::directory_iterator()), backups);
  EXPECT_EQ(count("SELECT count(*) FROM cabinets"), 1);
}

TEST_F(DesktopBackend, OfficeEditorPathComesFromTheSettingsFile) {
  // The settings file is rewritten whole below, so the folder's present secret and pepper are read
  // first and carried over beside the new path.
  const Settings s = load_settings(folder.data());
  write_private(folder.data() / kSettingsFile, nlohmann::json{{"secret", s.secret},
                                                              {"pepper", s.pepper},
                                                              {"onlyoffice_path", "/opt/onlyoffice/desktopeditors"}}
                                                   .dump());
  // The path is taken up when a back end is created, so a new one has to be started on the folder.
  client.reset();
  app.reset();
  app = test::desktop_backend(folder.data());
  EXPECT_EQ(app->config->onlyoffice_desktop_path, "/opt/onlyoffice/desktopeditors");
}

// The data folder's mode joins the table of modes under "desktop" and the application is made from it;
// its slow requests are counted in the process, not in a Redis.
TEST_F(DesktopBackend, DesktopModeJoinsTheTableOfModesAndCountsInTheProcess) {
  client.reset();
  app.reset();
  auto env = test::desktop_env(folder.data());
  // A server address in the environment must not win: the checks below expect the SQLite file of
  // the data folder.
  env["DATABASE_URL"] = "postgresql://ailleurs/base";
  // With a threshold of 0 ms a request counts as slow however fast it is, which makes the count
  // below predictable.
  env["SLOW_REQUEST_THRESHOLD_MS"] = "0";
  app = create_backend(folder.data(), env, false);
  const std::string database = "sqlite:///" + fs::absolute(folder.data() / "quillarion.sqlite3").generic_string();
  ASSERT_TRUE(config::config_table().contains("desktop"));
  const config::Config mode = config::config_table().get("desktop");
  EXPECT_EQ(mode.database_url, database);
  EXPECT_TRUE(mode.local_runtime);
  EXPECT_EQ(app->config->mode_name, "desktop");
  EXPECT_EQ(app->config->database_url, database);

  // The cast gives null when the process counts through another kind of counter, such as one kept
  // in Redis, and the next line then stops the test before the pointer is used.
  auto* counts = dynamic_cast<metrics::InMemoryCounters*>(&metrics::counters());
  ASSERT_NE(counts, nullptr);
  http::TestClient page(*app->web);
  page.host = "127.0.0.1";
  page.get(kSetupPath);
  EXPECT_EQ(counts->value("slow_requests"), 1);
  // The counters belong to the whole process, so fresh ones are put in place to keep this count
  // out of later tests. `counts` points at the replaced object and must not be read after this
  // line.
  metrics::set_counters(std::make_shared<metrics::InMemoryCounters>());
}

}  // namespace
}  // namespace qn::desktop
