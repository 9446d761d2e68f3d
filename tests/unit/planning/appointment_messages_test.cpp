// How the planning pages word a creation's series and an appointment e-mail's answer.
#include <gtest/gtest.h>

#include "app/planning/rendezvous_service.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/services/scheduling/appointment_rules.hpp"

namespace {

using qn::services::EmailResult;
using qn::services::RendezVousService;
using qn::services::scheduling::mail_outcome;
using Kind = qn::services::scheduling::MailOutcome::Kind;

// A count of zero drops its part together with the "et", and two zeros give no suffix at all. Each
// word takes its plural from its own count: with 3 and 1, "récurrents" has an s and
// "supplémentaire" has none.
TEST(AppointmentMessages, SeriesSuffix) {
  EXPECT_EQ(RendezVousService::series_suffix(0, 0), "");
  EXPECT_EQ(RendezVousService::series_suffix(1, 0), " + 1 récurrent");
  EXPECT_EQ(RendezVousService::series_suffix(0, 1), " + 1 supplémentaire");
  EXPECT_EQ(RendezVousService::series_suffix(3, 1), " + 3 récurrents et 1 supplémentaire");
  EXPECT_EQ(RendezVousService::series_suffix(4, 2), " + 4 récurrents et 2 supplémentaires");
}

// Runs one mail result through mail_outcome and checks its kind, its error text and its warning,
// which must be raised exactly when there is an error text. The message is printed on failure to
// tell the calls apart.
void expect_outcome(bool success, std::optional<std::string> message, Kind kind, std::optional<std::string> error) {
  EmailResult result;
  result.success = success;
  result.message = message;
  const auto got = mail_outcome(result);
  EXPECT_EQ(got.kind, kind) << message.value_or("(none)");
  EXPECT_EQ(got.error, error) << message.value_or("(none)");
  EXPECT_EQ(got.warns(), error.has_value()) << message.value_or("(none)");
}

TEST(AppointmentMessages, MailOutcome) {
  expect_outcome(true, std::nullopt, Kind::sent, std::nullopt);
  // A message saying that the mail is switched off decides the kind whether or not success is set,
  // and it is not an error.
  expect_outcome(true, "Confirmation de RDV désactivée", Kind::switched_off, std::nullopt);
  expect_outcome(false, "Notification désactivée par le cabinet", Kind::switched_off, std::nullopt);
  expect_outcome(false, "550 boîte inconnue", Kind::failed, "550 boîte inconnue");
  // A failure with an empty or absent message is still a failure, but with no text to show it
  // gives no warning.
  expect_outcome(false, "", Kind::failed, std::nullopt);
  expect_outcome(false, std::nullopt, Kind::failed, std::nullopt);
}

}  // namespace
