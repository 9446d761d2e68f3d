// Portal accounts: the address kept in small letters, the password hashed, and the lock-out after five
// failed checks in a row, on a fixed clock.
#include <gtest/gtest.h>

#include <chrono>

#include "app/models/portail_patient.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::patient_accounts {
namespace {

using namespace std::chrono;
using models::PatientAccount;

const sql::Timestamp kNow = sys_days{2026y / 3 / 10} + hours(9);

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
  const auto found = PatientAccount::get_by_email(s(), "PAUL.martin@exemple.fr", cabinet);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, a.id);
  EXPECT_TRUE(found->check_password("S3cret!pass"));
  EXPECT_FALSE(found->check_password("s3cret!pass"));
  EXPECT_FALSE(PatientAccount::get_by_email(s(), "paul.martin@exemple.fr", other)) << "another practice's address";
}

TEST_F(PatientAccountTest, FifthFailureLocksForThirtyMinutesAndSignInResets) {
  auto a = PatientAccount::create_account(s(), patient, cabinet, "p@exemple.fr", "S3cret!pass", kNow);
  for (int i = 1; i <= 4; ++i) {
    a.increment_failed_attempts(s(), kNow);
    EXPECT_FALSE(a.is_locked(kNow)) << i;
  }
  a.increment_failed_attempts(s(), kNow);
  s().commit();
  const auto stored = PatientAccount::get_by_email(s(), "p@exemple.fr", cabinet);
  EXPECT_EQ(stored->failed_login_attempts, 5);
  EXPECT_TRUE(stored->is_locked(kNow + minutes(29)));
  EXPECT_FALSE(stored->is_locked(kNow + minutes(30))) << "unlocked once the time has passed";
  // The counter stays: the next failure locks again.
  auto later = *stored;
  later.increment_failed_attempts(s(), kNow + minutes(31));
  EXPECT_TRUE(later.is_locked(kNow + minutes(32)));
  later.update_last_login(s(), kNow + minutes(70));
  s().commit();
  const auto signed_in = PatientAccount::get_by_email(s(), "p@exemple.fr", cabinet);
  EXPECT_EQ(signed_in->failed_login_attempts, 0);
  EXPECT_EQ(signed_in->last_login, kNow + minutes(70));
}

}  // namespace
}  // namespace qn::patient_accounts
