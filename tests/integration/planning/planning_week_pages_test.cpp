// The working-hours and availability pages through the real application: the weeks shown before any
// save, a saved week bounding the slot check, who may open whose week, a refused week leaving the former
// rows, and the default week's creation.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/planning.hpp"
#include "app/models/sharing.hpp"
#include "app/planning/availability.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using namespace std::chrono;

// Page text with the escaped apostrophes of the templates put back.
std::string week_text(std::string s) {
  // Only apostrophes are restored here. Each one replaces its entity in place and the search goes
  // on from that position.
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;"})
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), "'");
  return s;
}

// Tells whether the checkbox of a day is ticked by matching its markup literally. The template
// must write name, value and checked in this order with single spaces; with another order this
// returns false even for a ticked day, and the EXPECT_FALSE checks would pass without proving
// anything.
bool ticked(const std::string& page, const std::string& day) {
  return page.find("name=\"" + day + "_actif\" value=\"y\" checked") != std::string::npos;
}

// Fixture for the week tests: adds a second practitioner to the main practice, so that rights over
// one's own week and over a colleague's can be compared.
class WeekPages : public test::AppTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, because add_user works on the application and practice of the
    // fixture.
    AppTest::SetUp();
    colleague = add_user(principal.id, "colleague", "Praticien");
  }
  // Serves both as the address to request and, in the list test, as the link text searched for in
  // the page.
  std::string hours_path(std::int64_t who) { return "/planning/horaires-travail/" + std::to_string(who) + "/configurer"; }
  std::string avail_path(std::int64_t who) { return "/planning/disponibilites/" + std::to_string(who) + "/configurer"; }
  // Id of the second practitioner, filled in by SetUp for each test.
  std::int64_t colleague = 0;
};

TEST_F(WeekPages, WeeksShownBeforeAnySave) {
  auto& client = as(test::login::praticien);
  const auto hours = client.get(hours_path(principal.praticien));
  ASSERT_EQ(hours.status, 200);
  for (const char* day : {"lundi", "mardi", "mercredi", "jeudi", "vendredi"}) EXPECT_TRUE(ticked(hours.body, day)) << day;
  EXPECT_FALSE(ticked(hours.body, "samedi"));
  EXPECT_FALSE(ticked(hours.body, "dimanche"));
  // The proposed week runs from 09:00 to 18:00; the start is sampled on Monday and the end on
  // Friday.
  EXPECT_NE(hours.body.find("name=\"lundi_debut\" value=\"09:00\""), std::string::npos);
  EXPECT_NE(hours.body.find("name=\"vendredi_fin\" value=\"18:00\""), std::string::npos);
  EXPECT_EQ(count("horaires_travail"), 0) << "the defaults are shown, not stored";

  // The availability form proposes nothing: with no rows stored, all seven days come up unticked,
  // unlike the working hours above.
  const auto avail = client.get(avail_path(principal.praticien));
  ASSERT_EQ(avail.status, 200);
  for (const char* day : {"lundi", "mardi", "mercredi", "jeudi", "vendredi", "samedi", "dimanche"})
    EXPECT_FALSE(ticked(avail.body, day)) << day;
}

TEST_F(WeekPages, SavedWeekBoundsTheSlotCheck) {
  auto& client = as(test::login::praticien);
  // The form carries a practitioner id of 999 that contradicts the path. The rows counted below
  // belong to the practitioner of the path, so the posted id has no effect.
  const auto res = client.post(hours_path(principal.praticien), {{"orthoptiste_id", "999"},
                                                                  {"samedi_actif", "y"},
                                                                  {"samedi_debut", "09:00"},
                                                                  {"samedi_fin", "12:00"}});
  ASSERT_EQ(res.status, 302) << res.body.substr(0, 400);
  EXPECT_NE(res.location().find("/planning/horaires-travail"), std::string::npos);
  // Working hours are stored as a full week of seven rows, in which the unticked days are present
  // but inactive. Here only Saturday is active.
  EXPECT_EQ(count("horaires_travail", "orthoptiste_id = :o", {{"o", principal.praticien}}), 7);
  EXPECT_EQ(count("horaires_travail", "orthoptiste_id = :o AND is_active = :yes", {{"o", principal.praticien}, {"yes", true}}), 1);
  // The save also leaves one entry in the audit log.
  EXPECT_EQ(count("audit_logs", "action = :a", {{"a", "configuration_horaires_travail"}}), 1);
  EXPECT_NE(week_text(client.get("/planning/horaires-travail").body).find("Horaires de travail configurés avec succès."),
            std::string::npos);

  auto s = app->db->session();
  // 2031-03-10 is a Monday, 2031-03-15 a Saturday.
  const auto monday = sys_days{year{2031} / 3 / 10} + hours{10};
  // The slot check is called directly on the saved rows. Monday from 10:00 to 10:30 would fit the
  // week proposed before any save, but the saved one makes Monday inactive, so it is refused.
  const auto refused = planning::check_disponibilite(s, principal.id, principal.praticien, monday, monday + minutes{30});
  EXPECT_FALSE(refused.available);
  // The message is optional and is dereferenced below, hence the assertion and not an expectation.
  ASSERT_TRUE(refused.message);
  EXPECT_NE(refused.message->find("Lundi"), std::string::npos) << *refused.message;
  const auto saturday = sys_days{year{2031} / 3 / 15} + hours{10};
  // Saturday from 10:00 to 10:30 lies within the saved 09:00 to 12:00.
  EXPECT_TRUE(planning::check_disponibilite(s, principal.id, principal.praticien, saturday, saturday + minutes{30}).available);
}

TEST_F(WeekPages, RefusedWeekKeepsTheFormerRows) {
  {
    auto s = app->db->session();
    // Stores the default week, with five active days, as the former rows that the refused form
    // must not touch.
    models::HoraireTravail::creer_horaires_defaut(s, principal.praticien, principal.id, principal.admin);
    s.commit();
  }
  auto& client = as(test::login::secretaire);
  // The break starts at 12:00, an hour before the day does at 13:00, while its end at 14:00 falls
  // inside the day. One bound outside the working hours is enough for the refusal.
  auto res = client.post(hours_path(principal.praticien), {{"lundi_actif", "y"},
                                                            {"lundi_debut", "13:00"},
                                                            {"lundi_fin", "18:00"},
                                                            {"lundi_pause_debut", "12:00"},
                                                            {"lundi_pause_fin", "14:00"}});
  ASSERT_EQ(res.status, 200);
  const auto page = week_text(res.body);
  EXPECT_NE(page.find("La pause doit être dans les horaires de travail pour lundi"), std::string::npos);
  EXPECT_NE(page.find("name=\"lundi_debut\" value=\"13:00\""), std::string::npos) << "the typed values come back";
  // Had the form been saved, only Monday would be active and the count would be 1.
  EXPECT_EQ(count("horaires_travail", "orthoptiste_id = :o AND is_active = :yes", {{"o", principal.praticien}, {"yes", true}}), 5);

  // An availability form without a single ticked day is refused, again with status 200 and the
  // form shown.
  res = client.post(avail_path(principal.praticien), {});
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(week_text(res.body).find("Au moins un jour doit être configuré"), std::string::npos);
}

TEST_F(WeekPages, AvailabilitySaveReplacesAndReopens) {
  {
    auto s = app->db->session();
    // Gives the practitioner an existing schedule from Monday to Friday, so that the save below
    // has something to replace.
    models::DisponibiliteOrthoptiste::create_default_schedule(s, principal.praticien, principal.id, principal.admin);
    s.commit();
  }
  auto& client = as(test::login::admin);
  // Tuesday has no break and Thursday has one, which covers both forms of a valid day.
  const auto res = client.post(avail_path(principal.praticien), {{"mardi_actif", "y"},
                                                                  {"mardi_debut", "08:30"},
                                                                  {"mardi_fin", "12:00"},
                                                                  {"jeudi_actif", "y"},
                                                                  {"jeudi_debut", "14:00"},
                                                                  {"jeudi_fin", "19:00"},
                                                                  {"jeudi_pause_debut", "16:00"},
                                                                  {"jeudi_pause_fin", "16:30"}});
  ASSERT_EQ(res.status, 302) << res.body.substr(0, 400);
  // Availability keeps rows for the ticked days only, unlike working hours with their seven. Two
  // rows also show that the former five were removed and not added to.
  EXPECT_EQ(count("disponibilites_orthoptiste", "orthoptiste_id = :o", {{"o", principal.praticien}}), 2);
  const auto page = client.get(avail_path(principal.praticien)).body;
  EXPECT_TRUE(ticked(page, "mardi"));
  EXPECT_TRUE(ticked(page, "jeudi"));
  // Monday belonged to the replaced schedule, so it must come back unticked.
  EXPECT_FALSE(ticked(page, "lundi"));
  EXPECT_NE(page.find("name=\"jeudi_pause_debut\" value=\"16:00\""), std::string::npos);
  EXPECT_NE(page.find("name=\"mardi_debut\" value=\"08:30\""), std::string::npos);
  const auto list = client.get("/planning/disponibilites");
  EXPECT_EQ(list.status, 200);
  // The list page shows the saved range of Tuesday as start and end joined by a dash.
  EXPECT_NE(list.body.find("08:30 - 12:00"), std::string::npos);
}

TEST_F(WeekPages, DefaultWeekOnlyWhenNoneExists) {
  auto& client = as(test::login::praticien);
  // The default creation is open to a practitioner for a colleague.
  auto res = client.post("/planning/horaires-travail/" + std::to_string(colleague) + "/creer-defaut", {});
  ASSERT_EQ(res.status, 302);
  EXPECT_EQ(count("horaires_travail", "orthoptiste_id = :o AND is_active = :yes", {{"o", colleague}, {"yes", true}}), 5);
  {
    auto s = app->db->session();
    // Moves the end of the five active days to 17:00 as a marker. If the second creation rewrote
    // the week, this value would be lost.
    s.execute("UPDATE horaires_travail SET heure_fin = :f WHERE orthoptiste_id = :o AND is_active = :yes",
              {{"f", "17:00:00"}, {"o", colleague}, {"yes", true}});
    s.commit();
  }
  res = client.post("/planning/horaires-travail/" + std::to_string(colleague) + "/creer-defaut", {});
  // The second request redirects just like the first; only the message on the next page tells that
  // nothing was created.
  ASSERT_EQ(res.status, 302);
  EXPECT_NE(week_text(client.get("/planning/horaires-travail").body).find("Des horaires existent déjà pour cet orthoptiste."),
            std::string::npos);
  // The five marked rows are intact. The two inactive days were left out of the update, which is
  // why five are expected here and seven in total.
  EXPECT_EQ(count("horaires_travail", "orthoptiste_id = :o AND heure_fin = :f", {{"o", colleague}, {"f", "17:00:00"}}), 5);
  EXPECT_EQ(count("horaires_travail", "orthoptiste_id = :o", {{"o", colleague}}), 7);
}

TEST_F(WeekPages, HoursListOffersOnlyTheWeeksTheUserMaySet) {
  const std::string colleague_link = hours_path(colleague), own_link = hours_path(principal.praticien);
  {
    // Both practitioners open their planning to the secretary, who then lists them.
    auto s = app->db->session();
    for (const auto grantor : {principal.praticien, colleague}) {
      // Each grant opens the planning of one practitioner to the secretary. No grant is made
      // between the two practitioners, on which the last check depends.
      models::PractitionerSharingGrant g;
      g.cabinet_id = principal.id;
      g.grantor_id = grantor;
      g.grantee_id = principal.secretaire;
      g.can_access_planning = true;
      g.view_planning = true;
      s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    }
    // One commit covers both grants, and it precedes the page requests that rely on them.
    s.commit();
  }
  const auto secretary = as(test::login::secretaire).get("/planning/horaires-travail").body;
  EXPECT_NE(secretary.find(colleague_link), std::string::npos);
  EXPECT_NE(secretary.find(own_link), std::string::npos);
  const auto practitioner = as(test::login::praticien).get("/planning/horaires-travail").body;
  EXPECT_NE(practitioner.find(own_link), std::string::npos);
  // The practitioner gets a link for the own week only, in line with the 403 that the access cases
  // expect for a colleague's hours.
  EXPECT_EQ(practitioner.find(colleague_link), std::string::npos);
}

// Free slots on the default availability (Monday to Friday 09:00-18:00, break 12:00-14:00) of both
// practices' practitioners.
struct SlotCase {
  // Also becomes the last part of the test name, so it may hold only ASCII letters and digits and
  // must be unique among the cases.
  const char* name;
  const char* query;  // "{me}", "{voisin}" replaced
  const char* flash;  // expected error text, or ""
  // Whether the page must contain the slot list, that is the element with the id "creneaux".
  bool slots;
};

// Failure messages then show the case name in place of the raw bytes of three pointers and a flag.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

class FreeSlotPage : public WeekPages, public ::testing::WithParamInterface<SlotCase> {
 protected:
  // The neighbouring practice gets a schedule as well. Without it, the case that asks for its
  // practitioner would show no slots merely because there were none to show.
  void SetUp() override {
    WeekPages::SetUp();
    auto s = app->db->session();
    models::DisponibiliteOrthoptiste::create_default_schedule(s, principal.praticien, principal.id, principal.admin);
    models::DisponibiliteOrthoptiste::create_default_schedule(s, voisin.praticien, voisin.id, voisin.admin);
    s.commit();
  }
};

TEST_P(FreeSlotPage, Criteria) {
  const auto& c = GetParam();
  std::string query = c.query;
  // The ids exist only once the fixture is set up, so the static cases carry placeholders. Each
  // one is replaced at its first occurrence, which suffices as no query repeats one.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::int64_t>>{{"{me}", principal.praticien}, {"{voisin}", voisin.praticien}})
    if (auto pos = query.find(k); pos != std::string::npos) query.replace(pos, k.size(), std::to_string(v));
  auto& client = as(test::login::secretaire);
  const auto res = client.get("/planning/creneaux-disponibles" + query);
  ASSERT_EQ(res.status, 200);
  // Compares presence with the expected flag, so an unexpected list fails just as a missing one
  // does.
  EXPECT_EQ(res.body.find("id=\"creneaux\"") != std::string::npos, c.slots) << query;
  // Cases without an error text skip this search; for them the presence or absence of the list is
  // the whole check.
  if (*c.flash) {
    EXPECT_NE(res.body.find(c.flash), std::string::npos) << query;
  }
  if (c.slots) {
    // The day starts at 09:00, so that is the first slot offered. These two dates are fixed, so
    // each case that expects slots has to ask for 2031-03-10.
    EXPECT_NE(res.body.find("date=2031-03-10T09:00"), std::string::npos);
    EXPECT_EQ(res.body.find("date=2031-03-10T12:00"), std::string::npos) << "the break gives no slot";
  }
}

// The date 2031-03-10 is a Monday and 2031-03-16 a Sunday, which the default week leaves out.
// Durations of 0, 481 and "abc" are refused with a message, as is a date with month 13. A
// practitioner of another practice or a textual id gives no slots, and no message is checked for
// them.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreeSlotPage,
    ::testing::Values(
        SlotCase{"MondayOfTheGrid", "?orthoptiste_id={me}&date=2031-03-10&duree=60", "", true},
        SlotCase{"DefaultDuration", "?orthoptiste_id={me}&date=2031-03-10", "", true},
        SlotCase{"SundayOffTheGrid", "?orthoptiste_id={me}&date=2031-03-16", "", false},
        SlotCase{"NoCriteria", "", "", false},
        SlotCase{"BadDate", "?orthoptiste_id={me}&date=2025-13-40", "Format de date invalide.", false},
        SlotCase{"ZeroDuration", "?orthoptiste_id={me}&date=2031-03-10&duree=0", "Durée invalide.", false},
        SlotCase{"TextDuration", "?orthoptiste_id={me}&date=2031-03-10&duree=abc", "Durée invalide.", false},
        SlotCase{"LongDuration", "?orthoptiste_id={me}&date=2031-03-10&duree=481", "Durée invalide.", false},
        SlotCase{"OtherPractice", "?orthoptiste_id={voisin}&date=2031-03-10", "", false},
        SlotCase{"TextPractitioner", "?orthoptiste_id=abc&date=2031-03-10", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WeekPages, FreeSlotsLeaveOutABookedTime) {
  {
    auto s = app->db->session();
    models::DisponibiliteOrthoptiste::create_default_schedule(s, principal.praticien, principal.id, principal.admin);
    s.commit();
  }
  auto& client = as(test::login::praticien);
  const std::string url = "/planning/creneaux-disponibles?orthoptiste_id=" + std::to_string(principal.praticien) +
                          "&date=2031-03-10&duree=30";
  // The slot is offered before the booking, so its absence later can only come from the
  // appointment.
  EXPECT_NE(client.get(url).body.find("date=2031-03-10T10:00"), std::string::npos);
  {
    auto s = app->db->session();
    const auto patient = test::make_patient(s, principal.id, principal.praticien, "Martin", "Paul");
    models::RendezVous r;
    r.cabinet_id = principal.id;
    r.patient_id = patient;
    r.orthoptiste_id = principal.praticien;
    r.date_debut = sys_days{year{2031} / 3 / 10} + hours{10};
    // The appointment takes exactly one slot of the requested 30 minutes, from 10:00 to 10:30.
    r.date_fin = r.date_debut + minutes{30};
    r.motif = "Séance";
    r.statut = "confirmé";
    r.created_by = principal.praticien;
    models::RendezVous::create(s, r);
    // Committed before the page is requested again, so that the request sees the booking.
    s.commit();
  }
  const auto page = client.get(url).body;
  EXPECT_EQ(page.find("date=2031-03-10T10:00"), std::string::npos);
  // The end of an appointment is exclusive: a slot starting at 10:30, the moment it ends, stays
  // free.
  EXPECT_NE(page.find("date=2031-03-10T10:30"), std::string::npos);
}

// One access rule: who asks for which page, and the status expected.
struct WeekAccess {
  const char* name;
  const char* login;
  const char* path;  // "{me}": the practitioner, "{colleague}", "{voisin}": another practice's practitioner
  int status;
};

void PrintTo(const WeekAccess& c, std::ostream* os) { *os << c.name; }

class WeekPagesAccess : public WeekPages, public ::testing::WithParamInterface<WeekAccess> {};

TEST_P(WeekPagesAccess, Roles) {
  const auto& c = GetParam();
  std::string path = c.path;
  // Here too the ids are known only at run time. The colleague comes from WeekPages::SetUp, which
  // this fixture inherits unchanged.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::int64_t>>{
           {"{me}", principal.praticien}, {"{colleague}", colleague}, {"{voisin}", voisin.praticien}})
    if (auto pos = path.find(k); pos != std::string::npos) path.replace(pos, k.size(), std::to_string(v));
  EXPECT_EQ(as(c.login).get(path).status, c.status) << path;
}

// Within a practice a forbidden page answers 403, while a user of another practice or an unknown
// id answers 404. A practitioner may open a colleague's availability but not a colleague's working
// hours, whereas the secretary may open those hours without any sharing grant. The super
// administrator is refused even the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeekPagesAccess,
    ::testing::Values(
        WeekAccess{"PractitionerOwnHours", test::login::praticien, "/planning/horaires-travail/{me}/configurer", 200},
        WeekAccess{"PractitionerColleagueHours", test::login::praticien, "/planning/horaires-travail/{colleague}/configurer", 403},
        WeekAccess{"PractitionerColleagueAvailability", test::login::praticien, "/planning/disponibilites/{colleague}/configurer", 200},
        WeekAccess{"SecretaryHours", test::login::secretaire, "/planning/horaires-travail/{colleague}/configurer", 200},
        WeekAccess{"AdminHours", test::login::admin, "/planning/horaires-travail/{me}/configurer", 200},
        WeekAccess{"OtherPracticeHours", test::login::voisin_admin, "/planning/horaires-travail/{me}/configurer", 404},
        WeekAccess{"OtherPracticeAvailability", test::login::voisin_admin, "/planning/disponibilites/{me}/configurer", 404},
        WeekAccess{"MissingUser", test::login::admin, "/planning/disponibilites/999999/configurer", 404},
        WeekAccess{"HoursList", test::login::praticien, "/planning/horaires-travail", 200},
        WeekAccess{"AvailabilityList", test::login::secretaire, "/planning/disponibilites", 200},
        WeekAccess{"SuperAdminList", test::login::superadmin, "/planning/disponibilites", 403}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qn
