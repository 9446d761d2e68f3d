/*
 * Maps five patient-side tables to structs and holds the SQL and rules that act on them. Each
 * fields() describes a table once, and the create, find and to_dict functions build on that
 * description. External tokens, sessions and bookings store a digest in place of their token:
 * create hands the plain text back to the caller, and lookups digest the given text before they
 * query. Account locking and code checking change the object in memory and write the row as well.
 * Nothing here commits, so the caller decides when a group of changes takes effect.
 */
#include "app/models/portail_patient.hpp"

#include <algorithm>

#include "app/models/user_session.hpp"
#include "app/utils/passwords.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/utf8.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

namespace {

// A client's address or browser name as the database takes it: bytes that are no text replaced, cut after
// `max_chars` characters, never inside one.
std::string stored_client_text(std::string_view raw, std::size_t max_chars) {
  // Bad bytes are replaced before counting, so the loop below steps over well-formed characters.
  const std::string v = text::utf8_replacing(raw);
  std::size_t i = 0;
  // The limit counts characters, not bytes: 45 characters of two bytes each keep all 90 bytes. The
  // minimum step of 1 guarantees the loop moves on even if a length of 0 came back.
  for (std::size_t chars = 0; i < v.size() && chars < max_chars; ++chars)
    i += std::max<std::size_t>(1, text::utf8_char_length(v, i));
  return v.substr(0, i);
}

}  // namespace

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The unique patient_id allows one account per patient, on top of the key that allows one
// per practice and address. not_in_dict marks the hash as a column that must stay out of the
// generic dictionary.
const Model<PatientAccount>& PatientAccount::fields() {
  static const Model<PatientAccount> m{
      "patient_accounts",
      {{&PatientAccount::id, col::id()},
       {&PatientAccount::patient_id, col::integer("patient_id").not_null().unique_key().refs("patients")},
       {&PatientAccount::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&PatientAccount::email, col::string("email", 255).not_null()},
       field(&PatientAccount::password_hash, col::string("password_hash", 255).not_null()).not_in_dict(),
       {&PatientAccount::is_active, col::boolean("is_active").not_null().default_to(true)},
       {&PatientAccount::email_verified, col::boolean("email_verified").not_null().default_to(false)},
       {&PatientAccount::date_creation, col::date_time("date_creation").not_null()},
       {&PatientAccount::last_login, col::date_time("last_login")},
       {&PatientAccount::failed_login_attempts, col::integer("failed_login_attempts").not_null().default_to(0)},
       {&PatientAccount::locked_until, col::date_time("locked_until")}},
      {{kUniqueAddressKey, {"cabinet_id", "email"}}}};
  return m;
}

// session_token holds the digest made by PatientSession::create, not the text the client carries,
// and is unique so that a lookup by digest meets one row at most.
const Model<PatientSession>& PatientSession::fields() {
  static const Model<PatientSession> m{
      "patient_sessions",
      {{&PatientSession::id, col::id()},
       {&PatientSession::account_id, col::integer("account_id").indexed().not_null().refs("patient_accounts")},
       field(&PatientSession::session_token, col::string("session_token", 255).not_null().unique_key()).not_in_dict(),
       {&PatientSession::ip_address, col::string("ip_address", 45)},
       {&PatientSession::user_agent, col::string("user_agent", 255)},
       {&PatientSession::date_creation, col::date_time("date_creation").not_null()},
       {&PatientSession::date_expiration, col::date_time("date_expiration").not_null()},
       {&PatientSession::last_activity, col::date_time("last_activity").not_null()},
       {&PatientSession::is_active, col::boolean("is_active").not_null().default_to(true)}}};
  return m;
}

// The token column is 36 wide because PatientExternalToken::digest cuts its result to exactly that
// length; change the two together.
const Model<PatientExternalToken>& PatientExternalToken::fields() {
  static const Model<PatientExternalToken> m{
      "patient_external_tokens",
      {{&PatientExternalToken::id, col::id()},
       field(&PatientExternalToken::token, col::string("token", 36).not_null().unique_key()).not_in_dict(),
       {&PatientExternalToken::patient_id, col::integer("patient_id").indexed().not_null().refs("patients")},
       {&PatientExternalToken::cabinet_id, col::integer("cabinet_id").indexed().not_null().refs("cabinets")},
       {&PatientExternalToken::date_creation, col::date_time("date_creation").not_null()},
       {&PatientExternalToken::date_expiration, col::date_time("date_expiration").not_null()},
       {&PatientExternalToken::is_used, col::boolean("is_used").not_null().default_to(false)},
       {&PatientExternalToken::date_utilisation, col::date_time("date_utilisation")},
       {&PatientExternalToken::ip_address, col::string("ip_address", 45)},
       {&PatientExternalToken::user_agent, col::string("user_agent", 255)}}};
  return m;
}

// The code column is as wide as OTP_CODE_LENGTH. is_used and attempts may be null in the table,
// which is why the struct holds them as optionals and the code below reads null as false and 0.
const Model<PatientOTPVerification>& PatientOTPVerification::fields() {
  static const Model<PatientOTPVerification> m{
      "patient_otp_verifications",
      {{&PatientOTPVerification::id, col::id()},
       {&PatientOTPVerification::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&PatientOTPVerification::patient_id, col::integer("patient_id").indexed().not_null().refs("patients")},
       field(&PatientOTPVerification::code, col::string("code", 6).not_null()).not_in_dict(),
       {&PatientOTPVerification::email_sent_to, col::string("email_sent_to", 255).not_null()},
       {&PatientOTPVerification::created_at, col::date_time("created_at")},
       {&PatientOTPVerification::expires_at, col::date_time("expires_at").not_null()},
       {&PatientOTPVerification::verified_at, col::date_time("verified_at")},
       {&PatientOTPVerification::is_used, col::boolean("is_used").default_to(false)},
       {&PatientOTPVerification::attempts, col::integer("attempts").default_to(0)},
       {&PatientOTPVerification::ip_address, col::string("ip_address", 45)},
       {&PatientOTPVerification::user_agent, col::string("user_agent", 500)}},
      {},
      {{"idx_otp_cabinet_patient", {"cabinet_id", "patient_id"}},
       {"idx_otp_expires", {"expires_at"}},
       {"idx_otp_code", {"code"}}}};
  return m;
}

// patient_id may be null and is set to null when the patient is removed, so the booking outlives
// the patient. confirmation_token receives a digest of 43 characters, though the column leaves
// room for 64.
const Model<PublicBookingRequest>& PublicBookingRequest::fields() {
  static const Model<PublicBookingRequest> m{
      "public_booking_requests",
      {{&PublicBookingRequest::id, col::id()},
       {&PublicBookingRequest::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&PublicBookingRequest::practitioner_id, col::integer("practitioner_id").indexed().not_null().refs("users")},
       {&PublicBookingRequest::prestation_id, col::integer("prestation_id").indexed().not_null().refs("prestations")},
       {&PublicBookingRequest::date_debut, col::date_time("date_debut").not_null()},
       {&PublicBookingRequest::date_fin, col::date_time("date_fin").not_null()},
       {&PublicBookingRequest::patient_data, col::json("patient_data").not_null()},
       {&PublicBookingRequest::status, col::string("status", 20).not_null().default_to("confirmed")},
       {&PublicBookingRequest::rejection_reason, col::text("rejection_reason")},
       {&PublicBookingRequest::created_at, col::date_time("created_at")},
       {&PublicBookingRequest::confirmed_at, col::date_time("confirmed_at")},
       {&PublicBookingRequest::patient_id, col::integer("patient_id").indexed().refs("patients", OnDelete::set_null)},
       {&PublicBookingRequest::rdv_id, col::integer("rdv_id").refs("rendezvous")},
       field(&PublicBookingRequest::confirmation_token, col::string("confirmation_token", 64).not_null().unique_key())
           .not_in_dict(),
       {&PublicBookingRequest::ip_address, col::string("ip_address", 45)},
       {&PublicBookingRequest::user_agent, col::string("user_agent", 500)},
       {&PublicBookingRequest::email_sent, col::boolean("email_sent").default_to(false)},
       {&PublicBookingRequest::email_sent_at, col::date_time("email_sent_at")}},
      {},
      {{"idx_public_booking_cabinet", {"cabinet_id"}},
       {"idx_public_booking_status", {"status"}},
       {"idx_public_booking_token", {"confirmation_token"}},
       {"idx_public_booking_created", {"created_at"}},
       {"idx_public_booking_rdv", {"rdv_id"}}}};
  return m;
}

// Accounts come before sessions in the list, since patient_sessions refers to patient_accounts.
std::vector<Table> portail_patient_tables() {
  return {PatientAccount::fields().table(), PatientExternalToken::fields().table(),
          PatientOTPVerification::fields().table(), PatientSession::fields().table()};
}
std::vector<Table> public_booking_tables() { return {PublicBookingRequest::fields().table()}; }

// Takes its own copy, so the caller must go on with the returned account to have the id. A default
// Timestamp counts as not set. A second account for the same address makes the insert throw;
// is_duplicate_address_error recognises that case.
PatientAccount PatientAccount::create(Session& s, PatientAccount a) {
  if (a.date_creation == Timestamp{}) a.date_creation = utc_now();
  a.id = s.insert("patient_accounts", fields().insert_params(a));
  return a;
}

// Missing values are filled in before the copy is made, so the row and the answer differ only in
// the token. The plain text exists only in the answer: the row cannot give it back once the caller
// drops it.
PatientExternalToken PatientExternalToken::create(Session& s, PatientExternalToken t) {
  if (t.token.empty()) t.token = new_uuid4();
  if (t.date_creation == Timestamp{}) t.date_creation = utc_now();
  PatientExternalToken stored = t;
  // Only the copy is changed; digesting t.token itself would hand the caller a link that find
  // could not match.
  stored.token = digest(t.token);
  t.id = s.insert("patient_external_tokens", fields().insert_params(stored));
  return t;
}

// A SHA-256 has 32 bytes, which take 43 characters in Base64 without padding; the first 36 are
// kept to fit the token column. PatientSession uses this function too, so a change here makes the
// stored rows of both tables impossible to find.
std::string PatientExternalToken::digest(std::string_view text) {
  const auto hash = crypto::sha256(crypto::to_bytes(text));
  return crypto::jwt::base64url_encode(std::string(hash.begin(), hash.end())).substr(0, 36);
}

// The returned object holds the stored digest in its token field, not the link text. Passing that
// field to find again would digest it twice and match nothing.
std::optional<PatientExternalToken> PatientExternalToken::find(Session& s, std::string_view text) {
  // A link text longer than any the system writes cannot be one of its tokens.
  if (text.empty() || text.size() > 64) return std::nullopt;
  static const std::string sql =
      "SELECT " + fields().select_list() + " FROM patient_external_tokens WHERE token = :token";
  auto r = s.query_one(sql, {{"token", digest(text)}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// Unknown, used and expired tokens all give the same empty answer; a caller that must tell them
// apart uses find and looks at the fields.
std::optional<PatientExternalToken> PatientExternalToken::get_valid_token(Session& s, std::string_view text,
                                                                          Timestamp now) {
  auto t = find(s, text);
  if (!t || !t->is_valid(now)) return std::nullopt;
  return t;
}

// Never negative, and cut down to whole seconds: 90.9 seconds left reads as 90. At the exact
// moment of expiry is_expired is still false, and the subtraction itself gives 0. Whether the
// token was used plays no part.
std::chrono::seconds PatientExternalToken::remaining_time(Timestamp now) const {
  if (is_expired(now)) return std::chrono::seconds{0};
  return std::chrono::duration_cast<std::chrono::seconds>(date_expiration - now);
}

// The object is updated first and the row is written from it, so the cut address and browser name
// are the same in both. If the caller rolls back, this copy still says used and should be dropped.
void PatientExternalToken::mark_as_used(Session& s, const std::string& ip, const std::string& agent, Timestamp now) {
  is_used = true;
  date_utilisation = now;
  ip_address = stored_client_text(ip, 45);
  user_agent = stored_client_text(agent, 255);
  s.execute("UPDATE patient_external_tokens SET is_used = :yes, date_utilisation = :now, ip_address = :ip, "
            "user_agent = :ua WHERE id = :id",
            {{"yes", true}, {"now", now}, {"ip", *ip_address}, {"ua", *user_agent}, {"id", id}});
}

// Goes by expiry alone, used or not. With 30 days to keep and `now` on 31 March, the tokens that
// expired before the same hour on 1 March go; with 0, all that expired before `now` go.
std::int64_t PatientExternalToken::cleanup_expired_tokens(Session& s, Timestamp now, int days_to_keep) {
  return s.execute("DELETE FROM patient_external_tokens WHERE date_expiration < :before",
                   {{"before", now - std::chrono::days(days_to_keep)}});
}

// The creation time is settled first because the default expiry is counted from it: created at
// 12:00, the code expires at 12:10. An expiry set by the caller is kept.
PatientOTPVerification PatientOTPVerification::create(Session& s, PatientOTPVerification v) {
  if (!v.created_at) v.created_at = utc_now();
  if (v.expires_at == Timestamp{}) v.expires_at = *v.created_at + std::chrono::minutes(OTP_EXPIRATION_MINUTES);
  v.id = s.insert("patient_otp_verifications", fields().insert_params(v));
  return v;
}

// The address is lowered before it is stored, so spellings that differ only in capitals meet the
// same unique key, and get_by_email, which lowers its argument in the same way, finds them.
PatientAccount PatientAccount::create_account(Session& s, std::int64_t patient_id, std::int64_t cabinet_id,
                                              std::string_view email, std::string_view password, Timestamp now) {
  PatientAccount a;
  a.patient_id = patient_id;
  a.cabinet_id = cabinet_id;
  a.email = text::latin_lower(email);
  a.set_password(password);
  a.date_creation = now;
  return create(s, a);
}

// A deactivated account is answered like a missing one. The unique key on practice and address
// leaves at most one match; the order and limit keep the answer definite in any case.
std::optional<PatientAccount> PatientAccount::get_by_email(Session& s, std::string_view email, std::int64_t cabinet_id) {
  static const std::string sql = "SELECT " + fields().select_list() +
                                 " FROM patient_accounts WHERE email = :email AND cabinet_id = :c AND is_active = :yes "
                                 "ORDER BY id LIMIT 1";
  auto r = s.query_one(sql, {{"email", text::latin_lower(email)}, {"c", cabinet_id}, {"yes", true}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// Changes this object only. The functions that write the lock state leave password_hash alone, so
// a new password for an existing account needs its own update by the caller.
void PatientAccount::set_password(std::string_view password) { password_hash = utils::hash_password(password); }

// The stored hash goes first and the typed password second; both are text, so a swap would
// compile. The lock is not looked at here: callers ask is_locked themselves.
bool PatientAccount::check_password(std::string_view password) const {
  return utils::verify_password(password_hash, password);
}

namespace {

// Writes the three sign-in columns together from the object, including those the calling function
// did not touch. An empty optional is bound as an empty Value, so clearing locked_until in memory
// clears the column too.
void write_lock_state(Session& s, const PatientAccount& a) {
  s.execute("UPDATE patient_accounts SET failed_login_attempts = :n, locked_until = :until, last_login = :last "
            "WHERE id = :id",
            {{"n", a.failed_login_attempts},
             {"until", a.locked_until ? sql::Value(*a.locked_until) : sql::Value()},
             {"last", a.last_login ? sql::Value(*a.last_login) : sql::Value()},
             {"id", a.id}});
}

}  // namespace

// Sets the lock whatever the failure count is and leaves that count as it stands. A new call
// replaces the end of a running lock rather than adding to it.
void PatientAccount::lock_account(Session& s, Timestamp now, int minutes) {
  locked_until = now + std::chrono::minutes(minutes);
  write_lock_state(s, *this);
}

// The count is not zeroed when a lock runs out, so without a successful sign-in or an unlock the
// next failure locks the account again at once. The expression `+ 1` is repeated in the CASE
// because the right-hand sides read the value from before the update: a stored 4 is tested as 5
// and locks, a stored 3 is tested as 4 and leaves locked_until unchanged.
void PatientAccount::increment_failed_attempts(Session& s, Timestamp now) {
  // Counted in the row, not from this copy: sign-ins checked side by side each add their failure, so a
  // burst of simultaneous guesses cannot pass for a single one and stay below the lock.
  s.execute("UPDATE patient_accounts SET failed_login_attempts = failed_login_attempts + 1, locked_until = CASE "
            "WHEN failed_login_attempts + 1 >= :n THEN :until ELSE locked_until END WHERE id = :id",
            {{"n", kLockAfterFailures}, {"until", now + std::chrono::minutes(kLockMinutes)}, {"id", id}});
  // Read back because the database did the counting: the row may hold failures from other sign-ins
  // that this copy never saw, and is_locked needs the resulting time.
  const auto row = s.query_one("SELECT failed_login_attempts, locked_until FROM patient_accounts WHERE id = :id",
                               {{"id", id}});
  // The account was removed in the meantime; the object keeps its old values and no error is
  // raised.
  if (!row) return;
  failed_login_attempts = static_cast<int>((*row)["failed_login_attempts"].as_int());
  locked_until = row->opt<Timestamp>("locked_until");
}

// Clears the count only. A lock still running stays in force; unlock_account ends both.
void PatientAccount::reset_failed_attempts(Session& s) {
  failed_login_attempts = 0;
  write_lock_state(s, *this);
}

// A successful sign-in breaks the run of failures, so the count starts again from 0. An old
// locked_until stays in the row, which does no harm once it lies in the past, as is_locked
// compares it with the current time.
void PatientAccount::update_last_login(Session& s, Timestamp now) {
  last_login = now;
  failed_login_attempts = 0;
  write_lock_state(s, *this);
}

// The count must go with the lock: left at 5, the very next wrong password would lock the account
// again.
void PatientAccount::unlock_account(Session& s) {
  locked_until.reset();
  failed_login_attempts = 0;
  write_lock_state(s, *this);
}

// Replaces the raw lock columns with a single is_locked worked out for `now`, added at the end
// because ordered_json keeps insertion order. Erasing password_hash is a second barrier behind
// not_in_dict; erasing a key that is absent does nothing.
nlohmann::ordered_json PatientAccount::to_dict(Timestamp now) const {
  nlohmann::ordered_json out = fields().to_dict(*this);
  out.erase("password_hash");
  out.erase("failed_login_attempts");
  out.erase("locked_until");
  out["is_locked"] = is_locked(now);
  return out;
}

// The pointer cast gives null for other exception types, so any exception may be passed in. Both
// spellings are tested because some databases name the violated key and others, like SQLite, the
// columns. A clash on patient_id alone is also a unique violation but mentions neither, and
// answers false.
bool PatientAccount::is_duplicate_address_error(const std::exception& e) {
  const auto* db = dynamic_cast<const DatabaseError*>(&e);
  return db && db->kind == ErrorKind::unique_violation &&
         (db->mentions(kUniqueAddressKey) || db->mentions("patient_accounts.email"));
}

// The token text and the expiry must come from the caller; only the creation and activity times
// have defaults. Activity falls back to the creation time, not to the clock, so a record given an
// earlier creation time starts with the two equal.
PatientSession PatientSession::create(Session& s, PatientSession session) {
  const Timestamp now = utc_now();
  if (session.date_creation == Timestamp{}) session.date_creation = now;
  if (session.last_activity == Timestamp{}) session.last_activity = session.date_creation;
  PatientSession stored = session;
  stored.session_token = PatientExternalToken::digest(session.session_token);
  session.id = s.insert("patient_sessions", fields().insert_params(stored));
  return session;
}

// Ended and expired records are answered too, so callers must still ask is_valid. As with link
// tokens, the object found carries the digest in session_token.
std::optional<PatientSession> PatientSession::find(Session& s, std::string_view token) {
  if (token.empty() || token.size() > 255) return std::nullopt;
  static const std::string sql =
      "SELECT " + fields().select_list() + " FROM patient_sessions WHERE session_token = :token";
  auto r = s.query_one(sql, {{"token", PatientExternalToken::digest(token)}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// Moves last_activity only; the expiry stays fixed, so activity does not prolong a session.
void PatientSession::update_activity(Session& s, Timestamp now) {
  last_activity = now;
  s.execute("UPDATE patient_sessions SET last_activity = :now WHERE id = :id", {{"now", now}, {"id", id}});
}

// The row is kept and only marked, so the record of the session remains after sign-out.
void PatientSession::invalidate(Session& s) {
  is_active = false;
  s.execute("UPDATE patient_sessions SET is_active = :no WHERE id = :id", {{"no", false}, {"id", id}});
}

// Marks records rather than deleting them. The test on is_active keeps those already ended out of
// the count. A session expiring exactly at `now` is left for a later run, though is_valid already
// refuses it.
std::int64_t PatientSession::cleanup_expired_sessions(Session& s, Timestamp now) {
  return s.execute("UPDATE patient_sessions SET is_active = :no WHERE is_active = :yes AND date_expiration < :now",
                   {{"no", false}, {"yes", true}, {"now", now}});
}

// Built as text, so leading zeros survive: 004217 keeps its six characters. Of the bytes drawn,
// 137 gives the digit 7 and 253 is skipped; the outer loop draws 16 more if too few were usable.
std::string PatientOTPVerification::generate_code() {
  std::string code;
  while (code.size() < static_cast<std::size_t>(OTP_CODE_LENGTH)) {
    for (const auto byte : crypto::random_bytes(16)) {
      // 250 is the largest multiple of 10 a byte reaches: the bytes above it are drawn again.
      if (byte >= 250) continue;
      // The bytes 0 to 249 hold each last digit exactly 25 times, which makes the ten digits
      // equally likely.
      code.push_back(static_cast<char>('0' + byte % 10));
      if (code.size() == static_cast<std::size_t>(OTP_CODE_LENGTH)) break;
    }
  }
  return code;
}

// Leaves the patient with one open code per practice, the newest. Both statements belong in one
// transaction: if the insert fails and the caller rolls back, the earlier code is still good.
PatientOTPVerification PatientOTPVerification::create_for_patient(Session& s, std::int64_t cabinet_id,
                                                                  std::int64_t patient_id, const std::string& email,
                                                                  const std::string& ip, const std::string& agent,
                                                                  Timestamp now, const std::optional<std::string>& code) {
  // Must run before the insert, or the new code would match the condition and be voided as well. A
  // null is_used counts as open; expired codes are left alone, since verify refuses them by their
  // date.
  s.execute("UPDATE patient_otp_verifications SET is_used = :yes WHERE cabinet_id = :c AND patient_id = :p AND "
            "(is_used IS NULL OR is_used = :no) AND expires_at >= :now",
            {{"yes", true}, {"no", false}, {"c", cabinet_id}, {"p", patient_id}, {"now", now}});
  PatientOTPVerification v;
  v.cabinet_id = cabinet_id;
  v.patient_id = patient_id;
  v.code = code ? *code : generate_code();
  v.email_sent_to = email;
  v.created_at = now;
  v.expires_at = now + std::chrono::minutes(OTP_EXPIRATION_MINUTES);
  v.ip_address = stored_client_text(ip, 45);
  v.user_agent = stored_client_text(agent, 500);
  return create(s, v);
}

// Here the moment of expiry still counts as valid, in line with verify, whereas tokens and
// sessions are refused at that moment. With a limit of 3, a code with 2 attempts is valid and one
// with 3 is not.
bool PatientOTPVerification::is_valid(Timestamp now) const {
  return !is_used.value_or(false) && expires_at >= now && attempts.value_or(0) < OTP_MAX_ATTEMPTS;
}

namespace {

// Compares every character whatever the first difference, so the time taken tells nothing of the code.
bool same_code(std::string_view a, std::string_view b) {
  // Different lengths are recorded as a difference at the start, so a correct beginning of the
  // code cannot pass. Bits are only ever added to diff: '5' against '0' gives 5, and later matches
  // cannot bring it back to 0.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

// The tests run in a fixed order (used, expired, too many tries, wrong), and the first that
// applies picks the message. From 0 attempts, three wrong tries leave 2, 1 and 0; the third voids
// the code, so a fourth is told it was already used. The caller must commit after a refusal too,
// or the counted attempt is lost.
PatientOTPVerification::Outcome PatientOTPVerification::verify(Session& s, std::string_view given, Timestamp now) {
  // Counted before any test, so refused tries count as well, and attempts surely holds a value
  // when it is read below.
  attempts = attempts.value_or(0) + 1;
  Outcome out;
  // Captures by reference and runs once at the end, so it stores whatever the chosen branch left
  // in is_used and verified_at.
  const auto write = [&] {
    s.execute("UPDATE patient_otp_verifications SET attempts = :a, is_used = :u, verified_at = :v WHERE id = :id",
              {{"a", *attempts}, {"u", is_used.value_or(false)},
               {"v", verified_at ? sql::Value(*verified_at) : sql::Value()}, {"id", id}});
  };
  if (is_used.value_or(false)) {
    out.message = "Ce code a déjà été utilisé.";
  } else if (expires_at < now) {
    out.message = "Ce code a expiré. Veuillez en demander un nouveau.";
  } else if (*attempts > OTP_MAX_ATTEMPTS) {
    // Reached when the row already holds 3 attempts but was not marked used; a correct code is
    // refused here too. Marking it makes later tries stop at the first test.
    is_used = true;
    out.message = "Trop de tentatives. Veuillez demander un nouveau code.";
  } else if (!same_code(given, code)) {
    const int left = OTP_MAX_ATTEMPTS - *attempts;
    if (left > 0) {
      out.message = "Code incorrect. " + std::to_string(left) + " tentative(s) restante(s).";
    } else {
      is_used = true;
      out.message = "Code incorrect. Veuillez demander un nouveau code.";
    }
  } else {
    // Accepting uses the code up, so the same digits cannot succeed twice once the row is saved.
    is_used = true;
    verified_at = now;
    out.success = true;
  }
  write();
  return out;
}

// Counted from creation, not expiry, so a code stays on record for a day although it works for
// only minutes by default. Rows without a creation time never match the comparison; create always
// fills one in.
std::int64_t PatientOTPVerification::cleanup_expired(Session& s, Timestamp now) {
  return s.execute("DELETE FROM patient_otp_verifications WHERE created_at < :before",
                   {{"before", now - std::chrono::hours(24)}});
}

// Works like the external tokens: the digest goes into a copy and the caller gets the plain token
// back. A token supplied by the caller must be 64 characters long, or find_by_token will refuse
// it.
PublicBookingRequest PublicBookingRequest::create(Session& s, PublicBookingRequest r) {
  if (!r.created_at) r.created_at = utc_now();
  if (r.confirmation_token.empty()) r.confirmation_token = generate_token();
  PublicBookingRequest stored = r;
  stored.confirmation_token = digest(r.confirmation_token);
  r.id = s.insert("public_booking_requests", fields().insert_params(stored));
  return r;
}

// 48 is a multiple of 3, so the Base64 comes out even at 48 / 3 * 4 = 64 characters. find_by_token
// relies on that length; another byte count must change its test as well.
std::string PublicBookingRequest::generate_token() {
  const auto bytes = crypto::random_bytes(48);
  return crypto::jwt::base64url_encode(std::string(bytes.begin(), bytes.end()));
}

// Kept whole, unlike PatientExternalToken::digest, which cuts its result to 36 characters; the two
// are not interchangeable.
std::string PublicBookingRequest::digest(std::string_view token) {
  const auto hash = crypto::sha256(crypto::to_bytes(token));
  return crypto::jwt::base64url_encode(std::string(hash.begin(), hash.end()));
}

// The object found holds the digest in confirmation_token. At 43 characters it fails the length
// test if it is passed back in, so a confirmation link can be built only from what create
// returned.
std::optional<PublicBookingRequest> PublicBookingRequest::find_by_token(Session& s, std::string_view token) {
  if (token.size() != 64) return std::nullopt;
  static const std::string sql =
      "SELECT " + fields().select_list() + " FROM public_booking_requests WHERE confirmation_token = :token";
  auto r = s.query_one(sql, {{"token", digest(token)}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

namespace {

// A text member of the booked data; anything else (absent, a number, an object) reads as empty.
std::string booked_text(const nlohmann::ordered_json& data, const char* key) {
  if (!data.is_object()) return {};
  const auto it = data.find(key);
  // The type is tested first because get would throw on a number or null, and one odd field must
  // not make the whole booking unreadable.
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string trimmed_text(std::string_view v) {
  // The range from tab to carriage return covers the five ASCII control blanks. The bytes of
  // accented UTF-8 letters fall outside it, so trimming cannot cut into a name.
  const auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!v.empty() && blank(v.front())) v.remove_prefix(1);
  while (!v.empty() && blank(v.back())) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

// If one of the two names is missing, the joining space ends up at an edge and is trimmed away.
// Data that hold other keys but neither name give an empty string, not the fallback text.
std::string PublicBookingRequest::get_patient_name() const {
  if (!patient_data.is_object() || patient_data.empty()) return "Patient inconnu";
  return trimmed_text(booked_text(patient_data, "prenom") + " " + booked_text(patient_data, "nom"));
}

std::string PublicBookingRequest::get_patient_email() const { return booked_text(patient_data, "email"); }

std::string PublicBookingRequest::get_patient_phone() const { return booked_text(patient_data, "telephone"); }

// Listed by hand rather than taken from fields(), so a new column stays out until it is added
// here. The phone, client address and token are left out. The related names come from the caller,
// as this function makes no query.
nlohmann::ordered_json PublicBookingRequest::to_dict(const Related& related) const {
  const auto optional_text = [](const std::optional<std::string>& v) {
    // Both branches are wrapped as JSON because the conditional operator needs a common type; a
    // missing name becomes null rather than an empty string.
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  return {{"id", id},
          {"cabinet_id", cabinet_id},
          {"practitioner_id", practitioner_id},
          {"practitioner_name", optional_text(related.practitioner_name)},
          {"prestation_id", prestation_id},
          {"prestation_nom", optional_text(related.prestation_nom)},
          {"date_debut", format_iso(date_debut)},
          {"date_fin", format_iso(date_fin)},
          {"patient_name", get_patient_name()},
          {"patient_email", get_patient_email()},
          {"status", status},
          {"created_at", created_at ? nlohmann::ordered_json(format_iso(*created_at)) : nlohmann::ordered_json(nullptr)}};
}

// Sets the flag and the time together, in the object and in the row, and touches no other column.
// Call it once the mail has gone, as nothing is sent here.
void PublicBookingRequest::mark_email_sent(Session& s, Timestamp now) {
  email_sent = true;
  email_sent_at = now;
  s.update("public_booking_requests", id, {{"email_sent", true}, {"email_sent_at", now}});
}

}  // namespace qn::models
