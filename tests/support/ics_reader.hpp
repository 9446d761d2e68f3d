// A calendar text read back by libical, as a calendar program would read it: what the tests compare with
// what was written, values unescaped and parameters unquoted by the library.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qn::test {

struct IcsPerson {
  std::string address;  // the value, "mailto:..."
  std::optional<std::string> cn;
};

struct IcsRead {
  std::vector<std::string> errors;  // what libical could not read (its X-LIC-ERROR properties)
  std::string method;               // "REQUEST", "CANCEL", "PUBLISH"
  std::string timezone;             // the VTIMEZONE's TZID
  int events = 0;
  // Of the first event:
  std::string uid, summary, description, location, status;
  int sequence = -1;
  std::string dtstart, dtend;  // "YYYYMMDDTHHMMSS", and "Z" appended for UTC
  std::string dtstart_tzid;
  std::optional<IcsPerson> organizer;
  std::vector<IcsPerson> attendees;
  std::optional<int> alarm_seconds;  // the alarm's trigger, negative before the start; none: no alarm
  std::string alarm_description;
};

// Nothing when libical reads no calendar at all.
std::optional<IcsRead> read_ics(const std::string& text);

}  // namespace qn::test
