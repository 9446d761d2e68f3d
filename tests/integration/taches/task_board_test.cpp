// The task board through the real application and its service on both databases: the default columns
// (also when two first visits race), the completion rules of the done column, creation with subtasks,
// the choices another practice's ids cannot reach, the move's refusals and its lock against a deletion,
// the edit's history, and the deletion of a task with its rows and only the practice's own files.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/tache.hpp"
#include "app/taches/board_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::taches_board {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using models::Tache;

// Page text as a reader sees it.
std::string board_text(std::string s) {
  // Turns three spellings of the escaped apostrophe back into a plain one, so that French messages
  // such as "n'est pas un choix valide" can be searched as typed. Other entities stay encoded:
  // "&lt;" remains "&lt;", which lets a test still tell escaped markup from real markup. The
  // search resumes at the replaced position, where a lone apostrophe cannot begin an entity again,
  // so the loop ends.
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;"})
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), "'");
  return s;
}

// Fixture with two practices, principal and voisin, each given one patient. The helpers below open
// a session of their own for each call, so a test sees through them what has been committed, and
// has to commit its own setup before the application can read it.
class TaskBoard : public test::AppTest {
 protected:
  // The folder name carries 8 random bytes, 16 hex digits, so runs side by side do not share
  // files. It has to be set before start(), because the configure callback copies it into the
  // application's configuration. The patients are committed at the end, as requests and helpers
  // work in other sessions.
  void SetUp() override {
    uploads = fs::temp_directory_path() / ("qn-taches-" + crypto::hex_lower(crypto::random_bytes(8)));
    start({.env = {}, .configure = [this](config::Config& c) { c.upload_folder = uploads; }});
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.praticien, "Martin", "Paul");
    voisin_patient = test::make_patient(s, voisin.id, voisin.praticien, "Durand", "Jeanne");
    s.commit();
  }
  // The application goes down first, then its files. The error_code overload reports a filesystem
  // failure through ec instead of throwing, so a leftover folder does not turn a passed test into
  // a failed one.
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(uploads, ec);
  }

  // The practice's columns by name, made by a first visit of the board.
  std::map<std::string, std::int64_t> columns(std::int64_t cabinet) {
    // Nothing is committed here, yet the returned ids are used from other sessions straight
    // afterwards: the tests count on BoardService::columns leaving its new rows stored. Lookups in
    // the map go by exact name, and operator[] with a misspelt name would yield id 0 rather than
    // an error.
    auto s = app->db->session();
    std::map<std::string, std::int64_t> out;
    for (const auto& c : taches::BoardService::columns(s, cabinet)) out[c.nom] = c.id;
    return out;
  }
  // Reads the row again in a new session on each call, so an assertion after a request compares
  // stored state and not a stale object. It is meant for tasks that still exist; value() has
  // nothing to give for a deleted one.
  Tache task(std::int64_t id) {
    auto s = app->db->session();
    return Tache::find(s, id).value();
  }
  // Inserts a task through the model, past the routes and the service, so it starts without a
  // history row; tests that expect an empty history rely on that. A cabinet of 0 stands for the
  // principal practice, and for another one the creator is voisin's admin, so practice and creator
  // match.
  std::int64_t make(std::int64_t colonne, const std::string& titre = "Rappeler", std::int64_t cabinet = 0) {
    auto s = app->db->session();
    Tache t;
    t.cabinet_id = cabinet ? cabinet : principal.id;
    t.titre = titre;
    t.colonne_id = colonne;
    t.created_by = cabinet && cabinet != principal.id ? voisin.admin : principal.admin;
    const auto id = Tache::create(s, t).id;
    s.commit();
    return id;
  }
  // Ordering by id gives the entries in the order they were written, which lets tests compare
  // whole sequences or take back() as the latest. NULL details come out as an empty string, so a
  // row without details still counts as an entry.
  std::vector<std::string> history(std::int64_t id, const std::string& action) {
    auto s = app->db->session();
    std::vector<std::string> out;
    for (const auto& r : s.query("SELECT details FROM tache_historique WHERE tache_id = :t AND action = :a ORDER BY id",
                                 {{"t", id}, {"a", action}}))
      out.push_back(r.opt<std::string>("details").value_or(""));
    return out;
  }
  // The smallest form the tests expect to be accepted. Callers then replace one field with set(),
  // or use add() where a field such as "assignes" is sent several times.
  http::MultiDict task_form(const std::string& titre, std::int64_t colonne) {
    return {{"titre", titre}, {"colonne_id", std::to_string(colonne)}, {"priorite", "Normal"}};
  }

  fs::path uploads;
  // The ids stay 0 until SetUp fills them. The first patient belongs to the principal practice's
  // practitioner, and that choice matters: the admin of the same practice may not open it without
  // a grant, so tests that need it visible log in as the practitioner.
  std::int64_t patient = 0, voisin_patient = 0;
};

TEST_F(TaskBoard, FirstVisitMakesTheFourDefaultColumnsOnce) {
  auto& client = as(test::login::admin);
  const auto page = client.get("/taches/");
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
  const auto text = board_text(page.body);
  // Each search starts where the previous heading was found, so the loop checks the left-to-right
  // order as well as the presence of the four names. A column rendered too early would be missed
  // and reported by its name.
  std::size_t at = 0;
  for (const char* nom : {"À faire", "En cours", "En attente", "Fait"}) {
    const auto found = text.find("<h2>" + std::string(nom) + "</h2>", at);
    ASSERT_NE(found, std::string::npos) << nom;
    at = found;
  }
  // This second visit comes before the rows are counted, so the count of four also shows that
  // coming back adds no columns. The size is asserted, not just expected, because rows[3] is read
  // next.
  ASSERT_EQ(client.get("/taches/").status, 200);
  auto s = app->db->session();
  const auto rows = s.query("SELECT nom, couleur, ordre FROM tache_colonnes WHERE cabinet_id = :c ORDER BY ordre",
                            {{"c", principal.id}});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].get<std::string>("nom"), "Fait");
  EXPECT_EQ(rows[3].get<std::string>("couleur"), "#10B981");
  EXPECT_EQ(rows[0].get<std::string>("couleur"), "#F59E0B");
  // Defaults are made for the visiting practice alone. The neighbour has not opened its board in
  // this test, so it must still have no column at all.
  EXPECT_EQ(count("tache_colonnes", "cabinet_id = :c", {{"c", voisin.id}}), 0);
  // The menu reaches the board.
  EXPECT_NE(client.get("/dashboard").body.find("href=\"/taches/\""), std::string::npos);
}

TEST_F(TaskBoard, TwoFirstVisitsAtOnceEndWithFourColumns) {
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> visits;
  for (int i = 0; i < 2; ++i)
    visits.emplace_back([&] {
      // The session is opened before the thread reports ready, so the time spent connecting falls
      // outside the race. Both threads then spin until the counter reaches 2 and enter columns()
      // almost together, each finding a practice without columns.
      auto s = app->db->session();
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      // Failures go into a counter because an exception leaving a thread's function would end the
      // whole test program. A thread that sees any number of columns other than four counts as
      // failed too.
      try {
        if (taches::BoardService::columns(s, principal.id).size() != 4) ++failures;
      } catch (const std::exception&) {
        ++failures;
      }
    });
  // Both threads must be finished before the counters are read. The database is then counted
  // separately: each visit could have been handed four columns of its own while eight rows were
  // stored, and only the total in the table would show it.
  for (auto& t : visits) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("tache_colonnes", "cabinet_id = :c", {{"c", principal.id}}), 4);
}

// One way for a task to reach a column, with the completion expected afterwards. The name becomes
// part of the test's name, so it has to be unique in the list and made of letters, digits or
// underscores.
struct DoneCase {
  const char* name;
  const char* how;          // "move", "edit", "create", "complete"
  const char* target;       // the column's name
  bool renamed;             // "Fait" renamed "fait" first
  bool done;
};

class DoneColumn : public TaskBoard, public ::testing::WithParamInterface<DoneCase> {};

// Completion is tied to the action and to the exact column name. Moving into "Fait" completes the
// task, while editing it into that column or creating it there does not. The completion route
// completes it in either case, and changes its column only when "Fait" exists under that spelling.
TEST_P(DoneColumn, CompletesOnlyThroughMoveAndCompletion) {
  const auto& c = GetParam();
  auto cols = columns(principal.id);
  if (c.renamed) {
    auto s = app->db->session();
    s.execute("UPDATE tache_colonnes SET nom = 'fait' WHERE id = :id", {{"id", cols["Fait"]}});
    s.commit();
    // The renamed column keeps its id, so the map gets a second key for it. The case can then name
    // its target "fait" and still send the right id.
    cols["fait"] = cols["Fait"];
  }
  auto& client = as(test::login::admin);
  std::int64_t id = 0;
  const std::string how = c.how;
  // A creation answers with a redirect, from which the test takes no id, so the new task is looked
  // up by its title; the database is fresh for each case, which keeps that title unique. The other
  // cases start from a task in "À faire".
  if (how == "create") {
    ASSERT_EQ(client.post("/taches/create", task_form("Créée", cols[c.target])).status, 302);
    auto s = app->db->session();
    id = s.scalar("SELECT id FROM taches WHERE titre = 'Créée'")->as<std::int64_t>();
  } else {
    id = make(cols["À faire"]);
  }
  const std::string base = "/taches/" + std::to_string(id);
  if (how == "move") {
    // The message repeats the column's stored name, so the renamed case expects "Tâche déplacée
    // vers fait". The order sent, 2, is stored as it is.
    const auto res = client.post_json(base + "/move", {{"colonne_id", cols[c.target]}, {"ordre", 2}});
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.json()["message"], "Tâche déplacée vers " + std::string(c.target));
    EXPECT_EQ(task(id).colonne_id, cols[c.target]);
    EXPECT_EQ(task(id).ordre, 2);
  } else if (how == "edit") {
    // An edit may change the column but writes no "move" entry, and this case ends with the task
    // not completed although it now sits in "Fait".
    ASSERT_EQ(client.post(base + "/edit", task_form("Rappeler", cols[c.target])).status, 302);
    EXPECT_EQ(task(id).colonne_id, cols[c.target]);
    EXPECT_TRUE(history(id, "move").empty());
  } else if (how == "complete") {
    const auto res = client.post_json(base + "/complete", Json::object());
    EXPECT_EQ(res.json()["message"], "Tâche marquée comme terminée");
    // Without a column named exactly "Fait" the task stays where it is.
    EXPECT_EQ(task(id).colonne_id, c.renamed ? cols["À faire"] : cols["Fait"]);
  }
  EXPECT_EQ(task(id).is_completed(), c.done);
}

// MoveIntoFait and MoveIntoRenamed differ by the case of one letter and expect opposite results,
// which pins the comparison as case-sensitive. CompletionWithoutFait has the same rename, yet
// expects a completed task that has stayed in "À faire".
INSTANTIATE_TEST_SUITE_P(
    Cases, DoneColumn,
    ::testing::Values(DoneCase{"MoveIntoFait", "move", "Fait", false, true},
                      DoneCase{"MoveElsewhere", "move", "En cours", false, false},
                      DoneCase{"MoveIntoRenamed", "move", "fait", true, false},
                      DoneCase{"EditIntoFait", "edit", "Fait", false, false},
                      DoneCase{"CreateInFait", "create", "Fait", false, false},
                      DoneCase{"CompletionRoute", "complete", "Fait", false, true},
                      DoneCase{"CompletionWithoutFait", "complete", "fait", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TaskBoard, MoveOutOfFaitKeepsTheCompletionAndSameColumnStillWritesARow) {
  auto cols = columns(principal.id);
  const auto id = make(cols["À faire"]);
  auto& client = as(test::login::praticien);
  const std::string move = "/taches/" + std::to_string(id) + "/move";
  // The order is left out of these moves, so it is optional, unlike the column. The completion
  // time is kept for comparison with its value after the task has left "Fait".
  ASSERT_EQ(client.post_json(move, {{"colonne_id", cols["Fait"]}}).json()["success"], true);
  const auto done_at = task(id).completed_at;
  ASSERT_TRUE(done_at.has_value());
  // Here the column id travels as a string instead of a number, and both forms are accepted.
  // Comparing the two times shows that the old completion was neither cleared nor stamped again by
  // the move out.
  ASSERT_EQ(client.post_json(move, {{"colonne_id", std::to_string(cols["En cours"])}}).json()["success"], true);
  EXPECT_EQ(task(id).completed_at, done_at);
  ASSERT_EQ(client.post_json(move, {{"colonne_id", cols["En cours"]}}).json()["message"], "Tâche déplacée vers En cours");
  // Three moves give three rows, oldest first. The last one names "En cours" on both sides: a move
  // within the same column is recorded like any other.
  EXPECT_EQ(history(id, "move"), (std::vector<std::string>{"Déplacée de 'À faire' vers 'Fait'",
                                                           "Déplacée de 'Fait' vers 'En cours'",
                                                           "Déplacée de 'En cours' vers 'En cours'"}));
}

TEST_F(TaskBoard, MoveRefusalsChangeNothing) {
  auto cols = columns(principal.id);
  const auto neighbour = columns(voisin.id);
  const auto id = make(cols["À faire"]);
  auto& client = as(test::login::admin);
  const std::string move = "/taches/" + std::to_string(id) + "/move";
  struct Refusal {
    Json body;
    const char* message;
  };
  // A refusal is answered with status 200 and success false, so the message is what tells the
  // cases apart. A missing and an empty column share one message; text that is no number and a
  // neighbour's real column id share another, so the answer does not reveal that the id exists
  // elsewhere. An array in place of an object is refused as a whole.
  for (const auto& r : {Refusal{Json::object(), "Colonne manquante"}, Refusal{{{"colonne_id", ""}}, "Colonne manquante"},
                        Refusal{{{"colonne_id", "abc"}}, "Colonne invalide"},
                        Refusal{{{"colonne_id", neighbour.at("Fait")}}, "Colonne invalide"},
                        Refusal{{{"colonne_id", cols["Fait"]}, {"ordre", "x"}}, "Ordre invalide"},
                        Refusal{{{"colonne_id", cols["Fait"]}, {"ordre", -1}}, "Ordre invalide"},
                        Refusal{Json::array(), "Données invalides"}}) {
    const auto res = client.post_json(move, r.body);
    ASSERT_EQ(res.status, 200) << r.body.dump();
    EXPECT_EQ(res.json()["success"], false);
    EXPECT_EQ(res.json()["message"], r.message) << r.body.dump();
  }
  // One check after the loop covers all the refusals. Two of them name the valid column "Fait"
  // with a bad order: had the column been applied before the order was checked, the task would
  // have moved and been completed.
  EXPECT_EQ(task(id).colonne_id, cols["À faire"]);
  EXPECT_FALSE(task(id).is_completed());
  EXPECT_TRUE(history(id, "move").empty());
  // Another practice's task, or one that does not exist, looks missing on every route.
  const auto foreign = make(neighbour.at("À faire"), "Voisine", voisin.id);
  // The column sent belongs to the caller's own practice, so the 404 comes from the task and not
  // from the column. A foreign task and an id that does not exist must answer alike.
  for (const std::string path : {"/edit", "/move", "/complete", "/delete"}) {
    EXPECT_EQ(client.post_json("/taches/" + std::to_string(foreign) + path, {{"colonne_id", cols["Fait"]}}).status, 404) << path;
    EXPECT_EQ(client.post_json("/taches/999999" + path, {{"colonne_id", cols["Fait"]}}).status, 404) << path;
  }
  // Reading the foreign task also proves that it is still there, since the list above included the
  // delete route.
  EXPECT_EQ(task(foreign).colonne_id, neighbour.at("À faire"));
}

TEST_F(TaskBoard, AMoveWaitsForTheRowAndFindsATaskDeletedMeanwhile) {
  auto cols = columns(principal.id);
  const auto id = make(cols["À faire"]);
  taches::BoardService service(app->storage_paths);
  services::Actor actor{principal.admin, {}, principal.id};
  auto holder = app->db->session();
  // The lock is taken before the other thread starts, so a move that arrives early has to wait for
  // this session. Without it the move could read the task, lose it to the deletion, and go on to
  // write about a row that is gone.
  ASSERT_TRUE(holder.lock_row("taches", id));
  std::atomic<int> outcome{0};  // 1: refused as missing, 2: moved, 3: another failure
  // The outcome is passed out as a number and judged in the main thread. Every exception derived
  // from std::exception is caught, with the 404 kept apart, so that a database error cannot pass
  // for the expected refusal.
  std::thread mover([&] {
    auto s = app->db->session();
    try {
      service.move(s, id, cols["Fait"], 0, actor);
      outcome = 2;
    } catch (const http::HttpError& e) {
      outcome = e.status == 404 ? 1 : 3;
    } catch (const std::exception&) {
      outcome = 3;
    }
  });
  // The commit releases the lock and makes the deletion visible in one step. A move that was
  // waiting then finds no row, and one that starts only now finds none either, so the expected
  // result does not depend on how the threads were scheduled.
  holder.execute("DELETE FROM taches WHERE id = :id", {{"id", id}});
  holder.commit();
  mover.join();
  EXPECT_EQ(outcome.load(), 1);
  // The table is empty for all tasks: make() writes no history, and the refused move must not
  // leave an entry for a task that no longer exists.
  EXPECT_EQ(count("tache_historique"), 0);
}

TEST_F(TaskBoard, CreationWithSubtasksAssigneesLabelsAndPatientInOneGo) {
  auto cols = columns(principal.id);
  std::int64_t label = 0;
  {
    auto s = app->db->session();
    models::TacheEtiquette e;
    e.cabinet_id = principal.id;
    e.nom = "Administratif";
    e.created_by = principal.admin;
    label = models::TacheEtiquette::create(s, e).id;
    s.commit();
  }
  // The choice of login matters, because a patient can be preset or chosen only by someone who may
  // open it. The page opened with patient_id carries that id in its field, ready to be posted.
  auto& client = as(test::login::praticien);  // the patient's own practitioner
  const auto page = client.get("/taches/create?patient_id=" + std::to_string(patient));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"patient_id\" value=\"" + std::to_string(patient) + "\""), std::string::npos);
  auto form = task_form("Dossier Martin", cols["En cours"]);
  form.set("description", "Compléter le dossier");
  form.set("patient_id", std::to_string(patient));
  form.set("date_echeance", "2030-01-15");
  // add() keeps both values under the same field name, which is how a multiple choice is posted;
  // set() would leave just the last one.
  form.add("assignes", std::to_string(principal.praticien));
  form.add("assignes", std::to_string(principal.secretaire));
  form.add("etiquettes", std::to_string(label));
  // Three entries go in and two come out, since the one with an empty title is dropped. The stored
  // order is the position in the list as sent, so "Appeler" gets 1 and "Écrire" gets 3, with a gap
  // at 2.
  form.set("subtasks_data", R"([{"titre":"Appeler"},{"titre":""},{"titre":"Écrire","is_completed":true}])");
  const auto res = client.post("/taches/create", form);
  ASSERT_EQ(res.status, 302) << board_text(res.body).substr(0, 2000);
  auto s = app->db->session();
  const auto id = s.scalar("SELECT id FROM taches WHERE titre = 'Dossier Martin'")->as<std::int64_t>();
  const auto t = task(id);
  EXPECT_EQ(t.patient_id, patient);
  EXPECT_EQ(t.colonne_id, cols["En cours"]);
  EXPECT_FALSE(t.is_completed());
  const auto subs = s.query("SELECT titre, ordre, is_completed FROM sous_taches WHERE tache_id = :t ORDER BY ordre", {{"t", id}});
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].get<int>("ordre"), 1);
  EXPECT_EQ(subs[1].get<std::string>("titre"), "Écrire");
  EXPECT_EQ(subs[1].get<int>("ordre"), 3);
  EXPECT_TRUE(subs[1].get<bool>("is_completed"));
  EXPECT_EQ(count("tache_assignations", "tache_id = :t", {{"t", id}}), 2);
  EXPECT_EQ(count("tache_etiquette_associations", "tache_id = :t", {{"t", id}}), 1);
  EXPECT_EQ(history(id, "create"), std::vector<std::string>{"Tâche créée: Dossier Martin"});
  // The board shows the card with its counts, as text.
  const auto board = board_text(client.get("/taches/").body);
  EXPECT_NE(board.find("Dossier Martin"), std::string::npos);
  // One subtask done out of the two stored. The dropped entry does not count, or the card would
  // read "1/3".
  EXPECT_NE(board.find("1/2"), std::string::npos);
}

TEST_F(TaskBoard, AnotherPracticesChoicesAndBadSubtaskListsAreRefusedWithNothingWritten) {
  auto cols = columns(principal.id);
  const auto neighbour = columns(voisin.id);
  std::int64_t archived = 0;
  {
    auto s = app->db->session();
    archived = test::make_patient(s, principal.id, principal.praticien, "Ancien", "Paul", std::nullopt, false);
    s.commit();
  }
  auto& client = as(test::login::admin);
  // Presetting an archived or a neighbour's patient presets nothing.
  for (const auto pid : {archived, voisin_patient}) {
    const auto page = client.get("/taches/create?patient_id=" + std::to_string(pid));
    EXPECT_NE(page.body.find("name=\"patient_id\" value=\"\""), std::string::npos) << pid;
  }
  struct Bad {
    const char* field;
    std::string value;
    const char* message;
  };
  // Builds 101 small subtasks, one more than the limit of 100. The comma goes before each element
  // except the first, which keeps the text valid JSON, so the refusal comes from the count and not
  // from the syntax.
  std::string many = "[";
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + R"({"titre":"x"})";
  many += "]";
  for (const auto& b : {Bad{"colonne_id", std::to_string(neighbour.at("Fait")), "Choix invalide."},
                        Bad{"patient_id", std::to_string(voisin_patient), "Choix invalide."},
                        Bad{"patient_id", std::to_string(archived), "Choix invalide."},
                        Bad{"assignes", std::to_string(voisin.admin), "n'est pas un choix valide"},
                        Bad{"priorite", "Haute", "Choix invalide."},
                        Bad{"subtasks_data", many, "Trop de sous-tâches (100 au plus)."},
                        Bad{"subtasks_data", "[{\"titre\":\"" + std::string(201, 'x') + "\"}]",
                            "Le titre d'une sous-tâche ne peut pas dépasser 200 caractères."}}) {
    // Each case spoils one field of a form that is otherwise accepted, so the message found can
    // only come from that field. Status 200 means the form is shown again, and the title typed by
    // the user must still be in it.
    auto form = task_form("Refusée", cols["À faire"]);
    form.set(b.field, b.value);
    const auto res = client.post("/taches/create", form);
    ASSERT_EQ(res.status, 200) << b.field;
    EXPECT_NE(board_text(res.body).find(b.message), std::string::npos) << b.field << " " << b.value.substr(0, 40);
    EXPECT_NE(res.body.find("value=\"Refusée\""), std::string::npos) << b.field;
  }
  // A list of another shape is ignored; the task is made without subtasks.
  auto odd = task_form("Sans liste", cols["À faire"]);
  odd.set("subtasks_data", R"({"titre":"objet"})");
  ASSERT_EQ(client.post("/taches/create", odd).status, 302);
  EXPECT_EQ(count("taches", "titre = 'Refusée'"), 0);
  EXPECT_EQ(count("taches", "titre = 'Sans liste'"), 1);
  EXPECT_EQ(count("sous_taches"), 0);
  // The quick form's column of another practice.
  const auto quick = client.post_json("/taches/create_quick", {{"titre", "Vite"}, {"colonne_id", neighbour.at("Fait")}});
  ASSERT_EQ(quick.status, 200);
  EXPECT_EQ(quick.json()["message"], "Données invalides");
  EXPECT_TRUE(quick.json()["errors"].contains("colonne_id"));
  EXPECT_EQ(count("taches", "titre = 'Vite'"), 0);
}

TEST_F(TaskBoard, QuickCreationAnswersTheTask) {
  auto cols = columns(principal.id);
  auto& client = as(test::login::secretaire);
  // The title contains markup on purpose. The JSON answer and the history keep it exactly as
  // typed, and escaping happens when the page is rendered, as the last two checks show on the raw
  // body.
  const auto res = client.post_json("/taches/create_quick", {{"titre", "<b>Vite</b>"}, {"colonne_id", cols["En attente"]},
                                                             {"priorite", "Urgent"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto body = res.json();
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["message"], "Tâche créée avec succès");
  EXPECT_EQ(body["tache"]["titre"], "<b>Vite</b>");
  EXPECT_EQ(body["tache"]["colonne"], "En attente");
  EXPECT_EQ(body["tache"]["priorite"], "Urgent");
  EXPECT_EQ(body["tache"]["nb_sous_taches"], 0);
  EXPECT_EQ(history(body["tache"]["id"].get<std::int64_t>(), "create"),
            std::vector<std::string>{"Tâche créée rapidement: <b>Vite</b>"});
  // On the board the title is text, never markup.
  const auto board = client.get("/taches/").body;
  EXPECT_EQ(board.find("<b>Vite</b>"), std::string::npos);
  EXPECT_NE(board.find("&lt;b&gt;Vite&lt;/b&gt;"), std::string::npos);
}

TEST_F(TaskBoard, EditHistoryNamesTitleColumnAndPriorityOnly) {
  auto cols = columns(principal.id);
  const auto id = make(cols["À faire"]);
  auto& client = as(test::login::admin);
  const std::string edit = "/taches/" + std::to_string(id) + "/edit";
  const auto page = client.get(edit);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(board_text(page.body).find("Modifier: Rappeler"), std::string::npos);
  // Only the description differs from the stored task here. The save succeeds and still writes no
  // "update" entry, because that text is not among the fields the history follows.
  auto form = task_form("Rappeler", cols["À faire"]);
  form.set("description", "Autre texte");
  ASSERT_EQ(client.post(edit, form).status, 302);
  EXPECT_TRUE(history(id, "update").empty());
  // Two followed fields change in one post and share one entry, joined by "; " with the title
  // before the priority.
  form = task_form("Rappeler Mme Durand", cols["À faire"]);
  form.set("priorite", "Urgent");
  ASSERT_EQ(client.post(edit, form).status, 302);
  EXPECT_EQ(history(id, "update"),
            std::vector<std::string>{"Titre: 'Rappeler' → 'Rappeler Mme Durand'; Priorité: 'Normal' → 'Urgent'"});
  // The same form is posted again with another column. Title and priority now equal what is
  // stored, so the entry names the column alone.
  form.set("colonne_id", std::to_string(cols["En cours"]));
  ASSERT_EQ(client.post(edit, form).status, 302);
  EXPECT_EQ(history(id, "update").back(), "Colonne: 'À faire' → 'En cours'");
  // Subtasks: an existing one changed, one of another task left alone, a new one added.
  std::int64_t mine = 0, other = 0;
  const std::int64_t other_task = make(cols["À faire"], "Autre");
  {
    auto s = app->db->session();
    models::SousTache st;
    st.tache_id = id;
    st.titre = "Ancienne";
    st.created_by = principal.admin;
    mine = models::SousTache::create(s, st).id;
    // The second subtask is made from the same object with only the task changed, so both start
    // with the title "Ancienne" and a rename of either one can be told apart.
    st.tache_id = other_task;
    other = models::SousTache::create(s, st).id;
    s.commit();
  }
  // The id of another task's subtask is slipped between two legitimate entries. It must be skipped
  // without failing the save or renaming the row, but it still takes up a position: the new
  // subtask, third in the list, gets order 3. The completion flag is sent as 1 rather than true.
  form.set("subtasks_data", Json::array({{{"id", mine}, {"titre", "Renommée"}, {"is_completed", 1}},
                                         {{"id", other}, {"titre", "Volée"}},
                                         {{"titre", "Nouvelle"}}})
                                .dump());
  ASSERT_EQ(client.post(edit, form).status, 302);
  auto s = app->db->session();
  EXPECT_EQ(s.scalar("SELECT titre FROM sous_taches WHERE id = :id", {{"id", mine}})->as<std::string>(), "Renommée");
  EXPECT_EQ(s.scalar("SELECT titre FROM sous_taches WHERE id = :id", {{"id", other}})->as<std::string>(), "Ancienne");
  EXPECT_EQ(s.scalar("SELECT ordre FROM sous_taches WHERE tache_id = :t AND titre = 'Nouvelle'", {{"t", id}})->as<int>(), 3);
}

// A task's stored patient link survives an edit by someone who may not open that patient (archived, or
// a colleague's without a grant): the save keeps it and the page only says that a patient is linked. A
// patient newly chosen still has to be one the editor may open.
TEST_F(TaskBoard, StoredPatientLinkIsKeptOnEditAndANewOneMustBeVisible) {
  struct Case {
    const char* name;
    const char* editor;
    bool archived;     // the patient archived before the edit
    bool stored;       // the task already linked to the patient
    bool accepted;     // the post with the patient saves
    const char* shown; // the chooser's text on the edit page (stored link only)
  };
  // The first three cases have the link stored and must save, whether or not the editor may open
  // the patient. The last two send the same patient id for a task without a link and must be
  // refused, so what decides for a restricted patient is whether the link was already there.
  const Case cases[] = {
      {"own visible patient", test::login::praticien, false, true, true, "Paul Martin ("},
      {"archived patient, stored", test::login::praticien, true, true, true, "Patient lié (accès restreint)"},
      {"colleague's patient without grant, stored", test::login::admin, false, true, true, "Patient lié (accès restreint)"},
      {"colleague's patient without grant, new", test::login::admin, false, false, false, nullptr},
      {"archived patient, new", test::login::praticien, true, false, false, nullptr},
  };
  auto cols = columns(principal.id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto id = make(cols["À faire"], "Relance Paul Martin");
    {
      auto s = app->db->session();
      // The cases share one patient, so the active flag is written in both directions each time;
      // otherwise the archiving of the second case would carry over into the third. The link is
      // set by SQL because the form would refuse it for some of these editors.
      s.execute("UPDATE patients SET is_active = :on WHERE id = :p", {{"on", !c.archived}, {"p", patient}});
      if (c.stored) s.execute("UPDATE taches SET patient_id = :p WHERE id = :t", {{"p", patient}, {"t", id}});
      s.commit();
    }
    auto& client = as(c.editor);
    const std::string edit = "/taches/" + std::to_string(id) + "/edit";
    if (c.shown) {
      const auto page = client.get(edit);
      ASSERT_EQ(page.status, 200);
      EXPECT_NE(page.body.find(c.shown), std::string::npos);
      // The task's own title contains "Paul Martin", so the search includes the opening
      // parenthesis that follows the name in the chooser. That text must be absent exactly when
      // the restricted wording is expected.
      const bool restricted = std::string(c.shown).starts_with("Patient lié");
      EXPECT_EQ(page.body.find("Paul Martin (") == std::string::npos, restricted);
    }
    auto form = task_form("Relance Paul Martin, rappel", cols["À faire"]);
    form.set("patient_id", std::to_string(patient));
    const auto res = client.post(edit, form);
    if (c.accepted) {
      EXPECT_EQ(res.status, 302) << res.body.substr(0, 300);
      EXPECT_EQ(task(id).titre, "Relance Paul Martin, rappel");
      EXPECT_EQ(task(id).patient_id, patient);
    } else {
      // The form comes back with its error, and the old title shows that the refusal stopped the
      // whole save and not just the patient field.
      EXPECT_EQ(res.status, 200);
      EXPECT_NE(res.body.find("Choix invalide."), std::string::npos);
      EXPECT_EQ(task(id).titre, "Relance Paul Martin");
      EXPECT_EQ(task(id).patient_id, std::nullopt);
    }
  }
}

// A subtask removed on the edit page is deleted through its route at once (the save leaves the subtasks
// it is not sent alone): gone for good after a save with the others, and the page shows the task's
// history with French date-times.
TEST_F(TaskBoard, SubtaskDeletedFromTheEditPageStaysDeletedAndHistoryIsInFrench) {
  auto cols = columns(principal.id);
  const auto id = make(cols["À faire"]);
  std::int64_t kept = 0, removed = 0;
  // A fixed UTC time, 2 January 2031 at 08:09, so the page's date can be predicted. Day and month
  // differ, which would expose a swapped order, and the single digits show whether zeros are added
  // in front.
  const auto at = sql::Timestamp{std::chrono::sys_days{std::chrono::year{2031} / 1 / 2}} + std::chrono::hours{8} +
                  std::chrono::minutes{9};
  {
    auto s = app->db->session();
    kept = taches::BoardService::add_subtask(s, id, "Appeler", "", std::nullopt, services::Actor{principal.admin, {}, principal.id})["id"];
    removed = taches::BoardService::add_subtask(s, id, "Écrire", "", std::nullopt, services::Actor{principal.admin, {}, principal.id})["id"];
    s.insert("tache_historique", {{"tache_id", id}, {"user_id", principal.admin}, {"action", "update"},
                                  {"details", "Titre: 'A' → 'B'"}, {"created_at", at}});
    s.commit();
  }
  auto& client = as(test::login::admin);
  const std::string edit = "/taches/" + std::to_string(id) + "/edit";
  const auto page = client.get(edit);
  ASSERT_EQ(page.status, 200);
  // The script's hook: the task whose subtasks it deletes.
  EXPECT_NE(page.body.find("data-tache-id=\"" + std::to_string(id) + "\""), std::string::npos);
  // The expected text goes through the same local-time conversion as the application, so the test
  // does not depend on the zone. One hour ahead of UTC, the stored time would read 02/01/2031
  // 09:09. The casts match the chrono values to the formats snprintf is given.
  const auto local = utils::local_reading(std::chrono::system_clock::time_point(at));
  const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(local)};
  const std::chrono::hh_mm_ss hms{local - std::chrono::floor<std::chrono::days>(local)};
  char shown[64];
  std::snprintf(shown, sizeof shown, "%02u/%02u/%04d %02ld:%02ld", static_cast<unsigned>(ymd.day()),
                static_cast<unsigned>(ymd.month()), static_cast<int>(ymd.year()),
                static_cast<long>(hms.hours().count()), static_cast<long>(hms.minutes().count()));
  EXPECT_NE(page.body.find(std::string(shown) + "</span> · Prénom Nom · "), std::string::npos) << shown;

  // The deletion is a request of its own, made before the form is saved. The form then lists only
  // the remaining subtask, as the page would after removing the other, and the save must not bring
  // the deleted one back.
  const auto res = client.post_json("/taches/" + std::to_string(id) + "/sous_taches/" + std::to_string(removed) + "/delete",
                                    Json::object());
  EXPECT_EQ(res.json(), (Json{{"success", true}, {"message", "Sous-tâche \"Écrire\" supprimée"}}));
  auto form = task_form("Rappeler", cols["À faire"]);
  form.set("subtasks_data", Json::array({{{"id", kept}, {"titre", "Appeler"}, {"is_completed", true}}}).dump());
  ASSERT_EQ(client.post(edit, form).status, 302);
  EXPECT_EQ(count("sous_taches", "tache_id = :t", {{"t", id}}), 1);
  EXPECT_EQ(count("sous_taches", "id = :s AND is_completed = :on", {{"s", kept}, {"on", true}}), 1);
  // The word must be gone from the whole page, the history it shows included, and not just from
  // the list of subtasks.
  EXPECT_EQ(client.get(edit).body.find("Écrire"), std::string::npos);
}

TEST_F(TaskBoard, DeletionRemovesItsRowsAndOnlyThePracticesFiles) {
  auto cols = columns(principal.id);
  const auto id = make(cols["À faire"]);
  const auto kept = make(cols["À faire"], "Gardée");
  // The first part of each relative path is the practice's id, which tells whose file it is. Both
  // files really exist under the upload folder, so their presence or absence afterwards means
  // something.
  const std::string own = std::to_string(principal.id) + "/taches/note.pdf";
  const std::string foreign = std::to_string(voisin.id) + "/taches/autre.pdf";
  for (const auto& rel : {own, foreign}) {
    fs::create_directories((uploads / rel).parent_path());
    std::ofstream(uploads / rel) << "pdf";
  }
  {
    auto s = app->db->session();
    // Three document rows over two files. The task to delete holds its own practice's file under
    // an absolute path with a different upload root, and also a path in the neighbour's folder.
    // The kept task refers to the own file by its relative path, so both spellings are exercised.
    for (const auto& [path, task_id] : {std::pair{"/srv/app/uploads/" + own, id}, {foreign, id}, {own, kept}})
      s.execute("INSERT INTO tache_documents (tache_id, nom_original, nom_fichier, chemin_fichier, uploaded_by)"
                " VALUES (:t, 'f.pdf', 'f.pdf', :p, :u)",
                {{"t", task_id}, {"p", path}, {"u", principal.admin}});
    s.execute("INSERT INTO sous_taches (tache_id, titre, created_by) VALUES (:t, 'Sous', :u)", {{"t", id}, {"u", principal.admin}});
    s.execute("INSERT INTO tache_assignations (tache_id, user_id, assigned_by) VALUES (:t, :u, :u)",
              {{"t", id}, {"u", principal.admin}});
    s.commit();
  }
  auto& client = as(test::login::admin);
  // The move is there to create a history row; without it the check that the history is emptied
  // would pass on a table that had nothing to remove.
  ASSERT_EQ(client.post_json("/taches/" + std::to_string(id) + "/move", {{"colonne_id", cols["En cours"]}}).status, 200);
  const auto res = client.send_json("DELETE", "/taches/" + std::to_string(id) + "/delete", Json::object());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["message"], "Tâche supprimée avec succès");
  for (const char* table : {"tache_historique", "sous_taches", "tache_assignations", "tache_documents"})
    EXPECT_EQ(count(table, "tache_id = :t", {{"t", id}}), 0) << table;
  EXPECT_EQ(count("taches", "id = :t", {{"t", id}}), 0);
  // The audit entry carries the title, so the deletion can still be traced once the task and its
  // history are gone.
  EXPECT_EQ(count("audit_logs", "action = 'delete_tache' AND details = :d", {{"d", "Suppression de la tâche: Rappeler"}}), 1);
  // The practice's file went; the neighbour's path was left alone, and so was the file of the kept task.
  EXPECT_TRUE(fs::exists(uploads / foreign));
  EXPECT_EQ(count("tache_documents", "tache_id = :t", {{"t", kept}}), 1);
  // A form post is answered by a redirect with the flash.
  const auto second = client.post("/taches/" + std::to_string(kept) + "/delete", {});
  ASSERT_EQ(second.status, 302);
  EXPECT_NE(board_text(client.follow(second).body).find("Tâche supprimée avec succès."), std::string::npos);
  EXPECT_FALSE(fs::exists(uploads / own));
}

// The statements the board page runs do not grow with its tasks (no query per task or per column).
std::atomic<bool> counting_board{false};
// Kept at namespace scope because the observer captures nothing and stays registered after the
// test's locals are gone. Atomic, so a statement run on another thread is counted correctly.
std::atomic<int> board_statements{0};

TEST_F(TaskBoard, BoardReadsAFixedNumberOfStatements) {
  // The static variable makes the registration happen once per process, even if the test is
  // repeated; a second observer would count each statement twice. Outside a measurement the flag
  // is false and the observer does nothing.
  static const int observer = sql::add_statement_observer([](std::string_view, double) {
    if (counting_board) ++board_statements;
  });
  (void)observer;
  auto cols = columns(principal.id);
  auto& client = as(test::login::admin);
  // One visit is made before measuring, so work done only the first time does not enter the first
  // count and make it differ from the second.
  ASSERT_EQ(client.get("/taches/").status, 200);
  const auto add_tasks = [&](int n) {
    auto s = app->db->session();
    for (int i = 0; i < n; ++i) {
      Tache t;
      t.cabinet_id = principal.id;
      t.titre = "Tâche " + std::to_string(i);
      // Tasks alternate between two columns, and each has a patient, a subtask and an assignee, so
      // a query run per task for any of these would show up in the count.
      t.colonne_id = i % 2 ? cols["En cours"] : cols["À faire"];
      t.patient_id = patient;
      t.created_by = principal.admin;
      const auto id = Tache::create(s, t).id;
      s.execute("INSERT INTO sous_taches (tache_id, titre, created_by) VALUES (:t, 'Sous', :u)", {{"t", id}, {"u", principal.admin}});
      s.execute("INSERT INTO tache_assignations (tache_id, user_id, assigned_by) VALUES (:t, :u, :u)",
                {{"t", id}, {"u", principal.praticien}});
    }
    s.commit();
  };
  const auto measure = [&] {
    // The counter is cleared before the flag goes up, and the flag comes down right after the
    // request, so the setup's statements stay out. The result is returned once counting has
    // stopped.
    board_statements = 0;
    counting_board = true;
    const auto res = client.get("/taches/");
    counting_board = false;
    EXPECT_EQ(res.status, 200);
    return board_statements.load();
  };
  // The board is measured with 2 tasks and again with 42. A single query per task would add 40
  // statements to the second figure. The last check guards against an observer that never ran,
  // where 0 would equal 0.
  add_tasks(2);
  const int few = measure();
  add_tasks(40);
  EXPECT_EQ(measure(), few);
  EXPECT_GT(few, 0);
}

// The board page over a small fixture, byte for byte from the counters to the last column: every card's
// markup (classes, data attributes the board script filters on, texts escaped) for a task with a patient,
// two labels, two assignees and subtasks, an overdue one, a done one, one with markup in its texts, and
// an archived one that the board leaves out.
TEST_F(TaskBoard, BoardPageRendersItsCardsExactly) {
  auto cols = columns(principal.id);
  std::map<std::string, std::int64_t> ids;
  {
    auto s = app->db->session();
    // The two assignees get different names, so their order and any initials or labels on the card
    // are fixed by known text.
    s.execute("UPDATE users SET first_name = 'Claire', last_name = 'Petit' WHERE id = :u", {{"u", principal.praticien}});
    s.execute("UPDATE users SET first_name = 'Anne', last_name = 'Roux' WHERE id = :u", {{"u", principal.secretaire}});
    const auto label = [&](const char* nom, const char* couleur) {
      models::TacheEtiquette e;
      e.cabinet_id = principal.id;
      e.nom = nom;
      e.couleur = couleur;
      e.created_by = principal.admin;
      return models::TacheEtiquette::create(s, e).id;
    };
    ids["L1"] = label("Urgent admin", "#EF4444");
    ids["L2"] = label("Courrier", "#10B981");
    const auto add = [&](const char* titre, std::int64_t colonne, int ordre, const char* priorite) {
      Tache t;
      t.cabinet_id = principal.id;
      t.titre = titre;
      t.colonne_id = colonne;
      t.created_by = principal.admin;
      t.priorite = priorite;
      t.ordre = ordre;
      return Tache::create(s, t).id;
    };
    ids["T1"] = add("Dossier Martin", cols["À faire"], 0, "Urgent");
    // Due dates are far from the present on both sides, 2099 here and 2020 for the second task, so
    // whether a card is overdue does not change with the day the test runs.
    s.execute("UPDATE taches SET patient_id = :p, description = :d, date_echeance = :e WHERE id = :t",
              {{"p", patient}, {"d", "Appeler la mutuelle"}, {"e", "2099-03-04"}, {"t", ids["T1"]}});
    for (const auto l : {ids["L1"], ids["L2"]})
      s.execute("INSERT INTO tache_etiquette_associations (tache_id, etiquette_id) VALUES (:t, :e)",
                {{"t", ids["T1"]}, {"e", l}});
    for (const auto u : {principal.praticien, principal.secretaire})
      s.execute("INSERT INTO tache_assignations (tache_id, user_id, assigned_by) VALUES (:t, :u, :u)",
                {{"t", ids["T1"]}, {"u", u}});
    // Only the middle one, k == 1, is done, so the card has 1 of 3 subtasks to show. The orders
    // run from 1 to 3.
    for (int k = 0; k < 3; ++k)
      s.execute("INSERT INTO sous_taches (tache_id, titre, is_completed, ordre, created_by) VALUES (:t, 'Étape', :d, :o, :u)",
                {{"t", ids["T1"]}, {"d", k == 1}, {"o", k + 1}, {"u", principal.admin}});
    // Title and description together hold tags, double quotes, an ampersand and an apostrophe, so
    // the comparison covers escaping both in element text and in attributes.
    ids["T2"] = add("Relancer <b>\"vite\"</b> & bien", cols["À faire"], 1, "Faible");
    s.execute("UPDATE taches SET description = :d, date_echeance = :e WHERE id = :t",
              {{"d", "L'attestation <i>n°2</i>"}, {"e", "2020-01-10"}, {"t", ids["T2"]}});
    ids["T3"] = add("Classer", cols["Fait"], 0, "Normal");
    s.execute("UPDATE taches SET completed_at = :at WHERE id = :t", {{"at", "2024-05-06 07:08:09"}, {"t", ids["T3"]}});
    ids["T4"] = add("Ancienne", cols["En cours"], 0, "Normal");
    s.execute("UPDATE taches SET is_archived = :on WHERE id = :t", {{"on", true}, {"t", ids["T4"]}});
    s.commit();
  }
  auto& client = as(test::login::praticien);  // the patient's own practitioner: the patient filter lists it
  const auto page = client.get("/taches/");
  ASSERT_EQ(page.status, 200);
  // The compared part runs from the counters to the next script tag, which leaves out the page's
  // surroundings. Both positions are asserted before use, because substr() throws when it is given
  // npos as a start.
  const auto from = page.body.find("<section class=\"grid grid-4 tache-stats\"");
  const auto to = page.body.find("<script", from);
  ASSERT_NE(from, std::string::npos);
  ASSERT_NE(to, std::string::npos);
  const auto got = page.body.substr(from, to - from);
  // QN_CAPTURE_ANSWERS=1 writes the file instead (the same on both databases: fresh ids from 1).
  const std::filesystem::path file = "tests/fixtures/answers/taches_board.html";
  // In capture mode the test writes its answer file and returns without comparing, so such a run
  // proves nothing by itself. The path is relative: the tests have to run from the directory that
  // contains "tests".
  if (std::getenv("QN_CAPTURE_ANSWERS") && !app->db->session().is_postgresql()) {
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  const std::string want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // Prints a window around the first difference instead of two whole pages. For a difference at
  // byte 500 it shows bytes 380 to 679; below byte 120 it starts at 0. If one text is the
  // beginning of the other, the loop stops at the shorter length, which is still a valid position
  // for substr().
  if (got != want) {
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    const auto from = at < 120 ? 0 : at - 120;
    ADD_FAILURE() << "sizes " << got.size() << " / " << want.size() << ", first difference at byte " << at
                  << "\n  got:  " << got.substr(from, 300) << "\n  want: " << want.substr(from, 300);
  }
}

// The board's counters over tasks in every state that moves one of them: total and done count archived
// tasks, overdue and urgent only open, unarchived ones (an unset archive flag is not archived), whatever
// their column; deleted tasks and another practice's never. Only the active columns' unarchived tasks
// are cards, overdue when open and due before today.
TEST_F(TaskBoard, BoardCountersAndCardsOverEveryTaskState) {
  struct Case {
    const char* titre;
    const char* colonne;   // "Fait", "À faire" or "Ancienne" (inactive)
    const char* priorite;  // nullptr: unset
    const char* due;       // "past", "today", "future" or nullptr
    bool completed;
    const char* archived;  // "0", "1" or "null"
    bool active;
    bool voisin;
    bool card;
    bool overdue_card;
  };
  // Most rows differ from the first one in a single respect, so a wrong counter or card points at
  // the state that caused it. The titles are keys of the id map further down and have to be
  // unique.
  const Case cases[] = {
      {"ouverte urgente en retard", "À faire", "Urgent", "past", false, "0", true, false, true, true},
      {"terminée urgente échue", "Fait", "Urgent", "past", true, "0", true, false, true, false},
      {"due aujourd'hui", "À faire", "Normal", "today", false, "0", true, false, true, false},
      {"sans priorité", "À faire", nullptr, "future", false, "0", true, false, true, false},
      {"archivée urgente en retard", "À faire", "Urgent", "past", false, "1", true, false, false, false},
      {"archivée terminée", "Fait", "Normal", nullptr, true, "1", true, false, false, false},
      {"archivage inconnu", "À faire", "Urgent", "past", false, "null", true, false, true, true},
      {"colonne désactivée", "Ancienne", "Urgent", "past", false, "0", true, false, false, false},
      {"supprimée", "À faire", "Urgent", "past", false, "0", false, false, false, false},
      {"autre cabinet", "À faire", "Urgent", "past", false, "0", true, true, false, false},
      {"urgent en minuscules", "À faire", "urgent", nullptr, false, "0", true, false, true, false},
  };
  auto cols = columns(principal.id);
  const auto voisin_cols = columns(voisin.id);
  // Read once, then used both for the stored due dates and as the service's argument, so the case
  // due today cannot turn overdue if midnight passes during the test.
  const auto today = utils::local_today();
  std::map<std::string, std::int64_t> ids;
  {
    auto s = app->db->session();
    models::TacheColonne old;
    old.cabinet_id = principal.id;
    old.nom = "Ancienne";
    old.ordre = 9;
    cols["Ancienne"] = models::TacheColonne::create(s, old).id;
    // The column is created first and switched off by a separate update. Its task must lose its
    // card and still be counted, which is why it needs a real column and not a missing one.
    s.execute("UPDATE tache_colonnes SET is_active = :no WHERE id = :id", {{"no", false}, {"id", cols["Ancienne"]}});
    for (const auto& c : cases) {
      Tache t;
      t.cabinet_id = c.voisin ? voisin.id : principal.id;
      t.titre = c.titre;
      t.colonne_id = c.voisin ? voisin_cols.at("À faire") : cols.at(c.colonne);
      t.created_by = c.voisin ? voisin.admin : principal.admin;
      const auto id = ids[c.titre] = Tache::create(s, t).id;
      const std::string due = !c.due ? "" : std::string(c.due) == "past" ? "2001-02-03"
                                        : std::string(c.due) == "today" ? utils::iso_date(today) : "2999-01-01";
      // Plain SQL is used because several cases need a NULL, written as an empty sql::Value, in
      // the priority, the due date, the completion or the archive flag. Every case sets all six
      // fields, so none relies on a default.
      s.execute("UPDATE taches SET priorite = :p, date_echeance = :d, completed_at = :at, is_archived = :ar,"
                " is_active = :on WHERE id = :id",
                {{"p", c.priorite ? sql::Value(c.priorite) : sql::Value()},
                 {"d", due.empty() ? sql::Value() : sql::Value(due)},
                 {"at", c.completed ? sql::Value("2024-05-06 07:08:09") : sql::Value()},
                 {"ar", std::string(c.archived) == "null" ? sql::Value() : sql::Value(std::string(c.archived) == "1")},
                 {"on", c.active},
                 {"id", id}});
    }
    s.commit();
  }
  auto s = app->db->session();
  // The condition 1 = 1 with no parameters lets every patient through, which keeps patient
  // visibility out of this test.
  const taches::PatientNames every_name{"1 = 1", {}};
  const auto board =
      taches::BoardService::board(s, taches::BoardService::columns(s, principal.id), principal.id, today, every_name);
  const auto alone = taches::BoardService::stats(s, principal.id, today);
  // Of the 11 cases, the deleted one and the neighbour's drop out, leaving 9. Two of these are
  // completed, so 7 are open. Overdue and urgent are both 3: the first case, the one with an unset
  // archive flag and the one in the inactive column. The lower-case "urgent" does not count as
  // urgent.
  EXPECT_EQ((std::vector<std::int64_t>{alone.total, alone.terminees, alone.en_cours, alone.en_retard, alone.urgentes}),
            (std::vector<std::int64_t>{9, 2, 7, 3, 3}));
  std::map<std::int64_t, bool> cards;  // id -> overdue
  // The columns are flattened into one map, so a case is judged by whether its task has a card
  // anywhere, with the overdue flag as the value.
  for (const auto& column : board)
    for (const auto& card : column.cards) cards[card.id] = card.is_en_retard;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.titre);
    const auto found = cards.find(ids[c.titre]);
    // Presence is asserted before the iterator is read, since end() may not be dereferenced for
    // the cases without a card.
    ASSERT_EQ(found != cards.end(), c.card);
    if (c.card) {
      EXPECT_EQ(found->second, c.overdue_card);
    }
  }
  // A practice whose only task is archived: no card, the task still counted.
  s.execute("UPDATE taches SET is_archived = :on WHERE cabinet_id = :c", {{"on", true}, {"c", voisin.id}});
  const auto empty =
      taches::BoardService::board(s, taches::BoardService::columns(s, voisin.id), voisin.id, today, every_name);
  const auto voisin_stats = taches::BoardService::stats(s, voisin.id, today);
  EXPECT_EQ(voisin_stats.total, 1);
  EXPECT_EQ(voisin_stats.en_cours, 1);
  // The task is marked urgent and past due; being archived takes it out of this counter while it
  // stays in the total and among the open ones.
  EXPECT_EQ(voisin_stats.urgentes, 0);
  for (const auto& column : empty) EXPECT_TRUE(column.cards.empty());
}

TEST_F(TaskBoard, PatientChooserSearchesTheVisiblePatientsOnly) {
  auto& client = as(test::login::praticien);  // the patient's own practitioner
  // The query is lower case and shorter than the name, so the search matches part of "Martin"
  // without regard to case. This hit also gives the empty result below its meaning: "dur" would
  // match Durand in the same way, if that patient did not belong to the other practice.
  const auto found = client.get("/taches/api/patients/search?q=mar").json();
  ASSERT_EQ(found["patients"].size(), 1u);
  EXPECT_EQ(found["patients"][0]["id"], patient);
  EXPECT_TRUE(client.get("/taches/api/patients/search?q=dur").json()["patients"].empty());
}

}  // namespace
}  // namespace qn::taches_board
