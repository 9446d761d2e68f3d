// The practice settings row and the installation's settings records on the database under test:
// created with their defaults at the first read (also by concurrent first reads), their updates, and
// secrets that reach neither the row nor the log in clear.
#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace qn::models;
using qn::crypto::SettingsCipher;

// The tests share the fixture's session through s() and open others with db->session() where a
// second connection matters. Records are mostly changed through their own methods and then read
// again, so that the checks bear on the stored row and not on the object in memory.
class SettingsRecordsTest : public qn::test::DatabaseTest {
 protected:
  // The specialty is given by technical name and must exist, otherwise value() throws; without
  // one, specialty_id stays unset. The commit makes the practice visible to the other sessions
  // that some tests open.
  std::int64_t make_cabinet(const std::string& nom, std::optional<std::string> specialty = std::nullopt) {
    Cabinet c;
    c.nom = nom;
    if (specialty) c.specialty_id = Specialty::get_by_technical_name(s(), *specialty).value().id;
    const auto id = Cabinet::create(s(), c).id;
    s().commit();
    return id;
  }
  std::int64_t count(const std::string& sql) { return s().scalar(sql)->as_int(); }

  // The same cipher serves for writing and reading, because a secret can be read back only with
  // the key that enciphered it.
  const SettingsCipher cipher{std::string(40, 'k')};
};

TEST_F(SettingsRecordsTest, PracticeRowIsCreatedWithItsDefaultsAtTheFirstRead) {
  const auto cabinet = make_cabinet("Cabinet Vision");
  // find just looks, while get_parametres creates. Calling find first proves that the row is made
  // by the read that follows.
  EXPECT_FALSE(ParametresOrthoptiste::find(s(), cabinet).has_value());
  const auto p = ParametresOrthoptiste::get_parametres(s(), cabinet).value();
  EXPECT_EQ(p.cabinet_id, cabinet);
  // The comparison is on the dumped text, so the order of the keys counts too: use_gradient stands
  // before spheres_enabled, which a plain json object would swap by sorting its keys.
  EXPECT_EQ(p.get_background_colors().dump(),
            R"({"ball1_color1":"#1845ad","ball1_color2":"#23a2f6","ball2_color1":"#ff512f","ball2_color2":"#f09819",)"
            R"("use_gradient":true,"spheres_enabled":true})");
  EXPECT_EQ(p.ui_theme, "design_system");
  // Committed at once: another connection sees it, and a second read answers the same row.
  auto other = db->session();
  EXPECT_EQ(ParametresOrthoptiste::find(other, cabinet).value().id, p.id);
  EXPECT_EQ(ParametresOrthoptiste::get_parametres(s(), cabinet)->id, p.id);
  // Without a practice (nobody signed in on this thread) there is nothing to read.
  EXPECT_FALSE(ParametresOrthoptiste::get_parametres(s()).has_value());
}

TEST_F(SettingsRecordsTest, SimultaneousFirstReadsMakeOneRow) {
  const auto cabinet = make_cabinet("Cabinet Vision");
  constexpr int kReaders = 6;
  // The sessions are opened before the barrier, so the six threads start their first read together
  // and not staggered by the time taken to connect. This gives several of them a chance to find no
  // row and try to create it.
  std::barrier start(kReaders);
  // Sized in advance, so that a thread writes its own element and the vector is never reallocated;
  // no lock is needed.
  std::vector<std::int64_t> ids(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      // Each thread needs its own session; s() belongs to the test's thread.
      auto session = db->session();
      start.arrive_and_wait();
      // An exception leaving a thread's function ends the whole program, so a failed creation here
      // would stop the test run and not just this test.
      ids[i] = ParametresOrthoptiste::get_parametres(session, cabinet).value().id;
    });
  // The identifiers may be read only after the joins, which order the threads' writes before the
  // check.
  for (auto& t : readers) t.join();
  // A single distinct value means that the readers all got the same row. An element left at 0
  // would add a second value and fail the check too.
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(count("SELECT count(*) FROM parametres_orthoptiste"), 1);
}

TEST_F(SettingsRecordsTest, IdentityUpdateKeepsWhatIsNotGivenAndClearsWhatIsGivenEmpty) {
  const auto cabinet = make_cabinet("Cabinet Vision");
  ParametresOrthoptiste::Identity first;
  first.cabinet_id = cabinet;
  first.nom = "Martin";
  first.telephone = "0102030405";
  first.numero_adeli = "123456789";
  first.logo_filename = "7/cabinet/config/logo.png";
  ParametresOrthoptiste::update_parametres(s(), first);
  // A fresh object, so whatever is not assigned counts as not given: numero_adeli and
  // logo_filename must survive the second update.
  ParametresOrthoptiste::Identity second;
  second.cabinet_id = cabinet;
  second.nom = "Martin";
  // An empty text is a given value and clears the stored number, unlike a field left unset.
  second.telephone = "";
  ParametresOrthoptiste::update_parametres(s(), second);
  const auto p = ParametresOrthoptiste::find(s(), cabinet).value();
  EXPECT_EQ(p.numero_adeli, "123456789");
  EXPECT_EQ(p.logo_filename, "7/cabinet/config/logo.png");
  EXPECT_EQ(p.telephone, "");
}

TEST_F(SettingsRecordsTest, PlaceholdersTakeTheTitleOfThePracticeSpecialty) {
  struct Case {
    std::optional<std::string> specialty;
    const char* title;
  };
  // A practice without specialty falls back to "Orthoptiste".
  for (const Case& c : {Case{"orthophoniste", "Orthophoniste"}, Case{std::nullopt, "Orthoptiste"}}) {
    const auto cabinet = make_cabinet("Cabinet " + c.specialty.value_or("sans"), c.specialty);
    // The changes below stay in memory and are not saved; the placeholders are filled from the
    // object's own fields.
    auto p = ParametresOrthoptiste::get_parametres(s(), cabinet).value();
    p.prenom = "Léa";
    p.nom = "Martin";
    // No title is set on the row yet, so it comes from the specialty, and {logo} without a file
    // becomes nothing. The second case gives "Orthoptiste Léa Martin".
    EXPECT_EQ(p.replace_variables(s(), "{titre_professionnel} {nom_complet}{logo}"), std::string(c.title) + " Léa Martin");
    // A title set on the row wins over that of the specialty, in both cases.
    p.titre_professionnel = "Orthoptiste libérale";
    p.logo_filename = "7/cabinet/config/logo.png";
    p.header_html = "<p>{titre_professionnel}</p>{logo}";
    // With a file name the placeholder becomes an image whose address is /uploads/ followed by the
    // stored path.
    EXPECT_EQ(p.get_processed_header(s()),
              "<p>Orthoptiste libérale</p><img src=\"/uploads/7/cabinet/config/logo.png\" alt=\"Logo\" style=\"display: "
              "block; margin: 0 auto; height: 60px; max-width: 200px;\">");
  }
}

TEST_F(SettingsRecordsTest, ThemeAndBackgroundUpdates) {
  const auto cabinet = make_cabinet("Cabinet Vision");
  auto p = ParametresOrthoptiste::get_parametres(s(), cabinet).value();
  p.update_ui_theme(s(), "design_system_dark");
  // An unknown theme is ignored without an exception, so the dark theme set just before must
  // remain.
  p.update_ui_theme(s(), "violet");
  // Two fields are given and the others left unset; an unset colour keeps its stored value, here
  // the default #23a2f6 of ball1_color2.
  ParametresOrthoptiste::Background b;
  b.ball1_color1 = "#000000";
  b.spheres_enabled = false;
  p.update_background_colors(s(), b);
  const auto stored = ParametresOrthoptiste::find(s(), cabinet).value();
  EXPECT_EQ(stored.get_ui_theme(), "design_system_dark");
  EXPECT_EQ(stored.background_ball1_color1, "#000000");
  EXPECT_EQ(stored.background_ball1_color2, "#23a2f6");
  EXPECT_FALSE(stored.background_spheres_enabled);
}

TEST_F(SettingsRecordsTest, InstallationRowsAreCreatedWithTheirDefaults) {
  const auto storage = ParametresGlobauxStockage::get_parametres(s());
  EXPECT_EQ(storage.storage_type, "local");
  EXPECT_TRUE(storage.s3_use_ssl);
  EXPECT_EQ(storage.migration_progress, 0);
  EXPECT_EQ(storage.migration_total_files, 0);
  EXPECT_EQ(storage.migration_processed_files, 0);
  EXPECT_FALSE(storage.migration_status.has_value());
  // Works on a row that has no secret yet, and supplies the default region and an empty prefix.
  const auto config = storage.get_s3_config(cipher);
  EXPECT_EQ(config.region, "us-east-1");
  EXPECT_EQ(config.path_prefix, "");
  EXPECT_EQ(ParametresGlobauxStockage::get_parametres(s()).id, storage.id);
  EXPECT_EQ(ParametresGlobauxEditeur::get_parametres(s()).editor_type, "quill");
  EXPECT_EQ(ParametresGlobauxTests::get_parametres(s()).get_liens_actifs().size(), 0u);
  // The storage row has been read twice by now, and the second read must not have added another.
  EXPECT_EQ(count("SELECT count(*) FROM parametres_globaux_stockage"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM parametres_globaux_editeur"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM parametres_globaux_tests"), 1);
}

TEST_F(SettingsRecordsTest, MigrationStatusKeepsItsFirstStartTime) {
  auto row = ParametresGlobauxStockage::get_parametres(s());
  // The last two numbers are the total and the processed files. Passing nothing for one of them
  // keeps its stored value, as the later calls rely on.
  row.set_migration_status(s(), "in_progress", 0, std::nullopt, 4, 0);
  // Moves the start three hours back, so that a start time wrongly written again would differ
  // clearly from the expected one.
  const auto earlier = qn::sql::utc_now() - std::chrono::hours(3);
  s().execute("UPDATE parametres_globaux_stockage SET migration_started_at = :t", {{"t", earlier}});
  s().commit();
  // Read again because the object still holds the start time from before the direct update.
  row = ParametresGlobauxStockage::get_parametres(s());
  row.set_migration_status(s(), "in_progress", 50, std::nullopt, std::nullopt, 2);
  // Neither count is given, so 2 processed out of 4 must remain. A failure also sets the
  // completion time, as the end of the migration.
  row.set_migration_status(s(), "failed", 100, std::string("échec"));
  const auto stored = ParametresGlobauxStockage::get_parametres(s());
  EXPECT_EQ(stored.migration_started_at, earlier);
  EXPECT_TRUE(stored.migration_completed_at.has_value());
  EXPECT_EQ(stored.migration_processed_files, 2);
  EXPECT_EQ(stored.migration_total_files, 4);
  EXPECT_EQ(stored.migration_error, "échec");
}

TEST_F(SettingsRecordsTest, SecretsAreStoredEncipheredReadBackAndNeverLogged) {
  const std::string s3_secret = "s3-secret-en-clair-91d2";
  const std::string jwt_secret = "jwt-secret-en-clair-5c0e";
  // Started before the secrets are handled, so that it covers the setting, saving and reading
  // below.
  qn::test::LogCapture log;
  auto storage = ParametresGlobauxStockage::get_parametres(s());
  storage.s3_endpoint = "s3.exemple.fr";
  storage.s3_bucket = "seau";
  storage.s3_access_key = "AKID";
  storage.set_s3_secret_key(cipher, s3_secret);
  storage.save(s(), cipher);
  auto editor = ParametresGlobauxEditeur::get_parametres(s());
  editor.set_jwt_secret(cipher, jwt_secret);
  editor.save(s(), cipher);

  // Read with plain SQL, since going through the model would decipher the value and hide what the
  // column really holds.
  const auto raw_s3 = s().scalar("SELECT s3_secret_key FROM parametres_globaux_stockage")->as_string();
  const auto raw_jwt = s().scalar("SELECT onlyoffice_jwt_secret FROM parametres_globaux_editeur")->as_string();
  // The prefix marks an enciphered value. On its own it would not prove that the clear text is
  // gone, hence the searches below.
  EXPECT_TRUE(raw_s3.starts_with("enc:v1:"));
  EXPECT_TRUE(raw_jwt.starts_with("enc:v1:"));
  EXPECT_EQ(raw_s3.find(s3_secret), std::string::npos);
  EXPECT_EQ(raw_jwt.find(jwt_secret), std::string::npos);
  EXPECT_EQ(ParametresGlobauxStockage::get_parametres(s()).get_s3_config(cipher).secret_key, s3_secret);
  EXPECT_EQ(ParametresGlobauxEditeur::get_parametres(s()).get_jwt_secret(cipher), jwt_secret);
  // The dictionary form masks the secret even though the row can still give it back through
  // get_jwt_secret.
  EXPECT_EQ(ParametresGlobauxEditeur::get_parametres(s()).to_dict()["onlyoffice_jwt_secret"], "***");

  // A value stored in clear by an earlier version reads as it is, and is enciphered at the next save.
  s().execute("UPDATE parametres_globaux_stockage SET s3_secret_key = 'ancien-en-clair'");
  s().commit();
  auto older = ParametresGlobauxStockage::get_parametres(s());
  EXPECT_EQ(older.get_s3_config(cipher).secret_key, "ancien-en-clair");
  // No setter is called: save itself must notice the value without the prefix and encipher it,
  // which is why it takes the cipher.
  older.save(s(), cipher);
  const auto resaved = s().scalar("SELECT s3_secret_key FROM parametres_globaux_stockage")->as_string();
  EXPECT_TRUE(resaved.starts_with("enc:v1:"));
  EXPECT_EQ(ParametresGlobauxStockage::get_parametres(s()).get_s3_config(cipher).secret_key, "ancien-en-clair");

  // Checked last, so that the lines logged by the saves and reads of all three secrets are
  // included.
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(s3_secret), std::string::npos) << line;
    EXPECT_EQ(line.find(jwt_secret), std::string::npos) << line;
    EXPECT_EQ(line.find("ancien-en-clair"), std::string::npos) << line;
  }
}

TEST_F(SettingsRecordsTest, TestLinksStoreEmptyAsNone) {
  const auto updater = qn::test::make_user(s(), make_cabinet("Système bis"), "sa", "Admin");
  s().commit();
  ParametresGlobauxTests::update_parametres(s(), "", "https://pvse.exemple.fr", "", "https://tvps.exemple.fr", updater);
  // An empty string is not NULL in this query, so the row is found only if both empty links were
  // stored as none.
  EXPECT_EQ(count("SELECT count(*) FROM parametres_globaux_tests WHERE dem_test_url IS NULL AND mvpt_url IS NULL"), 1);
  const auto t = ParametresGlobauxTests::get_parametres(s());
  EXPECT_EQ(t.updated_by_id, updater);
  // The links left empty do not appear at all, not even with a null value.
  EXPECT_EQ(t.to_dict()["liens_actifs"].dump(), R"({"PVSE":"https://pvse.exemple.fr","TVPS":"https://tvps.exemple.fr"})");
}

TEST_F(SettingsRecordsTest, CustomLinksAndExternalTestsFollowThePracticeSpecialty) {
  const auto a = Specialty::get_by_technical_name(s(), "orthophoniste").value().id;
  const auto b = Specialty::get_by_technical_name(s(), "psychomotricien").value().id;
  // Inserts a link and, when a specialty is given, the row tying the two together. A link with no
  // such row is meant for everyone.
  const auto link = [&](const std::string& label, int ordre, std::optional<std::int64_t> specialty) {
    LienPersonnalise l;
    l.label = label;
    l.url = "https://" + label + ".exemple.fr";
    l.ordre = ordre;
    const auto id = s().insert("liens_personnalises", LienPersonnalise::fields().insert_params(l));
    if (specialty)
      s().execute("INSERT INTO specialty_custom_links (specialty_id, lien_personnalise_id) VALUES (:s, :l)",
                  {{"s", *specialty}, {"l", id}});
    return id;
  };
  // Inserted in the order 1, 3, 2, so that a list returned in insertion order would fail the
  // checks.
  link("pour-b", 1, b);
  const auto for_a = link("pour-a", 3, a);
  link("pour-tous", 2, std::nullopt);
  s().commit();
  auto labels = [](const std::vector<LienPersonnalise>& links) {
    std::vector<std::string> out;
    for (const auto& l : links) out.push_back(l.label);
    return out;
  };
  using Labels = std::vector<std::string>;
  // The link of b is left out, the one for everyone comes in at 2, then pour-a at 3.
  EXPECT_EQ(labels(LienPersonnalise::get_liens_actifs_ordonnes(s(), a)), (Labels{"pour-tous", "pour-a"}));
  // Without a specialty nothing is filtered out, and the three come back by ordre.
  EXPECT_EQ(labels(LienPersonnalise::get_liens_actifs_ordonnes(s(), std::nullopt)), (Labels{"pour-b", "pour-tous", "pour-a"}));
  // pour-a has the highest ordre, so it is the last of the list; the identifier check confirms it.
  const auto la = LienPersonnalise::get_liens_for_specialty(s(), a).back();
  EXPECT_EQ(la.id, for_a);
  EXPECT_TRUE(la.is_available_for_specialty(s(), a));
  EXPECT_FALSE(la.is_available_for_specialty(s(), b));
  EXPECT_EQ(la.to_dict(s())["specialties"].dump(), R"(["orthophoniste"])");

  // An outside test tied to B: not offered to a practice of A, offered to a practice without specialty.
  ExternalTest t;
  t.name = "Test B";
  t.code = "test_b";
  t.url = "https://b.exemple.fr";
  const auto test_id = s().insert("external_tests", ExternalTest::fields().insert_params(t));
  s().execute("INSERT INTO specialty_external_tests (specialty_id, external_test_id) VALUES (:s, :t)",
              {{"s", b}, {"t", test_id}});
  s().commit();
  // Searches by name, because the list may hold other tests and its length proves nothing.
  const auto offered = [&](std::optional<std::int64_t> specialty) {
    for (const auto& [name, url] : ParametresGlobauxTests::get_liens_tests_actifs(s(), specialty))
      if (name == "Test B") return true;
    return false;
  };
  EXPECT_FALSE(offered(a));
  EXPECT_TRUE(offered(b));
  EXPECT_TRUE(offered(std::nullopt));
}

}  // namespace
