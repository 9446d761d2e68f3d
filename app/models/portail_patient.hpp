// The patient's side of a practice: portal accounts (patient_accounts) and their session records
// (patient_sessions), self-completion tokens (patient_external_tokens), one-time verification codes
// (patient_otp_verifications) and online booking requests (public_booking_requests). Accounts, tokens
// and codes hold their patient without removal rule, so a patient who has one cannot be removed; a
// booking request loses its patient when it is removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct PatientAccount {
  std::int64_t id = 0;
  std::int64_t patient_id = 0;
  std::int64_t cabinet_id = 0;
  std::string email;
  std::string password_hash;
  bool is_active = true;
  bool email_verified = false;
  sql::Timestamp date_creation{};
  std::optional<sql::Timestamp> last_login;
  int failed_login_attempts = 0;
  std::optional<sql::Timestamp> locked_until;

  static constexpr int kLockAfterFailures = 5;
  static constexpr int kLockMinutes = 30;
  // One account per practice and address: the unique key, and what a second one is refused with.
  static constexpr const char* kUniqueAddressKey = "uq_patient_account_cabinet_email";
  static constexpr const char* kDuplicateAddress =
      "Un compte existe déjà pour cette adresse email. Veuillez contacter le cabinet.";

  static const sql::Model<PatientAccount>& fields();
  // Inserts the account (creation time now when empty) and answers it with its id; does not commit.
  static PatientAccount create(sql::Session& s, PatientAccount a);
  // An account with the address in small letters and the password hashed; does not commit.
  static PatientAccount create_account(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id,
                                       std::string_view email, std::string_view password, sql::Timestamp now);
  // The practice's active account of that address (compared in small letters), or nothing.
  static std::optional<PatientAccount> get_by_email(sql::Session& s, std::string_view email, std::int64_t cabinet_id);

  void set_password(std::string_view password);
  bool check_password(std::string_view password) const;
  bool is_locked(sql::Timestamp now) const { return locked_until && *locked_until > now; }
  // The writers below change the row; none commits, so each goes with the caller's unit of work.
  void lock_account(sql::Session& s, sql::Timestamp now, int minutes = kLockMinutes);
  // One more failed password check; from the fifth in a row the account locks for 30 minutes.
  void increment_failed_attempts(sql::Session& s, sql::Timestamp now);
  void reset_failed_attempts(sql::Session& s);
  void update_last_login(sql::Session& s, sql::Timestamp now);
  // Clears the lock and the failure count.
  void unlock_account(sql::Session& s);
  // id, patient_id, cabinet_id, email, is_active, email_verified, date_creation, last_login (ISO 8601 or
  // null), is_locked (at `now`); never the password hash.
  nlohmann::ordered_json to_dict(sql::Timestamp now) const;
  // Whether a database refusal is the one-account-per-address key.
  static bool is_duplicate_address_error(const std::exception& e);
};

// A session record of a portal account. Its token is kept as a digest, as the link tokens are.
struct PatientSession {
  std::int64_t id = 0;
  std::int64_t account_id = 0;
  std::string session_token;
  std::optional<std::string> ip_address, user_agent;
  sql::Timestamp date_creation{};
  sql::Timestamp date_expiration{};
  sql::Timestamp last_activity{};
  bool is_active = true;

  static const sql::Model<PatientSession>& fields();
  // Inserts the record (creation and activity times now when empty), storing the digest of its token;
  // does not commit.
  static PatientSession create(sql::Session& s, PatientSession session);
  // The record of that token text, or nothing.
  static std::optional<PatientSession> find(sql::Session& s, std::string_view token);
  bool is_valid(sql::Timestamp now) const { return is_active && date_expiration > now; }
  // The writers below do not commit.
  void update_activity(sql::Session& s, sql::Timestamp now);
  void invalidate(sql::Session& s);
  // Ends every active record whose expiry lies before `now`, in one update; answers how many.
  static std::int64_t cleanup_expired_sessions(sql::Session& s, sql::Timestamp now);
};

struct PatientExternalToken {
  std::int64_t id = 0;
  std::string token;  // a version-4 UUID
  std::int64_t patient_id = 0;
  std::int64_t cabinet_id = 0;
  sql::Timestamp date_creation{};
  sql::Timestamp date_expiration{};
  bool is_used = false;
  std::optional<sql::Timestamp> date_utilisation;
  std::optional<std::string> ip_address, user_agent;

  static const sql::Model<PatientExternalToken>& fields();
  // Inserts the token (a new UUID when empty, creation time now when empty); does not commit. The row
  // keeps only the digest of the text: the answer holds the text itself, for the link, and no copy of the
  // database can open the form.
  static PatientExternalToken create(sql::Session& s, PatientExternalToken t);
  // The stored form of a link's text: the first 36 characters of the URL-safe Base64 of its SHA-256.
  static std::string digest(std::string_view text);
  // The token whose link text this is, used or not, or nothing.
  static std::optional<PatientExternalToken> find(sql::Session& s, std::string_view text);
  // The token of that text when it is unused and its expiry lies after `now`.
  static std::optional<PatientExternalToken> get_valid_token(sql::Session& s, std::string_view text, sql::Timestamp now);

  bool is_expired(sql::Timestamp now) const { return now > date_expiration; }
  bool is_valid(sql::Timestamp now) const { return !is_used && date_expiration > now; }
  std::chrono::seconds remaining_time(sql::Timestamp now) const;
  // Uses the token up (address, user agent cut to 255 characters); does not commit, so the use goes
  // with the change it allowed.
  void mark_as_used(sql::Session& s, const std::string& ip, const std::string& agent, sql::Timestamp now);
  // Deletes the tokens whose expiry lies more than `days_to_keep` days before `now`; answers how many.
  // Does not commit.
  static std::int64_t cleanup_expired_tokens(sql::Session& s, sql::Timestamp now, int days_to_keep = 30);
};

struct PatientOTPVerification {
  static constexpr int OTP_CODE_LENGTH = 6;
  static constexpr int OTP_EXPIRATION_MINUTES = 10;
  static constexpr int OTP_MAX_ATTEMPTS = 3;
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  std::string code;
  std::string email_sent_to;
  std::optional<sql::Timestamp> created_at;
  sql::Timestamp expires_at{};
  std::optional<sql::Timestamp> verified_at;
  std::optional<bool> is_used = false;
  std::optional<int> attempts = 0;
  std::optional<std::string> ip_address, user_agent;

  static const sql::Model<PatientOTPVerification>& fields();
  // Inserts the code (creation time now, expiry ten minutes later when empty); does not commit.
  static PatientOTPVerification create(sql::Session& s, PatientOTPVerification v);

  // Six decimal digits from the operating system's random source, without modulo bias.
  static std::string generate_code();
  // Voids the patient's open codes of the practice in one update, then adds a new code expiring ten
  // minutes after `now` (`code` when given: one already mailed, else a new one); does not commit.
  static PatientOTPVerification create_for_patient(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id,
                                                   const std::string& email, const std::string& ip,
                                                   const std::string& agent, sql::Timestamp now,
                                                   const std::optional<std::string>& code = std::nullopt);
  bool is_valid(sql::Timestamp now) const;
  struct Outcome {
    bool success = false;
    std::string message;
  };
  // One try of `code`: counts the attempt, then refuses a used, expired or exhausted code, or a wrong
  // one (voiding it at the third wrong try), or accepts it and uses it up. Writes the row; does not commit.
  Outcome verify(sql::Session& s, std::string_view code, sql::Timestamp now);
  // Deletes the codes created more than 24 hours before `now`; answers how many. Does not commit.
  static std::int64_t cleanup_expired(sql::Session& s, sql::Timestamp now);
};

struct PublicBookingRequest {
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t practitioner_id = 0;
  std::int64_t prestation_id = 0;
  sql::Timestamp date_debut{};  // naive local time
  sql::Timestamp date_fin{};    // naive local time
  nlohmann::ordered_json patient_data = nlohmann::ordered_json::object();
  std::string status = "confirmed";
  std::optional<std::string> rejection_reason;
  std::optional<sql::Timestamp> created_at, confirmed_at;
  std::optional<std::int64_t> patient_id, rdv_id;
  std::string confirmation_token;
  std::optional<std::string> ip_address, user_agent;
  std::optional<bool> email_sent = false;
  std::optional<sql::Timestamp> email_sent_at;

  static const sql::Model<PublicBookingRequest>& fields();
  // Inserts the request (creation time now when empty, a new confirmation token when empty); does not
  // commit. The row keeps only the digest of the token: the answer holds the token itself, for the
  // confirmation link, and no copy of the database opens a booking's confirmation.
  static PublicBookingRequest create(sql::Session& s, PublicBookingRequest r);

  // 48 bytes of the operating system's random source in URL-safe Base64 without padding: 64 characters.
  static std::string generate_token();
  // The stored form of a confirmation token: the URL-safe Base64 of its SHA-256 (43 characters).
  static std::string digest(std::string_view token);
  // The request whose confirmation token this is (its digest matched), or nothing. Any text that is not
  // 64 characters long is no token of ours and is not looked up.
  static std::optional<PublicBookingRequest> find_by_token(sql::Session& s, std::string_view token);

  // "prenom nom" of the booked data, trimmed; "Patient inconnu" when the data hold nothing.
  std::string get_patient_name() const;
  std::string get_patient_email() const;  // `email` of the booked data, or ""
  std::string get_patient_phone() const;  // `telephone` of the booked data, or ""

  // What the dictionary says of the related rows, each absent when its row is gone.
  struct Related {
    std::optional<std::string> practitioner_name;  // full name
    std::optional<std::string> prestation_nom;
  };
  // id, cabinet_id, practitioner_id, practitioner_name, prestation_id, prestation_nom, date_debut,
  // date_fin, patient_name, patient_email, status, created_at (ISO 8601 or null).
  nlohmann::ordered_json to_dict(const Related& related) const;
  // Records that the confirmation mail went out at `now`; does not commit.
  void mark_email_sent(sql::Session& s, sql::Timestamp now);
};

// patient_accounts, patient_external_tokens, patient_otp_verifications, patient_sessions
std::vector<sql::Table> portail_patient_tables();
std::vector<sql::Table> public_booking_tables();   // public_booking_requests

}  // namespace qn::models
