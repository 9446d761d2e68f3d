// The secure-messaging account's rules that need no database: when it is complete, when its token has
// expired, how its secrets are stored and read back (the older forms included), and its dictionary.
#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/mssante.hpp"
#include "framework/crypto/settings_cipher.hpp"

namespace {

using namespace std::chrono;
using qn::crypto::SettingsCipher;
using qn::models::MSSanteSettings;

// Checks the account model on records built in memory, with a real cipher made from a fixed
// 40-character key. The tests start from a bare or a saved-looking record, then either go through
// the setters or write stored text straight into the fields to imitate older rows, and read the
// result back through the decrypt methods or the dictionary. The cipher is built on first use and
// shared, which works because it is handed out as const.
const SettingsCipher& mssante_cipher() {
  static const SettingsCipher cipher(std::string(40, 'k'));
  return cipher;
}

// A record that looks saved: it has an id, unlike the bare one at the end of the dictionary test,
// whose columns come out as null. The other values are the defaults that test spells out, such as
// port 587 and password mode.
MSSanteSettings stored_account() {
  auto a = MSSanteSettings::with_defaults(7, "relay.example");
  a.id = 1;
  a.smtp_user = "lea.martin@ortho.mssante.fr";
  return a;
}

// An account is complete when it has an address and the secret its own mode uses. The other mode's
// secret doesn't count, and an unknown mode is never complete, even with both.
TEST(MSSanteAccountRules, CompletenessFollowsTheMode) {
  struct Case {
    const char* name;
    std::string mode;
    std::string user;
    std::optional<std::string> password, token;
    bool complete;
  };
  // "enc:v1:x" is not a readable secret: no cipher is passed to the check, so it can look only at
  // whether a value is present. An empty password counts as absent.
  const Case cases[] = {
      {"password mode with a password", "password", "a@b.fr", "enc:v1:x", std::nullopt, true},
      {"password mode without one", "password", "a@b.fr", std::nullopt, "tok", false},
      {"empty password", "password", "a@b.fr", "", std::nullopt, false},
      {"no address", "password", "", "enc:v1:x", std::nullopt, false},
      {"oauth2 with a token", "oauth2", "a@b.fr", std::nullopt, "tok", true},
      {"oauth2 with a password only", "oauth2", "a@b.fr", "enc:v1:x", std::nullopt, false},
      {"another mode", "kerberos", "a@b.fr", "enc:v1:x", "tok", false},
      {"unsaved record", "", "", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    MSSanteSettings a;
    a.auth_mode = c.mode;
    a.smtp_user = c.user;
    a.smtp_password = c.password;
    a.oauth_access_token = c.token;
    EXPECT_EQ(a.has_complete_config(), c.complete) << c.name;
  }
}

TEST(MSSanteAccountRules, TokenExpiresAtItsExpiry) {
  // One whole-second instant serves as both clock and expiry, which makes the boundary below
  // exact.
  const auto now = floor<seconds>(system_clock::now());
  MSSanteSettings a = stored_account();
  EXPECT_TRUE(a.is_token_expired(now)) << "no expiry";
  // The limit itself is already expired: the token is usable only while its expiry is strictly
  // later than now.
  a.oauth_token_expiry = now;
  EXPECT_TRUE(a.is_token_expired(now)) << "expiry equal to now";
  a.oauth_token_expiry = now + seconds{1};
  EXPECT_FALSE(a.is_token_expired(now));
}

// Covers the setters first, then the readers on text the setters would not write today.
TEST(MSSanteAccountRules, SecretsAreStoredEncipheredAndOlderFormsStillRead) {
  const auto& cipher = mssante_cipher();
  MSSanteSettings a = stored_account();
  a.set_password(cipher, "mot de passe é");
  ASSERT_TRUE(a.smtp_password);
  EXPECT_TRUE(SettingsCipher::is_enciphered(*a.smtp_password));
  // The marker alone would not prove enciphering, so the clear text is also searched for in the
  // stored value.
  EXPECT_EQ(a.smtp_password->find("mot de passe"), std::string::npos);
  EXPECT_EQ(a.decrypt_password(cipher), "mot de passe é");
  a.set_password(cipher, "");
  EXPECT_FALSE(a.smtp_password) << "an empty password clears the column";

  // Unlike the password, which an empty value clears, an empty client secret leaves the earlier
  // one in place. Swapping the two rules would either wipe secrets or make a password impossible
  // to remove.
  a.set_psc_client_secret(cipher, "s3cret");
  a.set_psc_client_secret(cipher, "");
  EXPECT_EQ(a.decrypt_psc_client_secret(cipher), "s3cret") << "an empty secret keeps the stored one";
  a.psc_client_id = "client";
  EXPECT_TRUE(a.has_psc_credentials());

  // One stored text, two expected readings: the client secret follows the password's rule, and the
  // token has its own.
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<std::string> password;  // what decrypt_password reads
    std::optional<std::string> token;     // what decrypt_access_token reads
  };
  // Passwords and client secrets fall back to base64, while a token is returned as stored, so
  // "aHVudGVyMg==" reads as hunter2 for the first two and unchanged for the token. "//79" decodes
  // to the bytes FF FE FD, which are not UTF-8, so it is taken as the secret itself. A value
  // carrying the marker that can't be deciphered gives nothing and never its enciphered text.
  const Case cases[] = {
      {"older base64 text", "aHVudGVyMg==", "hunter2", "aHVudGVyMg=="},
      {"older base64 of UTF-8", "w6l0w6k=", "été", "w6l0w6k="},
      {"older value that is no base64", "pl@in pass", "pl@in pass", "pl@in pass"},
      {"base64 of bytes that are no UTF-8", "//79", "//79", "//79"},
      {"enciphered under another key", SettingsCipher(std::string(40, 'z')).encipher("x"), std::nullopt,
       std::nullopt},
      {"damaged enciphered value", std::string(SettingsCipher::kMarker) + "AAAA", std::nullopt, std::nullopt},
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    MSSanteSettings b = stored_account();
    b.smtp_password = c.stored;
    b.psc_client_secret = c.stored;
    b.oauth_access_token = c.stored;
    EXPECT_EQ(b.decrypt_password(cipher), c.password) << c.name;
    EXPECT_EQ(b.decrypt_psc_client_secret(cipher), c.password) << c.name;
    EXPECT_EQ(b.decrypt_access_token(cipher), c.token) << c.name;
  }
}

TEST(MSSanteAccountRules, DictionaryHoldsNoSecret) {
  const auto& cipher = mssante_cipher();
  const auto now = floor<seconds>(system_clock::now());
  MSSanteSettings a = stored_account();
  a.set_password(cipher, "pw-in-clear");
  a.set_psc_client_secret(cipher, "client-secret");
  a.set_tokens(cipher, "access-token", "refresh-token", now + hours{1});
  // The token is set with an expiry, yet is_token_expired is null: it has a value only in oauth2
  // mode. Comparing the dump also fixes the order of the keys.
  const auto password_mode = a.to_dict(now);
  EXPECT_EQ(password_mode.dump(),
            R"({"smtp_host":"relay.example","smtp_port":587,"smtp_user":"lea.martin@ortho.mssante.fr",)"
            R"("auth_mode":"password","use_ssl":false,"use_starttls":true,"is_active":true,)"
            R"("has_complete_config":true,"is_token_expired":null})");
  a.auth_mode = "oauth2";
  EXPECT_EQ(a.to_dict(now)["is_token_expired"], false);
  // One hour later is exactly the expiry, so the equal case counts as expired here too.
  EXPECT_EQ(a.to_dict(now + hours{1})["is_token_expired"], true);
  // The marker is in the list so that an enciphered secret is caught as well as a clear one.
  for (const char* secret : {"pw-in-clear", "client-secret", "access-token", "refresh-token", "enc:v1:"})
    EXPECT_EQ(a.to_dict(now).dump().find(secret), std::string::npos) << secret;

  // Nothing stored yet: the columns have no value, whatever the struct holds.
  MSSanteSettings fresh;
  fresh.user_id = 7;
  EXPECT_EQ(fresh.to_dict(now).dump(),
            R"({"smtp_host":null,"smtp_port":null,"smtp_user":null,"auth_mode":null,"use_ssl":null,)"
            R"("use_starttls":null,"is_active":null,"has_complete_config":false,"is_token_expired":null})");
}

}  // namespace
