// The DEM endpoints: calculation answers and refusals, save and load of an assessment's DEM columns with
// its chart picture (plain, and enciphered when the user holds a file key), and who may reach them.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/dem_test/calculator.hpp"
#include "app/models/bilan.hpp"
#include "app/models/sharing.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::dem_api {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// A complete, valid body for an eight-year-old without reading errors. The tests change or erase
// single fields of it, so a refusal can be traced to that field. It names no chart type, which the
// calculation answers with all eight charts.
Json measures() {
  return Json{{"age", 8},         {"vertical_a", 22}, {"vertical_b", 23}, {"horizontal", 72},
              {"substitution", 0}, {"omission", 0},    {"addition", 0},    {"transposition", 0}};
}

// Starts the application on an upload folder of its own with one patient and one assessment, both
// belonging to the practitioner who signs in as `praticien`. Tests act through HTTP requests and
// then check the effect through `row()` or the files below `root`.
class DemApi : public test::AppTest {
 protected:
  void SetUp() override { start_in(); }

  // Kept apart from SetUp so that a derived fixture can start the application with extra
  // environment settings. The folder and the configuration must be ready before `start`, and
  // `principal` is used only after it.
  void start_in(config::Env env = {}) {
    const char* tmp = std::getenv("QN_TEST_TMP");
    // An unset or empty QN_TEST_TMP falls back to the system's temporary folder. The eight random
    // bytes become sixteen hex digits, so runs that share the folder do not meet in one directory.
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("dem-" + crypto::hex_lower(crypto::random_bytes(8)));
    fs::create_directories(root);
    start({.env = std::move(env), .configure = [this](config::Config& c) { c.upload_folder = root / "uploads"; }});
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.praticien, "MARTIN");
    bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
    // The requests work through sessions of their own and see these rows only once they are
    // committed.
    s.commit();
  }
  // The application goes first, then its files. With the error code, a file that cannot be removed
  // does not throw out of the teardown.
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // Opens a new session on each call, so the row is read as the last request committed it.
  // `value()` throws if the assessment is gone.
  models::Bilan row() {
    auto s = app->db->session();
    return models::Bilan::find(s, bilan).value();
  }
  // An id of 0 stands for the fixture's own assessment: if that is 5, `url("save")` gives
  // "/dem_test/api/save/5" and `url("load", 7)` gives "/dem_test/api/load/7".
  std::string url(const char* action, std::int64_t id = 0) const {
    return std::string("/dem_test/api/") + action + "/" + std::to_string(id ? id : bilan);
  }
  // The calculation's answer for the measures, as the page sends it to be saved.
  Json calculated(const std::string& kind) {
    Json body = measures();
    body["chart_type"] = kind;
    const auto res = as(test::login::praticien).post_json("/dem_test/api/calculate", body);
    // EXPECT rather than ASSERT, since gtest's fatal assertions return without a value and cannot
    // be used in a function that returns one.
    EXPECT_EQ(res.status, 200) << res.body;
    const Json answer = res.json();
    body["results"] = answer["results"];
    body["classification"] = answer["classification"];
    body["charts"] = answer["charts"];
    return body;
  }

  fs::path root;
  std::int64_t patient = 0, bilan = 0;
};

// One edit of the valid body and the answer it must get. `change` works in place on a fresh copy,
// so the cases do not affect each other.
struct DemCalculateCase {
  const char* name;
  std::function<void(Json&)> change;
  int status;
  std::string error;  // exact, or the start of it when it ends with ": "
};

// The cases pair values on either side of a limit: age 13 passes while 14 and 5 are refused, and
// 81 omissions are a validation error while 80 get past that check. Text is accepted where it
// reads as a number, even with spaces around it, but not with a decimal comma. When two fields are
// missing, the one named is `vertical_b`, not `addition`.
TEST_F(DemApi, CalculateAnswersAndRefusals) {
  const std::vector<DemCalculateCase> cases{
      {"typical", [](Json&) {}, 200, ""},
      {"oldest_age", [](Json& b) { b["age"] = 13; }, 200, ""},
      {"age_text", [](Json& b) { b["age"] = " 9 "; }, 200, ""},
      {"times_as_text", [](Json& b) { b["horizontal"] = "72.5"; }, 200, ""},
      {"too_old", [](Json& b) { b["age"] = 14; }, 400, "L'âge doit être entre 6 et 13 ans"},
      {"too_young", [](Json& b) { b["age"] = 5; }, 400, "L'âge doit être entre 6 et 13 ans"},
      {"fraction_as_text", [](Json& b) { b["age"] = "7.9"; }, 400, "Erreur de validation: "},
      {"decimal_comma", [](Json& b) { b["vertical_a"] = "22,5"; }, 400, "Erreur de validation: "},
      {"count_as_list", [](Json& b) { b["omission"] = Json::array({1}); }, 400, "Erreur de validation: "},
      {"missing_last", [](Json& b) { b.erase("transposition"); }, 400, "Champ manquant: transposition"},
      {"missing_first_of_two", [](Json& b) { b.erase("vertical_b"); b.erase("addition"); }, 400,
       "Champ manquant: vertical_b"},
      {"nothing_read", [](Json& b) { b["omission"] = 80; }, 500, "Erreur interne du serveur"},
      {"more_missed_than_read", [](Json& b) { b["omission"] = 81; }, 400, "Erreur de validation: "},
      {"negative_time", [](Json& b) { b["horizontal"] = -1; }, 400, "Erreur de validation: "},
      {"negative_count", [](Json& b) { b["addition"] = -2; }, 400, "Erreur de validation: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = measures();
    c.change(body);
    const auto res = as(test::login::praticien).post_json("/dem_test/api/calculate", body);
    ASSERT_EQ(res.status, c.status) << res.body;
    const Json answer = res.json();
    if (c.status == 200) {
      EXPECT_EQ(answer["success"], true);
      EXPECT_EQ(answer["charts"].size(), 8u);
      EXPECT_TRUE(answer["classification"].is_string());
    } else if (c.error.ends_with(": ")) {
      EXPECT_TRUE(answer["error"].get<std::string>().starts_with(c.error)) << answer["error"];
      // The message must go on after the prefix, so an answer that gives no reason fails.
      EXPECT_GT(answer["error"].get<std::string>().size(), c.error.size());
    } else {
      EXPECT_EQ(answer["error"], c.error);
    }
  }
}

// The quoted value is cut after 40 characters: the "é" and 39 of the nines, then the ellipsis. The
// count is in characters, not bytes. "é" takes two bytes in UTF-8, so a cut at 40 bytes would
// leave only 38 nines.
TEST_F(DemApi, RefusalQuotesOnlyTheStartOfAHugeValue) {
  Json body = measures();
  body["age"] = "é" + std::string(30000, '9');
  const auto res = as(test::login::praticien).post_json("/dem_test/api/calculate", body);
  ASSERT_EQ(res.status, 400) << res.body.substr(0, 200);
  const std::string error = res.json()["error"];
  EXPECT_EQ(error, "Erreur de validation: nombre entier attendu pour « age » : « é" + std::string(39, '9') + "… »");
}

// A numeric age of 7.9 counts as 7, so the endpoint must answer exactly what the calculator gives
// for age 7. The same value sent as text is refused in the cases above.
TEST_F(DemApi, CalculationMatchesTheCalculatorAndCutsFractionalAges) {
  Json body = measures();
  body["age"] = 7.9;
  body["chart_type"] = "courbes";
  const Json answer = as(test::login::praticien).post_json("/dem_test/api/calculate", body).json();
  const auto expected = dem_test::calculate_dem_scores(7, 22, 23, 72, 0, 0, 0, 0);
  // Comparing the dumps is stricter than comparing the values: nlohmann's `==` treats 22 and 22.0
  // as equal, while their text differs.
  EXPECT_EQ(answer["results"].dump(), Json(expected).dump());
  EXPECT_EQ(answer["classification"],
            dem_test::classify_dem_results(expected["vertical"], expected["horizontal"], expected["ratio"]));
  // "courbes" asks for half of the charts, four instead of the eight sent when no type is named.
  EXPECT_EQ(answer["charts"].size(), 4u);
  EXPECT_TRUE(answer["charts"].contains("vertical_dist_chart"));
  EXPECT_EQ(as(test::login::praticien).post("/dem_test/api/calculate", {}).status, 400);
}

// Follows one assessment through calculate, save, the stored row, the picture on disk and load,
// then saves twice more with fields left out. The later checks depend on the first save, because
// they compare with its results and its picture name.
TEST_F(DemApi, SaveKeepsTheColumnsAndMakesThePicture) {
  const Json body = calculated("both");
  auto res = as(test::login::praticien).post_json(url("save"), body);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Données DEM sauvegardées");
  auto b = row();
  EXPECT_EQ(b.dem_age, 8);
  EXPECT_EQ(b.dem_horizontal, 72.0);
  EXPECT_EQ(b.dem_classification, body["classification"].get<std::string>());
  EXPECT_EQ(Json::parse(b.dem_results_json.value()), body["results"]);
  EXPECT_EQ(Json::parse(b.dem_charts_json.value()), body["charts"]);
  ASSERT_TRUE(b.resultat_dem_test.has_value());
  const std::string picture = *b.resultat_dem_test;
  // The column holds a path relative to the upload folder, with the assessment's id in the file
  // name. The file routes are later called with this same path.
  EXPECT_TRUE(picture.starts_with("bilans/dem_test_" + std::to_string(bilan) + "_")) << picture;
  EXPECT_TRUE(picture.ends_with(".png"));
  {
    std::ifstream in(root / "uploads" / picture, std::ios::binary);
    // Prefilled with zero bytes, so a missing or short file leaves a mismatch instead of passing.
    std::string head(8, '\0');
    in.read(head.data(), 8);
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n");  // no file key in this set-up: the picture stays plain
  }
  EXPECT_TRUE(b.has_dem_test_data(root / "uploads"));

  // Loaded back as saved.
  res = as(test::login::praticien).get(url("load"));
  ASSERT_EQ(res.status, 200) << res.body;
  const Json data = res.json()["data"];
  EXPECT_EQ(data["age"], 8);
  EXPECT_EQ(data["chart_type"], "both");
  EXPECT_EQ(data["results"], body["results"]);
  EXPECT_EQ(data["charts"], body["charts"]);

  // Without results and charts they stay; without age it is cleared; an empty charts object is stored and
  // makes no picture.
  Json partial = measures();
  partial.erase("age");
  ASSERT_EQ(as(test::login::praticien).post_json(url("save"), partial).status, 200);
  b = row();
  EXPECT_FALSE(b.dem_age.has_value());
  EXPECT_EQ(Json::parse(b.dem_results_json.value()), body["results"]);
  // The unchanged name shows that a save without charts neither replaces nor drops the picture
  // made earlier.
  EXPECT_EQ(b.resultat_dem_test, picture);
  partial["charts"] = Json::object();
  ASSERT_EQ(as(test::login::praticien).post_json(url("save"), partial).status, 200);
  b = row();
  EXPECT_EQ(b.dem_charts_json, "{}");
  EXPECT_EQ(b.resultat_dem_test, picture);
}

// What one signed-in user gets for every picture address. `security_event` tells whether the
// request must add a row to `security_events`: the colleague of the same practice is refused
// without one, the user of another practice leaves one.
struct PictureReader {
  const char* login;
  int status;
  bool security_event;
};

// The picture a save makes lies outside the practices' folders: the view page's images of it load for the
// assessment's author (no security event logged) and are refused to a colleague without a grant and to
// another practice; only the picture the assessment names is served.
TEST_F(DemApi, ThePictureOnTheViewPageLoadsForTheAssessmentsReadersOnly) {
  ASSERT_EQ(as(test::login::praticien).post_json(url("save"), calculated("courbes")).status, 200);
  const std::string picture = row().resultat_dem_test.value();
  const auto view = as(test::login::praticien).get("/bilans/bilan/" + std::to_string(bilan));
  ASSERT_EQ(view.status, 200) << view.body.substr(0, 300);
  // The addresses are taken from the rendered page instead of being built here, so the test
  // requests what a browser would.
  std::vector<std::string> sources;
  for (const auto& e : test::html_elements(view.body))
    if (e.tag == "img" && e.attributes.count("src") && e.attributes.at("src").find("dem_test_") != std::string::npos)
      sources.push_back(e.attributes.at("src"));
  ASSERT_FALSE(sources.empty()) << "no picture on the view page";
  // The print area's address, and the stored-file address the report's annex uses, read the same file.
  sources.push_back("/bilans/uploads/" + picture);
  sources.push_back("/uploads/" + picture);

  // `principal.id` is the practice's id, so this user belongs to the same practice as the author
  // but holds no sharing grant.
  add_user(principal.id, "praticien2", "Praticien");
  const std::vector<PictureReader> readers{
      {test::login::praticien, 200, false}, {"praticien2", 403, false}, {test::login::voisin, 403, true}};
  for (const auto& reader : readers) {
    for (const auto& source : sources) {
      SCOPED_TRACE(std::string(reader.login) + " " + source);
      test::LogCapture log;
      // Counted anew before each request, so the difference below belongs to that request alone.
      const auto events = test::count_rows(*app->db, "security_events");
      const auto res = as(reader.login).get(source);
      EXPECT_EQ(res.status, reader.status) << res.body.substr(0, 200);
      if (reader.status == 200) {
        EXPECT_EQ(res.header("Content-Type"), "image/png");
        EXPECT_TRUE(res.body.starts_with("\x89PNG\r\n\x1a\n"));
      }
      // This holds for the refused reader of the other practice too: the event shows up in the
      // table, not as a log line with this mark.
      EXPECT_FALSE(log.contains("[SECURITY]"));
      EXPECT_EQ(test::count_rows(*app->db, "security_events") - events, reader.security_event ? 1 : 0);
    }
  }

  // A picture the assessment no longer names stays on disk and is no longer served; a name of the same
  // form for an assessment that does not exist is missing.
  const std::string newer = "bilans/dem_test_" + std::to_string(bilan) + "_20991231_235959.png";
  // Copied, not moved: the old file still exists, so the 404 for its name below comes from the
  // assessment's column and not from a missing file.
  fs::copy_file(root / "uploads" / picture, root / "uploads" / newer);
  {
    auto s = app->db->session();
    s.update("bilans", bilan, {{"resultat_dem_test", newer}});
    s.commit();
  }
  for (const char* prefix : {"/bilans/uploads/", "/uploads/"}) {
    SCOPED_TRACE(prefix);
    EXPECT_EQ(as(test::login::praticien).get(prefix + picture).status, 404);
    EXPECT_EQ(as(test::login::praticien).get(prefix + newer).status, 200);
  }
  EXPECT_EQ(as(test::login::praticien).get("/bilans/uploads/bilans/dem_test_999999_20260101_101010.png").status, 404);
}

// Gives valid JSON of exactly the asked depth: three levels make "[[[]]]".
std::string nested_text(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// JSON carried as text, in a request or a stored column, is read with the same bound as a body: too deep
// when sent is refused with the body's own text; too deep when read back reads as absent.
TEST_F(DemApi, JsonTextNestedTooDeepIsRefusedWhenSentAndAbsentWhenRead) {
  // 65 is the first depth over the bound of 64, and 100,000 lies far beyond it. Both must end in
  // the same orderly refusal.
  for (std::size_t levels : {65u, 100'000u}) {
    SCOPED_TRACE(levels);
    Json body = measures();
    body["charts"] = nested_text(levels);
    const auto res = as(test::login::praticien).post_json(url("save"), body);
    ASSERT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.json()["error"], "Données JSON trop imbriquées (64 niveaux au plus).");
    // The refusal comes before the write, so the column is still empty after each round.
    EXPECT_FALSE(row().dem_charts_json.has_value());
  }
  for (std::size_t levels : {65u, 100'000u}) {
    SCOPED_TRACE(levels);
    {
      auto s = app->db->session();
      // Written straight to the row, because a save refuses such text and could not put it there.
      s.update("bilans", bilan, {{"dem_results_json", nested_text(levels)}, {"dem_charts_json", nested_text(levels)}});
      s.commit();
    }
    const auto res = as(test::login::praticien).get(url("load"));
    // Stored text that is too deep does not make the load fail; only the two fields read from it
    // come back as null.
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 200);
    EXPECT_TRUE(res.json()["data"]["results"].is_null());
    EXPECT_TRUE(res.json()["data"]["charts"].is_null());
  }
  // 64 levels are still a value.
  {
    auto s = app->db->session();
    s.update("bilans", bilan, {{"dem_results_json", nested_text(64)}});
    s.commit();
  }
  EXPECT_TRUE(as(test::login::praticien).get(url("load")).json()["data"]["results"].is_array());
}

// An array, a string and a number are valid JSON but carry no fields. Both endpoints that take a
// body must turn them into a validation error.
TEST_F(DemApi, BodiesThatAreNoObjectAreRefused) {
  for (const Json& body : {Json::array({1, 2}), Json("texte"), Json(3)}) {
    SCOPED_TRACE(body.dump());
    for (const auto& target : {std::string("/dem_test/api/calculate"), url("save")}) {
      const auto res = as(test::login::praticien).post_json(target, body);
      EXPECT_EQ(res.status, 400) << target << " " << res.body;
      EXPECT_TRUE(res.json()["error"].get<std::string>().starts_with("Erreur de validation: ")) << res.body;
    }
  }
}

TEST_F(DemApi, LoadOfAnAssessmentWithoutDemData) {
  const auto res = as(test::login::praticien).get(url("load"));
  ASSERT_EQ(res.status, 200) << res.body;
  const Json data = res.json()["data"];
  EXPECT_EQ(data.size(), 10u);
  for (const auto& [key, value] : data.items()) EXPECT_TRUE(value.is_null()) << key;
  // `contains` is needed here, since nlohmann's `operator[]` on a const object requires the key to
  // exist.
  EXPECT_FALSE(data.contains("results"));
}

// One user trying both save and load. `shared` tells whether the author's grant to the colleague
// exists during the round.
struct DemAccessCase {
  const char* login;
  bool shared;
  int status;
};

// A colleague reaches another practitioner's assessment only through a sharing grant; another practice's
// and a missing one are refused before anything is read or written.
TEST_F(DemApi, WhoMaySaveAndLoad) {
  // Each round sets up its grant and an empty classification, tries a save, looks at the row, then
  // tries a load. The column shows whether the save wrote anything, so a refusal that came after
  // the write would be caught.
  const auto colleague = add_user(principal.id, "praticien2", "Praticien");
  const std::vector<DemAccessCase> cases{
      {test::login::praticien, false, 200}, {"praticien2", false, 403}, {"praticien2", true, 200},
      {test::login::voisin, false, 403},    {test::login::admin, false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.login) + (c.shared ? " shared" : ""));
    {
      auto s = app->db->session();
      // Grants of earlier rounds are removed first, so that only `c.shared` decides whether one
      // exists.
      s.execute("DELETE FROM practitioner_sharing_grants");
      if (c.shared) {
        models::PractitionerSharingGrant g;
        g.cabinet_id = principal.id;
        g.grantor_id = principal.praticien;
        g.grantee_id = colleague;
        g.can_access_bilans = true;
        g.view_bilans = true;
        s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
      }
      s.execute("UPDATE bilans SET dem_classification = NULL WHERE id = :id", {{"id", bilan}});
      s.commit();
      // Comes after the commit, so that grants loaded again are the new ones. Without it, a cached
      // answer from the round without a grant could decide the round with one.
      services::data_sharing::invalidate_grants_cache(s, app->redis.get(), colleague);
    }
    Json body = measures();
    body["classification"] = "écrit";
    auto res = as(c.login).post_json(url("save"), body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_EQ(row().dem_classification.has_value(), c.status == 200);
    // Turning one side into a std::string makes this compare the text of the logins and not their
    // addresses. The user of the other practice is held to the status only.
    if (c.status == 403 && c.login != std::string(test::login::voisin)) {
      EXPECT_EQ(res.json()["error"], "Accès refusé");
    }
    EXPECT_EQ(as(c.login).get(url("load")).status, c.status);
  }
  EXPECT_EQ(as(test::login::praticien).get(url("load", bilan + 1000)).status, 404);
}

// With the server edition's key store, the picture is enciphered with the user's file key in place.
class DemApiWithKeys : public DemApi {
 protected:
  // Replaces the base SetUp rather than extending it, so the application starts once, with the key
  // store's address already in its environment. If the variable is unset, the test is skipped
  // before anything starts.
  void SetUp() override {
    const char* keystore = std::getenv("QN_TEST_KEYSTORE_REDIS_URL");
    if (!keystore || !*keystore) GTEST_SKIP() << "QN_TEST_KEYSTORE_REDIS_URL not set";
    lease.emplace(keystore);
    start_in({{"ENCRYPTION_REDIS_URL", lease->url()}});
    // Empties the leased database, so keys left from an earlier use cannot be found.
    app->encryption_redis->flushdb();
  }
  std::optional<test::RedisDatabaseLease> lease;
};

// Sign-in comes first, and the key is then read from the application's own store so that the test
// can decipher the file itself. The same signed-in client makes every request.
TEST_F(DemApiWithKeys, ThePictureIsEncipheredWithTheUsersKey) {
  http::TestClient client(*app->web);
  ASSERT_EQ(test::sign_in(client, test::login::praticien).status, 302);
  const auto key = app->file_cipher->get_session_key(principal.praticien, principal.id);
  ASSERT_TRUE(key.has_value());
  const auto res = client.post_json(url("save"), calculated("graphiques"));
  ASSERT_EQ(res.status, 200) << res.body;
  const fs::path file = root / "uploads" / row().resultat_dem_test.value();
  std::ifstream in(file, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  const crypto::Bytes stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_TRUE(services::file_cipher::looks_encrypted(stored));
  const auto plain = services::file_cipher::decrypt_stored(stored, *key);
  EXPECT_EQ(std::string(plain.begin(), plain.begin() + 4), "\x89PNG");
  // The file routes answer the picture deciphered.
  for (const char* prefix : {"/bilans/uploads/", "/uploads/"}) {
    SCOPED_TRACE(prefix);
    const auto served = client.get(prefix + row().resultat_dem_test.value());
    ASSERT_EQ(served.status, 200) << served.body.substr(0, 200);
    EXPECT_EQ(served.body, std::string(plain.begin(), plain.end()));
  }
}

}  // namespace
}  // namespace qn::dem_api
