// The generator's pure rules: the social-security number and e-mail of a patient, the tags it accepts.
#include <string>

#include <gtest/gtest.h>

#include "app/superadmin/seed_generator.hpp"

namespace qn::superadmin {
namespace {

// Checks the seed generator's rules for patient identities, tags and random draws. The draws come
// from SeedRandom objects with fixed seeds, so a failure can be repeated exactly. Where a value
// has a random part, the tests loop many times and check its layout and bounds rather than one
// fixed result.
bool all_digits(const std::string& s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

TEST(SeedRules, SocialSecurityNumberOfPractice3Patient7) {
  SeedRandom random(7);
  for (int round = 0; round < 200; ++round) {
    const char sexe = round % 2 ? 'M' : 'F';
    const std::string nir = seed_numero_ss(sexe, 1987, 4, 3, 7, random);
    ASSERT_EQ(nir.size(), 15u) << nir;
    ASSERT_TRUE(all_digits(nir)) << nir;
    EXPECT_EQ(nir[0], sexe == 'M' ? '1' : '2');
    EXPECT_EQ(nir.substr(1, 2), "87");
    EXPECT_EQ(nir.substr(3, 2), "04");
    EXPECT_EQ(nir.substr(5, 2), "37");  // (3 × 10 + 7) mod 99
    // The 15 digits split as 1 + 2 + 2 + 2 + 3 + 3 + 2. The digit check above is fatal, so stoi
    // never sees text it would throw on.
    const int a = std::stoi(nir.substr(7, 3)), b = std::stoi(nir.substr(10, 3)), key = std::stoi(nir.substr(13, 2));
    EXPECT_TRUE(a >= 1 && a <= 999 && b >= 1 && b <= 999 && key >= 1 && key <= 97) << nir;
  }
  // The practice's part wraps at 99; a year 2005 gives "05".
  SeedRandom other(1);
  EXPECT_EQ(seed_numero_ss('M', 2005, 12, 12, 5, other).substr(1, 6), "051226");  // 125 mod 99 = 26
}

TEST(SeedRules, EmailOfPractice3Patient7) {
  SeedRandom random(11);
  bool forms[3] = {false, false, false};
  for (int round = 0; round < 200; ++round) {
    const std::string email = seed_email("Jean-Éric", "Le Goff", 3, 7, random);
    const auto at = email.find('@');
    ASSERT_NE(at, std::string::npos) << email;
    const std::string local = email.substr(0, at);
    EXPECT_TRUE(local.ends_with("3007")) << email;
    if (local == "jeaneric.legoff3007") forms[0] = true;
    else if (local == "jeanericlegoff3007") forms[1] = true;
    else if (local == "jlegoff3007") forms[2] = true;
    else ADD_FAILURE() << email;
    // The search goes byte by byte, so É counts as its two UTF-8 bytes and the first of them also
    // catches other accented letters that begin with it.
    EXPECT_EQ(local.find_first_of(" -ÉA"), std::string::npos) << email;
    EXPECT_TRUE(email.ends_with(".test")) << email;
  }
  // Every spelling must turn up at least once in the 200 draws. The fixed seed makes this
  // repeatable, but a change in how many draws an address uses can alter the outcome.
  EXPECT_TRUE(forms[0] && forms[1] && forms[2]);
}

TEST(SeedRules, TagsAndMarker) {
  struct Case {
    const char* tag;
    bool valid;
  };
  for (const Case& c : {Case{"seed-test", true}, Case{"formation_cabinet_12", true}, Case{"A9", true},
                        Case{"", false}, Case{"50%", false}, Case{"a]b", false}, Case{"a b", false},
                        Case{"é", false}, Case{"x'y", false}}) {
    SCOPED_TRACE(c.tag);
    EXPECT_EQ(is_valid_tag(c.tag), c.valid);
  }
  // The length limit is inclusive: 50 characters pass and 51 don't.
  EXPECT_TRUE(is_valid_tag(std::string(50, 'a')));
  EXPECT_FALSE(is_valid_tag(std::string(51, 'a')));
  EXPECT_EQ(seed_marker("seed-test"), "[SEED:seed-test]");
}

TEST(SeedRules, FixedSeedDrawsTheSameSequence) {
  SeedRandom a(42), b(42);
  for (int i = 0; i < 50; ++i) ASSERT_EQ(a.between(1, 1000), b.between(1, 1000));
  SeedRandom c(5);
  for (int i = 0; i < 500; ++i) {
    // Both bounds may be drawn, so 3 and 8 are valid results.
    const int v = c.between(3, 8);
    ASSERT_TRUE(v >= 3 && v <= 8);
  }
}

}  // namespace
}  // namespace qn::superadmin
