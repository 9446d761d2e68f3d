// The public booking site's rules, without web handling: the practitioners and services offered, the free
// start times of a day and of the coming days, the duplicate check of a newcomer, the identification of a
// known patient, the one-time code that proves he reads his record's address, and the booking grant that
// the booking transaction consumes once. Dates and times of appointments are naive local times; "now" is
// always the caller's, so that the rules run on a fixed clock in tests. Reads never commit; the code's
// sending and checking commit what they write; the grant's consumption goes with the caller's unit of work.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Prestation;
struct PatientOTPVerification;
}  // namespace qn::models
namespace qn::services {
class Connections;
class EmailService;
class RedisService;
}

namespace qn::public_booking {

// Slots are offered every 15 minutes from the opening time.
inline constexpr int kSlotStepMinutes = 15;
// Today's first offered start lies at least this far ahead of now.
inline constexpr int kLeadMinutes = 60;
// The last day that can be booked is today plus this many days.
inline constexpr int kMaxDaysAhead = 365;
inline constexpr int kDefaultDays = 30;
// A grant is accepted this many seconds after it was issued (and never after its code's own expiry).
inline constexpr std::int64_t kGrantMaxAgeSeconds = 600;
// Codes a patient may be sent in an hour, whatever the addresses asking.
inline constexpr int kMaxCodesPerHour = 5;

// The condition, on the table users without alias, that the booking site offers an account: active,
// online booking on, and of a role that holds appointments (models::roles::holds_appointments). Its
// parameters: "yes" (true) and those of bookable_role_params.
inline constexpr const char* kBookableUser =
    "is_active = :yes AND rdv_en_ligne_enabled = :yes AND role_id IN (SELECT id FROM roles WHERE name IN (:role_p, :role_o))";
void add_bookable_role_params(sql::Params& params);

struct Practitioner {
  std::int64_t id = 0;
  std::string name;  // first name, a blank, last name
  std::string first_name, last_name;
};

struct Slot {
  std::string time;      // "HH:MM"
  std::string datetime;  // slot_datetime_text of the start
  std::string end_time;  // "HH:MM"
};

struct DateSlots {
  std::string date;  // "YYYY-MM-DD"
  int slots_count = 0;
};

struct PatientExists {
  bool exists = false;
  bool telephone_exists = false;
  bool email_exists = false;
  std::optional<std::string> message;
};

struct PatientMatch {
  bool found = false;
  std::optional<std::int64_t> patient_id;
  std::optional<std::string> patient_email;  // masked
  std::string message;
};

struct OtpSent {
  bool success = false;
  std::string message;
  // The patient was sent kMaxCodesPerHour codes in the last hour: the caller answers the rate limiter's 429.
  bool too_many = false;
};

struct OtpChecked {
  bool valid = false;
  std::string message;
  std::optional<std::string> booking_token;
};

// The text of a slot's start as the booking requests post it back and the booking transaction compares
// it: the ISO 8601 local date-time without zone, "YYYY-MM-DDTHH:MM:SS".
std::string slot_datetime_text(sql::Timestamp start);

// The practice's active users with online booking on, whatever their role.
std::vector<Practitioner> get_available_practitioners(sql::Session& s, std::int64_t cabinet_id);
// The practice's active services by category then name; the practitioner does not narrow the list.
std::vector<models::Prestation> get_prestations_for_practitioner(sql::Session& s, std::int64_t cabinet_id,
                                                                 std::int64_t practitioner_id);
// The free starts of that day ("YYYY-MM-DD") for the service, on the practitioner's working hours, every
// 15 minutes; today's begin one hour after `now` (a naive local time). Empty for an unreadable date, a day
// before today or after today + 365 days, an unknown service or practitioner, a day off, a holiday or an
// absence.
std::vector<Slot> get_available_slots(sql::Session& s, std::int64_t cabinet_id, std::int64_t practitioner_id,
                                      std::int64_t prestation_id, std::string_view date_text, sql::Timestamp now);
// The days among `days` consecutive ones from `start_text` (today when unreadable) that have a free start,
// with their number of free starts, in date order. Reads the span's facts in one pass.
std::vector<DateSlots> get_available_dates(sql::Session& s, std::int64_t cabinet_id, std::int64_t practitioner_id,
                                           std::int64_t prestation_id, std::string_view start_text, sql::Timestamp now,
                                           int days = kDefaultDays);
// The same answers, the facts they rest on (the service's duration, the practitioner's hours, the closed
// days, the taken spans) kept in this process under the planning's version of `cache` (read from the
// database as above when `cache` is null or fails): exact after any write of those tables.
std::vector<Slot> get_available_slots(sql::Session& s, services::RedisService* cache, std::int64_t cabinet_id,
                                      std::int64_t practitioner_id, std::int64_t prestation_id,
                                      std::string_view date_text, sql::Timestamp now);
std::vector<DateSlots> get_available_dates(sql::Session& s, services::RedisService* cache, std::int64_t cabinet_id,
                                           std::int64_t practitioner_id, std::int64_t prestation_id,
                                           std::string_view start_text, sql::Timestamp now, int days = kDefaultDays);
// Whether the practice exists and is active, kept the same way.
bool practice_open(sql::Session& s, services::RedisService* cache, std::int64_t cabinet_id);
// Whether a newcomer's phone (compared by its digits) or e-mail (trimmed, in small letters) is already a
// patient's of the practice, archived or not.
PatientExists check_patient_exists(sql::Session& s, std::int64_t cabinet_id, std::string_view telephone,
                                   std::string_view email);
// The practice's patient (archived or not) with that phone (by its digits) and those names (trimmed, in
// capitals, accents kept); found only when his record has an address, shown masked.
PatientMatch find_existing_patient(sql::Session& s, std::int64_t cabinet_id, std::string_view nom,
                                   std::string_view prenom, std::string_view telephone);

// "j***n@exemple.fr": the local part's first and last characters around asterisks ("a*" for one or two
// characters), the domain unchanged; "***" without an at sign.
std::string mask_email(std::string_view email);

// Mails a new six-digit code to the patient's address through the practice's SMTP account, written as by
// the practice's first active administrator or practitioner. The code is held, unusable, while its mail
// goes out: once sent it opens and the patient's older open codes are voided in one commit; otherwise it is
// removed and the older codes stay as they were. The code row keeps the first 500 characters of the agent,
// made valid UTF-8. `now` is UTC.
// The connection goes back to the pool while the mail is sent (`db` then holds a fresh one, or none).
OtpSent generate_and_send_otp(services::Connections& db, const services::EmailService& mail,
                              std::int64_t cabinet_id, std::int64_t patient_id, const std::string& ip_address,
                              const std::string& user_agent, sql::Timestamp now);
// Checks a code against the patient's newest open code, its row locked so that every try counts; commits.
// On success the answer carries a booking grant signed with `secret_key`. `now` is UTC.
OtpChecked verify_patient_otp(sql::Session& s, const std::string& secret_key, std::int64_t cabinet_id,
                              std::int64_t patient_id, std::string_view code, sql::Timestamp now);

// A signed, time-stamped text naming the verified code, its patient and its practice.
std::string issue_booking_grant(const std::string& secret_key, const models::PatientOTPVerification& code,
                                sql::Timestamp now);
// Uses the grant up in the caller's unit of work (not committed): true only when its signature is good, it
// is at most 600 seconds old, it names that practice and patient, and its code is verified and not yet
// expired; then the code's expiry moves to `now` (UTC), so a second consumption, even a concurrent one,
// finds nothing.
bool consume_booking_grant(sql::Session& s, const std::string& secret_key, std::string_view grant,
                           std::int64_t cabinet_id, std::int64_t patient_id, sql::Timestamp now);

// The answers' JSON forms.
nlohmann::ordered_json to_json(const Practitioner& p);
nlohmann::ordered_json to_json(const Slot& slot);
nlohmann::ordered_json to_json(const DateSlots& d);
nlohmann::ordered_json to_json(const PatientExists& e);
nlohmann::ordered_json to_json(const PatientMatch& m);

}  // namespace qn::public_booking
