// The booking record as stored: only the digest of its confirmation token is kept, the token itself finds
// the record, and nothing else does (the digest, another token, a text of another length).
#include <gtest/gtest.h>

#include <chrono>

#include "app/models/planning.hpp"
#include "app/models/portail_patient.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::booking_records {
namespace {

using namespace std::chrono;
using models::PublicBookingRequest;

// Both tests start from one committed booking made by booked(). The object it returns still holds
// the plain token, which the table does not, so a test must keep it to look the record up.
class BookingRecordStore : public test::DatabaseTest {
 protected:
  PublicBookingRequest booked() {
    const auto cabinet = test::make_cabinet(s(), "Cabinet");
    const auto user = test::make_user(s(), cabinet, "praticien", "Praticien");
    models::Prestation p;
    p.cabinet_id = cabinet;
    p.nom = "Bilan";
    p.categorie = "Bilan";
    p.created_by = user;
    PublicBookingRequest b;
    b.cabinet_id = cabinet;
    b.practitioner_id = user;
    b.prestation_id = models::Prestation::create(s(), p).id;
    b.date_debut = sys_days{2025y / 3 / 5} + hours(9);
    b.date_fin = b.date_debut + minutes(30);
    b.patient_data = {{"nom", "MARTIN"}, {"prenom", "Léa"}};
    // The result of create() replaces the local object because it carries the id and the plain
    // token, neither of which is set above.
    b = PublicBookingRequest::create(s(), b);
    s().commit();
    return b;
  }
};

TEST_F(BookingRecordStore, OnlyTheTokenFindsTheRecord) {
  const auto b = booked();
  ASSERT_EQ(b.confirmation_token.size(), 64u);
  // Raw SQL bypasses the model and shows what the column itself holds.
  const auto stored = s().scalar("SELECT confirmation_token FROM public_booking_requests WHERE id = :id", {{"id", b.id}});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->as_string(), PublicBookingRequest::digest(b.confirmation_token));
  EXPECT_NE(stored->as_string(), b.confirmation_token);

  const auto found = PublicBookingRequest::find_by_token(s(), b.confirmation_token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, b.id);
  EXPECT_EQ(found->get_patient_name(), "Léa MARTIN");

  auto other = b.confirmation_token;
  // The replacement depends on the current character, so the altered token differs from the real
  // one whatever was drawn: 'x' becomes 'y', anything else becomes 'x'.
  other[10] = other[10] == 'x' ? 'y' : 'x';
  // The stored digest is among the wrong texts, so reading the column does not give a usable
  // token. The others are a changed token of the right length, a 63-character prefix and an empty
  // text.
  for (const std::string& wrong : {stored->as_string(), other, b.confirmation_token.substr(0, 63), std::string()})
    EXPECT_FALSE(PublicBookingRequest::find_by_token(s(), wrong)) << wrong;
}

TEST_F(BookingRecordStore, EmailSentIsRecorded) {
  auto b = booked();
  const auto at = sys_days{2025y / 3 / 1} + hours(8);
  b.mark_email_sent(s(), at);
  s().commit();
  // Reloading by token checks the saved row rather than the object that was just modified.
  const auto found = PublicBookingRequest::find_by_token(s(), b.confirmation_token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->email_sent, true);
  EXPECT_EQ(found->email_sent_at, at);
}

}  // namespace
}  // namespace qn::booking_records
