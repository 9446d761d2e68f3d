// The super-administrator's back office through the real login and pages: the access rule, the
// dashboard's counts, the audit log's filters and CSV, the practice forms and the two switches.
#include <chrono>
#include <map>
#include <tuple>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/row_counts.hpp"
#include "app/services/audit_service.hpp"
#include "app/superadmin/practice_deletion.hpp"
#include "app/superadmin/superadmin_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using namespace std::chrono;
using http::TestClient;
using test::count_rows;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class BackOfficeTest : public test::AppTest {
 protected:
  TestClient& super() { return as(test::login::superadmin); }

  std::int64_t specialty_id() {
    auto s = app->db->session();
    return s.scalar("SELECT MIN(id) FROM specialties WHERE is_active = :on", {{"on", true}}).value().as_int();
  }

  // A practice with `users` users and `patients` patients (the first user creates them); committed.
  std::int64_t practice_with(const std::string& nom, int users, int patients) {
    auto s = app->db->session();
    const auto id = test::make_cabinet(s, nom);
    std::int64_t first = 0;
    for (int i = 0; i < users; ++i) {
      const auto u = test::make_user(s, id, nom.substr(0, 3) + "_u" + std::to_string(i), "Praticien");
      if (i == 0) first = u;
    }
    for (int i = 0; i < patients; ++i) test::make_patient(s, id, first, "Patient" + std::to_string(i));
    s.commit();
    return id;
  }

  void audit(std::optional<std::int64_t> cabinet_id, std::optional<std::int64_t> user_id, const std::string& action,
             sys_seconds at, std::optional<std::string> details = std::nullopt) {
    auto s = app->db->session();
    s.insert("audit_logs", {{"cabinet_id", cabinet_id}, {"user_id", user_id}, {"action", action},
                            {"details", details}, {"ip_address", std::string("10.0.0.1")}, {"timestamp", at}});
    s.commit();
  }

  http::MultiDict cabinet_post(const std::string& nom, const http::MultiDict& overrides = {}) {
    http::MultiDict f{{"nom", nom},          {"adresse", "1 rue du Port"}, {"code_postal", "29200"},
                      {"ville", "Brest"},    {"telephone", "0298000000"},  {"email", "contact@cabinet.fr"},
                      {"siret", "12345678901234"}, {"is_active", "y"},     {"specialty_id", std::to_string(specialty_id())},
                      {"module_ia", "y"},    {"module_comptabilite", "y"}, {"module_planning", "y"},
                      {"module_bilan", "y"}, {"module_taches", "y"}};
    for (const auto& [k, v] : overrides) {
      f.remove(k);
      if (v != "<absent>") f.add(k, v);
    }
    return f;
  }

  http::MultiDict admin_post(const std::string& nom, const std::string& login, const http::MultiDict& overrides = {}) {
    http::MultiDict f{{"cabinet_nom", nom},
                      {"cabinet_ville", "Quimper"},
                      {"cabinet_specialty_id", std::to_string(specialty_id())},
                      {"module_ia", "y"},
                      {"module_planning", "y"},
                      {"admin_username", login},
                      {"admin_email", login + "@cabinet.fr"},
                      {"admin_password", "praticien-2026"},
                      {"admin_first_name", "Anne"},
                      {"admin_last_name", "Le Goff"},
                      {"admin_phone", "0298111111"},
                      {"admin_numero_rpps", "10001234567"}};
    for (const auto& [k, v] : overrides) f.set(k, v);
    return f;
  }
};

// Every route answers the same rule: anonymous to the sign-in page, another role 403 with its audit row,
// the super-administrator the page; an unknown practice or user 404.
TEST_F(BackOfficeTest, AccessRuleOfEveryRoute) {
  const std::string p = std::to_string(principal.id);
  const std::vector<std::string> pages{"/superadmin/dashboard", "/superadmin/api/cabinets-stats", "/superadmin/logs",
                                       "/superadmin/cabinets", "/superadmin/cabinets/create",
                                       "/superadmin/cabinets/create-with-admin", "/superadmin/cabinets/" + p + "/edit",
                                       "/superadmin/cabinets/" + p + "/view", "/superadmin/cabinets/" + p + "/users",
                                       "/superadmin/users", "/superadmin/users_list", "/superadmin/users/table"};
  auto anonymous = visitor();
  for (const auto& path : pages) {
    SCOPED_TRACE(path);
    const auto away = anonymous->get(path);
    EXPECT_EQ(away.status, 302);
    EXPECT_TRUE(contains(away.location(), "/auth/login"));
    EXPECT_EQ(as(test::login::admin).get(path).status, 403);
    EXPECT_EQ(super().get(path).status, 200);
  }
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'unauthorized_role_access' AND details = :d",
                       {{"d", "Tentative d'accès avec rôle Admin requis: SuperAdmin pour superadmin.dashboard"}}),
            1);
  // A refused post changes nothing.
  EXPECT_EQ(as(test::login::admin).post("/superadmin/cabinets/" + std::to_string(voisin.id) + "/toggle-status", {}).status,
            403);
  EXPECT_EQ(count_rows(*app->db, "cabinets", "id = :id AND is_active = :on", {{"id", voisin.id}, {"on", true}}), 1);

  for (const std::string path : {"/superadmin/cabinets/999999/edit", "/superadmin/cabinets/999999/view",
                                  "/superadmin/cabinets/999999/users"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(super().get(path).status, 404);
  }
  EXPECT_EQ(super().post("/superadmin/cabinets/999999/toggle-status", {}).status, 404);
  EXPECT_EQ(super().post("/superadmin/cabinets/" + p + "/users/999999/toggle-status", {}).status, 404);
}

class BackOfficeDesktopTest : public test::AppTest {
 protected:
  void SetUp() override {
    start({.configure = [](config::Config& cfg) { cfg.local_runtime = true; }});
  }
};

TEST_F(BackOfficeDesktopTest, DesktopServesNoneOfIt) {
  for (const std::string path : {"/superadmin/dashboard", "/superadmin/logs", "/superadmin/cabinets"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(visitor()->get(path).status, 404);
  }
}

// Users, patients and assessments are counted apart: 3 users and 4 patients show 3 and 4, not 12; an
// empty practice shows 0 and 0; only active practices count on the dashboard.
TEST_F(BackOfficeTest, PracticeCountsAreTakenTableByTable) {
  const auto counted = practice_with("Cabinet Compté", 3, 4);
  const auto empty = practice_with("Cabinet Vide", 0, 0);
  {
    auto s = app->db->session();
    const auto someone = s.scalar("SELECT MIN(id) FROM users WHERE cabinet_id = :c", {{"c", counted}})->as_int();
    const auto patient = s.scalar("SELECT MIN(id) FROM patients WHERE cabinet_id = :c", {{"c", counted}})->as_int();
    test::make_bilan(s, counted, patient, someone);
    s.execute("UPDATE cabinets SET is_active = :off WHERE id = :id", {{"off", false}, {"id", empty}});
    s.commit();
  }
  const auto figures = super().get("/superadmin/api/cabinets-stats").json();
  ASSERT_TRUE(figures.is_array());
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& row : figures) by_name[row["nom"].get<std::string>()] = row;
  EXPECT_EQ(by_name["Cabinet Compté"], (nlohmann::json{{"nom", "Cabinet Compté"}, {"users", 3}, {"patients", 4}, {"bilans", 1}}));
  EXPECT_EQ(by_name["Cabinet Vide"], (nlohmann::json{{"nom", "Cabinet Vide"}, {"users", 0}, {"patients", 0}, {"bilans", 0}}));

  const auto page = super().get("/superadmin/dashboard").body;
  for (const auto& [id, users, patients] : {std::tuple{counted, 3, 4}, std::tuple{empty, 0, 0}}) {
    const auto row = page.find("data-cabinet=\"" + std::to_string(id) + "\"");
    ASSERT_NE(row, std::string::npos);
    const std::string rest = page.substr(row, page.find("</tr>", row) - row);
    EXPECT_TRUE(contains(rest, "data-count=\"users\">" + std::to_string(users) + "<")) << rest;
    EXPECT_TRUE(contains(rest, "data-count=\"patients\">" + std::to_string(patients) + "<")) << rest;
  }
  const auto active = count_rows(*app->db, "cabinets", "is_active = :on", {{"on", true}});
  EXPECT_TRUE(contains(page, "data-stat=\"total_cabinets\">" + std::to_string(active) + "<"));
  EXPECT_TRUE(contains(page, "data-stat=\"total_users\">" + std::to_string(count_rows(*app->db, "users")) + "<"));
  // The five newest practices, newest first.
  EXPECT_LT(page.find("Cabinet Vide</a>", page.find("recent-cabinets")),
            page.find("Cabinet Compté</a>", page.find("recent-cabinets")));
}

// The figures the back office reads from kept counts against the tables themselves: every practice's
// users, patients and assessments, the installation's totals, and the log pager's total alone, by
// practice and by action.
void expect_counts_match(sql::Database& db, const std::string& step) {
  SCOPED_TRACE(step);
  auto s = db.session();
  std::map<std::string, std::vector<std::int64_t>> truth;
  for (const auto& r : s.query(
           "SELECT c.nom, (SELECT COUNT(*) FROM users u WHERE u.cabinet_id = c.id),"
           " (SELECT COUNT(*) FROM patients p WHERE p.cabinet_id = c.id),"
           " (SELECT COUNT(*) FROM bilans b WHERE b.cabinet_id = c.id) FROM cabinets c"))
    truth[r.at(0).as_string()] = {r.at(1).as_int(), r.at(2).as_int(), r.at(3).as_int()};
  std::map<std::string, std::vector<std::int64_t>> shown;
  for (const auto& row : superadmin::cabinets_stats(s))
    shown[row["nom"].get<std::string>()] = {row["users"].get<std::int64_t>(), row["patients"].get<std::int64_t>(),
                                            row["bilans"].get<std::int64_t>()};
  EXPECT_EQ(shown, truth);
  const auto stats = superadmin::dashboard(s)["stats"];
  for (const auto& [name, table] : std::vector<std::pair<std::string, std::string>>{
           {"total_users", "users"}, {"total_patients", "patients"}, {"total_bilans", "bilans"},
           {"total_seances", "seances"}})
    EXPECT_EQ(stats[name].get<std::int64_t>(), s.scalar("SELECT COUNT(*) FROM " + table)->as_int()) << name;
  const auto now = sql::utc_now();
  auto total = [&](const superadmin::LogFilter& f) {
    return superadmin::logs_page(s, f, now)["pagination"]["total"].get<std::int64_t>();
  };
  EXPECT_EQ(total({}), s.scalar("SELECT COUNT(*) FROM audit_logs")->as_int());
  for (const auto& r : s.query("SELECT cabinet_id, COUNT(*) FROM audit_logs WHERE cabinet_id IS NOT NULL GROUP BY cabinet_id"))
    EXPECT_EQ(total({.cabinet_id = r.at(0).as_int()}), r.at(1).as_int()) << "practice " << r.at(0).as_int();
  EXPECT_EQ(total({.action = "LOGIN"}),
            s.scalar("SELECT COUNT(*) FROM audit_logs WHERE LOWER(action) LIKE '%login%'")->as_int());
  // The "last 24 hours" figures, from the counts kept per hour, against the rows: as of now, and as of a
  // day that every row of the fixture follows (a half hour in, so that its first hour is read from rows).
  for (const sql::Timestamp at : {now, sql::Timestamp{sys_days{2000y / 1 / 1} + 30min + 17s}}) {
    const auto since = at - 24h;
    auto rows = [&](const std::string& word) {
      return s.scalar("SELECT COUNT(*) FROM audit_logs WHERE \"timestamp\" >= :since AND LOWER(action) LIKE '%" +
                          word + "%'", {{"since", since}})->as_int();
    };
    EXPECT_EQ(superadmin::logs_page(s, {}, at)["stats"],
              (nlohmann::ordered_json{{"total_24h", rows("")}, {"logins_24h", rows("login")},
                                      {"patient_actions", rows("patient")}, {"ai_usage", rows("ai")}}))
        << sql::format_iso(at);
  }
}

// The counts follow every kind of write: a page's creation, set statements, deletions, a row moved to
// another practice, a rolled-back transaction, the log's purge and a practice's deletion with its cascades.
TEST_F(BackOfficeTest, KeptCountsFollowEveryWrite) {
  expect_counts_match(*app->db, "as seeded");
  ASSERT_EQ(super().post("/superadmin/cabinets/create-with-admin", admin_post("Cabinet Compteurs", "compteurs")).status,
            302);
  std::int64_t created = 0, someone = 0;
  {
    auto s = app->db->session();
    created = s.scalar("SELECT id FROM cabinets WHERE nom = 'Cabinet Compteurs'")->as_int();
    someone = s.scalar("SELECT MIN(id) FROM users WHERE cabinet_id = :c", {{"c", created}})->as_int();
  }
  expect_counts_match(*app->db, "practice created with its practitioner");
  {
    auto s = app->db->session();
    s.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 30)"
              " INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by)"
              " SELECT :c, 'Lot' || CAST(i AS VARCHAR(4)), 'Paul', :born, 'F', :on, :u FROM n",
              {{"c", created}, {"born", sys_seconds{sys_days{1980y / 1 / 1}}}, {"on", true}, {"u", someone}});
    const auto patient = s.scalar("SELECT MIN(id) FROM patients WHERE cabinet_id = :c", {{"c", created}})->as_int();
    test::make_bilan(s, created, patient, someone);
    test::make_patient_record(s, "seances", created, patient, someone);
    s.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40)"
              " INSERT INTO audit_logs (cabinet_id, user_id, action, \"timestamp\")"
              " SELECT CASE WHEN i % 4 = 0 THEN NULL ELSE CAST(:c AS INTEGER) END, :u, CASE WHEN i % 2 = 0 THEN 'login_success'"
              " ELSE 'patient_view' END, :at FROM n",
              {{"c", created}, {"u", someone}, {"at", sys_seconds{sys_days{2020y / 1 / 1}}}});
    s.commit();
  }
  expect_counts_match(*app->db, "set statements");
  {
    auto s = app->db->session();
    models::RowCounts::fold_audit_deltas(s);
    EXPECT_FALSE(s.scalar("SELECT 1 FROM audit_log_deltas"));
  }
  expect_counts_match(*app->db, "deltas folded");
  {
    auto s = app->db->session();
    s.execute("DELETE FROM patients WHERE cabinet_id = :c AND nom IN ('Lot3', 'Lot4', 'Lot5')", {{"c", created}});
    s.execute("UPDATE patients SET cabinet_id = :to WHERE cabinet_id = :c AND nom = 'Lot6'",
              {{"to", principal.id}, {"c", created}});
    s.execute("UPDATE audit_logs SET cabinet_id = :to WHERE cabinet_id IS NULL", {{"to", voisin.id}});
    s.execute("UPDATE audit_logs SET \"timestamp\" = :at WHERE action = 'patient_view'",
              {{"at", sys_seconds{sys_days{2019y / 6 / 1} + 5h}}});
    s.commit();
    s.execute("DELETE FROM patients WHERE cabinet_id = :c AND nom = 'Lot7'", {{"c", created}});
    s.rollback();
  }
  expect_counts_match(*app->db, "deleted, moved and rolled back");
  {
    auto s = app->db->session();
    EXPECT_GT(services::audit::cleanup_old_logs(s, 365), 0);
  }
  expect_counts_match(*app->db, "log purged");
  {
    auto s = app->db->session();
    s.execute("DELETE FROM patients WHERE cabinet_id = :c AND nom = 'Lot6'", {{"c", principal.id}});
    s.commit();
    superadmin::delete_practice(s, created);
    EXPECT_FALSE(s.scalar("SELECT 1 FROM practice_row_counts WHERE cabinet_id = :c", {{"c", created}}));
  }
  expect_counts_match(*app->db, "practice deleted");
}

// Two practices' audited writes of the same action in the same hour: the second commits while the first
// is still open, without waiting on any lock (any wait fails it at once), on PostgreSQL, whose writers
// are concurrent; the counts are right before and after the fold, and a fold with nothing to move moves
// nothing.
TEST_F(BackOfficeTest, AuditedWritesOfTwoPracticesNeverWaitOnTheCounts) {
  auto first = app->db->session();
  if (!first.is_postgresql()) GTEST_SKIP() << "SQLite's writers take its one write lock in turn";
  const sql::Timestamp hour = floor<hours>(sql::utc_now());
  for (const sql::Timestamp at : {hour, hour + 1h})  // the second writer's time falls in one of these hours
    first.insert("audit_logs", {{"cabinet_id", principal.id}, {"user_id", principal.admin},
                                {"action", std::string("statistiques_view")}, {"timestamp", at}});
  {
    auto second = app->db->session();
    second.begin();
    second.execute("SET LOCAL lock_timeout = '1ms'");
    EXPECT_NO_THROW(services::audit::log_action(second, voisin.admin, "statistiques_view"));
    EXPECT_FALSE(second.in_transaction());
  }
  first.commit();
  expect_counts_match(*app->db, "both committed");
  auto s = app->db->session();
  EXPECT_TRUE(models::RowCounts::fold_audit_deltas(s));
  EXPECT_FALSE(s.scalar("SELECT 1 FROM audit_log_deltas"));
  EXPECT_FALSE(models::RowCounts::fold_audit_deltas(s));
  expect_counts_match(*app->db, "folded");
}

// A bulk write leaves one delta per practice, action and hour it wrote: a few stay for the writers' own
// folds, but past the bound the log page's next view folds them all before it reads the counts.
TEST_F(BackOfficeTest, LogPageFoldsTheDeltasOfABulkWriteOnce) {
  {
    auto s = app->db->session();
    if (!s.is_postgresql()) GTEST_SKIP() << "SQLite's triggers keep the counts themselves";
    models::RowCounts::fold_audit_deltas(s);
  }
  const auto bulk = [&](int hours) {
    auto s = app->db->session();
    s.execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < :n)"
              " INSERT INTO audit_logs (cabinet_id, action, \"timestamp\")"
              " SELECT :c, 'import_lot', CAST(:at AS TIMESTAMP) + i * INTERVAL '1 hour' FROM n",
              {{"n", hours}, {"c", principal.id}, {"at", sys_seconds{sys_days{2025y / 1 / 1}}}});
    s.commit();
  };
  const auto deltas = [&] { return app->db->session().scalar("SELECT COUNT(*) FROM audit_log_deltas")->as_int(); };
  auto& client = super();  // signed in before the counts are looked at
  bulk(40);
  ASSERT_EQ(client.get("/superadmin/logs").status, 200);
  EXPECT_GE(deltas(), 40) << "a few deltas are left to the writers";
  bulk(static_cast<int>(models::RowCounts::kAuditDeltasBound) + 10);
  ASSERT_EQ(client.get("/superadmin/logs").status, 200);
  EXPECT_LT(deltas(), 40);
  expect_counts_match(*app->db, "folded by the page");
}

// A database whose counts were not kept (rows written while a trigger was missing) is counted afresh
// at the next start, and a start that finds everything in place does nothing.
TEST_F(BackOfficeTest, CountsInstalledAndRecountedWhenATriggerIsMissing) {
  auto s = app->db->session();
  EXPECT_TRUE(models::RowCounts::installed(s));
  EXPECT_FALSE(models::RowCounts::install(s));
  s.execute(s.is_postgresql() ? "DROP TRIGGER qn_counts_v3_patients_added ON patients"
                              : "DROP TRIGGER qn_counts_v3_patients_added");
  test::make_patient(s, voisin.id, voisin.admin, "Oublié");
  s.execute("DELETE FROM audit_log_counts");
  s.execute("DELETE FROM audit_log_hours");
  s.commit();
  EXPECT_FALSE(models::RowCounts::installed(s));
  EXPECT_TRUE(models::RowCounts::install(s));
  EXPECT_TRUE(models::RowCounts::installed(s));
  expect_counts_match(*app->db, "recounted");
}

// The filters and the CSV, as one table of queries over the same rows.
TEST_F(BackOfficeTest, AuditFiltersAndCsv) {
  const auto day = sys_days{2026y / 3 / 10};
  audit(std::nullopt, std::nullopt, "cron_nettoyage", day + 8h, "=HYPERLINK(\"http://x\")");
  audit(principal.id, principal.admin, "login_success", day + 9h);
  audit(voisin.id, voisin.admin, "login_failed", day + 10h, "-1 tentative");
  audit(principal.id, principal.admin, "export_csv", day + 23h + 59min + 59s, "fin de journée");
  audit(principal.id, principal.admin, "exportXcsv", day + 24h, "lendemain");

  struct Case {
    const char* name;
    std::string query;
    std::vector<std::string> lines;  // the CSV's data lines, newest first
  };
  const std::string admin_name = "Prénom Nom";
  const std::vector<Case> cases{
      {"system row and formula", "action=cron",
       {"2026-03-10 08:00:00,Système,-,cron_nettoyage,\"'=HYPERLINK(\"\"http://x\"\")\",10.0.0.1"}},
      {"capitals find both logins", "action=LOGIN&date_to=2026-03-10",  // not the test's own sign-in
       {"2026-03-10 10:00:00,Prénom Nom,Cabinet Voisin,login_failed,'-1 tentative,10.0.0.1",
        "2026-03-10 09:00:00," + admin_name + ",Cabinet Principal,login_success,,10.0.0.1"}},
      {"underscore stands for itself", "action=t_c", {"2026-03-10 23:59:59," + admin_name + ",Cabinet Principal,export_csv,fin de journée,10.0.0.1"}},
      {"percent stands for itself", "action=%25", {}},
      {"date_to keeps the whole day", "date_from=2026-03-10&date_to=2026-03-10&cabinet=" + std::to_string(principal.id),
       {"2026-03-10 23:59:59," + admin_name + ",Cabinet Principal,export_csv,fin de journée,10.0.0.1",
        "2026-03-10 09:00:00," + admin_name + ",Cabinet Principal,login_success,,10.0.0.1"}},
      {"unreadable date dropped", "date_from=2026-02-30&action=export",
       {"2026-03-11 00:00:00," + admin_name + ",Cabinet Principal,exportXcsv,lendemain,10.0.0.1",
        "2026-03-10 23:59:59," + admin_name + ",Cabinet Principal,export_csv,fin de journée,10.0.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = super().get("/superadmin/logs?export=csv&" + c.query);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=logs_audit.csv");
    EXPECT_TRUE(res.header("Content-Type").starts_with("text/csv"));
    std::string expected = "Date,Utilisateur,Cabinet,Action,Détails,IP\r\n";
    for (const auto& line : c.lines) expected += line + "\r\n";
    EXPECT_EQ(res.body, expected);
    // The page shows the same rows.
    const auto page = super().get("/superadmin/logs?" + c.query);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(contains(page.body, std::to_string(c.lines.size()) + " entrée(s)")) << c.query;
  }
  // Past the last page: an empty page, not 404.
  const auto beyond = super().get("/superadmin/logs?page=99");
  EXPECT_EQ(beyond.status, 200);
  EXPECT_TRUE(contains(beyond.body, "Aucune entrée"));
}

// The log page's figures of the last 24 hours: every action from `now` minus a day on (that instant
// included), and those whose name holds "login", "patient" or "ai" in any letter case, one row counting
// under each word it holds.
// Read both on the hour and inside one, where the day's first hour is partly counted.
TEST_F(BackOfficeTest, DayFiguresFoldCaseAndKeepToTheLastDay) {
  struct Row {
    const char* action;
    seconds ago;
  };
  const std::vector<Row> rows{{"LOGIN_success", 1h},
                              {"patient_view", 2h},
                              {"Patient_AI_summary", 3h},
                              {"paiement_recu", 23h},         // "ai" inside the word
                              {"login_failed", 24h},          // exactly a day ago: counted ("ai" in "failed")
                              {"login_success", 24h + 1s},    // older: not counted
                              {"export_created", 24h + 10min},  // older; in the same clock hour when off the hour
                              {"settings_updated", 4h}};
  // Each fixture's rows lie well after the previous one's day.
  for (const sys_seconds now : {sys_seconds{sys_days{2031y / 5 / 1} + 12h}, sys_days{2031y / 6 / 1} + 12h + 20min + 7s}) {
    SCOPED_TRACE(sql::format_iso(now));
    for (const auto& r : rows) audit(principal.id, principal.admin, r.action, now - r.ago);
    auto s = app->db->session();
    const auto page = superadmin::logs_page(s, {}, now);
    EXPECT_EQ(page["stats"], (nlohmann::ordered_json{
                                 {"total_24h", 6}, {"logins_24h", 2}, {"patient_actions", 2}, {"ai_usage", 3}}));
  }
}

// More matching rows than the cap: the header and the 10,000 newest, read across batches of equal times.
TEST_F(BackOfficeTest, CsvStopsAtTenThousandNewestRows) {
  {
    auto s = app->db->session();
    s.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10001)"
        " INSERT INTO audit_logs (action, details, \"timestamp\") SELECT 'bulk', CAST(i AS VARCHAR(10)), :at FROM n",
        {{"at", sys_seconds{sys_days{2026y / 1 / 5}}}});
    s.commit();
  }
  const auto res = super().get("/superadmin/logs?export=csv&action=bulk");
  ASSERT_EQ(res.status, 200);
  std::vector<std::string> lines;
  for (std::size_t at = 0, next; (next = res.body.find("\r\n", at)) != std::string::npos; at = next + 2)
    lines.push_back(res.body.substr(at, next - at));
  ASSERT_EQ(lines.size(), 10001u);
  EXPECT_EQ(lines[1], "2026-01-05 00:00:00,Système,-,bulk,10001,");
  EXPECT_EQ(lines.back(), "2026-01-05 00:00:00,Système,-,bulk,2,");
  EXPECT_FALSE(res.body.starts_with("\xEF\xBB\xBF"));
  // The page: 50 rows.
  const auto page = super().get("/superadmin/logs?action=bulk").body;
  std::size_t shown = 0;
  for (std::size_t at = 0; (at = page.find("<td title=\"bulk\">", at)) != std::string::npos; ++at) ++shown;
  EXPECT_EQ(shown, 50u);
  // Pages inside the run of equal times hold the rows after the offset's, in the log's order, whichever
  // count the pager takes (kept counts, or rows under a date filter).
  struct PageCase {
    const char* name;
    superadmin::LogFilter filter;
    std::vector<std::string> details;  // first and last of the page
    std::size_t rows;
  };
  const sql::Timestamp day = sys_days{2026y / 1 / 5};
  const std::vector<PageCase> pages{
      {"second page", {.page = 2, .action = "BULK"}, {"9951", "9902"}, 50},
      {"last full page by date", {.page = 200, .action = "bulk", .from = day, .before = day + days(1)}, {"51", "2"}, 50},
      {"last page", {.page = 201, .action = "bulk"}, {"1", "1"}, 1},
  };
  auto s = app->db->session();
  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    const auto rows = superadmin::logs_page(s, c.filter, sql::utc_now())["logs"];
    ASSERT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows.front()["details"], c.details[0]);
    EXPECT_EQ(rows.back()["details"], c.details[1]);
    for (std::size_t i = 1; i < rows.size(); ++i)
      EXPECT_GT(rows[i - 1]["id"].get<std::int64_t>(), rows[i]["id"].get<std::int64_t>()) << i;
  }
}

// The practice form refuses with the field's message, keeps what was typed and writes nothing.
TEST_F(BackOfficeTest, CabinetFormRefusals) {
  struct Case {
    const char* name;
    http::MultiDict overrides;
    std::string message;
  };
  const std::vector<Case> cases{
      {"missing name", {{"nom", ""}}, "Ce champ est obligatoire."},
      {"taken name, same letters", {{"nom", "Cabinet Voisin"}}, "Ce nom de cabinet est déjà utilisé."},
      {"bad e-mail", {{"email", "pas-une-adresse"}}, "Adresse e-mail invalide."},
      {"no specialty", {{"specialty_id", ""}}, "Ce champ est obligatoire."},
      {"unknown specialty", {{"specialty_id", "999999"}}, "Choix invalide."},
      {"long postcode", {{"code_postal", "12345678901"}}, "Le champ ne peut pas contenir plus de 10 caractère(s)."},
  };
  const auto before = count_rows(*app->db, "cabinets");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = super().post("/superadmin/cabinets/create", cabinet_post("Cabinet du Port", c.overrides));
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(contains(res.body, c.message));
    EXPECT_TRUE(contains(res.body, "value=\"Brest\""));
  }
  EXPECT_EQ(count_rows(*app->db, "cabinets"), before);

  const auto created = super().post("/superadmin/cabinets/create", cabinet_post("Cabinet du Port"));
  EXPECT_EQ(created.status, 302);
  EXPECT_EQ(created.location(), "/superadmin/cabinets");
  EXPECT_TRUE(contains(super().follow(created).body, "Cabinet &#34;Cabinet du Port&#34; créé avec succès!"));
  EXPECT_EQ(count_rows(*app->db, "cabinets", "nom = 'Cabinet du Port' AND siret = '12345678901234'"), 1);

  // The edit form accepts the practice's own name, refuses another's with the flash too.
  const std::string edit = "/superadmin/cabinets/" + std::to_string(principal.id) + "/edit";
  const auto taken = super().post(edit, cabinet_post("Cabinet Voisin"));
  EXPECT_EQ(taken.status, 200);
  EXPECT_TRUE(contains(taken.body, "alert-error"));
  EXPECT_TRUE(contains(taken.body, "Ce nom de cabinet est déjà utilisé."));
  const auto kept = super().post(edit, cabinet_post("Cabinet Principal", {{"ville", "Morlaix"}}));
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(count_rows(*app->db, "cabinets", "id = :id AND ville = 'Morlaix'", {{"id", principal.id}}), 1);
}

// A switch missing from the stored modules shows on; a save writes all five keys.
TEST_F(BackOfficeTest, ModulesWithAMissingKey) {
  {
    auto s = app->db->session();
    s.execute("UPDATE cabinets SET modules_enabled = :m WHERE id = :id",
              {{"m", std::string(R"({"ia": false, "comptabilite": true, "planning": true, "bilan": true})")},
               {"id", voisin.id}});
    s.commit();
  }
  const std::string edit = "/superadmin/cabinets/" + std::to_string(voisin.id) + "/edit";
  const auto page = super().get(edit).body;
  EXPECT_TRUE(contains(page, "id=\"module_taches\" name=\"module_taches\" value=\"y\" checked"));
  EXPECT_TRUE(contains(page, "id=\"module_ia\" name=\"module_ia\" value=\"y\">"));
  ASSERT_EQ(super().post(edit, cabinet_post("Cabinet Voisin", {{"module_ia", "<absent>"}})).status, 302);
  auto s = app->db->session();
  auto c = models::Cabinet::find(s, voisin.id).value();
  EXPECT_EQ(c.modules_enabled, (nlohmann::ordered_json{{"ia", false}, {"comptabilite", true}, {"planning", true},
                                                       {"bilan", true}, {"taches", true}}));
}

// The practice with its practitioner: the role made once, the user, the settings row and the four
// templates; refusals across practices; an injected failure leaves nothing.
TEST_F(BackOfficeTest, CreateWithPractitioner) {
  {
    auto s = app->db->session();
    s.execute("UPDATE roles SET name = 'Praticien (ancien)' WHERE name = 'Praticien'");
    s.commit();
  }
  const struct {
    const char* name;
    http::MultiDict post;
    std::string message;
  } refusals[] = {
      {"e-mail of another practice's user", admin_post("Cabinet Neuf", "anne", {{"admin_email", "voisin@exemple.fr"}}),
       "Ce nom d&#39;utilisateur ou email est déjà utilisé."},
      {"user name of another practice", admin_post("Cabinet Neuf", "voisin"),
       "Ce nom d&#39;utilisateur ou email est déjà utilisé."},
      {"practice name taken", admin_post("Cabinet Voisin", "anne"), "Ce nom de cabinet est déjà utilisé."},
      {"short password", admin_post("Cabinet Neuf", "anne", {{"admin_password", "court12"}}),
       "Le mot de passe doit contenir au moins 8 caractères"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto res = super().post("/superadmin/cabinets/create-with-admin", r.post);
    EXPECT_EQ(res.status, 200);
    EXPECT_TRUE(contains(res.body, r.message)) << res.body.substr(0, 300);
    EXPECT_TRUE(contains(res.body, "value=\"Quimper\""));
  }
  EXPECT_EQ(count_rows(*app->db, "cabinets", "nom = 'Cabinet Neuf'"), 0);
  EXPECT_EQ(count_rows(*app->db, "users", "username = 'anne'"), 0);

  for (const std::string name : {"Cabinet Neuf", "Cabinet Second"}) {
    const auto login = name == "Cabinet Neuf" ? std::string("anne") : std::string("bruno");
    const auto res = super().post("/superadmin/cabinets/create-with-admin", admin_post(name, login));
    ASSERT_EQ(res.status, 302) << res.body.substr(0, 300);
    const auto list = super().follow(res).body;
    EXPECT_TRUE(contains(list, "Identifiants praticien - Username: " + login + ", Email: " + login + "@cabinet.fr"));
  }
  EXPECT_EQ(count_rows(*app->db, "roles", "name = 'Praticien' AND description = :d",
                       {{"d", "Professionnel de santé réalisant des bilans et consultations"}}),
            1);
  auto s = app->db->session();
  const auto cabinet = models::Cabinet::find_by_nom(s, "Cabinet Neuf").value();
  EXPECT_TRUE(cabinet.is_active);
  EXPECT_EQ(count_rows(*app->db, "users u JOIN roles r ON r.id = u.role_id",
                       "u.cabinet_id = :c AND u.username = 'anne' AND r.name = 'Praticien' AND u.is_active = :on",
                       {{"c", cabinet.id}, {"on", true}}),
            1);
  EXPECT_EQ(count_rows(*app->db, "parametres_orthoptiste", "cabinet_id = :c AND nom = 'Le Goff' AND prenom = 'Anne'",
                       {{"c", cabinet.id}}),
            1);
  EXPECT_EQ(count_rows(*app->db, "document_templates", "cabinet_id = :c", {{"c", cabinet.id}}), 4);
  auto anne = visitor();
  EXPECT_EQ(test::sign_in(*anne, "anne", "praticien-2026").status, 302);

  // A failure at the last step (the templates) leaves neither the practice, the user nor the settings.
  if (s.is_postgresql()) {
    s.execute("CREATE FUNCTION qn_refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refus injecté'; END $$ "
              "LANGUAGE plpgsql");
    s.execute("CREATE TRIGGER qn_refuse BEFORE INSERT ON document_templates FOR EACH ROW EXECUTE FUNCTION qn_refuse()");
  } else {
    s.execute("CREATE TRIGGER qn_refuse BEFORE INSERT ON document_templates BEGIN SELECT RAISE(ABORT, 'refus'); END");
  }
  s.commit();
  const auto failed = super().post("/superadmin/cabinets/create-with-admin", admin_post("Cabinet Raté", "claire"));
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(contains(failed.body, "Erreur lors de la création: "));
  EXPECT_TRUE(contains(failed.body, "value=\"Cabinet Raté\""));
  EXPECT_EQ(count_rows(*app->db, "cabinets", "nom = 'Cabinet Raté'"), 0);
  EXPECT_EQ(count_rows(*app->db, "users", "username = 'claire'"), 0);
  EXPECT_EQ(count_rows(*app->db, "parametres_orthoptiste", "nom = 'Le Goff'"), 2);  // the two practices made above
}

// The user switch: twice back to the first state with its words, refused through another practice's URL
// and on one's own account, and a switched-off user's tracked sessions end.
TEST_F(BackOfficeTest, UserSwitch) {
  as(test::login::praticien);  // a tracked session
  ASSERT_EQ(count_rows(*app->db, "user_sessions", "user_id = :u AND is_active = :on",
                       {{"u", principal.praticien}, {"on", true}}),
            1);
  const auto toggle = [&](std::int64_t cabinet, std::int64_t user) {
    return super().post("/superadmin/cabinets/" + std::to_string(cabinet) + "/users/" + std::to_string(user) +
                            "/toggle-status",
                        {});
  };
  const auto users_page = "/superadmin/cabinets/" + std::to_string(principal.id) + "/users";

  const auto through_other = toggle(voisin.id, principal.praticien);
  EXPECT_EQ(through_other.location(), "/superadmin/cabinets/" + std::to_string(voisin.id) + "/users");
  EXPECT_TRUE(contains(super().follow(through_other).body, "Utilisateur non trouvé dans ce cabinet."));
  EXPECT_EQ(count_rows(*app->db, "users", "id = :u AND is_active = :on", {{"u", principal.praticien}, {"on", true}}), 1);

  const auto off = toggle(principal.id, principal.praticien);
  EXPECT_EQ(off.location(), users_page);
  EXPECT_TRUE(contains(super().follow(off).body, "Utilisateur &#34;praticien1&#34; désactivé avec succès!"));
  EXPECT_EQ(count_rows(*app->db, "user_sessions", "user_id = :u AND is_active = :on",
                       {{"u", principal.praticien}, {"on", true}}),
            0);
  EXPECT_TRUE(contains(super().follow(toggle(principal.id, principal.praticien)).body,
                       "Utilisateur &#34;praticien1&#34; activé avec succès!"));
  EXPECT_EQ(count_rows(*app->db, "users", "id = :u AND is_active = :on", {{"u", principal.praticien}, {"on", true}}), 1);

  EXPECT_TRUE(contains(super().follow(toggle(systeme, superadmin)).body,
                       "Vous ne pouvez pas désactiver votre propre compte."));
  EXPECT_EQ(count_rows(*app->db, "users", "id = :u AND is_active = :on", {{"u", superadmin}, {"on", true}}), 1);
}

// The practice switch ends its users' tracked sessions, and sign-in then tells them why it refuses.
TEST_F(BackOfficeTest, PracticeSwitch) {
  as(test::login::voisin);
  const auto res = super().post("/superadmin/cabinets/" + std::to_string(voisin.id) + "/toggle-status", {});
  EXPECT_EQ(res.location(), "/superadmin/cabinets");
  EXPECT_TRUE(contains(super().follow(res).body, "Cabinet &#34;Cabinet Voisin&#34; désactivé avec succès!"));
  EXPECT_EQ(count_rows(*app->db, "user_sessions s JOIN users u ON u.id = s.user_id",
                       "u.cabinet_id = :c AND s.is_active = :on", {{"c", voisin.id}, {"on", true}}),
            0);
  auto client = visitor();
  const auto refused = test::sign_in(*client, test::login::voisin);
  EXPECT_EQ(refused.status, 200);
  EXPECT_TRUE(contains(refused.body, "Votre cabinet est désactivé."));
  auto stranger = visitor();
  EXPECT_FALSE(contains(test::sign_in(*stranger, test::login::voisin, "mauvais mot de passe").body,
                        "Votre cabinet est désactivé."));

  // The super-administrator's own practice stays on: switched off, nobody could sign in to the back office.
  const auto own = super().post("/superadmin/cabinets/" + std::to_string(systeme) + "/toggle-status", {});
  EXPECT_TRUE(contains(super().follow(own).body, "Vous ne pouvez pas désactiver votre propre cabinet."));
  EXPECT_EQ(count_rows(*app->db, "cabinets", "id = :id AND is_active = :on", {{"id", systeme}, {"on", true}}), 1);
}

// A browser signed in before its user, or its practice, is switched off: its next request (a page or a
// script's JSON call) signs it out, with the reason on the sign-in page; its session stays ended.
TEST_F(BackOfficeTest, SwitchedOffUserOrPracticeSessionEndsAtItsNextRequest) {
  struct Case {
    const char* name;
    std::string login, switch_url, next_request, message;
    int status;
  };
  const std::string voisin_base = "/superadmin/cabinets/" + std::to_string(voisin.id);
  const std::vector<Case> cases{
      {"user switched off, next page", test::login::praticien,
       "/superadmin/cabinets/" + std::to_string(principal.id) + "/users/" + std::to_string(principal.praticien) +
           "/toggle-status",
       "/dashboard", "Votre compte est désactivé. Contactez l&#39;administrateur de votre cabinet.", 302},
      {"practice switched off, next JSON call", test::login::voisin, voisin_base + "/toggle-status",
       "/api/notifications/support/unread-count", "Votre cabinet est désactivé. Contactez l&#39;administrateur de la plateforme.",
       401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto browser = visitor();
    ASSERT_EQ(test::sign_in(*browser, c.login).status, 302);
    ASSERT_EQ(browser->get("/dashboard").status, 200);
    ASSERT_EQ(super().post(c.switch_url, {}).status, 302);
    const auto next = browser->get(c.next_request);
    EXPECT_EQ(next.status, c.status);
    if (c.status == 302) {
      EXPECT_EQ(next.location(), "/auth/login");
    }
    const auto login_page = browser->get("/auth/login");
    EXPECT_EQ(login_page.status, 200);
    EXPECT_TRUE(contains(login_page.body, c.message)) << login_page.body.substr(0, 2000);
    // Signed out for good: the dashboard asks for a sign-in again.
    const auto again = browser->get("/dashboard");
    EXPECT_EQ(again.status, 302);
    EXPECT_TRUE(again.location().starts_with("/auth/login")) << again.location();
  }
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'logout' AND details LIKE :d", {{"d", "Session fermée%"}}), 2);
}

// The lists: 12 practices a page (page 2 of 13 holds the oldest), every user but super-administrators.
TEST_F(BackOfficeTest, ListsAndTheirPages) {
  const auto existing = count_rows(*app->db, "cabinets");
  {
    auto s = app->db->session();
    for (int i = existing; i < 13; ++i) test::make_cabinet(s, "Cabinet n°" + std::to_string(i));
    s.execute("UPDATE cabinets SET created_at = :old WHERE id = :id",
              {{"old", sys_seconds{sys_days{2020y / 1 / 1}}}, {"id", principal.id}});
    s.commit();
  }
  const auto second = super().get("/superadmin/cabinets?page=2").body;
  EXPECT_TRUE(contains(second, "data-cabinet=\"" + std::to_string(principal.id) + "\""));
  EXPECT_EQ(second.find("data-cabinet=\"" + std::to_string(voisin.id) + "\""), std::string::npos);
  EXPECT_TRUE(contains(super().get("/superadmin/cabinets?page=9").body, "Aucun cabinet"));

  const auto all = super().get("/superadmin/users?cabinet=0").body;
  EXPECT_TRUE(contains(all, "data-user=\"voisin_admin\""));
  EXPECT_TRUE(contains(all, "data-user=\"secretaire1\""));
  EXPECT_FALSE(contains(all, "data-user=\"superadmin\""));
  const auto one = super().get("/superadmin/users/table?cabinet=" + std::to_string(voisin.id)).body;
  EXPECT_TRUE(contains(one, "data-user=\"voisin_admin\""));
  EXPECT_FALSE(contains(one, "data-user=\"secretaire1\""));
  EXPECT_FALSE(contains(one, "<html"));
}

}  // namespace
}  // namespace qn
