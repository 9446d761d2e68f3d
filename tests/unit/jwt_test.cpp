// HS256 tokens: the same bytes as the document server's own library writes, and every way a token can be
// refused, with the algorithm pinned so that a token never picks how it is checked.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "framework/crypto/crypto.hpp"
#include "framework/crypto/jwt.hpp"

namespace {

namespace jwt = qn::crypto::jwt;
using Json = nlohmann::ordered_json;
using jwt::Verdict;

const std::string kJwtSecret = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kJwtNow = 1'700'000'000;

std::string b64(std::string_view text) { return jwt::base64url_encode(text); }

// A token with any header and payload, signed with HS256 whatever the header says.
std::string forged(std::string_view header, std::string_view payload, const std::string& secret = kJwtSecret) {
  const std::string input = b64(header) + "." + b64(payload);
  const auto mac = qn::crypto::hmac_sha256(qn::crypto::to_bytes(secret), qn::crypto::to_bytes(input));
  return input + "." + b64(qn::crypto::to_string(mac));
}

TEST(Jwt, SameTokenAsTheDocumentServerLibrary) {
  // Written by npm jsonwebtoken: jwt.sign({key, status, url}, secret, {noTimestamp: true}).
  const std::string theirs =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJrZXkiOiJkb2NfNV8xNzAwMDAwMDAwIiwic3RhdHVzIjoyLCJ1cmwiOiJodHRwOi8veC_"
      "DqSJ9.XwDW-CY4wT8MZt129xomi3o0wQN6q0Eh3edDvTadVu8";
  const Json payload{{"key", "doc_5_1700000000"}, {"status", 2}, {"url", "http://x/é"}};
  EXPECT_EQ(jwt::sign_hs256(payload, kJwtSecret), theirs);
  Json claims;
  ASSERT_EQ(jwt::verify_hs256(theirs, kJwtSecret, kJwtNow, claims), Verdict::ok);
  EXPECT_EQ(claims, payload);
  EXPECT_EQ(claims.begin().key(), "key") << "the payload keeps its order";
}

TEST(Jwt, TimesAreCheckedOnlyWhenPresent) {
  struct Case {
    const char* name;
    Json payload;
    Verdict expected;
  };
  const Case cases[] = {
      {"no times", {{"key", "k"}}, Verdict::ok},
      {"expires later", {{"exp", kJwtNow + 1}}, Verdict::ok},
      {"expires now", {{"exp", kJwtNow}}, Verdict::expired},
      {"expired", {{"exp", kJwtNow - 60}}, Verdict::expired},
      {"valid from now", {{"nbf", kJwtNow}}, Verdict::ok},
      {"not yet valid", {{"nbf", kJwtNow + 1}}, Verdict::not_yet_valid},
      {"fractional expiry passed", {{"exp", kJwtNow - 0.5}}, Verdict::expired},
      {"expiry as text", {{"exp", std::to_string(kJwtNow + 60)}}, Verdict::bad_claim},
      {"not-before as boolean", {{"nbf", true}}, Verdict::bad_claim},
  };
  for (const auto& c : cases) {
    Json claims;
    EXPECT_EQ(jwt::verify_hs256(jwt::sign_hs256(c.payload, kJwtSecret), kJwtSecret, kJwtNow, claims), c.expected)
        << c.name;
    EXPECT_EQ(claims.is_null(), c.expected != Verdict::ok) << c.name;
  }
}

TEST(Jwt, RefusedTokens) {
  const std::string good = jwt::sign_hs256(Json{{"key", "k"}}, kJwtSecret);
  const std::string payload = R"({"key":"k"})";
  std::string tampered = good;
  tampered[tampered.find('.') + 2] ^= 1;
  struct Case {
    const char* name;
    std::string token;
    std::string secret;
    Verdict expected;
  };
  const Case cases[] = {
      {"alg none without signature", b64(R"({"alg":"none"})") + "." + b64(payload) + ".", kJwtSecret,
       Verdict::algorithm},
      {"alg none signed anyway", forged(R"({"alg":"none","typ":"JWT"})", payload), kJwtSecret, Verdict::algorithm},
      {"HS512 from the library",
       "eyJhbGciOiJIUzUxMiIsInR5cCI6IkpXVCJ9.eyJrZXkiOiJrIn0.D_Um9iFu6-TetglSb9gxYveyPZyi-Q8i4d5ghlNoaBcCoELHT-"
       "dBCOXT0htaPa7_9l3Xbh-Ppzc9RZDmIzD41w",
       kJwtSecret, Verdict::algorithm},
      {"RS256 header over an HMAC", forged(R"({"alg":"RS256"})", payload), kJwtSecret, Verdict::algorithm},
      {"alg in lower case", forged(R"({"alg":"hs256"})", payload), kJwtSecret, Verdict::algorithm},
      {"no alg", forged(R"({"typ":"JWT"})", payload), kJwtSecret, Verdict::algorithm},
      {"other secret", good, kJwtSecret + "x", Verdict::signature},
      {"empty secret", forged(R"({"alg":"HS256"})", payload, ""), "", Verdict::signature},
      {"payload changed", tampered, kJwtSecret, Verdict::signature},
      {"signature cut", good.substr(0, good.size() - 1), kJwtSecret, Verdict::signature},
      {"two parts", good.substr(0, good.rfind('.')), kJwtSecret, Verdict::malformed},
      {"four parts", good + ".x", kJwtSecret, Verdict::malformed},
      {"padded part", forged(R"({"alg":"HS256"})", payload) + "=", kJwtSecret, Verdict::malformed},
      {"header no object", forged(R"(["HS256"])", payload), kJwtSecret, Verdict::malformed},
      {"payload an array", forged(R"({"alg":"HS256"})", "[1,2]"), kJwtSecret, Verdict::malformed},
      {"payload no JSON", forged(R"({"alg":"HS256"})", "key"), kJwtSecret, Verdict::malformed},
      {"empty", "", kJwtSecret, Verdict::malformed},
  };
  for (const auto& c : cases) {
    Json claims;
    EXPECT_EQ(jwt::verify_hs256(c.token, c.secret, kJwtNow, claims), c.expected) << c.name;
    EXPECT_TRUE(claims.is_null()) << c.name;
  }
}

TEST(Jwt, Base64UrlIsStrict) {
  std::string out;
  for (std::string_view ok : {"", "Zg", "Zm8", "Zm9v", "-_8"}) EXPECT_TRUE(jwt::base64url_decode(ok, out)) << ok;
  for (std::string_view bad : {"Z", "Zg==", "Zm+v", "Zm/v", "Zm9v\n"}) EXPECT_FALSE(jwt::base64url_decode(bad, out)) << bad;
  EXPECT_EQ(jwt::base64url_encode("\xfb\xff"), "-_8");
}

}  // namespace
