// The orthoptic follow-up over HTTP: dossier creation and its conflicts, the version rules, adding a
// session with its rehabilitation and billing sessions, the carry-over of edited rows, locked dossiers,
// and who may reach the page and the endpoints.
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/reeducation.hpp"
#include "app/services/redis_service.hpp"
#include "app/models/secure_field_cipher.hpp"
#include "app/models/session_type.hpp"
#include "app/orthoptie/orthoptie_service.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/utils/dates.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::orthoptie_api {
namespace {

using Json = nlohmann::json;
namespace login = test::login;

// Drives the follow-up endpoints as signed-in users and then reads the tables directly to see what
// was really stored. A new dossier starts at version 1 and each accepted change to its document or
// protocol adds one, so the tests pass along the version they expect and use the final number to
// prove that refused calls wrote nothing. Helpers that read back open a session of their own and
// so see what the requests committed. SetUp has to lease the key store before it starts the app,
// whose configuration needs that address.
class OrthoptieApi : public test::AppTest {
 protected:
  void SetUp() override {
    // The practice key lives in the key store of the server edition: a Redis database of this test's own.
    const char* keystore = std::getenv("QN_TEST_KEYSTORE_REDIS_URL");
    // Tests both for an unset and for an empty variable; the pointer is dereferenced only once it
    // is known not to be null.
    if (!keystore || !*keystore) GTEST_SKIP() << "QN_TEST_KEYSTORE_REDIS_URL not set";
    lease.emplace(keystore);
    start({.env = {{"ENCRYPTION_REDIS_URL", lease->url()}}});
    // Clears whatever an earlier holder of the leased database left behind, before the tests make
    // requests that need a practice key.
    app->encryption_redis->flushdb();
    auto s = app->db->session();
    // The two lookups below call value(), which throws when a specialty is missing, so the default
    // rows have to be inserted first.
    models::Specialty::insert_default_specialties(s);
    const auto ortho = models::Specialty::get_by_technical_name(s, "orthoptiste").value().id;
    const auto speech = models::Specialty::get_by_technical_name(s, "orthophoniste").value().id;
    s.execute("UPDATE cabinets SET specialty_id = :sp WHERE id = :id", {{"sp", ortho}, {"id", principal.id}});
    // The neighbouring practice deliberately gets another specialty: GuardsAndPermissions expects
    // it to be turned away for that reason.
    s.execute("UPDATE cabinets SET specialty_id = :sp WHERE id = :id", {{"sp", speech}, {"id", voisin.id}});
    // The two rehabilitation acts last 45 and 30 minutes, so a stored duration reveals which act
    // was chosen. The third belongs to another category and serves as an act that must be refused.
    act45 = make_act(s, "Rééducation binoculaire", "reeducation", 45);
    act30 = make_act(s, "Rééducation neurovisuelle", "reeducation", 30);
    bilan_act = make_act(s, "Bilan orthoptique", "bilan", 60);
    // These links are what an IDC or NV dossier ends up with when no act is given: IDC leads to 45
    // minutes and NV to 30.
    link_type(s, "vision_binoculaire", act45);
    link_type(s, "neurovisuelle", act30);
    patient = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Léa");
    // The requests run in sessions of their own and would see none of this without the commit.
    s.commit();
  }

  // Leaves the commit to the caller. The tariff is the same for all acts made here, so tests tell
  // them apart by name, category or duration.
  std::int64_t make_act(sql::Session& s, const std::string& nom, const std::string& categorie, int duree) {
    models::ActeType a;
    a.cabinet_id = principal.id;
    a.nom = nom;
    a.categorie = categorie;
    a.tarif_ngap_ccam = 2800;
    a.duree_minutes = duree;
    a.created_by = principal.admin;
    return models::ActeType::create(s, a).id;
  }

  // Reuses the practice's session type when there is one and creates it otherwise. In both cases
  // it is then pointed at the act and made active, so the result doesn't depend on what the app
  // created at start. The caller commits.
  void link_type(sql::Session& s, const std::string& tech, std::int64_t act) {
    auto t = models::SessionType::get_by_technical_name(s, principal.id, tech);
    if (!t) {
      models::SessionType n;
      n.cabinet_id = principal.id;
      n.name = tech;
      n.technical_name = tech;
      t = models::SessionType::create(s, n);
    }
    t->acte_type_id = act;
    t->is_active = true;
    t->save(s);
  }

  // Adds the "/patients" prefix, so callers pass the rest of the path with its leading slash.
  // Without a name the call is made as the practitioner who owns the fixture's patient.
  http::TestResponse post(const std::string& url, const Json& body, const std::string& who = login::praticien) {
    return as(who).post_json("/patients" + url, body);
  }

  // Zero stands for the fixture's patient. The status is checked with EXPECT because the ASSERT
  // macros can't be used in a function that returns a value.
  std::string create(const std::string& protocole, std::int64_t for_patient = 0) {
    const auto res = post("/api/dossier/create", {{"patient_id", for_patient ? for_patient : patient},
                                                  {"type_protocole", protocole}});
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json()["dossier"]["id"].get<std::string>();
  }

  // Empty once the dossier has been deleted, whereas an archived one is still found with is_active
  // false. The document column comes back enciphered.
  std::optional<sql::Row> dossier_row(const std::string& id) {
    auto s = app->db->session();
    return s.query_one("SELECT data_version, _data_encrypted, is_active, type_protocole FROM dossiers_orthoptie WHERE id = :id",
                       {{"id", id}});
  }
  int version(const std::string& id) { return static_cast<int>(dossier_row(id)->get<std::int64_t>("data_version")); }
  // The enciphered text as it stands in the column, with NULL read as empty. Comparing it before
  // and after a call shows whether the document was replaced, without needing the key.
  std::string stored_text(const std::string& id) {
    const auto r = dossier_row(id);
    return (*r)["_data_encrypted"].is_null() ? "" : r->get<std::string>("_data_encrypted");
  }

  // For sessions known to exist, as the row is dereferenced unchecked. The column list and the
  // reader come from the same fields() description, so they stay in step.
  models::SeanceReeducation reeducation(std::int64_t id) {
    auto s = app->db->session();
    return models::SeanceReeducation::fields().from_row(
        *s.query_one("SELECT " + models::SeanceReeducation::fields().select_list() +
                         " FROM seances_reeducation WHERE id = :id",
                     {{"id", id}}));
  }
  // Returns nothing when no billing session is linked, so a caller can assert that there is one.
  std::optional<models::Seance> billing_of(std::int64_t reeducation_id) {
    auto s = app->db->session();
    const auto r = s.query_one("SELECT " + models::Seance::fields().select_list() +
                                   " FROM seances WHERE seance_reeducation_id = :id",
                               {{"id", reeducation_id}});
    if (!r) return std::nullopt;
    return models::Seance::fields().from_row(*r);
  }

  // A dossier of a new patient with one session row dated 2024-03-05; answers the add-session answer.
  struct OneRow {
    std::string dossier;
    Json row;
    std::int64_t reeducation_id = 0;
  };
  // Takes a new patient for each call, because a second active IDC dossier for the same patient
  // would be refused with 409. Creation gives version 1 and the added session version 2, so
  // callers go on with expected_version 2.
  OneRow one_row(const std::string& nom) {
    std::int64_t p = 0;
    {
      auto s = app->db->session();
      p = test::make_patient(s, principal.id, principal.praticien, nom);
      // Committed before create() runs, since the request looks the patient up in another session.
      s.commit();
    }
    OneRow out;
    out.dossier = create("IDC", p);
    const auto res = post("/api/dossier/" + out.dossier + "/add-seance",
                          {{"expected_version", 1},
                           {"seance", {{"date", "2024-03-05"}, {"convergence", "FVG"}, {"notes", "ok"}}}});
    EXPECT_EQ(res.status, 201) << res.body;
    // The row as the server completed it, with its id, act name and link. Tests edit copies of it,
    // as a browser would before saving.
    out.row = res.json()["seance"];
    out.reeducation_id = res.json()["reeducation_id"].get<std::int64_t>();
    return out;
  }

  std::optional<test::RedisDatabaseLease> lease;
  std::int64_t act45 = 0, act30 = 0, bilan_act = 0, patient = 0;
};

TEST_F(OrthoptieApi, CreationRefusesASecondActiveDossierOfTheProtocolUntilArchived) {
  const auto id = create("IDC");
  auto res = post("/api/dossier/create", {{"patient_id", patient}, {"type_protocole", "IDC"}});
  EXPECT_EQ(res.status, 409);
  EXPECT_EQ(res.json()["error"], "Un dossier IDC existe déjà pour ce patient");
  EXPECT_EQ(res.json()["existing_id"], id);
  // Archiving frees the protocol: the same creation that was just refused succeeds on the next
  // line.
  EXPECT_EQ(post("/api/dossier/" + id + "/archive", Json::object()).status, 200);
  res = post("/api/dossier/create", {{"patient_id", patient}, {"type_protocole", "IDC"}});
  EXPECT_EQ(res.status, 201) << res.body;
  const auto dossier = res.json()["dossier"];
  // Two separate numbers: _schema_version sits inside the document and is 2 from the start, while
  // data_version belongs to the dossier and begins at 1.
  EXPECT_EQ(dossier["data"]["_schema_version"], 2);
  EXPECT_EQ(dossier["data"]["seances"], Json::array());
  EXPECT_EQ(dossier["data_version"], 1);
  // The archived dossier is neither changed nor found any more.
  EXPECT_EQ(post("/api/dossier/" + id + "/add-objectif", {{"description", "x"}}).status, 404);
  EXPECT_FALSE(dossier_row(id)->get<bool>("is_active"));

  // Each body gets past the checks that stop the rows before it. An empty object counts as no data
  // at all, and the unknown patient is reported only when both fields are there and the protocol
  // is valid.
  for (const auto& [body, text] : {std::pair{Json::object(), "Données JSON requises"},
                                   std::pair{Json{{"patient_id", patient}}, "patient_id et type_protocole requis"},
                                   std::pair{Json{{"patient_id", patient}, {"type_protocole", "XX"}},
                                             "type_protocole doit être IDC ou NV"},
                                   std::pair{Json{{"patient_id", 999999}, {"type_protocole", "NV"}}, "Patient non trouvé"}}) {
    res = post("/api/dossier/create", body);
    EXPECT_EQ(res.json()["error"], text) << body.dump();
  }
}

TEST_F(OrthoptieApi, VersionRulesOnSaveObjectiveAndProtocol) {
  const auto id = create("IDC");
  // The complaint text contains an element and an ampersand on purpose, for the check of the
  // page's embedded JSON at the end of this test.
  const Json doc{{"bilan", {{"av_od", "10/10"}, {"plaintes", "<b>maux</b> & fatigue"}}}, {"seances", Json::array()}};
  auto res = post("/api/dossier/" + id + "/save", {{"expected_version", 1}, {"data", doc}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["new_version"], 2);

  const std::string before = stored_text(id);
  // The stored version is 2. An older number, a newer one and the right digit sent as text are all
  // conflicts: the value must be the integer 2.
  for (const auto& expected : {Json(1), Json("2"), Json(3)}) {
    res = post("/api/dossier/" + id + "/save", {{"expected_version", expected}, {"data", doc}});
    EXPECT_EQ(res.status, 409) << expected.dump();
    EXPECT_EQ(res.json()["current_version"], 2);
    EXPECT_EQ(res.json()["message"], "Le dossier a été modifié par un autre utilisateur");
    // The conflict answer carries the stored document, so the caller can show the other user's
    // changes without asking again.
    EXPECT_EQ(res.json()["current_data"]["bilan"]["av_od"], "10/10");
  }
  EXPECT_EQ(stored_text(id), before);
  // Leaving the version out is reported as a missing field and not as a conflict.
  res = post("/api/dossier/" + id + "/save", {{"data", doc}});
  EXPECT_EQ(res.json()["error"], "expected_version et data requis");

  res = post("/api/dossier/" + id + "/add-objectif", {{"description", "  Converger  "}});
  ASSERT_EQ(res.status, 201) << res.body;
  // Surrounding spaces are removed before storing, which is also why a description of a single
  // space counts as missing below.
  EXPECT_EQ(res.json()["objectif"]["description"], "Converger");
  EXPECT_EQ(res.json()["version"], 3);
  EXPECT_EQ(post("/api/dossier/" + id + "/add-objectif", {{"description", " "}}).json()["error"], "Description requise");

  res = post("/api/dossier/" + id + "/update-type", {{"type_protocole", "NV"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["new_version"], 4);
  EXPECT_EQ(dossier_row(id)->get<std::string>("type_protocole"), "NV");
  EXPECT_EQ(post("/api/dossier/" + id + "/update-type", {{"type_protocole", "ZZ"}}).json()["error"],
            "Type de protocole invalide");
  // Save, objective and protocol change took the version from 1 to 4. The blank description and
  // the unknown protocol added nothing.
  EXPECT_EQ(version(id), 4);

  // The page carries the text as JSON that cannot close its script element.
  const auto page = as(login::praticien).get("/patients/patient/" + std::to_string(patient) + "/suivi");
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("\\u003cb\\u003emaux\\u003c/b\\u003e \\u0026 fatigue"), std::string::npos);
  EXPECT_EQ(page.body.find("<b>maux"), std::string::npos);
}

TEST_F(OrthoptieApi, AddSessionChoosesActTypeAndDurationAndStoresTogether) {
  // Gives each case its own patient and dossier, as several cases use IDC and would otherwise
  // collide. The extra fields are merged at the top level of the body, beside the session and not
  // inside it.
  const auto run = [&](const char* protocole, const Json& extra, const Json& seance) {
    std::int64_t p = 0;
    {
      auto s = app->db->session();
      p = test::make_patient(s, principal.id, principal.praticien, "CAS");
      s.commit();
    }
    const auto id = create(protocole, p);
    Json body{{"expected_version", 1}, {"seance", seance}};
    body.update(extra);
    return std::make_pair(id, post("/api/dossier/" + id + "/add-seance", body));
  };
  struct Case {
    const char* protocole;
    Json extra;
    int status;
    // Holds the expected error text for a refused case and the expected rehabilitation type for an
    // accepted one; the status decides which.
    const char* error_or_type;
    int duree;
    const char* act;
  };
  const Case cases[] = {
      {"NV", Json::object(), 201, "neurovisuelle", 30, "Rééducation neurovisuelle"},
      {"IDC", Json::object(), 201, "vision_binoculaire", 45, "Rééducation binoculaire"},
      {"IDC", Json{{"acte_type_id", act30}}, 201, "neurovisuelle", 30, "Rééducation neurovisuelle"},
      {"IDC", Json{{"acte_type_id", bilan_act}}, 400, "Acte de rééducation invalide", 0, ""},
      {"IDC", Json{{"acte_type_id", 999999}}, 400, "Acte de rééducation invalide", 0, ""},
  };
  // An act sent with the request wins over the protocol: IDC with the 30-minute act is stored as
  // "neurovisuelle" for 30 minutes. An existing act of the wrong category gets the same answer as
  // an unknown id.
  for (const auto& c : cases) {
    // The posted row also claims an id and a link to rehabilitation session 1. The checks below
    // expect the server to put its own values in place of both.
    const auto [id, res] = run(c.protocole, c.extra, Json{{"date", "2024-03-05"}, {"convergence", "FVG"},
                                                          {"notes", "ok"}, {"id", "forged"}, {"reeducation_id", 1}});
    ASSERT_EQ(res.status, c.status) << c.extra.dump() << res.body;
    if (c.status != 201) {
      EXPECT_EQ(res.json()["error"], c.error_or_type);
      EXPECT_EQ(version(id), 1);
      continue;
    }
    const auto body = res.json();
    EXPECT_EQ(body["new_version"], 2);
    EXPECT_TRUE(body["comptabilite_created"].get<bool>());
    EXPECT_NE(body["seance"]["id"], "forged");
    EXPECT_EQ(body["seance"]["acte_nom"], c.act);
    const auto rid = body["reeducation_id"].get<std::int64_t>();
    EXPECT_EQ(body["seance"]["reeducation_id"], rid);
    const auto r = reeducation(rid);
    EXPECT_EQ(r.type_reeducation, c.error_or_type);
    EXPECT_EQ(r.duree, c.duree);
    // Two values of the row are copied into columns of the rehabilitation session: convergence
    // becomes the axis worked on and notes become the observations.
    EXPECT_EQ(r.axe_travaille, "FVG");
    EXPECT_EQ(r.observations, "ok");
    EXPECT_EQ(utils::iso_date(r.date_seance), "2024-03-05");
    // The details hold only the clinical values. The date has its own column, and neither the
    // forged id nor the forged link gets in.
    EXPECT_EQ(r.details, (nlohmann::ordered_json{{"convergence", "FVG"}, {"notes", "ok"}}));
    const auto b = billing_of(rid);
    ASSERT_TRUE(b);
    // A new session starts as pending in billing, the state in which it may still be moved or
    // removed.
    EXPECT_EQ(b->statut, "En attente");
  }

  // An invalid date stores nothing: no row, no rehabilitation or billing session, the version unchanged.
  const auto sessions = count("seances_reeducation"), billed = count("seances");
  // Day-first notation is refused rather than interpreted. The counts taken just before show that
  // neither of the two linked tables gained a row.
  const auto [id, res] = run("IDC", Json::object(), Json{{"date", "05/03/2024"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "Date de séance invalide");
  EXPECT_EQ(count("seances_reeducation"), sessions);
  EXPECT_EQ(count("seances"), billed);
  EXPECT_EQ(version(id), 1);
  auto stale = post("/api/dossier/" + id + "/add-seance", {{"expected_version", 5}, {"seance", Json::object()}});
  EXPECT_EQ(stale.status, 409);
  // Compares the whole answer: adding a session reports just the conflict and the current version,
  // whereas save also sends a message and the stored document.
  EXPECT_EQ(stale.json(), (Json{{"error", "conflict"}, {"current_version", 1}}));
}

// The practice's cached billing figures go when a session is added, moved or removed, and stay when only
// its notes change (a planted entry of the family shows which).
TEST_F(OrthoptieApi, BillingWritesDropThePracticesCachedFigures) {
  // The key carries the practice's id, so the planted entry belongs to the family of cached
  // figures that this practice's billing writes should clear.
  const std::string planted = "billing_rows:" + std::to_string(principal.id) + ":planted";
  const auto plant = [&] { ASSERT_TRUE(app->redis->set_cache_text(planted, "[]")); };
  const auto kept = [&] { return app->redis->get_cache_text(planted).has_value(); };
  plant();
  const auto r = one_row("CACHE");
  EXPECT_FALSE(kept()) << "added";
  // Sends the complete list of rows, so a session left out of it counts as removed. The versions
  // passed below run 2, 3, 4, because one_row leaves the dossier at 2 and each save adds one.
  const auto save = [&](int version, const Json& rows) {
    const auto res = post("/api/dossier/" + r.dossier + "/save",
                          {{"expected_version", version}, {"data", {{"bilan", Json::object()}, {"seances", rows}}}});
    EXPECT_EQ(res.status, 200) << res.body;
  };
  plant();
  Json row = r.row;
  row["notes"] = "mieux";
  save(2, Json::array({row}));
  EXPECT_TRUE(kept()) << "notes only";
  // The row still carries the notes saved just before, so the date is the one thing that changes.
  // The entry survived that save and needs no replanting here.
  row["date"] = "2024-03-12";
  save(3, Json::array({row}));
  EXPECT_FALSE(kept()) << "moved";
  plant();
  save(4, Json::array());
  EXPECT_FALSE(kept()) << "removed";
  // Removing the row from the document has deleted the linked billing session too, not just the
  // cached figures.
  EXPECT_EQ(count("seances", "seance_reeducation_id = :id", {{"id", r.reeducation_id}}), 0);
}

TEST_F(OrthoptieApi, SavedRowsAreCarriedOverOrRefused) {
  // Changes the billing session directly, as the accounting side would, and commits so that the
  // next request sees it. The fragment is pasted into the statement and must be a literal from
  // this test.
  const auto billing_set = [&](std::int64_t rid, const std::string& sql) {
    auto s = app->db->session();
    s.execute("UPDATE seances SET " + sql + " WHERE seance_reeducation_id = :id", {{"id", rid}});
    s.commit();
  };
  struct Case {
    const char* name;
    // Runs after the row has been created and before the save. An empty function, given as
    // nullptr, leaves the billing session pending.
    std::function<void(std::int64_t)> before;  // on the billing session of the row
    std::function<Json(Json)> rows;            // the posted rows from the stored row
    const char* error;                         // null: saved
    std::function<void(const OneRow&)> check;
  };
  // Builds a check for the stored day; the day is captured by value because the returned function
  // outlives this call. For the week date "2024-W11-2", ISO week 1 of 2024 begins on Monday 1
  // January, week 11 seventy days later on 11 March, and its second day is 12 March.
  const auto date_is = [&](const char* day) {
    return [&, day](const OneRow& r) {
      EXPECT_EQ(utils::iso_date(reeducation(r.reeducation_id).date_seance), day);
    };
  };
  // Returns an edit that sets one field of the stored row and posts that row alone. Key and value
  // are copied into it, as the table runs the edit later.
  const auto with = [](const char* key, Json value) {
    return [key, value](Json row) {
      row[key] = value;
      return Json::array({row});
    };
  };
  // Expected once a claim has been sent or a payment date is set. Such a session can't be moved or
  // removed, while the first case shows that its notes may still change.
  const char* kTreated = "Cette séance est déjà traitée en comptabilité : modification de date ou suppression impossible";
  const Case cases[] = {
      {"notes of a paid session", [&](std::int64_t rid) { billing_set(rid, "statut = 'Payé'"); }, with("notes", "mieux"),
       nullptr,
       [&](const OneRow& r) {
         const auto re = reeducation(r.reeducation_id);
         EXPECT_EQ(re.observations, "mieux");
         EXPECT_EQ(re.details["notes"], "mieux");
         // This field wasn't entered when the session was added and wasn't in the details then.
         // After a save it is there as empty text.
         EXPECT_EQ(re.details["stereo"], "");
         // Saving new notes must not put a paid session back to pending.
         EXPECT_EQ(billing_of(r.reeducation_id)->statut, "Payé");
       }},
      {"date of a pending session", nullptr, with("date", "2024-03-12"), nullptr,
       [&](const OneRow& r) {
         date_is("2024-03-12")(r);
         // The date is kept in two tables, and a move has to reach both or billing would show
         // another day than the follow-up.
         EXPECT_EQ(utils::iso_date(billing_of(r.reeducation_id)->date_seance), "2024-03-12");
       }},
      {"week date", nullptr, with("date", "2024-W11-2"), nullptr, date_is("2024-03-12")},
      {"date of a sent session", [&](std::int64_t rid) { billing_set(rid, "date_envoi_fse = '2024-03-06'"); },
       with("date", "2024-03-12"), kTreated, date_is("2024-03-05")},
      {"removal of a paid session", [&](std::int64_t rid) { billing_set(rid, "date_paiement = '2024-03-06'"); },
       [](Json) { return Json::array(); }, kTreated, date_is("2024-03-05")},
      {"removal of a pending session", nullptr, [](Json) { return Json::array(); }, nullptr,
       [&](const OneRow& r) {
         // Dropping the row from the posted list deletes the rehabilitation session and its
         // billing session together.
         EXPECT_EQ(count("seances_reeducation", "id = :id", {{"id", r.reeducation_id}}), 0);
         EXPECT_EQ(count("seances", "seance_reeducation_id = :id", {{"id", r.reeducation_id}}), 0);
       }},
      {"act name changed", nullptr, with("acte_nom", "Autre"), "Le lien comptable ne peut pas être modifié", nullptr},
      {"link dropped", nullptr, [](Json row) { row.erase("reeducation_id"); return Json::array({row}); },
       "Le lien comptable ne peut pas être modifié", nullptr},
      {"unknown id", nullptr, with("id", "s-00000000"), "Utilisez Ajouter une séance pour créer une ligne", nullptr},
      {"repeated id", nullptr, [](Json row) { return Json::array({row, row}); },
       "Utilisez Ajouter une séance pour créer une ligne", nullptr},
      {"id not text", nullptr, with("id", 12), "Identifiant de séance invalide", nullptr},
      {"impossible day", nullptr, with("date", "2024-02-30"), "Date de séance invalide", date_is("2024-03-05")},
      {"reduced precision", nullptr, with("date", "2024-03"), "Date de séance invalide", nullptr},
      {"rows not a list", nullptr, [](Json) { return Json("x"); }, "Données de suivi invalides", nullptr},
  };
  // Numbers the patients' names, RECON0, RECON1 and so on, so that each case has a patient of its
  // own.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = one_row("RECON" + std::to_string(n++));
    if (c.before) c.before(r.reeducation_id);
    // Taken after the billing change, which touches another table, so any difference later comes
    // from the save itself.
    const std::string before = stored_text(r.dossier);
    const auto res = post("/api/dossier/" + r.dossier + "/save",
                          {{"expected_version", 2}, {"data", {{"bilan", Json::object()}, {"seances", c.rows(r.row)}}}});
    if (c.error) {
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_EQ(res.json()["error"], c.error);
      // A refusal is all or nothing: the enciphered document and the version are both as before,
      // even though the posted body also held an empty "bilan".
      EXPECT_EQ(stored_text(r.dossier), before);
      EXPECT_EQ(version(r.dossier), 2);
    } else {
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(version(r.dossier), 3);
    }
    // Runs after refusals too. The refused date changes use it to confirm that the rehabilitation
    // session still has its first day.
    if (c.check) c.check(r);
  }

  // A dossier with rows keeps its protocol and can only be archived.
  const auto kept = one_row("GARDE");
  EXPECT_EQ(post("/api/dossier/" + kept.dossier + "/update-type", {{"type_protocole", "NV"}}).json()["error"],
            "Un dossier contenant des séances ne peut pas changer de protocole");
  const auto del = as(login::praticien).send_json("DELETE", "/patients/api/dossier/" + kept.dossier + "/delete", Json::object());
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.json()["error"], "Archivez un dossier contenant des séances pour conserver son historique");
  EXPECT_EQ(post("/api/dossier/" + kept.dossier + "/archive", Json::object()).status, 200);
  // Archiving closes the dossier but keeps the rehabilitation session, which is why it is the way
  // out offered when deletion is refused.
  EXPECT_EQ(count("seances_reeducation", "id = :id", {{"id", kept.reeducation_id}}), 1);
  const auto empty = create("NV");
  const auto gone = as(login::praticien).send_json("DELETE", "/patients/api/dossier/" + empty + "/delete", Json::object());
  EXPECT_EQ(gone.status, 200) << gone.body;
  // Without sessions the dossier is really deleted: the row is gone and not merely marked
  // inactive.
  EXPECT_FALSE(dossier_row(empty));

  // A row whose rehabilitation session went elsewhere: changed, refused; left as stored, skipped.
  const auto r = one_row("GONE");
  {
    auto s = app->db->session();
    // Billing rows go first because they refer to the rehabilitation row deleted next.
    s.execute("DELETE FROM seances WHERE seance_reeducation_id = :id", {{"id", r.reeducation_id}});
    s.execute("DELETE FROM seances_reeducation WHERE id = :id", {{"id", r.reeducation_id}});
    s.commit();
  }
  Json changed = r.row;
  // A changed note would have to be written to the linked rehabilitation session as well, so its
  // absence stops the save.
  changed["notes"] = "autre";
  auto res = post("/api/dossier/" + r.dossier + "/save",
                  {{"expected_version", 2}, {"data", {{"seances", Json::array({changed})}}}});
  EXPECT_EQ(res.json()["error"], "Séance liée introuvable ; vérifiez la rééducation");
  // As stored: the read gives the row the protocol's duration.
  Json as_stored = r.row;
  // The comparison is made with the row as it is read, duration included. Without this value the
  // row would count as changed and be refused like the one above.
  as_stored["duree"] = 20;
  // Version 2 is still right because the save before was refused. The free note changes the
  // document, so there is something to store apart from the untouched row.
  res = post("/api/dossier/" + r.dossier + "/save",
             {{"expected_version", 2}, {"data", {{"seances", Json::array({as_stored})}, {"note_libre", "é"}}}});
  EXPECT_EQ(res.status, 200) << res.body;
}

TEST_F(OrthoptieApi, DossierWithoutReadableKeyIsLockedAndKeepsItsText) {
  const auto id = create("IDC");
  // Gives the dossier an enciphered document to protect and brings it to version 2.
  ASSERT_EQ(post("/api/dossier/" + id + "/add-objectif", {{"description", "Lire"}}).status, 201);
  const std::string before = stored_text(id);
  const auto suivi = "/patients/patient/" + std::to_string(patient) + "/suivi";

  // Covers both ways in which the text can't be read: no key in the session, and a key of the
  // right length that didn't encipher it.
  for (const bool other_key : {false, true}) {
    SCOPED_TRACE(other_key ? "another key" : "no key");
    app->key_manager->clear_session_key(principal.praticien);
    if (other_key) app->key_manager->store_cabinet_key_in_session(principal.praticien, principal.id, crypto::random_bytes(32));
    // Sends the correct version, so the lock is the one reason left for a refusal.
    auto res = post("/api/dossier/" + id + "/save", {{"expected_version", 2}, {"data", {{"seances", Json::array()}}}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.json()["error"], "Dossier verrouillé : reconnectez-vous.");
    res = post("/api/dossier/" + id + "/add-objectif", {{"description", "Écrire"}});
    EXPECT_EQ(res.json()["error"], "Dossier verrouillé : reconnectez-vous.");
    const auto page = as(login::praticien).get(suivi);
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.location(), "/dashboard");
    // The page's message is shown on the dashboard reached after the redirect. Reading it here
    // also means that the second round checks its own message and not a leftover.
    EXPECT_NE(as(login::praticien).get("/dashboard").body.find("Dossier verrouillé : reconnectez-vous."), std::string::npos);
    // The rule that matters most here: a document that can't be read must not be taken for an
    // empty one and saved over, or the patient's record would be lost.
    EXPECT_EQ(stored_text(id), before);
    EXPECT_EQ(version(id), 2);
  }
}

// A practice known only by its specialty's technical name (a new installation's) is linked to the
// specialty record when the program starts, and its follow-up pages then serve it.
TEST_F(OrthoptieApi, APracticeKnownByItsSpecialtyNameIsLinkedAtStart) {
  {
    auto s = app->db->session();
    // Removes the link and leaves the name, which is the state the start-up step has to repair.
    s.execute("UPDATE cabinets SET specialty_id = NULL, specialty_type = 'orthoptiste' WHERE id = :id",
              {{"id", principal.id}});
    s.commit();
  }
  const auto suivi = "/patients/patient/" + std::to_string(patient) + "/suivi";
  ASSERT_EQ(as(login::praticien).get(suivi).status, 302) << "refused while unlinked";
  as(login::praticien).get("/dashboard");  // the refusal's message is read
  // Runs the start-up preparation a second time on a database already in use, so it must tolerate
  // finding its work partly done.
  prepare_database(*app);
  {
    auto s = app->db->session();
    // The join finds a row only if the link is set, so this checks both that it exists and that it
    // points to the right specialty.
    EXPECT_EQ(s.scalar("SELECT s.technical_name FROM cabinets c JOIN specialties s ON s.id = c.specialty_id"
                       " WHERE c.id = :id", {{"id", principal.id}})->as_string(),
              "orthoptiste");
  }
  EXPECT_EQ(as(login::praticien).get(suivi).status, 200);
}

TEST_F(OrthoptieApi, GuardsAndPermissions) {
  const auto id = create("IDC");
  const auto suivi = "/patients/patient/" + std::to_string(patient) + "/suivi";
  {
    auto s = app->db->session();
    // Takes one right from the Admin role alone. The other users' outcomes below therefore still
    // depend on their own role and practice.
    s.execute("DELETE FROM permissions WHERE resource = 'bilans' AND action = 'create' AND role_id = "
              "(SELECT id FROM roles WHERE name = 'Admin')");
    s.commit();
  }
  struct Case {
    const char* login;
    const char* flash;  // null: let through
  };
  // The secretary is refused for her role and the neighbour for the practice's specialty set in
  // SetUp. The expected text has its apostrophe as an HTML entity because it is searched for in
  // the rendered page.
  const Case cases[] = {{login::secretaire, "Accès réservé aux orthoptistes."},
                        {login::voisin, "Accès réservé aux cabinets d&#39;orthoptie."},
                        {login::praticien, nullptr}};
  // The patient page links to the follow-up (the page crawl checks that it does not where it is refused).
  const auto patient_page = "/patients/patient/" + std::to_string(patient);
  EXPECT_NE(as(login::praticien).get(patient_page).body.find("href=\"" + suivi + "\""), std::string::npos);

  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    const auto page = as(c.login).get(suivi);
    const auto api = post("/api/dossier/" + id + "/add-objectif", {{"description", "x"}}, c.login);
    if (!c.flash) {
      EXPECT_EQ(page.status, 200);
      // This objective is stored and takes the dossier to version 2, the number that the last
      // check of the test relies on.
      EXPECT_EQ(api.status, 201);
      continue;
    }
    EXPECT_EQ(page.status, 302);
    EXPECT_EQ(page.location(), "/dashboard");
    // These guards redirect API calls as well as pages. A missing permission or a patient of
    // someone else gives the API a 403 with a JSON error instead, as checked further down.
    EXPECT_EQ(api.status, 302);
    const auto shown = as(c.login).get("/dashboard").body;
    EXPECT_NE(shown.find(c.flash), std::string::npos) << shown.substr(0, 2000);
  }
  // The administrator's role lost (bilans, create): 403 on create, the message on the next page.
  const auto res = post("/api/dossier/create", {{"patient_id", patient}, {"type_protocole", "NV"}}, login::admin);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.json()["error"], "Permissions insuffisantes");
  // The refused API call also leaves a message for the user, which appears on the next page
  // opened.
  EXPECT_NE(as(login::admin).get("/dashboard").body.find("Accès refusé. Permissions insuffisantes."), std::string::npos);

  EXPECT_EQ(post("/api/dossier/not-a-uuid/save", Json::object()).status, 404);
  // A well-formed id that belongs to no dossier gets a JSON error, even with an empty body: the
  // dossier is looked up before the fields are checked.
  EXPECT_EQ(post("/api/dossier/00000000-0000-4000-8000-000000000000/save", Json::object()).json()["error"],
            "Dossier non trouvé");
  EXPECT_EQ(as(login::praticien).get("/patients/api/exercices/IDC").json().size(), 3u);
  EXPECT_EQ(as(login::praticien).get("/patients/api/exercices/XX").json()["error"], "Protocole invalide");

  // A colleague of the practice to whom the patient is not shared.
  add_user(principal.id, "praticien2", "Praticien");
  EXPECT_EQ(as("praticien2").get(suivi).status, 302);
  // Tries both a write to an existing dossier and the creation of a new one, since the second has
  // no dossier from which to learn the patient's owner.
  for (const auto& res : {post("/api/dossier/" + id + "/add-objectif", {{"description", "x"}}, "praticien2"),
                          post("/api/dossier/create", {{"patient_id", patient}, {"type_protocole", "NV"}}, "praticien2")}) {
    EXPECT_EQ(res.status, 403);
    EXPECT_EQ(res.json()["error"], "Accès refusé. Ce patient ne vous appartient pas.");
  }
  // Version 1 from the creation plus the practitioner's one objective; a write by the colleague
  // would have made it 3.
  EXPECT_EQ(version(id), 2) << "the colleague's call changed nothing";
}


// Deciphers what it enciphered: the text itself behind a marker, for a service used without a request.
class PlainCipher final : public models::SecureFieldCipher {
 public:
  // Ignores the practice's id, so text from one practice could be read for another; that is enough
  // for a test with a single practice.
  std::optional<std::string> encrypt_field(std::string_view value, std::int64_t) const override {
    return "plain:" + std::string(value);
  }
  std::optional<std::string> decrypt_field(std::string_view text, std::int64_t) const override {
    // Text without the six-character marker is reported as unreadable, the way a real cipher
    // answers for text it can't decipher.
    if (text.substr(0, 6) != "plain:") return std::nullopt;
    return std::string(text.substr(6));
  }
  std::optional<std::string> compute_blind_index(std::string_view, std::int64_t) const override { return std::nullopt; }
};

TEST_F(OrthoptieApi, TwoSavesOfOneVersionGiveOneSuccessAndOneConflict) {
  auto first = app->db->session();
  if (!first.is_postgresql()) GTEST_SKIP() << "row locks serialise only on PostgreSQL";
  const orthoptie::OrthoptieService service(std::make_shared<PlainCipher>());
  const auto id = models::DossierOrthoptie::create_for_patient(first, service.cipher(), patient, principal.id,
                                                              principal.praticien, "IDC").id;
  const services::Actor actor{principal.praticien, {}, principal.id};
  // Both sessions send this same body with version 1, so whichever saves second is out of date by
  // then.
  const nlohmann::ordered_json body{{"expected_version", 1}, {"data", {{"bilan", {{"racc", "x"}}}}}};

  // Takes the row lock in the first session's transaction. It has to come before the thread
  // starts, or the second session could get the lock first.
  auto locked = models::DossierOrthoptie::find_active_locked(first, id, principal.id);
  ASSERT_TRUE(locked);
  // The launch policy forces a real thread. A deferred task would run only at get(), after the
  // first save, and the two would never compete for the lock.
  auto second = std::async(std::launch::async, [&] {
    auto s = app->db->session();
    auto d = models::DossierOrthoptie::find_active_locked(s, id, principal.id);  // waits for the first
    return service.save(s, actor, *d, body).status;
  });
  // The second connection waits on the dossier's row lock before the first saves.
  auto watcher = app->db->session();
  // Gives the second session time to reach the lock. The number of rounds is limited so that the
  // test can't hang if the wait is never observed.
  for (int i = 0; i < 10000; ++i) {
    // Counts sessions waiting for a lock in this database alone, so tests running in other
    // databases on the same server don't end the loop early.
    const auto waiting = watcher.scalar(
        "SELECT COUNT(*) FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'");
    if (waiting && waiting->as_int() > 0) break;
    std::this_thread::yield();
  }
  watcher.rollback();
  // Finishing this save releases the row lock. The second session then reads version 2 while its
  // body still says 1, and gets 409.
  EXPECT_EQ(service.save(first, actor, *locked, body).status, 200);
  EXPECT_EQ(second.get(), 409);
  // One increment for two attempts: the refused save neither overwrote the document nor counted.
  EXPECT_EQ(version(id), 2);
}

}  // namespace
}  // namespace qn::orthoptie_api
