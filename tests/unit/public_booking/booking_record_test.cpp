// The online booking record's own rules, without a database: its confirmation token and stored digest,
// the booked patient's name and contact read from data that may hold anything, and its dictionary.
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/portail_patient.hpp"

namespace {

using qn::models::PublicBookingRequest;
using Json = nlohmann::ordered_json;

// Checks length and alphabet on twenty tokens. A wrong length ends the test at once, while a wrong
// character is reported with its token and the loop goes on.
TEST(BookingRecordToken, SixtyFourUrlSafeCharactersEachTimeNew) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    const auto t = PublicBookingRequest::generate_token();
    ASSERT_EQ(t.size(), 64u);
    for (char c : t)
      EXPECT_TRUE((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
          << t;
    seen.insert(t);
  }
  // The set drops duplicates, so a single repeated token would leave fewer than twenty entries.
  EXPECT_EQ(seen.size(), 20u);
}

// The digest has to be repeatable, or a token presented later could not be matched with the stored
// value. It may take up to 64 characters.
TEST(BookingRecordToken, DigestIsStableFitsItsColumnAndDiffersFromTheToken) {
  const auto t = PublicBookingRequest::generate_token();
  const auto d = PublicBookingRequest::digest(t);
  EXPECT_EQ(d, PublicBookingRequest::digest(t));
  EXPECT_LE(d.size(), 64u);
  EXPECT_NE(d, t);
  // One changed character of the token gives another digest.
  auto other = t;
  // The last character becomes 'A', or 'B' if it already was 'A', so the altered token is sure to
  // differ from the first while keeping its length and alphabet.
  other.back() = other.back() == 'A' ? 'B' : 'A';
  EXPECT_NE(PublicBookingRequest::digest(other), d);
}

// The name is the first name, then the family name, trimmed, with no stray space when one is
// absent. An empty object gives "Patient inconnu", but fields that are present with a non-text
// value give an empty name, not that fallback. Email and phone fall back to an empty string in
// both situations.
TEST(BookingRecordPatient, NameAndContactReadOnlyTexts) {
  struct Case {
    Json data;
    const char* name;
    const char* email;
    const char* phone;
  };
  const Case cases[] = {
      {{{"nom", "MARTIN"}, {"prenom", "Léa"}, {"email", "lea@exemple.fr"}, {"telephone", "06 12"}},
       "Léa MARTIN", "lea@exemple.fr", "06 12"},
      {{{"nom", "  MARTIN "}}, "MARTIN", "", ""},
      {{{"prenom", "Léa"}}, "Léa", "", ""},
      {Json::object(), "Patient inconnu", "", ""},
      // Whatever the page posted is kept as received: a number or an object is no name.
      {{{"nom", 12}, {"prenom", Json::object()}, {"email", Json::array()}, {"telephone", 612}}, "", "", ""},
  };
  for (const auto& c : cases) {
    PublicBookingRequest r;
    r.patient_data = c.data;
    EXPECT_EQ(r.get_patient_name(), c.name) << c.data.dump();
    EXPECT_EQ(r.get_patient_email(), c.email) << c.data.dump();
    EXPECT_EQ(r.get_patient_phone(), c.phone) << c.data.dump();
  }
}

// The record holds only the ids of the practitioner and the service, so their names are handed to
// to_dict by the caller.
TEST(BookingRecordDict, NamesTheRelatedRowsOrNull) {
  PublicBookingRequest r;
  r.id = 4;
  r.cabinet_id = 1;
  r.practitioner_id = 2;
  r.prestation_id = 3;
  // Nine o'clock on 5 March 2025, expected back as "2025-03-05T09:00:00" with no zone suffix. The
  // end is derived from it, thirty minutes later.
  r.date_debut = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + std::chrono::hours{9};
  r.date_fin = r.date_debut + std::chrono::minutes{30};
  r.patient_data = {{"nom", "MARTIN"}, {"prenom", "Léa"}, {"email", "lea@exemple.fr"}};
  r.confirmation_token = "secret";
  const auto d = r.to_dict({.practitioner_name = "Anne Praticienne", .prestation_nom = "Bilan"});
  // Comparing the dumped text also checks the order of the keys, since ordered_json keeps
  // insertion order. The status "confirmed" and the null created_at come from members this test
  // leaves unset.
  EXPECT_EQ(d.dump(), Json({{"id", 4},
                            {"cabinet_id", 1},
                            {"practitioner_id", 2},
                            {"practitioner_name", "Anne Praticienne"},
                            {"prestation_id", 3},
                            {"prestation_nom", "Bilan"},
                            {"date_debut", "2025-03-05T09:00:00"},
                            {"date_fin", "2025-03-05T09:30:00"},
                            {"patient_name", "Léa MARTIN"},
                            {"patient_email", "lea@exemple.fr"},
                            {"status", "confirmed"},
                            {"created_at", nullptr}})
                          .dump());
  // Without names the two keys must still be there, holding null: reading an absent key of a const
  // JSON object with [] is undefined.
  const auto gone = r.to_dict({});
  EXPECT_TRUE(gone["practitioner_name"].is_null());
  EXPECT_TRUE(gone["prestation_nom"].is_null());
  EXPECT_EQ(d.dump().find("secret"), std::string::npos) << "the token never leaves in the dictionary";
}

}  // namespace
