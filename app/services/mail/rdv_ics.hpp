// The calendar text (RFC 5545) attached to the appointment confirmation, change and cancellation mails.
// A pure function of what it is given and the clock: the caller reads the records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/sql/value.hpp"

namespace qn::services::ics {

// What the calendar text says of one appointment. Times are the appointment's naive local times.
struct RdvIcs {
  std::int64_t rdv_id = 0;
  sql::Timestamp date_debut{}, date_fin{};
  std::string motif;
  std::optional<std::string> notes;
  std::optional<std::string> practitioner_name;  // "Praticien" when none
  std::string specialty_name;                    // the specialty's professional title, else its name; may be empty
  std::optional<std::string> patient_name, patient_email;
};

struct IcsOptions {
  std::string method = "REQUEST";  // or "CANCEL"
  int rappel_minutes = 1440;       // 0 or less: no alarm
  std::optional<std::string> organizer_email, organizer_name, location;
};

// The event identifiers' domain: it never changes, so a change or cancellation mail updates the event
// that the confirmation created.
inline constexpr std::string_view kUidDomain = "quillarion.fr";

std::string generate_rdv_ics(const RdvIcs& rdv, const IcsOptions& options = {}, sql::Timestamp now = sql::utc_now());
std::string generate_cancel_ics(const RdvIcs& rdv, IcsOptions options = {}, sql::Timestamp now = sql::utc_now());

// Backslash, ";", "," and line breaks escaped, in that order. A carriage return is dropped: text areas
// send CR LF, and the LF alone carries the line break.
std::string escape_ics_text(std::string_view text);
// "YYYYMMDDTHHMMSS".
std::string format_datetime_ics(sql::Timestamp t);

}  // namespace qn::services::ics
