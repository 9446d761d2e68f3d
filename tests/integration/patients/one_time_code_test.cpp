// One-time codes of online booking: drawing, voiding of the open codes, and the order of the checks of a
// try, on a fixed clock.
#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "app/models/portail_patient.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::one_time_codes {
namespace {

using namespace std::chrono;
using models::PatientOTPVerification;

// Every time in these tests is counted from this instant and handed to the calls, so limits can be
// checked to the second.
const sql::Timestamp kNow = sys_days{2026y / 3 / 10} + hours(9);

class OneTimeCode : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = test::make_cabinet(s(), "Cabinet");
    const auto user = test::make_user(s(), cabinet, "praticien", "Praticien");
    patient = test::make_patient(s(), cabinet, user, "MARTIN");
    s().commit();
  }
  // Always draws for the same patient, so a second call voids the code of the first.
  PatientOTPVerification fresh() {
    return PatientOTPVerification::create_for_patient(s(), cabinet, patient, "p@exemple.fr", "10.0.0.1", "ua", kNow);
  }
  // Reads the row again, so the checks see what was stored and not what a copy in memory holds.
  // The same field list makes the query and reads the result, which keeps the columns in step.
  PatientOTPVerification reload(std::int64_t id) {
    auto r = s().query_one("SELECT " + PatientOTPVerification::fields().select_list() +
                               " FROM patient_otp_verifications WHERE id = :id",
                           {{"id", id}});
    return PatientOTPVerification::fields().from_row(*r);
  }
  std::int64_t cabinet = 0, patient = 0;
};

TEST(OneTimeCodeDraw, SixDigitsSpreadOverEveryDigit) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const auto code = PatientOTPVerification::generate_code();
    // A small draw must keep its leading zeros to reach six characters.
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) {
      ASSERT_TRUE(c >= '0' && c <= '9') << code;
      seen.insert(c);
    }
  }
  // With 1200 digits drawn, a fair draw practically never misses one of the ten, so a failure here
  // points to the drawing and not to chance.
  EXPECT_EQ(seen.size(), 10u);
}

TEST_F(OneTimeCode, ANewCodeVoidsTheOpenOnesOfThePatientOnly) {
  const auto first = fresh();
  auto expired = first;  // an old one already past its time stays as it was
  // Without its id the copy is stored as a row of its own beside `first`. It must be there before
  // the second draw, which is the step that voids codes.
  expired.id = 0;
  expired.code = "000000";
  expired.expires_at = kNow - minutes(1);
  expired = PatientOTPVerification::create(s(), expired);
  const auto second = fresh();
  EXPECT_TRUE(reload(first.id).is_used.value_or(false));
  EXPECT_FALSE(reload(expired.id).is_used.value_or(false));
  EXPECT_FALSE(reload(second.id).is_used.value_or(false));
  EXPECT_EQ(reload(second.id).expires_at, kNow + minutes(10));
  // The code is right and still within its ten minutes, so only the voiding can refuse it.
  const auto verdict = reload(first.id).verify(s(), first.code, kNow);
  EXPECT_FALSE(verdict.success);
  EXPECT_EQ(verdict.message, "Ce code a déjà été utilisé.");
}

struct TryCase {
  const char* name;
  std::vector<bool> right;  // each try: the right code or a wrong one
  seconds late;             // clock of the tries past creation + 10 minutes (negative: before)
  bool success;             // of the last try
  const char* message;      // of the last try
  bool used_after;
};

class OneTimeCodeTries : public OneTimeCode, public ::testing::WithParamInterface<TryCase> {};

TEST_P(OneTimeCodeTries, FollowTheRuleOrder) {
  const auto& c = GetParam();
  auto code = fresh();
  // All tries of a case happen at this one instant, so only their number and order change the
  // outcome.
  const auto when = code.expires_at + c.late;
  PatientOTPVerification::Outcome last;
  for (bool right : c.right) {
    // Each try starts from the stored row, as separate requests would, so the count of failures
    // has to come from the database.
    code = reload(code.id);
    // The wrong code must differ from the drawn one, so "000000" takes over when the draw happens
    // to be "999999".
    last = code.verify(s(), right ? code.code : (code.code == "999999" ? "000000" : "999999"), when);
  }
  EXPECT_EQ(last.success, c.success);
  EXPECT_EQ(last.message, c.message);
  const auto after = reload(code.id);
  EXPECT_EQ(after.is_used.value_or(false), c.used_after);
  // Every try counts, also one on an expired or voided code: `right_after_voiding` ends at 4 and
  // `one_second_late` at 1.
  EXPECT_EQ(after.attempts.value_or(0), static_cast<int>(c.right.size()));
  // A voided code and a verified one are both marked used; only the time of verification tells
  // them apart.
  EXPECT_EQ(after.verified_at.has_value(), c.success);
}

// The cases sit on both sides of two limits. A code is still good at the very second of its expiry
// and refused one second later. Three tries are allowed: the third still succeeds with the right
// code, but a third wrong one voids the code, and after that even the right one fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, OneTimeCodeTries,
    ::testing::Values(
        TryCase{"right_first", {true}, -minutes(5), true, "", true},
        TryCase{"expiry_equal_to_now_still_open", {true}, seconds(0), true, "", true},
        TryCase{"one_second_late", {true}, seconds(1), false, "Ce code a expiré. Veuillez en demander un nouveau.", false},
        TryCase{"first_wrong", {false}, -minutes(5), false, "Code incorrect. 2 tentative(s) restante(s).", false},
        TryCase{"second_wrong", {false, false}, -minutes(5), false, "Code incorrect. 1 tentative(s) restante(s).", false},
        TryCase{"third_wrong_voids", {false, false, false}, -minutes(5), false,
                "Code incorrect. Veuillez demander un nouveau code.", true},
        TryCase{"right_at_third", {false, false, true}, -minutes(5), true, "", true},
        TryCase{"right_after_voiding", {false, false, false, true}, -minutes(5), false, "Ce code a déjà été utilisé.",
                true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qn::one_time_codes
