// The pages around the board through the real application on both databases: the column and label
// managers (their refusals as a table, the deletion of a column a task is moved into meanwhile, the
// reorder limited to the practice), and a task's subtasks (order, toggles, the JSON and form answers).
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/tache.hpp"
#include "app/taches/board_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"

namespace qn::taches_shapes {
namespace {

using Json = nlohmann::json;

// Drives the column, label and subtask pages of the task board through a logged-in test client,
// then reads the tables to see what was really written. The fixture's helpers commit the starting
// rows, because the requests do not share the helper's session. Two tests leave HTTP aside and
// call BoardService from two threads released together, to check that the row locks give one
// consistent result. Messages are compared as a reader sees them, so HTML answers first have their
// quote entities decoded here; other entities such as &amp; stay as they are.
std::string page_text(std::string s) {
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;", "&quot;", "&#34;"}) {
    // "39" picks out &#39; and "27" picks out &#x27;, so these two and &apos; become an
    // apostrophe; the two left, &quot; and &#34;, become a double quote.
    const std::string to = entity.find("39") != std::string::npos || entity.find("27") != std::string::npos ||
                                   entity == "&apos;"
                               ? "'"
                               : "\"";
    // The search resumes at the position just replaced. The quote put there contains no ampersand,
    // so it cannot match again and the loop ends.
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), to);
  }
  return s;
}

// Helpers shared by the tests below. A practice id of 0 stands for the test's own practice,
// `principal`; `voisin` is the neighbouring practice used to check that nothing crosses over.
class BoardShapes : public test::AppTest {
 protected:
  // Maps column names to ids as they are at the time of the call. The tests keep the map across
  // renames, so a key such as "Fait" goes on giving the id of a column that now has another name.
  std::map<std::string, std::int64_t> columns(std::int64_t cabinet) {
    auto s = app->db->session();
    std::map<std::string, std::int64_t> out;
    for (const auto& c : taches::BoardService::columns(s, cabinet)) out[c.nom] = c.id;
    return out;
  }
  // Inserts a task directly through the model, past the checks of the pages. The column is taken
  // as given, so the caller must pass one that belongs to the same practice.
  std::int64_t make(std::int64_t colonne, std::int64_t cabinet = 0, bool archived = false, bool done = false) {
    auto s = app->db->session();
    models::Tache t;
    t.cabinet_id = cabinet ? cabinet : principal.id;
    t.titre = "Rappeler";
    t.colonne_id = colonne;
    // The author has to be a user of the practice that owns the task, hence the switch to the
    // neighbour's administrator.
    t.created_by = cabinet && cabinet != principal.id ? voisin.admin : principal.admin;
    t.is_archived = archived;
    // A task counts as done through its completion time, whatever column it is in; this makes a
    // done task outside "Fait".
    if (done) t.completed_at = sql::utc_now();
    const auto id = models::Tache::create(s, t).id;
    s.commit();
    return id;
  }
  // Inserts a label without going through the form, so a test can also give the neighbouring
  // practice a label of the same name.
  std::int64_t label(const std::string& nom, std::int64_t cabinet = 0) {
    auto s = app->db->session();
    models::TacheEtiquette e;
    e.cabinet_id = cabinet ? cabinet : principal.id;
    e.nom = nom;
    e.created_by = cabinet && cabinet != principal.id ? voisin.admin : principal.admin;
    const auto id = models::TacheEtiquette::create(s, e).id;
    s.commit();
    return id;
  }
  // Reads one column attribute as text, so that names and orders compare alike: an order of 7
  // comes back as "7". The field name becomes part of the statement and must be a literal from the
  // test; only the id is bound.
  std::string column_field(std::int64_t id, const std::string& field) {
    auto s = app->db->session();
    const auto v = s.scalar("SELECT " + field + " FROM tache_colonnes WHERE id = :id", {{"id", id}});
    // With no value read the result is empty, which matches none of the values the tests expect.
    if (!v) return "";
    return field == "ordre" ? std::to_string(v->as<std::int64_t>()) : v->as<std::string>();
  }
};

// Runs as one story: a creation, a table of refusals that must leave nothing behind, then accepted
// edits. The later steps rely on the names left by the earlier ones.
TEST_F(BoardShapes, ColumnPagesCreateEditAndRefuse) {
  auto& client = as(test::login::admin);
  auto cols = columns(principal.id);
  // The manager is reached from the board.
  EXPECT_NE(client.get("/taches/").body.find("href=\"/taches/colonnes\""), std::string::npos);
  // An accepted form answers with a redirect, and the success message is on the page it leads to.
  // A refused form answers 200 with the form and its error.
  const auto created = client.post("/taches/colonnes/create", {{"nom", "À rappeler"}, {"couleur", "#123ABC"}, {"ordre", "0"}});
  ASSERT_EQ(created.status, 302) << created.body.substr(0, 300);
  EXPECT_NE(page_text(client.follow(created).body).find("Colonne créée avec succès."), std::string::npos);
  ASSERT_EQ(count("tache_colonnes", "cabinet_id = :c AND nom = :n AND ordre = 0", {{"c", principal.id}, {"n", "À rappeler"}}), 1);

  struct Case {
    const char* what;
    std::string url;
    http::MultiDict form;
    // A fragment of the message, looked for after the entities of the page have been decoded.
    const char* shown;
  };
  const std::string edit = "/taches/colonnes/" + std::to_string(cols["En cours"]) + "/edit";
  // The bad values sit next to the limits: "#12345G" has the right length but a wrong last digit,
  // -1 is one below the lowest order, and 101 letters is one over the allowed 100.
  const std::vector<Case> cases{
      {"duplicate name", "/taches/colonnes/create", {{"nom", "Fait"}, {"couleur", "#123ABC"}, {"ordre", "1"}},
       "Erreur lors de la création: une colonne nommée « Fait » existe déjà."},
      {"renamed onto another", edit, {{"nom", "Fait"}, {"couleur", "#123ABC"}, {"ordre", "1"}},
       "Erreur lors de la mise à jour: une colonne nommée « Fait » existe déjà."},
      {"colour with a style", "/taches/colonnes/create", {{"nom", "X"}, {"couleur", "red;x"}, {"ordre", "1"}},
       "Couleur invalide"},
      {"colour of 7 characters not hexadecimal", "/taches/colonnes/create", {{"nom", "X"}, {"couleur", "#12345G"}, {"ordre", "1"}},
       "Couleur invalide"},
      {"negative order", "/taches/colonnes/create", {{"nom", "X"}, {"couleur", "#123456"}, {"ordre", "-1"}},
       "Le nombre doit être compris entre 0 et 1000000."},
      {"name too long", "/taches/colonnes/create", {{"nom", std::string(101, 'a')}, {"couleur", "#123456"}, {"ordre", "1"}},
       "plus de 100 caractère(s)"},
  };
  for (const auto& c : cases) {
    const auto res = client.post(c.url, c.form);
    EXPECT_EQ(res.status, 200) << c.what;
    EXPECT_NE(page_text(res.body).find(c.shown), std::string::npos) << c.what;
  }
  // The four columns the practice starts with plus "À rappeler" make 5. A refused creation that
  // still wrote its row would give more.
  EXPECT_EQ(count("tache_colonnes", "cabinet_id = :c", {{"c", principal.id}}), 5);
  EXPECT_EQ(column_field(cols["En cours"], "nom"), "En cours");

  // Another practice's column is not found; an edit keeps the column's own name.
  const auto foreign = columns(voisin.id)["Fait"];
  // The answer is 404, the same as for an unknown id, so it does not reveal that the column exists
  // elsewhere.
  EXPECT_EQ(client.get("/taches/colonnes/" + std::to_string(foreign) + "/edit").status, 404);
  // The name posted is the one the column already has, so the duplicate check must leave out the
  // column being edited.
  ASSERT_EQ(client.post(edit, {{"nom", "En cours"}, {"couleur", "#00AA00"}, {"ordre", "7"}}).status, 302);
  EXPECT_EQ(column_field(cols["En cours"], "ordre"), "7");
  // Renaming "Fait" frees the name and ends completion by moves into it.
  const std::string fait = "/taches/colonnes/" + std::to_string(cols["Fait"]) + "/edit";
  ASSERT_EQ(client.post(fait, {{"nom", "Terminé"}, {"couleur", "#00AA00"}, {"ordre", "3"}}).status, 302);
  const auto task = make(cols["À faire"]);
  // The map still holds the id under "Fait", although the column is now called "Terminé". The move
  // itself must succeed; only the completion is expected to be missing.
  ASSERT_EQ(client.post_json("/taches/" + std::to_string(task) + "/move", {{"colonne_id", cols["Fait"]}}).json()["success"], true);
  // Completion on a move therefore depends on the column's current name and not on its id.
  EXPECT_EQ(count("taches", "id = :id AND completed_at IS NULL", {{"id", task}}), 1);
  // This rename was refused in the table above; it passes now because no column of the practice is
  // called "Fait" any more.
  ASSERT_EQ(client.post(edit, {{"nom", "Fait"}, {"couleur", "#00AA00"}, {"ordre", "1"}}).status, 302);
}

// Covers the two ways of answering a refusal and then a deletion that goes through. The count in
// the message has to include archived and done tasks, since they still refer to the column.
TEST_F(BoardShapes, ColumnDeletionIsRefusedWhileTasksAreInIt) {
  auto& client = as(test::login::admin);
  auto cols = columns(principal.id);
  // Only archived or done tasks still hold the column.
  make(cols["En attente"], 0, true);
  make(cols["En attente"], 0, false, true);
  const auto url = "/taches/colonnes/" + std::to_string(cols["En attente"]) + "/delete";
  // A form post is redirected even when refused, with the reason shown on the next page. The same
  // address called with JSON answers 200 and reports the refusal in `success`.
  const auto refused = client.post(url, {});
  EXPECT_EQ(refused.status, 302);
  EXPECT_NE(page_text(client.follow(refused).body).find("car elle contient 2 tâche(s)"), std::string::npos);
  const auto json = client.post_json(url, Json::object());
  EXPECT_EQ(json.status, 200);
  EXPECT_EQ(json.json()["success"], false);
  EXPECT_EQ(json.json()["message"],
            "Impossible de supprimer cette colonne car elle contient 2 tâche(s). Veuillez d'abord déplacer ou supprimer les tâches.");
  EXPECT_EQ(count("tache_colonnes", "id = :id", {{"id", cols["En attente"]}}), 1);

  // An empty column goes, with its audit row; another practice's column is not found.
  const auto empty = client.send_json("DELETE", "/taches/colonnes/" + std::to_string(cols["En cours"]) + "/delete", Json::object());
  // The whole object is compared, so an extra or missing key fails the test too.
  EXPECT_EQ(empty.json(), (Json{{"success", true}, {"message", "Colonne \"En cours\" supprimée avec succès"}}));
  EXPECT_EQ(count("audit_logs", "action = 'delete_colonne' AND details = :d", {{"d", "Suppression de la colonne: En cours"}}), 1);
  EXPECT_EQ(client.post_json("/taches/colonnes/" + std::to_string(columns(voisin.id)["Fait"]) + "/delete", Json::object()).status, 404);
  // The neighbour still has its four columns: the 404 above was not given after a deletion.
  EXPECT_EQ(count("tache_colonnes", "cabinet_id = :c", {{"c", voisin.id}}), 4);
}

// A task moved into the column while it is being deleted: one of the two wins, the other is told; the
// column never goes with a task in it.
TEST_F(BoardShapes, ColumnDeletedWhileATaskIsMovedIntoIt) {
  auto cols = columns(principal.id);
  const auto task = make(cols["À faire"]);
  // The same user acts in both threads, so the outcome depends on timing and locks and not on
  // rights.
  const auto actor = services::Actor{principal.admin, {}, principal.id};
  taches::BoardService board(nullptr);
  // Start gate: a thread adds one once its session is open, then waits until the count is 2.
  // Without it the first thread could finish before the second had begun.
  std::atomic<int> ready{0};
  // One thread writes each string, and they are read only after both joins, so they need no lock.
  std::string deletion, move;
  std::thread del([&] {
    // Each thread needs a session, and so a transaction, of its own. No commit is called here: the
    // checks below use another session, so the service has to commit its own work.
    auto s = app->db->session();
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    try {
      taches::BoardService::delete_column(s, cols["En attente"], actor);
      deletion = "deleted";
    } catch (const http::UserError& e) {
      // The text of the refusal is kept, because the checks below need to know why the deletion
      // lost.
      deletion = e.message;
    }
  });
  std::thread mv([&] {
    auto s = app->db->session();
    ++ready;
    while (ready.load() < 2) std::this_thread::yield();
    try {
      board.move(s, task, cols["En attente"], 0, actor);
      // Set only when the call returns normally. Any standard exception counts as a lost move,
      // because the test does not fix which error the loser gets.
      move = "moved";
    } catch (const std::exception& e) {
      move = e.what();
    }
  });
  del.join();
  mv.join();
  // Read after both threads have ended, so this is the final state.
  const bool column_left = count("tache_colonnes", "id = :id", {{"id", cols["En attente"]}}) == 1;
  // Exactly one side may win. If both succeeded, the check on `move` fails in this branch; if both
  // were refused, the one in the other branch fails.
  if (deletion == "deleted") {
    EXPECT_FALSE(column_left);
    EXPECT_NE(move, "moved");
    // The losing move must leave the task where it was, in "À faire".
    EXPECT_EQ(count("taches", "id = :id AND colonne_id = :c", {{"id", task}, {"c", cols["À faire"]}}), 1);
  } else {
    EXPECT_TRUE(column_left);
    EXPECT_EQ(move, "moved");
    // The count of 1 shows that the deletion saw the task that had just been moved in.
    EXPECT_NE(deletion.find("car elle contient 1 tâche(s)"), std::string::npos) << deletion;
  }
}

// Uses the secretary's login, so reordering does not require an administrator.
TEST_F(BoardShapes, ReorderTouchesOnlyThePracticesColumns) {
  auto& client = as(test::login::secretaire);
  auto cols = columns(principal.id);
  const auto foreign = columns(voisin.id)["Fait"];
  // The third entry names a column of the neighbouring practice. It is passed over without an
  // error: the answer is still a success and the two own columns are updated.
  const auto res = client.post_json("/taches/colonnes/reorder",
                                    {{"colonne_orders", {{{"id", cols["Fait"]}, {"order", 0}},
                                                         {{"id", cols["À faire"]}, {"order", 3}},
                                                         {{"id", foreign}, {"order", 9}}}}});
  EXPECT_EQ(res.json(), (Json{{"success", true}, {"message", "Ordre des colonnes mis à jour avec succès"}}));
  EXPECT_EQ(column_field(cols["Fait"], "ordre"), "0");
  EXPECT_EQ(column_field(cols["À faire"], "ordre"), "3");
  // The neighbour's "Fait" keeps its order 3 instead of taking the 9 that was sent.
  EXPECT_EQ(column_field(foreign, "ordre"), "3");
  // One audit row is written for the request, not one per column.
  EXPECT_EQ(count("audit_logs", "action = 'reorder_colonnes'"), 1);
  struct Case {
    Json body;
    const char* message;
  };
  // A missing key, an empty list or a body that is not an object counts as missing data. Entries
  // that are present but have a text id, a negative order or no object form count as invalid.
  for (const auto& c : std::vector<Case>{{Json::object(), "Données manquantes"},
                                         {{{"colonne_orders", Json::array()}}, "Données manquantes"},
                                         {Json::array(), "Données manquantes"},
                                         {{{"colonne_orders", {{{"id", "x"}, {"order", 1}}}}}, "Données invalides"},
                                         {{{"colonne_orders", {{{"id", cols["Fait"]}, {"order", -1}}}}}, "Données invalides"},
                                         {{{"colonne_orders", Json::array({1, 2})}}, "Données invalides"}}) {
    const auto r = client.post_json("/taches/colonnes/reorder", c.body);
    // Refusals of this address keep the status 200, so a caller has to look at `success`.
    EXPECT_EQ(r.status, 200) << c.body.dump();
    EXPECT_EQ(r.json()["success"], false) << c.body.dump();
    EXPECT_EQ(r.json()["message"], c.message) << c.body.dump();
  }
  // One refused body tried to give this column the order -1; it still has the 0 set by the
  // accepted request.
  EXPECT_EQ(column_field(cols["Fait"], "ordre"), "0");
}

// Follows a label from its creation to its deletion. The label made as "Relance" is refused as a
// duplicate, renamed, attached to a task, detached and then deleted under its new name.
TEST_F(BoardShapes, LabelPagesCreateEditAndRefuse) {
  auto& client = as(test::login::admin);
  const auto created = client.post("/taches/etiquettes/create", {{"nom", "Courrier"}, {"couleur", "#AA0000"}, {"description", "Lettres"}});
  ASSERT_EQ(created.status, 302);
  EXPECT_NE(page_text(client.follow(created).body).find("Étiquette créée avec succès."), std::string::npos);
  const auto used = label("Relance");
  // The neighbour can have a label of the same name, since names must be unique only within a
  // practice.
  const auto foreign = label("Relance", voisin.id);
  const std::vector<std::pair<http::MultiDict, const char*>> refused{
      {{{"nom", "Relance"}, {"couleur", "#AA0000"}}, "Erreur lors de la création: une étiquette nommée « Relance » existe déjà."},
      {{{"nom", "Autre"}, {"couleur", "rgb(1,2,3)"}}, "Couleur invalide"},
      {{{"nom", std::string(51, 'e')}, {"couleur", "#AA0000"}}, "plus de 50 caractère(s)"},
  };
  for (const auto& [form, shown] : refused) {
    const auto res = client.post("/taches/etiquettes/create", form);
    EXPECT_EQ(res.status, 200) << shown;
    EXPECT_NE(page_text(res.body).find(shown), std::string::npos) << shown;
  }
  // "Courrier" from the form and "Relance" from the helper; the three refused forms added nothing.
  EXPECT_EQ(count("tache_etiquettes", "cabinet_id = :c", {{"c", principal.id}}), 2);
  EXPECT_EQ(client.get("/taches/etiquettes/" + std::to_string(foreign) + "/edit").status, 404);
  ASSERT_EQ(client.post("/taches/etiquettes/" + std::to_string(used) + "/edit", {{"nom", "Relances"}, {"couleur", "#00AA00"}}).status, 302);
  EXPECT_NE(client.get("/taches/etiquettes").body.find("Relances"), std::string::npos);

  // A label carried by a task, even a done one, stays.
  const auto task = make(columns(principal.id)["À faire"], 0, false, true);
  {
    // The link is written directly and committed before the request, in a block that closes the
    // session first.
    auto s = app->db->session();
    s.execute("INSERT INTO tache_etiquette_associations (tache_id, etiquette_id, created_at) VALUES (:t, :e, :at)",
              {{"t", task}, {"e", used}, {"at", sql::utc_now()}});
    s.commit();
  }
  const auto url = "/taches/etiquettes/" + std::to_string(used) + "/delete";
  EXPECT_EQ(client.post_json(url, Json::object()).json(),
            (Json{{"success", false},
                  {"message", "Impossible de supprimer cette étiquette car elle est utilisée par 1 tâche(s). Veuillez d'abord la retirer des tâches."}}));
  {
    // Once the only link is gone, the same request that was refused must succeed.
    auto s = app->db->session();
    s.execute("DELETE FROM tache_etiquette_associations WHERE etiquette_id = :e", {{"e", used}});
    s.commit();
  }
  EXPECT_EQ(client.post_json(url, Json::object()).json(),
            (Json{{"success", true}, {"message", "Étiquette \"Relances\" supprimée avec succès"}}));
  // Only the deletion that happened leaves an audit row; the refused attempt leaves none.
  EXPECT_EQ(count("audit_logs", "action = 'delete_etiquette'"), 1);
  // The only label sent belongs to the neighbour, and the answer is still the success message, as
  // for columns.
  EXPECT_EQ(client.post_json("/taches/etiquettes/reorder", {{"etiquette_orders", {{{"id", foreign}, {"order", 1}}}}}).json()["message"],
            "Ordre des étiquettes mis à jour avec succès");
  EXPECT_EQ(client.post_json("/taches/etiquettes/reorder", Json::object()).json()["message"], "Données manquantes");
}

// Sends the same actions as JSON and as forms: JSON gets an object back, while a form is
// redirected and its message appears on the next page.
TEST_F(BoardShapes, SubtasksTakeTheirPlaceAndToggleBack) {
  auto& client = as(test::login::secretaire);
  const auto task = make(columns(principal.id)["À faire"]);
  const auto base = "/taches/" + std::to_string(task) + "/sous_taches";
  const auto first = client.post_json(base + "/create", {{"titre", "Appeler"}});
  ASSERT_EQ(first.json()["success"], true) << first.body;
  EXPECT_EQ(first.json()["message"], "Sous-tâche créée");
  // The first subtask of a task gets order 1 when none is sent.
  EXPECT_EQ(first.json()["sous_tache"]["ordre"], 1);
  EXPECT_EQ(first.json()["sous_tache"]["description"], "");
  // After orders 1, 2 and 5, the next is 6.
  ASSERT_EQ(client.post(base + "/create", {{"titre", "Deux"}, {"ordre", "2"}}).status, 302);
  const auto flashed = client.post(base + "/create", {{"titre", "Cinq"}, {"ordre", "5"}});
  EXPECT_NE(page_text(client.follow(flashed).body).find("Sous-tâche créée avec succès."), std::string::npos);
  // The next place follows the highest order, 5, and not the number of subtasks: counting three
  // rows would give 4.
  EXPECT_EQ(client.post_json(base + "/create", {{"titre", "Six"}}).json()["sous_tache"]["ordre"], 6);
  // Two spaces are treated as no title, so the text is trimmed before it is checked.
  EXPECT_EQ(client.post_json(base + "/create", {{"titre", "  "}}).json(),
            (Json{{"success", false}, {"message", "Le titre est requis"}}));
  EXPECT_NE(page_text(client.follow(client.post(base + "/create", {{"titre", ""}})).body).find("Données invalides."), std::string::npos);

  const auto id = std::to_string(first.json()["sous_tache"]["id"].get<std::int64_t>());
  const auto edited = client.post_json(base + "/" + id + "/edit", {{"titre", "Appeler Mme D."}});
  EXPECT_EQ(edited.json()["message"], "Sous-tâche modifiée");
  // Editing accepts JSON only. The form is refused and its title "x" is not stored, as the
  // deletion message at the end shows.
  EXPECT_EQ(client.post(base + "/" + id + "/edit", {{"titre", "x"}}).json()["message"], "Méthode non supportée");
  EXPECT_EQ(client.post_json(base + "/" + id + "/toggle", Json::object()).json()["message"], "Sous-tâche marquée comme terminée");
  const auto back = client.post(base + "/" + id + "/toggle", {});
  EXPECT_NE(page_text(client.follow(back).body).find("Sous-tâche marquée comme en cours."), std::string::npos);
  // Reopening must clear the time and the author of the completion as well as the flag.
  EXPECT_EQ(count("sous_taches", "id = :id AND is_completed = :no AND completed_at IS NULL AND completed_by IS NULL",
                  {{"id", std::stoll(id)}, {"no", false}}),
            1);
  // Creating, editing and toggling through these addresses adds nothing to the task's history,
  // unlike the service call with `true` in the last test.
  EXPECT_EQ(count("tache_historique", "tache_id = :t", {{"t", task}}), 0);

  // A subtask of another task, or of another practice's task, is not found.
  const auto other = make(columns(principal.id)["À faire"]);
  // The subtask exists, but under the first task: the pair in the address has to match.
  EXPECT_EQ(client.post_json("/taches/" + std::to_string(other) + "/sous_taches/" + id + "/toggle", Json::object()).status, 404);
  const auto foreign = make(columns(voisin.id)["À faire"], voisin.id);
  EXPECT_EQ(client.post_json("/taches/" + std::to_string(foreign) + "/sous_taches/create", {{"titre", "x"}}).status, 404);
  // Deletion needs the right to delete: the secretary may not; the administrator may.
  EXPECT_EQ(count("sous_taches", "id = :id", {{"id", std::stoll(id)}}), 1);
  // The answer is not looked at; what matters is that the row is still there afterwards.
  client.post_json(base + "/" + id + "/delete", Json::object());
  EXPECT_EQ(count("sous_taches", "id = :id", {{"id", std::stoll(id)}}), 1);
  // The message carries the edited title, which confirms that the JSON edit was stored.
  EXPECT_EQ(as(test::login::admin).post_json(base + "/" + id + "/delete", Json::object()).json(),
            (Json{{"success", true}, {"message", "Sous-tâche \"Appeler Mme D.\" supprimée"}}));
}

// Two toggles of one subtask at once: each takes the row's lock, so the subtask ends where it began.
TEST_F(BoardShapes, TwoTogglesAtOnceLeaveTheSubtaskOpen) {
  const auto task = make(columns(principal.id)["À faire"]);
  const auto actor = services::Actor{principal.admin, {}, principal.id};
  std::int64_t st = 0;
  {
    auto s = app->db->session();
    // No order is given, so the service chooses it. The block closes this session before the
    // threads start.
    st = taches::BoardService::add_subtask(s, task, "Un", "", std::nullopt, actor)["id"].get<std::int64_t>();
  }
  std::atomic<int> ready{0}, failures{0};
  std::vector<std::thread> runs;
  for (int i = 0; i < 2; ++i)
    runs.emplace_back([&] {
      auto s = app->db->session();
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
      // A toggle may fail when the two transactions collide, so it is tried again, up to 21 times
      // (attempts 0 to 20), before it counts as a failure.
      for (int attempt = 0;; ++attempt) {
        try {
          taches::BoardService::toggle_subtask(s, task, st, actor, true);
          return;
        } catch (const std::exception&) {
          // The failed transaction must be ended before the next attempt can use the session.
          s.rollback();
          if (attempt == 20) {
            ++failures;
            return;
          }
        }
      }
    });
  for (auto& t : runs) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(count("sous_taches", "id = :id AND is_completed = :no", {{"id", st}, {"no", false}}), 1);
  // One completion and one reopening prove that the toggles ran one after the other. Had both read
  // the subtask as open, there would be two completions and it would have ended done.
  EXPECT_EQ(count("tache_historique", "tache_id = :t AND action = 'complete_subtask'", {{"t", task}}), 1);
  EXPECT_EQ(count("tache_historique", "tache_id = :t AND action = 'uncomplete_subtask'", {{"t", task}}), 1);
}

}  // namespace
}  // namespace qn::taches_shapes
