// What the database does to the records that point to a patient when the patient row goes: refused
// while one of them holds it, assessments removed with it, tasks, e-mail log rows and booking requests
// kept without it.
#include <string>

#include <gtest/gtest.h>

#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace {

using qn::sql::DatabaseError;
using qn::sql::ErrorKind;

class PatientRelations : public qn::test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = qn::test::make_cabinet(s(), "Cabinet A");
    user = qn::test::make_user(s(), cabinet, "praticien", "Praticien");
    patient = qn::test::make_patient(s(), cabinet, user, "MARTIN");
    s().commit();
  }

  // Deletes the patient row alone; answers the kind of the refusal, or nothing when it went.
  std::optional<ErrorKind> delete_patient() {
    try {
      s().execute("DELETE FROM patients WHERE id = :id", {{"id", patient}});
      s().commit();
      return std::nullopt;
    } catch (const DatabaseError& e) {
      s().rollback();
      return e.kind;
    }
  }
  std::int64_t count(const std::string& table, const std::string& where = "patient_id = :id") {
    return s().scalar("SELECT COUNT(*) FROM " + table + " WHERE " + where, {{"id", patient}})->as_int();
  }

  std::int64_t cabinet = 0, user = 0, patient = 0;
};

class PatientHeldBy : public PatientRelations, public ::testing::WithParamInterface<std::string> {};

TEST_P(PatientHeldBy, RefusesTheRemovalAndKeepsEverything) {
  const std::string table = GetParam();
  qn::test::make_patient_record(s(), table, cabinet, patient, user);
  qn::test::make_bilan(s(), cabinet, patient, user);
  s().commit();

  EXPECT_EQ(delete_patient(), ErrorKind::foreign_key_violation);
  EXPECT_EQ(count("patients", "id = :id"), 1);
  EXPECT_EQ(count(table), 1);
  EXPECT_EQ(count("bilans"), 1);
}

INSTANTIATE_TEST_SUITE_P(Records, PatientHeldBy,
                         ::testing::Values("seances", "seances_reeducation", "documents", "patient_files",
                                           "rendezvous", "dossiers_orthoptie", "patient_accounts",
                                           "patient_external_tokens", "patient_otp_verifications"));

TEST_F(PatientRelations, AssessmentsGoWithThePatientAndLooseLinksAreEmptied) {
  qn::test::make_bilan(s(), cabinet, patient, user);
  qn::test::make_bilan(s(), cabinet, patient, user);
  const auto task = qn::test::make_task(s(), cabinet, patient, user);
  const auto mail = qn::test::make_email_log(s(), cabinet, patient, user);
  qn::test::make_patient_record(s(), "public_booking_requests", cabinet, patient, user);
  s().commit();

  EXPECT_EQ(delete_patient(), std::nullopt);
  EXPECT_EQ(count("bilans"), 0);
  EXPECT_TRUE(s().query_one("SELECT patient_id FROM taches WHERE id = :t", {{"t", task}})->is_null("patient_id"));
  EXPECT_TRUE(s().query_one("SELECT patient_id FROM email_logs WHERE id = :m", {{"m", mail}})->is_null("patient_id"));
  EXPECT_EQ(s().scalar("SELECT COUNT(*) FROM public_booking_requests WHERE patient_id IS NULL")->as_int(), 1);
}

// A billing session or an e-mail log row that names one of the patient's assessments holds the
// assessment, and so the patient, even when the row itself names no patient.
TEST_F(PatientRelations, AnAssessmentHeldByAMailOrABillingSessionHoldsThePatient) {
  const auto other = qn::test::make_patient(s(), cabinet, user, "DURAND");
  const auto bilan = qn::test::make_bilan(s(), cabinet, patient, user);
  qn::test::make_email_log(s(), cabinet, std::nullopt, user, bilan);
  s().commit();
  EXPECT_EQ(delete_patient(), ErrorKind::foreign_key_violation);
  EXPECT_EQ(count("bilans"), 1);

  s().execute("DELETE FROM email_logs");
  qn::test::make_billing_session(s(), cabinet, other, user, bilan);
  s().commit();
  EXPECT_EQ(delete_patient(), ErrorKind::foreign_key_violation);
  EXPECT_EQ(count("bilans"), 1);
}

}  // namespace
