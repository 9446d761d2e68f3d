/*
 * Parses a calendar text with libical and copies what the tests compare into plain strings and
 * numbers. Errors, method and time zone come from the whole calendar, the remaining details from
 * its first event, while further events are only counted. The parsed tree lives until the reading
 * ends, and nothing in the result points into it.
 */
#include "tests/support/ics_reader.hpp"

#include <libical/ical.h>

#include <cstdio>
#include <memory>

namespace qn::test {

namespace {

// Freeing the root also frees the components and properties below it, so the pointers taken from
// the tree are never freed one by one.
struct IcsFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};

// libical answers null for a value that is absent, and a std::string must not be built from null.
std::string ics_text_or_empty(const char* text) { return text ? text : ""; }

// The time is written as it stands, without conversion: 9 March 2025, 08:05 UTC gives
// 20250309T080500Z, and the same reading in a named zone has no Z.
std::string ics_time_text(const icaltimetype& t) {
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02d%02dT%02d%02d%02d%s", t.year, t.month, t.day, t.hour, t.minute, t.second,
                icaltime_is_utc(t) ? "Z" : "");
  return out;
}

// No CN parameter gives nothing, while a CN that is present but empty gives an empty string, so a
// test can tell them apart.
std::optional<std::string> ics_cn(icalproperty* p) {
  icalparameter* cn = icalproperty_get_first_parameter(p, ICAL_CN_PARAMETER);
  if (!cn) return std::nullopt;
  return ics_text_or_empty(icalparameter_get_cn(cn));
}

// Every X-LIC-ERROR property libical left where it could not read a line, in the whole tree.
void ics_collect_errors(icalcomponent* c, std::vector<std::string>& out) {
  for (icalproperty* p = icalcomponent_get_first_property(c, ICAL_XLICERROR_PROPERTY); p;
       p = icalcomponent_get_next_property(c, ICAL_XLICERROR_PROPERTY))
    out.push_back(ics_text_or_empty(icalproperty_get_xlicerror(p)));
  // libical keeps the position of such a loop inside the component being walked. The recursion
  // moves only the position of the sub-component, so this loop goes on where it was.
  for (icalcomponent* sub = icalcomponent_get_first_component(c, ICAL_ANY_COMPONENT); sub;
       sub = icalcomponent_get_next_component(c, ICAL_ANY_COMPONENT))
    ics_collect_errors(sub, out);
}

}  // namespace

std::optional<IcsRead> read_ics(const std::string& text) {
  // With fatal errors on, libical may abort the whole test process on malformed text. Off, the
  // trouble shows as a null calendar or as error properties. The setting is global to the library.
  icalerror_set_errors_are_fatal(0);
  std::unique_ptr<icalcomponent, IcsFree> cal(icalparser_parse_string(text.c_str()));
  // Text that parses to another root, such as a lone VEVENT, counts as no calendar.
  if (!cal || icalcomponent_isa(cal.get()) != ICAL_VCALENDAR_COMPONENT) return std::nullopt;
  IcsRead out;
  ics_collect_errors(cal.get(), out.errors);
  if (icalproperty* m = icalcomponent_get_first_property(cal.get(), ICAL_METHOD_PROPERTY))
    out.method = ics_text_or_empty(icalproperty_method_to_string(icalproperty_get_method(m)));
  if (icalcomponent* tz = icalcomponent_get_first_component(cal.get(), ICAL_VTIMEZONE_COMPONENT))
    if (icalproperty* id = icalcomponent_get_first_property(tz, ICAL_TZID_PROPERTY))
      out.timezone = ics_text_or_empty(icalproperty_get_tzid(id));

  icalcomponent* event = icalcomponent_get_first_component(cal.get(), ICAL_VEVENT_COMPONENT);
  // Only e advances, so event still points at the first one after the count.
  for (icalcomponent* e = event; e; e = icalcomponent_get_next_component(cal.get(), ICAL_VEVENT_COMPONENT)) ++out.events;
  // A calendar without events is still an answer: what was read so far is kept, and sequence stays
  // at -1.
  if (!event) return out;
  out.uid = ics_text_or_empty(icalcomponent_get_uid(event));
  out.summary = ics_text_or_empty(icalcomponent_get_summary(event));
  out.description = ics_text_or_empty(icalcomponent_get_description(event));
  out.location = ics_text_or_empty(icalcomponent_get_location(event));
  out.status = ics_text_or_empty(icalproperty_status_to_string(icalcomponent_get_status(event)));
  out.sequence = icalcomponent_get_sequence(event);
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_DTSTART_PROPERTY)) {
    out.dtstart = ics_time_text(icalproperty_get_dtstart(p));
    if (icalparameter* tz = icalproperty_get_first_parameter(p, ICAL_TZID_PARAMETER))
      out.dtstart_tzid = ics_text_or_empty(icalparameter_get_tzid(tz));
  }
  // Only a DTEND property fills this; an event that gives a DURATION instead leaves dtend empty.
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_DTEND_PROPERTY))
    out.dtend = ics_time_text(icalproperty_get_dtend(p));
  if (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ORGANIZER_PROPERTY))
    out.organizer = IcsPerson{ics_text_or_empty(icalproperty_get_organizer(p)), ics_cn(p)};
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY))
    out.attendees.push_back({ics_text_or_empty(icalproperty_get_attendee(p)), ics_cn(p)});
  if (icalcomponent* alarm = icalcomponent_get_first_component(event, ICAL_VALARM_COMPONENT)) {
    // A trigger of -PT15M becomes -900. An alarm without any trigger leaves alarm_seconds empty,
    // as if there were no alarm.
    if (icalproperty* t = icalcomponent_get_first_property(alarm, ICAL_TRIGGER_PROPERTY))
      out.alarm_seconds = icaldurationtype_as_int(icalproperty_get_trigger(t).duration);
    if (icalproperty* d = icalcomponent_get_first_property(alarm, ICAL_DESCRIPTION_PROPERTY))
      out.alarm_description = ics_text_or_empty(icalproperty_get_description(d));
  }
  return out;
}

}  // namespace qn::test
