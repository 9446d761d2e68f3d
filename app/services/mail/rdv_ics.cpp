/*
 * Builds iCalendar texts for appointments and online bookings as a list of content lines, joined
 * at the end. Each generator writes the calendar header, the shared Paris time zone block and one
 * event, passing free text through the escaping helpers before it enters a line. A cancellation is
 * the ordinary appointment text generated with another method. Nothing is stored between calls, so
 * the same input and clock value give the same text.
 */
#include "app/services/mail/rdv_ics.hpp"

#include <chrono>
#include <cstdio>
#include <vector>

namespace qn::services::ics {

namespace {

// The TZID here must match the one on the DTSTART and DTEND lines, which refer to this block by
// name. Each rule's start is in the local time before the change: on the last Sunday of October,
// 03:00 at +0200 becomes 02:00 at +0100, and on the last Sunday of March, 02:00 becomes 03:00.
constexpr const char* kParisZone[] = {
    "BEGIN:VTIMEZONE",     "TZID:Europe/Paris",
    "BEGIN:STANDARD",      "DTSTART:19701025T030000",
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU",
    "TZOFFSETFROM:+0200",  "TZOFFSETTO:+0100",
    "TZNAME:CET",          "END:STANDARD",
    "BEGIN:DAYLIGHT",      "DTSTART:19700329T020000",
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU",
    "TZOFFSETFROM:+0100",  "TZOFFSETTO:+0200",
    "TZNAME:CEST",         "END:DAYLIGHT",
    "END:VTIMEZONE",
};

std::string joined_crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\r\n";
    out += lines[i];
  }
  return out;
}

}  // namespace

// A single pass over the input, so the backslashes it adds are not escaped again: "a;b" becomes
// "a\;b".
std::string escape_ics_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\r':
        // Skips the LF of a CR LF pair, which would otherwise give two line breaks for one.
        if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        out += "\\n";
        break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Backslash escapes do not apply to parameter values, hence the quoting, and a double quote cannot
// appear inside a quoted value, hence its removal. Dupont, "Jo" becomes "Dupont, Jo" with the
// quotes around the whole.
std::string ics_param_value(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  bool quote = false;
  for (const char c : text) {
    if (c == '"' || c == '\r' || c == '\n') continue;
    quote = quote || c == ':' || c == ';' || c == ',';
    out += c;
  }
  return quote ? "\"" + out + "\"" : out;
}

// Without line breaks an address cannot start a calendar line of its own; the other characters
// pass unchanged.
std::string ics_mailto(std::string_view address) {
  std::string out;
  out.reserve(address.size());
  for (const char c : address)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Makes no zone conversion: the caller adds "Z" or a TZID to say what the time means. 7 March 2025
// at 09:05 gives 20250307T090500.
std::string format_datetime_ics(sql::Timestamp t) {
  // Rounding down rather than towards zero keeps the time of day positive for dates before 1970
  // too.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  char out[96];
  std::snprintf(out, sizeof out, "%04d%02u%02uT%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
  return out;
}

std::string generate_rdv_ics(const RdvIcs& rdv, const IcsOptions& options, sql::Timestamp now) {
  const bool cancel = options.method == "CANCEL";
  const std::string practitioner = rdv.practitioner_name.value_or("Praticien");
  const std::string summary =
      rdv.specialty_name.empty() ? "RDV - " + practitioner : "RDV " + rdv.specialty_name + " - " + practitioner;
  // The line breaks added here are real ones; escape_ics_text later turns them into "\n"
  // sequences, so the whole description stays on one content line.
  std::string description;
  if (!rdv.motif.empty()) description += "Motif: " + rdv.motif + "\n";
  if (rdv.notes && !rdv.notes->empty()) description += "Notes: " + *rdv.notes + "\n";
  description += "Merci de prévenir en cas d'empêchement.";

  std::vector<std::string> lines{"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quillarion//Rendez-vous//FR",
                                 "METHOD:" + options.method, "CALSCALE:GREGORIAN"};
  lines.insert(lines.end(), std::begin(kParisZone), std::end(kParisZone));
  lines.push_back("BEGIN:VEVENT");
  // Built from the appointment's identifier alone, so the confirmation and its cancellation name
  // the same event.
  lines.push_back("UID:rdv-" + std::to_string(rdv.rdv_id) + "@" + std::string(kUidDomain));
  // The "Z" declares UTC, so a caller that passes its own clock value must give it in UTC, unlike
  // the appointment's local times below.
  lines.push_back("DTSTAMP:" + format_datetime_ics(now) + "Z");
  lines.push_back("DTSTART;TZID=Europe/Paris:" + format_datetime_ics(rdv.date_debut));
  lines.push_back("DTEND;TZID=Europe/Paris:" + format_datetime_ics(rdv.date_fin));
  lines.push_back("SUMMARY:" + escape_ics_text(summary));
  // Cancellation wins over pending: a pending appointment that is cancelled reads CANCELLED, not
  // TENTATIVE.
  lines.push_back(std::string("STATUS:") + (cancel ? "CANCELLED" : rdv.pending ? "TENTATIVE" : "CONFIRMED"));
  lines.push_back("SEQUENCE:" + std::to_string(rdv.sequence));
  lines.push_back("DESCRIPTION:" + escape_ics_text(description));
  if (options.location && !options.location->empty()) lines.push_back("LOCATION:" + escape_ics_text(*options.location));
  // The organizer's name is used only alongside an address; without an address the line is left
  // out.
  if (options.organizer_email && !options.organizer_email->empty()) {
    lines.push_back(options.organizer_name && !options.organizer_name->empty()
                        ? "ORGANIZER;CN=" + ics_param_value(*options.organizer_name) + ":mailto:" +
                              ics_mailto(*options.organizer_email)
                        : "ORGANIZER:mailto:" + ics_mailto(*options.organizer_email));
  }
  if (rdv.patient_email && !rdv.patient_email->empty())
    lines.push_back("ATTENDEE;CN=" + ics_param_value(rdv.patient_name.value_or("")) +
                    ";RSVP=FALSE:mailto:" + ics_mailto(*rdv.patient_email));
  // A cancelled event gets no alarm. With the default 1440 minutes the label says "24h" and the
  // trigger is -PT1440M; with 45 they are "45min" and -PT45M.
  if (!cancel && options.rappel_minutes > 0) {
    const int m = options.rappel_minutes;
    lines.push_back("BEGIN:VALARM");
    lines.push_back("ACTION:DISPLAY");
    lines.push_back("DESCRIPTION:Rappel: RDV dans " + (m >= 60 ? std::to_string(m / 60) + "h" : std::to_string(m) + "min"));
    lines.push_back("TRIGGER:-PT" + std::to_string(m) + "M");
    lines.push_back("END:VALARM");
  }
  lines.push_back("END:VEVENT");
  lines.push_back("END:VCALENDAR");
  return joined_crlf(lines);
}

std::string generate_ics(const BookingIcs& booking, sql::Timestamp now) {
  std::vector<std::string> lines{"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Quillarion//Public Booking//FR",
                                 "CALSCALE:GREGORIAN", "METHOD:PUBLISH"};
  lines.insert(lines.end(), std::begin(kParisZone), std::end(kParisZone));
  lines.push_back("BEGIN:VEVENT");
  // The "booking-" prefix keeps these identifiers apart from the "rdv-" ones, even when the two
  // numbers are equal.
  lines.push_back("UID:booking-" + std::to_string(booking.booking_id) + "@" + std::string(kUidDomain));
  lines.push_back("DTSTAMP:" + format_datetime_ics(now) + "Z");
  lines.push_back("DTSTART;TZID=Europe/Paris:" + format_datetime_ics(booking.date_debut));
  lines.push_back("DTEND;TZID=Europe/Paris:" + format_datetime_ics(booking.date_fin));
  lines.push_back("SUMMARY:" + escape_ics_text("RDV - " + booking.prestation_nom.value_or("Consultation")));
  lines.push_back("DESCRIPTION:" + escape_ics_text("Rendez-vous avec " + booking.practitioner_name.value_or("votre praticien") +
                                                   "\n" + booking.prestation_nom.value_or("")));
  // Written even when the address is unknown, then with an empty value, whereas generate_rdv_ics
  // leaves the line out.
  lines.push_back("LOCATION:" + escape_ics_text(booking.adresse.value_or("")));
  lines.push_back(booking.pending ? "STATUS:TENTATIVE" : "STATUS:CONFIRMED");
  lines.push_back("END:VEVENT");
  lines.push_back("END:VCALENDAR");
  return joined_crlf(lines);
}

// Takes the options by value, so setting the method does not alter the caller's copy. The sequence
// is used as given: the caller must already have raised it above the one last mailed.
std::string generate_cancel_ics(const RdvIcs& rdv, IcsOptions options, sql::Timestamp now) {
  options.method = "CANCEL";
  return generate_rdv_ics(rdv, options, now);
}

}  // namespace qn::services::ics
