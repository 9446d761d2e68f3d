// The start's check of SECRET_KEY against the secrets stored under it: a changed key is reported once in
// French naming the unreadable columns; the key they were stored with, or nothing stored, says nothing.
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/email.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/services/keys/stored_secrets.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace qn::stored_secrets_test {
namespace {

constexpr const char* kChanged = "SECRET_KEY ne déchiffre plus les secrets enregistrés";

class StoredSecrets : public test::AppTest {};

TEST_F(StoredSecrets, AChangedKeyIsReportedOnceAtStart) {
  {
    test::LogCapture log;
    auto s = app->db->session();
    EXPECT_TRUE(services::check_stored_secrets(s, *app->settings_cipher));  // nothing stored yet
    EXPECT_EQ(log.count(kChanged), 0);
  }
  {
    auto s = app->db->session();
    auto g = models::ParametresGlobauxIA::get_parametres(s);
    g.set_api_key(*app->settings_cipher, "groq", "gsk-cle");
    g.save(s, *app->settings_cipher);
    auto mail = models::ParametresEmail::get_parametres(s, principal.id);
    mail.set_password(*app->settings_cipher, "mot-de-passe-smtp");
    mail.save(s);
    s.commit();
  }
  const crypto::SettingsCipher other(std::string(40, 'z'));
  for (const bool changed : {false, true}) {
    SCOPED_TRACE(changed);
    test::LogCapture log;
    auto s = app->db->session();
    EXPECT_EQ(services::check_stored_secrets(s, changed ? other : *app->settings_cipher), !changed);
    EXPECT_EQ(log.count(kChanged), changed ? 1 : 0);
    if (changed) {
      EXPECT_TRUE(log.contains("E: SECRET_KEY ne déchiffre plus"));
      EXPECT_TRUE(log.contains("parametres_globaux_ia.groq_api_key, parametres_email.mail_password"));
      EXPECT_FALSE(log.contains("gsk-cle"));
    }
  }
  // The server's start runs it: with the key the secrets were stored with, it says nothing.
  test::LogCapture log;
  prepare_database(*app);
  EXPECT_EQ(log.count(kChanged), 0);
}

}  // namespace
}  // namespace qn::stored_secrets_test
