// The e-mail log row's and the SMTP settings row's own rules, without a database: status colours, the
// attachment list, when an account counts as complete, the port actually used, the three stored forms of
// the password, and the dictionaries that must never hold it.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/email.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/mail/smtp.hpp"
#include "framework/sql/model.hpp"

namespace {

using namespace qn::models;
using qn::crypto::SettingsCipher;

TEST(EmailLogRules, StatusColours) {
  struct Case {
    const char* statut;
    const char* classes;
  };
  // The last status is one the model does not know: it gets the grey classes instead of an error.
  // Failed and rejected mails share the red ones.
  for (const Case& c : {Case{"en_attente", "text-yellow-600 bg-yellow-100"}, Case{"envoye", "text-green-600 bg-green-100"},
                        Case{"echec", "text-red-600 bg-red-100"}, Case{"rejete", "text-red-600 bg-red-100"},
                        Case{"inconnu", "text-gray-600 bg-gray-100"}}) {
    EmailLog e;
    e.statut = c.statut;
    EXPECT_STREQ(e.get_statut_color(), c.classes) << c.statut;
  }
}

// Writing and reading are checked separately, because the column may already hold text that
// set_pieces_jointes did not write.
TEST(EmailLogRules, AttachmentListReadsOnlyAJsonListOfTexts) {
  EmailLog e;
  e.set_pieces_jointes({"7/bilans/compte-rendu.pdf", "7/rdv/rendez-vous.ics"});
  EXPECT_EQ(*e.pieces_jointes, R"(["7/bilans/compte-rendu.pdf","7/rdv/rendez-vous.ics"])");
  EXPECT_EQ(e.get_pieces_jointes_list(), (std::vector<std::string>{"7/bilans/compte-rendu.pdf", "7/rdv/rendez-vous.ics"}));
  // An empty list is stored as no value at all, not as the text "[]".
  e.set_pieces_jointes({});
  EXPECT_FALSE(e.pieces_jointes.has_value());
  // Empty text, text that is not JSON, an object and a list cut short all read as an empty list;
  // none of them may throw.
  for (const char* stored : {"", "pas du json", "{\"a\": 1}", "[1, 2"}) {
    e.pieces_jointes = stored;
    EXPECT_TRUE(e.get_pieces_jointes_list().empty()) << stored;
  }
}

TEST(EmailLogRules, DictionaryOfTheLogPage) {
  EmailLog e;
  e.id = 4;
  e.destinataire_email = "patient@exemple.fr";
  e.sujet = "Rappel";
  e.type_email = "rappel_rdv";
  e.statut = "echec";
  e.nb_tentatives = 2;
  e.derniere_erreur = "Connexion refusée";
  e.created_at = qn::sql::parse_timestamp("2026-12-15 08:30:00");
  // Set so that its absence below means something: the dictionary leaves the message body out.
  e.corps_message = "<p>corps</p>";
  // Comparing the dumped text fixes the order of the keys as well as their values. Unset fields
  // appear as null, and the patient's name comes from the argument, not from the row.
  EXPECT_EQ(e.to_dict("Marie Curie").dump(),
            R"({"id":4,"destinataire_email":"patient@exemple.fr","destinataire_nom":null,"sujet":"Rappel",)"
            R"("type_email":"rappel_rdv","statut":"echec","date_envoi":null,"date_ouverture":null,"nb_tentatives":2,)"
            R"("derniere_erreur":"Connexion refusée","created_at":"2026-12-15T08:30:00","patient_nom":"Marie Curie"})");
}

class SmtpSettingsRules : public ::testing::Test {
 protected:
  // A configuration with just what completeness needs: a server, a user and a password. The port
  // and the sender are left unset, so tests can see their defaults. Tests spoil one field at a
  // time from here.
  ParametresEmail complete() {
    ParametresEmail p;
    p.cabinet_id = 7;
    p.mail_server = "smtp.exemple.fr";
    p.mail_username = "cabinet@exemple.fr";
    p.set_password(cipher, "mot-de-passe-smtp-81f3");
    return p;
  }
  // A key of forty "k" characters. Tests that need an unreadable password encipher it under forty
  // "z" characters instead.
  const SettingsCipher cipher{std::string(40, 'k')};
};

TEST_F(SmtpSettingsRules, CompleteNeedsServerUserAndPasswordAndTheUserIsTheDefaultSender) {
  ParametresEmail p = complete();
  EXPECT_TRUE(p.has_smtp_config());
  EXPECT_EQ(p.sender(), "cabinet@exemple.fr");
  EXPECT_TRUE(p.validate_smtp_config().empty());
  // A sender given explicitly replaces the user name that served as the default above.
  p.mail_default_sender = "Cabinet Vision <accueil@exemple.fr>";
  EXPECT_EQ(p.get_smtp_config()["MAIL_DEFAULT_SENDER"], "Cabinet Vision <accueil@exemple.fr>");

  ParametresEmail empty;
  empty.cabinet_id = 7;
  // Above the largest port, 65535. The validation must report this along with the three missing
  // fields, in a fixed order, rather than stop at the first problem.
  empty.mail_port = 70000;
  EXPECT_FALSE(empty.has_smtp_config());
  EXPECT_EQ(empty.validate_smtp_config(),
            (std::vector<std::string>{"Serveur SMTP requis", "Nom d'utilisateur SMTP requis", "Mot de passe SMTP requis",
                                      "Port SMTP invalide (1-65535)"}));
  // Caught by hand instead of with EXPECT_THROW because the message matters: it has to name the
  // cabinet's id, 7.
  try {
    (void)empty.get_smtp_config();
    FAIL() << "incomplete configuration answered";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Configuration SMTP incomplète pour le cabinet 7");
  }

  ParametresEmail no_password = complete();
  // An empty password is stored as empty text and not enciphered. Otherwise the field would be
  // non-empty and the account would wrongly count as complete.
  no_password.set_password(cipher, "");
  EXPECT_TRUE(no_password.mail_password.empty());
  EXPECT_FALSE(no_password.has_smtp_config());
}

// The implicit TLS switch wins when both are on, and an unset port follows the resulting mode: 587
// for STARTTLS, 465 for implicit TLS. A port that is set is kept, as 2465 shows.
TEST_F(SmtpSettingsRules, PortAndSecurityFollowTheSwitches) {
  struct Case {
    const char* name;
    std::optional<int> port;
    bool tls, ssl;
    int expected_port;
    qn::mail::Security security;
  };
  for (const Case& c : {Case{"starttls_default", std::nullopt, true, false, 587, qn::mail::Security::starttls},
                        Case{"ssl_default", std::nullopt, true, true, 465, qn::mail::Security::implicit_tls},
                        Case{"ssl_wins_over_tls", 2465, true, true, 2465, qn::mail::Security::implicit_tls},
                        Case{"clear", 25, false, false, 25, qn::mail::Security::plain}}) {
    ParametresEmail p = complete();
    p.mail_port = c.port;
    p.mail_use_tls = c.tls;
    p.mail_use_ssl = c.ssl;
    EXPECT_EQ(p.effective_port(), c.expected_port) << c.name;
    // The time limit and the extra certificate file come from the caller and must pass through
    // unchanged.
    const auto o = p.smtp_options({std::chrono::milliseconds(1500), "/tmp/ca.pem"});
    EXPECT_EQ(o.port, c.expected_port) << c.name;
    EXPECT_EQ(o.security, c.security) << c.name;
    EXPECT_EQ(o.timeout, std::chrono::milliseconds(1500));
    EXPECT_EQ(o.extra_ca_file, "/tmp/ca.pem");
  }
  ParametresEmail p = complete();
  p.mail_port.reset();
  EXPECT_EQ(p.get_smtp_config()["MAIL_PORT"], 587);
}

TEST_F(SmtpSettingsRules, PasswordReadFromEachStoredForm) {
  struct Case {
    const char* name;
    std::string stored;
    // No value means that the stored form cannot be turned into a password, which callers must
    // tell apart from a password.
    std::optional<std::string> clear;
  };
  // A value that is base64 of readable text is decoded, and anything else unmarked is taken as
  // clear text. "gA==" is valid base64 but decodes to the single byte 0x80, which is not UTF-8, so
  // it stays as it is. An enciphered value that is damaged or under another key gives nothing,
  // rather than passing for clear text.
  const std::vector<Case> cases = {
      {"enciphered", cipher.encipher("mot-de-passe-été"), "mot-de-passe-été"},
      {"older_base64", qn::crypto::base64_encode(qn::crypto::to_bytes("ancien-mot-de-passe")), "ancien-mot-de-passe"},
      {"older_clear", "pas-du-base64!", "pas-du-base64!"},
      {"base64_of_bytes_that_are_not_text", "gA==", "gA=="},
      {"other_key", SettingsCipher(std::string(40, 'z')).encipher("x"), std::nullopt},
      {"damaged", "enc:v1:AAAA", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    ParametresEmail p = complete();
    // Written straight to the field, since set_password would encipher it and the older forms
    // could not be tested.
    p.mail_password = c.stored;
    EXPECT_EQ(p.decrypt_password(cipher), c.clear) << c.name;
  }
  // Every write enciphers, whatever form was there before.
  ParametresEmail p = complete();
  p.mail_password = "ancien";
  p.set_password(cipher, "nouveau");
  EXPECT_TRUE(SettingsCipher::is_enciphered(p.mail_password));
  EXPECT_EQ(p.decrypt_password(cipher), "nouveau");
  // A cipher without a key refuses to write; the password must not fall back to being stored in
  // clear.
  EXPECT_THROW(p.set_password(SettingsCipher(std::nullopt), "nouveau"), qn::crypto::SettingsSecretError);
}

// The two messages separate the two reasons: a missing field, checked first, and a password that
// is present but cannot be deciphered with this key.
TEST_F(SmtpSettingsRules, TestAnswersWithoutConnectingWhenNothingToLogInWith) {
  ParametresEmail incomplete = complete();
  incomplete.mail_server.clear();
  EXPECT_EQ(incomplete.test_smtp_connection(cipher), std::make_pair(false, std::string("Configuration SMTP incomplète")));
  ParametresEmail unreadable = complete();
  unreadable.mail_password = SettingsCipher(std::string(40, 'z')).encipher("x");
  EXPECT_EQ(unreadable.test_smtp_connection(cipher),
            std::make_pair(false, std::string("Mot de passe SMTP manquant ou invalide")));
}

TEST_F(SmtpSettingsRules, DictionaryNeverHoldsThePassword) {
  ParametresEmail p = complete();
  p.mail_default_sender = "accueil@exemple.fr";
  const auto d = p.to_dict();
  EXPECT_EQ(d.dump(),
            R"({"rappel_rdv_actif":true,"rappel_rdv_heures_avant":24,"rappel_paiement_actif":true,)"
            R"("rappel_paiement_jours_retard":30,"has_smtp_config":true,"mail_server":"smtp.exemple.fr","mail_port":587,)"
            R"("mail_username":"cabinet@exemple.fr","mail_default_sender":"accueil@exemple.fr"})");
  // Looks for the stored, enciphered form in the model's general dictionary, so even that must not
  // leak. The search means something because complete() leaves the field non-empty; an empty text
  // would be found at position 0.
  EXPECT_EQ(ParametresEmail::fields().to_dict(p).dump().find(p.mail_password), std::string::npos);
}

}  // namespace
