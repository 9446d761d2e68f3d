// A practitioner's secure health messaging account through the real `main` group: who may save it, what
// a save stores (secrets enciphered, the older forms upgraded), and where every answer lands.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/mssante.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace qn {
namespace {

using http::TestClient;
using models::MSSanteSettings;

constexpr const char* kSaved = "Configuration MSSanté sauvegardée avec succès.";

class MSSanteAccount : public test::AppTest {
 protected:
  void SetUp() override {
    // Differs from the host the form posts, so a test can tell the configured default from a
    // posted value.
    start({.configure = [](config::Config& c) { c.mssante_smtp_host = "relay.default.example"; }});
  }

  // The model hands back an object even when the user has no row, and stored() tells the two
  // apart. The new session makes each call read what was committed, not what an earlier one had
  // loaded.
  std::optional<MSSanteSettings> account_of(std::int64_t user_id) {
    auto s = app->db->session();
    auto a = MSSanteSettings::get_for_user(s, user_id);
    if (!a.stored()) return std::nullopt;
    return a;
  }

  // The settings form as the page posts it, a value "<absent>" leaving its field out.
  static http::MultiDict mssante_form(std::initializer_list<std::pair<std::string, std::string>> changes = {}) {
    std::vector<std::pair<std::string, std::string>> values{{"action", "save"},
                                                            {"smtp_host", "relay.example"},
                                                            {"smtp_port", "465"},
                                                            {"smtp_user", "lea.martin@ortho.mssante.fr"},
                                                            {"auth_mode", "password"},
                                                            {"smtp_password", "pw-in-clear"},
                                                            {"psc_client_id", ""},
                                                            {"psc_client_secret", ""},
                                                            {"use_ssl", "on"},
                                                            {"is_active", "on"}};
    for (const auto& [k, v] : changes) {
      bool replaced = false;
      for (auto& entry : values)
        if (entry.first == k) entry.second = v, replaced = true;
      if (!replaced) values.emplace_back(k, v);
    }
    http::MultiDict out;
    for (const auto& [k, v] : values)
      if (v != "<absent>") out.add(k, v);
    return out;
  }

  // The flashed messages as the next page shows them.
  static std::string next_page(TestClient& c) {
    std::string body = c.get("/dashboard").body;
    // Page text arrives with its apostrophes escaped, so they are restored before a test searches
    // for a message. Each pass shortens the text by four characters, which ends the loop.
    for (auto pos = body.find("&#39;"); pos != std::string::npos; pos = body.find("&#39;")) body.replace(pos, 5, "'");
    return body;
  }
};

TEST_F(MSSanteAccount, SaveStoresTheAccountWithItsSecretEnciphered) {
  // Capturing starts before the request, so log lines written during the save are covered by the
  // last check.
  test::LogCapture log;
  auto& c = as(test::login::praticien);
  const auto saved = c.post("/parametres/mssante", mssante_form({{"use_starttls", "on"}}));
  EXPECT_EQ(saved.status, 302);
  EXPECT_EQ(saved.location(), "/parametres/email");
  EXPECT_NE(next_page(c).find(kSaved), std::string::npos);

  const auto a = account_of(principal.praticien);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->smtp_host, "relay.example");
  EXPECT_EQ(a->smtp_port, 465);
  EXPECT_EQ(a->smtp_user, "lea.martin@ortho.mssante.fr");
  EXPECT_EQ(a->auth_mode, "password");
  EXPECT_TRUE(a->use_ssl);
  EXPECT_TRUE(a->use_starttls);
  EXPECT_TRUE(a->is_active);
  EXPECT_TRUE(a->created_at && a->updated_at);
  ASSERT_TRUE(a->smtp_password);
  // Both checks are needed: the first shows that the column holds an enciphered form, the second
  // that it still yields the posted password.
  EXPECT_TRUE(crypto::SettingsCipher::is_enciphered(*a->smtp_password));
  EXPECT_EQ(a->decrypt_password(*app->settings_cipher), "pw-in-clear");

  // The details name the server but no login or secret.
  EXPECT_EQ(count("audit_logs", "action = 'update_mssante_settings' AND user_id = :u AND details = :d",
                  {{"u", principal.praticien}, {"d", "Configuration MSSanté mise à jour - Serveur: relay.example"}}),
            1);
  // The clear password is nowhere: not in a column, an audit row or a log line.
  EXPECT_EQ(count("mssante_settings", "smtp_password LIKE '%pw-in-clear%'"), 0);
  // The wildcards also catch the password inside a longer text.
  EXPECT_EQ(count("audit_logs", "details LIKE '%pw-in-clear%'"), 0);
  EXPECT_FALSE(log.contains("pw-in-clear"));
}

// The steps act on one account in sequence, so each expectation builds on what the earlier steps
// left. Reordering them changes the expected password and client values.
TEST_F(MSSanteAccount, SavesKeepWhatTheFormLeavesOut) {
  auto& c = as(test::login::praticien);
  struct Step {
    const char* name;
    http::MultiDict form;
    std::string host;
    int port;
    std::string mode;
    std::optional<std::string> password;  // deciphered
    std::optional<std::string> client_id, client_secret;
    bool use_ssl, use_starttls, is_active;
  };
  // An absent host takes the configured default and an absent port 587, while an empty host is
  // stored empty; an absent checkbox means false. The port " 25 " is read without its spaces. In
  // oauth2 mode the posted password "ignored" is not stored, so "pw-in-clear" is still there when
  // the mode goes back to password. Client fields that were never filled stay null rather than
  // becoming empty text.
  const Step steps[] = {
      {"absent fields take the defaults",
       mssante_form({{"smtp_host", "<absent>"}, {"smtp_port", "<absent>"}, {"auth_mode", "<absent>"},
                     {"use_ssl", "<absent>"}, {"is_active", "<absent>"}, {"use_starttls", "on"}}),
       "relay.default.example", 587, "password", "pw-in-clear", std::nullopt, std::nullopt, false, true, false},
      {"an empty host stays empty and an empty password keeps the stored one",
       mssante_form({{"smtp_host", ""}, {"smtp_password", ""}, {"smtp_port", " 25 "}}), "", 25, "password",
       "pw-in-clear", std::nullopt, std::nullopt, true, false, true},
      {"oauth2 stores the client and keeps the password",
       mssante_form({{"auth_mode", "oauth2"}, {"smtp_password", "ignored"}, {"psc_client_id", "client-1"},
                     {"psc_client_secret", "psc-secret"}}),
       "relay.example", 465, "oauth2", "pw-in-clear", "client-1", "psc-secret", true, false, true},
      {"oauth2 with empty client fields keeps them", mssante_form({{"auth_mode", "oauth2"}}), "relay.example", 465,
       "oauth2", "pw-in-clear", "client-1", "psc-secret", true, false, true},
      {"back to password uses the stored one again", mssante_form({{"smtp_password", ""}}), "relay.example", 465,
       "password", "pw-in-clear", "client-1", "psc-secret", true, false, true},
      {"a new password replaces it", mssante_form({{"smtp_password", "new-pw"}}), "relay.example", 465, "password",
       "new-pw", "client-1", "psc-secret", true, false, true},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(c.post("/parametres/mssante", step.form).location(), "/parametres/email") << step.name;
    const auto a = account_of(principal.praticien);
    // Fatal, because the lines below dereference the account.
    ASSERT_TRUE(a) << step.name;
    EXPECT_EQ(a->smtp_host, step.host) << step.name;
    EXPECT_EQ(a->smtp_port, step.port) << step.name;
    EXPECT_EQ(a->auth_mode, step.mode) << step.name;
    EXPECT_EQ(a->decrypt_password(*app->settings_cipher), step.password) << step.name;
    // The client id is compared as stored, since it is kept in clear; only the client secret goes
    // through the cipher.
    EXPECT_EQ(a->psc_client_id, step.client_id) << step.name;
    EXPECT_EQ(a->decrypt_psc_client_secret(*app->settings_cipher), step.client_secret) << step.name;
    EXPECT_EQ(a->use_ssl, step.use_ssl) << step.name;
    EXPECT_EQ(a->use_starttls, step.use_starttls) << step.name;
    EXPECT_EQ(a->is_active, step.is_active) << step.name;
  }
  // Six saves end in one row, so a later save updates the account instead of adding another, yet
  // each leaves its own audit entry.
  EXPECT_EQ(count("mssante_settings"), 1);
  EXPECT_EQ(count("audit_logs", "action = 'update_mssante_settings'"), static_cast<std::int64_t>(std::size(steps)));
}

TEST_F(MSSanteAccount, AFailedSaveStoresNothingAndSaysWhy) {
  auto& c = as(test::login::praticien);
  // This good save gives the failing ones something to damage, and guarantees the row that the
  // loop dereferences without checking.
  ASSERT_EQ(c.post("/parametres/mssante", mssante_form()).status, 302);
  struct Case {
    const char* name;
    http::MultiDict form;
    std::string shown;
  };
  // The second port is a whole number but exceeds the 32-bit maximum of 2147483647. Both port
  // cases also post another host, so a save that stored the valid fields before failing would show
  // up as a changed host.
  const Case cases[] = {
      {"port that is not a whole number", mssante_form({{"smtp_port", "abc"}, {"smtp_host", "other.example"}}),
       "Erreur lors de la sauvegarde: port invalide « abc »"},
      {"port beyond the integers", mssante_form({{"smtp_port", "99999999999"}, {"smtp_host", "other.example"}}),
       "Erreur lors de la sauvegarde: port invalide « 99999999999 »"},
      {"host longer than its column", mssante_form({{"smtp_host", std::string(201, 'h')}}),
       "Erreur lors de la sauvegarde: texte trop long pour le champ « smtp_host »"},
  };
  for (const auto& k : cases) {
    const auto r = c.post("/parametres/mssante", k.form);
    EXPECT_EQ(r.location(), "/parametres/email") << k.name;
    EXPECT_NE(next_page(c).find(k.shown), std::string::npos) << k.name;
    EXPECT_EQ(account_of(principal.praticien)->smtp_host, "relay.example") << k.name;
  }
  // The one entry belongs to the first save; a failed save leaves no trace of an update.
  EXPECT_EQ(count("audit_logs", "action = 'update_mssante_settings'"), 1);
}

TEST_F(MSSanteAccount, OnlyPractitionersMaySaveAnAccount) {
  struct Case {
    const char* login;
    std::string location;
    bool refusal_shown;
  };
  // The superadmin is sent to a dashboard of its own, and no refusal message is looked for there.
  const Case cases[] = {
      {test::login::secretaire, "/dashboard", true},
      {test::login::admin, "/dashboard", true},
      {test::login::superadmin, "/superadmin/dashboard", false},
  };
  for (const auto& k : cases) {
    auto& c = as(k.login);
    const auto r = c.post("/parametres/mssante", mssante_form());
    EXPECT_EQ(r.status, 302) << k.login;
    EXPECT_EQ(r.location(), k.location) << k.login;
    if (k.refusal_shown) {
      EXPECT_NE(next_page(c).find("Accès refusé. Seuls les orthoptistes peuvent configurer MSSanté."),
                std::string::npos)
          << k.login;
    }
    // Reading the address is turned away in the same manner as posting to it, with the same
    // destination for each role.
    EXPECT_EQ(c.get("/parametres/mssante").location(), k.location) << k.login;
  }
  const auto anonymous = visitor()->post("/parametres/mssante", mssante_form());
  EXPECT_EQ(anonymous.status, 302);
  // Only the start of the address is fixed, so whatever follows the login path does not matter
  // here.
  EXPECT_TRUE(anonymous.location().starts_with("/auth/login")) << anonymous.location();
  EXPECT_EQ(count("mssante_settings"), 0);
  EXPECT_EQ(count("audit_logs", "action = 'update_mssante_settings'"), 0);
}

// The action field decides whether a post saves. Any value checked here other than "save", or none
// at all, leads to the same page as a success, so the row count is what proves that nothing was
// stored.
TEST_F(MSSanteAccount, OtherRequestsOnlyLeadToTheSettingsPage) {
  auto& c = as(test::login::praticien);
  EXPECT_EQ(c.get("/parametres/mssante").location(), "/parametres/email");
  EXPECT_EQ(c.post("/parametres/mssante", mssante_form({{"action", "autre"}})).location(), "/parametres/email");
  EXPECT_EQ(c.post("/parametres/mssante", mssante_form({{"action", "<absent>"}})).location(), "/parametres/email");
  EXPECT_EQ(count("mssante_settings"), 0);
}

// Rows written by an earlier version: the password as base64 text, the tokens in clear. They still read,
// and the next save writes them enciphered.
TEST_F(MSSanteAccount, OlderStoredFormsAreReadThenEncipheredAtTheNextSave) {
  {
    auto s = app->db->session();
    // Written straight to the table, since saving through the model would encipher the secrets and
    // there would be no older form left to read.
    s.insert("mssante_settings", {{"user_id", principal.praticien},
                                  {"smtp_host", "relay.example"},
                                  {"smtp_port", 587},
                                  {"smtp_user", "lea.martin@ortho.mssante.fr"},
                                  {"smtp_password", "aHVudGVyMg=="},
                                  {"auth_mode", "password"},
                                  {"oauth_access_token", "clear-access"},
                                  {"oauth_refresh_token", "clear-refresh"},
                                  {"use_ssl", false},
                                  {"use_starttls", true},
                                  {"is_active", true}});
    s.commit();
  }
  const auto& cipher = *app->settings_cipher;
  auto before = account_of(principal.praticien).value();
  // The stored text is the base64 form of this password, so reading has to recognise that it is
  // not enciphered and decode it. The token below has no encoding and comes back as it is.
  EXPECT_EQ(before.decrypt_password(cipher), "hunter2");
  EXPECT_EQ(before.decrypt_access_token(cipher), "clear-access");

  auto& c = as(test::login::praticien);
  // The empty password keeps the stored one and the form has no token fields, so what gets
  // enciphered below can only come from the old row.
  ASSERT_EQ(c.post("/parametres/mssante", mssante_form({{"smtp_password", ""}})).status, 302);
  const auto after = account_of(principal.praticien).value();
  for (const auto& stored : {after.smtp_password, after.oauth_access_token, after.oauth_refresh_token}) {
    ASSERT_TRUE(stored);
    EXPECT_TRUE(crypto::SettingsCipher::is_enciphered(*stored)) << *stored;
  }
  // Enciphering the base64 text without decoding it first would also satisfy the loop above;
  // comparing with the clear password rules that out.
  EXPECT_EQ(after.decrypt_password(cipher), "hunter2");
  EXPECT_EQ(after.decrypt_access_token(cipher), "clear-access");
  EXPECT_EQ(after.decrypt_refresh_token(cipher), "clear-refresh");
  EXPECT_EQ(count("mssante_settings", "smtp_password = 'aHVudGVyMg==' OR oauth_access_token = 'clear-access'"), 0);
}

TEST_F(MSSanteAccount, AUserHasOneAccountAndOthersNone) {
  auto& c = as(test::login::praticien);
  ASSERT_EQ(c.post("/parametres/mssante", mssante_form()).status, 302);
  auto s = app->db->session();
  // A new object for a user who already has a row: saving it attempts a second insert, which the
  // database must refuse. That keeps one account per user even when the form's own lookup is
  // bypassed.
  auto duplicate = MSSanteSettings::with_defaults(principal.praticien, "relay.example");
  duplicate.smtp_user = "x@y.fr";
  EXPECT_THROW(duplicate.save(s, *app->settings_cipher), sql::DatabaseError);
  // The failed statement leaves its transaction unusable on some databases, so it is ended before
  // the same session runs another query.
  s.rollback();
  // A user without a row gets an unstored object carrying the user id. Its host is empty: the
  // configured default is not filled in by this lookup.
  const auto fresh = MSSanteSettings::get_for_user(s, voisin.praticien);
  EXPECT_FALSE(fresh.stored());
  EXPECT_EQ(fresh.user_id, voisin.praticien);
  EXPECT_EQ(fresh.smtp_host, "");
}

}  // namespace
}  // namespace qn
