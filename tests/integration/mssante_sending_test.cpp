// Secure messages and connection tests against the test mail relay that scripts/test starts: what the
// relay received, the e-mail log row, the answers of every failure, and the account handlers' tests.
#include <cctype>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/mssante.hpp"
#include "app/services/mail/mssante_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
using models::MSSanteSettings;
using services::MSSanteMail;
using services::MSSanteResult;

// getenv returns null for an unset variable, and a std::string built from null is undefined
// behaviour, so an unset variable becomes the empty string, which SetUp can test with empty().
std::string relay_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
// An unset or non-numeric variable gives port 0, because atoi reports no error. SetUp checks
// another variable before the ports are used.
int relay_port(const char* name) { return std::atoi(relay_env(name).c_str()); }

// Ports of the relay: plain (no STARTTLS), STARTTLS, implicit TLS, TLS under another host name.
struct RelayPorts {
  // These initialisers read the environment when the fixture object is built, which is before
  // SetUp runs.
  int plain = relay_port("QN_TEST_SMTP_PLAIN_PORT");
  int starttls = relay_port("QN_TEST_SMTP_STARTTLS_PORT");
  int tls = relay_port("QN_TEST_SMTP_TLS_PORT");
  int other_name = relay_port("QN_TEST_SMTP_OTHER_NAME_PORT");
};

// Serves both as the login name of token accounts and as the sender the relay must report. Its
// domain comes back in the Message-ID checks, so changing it means changing those too.
constexpr const char* kAddress = "lea.martin@ortho.mssante.fr";

// The tests write an account with store(), act through send(), the service or an HTTP client, then
// compare the answer with what received() and the log table hold. The relay lives outside the
// process, so its files are shared between tests; unique recipients keep them apart.
class MSSanteSending : public test::AppTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so without the relay no test
    // goes on with an app that was never started.
    ASSERT_FALSE(relay_env("QN_TEST_SMTP_CA_FILE").empty()) << "the test mail relay runs under scripts/test";
    // The relay's certificates are checked against this extra CA file. Without it the TLS cases
    // that expect success would have no root to verify them against.
    start({.configure = [](config::Config& c) {
      c.mail_extra_ca_file = relay_env("QN_TEST_SMTP_CA_FILE");
    }});
  }

  // Stores the practitioner's account: password login over STARTTLS unless `change` says otherwise.
  MSSanteSettings store(const std::function<void(MSSanteSettings&)>& change = {}) {
    auto s = app->db->session();
    auto a = MSSanteSettings::get_for_user(s, principal.praticien);
    // The row is reused when one exists, so a loop can call store() once per case. The assignments
    // below then put the login, port, password and switches back, and a port set to 1 by one case
    // does not reach the next.
    if (!a.stored()) a = MSSanteSettings::with_defaults(principal.praticien, "localhost");
    a.smtp_host = "localhost";
    a.smtp_port = ports.starttls;
    a.smtp_user = "relay-user";
    a.auth_mode = "password";
    a.set_password(*app->settings_cipher, "relay-password");
    a.use_ssl = false;
    a.use_starttls = true;
    a.is_active = true;
    // Runs after the baseline and before the save, so a case can override any field. An empty
    // std::function tests as false and leaves the baseline as it is.
    if (change) change(a);
    a.save(s, *app->settings_cipher);
    // The sending helper and the handlers work in sessions of their own, so the account must be
    // committed before they can read it.
    s.commit();
    return a;
  }
  // Changes the object in memory only; store() saves it afterwards. The password from the baseline
  // stays in place, so it is auth_mode that selects the token login.
  void oauth2(MSSanteSettings& a, const std::string& token, sql::Timestamp expiry) {
    a.auth_mode = "oauth2";
    a.smtp_user = kAddress;
    a.set_tokens(*app->settings_cipher, token, "refresh", expiry);
  }

  // A recipient no other test (nor the other database's run) uses.
  static std::string recipient(const std::string& local = "dest") {
    return local + "-" + crypto::hex_lower(crypto::random_bytes(6)) + "@hopital.mssante.example";
  }
  // What the relay kept for that recipient, or null.
  static nlohmann::json received(const std::string& address) {
    std::string name;
    for (char c : address) {
      const char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      name += (std::isalnum(static_cast<unsigned char>(l)) || std::string_view("@._+-").find(l) != std::string_view::npos)
                  ? l
                  : '_';
    }
    std::ifstream in(fs::path(relay_env("QN_TEST_SMTP_RECEIVED")) / (name + ".json"));
    // A missing file means that nothing was delivered and gives a JSON null, which the failure
    // cases check. A file that is not valid JSON makes parse throw instead.
    if (!in) return nullptr;
    return nlohmann::json::parse(in);
  }

  MSSanteResult send(MSSanteMail mail) {
    auto s = app->db->session();
    return app->mssante->send_email(s, mail);
  }
  // The practice id decides whether a log row is written: with `logged` false, cabinet_id stays
  // unset and a successful send leaves nothing in email_logs.
  MSSanteMail mail_to(const std::string& to, bool logged = true) {
    MSSanteMail m;
    m.user_id = principal.praticien;
    m.recipient = to;
    m.subject = "Compte rendu de bilan";
    m.html_body = "<p>Bonjour</p>";
    if (logged) m.cabinet_id = principal.id;
    return m;
  }
  // Counts by recipient, which is enough to isolate one send because recipient() draws a new
  // address for each.
  std::int64_t log_rows(const std::string& to) { return count("email_logs", "destinataire_email = :to", {{"to", to}}); }

  RelayPorts ports;
};

TEST_F(MSSanteSending, MessageArrivesInTheSecureMessagingForm) {
  // Drops the fraction of a second, so the expiry dates built from it are whole seconds.
  const auto now = floor<std::chrono::seconds>(std::chrono::system_clock::now());
  store([&](MSSanteSettings& a) { oauth2(a, "good-token", now + std::chrono::hours{1}); });
  const auto to = recipient();
  auto mail = mail_to(to);
  // Were the line break written into the header as it stands, the second half would be read as a
  // Bcc header of its own. The checks below look for the joined subject and for the absence of
  // that header.
  mail.subject = "Compte rendu – été\r\nBcc: intrus@exemple.fr";
  mail.text_body = "Bonjour en texte";
  // The second attachment has no content type, which exercises the fallback to
  // application/octet-stream checked below.
  mail.attachments = {{"bilan.pdf", "%PDF-1.4 fake", "application/pdf"}, {"notes.bin", "\x01\x02", ""}};
  mail.patient_id = std::nullopt;
  const auto result = send(mail);
  EXPECT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Email envoyé avec succès");

  const auto got = received(to);
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["envelope"]["from"], kAddress);
  // The envelope is what decides the delivery, so comparing the whole array also proves that the
  // Bcc text in the subject added no second recipient.
  EXPECT_EQ(got["envelope"]["to"], nlohmann::json::array({to}));
  EXPECT_EQ(got["user"], kAddress);
  // The account uses the STARTTLS port, so this shows that the session was really upgraded before
  // the message went.
  EXPECT_TRUE(got["secure"].get<bool>());
  // The subject's line break is gone: no header was added, the words arrive as one subject.
  EXPECT_EQ(got["subject"], "Compte rendu – étéBcc: intrus@exemple.fr");
  // Reads the header lines as received, because a parsed view could drop or merge a header that
  // should not be there.
  for (const auto& line : got["headerLines"]) EXPECT_FALSE(line.get<std::string>().starts_with("Bcc")) << line;
  EXPECT_EQ(got["from"][0]["address"], kAddress);
  EXPECT_EQ(got["from"][0]["name"], "");
  // The part after the @ comes from the sender's domain, not from the machine's name or from the
  // relay's "localhost".
  EXPECT_TRUE(got["messageId"].get<std::string>().ends_with("@ortho.mssante.fr>")) << got["messageId"];
  EXPECT_EQ(got["text"], "Bonjour en texte");
  EXPECT_EQ(got["html"], "<p>Bonjour</p>");
  // Fatal, because the lines below index both attachments.
  ASSERT_EQ(got["attachments"].size(), 2u);
  EXPECT_EQ(got["attachments"][0]["filename"], "bilan.pdf");
  EXPECT_EQ(got["attachments"][0]["contentType"], "application/pdf");
  EXPECT_EQ(got["attachments"][0]["contentDisposition"], "attachment");
  EXPECT_EQ(got["attachments"][1]["contentType"], "application/octet-stream");
  // The parsed fields above do not show how the file name was written. The raw source proves that
  // it stands both in the Content-Type's Name parameter and in the disposition's filename.
  const std::string raw = got["raw"];
  EXPECT_NE(raw.find("Name=\"bilan.pdf\""), std::string::npos);
  EXPECT_NE(raw.find("Content-Disposition: attachment; filename=\"bilan.pdf\""), std::string::npos);

  // One log row of type "mssante", sent.
  EXPECT_EQ(count("email_logs", "destinataire_email = :to AND type_email = 'mssante' AND statut = 'envoye' AND "
                                "created_by = :u AND cabinet_id = :c AND derniere_erreur IS NULL AND nb_tentatives = 0",
                  {{"to", to}, {"u", principal.praticien}, {"c", principal.id}}),
            1);
}

TEST_F(MSSanteSending, WithoutATextBodyOnlyTheHtmlPartGoes) {
  const auto now = floor<std::chrono::seconds>(std::chrono::system_clock::now());
  store([&](MSSanteSettings& a) {
    oauth2(a, "good-token", now + std::chrono::hours{1});
    // use_starttls is still true from the baseline. The send succeeds on the implicit TLS port
    // only if use_ssl takes precedence.
    a.use_ssl = true;
    a.smtp_port = ports.tls;
  });
  const auto to = recipient();
  const auto result = send(mail_to(to, false));
  EXPECT_TRUE(result.success) << result.message;
  const auto got = received(to);
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["user"], kAddress);
  const std::string raw = got["raw"];
  // Searched in the raw source, since a mail parser may derive a text version from the HTML even
  // when no such part was sent.
  EXPECT_EQ(raw.find("text/plain"), std::string::npos);
  EXPECT_NE(raw.find("text/html"), std::string::npos);
  EXPECT_TRUE(got["messageId"].get<std::string>().ends_with("@ortho.mssante.fr>")) << got["messageId"];
  // Without a practice, no log row.
  EXPECT_EQ(log_rows(to), 0);
}

TEST_F(MSSanteSending, FailuresAreAnswersAndLoggedRowsSayWhy) {
  const auto now = floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    // Applied on top of a valid token account, so a case states just what it breaks. The refused
    // recipient has an empty function, since the address alone causes the failure.
    std::function<void(MSSanteSettings&)> account;
    std::string local;       // the recipient's local part
    std::string message;     // exact, or the beginning when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"refused recipient", {}, "refuse", "Destinataire refusé: "},
      {"wrong password",
       [this](MSSanteSettings& a) {
         // The loop starts from a token login, so this case has to restore the password mode and
         // the relay's own user before the wrong password can be tried.
         a.auth_mode = "password";
         a.smtp_user = "relay-user";
         a.set_password(*app->settings_cipher, "mauvais");
       },
       "dest", "Erreur d'authentification: 535 5.7.8 Identifiants refusés"},
      {"token the relay refuses after its challenge",
       [&](MSSanteSettings& a) { oauth2(a, "bad-token", now + std::chrono::hours{1}); }, "dest",
       "Erreur d'authentification: 535", true},
      {"STARTTLS not offered", [&](MSSanteSettings& a) { a.smtp_port = ports.plain; }, "dest", "Erreur SMTP: ", true},
      {"closed port", [](MSSanteSettings& a) { a.smtp_port = 1; }, "dest", "Aucun serveur SMTP ne répond sur localhost:1", true},
      {"unresolvable host", [](MSSanteSettings& a) { a.smtp_host = "relais.invalid"; }, "dest",
       "Aucun serveur SMTP ne répond sur relais.invalid:", true},
      {"certificate of another host",
       [&](MSSanteSettings& a) {
         // This port speaks TLS from the first byte, hence use_ssl. The chain is covered by the
         // extra CA file, so the host name is what fails the check.
         a.smtp_port = ports.other_name;
         a.use_ssl = true;
       },
       "dest", "Erreur: Connexion sécurisée (TLS) refusée : certificat ou réglage TLS/SSL à vérifier"},
      {"clear text to a host that is not loopback",
       [](MSSanteSettings& a) {
         a.smtp_host = "192.0.2.1";  // a public address: only the clear text stops it
         a.use_starttls = false;
       },
       "dest", "Erreur: connexion sans chiffrement refusée", true},
  };
  for (const auto& c : cases) {
    // A token login, which the relay takes for any address: the sender is a real one.
    store([&](MSSanteSettings& a) {
      oauth2(a, "good-token", now + std::chrono::hours{1});
      if (c.account) c.account(a);
    });
    const auto to = recipient(c.local);
    // Created anew for each case, so the search for secrets at the end of the loop covers this
    // send.
    test::LogCapture log;
    MSSanteResult result;
    // A failure must come back as a value, never as an exception. The result is declared outside
    // because the macro puts its statement in a block of its own.
    EXPECT_NO_THROW(result = send(mail_to(to))) << c.name;
    EXPECT_FALSE(result.success) << c.name;
    // The refusal's text ends with the address, which is random and so cannot stand in the table:
    // "Destinataire refusé: " becomes that text plus "refuse-" and the rest of the address.
    const std::string expected = c.local == "refuse" ? c.message + to : c.message;
    if (c.prefix) EXPECT_TRUE(result.message.starts_with(expected)) << c.name << ": " << result.message;
    else EXPECT_EQ(result.message, expected) << c.name;
    EXPECT_TRUE(received(to).is_null()) << c.name;
    // The row must hold the same text as the answer in full, even for the cases where only its
    // beginning is compared above.
    EXPECT_EQ(count("email_logs", "destinataire_email = :to AND statut = 'echec' AND type_email = 'mssante' AND "
                                  "derniere_erreur = :e",
                    {{"to", to}, {"e", result.message}}),
              1)
        << c.name;
    // Neither the tokens nor the wrong password may appear in the log, whichever step failed.
    for (const char* secret : {"good-token", "bad-token", "mauvais"}) EXPECT_FALSE(log.contains(secret)) << c.name;
  }
}

// These refusals come before any attempt to send, so no log row is written although the mail names
// a practice. That is the difference from the failures of the previous test.
TEST_F(MSSanteSending, AnAccountThatCannotSendIsRefusedWithoutConnecting) {
  const auto now = floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    // The null case must stay first in the table: once store() has run, the practitioner has an
    // account and the answer would change.
    std::function<void(MSSanteSettings&)> account;  // null: no account at all
    std::string message;
  };
  const Case cases[] = {
      {"no account", nullptr, "Configuration MSSanté manquante"},
      {"inactive", [](MSSanteSettings& a) { a.is_active = false; }, "Configuration MSSanté manquante"},
      {"incomplete", [](MSSanteSettings& a) { a.smtp_password.reset(); }, "Configuration MSSanté incomplète"},
      {"token expiring now",
       [&](MSSanteSettings& a) {
         // The expiry equals a moment already reached when the service looks at the clock, so this
         // covers the edge where a token has no time left.
         oauth2(a, "good-token", now);
         a.smtp_port = 1;  // connecting would answer another message
       },
       "Token OAuth expiré. Veuillez vous reconnecter via Pro Santé Connect."},
  };
  for (const auto& c : cases) {
    if (c.account) store(c.account);
    const auto to = recipient();
    const auto result = send(mail_to(to));
    EXPECT_FALSE(result.success) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    EXPECT_EQ(log_rows(to), 0) << c.name;
  }
}

// The service is given the account itself and sends no message. Its texts for an expired token or
// a missing password are more precise than those of a real send.
TEST_F(MSSanteSending, ConnectionTestsAnswerEveryOutcome) {
  const auto now = floor<std::chrono::seconds>(std::chrono::system_clock::now());
  struct Case {
    const char* name;
    std::function<void(MSSanteSettings&)> account;
    std::string message;  // "{port}" stands for the account's port
    bool prefix = false;
  };
  const Case cases[] = {
      {"password over STARTTLS", {}, "Connexion MSSanté réussie sur localhost:{port}"},
      {"implicit TLS wins over STARTTLS",
       [&](MSSanteSettings& a) {
         // use_starttls stays true here, so both switches are on at once. On this port a session
         // that began in clear text and waited for STARTTLS would fail.
         a.use_ssl = true;
         a.smtp_port = ports.tls;
       },
       "Connexion MSSanté réussie sur localhost:{port}"},
      {"clear session to a loopback relay",
       [&](MSSanteSettings& a) {
         // Clear text is accepted for localhost, whereas the sending test shows it refused for
         // another address.
         a.use_starttls = false;
         a.smtp_port = ports.plain;
       },
       "Connexion MSSanté réussie sur localhost:{port}"},
      {"token", [&](MSSanteSettings& a) { oauth2(a, "good-token", now + std::chrono::hours{1}); },
       "Connexion MSSanté réussie sur localhost:{port}"},
      {"wrong password", [this](MSSanteSettings& a) { a.set_password(*app->settings_cipher, "mauvais"); },
       "Erreur d'authentification: 535 5.7.8 Identifiants refusés"},
      {"refused token", [&](MSSanteSettings& a) { oauth2(a, "bad-token", now + std::chrono::hours{1}); },
       "Erreur d'authentification: 535", true},
      {"token expiring now", [&](MSSanteSettings& a) { oauth2(a, "good-token", now); }, "Token OAuth expiré ou manquant"},
      {"no password", [](MSSanteSettings& a) { a.smtp_password.reset(); }, "Mot de passe manquant"},
      {"STARTTLS not offered", [&](MSSanteSettings& a) { a.smtp_port = ports.plain; }, "Erreur SMTP: ", true},
      {"closed port", [](MSSanteSettings& a) { a.smtp_port = 1; }, "Aucun serveur SMTP ne répond sur localhost:1", true},
      {"unresolvable host", [](MSSanteSettings& a) { a.smtp_host = "relais.invalid"; },
       "Aucun serveur SMTP ne répond sur relais.invalid:", true},
  };
  for (const auto& c : cases) {
    const auto account = store(c.account);
    std::string expected = c.message;
    // The port is known only at run time, so the six characters of "{port}" are replaced by the
    // stored one. Messages without the mark are compared unchanged.
    if (const auto at = expected.find("{port}"); at != std::string::npos)
      expected.replace(at, 6, std::to_string(account.smtp_port));
    const auto result = app->mssante->test_smtp_connection(account);
    // The expected outcome is read from the message: a case is a success exactly when its text
    // begins with the success sentence, so the table needs no separate flag.
    EXPECT_EQ(result.success, expected.starts_with("Connexion MSSanté réussie")) << c.name << ": " << result.message;
    if (c.prefix) EXPECT_TRUE(result.message.starts_with(expected)) << c.name << ": " << result.message;
    else EXPECT_EQ(result.message, expected) << c.name;
  }
}

TEST_F(MSSanteSending, LoopbackRelayRefusedUnlessTheOperatorAllowsIt) {
  const auto account = store([&](MSSanteSettings& a) {
    a.smtp_host = "127.0.0.1";
    a.use_starttls = false;
    a.smtp_port = ports.plain;
  });
  // Built with the app's cipher, so it can read the stored password, but with no option set
  // besides the CA file. The default therefore has to refuse loopback addresses.
  const services::MSSanteService refusing(app->settings_cipher,
                                          {.extra_ca_file = relay_env("QN_TEST_SMTP_CA_FILE")});
  const auto result = refusing.test_smtp_connection(account);
  EXPECT_FALSE(result.success);
  // The refusal uses the same words as a server that does not answer, although the relay is
  // listening on that port.
  EXPECT_EQ(result.message, "Aucun serveur SMTP ne répond sur 127.0.0.1:" + std::to_string(ports.plain));
  // The same account passes through the app's own service, which shows that the options decide and
  // not the account.
  EXPECT_TRUE(app->mssante->test_smtp_connection(account).success);
}

TEST_F(MSSanteSending, TestHandlersUseTheStoredAccount) {
  auto& c = as(test::login::praticien);
  // Must run before store(), while the practitioner has no account.
  EXPECT_EQ(c.post("/parametres/mssante/test", {}).json(),
            (nlohmann::json{{"success", false}, {"message", "Configuration incomplète"}}));
  const auto account = store([](MSSanteSettings& a) { a.is_active = false; });
  const std::string success = "Connexion MSSanté réussie sur localhost:" + std::to_string(account.smtp_port);
  // An inactive account is still tested by the handlers; the service's test wants an active one.
  EXPECT_EQ(c.post("/parametres/mssante/test", {{"smtp_host", "ignored.example"}}).json(),
            (nlohmann::json{{"success", true}, {"message", success}}));
  {
    auto s = app->db->session();
    // The service looks for an active account by user and reports an inactive one as not found,
    // unlike the handler above, which tested it.
    EXPECT_EQ(app->mssante->test_connection(s, principal.praticien).message, "Configuration MSSanté non trouvée");
  }
  // Port 1 would fail if the posted value were used. The success shown on the next page proves
  // that the stored account was tested.
  const auto r = c.post("/parametres/mssante", {{"action", "test"}, {"smtp_port", "1"}});
  EXPECT_EQ(r.location(), "/parametres/email");
  // The form answers with a redirect, so its outcome appears as a message on the next page the
  // client loads.
  EXPECT_NE(c.get("/dashboard").body.find(" " + success), std::string::npos);
  // Pressing "test" in the settings form saves nothing, hence no audit entry for an update.
  EXPECT_EQ(count("audit_logs", "action = 'update_mssante_settings'"), 0);
}

TEST_F(MSSanteSending, OnlyPractitionersMayTestAnAccount) {
  // An account exists, so the refusals below come from the role and not from a missing
  // configuration.
  store();
  for (const char* login : {test::login::secretaire, test::login::admin, test::login::superadmin}) {
    const auto r = as(login).post("/parametres/mssante/test", {});
    EXPECT_EQ(r.status, 403) << login;
    EXPECT_EQ(r.json(), (nlohmann::json{{"success", false}, {"message", "Accès refusé"}})) << login;
  }
  auto& secretary = as(test::login::secretaire);
  // The form route sends the user to the dashboard, where the JSON route answers 403.
  EXPECT_EQ(secretary.post("/parametres/mssante", {{"action", "test"}}).location(), "/dashboard");
}

}  // namespace
}  // namespace qn
