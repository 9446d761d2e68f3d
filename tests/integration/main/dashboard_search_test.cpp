// The dashboard's cached figures per sharing view and the global search's categories, on records of two
// practices: what each viewer is shown, when the cache answers, and what a write drops.
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/sharing.hpp"
#include "app/models/tache.hpp"
#include "app/models/user.hpp"
#include "app/main/dashboard_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/main/search_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/local_clock.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using services::data_sharing::Viewer;
namespace dashboard = main::dashboard_service;
namespace search = main::search_service;
using test::count_rows;

// Puts the wall-clock fields straight into a timestamp with no zone conversion, so local_at(2026,
// 3, 16, 9, 0) is stored as 09:00 and shown as "09:00". A case that needs the UTC moment must pass
// the result through utils::utc_of_local.
sql::Timestamp local_at(int y, int m, int d, int h, int min) { return sys_days{year{y} / m / d} + hours{h} + minutes{min}; }
// Midnight of the given day, for session and birth dates, where the hour plays no part.
sql::Timestamp day(int y, int m, int d) { return sys_days{year{y} / m / d}; }

// The figures count a practice's users, so the cases' people have practices of their own beside the
// fixture's: an orthoptic one and a speech therapy one.
class DashboardSearch : public test::AppTest {
 protected:
  // Lays out what the expected figures rest on: three users in the orthoptic practice, hence
  // total_utilisateurs 3, and one patient created by lea and one by noe. The three patients share
  // the surname Durand, so a search for it tells viewers apart by what they may see and not by the
  // text. Adding a user or a patient here changes the counts in many cases.
  void SetUp() override {
    AppTest::SetUp();
    auto s = app->db->session();
    cab = test::make_cabinet(s, "Cabinet Vision");
    models::Cabinet other;
    other.nom = "Cabinet Parole";
    other.specialty_type = "orthophoniste";
    other.specialty_id = models::Specialty::get_by_technical_name(s, "orthophoniste").value().id;
    voisin_cab = models::Cabinet::create(s, other).id;
    lea = test::make_user(s, cab, "lea", "Praticien");
    noe = test::make_user(s, cab, "noe", "Praticien");
    sam = test::make_user(s, cab, "sam", "Secrétaire");
    voisin_praticien = test::make_user(s, voisin_cab, "voisin", "Praticien");
    camille = patient(s, cab, lea, "Durand", "Camille");
    louis = patient(s, cab, noe, "Durand", "Louis");
    zoe = patient(s, voisin_cab, voisin_praticien, "Durand", "Zoé");
    // The helpers below open sessions of their own, so the rows have to be committed before any of
    // them runs.
    s.commit();
  }

  // The creator decides who sees the patient: without a grant, lea's figures and searches take in
  // the patients she created and not noe's, although both are in one practice. The caller commits,
  // as for the other helpers that take a session.
  std::int64_t patient(sql::Session& s, std::int64_t cabinet, std::int64_t by, std::string nom, std::string prenom) {
    models::Patient p;
    p.cabinet_id = cabinet;
    p.nom = std::move(nom);
    p.prenom = std::move(prenom);
    p.date_naissance = day(1980, 6, 20);
    p.sexe = "F";
    p.telephone = "0102030405";
    p.created_by = by;
    return models::Patient::create(s, p).id;
  }
  // The creation time is a UTC instant, unlike the dates of sessions and appointments, which are
  // local readings. A case about month limits therefore converts its local midnight first.
  std::int64_t bilan(sql::Session& s, std::int64_t patient_id, std::int64_t by, sql::Timestamp created_utc) {
    models::Bilan b;
    b.cabinet_id = cab;
    b.patient_id = patient_id;
    b.orthophoniste_id = by;
    b.date_creation = created_utc;
    return models::Bilan::create(s, b).id;
  }
  // Creates the act type on first use and keeps its id, so that all sessions of a case share one
  // row. The id outlives the session it was made in, so the first caller has to commit: after a
  // rollback, later sessions would refer to a row that isn't there.
  std::int64_t acte(sql::Session& s) {
    if (!acte_id) {
      models::ActeType a;
      a.cabinet_id = cab;
      a.nom = "Séance orthoptie";
      a.created_by = lea;
      acte_id = models::ActeType::create(s, a).id;
    }
    return acte_id;
  }
  // Amounts are in cents: 2550 is 25.5 in the month's figure and "25,50 €" in the lists. The
  // default status makes the session an unpaid one, while "Payé" keeps it out of the unpaid list.
  std::int64_t seance(sql::Session& s, std::int64_t patient_id, std::int64_t by, sql::Timestamp date, std::int64_t cents,
                      std::string statut = "En attente") {
    models::Seance se;
    se.cabinet_id = cab;
    se.patient_id = patient_id;
    se.acte_type_id = acte(s);
    se.orthoptiste_id = by;
    se.date_seance = date;
    se.montant_total = cents;
    se.statut = std::move(statut);
    return models::Seance::create(s, se).id;
  }
  // The start is a local reading and the end follows 30 minutes later. The notes come back as the
  // extra line of the search's planning items.
  std::int64_t rdv(sql::Session& s, std::int64_t patient_id, std::int64_t by, sql::Timestamp start,
                   std::string statut = "confirmé", std::string notes = "") {
    models::RendezVous r;
    r.cabinet_id = cab;
    r.patient_id = patient_id;
    r.orthoptiste_id = by;
    r.date_debut = start;
    r.date_fin = start + minutes{30};
    r.motif = "Contrôle";
    r.notes = notes;
    r.statut = std::move(statut);
    r.created_by = by;
    return models::RendezVous::create(s, r).id;
  }
  // Opens one right from grantor to grantee. The kind completes a column name, so it must be the
  // ending of an existing can_access_ column, such as "patients" or "planning".
  void grant(std::int64_t grantor, std::int64_t grantee, const std::string& kind) {
    auto s = app->db->session();
    models::PractitionerSharingGrant g;
    g.cabinet_id = cab;
    g.grantor_id = grantor;
    g.grantee_id = grantee;
    // Insert-or-ignore followed by an update lets a second grant between the same two people add
    // its right to the existing row: granting patients and then planning leaves both switched on.
    s.insert_or_ignore(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g),
                       {"grantor_id", "grantee_id"});
    s.execute("UPDATE practitioner_sharing_grants SET can_access_" + kind + " = :on WHERE grantor_id = :g AND grantee_id = :e",
              {{"on", true}, {"g", grantor}, {"e", grantee}});
    s.commit();
    // This comes after the commit: were the grantee's cached grants dropped earlier, a read in
    // between could store the old ones again.
    services::data_sharing::invalidate_grants_cache(s, app->redis.get(), grantee);
  }
  // Reads the user afresh, so a change made earlier in the case is taken into account. An unknown
  // id makes value() throw.
  Viewer viewer(std::int64_t id) {
    auto s = app->db->session();
    return Viewer::of(models::User::find(s, id).value());
  }
  // Builds the page as the given user sees it at the given instant. The instant is passed in so
  // that month, day and "next appointment" don't depend on when the test runs. The viewer is
  // loaded in a second session while the first is open, so two are in use at once.
  dashboard::Page board(std::int64_t user, system_clock::time_point now) {
    auto s = app->db->session();
    return dashboard::build(s, app->redis.get(), viewer(user), now, 600);
  }
  // Runs the search with the typed text, the chosen patient and the flag that brings in past
  // appointments. The default instant fixes both the ages shown and which appointments are still
  // to come.
  Json find(std::int64_t user, const std::string& text, std::optional<std::int64_t> selected = {}, bool past = false,
            system_clock::time_point now = test::local_instant(2026, 3, 15, 10, 0, 0)) {
    auto s = app->db->session();
    auto u = models::User::find(s, user).value();
    return search::run(s, app->redis.get(), u, {text, selected, past}, {}, now);
  }
  // The ordered JSON keeps insertion order, so comparing this list checks the order of the
  // categories as well as their presence. The answer is const and indexed directly, so it must
  // hold "results".
  static std::vector<std::string> keys(const Json& answer) {
    std::vector<std::string> out;
    for (const auto& [k, v] : answer["results"].items()) out.push_back(k);
    return out;
  }

  std::int64_t cab = 0, voisin_cab = 0, lea = 0, noe = 0, sam = 0, voisin_praticien = 0;
  // A zero acte_id means the act type hasn't been created yet; gtest builds a new fixture object
  // for each test, so it starts at zero again.
  std::int64_t camille = 0, louis = 0, zoe = 0, acte_id = 0;
};

// Mid-month and mid-morning, which leaves room on both sides: 09:00 that day is past, 11:00 is to
// come, and 28 February belongs to the month before.
const auto kNow = test::local_instant(2026, 3, 15, 10, 0, 0);

TEST_F(DashboardSearch, TwoViewersGetTheirOwnFiguresUnderTheirOwnKeys) {
  {
    auto s = app->db->session();
    // Local midnight of 1 March as a UTC instant, since creation times are stored in UTC. One hour
    // less is 23:00 on 28 February locally, which must not count for March. Limits taken in UTC
    // would misplace assessments made near midnight wherever the local clock differs from UTC.
    const auto march = utils::utc_of_local(local_at(2026, 3, 1, 0, 0));
    bilan(s, camille, lea, march + hours{2});
    bilan(s, camille, lea, march + days{10});
    bilan(s, camille, lea, march - hours{1});  // February, on the local clock
    bilan(s, louis, noe, march + days{3});
    seance(s, camille, lea, day(2026, 3, 2), 2550);
    seance(s, camille, lea, day(2026, 2, 28), 1000);
    seance(s, louis, noe, day(2026, 3, 14), 4000, "Payé");
    s.commit();
  }
  const auto mine = board(lea, kNow);
  // Two of lea's three assessments fall in March, and of her sessions the 2550 cents of 2 March
  // count while the 1000 of 28 February don't. Noe's patient, assessment and session are left out,
  // but the user count is the whole practice's.
  EXPECT_EQ(mine.stats, (Json{{"total_patients", 1}, {"bilans_ce_mois", 2}, {"ca_ce_mois", 25.5}, {"total_utilisateurs", 3}}));
  const auto theirs = board(noe, kNow);
  // Noe's session is paid and lea's is waiting, yet both enter their month's amount: the figure
  // goes by date and not by status.
  EXPECT_EQ(theirs.stats, (Json{{"total_patients", 1}, {"bilans_ce_mois", 1}, {"ca_ce_mois", 40.0}, {"total_utilisateurs", 3}}));
  EXPECT_NE(mine.cache_key, theirs.cache_key);
  // The key begins with practice, month and viewer. What follows ":p" is not spelled out here; the
  // case relies on it changing with the viewer's grants.
  EXPECT_TRUE(mine.cache_key.starts_with("dashboard_stats:" + std::to_string(cab) + ":2026-03:u" + std::to_string(lea) + ":p"));
  EXPECT_FALSE(mine.from_cache);
  // One miss for each viewer's first page. The counter belongs to the practice, not to the viewer.
  EXPECT_EQ(app->redis->get_counter("cache_miss:dashboard_stats:2026-03", cab), 2);

  // A grant widens the grantee's view: a new key, new figures; the grantor's entry is untouched.
  grant(noe, lea, "patients");
  const auto widened = board(lea, kNow);
  EXPECT_NE(widened.cache_key, mine.cache_key);
  // Louis now counts among lea's patients, but the amount stays at 25.5: a right on patients
  // doesn't bring in noe's 40.0 of sessions.
  EXPECT_EQ(widened.stats["total_patients"], 2);
  EXPECT_EQ(widened.stats["ca_ce_mois"], 25.5);
  // The three pages before this one were misses, so this is the practice's first hit and the
  // counter below must read 1.
  EXPECT_TRUE(board(noe, kNow).from_cache);
  EXPECT_EQ(app->redis->get_counter("cache_hit:dashboard_stats:2026-03", cab), 1);
}

TEST_F(DashboardSearch, CachedFiguresLastUntilAWriteDropsThePracticeEntries) {
  const auto first = board(lea, kNow);
  EXPECT_EQ(first.stats["total_patients"], 1);
  // Fills an entry for the second practice, so that the end of the case can show it outlives the
  // first one's invalidation.
  const auto other_practice = board(voisin_praticien, kNow);
  {
    auto s = app->db->session();
    // Written through the model and not through the patient service, so nothing drops the kept
    // figures: the database has two patients of lea's while the next pages still say one.
    patient(s, cab, lea, "Martin", "Inès");
    s.commit();
  }
  EXPECT_TRUE(board(lea, kNow).from_cache);
  EXPECT_EQ(board(lea, kNow).stats["total_patients"], 1);

  // Returns how many entries it removed. Lea's is the one entry this practice has at that point,
  // as the other page was the neighbour's.
  EXPECT_EQ(dashboard::invalidate(app->redis.get(), cab), 1);
  const auto after = board(lea, kNow);
  EXPECT_FALSE(after.from_cache);
  EXPECT_EQ(after.stats["total_patients"], 2);
  // The other practice's entry stays.
  EXPECT_TRUE(app->redis->get_cache(other_practice.cache_key).has_value());
}

TEST_F(DashboardSearch, APatientChangeThroughThePatientServiceDropsEveryViewersFigures) {
  const auto mine = board(lea, kNow);
  const auto theirs = board(noe, kNow);
  // Shares the application's Redis service, so what it drops is what the dashboard reads.
  services::PatientService patients(app->redis, nullptr);
  {
    auto s = app->db->session();
    patients.archive(s, camille, cab, {.user_id = lea});
  }
  // The change is lea's and concerns her own patient, yet noe's entry goes too: the drop covers
  // the practice and not just the viewer who made the change.
  EXPECT_FALSE(app->redis->get_cache(mine.cache_key).has_value());
  EXPECT_FALSE(app->redis->get_cache(theirs.cache_key).has_value());
  const auto again = board(lea, kNow);
  EXPECT_FALSE(again.from_cache);
  // Archived patients still count.
  EXPECT_EQ(again.stats["total_patients"], 1);
}

// The unpaid sessions are kept with the practice's billing rows: a session written behind the writers' back
// shows only after a billing write, and a patient's new name after the patient service's change.
TEST_F(DashboardSearch, UnpaidSessionsFollowBillingWritesAndPatientChanges) {
  {
    auto s = app->db->session();
    seance(s, camille, lea, day(2026, 3, 2), 1000);
    s.commit();
  }
  // This first page also fills the cache with one unpaid session; the checks that follow depend on
  // it.
  ASSERT_EQ(board(lea, kNow).seances_impayees.size(), 1u);
  {
    auto s = app->db->session();
    seance(s, camille, lea, day(2026, 3, 3), 2000);
    s.commit();
  }
  EXPECT_EQ(board(lea, kNow).seances_impayees.size(), 1u) << "served from the cache";
  services::drop_billing_caches(app->redis.get(), voisin_cab);
  EXPECT_EQ(board(lea, kNow).seances_impayees.size(), 1u) << "another practice's write";
  // The same call as for the neighbour, now with this practice's id, and the second session
  // appears.
  services::drop_billing_caches(app->redis.get(), cab);
  const auto after = board(lea, kNow);
  ASSERT_EQ(after.seances_impayees.size(), 2u);
  // The latest session comes first: 3 March at 2000 cents, ahead of 2 March at 1000.
  EXPECT_EQ(after.seances_impayees[0]["montant_formatted"], "20,00 €");
  services::PatientService patients(app->redis, nullptr);
  {
    auto s = app->db->session();
    patients.archive(s, camille, cab, {.user_id = lea});
    // The name is changed by a plain statement; it is the archiving through the service that drops
    // the kept rows, which carry the name with them. The next page also shows that an archived
    // patient's unpaid sessions remain listed.
    s.execute("UPDATE patients SET prenom = 'Camilla' WHERE id = :id", {{"id", camille}});
    s.commit();
  }
  EXPECT_EQ(board(lea, kNow).seances_impayees[0]["patient_nom"], "Camilla Durand");
}

TEST_F(DashboardSearch, ANewMonthStartsFromItsOwnKey) {
  {
    auto s = app->db->session();
    seance(s, camille, lea, day(2026, 3, 31), 3000);
    seance(s, camille, lea, day(2026, 3, 1), 1200);  // the 1st belongs to its month
    s.commit();
  }
  // The last evening of March takes in both ends of the month: 3000 + 1200 cents give 42.0.
  const auto march = board(lea, test::local_instant(2026, 3, 31, 23, 0, 0));
  // Half past midnight on the local clock. Where that clock is two hours ahead of UTC it is still
  // 22:30 on 31 March in UTC, so a month read in UTC would serve March's entry again.
  const auto april = board(lea, test::local_instant(2026, 4, 1, 0, 30, 0));
  EXPECT_NE(march.cache_key, april.cache_key);
  EXPECT_NE(april.cache_key.find(":2026-04:"), std::string::npos);
  EXPECT_EQ(march.stats["ca_ce_mois"], 42.0);
  EXPECT_EQ(april.stats["ca_ce_mois"], 0.0);
  EXPECT_FALSE(april.from_cache);
}

TEST_F(DashboardSearch, TodaysAppointmentsTheNextOneAndTheUnpaidSessions) {
  {
    auto s = app->db->session();
    rdv(s, camille, lea, local_at(2026, 3, 15, 9, 0));              // an hour ago
    rdv(s, camille, lea, local_at(2026, 3, 15, 11, 0), "annulé");   // cancelled
    rdv(s, camille, lea, local_at(2026, 3, 16, 9, 0));              // tomorrow
    rdv(s, louis, noe, local_at(2026, 3, 15, 12, 0));                // a colleague's
    // Twelve unpaid sessions, from 10,00 € on the 1st to 120,00 € on the 12th, two more than the
    // list holds.
    for (int i = 1; i <= 12; ++i) seance(s, camille, lea, day(2026, 3, i), 1000 * i);
    seance(s, camille, lea, day(2026, 3, 14), 500, "Payé");
    seance(s, louis, noe, day(2026, 3, 14), 700);
    s.commit();
  }
  const auto page = board(lea, kNow);
  // None of the four appointments qualifies for today: one has passed, one is cancelled, one is
  // tomorrow's and one is noe's.
  EXPECT_TRUE(page.rdv_jour.empty());
  ASSERT_TRUE(page.prochain_rdv.is_object());
  EXPECT_EQ(page.prochain_rdv["date"], "16/03/2026");
  EXPECT_EQ(page.prochain_rdv["heure"], "09:00");
  // The list stops at ten and starts from the latest, so the 12th leads. The paid session of the
  // 14th and noe's unpaid one of the same day would otherwise come before it.
  ASSERT_EQ(page.seances_impayees.size(), 10u);
  EXPECT_EQ(page.seances_impayees[0]["date_seance"], "12/03/2026");
  EXPECT_EQ(page.seances_impayees[0]["montant_formatted"], "120,00 €");
  for (const auto& row : page.seances_impayees) EXPECT_EQ(row["patient_nom"], "Camille Durand");

  // At 08:00 the next morning the same appointment has become one of today's, and the next
  // appointment is the first of that list.
  const auto later = board(lea, test::local_instant(2026, 3, 16, 8, 0, 0));
  ASSERT_EQ(later.rdv_jour.size(), 1u);
  EXPECT_EQ(later.prochain_rdv["id"], later.rdv_jour[0]["id"]);
}

// The day's appointments are kept between pages; every kind of write of the tables they read shows on the
// next dashboard, whoever writes them and however the statement is written.
TEST_F(DashboardSearch, EachWriteOfAppointmentsPatientsOrUsersShowsOnTheNextDashboard) {
  std::int64_t eleven = 0, two_pm = 0;
  {
    auto s = app->db->session();
    eleven = rdv(s, camille, lea, local_at(2026, 3, 15, 11, 0));
    two_pm = rdv(s, camille, lea, local_at(2026, 3, 15, 14, 0));
    // Lies beyond today, so that a next appointment remains once today's list has been emptied.
    rdv(s, camille, lea, local_at(2026, 3, 20, 9, 0));
    s.commit();
  }
  // Runs a statement as plain SQL and commits it, going through neither a model nor a service, so
  // the dashboard has to notice the write from the statement itself.
  const auto run = [this](const std::string& sql, sql::Params params) {
    auto s = app->db->session();
    s.execute(sql, params);
    s.commit();
  };
  // Joins the hours with spaces, "10:30 14:00" for two rows and an empty text for none, so one
  // comparison checks number, order and times.
  const auto hours_of = [](const Json& rows) {
    std::string out;
    for (const auto& r : rows) out += (out.empty() ? "" : " ") + r["heure"].get<std::string>();
    return out;
  };
  // One write and the page expected after it. An empty first_name means that no appointment is
  // left today, an empty next_date that none is left at all.
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string hours;       // today's remaining appointments after the write
    std::string first_name;  // the first one's patient and practitioner
    std::string practitioner;
    std::string next_date;   // the next appointment's day
  };
  // The cases build on one another and must keep their order: the 10:30 created first is the one
  // whose patient is renamed and which is later cancelled, and the last deletion empties the list
  // because the earlier cases removed the rest.
  const Case cases[] = {
      {"created through the model",
       [&] {
         auto s = app->db->session();
         rdv(s, louis, lea, local_at(2026, 3, 15, 10, 30));
         s.commit();
       },
       "10:30 11:00 14:00", "Louis Durand", "Prénom Nom", "15/03/2026"},
      {"moved to the past",
       [&] {
         // At 08:00 the appointment is behind the page's 10:00, so it leaves today's list though
         // its row still exists.
         run("UPDATE rendezvous SET date_debut = :d, date_fin = :f WHERE id = :id",
             {{"d", local_at(2026, 3, 15, 8, 0)}, {"f", local_at(2026, 3, 15, 8, 30)}, {"id", eleven}});
       },
       "10:30 14:00", "Louis Durand", "Prénom Nom", "15/03/2026"},
      {"patient renamed",
       [&] { run("update \"patients\" set prenom = 'Louison' where id = :id", {{"id", louis}}); },
       "10:30 14:00", "Louison Durand", "Prénom Nom", "15/03/2026"},
      {"practitioner renamed",
       [&] { run("UPDATE users SET first_name = 'Léa' WHERE id = :id", {{"id", lea}}); },
       "10:30 14:00", "Louison Durand", "Léa Nom", "15/03/2026"},
      {"cancelled", [&] { run("UPDATE rendezvous SET statut = 'annulé' WHERE patient_id = :p", {{"p", louis}}); },
       "14:00", "Camille Durand", "Léa Nom", "15/03/2026"},
      {"deleted through a common table expression",
       [&] {
         // The statement opens with WITH and the DELETE comes later, so looking at the first word
         // alone would miss the write.
         run("WITH gone AS (SELECT id FROM rendezvous WHERE id = :id) DELETE FROM rendezvous WHERE id IN "
             "(SELECT id FROM gone)",
             {{"id", two_pm}});
       },
       "", "", "", "20/03/2026"},
      {"every appointment of a patient deleted",
       [&] {
         // Takes away the appointment moved to 08:00 and the one of the 20th. The one left is
         // louis's, which is cancelled, so there is no next appointment.
         run("DELETE FROM rendezvous WHERE patient_id = :p", {{"p", camille}});
       },
       "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each write needs a kept list to outdate; without this page the one after the write would be
    // read from the database anyway and prove nothing.
    board(lea, kNow);  // kept
    c.write();
    const auto page = board(lea, kNow);
    EXPECT_EQ(hours_of(page.rdv_jour), c.hours);
    if (!c.first_name.empty()) {
      ASSERT_FALSE(page.rdv_jour.empty());
      EXPECT_EQ(page.rdv_jour[0]["patient_nom"], c.first_name);
      EXPECT_EQ(page.rdv_jour[0]["orthoptiste_nom"], c.practitioner);
    }
    // With nothing ahead the page carries a JSON null and not an empty object.
    if (c.next_date.empty())
      EXPECT_TRUE(page.prochain_rdv.is_null());
    else
      EXPECT_EQ(page.prochain_rdv.value("date", ""), c.next_date);
  }
}

// The day's list is kept per practice, user and day: the same list is served until its version moves, and
// an entry another process tagged with an older version is read again.
TEST_F(DashboardSearch, TheDayListIsServedFromItsEntryWhileItsVersionHolds) {
  {
    auto s = app->db->session();
    rdv(s, camille, lea, local_at(2026, 3, 15, 11, 0));
    s.commit();
  }
  ASSERT_EQ(board(lea, kNow).rdv_jour.size(), 1u);
  // The key the page uses, spelled out by hand: practice, user and local day. It has to change
  // together with the service's.
  const std::string key = "dashboard_rdv:" + std::to_string(cab) + ":" + std::to_string(lea) + ":2026-03-15";
  const auto kept = app->redis->get_cache_text(key);
  ASSERT_TRUE(kept.has_value());
  // An entry holding another list under the current version is what the page shows.
  auto doc = Json::parse(*kept);
  // Empties the list and leaves the rest of the entry alone, its version tag included, so the
  // entry still passes as current.
  doc["jour"] = Json::array();
  app->redis->set_cache_text(key, doc.dump());
  // The database still holds the 11:00 appointment, so an empty list can only come from the entry.
  EXPECT_TRUE(board(lea, kNow).rdv_jour.empty());
  // Once the version moves (a write of another process), the database's list again.
  app->redis->redis_cache().incr("dashboard_rdv_version");
  // The counter has moved past the version stored in the entry, so the altered list is set aside
  // and the appointment is back.
  EXPECT_EQ(board(lea, kNow).rdv_jour.size(), 1u);
  // A colleague's list and the next day's have keys of their own.
  EXPECT_TRUE(board(noe, kNow).rdv_jour.empty());
  EXPECT_TRUE(board(lea, test::local_instant(2026, 3, 16, 8, 0, 0)).rdv_jour.empty());
}

// Checks the recognition of statements on its own, with no database or fixture.
TEST(DashboardStatements, WritesOfAppointmentsPatientsOrUsersCount) {
  // The written table decides, not the column: a new last_login counts although the dashboard
  // doesn't show it. The accepted forms include quoted, lower-case and schema-qualified names, a
  // table in the middle of a TRUNCATE list and a DELETE after WITH. Rejected are a read, a table
  // whose name merely begins like a watched one (rendezvous_rappels), and a watched table that is
  // just the source of an INSERT into another.
  const std::pair<const char*, bool> cases[] = {
      {"INSERT INTO \"rendezvous\" (\"cabinet_id\") VALUES (:c)", true},
      {"update public.rendezvous set statut = :s", true},
      {"DELETE FROM patients WHERE id = :id", true},
      {"UPDATE \"users\" SET \"last_login\" = :now WHERE \"id\" = :qn_row_id", true},
      {"WITH gone AS (SELECT id FROM x) DELETE FROM rendezvous WHERE id IN (SELECT id FROM gone)", true},
      {"TRUNCATE patients, rendezvous RESTART IDENTITY CASCADE", true},
      {"SELECT * FROM rendezvous", false},
      {"UPDATE rendezvous_rappels SET envoye = 1", false},
      {"INSERT INTO seances (patient_id) SELECT id FROM patients", false},
      {"DELETE FROM user_sessions WHERE user_id = :id", false},
  };
  for (const auto& [sql, writes] : cases) EXPECT_EQ(dashboard::writes_appointment_tables(sql), writes) << sql;
}

// The fixture holds no session and no appointment, so the zero amount and the "no appointment"
// text hold on whatever day the test runs.
TEST_F(DashboardSearch, DashboardPageShowsTheFigures) {
  http::TestClient& c = as("lea");
  const auto page = c.get("/dashboard");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Tableau de bord"), std::string::npos);
  EXPECT_NE(page.body.find("<div class=\"stat-value\">1</div><div class=\"stat-label\">Patients</div>"), std::string::npos);
  EXPECT_NE(page.body.find("0,00 €"), std::string::npos);
  EXPECT_NE(page.body.find("Aucun rendez-vous à venir"), std::string::npos);
}

// A dashboard whose figures, grant lists, day's list and unpaid sessions are all kept is answered without
// a database connection: with every idle one held here, the request neither opens one nor waits for one,
// and the page is the one served before.
TEST_F(DashboardSearch, AKeptDashboardTakesNoDatabaseConnection) {
  {
    auto s = app->db->session();
    seance(s, camille, lea, day(2026, 3, 2), 4550);
    // The next appointment, after today whenever the test runs.
    rdv(s, camille, lea, floor<days>(utils::local_reading(system_clock::now())) + days{2} + hours{10});
    s.commit();
  }
  http::TestClient& c = as("lea");
  ASSERT_EQ(c.get("/dashboard").status, 200);  // the figures and lists read, then kept
  // The reference is this second page, already served from what was kept, so the comparison
  // further down is between two pages of the same kind.
  const auto served = c.get("/dashboard");
  ASSERT_EQ(served.status, 200);
  ASSERT_NE(served.body.find("45,50"), std::string::npos) << "the unpaid session is listed";
  ASSERT_NE(served.body.find("Camille Durand"), std::string::npos);
  // Holds the sessions until the end of the test; a session given back earlier would return its
  // connection to the idle ones and the request could take it unnoticed.
  std::vector<sql::Session> held;
  while (app->db->stats().idle > 0) held.push_back(app->db->session());
  // With no idle connection left, a request that asked for one would have to open it or wait for
  // it. Both counters standing still therefore shows that none was asked for.
  const auto before = app->db->stats();
  const auto kept = c.get("/dashboard");
  const auto after = app->db->stats();
  EXPECT_EQ(kept.status, 200);
  // Tokens are masked on both sides, so that a token differing from one answer to the next doesn't
  // count as a difference.
  EXPECT_EQ(test::tokens_masked(kept.body), test::tokens_masked(served.body));
  EXPECT_EQ(after.opened, before.opened) << "no connection opened";
  EXPECT_EQ(after.waited, before.waited) << "no connection awaited";
}

TEST_F(DashboardSearch, PatientSearchKeepsToWhatTheUserMaySee) {
  const auto answer = find(lea, "  durand ");
  // The answer repeats the text with its outer spaces removed.
  EXPECT_EQ(answer["query"], "durand");
  EXPECT_TRUE(answer["selected_patient"].is_null());
  ASSERT_TRUE(answer["results"].contains("patients"));
  const auto& cat = answer["results"]["patients"];
  EXPECT_EQ(cat["icon"], "<i class=\"fas fa-user\"></i>");
  EXPECT_EQ(cat["add_url"], "/patients/patient/create");
  ASSERT_EQ(cat["items"].size(), 1u);  // Louis is a colleague's, Zoé another practice's
  // The whole item is compared, so a field added to it fails here. The age is 45 because on 15
  // March 2026 the birthday of 20 June hasn't come yet: 2026 - 1980 = 46, less one.
  EXPECT_EQ(cat["items"][0], (Json{{"id", camille},
                                   {"title", "Camille Durand"},
                                   {"subtitle", "Né(e) le 20/06/1980 (45 ans)"},
                                   {"url", "/patients/patient/" + std::to_string(camille)},
                                   {"extra", "Tél: 0102030405"},
                                   {"can_select", true}}));
  EXPECT_EQ(answer["total"], 1);

  grant(noe, lea, "patients");
  // The text matches whatever its case. The grant adds Louis to Camille; Zoé stays out, as she
  // belongs to another practice.
  EXPECT_EQ(find(lea, "DURAND")["results"]["patients"]["items"].size(), 2u);

  const auto nothing = find(lea, "introuvable");
  // Without a match the patients category is still there, with an empty list.
  EXPECT_EQ(nothing["results"]["patients"]["items"].size(), 0u);
  EXPECT_EQ(nothing["total"], 0);
  // A text of spaces counts as no text: the answer has neither "query" nor "selected_patient",
  // unlike the one for a text that finds nothing.
  EXPECT_EQ(find(lea, "   "), (Json{{"results", Json::object()}, {"total", 0}}));
}

TEST_F(DashboardSearch, UsersAndServicesCategoriesFollowRoleAndRights) {
  {
    auto s = app->db->session();
    models::Prestation p;
    p.cabinet_id = cab;
    p.nom = "Bilan orthoptique";
    // Minutes and cents, shown as hours and euros: 90 gives "1h30" and 5020 gives "50,20 €".
    p.duree_minutes = 90;
    p.montant = 5020;
    p.categorie = "Bilan";
    p.created_by = lea;
    models::Prestation::create(s, p);
    s.commit();
  }
  const auto answer = find(lea, "orthoptique");
  // No patient bears that name, yet the patients category comes first; the users category is
  // absent when no user matches.
  EXPECT_EQ(keys(answer), (std::vector<std::string>{"patients", "prestations"}));
  EXPECT_EQ(answer["results"]["prestations"]["items"][0]["subtitle"], "Durée: 1h30 - 50,20 €");
  EXPECT_EQ(answer["results"]["prestations"]["items"][0]["url"],
            "/planning/prestations?prestation_id=" + std::to_string(answer["results"]["prestations"]["items"][0]["id"].get<std::int64_t>()));

  // Users are found by a part of their mail address, again whatever the case.
  const auto users = find(lea, "NOE@exemple");
  ASSERT_TRUE(users["results"].contains("utilisateurs"));
  EXPECT_EQ(users["results"]["utilisateurs"]["items"][0]["subtitle"], "Praticien - noe@exemple.fr");
  EXPECT_EQ(users["results"]["utilisateurs"]["items"][0]["extra"], "Actif: Oui");
  EXPECT_EQ(users["total"], 1);
  // A secretary never gets the users.
  EXPECT_FALSE(find(sam, "noe@exemple")["results"].contains("utilisateurs"));
  // Nor does a search of another practice see these users.
  EXPECT_FALSE(find(voisin_praticien, "noe@exemple")["results"].contains("utilisateurs"));
}

TEST_F(DashboardSearch, ChosenPatientGivesSixCategoriesInAnOrthopticPracticeFiveElsewhere) {
  std::int64_t zoe_sister = 0;
  {
    auto s = app->db->session();
    zoe_sister = patient(s, voisin_cab, voisin_praticien, "Durand", "Lou");
    s.commit();
  }
  // An empty text with a chosen patient is a search of its own: it lists that patient's records by
  // category instead of looking for names.
  const auto orthoptic = find(lea, "", camille);
  EXPECT_EQ(keys(orthoptic), (std::vector<std::string>{"suivi_orthoptie", "bilans", "reeducation", "comptabilite",
                                                        "planning", "taches"}));
  // The total equals the number of categories, 6 here and 5 in the other practice, although no
  // record has been written for either patient.
  EXPECT_EQ(orthoptic["total"], 6);
  EXPECT_EQ(orthoptic["selected_patient"], (Json{{"id", camille}, {"name", "Camille Durand"}}));
  EXPECT_EQ(orthoptic["results"]["planning"]["add_url"], "/planning/rdv/nouveau?patient_id=" + std::to_string(camille));
  EXPECT_EQ(orthoptic["results"]["suivi_orthoptie"]["add_url"], "/patients/patient/" + std::to_string(camille) + "/suivi");

  const auto other = find(voisin_praticien, "", zoe_sister);
  EXPECT_EQ(keys(other), (std::vector<std::string>{"bilans", "reeducation", "comptabilite", "planning", "taches"}));
  EXPECT_EQ(other["total"], 5);

  // Switched-off modules take their categories away.
  {
    // The modules are switched off on the practice itself and committed before the next search,
    // which opens its own session. The categories that remain keep their order.
    auto s = app->db->session();
    auto c = models::Cabinet::find(s, cab).value();
    c.enable_module("planning", false);
    c.enable_module("taches", false);
    c.save(s);
    s.commit();
  }
  EXPECT_EQ(keys(find(lea, "", camille)),
            (std::vector<std::string>{"suivi_orthoptie", "bilans", "reeducation", "comptabilite"}));
}

TEST_F(DashboardSearch, AChosenPatientTheUserMayNotSeeIsNotShown) {
  {
    auto s = app->db->session();
    // Louis is given records, so the empty lists below come from lea's missing rights and not from
    // a lack of data.
    bilan(s, louis, noe, sql::utc_now());
    rdv(s, louis, noe, local_at(2026, 3, 20, 9, 0));
    s.commit();
  }
  // A patient of another practice, a colleague's patient and an id that doesn't exist all get the
  // same answer, so it doesn't tell which of them exist.
  for (const std::int64_t hidden : {zoe, louis, std::int64_t{999999}}) {
    const auto answer = find(lea, "", hidden);
    EXPECT_TRUE(answer["selected_patient"].is_null()) << hidden;
    for (const auto& [key, cat] : answer["results"].items()) EXPECT_TRUE(cat["items"].empty()) << key << " " << hidden;
  }
  // Two rights are needed: patients lets lea choose Louis, planning shows his appointments. His is
  // on 20 March, after the search's default instant, so it counts as still to come.
  grant(noe, lea, "patients");
  grant(noe, lea, "planning");
  const auto shared = find(lea, "", louis);
  EXPECT_EQ(shared["selected_patient"]["name"], "Louis Durand");
  EXPECT_EQ(shared["results"]["planning"]["items"].size(), 1u);
  // Assessments stay the colleague's until those are shared too.
  EXPECT_TRUE(shared["results"]["bilans"]["items"].empty());
}

TEST_F(DashboardSearch, ChosenPatientRecordsByCategory) {
  {
    auto s = app->db->session();
    bilan(s, camille, lea, sql::utc_now());
    seance(s, camille, lea, day(2026, 3, 2), 2550);
    // The day before the search's instant: left out by default and found again when past
    // appointments are asked for.
    rdv(s, camille, lea, local_at(2026, 3, 14, 9, 0), "confirmé", "hier");
    // Longer than the extra line, which keeps the first 100 of the 150 characters. The five past
    // two checks that minutes are written with two digits.
    rdv(s, camille, lea, local_at(2026, 3, 17, 14, 5), "confirmé", std::string(150, 'n'));
    models::SeanceReeducation r;
    r.cabinet_id = cab;
    r.patient_id = camille;
    r.date_seance = day(2026, 3, 3);
    r.type_reeducation = "vision_binoculaire";
    r.axe_travaille = "convergence";
    r.duree = 45;
    r.created_by = lea;
    models::SeanceReeducation::create(s, r);
    models::DossierOrthoptie d;
    d.patient_id = camille;
    d.cabinet_id = cab;
    d.type_protocole = "IDC";
    d.created_by = lea;
    models::DossierOrthoptie::create(s, d);
    models::TacheColonne col;
    col.cabinet_id = cab;
    col.nom = "À faire";
    // The column is created first because the task refers to it by id, and the column's name
    // appears in the task's subtitle.
    const auto col_id = models::TacheColonne::create(s, col).id;
    models::Tache t;
    t.cabinet_id = cab;
    t.titre = "Rappeler";
    t.colonne_id = col_id;
    t.patient_id = camille;
    t.created_by = lea;
    models::Tache::create(s, t);
    // The same object is created a second time as an archived task; the list must show the first
    // one alone.
    t.titre = "Archivée";
    t.is_archived = true;
    models::Tache::create(s, t);
    s.commit();
  }
  const auto answer = find(lea, "", camille);
  const auto& r = answer["results"];
  // The helper sets no type on the assessment, so this wording is what the search gives for one
  // without it.
  EXPECT_EQ(r["bilans"]["items"][0]["extra"], "Type de bilan : Bilan orthoptique");
  EXPECT_EQ(r["comptabilite"]["items"][0]["subtitle"], "02/03/2026 - 25,50 €");
  EXPECT_EQ(r["comptabilite"]["items"][0]["extra"], "Statut: En attente");
  EXPECT_EQ(r["reeducation"]["items"][0]["subtitle"], "03/03/2026 - 45 min");
  EXPECT_EQ(r["suivi_orthoptie"]["items"][0]["title"], "Dossier IDC");
  ASSERT_EQ(r["planning"]["items"].size(), 1u);
  EXPECT_EQ(r["planning"]["items"][0]["subtitle"], "17/03/2026 à 14:05");
  EXPECT_EQ(r["planning"]["items"][0]["extra"], std::string(100, 'n'));
  ASSERT_EQ(r["taches"]["items"].size(), 1u);
  // The column's name, then the due date, for which a task without one gets "Sans échéance".
  EXPECT_EQ(r["taches"]["items"][0]["subtitle"], "À faire • Sans échéance");
  EXPECT_EQ(answer["total"], 6);
  // With past appointments asked for, the one of 14 March joins the one of the 17th.
  EXPECT_EQ(find(lea, "", camille, true)["results"]["planning"]["items"].size(), 2u);
}

TEST_F(DashboardSearch, EachSearchWritesOneAuditRowThroughTheRoute) {
  http::TestClient& c = as("lea");
  EXPECT_EQ(c.get("/search?q=durand").json()["total"], 1);
  // The parameters travel in the address even for a POST, whose body is empty. The chosen patient
  // takes precedence over the text "x".
  const auto chosen = c.post("/search?q=x&selected_patient_id=" + std::to_string(camille), {});
  EXPECT_EQ(chosen.json()["selected_patient"]["id"], camille);
  // An id that isn't a number is treated as no choice at all: the request succeeds and the text is
  // searched as usual.
  EXPECT_TRUE(c.get("/search?q=durand&selected_patient_id=abc").json()["selected_patient"].is_null());
  // Filtering on the action keeps rows written for other reasons out of the count, which then
  // matches the three requests above.
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'search_global'"), 3);
  // The first request and the one with the id "abc" leave the same text, one result each, hence
  // two rows.
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'search_global' AND details = :d",
                       {{"d", "Recherche globale: 'durand' - 1 résultats"}}),
            2);
  // With a chosen patient the row keeps the typed text, names the patient by id and records the
  // answer's total, 6 for this practice.
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'search_global' AND details = :d",
                       {{"d", "Recherche globale: 'x' (patient sélectionné: " + std::to_string(camille) + ") - 6 résultats"}}),
            1);
}

}  // namespace
}  // namespace qn
