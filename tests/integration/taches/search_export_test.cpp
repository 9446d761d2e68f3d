// Search, statistics and the CSV export of the task board through the real application on both
// databases: wildcards typed in the search, the two-word patient search within the user's sharing, the
// pages of 20, and the export's header order, quoting, CRLF, formula cells, dates and file name.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/services/redis_service.hpp"
#include "app/models/tache.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/taches/board_queries.hpp"
#include "app/taches/board_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::taches_search {
namespace {

using namespace std::chrono;

// Checks what the task board reports about its tasks: search pages, statistics, the JSON list and
// the CSV export. Before each test the fixture loads the practice's columns by name, and tasks are
// then committed through the model or plain SQL so that the requests can see them. Most tests
// compare page text with literals. The others compare two answers that must agree: kept statistics
// with freshly computed ones, whole answers with a stored file, and a long list with the reader of
// single tasks.
class TaskSearch : public test::AppTest {
 protected:
  void SetUp() override {
    // The base class must run first: it provides the application and the practices used below.
    AppTest::SetUp();
    auto s = app->db->session();
    // Holds only the test's own practice, which is why `make` looks up the column itself for the
    // neighbour.
    for (const auto& c : taches::BoardService::columns(s, principal.id)) cols[c.nom] = c.id;
    s.commit();
  }
  // Creates a task in "À faire", or in the neighbour's first column when another practice is
  // given, and returns its id. The defaults let a test state only what matters to it.
  std::int64_t make(const std::string& titre, std::optional<std::string> description = {},
                    std::optional<std::int64_t> patient = {}, std::optional<sys_seconds> updated = {},
                    std::int64_t cabinet = 0) {
    auto s = app->db->session();
    models::Tache t;
    t.cabinet_id = cabinet ? cabinet : principal.id;
    t.titre = titre;
    t.description = description;
    t.patient_id = patient;
    if (cabinet && cabinet != principal.id) {
      t.colonne_id = taches::BoardService::columns(s, cabinet).front().id;
      t.created_by = voisin.admin;
    } else {
      t.colonne_id = cols.at("À faire");
      t.created_by = principal.admin;
    }
    // Both times are set to the same value, so a test can place a task in the past for the sort
    // order or for the export's date range.
    if (updated) t.created_at = t.updated_at = *updated;
    const auto id = models::Tache::create(s, t).id;
    s.commit();
    return id;
  }
  // The titles of a results page, in order.
  static std::vector<std::string> results(const std::string& body) {
    std::vector<std::string> out;
    // Each result row carries data-tache-id, and its title is the text of the first edit link
    // after that mark. Searching again from at + 1 moves on to the next row.
    for (auto at = body.find("data-tache-id="); at != std::string::npos; at = body.find("data-tache-id=", at + 1)) {
      const auto a = body.find("/edit\">", at);
      const auto e = body.find("</a>", a);
      // 7 is the length of /edit"> so the cut begins at the first letter of the title. The text is
      // still in its HTML form.
      out.push_back(body.substr(a + 7, e - a - 7));
    }
    return out;
  }
  std::map<std::string, std::int64_t> cols;
};

// The tasks come in near pairs that differ only where a wildcard would match, so an unescaped % or
// _ would bring in a second title.
TEST_F(TaskSearch, WildcardsAreTypedTextAndPatientsNeedTwoWords) {
  std::int64_t durand = 0, hidden = 0;
  {
    auto s = app->db->session();
    durand = test::make_patient(s, principal.id, principal.praticien, "Durand", "Jeanne");
    s.commit();
  }
  make("Remise 50% accordée");
  // With % as a wildcard, "50%" would find this one too.
  make("Remise 500 euros");
  make("Dossier_complet");
  // With _ matching any character, "Dossier_" would find this title through its space.
  make("Dossier complet");
  make("Appel labo", std::string("pour la patiente"), durand);
  // Matches "50%" as typed, but belongs to the neighbour, so it must not appear.
  make("Remise 50% voisine", {}, {}, {}, voisin.id);
  auto& client = as(test::login::praticien);  // the patient's own practitioner
  struct Case {
    std::string q;
    std::vector<std::string> expected;
  };
  // In the address %25 is a percent sign and + is a space. "Durand" alone finds nothing although a
  // task is linked to that patient, while the first name and surname together do; "patiente" is
  // found in the description.
  for (const auto& c : std::vector<Case>{{"50%25", {"Remise 50% accordée"}},
                                         {"Dossier_", {"Dossier_complet"}},
                                         {"Durand", {}},
                                         {"Jeanne+Durand", {"Appel labo"}},
                                         {"patiente", {"Appel labo"}}}) {
    const auto res = client.get("/taches/search?q=" + c.q);
    ASSERT_EQ(res.status, 200) << c.q;
    auto got = results(res.body);
    // Only the set of titles matters here, so the order of the page is removed; the next test
    // checks it.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expected) << c.q;
  }
  EXPECT_NE(client.get("/taches/search?q=Jeanne+Durand").body.find("Recherche: Jeanne Durand"), std::string::npos);
  const auto all = client.get("/taches/search");
  EXPECT_NE(all.body.find("Toutes les Tâches"), std::string::npos);
  // Without a search word the page lists the practice's five tasks and leaves out the neighbour's.
  EXPECT_EQ(results(all.body).size(), 5u);
  // Over 100 characters: refused with its message, nothing listed.
  const auto longer = client.get("/taches/search?q=" + std::string(101, 'a'));
  EXPECT_EQ(longer.status, 200);
  EXPECT_NE(longer.body.find("La recherche ne doit pas dépasser 100 caractères."), std::string::npos);
  (void)hidden;
}

// 21 tasks are one more than a page holds, so the second page must contain exactly the oldest.
TEST_F(TaskSearch, PagesOfTwentyNewestUpdateFirst) {
  // Two days back keeps the times in the past, and the minute between two tasks makes the order
  // certain: T1 is the oldest and T21 the newest.
  const auto base = sys_seconds(floor<seconds>(system_clock::now())) - hours(48);
  for (int i = 1; i <= 21; ++i) make("T" + std::to_string(i), {}, {}, base + minutes(i));
  auto& client = as(test::login::admin);
  const auto first = results(client.get("/taches/search").body);
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.front(), "T21");
  EXPECT_EQ(results(client.get("/taches/search?page=2").body), (std::vector<std::string>{"T1"}));
  // A page past the end is empty, not an error and not the last page again.
  EXPECT_TRUE(results(client.get("/taches/search?page=3").body).empty());
  // A page that is not a number, or is negative, falls back to the first.
  EXPECT_EQ(results(client.get("/taches/search?page=abc").body).front(), "T21");
  EXPECT_EQ(results(client.get("/taches/search?page=-4").body).front(), "T21");
}

// Looks for the title, the chart script served from the vendor folder and a total of 1 for the
// single task, then for the link from the board.
TEST_F(TaskSearch, StatisticsPage) {
  make("Une");
  auto& client = as(test::login::secretaire);
  const auto page = client.get("/taches/stats");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Statistiques des Tâches"), std::string::npos);
  EXPECT_NE(page.body.find("vendor/chartjs/chart.umd.js"), std::string::npos);
  EXPECT_NE(page.body.find("data-stat=\"total\">1<"), std::string::npos);
  EXPECT_NE(client.get("/taches/").body.find("href=\"/taches/stats\""), std::string::npos);
}

// The statistics are kept between requests: every kind of task write shows in the next page, whichever
// writer made it (the task and column services, the board script's bulk action, a plain statement as
// the rules and the imports write), each compared with the page read afresh after the write.
TEST_F(TaskSearch, StatisticsShowEveryTaskWrite) {
  const auto a = make("Appeler la mutuelle");
  const auto b = make("Classer le courrier");
  const auto c = make("Relancer le labo");
  const services::Actor actor{principal.admin, {}, principal.id};
  const taches::BoardService board(nullptr);
  auto& client = as(test::login::admin);
  // Cuts out the statistics section up to the next script, so that other parts of the page cannot
  // decide the comparison. If the section is missing the whole body is returned, which keeps the
  // position from being used.
  const auto shown = [&] {
    const auto body = client.get("/taches/stats").body;
    const auto from = body.find("<section class=\"grid grid-4 tache-stats\"");
    return from == std::string::npos ? body : body.substr(from, body.find("<script", from) - from);
  };
  struct Case {
    const char* write;
    // Receives an open session. The writes that go through `make` or the client ignore it and
    // commit on their own.
    std::function<void(sql::Session&)> run;
  };
  // Run in order on the same three tasks, each case building on the one before: b becomes overdue
  // and is then completed, a is moved and then archived, and c is moved and then deleted.
  const std::vector<Case> cases{
      {"task created", [&](sql::Session&) { make("Nouvelle tâche"); }},
      {"priority set", [&](sql::Session& s) { taches::BoardService::set_priority(s, a, "Urgent", actor); }},
      {"column renamed",
       [&](sql::Session& s) { taches::BoardService::update_column(s, cols.at("À faire"), {"À traiter", "#3B82F6", 0}, actor); }},
      {"due date passed",
       [&](sql::Session& s) { s.execute("UPDATE taches SET date_echeance = '2020-01-02' WHERE id = :t", {{"t", b}}); }},
      {"task completed", [&](sql::Session& s) { board.complete(s, b, actor); }},
      {"bulk move",
       [&](sql::Session&) {
         client.post_json("/taches/api/taches/bulk_action",
                          {{"tache_ids", {a, c}}, {"action", "move"}, {"target_colonne", cols.at("En cours")}});
       }},
      {"archived", [&](sql::Session& s) { s.execute("UPDATE taches SET is_archived = :on WHERE id = :t", {{"on", true}, {"t", a}}); }},
      {"task deleted", [&](sql::Session& s) { board.remove(s, c, actor); }},
  };
  for (const auto& w : cases) {
    // This read also puts the figures in the cache, so a write that failed to renew them would
    // show up in the next read.
    const auto before = shown();
    {
      // The block commits and closes the session before the page is read again.
      auto s = app->db->session();
      w.run(s);
      s.commit();
    }
    // Read before the version is raised, so this is what a user would see straight after the
    // write.
    const auto after = shown();
    app->redis->redis_cache().incr("taches_stats_version");  // drops what was kept
    const auto fresh = shown();
    // Guards the test itself: if the figures were the same before and after, the next check would
    // pass even with a stale cache.
    EXPECT_NE(fresh, before) << w.write << " (a write the page does not show proves nothing)";
    EXPECT_EQ(after, fresh) << w.write;
  }
}

// Kept figures never outlive their day, and a transaction that wrote tasks reads its own figures.
TEST_F(TaskSearch, KeptStatisticsFollowTheDayAndTheWritersOwnTransaction) {
  // A task due today is the boundary case: not late today, late tomorrow.
  const auto due = make("Échéance aujourd'hui");
  // Taken once and passed to the calls below, so they agree on the day.
  const auto today = utils::local_today();
  auto s = app->db->session();
  s.execute("UPDATE taches SET date_echeance = :d WHERE id = :t", {{"d", utils::iso_date(today)}, {"t", due}});
  s.commit();
  EXPECT_EQ(taches::cached_stats_figures(s, app->redis.get(), principal.id, today).en_retard, 0);
  EXPECT_EQ(taches::cached_stats_figures(s, app->redis.get(), principal.id, today).en_retard, 0);  // kept
  // The day is part of the question. Asking for tomorrow must compute again, and gives 1 late task
  // where the kept answer for today says 0.
  EXPECT_EQ(taches::cached_stats_figures(s, app->redis.get(), principal.id, today + days(1)).en_retard, 1);
  // Not committed: the next line must see 1 urgent task because it uses the same session.
  s.execute("UPDATE taches SET priorite = 'Urgent' WHERE id = :t", {{"t", due}});
  EXPECT_EQ(taches::cached_stats_figures(s, app->redis.get(), principal.id, today).urgentes, 1);
  s.rollback();
  // After the rollback the figure is 0 again, which shows that the count made inside the
  // transaction was not kept for later readers.
  EXPECT_EQ(taches::cached_stats_figures(s, app->redis.get(), principal.id, today).urgentes, 0);
}

// Exports one task with awkward content, then the remaining columns, then the bare and refused
// forms. The bytes of the answers are compared, because separators, quotes and line ends are what
// is being tested.
TEST_F(TaskSearch, CsvExport) {
  std::int64_t patient = 0;
  {
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.praticien, "Durand", "Jeanne");
    s.commit();
  }
  const auto now = sys_seconds(floor<seconds>(system_clock::now()));
  // The title begins like a formula, and the description has a comma, quotes and a line break, the
  // three things that force a CSV cell into quotes.
  const auto t = make("=SUM(A1)", std::string("ligne 1, \"citée\"\nligne 2"), patient);
  // Created 40 days ago, so the range limited to today leaves it out and the first export has one
  // line.
  make("Ancienne", {}, {}, now - days(40));
  {
    auto s = app->db->session();
    s.execute("UPDATE taches SET date_echeance = :d, priorite = 'Urgent' WHERE id = :id", {{"d", "2031-02-03"}, {"id", t}});
    s.insert("tache_assignations", {{"tache_id", t}, {"user_id", principal.secretaire}, {"assigned_by", principal.admin}, {"assigned_at", sql::utc_now()}});
    s.commit();
  }
  auto& client = as(test::login::praticien);  // the patient's own practitioner reads the name
  EXPECT_NE(client.get("/taches/export").body.find("Exporter les Tâches"), std::string::npos);
  const auto today = utils::iso_date(utils::local_today());
  // The columns are ticked in a different order from the expected header: the export keeps its own
  // order and not that of the form. A repeated key sends one value per ticked box.
  http::MultiDict form{{"format_export", "csv"}, {"date_debut", today}, {"date_fin", today}, {"inclure_terminees", "y"},
                       {"colonnes_export", "patient"}, {"colonnes_export", "titre"}, {"colonnes_export", "description"},
                       {"colonnes_export", "date_echeance"}, {"colonnes_export", "assignes"}, {"colonnes_export", "priorite"}};
  const auto res = client.post("/taches/export", form);
  ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
  const auto disposition = res.header("Content-Disposition");
  EXPECT_NE(disposition.find("attachment"), std::string::npos);
  const auto at = disposition.find("export_taches_");
  ASSERT_NE(at, std::string::npos) << disposition;
  // The name is 33 characters long: 14 for export_taches_, 8 digits, an underscore, 6 more
  // characters and 4 for .csv. The checks below therefore look at positions 14, 22 and 29.
  const auto name = disposition.substr(at, 33);
  EXPECT_EQ(name.size(), 33u);
  EXPECT_EQ(name.substr(14, 8).find_first_not_of("0123456789"), std::string::npos) << name;
  EXPECT_EQ(name[22], '_');
  EXPECT_EQ(name.substr(29), ".csv");
  // The formula gets a leading apostrophe, inner quotes are doubled, and the line break inside the
  // cell stays a plain \n while the rows end with \r\n. The due date 2031-02-03 becomes
  // 03/02/2031.
  EXPECT_EQ(res.body,
            "Titre,Description,Priorité,Date d'échéance,Patient,Assignés\r\n"
            "'=SUM(A1),\"ligne 1, \"\"citée\"\"\nligne 2\",Urgent,03/02/2031,Jeanne Durand,Prénom Nom\r\n");

  // The other columns: the column's name, the labels by name, the times as stored (dd/mm/YYYY HH:MM).
  {
    auto s = app->db->session();
    // 2 January 2031 at 08:09: day and month differ and the small numbers need leading zeros, so a
    // swapped or unpadded format would show.
    const auto stamp = sql::Timestamp{sys_days{year{2031} / 1 / 2}} + hours{8} + minutes{9};
    s.execute("UPDATE taches SET created_at = :c, updated_at = :c, completed_at = :c WHERE id = :id", {{"c", stamp}, {"id", t}});
    // Attached in reverse alphabetical order, so "Courrier, Mutuelle" in the export shows that the
    // labels are sorted by name.
    for (const char* nom : {"Mutuelle", "Courrier"}) {
      models::TacheEtiquette e;
      e.cabinet_id = principal.id;
      e.nom = nom;
      e.created_by = principal.admin;
      s.execute("INSERT INTO tache_etiquette_associations (tache_id, etiquette_id) VALUES (:t, :e)",
                {{"t", t}, {"e", models::TacheEtiquette::create(s, e).id}});
    }
    s.commit();
  }
  // A start date without an end date leaves the range open. The task now has a completion time, so
  // done tasks have to be included for it to appear.
  const auto more = client.post("/taches/export", {{"format_export", "csv"}, {"date_debut", "2031-01-02"},
                                                   {"inclure_terminees", "y"}, {"colonnes_export", "completed_at"},
                                                   {"colonnes_export", "etiquettes"}, {"colonnes_export", "colonne"},
                                                   {"colonnes_export", "created_at"}, {"colonnes_export", "updated_at"}});
  EXPECT_EQ(more.body, "Colonne,Étiquettes,Date de création,Dernière modification,Date de completion\r\n"
                       "À faire,\"Courrier, Mutuelle\",02/01/2031 08:09,02/01/2031 08:09,02/01/2031 08:09\r\n");

  // No column ticked: an empty header and an empty line per task; without dates, both tasks.
  const auto bare = client.post("/taches/export", {{"format_export", "csv"}, {"inclure_terminees", "y"}});
  // Three line ends: one for the empty header and one for each of the two tasks.
  EXPECT_EQ(bare.body, "\r\n\r\n\r\n");
  // Excel is refused with its message; the form shows again.
  const auto excel = client.post("/taches/export", {{"format_export", "excel"}});
  // The status is 200 and not an error, because the answer is the form page.
  EXPECT_EQ(excel.status, 200);
  EXPECT_NE(excel.body.find("Format Excel non disponible, choisissez CSV."), std::string::npos);
  // The cells follow the one guard of every export: a leading tab or carriage return is guarded too, and
  // a plain number stays a number.
  const std::pair<const char*, const char*> cells[] = {
      {"@x", "'@x"}, {"+33 1 23", "'+33 1 23"}, {"-1+cmd", "'-1+cmd"}, {"\t=1", "'\t=1"},
      {"\r=1", "'\r=1"}, {"-2", "-2"}, {"a=b", "a=b"}};
  // "-2" is a plain number and stays as it is, while "-1+cmd" and "+33 1 23" are not and get the
  // apostrophe. An equals sign inside the text, as in "a=b", does no harm to the cell and is left
  // alone.
  for (const auto& [in, out] : cells) EXPECT_EQ(taches::export_cell(in), out) << in;
}

// The filtered list in JSON, the search results and the statistics as they were answered before their
// reads were reshaped: the same bytes over a small practice (labels, assignees, subtasks, a patient, an
// overdue, a done, an archived and an urgent task, markup in a title), on both databases (the search
// word is matched in the same letter case: its LIKE differs between them on A to Z).
TEST_F(TaskSearch, ListSearchAndStatisticsAnswerExactly) {
  // Ids under short names, so that the later statements can refer to the tasks and labels.
  std::map<std::string, std::int64_t> ids;
  {
    auto s = app->db->session();
    // Fixed names, because they appear in the answers that are compared byte by byte.
    s.execute("UPDATE users SET first_name = 'Claire', last_name = 'Petit' WHERE id = :u", {{"u", principal.praticien}});
    s.execute("UPDATE users SET first_name = 'Anne', last_name = 'Roux' WHERE id = :u", {{"u", principal.secretaire}});
    const auto patient = test::make_patient(s, principal.id, principal.praticien, "Durand", "Jeanne");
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
    // Counts the tasks and serves as the day in their dates. Task 1 is created on 2024-05-01 and
    // updated on 2024-06-09, task 2 on 05-02 and 06-08, so creation order and update order are
    // opposite. The "0" before the digit holds for up to nine tasks.
    int minute = 0;
    const auto add = [&](const char* titre, const char* colonne, int ordre, const char* priorite, const char* description,
                         const char* due) {
      models::Tache t;
      t.cabinet_id = principal.id;
      t.titre = titre;
      t.colonne_id = cols.at(colonne);
      t.created_by = principal.admin;
      t.priorite = priorite;
      t.ordre = ordre;
      if (description) t.description = std::string(description);
      const auto id = models::Tache::create(s, t).id;
      ++minute;
      // Written after the creation, to replace the times of the run with fixed ones; otherwise the
      // answer would change from run to run. A null `due` stores no due date.
      s.execute("UPDATE taches SET created_at = :c, updated_at = :u, date_echeance = :e WHERE id = :t",
                {{"c", "2024-05-0" + std::to_string(minute) + " 08:00:00"},
                 {"u", "2024-06-0" + std::to_string(10 - minute) + " 09:30:00"},
                 {"e", due ? sql::Value(std::string(due)) : sql::Value()},
                 {"t", id}});
      return id;
    };
    // Due in 2099 so that it is not overdue; the other due dates below lie in the past.
    ids["T1"] = add("Dossier Martin", "À faire", 0, "Urgent", "Appeler la mutuelle", "2099-03-04");
    s.execute("UPDATE taches SET patient_id = :p WHERE id = :t", {{"p", patient}, {"t", ids["T1"]}});
    for (const auto l : {ids["L1"], ids["L2"]})
      s.execute("INSERT INTO tache_etiquette_associations (tache_id, etiquette_id) VALUES (:t, :e)", {{"t", ids["T1"]}, {"e", l}});
    for (const auto u : {principal.praticien, principal.secretaire})
      s.execute("INSERT INTO tache_assignations (tache_id, user_id, assigned_by) VALUES (:t, :u, :u)",
                {{"t", ids["T1"]}, {"u", u}});
    // Three subtasks with orders 1 to 3, of which only the second is done, so done and total
    // counts differ.
    for (int k = 0; k < 3; ++k)
      s.execute("INSERT INTO sous_taches (tache_id, titre, is_completed, ordre, created_by) VALUES (:t, 'Étape', :d, :o, :u)",
                {{"t", ids["T1"]}, {"d", k == 1}, {"o", k + 1}, {"u", principal.admin}});
    // Quotes, an ampersand and tags in the title, and more tags in the description, show how each
    // answer escapes them.
    ids["T2"] = add("Relancer <b>\"vite\"</b> & bien", "À faire", 1, "Faible", "L'attestation <i>n°2</i> du dossier",
                    "2020-01-10");
    s.execute("INSERT INTO tache_etiquette_associations (tache_id, etiquette_id) VALUES (:t, :e)", {{"t", ids["T2"]}, {"e", ids["L1"]}});
    s.execute("INSERT INTO tache_assignations (tache_id, user_id, assigned_by) VALUES (:t, :u, :u)",
              {{"t", ids["T2"]}, {"u", principal.secretaire}});
    ids["T3"] = add("Classer le dossier", "Fait", 0, "Normal", nullptr, nullptr);
    s.execute("UPDATE taches SET completed_at = :at WHERE id = :t", {{"at", "2024-05-06 07:08:09"}, {"t", ids["T3"]}});
    // Archived, but also urgent and past its due date, so the filters have to deal with those
    // properties together.
    ids["T4"] = add("Ancienne", "En cours", 0, "Urgent", nullptr, "2021-02-03");
    s.execute("UPDATE taches SET is_archived = :on WHERE id = :t", {{"on", true}, {"t", ids["T4"]}});
    ids["T5"] = add("Rappeler Mme Durand", "En cours", 2, "Urgent", nullptr, "2022-07-08");
    // Made inactive just below, yet urgent, overdue and with "dossier" in its description: a read
    // that ignored is_active would give a different answer.
    ids["T6"] = add("Supprimée", "À faire", 3, "Urgent", "dossier", "2020-01-01");
    s.execute("UPDATE taches SET is_active = :no WHERE id = :t", {{"no", false}, {"t", ids["T6"]}});
    s.commit();
  }
  auto& client = as(test::login::praticien);  // the patient's own practitioner: the patient search finds it
  std::string got;
  // Adds one titled piece to the text to be compared. With no `from` the whole body is taken;
  // otherwise the cut runs from `from` up to, but not including, the first `to` after it.
  const auto part = [&](const std::string& name, const std::string& url, const char* from, const char* to) {
    const auto r = client.get(url);
    ASSERT_EQ(r.status, 200) << url;
    std::string body = r.body;
    if (from) {
      const auto a = body.find(from);
      ASSERT_NE(a, std::string::npos) << url;
      const auto b = body.find(to, a);
      ASSERT_NE(b, std::string::npos) << url;
      body = body.substr(a, b - a);
    }
    got += "=== " + name + "\n" + body + "\n";
  };
  const std::string l1 = std::to_string(ids["L1"]);
  part("list, no filter", "/taches/api/taches", nullptr, nullptr);
  part("list, active urgent", "/taches/api/taches?statut=active&priorite=Urgent", nullptr, nullptr);
  part("list, label and text", "/taches/api/taches?etiquette_id=" + l1 + "&q=DOSSIER", nullptr, nullptr);
  part("list, overdue", "/taches/api/taches?statut=overdue", nullptr, nullptr);
  // The word leaves out the first letter, so it matches both "Dossier" and "dossier" without
  // depending on how the database treats capitals.
  part("search, word", "/taches/search?q=ossier", "<section class=\"card table-responsive\">", "</section>");
  part("search, patient", "/taches/search?q=Durand%20Jeanne", "<section class=\"card table-responsive\">", "</section>");
  part("search, nothing", "/taches/search?q=zzz", "<section class=\"card table-responsive\">", "</section>");
  part("statistics", "/taches/stats", "<section class=\"grid grid-4 tache-stats\"", "<script");
  // A failed assertion inside `part` only leaves that lambda, so the test has to stop here before
  // it compares or stores incomplete text.
  if (HasFatalFailure()) return;
  // QN_CAPTURE_ANSWERS=1 writes the file instead (the same on both databases: fresh ids from 1).
  const std::filesystem::path file = "tests/fixtures/answers/taches_pages.txt";
  if (std::getenv("QN_CAPTURE_ANSWERS") && !app->db->session().is_postgresql()) {
    std::ofstream(file, std::ios::binary) << got;
    return;
  }
  // The path is relative, so the test must be started from the directory that contains tests/.
  std::ifstream in(file, std::ios::binary);
  ASSERT_TRUE(in) << file;
  const std::string want{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (got != want) {
    // Finds the first byte that differs. If one text is the beginning of the other, this stops at
    // the end of the shorter one.
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    // The message starts up to 120 bytes before the difference and prints 300 bytes of each text;
    // near the beginning it starts at 0 instead of going below it.
    const auto from = at < 120 ? 0 : at - 120;
    ADD_FAILURE() << "sizes " << got.size() << " / " << want.size() << ", first difference at byte " << at
                  << "\n  got:  " << got.substr(from, 300) << "\n  want: " << want.substr(from, 300);
  }
}

// Past 500 tasks the list reads its relations through its own filter instead of by ids: each object is
// still the one the single-task reader makes, and the list keeps its order.
TEST_F(TaskSearch, LongListObjectsMatchTheTaskReader) {
  // Just over the 500 at which the list changes its way of reading; a smaller number would leave
  // the other path untested.
  constexpr int kTasks = 505;
  std::int64_t label = 0;
  {
    auto s = app->db->session();
    models::TacheEtiquette e;
    e.cabinet_id = principal.id;
    e.nom = "Courrier";
    e.created_by = principal.admin;
    label = models::TacheEtiquette::create(s, e).id;
    const auto patient = test::make_patient(s, principal.id, principal.praticien, "Durand", "Jeanne");
    // The remainders spread the properties unevenly, so that tasks with and without a patient, a
    // completion or relations are mixed through both columns.
    for (int i = 0; i < kTasks; ++i) {
      models::Tache t;
      t.cabinet_id = principal.id;
      t.titre = "Tâche " + std::to_string(i);
      t.colonne_id = cols.at(i % 2 ? "En cours" : "À faire");
      t.created_by = principal.admin;
      // Only seven values for 505 tasks, so many share an order and the list is checked with ties.
      t.ordre = i % 7;
      if (i % 3 == 0) t.patient_id = patient;
      if (i % 4 == 0) t.completed_at = sql::utc_now();
      const auto id = models::Tache::create(s, t).id;
      // 0, 50 and so on up to 500: 11 tasks have an assignee, a label and a subtask.
      if (i % 50 == 0) {
        s.execute("INSERT INTO tache_assignations (tache_id, user_id, assigned_by) VALUES (:t, :u, :u)",
                  {{"t", id}, {"u", principal.secretaire}});
        s.execute("INSERT INTO tache_etiquette_associations (tache_id, etiquette_id) VALUES (:t, :e)", {{"t", id}, {"e", label}});
        s.execute("INSERT INTO sous_taches (tache_id, titre, is_completed, ordre, created_by) VALUES (:t, 'Étape', :d, 1, :u)",
                  {{"t", id}, {"d", true}, {"u", principal.admin}});
      }
    }
    s.commit();
  }
  auto& client = as(test::login::admin);
  // No filter gives the long list; the two filters give fewer than 500 tasks and so exercise the
  // reading by ids.
  for (const std::string& filter : std::vector<std::string>{"", "?etiquette_id=" + std::to_string(label), "?statut=active"}) {
    const auto got = client.get("/taches/api/taches" + filter).json();
    ASSERT_TRUE(got["success"].get<bool>()) << filter;
    const auto& list = got["taches"];
    ASSERT_EQ(got["count"], list.size());
    // The character after the question mark tells the filters apart. Done tasks are those
    // divisible by 4, from 0 to 504, which is 127, so 505 - 127 = 378 are active.
    EXPECT_EQ(list.size(), filter.empty() ? 505u : filter[1] == 'e' ? 11u : 378u) << filter;
    auto s = app->db->session();
    // The names are prepared for the same administrator who sends the request, because what is
    // shown for a patient depends on the viewer.
    const auto admin_names =
        taches::patient_names(s, nullptr, services::data_sharing::Viewer::of(*models::User::find(s, principal.admin)));
    int previous_ordre = -1;
    std::size_t with_relations = 0;
    for (const auto& item : list) {
      const auto task = models::Tache::find(s, item["id"].get<std::int64_t>());
      ASSERT_TRUE(task);
      const auto want = taches::BoardService::to_dicts(s, {*task}, true, utils::local_today(), admin_names).front();
      // The expected object is written out and parsed again, so both sides have the same JSON type
      // and the order of the keys plays no part.
      EXPECT_EQ(item, nlohmann::json::parse(want.dump())) << filter << " " << item["id"];
      // Equal orders are allowed, a step back is not. Starting from -1 lets the first task have
      // order 0.
      EXPECT_GE(item["ordre"].get<int>(), previous_ordre) << filter;
      previous_ordre = item["ordre"].get<int>();
      // Counts the tasks that really came with their three relations, so that two readers both
      // returning empty lists would not pass unnoticed.
      if (!item["assignes"].empty() && !item["etiquettes"].empty() && item["nb_sous_taches"] == 1) ++with_relations;
    }
    // Of the 11 tasks with relations, 0, 100, 200, 300, 400 and 500 are divisible by 4 and so
    // done, which leaves 5 in the active list.
    EXPECT_EQ(with_relations, filter.empty() || filter[1] == 'e' ? 11u : 5u) << filter;
  }
}

}  // namespace
}  // namespace qn::taches_search
