// The booking site's free starts on a fixed clock: one day's grid against appointments, the break,
// absences, holidays, days off, today's one-hour lead and the 365-day horizon; the scan of the coming days,
// which must answer as the day function does day by day; and the lookups of a newcomer and a known patient.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/public_booking/booking_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace {

using namespace std::chrono;
using namespace qn::models;
namespace booking = qn::public_booking;
using qn::sql::Timestamp;

// Hour and minute default to zero, so a call with three arguments gives midnight. The cases use
// such values as plain days and add hours or days to them.
Timestamp booking_at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

// Monday 10 March 2031; the clock stands a week earlier unless a case says otherwise.
const Timestamp kMonday = booking_at(2031, 3, 10);
// With seven days between this clock and kMonday, neither the one-hour lead nor the horizon plays
// a part in cases that use it.
const Timestamp kWeekBefore = booking_at(2031, 3, 3, 8);

// SetUp() builds a practice in which every morning is bookable, and each helper then adds one kind
// of obstacle or record for a case. The helpers do not commit; the calling test does so once its
// arrangement is complete. Members are public because the lambdas of the case table work on the
// fixture from outside.
struct BookingFixture : qn::test::DatabaseTest {
  using DatabaseTest::s;  // the cases' arrangements write through it

  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = qn::test::make_cabinet(s(), "Cabinet Vision");
    // This second practice gets no practitioner or service. It is there to show that holidays and
    // lookups stay within one practice.
    other_cabinet = qn::test::make_cabinet(s(), "Cabinet Voisin");
    praticien = qn::test::make_user(s(), cabinet, "praticien", "Praticien");
    // Online booking has to be switched on for the practitioner, otherwise no day offers a start,
    // as PractitionerWithoutOnlineBooking shows.
    s().execute("UPDATE users SET rdv_en_ligne_enabled = :yes WHERE id = :id", {{"yes", true}, {"id", praticien}});
    patient = qn::test::make_patient(s(), cabinet, praticien, "Martin");
    Prestation p;
    p.cabinet_id = cabinet;
    p.nom = "Séance";
    p.categorie = "Séance";
    // The length decides the last start of a day: with closing at 12:00, a 30-minute service can
    // begin at 11:30 at the latest.
    p.duree_minutes = 30;
    p.created_by = praticien;
    prestation = Prestation::create(s(), p).id;
    // Every day of the week open from 09:00 to 12:00 without a break.
    for (int jour = 0; jour < 7; ++jour) horaires(jour, true, "09:00:00", "12:00:00");
    s().commit();
  }

  // Replaces the practitioner's row for that weekday instead of adding a second one, so a case can
  // override what SetUp() wrote. Weekdays count from 0 for Monday to 6 for Sunday. A missing
  // opening or closing hour is stored as such, and p0 and p1 bound the break if there is one.
  void horaires(int jour, bool active, std::optional<std::string> from, std::optional<std::string> to,
                std::optional<std::string> p0 = {}, std::optional<std::string> p1 = {}) {
    s().execute("DELETE FROM horaires_travail WHERE orthoptiste_id = :o AND jour_semaine = :j",
                {{"o", praticien}, {"j", jour}});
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
  // The length is in minutes and the end is derived from it. The status defaults to confirmed;
  // cases pass another one to see whether it still blocks the time.
  void rdv(Timestamp debut, int length, const std::string& statut = kStatutConfirme) {
    RendezVous r;
    r.cabinet_id = cabinet;
    r.patient_id = patient;
    r.orthoptiste_id = praticien;
    r.date_debut = debut;
    r.date_fin = debut + minutes{length};
    r.motif = "Séance";
    r.statut = statut;
    r.created_by = praticien;
    RendezVous::create(s(), r);
  }
  // Both first and last are days of absence, so a single day is given twice. The hours go with
  // all_day set to false.
  void absence(Timestamp first, Timestamp last, bool all_day, std::optional<std::string> from = {},
               std::optional<std::string> to = {}) {
    Absence a;
    a.cabinet_id = cabinet;
    a.orthoptiste_id = praticien;
    a.date_debut = first;
    a.date_fin = last;
    a.is_all_day = all_day;
    a.heure_debut = std::move(from);
    a.heure_fin = std::move(to);
    a.type_absence = "formation";
    a.motif = "Formation";
    a.created_by = praticien;
    Absence::create(s(), a);
  }
  // The practice is a parameter, unlike in the other helpers, so that a case can give the holiday
  // to the neighbour.
  void ferie(Timestamp date, std::int64_t cab) {
    JourFerie j;
    j.cabinet_id = cab;
    j.date = date;
    j.nom = "Férié";
    j.created_by = praticien;
    JourFerie::create(s(), j);
  }
  // Phone and email are stored as given, punctuation included, because the lookups are tested on
  // their own normalising. Passing false for active makes an archived patient, whom the lookups
  // must still find.
  std::int64_t patient_with(const std::string& nom, const std::string& prenom, std::optional<std::string> telephone,
                            std::optional<std::string> email, bool active = true) {
    Patient p;
    p.cabinet_id = cabinet;
    p.nom = nom;
    p.prenom = prenom;
    p.date_naissance = booking_at(1980, 1, 1);
    p.sexe = "F";
    p.telephone = std::move(telephone);
    p.email = std::move(email);
    p.is_active = active;
    p.created_by = praticien;
    return Patient::create(s(), p).id;
  }

  // Asks the day function for the fixture's own practitioner and service and keeps the start texts
  // in the order returned, so comparing the result also checks the order.
  std::vector<std::string> times(Timestamp date, Timestamp now) {
    std::vector<std::string> out;
    for (const auto& slot : booking::get_available_slots(s(), cabinet, praticien, prestation, qn::utils::iso_date(date), now))
      out.push_back(slot.time);
    return out;
  }

  // The ids are zero until SetUp() fills them, so a case may read them only from within its
  // arrange function or the test body.
  std::int64_t cabinet = 0, other_cabinet = 0, praticien = 0, patient = 0, prestation = 0;
};

// Starts fall every quarter of an hour from 09:00. The last is 11:30, whose 30 minutes end exactly
// at closing, which makes eleven.
const std::vector<std::string> kFullMorning{"09:00", "09:15", "09:30", "09:45", "10:00", "10:15",
                                            "10:30", "10:45", "11:00", "11:15", "11:30"};
// What is left when 10:00 to 10:30 is taken. A start at 09:45 would run to 10:15 and one at 10:15
// would begin inside, so both go along with 10:00. The 09:30 start ends at 10:00 and the 10:30 one
// begins as the block ends; touching is not overlapping, so they stay.
const std::vector<std::string> kAround10{"09:00", "09:15", "09:30", "10:30", "10:45", "11:00", "11:15", "11:30"};

// One row of the table: arrange changes the open week built by SetUp(), then the starts of date
// are read with the clock at now and must equal expected.
struct SlotCase {
  const char* name;
  std::function<void(BookingFixture&)> arrange;
  Timestamp date;
  Timestamp now;
  std::vector<std::string> expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name on
// failure instead of the raw bytes of the struct.
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

// The parameter interface is added here rather than in BookingFixture, so the same fixture also
// serves the plain TEST_F cases further down.
class BookingSlots : public BookingFixture, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(BookingSlots, FreeStartsOfTheDay) {
  const auto& c = GetParam();
  // Cases that need no change leave arrange empty, and calling an empty std::function would throw.
  if (c.arrange) c.arrange(*this);
  s().commit();
  EXPECT_EQ(times(c.date, c.now), c.expected);
}

// The cases set for today trace the lead. At 10:05 an hour's notice gives 11:05, and the first
// start is 11:30. At 10:30 and 10:40 it gives 11:30 and 11:40, and the first start is 12:00 for
// both; those days close at 13:00 so that something is left to offer. An absence from 14:00 to
// 18:00 empties the morning too, although it does not overlap the opening hours.
INSTANTIATE_TEST_SUITE_P(
    Table, BookingSlots,
    ::testing::Values(
        SlotCase{"GridOfAQuarter", {}, kMonday, kWeekBefore, kFullMorning},
        SlotCase{"TouchingAppointmentsStay", [](BookingFixture& f) { f.rdv(kMonday + 10h, 30); }, kMonday, kWeekBefore,
                 kAround10},
        SlotCase{"PendingAppointmentBlocks",
                 [](BookingFixture& f) { f.rdv(kMonday + 10h, 30, kStatutEnAttente); }, kMonday, kWeekBefore, kAround10},
        SlotCase{"CancelledAppointmentFrees",
                 [](BookingFixture& f) { f.rdv(kMonday + 10h, 30, kStatutAnnule); }, kMonday, kWeekBefore, kFullMorning},
        SlotCase{"AnotherDaysAppointmentIgnored", [](BookingFixture& f) { f.rdv(kMonday + days{1} + 10h, 30); }, kMonday,
                 kWeekBefore, kFullMorning},
        SlotCase{"BreakRemovesOverlapsKeepsTouching",
                 [](BookingFixture& f) { f.horaires(0, true, "09:00:00", "12:00:00", "10:00:00", "10:30:00"); }, kMonday,
                 kWeekBefore, kAround10},
        SlotCase{"AfternoonHalfDayAbsenceClosesTheDay",
                 [](BookingFixture& f) { f.absence(kMonday, kMonday, false, "14:00:00", "18:00:00"); }, kMonday,
                 kWeekBefore, {}},
        SlotCase{"AbsenceSpanningTheDay",
                 [](BookingFixture& f) { f.absence(kMonday - days{2}, kMonday + days{2}, true); }, kMonday, kWeekBefore,
                 {}},
        SlotCase{"HolidayClosesTheDay", [](BookingFixture& f) { f.ferie(kMonday, f.cabinet); }, kMonday, kWeekBefore, {}},
        SlotCase{"AnotherPracticesHolidayIgnored", [](BookingFixture& f) { f.ferie(kMonday, f.other_cabinet); }, kMonday,
                 kWeekBefore, kFullMorning},
        SlotCase{"InactiveDay", [](BookingFixture& f) { f.horaires(0, false, "09:00:00", "12:00:00"); }, kMonday,
                 kWeekBefore, {}},
        SlotCase{"MissingDay",
                 [](BookingFixture& f) {
                   // Here the weekday has no row at all, while InactiveDay keeps a row marked
                   // inactive. Both must read as closed.
                   f.s().execute("DELETE FROM horaires_travail WHERE jour_semaine = 0");
                 },
                 kMonday, kWeekBefore, {}},
        SlotCase{"DayWithoutClosingHour", [](BookingFixture& f) { f.horaires(0, true, "09:00:00", std::nullopt); },
                 kMonday, kWeekBefore, {}},
        SlotCase{"TodayAt1005StartsAtHalfPast", {}, kMonday, kMonday + 10h + 5min, {"11:30"}},
        SlotCase{"TodayAt1040StartsAtTheNextHour",
                 [](BookingFixture& f) { f.horaires(0, true, "09:00:00", "13:00:00"); }, kMonday, kMonday + 10h + 40min,
                 {"12:00", "12:15", "12:30"}},
        SlotCase{"TodayAt1030StartsAtTheNextHour",
                 [](BookingFixture& f) { f.horaires(0, true, "09:00:00", "13:00:00"); }, kMonday, kMonday + 10h + 30min,
                 {"12:00", "12:15", "12:30"}},
        SlotCase{"TodayAt0600KeepsTheOpening", {}, kMonday, kMonday + 6h, kFullMorning},
        SlotCase{"YesterdayIsClosed", {}, kMonday, kMonday + days{1} + 6h, {}},
        SlotCase{"The365thDayIsOpen", {}, kMonday, kMonday - days{365} + 8h, kFullMorning},
        SlotCase{"The366thDayIsClosed", {}, kMonday, kMonday - days{366} + 8h, {}},
        SlotCase{"PractitionerWithoutOnlineBooking",
                 [](BookingFixture& f) {
                   f.s().execute("UPDATE users SET rdv_en_ligne_enabled = :no WHERE id = :id",
                                 {{"no", false}, {"id", f.praticien}});
                 },
                 kMonday, kWeekBefore, {}},
        SlotCase{"InactiveService",
                 [](BookingFixture& f) {
                   // The practitioner and the hours stay open, so the empty answer comes from the
                   // service alone.
                   f.s().execute("UPDATE prestations SET is_active = :no WHERE id = :id", {{"no", false}, {"id", f.prestation}});
                 },
                 kMonday, kWeekBefore, {}}),
    [](const auto& info) { return std::string(info.param.name); });

using BookingService = BookingFixture;

// Pins the exact texts: hours and minutes for the start and the end, a full date and time with
// seconds for datetime. The end is the start plus the service's 30 minutes.
TEST_F(BookingService, SlotTextsAreTheFormTheBookingCompares) {
  const auto slots = booking::get_available_slots(s(), cabinet, praticien, prestation, "2031-03-10", kWeekBefore);
  ASSERT_FALSE(slots.empty());
  EXPECT_EQ(slots.front().time, "09:00");
  EXPECT_EQ(slots.front().datetime, "2031-03-10T09:00:00");
  EXPECT_EQ(slots.front().end_time, "09:30");
  // An empty text, a day-first date, a day missing from the calendar and a date with a time
  // attached each give an empty list, not an error.
  for (const char* bad : {"", "10/03/2031", "2031-02-30", "2031-03-10T09:00"})
    EXPECT_TRUE(booking::get_available_slots(s(), cabinet, praticien, prestation, bad, kWeekBefore).empty()) << bad;
  // The practitioner and service exist, but in the first practice, so asking under the other one
  // offers nothing.
  EXPECT_TRUE(booking::get_available_slots(s(), other_cabinet, praticien, prestation, "2031-03-10", kWeekBefore).empty());
}

// The scan reads the span at once; each day it offers must be the day function's answer, and no day the
// day function opens may be left out.
TEST_F(BookingService, DatesScanAnswersAsTheDayFunction) {
  // At 10:05 the lead leaves Monday its 11:30 start alone, and the appointment from 11:00 to 12:00
  // then takes that one, so Monday drops out.
  const Timestamp now = kMonday + 10h + 5min;
  rdv(kMonday + 11h, 60);
  rdv(kMonday + days{1} + 9h, 180);                     // Tuesday fully booked
  rdv(kMonday + days{2} + 10h, 30, kStatutAnnule);     // Wednesday untouched
  // Ends exactly at midnight, where Thursday begins. It must not cost Wednesday any of its eleven
  // starts.
  rdv(kMonday + days{2} + 23h + 30min, 30);            // late, outside the hours
  // The hours given lie outside the opening hours, yet both days must disappear as a whole, as in
  // the table's afternoon case.
  absence(kMonday + days{3}, kMonday + days{4}, false, "15:00:00", "16:00:00");  // Thursday and Friday
  ferie(kMonday + days{7}, cabinet);
  ferie(kMonday + days{8}, other_cabinet);
  // Saturday is closed by an inactive row and Sunday, just below, by having no row, so the scan
  // meets both forms of a closed day.
  horaires(5, false, "09:00:00", "12:00:00");
  s().execute("DELETE FROM horaires_travail WHERE jour_semaine = 6");
  s().commit();

  const auto dates = booking::get_available_dates(s(), cabinet, praticien, prestation, "2031-03-10", now);
  std::vector<booking::DateSlots> day_by_day;
  // The scan is called without a span, so the loop has to cover the same default number of days
  // for the two lists to match.
  for (int i = 0; i < booking::kDefaultDays; ++i) {
    const auto day = qn::utils::iso_date(kMonday + days{i});
    const auto n = booking::get_available_slots(s(), cabinet, praticien, prestation, day, now).size();
    // A day without a start is left out, because the scan lists open days and gives no zero
    // counts.
    if (n > 0) day_by_day.push_back({day, static_cast<int>(n)});
  }
  // The sizes are asserted first because the loop indexes both lists with the same position.
  ASSERT_EQ(dates.size(), day_by_day.size());
  for (std::size_t i = 0; i < dates.size(); ++i) {
    EXPECT_EQ(dates[i].date, day_by_day[i].date);
    EXPECT_EQ(dates[i].slots_count, day_by_day[i].slots_count) << dates[i].date;
  }
  // Today keeps 11:30 only (11:00-12:00 is taken: nothing); Wednesday is whole; the weekend, the
  // practice's holiday and the absent days are missing; the neighbour's holiday is not.
  ASSERT_FALSE(dates.empty());
  EXPECT_EQ(dates.front().date, "2031-03-12");
  // Eleven is the full morning: neither the cancelled appointment nor the late one takes anything
  // away.
  EXPECT_EQ(dates.front().slots_count, 11);
  const auto has = [&](const char* d) {
    return std::any_of(dates.begin(), dates.end(), [&](const auto& x) { return x.date == d; });
  };
  for (const char* closed : {"2031-03-10", "2031-03-11", "2031-03-13", "2031-03-14", "2031-03-15", "2031-03-16",
                             "2031-03-17"})
    EXPECT_FALSE(has(closed)) << closed;
  EXPECT_TRUE(has("2031-03-18"));
  // The start day counts as the first of the span: 10 March plus 29 days is 8 April, a thirty-day
  // span.
  EXPECT_EQ(dates.back().date, "2031-04-08");

  // An unreadable start is today; a span past the horizon stops at it.
  EXPECT_EQ(booking::get_available_dates(s(), cabinet, praticien, prestation, "n'importe", now).front().date,
            "2031-03-12");
  const auto far = booking::get_available_dates(s(), cabinet, praticien, prestation, "2032-03-01", now);
  ASSERT_FALSE(far.empty());
  // Thirty days from 1 March would run to 30 March. The horizon is 365 days after 10 March 2031,
  // which is 9 March 2032 because 29 February 2032 falls in between.
  EXPECT_EQ(far.back().date, "2032-03-09");
}

// Phone and email are matched separately, and the message depends on which of them hit. Phones
// compare by their digits, so dots, spaces or no separators give the same number; emails compare
// without case or surrounding spaces. The matching patient is archived, which must not hide the
// duplicate.
TEST_F(BookingService, NewcomerDuplicateCheck) {
  patient_with("DURAND", "Chloé", "06.12.34.56.78", "chloe.durand@exemple.fr", false);
  // This patient's phone has no digits at all. It gives the "pas de numéro" case something to
  // match wrongly if two empty digit strings were taken as equal.
  patient_with("SANSCHIFFRE", "Léa", "inconnu", "lea@exemple.fr");
  s().commit();
  struct Case {
    const char* phone;
    const char* email;
    bool phone_hit, email_hit;
    const char* message;
  };
  // A null message means that no message at all is expected, which goes with both flags being
  // false.
  const Case cases[] = {
      {"06 12 34 56 78", "", true, false,
       "Un patient avec ce numéro de téléphone existe déjà. Veuillez contacter directement votre praticien."},
      {"", "  Chloe.Durand@Exemple.FR ", false, true,
       "Un patient avec cette adresse email existe déjà. Veuillez contacter directement votre praticien."},
      {"0612345678", "chloe.durand@exemple.fr", true, true,
       "Un patient avec ces coordonnées existe déjà. Veuillez contacter directement votre praticien."},
      {"07 00 00 00 00", "autre@exemple.fr", false, false, nullptr},
      // A phone without digits matches no digitless phone on record.
      {"pas de numéro", "nouveau@exemple.fr", false, false, nullptr},
      {"", "", false, false, nullptr},
  };
  for (const auto& c : cases) {
    const auto r = booking::check_patient_exists(s(), cabinet, c.phone, c.email);
    EXPECT_EQ(r.telephone_exists, c.phone_hit) << c.phone;
    EXPECT_EQ(r.email_exists, c.email_hit) << c.email;
    EXPECT_EQ(r.exists, c.phone_hit || c.email_hit);
    // The null pointer is turned into an empty optional first, since a std::string must not be
    // built from a null pointer.
    EXPECT_EQ(r.message, c.message ? std::optional<std::string>(c.message) : std::nullopt) << c.phone;
  }
  EXPECT_FALSE(booking::check_patient_exists(s(), other_cabinet, "06 12 34 56 78", "chloe.durand@exemple.fr").exists);
}

// Surname, first name and phone must all match, and the record must also hold an email, since the
// verification code is sent there. Each refusal leaves the id empty and gives its reason in the
// message.
TEST_F(BookingService, KnownPatientIdentification) {
  const auto chloe = patient_with("DURAND", "Chloé", "06.12.34.56.78", "chloe.durand@exemple.fr");
  const auto archived = patient_with("ÉTIENNE", "Zoé", "01-02-03-04-05", "zoe@exemple.fr", false);
  // Name and phone will match this record, but without an email it counts as not found and the
  // patient is sent to the practice.
  patient_with("SANSMAIL", "Jean", "0700000000", std::nullopt);
  const auto eloise = patient_with("LEFÈVRE", "Éloïse", "0611111111", "eloise@exemple.fr");
  s().commit();
  struct Case {
    const char *nom, *prenom, *phone;
    std::optional<std::int64_t> id;
    const char* message;
  };
  // The address is masked down to the first and last letters of its local part, with one star for
  // each character between them: the twelve characters of chloe.durand give ten stars, zoe gives
  // one. A wrong first name with the right phone and a phone one digit off get the same answer,
  // which does not tell which field failed. A blank first name or a phone without digits counts as
  // a field left empty.
  const Case cases[] = {
      {"durand ", "chloé", "06 12 34 56 78", chloe,
       "Patient trouvé. Un code de vérification va être envoyé à c**********d@exemple.fr."},
      {"étienne", "ZOÉ", "0102030405", archived, "Patient trouvé. Un code de vérification va être envoyé à z*e@exemple.fr."},
      // Names compare without case or accents: typed as a patient types them on a phone.
      {"DURAND", "Chloe", "0612345678", chloe,
       "Patient trouvé. Un code de vérification va être envoyé à c**********d@exemple.fr."},
      {"lefevre", "Eloise", "06 11 11 11 11", eloise,
       "Patient trouvé. Un code de vérification va être envoyé à e****e@exemple.fr."},
      {"Lefèvre ", "ÉLOÏSE", "0611111111", eloise,
       "Patient trouvé. Un code de vérification va être envoyé à e****e@exemple.fr."},
      {"LEFEVRE", "Elise", "0611111111", std::nullopt,
       "Aucun patient trouvé avec ces informations. Vérifiez vos données ou créez un nouveau dossier."},
      {"DURAND", "Chloé", "0612345679", std::nullopt,
       "Aucun patient trouvé avec ces informations. Vérifiez vos données ou créez un nouveau dossier."},
      {"sansmail", "jean", "07 00 00 00 00", std::nullopt,
       "Votre dossier ne contient pas d'adresse email. Veuillez contacter directement le cabinet."},
      {"DURAND", " ", "0612345678", std::nullopt, "Veuillez renseigner tous les champs."},
      {"DURAND", "Chloé", "téléphone", std::nullopt, "Veuillez renseigner tous les champs."},
  };
  for (const auto& c : cases) {
    const auto r = booking::find_existing_patient(s(), cabinet, c.nom, c.prenom, c.phone);
    EXPECT_EQ(r.found, c.id.has_value()) << c.nom;
    EXPECT_EQ(r.patient_id, c.id) << c.nom;
    EXPECT_EQ(r.message, c.message) << c.nom;
  }
  // The same details that identify Chloé in her own practice find no one in the neighbour's.
  EXPECT_FALSE(booking::find_existing_patient(s(), other_cabinet, "DURAND", "Chloé", "0612345678").found);
}

// The digits follow every write of the phone, and the server's start fills rows written without them.
TEST_F(BookingService, PhoneDigitsFollowTheTelephone) {
  const auto id = patient_with("DURAND", "Chloé", "06.12.34.56.78", "chloe@exemple.fr");
  // Writing by SQL goes round the model and clears the digits, which reproduces a row stored
  // without them.
  s().execute("UPDATE patients SET telephone = :t, telephone_digits = NULL WHERE id = :id",
              {{"t", "+33 (0)6 99"}, {"id", id}});
  s().commit();
  // The telephone itself already holds the number, so this miss shows that the lookup relies on
  // the digits column.
  EXPECT_FALSE(booking::check_patient_exists(s(), cabinet, "33 0 6 99", "").exists);
  EXPECT_EQ(Patient::fill_telephone_digits(s()), 1);
  // "+33 (0)6 99" and "33 0 6 99" both reduce to 330699. The country prefix is kept as typed, not
  // turned into a leading zero.
  EXPECT_TRUE(booking::check_patient_exists(s(), cabinet, "33 0 6 99", "").exists);
  // A second run finds nothing left to fill, so repeating it at each start changes no row.
  EXPECT_EQ(Patient::fill_telephone_digits(s()), 0);
}

}  // namespace
