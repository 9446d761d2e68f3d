// The masked address the identification shows: first and last characters of the local part around
// asterisks, the domain as it is.
#include <gtest/gtest.h>

#include "app/public_booking/booking_service.hpp"

namespace {

TEST(BookingMaskEmail, Forms) {
  struct Case {
    const char* address;
    const char* masked;
  };
  const Case cases[] = {
      {"jean@exemple.fr", "j**n@exemple.fr"},
      {"abc@exemple.fr", "a*c@exemple.fr"},
      {"ab@exemple.fr", "a*@exemple.fr"},
      {"a@exemple.fr", "a*@exemple.fr"},
      {"@exemple.fr", "***@exemple.fr"},
      {"élodie.noël@exemple.fr", "é*********l@exemple.fr"},
      {"a@b@c", "a*@b"},
      {"sans-arobase", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(qn::public_booking::mask_email(c.address), c.masked) << c.address;
}

}  // namespace
