// The slot rules on the database under test: the slot check's rules in their order with their messages,
// absence overlap with dates and date-times, series of appointments, the refused bounds, cancellation by a
// new absence and the free-slot finder, which must answer as the check does candidate by candidate.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/model_error.hpp"
#include "app/models/planning.hpp"
#include "app/planning/availability.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace {

using namespace std::chrono;
using namespace qn::models;
namespace planning = qn::planning;
using qn::sql::Timestamp;

// Seeds planning rows straight into the database and calls the planning functions on them,
// comparing their answers with expected messages, ids or start times. Two practices are set up so
// that rows of one can be shown not to affect the other. The helpers insert appointments,
// absences, holidays, weekly hours and availabilities through the test's own session, without
// committing. Parameterized cases carry dates and expected results as data, and the test bodies
// seed, call and compare. The slot check reads the weekly hours, while the free-slot finder takes
// its grid from the availability rows, so a test that compares both needs both seeded.
Timestamp slot_at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}} + hours{h} + minutes{mi};
}

// The ids are plain numbers filled by SetUp and read by the helpers, so a helper called earlier
// would insert rows pointing to id 0. The two practices, their practitioners and patients are
// committed at once, which lets a test roll back its own rows and go on using them.
class PlanningAvailabilityTest : public qn::test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = qn::test::make_cabinet(s(), "Cabinet Vision");
    other_cabinet = qn::test::make_cabinet(s(), "Cabinet Voisin");
    praticien = qn::test::make_user(s(), cabinet, "praticien", "Praticien");
    colleague = qn::test::make_user(s(), other_cabinet, "voisin", "Praticien");
    patient = qn::test::make_patient(s(), cabinet, praticien, "Martin");
    other_patient = qn::test::make_patient(s(), other_cabinet, colleague, "Durand", "Jeanne");
    s().commit();
  }

  // Inserts without asking the slot check, so tests can store rows the rules would refuse, such as
  // one that runs across midnight. The patient follows the practice but the practitioner does not:
  // with `cab` set to the other practice and `who` left out, the row still belongs to `praticien`.
  // The other_practice_row case depends on that mix.
  RendezVous rdv(Timestamp debut, int minutes_long, const std::string& statut = "confirmé",
                 std::optional<std::int64_t> cab = std::nullopt, std::optional<std::int64_t> who = std::nullopt) {
    RendezVous r;
    r.cabinet_id = cab.value_or(cabinet);
    r.patient_id = r.cabinet_id == cabinet ? patient : other_patient;
    r.orthoptiste_id = who.value_or(praticien);
    r.date_debut = debut;
    r.date_fin = debut + minutes{minutes_long};
    r.motif = "Séance";
    r.statut = statut;
    r.created_by = r.orthoptiste_id;
    return RendezVous::create(s(), r);
  }
  // By default an absence lasts whole days and has no hours. For a partial one the caller passes
  // both hours as "HH:MM:SS" text and also `all_day` as false, since the flag is not derived from
  // the hours.
  Absence absence(Timestamp first, Timestamp last, const std::string& motif, std::optional<std::string> from = {},
                  std::optional<std::string> to = {}, bool all_day = true) {
    Absence a;
    a.cabinet_id = cabinet;
    a.orthoptiste_id = praticien;
    a.date_debut = first;
    a.date_fin = last;
    a.is_all_day = all_day;
    a.heure_debut = std::move(from);
    a.heure_fin = std::move(to);
    a.type_absence = "formation";
    a.motif = motif;
    a.created_by = praticien;
    return Absence::create(s(), a);
  }
  void ferie(Timestamp date, const std::string& nom, std::optional<std::int64_t> cab = std::nullopt) {
    JourFerie j;
    j.cabinet_id = cab.value_or(cabinet);
    j.date = date;
    j.nom = nom;
    j.created_by = praticien;
    JourFerie::create(s(), j);
  }
  // `jour` counts from 0 for Monday. The defaults describe a full day with a break, so a day
  // without hours has to pass nullopt for each of the four times; leaving them out would store
  // 09:00 to 18:00.
  void horaires(int jour, bool active, std::optional<std::string> from = "09:00:00",
                std::optional<std::string> to = "18:00:00", std::optional<std::string> p0 = "12:00:00",
                std::optional<std::string> p1 = "14:00:00") {
    HoraireTravail h;
    h.cabinet_id = cabinet;
    h.orthoptiste_id = praticien;
    h.jour_semaine = jour;
    h.is_active = active;
    h.heure_debut = std::move(from);
    h.heure_fin = std::move(to);
    h.pause_debut = std::move(p0);
    h.pause_fin = std::move(p1);
    h.created_by = praticien;
    HoraireTravail::create(s(), h);
  }
  // Feeds the free-slot finder: its start is the first candidate and its end the limit for the
  // last one. These rows are separate from those of `horaires`, and a test that seeds one kind
  // does not get the other.
  void dispo(int jour, const std::string& from, const std::string& to, std::optional<std::string> p0 = {},
             std::optional<std::string> p1 = {}, bool active = true) {
    DisponibiliteOrthoptiste d;
    d.cabinet_id = cabinet;
    d.orthoptiste_id = praticien;
    d.jour_semaine = jour;
    d.heure_debut = from;
    d.heure_fin = to;
    d.pause_debut = std::move(p0);
    d.pause_fin = std::move(p1);
    d.is_active = active;
    d.created_by = praticien;
    DisponibiliteOrthoptiste::create(s(), d);
  }
  // Answers nullopt for a free slot and the refusal text otherwise. The expectation inside holds
  // the two halves of the result together: a message is present exactly when the slot is not
  // available, so callers need to compare the message alone.
  std::optional<std::string> check(Timestamp start, Timestamp end, std::optional<std::int64_t> exclude = {}) {
    const auto c = planning::check_disponibilite(s(), cabinet, praticien, start, end, exclude);
    EXPECT_EQ(c.available, !c.message);
    return c.message;
  }
  // Reads the row back from the database, so the tests see what was stored and not the object they
  // hold. The column list and the reader come from the same `fields()`, which keeps them in step.
  // The query result is dereferenced unchecked, so the id must exist.
  RendezVous reread(std::int64_t id) {
    return RendezVous::fields().from_row(*s().query_one(
        "SELECT " + RendezVous::fields().select_list() + " FROM rendezvous WHERE id = :id", {{"id", id}}));
  }

  std::int64_t cabinet = 0, other_cabinet = 0, praticien = 0, colleague = 0, patient = 0, other_patient = 0;
};

// The appointment to leave out gets its id when the test runs, after the cases are built, so a
// case carries a flag and the test body puts the id in.
struct SlotCase {
  const char* name;
  Timestamp start, end;
  bool exclude_edited;
  // nullopt means the slot is expected to be free; a text must match the refusal in full,
  // including the times and names in it.
  std::optional<std::string> message;
};

class SlotRules : public PlanningAvailabilityTest, public ::testing::WithParamInterface<SlotCase> {};

// One seeded week, each day showing one rule (2025-01-06 is a Monday).
TEST_P(SlotRules, FirstFailingRuleAnswersWithItsMessage) {
  horaires(0, true);                                             // Mondays 09:00-18:00, break 12:00-14:00
  horaires(5, false, std::nullopt, std::nullopt, std::nullopt, std::nullopt);  // Saturdays off
  // The default break of 12:00 to 14:00 is still stored on this row. The missing_closing case asks
  // for 12:30 to 21:00 on such a Wednesday and expects it free, so without a closing time the
  // break is not applied either.
  horaires(2, true, "09:00:00", std::nullopt);                    // Wednesdays: no closing time, no limit
  const auto edited = rdv(slot_at(2025, 1, 6, 10, 0), 30);
  rdv(slot_at(2025, 1, 6, 15, 0), 30, "annulé");
  rdv(slot_at(2025, 1, 6, 16, 0), 30, "terminé");
  // Same practitioner and same hour as the slot asked, but stored under the other practice. The
  // slot must stay free, which shows that the check looks at appointments of the practice it was
  // given.
  rdv(slot_at(2025, 1, 6, 17, 0), 30, "confirmé", other_cabinet);  // a row of another practice
  rdv(slot_at(2025, 1, 6, 11, 0), 30, "confirmé", cabinet, colleague);
  // The hours apply to each of the three days and not as one stretch from the 7th at 14:00 to the
  // 9th at 16:00. On the 8th, 15:00 is therefore refused while 10:00 is free, and on the 9th a
  // slot starting at 16:00 merely touches the window.
  absence(slot_at(2025, 1, 7), slot_at(2025, 1, 9), "Formation", "14:00:00", "16:00:00", false);
  absence(slot_at(2025, 1, 10), slot_at(2025, 1, 10), "Congé");
  // Monday 13: a holiday, an all-day absence and an appointment on one day.
  ferie(slot_at(2025, 1, 13), "Jour test");
  absence(slot_at(2025, 1, 13), slot_at(2025, 1, 13), "Séminaire");
  rdv(slot_at(2025, 1, 13, 10, 0), 30);
  // The case on this Monday asks for 07:00, which is also before the 09:00 opening. The holiday's
  // message must come back, so the holiday rule has to be tried before the working hours.
  ferie(slot_at(2025, 1, 20), "Lundi férié");
  ferie(slot_at(2025, 1, 14), "Férié voisin", other_cabinet);
  s().commit();
  // The edited_left_out case excludes this id. Without a real id it would exclude nothing and fail
  // for a misleading reason, so the test stops here instead.
  ASSERT_NE(edited.id, 0);

  const auto& c = GetParam();
  EXPECT_EQ(check(c.start, c.end, c.exclude_edited ? std::optional(edited.id) : std::nullopt), c.message) << c.name;
}

// The cases fix the order of the rules: appointment, absence, holiday, then hours. On Monday 13,
// 08:00 to 10:15 breaks all four and must answer with the appointment; 11:00 misses the
// appointment and gets the absence. Intervals are half-open, so 10:30 to 11:00 may follow an
// appointment ending at 10:30, and 17:30 to 18:00 may end at closing. The bounds are looked at
// first: a slot from Sunday 23:30 to Monday 00:30 gets the same-day message although Monday is
// closed too. An end equal to the start is refused like an earlier one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SlotRules,
    ::testing::Values(
        SlotCase{"touching", slot_at(2025, 1, 6, 10, 30), slot_at(2025, 1, 6, 11, 0), false, std::nullopt},
        SlotCase{"touching_before", slot_at(2025, 1, 6, 9, 30), slot_at(2025, 1, 6, 10, 0), false, std::nullopt},
        SlotCase{"overlap", slot_at(2025, 1, 6, 10, 15), slot_at(2025, 1, 6, 10, 45), false,
                 "Créneau occupé par Paul Martin de 10:00 à 10:30"},
        SlotCase{"edited_left_out", slot_at(2025, 1, 6, 10, 0), slot_at(2025, 1, 6, 10, 45), true, std::nullopt},
        SlotCase{"cancelled_blocks_nothing", slot_at(2025, 1, 6, 15, 0), slot_at(2025, 1, 6, 15, 30), false,
                 std::nullopt},
        SlotCase{"finished_blocks_nothing", slot_at(2025, 1, 6, 16, 0), slot_at(2025, 1, 6, 16, 30), false,
                 std::nullopt},
        SlotCase{"other_practice_row", slot_at(2025, 1, 6, 17, 0), slot_at(2025, 1, 6, 17, 30), false, std::nullopt},
        SlotCase{"colleague_busy", slot_at(2025, 1, 6, 11, 0), slot_at(2025, 1, 6, 11, 30), false, std::nullopt},
        SlotCase{"absence_hours_second_day", slot_at(2025, 1, 8, 15, 0), slot_at(2025, 1, 8, 15, 30), false,
                 "L'orthoptiste est absent(e) : Formation"},
        SlotCase{"absence_hours_morning", slot_at(2025, 1, 8, 10, 0), slot_at(2025, 1, 8, 10, 30), false,
                 std::nullopt},
        SlotCase{"absence_hours_touching", slot_at(2025, 1, 9, 16, 0), slot_at(2025, 1, 9, 16, 30), false,
                 std::nullopt},
        SlotCase{"absence_all_day", slot_at(2025, 1, 10, 7, 0), slot_at(2025, 1, 10, 7, 30), false,
                 "L'orthoptiste est absent(e) : Congé"},
        SlotCase{"overlap_first", slot_at(2025, 1, 13, 8, 0), slot_at(2025, 1, 13, 10, 15), false,
                 "Créneau occupé par Paul Martin de 10:00 à 10:30"},
        SlotCase{"absence_before_holiday", slot_at(2025, 1, 13, 11, 0), slot_at(2025, 1, 13, 11, 30), false,
                 "L'orthoptiste est absent(e) : Séminaire"},
        SlotCase{"holiday_before_hours", slot_at(2025, 1, 20, 7, 0), slot_at(2025, 1, 20, 7, 30), false,
                 "Jour férié : Lundi férié"},
        SlotCase{"other_practice_holiday", slot_at(2025, 1, 14, 10, 0), slot_at(2025, 1, 14, 10, 30), false,
                 std::nullopt},
        SlotCase{"inactive_day", slot_at(2025, 1, 11, 10, 0), slot_at(2025, 1, 11, 10, 30), false,
                 "Ce praticien ne travaille pas le Samedi"},
        SlotCase{"no_hours_row", slot_at(2025, 1, 12, 6, 0), slot_at(2025, 1, 12, 6, 30), false, std::nullopt},
        SlotCase{"missing_closing", slot_at(2025, 1, 15, 12, 30), slot_at(2025, 1, 15, 21, 0), false, std::nullopt},
        SlotCase{"before_opening", slot_at(2025, 1, 27, 8, 30), slot_at(2025, 1, 27, 9, 0), false,
                 "Hors horaires de travail : le cabinet ouvre à 09:00"},
        SlotCase{"after_closing", slot_at(2025, 1, 27, 17, 30), slot_at(2025, 1, 27, 18, 15), false,
                 "Hors horaires de travail : le cabinet ferme à 18:00"},
        SlotCase{"into_break", slot_at(2025, 1, 27, 11, 30), slot_at(2025, 1, 27, 12, 30), false,
                 "Ce créneau chevauche la pause (12:00 - 14:00)"},
        SlotCase{"out_of_break", slot_at(2025, 1, 27, 13, 30), slot_at(2025, 1, 27, 14, 30), false,
                 "Ce créneau chevauche la pause (12:00 - 14:00)"},
        SlotCase{"ends_at_break", slot_at(2025, 1, 27, 11, 30), slot_at(2025, 1, 27, 12, 0), false, std::nullopt},
        SlotCase{"starts_at_break_end", slot_at(2025, 1, 27, 14, 0), slot_at(2025, 1, 27, 14, 30), false,
                 std::nullopt},
        SlotCase{"opening_to_closing_edges", slot_at(2025, 1, 27, 9, 0), slot_at(2025, 1, 27, 9, 30), false,
                 std::nullopt},
        SlotCase{"ends_at_closing", slot_at(2025, 1, 27, 17, 30), slot_at(2025, 1, 27, 18, 0), false, std::nullopt},
        SlotCase{"across_midnight", slot_at(2025, 1, 12, 23, 30), slot_at(2025, 1, 13, 0, 30), false,
                 planning::kMemeJour},
        SlotCase{"end_before_start", slot_at(2025, 1, 12, 10, 0), slot_at(2025, 1, 12, 10, 0), false,
                 planning::kFinAvantDebut}),
    [](const auto& info) { return std::string(info.param.name); });

// Covers the two ways to look for an absence. One takes date-times and respects the hours of a
// partial absence; the other takes days and answers as soon as one day is shared, whatever the
// hours.
TEST_F(PlanningAvailabilityTest, AbsenceOverlapWithDatesAndDateTimes) {
  const auto hours_absence =
      absence(slot_at(2025, 1, 7), slot_at(2025, 1, 9), "Formation", "14:00:00", "16:00:00", false);
  absence(slot_at(2025, 1, 20), slot_at(2025, 1, 20), "Incomplète", "14:00:00", std::nullopt, false);
  s().commit();
  // Reduces the absence found to its id, so that the expectations can tell which row matched and
  // not merely that one did.
  const auto dt = [&](Timestamp a, Timestamp b) {
    const auto found = planning::check_absence(s(), cabinet, praticien, a, b);
    return found ? std::optional(found->id) : std::nullopt;
  };
  const auto by_days = [&](Timestamp a, Timestamp b) {
    const auto found = planning::check_absence_days(s(), cabinet, praticien, a, b);
    return found ? std::optional(found->id) : std::nullopt;
  };
  const std::optional<std::int64_t> hit = hours_absence.id, none;
  EXPECT_EQ(by_days(slot_at(2025, 1, 7), slot_at(2025, 1, 7)), hit);
  // The 9th is the absence's last day and counts as part of it, so a period from the 9th to the
  // 12th matches. The next line starts on the 10th and no longer does.
  EXPECT_EQ(by_days(slot_at(2025, 1, 9), slot_at(2025, 1, 12)), hit);
  EXPECT_EQ(by_days(slot_at(2025, 1, 10), slot_at(2025, 1, 12)), none);
  // One minute inside the 14:00 to 16:00 window is enough to match. The two lines after it touch
  // the window from either side, starting at 16:00 or ending at 14:00, and must not match.
  EXPECT_EQ(dt(slot_at(2025, 1, 8, 15, 59), slot_at(2025, 1, 8, 17, 0)), hit);
  EXPECT_EQ(dt(slot_at(2025, 1, 8, 16, 0), slot_at(2025, 1, 8, 17, 0)), none);
  EXPECT_EQ(dt(slot_at(2025, 1, 8, 10, 0), slot_at(2025, 1, 8, 14, 0)), none);
  // A period from the evening before the first day into its window.
  EXPECT_EQ(dt(slot_at(2025, 1, 6, 20, 0), slot_at(2025, 1, 7, 14, 1)), hit);
  // The period starts after the window of the last day and ends at 15:00 on the 10th. That hour
  // would fall within 14:00 to 16:00, but the absence is over by then, so the hours must not be
  // carried to a day beyond it.
  EXPECT_EQ(dt(slot_at(2025, 1, 9, 16, 30), slot_at(2025, 1, 10, 15, 0)), none);
  // Not all day but lacking an hour: never matches.
  EXPECT_EQ(by_days(slot_at(2025, 1, 20), slot_at(2025, 1, 20)), none);
  // Another practice's view of the same practitioner sees nothing.
  EXPECT_FALSE(planning::check_absence_days(s(), other_cabinet, praticien, slot_at(2025, 1, 7), slot_at(2025, 1, 7)));
}

// `dates` lists the expected occurrences in order, without the first appointment, which exists
// already. `end_date` is given at midnight but covers its whole day: a series ending on 3 February
// still gets its 10:00 occurrence that day.
struct SeriesCase {
  const char* name;
  const char* type;
  int interval;
  Timestamp start, end_date;
  std::vector<Timestamp> dates;
};

class Series : public PlanningAvailabilityTest, public ::testing::WithParamInterface<SeriesCase> {};

// A holiday on Monday 13 January 2025 and an absence on Monday 27 January close those days.
TEST_P(Series, OccurrencesStepFromTheFirstAndSkipRefusedDates) {
  const auto& c = GetParam();
  ferie(slot_at(2025, 1, 13), "Fermeture");
  absence(slot_at(2025, 1, 27), slot_at(2025, 1, 27), "Congé");
  Prestation p;
  p.cabinet_id = cabinet;
  p.nom = "Séance";
  p.categorie = "Séance";
  p.created_by = praticien;
  const auto service = Prestation::create(s(), p).id;
  // The first appointment is created as a plain one; the series fields are then set on the object
  // and written back. The occurrences are built from this object, so the stored row and the object
  // have to agree before the call below.
  RendezVous first = rdv(c.start, 45);
  first.prestation_id = service;
  first.is_recurrent = true;
  first.recurrence_type = c.type;
  first.recurrence_interval = c.interval;
  first.recurrence_end_date = c.end_date;
  first.notes = "Série";
  s().update("rendezvous", first.id, RendezVous::fields().update_params(first));

  // Returns the occurrences it created, without the first appointment. They wait for confirmation
  // even though the first is confirmed, point to it as their parent and are not recurrent
  // themselves, so that an occurrence does not start a series of its own.
  const auto made = planning::creer_recurrence(s(), first);
  s().commit();
  std::vector<Timestamp> dates;
  for (const auto& r : made) {
    dates.push_back(r.date_debut);
    const auto stored = reread(r.id);
    EXPECT_EQ(stored.statut, "en_attente");
    EXPECT_EQ(stored.prestation_id, service);
    EXPECT_EQ(stored.parent_rdv_id, first.id);
    EXPECT_EQ(stored.get_duree(), 45);
    EXPECT_EQ(stored.notes, "Série");
    EXPECT_FALSE(stored.is_recurrent.value_or(false));
  }
  EXPECT_EQ(dates, c.dates) << c.name;
  EXPECT_EQ(reread(first.id).statut, "confirmé");
}

// Weekly from 6 January to 4 February tries the 13th (holiday), the 20th, the 27th (absence) and 3
// February, leaving two; a refused date is dropped and not moved. Monthly from 31 January skips
// February, April and June, which have no 31st, yet comes back to the 31st in March, May and July
// because it counts from the first date and not from the previous one. 31 August lies past the end
// on the 30th. The last case ends one day before its first step and creates nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Series,
    ::testing::Values(
        SeriesCase{"every_second_week", "hebdomadaire", 2, slot_at(2025, 1, 6, 10, 0), slot_at(2025, 2, 3),
                   {slot_at(2025, 1, 20, 10, 0), slot_at(2025, 2, 3, 10, 0)}},
        SeriesCase{"weekly_around_holiday_and_absence", "hebdomadaire", 1, slot_at(2025, 1, 6, 10, 0),
                   slot_at(2025, 2, 4), {slot_at(2025, 1, 20, 10, 0), slot_at(2025, 2, 3, 10, 0)}},
        SeriesCase{"monthly_across_year_end", "mensuel", 1, slot_at(2024, 11, 15, 9, 30), slot_at(2025, 2, 15),
                   {slot_at(2024, 12, 15, 9, 30), slot_at(2025, 1, 15, 9, 30), slot_at(2025, 2, 15, 9, 30)}},
        SeriesCase{"monthly_on_the_31st", "mensuel", 1, slot_at(2025, 1, 31, 9, 30), slot_at(2025, 8, 30),
                   {slot_at(2025, 3, 31, 9, 30), slot_at(2025, 5, 31, 9, 30), slot_at(2025, 7, 31, 9, 30)}},
        SeriesCase{"end_before_first_step", "hebdomadaire", 1, slot_at(2025, 1, 6, 10, 0), slot_at(2025, 1, 12), {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlanningAvailabilityTest, RefusedBoundsOfSeriesAndDurations) {
  RendezVous first = rdv(slot_at(2025, 1, 6, 10, 0), 30);
  first.is_recurrent = true;
  first.recurrence_type = "hebdomadaire";
  first.recurrence_end_date = slot_at(2025, 3, 1);
  // Takes the appointment by value, so each case alters its own copy. A call that returns normally
  // is recorded as a failure; one that throws must carry the exact message.
  const auto refused = [&](RendezVous r, const char* message) {
    try {
      planning::creer_recurrence(s(), r);
      ADD_FAILURE() << "accepted: " << message;
    } catch (const ModelError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  };
  // The accepted interval runs from 1 to 52. These are the values just outside it, plus a negative
  // one; 52 itself is accepted further down.
  for (int bad : {0, -1, 53}) {
    RendezVous r = first;
    r.recurrence_interval = bad;
    refused(r, planning::kIntervalleHorsBornes);
  }
  RendezVous unknown = first;
  unknown.recurrence_type = "quotidien";
  refused(unknown, planning::kTypeRecurrenceInconnu);
  RendezVous far = first;
  far.recurrence_end_date = slot_at(2027, 1, 7);
  refused(far, planning::kFinRecurrenceTropLoin);
  // Two years to the day after the first appointment is the last end date accepted; one day more
  // was refused just above. Steps of 52 weeks are 364 days, so they fall on 5 January 2026 and 4
  // January 2027, and the next one is past the end, which gives two.
  far.recurrence_end_date = slot_at(2027, 1, 6);
  far.recurrence_interval = 52;
  EXPECT_EQ(planning::creer_recurrence(s(), far).size(), 2u);
  // An appointment that is not recurrent, or has no end date, is no error: it yields an empty
  // list, unlike the bad bounds above, which throw.
  RendezVous plain = first;
  plain.is_recurrent = false;
  EXPECT_TRUE(planning::creer_recurrence(s(), plain).empty());
  plain.is_recurrent = true;
  plain.recurrence_end_date.reset();
  EXPECT_TRUE(planning::creer_recurrence(s(), plain).empty());

  dispo(0, "09:00:00", "18:00:00");
  // Values on both sides of the accepted range: 4 minutes is too short and 481 one minute too
  // long, while 480 is accepted below.
  for (int bad : {4, 0, -30, 481}) {
    try {
      planning::get_creneaux_disponibles(s(), cabinet, praticien, slot_at(2025, 1, 6), bad);
      ADD_FAILURE() << "accepted " << bad;
    } catch (const ModelError& e) {
      EXPECT_STREQ(e.what(), planning::kDureeHorsBornes);
    }
  }
  // Uses the Monday after the one holding the 10:00 appointment, which would block an eight-hour
  // slot. 09:00 to 17:00 fits before 18:00; the next candidate would start at 17:00 and run past
  // the end, so one start remains.
  EXPECT_EQ(planning::get_creneaux_disponibles(s(), cabinet, praticien, slot_at(2025, 1, 13), 480),
            std::vector<Timestamp>{slot_at(2025, 1, 13, 9, 0)});
}

// An absence cancels by the day on which an appointment starts, without regard to its own hours.
// The rows sit around that rule: 09:00 although the absence is from 14:00 to 16:00, 23:30 on the
// last day, 00:00 on the day after, and one begun the evening before.
TEST_F(PlanningAvailabilityTest, NewAbsenceCancelsActiveAppointmentsStartingOnItsDaysInOneStatement) {
  const auto a1 = rdv(slot_at(2025, 3, 10, 9, 0), 30);
  const auto a2 = rdv(slot_at(2025, 3, 11, 9, 0), 30, "en_attente");  // outside the absence's hours
  const auto a3 = rdv(slot_at(2025, 3, 11, 23, 30), 29);
  const auto finished = rdv(slot_at(2025, 3, 10, 11, 0), 30, "terminé");
  const auto eve = rdv(slot_at(2025, 3, 9, 23, 0), 90);  // begun the day before, runs into the first day
  const auto after = rdv(slot_at(2025, 3, 12, 0, 0), 30);
  const auto colleague_rdv = rdv(slot_at(2025, 3, 10, 9, 0), 30, "confirmé", other_cabinet, colleague);
  const auto abs = absence(slot_at(2025, 3, 10), slot_at(2025, 3, 11), "Grippe", "14:00:00", "16:00:00", false);

  const auto cancelled = planning::annuler_rdv_concernes(s(), abs);
  s().commit();
  std::vector<std::int64_t> ids;
  for (const auto& r : cancelled) ids.push_back(r.id);
  // Compares the order too: the cancelled rows must come back by start time, which is also the
  // order in which they were created here.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{a1.id, a2.id, a3.id}));
  for (auto id : ids) {
    const auto r = reread(id);
    EXPECT_EQ(r.statut, "annulé");
    EXPECT_EQ(r.notes, "Annulé automatiquement - Grippe");
  }
  EXPECT_EQ(reread(finished.id).statut, "terminé");
  EXPECT_EQ(reread(eve.id).statut, "confirmé");
  EXPECT_EQ(reread(after.id).statut, "confirmé");
  EXPECT_EQ(reread(colleague_rdv.id).statut, "confirmé");
  EXPECT_TRUE(planning::annuler_rdv_concernes(s(), abs).empty());  // already cancelled: nothing more
}

// The hours are texts as stored, and `starts` holds hour and minute pairs that the test places on
// the day asked. An empty list means the finder must offer nothing.
struct FreeSlotCase {
  const char* name;
  const char* from;
  const char* to;
  std::optional<std::string> p0, p1;
  bool active;
  int jour;  // the row's weekday; the day asked is Monday 6 January 2025
  int duree;
  std::vector<std::pair<int, int>> starts;
};

class FreeSlots : public PlanningAvailabilityTest, public ::testing::WithParamInterface<FreeSlotCase> {};

TEST_P(FreeSlots, GridStepsByTheDurationFromTheRowStart) {
  const auto& c = GetParam();
  dispo(c.jour, c.from, c.to, c.p0, c.p1, c.active);
  s().commit();
  std::vector<Timestamp> expected;
  for (auto [h, m] : c.starts) expected.push_back(slot_at(2025, 1, 6, h, m));
  // The day is passed with a time of 15:00, yet the expected list begins at 09:00: the finder must
  // use the date and drop the time of day.
  EXPECT_EQ(planning::get_creneaux_disponibles(s(), cabinet, praticien, slot_at(2025, 1, 6, 15, 0), c.duree), expected)
      << c.name;
}

// With 45 minutes the last start is 11:15, which ends exactly at 12:00. With 90 minutes and a
// break from 12:00 to 14:00, the candidates 12:00 and 13:30 are dropped and the grid goes on at
// 15:00; it does not start afresh at 14:00. The row on weekday 1 is a Tuesday and gives nothing
// for the Monday asked. Case names become test names, so they must be unique and use letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FreeSlots,
    ::testing::Values(
        FreeSlotCase{"minutes_45", "09:00:00", "12:00:00", {}, {}, true, 0, 45, {{9, 0}, {9, 45}, {10, 30}, {11, 15}}},
        FreeSlotCase{"minutes_90_with_break", "09:00:00", "18:00:00", "12:00:00", "14:00:00", true, 0, 90,
                     {{9, 0}, {10, 30}, {15, 0}, {16, 30}}},
        FreeSlotCase{"inactive_row", "09:00:00", "18:00:00", {}, {}, false, 0, 30, {}},
        FreeSlotCase{"no_row_for_the_day", "09:00:00", "18:00:00", {}, {}, true, 1, 30, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// The finder reads the day once; its answer is the single check's, candidate by candidate.
TEST_F(PlanningAvailabilityTest, FreeSlotsAgreeWithTheSlotCheck) {
  // The availability row is wider than the working hours seeded next, 08:00 to 19:00 against 09:00
  // to 18:00, with a shorter break. The finder must respect both, so neither range alone explains
  // the result.
  dispo(0, "08:00:00", "19:00:00", "12:30:00", "13:00:00");
  horaires(0, true);
  // From 10:15 to 10:45 it straddles two candidates of the half-hour grid, so both 10:00 and 10:30
  // must disappear.
  rdv(slot_at(2025, 1, 6, 10, 15), 30);
  rdv(slot_at(2025, 1, 5, 23, 0), 9 * 60 + 30);  // a row across midnight, from before the same-day rule
  rdv(slot_at(2025, 1, 6, 15, 0), 60, "annulé");
  absence(slot_at(2025, 1, 6), slot_at(2025, 1, 6), "Réunion", "16:00:00", "16:45:00", false);
  s().commit();
  const auto slots = planning::get_creneaux_disponibles(s(), cabinet, praticien, slot_at(2025, 1, 6));
  std::vector<Timestamp> by_check;
  // Rebuilds the finder's grid by hand, from the start of the availability row in steps of 30
  // minutes, the duration the finder uses when none is given. The last candidate must end by
  // 19:00.
  for (auto t = slot_at(2025, 1, 6, 8, 0); t + minutes{30} <= slot_at(2025, 1, 6, 19, 0); t += minutes{30}) {
    // The break of the availability row is applied here, because the slot check goes by the
    // working hours and their own break.
    if (t < slot_at(2025, 1, 6, 13, 0) && t + minutes{30} > slot_at(2025, 1, 6, 12, 30)) continue;
    if (planning::check_disponibilite(s(), cabinet, praticien, t, t + minutes{30}).available) by_check.push_back(t);
  }
  EXPECT_EQ(slots, by_check);
  EXPECT_EQ(slots.front(), slot_at(2025, 1, 6, 9, 0));  // 08:30 busy until 08:30, 09:00 opens
  // 09:00 09:30 11:00 11:30 14:00 14:30 15:00 (cancelled) 15:30 (touching the absence) 17:00 17:30
  EXPECT_EQ(slots.size(), 10u);

  ferie(slot_at(2025, 1, 6), "Fermeture");
  EXPECT_TRUE(planning::get_creneaux_disponibles(s(), cabinet, praticien, slot_at(2025, 1, 6)).empty());
}

TEST_F(PlanningAvailabilityTest, DefaultWeeksHolidaysAndPracticeQueries) {
  const auto week = HoraireTravail::creer_horaires_defaut(s(), praticien, cabinet, praticien);
  ASSERT_EQ(week.size(), 7u);
  const auto stored = HoraireTravail::get_horaires_orthoptiste(s(), praticien, cabinet);
  ASSERT_EQ(stored.size(), 7u);
  // The week comes back ordered by weekday from Monday, so index 4 is Friday, 5 Saturday and 6
  // Sunday. The size is asserted first because the indexes are read unchecked.
  EXPECT_EQ(stored[4].heure_fin, "18:00:00");
  EXPECT_TRUE(stored[4].is_active);
  EXPECT_FALSE(stored[5].is_active);
  EXPECT_FALSE(stored[6].heure_debut);
  EXPECT_TRUE(HoraireTravail::get_horaires_orthoptiste(s(), praticien, other_cabinet).empty());
  EXPECT_EQ(DisponibiliteOrthoptiste::create_default_schedule(s(), praticien, cabinet, praticien).size(), 5u);
  // One weekly row per practitioner and weekday.
  EXPECT_THROW(dispo(0, "08:00:00", "12:00:00"), qn::sql::DatabaseError);
  // PostgreSQL refuses further statements in a transaction after a failed one, so the refused
  // insert has to be rolled back before going on. The practices and users survive because SetUp
  // committed them.
  s().rollback();
  EXPECT_EQ(JourFerie::insert_jours_feries_2024(s(), cabinet, praticien), 11);
  // Running the insertion again must add nothing and say so: it returns the number of rows added,
  // not the number present.
  EXPECT_EQ(JourFerie::insert_jours_feries_2024(s(), cabinet, praticien), 0);
  // Asked at 10:00, the holiday stored for the day is still found, so the match is by date. The
  // lines after it expect nothing for a practitioner of another practice or an unknown one, even
  // though the holiday exists.
  EXPECT_EQ(planning::is_jour_ferie(s(), cabinet, praticien, slot_at(2024, 7, 14, 10))->nom, "Fête nationale");
  EXPECT_FALSE(planning::is_jour_ferie(s(), cabinet, colleague, slot_at(2024, 7, 14)));
  EXPECT_FALSE(planning::is_jour_ferie(s(), cabinet, 999999, slot_at(2024, 7, 14)));
  s().execute("UPDATE jours_feries SET is_active = :no WHERE cabinet_id = :c", {{"no", false}, {"c", cabinet}});
  EXPECT_FALSE(planning::is_jour_ferie(s(), cabinet, praticien, slot_at(2024, 7, 14)));

  Prestation p;
  p.cabinet_id = cabinet;
  p.nom = "Bilan";
  p.categorie = "Bilan";
  p.created_by = praticien;
  Prestation::create(s(), p);
  p.categorie = "Séance";
  Prestation::create(s(), p);
  Prestation::create(s(), p);
  p.categorie = "Autre";
  p.is_active = false;
  Prestation::create(s(), p);
  // Three active rows in two categories give two names, as duplicates are merged. The category
  // whose one row is inactive is left out.
  EXPECT_EQ(Prestation::get_categories(s(), cabinet), (std::vector<std::string>{"Bilan", "Séance"}));

  const auto a = rdv(slot_at(2025, 2, 3, 9, 0), 30);
  rdv(slot_at(2025, 2, 3, 10, 0), 30, "annulé");
  const auto b = rdv(slot_at(2025, 2, 4, 9, 0), 30, "en_attente");
  // The period ends exactly when the second appointment starts, and that appointment is still
  // expected: a start equal to either limit is inside. The cancelled one is left out, while one
  // waiting for confirmation is kept.
  const auto planned = RendezVous::get_planning_orthoptiste(s(), cabinet, praticien, slot_at(2025, 2, 3, 9, 0),
                                                            slot_at(2025, 2, 4, 9, 0));
  ASSERT_EQ(planned.size(), 2u);
  EXPECT_EQ(planned[0].id, a.id);
  EXPECT_EQ(planned[1].id, b.id);
}

}  // namespace
