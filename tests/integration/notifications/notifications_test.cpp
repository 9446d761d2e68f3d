// The header notifications: late payments in their alert groups by the practice's delays, the switch and the
// practice-wide cache, the next appointment's labels, and the support tickets with unread replies.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "app/models/support.hpp"
#include "app/models/user.hpp"
#include "app/notifications/notifications_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

namespace login = test::login;
using nlohmann::json;
using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

// Gives midnight at the start of the date. Cases add hours to it, so a time of day is always an
// offset from here.
sql::Timestamp notif_day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days{std::chrono::year{y} / m / std::chrono::day{d}};
}

// The fixed moment of the service cases: 10 March 2026, 14:00 local.
const sql::Timestamp kNotifToday = notif_day(2026, 3, 10);
// Passed to the service as the current time, which keeps delays and day labels the same whatever
// day the tests run.
const sql::Timestamp kNotifNow = kNotifToday + hours{14};

// Cases that call the service directly pass a fixed time and no cache. Cases that go through the
// routes use the real clock and the real cache, so they date their sessions from today instead.
class Notifications : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    auto s = app->db->session();
    // The answers spell out the practitioner's name, so the cases need known names to compare
    // with, such as "Anne Durand".
    s.execute("UPDATE users SET first_name = 'Anne', last_name = 'Durand' WHERE id = :id", {{"id", principal.praticien}});
    s.execute("UPDATE users SET first_name = 'Paul', last_name = 'Admin' WHERE id = :id", {{"id", principal.admin}});
    models::ActeType a;
    a.cabinet_id = principal.id;
    a.nom = "Bilan orthoptique";
    a.categorie = "bilan";
    a.tarif_ngap_ccam = 3900;
    a.created_by = principal.admin;
    acte = models::ActeType::create(s, a).id;
    patient = test::make_patient(s, principal.id, principal.admin, "MARTIN", "Léa");
    s.commit();
  }

  // Adds one session for the shared patient and returns its id. Amounts are in cents, so the
  // default 3900 is 39.00. `fse` is the date of sending, and left empty the delay counts from the
  // session's own date.
  std::int64_t billing(std::int64_t practitioner, sql::Timestamp date, const std::string& statut,
                       std::optional<sql::Timestamp> fse = {}, std::int64_t total = 3900) {
    auto s = app->db->session();
    models::Seance se;
    se.cabinet_id = principal.id;
    se.patient_id = patient;
    se.acte_type_id = acte;
    se.orthoptiste_id = practitioner;
    se.date_seance = date;
    se.date_envoi_fse = fse;
    se.montant_total = total;
    se.statut = statut;
    const auto id = models::Seance::create(s, se).id;
    // Committed at once, because the answers are read through other sessions.
    s.commit();
    return id;
  }

  void thresholds(int orange, int rouge) {
    auto s = app->db->session();
    // An UPDATE changes nothing when the practice has no settings row, and reports no error. The
    // settings are fetched first so that the statement below has a row to work on.
    models::ParametresComptabilite::get_parametres(s, principal.id);
    s.execute("UPDATE parametres_comptabilite SET delai_alerte_orange = :o, delai_alerte_rouge = :r"
              " WHERE cabinet_id = :c",
              {{"o", orange}, {"r", rouge}, {"c", principal.id}});
    s.commit();
  }

  models::User user(std::int64_t id) {
    auto s = app->db->session();
    // Dereferenced without a check, so the id must belong to an existing user.
    return *models::User::find(s, id);
  }

  // The null pointer stands where the cache would be passed, so the answer is computed from the
  // tables and two calls in one test cannot influence each other.
  json late_answer(std::int64_t user_id, sql::Timestamp now = kNotifNow) {
    auto s = app->db->session();
    return json::parse(notifications::retards_paiement(s, nullptr, user(user_id), now));
  }

  // Same conditions as late_answer(), so the two answers can be compared for the same user and
  // moment.
  json count_answer(std::int64_t user_id, sql::Timestamp now = kNotifNow) {
    auto s = app->db->session();
    return json::parse(notifications::retards_count(s, nullptr, user(user_id), now));
  }

  // Keeps the order of the answer, which makes a comparison with a vector check the sorting as
  // well as the content.
  std::vector<std::int64_t> ids(const json& items) {
    std::vector<std::int64_t> out;
    for (const auto& i : items) out.push_back(i["id"]);
    return out;
  }

  // Both are set in SetUp and used by billing(), which therefore cannot be called earlier.
  std::int64_t acte = 0, patient = 0;
};

// The sessions of the alert-group cases, by their delay on 10 March 2026 (the FSE date counts when set).
struct LateSessions {
  // The names carry the delay in days, except `tomorrow`, whose delay is -1. `fse30` is a session
  // 60 days old that counts as 30.
  std::int64_t d45, fse30, rejete15, d14, tomorrow;
};

struct GroupsCase {
  const char* name;
  // The two delays are independent: a case may set orange above rouge, and one does.
  int orange, rouge;
  std::vector<const char*> rouges, oranges, attente;  // labels of LateSessions, in the expected order
  const char* statut;
};
// GoogleTest finds this function by the argument's type and prints the name. Without it, a failure
// would show the raw bytes of the structure.
void PrintTo(const GroupsCase& c, std::ostream* os) { *os << c.name; }

class AlertGroups : public Notifications, public ::testing::WithParamInterface<GroupsCase> {};

TEST_P(AlertGroups, SessionsFallInTheirGroupLargestDelayFirst) {
  const auto& c = GetParam();
  LateSessions ls{};
  // The sessions are created in an order that is neither that of the delays nor its reverse. Lists
  // sorted by id, in either direction, would fail the comparison.
  ls.tomorrow = billing(principal.praticien, kNotifToday + days{1}, "En attente");
  ls.rejete15 = billing(principal.praticien, kNotifToday - days{15}, "Rejeté");
  ls.d14 = billing(principal.admin, kNotifToday - days{14}, "Télétransmis");
  // Dated 60 days ago, sent 30 days ago: the sending counts.
  ls.fse30 = billing(principal.admin, kNotifToday - days{60}, "Télétransmis", kNotifToday - days{30});
  ls.d45 = billing(principal.praticien, kNotifToday - days{45}, "En attente");
  // The oldest of the set, but paid. Its id is not kept because it must appear in no list, and if
  // it did it would come first among the red ones.
  billing(principal.admin, kNotifToday - days{90}, "Payé");
  thresholds(c.orange, c.rouge);
  // Turns a label of the table into the id made in this run. A label it does not know falls
  // through to `tomorrow`, so a new session needs a branch here.
  auto id_of = [&](const char* label) -> std::int64_t {
    const std::string l = label;
    return l == "d45" ? ls.d45 : l == "fse30" ? ls.fse30 : l == "rejete15" ? ls.rejete15 : l == "d14" ? ls.d14 : ls.tomorrow;
  };
  auto expected = [&](const std::vector<const char*>& labels) {
    std::vector<std::int64_t> out;
    for (const char* l : labels) out.push_back(id_of(l));
    return out;
  };

  // Asked as the administrator, who sees the sessions of both practitioners. A practitioner would
  // get only part of the lists.
  const auto answer = late_answer(principal.admin);
  EXPECT_EQ(ids(answer["retards_30j"]), expected(c.rouges)) << answer.dump(2);
  EXPECT_EQ(ids(answer["retards_15j"]), expected(c.oranges));
  EXPECT_EQ(ids(answer["paiements_en_attente"]), expected(c.attente));
  EXPECT_EQ(answer["statut"], c.statut);
  // The total covers the red and orange groups. Sessions still waiting have their own number and
  // are not late.
  EXPECT_EQ(answer["total_retards"], c.rouges.size() + c.oranges.size());
  EXPECT_EQ(answer["nb_retards_30j"], c.rouges.size());
  EXPECT_EQ(answer["nb_retards_15j"], c.oranges.size());
  EXPECT_EQ(answer["nb_paiements_en_attente"], c.attente.size());
  EXPECT_EQ(answer["delai_alerte_orange"], c.orange);
  EXPECT_EQ(answer["delai_alerte_rouge"], c.rouge);
  EXPECT_EQ(answer["derniere_maj"], "10/03/2026 14:00");

  // The counter, made by its own statement, agrees with the lists.
  EXPECT_EQ(count_answer(principal.admin), json::parse(R"({"statut": ")" + std::string(c.statut) +
                                                       R"(", "total_retards": )" +
                                                       std::to_string(c.rouges.size() + c.oranges.size()) +
                                                       R"(, "nb_retards_15j": )" + std::to_string(c.oranges.size()) +
                                                       R"(, "nb_retards_30j": )" + std::to_string(c.rouges.size()) + "}"));
}

// Both limits are inclusive and red is tested first. With 15 and 30, delays 45 and 30 are red, 15
// is orange, 14 and -1 wait. With 10 and 50, nothing reaches red and four sessions are orange.
// With 50 and 60, even 45 still waits. With orange 40 above red 14, delays 45 to 14 are red and
// orange stays empty, because what reaches the red limit is never looked at again. The status is
// that of the worst group that holds a session.
INSTANTIATE_TEST_SUITE_P(
    Delays, AlertGroups,
    ::testing::Values(
        GroupsCase{"Defaults", 15, 30, {"d45", "fse30"}, {"rejete15"}, {"d14", "tomorrow"}, "rouge"},
        GroupsCase{"WideRed", 10, 50, {}, {"d45", "fse30", "rejete15", "d14"}, {"tomorrow"}, "orange"},
        GroupsCase{"NothingLateYet", 50, 60, {}, {}, {"d45", "fse30", "rejete15", "d14", "tomorrow"}, "vert"},
        GroupsCase{"OrangeAboveRed", 40, 14, {"d45", "fse30", "rejete15", "d14"}, {}, {"tomorrow"}, "rouge"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Notifications, ItemCarriesTheSessionAsTheBadgeShowsIt) {
  // The delay runs from the sending on 20 January: 11 days left in January, 28 in February and 10
  // in March make 49. Counted from the session of 5 January it would be 64. The 2050 cents come
  // out as 20.5.
  const auto id = billing(principal.praticien, notif_day(2026, 1, 5), "Télétransmis", notif_day(2026, 1, 20), 2050);
  const auto answer = late_answer(principal.admin);
  // Fatal, because the next check reads the first element.
  ASSERT_EQ(answer["retards_30j"].size(), 1u) << answer.dump(2);
  // Compares the whole object, so a field added to or dropped from the answer fails here and not
  // just a changed value.
  EXPECT_EQ(answer["retards_30j"][0], json::parse(R"({"id": )" + std::to_string(id) + R"(,
    "patient_nom": "MARTIN", "patient_prenom": "Léa", "patient_full_name": "Léa MARTIN", "acte": "Bilan orthoptique",
    "date_seance": "05/01/2026", "date_envoi_fse": "20/01/2026", "montant": 20.5, "statut": "Télétransmis",
    "jours_retard": 49, "orthoptiste": "Anne Durand"})"));
  // A practitioner sees only the sessions under their own name.
  billing(principal.admin, notif_day(2026, 1, 5), "En attente");
  // The answer's text is what the JSON writer makes of it, whatever the names and amounts hold.
  {
    auto s = app->db->session();
    // Holds the characters JSON must escape (quote, backslash, tab, a control character) next to
    // an apostrophe and an accent, which pass unchanged. The sessions share this patient, so each
    // answer from here on carries the name.
    s.execute("UPDATE patients SET nom = :nom WHERE id = :id", {{"nom", "O'Brien \"\\ \t\x01é"}, {"id", patient}});
    s.commit();
  }
  // One day late with 25.25, while the next line adds a session two days late with 0.05. The
  // larger delay comes first, so the 0.05 is expected at index 0.
  billing(principal.admin, notif_day(2026, 3, 9), "En attente", {}, 2525);
  billing(principal.admin, notif_day(2026, 3, 8), "En attente", {}, 5);
  {
    auto s = app->db->session();
    const auto text = notifications::retards_paiement(s, nullptr, user(principal.admin), kNotifNow);
    // ordered_json keeps the keys in the order of the text, where plain json would sort them.
    // Writing it back must then give the same bytes, which checks spacing, escapes and number
    // format in one comparison.
    const auto parsed = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(parsed.dump(), text);
    EXPECT_EQ(parsed["paiements_en_attente"][0]["montant"], 0.05);
    EXPECT_EQ(parsed["paiements_en_attente"][1]["montant"], 25.25);
    EXPECT_EQ(parsed["paiements_en_attente"][1]["patient_nom"], "O'Brien \"\\ \t\x01é");
  }
  // The administrator's session of 5 January is in the same group but stays out of the
  // practitioner's list.
  EXPECT_EQ(ids(late_answer(principal.praticien)["retards_30j"]), std::vector<std::int64_t>{id});
  // Two red sessions, both from January. Those of 8 and 9 March are below the default orange limit
  // and only wait.
  EXPECT_EQ(late_answer(principal.admin)["nb_retards_30j"], 2);
}

TEST_F(Notifications, SwitchedOffUserGetsTheFixedAnswerEvenOverTheCache) {
  // The routes take the real date, so the session is dated from today. Forty days is past the
  // default red limit of 30.
  billing(principal.admin, utils::local_today() - days{40}, "En attente");
  ASSERT_EQ(as(login::admin).get("/api/notifications/retards-paiement").json()["nb_retards_30j"], 1);
  // Makes sure that a stored answer exists. Without it, the checks below would not show that the
  // switch is looked at before the cache.
  ASSERT_TRUE(app->redis->get_cache_text(notifications::retards_paiement_key(principal.id)));
  {
    auto s = app->db->session();
    // Written straight to the table, so no page has a chance to drop the cached answer on the way.
    s.execute("UPDATE users SET notifications_paiement_actives = :off WHERE id = :id",
              {{"off", false}, {"id", principal.admin}});
    s.commit();
  }
  const auto list = as(login::admin).get("/api/notifications/retards-paiement");
  EXPECT_EQ(list.status, 200);
  // Compared as text, so the order of the keys is part of the check. The session 40 days late is
  // still in the table and does not show.
  EXPECT_EQ(list.body,
            R"({"statut":"desactive","notifications_desactivees":true,"total_retards":0,"retards_15j":[],)"
            R"("retards_30j":[],"paiements_en_attente":[],"nb_retards_15j":0,"nb_retards_30j":0,)"
            R"("nb_paiements_en_attente":0})");
  // The counter's fixed answer is shorter: it has neither the lists nor the number of waiting
  // payments.
  EXPECT_EQ(as(login::admin).get("/api/notifications/retards-paiement/count").body,
            R"({"statut":"desactive","notifications_desactivees":true,"total_retards":0,"nb_retards_15j":0,)"
            R"("nb_retards_30j":0})");
}

TEST_F(Notifications, AdministratorsAnswerIsServedToTheSecretaryNeverToThePractitioner) {
  const auto today = utils::local_today();
  // Belongs to the practitioner, so both the administrator and the practitioner should see it.
  const auto own = billing(principal.praticien, today - days{40}, "En attente");
  const auto admins = as(login::admin).get("/api/notifications/retards-paiement");
  ASSERT_EQ(admins.status, 200) << admins.body;
  ASSERT_EQ(admins.json()["nb_retards_30j"], 1);

  // A session made outside the pages that drop the entry: the practice-wide answer stays as it was stored.
  const auto later = billing(principal.praticien, today - days{50}, "En attente");
  // The same bytes as the administrator's answer, without the session just added: the secretary is
  // served from the stored entry.
  EXPECT_EQ(as(login::secretaire).get("/api/notifications/retards-paiement").body, admins.body);
  // The practitioner's own answer is computed afresh and not stored.
  const auto mine = as(login::praticien).get("/api/notifications/retards-paiement").json();
  // The 50-day session comes before the 40-day one. Having both shows that the stored answer,
  // which knows one, was not used.
  EXPECT_EQ(ids(mine["retards_30j"]), (std::vector<std::int64_t>{later, own}));
  // The practitioner's request must not overwrite the shared entry, or the rest of the practice
  // would get a list limited to one person.
  EXPECT_EQ(*app->redis->get_cache_text(notifications::retards_paiement_key(principal.id)), admins.body);

  // The counter has its own entry, which the invalidation keeps; the list's goes.
  ASSERT_EQ(as(login::secretaire).get("/api/notifications/retards-paiement/count").json()["nb_retards_30j"], 2);
  // Sent by the secretary, so dropping the entry is not reserved for administrators.
  const auto dropped = as(login::secretaire).send_json("POST", "/api/notifications/retards-paiement/invalidate-cache",
                                                       json::object());
  EXPECT_EQ(dropped.status, 200);
  EXPECT_EQ(dropped.body, R"({"success":true,"message":"Cache invalidé"})");
  EXPECT_FALSE(app->redis->get_cache_text(notifications::retards_paiement_key(principal.id)));
  // Until this entry goes by other means, the counter may lag behind the list, which is computed
  // again at the next request.
  EXPECT_TRUE(app->redis->get_cache_text(notifications::retards_count_key(principal.id)));

  // With the list's entry gone, a practitioner who asks first leaves nothing for the secretary.
  billing(principal.admin, today - days{60}, "En attente");
  // The sessions 40 and 50 days late are the practitioner's. The one of 60 days belongs to the
  // administrator and is left out.
  EXPECT_EQ(as(login::praticien).get("/api/notifications/retards-paiement").json()["nb_retards_30j"], 2);
  EXPECT_FALSE(app->redis->get_cache_text(notifications::retards_paiement_key(principal.id)));
  // Three sessions, of 40, 50 and 60 days. A practitioner's answer left in the cache would have
  // given two.
  EXPECT_EQ(as(login::secretaire).get("/api/notifications/retards-paiement").json()["nb_retards_30j"], 3);
}

TEST_F(Notifications, RoutesRefuseWhoMayNotReadThem) {
  // A role outside the practice's staff: the user is logged in, so the refusal is about rights and
  // gives 403.
  add_user(principal.id, "patient_portail", "Patient");
  struct Refusal {
    const char* login;
    const char* url;
    int status;
  };
  for (const auto& r : std::vector<Refusal>{{"patient_portail", "/api/notifications/retards-paiement", 403},
                                            {"patient_portail", "/api/notifications/prochain-patient", 403},
                                            {"patient_portail", "/api/notifications/support/unread-count", 403},
                                            {"patient_portail", "/api/notifications/support/unread-list", 403}}) {
    // The body is compared too, so the four routes must refuse with the same JSON and not with an
    // error page.
    const auto res = as(r.login).get(r.url);
    EXPECT_EQ(res.status, r.status) << r.url << " " << res.body;
    EXPECT_EQ(res.body, R"({"error":"Permissions insuffisantes"})") << r.url;
  }
  // The super-administrator is sent to the back office from the practice's answers.
  const auto sa = as(login::superadmin).get("/api/notifications/retards-paiement");
  EXPECT_EQ(sa.status, 302);
  EXPECT_NE(sa.headers.get("Location").find("/superadmin"), std::string::npos);
  // Nobody is logged in here, which gives 401 where a known user without the right gets 403.
  EXPECT_EQ(visitor()->get("/api/notifications/support/unread-count").status, 401);
}

// A failing read is logged under the route's line and answered with the one French text.
TEST_F(Notifications, FailuresAreLoggedAndAnsweredAsServerErrors) {
  {
    // The tables are removed so that the queries themselves fail, which takes the routes through
    // their real error path.
    auto s = app->db->session();
    // The ticket's thread and history refer to it: they go first.
    s.execute("DROP TABLE support_messages");
    s.execute("DROP TABLE support_status_history");
    s.execute("DROP TABLE support_tickets");
    // The payment answers read their alert delays here, so the list and the counter both fail once
    // it is gone.
    s.execute("DROP TABLE parametres_comptabilite");
    s.commit();
  }
  struct Failing {
    const char* url;
    const char* log;
  };
  for (const auto& f : std::vector<Failing>{
           {"/api/notifications/support/unread-count", "Erreur lors du comptage des tickets non lus: "},
           {"/api/notifications/support/unread-list", "Erreur lors de la récupération des tickets non lus: "},
           {"/api/notifications/retards-paiement", "Erreur lors de la récupération des retards de paiement: "},
           {"/api/notifications/retards-paiement/count", "Erreur lors du comptage des retards: "}}) {
    // One capture per request, so the line found below was written by this route and not by the
    // previous one.
    test::LogCapture log;
    const auto res = as(login::secretaire).get(f.url);
    EXPECT_EQ(res.status, 500) << f.url;
    // The cause goes to the log alone. The client gets the same text whichever query failed.
    EXPECT_EQ(res.body, R"({"error":"Erreur serveur"})") << f.url;
    EXPECT_TRUE(log.contains(f.log)) << f.url;
  }
}

struct NextCase {
  const char* name;
  // Start of the single appointment the case creates, to be compared with 10 March at 14:00.
  sql::Timestamp debut;
  const char* statut;
  const char* date_complete;  // null: no appointment found
};
// Same role as the printer above, for this table's type.
void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

class NextAppointment : public Notifications, public ::testing::WithParamInterface<NextCase> {};

TEST_P(NextAppointment, LabelsTheDayOfTheNextActiveAppointment) {
  const auto& c = GetParam();
  {
    auto s = app->db->session();
    models::RendezVous r;
    r.cabinet_id = principal.id;
    r.patient_id = patient;
    r.orthoptiste_id = principal.praticien;
    r.date_debut = c.debut;
    r.date_fin = c.debut + minutes{30};
    r.motif = "Contrôle";
    r.statut = c.statut;
    r.created_by = principal.admin;
    models::RendezVous::create(s, r);
    s.commit();
  }
  // A new session opened after the commit, so the appointment is read back from the database and
  // not from the one that wrote it.
  auto s = app->db->session();
  // Asked as the secretary, who sees the appointments of the whole practice, here one of the
  // practitioner's.
  const auto answer = notifications::prochain_patient(s, user(principal.secretaire), kNotifNow);
  if (!c.date_complete) {
    // With nothing to announce, the answer has just these two fields. The return matters because
    // the checks below read fields it does not contain.
    EXPECT_EQ(answer, nlohmann::ordered_json::parse(R"({"has_prochain_rdv": false, "message": "Aucun rendez-vous programmé"})"));
    return;
  }
  EXPECT_EQ(answer["has_prochain_rdv"], true) << answer.dump();
  EXPECT_EQ(answer["date_complete"], c.date_complete);
  EXPECT_EQ(answer["patient_nom"], "Léa MARTIN");
  EXPECT_EQ(answer["motif"], "Contrôle");
  EXPECT_EQ(answer["orthoptiste"], "Anne Durand");
}

// The label depends on the calendar day: the 10th reads "Aujourd'hui", the 11th "Demain", and the
// 13th is written as a date. An appointment at exactly 14:00 is not next, since the start must be
// later than now. The cancelled and finished ones start at midnight on the 11th, still ahead, so
// their status alone excludes them.
INSTANTIATE_TEST_SUITE_P(
    Labels, NextAppointment,
    ::testing::Values(NextCase{"LaterToday", kNotifToday + hours{15} + minutes{30}, "confirmé", "Aujourd'hui à 15:30"},
                      NextCase{"TomorrowMorning", kNotifToday + days{1} + hours{8}, "en_attente", "Demain à 08:00"},
                      NextCase{"ThreeDaysOn", kNotifToday + days{3} + hours{9} + minutes{15}, "confirmé",
                               "13/03/2026 à 09:15"},
                      NextCase{"StartingNowIsNotNext", kNotifNow, "confirmé", nullptr},
                      NextCase{"CancelledIsSkipped", kNotifToday + days{1}, "annulé", nullptr},
                      NextCase{"DoneIsSkipped", kNotifToday + days{1}, "terminé", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Notifications, NextAppointmentIsTheEarliestAndAPractitionersOwn) {
  auto s = app->db->session();
  // Takes the practitioner and the start and fixes the rest, so two things tell the appointments
  // apart. It writes through the test's own session, which is committed once after the last call.
  auto rdv = [&](std::int64_t practitioner, sql::Timestamp debut) {
    models::RendezVous r;
    r.cabinet_id = principal.id;
    r.patient_id = patient;
    r.orthoptiste_id = practitioner;
    r.date_debut = debut;
    r.date_fin = debut + minutes{30};
    r.motif = "Séance";
    r.statut = "confirmé";
    r.created_by = principal.admin;
    return models::RendezVous::create(s, r).id;
  };
  // The earliest of the three, on 11 March at 09:00, but not the practitioner's. The
  // practitioner's own is a day later.
  const auto admins = rdv(principal.admin, kNotifToday + days{1} + hours{9});
  const auto own = rdv(principal.praticien, kNotifToday + days{2} + hours{9});
  rdv(principal.admin, kNotifToday + days{4});
  s.commit();
  // The secretary gets the earliest of the practice. The practitioner, in the next check, gets a
  // later one because the earlier belongs to someone else.
  EXPECT_EQ(notifications::prochain_patient(s, user(principal.secretaire), kNotifNow)["rdv_id"], admins);
  EXPECT_EQ(notifications::prochain_patient(s, user(principal.praticien), kNotifNow)["rdv_id"], own);
  // The neighbouring practice has no appointment, and those of this practice must not show there.
  EXPECT_EQ(notifications::prochain_patient(s, user(voisin.admin), kNotifNow)["has_prochain_rdv"], false);
}

// Tickets of both practices: what each side has to read, closed ones aside.
class SupportBadges : public Notifications {
 protected:
  // The two flags are independent: one says that the author's side has a reply to read, the other
  // that the support agents have.
  std::int64_t ticket(std::int64_t cabinet, std::int64_t author, const std::string& subject, const std::string& status,
                      bool unread_by_user, bool unread_by_agent, sql::Timestamp updated) {
    auto s = app->db->session();
    models::SupportTicket t;
    t.cabinet_id = cabinet;
    t.user_id = author;
    t.subject = subject;
    t.description = "Détail";
    t.status = status;
    t.unread_by_user = unread_by_user;
    t.unread_by_agent = unread_by_agent;
    t.created_at = updated;
    t.updated_at = updated;
    // Inserted with the model's field list, so the row keeps the update time given by the test.
    // The list's order and its date label depend on it.
    const auto id = s.insert("support_tickets", models::SupportTicket::fields().insert_params(t));
    s.commit();
    return id;
  }
};

TEST_F(SupportBadges, EachSideCountsWhatWaitsForIt) {
  // The first subject is exactly at the limit and stays whole. The second has 51 characters, the
  // last taking two bytes in UTF-8, and is cut to its first 50 followed by "...".
  const std::string fifty(50, 'a'), long_subject = std::string(50, 'b') + "é";
  const auto t = notif_day(2026, 3, 1) + hours{9} + minutes{5};
  // Waits for the practice but not for the agents, so it counts on one side only.
  const auto whole = ticket(principal.id, principal.admin, fifty, "open", true, false, t);
  // An hour younger than the previous ticket, so it heads the practice's list. It waits for both
  // sides, as the neighbour's ticket does.
  const auto cut = ticket(principal.id, principal.secretaire, long_subject, "in_progress", true, true, t + hours{1});
  // Unread on both sides and still counted on neither, because it is closed.
  ticket(principal.id, principal.admin, "Fermé", "closed", true, true, t + hours{2});
  // Already read by the practice, so it is missing from its list, yet still open and therefore
  // part of its statistics.
  ticket(principal.id, principal.admin, "Lu", "open", false, true, t);
  const auto neighbour = ticket(voisin.id, voisin.admin, "Voisin", "pending", true, true, t + hours{3});

  const auto count = as(login::secretaire).get("/api/notifications/support/unread-count");
  EXPECT_EQ(count.status, 200);
  // Two tickets: the one with the whole subject and the one with the cut subject. The closed, the
  // read and the neighbour's are left out.
  EXPECT_EQ(count.body, R"({"count":2,"has_unread":true})");
  const auto list = as(login::secretaire).get("/api/notifications/support/unread-list").json();
  // The statistics cover more than the list: "open" is 2 with the ticket already read, although
  // one open ticket is listed. The closed ticket has no entry.
  EXPECT_EQ(list, json::parse(R"({"count": 2, "tickets": [
      {"id": )" + std::to_string(cut) + R"(, "subject": ")" + std::string(50, 'b') + R"(...", "status": "in_progress",
       "priority": "medium", "updated_at": "01/03 10:05", "cabinet_name": "Cabinet Principal", "unread_count": 1},
      {"id": )" + std::to_string(whole) + R"(, "subject": ")" + fifty + R"(", "status": "open",
       "priority": "medium", "updated_at": "01/03 09:05", "cabinet_name": "Cabinet Principal", "unread_count": 1}],
    "stats": {"open": 2, "in_progress": 1}})"))
      << list.dump(2);

  // The support agents' side: every practice's tickets waiting for them.
  const auto agents = as(login::superadmin).get("/api/notifications/support/unread-list").json();
  // Three tickets have the agents' flag and are not closed: the one in progress, the one the
  // practice has read, and the neighbour's.
  EXPECT_EQ(agents["count"], 3) << agents.dump(2);
  // Updated last, three hours after the first, so it leads the list whichever practice it comes
  // from.
  EXPECT_EQ(agents["tickets"][0]["id"], neighbour);
  EXPECT_EQ(agents["tickets"][0]["cabinet_name"], "Cabinet Voisin");
  // Same figures as for the practice: the neighbour's ticket is "pending", a status that has no
  // entry here.
  EXPECT_EQ(agents["stats"], json::parse(R"({"open": 2, "in_progress": 1})"));
  EXPECT_EQ(as(login::superadmin).get("/api/notifications/support/unread-count").body, R"({"count":3,"has_unread":true})");
  // The neighbouring practice counts its own ticket and none of the others.
  EXPECT_EQ(as(login::voisin).get("/api/notifications/support/unread-count").body, R"({"count":1,"has_unread":true})");
}

TEST_F(SupportBadges, ListShowsTheTenLatestUpdated) {
  const auto t = notif_day(2026, 3, 1);
  std::vector<std::int64_t> made;
  // Twelve tickets one hour apart, so the index in `made` is also the order of the update times.
  for (int i = 0; i < 12; ++i) made.push_back(ticket(principal.id, principal.admin, "Ticket", "open", true, false, t + hours{i}));
  const auto list = as(login::admin).get("/api/notifications/support/unread-list").json();
  // The list's count is the number of tickets it shows, not the number waiting.
  EXPECT_EQ(list["count"], 10);
  EXPECT_EQ(list["tickets"][0]["id"], made[11]);
  // Ten tickets from index 11 down to 2; the two oldest, 0 and 1, fall off the end.
  EXPECT_EQ(list["tickets"][9]["id"], made[2]);
  // The statistics are not limited to ten, and neither is the counter in the next check, so the
  // badge can say 12 over a list of 10.
  EXPECT_EQ(list["stats"]["open"], 12);
  EXPECT_EQ(as(login::admin).get("/api/notifications/support/unread-count").json()["count"], 12);
}

}  // namespace
}  // namespace qn
