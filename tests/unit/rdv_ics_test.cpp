// The appointment's calendar text: its lines, escaping, alarm and cancellation.
#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/mail/rdv_ics.hpp"
#include "tests/support/ics_reader.hpp"

namespace {

using namespace std::chrono;
using qn::services::ics::IcsOptions;
using qn::services::ics::RdvIcs;

// Cuts at CRLF alone, so a lone CR or LF stays inside its element, where the tests can find it. N
// separators give N + 1 elements: text ending in CRLF gives an empty last element, and empty text
// gives one empty string.
std::vector<std::string> ics_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const auto end = text.find("\r\n", start);
    // The last piece has no CRLF after it. It is pushed before the return, otherwise END:VCALENDAR
    // would be lost.
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 2;
  }
}

// Compares whole lines, so "SEQUENCE:3" is not satisfied by "SEQUENCE:30".
bool ics_has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}
// Serves the absence checks, where the rest of the line is unknown: "ATTENDEE" covers both
// "ATTENDEE:..." and "ATTENDEE;CN=...".
bool ics_has_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

// The common starting point: a confirmed appointment with no motif, notes or raised sequence, so a
// test sets just what it is about. The UID, summary, attendee and time lines expected below all
// derive from these values.
RdvIcs ics_rdv() {
  RdvIcs r;
  r.rdv_id = 42;
  // The value is the practice's wall-clock time, not UTC: 9h + 30min is expected back as 093000
  // beside TZID=Europe/Paris, with no shift applied.
  r.date_debut = sys_days{2026y / December / 18} + 9h + 30min;
  r.date_fin = r.date_debut + 30min;
  r.practitioner_name = "Léa Martin";
  r.specialty_name = "Orthoptiste";
  r.patient_name = "Paul Durand";
  r.patient_email = "paul@exemple.fr";
  return r;
}

// The present moment is handed to the generators, which makes DTSTAMP predictable. Unlike the
// appointment's times it is taken as UTC, hence the final Z in 20261215T070509Z; the one-digit
// hour, minute and second also show the zero padding.
const qn::sql::Timestamp kIcsNow = sys_days{2026y / December / 15} + 7h + 5min + 9s;

TEST(RdvIcs, RequestWithEveryLine) {
  auto r = ics_rdv();
  // Holds the comma, the semicolon and the backslash, which calendar text must escape. The closing
  // backslash doubles and is then followed by the \n that separates Motif from Notes, which is why
  // the expected literal has six backslashes before its n.
  r.motif = "Bilan, contrôle; suivi\\";
  r.notes = "Apporter\r\nlunettes";
  const auto text = qn::services::ics::generate_rdv_ics(
      r, {.organizer_email = "cabinet@exemple.fr", .organizer_name = "Léa Martin", .location = "1 rue, Lyon"}, kIcsNow);
  // CRLF separates the lines and does not close the last one. With a trailing CRLF, lines.back()
  // further down would be an empty string.
  EXPECT_FALSE(text.ends_with("\r\n"));
  const auto lines = ics_lines(text);
  // CRLF pairs are gone after the split, so a line feed found here is a bare one that came through
  // from a value such as the notes.
  for (const auto& l : lines) EXPECT_EQ(l.find('\n'), std::string::npos) << l;
  // Stops the test before the fixed indexes below, which go up to 37 and are not bounds-checked.
  ASSERT_GE(lines.size(), 40u);
  EXPECT_EQ(lines[0], "BEGIN:VCALENDAR");
  EXPECT_EQ(lines[3], "METHOD:REQUEST");
  EXPECT_EQ(lines[5], "BEGIN:VTIMEZONE");
  EXPECT_EQ(lines[21], "END:VTIMEZONE");
  EXPECT_EQ(lines[22], "BEGIN:VEVENT");
  EXPECT_EQ(lines[23], "UID:rdv-42@quillarion.fr");
  EXPECT_EQ(lines[24], "DTSTAMP:20261215T070509Z");
  EXPECT_EQ(lines[25], "DTSTART;TZID=Europe/Paris:20261218T093000");
  EXPECT_EQ(lines[26], "DTEND;TZID=Europe/Paris:20261218T100000");
  EXPECT_EQ(lines[27], "SUMMARY:RDV Orthoptiste - Léa Martin");
  EXPECT_EQ(lines[28], "STATUS:CONFIRMED");
  EXPECT_EQ(lines[29], "SEQUENCE:0");
  // Three things are joined by an escaped \n: the motif, the notes and the closing sentence. The
  // CRLF inside the notes becomes one \n, not two.
  EXPECT_EQ(lines[30],
            "DESCRIPTION:Motif: Bilan\\, contrôle\\; suivi\\\\\\nNotes: Apporter\\nlunettes\\n"
            "Merci de prévenir en cas d'empêchement.");
  EXPECT_EQ(lines[31], "LOCATION:1 rue\\, Lyon");
  // The name has no comma, semicolon or colon, so the CN parameter goes without quotes; the
  // hostile-name test below shows the quoted form.
  EXPECT_EQ(lines[32], "ORGANIZER;CN=Léa Martin:mailto:cabinet@exemple.fr");
  EXPECT_EQ(lines[33], "ATTENDEE;CN=Paul Durand;RSVP=FALSE:mailto:paul@exemple.fr");
  EXPECT_EQ(lines[34], "BEGIN:VALARM");
  EXPECT_EQ(lines[36], "DESCRIPTION:Rappel: RDV dans 24h");
  // No alarm time was given, so this is the default of 1440 minutes, which the text above shows as
  // 1440 / 60 = 24h.
  EXPECT_EQ(lines[37], "TRIGGER:-PT1440M");
  EXPECT_EQ(lines.back(), "END:VCALENDAR");
}

TEST(RdvIcs, OptionalLinesAndAlarms) {
  // One variation on the basic appointment: change edits it and its options, present lists whole
  // lines that must appear, and absent_prefixes lists line beginnings that must not. The alarm
  // text switches to hours from the minutes given: 45 shows as 45min, while 90 shows as 1h
  // although its trigger keeps the exact PT90M.
  struct Case {
    const char* name;
    std::function<void(RdvIcs&, IcsOptions&)> change;
    std::vector<std::string> present, absent_prefixes;
  } cases[] = {
      {"bare appointment", [](RdvIcs& r, IcsOptions& o) {
         // Without a practitioner the summary falls back to "Praticien", and without a specialty
         // the word and its space disappear: "RDV - Praticien".
         r.practitioner_name.reset();
         r.specialty_name.clear();
         r.patient_email.reset();
         // A name with no address must not produce an ORGANIZER line, since that line's value is
         // the mailto address. The reverse case, an address with no name, drops just the CN
         // parameter.
         o.organizer_name = "Sans adresse";
       },
       {"SUMMARY:RDV - Praticien", "DESCRIPTION:Merci de prévenir en cas d'empêchement."},
       {"ATTENDEE", "ORGANIZER", "LOCATION"}},
      {"alarm in minutes", [](RdvIcs&, IcsOptions& o) { o.rappel_minutes = 45; },
       {"DESCRIPTION:Rappel: RDV dans 45min", "TRIGGER:-PT45M"}, {}},
      {"hours rounded down", [](RdvIcs&, IcsOptions& o) { o.rappel_minutes = 90; },
       {"DESCRIPTION:Rappel: RDV dans 1h", "TRIGGER:-PT90M"}, {}},
      {"no alarm at 0", [](RdvIcs&, IcsOptions& o) { o.rappel_minutes = 0; }, {"STATUS:CONFIRMED"}, {"BEGIN:VALARM"}},
      {"cancellation", [](RdvIcs&, IcsOptions& o) { o.method = "CANCEL"; },
       {"METHOD:CANCEL", "STATUS:CANCELLED", "UID:rdv-42@quillarion.fr"}, {"BEGIN:VALARM", "TRIGGER"}},
      {"organiser without name", [](RdvIcs&, IcsOptions& o) { o.organizer_email = "c@exemple.fr"; },
       {"ORGANIZER:mailto:c@exemple.fr"}, {}},
      {"revision number", [](RdvIcs& r, IcsOptions&) { r.sequence = 3; }, {"SEQUENCE:3"}, {"SEQUENCE:0"}},
      {"awaiting confirmation", [](RdvIcs& r, IcsOptions&) { r.pending = true; }, {"STATUS:TENTATIVE", "METHOD:REQUEST"},
       {"STATUS:CONFIRMED"}},
      {"pending and cancelled", [](RdvIcs& r, IcsOptions& o) { r.pending = true; o.method = "CANCEL"; },
       {"STATUS:CANCELLED"}, {"STATUS:TENTATIVE"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The appointment and options are made anew for each case, so one case's change cannot reach
    // the next.
    auto r = ics_rdv();
    IcsOptions o;
    c.change(r, o);
    const auto lines = ics_lines(qn::services::ics::generate_rdv_ics(r, o, kIcsNow));
    for (const auto& l : c.present) EXPECT_TRUE(ics_has_line(lines, l)) << l;
    for (const auto& p : c.absent_prefixes) EXPECT_FALSE(ics_has_prefix(lines, p)) << p;
  }
  // The cancellation function sets the method itself, and the 60-minute alarm asked for here is
  // dropped: a cancelled appointment carries no reminder.
  const auto cancel = ics_lines(qn::services::ics::generate_cancel_ics(ics_rdv(), {.rappel_minutes = 60}, kIcsNow));
  EXPECT_TRUE(ics_has_line(cancel, "METHOD:CANCEL"));
  EXPECT_FALSE(ics_has_line(cancel, "BEGIN:VALARM"));
}

TEST(RdvIcs, HostileNamesAndAddressesStayOnTheirLine) {
  auto r = ics_rdv();
  // Quotes cannot stand inside a quoted parameter value, so they are removed, as is the line
  // break; the semicolon and colon that remain force quotes around the whole. The result is "Paul
  // X;ROLE=CHAIR:Durand" as one CN, with ROLE as mere text instead of a parameter.
  r.patient_name = "Paul \"X\";ROLE=CHAIR:\r\nDurand";
  // Dropping the line break glues the second part to the address. The value is then no usable
  // address, but it stays on the one ATTENDEE line.
  r.patient_email = "paul@exemple.fr\r\nATTENDEE:mailto:autre@exemple.fr";
  // A lone CR and a CRLF must each become one escaped \n, so three words give two breaks.
  r.notes = "un\rdeux\r\ntrois";
  const auto text = qn::services::ics::generate_rdv_ics(
      r, {.organizer_email = "c@exemple.fr\n", .organizer_name = "Dr, Léa"}, kIcsNow);
  const auto lines = ics_lines(text);
  // Stricter than the check in the first test: a lone CR is refused too, since some readers take
  // it for a line end.
  for (const auto& l : lines) EXPECT_EQ(l.find_first_of("\r\n"), std::string::npos) << l;
  EXPECT_TRUE(ics_has_line(lines, "ATTENDEE;CN=\"Paul X;ROLE=CHAIR:Durand\";RSVP=FALSE:mailto:paul@exemple.frATTENDEE:mailto:autre@exemple.fr"));
  EXPECT_TRUE(ics_has_line(lines, "ORGANIZER;CN=\"Dr, Léa\":mailto:c@exemple.fr"));
  EXPECT_TRUE(ics_has_line(lines, "DESCRIPTION:Notes: un\\ndeux\\ntrois\\nMerci de prévenir en cas d'empêchement."));
  // The text "ATTENDEE:" does occur twice in the output's values, so the count looks at line
  // beginnings, where it must appear once.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("ATTENDEE"); }), 1);
  // A plain name is written as it is.
  EXPECT_EQ(qn::services::ics::ics_param_value("Paul Durand"), "Paul Durand");
}

// The public booking's file differs from the appointment's: method PUBLISH, its own PRODID and UID
// prefix, and no organizer, attendee or alarm. Its times, escaping and missing final CRLF follow
// the same rules.
TEST(BookingIcs, DownloadTextLineByLine) {
  qn::services::ics::BookingIcs b;
  b.booking_id = 7;
  b.date_debut = sys_days{2026y / December / 18} + 9h + 30min;
  // 45 minutes cross the hour, so the end must read 101500 and not 097500.
  b.date_fin = b.date_debut + 45min;
  b.practitioner_name = "Léa Martin";
  b.prestation_nom = "Bilan, adulte";
  b.adresse = "1 rue Haute\r\nLyon";
  const auto text = qn::services::ics::generate_ics(b, kIcsNow);
  EXPECT_FALSE(text.ends_with("\r\n"));
  const auto lines = ics_lines(text);
  // An exact count, where the request test has a lower bound: an unexpected extra line fails even
  // if the indexed lines still match. It also guards the indexes below, the highest being 32.
  ASSERT_EQ(lines.size(), 33u);
  EXPECT_EQ(lines[2], "PRODID:-//Quillarion//Public Booking//FR");
  EXPECT_EQ(lines[3], "CALSCALE:GREGORIAN");
  EXPECT_EQ(lines[4], "METHOD:PUBLISH");
  EXPECT_EQ(lines[5], "BEGIN:VTIMEZONE");
  EXPECT_EQ(lines[23], "UID:booking-7@quillarion.fr");
  EXPECT_EQ(lines[24], "DTSTAMP:20261215T070509Z");
  EXPECT_EQ(lines[25], "DTSTART;TZID=Europe/Paris:20261218T093000");
  EXPECT_EQ(lines[26], "DTEND;TZID=Europe/Paris:20261218T101500");
  EXPECT_EQ(lines[27], "SUMMARY:RDV - Bilan\\, adulte");
  // The service name goes on a second line of the description, without a label; the comma is
  // escaped here just as in the summary.
  EXPECT_EQ(lines[28], "DESCRIPTION:Rendez-vous avec Léa Martin\\nBilan\\, adulte");
  EXPECT_EQ(lines[29], "LOCATION:1 rue Haute\\nLyon");
  EXPECT_EQ(lines[30], "STATUS:CONFIRMED");
  EXPECT_EQ(lines[32], "END:VCALENDAR");

  // Just the identifier is set, to show the fallback texts. The dates keep their defaults and are
  // not checked.
  const auto bare = ics_lines(qn::services::ics::generate_ics({.booking_id = 8}, kIcsNow));
  EXPECT_TRUE(ics_has_line(bare, "SUMMARY:RDV - Consultation"));
  // With no service name the description still ends on its line separator, unlike the summary,
  // which falls back to "Consultation".
  EXPECT_TRUE(ics_has_line(bare, "DESCRIPTION:Rendez-vous avec votre praticien\\n"));
  EXPECT_TRUE(ics_has_line(bare, "LOCATION:")) << "written even when empty";
  const auto pending = ics_lines(qn::services::ics::generate_ics({.booking_id = 9, .pending = true}, kIcsNow));
  EXPECT_TRUE(ics_has_line(pending, "STATUS:TENTATIVE"));
  EXPECT_FALSE(ics_has_line(pending, "STATUS:CONFIRMED"));
}

// Each text as a calendar program reads it: libical finds no faulty line, and the values it reads are the
// ones given, whatever they hold (escapes, line breaks of any kind, quotes, long lines written whole).
TEST(RdvIcs, ReadBackByLibical) {
  // 27 + 300 + 5 characters, far beyond the 75 octets at which calendar lines are customarily
  // folded. The line is written unfolded, and libical must still return it in full.
  const std::string long_motif = "Bilan orthoptique complet, " + std::string(300, 'x') + "; fin";
  // The expected values are in decoded form, as a reader gives them after undoing the escapes:
  // real line feeds, plain commas, and no quotes around names. An empty optional means that the
  // property or parameter must be absent.
  struct Case {
    const char* name;
    std::function<void(RdvIcs&, IcsOptions&)> change;
    std::string description;
    std::optional<std::string> attendee_cn, attendee, organizer_cn;
    std::string location;
    // Counted from the start of the appointment, hence negative: 45 minutes before is -2700. Empty
    // when there must be no alarm.
    std::optional<int> alarm_seconds;
  } cases[] = {
      {"hostile values", [](RdvIcs& r, IcsOptions& o) {
         r.motif = "Bilan, contrôle; suivi\\";
         r.notes = "un\rdeux\r\ntrois";
         r.patient_name = "Paul \"X\";ROLE=CHAIR:\r\nDurand";
         r.patient_email = "paul@exemple.fr\r\nATTENDEE:mailto:autre@exemple.fr";
         // The trailing line feed must vanish: the organizer's address is compared below with the
         // bare mailto form.
         o.organizer_email = "cabinet@exemple.fr\n";
         o.organizer_name = "Dr, Léa";
         o.location = "1 rue Haute\r\nLyon, 2e";
       },
       "Motif: Bilan, contrôle; suivi\\\nNotes: un\ndeux\ntrois\nMerci de prévenir en cas d'empêchement.",
       "Paul X;ROLE=CHAIR:Durand", "mailto:paul@exemple.frATTENDEE:mailto:autre@exemple.fr", "Dr, Léa",
       "1 rue Haute\nLyon, 2e", -1440 * 60},
      {"long line written whole", [&](RdvIcs& r, IcsOptions& o) {
         // The lambda holds long_motif by reference, which works because both live until the end
         // of the test.
         r.motif = long_motif;
         o.rappel_minutes = 45;
       },
       "Motif: " + long_motif + "\nMerci de prévenir en cas d'empêchement.", "Paul Durand", "mailto:paul@exemple.fr",
       std::nullopt, "", -45 * 60},
      {"cancellation", [](RdvIcs& r, IcsOptions& o) {
         o.method = "CANCEL";
         // Raised together with the cancellation, because calendar programs use the sequence to
         // tell a newer state of the same UID from an older one.
         r.sequence = 2;
       },
       "Merci de prévenir en cas d'empêchement.", "Paul Durand", "mailto:paul@exemple.fr", std::nullopt, "",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ics_rdv();
    IcsOptions o;
    c.change(r, o);
    const auto text = qn::services::ics::generate_rdv_ics(r, o, kIcsNow);
    const auto read = qn::test::read_ics(text);
    // Nothing below makes sense without a parsed calendar, and each check dereferences it.
    ASSERT_TRUE(read);
    // GoogleTest evaluates the streamed message only when the check fails, that is when there is
    // an error to show, so front() is not called on an empty list.
    EXPECT_TRUE(read->errors.empty()) << read->errors.front();
    // Compared with the options, so the two cases that leave the method alone also confirm its
    // default, REQUEST.
    EXPECT_EQ(read->method, o.method);
    EXPECT_EQ(read->timezone, "Europe/Paris");
    EXPECT_EQ(read->events, 1);
    EXPECT_EQ(read->uid, "rdv-42@quillarion.fr");
    EXPECT_EQ(read->sequence, r.sequence);
    EXPECT_EQ(read->status, o.method == "CANCEL" ? "CANCELLED" : "CONFIRMED");
    EXPECT_EQ(read->summary, "RDV Orthoptiste - Léa Martin");
    EXPECT_EQ(read->dtstart, "20261218T093000");
    EXPECT_EQ(read->dtstart_tzid, "Europe/Paris");
    EXPECT_EQ(read->dtend, "20261218T100000");
    EXPECT_EQ(read->description, c.description);
    EXPECT_EQ(read->location, c.location);
    // One attendee, even when the address holds a line break followed by ATTENDEE. The assertion
    // also protects the index 0 below.
    ASSERT_EQ(read->attendees.size(), 1u);
    EXPECT_EQ(read->attendees[0].cn, c.attendee_cn);
    EXPECT_EQ(read->attendees[0].address, c.attendee);
    // In these cases an organizer is expected exactly where a name for one is expected; the other
    // two give no organizer address.
    EXPECT_EQ(read->organizer.has_value(), c.organizer_cn.has_value());
    if (read->organizer) {
      EXPECT_EQ(read->organizer->cn, c.organizer_cn);
      EXPECT_EQ(read->organizer->address, "mailto:cabinet@exemple.fr");
    }
    EXPECT_EQ(read->alarm_seconds, c.alarm_seconds);
  }
}

TEST(BookingIcs, ReadBackByLibical) {
  qn::services::ics::BookingIcs b;
  b.booking_id = 7;
  b.date_debut = sys_days{2026y / December / 18} + 9h + 30min;
  b.date_fin = b.date_debut + 45min;
  // Quotes, and a comma that needs escaping, in a name used as description text. Here the quotes
  // must survive, unlike in the CN parameter, where they are removed.
  b.practitioner_name = "Léa \"Dr\" Martin, orthoptiste";
  // A backslash followed by a letter must come back as written. Were the backslash left unescaped,
  // a reader could take the pair for an escape sequence.
  b.prestation_nom = "Bilan; adulte\\enfant";
  b.adresse = "1 rue Haute\r\nLyon";
  const auto read = qn::test::read_ics(qn::services::ics::generate_ics(b, kIcsNow));
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->errors.empty()) << read->errors.front();
  EXPECT_EQ(read->method, "PUBLISH");
  EXPECT_EQ(read->uid, "booking-7@quillarion.fr");
  EXPECT_EQ(read->summary, "RDV - Bilan; adulte\\enfant");
  EXPECT_EQ(read->description, "Rendez-vous avec Léa \"Dr\" Martin, orthoptiste\nBilan; adulte\\enfant");
  EXPECT_EQ(read->location, "1 rue Haute\nLyon");
  EXPECT_EQ(read->dtstart, "20261218T093000");
  EXPECT_EQ(read->dtend, "20261218T101500");
  EXPECT_EQ(read->status, "CONFIRMED");
  // A booking file is a plain download, addressed to nobody and without a reminder.
  EXPECT_TRUE(read->attendees.empty());
  EXPECT_FALSE(read->alarm_seconds);
}

}  // namespace
