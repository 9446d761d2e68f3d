// Display operations of the scheduling records on fixed clocks: durations and amounts, colours, the
// calendar event objects key for key, whether an appointment can still be edited, day names and the two
// single-row tests of working hours and weekly availability.
#include <array>
#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/planning.hpp"

namespace {

using namespace std::chrono;
using namespace qn::models;
using planning_json = nlohmann::ordered_json;
using qn::sql::Timestamp;

// Midnight unless a time is given, which suits records that hold whole days.
Timestamp planning_at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}} + hours{h} + minutes{mi};
}

TEST(PlanningRecords, ServiceDurationsAmountsAndDictionary) {
  Prestation p;
  // Below an hour only minutes are written and full hours stand alone; otherwise the minutes are
  // padded to two digits, so 65 gives "1h05". Only the first element names its type, and the
  // others take it from there.
  for (auto [minutes, text] : {std::pair{45, "45 min"}, {5, "5 min"}, {60, "1h"}, {65, "1h05"}, {75, "1h15"},
                               {90, "1h30"}, {120, "2h"}}) {
    p.duree_minutes = minutes;
    EXPECT_EQ(p.get_duree_formatted(), text);
  }
  p.id = 4;
  p.nom = "Bilan orthoptique";
  p.duree_minutes = 45;
  // The amount is held in hundredths: 3000 is shown as "30.00 €" and goes into the dictionary as
  // 30.0.
  p.montant = 3000;
  p.categorie = "Bilan";
  p.icon = "fas fa-eye";
  EXPECT_EQ(p.get_montant_formatted(), "30.00 €");
  // The comparison covers the whole object, and ordered_json also compares the order of the keys.
  // The icon set above must therefore stay out, and the colour, never set here, is the record's
  // default.
  EXPECT_EQ(p.to_dict(), planning_json::parse(R"({"id":4,"nom":"Bilan orthoptique","duree_minutes":45,"montant":30.0,
      "categorie":"Bilan","couleur":"#3B82F6","description":null,"duree_formatted":"45 min",
      "montant_formatted":"30.00 €"})"));
}

TEST(PlanningRecords, StatusAndServiceColours) {
  RendezVous r;
  // The three strings of a row are the badge classes, the calendar background and the calendar
  // border.
  const std::pair<const char*, std::array<const char*, 3>> table[] = {
      {"en_attente", {"bg-yellow-100 text-yellow-800", "#F59E0B", "#D97706"}},
      {"confirmé", {"bg-green-100 text-green-800", "#10B981", "#059669"}},
      {"annulé", {"bg-red-100 text-red-800", "#EF4444", "#DC2626"}},
      {"terminé", {"bg-blue-100 text-blue-800", "#3B82F6", "#2563EB"}},
      {"confirme", {"bg-gray-100 text-gray-800", "#6B7280", "#4B5563"}}};  // unaccented: another value
  for (const auto& [statut, colours] : table) {
    r.statut = statut;
    EXPECT_EQ(r.get_statut_color(), colours[0]) << statut;
    EXPECT_EQ(r.get_background_color(std::nullopt), colours[1]) << statut;
    EXPECT_EQ(r.get_border_color(std::nullopt), colours[2]) << statut;
  }
  // With a service attached, its colour takes the place of the status colour.
  r.prestation_id = 3;
  EXPECT_EQ(r.get_background_color("#3B82F6"), "#3B82F6");
  // The border is the service colour with 0x20 taken from each component: 3B becomes 1b, 82
  // becomes 62 and F6 becomes d6. The result is in lower case, unlike the colours of the tables.
  EXPECT_EQ(r.get_border_color("#3B82F6"), "#1b62d6");
  EXPECT_EQ(r.get_border_color("#1F10AA"), "#00008a");  // components below 0x20 floor at 00
  // The loop above ended on "confirme", so the status colour to fall back on is the grey of
  // unknown values.
  EXPECT_EQ(r.get_border_color(""), "#4B5563");           // a service without colour: the status colour
  // Text that is not a hexadecimal colour is returned unchanged.
  EXPECT_EQ(darken_colour("bleu"), "bleu");

  Absence a;
  // An unknown type such as "stage" takes the grey badge of "autre", but in the calendar it takes
  // the red of "congé". The two fallbacks differ, so they cannot be merged into one.
  const std::pair<const char*, std::array<const char*, 3>> types[] = {
      {"congé", {"bg-blue-100 text-blue-800", "#DC2626", "#B91C1C"}},
      {"maladie", {"bg-red-100 text-red-800", "#EF4444", "#DC2626"}},
      {"formation", {"bg-green-100 text-green-800", "#10B981", "#059669"}},
      {"autre", {"bg-gray-100 text-gray-800", "#6B7280", "#4B5563"}},
      {"stage", {"bg-gray-100 text-gray-800", "#DC2626", "#B91C1C"}}};
  for (const auto& [type, colours] : types) {
    a.type_absence = type;
    EXPECT_EQ(a.get_type_color(), colours[0]) << type;
    EXPECT_EQ(a.get_background_color(), colours[1]) << type;
    EXPECT_EQ(a.get_border_color(), colours[2]) << type;
  }
}

TEST(PlanningRecords, EditableUntilTwoHoursAfterTheStartUnlessFinishedOrCancelled) {
  const Timestamp now = planning_at(2025, 3, 10, 14, 0);
  RendezVous r;
  r.statut = "confirmé";
  // Started 90 minutes ago and ended 60 minutes ago: the appointment is past and can still be
  // edited, because the limit runs from the start and not from the end.
  r.date_debut = now - minutes{90};
  r.date_fin = r.date_debut + minutes{30};
  EXPECT_TRUE(r.can_be_modified(now));
  EXPECT_TRUE(r.is_past(now));
  // Only the calendar day counts, so midnight of the same date is enough.
  EXPECT_TRUE(r.is_today(planning_at(2025, 3, 10)));
  // Exactly two hours after the start is still within the limit.
  r.date_debut = now - hours{2};
  EXPECT_TRUE(r.can_be_modified(now));
  r.date_debut = now - hours{3};
  EXPECT_FALSE(r.can_be_modified(now));
  r.date_debut = now + hours{1};
  EXPECT_FALSE(r.is_past(now));
  // The start lies one hour ahead here, so only the status can be what forbids the change.
  for (const char* closed : {"terminé", "annulé"}) {
    r.statut = closed;
    EXPECT_FALSE(r.can_be_modified(now)) << closed;
  }
  // Durations are cut to whole minutes, not rounded: 44 min 59 s gives 44.
  r.date_fin = r.date_debut + minutes{44} + seconds{59};
  EXPECT_EQ(r.get_duree(), 44);
}

TEST(PlanningRecords, AppointmentEventAndDictionary) {
  RendezVous r;
  r.id = 12;
  r.patient_id = 5;
  r.orthoptiste_id = 2;
  r.date_debut = planning_at(2025, 3, 10, 9, 30);
  r.date_fin = planning_at(2025, 3, 10, 10, 15);
  r.motif = "Rééducation";
  r.statut = "confirmé";
  // The record itself holds only identifiers, so the patient's and practitioner's names and the
  // service's name and colour are handed in by the caller. The last two are absent when no service
  // is attached.
  RendezVous::Related rel{"Léa Martin", "Anne Roux", std::nullopt, std::nullopt};
  EXPECT_EQ(r.get_calendar_event(rel), planning_json::parse(R"({"id":12,"title":"Léa Martin - Rééducation",
      "start":"2025-03-10T09:30:00","end":"2025-03-10T10:15:00","backgroundColor":"#10B981",
      "borderColor":"#059669","textColor":"#fff","extendedProps":{"type":"rdv","patient_id":5,
      "orthoptiste_id":2,"prestation_id":null,"statut":"confirmé","motif":"Rééducation","notes":null,
      "prestation_nom":null}})"));
  // Without a reason or a service, the title is the patient's name alone, with no trailing dash.
  r.motif.clear();
  EXPECT_EQ(r.get_calendar_event(rel)["title"], "Léa Martin");

  r.prestation_id = 7;
  r.notes = "Apporter lunettes";
  rel.prestation_nom = "Bilan";
  // The service now supplies the second half of the title, as the reason is empty, and both
  // colours in place of the status: the border is again 0x20 darker per component, 8B5CF6 giving
  // 6b3cd6.
  rel.prestation_couleur = "#8B5CF6";
  const planning_json e = r.get_calendar_event(rel);
  EXPECT_EQ(e["title"], "Léa Martin - Bilan");
  EXPECT_EQ(e["backgroundColor"], "#8B5CF6");
  EXPECT_EQ(e["borderColor"], "#6b3cd6");
  EXPECT_EQ(e["extendedProps"]["prestation_id"], 7);
  EXPECT_EQ(e["extendedProps"]["prestation_nom"], "Bilan");
  EXPECT_EQ(e["extendedProps"]["notes"], "Apporter lunettes");

  // The cleared reason stays an empty string instead of becoming null, and the duration is worked
  // out from the two times: 09:30 to 10:15 is 45 minutes.
  EXPECT_EQ(r.to_dict(rel), planning_json::parse(R"({"id":12,"patient_nom":"Léa Martin","orthoptiste_nom":"Anne Roux",
      "date_debut":"2025-03-10T09:30:00","date_fin":"2025-03-10T10:15:00","motif":"","notes":"Apporter lunettes",
      "statut":"confirmé","duree":45,"is_recurrent":false})"));
}

TEST(PlanningRecords, AbsenceAndHolidayEvents) {
  Absence a;
  a.id = 3;
  a.orthoptiste_id = 2;
  a.date_debut = planning_at(2025, 3, 3);
  a.date_fin = planning_at(2025, 3, 5);
  a.type_absence = "congé";
  a.motif = "Vacances";
  // The first and last days both count: 3, 4 and 5 March make three.
  EXPECT_EQ(a.get_duree_jours(), 3);
  // A full-day absence is sent as a timed block, from 06:00 on the first day to 21:00 on the last,
  // with allDay false. Events with allDay true, such as the holiday below, carry bare dates
  // instead.
  EXPECT_EQ(a.get_calendar_event(), planning_json::parse(R"({"id":"absence_3","title":"Absence - Vacances",
      "start":"2025-03-03T06:00:00","end":"2025-03-05T21:00:00","backgroundColor":"#DC2626",
      "borderColor":"#B91C1C","textColor":"#fff","allDay":false,"editable":false,
      "extendedProps":{"type":"absence","type_absence":"congé","motif":"Vacances","orthoptiste_id":2}})"));
  // Hours of its own are used only once the absence is no longer a full-day one.
  a.is_all_day = false;
  a.heure_debut = "14:00:00";
  EXPECT_EQ(a.get_calendar_event()["start"], "2025-03-03T14:00:00");
  EXPECT_EQ(a.get_calendar_event()["end"], "2025-03-05T21:00:00");  // a missing hour: the day's edge
  a.date_fin = a.date_debut;
  EXPECT_EQ(a.get_duree_jours(), 1);

  JourFerie f;
  f.id = 9;
  f.date = planning_at(2025, 7, 14);
  f.nom = "Fête nationale";
  // The end is the day after the holiday, since calendar events leave their end date out. With
  // both dates equal the event would have no length.
  EXPECT_EQ(f.get_calendar_event(), planning_json::parse(R"({"id":"ferie_9","title":"Férié - Fête nationale",
      "start":"2025-07-14","end":"2025-07-15","backgroundColor":"#9CA3AF","borderColor":"#6B7280",
      "textColor":"#fff","allDay":true,"extendedProps":{"type":"ferie","nom":"Fête nationale"}})"));
}

TEST(PlanningRecords, DayNamesAndSingleRowTests) {
  HoraireTravail h;
  // 7 and -1 lie outside the week, which runs from 0 for Monday to 6 for Sunday; the method and
  // the free function must agree there too.
  for (int j : {0, 5, 6, 7, -1}) {
    h.jour_semaine = j;
    EXPECT_EQ(h.nom_jour(), nom_jour_semaine(j));
  }
  EXPECT_EQ(nom_jour_semaine(0), "Lundi");
  EXPECT_EQ(nom_jour_semaine(5), "Samedi");
  EXPECT_EQ(nom_jour_semaine(7), "Inconnu");
  EXPECT_EQ(jour_semaine_of(planning_at(2025, 1, 6, 10)), 0);  // a Monday
  // 12 January 2025 is a Sunday, and the late hour does not push it into the next day.
  EXPECT_EQ(jour_semaine_of(planning_at(2025, 1, 12, 23)), 6);

  h.heure_debut = "09:00:00";
  h.heure_fin = "18:00:00";
  h.pause_debut = "12:00:00";
  h.pause_fin = "14:00:00";
  const auto day = planning_at(2025, 1, 6);
  // Both ends belong to the working hours, and both ends of the break belong to the break. So
  // 09:00 and 18:00 pass, 14:00 does not, and work resumes at 14:01.
  EXPECT_TRUE(h.est_dans_horaires(day + hours{18}));  // the closing time included
  EXPECT_TRUE(h.est_dans_horaires(day + hours{9}));
  EXPECT_FALSE(h.est_dans_horaires(day + hours{14}));  // the break's end included in the break
  EXPECT_FALSE(h.est_dans_horaires(day + hours{8} + minutes{59}));
  EXPECT_TRUE(h.est_dans_horaires(day + hours{14} + minutes{1}));
  // An inactive row refuses every time, even 10:00, which lies well inside its hours.
  h.is_active = false;
  EXPECT_FALSE(h.est_dans_horaires(day + hours{10}));

  // The same hours as above under another rule: here a span includes its start and excludes its
  // end. At 18:00 and at 14:00 the two records therefore give opposite answers, and one test
  // cannot be swapped for the other.
  DisponibiliteOrthoptiste d;
  d.jour_semaine = 2;
  d.heure_debut = "09:00:00";
  d.heure_fin = "18:00:00";
  d.pause_debut = "12:00:00";
  d.pause_fin = "14:00:00";
  EXPECT_EQ(d.get_jour_nom(), "Mercredi");
  // This test takes a time of day alone, without a date, so matching the weekday is left to the
  // caller.
  EXPECT_FALSE(d.is_available_at_time(hours{18}));  // the end excluded
  EXPECT_TRUE(d.is_available_at_time(hours{14}));   // the break's end included
  EXPECT_FALSE(d.is_available_at_time(hours{12}));
  EXPECT_TRUE(d.is_available_at_time(hours{9}));
  d.is_active = false;
  EXPECT_FALSE(d.is_available_at_time(hours{10}));
}

}  // namespace
