// The board script's JSON API through the real application on both databases: the task list's filters
// as a table, one task and its history, the column feed, users, notifications' day words, the counters
// of the week, and the edits: assignees, labels, priority, the subtask toggle and the bulk action's
// refusals and effects as a table.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/tache.hpp"
#include "app/taches/board_queries.hpp"
#include "app/taches/board_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::taches_api {
namespace {

using Json = nlohmann::json;
using namespace std::chrono;

// Seeds two practices, principal and voisin, on the application's own database, then drives the
// board's routes through logged-in test clients. Helpers write tasks, labels and links straight to
// the tables, each in a session of its own that commits before returning, so a later request or
// query sees the rows. Tests then compare the JSON answers with what is stored, mainly through
// titles, history and row counts. The voisin rows act as a control: requests made for principal
// must neither show nor change them.
class BoardApi : public test::AppTest {
 protected:
  // The base set-up has to run first, because it provides the app, principal and voisin read here.
  // The commit makes the patient visible to the sessions that later requests use.
  void SetUp() override {
    AppTest::SetUp();
    auto s = app->db->session();
    for (const auto& c : taches::BoardService::columns(s, principal.id)) cols[c.nom] = c.id;
    for (const auto& c : taches::BoardService::columns(s, voisin.id)) foreign_cols[c.nom] = c.id;
    patient = test::make_patient(s, principal.id, principal.praticien, "Martin", "Paul");
    s.commit();
  }
  // Fields left out keep a plain open task in the principal's first column. Designated
  // initializers must name the fields in the order declared here, so moving a field can stop
  // callers from compiling.
  struct Spec {
    std::string titre;
    std::string colonne = "À faire";
    std::string priorite = "Normal";
    std::optional<int> due_in;  // days from today
    bool archived = false, done = false, inactive = false;
    // Zero stands for the principal's practice. Another value has to be voisin.id, since make then
    // takes its column and author from voisin.
    std::int64_t cabinet = 0;
    std::optional<std::int64_t> patient;
    std::optional<sys_seconds> created;
    std::optional<std::string> description;
  };
  // Inserts through the model rather than the API, so a test can build states directly, such as
  // archived, inactive or already completed. An unknown column name throws from at() instead of
  // storing a task without a column.
  std::int64_t make(const Spec& spec) {
    auto s = app->db->session();
    models::Tache t;
    const bool own = !spec.cabinet || spec.cabinet == principal.id;
    t.cabinet_id = own ? principal.id : spec.cabinet;
    t.titre = spec.titre;
    t.description = spec.description;
    t.colonne_id = own ? cols.at(spec.colonne) : foreign_cols.at(spec.colonne);
    t.created_by = own ? principal.admin : voisin.admin;
    t.priorite = spec.priorite;
    t.patient_id = spec.patient;
    // Counted from the local calendar day, not from UTC, so -1 is yesterday for the user even
    // around midnight.
    if (spec.due_in) t.date_echeance = utils::local_today() + days(*spec.due_in);
    t.is_archived = spec.archived;
    t.is_active = !spec.inactive;
    // Completion is only this timestamp and does not depend on the column: a task can be done and
    // still sit in "À faire".
    if (spec.done) t.completed_at = sql::utc_now();
    if (spec.created) t.created_at = spec.created;
    const auto id = models::Tache::create(s, t).id;
    s.commit();
    return id;
  }
  // The author is the admin of the label's own practice, so the row stays consistent on either
  // side. No colour is set, which leaves the default that the label test expects.
  std::int64_t label(const std::string& nom, std::int64_t cabinet) {
    auto s = app->db->session();
    models::TacheEtiquette e;
    e.cabinet_id = cabinet;
    e.nom = nom;
    e.created_by = cabinet == principal.id ? principal.admin : voisin.admin;
    const auto id = models::TacheEtiquette::create(s, e).id;
    s.commit();
    return id;
  }
  // The column argument names the second key, such as user_id or etiquette_id.
  void link(const char* table, std::int64_t tache, const char* column, std::int64_t other) {
    auto s = app->db->session();
    // Assignments carry who assigned them and when, so they need their own insert. For other
    // tables a repeated pair is ignored; repeating an assignment here is a plain second insert.
    if (std::string(table) == "tache_assignations")
      s.insert(table, {{"tache_id", tache}, {column, other}, {"assigned_by", principal.admin}, {"assigned_at", sql::utc_now()}});
    else
      s.insert_or_ignore(table, {{"tache_id", tache}, {column, other}, {"created_at", sql::utc_now()}}, {"tache_id", column});
    s.commit();
  }
  // A set drops order and repeats, so a task listed twice would go unnoticed here. Tests that care
  // also compare the count or the array itself.
  static std::set<std::string> titles(const Json& list) {
    std::set<std::string> out;
    for (const auto& t : list) out.insert(t["titre"].get<std::string>());
    return out;
  }
  // Ordered by id, so back() is the latest entry for that action. A null detail is returned as an
  // empty string, keeping one element for each row.
  std::vector<std::string> history(std::int64_t id, const std::string& action) {
    auto s = app->db->session();
    std::vector<std::string> out;
    for (const auto& r : s.query("SELECT details FROM tache_historique WHERE tache_id = :t AND action = :a ORDER BY id",
                                 {{"t", id}, {"a", action}}))
      out.push_back(r.opt<std::string>("details").value_or(""));
    return out;
  }

  // Column ids by name, one map for each practice, because both boards use names such as "Fait"
  // and a single map would mix their ids.
  std::map<std::string, std::int64_t> cols, foreign_cols;
  std::int64_t patient = 0;
};

TEST_F(BoardApi, TaskListFilters) {
  // Matches on column, priority, completion, assignee and label at once, so combined filters can
  // be tried against one known task.
  const auto urgent_done = make({.titre = "UrgentFait", .colonne = "Fait", .priorite = "Urgent", .done = true});
  make({.titre = "Retard", .due_in = -2});
  make({.titre = "Archivee", .colonne = "En cours", .archived = true});
  // The percent sign is in the description only, so finding it shows both that descriptions are
  // searched and that the sign is taken literally.
  const auto with_patient = make({.titre = "Patient", .patient = patient, .description = std::string("Rappeler 50% du devis")});
  // This task and the neighbour's appear in no expected set below: whatever the filter, inactive
  // and foreign tasks stay out.
  make({.titre = "Supprimee", .inactive = true});
  make({.titre = "Voisine", .cabinet = voisin.id});
  const auto lab = label("Courrier", principal.id);
  link("tache_etiquette_associations", urgent_done, "etiquette_id", lab);
  link("tache_assignations", urgent_done, "user_id", principal.secretaire);
  const auto devis = label("Devis", principal.id);
  link("tache_etiquette_associations", with_patient, "etiquette_id", devis);
  auto& client = as(test::login::praticien);
  struct Case {
    std::string query;
    std::set<std::string> expected;
  };
  // Without a filter the list keeps archived and completed tasks; being archived is not the same
  // as being inactive.
  const std::set<std::string> all{"UrgentFait", "Retard", "Archivee", "Patient"};
  // An unusable column id or an unknown status filters nothing rather than failing. In the texts,
  // %25 decodes to a percent sign: "5_%" finds nothing because the underscore is literal, whereas
  // as a wildcard it would match the "50%" of the description. "active" means not completed, so
  // the archived task is in it.
  const std::vector<Case> cases{
      {"", all},
      {"?colonne_id=abc", all},
      {"?colonne_id=0", all},
      {"?colonne_id=" + std::to_string(cols["En cours"]), {"Archivee"}},
      {"?priorite=Urgent", {"UrgentFait"}},
      {"?assigne_id=" + std::to_string(principal.secretaire), {"UrgentFait"}},
      {"?etiquette_id=" + std::to_string(lab), {"UrgentFait"}},
      {"?patient_id=" + std::to_string(patient), {"Patient"}},
      {"?statut=completed", {"UrgentFait"}},
      {"?statut=active", {"Retard", "Archivee", "Patient"}},
      {"?statut=overdue", {"Retard"}},
      {"?statut=urgent", {"UrgentFait"}},
      {"?statut=autre", all},
      {"?q=rappeler", {"Patient"}},
      {"?q=RETARD", {"Retard"}},
      {"?q=50%25", {"Patient"}},
      {"?q=5_%25", {}},
      {"?statut=active&priorite=Urgent", {}},
      // A text with an assignee or a label: only the tasks of both.
      {"?etiquette_id=" + std::to_string(devis) + "&q=RAPPELER", {"Patient"}},
      {"?etiquette_id=" + std::to_string(devis) + "&q=urgent", {}},
      {"?etiquette_id=" + std::to_string(lab) + "&q=urgentf", {"UrgentFait"}},
      {"?etiquette_id=" + std::to_string(lab) + "&q=rappeler", {}},
      {"?assigne_id=" + std::to_string(principal.secretaire) + "&etiquette_id=" + std::to_string(lab) + "&q=FAIT",
       {"UrgentFait"}},
      {"?assigne_id=" + std::to_string(principal.secretaire) + "&etiquette_id=" + std::to_string(devis) + "&q=FAIT", {}},
      {"?assigne_id=" + std::to_string(principal.secretaire) + "&q=rappeler", {}},
  };
  for (const auto& c : cases) {
    const auto res = client.get("/taches/api/taches" + c.query);
    // Stops at the first failed request, since the body of an error may not have the fields read
    // next.
    ASSERT_EQ(res.status, 200) << c.query << res.body.substr(0, 300);
    const auto body = res.json();
    EXPECT_EQ(titles(body["taches"]), c.expected) << c.query;
    // Catches what the set hides: a task repeated by a join on labels or assignees would leave the
    // titles equal but raise the count.
    EXPECT_EQ(body["count"], c.expected.size()) << c.query;
  }
  // A text typed with an accented capital finds the task written the same way on both databases.
  make({.titre = "École à rappeler"});
  // The second pass adds a label the new task does not carry, so the same text must then find
  // nothing. %C3%89 is the UTF-8 form of É. The task is made after the table because its title
  // would otherwise join the unfiltered results.
  for (const auto& with_label : {std::string(), "&etiquette_id=" + std::to_string(lab)}) {
    const auto accented = client.get("/taches/api/taches?q=%C3%89COLE" + with_label).json();
    EXPECT_EQ(titles(accented["taches"]), with_label.empty() ? std::set<std::string>{"École à rappeler"} : std::set<std::string>{})
        << with_label;
  }
  // Only one task carries this label, so index 0 is unambiguous. Assignees come as display names,
  // labels as objects.
  const auto one = client.get("/taches/api/taches?etiquette_id=" + std::to_string(lab)).json()["taches"][0];
  EXPECT_EQ(one["assignes"][0], "Prénom Nom");
  EXPECT_EQ(one["etiquettes"][0]["nom"], "Courrier");
}

// On PostgreSQL the list's text filter may be read from the trigram indexes on the lower-cased title and
// description: the same tasks whether the planner reads them or the table (forced here, as on a large
// practice), and where the extension is refused the filter still answers.
TEST_F(BoardApi, TextFilterThroughTheTrigramIndexes) {
  // Attached to a single task, so the labelled cases below can tell a text match from a match on
  // both conditions.
  const auto lab = label("Courrier", principal.id);
  make({.titre = "École à rappeler"});
  link("tache_etiquette_associations", make({.titre = "Remise 50% accordée"}), "etiquette_id", lab);
  // A trap for the percent sign: if "50%" were read as a pattern, this title would match too. The
  // two "Dossier" titles play the same part for the underscore.
  make({.titre = "Remise 500 euros"});
  make({.titre = "Dossier_complet"});
  make({.titre = "Dossier complet"});
  make({.titre = "Appel", .description = std::string("Relancer la MUTUELLE")});
  make({.titre = "Mutuelle voisine", .cabinet = voisin.id});
  // One session serves the rest of the test, because the planner setting and the role changed
  // below belong to its connection.
  auto s = app->db->session();
  // Calls the list query directly instead of going through HTTP, so it runs on the connection
  // whose settings are changed. The condition "1 = 1" is always true and adds no restriction of
  // its own.
  const auto filtered = [&](const std::string& q, std::optional<std::int64_t> label_id) {
    std::set<std::string> out;
    taches::TaskFilter f;
    f.q = q;
    f.etiquette_id = label_id;
    for (const auto& t : taches::filtered_tasks_json(s, principal.id, f, utils::local_today(), {"1 = 1", {}}))
      out.insert(t["titre"].get<std::string>());
    return out;
  };
  struct Case {
    std::string q;
    std::optional<std::int64_t> label;
    std::set<std::string> expected;
  };
  // "500" with the label is empty because the task holding that text has no label. "ap" is found
  // inside "rappeler" as well as at the start of "Appel".
  const std::vector<Case> cases{
      {"ÉCOLE", {}, {"École à rappeler"}},
      {"50%", {}, {"Remise 50% accordée"}},
      {"50%", lab, {"Remise 50% accordée"}},
      {"500", lab, {}},
      {"dossier_", {}, {"Dossier_complet"}},
      {"mutuelle", {}, {"Appel"}},
      {"ap", {}, {"École à rappeler", "Appel"}},  // shorter than a trigram
  };
  // Runs the same table again after each change of planner or schema; the text passed in tells
  // which state failed.
  const auto check = [&](const std::string& how) {
    for (const auto& c : cases) EXPECT_EQ(filtered(c.q, c.label), c.expected) << how << ": " << c.q;
  };
  check("as planned");
  // Off PostgreSQL the installer reports false and the remaining steps, which use PostgreSQL
  // catalogues and commands, do not apply.
  if (!s.is_postgresql()) {
    EXPECT_FALSE(taches::install_task_text_indexes(s));
    return;
  }
  const auto indexes = [&] {
    return s.scalar("SELECT COUNT(*) FROM pg_indexes WHERE indexname IN ('idx_tache_titre_trgm', 'idx_tache_description_trgm')")
        ->as<std::int64_t>();
  };
  ASSERT_EQ(indexes(), 2);  // made by the schema step
  // On a table this small the planner would normally prefer to scan it. The setting makes
  // sequential scans a last resort, so the index is chosen if it can be used.
  s.execute("SET enable_seqscan = off");
  std::string plan;
  // An expression index serves only a query using the same expression, hence LOWER(t.titre). The
  // pattern holds full trigrams such as "col" and "ole". EXPLAIN returns one row for each line of
  // the plan, so they are joined before searching.
  for (const auto& r : s.query("EXPLAIN SELECT id FROM taches t WHERE LOWER(t.titre) LIKE LOWER('%cole%') ESCAPE '\\'"))
    plan += r.get<std::string>("QUERY PLAN") + "\n";
  EXPECT_NE(plan.find("idx_tache_titre_trgm"), std::string::npos) << plan;
  check("read from the indexes");
  // The setting lasts for the session, so it is put back before the later checks.
  s.execute("RESET enable_seqscan");
  s.commit();

  // A role that may not create the extension in this database.
  s.execute("DROP EXTENSION pg_trgm CASCADE");
  // Roles belong to the whole server, not to one database, so this one may remain from an earlier
  // run or be created at the same moment by another. Both errors are swallowed to make the step
  // repeatable.
  s.execute("DO $$ BEGIN CREATE ROLE qn_tasks_no_extension NOLOGIN; "
            "EXCEPTION WHEN duplicate_object OR unique_violation THEN NULL; END $$");
  s.execute("SET ROLE qn_tasks_no_extension");
  // Makes the dropped extension, the new role and the role switch permanent before the installer
  // runs. PostgreSQL undoes an uncommitted SET on rollback, so a rollback after the refusal would
  // otherwise restore the old role.
  s.commit();
  EXPECT_FALSE(taches::install_task_text_indexes(s));
  s.execute("RESET ROLE");
  s.commit();
  // Checked before the next query, which could open a transaction again.
  EXPECT_FALSE(s.in_transaction());
  EXPECT_EQ(indexes(), 0);
  check("without the extension");
  // The earlier CASCADE removed the indexes along with the extension; this call, under the
  // original role, brings them back.
  EXPECT_TRUE(taches::install_task_text_indexes(s));
  EXPECT_TRUE(taches::install_task_text_indexes(s));  // a second start finds them
  EXPECT_EQ(indexes(), 2);
}

TEST_F(BoardApi, OneTaskColumnFeedHistoryAndLookups) {
  auto& client = as(test::login::admin);
  const auto archived = make({.titre = "Archivee", .colonne = "En cours", .archived = true});
  const auto open = make({.titre = "Ouverte", .colonne = "En cours"});
  const auto foreign = make({.titre = "Voisine", .cabinet = voisin.id});
  // Fetching one task by id works for archived tasks too.
  EXPECT_EQ(client.get("/taches/api/taches/" + std::to_string(archived)).json()["tache"]["titre"], "Archivee");
  // A neighbour's task and an id that does not exist get the same status and body, so the answer
  // does not reveal that the foreign id is in use.
  for (const std::string& url : std::vector<std::string>{"/taches/api/taches/" + std::to_string(foreign), "/taches/api/taches/999999",
                          "/taches/api/taches/" + std::to_string(foreign) + "/historique"}) {
    const auto res = client.get(url);
    EXPECT_EQ(res.status, 404) << url;
    EXPECT_EQ(res.json(), (Json{{"success", false}, {"message", "Tâche non trouvée"}})) << url;
  }
  const auto feed = client.get("/taches/api/colonnes/" + std::to_string(cols["En cours"]) + "/taches").json();
  // The feed leaves out the archived task while the column's nb_taches below still counts it: one
  // title listed, a count of 2.
  EXPECT_EQ(titles(feed["taches"]), (std::set<std::string>{"Ouverte"}));
  EXPECT_EQ(feed["colonne"]["nom"], "En cours");
  EXPECT_EQ(feed["colonne"]["nb_taches"], 2);
  const auto missing = client.get("/taches/api/colonnes/" + std::to_string(foreign_cols["Fait"]) + "/taches");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["message"], "Colonne non trouvée");
  EXPECT_EQ(client.get("/taches/api/colonnes").json()["colonnes"].size(), 4u);

  // 60 history rows: the 50 newest, newest first.
  {
    auto s = app->db->session();
    // The last row falls 59 minutes after the base, still about an hour in the past. Times and ids
    // rise together, so the newest row is n59 by either order.
    const auto base = sql::utc_now() - hours(2);
    for (int i = 0; i < 60; ++i)
      s.insert("tache_historique", {{"tache_id", open}, {"user_id", principal.admin}, {"action", "update"},
                                    {"details", "n" + std::to_string(i)}, {"created_at", base + minutes(i)}});
    s.commit();
  }
  const auto hist = client.get("/taches/api/taches/" + std::to_string(open) + "/historique").json()["historique"];
  ASSERT_EQ(hist.size(), 50u);
  EXPECT_EQ(hist[0]["details"], "n59");
  // Index 49 is n59 minus 49, so n10; n0 to n9 are cut off.
  EXPECT_EQ(hist[49]["details"], "n10");
  EXPECT_EQ(hist[0]["user"], "Prénom Nom");

  // Users: active members, no super-administrator, no other practice.
  std::set<std::int64_t> users;
  const auto listed = client.get("/taches/api/users");
  // Kept in a named variable because looping directly over a member of json() would leave the loop
  // on a destroyed temporary if it returns by value.
  const auto listed_json = listed.json();
  for (const auto& u : listed_json["users"]) users.insert(u["id"].get<std::int64_t>());
  EXPECT_TRUE(users.count(principal.secretaire)) << listed.body;
  EXPECT_FALSE(users.count(superadmin));
  EXPECT_FALSE(users.count(voisin.admin));
  // Patients, for their own practitioner: one letter searches nothing; the limit is clamped.
  auto& praticien = as(test::login::praticien);
  // "M" does begin the patient's surname, so the empty list comes from the length of the text and
  // not from a lack of matches.
  EXPECT_EQ(praticien.get("/taches/api/patients/search?q=M").json(), (Json{{"success", true}, {"patients", Json::array()}}));
  const auto found = praticien.get("/taches/api/patients/search?q=Mart&limit=500").json()["patients"];
  ASSERT_EQ(found.size(), 1u);
  // The fixture gives the surname first; the search joins the names as first name then surname.
  EXPECT_EQ(found[0]["nom"], "Paul Martin");
  EXPECT_TRUE(found[0].contains("age") && found[0].contains("telephone"));
}

TEST_F(BoardApi, NotificationsAndWeekCounters) {
  auto& client = as(test::login::admin);
  make({.titre = "Retard1", .due_in = -1});
  make({.titre = "Aujourdhui", .due_in = 0});
  make({.titre = "Demain", .priorite = "Urgent", .due_in = 1});
  // Archived but still announced as due soon, whereas RetardArchive, late and archived, is not
  // announced as late.
  make({.titre = "DeuxJours", .due_in = 2, .archived = true});
  make({.titre = "Loin", .due_in = 4});
  make({.titre = "UrgentFait", .priorite = "Urgent", .done = true});
  make({.titre = "RetardArchive", .due_in = -3, .archived = true});
  const auto body = client.get("/taches/api/notifications/taches").json();
  std::vector<std::string> got;
  // Joined as type, title and message in a vector, not a set, because the order of the
  // notifications is part of what is checked.
  for (const auto& n : body["notifications"]) got.push_back(n["type"].get<std::string>() + ":" + n["titre"].get<std::string>() + ":" + n["message"].get<std::string>());
  // Late tasks come first, then urgent ones, then those due soon by date. "Demain" appears twice,
  // as urgent and as due, so the count of 5 is of notifications and not of tasks. The task four
  // days ahead and the completed urgent one are absent.
  EXPECT_EQ(got, (std::vector<std::string>{"retard:Retard1:En retard de 1 jour", "urgent:Demain:Tâche urgente",
                                           "echeance:Aujourdhui:Échéance dans 0 jour",
                                           "echeance:Demain:Échéance dans 1 jour",
                                           "echeance:DeuxJours:Échéance dans 2 jours"}));
  EXPECT_EQ(body["count"], 5);

  // The week: created since Monday 00:00; due Monday to Sunday and open (archived included).
  const auto today = utils::local_today();
  // c_encoding gives 0 for Sunday and 1 for Monday. Adding 6 modulo 7 turns that into days since
  // Monday: Monday gives 0, Wednesday 2, Sunday 6.
  const auto monday = sys_days(floor<days>(today)) - days((weekday(floor<days>(today)).c_encoding() + 6) % 7);
  auto s = app->db->session();
  // Moves every task made so far to one second before the week starts. The next task is created
  // exactly on the boundary, so a count of 1 proves the start is inclusive.
  s.execute("UPDATE taches SET created_at = :t WHERE cabinet_id = :c", {{"t", sql::Timestamp(monday) - seconds(1)}, {"c", principal.id}});
  s.commit();
  make({.titre = "Lundi", .created = sql::Timestamp(monday)});
  const auto stats = client.get("/taches/api/stats").json()["stats"];
  EXPECT_EQ(stats["taches_semaine"], 1);
  std::int64_t due = 0;
  // The offsets of the open tasks with a due date; the expected number depends on the day the test
  // runs. On a Wednesday the week spans -2 to 4, so only -3 is outside and 5 remain; on a Monday
  // it spans 0 to 6 and 4 remain.
  for (int d : {-1, 0, 1, 2, 4, -3}) {
    const auto day = floor<days>(today) + days(d);
    if (day >= monday && day <= monday + days(6)) ++due;
  }
  EXPECT_EQ(stats["echeances_semaine"], due);
  // The seven earlier tasks plus "Lundi": completed and archived ones are part of the total.
  EXPECT_EQ(stats["total"], 8);
}

TEST_F(BoardApi, AssigneesLabelsPriorityAndToggle) {
  auto& client = as(test::login::secretaire);
  const auto task = make({.titre = "Tache"});
  const auto base = "/taches/api/taches/" + std::to_string(task);
  const auto inactive = add_user(principal.id, "ancien", "Secrétaire");
  {
    auto s = app->db->session();
    s.execute("UPDATE users SET is_active = :no WHERE id = :id", {{"no", false}, {"id", inactive}});
    s.commit();
  }
  // Of five ids only one survives: the repeat, the super-administrator, the other practice's user
  // and the inactive one are dropped silently, without failing the request. The history then
  // counts the users kept, not the ids sent.
  const auto res = client.post_json(base + "/assignations",
                                    {{"user_ids", {principal.praticien, principal.praticien, superadmin, voisin.admin, inactive}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(), (Json{{"success", true}, {"message", "Assignations mises à jour"}, {"assignes", {"Prénom Nom"}}}));
  EXPECT_EQ(history(task, "assign"), (std::vector<std::string>{"Assignations mises à jour: 1 utilisateurs"}));
  // An empty list, sent or absent, removes every assignee and says so.
  for (const auto& empty : {Json{{"user_ids", Json::array()}}, Json::object()}) {
    // Assigns someone again on each pass, so that the removal which follows has a row to remove.
    client.post_json(base + "/assignations", {{"user_ids", {principal.praticien}}});
    ASSERT_EQ(count("tache_assignations", "tache_id = :t", {{"t", task}}), 1) << empty.dump();
    EXPECT_EQ(client.post_json(base + "/assignations", empty).json()["assignes"], Json::array()) << empty.dump();
    EXPECT_EQ(count("tache_assignations", "tache_id = :t", {{"t", task}}), 0) << empty.dump();
    EXPECT_EQ(history(task, "assign").back(), "Assignations mises à jour: 0 utilisateurs") << empty.dump();
  }
  // Wrong types are refused as a whole, unlike unknown ids, which are dropped: a text instead of a
  // list, a text id, a fractional id, and a body that is not an object.
  for (const auto& bad : {Json{{"user_ids", "1"}}, Json{{"user_ids", {"1"}}}, Json{{"user_ids", {1.5}}}, Json::array()}) {
    const auto r = client.post_json(base + "/assignations", bad);
    EXPECT_EQ(r.status, 400) << bad.dump();
    EXPECT_EQ(r.json(), (Json{{"success", false}, {"message", "Paramètres manquants"}})) << bad.dump();
  }
  // The length is judged on the list as sent: 501 copies of one id are refused even though they
  // name a single user.
  EXPECT_EQ(client.post_json(base + "/assignations", {{"user_ids", Json(std::vector<int>(501, 1))}}).status, 400);

  const auto own = label("Courrier", principal.id);
  // Same name in the other practice, so only the practice of the label, not its name, can explain
  // why it is left out.
  const auto other = label("Courrier", voisin.id);
  EXPECT_EQ(client.post_json(base + "/etiquettes", {{"etiquette_ids", {own, other}}}).json()["etiquettes"],
            (Json{{{"id", own}, {"nom", "Courrier"}, {"couleur", "#6B7280"}}}));
  EXPECT_EQ(history(task, "update_labels"), (std::vector<std::string>{"Étiquettes mises à jour: 1 étiquettes"}));

  // Priorities are case-sensitive. The refusal leaves no trace: the history read below holds just
  // the accepted change.
  const auto lower = client.post_json(base + "/priorite", {{"priorite", "urgent"}});
  EXPECT_EQ(lower.status, 400);
  EXPECT_EQ(lower.json()["message"], "Priorité invalide");
  EXPECT_EQ(client.post_json(base + "/priorite", {{"priorite", "Urgent"}}).json(),
            (Json{{"success", true}, {"message", "Priorité mise à jour"}, {"priorite", "Urgent"}}));
  EXPECT_EQ(history(task, "update_priority"), (std::vector<std::string>{"Priorité changée: Normal → Urgent"}));

  const auto foreign = make({.titre = "Voisine", .cabinet = voisin.id});
  EXPECT_EQ(client.post_json("/taches/api/taches/" + std::to_string(foreign) + "/priorite", {{"priorite", "Urgent"}}).status, 404);

  std::int64_t st = 0;
  {
    auto s = app->db->session();
    st = taches::BoardService::add_subtask(s, task, "Appeler", "", std::nullopt, services::Actor{principal.admin, {}, principal.id})["id"];
  }
  const auto toggle = base + "/sous_taches/" + std::to_string(st) + "/toggle";
  // The route takes no target state and flips the current one, so the second call reopens the
  // subtask. Each direction has its own history action.
  EXPECT_EQ(client.post_json(toggle, Json::object()).json()["sous_tache"]["is_completed"], true);
  client.post_json(toggle, Json::object());
  EXPECT_EQ(history(task, "complete_subtask"), (std::vector<std::string>{"Sous-tâche 'Appeler' terminée"}));
  EXPECT_EQ(history(task, "uncomplete_subtask"), (std::vector<std::string>{"Sous-tâche 'Appeler' réouverte"}));
  // The subtask exists, but under another task; the task in the address must own it.
  const auto other_task = make({.titre = "Autre"});
  const auto missing = client.post_json("/taches/api/taches/" + std::to_string(other_task) + "/sous_taches/" + std::to_string(st) + "/toggle", Json::object());
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["message"], "Sous-tâche non trouvée");

  // The task's object carries what the board's details panel edits: its assignees' and labels' ids and
  // its subtasks in their order.
  client.post_json(base + "/assignations", {{"user_ids", {principal.secretaire, principal.praticien}}});
  // Third toggle in all: after completing and reopening, the subtask ends completed, as the
  // details below expect.
  client.post_json(toggle, Json::object());
  {
    auto s = app->db->session();
    taches::BoardService::add_subtask(s, task, "Écrire", "au patient", std::nullopt, services::Actor{principal.admin, {}, principal.id});
  }
  const auto one = client.get(base).json()["tache"];
  EXPECT_EQ(one["assigne_ids"], (Json{principal.secretaire, principal.praticien}));
  // Braces around a single number build a one-element JSON array, not a bare number.
  EXPECT_EQ(one["etiquette_ids"], (Json{own}));
  ASSERT_EQ(one["sous_taches"].size(), 2u);
  // Compares the whole object, so a field added to or removed from a subtask's JSON fails here.
  EXPECT_EQ(one["sous_taches"][0], (Json{{"id", st}, {"titre", "Appeler"}, {"description", ""}, {"is_completed", true}}));
  EXPECT_EQ(one["sous_taches"][1]["titre"], "Écrire");
  EXPECT_EQ(one["sous_taches"][1]["is_completed"], false);
}

TEST_F(BoardApi, BulkActionRefusalsAndEffects) {
  // The two tasks start in different columns, so the move must record a different origin for each.
  const auto a = make({.titre = "A"});
  const auto b = make({.titre = "B", .colonne = "En cours"});
  const auto foreign = make({.titre = "Voisine", .cabinet = voisin.id});
  auto& secretary = as(test::login::secretaire);
  struct Case {
    const char* what;
    Json body;
    int status;
    const char* message;
  };
  // Most rows name a valid task, so the refusal comes from the one parameter at fault. A list
  // holding only foreign ids is 404, since nothing remains after narrowing to the practice. The
  // 501 copies of one id are again judged by length, before repeats are removed.
  const std::vector<Case> refused{
      {"no ids", {{"action", "archive"}}, 400, "Paramètres manquants"},
      {"empty ids", {{"tache_ids", Json::array()}, {"action", "archive"}}, 400, "Paramètres manquants"},
      {"no action", {{"tache_ids", {a}}}, 400, "Paramètres manquants"},
      {"ids as texts", {{"tache_ids", {"1"}}, {"action", "archive"}}, 400, "Paramètres manquants"},
      {"too many ids", {{"tache_ids", Json(std::vector<std::int64_t>(501, a))}, {"action", "archive"}}, 400, "Paramètres manquants"},
      {"only another practice's", {{"tache_ids", {foreign}}, {"action", "archive"}}, 404, "Aucune tâche trouvée"},
      {"unknown action", {{"tache_ids", {a}}, {"action", "add_label"}}, 400, "Action non reconnue"},
      {"move without column", {{"tache_ids", {a}}, {"action", "move"}}, 400, "Colonne de destination manquante"},
      {"move to another practice's column", {{"tache_ids", {a}}, {"action", "move"}, {"target_colonne", foreign_cols["Fait"]}}, 400, "Colonne invalide"},
      {"assign without user", {{"tache_ids", {a}}, {"action", "assign"}}, 400, "Utilisateur cible manquant"},
      {"assign a super-administrator", {{"tache_ids", {a}}, {"action", "assign"}, {"target_user", superadmin}}, 400, "Utilisateur invalide"},
      {"assign another practice's user", {{"tache_ids", {a}}, {"action", "assign"}, {"target_user", voisin.admin}}, 400, "Utilisateur invalide"},
      {"lower-case priority", {{"tache_ids", {a}}, {"action", "set_priority"}, {"target_priorite", "urgent"}}, 400, "Priorité invalide"},
      {"delete without the right", {{"tache_ids", {a, b}}, {"action", "delete"}}, 403, "Permission insuffisante"},
  };
  for (const auto& c : refused) {
    const auto res = secretary.post_json("/taches/api/taches/bulk_action", c.body);
    EXPECT_EQ(res.status, c.status) << c.what;
    EXPECT_EQ(res.json(), (Json{{"success", false}, {"message", c.message}})) << c.what;
  }
  // A refused action must leave nothing half done: no task is archived and both still exist.
  EXPECT_EQ(count("taches", "cabinet_id = :c AND is_archived = :yes", {{"c", principal.id}, {"yes", true}}), 0);
  EXPECT_EQ(count("taches", "cabinet_id = :c", {{"c", principal.id}}), 2);

  struct Effect {
    Json body;
    std::string message;
    std::int64_t affected;
  };
  // The entries run in order and build on each other. The first sends four ids but affects 2: the
  // repeat counts once and the foreign id is skipped. The repeated assignment reports 2 again
  // although both tasks already have that user. Archiving comes last.
  const std::vector<Effect> done{
      {{{"tache_ids", {a, b, a, foreign}}, {"action", "move"}, {"target_colonne", cols["Fait"]}}, "2 tâches déplacées vers Fait", 2},
      {{{"tache_ids", {a, b}}, {"action", "assign"}, {"target_user", principal.praticien}}, "2 tâches assignées à Prénom Nom", 2},
      {{{"tache_ids", {a, b}}, {"action", "assign"}, {"target_user", principal.praticien}}, "2 tâches assignées à Prénom Nom", 2},
      {{{"tache_ids", {a, b}}, {"action", "set_priority"}, {"target_priorite", "Faible"}}, "2 tâches définies en priorité Faible", 2},
      {{{"tache_ids", {a}}, {"action", "archive"}}, "1 tâches archivées", 1},
  };
  for (const auto& e : done) {
    const auto res = secretary.post_json("/taches/api/taches/bulk_action", e.body);
    ASSERT_EQ(res.status, 200) << e.message << res.body;
    EXPECT_EQ(res.json(), (Json{{"success", true}, {"message", e.message}, {"affected_count", e.affected}}));
  }
  // Moving into "Fait" also sets the completion time; no request here sets it directly.
  EXPECT_EQ(count("taches", "cabinet_id = :c AND colonne_id = :f AND completed_at IS NOT NULL AND priorite = 'Faible'",
                  {{"c", principal.id}, {"f", cols["Fait"]}}),
            2);
  // Exactly one row for each task, even for the one whose id was sent twice.
  EXPECT_EQ(history(b, "move"), (std::vector<std::string>{"Déplacée de 'En cours' vers 'Fait'"}));
  EXPECT_EQ(history(a, "move"), (std::vector<std::string>{"Déplacée de 'À faire' vers 'Fait'"}));
  // Still one row for each task after assigning the same user twice.
  EXPECT_EQ(count("tache_assignations", "user_id = :u", {{"u", principal.praticien}}), 2);
  EXPECT_EQ(count("taches", "id = :id AND is_archived = :yes", {{"id", a}, {"yes", true}}), 1);
  // Sent along in the move, yet still in its own board's first column.
  EXPECT_EQ(count("taches", "id = :id AND colonne_id = :c", {{"id", foreign}, {"c", foreign_cols["À faire"]}}), 1);
  // The audit log gets one entry for the whole action, while the history gets one for each task.
  EXPECT_EQ(count("audit_logs", "action = 'bulk_action_move' AND details = :d", {{"d", "Action en lot: 2 tâches déplacées vers Fait"}}), 1);

  // The administrator may delete: the tasks go with their rows.
  const auto res = as(test::login::admin).post_json("/taches/api/taches/bulk_action",
                                                     {{"tache_ids", {a, b, foreign}}, {"action", "delete"}});
  // The archived task is deleted with the other; the foreign id is again ignored in the count.
  EXPECT_EQ(res.json(), (Json{{"success", true}, {"message", "2 tâches supprimées"}, {"affected_count", 2}}));
  EXPECT_EQ(count("taches", "cabinet_id = :c", {{"c", principal.id}}), 0);
  // History and assignments must go with the task, or their rows would point to a task that no
  // longer exists.
  EXPECT_EQ(count("tache_historique", "tache_id IN (:a, :b)", {{"a", a}, {"b", b}}), 0);
  EXPECT_EQ(count("tache_assignations", "tache_id IN (:a, :b)", {{"a", a}, {"b", b}}), 0);
  EXPECT_EQ(count("taches", "id = :id", {{"id", foreign}}), 1);
}

}  // namespace
}  // namespace qn::taches_api
