// The offline-sync API on a real application: its exact answers, the online marker, snapshots under the
// practitioner sharing filter, the replay of offline actions under the pages' rules (permission, practice,
// owner access, column allow-list, audit row) and the journal run's counter.
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/audit.hpp"
#include "app/models/bilan.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/sync.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/sync_api/sync_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using http::Response;
using http::TestClient;
using http::TestResponse;
using nlohmann::json;
using nlohmann::ordered_json;

// Seeds two practices with one patient each and gives every case a single current browser,
// `client`, through which post, get and store go. A typical case queues actions with store,
// replays them with POST /sync-offline-actions, then opens its own database session to read what
// became of each action, because the replay answers only counts. Since store returns the route's
// answer, its `data.action_id` is the key that links a queued action to its stored row afterwards.
class SyncApi : public test::AppTest {
 protected:
  // The base setup has to run first: the lines after it read `principal`, `voisin` and `app`. The
  // identifiers are copied into short members so that the cases can tell the two practices and
  // their users apart.
  void SetUp() override {
    AppTest::SetUp();
    cabinet = principal.id;
    voisin_cabinet = voisin.id;
    praticien = principal.praticien;
    // A second practitioner of the same practice, who gets no sharing grant here. Cases where he
    // must see the first one's patient insert the grant themselves, and the refusal cases rely on
    // its absence.
    collegue = add_user(cabinet, "praticien2", "Praticien");
    secretaire = principal.secretaire;
    voisin_praticien = voisin.praticien;
    auto s = app->db->session();
    patient = make_patient(s, cabinet, praticien, "Durand", "Émilie");
    voisin_patient = make_patient(s, voisin_cabinet, voisin_praticien, "Martin", "Paul");
    // `anonymous` owns the visitor's browser and `client` only points to it, so the member has to
    // live as long as the case. Until sign_in is called, requests go out without a login.
    anonymous = visitor();
    client = anonymous.get();
  }

  // Commits the caller's session, so any other change pending in it is committed too; the commit
  // is what lets requests served on other sessions see the row. The birth date is a literal
  // because the optional from parse_timestamp is dereferenced unchecked, and later cases compare
  // against or reuse 1990-04-12.
  std::int64_t make_patient(sql::Session& s, std::int64_t cab, std::int64_t owner, const std::string& nom,
                            const std::string& prenom) {
    models::Patient p;
    p.cabinet_id = cab;
    p.created_by = owner;
    p.nom = nom;
    p.prenom = prenom;
    p.sexe = "F";
    p.date_naissance = *sql::parse_timestamp("1990-04-12 00:00:00");
    const auto id = models::Patient::create(s, p).id;
    s.commit();
    return id;
  }

  // The assessment always belongs to the first practice, whoever `owner` is. Its `lieu` is left
  // unset on purpose for the cases that check it is still empty after a refused update.
  std::int64_t make_bilan(std::int64_t owner, std::int64_t patient_id) {
    auto s = app->db->session();
    models::Bilan b;
    b.cabinet_id = cabinet;
    b.patient_id = patient_id;
    b.orthophoniste_id = owner;
    const auto id = models::Bilan::create(s, b).id;
    s.commit();
    return id;
  }

  // The case's further requests go through that login's browser.
  void sign_in(const char* login) { client = &as(login); }

  // Without an argument the body is an empty object, not an absent one, so the route still
  // receives valid JSON and falls back on its defaults.
  TestResponse post(const std::string& url, const json& body = json::object()) {
    return client->post_json("/api/sync" + url, body);
  }
  TestResponse get(const std::string& url) { return client->get("/api/sync" + url); }

  // Queues one action and returns the whole answer. The status is checked with EXPECT because
  // GoogleTest's ASSERT macros need a function returning void; after a failure the case therefore
  // goes on with whatever JSON came back. `record_id` is sent only when given, so a creation
  // carries no such key at all.
  json store(const std::string& type, const std::string& table, const json& data,
             std::optional<std::int64_t> record_id = {}) {
    json body{{"action_type", type}, {"table_name", table}, {"data", data}};
    if (record_id) body["record_id"] = *record_id;
    auto r = post("/store-offline-action", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // Builds the acting user for cases that call the service directly instead of through a route.
  // The user is loaded in a short session that closes on return, while the other members are
  // pointers into `app`, which must outlive the actor. An unknown identifier throws through
  // value().
  sync_api::sync::Actor actor(std::int64_t user_id) {
    auto s = app->db->session();
    return {models::User::find(s, user_id).value(), app->redis.get(), {}, app->patients.get()};
  }

  std::unique_ptr<TestClient> anonymous;
  TestClient* client = nullptr;
  std::int64_t cabinet = 0, voisin_cabinet = 0, praticien = 0, collegue = 0, secretaire = 0, voisin_praticien = 0;
  std::int64_t patient = 0, voisin_patient = 0;
};

struct AnswerRow {
  const char* method;
  const char* path;
  // No value sends the row through get, which does not look at `method`. With a value, even an
  // empty object, the row is sent as JSON with the given method.
  std::optional<json> body;
  int status;
  const char* message;  // expected `message`, or nullptr when the route answers data
};

// Each row is refused, and the order of checks shows in the answers. No conflict is created in
// this case, so number 7 names none: a missing or unknown strategy is answered 400 before any
// lookup, while a valid one gets as far as the conflict and ends in 500.
TEST_F(SyncApi, AnswersAndRefusalsOfTheRoutes) {
  sign_in(test::login::praticien);
  const std::vector<AnswerRow> rows = {
      {"GET", "/offline-data/users", {}, 400, "Table users non synchronisable"},
      {"POST", "/create-snapshot/users", json::object(), 400, "Table users non synchronisable"},
      {"GET", "/check-integrity/utilisateurs", {}, 400, "Table utilisateurs non synchronisable"},
      {"POST", "/store-offline-action", json{{"action_type", "create"}, {"table_name", "patients"}}, 400,
       "Champ data requis"},
      {"POST", "/store-offline-action", json{{"table_name", "patients"}}, 400, "Champ action_type requis"},
      {"POST", "/store-offline-action",
       json{{"action_type", "create"}, {"table_name", "users"}, {"data", {{"username", "x"}}}}, 400,
       "Table users non synchronisable"},
      {"POST", "/resolve-conflict/7", json::object(), 400, "Stratégie de résolution requise"},
      {"POST", "/resolve-conflict/7", json{{"strategy", "mine"}}, 400, "Stratégie de résolution invalide"},
      {"POST", "/resolve-conflict/7", json{{"strategy", "merge"}}, 500, "Erreur lors de la résolution du conflit"},
      {"POST", "/resolve-conflict/7", json{{"strategy", "local_wins"}}, 500,
       "Erreur lors de la résolution du conflit"},
      {"POST", "/config", json{{"sync_interval_minutes", "dix"}}, 400,
       "Champ sync_interval_minutes invalide : un nombre est attendu"},
      {"POST", "/toggle-online", json::array({1, 2}), 400, "Données JSON invalides : un objet est attendu."},
  };
  // Expectations are non-fatal here so that one wrong row does not hide the others; the trace
  // names the route that failed.
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.path);
    auto r = row.body ? client->send_json(row.method, std::string("/api/sync") + row.path, *row.body)
                      : get(row.path);
    EXPECT_EQ(r.status, row.status) << r.body;
    const auto body = r.json();
    EXPECT_EQ(body["success"], false);
    EXPECT_EQ(body["message"], row.message);
  }
  auto tables = get("/tables").json();
  // JSON arrays compare in order, so this fixes the sequence of the tables as well as the set. The
  // snapshot counts of 5 in later cases rest on the same list.
  EXPECT_EQ(tables["data"]["tables"], json({"patients", "bilans", "rendezvous", "prestations", "seances"}));
  EXPECT_EQ(tables["data"]["count"], 5);
}

// A body of a few hundred kilobytes nested to the bottom, well under the body limit, once killed the process
// that copied and wrote out `data` or `custom_data`. Over the real server: each is refused with the French
// 400 of the group, and the same connection is served afterwards.
TEST_F(SyncApi, DeeplyNestedOrNonUtf8BodiesAreRefusedAndTheServerGoesOn) {
  // nested(3) gives "[[[1]]]", and 150,000 levels make a text of 300,001 characters. The bodies
  // are kept and sent as plain text, so the test process never builds a JSON tree that deep
  // itself.
  const auto nested = [](int levels) { return std::string(levels, '[') + "1" + std::string(levels, ']'); };
  // Splices the data in as raw text, which lets a row carry content that a JSON library would
  // refuse to write, such as the Latin-1 byte below.
  const auto action = [](const std::string& data) {
    return R"({"action_type": "create", "table_name": "patients", "data": )" + data + "}";
  };
  struct Row {
    const char* name;
    const char* path;
    std::string body;
    int status;
    const char* message;
  };
  const char* too_deep = "Données JSON trop imbriquées (64 niveaux au plus).";
  // The outer object adds a level to the data: 60 nested arrays make 61 levels in all, within the
  // 64 of the message, so that row is stored. In the last row the byte E9 opens a three-byte
  // sequence in UTF-8 but is followed by a quote, which makes the text malformed.
  const std::vector<Row> rows{
      {"DeepData", "/store-offline-action", action(nested(150'000)), 400, too_deep},
      {"DeepCustomData", "/resolve-conflict/7", R"({"strategy": "merge", "custom_data": )" + nested(150'000) + "}", 400,
       too_deep},
      {"DataJustUnderTheBound", "/store-offline-action", action(nested(60)), 200, "Action stockée pour synchronisation"},
      {"Latin1InData", "/store-offline-action", action("{\"nom\": \"Dupr\xE9\"}"), 400,
       "Données JSON invalides : le texte n'est pas en UTF-8."},
  };
  // The login goes through the in-process browser, and its cookies are then handed to the socket
  // client. They have to be copied before the first wire request, otherwise the rows would be sent
  // as an anonymous visitor.
  auto browser = visitor();
  ASSERT_EQ(test::sign_in(*browser, test::login::praticien).status, 302);
  test::LiveServer live(*app->web);
  test::WireClient wire(live.port());
  wire.cookies = browser->cookies();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto r = wire.request("POST", std::string("/api/sync") + row.path, row.body, "application/json");
    // Fatal, because without a complete answer there is no JSON to parse on the lines that follow.
    ASSERT_TRUE(r.complete) << "no answer: the server died";
    EXPECT_EQ(r.status, row.status) << r.body;
    const auto answer = json::parse(r.body);
    EXPECT_EQ(answer["message"], row.message);
    EXPECT_EQ(wire.get("/api/sync/status").status, 200);
  }
  // A client that had reconnected after a refusal would count more than one connection, so this is
  // the line that proves the refusals kept it open.
  EXPECT_EQ(wire.connections(), 1);
}

// The status route creates a user's settings on first use, as the next case shows. A request
// without a login has to be stopped before that step, so the check covers both the answer and the
// absence of a settings row.
TEST_F(SyncApi, AVisitorIsNotServedAndGetsNoSettings) {
  auto r = get("/status");
  EXPECT_NE(r.status, 200);
  auto s = app->db->session();
  EXPECT_FALSE(models::SyncConfig::find_by_user(s, praticien));
}

// The colleague has just been created by SetUp and has sent no sync request, so his settings do
// not exist before this call. The answer shows the default values and the last line shows that
// they were also stored.
TEST_F(SyncApi, AFreshUsersStatusCreatesTheDefaults) {
  sign_in("praticien2");
  auto r = get("/status");
  ASSERT_EQ(r.status, 200) << r.body;
  const auto data = r.json()["data"];
  EXPECT_EQ(data["is_online"], true);
  EXPECT_EQ(data["auto_sync_enabled"], true);
  EXPECT_EQ(data["pending_changes"], 0);
  EXPECT_TRUE(data["last_sync"].is_null());
  EXPECT_TRUE(data["last_attempt"].is_null());
  EXPECT_EQ(data["conflicts_count"], 0);
  EXPECT_EQ(data["sync_interval"], 5);
  auto s = app->db->session();
  EXPECT_TRUE(models::SyncConfig::find_by_user(s, collegue));
}

// Both fields travel in one request, and the valid `auto_sync_enabled` must not be saved when the
// interval next to it is refused. The refused values come first, because their checks compare with
// the defaults of 5 minutes and true, which the accepted requests then overwrite.
TEST_F(SyncApi, AnIntervalOutOfRangeChangesNothing) {
  sign_in(test::login::praticien);
  // 0 and 61 lie just outside the range and 1 and 60 in the second loop are its ends, so both
  // bounds are shown to be inclusive.
  for (int minutes : {0, 61, -5}) {
    auto r = post("/config", {{"sync_interval_minutes", minutes}, {"auto_sync_enabled", false}});
    EXPECT_EQ(r.status, 400) << minutes;
    EXPECT_EQ(r.json()["message"], "Intervalle doit être entre 1 et 60 minutes");
    const auto config = get("/config").json()["data"];
    EXPECT_EQ(config["sync_interval_minutes"], 5);
    EXPECT_EQ(config["auto_sync_enabled"], true);
  }
  for (int minutes : {1, 60}) {
    auto r = post("/config", {{"sync_interval_minutes", minutes}, {"auto_sync_enabled", false}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["message"], "Configuration mise à jour");
    const auto config = get("/config").json()["data"];
    EXPECT_EQ(config["sync_interval_minutes"], minutes);
    EXPECT_EQ(config["auto_sync_enabled"], false);
  }
}

TEST_F(SyncApi, OfflineMarkerHoldsUntilTheNextRequestOfTheGroup) {
  sign_in(test::login::praticien);
  auto r = post("/toggle-online", {{"is_online", false}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.json()["message"], "Statut mis à jour: hors ligne");
  {
    // The marker is read from the database because asking /status would itself put the user back
    // online, as the check after this block shows.
    auto s = app->db->session();
    EXPECT_FALSE(models::SyncConfig::find_by_user(s, praticien)->is_online);
  }
  EXPECT_EQ(get("/status").json()["data"]["is_online"], true);
  // With no `is_online` in the body, the route takes the user to be online.
  EXPECT_EQ(post("/toggle-online").json()["message"], "Statut mis à jour: en ligne");
}

// The steps build on one another: the first read stores the snapshot, a direct SQL change makes it
// out of date, plain reads go on answering it, and check-integrity is what notices the change. The
// order of the calls therefore matters.
TEST_F(SyncApi, SnapshotIsStoredOnceAndAnsweredUntilRecomputed) {
  sign_in(test::login::praticien);
  auto first = get("/offline-data/patients");
  ASSERT_EQ(first.status, 200) << first.body;
  const auto data = first.json()["data"];
  // One row only: the neighbouring practice's patient, also seeded by SetUp, must not appear.
  ASSERT_EQ(data["data"].size(), 1u);
  const auto row = data["data"][0];
  EXPECT_EQ(row["nom"], "Durand");
  EXPECT_EQ(row["prenom"], "Émilie");
  EXPECT_EQ(row["date_naissance"], "1990-04-12");
  // Only the record's public fields: no history texts, no companions.
  EXPECT_FALSE(row.contains("antecedents_medicaux"));
  EXPECT_FALSE(row.contains("_adresse_encrypted"));
  {
    auto s = app->db->session();
    // A snapshot is looked up by user and table, so each user has a copy of their own for each
    // table.
    auto snap = models::SyncSnapshot::find(s, praticien, "patients").value();
    // The stored text keeps the accented letters themselves.
    EXPECT_NE(snap.snapshot_data.find("Émilie"), std::string::npos);
    EXPECT_EQ(snap.checksum, data["checksum"]);
    // The name is changed in SQL, past the application, so nothing on the way has a chance to drop
    // or rebuild the stored snapshot.
    s.execute("UPDATE patients SET nom = :n WHERE id = :id", {{"n", "Dupont"}, {"id", patient}});
    s.commit();
  }
  // The stored snapshot is answered as it is after the rows changed.
  EXPECT_EQ(get("/offline-data/patients").json()["data"]["checksum"], data["checksum"]);
  // The check recomputes the data and, on a difference, also replaces the stored snapshot. That is
  // why the second call answers "ok" with the checksum that the first one reported as new.
  auto check = get("/check-integrity/patients").json()["data"];
  EXPECT_EQ(check["status"], "mismatch");
  EXPECT_EQ(check["old_checksum"], data["checksum"]);
  EXPECT_NE(check["new_checksum"], data["checksum"]);
  auto again = get("/check-integrity/patients").json()["data"];
  EXPECT_EQ(again["status"], "ok");
  EXPECT_EQ(again["checksum"], check["new_checksum"]);
  // Unchanged data: same checksum and the time of the last change kept.
  auto a = post("/create-snapshot/patients").json()["data"];
  // Recomputing identical data must keep the same snapshot row and its time, so a client can read
  // an unchanged `created_at` as unchanged data.
  auto b = post("/create-snapshot/patients").json()["data"];
  EXPECT_EQ(a["checksum"], b["checksum"]);
  EXPECT_EQ(a["created_at"], b["created_at"]);
  EXPECT_EQ(a["snapshot_id"], b["snapshot_id"]);
}

// An empty list and a refusal are different answers. The secretary may read patients, so without a
// grant she gets 200 with no rows, while the assessments are closed to her role and answer 403.
TEST_F(SyncApi, SecretarySnapshotFollowsTheSharingGrants) {
  sign_in(test::login::secretaire);
  auto before = get("/offline-data/patients");
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_TRUE(before.json()["data"]["data"].empty());
  // Her role has no right to read assessments.
  make_bilan(praticien, patient);
  auto bilans = get("/offline-data/bilans");
  EXPECT_EQ(bilans.status, 403);
  EXPECT_EQ(bilans.json()["success"], false);
  {
    auto s = app->db->session();
    // The grant is written straight to the table, past the sharing page, so its cached list has to
    // be invalidated by hand. This comes after the commit, so that a list read again from the
    // database includes the new row.
    s.insert("practitioner_sharing_grants", {{"cabinet_id", cabinet},
                                             {"grantor_id", praticien},
                                             {"grantee_id", secretaire},
                                             {"can_access_patients", true},
                                             {"view_patients", true}});
    s.commit();
    services::data_sharing::invalidate_grants_cache(s, app->redis.get(), secretaire);
  }
  // The first read has already stored an empty snapshot. Recomputing it explicitly keeps the case
  // independent of whether a plain read would notice the new grant.
  auto after = post("/create-snapshot/patients");
  ASSERT_EQ(after.status, 200) << after.body;
  auto rows = get("/offline-data/patients").json()["data"]["data"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["id"], patient);
}

// A replayed change of a billing session drops the practice's cached billing figures; one of another table
// leaves them (a planted entry of the family shows which).
TEST_F(SyncApi, ReplayedBillingChangeDropsThePracticesCachedFigures) {
  std::int64_t billing = 0;
  {
    auto s = app->db->session();
    billing = test::make_billing_session(s, cabinet, patient, praticien);
    s.commit();
  }
  // The entry's key carries the practice's identifier, because the figures are dropped by
  // practice. Its content does not matter, only whether it is still there after each replay.
  const std::string planted = "billing_rows:" + std::to_string(cabinet) + ":planted";
  ASSERT_TRUE(app->redis->set_cache_text(planted, "[]"));
  sign_in(test::login::praticien);
  // The assessment is replayed first, while the planted entry must survive; the billing change
  // then removes it. In the opposite order the entry would already be gone and the assessment
  // would prove nothing.
  store("create", "bilans", {{"patient_id", patient}, {"date_bilan", "2026-03-02"}});
  EXPECT_EQ(post("/sync-offline-actions").json()["data"], json({{"synced", 1}, {"errors", 0}, {"total", 1}}));
  EXPECT_TRUE(app->redis->get_cache_text(planted)) << "an assessment";
  store("update", "seances", {{"statut", "Payé"}}, billing);
  // The total is 1 again, not 2: the action replayed by the previous run is not taken a second
  // time.
  EXPECT_EQ(post("/sync-offline-actions").json()["data"], json({{"synced", 1}, {"errors", 0}, {"total", 1}}));
  EXPECT_FALSE(app->redis->get_cache_text(planted)) << "a billing session";
  EXPECT_EQ(count("seances", "id = :id AND statut = 'Payé'", {{"id", billing}}), 1);
}

// The failing action is placed in the middle on purpose. The first one must stay applied and the
// third must still run, which gives 2 synced and 1 error out of 3.
TEST_F(SyncApi, ReplayOfThreeActionsWhereOneNamesAnotherPracticesPatient) {
  sign_in(test::login::praticien);
  const auto first = store("create", "bilans", {{"patient_id", patient}, {"date_bilan", "2026-03-02"}});
  const auto foreign = store("create", "bilans", {{"patient_id", voisin_patient}, {"date_bilan", "2026-03-03"}});
  const auto third = store("update", "patients", {{"nom", "Durand-Lefèvre"}}, patient);
  EXPECT_EQ(first["message"], "Action stockée pour synchronisation");
  // 36 characters is the length of a UUID in its usual text form with hyphens.
  EXPECT_EQ(first["data"]["temp_id"].get<std::string>().size(), 36u);

  auto r = post("/sync-offline-actions");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"], json({{"synced", 2}, {"errors", 1}, {"total", 3}}));
  EXPECT_EQ(r.json()["message"], "Actions synchronisées: 2 réussies, 1 erreurs");

  auto s = app->db->session();
  const auto made = models::OfflineAction::find(s, first["data"]["action_id"]).value();
  EXPECT_TRUE(made.is_synced);
  ASSERT_TRUE(made.server_record_id);
  // The replay stores the identifier of the created row on the action, which is how the new
  // assessment is found. Its practice and practitioner were not in the queued data; they come from
  // the user who replays.
  auto bilan = models::Bilan::find(s, *made.server_record_id).value();
  EXPECT_EQ(bilan.cabinet_id, cabinet);
  EXPECT_EQ(bilan.orthophoniste_id, praticien);
  EXPECT_EQ(bilan.patient_id, patient);

  const auto refused = models::OfflineAction::find(s, foreign["data"]["action_id"]).value();
  EXPECT_FALSE(refused.is_synced);
  EXPECT_EQ(refused.sync_error, "Référence invalide pour le champ patient_id");
  // Counted over the whole table, not just the user's practice, so a row written under either
  // practice would show.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM bilans WHERE patient_id = :p", {{"p", voisin_patient}})->as_int(), 0);

  EXPECT_TRUE(models::OfflineAction::find(s, third["data"]["action_id"])->is_synced);
  EXPECT_EQ(models::Patient::find(s, patient)->nom, "DURAND-LEFÈVRE");  // the service's normalisation
  // Only the two applied actions leave a replay audit row; the refused one adds none. The LIKE
  // pattern covers both kinds used here, a creation and an update.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM audit_logs WHERE user_id = :u AND action LIKE :a",
                     {{"u", praticien}, {"a", "offline_sync_%"}})
                ->as_int(),
            2);

  // The failed action is tried again at the next run, in its place, and fails again.
  auto again = post("/sync-offline-actions").json()["data"];
  EXPECT_EQ(again, json({{"synced", 0}, {"errors", 1}, {"total", 1}}));
}

// Protected columns are treated in two ways. Changing an assessment's practitioner or a companion
// column refuses the whole action, while `id`, `cabinet_id` and `created_by` on a patient are
// ignored and the rest is applied. Of the five actions only `dropped` succeeds, hence 1 synced and
// 4 errors.
TEST_F(SyncApi, ReplayNeverWritesOwnerPracticeOrCompanionColumns) {
  const auto bilan = make_bilan(praticien, patient);
  sign_in(test::login::praticien);
  const auto owner = store("update", "bilans", {{"orthophoniste_id", collegue}, {"lieu", "Cabinet"}}, bilan);
  const auto companion = store("update", "patients", {{"_adresse_encrypted", "xxx"}}, patient);
  // `ville` is the one column here that may be written, so finding "Lyon" afterwards shows that
  // the action really ran and that the other three were left out of it.
  const auto dropped = store("update", "patients",
                             {{"id", 999}, {"cabinet_id", voisin_cabinet}, {"created_by", collegue}, {"ville", "Lyon"}},
                             patient);
  const auto unknown = store("create", "bilans", {{"patient_id", patient}, {"notes_libres", "x"}});
  const auto incomplete = store("create", "bilans", {{"patient_id", patient}});
  const auto counts = post("/sync-offline-actions").json()["data"];
  EXPECT_EQ(counts, json({{"synced", 1}, {"errors", 4}, {"total", 5}}));

  auto s = app->db->session();
  EXPECT_EQ(models::OfflineAction::find(s, owner["data"]["action_id"])->sync_error,
            "Le champ orthophoniste_id ne peut pas être modifié hors ligne");
  const auto b = models::Bilan::find(s, bilan).value();
  EXPECT_EQ(b.orthophoniste_id, praticien);
  EXPECT_FALSE(b.lieu);  // the refused action left nothing half written
  EXPECT_FALSE(models::OfflineAction::find(s, companion["data"]["action_id"])->is_synced);
  const auto p = models::Patient::find(s, patient).value();
  EXPECT_FALSE(p.adresse_encrypted);
  EXPECT_EQ(p.ville, "Lyon");
  EXPECT_EQ(p.cabinet_id, cabinet);
  EXPECT_EQ(p.created_by, praticien);
  EXPECT_TRUE(models::OfflineAction::find(s, dropped["data"]["action_id"])->is_synced);
  // A creation naming no column of the table, or leaving out a required one, makes nothing.
  EXPECT_EQ(models::OfflineAction::find(s, unknown["data"]["action_id"])->sync_error, "Champ inconnu: notes_libres");
  EXPECT_EQ(models::OfflineAction::find(s, incomplete["data"]["action_id"])->sync_error,
            "Le champ date_bilan est obligatoire");
  // The one remaining row is the assessment made at the start, so neither refused creation left
  // anything behind.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM bilans")->as_int(), 1);
}

// Four actions, but synced and errors add up to only 3. The type "move" is accepted into the queue
// and counted in the total, yet it is neither applied nor recorded as a failure, which is why its
// row ends up unsynced and without an error.
TEST_F(SyncApi, ReplayOfRecordsTheUserMayNotOpen) {
  sign_in("praticien2");
  // A colleague's patient without a grant, and another practice's patient: same refusal.
  const auto unshared = store("update", "patients", {{"nom", "X"}}, patient);
  const auto foreign = store("update", "patients", {{"nom", "X"}}, voisin_patient);
  // No assessment has this number. Deleting a record that is not there counts as done, since the
  // result the client asked for already holds.
  const auto gone = store("delete", "bilans", json{{"x", 1}}, 987654);
  const auto moved = store("move", "patients", {{"nom", "X"}}, patient);
  const auto counts = post("/sync-offline-actions").json()["data"];
  EXPECT_EQ(counts, json({{"synced", 1}, {"errors", 2}, {"total", 4}}));
  auto s = app->db->session();
  EXPECT_EQ(models::OfflineAction::find(s, unshared["data"]["action_id"])->sync_error,
            "Enregistrement " + std::to_string(patient) + " introuvable ou accès refusé");
  EXPECT_EQ(models::OfflineAction::find(s, foreign["data"]["action_id"])->sync_error,
            "Enregistrement " + std::to_string(voisin_patient) + " introuvable ou accès refusé");
  EXPECT_TRUE(models::OfflineAction::find(s, gone["data"]["action_id"])->is_synced);
  const auto move = models::OfflineAction::find(s, moved["data"]["action_id"]).value();
  EXPECT_FALSE(move.is_synced);
  EXPECT_FALSE(move.sync_error);
  // Stored as seeded, not in capitals: a name that had passed through the patient service would
  // have been normalised, so this also shows that no write took place.
  EXPECT_EQ(models::Patient::find(s, patient)->nom, "Durand");
  EXPECT_EQ(models::Patient::find(s, voisin_patient)->nom, "Martin");
}

TEST_F(SyncApi, SecretaryReplayNeedsTheTablesPermission) {
  const auto bilan = make_bilan(praticien, patient);
  sign_in(test::login::secretaire);
  // Queuing the deletion succeeds even though the secretary's role does not allow it. The
  // permission is checked at replay, which is where the refusal is recorded and the assessment
  // kept.
  const auto action = store("delete", "bilans", json{{"x", 1}}, bilan);
  EXPECT_EQ(post("/sync-offline-actions").json()["data"], json({{"synced", 0}, {"errors", 1}, {"total", 1}}));
  auto s = app->db->session();
  EXPECT_TRUE(models::Bilan::find(s, bilan));
  EXPECT_EQ(models::OfflineAction::find(s, action["data"]["action_id"])->sync_error,
            "Permissions insuffisantes pour bilans");
}

TEST_F(SyncApi, InitSnapshotsEveryTableItCanRead) {
  sign_in(test::login::praticien);
  auto r = post("/init");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "Synchronisation initialisée avec succès");
  auto s = app->db->session();
  const auto config = models::SyncConfig::find_by_user(s, praticien).value();
  EXPECT_EQ(r.json()["data"]["config_id"], config.id);
  // The rows are counted in the table as well, so the figure answered by the route is compared
  // with what was really stored for this user.
  const auto stored =
      s.scalar("SELECT COUNT(*) FROM sync_snapshots WHERE user_id = :u", {{"u", praticien}})->as_int();
  EXPECT_EQ(r.json()["data"]["snapshots_created"], 5);
  EXPECT_EQ(stored, 5);
}

TEST_F(SyncApi, ConflictsAreListedAndResolvedWithinThePractice) {
  std::int64_t conflict_id = 0, voisin_conflict = 0;
  {
    auto s = app->db->session();
    // The user must be offline before the operation is logged: for an online user log_operation
    // marks the entry as synchronised at once.
    sync_api::sync::update_online_status(s, praticien, false);
    auto op = sync_api::sync::log_operation(s, praticien, cabinet, "update", "patients", patient,
                                            ordered_json{{"nom", "A"}}, ordered_json{{"nom", "B"}});
    op.mark_as_conflict(s, "Modifié des deux côtés");
    // The conflict row is inserted by hand and tied to the logged operation by
    // `sync_operation_id`. The listing takes its error and `data_after` from that operation, which
    // is why both are set there.
    conflict_id = s.insert("sync_conflicts", {{"sync_operation_id", op.id},
                                              {"user_id", praticien},
                                              {"local_data", R"({"nom": "B"})"},
                                              {"server_data", R"({"nom": "C"})"},
                                              {"is_resolved", false}});
    // A second conflict, in the other practice, checks that neither the list nor the resolution
    // reaches across practices.
    auto other = models::SyncOperation::create_operation(s, voisin_praticien, voisin_cabinet, "update", "patients",
                                                         voisin_patient);
    voisin_conflict = s.insert("sync_conflicts", {{"sync_operation_id", other.id},
                                                  {"user_id", voisin_praticien},
                                                  {"local_data", "{}"},
                                                  {"server_data", "{}"},
                                                  {"is_resolved", false}});
    s.commit();
  }
  sign_in(test::login::praticien);
  auto list = get("/conflicts").json()["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["error"], "Modifié des deux côtés");
  EXPECT_EQ(list[0]["data_after"], json({{"nom", "B"}}));
  EXPECT_EQ(get("/status").json()["data"]["conflicts_count"], 1);

  // Another practice's conflict gets the same 500 as a number that does not exist, and the end of
  // the case checks that it stays unresolved.
  EXPECT_EQ(post("/resolve-conflict/" + std::to_string(voisin_conflict), {{"strategy", "server_wins"}}).status, 500);
  // For a merge the client sends the final values in `custom_data`, and these are what is kept as
  // the resolved data: "B-C" here, neither the local "B" nor the server's "C".
  auto r = post("/resolve-conflict/" + std::to_string(conflict_id),
                {{"strategy", "merge"}, {"custom_data", {{"nom", "B-C"}}}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["message"], "Conflit résolu avec succès");
  auto s = app->db->session();
  const auto c = models::SyncConflict::find(s, conflict_id).value();
  EXPECT_TRUE(c.is_resolved);
  EXPECT_EQ(c.resolution_strategy, "merge");
  // Both sides are compared as parsed JSON, so the spacing of the stored text does not matter.
  EXPECT_EQ(ordered_json::parse(c.resolved_data.value()), ordered_json({{"nom", "B-C"}}));
  EXPECT_EQ(c.resolved_by, praticien);
  EXPECT_FALSE(models::SyncConflict::find(s, voisin_conflict)->is_resolved);
  EXPECT_TRUE(get("/conflicts").json()["data"].empty());
}

// Six queued creations are replayed by two threads at the same time. An action taken by both runs
// would make an assessment twice, which the final count of 6 would reveal.
TEST_F(SyncApi, TwoRunsAtOnceReplayEachActionOnce) {
  sign_in(test::login::praticien);
  for (int i = 0; i < 6; ++i) store("create", "bilans", {{"patient_id", patient}, {"date_bilan", "2026-05-0" + std::to_string(i + 1)}});
  const auto who = actor(praticien);
  for (int round = 0; round < 2; ++round) {
    sync_api::sync::SyncCounts a, b;
    std::thread first([&] {
      // Each thread opens its own session, as two separate requests would. The counts are written
      // through references, so they may be read only after both joins.
      auto s = app->db->session();
      a = sync_api::sync::sync_offline_actions(s, who);
    });
    std::thread second([&] {
      auto s = app->db->session();
      b = sync_api::sync::sync_offline_actions(s, who);
    });
    first.join();
    second.join();
    EXPECT_EQ(a.errors + b.errors, 0);
    // The split between the two runs depends on timing, so only the sum is checked. In round 1 the
    // limit is 0, which means round 0 must have left nothing to replay; the row counts below then
    // show that it was exactly six.
    EXPECT_LE(a.synced + b.synced, round == 0 ? 6 : 0);
  }
  auto s = app->db->session();
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM bilans WHERE patient_id = :p", {{"p", patient}})->as_int(), 6);
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM offline_actions WHERE is_synced = :y", {{"y", true}})->as_int(), 6);
}

TEST_F(SyncApi, PatientCreationGoesThroughThePatientService) {
  sign_in("praticien2");
  // The untidy values show the service's normalisation at work: "  lefèvre " becomes "LEFÈVRE",
  // "zoé" becomes "Zoé" and "lyon" becomes "Lyon". A plain insert of the queued data would have
  // kept them as typed.
  const auto made = store("create", "patients",
                          {{"nom", "  lefèvre "}, {"prenom", "zoé"}, {"date_naissance", "2001-02-03"}, {"sexe", "F"},
                           {"ville", "lyon"}, {"created_by", praticien}});
  const auto no_birth = store("create", "patients", {{"nom", "A"}, {"prenom", "B"}, {"sexe", "M"}});
  const auto notes = store("create", "patients",
                           {{"nom", "A"}, {"prenom", "B"}, {"sexe", "M"}, {"date_naissance", "2001-02-03"},
                            {"notes_internes", "x"}, {"is_active", false}});
  EXPECT_EQ(post("/sync-offline-actions").json()["data"], json({{"synced", 2}, {"errors", 1}, {"total", 3}}));
  auto s = app->db->session();
  const auto action = models::OfflineAction::find(s, made["data"]["action_id"]).value();
  ASSERT_TRUE(action.is_synced);
  const auto p = models::Patient::find(s, action.server_record_id.value()).value();
  EXPECT_EQ(p.nom, "LEFÈVRE");
  EXPECT_EQ(p.prenom, "Zoé");
  EXPECT_EQ(p.ville, "Lyon");
  EXPECT_EQ(p.cabinet_id, cabinet);
  EXPECT_EQ(p.created_by, collegue);  // the replaying user, never the data's
  EXPECT_EQ(models::OfflineAction::find(s, no_birth["data"]["action_id"])->sync_error,
            "Le champ date_naissance est obligatoire");
  // The notes and the active flag, which the creation record lacks, are stored on the new patient.
  const auto with_notes = models::OfflineAction::find(s, notes["data"]["action_id"]).value();
  ASSERT_TRUE(with_notes.is_synced) << with_notes.sync_error.value_or("");
  const auto archived = models::Patient::find(s, with_notes.server_record_id.value()).value();
  EXPECT_EQ(archived.notes_internes, "x");
  EXPECT_FALSE(archived.is_active);
  EXPECT_EQ(archived.nom, "A");
  // The service's own audit rows and the replay's, for each creation.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM audit_logs WHERE user_id = :u AND action IN ('patient_create', "
                     "'offline_sync_create')",
                     {{"u", collegue}})
                ->as_int(),
            4);
}

TEST_F(SyncApi, PatientServiceRefusalsAreStoredOnTheAction) {
  {
    auto s = app->db->session();
    // The number is written in SQL, so the existing patient holds exactly the digits that `twin`
    // sends later. The duplicate check then has something to find within the same practice.
    s.execute("UPDATE patients SET numero_securite_sociale = :n WHERE id = :id",
              {{"n", "290047512345678"}, {"id", patient}});
    // This appointment is what stands in the way of the deletion; without it the patient could be
    // removed and the second half of the case would fail.
    models::RendezVous r;
    r.cabinet_id = cabinet;
    r.patient_id = patient;
    r.orthoptiste_id = praticien;
    r.date_debut = *sql::parse_timestamp("2026-06-01 09:00:00");
    r.date_fin = *sql::parse_timestamp("2026-06-01 09:30:00");
    r.motif = "Contrôle";
    r.created_by = praticien;
    models::RendezVous::create(s, r);
    s.commit();
  }
  sign_in(test::login::praticien);
  const auto twin = store("create", "patients",
                          {{"nom", "Autre"}, {"prenom", "Eve"}, {"date_naissance", "1990-04-12"}, {"sexe", "F"},
                           {"numero_securite_sociale", "290047512345678"}});
  const auto removal = store("delete", "patients", json{{"confirm", true}}, patient);
  EXPECT_EQ(post("/sync-offline-actions").json()["data"], json({{"synced", 0}, {"errors", 2}, {"total", 2}}));
  auto s = app->db->session();
  EXPECT_EQ(models::OfflineAction::find(s, twin["data"]["action_id"])->sync_error,
            "Un patient avec ce numéro de sécurité sociale existe déjà");
  // Removing a patient who still has an appointment is refused by the service and leaves everything in place.
  EXPECT_FALSE(models::OfflineAction::find(s, removal["data"]["action_id"])->is_synced);
  EXPECT_TRUE(models::Patient::find(s, patient));
  // Still exactly one patient in the practice: the duplicate was not added and the existing one
  // was not removed.
  EXPECT_EQ(s.scalar("SELECT COUNT(*) FROM patients WHERE cabinet_id = :c", {{"c", cabinet}})->as_int(), 1);
}

// Checks the shape of the answers, not just their presence. Amounts are stored in hundredths, so
// 4550 is answered as 45.5 and 2880 as 28.8, and 90 minutes is also given as "1h30".
TEST_F(SyncApi, SnapshotsOfScheduleServicesAndBilling) {
  std::int64_t rdv = 0, seance = 0;
  {
    auto s = app->db->session();
    models::Prestation prestation;
    prestation.cabinet_id = cabinet;
    prestation.nom = "Bilan orthoptique";
    prestation.duree_minutes = 90;
    prestation.montant = 4550;
    prestation.categorie = "Bilan";
    prestation.created_by = praticien;
    // The service is created before the appointment, and the act type before the billing session,
    // because the later rows need their identifiers.
    const auto service = models::Prestation::create(s, prestation).id;
    models::RendezVous r;
    r.cabinet_id = cabinet;
    r.patient_id = patient;
    r.orthoptiste_id = praticien;
    r.prestation_id = service;
    r.date_debut = *sql::parse_timestamp("2026-06-01 09:00:00");
    r.date_fin = *sql::parse_timestamp("2026-06-01 09:45:00");
    r.motif = "Contrôle";
    r.created_by = praticien;
    rdv = models::RendezVous::create(s, r).id;
    models::ActeType acte;
    acte.cabinet_id = cabinet;
    acte.nom = "AMY 15";
    acte.categorie = "bilan";
    acte.created_by = praticien;
    models::Seance bill;
    bill.cabinet_id = cabinet;
    bill.patient_id = patient;
    bill.acte_type_id = models::ActeType::create(s, acte).id;
    bill.orthoptiste_id = praticien;
    bill.date_seance = *sql::parse_timestamp("2026-06-01 00:00:00");
    bill.montant_total = 2880;
    seance = models::Seance::create(s, bill).id;
    s.commit();
  }
  sign_in(test::login::praticien);
  const auto prestations = get("/offline-data/prestations").json()["data"]["data"];
  ASSERT_EQ(prestations.size(), 1u);
  EXPECT_EQ(prestations[0]["montant"], 45.5);
  EXPECT_EQ(prestations[0]["duree_formatted"], "1h30");
  EXPECT_EQ(prestations[0]["montant_formatted"], "45.50 €");

  const auto rendezvous = get("/offline-data/rendezvous").json()["data"]["data"];
  ASSERT_EQ(rendezvous.size(), 1u);
  EXPECT_EQ(rendezvous[0]["id"], rdv);
  EXPECT_EQ(rendezvous[0]["patient_nom"], "Émilie Durand");
  EXPECT_EQ(rendezvous[0]["orthoptiste_nom"], "Prénom Nom");
  EXPECT_EQ(rendezvous[0]["date_debut"], "2026-06-01T09:00:00");
  // The duration is not a value set above; it follows from the start at 09:00 and the end at
  // 09:45.
  EXPECT_EQ(rendezvous[0]["duree"], 45);
  EXPECT_EQ(rendezvous[0]["is_recurrent"], false);

  const auto seances = get("/offline-data/seances").json()["data"]["data"];
  ASSERT_EQ(seances.size(), 1u);
  EXPECT_EQ(seances[0]["id"], seance);
  EXPECT_EQ(seances[0]["acte"], "AMY 15");
  EXPECT_EQ(seances[0]["acte_categorie"], "bilan");
  EXPECT_EQ(seances[0]["montant_total"], 28.8);
  // A billing session's date is answered without a time, whereas the appointment's start above
  // keeps it after a "T".
  EXPECT_EQ(seances[0]["date_seance"], "2026-06-01");
  EXPECT_EQ(seances[0]["patient_full_name"], "Émilie Durand");

  // A colleague without grants sees none of them; all five tables are snapshotted for him.
  sign_in("praticien2");
  EXPECT_TRUE(get("/offline-data/rendezvous").json()["data"]["data"].empty());
  EXPECT_TRUE(get("/offline-data/seances").json()["data"]["data"].empty());
  // Tables without a visible row still get a snapshot and count, so the figure stays at 5 for a
  // user who sees no appointment or billing session.
  EXPECT_EQ(post("/init").json()["data"]["snapshots_created"], 5);
}

TEST_F(SyncApi, AppointmentReplayChecksTheServiceAndKeepsTheOwner) {
  std::int64_t voisin_service = 0;
  {
    auto s = app->db->session();
    models::Prestation prestation;
    prestation.cabinet_id = voisin_cabinet;
    prestation.nom = "Voisin";
    prestation.categorie = "Autre";
    prestation.created_by = voisin_praticien;
    // This service exists, but in the other practice. The refusal therefore comes from whose it
    // is, not from an unknown identifier.
    voisin_service = models::Prestation::create(s, prestation).id;
    s.commit();
  }
  sign_in(test::login::praticien);
  const json rdv{{"patient_id", patient},
                 {"date_debut", "2026-06-02T10:00:00"},
                 {"date_fin", "2026-06-02T10:30:00"},
                 {"motif", "Séance"}};
  const auto ok = store("create", "rendezvous", rdv);
  // The second action is a copy of the first with one field added, so the difference between the
  // two outcomes can only come from `prestation_id`.
  json foreign = rdv;
  foreign["prestation_id"] = voisin_service;
  const auto refused = store("create", "rendezvous", foreign);
  EXPECT_EQ(post("/sync-offline-actions").json()["data"], json({{"synced", 1}, {"errors", 1}, {"total", 2}}));
  auto s = app->db->session();
  const auto made = models::OfflineAction::find(s, ok["data"]["action_id"]).value();
  // None of these three columns was in the queued data: both user columns are filled with the user
  // who replays, and the status starts as "en_attente".
  auto row = s.query_one("SELECT orthoptiste_id, created_by, statut FROM rendezvous WHERE id = :id",
                         {{"id", made.server_record_id.value()}});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->get<std::int64_t>("orthoptiste_id"), praticien);
  EXPECT_EQ(row->get<std::int64_t>("created_by"), praticien);
  EXPECT_EQ(row->get<std::string>("statut"), "en_attente");
  EXPECT_EQ(models::OfflineAction::find(s, refused["data"]["action_id"])->sync_error,
            "Référence invalide pour le champ prestation_id");
}

// An appointment moved or confirmed offline gets a new revision number on the server, as on its pages, so
// that the patient's calendar takes the next text sent; a change of its reason alone keeps the number.
TEST_F(SyncApi, AppointmentReplayRaisesTheRevisionOnAMoveOrAStatusChange) {
  sign_in(test::login::praticien);
  const auto created = store("create", "rendezvous",
                             {{"patient_id", patient},
                              {"date_debut", "2026-06-02T10:00:00"},
                              {"date_fin", "2026-06-02T10:30:00"},
                              {"motif", "Séance"}});
  ASSERT_EQ(post("/sync-offline-actions").json()["data"]["synced"], 1);
  std::int64_t id = 0;
  {
    auto s = app->db->session();
    id = models::OfflineAction::find(s, created["data"]["action_id"])->server_record_id.value();
  }
  // The rows share one appointment and build on each other, so their order counts. The number
  // stays 0 for the reason, stays 0 when the same times are sent again, rises to 1 with the move
  // and to 2 with the confirmation. The second row shows that the values are compared, not merely
  // present.
  const struct {
    const char* name;
    json change;
    std::int64_t sequence;
  } cases[] = {
      {"reason", {{"motif", "Bilan"}}, 0},
      {"same times", {{"date_debut", "2026-06-02T10:00:00"}, {"date_fin", "2026-06-02T10:30:00"}}, 0},
      {"moved", {{"date_debut", "2026-06-02T11:00:00"}, {"date_fin", "2026-06-02T11:30:00"}}, 1},
      {"confirmed", {{"statut", "confirmé"}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store("update", "rendezvous", c.change, id);
    ASSERT_EQ(post("/sync-offline-actions").json()["data"]["synced"], 1);
    auto s = app->db->session();
    EXPECT_EQ(s.scalar("SELECT ics_sequence FROM rendezvous WHERE id = :id", {{"id", id}})->as_int(), c.sequence);
  }
}

// An appointment's reason written offline carries the folded copy the appointment search compares.
TEST_F(SyncApi, AppointmentReasonReplayedWithItsFoldedCopy) {
  sign_in(test::login::praticien);
  const auto created = store("create", "rendezvous",
                             {{"patient_id", patient},
                              {"date_debut", "2026-06-02T10:00:00"},
                              {"date_fin", "2026-06-02T10:30:00"},
                              {"motif", "Séance ÉTÉ"}});
  ASSERT_EQ(post("/sync-offline-actions").json()["data"]["synced"], 1);
  std::int64_t id = 0;
  {
    auto s = app->db->session();
    id = models::OfflineAction::find(s, created["data"]["action_id"])->server_record_id.value();
    // Folding lowers the case and removes the accents: "Séance ÉTÉ" becomes "seance ete". The
    // update below checks that the copy follows the new reason and does not keep the old one.
    EXPECT_EQ(models::RendezVous::find(s, id)->motif_search, "seance ete");
  }
  store("update", "rendezvous", {{"motif", "Contrôle BILAN"}}, id);
  ASSERT_EQ(post("/sync-offline-actions").json()["data"]["synced"], 1);
  auto s = app->db->session();
  EXPECT_EQ(models::RendezVous::find(s, id)->motif_search, "controle bilan");
}

// A grant withdrawn after the colleague's offline snapshot was made: the snapshot must not go on serving
// the grantor's patients. The sharing page drops it with the change; a grant gone another way (with its
// grantor, once the cached grant list has expired) makes the next read rebuild it.
struct Revocation {
  const char* name;
  // Run in the middle of each row, after the snapshot has been made with the grant in force and
  // before the next read.
  std::function<void()> revoke;
  // Whether the stored snapshot is already gone right after `revoke`. When false, the row is still
  // there and it is the next read that must replace it.
  bool drops_snapshot;
};

TEST_F(SyncApi, SnapshotAfterRevocation) {
  // A change on the sharing page by `login`, naming the other one.
  const auto page = [this](const char* login, const char* method, std::string path, std::int64_t other,
                           json body = json::object()) {
    // Captures by copy because the function runs long after `page` has returned, when references
    // to its parameters would be dangling. It uses as() directly and leaves `client` alone, so the
    // reads in the loop remain the colleague's even when the practitioner makes the change.
    return [=, this] {
      const auto r = as(login).send_json(method, "/parametres/partage-praticien/api" + path + std::to_string(other), body);
      EXPECT_EQ(r.status, 200) << r.body;
    };
  };
  const std::vector<Revocation> rows{
      {"everything revoked", page(test::login::praticien, "POST", "/revoke-all/", collegue), true},
      {"patients unticked", page(test::login::praticien, "PUT", "/grant/", collegue, {{"patients", false}}), true},
      {"hidden by the colleague", page("praticien2", "PUT", "/my-access/", praticien, {{"patients", false}}), true},
      {"grant row gone without the page",
       [this] {
         auto s = app->db->session();
         s.execute("DELETE FROM practitioner_sharing_grants");
         s.commit();
         app->redis->delete_cache("sharing_grants:*");  // the cached list has expired
       },
       false},
  };
  sign_in("praticien2");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      auto s = app->db->session();
      // Clears what the previous row left in the table, since some changes may only have altered
      // the grant instead of deleting it, and starts each row from one full grant.
      s.execute("DELETE FROM practitioner_sharing_grants");
      s.insert("practitioner_sharing_grants", {{"cabinet_id", cabinet},
                                               {"grantor_id", praticien},
                                               {"grantee_id", collegue},
                                               {"can_access_patients", true},
                                               {"view_patients", true}});
      s.commit();
      services::data_sharing::invalidate_grants_cache(s, app->redis.get(), collegue);
    }
    ASSERT_EQ(post("/create-snapshot/patients").status, 200);
    // Makes sure that the snapshot really held the patient; otherwise the empty list after the
    // revocation would prove nothing.
    ASSERT_EQ(get("/offline-data/patients").json()["data"]["data"].size(), 1u);

    row.revoke();
    {
      auto s = app->db->session();
      // Checked before the next read, because that read stores a snapshot again and would hide
      // whether the change had dropped it.
      EXPECT_EQ(models::SyncSnapshot::find(s, collegue, "patients").has_value(), !row.drops_snapshot);
    }
    const auto after = get("/offline-data/patients");
    ASSERT_EQ(after.status, 200) << after.body;
    EXPECT_TRUE(after.json()["data"]["data"].empty()) << after.body;
    auto s = app->db->session();
    // In both situations the read leaves a stored snapshot that matches its answer, so the emptied
    // list is saved and not just filtered on the way out.
    EXPECT_EQ(models::SyncSnapshot::find(s, collegue, "patients")->checksum, after.json()["data"]["checksum"]);
  }
}

// An offline update meets the record as it is at replay time: changed online after the action was
// stored, the record is kept and the owner gets a conflict with both versions; otherwise it is applied.
// The owner's choice then decides: the client's version is written, the server's left as it is.
struct StaleCase {
  const char* name;
  const char* table;
  bool changed_online_after;
  // Null exactly where no conflict is expected; the loop leaves those rows before the strategy is
  // turned into a string, which a null pointer would not allow.
  const char* strategy;  // the owner's resolution of the conflict
};

// Runs each row from queuing to settlement on the same two records. Rows without a conflict stop
// once the update is seen to be applied; the others go on through the listing, the stored
// conflict, an empty second run and the owner's choice.
TEST_F(SyncApi, AnUpdateOlderThanTheRecordsLastChangeBecomesAConflict) {
  const std::vector<StaleCase> rows{
      {"patient changed online after, client's kept", "patients", true, "local_wins"},
      {"patient changed online after, server's kept", "patients", true, "server_wins"},
      {"patient changed online before", "patients", false, nullptr},
      {"assessment changed online after, client's kept", "bilans", true, "local_wins"},
      {"assessment changed online after, server's kept", "bilans", true, "server_wins"},
      {"assessment changed online before", "bilans", false, nullptr},
  };
  const auto bilan = make_bilan(praticien, patient);
  sign_in(test::login::praticien);
  const auto an_hour_ago = sql::utc_now() - std::chrono::hours(1);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const bool patients = std::string(row.table) == "patients";
    const std::int64_t record = patients ? patient : bilan;
    // Each table has its own text column and its own column for the last change. The names are
    // joined into the SQL below, which is acceptable only because they are constants of this case.
    const std::string column = patients ? "nom" : "lieu";
    const std::string stamp = patients ? "updated_at" : "date_modification";
    const std::string online_value = patients ? "EN LIGNE" : "Domicile";
    const auto stored = store("update", row.table, {{column, "Hors ligne"}}, record);
    const std::int64_t action_id = stored["data"]["action_id"];
    {
      // The client recorded its change an hour ago; the online change is stamped before or after it.
      auto s = app->db->session();
      s.execute("UPDATE offline_actions SET created_at = :t WHERE id = :id", {{"t", an_hour_ago}, {"id", action_id}});
      // The times are set in SQL so that the comparison does not depend on the speed of the test.
      // The action dates from 60 minutes ago; the online change is stamped either now, hence
      // later, or 65 minutes ago, hence earlier.
      const auto online = row.changed_online_after ? sql::utc_now() : an_hour_ago - std::chrono::minutes(5);
      s.execute("UPDATE " + std::string(row.table) + " SET " + column + " = :v, " + stamp + " = :t WHERE id = :id",
                {{"v", online_value}, {"t", online}, {"id", record}});
      s.commit();
    }
    // Taken as a baseline so that the later checks speak only of the conflict this row adds and
    // then removes.
    const auto conflicts_before = get("/status").json()["data"]["conflicts_count"].get<int>();
    const auto counts = post("/sync-offline-actions").json()["data"];
    EXPECT_EQ(counts["total"], 1);
    EXPECT_EQ(counts["synced"], row.changed_online_after ? 0 : 1);
    EXPECT_EQ(counts["errors"], row.changed_online_after ? 1 : 0);

    auto s = app->db->session();
    const auto kept = s.query_one("SELECT " + column + " AS v FROM " + row.table + " WHERE id = :id", {{"id", record}});
    const auto action = models::OfflineAction::find(s, action_id).value();
    if (!row.changed_online_after) {
      EXPECT_TRUE(action.is_synced);
      // Compared with the online value rather than with the queued text, because a patient's name
      // is stored in capitals after the replay while an assessment's place is stored as sent.
      EXPECT_NE(kept->get<std::string>("v"), online_value);
      continue;
    }
    EXPECT_EQ(kept->get<std::string>("v"), online_value);
    EXPECT_FALSE(action.is_synced);
    EXPECT_EQ(action.sync_status, "conflict");
    // Listed for the owner, with the server's version before and the client's after.
    const auto listed = get("/conflicts").json()["data"];
    ASSERT_EQ(listed.size(), static_cast<std::size_t>(conflicts_before + 1));
    // The newest conflict is expected at the end of the list.
    const auto& last = listed.back();
    EXPECT_EQ(last["table_name"], row.table);
    EXPECT_EQ(last["record_id"], record);
    EXPECT_EQ(last["data_after"], json({{column, "Hors ligne"}}));
    // The server's side holds only the column the action wanted to change, not the whole record.
    EXPECT_EQ(last["data_before"], json({{column, online_value}}));
    EXPECT_EQ(last["error"], action.sync_error.value_or(""));
    // A search limited to position 0 is a test of the beginning of the text. The date that follows
    // varies from run to run and is left out of the comparison.
    EXPECT_EQ(action.sync_error.value_or("").rfind("Conflit: l'enregistrement " + std::to_string(record) + " a été modifié le ", 0),
              0u);
    ASSERT_TRUE(last["conflict_id"].is_number_integer()) << last.dump();
    const auto conflict = models::SyncConflict::find(s, last["conflict_id"].get<std::int64_t>()).value();
    EXPECT_EQ(conflict.user_id, praticien);
    EXPECT_EQ(conflict.sync_operation_id, last["id"]);
    EXPECT_EQ(json::parse(conflict.local_data), json({{column, "Hors ligne"}}));
    EXPECT_EQ(json::parse(conflict.server_data), json({{column, online_value}}));
    EXPECT_FALSE(conflict.is_resolved);
    // Set aside: the next run does not take it again; the owner settles it by the listed identifier.
    EXPECT_EQ(post("/sync-offline-actions").json()["data"]["total"], 0);
    const auto resolved = post("/resolve-conflict/" + std::to_string(conflict.id), {{"strategy", row.strategy}});
    EXPECT_EQ(resolved.status, 200) << resolved.body;
    EXPECT_EQ(get("/conflicts").json()["data"].size(), static_cast<std::size_t>(conflicts_before));
    const bool client_kept = std::string(row.strategy) == "local_wins";
    const auto settled = s.query_one("SELECT " + column + " AS v FROM " + row.table + " WHERE id = :id", {{"id", record}});
    // Keeping the client's version writes it through the usual path, so the patient's name comes
    // out as "HORS LIGNE" while the assessment keeps "Hors ligne".
    EXPECT_EQ(settled->get<std::string>("v"), client_kept ? (patients ? "HORS LIGNE" : "Hors ligne") : online_value);
    // Only the choice that writes the client's version marks the action as synchronised; keeping
    // the server's settles the conflict but leaves the action unsynced.
    EXPECT_EQ(models::OfflineAction::find(s, action_id)->is_synced, client_kept);
  }
}

// If the first update's own write counted as an online change, the second action, dated an hour
// back, would look older than the record and become a conflict. Both must be applied in one run,
// each to its own column.
TEST_F(SyncApi, TwoOfflineUpdatesOfOneRecordInOneRunAreNoConflict) {
  sign_in(test::login::praticien);
  const auto first = store("update", "patients", {{"nom", "Premier"}}, patient);
  const auto second = store("update", "patients", {{"ville", "Lyon"}}, patient);
  {
    auto s = app->db->session();
    const auto earlier = sql::utc_now() - std::chrono::hours(1);
    s.execute("UPDATE offline_actions SET created_at = :t", {{"t", earlier}});
    // The record's last change is put a minute before both actions, so that nothing outside the
    // run itself can make them look late.
    s.execute("UPDATE patients SET updated_at = :t WHERE id = :id",
              {{"t", earlier - std::chrono::minutes(1)}, {"id", patient}});
    s.commit();
  }
  EXPECT_EQ(post("/sync-offline-actions").json()["data"], json({{"synced", 2}, {"errors", 0}, {"total", 2}}));
  auto s = app->db->session();
  const auto p = models::Patient::find(s, patient).value();
  EXPECT_EQ(p.nom, "PREMIER");
  EXPECT_EQ(p.ville, "Lyon");
}

// Conflicts are their owner's: a colleague of the same practice, an administrator included, cannot
// resolve them, no more than another practice's user.
struct ResolveCase {
  const char* login;
  bool resolves;
};

TEST_F(SyncApi, OnlyTheOwnerResolvesAConflict) {
  const std::vector<ResolveCase> rows{
      {"praticien2", false},
      {test::login::admin, false},
      {test::login::voisin, false},
      {test::login::praticien, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.login);
    std::int64_t conflict_id = 0;
    {
      auto s = app->db->session();
      // Every row opens a conflict of its own, so a resolution or refusal in one row cannot
      // influence the next.
      conflict_id = models::SyncConflict::open(s, praticien, cabinet, "update", "patients", patient,
                                               ordered_json{{"nom", "A"}}, ordered_json{{"nom", "B"}}, "Conflit")
                        .id;
      s.commit();
    }
    sign_in(row.login);
    const auto r = post("/resolve-conflict/" + std::to_string(conflict_id), {{"strategy", "server_wins"}});
    // A user who is not the owner gets 500, the same answer as for a conflict that does not exist.
    EXPECT_EQ(r.status, row.resolves ? 200 : 500) << r.body;
    auto s = app->db->session();
    const auto c = models::SyncConflict::find(s, conflict_id).value();
    EXPECT_EQ(c.is_resolved, row.resolves);
    EXPECT_EQ(c.resolved_by.has_value(), row.resolves);
  }
}

// A failing action is tried again at each run, in its place, until its bound; then it is left as failed
// and shows in the status. One whose cause goes away before the bound is replayed.
struct RetryCase {
  const char* name;
  int fixed_after;  // runs after which the colleague opens the patient; 0: never
};

// The bound is read from the model, so the case follows it if it changes. The second row opens the
// patient after run bound - 1, the last one that may fail without giving up; run bound then
// succeeds and run bound + 1 finds nothing to do.
TEST_F(SyncApi, AFailingActionIsRetriedUpToItsBound) {
  const int bound = models::OfflineAction::kMaxAttempts;
  const std::vector<RetryCase> rows{
      {"never fixed", 0},
      {"fixed before the bound", bound - 1},
  };
  sign_in("praticien2");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    {
      auto s = app->db->session();
      s.execute("DELETE FROM practitioner_sharing_grants");
      // The first row leaves an action marked as failed. Without this deletion it would still be
      // counted in `failed_actions` when the second row expects 0.
      s.execute("DELETE FROM offline_actions");
      s.commit();
      services::data_sharing::invalidate_grants_cache(s, app->redis.get(), collegue);
    }
    // The colleague's patient, not opened to him: the update is refused until it is.
    const std::int64_t action_id = store("update", "patients", {{"ville", "Nantes"}}, patient)["data"]["action_id"];
    // One run more than the bound is needed to show that an abandoned action is no longer taken:
    // its total is 0 and its number of attempts stays at the bound.
    for (int run = 1; run <= bound + 1; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const auto counts = post("/sync-offline-actions").json()["data"];
      auto s = app->db->session();
      const auto action = models::OfflineAction::find(s, action_id).value();
      if (row.fixed_after && run > row.fixed_after) {
        EXPECT_EQ(counts["synced"], run == row.fixed_after + 1 ? 1 : 0);
        EXPECT_TRUE(action.is_synced);
        EXPECT_EQ(action.sync_status, "synced");
        continue;
      }
      EXPECT_EQ(counts["total"], run <= bound ? 1 : 0);
      EXPECT_EQ(counts["errors"], run <= bound ? 1 : 0);
      EXPECT_EQ(action.attempts, std::min(run, bound));
      // The status changes on the run that reaches the bound, not on the one after it.
      EXPECT_EQ(action.sync_status, run < bound ? "pending" : "failed");
      EXPECT_FALSE(action.is_synced);
      // The grant is added after this run's checks, so it takes effect from the next run on. Runs
      // start at 1, so a `fixed_after` of 0 never matches.
      if (run == row.fixed_after) {
        s.insert("practitioner_sharing_grants", {{"cabinet_id", cabinet},
                                                 {"grantor_id", praticien},
                                                 {"grantee_id", collegue},
                                                 {"can_access_patients", true},
                                                 {"view_patients", true}});
        s.commit();
        services::data_sharing::invalidate_grants_cache(s, app->redis.get(), collegue);
      }
    }
    EXPECT_EQ(get("/status").json()["data"]["failed_actions"], row.fixed_after ? 0 : 1);
  }
}

// Texts longer than their column are refused with a French message before anything is stored.
struct LengthCase {
  const char* name;
  json body;
  int status;
  // Null when the expected text is built from the row's own table name, which is too long to write
  // out twice.
  const char* message;
};

// The limit counts characters, not bytes. The letter é takes two bytes in UTF-8, so twenty of them
// make 40 bytes and are still accepted, while 21 plain letters are not. For the 60-character table
// name the answer is that the table cannot be synchronised, not that the name is too long.
TEST_F(SyncApi, OverLongFieldsAreRefusedWith400) {
  std::string twenty_accented;
  for (int i = 0; i < 20; ++i) twenty_accented += "é";
  const std::vector<LengthCase> rows{
      {"type of 21 characters",
       {{"action_type", std::string(21, 'u')}, {"table_name", "patients"}, {"data", {{"nom", "X"}}}},
       400,
       "Champ action_type trop long (20 caractères au plus)"},
      {"type of 20 characters in 40 bytes",
       {{"action_type", twenty_accented}, {"table_name", "patients"}, {"data", {{"nom", "X"}}}},
       200,
       "Action stockée pour synchronisation"},
      {"table name of 60 characters",
       {{"action_type", "update"}, {"table_name", std::string(60, 't')}, {"data", {{"nom", "X"}}}},
       400,
       nullptr},
  };
  sign_in(test::login::praticien);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto before = count("offline_actions");
    const auto r = post("/store-offline-action", row.body);
    EXPECT_EQ(r.status, row.status) << r.body;
    const std::string message =
        row.message ? row.message : "Table " + row.body["table_name"].get<std::string>() + " non synchronisable";
    EXPECT_EQ(r.json()["message"], message);
    // A refusal must leave the table as it was, and an accepted action adds exactly one row.
    EXPECT_EQ(count("offline_actions"), before + (row.status == 200 ? 1 : 0));
  }
}

// The journal, through the service.
class SyncJournal : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = models::Cabinet::create_default_cabinet(s()).id;
    user = test::make_user(s(), cabinet, "praticien1", "Praticien");
    s().commit();
  }
  std::int64_t cabinet = 0, user = 0;
};

TEST_F(SyncJournal, RunTakesAHundredAndLeavesTheRestCounted) {
  // The user has to be offline first, otherwise every entry would be marked as synchronised when
  // logged and the run would find none.
  sync_api::sync::update_online_status(s(), user, false);
  // Record numbers run from 1 to 105 in the order of logging. After a run of 100 the lowest one
  // still pending must therefore be 101, which is how the order is checked below.
  for (int i = 0; i < 105; ++i) sync_api::sync::log_operation(s(), user, cabinet, "update", "patients", i + 1);
  EXPECT_EQ(models::SyncConfig::find_by_user(s(), user)->pending_changes_count, 105);
  const auto counts = sync_api::sync::sync_all_pending(s(), user);
  EXPECT_EQ(counts.synced, 100);
  EXPECT_EQ(counts.errors, 0);
  EXPECT_EQ(counts.total, 100);
  const auto config = models::SyncConfig::find_by_user(s(), user).value();
  EXPECT_EQ(config.pending_changes_count, 5);
  EXPECT_TRUE(config.last_successful_sync);
  EXPECT_TRUE(config.last_sync_attempt);
  // The oldest were taken first.
  EXPECT_EQ(s().scalar("SELECT MIN(record_id) FROM sync_operations WHERE sync_status = 'pending'")->as_int(), 101);
  // The second run takes the remaining five and brings the counter down to 0, so the counter
  // follows the entries instead of being reset by a run.
  EXPECT_EQ(sync_api::sync::sync_all_pending(s(), user).total, 5);
  EXPECT_EQ(models::SyncConfig::find_by_user(s(), user)->pending_changes_count, 0);
}

TEST_F(SyncJournal, OnlineUserEntriesAreMarkedAtOnce) {
  // No status was set for this user, and the default is online. The entry is therefore stored as
  // already synchronised and the pending counter is not raised.
  auto op = sync_api::sync::log_operation(s(), user, cabinet, "create", "patients", 7, ordered_json::object(),
                                          ordered_json{{"nom", "Émilie"}});
  const auto stored = models::SyncOperation::find(s(), op.id).value();
  EXPECT_EQ(stored.sync_status, "synced");
  EXPECT_FALSE(stored.data_before);  // an empty object is stored as null
  // The journal stores compact JSON and keeps accented letters as they are. The queued actions use
  // another form, with a space after the colon and é-like letters escaped, as the cleanup case
  // shows; text comparisons have to respect the difference.
  EXPECT_EQ(stored.data_after, R"({"nom":"Émilie"})");
  EXPECT_EQ(stored.sync_uuid.size(), 36u);
  EXPECT_EQ(models::SyncConfig::find_by_user(s(), user)->pending_changes_count, 0);
}

// Sets up one synchronised and one pending row in each of the two tables, all of the same age.
// Only the synchronised ones may ever be removed, so one row per table has to remain.
TEST_F(SyncJournal, CleanupKeepsRecentAndUnsynchronisedData) {
  sync_api::sync::update_online_status(s(), user, false);
  auto old_op = models::SyncOperation::create_operation(s(), user, cabinet, "update", "patients", 1);
  old_op.mark_as_synced(s());
  models::SyncOperation::create_operation(s(), user, cabinet, "update", "patients", 2);
  auto action = models::OfflineAction::create_action(s(), user, cabinet, "create", "patients", {{"nom", "É"}});
  EXPECT_EQ(action.action_data, R"({"nom": "\u00c9"})");
  action.mark_as_synced(s());
  s().commit();
  // Marking the action without giving a server record leaves that column null.
  EXPECT_FALSE(models::OfflineAction::find(s(), action.id)->server_record_id);
  models::OfflineAction::create_action(s(), user, cabinet, "create", "patients", {{"nom", "B"}});

  const auto now = sql::utc_now();
  // Age is simulated by passing a later present instead of changing the rows. With a limit of 30
  // days, a present 29 days ahead keeps everything and one 31 days ahead removes the synchronised
  // operation and action.
  auto kept = sync_api::sync::cleanup_old_sync_data(s(), 30, now + std::chrono::days(29));
  EXPECT_EQ(kept.operations, 0);
  EXPECT_EQ(kept.actions, 0);
  auto gone = sync_api::sync::cleanup_old_sync_data(s(), 30, now + std::chrono::days(31));
  EXPECT_EQ(gone.operations, 1);
  EXPECT_EQ(gone.actions, 1);
  // What is left is the pending row, although it is just as old as the one removed: age alone does
  // not make unsynchronised data disposable.
  EXPECT_EQ(s().scalar("SELECT COUNT(*) FROM sync_operations")->as_int(), 1);
  EXPECT_EQ(s().scalar("SELECT COUNT(*) FROM offline_actions")->as_int(), 1);
}

}  // namespace
}  // namespace qn
