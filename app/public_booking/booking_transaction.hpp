// The booking of one appointment from the public booking site, by a known patient who proved his address
// with a one-time code, or by a newcomer whose record it creates. Each runs in one unit of work under the
// practitioner's row lock: the day's free starts recomputed, the overlap counted, the grant used up, then
// the appointment, the booking record and the audit row committed together; the confirmation mail goes
// after the commit. Every refusal is an http::UserError with its status and French text (the slot
// refusals carry `slot_taken`, the duplicate newcomer `patient_exists`), after a rollback that leaves
// nothing of the booking behind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/base/request_context.hpp"
#include "app/models/planning.hpp"
#include "app/models/portail_patient.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class Connections;
class EmailService;
class RedisService;
}

namespace qn::public_booking {

// What both bookings post: the ids as JSON integers or texts of digits, the start as ISO 8601.
struct BookingRequest {
  std::int64_t cabinet_id = 0;
  nlohmann::ordered_json body;  // the posted object
  services::audit::RequestContext client;  // address and user agent (cut to 500 characters when stored)
};

// What the clock reads for one booking: the server's local wall-clock time (slots) and UTC (records).
struct BookingClock {
  sql::Timestamp local_now{};
  sql::Timestamp utc_now{};
};

struct Booked {
  models::PublicBookingRequest booking;  // its confirmation_token is the token itself, not its digest
  models::RendezVous rdv;
  std::string practitioner_name;
  std::string prestation_nom;
  int duration = 0;  // minutes
  bool email_sent = false;

  // {success, message, booking_id, confirmation_token, appointment: {date, time, practitioner, prestation,
  // duration}}.
  nlohmann::ordered_json to_json() const;
};

// A start read as ISO 8601 ("YYYY-MM-DDTHH:MM[:SS[.ffffff]]", a blank for the "T" accepted, or a day
// alone at midnight), a zone ("Z", "+HH:MM", "-HHMM", "+HH") dropped so that the wall-clock time stays.
// Nothing for any other text. A fraction of a second that is not zero gives a start no slot equals.
struct SlotStart {
  sql::Timestamp start{};
  bool whole_second = true;
};
std::optional<SlotStart> read_slot_start(std::string_view text);

class BookingTransaction {
 public:
  // `redis`, when given, holds the staff's cached calendars and patient lists that a booking makes stale.
  BookingTransaction(std::shared_ptr<const services::EmailService> mail, std::string secret_key,
                     std::shared_ptr<services::RedisService> redis = nullptr)
      : mail_(std::move(mail)), secret_key_(std::move(secret_key)), redis_(std::move(redis)) {}

  // {practitioner_id, prestation_id, slot_datetime, patient_id, booking_token}. The booking is written
  // through db.session(); its mail goes after the commit, the connection given back meanwhile.
  Booked book_existing_patient(services::Connections& db, const BookingRequest& in, const BookingClock& clock) const;
  // {practitioner_id, prestation_id, slot_datetime, patient_data}.
  Booked book_newcomer(services::Connections& db, const BookingRequest& in, const BookingClock& clock) const;

  // Mails the confirmation of a committed booking; true when it counts as sent (a switched-off mail does
  // not). Never throws: a failure is logged.
  bool send_confirmation_email(services::Connections& db, const Booked& booked) const;

 private:
  void drop_caches(const Booked& booked, bool new_patient) const;

  std::shared_ptr<const services::EmailService> mail_;
  std::string secret_key_;
  std::shared_ptr<services::RedisService> redis_;
};

}  // namespace qn::public_booking
