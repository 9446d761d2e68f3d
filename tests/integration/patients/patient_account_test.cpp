// Portal accounts: the address kept in small letters, the password hashed, the lock-out after five
// failed checks in a row, on a fixed clock, one account per practice and address; the portal's session
// records; and the clean-ups of expired tokens, codes and session records.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/models/portail_patient.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::patient_accounts {
namespace {

using namespace std::chrono;
using models::PatientAccount;

// The clock is passed to each call that depends on time, so locks and expiries can be tested
// without waiting.
const sql::Timestamp kNow = sys_days{2026y / 3 / 10} + hours(9);

// Two practices, but a patient only in the first: `other` serves to show that accounts are kept
// apart by practice.
class PatientAccountTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = test::make_cabinet(s(), "Cabinet");
    other = test::make_cabinet(s(), "Autre");
    const auto user = test::make_user(s(), cabinet, "praticien", "Praticien");
    patient = test::make_patient(s(), cabinet, user, "MARTIN");
    s().commit();
  }
  std::int64_t cabinet = 0, other = 0, patient = 0;
};

TEST_F(PatientAccountTest, AddressInSmallLettersAndPasswordHashed) {
  const auto a = PatientAccount::create_account(s(), patient, cabinet, "Paul.Martin@Exemple.FR", "S3cret!pass", kNow);
  s().commit();
  EXPECT_EQ(a.email, "paul.martin@exemple.fr");
  EXPECT_NE(a.password_hash, "S3cret!pass");
  // The capitals differ from those given at creation, so the look-up has to lower the address as
  // well.
  const auto found = PatientAccount::get_by_email(s(), "PAUL.martin@exemple.fr", cabinet);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, a.id);
  EXPECT_TRUE(found->check_password("S3cret!pass"));
  // Unlike the address, the password keeps its case: one small letter in place of the capital is
  // refused.
  EXPECT_FALSE(found->check_password("s3cret!pass"));
  EXPECT_FALSE(PatientAccount::get_by_email(s(), "paul.martin@exemple.fr", other)) << "another practice's address";
}

TEST_F(PatientAccountTest, FifthFailureLocksForThirtyMinutesAndSignInResets) {
  auto a = PatientAccount::create_account(s(), patient, cabinet, "p@exemple.fr", "S3cret!pass", kNow);
  // Four failures leave the account open; the lock comes with the fifth, recorded after the loop.
  for (int i = 1; i <= 4; ++i) {
    a.increment_failed_attempts(s(), kNow);
    EXPECT_FALSE(a.is_locked(kNow)) << i;
  }
  a.increment_failed_attempts(s(), kNow);
  s().commit();
  const auto stored = PatientAccount::get_by_email(s(), "p@exemple.fr", cabinet);
  EXPECT_EQ(stored->failed_login_attempts, 5);
  EXPECT_TRUE(stored->is_locked(kNow + minutes(29)));
  // The end of the lock is not part of it: at 29 minutes the account is closed, at exactly 30 it
  // is open.
  EXPECT_FALSE(stored->is_locked(kNow + minutes(30))) << "unlocked once the time has passed";
  // The counter stays: the next failure locks again.
  auto later = *stored;
  // The count is still at its limit when the lock runs out, so a single new failure is enough.
  // Only a sign-in or an unlocking sets it back to zero.
  later.increment_failed_attempts(s(), kNow + minutes(31));
  EXPECT_TRUE(later.is_locked(kNow + minutes(32)));
  later.update_last_login(s(), kNow + minutes(70));
  s().commit();
  const auto signed_in = PatientAccount::get_by_email(s(), "p@exemple.fr", cabinet);
  EXPECT_EQ(signed_in->failed_login_attempts, 0);
  EXPECT_EQ(signed_in->last_login, kNow + minutes(70));
}

// Simultaneous sign-ins each read the account before any of them fails: every failure still counts,
// and the fifth locks the account whichever copy records it.
TEST_F(PatientAccountTest, FailuresRecordedFromCopiesReadTogetherAllCount) {
  PatientAccount::create_account(s(), patient, cabinet, "p@exemple.fr", "S3cret!pass", kNow);
  s().commit();
  std::vector<PatientAccount> copies;
  // All copies are read before any failure is recorded, so each of them holds a count of zero.
  for (int i = 0; i < PatientAccount::kLockAfterFailures; ++i)
    copies.push_back(*PatientAccount::get_by_email(s(), "p@exemple.fr", cabinet));
  // If each copy wrote its own count plus one, the stored value would end at 1. The addition
  // therefore has to build on the stored count, and the copy must take the result back to know of
  // the lock.
  for (auto& copy : copies) copy.increment_failed_attempts(s(), kNow);
  s().commit();
  EXPECT_TRUE(copies.back().is_locked(kNow)) << "the copy that recorded the fifth failure knows the lock";
  const auto stored = PatientAccount::get_by_email(s(), "p@exemple.fr", cabinet);
  EXPECT_EQ(stored->failed_login_attempts, PatientAccount::kLockAfterFailures);
  EXPECT_TRUE(stored->is_locked(kNow + minutes(29)));
}

TEST_F(PatientAccountTest, OneAccountPerPracticeAndAddress) {
  const auto second = test::make_patient(s(), cabinet, test::make_user(s(), cabinet, "second", "Praticien"), "DUPONT");
  const auto neighbour = test::make_patient(s(), other, test::make_user(s(), other, "voisin", "Praticien"), "VOISIN");
  PatientAccount::create_account(s(), patient, cabinet, "famille@exemple.fr", "S3cret!pass", kNow);
  // The first account is committed on its own, so the rollback further down cannot remove it.
  s().commit();
  try {
    // The address differs only in its capitals and becomes the same once lowered. The commit is
    // inside the `try` too, so a refusal is caught at either step.
    PatientAccount::create_account(s(), second, cabinet, "Famille@Exemple.fr", "S3cret!pass", kNow);
    s().commit();
    ADD_FAILURE() << "a second account of the address was stored";
  } catch (const std::exception& e) {
    EXPECT_TRUE(PatientAccount::is_duplicate_address_error(e)) << e.what();
    // The failed transaction must be closed before the session can store the neighbour's account.
    s().rollback();
  }
  // Another practice may hold the same address.
  EXPECT_NO_THROW(PatientAccount::create_account(s(), neighbour, other, "famille@exemple.fr", "S3cret!pass", kNow));
  s().commit();
}

TEST_F(PatientAccountTest, UnlockAndDictionaryForm) {
  auto a = PatientAccount::create_account(s(), patient, cabinet, "p@exemple.fr", "S3cret!pass", kNow);
  for (int i = 0; i < PatientAccount::kLockAfterFailures; ++i) a.increment_failed_attempts(s(), kNow);
  // The lock is worked out for the time passed in, which is why `to_dict` needs the clock.
  EXPECT_EQ(a.to_dict(kNow)["is_locked"], true);
  // Clears the end of the lock and the count together; with the count left at five, the next
  // failure would lock the account again.
  a.unlock_account(s());
  s().commit();
  const auto stored = PatientAccount::get_by_email(s(), "p@exemple.fr", cabinet);
  EXPECT_FALSE(stored->locked_until);
  EXPECT_EQ(stored->failed_login_attempts, 0);
  const auto dict = stored->to_dict(kNow);
  std::vector<std::string> keys;
  for (const auto& [key, value] : dict.items()) keys.push_back(key);
  // The exact list, order included, guards what leaves the model: the password hash, the count of
  // failures and the end of the lock are not in it, and a new key makes this fail.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "patient_id", "cabinet_id", "email", "is_active", "email_verified",
                                            "date_creation", "last_login", "is_locked"}));
  EXPECT_EQ(dict["is_locked"], false);
  // An account that never signed in keeps the key, with null as its value.
  EXPECT_TRUE(dict["last_login"].is_null());
}

TEST_F(PatientAccountTest, SessionRecordsKeepTheirTokenAsADigestAndExpire) {
  const auto a = PatientAccount::create_account(s(), patient, cabinet, "p@exemple.fr", "S3cret!pass", kNow);
  // Stores a session record with a chosen expiry, so that the three below lie after, just before
  // and exactly at `kNow`.
  const auto make = [&](const std::string& token, sql::Timestamp expiry) {
    models::PatientSession r;
    r.account_id = a.id;
    r.session_token = token;
    r.date_creation = kNow - hours(2);
    r.date_expiration = expiry;
    return models::PatientSession::create(s(), r);
  };
  auto live = make("jeton-vivant", kNow + hours(1));
  make("jeton-echu", kNow - seconds(1));
  make("jeton-a-l-instant", kNow);
  s().commit();
  // The plain token is not in the table, yet `find` reaches the record with it, because it looks
  // for the digest.
  EXPECT_FALSE(s().scalar("SELECT 1 FROM patient_sessions WHERE session_token = :t", {{"t", std::string("jeton-vivant")}}));
  ASSERT_TRUE(models::PatientSession::find(s(), "jeton-vivant"));
  EXPECT_TRUE(models::PatientSession::find(s(), "jeton-vivant")->is_valid(kNow));
  EXPECT_FALSE(models::PatientSession::find(s(), "jeton-a-l-instant")->is_valid(kNow)) << "expiry equal to now";
  // Validity and clean-up treat the limit differently: a record that expires exactly now is no
  // longer valid but is not removed yet. Two of the three are invalid, so a count of 2 would mean
  // that the limit had moved.
  EXPECT_EQ(models::PatientSession::cleanup_expired_sessions(s(), kNow), 1) << "only the one expired before now";
  live.update_activity(s(), kNow + minutes(5));
  live.invalidate(s());
  s().commit();
  // An ended session is still found, so finding a record does not mean that it may be used.
  const auto stored = models::PatientSession::find(s(), "jeton-vivant");
  EXPECT_FALSE(stored->is_active);
  EXPECT_EQ(stored->last_activity, kNow + minutes(5));
}

TEST_F(PatientAccountTest, CleanUpsRemoveOnlyWhatIsPastItsTime) {
  // Stores a link that expires at the given time and returns its id, so the survivor can be looked
  // for by id.
  const auto token = [&](sql::Timestamp expiry) {
    models::PatientExternalToken t;
    t.patient_id = patient;
    t.cabinet_id = cabinet;
    t.date_creation = expiry - days(3);
    t.date_expiration = expiry;
    return models::PatientExternalToken::create(s(), t).id;
  };
  token(kNow - days(31));
  // Expired links are kept for thirty days: at 31 days one goes, at exactly 30 it stays.
  const auto kept_token = token(kNow - days(30));
  // Codes are aged by their creation, the only time set here: 25 hours is too old, exactly 24 is
  // not.
  const auto code = [&](sql::Timestamp created) {
    models::PatientOTPVerification v;
    v.cabinet_id = cabinet;
    v.patient_id = patient;
    v.code = "123456";
    v.email_sent_to = "p@exemple.fr";
    v.created_at = created;
    return models::PatientOTPVerification::create(s(), v).id;
  };
  code(kNow - hours(25));
  const auto kept_code = code(kNow - hours(24));
  s().commit();
  EXPECT_EQ(models::PatientExternalToken::cleanup_expired_tokens(s(), kNow), 1);
  EXPECT_EQ(models::PatientOTPVerification::cleanup_expired(s(), kNow), 1);
  s().commit();
  // The counts above show that one row of each kind went; these look-ups show that it was the
  // right one.
  EXPECT_TRUE(s().scalar("SELECT 1 FROM patient_external_tokens WHERE id = :id", {{"id", kept_token}}));
  EXPECT_TRUE(s().scalar("SELECT 1 FROM patient_otp_verifications WHERE id = :id", {{"id", kept_code}}));
}

}  // namespace
}  // namespace qn::patient_accounts
