// What an AI report is written from, read from the records: the template's tabs and enabled fields, the
// test images (plain, enciphered with and without the key, another practice's), the patient's age, the 20
// newest visible sessions of the practice with their custom fields, the follow-up dossiers of an
// orthoptics practice only, and the DEM chart picture made when the charts have none.
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/dem_test/calculator.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/form_template.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/roles.hpp"
#include "app/models/secure_field_cipher.hpp"
#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "app/services/ai/report_data.hpp"
#include "app/services/keys/file_cipher.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/form_templates/session_template_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::ai {
namespace {

using Json = nlohmann::ordered_json;

// Midnight of a calendar day, counted by sys_days without any local time zone, so a case gives the
// date it runs on as plain numbers and never depends on the machine's clock.
sql::Timestamp report_day(int y, unsigned m, unsigned d) {
  return sql::Timestamp{std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}}};
}

// Deciphers what it enciphered: the text behind a marker.
class MarkedCipher final : public models::SecureFieldCipher {
 public:
  // The marker is plain text in front of the value, so a case can also write a stored document by
  // hand in SQL and have it deciphered. The id argument is ignored.
  std::optional<std::string> encrypt_field(std::string_view value, std::int64_t) const override {
    return "marque:" + std::string(value);
  }
  // Text without the marker gives nothing, which is how a case plays a dossier that cannot be
  // deciphered. Seven is the length of "marque:".
  std::optional<std::string> decrypt_field(std::string_view text, std::int64_t) const override {
    if (!text.starts_with("marque:")) return std::nullopt;
    return std::string(text.substr(7));
  }
  std::optional<std::string> compute_blind_index(std::string_view, std::int64_t) const override { return std::nullopt; }
};

// The eight bytes of the PNG signature, then filler. No picture can be decoded from it: the cases
// compare only its bytes and its media type.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Each case starts from one practice with one patient and one assessment, writes what it needs on
// the shared session, then calls gather() and looks at the result.
class ReportData : public ::testing::Test {
 public:  // the cases arrange through the fixture
  // The order matters: the session needs the app, and each record takes the ids of those made
  // before it.
  void SetUp() override {
    app = test::fresh_app();
    session.emplace(app->db->session());
    cabinet = test::make_cabinet(s(), "Cabinet Rapport");
    other_cabinet = test::make_cabinet(s(), "Cabinet Voisin");
    user = test::make_user(s(), cabinet, "praticien", models::roles::kPraticien);
    patient_id = test::make_patient(s(), cabinet, user, "MARTIN", "Lucie");
    // Born on a leap day, for the case that checks the age around the end of February.
    s().update("patients", patient_id, {{"date_naissance", report_day(2016, 2, 29)}});
    bilan_id = test::make_bilan(s(), cabinet, patient_id, user);
    // Committed so that these records outlive a rollback in a case and can be seen by a second
    // session.
    s().commit();
    key = crypto::random_bytes(32);
  }

  sql::Session& s() { return *session; }
  // Looked up at each call instead of kept in the fixture, so gather() works on what the case last
  // wrote. value() throws if the row is gone.
  models::Bilan bilan() { return models::Bilan::find(s(), bilan_id).value(); }
  models::Patient patient() { return models::Patient::find(s(), patient_id).value(); }

  // Runs the code under test as a request would, with the storage, both ciphers and the user in
  // one context. The default day is fixed in March 2026, after all the sessions the cases create.
  GatheredData gather(bool anonymize = true, bool with_key = true, sql::Timestamp today = report_day(2026, 3, 12)) {
    GatherContext ctx;
    ctx.storage = app->storage.get();
    ctx.upload_folder = app->config->upload_folder;
    ctx.file_cipher = app->file_cipher.get();
    ctx.field_cipher = &cipher;
    // Without it the file key keeps its default while the file cipher is still handed over, so the
    // absent key is the only difference between the two calls.
    if (with_key) ctx.file_key = key;
    ctx.user_id = user;
    ctx.today = today;
    auto b = bilan();
    return prepare_bilan_data_with_anonymization(s(), b, patient(), anonymize, ctx);
  }

  // The assessment's template field of that technical name.
  models::BilanTemplateField template_field(const std::string& technical_name) {
    // Asks the service for the template of the fixture's assessment, then walks its tabs. The
    // field is returned as a copy, as the lists it comes from end with the function.
    const auto t = services::BilanTemplateService::get_template_for_bilan(s(), bilan_id, cabinet).value();
    for (const auto& tab : t.tabs(s()))
      for (auto& f : tab.template_fields(s()))
        if (f.technical_name == technical_name) return f;
    // Throws rather than returning an empty field, so a wrong name stops the case here and not
    // later on an id that matches no row.
    throw std::runtime_error("champ absent : " + technical_name);
  }

  // A failed ASSERT in a helper leaves only the helper: the failure is recorded, but the calling
  // case goes on.
  void store(const std::string& path, const std::string& bytes) {
    ASSERT_TRUE(app->storage->save_file(crypto::Bytes(bytes.begin(), bytes.end()), path));
  }

  std::shared_ptr<App> app;
  // Optional because it can only be opened once the app exists. Declared after the app, it is
  // destroyed before it.
  std::optional<sql::Session> session;
  MarkedCipher cipher;
  // Random for each test. Files are enciphered with it and gather() passes it on, so replacing it
  // after a file is stored plays a session holding the wrong key.
  crypto::Bytes key;
  std::int64_t cabinet = 0, other_cabinet = 0, user = 0, patient_id = 0, bilan_id = 0;
};

// Every kept field holds a value, a disabled or empty one is left out, and the images are read only from the
// practice's own files.
TEST_F(ReportData, TemplateFieldsAndTestImages) {
  // The first segment of a path is the id of the practice that owns the file. The four paths cover
  // a plain file, an enciphered one, one never stored and one that exists but belongs to the
  // neighbour.
  const std::string own = std::to_string(cabinet) + "/bilans/pvse.png";
  const std::string sealed = std::to_string(cabinet) + "/bilans/tvps.png";
  const std::string missing = std::to_string(cabinet) + "/bilans/absent.png";
  const std::string foreign = std::to_string(other_cabinet) + "/bilans/dtvp.png";
  store(own, kPng);
  // Enciphers the same bytes as the plain file, so that the two pictures must come out identical
  // once deciphered. The pieces are joined into one block, then turned into the string store()
  // takes.
  store(sealed, [&] {
    const auto e = services::file_cipher::join(
        services::file_cipher::encrypt_content(crypto::Bytes(kPng.begin(), kPng.end()), key));
    return std::string(e.begin(), e.end());
  }());
  store(foreign, kPng);
  // One value to keep, one whose field is disabled below, one empty, then the four image paths.
  // The disabled field does hold text, so only its setting can keep it out.
  s().update("bilans", bilan_id,
             {{"conclusion_generale", "Bonne vision binoculaire"},
              {"conclusion_plan_visuel", "Champ désactivé"},
              {"prise_en_charge", ""},
              {"resultat_pvse", own},
              {"resultat_tvps", sealed},
              {"resultat_mvpt4", missing},
              {"resultat_dtvp", foreign}});
  const auto disabled = template_field("conclusion_plan_visuel");
  s().execute("UPDATE bilan_template_fields SET enabled = :no WHERE id = :id", {{"no", false}, {"id", disabled.id}});
  // A field added to the template by the practice has no column on the assessment. Its value is
  // saved apart, by field id, and must still come out beside the built-in ones.
  models::BilanTemplateField custom;
  // Placed in the tab of a built-in field, since a field belongs to a tab.
  custom.tab_id = template_field("conclusion_generale").tab_id;
  custom.field_type = "text";
  custom.label = "Remarque libre";
  custom.technical_name = "custom_remarque_libre";
  custom.order = 900;
  // Reassigned because the id given on creation is needed to save the value.
  custom = models::BilanTemplateField::create(s(), custom);
  s().commit();
  services::BilanTemplateService::save_field_values(s(), bilan_id, {{custom.id, Json("Vu avec la maman")}});

  // Every field kept, by technical name, with its value.
  auto kept = [](const Json& data) {
    // Flattens the tabs into one map, so the checks do not depend on which tab holds a field. If
    // two tabs had the same technical name, the later one would win.
    std::map<std::string, Json> out;
    for (const auto& tab : data["tabs"])
      for (auto it = tab["fields"].begin(); it != tab["fields"].end(); ++it) out[it.key()] = (*it)["value"];
    return out;
  };
  const auto with_key = gather();
  const auto fields = kept(with_key.data);
  EXPECT_EQ(fields.at("conclusion_generale"), "Bonne vision binoculaire");
  EXPECT_EQ(fields.at("custom_remarque_libre"), "Vu avec la maman");
  // Counted rather than compared: the key itself must be absent, not present with an empty value.
  EXPECT_EQ(fields.count("conclusion_plan_visuel"), 0u);
  EXPECT_EQ(fields.count("prise_en_charge"), 0u);
  // For a picture that was read, the text only names the field; the bytes travel in the images
  // list.
  EXPECT_EQ(fields.at("resultat_pvse"), "[IMAGE UPLOADÉE: resultat_pvse]");
  EXPECT_EQ(fields.at("resultat_tvps"), "[IMAGE UPLOADÉE: resultat_tvps]");
  EXPECT_EQ(fields.at("resultat_mvpt4"), missing);  // not read: its stored path stays
  EXPECT_EQ(fields.at("resultat_dtvp"), foreign);   // another practice's file is never read
  // Two of the four paths, the plain and the enciphered one. ASSERT, as the lines below index into
  // the list.
  ASSERT_EQ(with_key.images.size(), 2u);
  EXPECT_EQ(with_key.images[0].field, "resultat_pvse");
  EXPECT_EQ(with_key.images[0].media_type, "image/png");
  EXPECT_EQ(with_key.images[0].data, crypto::base64_encode(crypto::Bytes(kPng.begin(), kPng.end())));
  EXPECT_EQ(with_key.images[1].field, "resultat_tvps");
  EXPECT_EQ(with_key.images[1].data, with_key.images[0].data);  // deciphered with the session's key
  // The files that were not read are listed too, so the report still knows that the test has an
  // annex.
  for (const char* f : {"resultat_pvse", "resultat_tvps", "resultat_mvpt4", "resultat_dtvp"}) {
    EXPECT_TRUE(with_key.data["test_files"].contains(f)) << f;
    EXPECT_TRUE(with_key.data["annexes_data"].contains(f)) << f;
  }
  EXPECT_EQ(with_key.data["annexes_data"]["resultat_mvpt4"]["label"], "MVPT-4");

  // Without the session's key the enciphered picture is not sent; with another key neither.
  const auto without_key = gather(true, false);
  // Only the plain picture is left, out of the two sent before.
  ASSERT_EQ(without_key.images.size(), 1u);
  EXPECT_EQ(without_key.images[0].field, "resultat_pvse");
  // The stored file stays enciphered with the former key, so deciphering fails. The picture is
  // dropped and the gathering still completes with the plain one.
  key = crypto::random_bytes(32);
  EXPECT_EQ(gather().images.size(), 1u);
}

// The age goes up only once the birthday has passed. Born on 29 February 2016, the patient is 9 on
// 28 February 2026 (10 years less one), 10 on 1 March, and 12 on 29 February 2028, the day itself.
TEST_F(ReportData, PatientNamesAndAgeOnTheTwentyNinthOfFebruary) {
  struct Case {
    const char* name;
    bool anonymize;
    sql::Timestamp today;
    // Held as Json so that texts and the numeric age compare directly with the gathered data.
    Json nom, prenom, age;
  };
  const Case cases[] = {
      {"anonymised, the day before the birthday", true, report_day(2026, 2, 28), "{{NOM}}", "{{PRENOM}}", 9},
      {"names kept, the first of March", false, report_day(2026, 3, 1), "MARTIN", "Lucie", 10},
      {"a leap year's birthday", true, report_day(2028, 2, 29), "{{NOM}}", "{{PRENOM}}", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto data = gather(c.anonymize, true, c.today).data;
    EXPECT_EQ(data["patient"]["nom"], c.nom);
    EXPECT_EQ(data["patient"]["prenom"], c.prenom);
    EXPECT_EQ(data["patient"]["age"], c.age);
    // The sex is given whether the names are hidden or not.
    EXPECT_EQ(data["patient"]["sexe"], "F");
  }
}

// The 20 newest visible sessions of the patient in the practice, with their enabled custom fields.
TEST_F(ReportData, TwentyNewestVisibleSessionsWithTheirCustomFields) {
  // Created before the template, which is asked for by this technical name. The report is expected
  // to show the name, "Vision binoculaire", and not the technical one.
  models::SessionType type;
  type.cabinet_id = cabinet;
  type.name = "Vision binoculaire";
  type.technical_name = "vision_binoculaire";
  models::SessionType::create(s(), type);
  s().commit();
  const auto layout = services::SessionTemplateService::get_or_create_default_template(s(), user, cabinet,
                                                                                            "vision_binoculaire");
  const auto tab_fields = layout.tabs(s()).front().template_fields(s());
  // The case needs one field to keep and one to disable, and reads indexes 0 and 1 below.
  ASSERT_GE(tab_fields.size(), 2u);
  s().execute("UPDATE session_template_fields SET enabled = :no WHERE id = :id", {{"no", false}, {"id", tab_fields[1].id}});

  std::vector<std::int64_t> ids;
  // Twenty-five sessions, one a day, so the five oldest must fall out of the twenty reported.
  for (unsigned day = 1; day <= 25; ++day) {
    models::SeanceReeducation r;
    r.cabinet_id = cabinet;
    r.patient_id = patient_id;
    r.created_by = user;
    r.date_seance = report_day(2026, 1, day);
    r.type_reeducation = "vision_binoculaire";
    r.axe_travaille = "Séance " + std::to_string(day);
    r.duree = 45;
    r.score = day % 2 ? 0 : static_cast<int>(day);
    // Ids follow the dates, so the last one is the session of 25 January, the first of the report.
    ids.push_back(models::SeanceReeducation::create(s(), r).id);
  }
  // One hidden session and one of the other practice, both dated 1 February, later than all the
  // others. If either filter were lost they would come first and shift the dates checked below.
  for (auto [cab, visible] : {std::pair{cabinet, false}, std::pair{other_cabinet, true}}) {
    models::SeanceReeducation r;
    r.cabinet_id = cab;
    r.patient_id = patient_id;
    r.created_by = user;
    r.date_seance = report_day(2026, 2, 1);
    r.axe_travaille = "Ne doit pas paraître";
    r.is_visible = visible;
    models::SeanceReeducation::create(s(), r);
  }
  s().commit();
  // A value is handed over for the disabled field as well, so its absence from the report comes
  // from the setting and not from a lack of data.
  services::SessionTemplateService::save_field_values(
      s(), ids.back(), {{tab_fields[0].id, Json("valeur gardée")}, {tab_fields[1].id, Json("champ désactivé")}});

  const auto sessions = gather().data["seances_reeducation"];
  ASSERT_EQ(sessions.size(), 20u);
  EXPECT_EQ(sessions.front()["date_seance"], "25/01/2026");
  // Newest first, from the 25th down: the twentieth is 25 - 19, the 6th.
  EXPECT_EQ(sessions.back()["date_seance"], "06/01/2026");
  EXPECT_EQ(sessions.front()["type_reeducation"], "Vision binoculaire");
  EXPECT_EQ(sessions.front()["duree"], "45 min");
  // The report names a custom field by its label, or by its technical name when the label is
  // empty.
  const std::string label = tab_fields[0].label.empty() ? tab_fields[0].technical_name : tab_fields[0].label;
  // The whole object is compared, so an extra entry for the disabled field would fail. The outer
  // parentheses keep the macro from splitting at the comma inside the braces.
  EXPECT_EQ(sessions.front()["champs_personnalises"], (Json{{label, "valeur gardée"}}));
  // A session without saved values has an empty object, not null.
  EXPECT_EQ(sessions[1]["champs_personnalises"], Json::object());
  for (const auto& e : sessions) EXPECT_NE(e["axe_travaille"], "Ne doit pas paraître");
}

TEST_F(ReportData, FollowUpDossiersOnlyInAnOrthopticsPractice) {
  // The dossier is written with the same cipher gather() reads with, so its content comes back as
  // a parsed object.
  models::DossierOrthoptie::create_for_patient(s(), cipher, patient_id, cabinet, user, "IDC");
  auto dossiers = gather().data["suivi_orthoptie"];
  ASSERT_TRUE(dossiers.is_array());
  ASSERT_EQ(dossiers.size(), 1u);
  EXPECT_EQ(dossiers[0]["type_protocole"], "IDC");
  EXPECT_TRUE(dossiers[0]["data"].is_object());

  // A document nested deeper than the bounded reader takes goes as its text, never walked.
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // The marker is written by hand so that the text deciphers; the brackets are balanced, so only
  // the depth is out of the ordinary. No WHERE is needed, as there is a single dossier.
  s().execute("UPDATE dossiers_orthoptie SET _data_encrypted = :x", {{"x", "marque:" + deep}});
  s().commit();
  dossiers = gather().data["suivi_orthoptie"];
  ASSERT_EQ(dossiers.size(), 1u);
  EXPECT_EQ(dossiers[0]["data"], deep);

  // A dossier that does not decipher is left out, and none left means none.
  s().execute("UPDATE dossiers_orthoptie SET _data_encrypted = :x", {{"x", "illisible"}});
  s().commit();
  // Null, and not an empty list, when no dossier remains.
  EXPECT_TRUE(gather().data["suivi_orthoptie"].is_null());

  // A new readable dossier is added first, so the null expected below can only come from the
  // change of specialty.
  models::DossierOrthoptie::create_for_patient(s(), cipher, patient_id, cabinet, user, "NV");
  // Both columns change together, so that no link to a specialty is left beside the new text.
  s().execute("UPDATE cabinets SET specialty_type = :t, specialty_id = NULL WHERE id = :id",
              {{"t", "autre"}, {"id", cabinet}});
  s().commit();
  EXPECT_TRUE(gather().data["suivi_orthoptie"].is_null());
}

// Charts with measures make the DEM picture, recorded on the assessment (not committed) and read for the
// prompt; empty charts, or charts without a measure, make none.
TEST_F(ReportData, DemPictureMadeFromTheChartsWhenMissing) {
  // Charts made by the calculator itself. The last two cases share this document and differ only
  // by the measure.
  const Json results = dem_test::calculate_dem_scores(8, 30, 32, 70, 2, 1, 0, 1);
  const std::string charts = dem_test::generate_dem_charts(8, results, "courbes").dump();
  struct Case {
    const char* name;
    std::string charts;
    bool measures;
    bool made;
  };
  // Each refused case lacks one thing only: the first two have a measure but empty charts, the
  // third has charts but no measure.
  const Case cases[] = {{"empty object", "{}", true, false},
                        {"empty list", "[]", true, false},
                        {"no measure", charts, false, false},
                        {"charts and measures", charts, true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The picture's path is emptied at each round, as one already recorded would mean there is
    // nothing to make.
    s().update("bilans", bilan_id,
               {{"dem_charts_json", c.charts},
                {"dem_vertical_a", c.measures ? sql::Value(30.0) : sql::Value()},
                {"resultat_dem_test", sql::Value()}});
    // Committed so that the rollback at the end of the round goes back to an assessment without a
    // picture, and the second session sees the same starting point.
    s().commit();
    const auto gathered = gather();
    EXPECT_EQ(gathered.dem_picture_made, c.made);
    const auto stored = bilan().resultat_dem_test;  // same unit of work: flushed, not committed
    if (!c.made) {
      EXPECT_FALSE(stored.has_value());
      continue;
    }
    ASSERT_TRUE(stored.has_value());
    // The path carries the assessment's id; what follows the last underscore is left open.
    EXPECT_TRUE(stored->starts_with("bilans/dem_test_" + std::to_string(bilan_id) + "_"));
    ASSERT_EQ(gathered.images.size(), 1u);
    EXPECT_EQ(gathered.images[0].field, "resultat_dem_test");
    EXPECT_EQ(gathered.images[0].media_type, "image/png");
    EXPECT_EQ(gathered.data["annexes_data"]["resultat_dem_test"],
              (Json{{"path", *stored}, {"label", "Résultat DEM Test"}, {"tab", "Tests"}}));
    // A second session sees only committed data, so finding no path there shows that the commit is
    // left to the caller.
    auto other = app->db->session();
    EXPECT_FALSE(models::Bilan::find(other, bilan_id)->resultat_dem_test.has_value());
    // The rollback undoes the recorded path but not the file on disk, which is removed by hand.
    // The path was copied into a local, so it is still at hand.
    s().rollback();
    std::filesystem::remove(app->config->upload_folder / *stored);
  }
}

}  // namespace
}  // namespace qn::ai
