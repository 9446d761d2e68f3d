// The automatic rules on both databases: which records open a task (delay, status, hidden assessments, a
// reference that only starts like another's), a second run opening nothing, a record that cannot be
// written skipped while the others are kept, the scheduler endpoint's refusals and its lock against an
// overlapping run, and the rule pages with their audit rows.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/bilan.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/tache.hpp"
#include "app/services/redis_service.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/rules_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::taches_rules {
namespace {

using namespace std::chrono;
using Json = nlohmann::json;

constexpr const char* kToken = "jeton-du-planificateur-0123456789";

// Shared ground for the rule tests: one patient, the practice's board columns by name, and helpers
// that each open a session of their own and commit what they seed. Tests seed a rule and some
// dated records, run the checks directly with run() or over HTTP with call(), then read the result
// back through a fresh session with tasks() or tasks_referencing().
class AutomaticRules : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // Taken once and used both to date the records and as the day given to the checks, so a test
    // that crosses midnight still compares against the same day.
    today = utils::local_today();
    auto s = app->db->session();
    for (const auto& c : taches::BoardService::columns(s, principal.id)) cols[c.nom] = c.id;
    patient = test::make_patient(s, principal.id, principal.praticien, "Martin", "Paul");
    s.commit();
  }

  // The rule's tasks go to the "Fait" column with priority "Urgent", so a test can tell that these
  // values come from the rule. With no description given, the task's text holds only the reference
  // to the record.
  std::int64_t rule(const char* trigger, int delai, const std::string& titre = "Relance {patient}",
                    std::optional<std::string> description = {}) {
    auto s = app->db->session();
    models::RegleAutomatique r;
    r.cabinet_id = principal.id;
    r.nom = std::string("Règle ") + trigger;
    r.type_declencheur = trigger;
    r.titre_tache = titre;
    r.description_tache = description;
    // operator[] would insert 0 for a name missing from the map instead of failing, so the name
    // must match a column exactly, accents included.
    r.colonne_id = cols["Fait"];
    r.delai_jours = delai;
    r.priorite_tache = "Urgent";
    r.created_by = principal.admin;
    const auto id = models::RegleAutomatique::create(s, r).id;
    s.commit();
    return id;
  }
  // days_ago counts back from today, so seance(30) is dated thirty days ago. The factory's own
  // date and status are overwritten by the UPDATE, and pid replaces the fixture's patient when
  // given.
  std::int64_t seance(int days_ago, const std::string& statut = "En attente", std::optional<std::int64_t> pid = {}) {
    auto s = app->db->session();
    const auto id = test::make_billing_session(s, principal.id, pid.value_or(patient), principal.praticien);
    s.execute("UPDATE seances SET date_seance = :d, statut = :st WHERE id = :id",
              {{"d", utils::iso_date(today - days{days_ago})}, {"st", statut}, {"id", id}});
    s.commit();
    return id;
  }
  // A negative days_ago gives a future record: bilan(-1) is dated tomorrow. The added 10 h 05
  // gives the timestamp a time of day, which the reference in the task's description must
  // reproduce.
  std::int64_t bilan(int days_ago, const std::string& statut = "brouillon", bool visible = true) {
    auto s = app->db->session();
    const auto id = test::make_bilan(s, principal.id, patient, principal.praticien);
    s.execute("UPDATE bilans SET date_creation = :d, statut = :st, is_visible = :v WHERE id = :id",
              {{"d", today - days{days_ago} + hours{10} + minutes{5}}, {"st", statut}, {"v", visible}, {"id", id}});
    s.commit();
    return id;
  }
  // Both checks run whatever trigger the test's rule uses, so the task totals also show that the
  // other check added nothing.
  void run() {
    auto s = app->db->session();
    taches::check_paiement_non_effectue(s, today);
    taches::check_bilan_non_valide(s, today);
  }
  // Reads the whole table, archived tasks included, in the order of creation, so made[0] is the
  // first task written. The select list and from_row must come from the same field set for the
  // columns to line up.
  std::vector<models::Tache> tasks() {
    auto s = app->db->session();
    std::vector<models::Tache> out;
    for (const auto& r : s.query("SELECT " + models::Tache::fields().select_list() + " FROM taches ORDER BY id"))
      out.push_back(models::Tache::fields().from_row(r));
    return out;
  }
  // This is a substring match, so the caller ends the reference with a space or " du": without it,
  // "Séance #1" would also count the tasks of sessions 10 to 19.
  std::int64_t tasks_referencing(const std::string& reference) {
    return count("taches", "description LIKE :d", {{"d", "%" + reference + "%"}});
  }
  // An empty optional sends no Authorization header at all, which is a different case from a
  // header with a bad value.
  http::TestResponse call(std::optional<std::string> authorization) {
    auto client = visitor();
    http::TestRequest req;
    req.method = "POST";
    req.url = "/taches/sync/check_automatic_rules";
    if (authorization) req.headers.set("Authorization", *authorization);
    return client->request(req);
  }

  // As a fixture member it is set before SetUp runs and lives as long as the test.
  test::ScopedEnv token{"TASK_RULES_TOKEN", kToken};  // read by the endpoint at each call
  sql::Timestamp today;
  std::map<std::string, std::int64_t> cols;
  std::int64_t patient = 0;
};

TEST_F(AutomaticRules, UnpaidSessionsFromTheirDelayOn) {
  // The placeholder appears twice to check that each occurrence is replaced, not just the first.
  rule(models::taches::kTriggerPayment, 30, "Relance {patient} / {patient}");
  // With a delay of 30, the session 30 days old is due and the one 29 days old is not. "Payé" is
  // left out even at 90 days, while "Rejeté" counts as unpaid, which makes two tasks.
  const auto due = seance(30), young = seance(29), paid = seance(90, "Payé"), rejected = seance(31, "Rejeté");
  run();
  const auto made = tasks();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].titre, "Relance Paul Martin / Paul Martin");
  // The rule has no description, yet the line break that separates it from the reference is still
  // written, hence the leading newline.
  EXPECT_EQ(made[0].description, "\nSéance #" + std::to_string(due) + " du " + utils::iso_date(today - days{30}));
  EXPECT_EQ(made[0].patient_id, patient);
  EXPECT_EQ(made[0].priorite, "Urgent");
  EXPECT_EQ(made[0].colonne_id, cols["Fait"]);
  EXPECT_FALSE(made[0].is_completed());  // even in the done column
  EXPECT_EQ(made[0].created_by, principal.admin);
  EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(rejected) + " "), 1);
  EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(young) + " "), 0);
  EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(paid) + " "), 0);
  // Tasks opened by a rule leave no row in the history table.
  EXPECT_EQ(count("tache_historique"), 0);
  // A second run opens nothing more; once its task is gone, the record opens one again.
  run();
  EXPECT_EQ(tasks().size(), 2u);
  {
    auto s = app->db->session();
    // Nothing on the session itself remembers the earlier task: the task's presence is what
    // prevents a second one, so deleting it makes the session eligible again.
    s.execute("DELETE FROM taches WHERE id = :id", {{"id", made[0].id}});
    s.commit();
  }
  run();
  EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(due) + " "), 1);
}

TEST_F(AutomaticRules, AReferenceThatOnlyStartsLikeTheRecordsDoesNotBlockIt) {
  rule(models::taches::kTriggerPayment, 0);
  const auto id = seance(1);
  {
    // A done, archived task carrying the reference of another session whose id begins with this one's.
    auto s = app->db->session();
    models::Tache t;
    t.cabinet_id = principal.id;
    t.titre = "Ancienne";
    // If the session's id is 7, this text mentions "Séance #72 du", which a search for "Séance #7"
    // without its end would wrongly take as a match.
    t.description = "Voir Séance #" + std::to_string(id) + "2 du 2024-01-01";
    t.colonne_id = cols["Fait"];
    t.created_by = principal.admin;
    models::Tache::create(s, t);
    s.commit();
  }
  run();
  // The " du" right after the id leaves the older task out of the count, so the 1 is the newly
  // opened task.
  EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(id) + " du"), 1);
  // A done and archived task with the exact reference still counts as existing.
  {
    auto s = app->db->session();
    // There is no WHERE clause, so both the older task and the one just opened become done and
    // archived before the next run.
    s.execute("UPDATE taches SET completed_at = :t, is_archived = :y", {{"t", sql::utc_now()}, {"y", true}});
    s.commit();
  }
  run();
  EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(id) + " du"), 1);
}

TEST_F(AutomaticRules, UnvalidatedAssessmentsHiddenOnesIncluded) {
  rule(models::taches::kTriggerBilan, 0, "Valider le bilan de {patient}", "À valider");
  // The draft is dated 10 h 05 after the value passed as today and is still due, while tomorrow's
  // is not, so the limit works by day and not by the exact moment. The validated one is left out
  // despite its ten days.
  const auto draft = bilan(0), hidden = bilan(3, "brouillon", false), valid = bilan(10, "valide"), future = bilan(-1);
  run();
  EXPECT_EQ(tasks().size(), 2u);
  EXPECT_EQ(tasks_referencing("Bilan #" + std::to_string(draft) + " créé le " +
                              sql::format_timestamp(today + hours{10} + minutes{5})),
            1);
  EXPECT_EQ(tasks_referencing("Bilan #" + std::to_string(hidden) + " "), 1);
  EXPECT_EQ(tasks_referencing("Bilan #" + std::to_string(valid) + " "), 0);
  EXPECT_EQ(tasks_referencing("Bilan #" + std::to_string(future) + " "), 0);
  // rfind with position 0 is a "starts with" test: the rule's own description comes first, then a
  // line break, then the reference.
  EXPECT_EQ(tasks()[0].description->rfind("À valider\nBilan #", 0), 0u);
  EXPECT_EQ(tasks()[0].titre, "Valider le bilan de Paul Martin");
}

TEST_F(AutomaticRules, ARecordThatCannotBeWrittenIsSkippedAndTheOthersKept) {
  rule(models::taches::kTriggerPayment, 0);
  std::int64_t refused_patient = 0;
  {
    auto s = app->db->session();
    refused_patient = test::make_patient(s, principal.id, principal.praticien, "Refus", "Jean");
    s.commit();
  }
  // The refused record is created between two good ones of the same date, so the run is tested for
  // carrying on after a failure as well as for keeping earlier work.
  const auto first = seance(2), refused = seance(2, "En attente", refused_patient), last = seance(2);
  {
    // The database refuses any task naming this patient.
    auto s = app->db->session();
    // The title is "Relance {patient}", so the patient's name reaches NEW.titre and sets off the
    // trigger. PostgreSQL needs a separate function and, after an error, rejects further
    // statements until a rollback, at least to a savepoint. SQLite's ABORT undoes only the failing
    // statement and leaves the transaction open.
    if (s.is_postgresql()) {
      s.execute("CREATE FUNCTION refuse_refus() RETURNS trigger AS $$ BEGIN IF NEW.titre LIKE '%Refus%' THEN "
                "RAISE EXCEPTION 'refus'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
      s.execute("CREATE TRIGGER refuse_refus BEFORE INSERT ON taches FOR EACH ROW EXECUTE FUNCTION refuse_refus()");
    } else {
      s.execute("CREATE TRIGGER refuse_refus BEFORE INSERT ON taches WHEN NEW.titre LIKE '%Refus%' "
                "BEGIN SELECT RAISE(ABORT, 'refus'); END");
    }
    s.commit();
  }
  run();
  EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(first) + " "), 1);
  EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(last) + " "), 1);
  EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(refused) + " "), 0);
}

// Tasks are written many to a statement: a refusal inside the second batch skips only its record, and
// every other record, on either side of the batches' bounds, gets exactly one task.
TEST_F(AutomaticRules, ManyRecordsGetOneTaskEachAndARefusalSkipsOnlyItsOwn) {
  rule(models::taches::kTriggerPayment, 0);
  std::vector<std::int64_t> ids;
  std::int64_t refused = 0;
  {
    auto s = app->db->session();
    const auto other = test::make_patient(s, principal.id, principal.praticien, "Refus", "Jean");
    // Only index 700 belongs to the patient the trigger refuses, so 1030 sessions must give 1029
    // tasks.
    for (int i = 0; i < 1030; ++i)
      ids.push_back(test::make_billing_session(s, principal.id, i == 700 ? other : patient, principal.praticien));
    refused = ids[700];
    // The factory's dates and statuses are replaced in one statement for the whole practice. All
    // sessions then share a date, so their descriptions differ only by the session id.
    s.execute("UPDATE seances SET date_seance = :d, statut = 'En attente' WHERE cabinet_id = :c",
              {{"d", utils::iso_date(today - days{3})}, {"c", principal.id}});
    if (s.is_postgresql()) {
      s.execute("CREATE FUNCTION refuse_refus() RETURNS trigger AS $$ BEGIN IF NEW.titre LIKE '%Refus%' THEN "
                "RAISE EXCEPTION 'refus'; END IF; RETURN NEW; END $$ LANGUAGE plpgsql");
      s.execute("CREATE TRIGGER refuse_refus BEFORE INSERT ON taches FOR EACH ROW EXECUTE FUNCTION refuse_refus()");
    } else {
      s.execute("CREATE TRIGGER refuse_refus BEFORE INSERT ON taches WHEN NEW.titre LIKE '%Refus%' "
                "BEGIN SELECT RAISE(ABORT, 'refus'); END");
    }
    s.commit();
  }
  // The second round must find the same 1029 tasks: the existing ones are not doubled, and the
  // refused session, which still has no task, fails again without disturbing the rest.
  for (int round = 0; round < 2; ++round) {
    run();
    SCOPED_TRACE(round);
    const auto made = tasks();
    ASSERT_EQ(made.size(), 1029u);
    std::set<std::string> descriptions;
    for (const auto& t : made) {
      EXPECT_EQ(t.titre, "Relance Paul Martin");
      EXPECT_EQ(t.patient_id, patient);
      EXPECT_TRUE(t.created_at.has_value());
      descriptions.insert(t.description.value_or(""));
    }
    // As many distinct descriptions as tasks means that no session was given two.
    EXPECT_EQ(descriptions.size(), 1029u);
    // These are the two ends, both sides of 500 and of 1000, and the direct neighbours of the
    // refused record.
    for (const auto id : {ids[0], ids[499], ids[500], ids[699], ids[701], ids[999], ids[1000], ids[1029]})
      EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(id) + " "), 1) << id;
    EXPECT_EQ(tasks_referencing("Séance #" + std::to_string(refused) + " "), 0);
  }
}

TEST_F(AutomaticRules, EndpointRefusalsAndItsLock) {
  // One session is due from the start, so an empty task table after a refused or blocked call
  // shows that the checks did not run.
  rule(models::taches::kTriggerPayment, 0);
  seance(1);
  // In order: no header, a wrong token, the right token under another scheme, the right token with
  // one character too many, and the scheme with no token after it.
  for (const auto& header : {std::optional<std::string>{}, std::optional<std::string>{"Bearer faux"},
                             std::optional<std::string>{std::string("Basic ") + kToken},
                             std::optional<std::string>{std::string("Bearer ") + kToken + "x"},
                             std::optional<std::string>{"Bearer "}}) {
    const auto res = call(header);
    EXPECT_EQ(res.status, 403) << header.value_or("(none)");
    EXPECT_TRUE(res.body.empty());
  }
  EXPECT_TRUE(tasks().empty());
  // Another run holds the lock: the call does nothing and says so with 200.
  const auto held = app->redis->acquire_lock(taches::kRulesLock, 30);
  ASSERT_TRUE(held.has_value());
  const auto busy = call(std::string("Bearer ") + kToken);
  EXPECT_EQ(busy.status, 200);
  EXPECT_TRUE(tasks().empty());
  app->redis->release_lock(taches::kRulesLock, *held);
  const auto ok = call(std::string("Bearer ") + kToken);
  ASSERT_EQ(ok.status, 200);
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the commas
  // inside the braces.
  EXPECT_EQ(ok.json(), (Json{{"success", true}, {"message", "Règles automatiques vérifiées"}}));
  EXPECT_EQ(tasks().size(), 1u);
}

// Kept apart from AutomaticRules because that fixture sets the same variable to kToken for its
// whole life.
class EmptyRulesToken : public test::AppTest {
 protected:
  test::ScopedEnv token{"TASK_RULES_TOKEN", ""};
};

TEST_F(EmptyRulesToken, RefusesEveryCall) {
  auto client = visitor();
  http::TestRequest req;
  req.method = "POST";
  req.url = "/taches/sync/check_automatic_rules";
  for (const char* header : {"Bearer ", "Bearer x"}) {
    req.headers.set("Authorization", header);
    const auto res = client->request(req);
    EXPECT_EQ(res.status, 403) << header;
    EXPECT_TRUE(res.body.empty());
  }
}

TEST_F(AutomaticRules, RulePagesWriteAndAudit) {
  auto& client = as(test::login::admin);
  ASSERT_EQ(client.get("/taches/regles/create").status, 200);
  http::MultiDict form{{"nom", "Impayés"},         {"type_declencheur", "paiement_non_effectue"},
                       {"delai_jours", "366"},      {"titre_tache", "Relance {patient}"},
                       {"priorite_tache", "Normal"}, {"colonne_id", std::to_string(cols["À faire"])},
                       {"is_active", "y"}};
  // A refused form answers 200 and a saved one answers 302, so the status alone tells them apart;
  // the count then confirms that nothing was stored.
  ASSERT_EQ(client.post("/taches/regles/create", form).status, 200);  // delay beyond 365
  EXPECT_EQ(count("regles_automatiques"), 0);
  // The same form is reused with one value replaced. Zero is accepted as a delay.
  form.set("delai_jours", "0");
  ASSERT_EQ(client.post("/taches/regles/create", form).status, 302);
  auto s = app->db->session();
  // The scalar is dereferenced directly, which relies on the creation asserted just above having
  // stored the rule.
  const auto id = s.scalar("SELECT id FROM regles_automatiques WHERE nom = 'Impayés'")->as<std::int64_t>();
  const std::string base = "/taches/regles/" + std::to_string(id);
  EXPECT_NE(client.get("/taches/regles").body.find("Impayés"), std::string::npos);
  // Toggled twice: back to active, two audit rows.
  auto first = client.post_json(base + "/toggle", Json::object());
  EXPECT_EQ(first.json()["message"], "Règle \"Impayés\" désactivée avec succès");
  ASSERT_EQ(client.post(base + "/toggle", {}).status, 302);
  EXPECT_TRUE(s.scalar("SELECT is_active FROM regles_automatiques WHERE id = :id", {{"id", id}})->as<bool>());
  EXPECT_EQ(count("audit_logs", "action = 'toggle_regle'"), 2);
  // Of the two toggles only the first deactivated the rule, so just one audit row has this text.
  EXPECT_EQ(count("audit_logs", "action = 'toggle_regle' AND details = :d",
                  {{"d", "Règle automatique désactivée: Impayés"}}),
            1);
  form.set("nom", "Impayés anciens");
  form.set("delai_jours", "45");
  ASSERT_EQ(client.post(base + "/edit", form).status, 302);
  EXPECT_EQ(s.scalar("SELECT delai_jours FROM regles_automatiques WHERE id = :id", {{"id", id}})->as<int>(), 45);
  // Another practice's admin finds no such rule.
  auto& neighbour = as(test::login::voisin_admin);
  EXPECT_EQ(neighbour.get(base + "/edit").status, 404);
  // The rule must survive this attempt, as the owner's own delete below still finds it and reports
  // its name.
  EXPECT_EQ(neighbour.post_json(base + "/delete", Json::object()).status, 404);
  const auto gone = client.post_json(base + "/delete", Json::object());
  EXPECT_EQ(gone.json()["message"], "Règle \"Impayés anciens\" supprimée avec succès");
  EXPECT_EQ(count("regles_automatiques"), 0);
  // The audit row outlives the rule and carries the name it had when deleted, not the one it was
  // created with.
  EXPECT_EQ(count("audit_logs", "action = 'delete_regle' AND details = :d",
                  {{"d", "Suppression de la règle automatique: Impayés anciens"}}),
            1);
}

}  // namespace
}  // namespace qn::taches_rules
