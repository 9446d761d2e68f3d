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
  int sequence = 0;  // the appointment's revision number: a calendar program applies only a larger one
  bool pending = false;  // awaiting the practice's confirmation: STATUS:TENTATIVE rather than CONFIRMED
};

struct IcsOptions {
  std::string method = "REQUEST";  // or "CANCEL"
  int rappel_minutes = 1440;       // 0 or less: no alarm
  std::optional<std::string> organizer_email, organizer_name, location;
};

// What the download text of an online booking says: the booking's identifier and naive local times, the
// booked practitioner's full name, the service's name and the practice's address, each absent when unknown.
struct BookingIcs {
  std::int64_t booking_id = 0;
  sql::Timestamp date_debut{}, date_fin{};
  std::optional<std::string> practitioner_name, prestation_nom, adresse;
  bool pending = false;  // the appointment awaits the practice's confirmation: STATUS:TENTATIVE
};

// The event identifiers' domain: it never changes, so a change or cancellation mail updates the event
// that the confirmation created.
inline constexpr std::string_view kUidDomain = "quillarion.fr";

std::string generate_rdv_ics(const RdvIcs& rdv, const IcsOptions& options = {}, sql::Timestamp now = sql::utc_now());
std::string generate_cancel_ics(const RdvIcs& rdv, IcsOptions options = {}, sql::Timestamp now = sql::utc_now());

// The text a patient downloads from the booking confirmation (METHOD:PUBLISH).
std::string generate_ics(const BookingIcs& booking, sql::Timestamp now = sql::utc_now());

// Line breaks (CR LF, or a lone CR as well as LF) read as LF, then backslash, ";", "," and LF escaped, in
// that order: no value can end its line.
std::string escape_ics_text(std::string_view text);
// A parameter value (a CN): double quotes, CR and LF dropped, the whole quoted when it holds ":", ";" or ",".
std::string ics_param_value(std::string_view text);
// An address after "mailto:": CR and LF dropped.
std::string ics_mailto(std::string_view address);
// "YYYYMMDDTHHMMSS".
std::string format_datetime_ics(sql::Timestamp t);

}  // namespace qn::services::ics
