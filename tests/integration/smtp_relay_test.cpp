// Mail against the test relay that scripts/test starts: the practice connection test's messages, the
// XOAUTH2 exchange, a refused recipient, and messages as the relay's parser read them (bodies, a PDF,
// names outside ASCII, injection attempts), each with its log row on the database under test.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/email.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/mail/mime.hpp"
#include "framework/mail/smtp.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mail_relay.hpp"
#include "tests/support/patient_records.hpp"

namespace {

using namespace qn::models;
using namespace std::chrono_literals;
using qn::mail::FailureKind;
using qn::test::MailRelay;

// A loopback socket that is listening but never accepts: the connection is made, no greeting comes.
class SilentListener {
 public:
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
  // kernel completes handshakes from the listen backlog without any accept call, so a client gets
  // its connection and then waits for a greeting until its own timeout ends the attempt.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    // getsockname takes the buffer size in and writes the address size out, so this must be a
    // variable set beforehand. The call overwrites the zero port in the address with the one
    // really bound.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // The port stops answering once the object is gone, so a test must keep it in scope for as long
  // as it uses the number.
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on.
int closed_port() {
  // The socket is bound, never put in the listening state, and closed before returning, so the
  // number was free a moment ago. A connection to it is refused at once, unlike one to
  // SilentListener, which has to run into the timeout.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class SmtpRelayTest : public qn::test::DatabaseTest {
 protected:
  void SetUp() override {
    // The relay is looked up before the database fixture is set up. GTEST_SKIP returns from SetUp,
    // so without a relay no database work is done here and the test body does not run.
    auto found = MailRelay::from_env();
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    DatabaseTest::SetUp();
    cabinet = qn::test::make_cabinet(s(), "Cabinet Vision");
    user = qn::test::make_user(s(), cabinet, "praticien", "Praticien");
    // Committed so that the sessions opened separately by the tests can see these rows.
    s().commit();
  }

  // The practice's settings row, stored and read back as the page would leave it.
  ParametresEmail settings(const std::string& host, int port, bool tls, bool ssl, const std::string& password) {
    // Starts from the cabinet's current settings and replaces the connection fields. The final
    // reload makes the test use what the database holds, not the object just filled in.
    ParametresEmail p = ParametresEmail::get_parametres(s(), cabinet);
    p.mail_server = host;
    p.mail_port = port;
    p.mail_username = MailRelay::kUser;
    p.mail_use_tls = tls;
    p.mail_use_ssl = ssl;
    // The password is stored through the fixture's cipher. The connection test has to be given
    // that same cipher to read it back.
    p.set_password(cipher, password);
    p.save(s());
    return ParametresEmail::get_parametres(s(), cabinet);
  }

  // Options for the relay's STARTTLS port, with the relay's own CA added because the default trust
  // does not cover its certificate: the untrusted_certificate case shows the refusal without it.
  qn::mail::SmtpOptions starttls() const {
    qn::mail::SmtpOptions o;
    o.host = "localhost";
    o.port = relay.starttls_port;
    o.security = qn::mail::Security::starttls;
    o.timeout = 5s;
    o.extra_ca_file = relay.ca_file;
    o.allow_private_hosts = true;
    return o;
  }

  // Sends as the e-mail service will: the row first, then the attempt, then its outcome on the row.
  EmailLog send_logged(const qn::mail::Message& m, qn::mail::MimeForm form = qn::mail::MimeForm::standard) {
    // The row is committed before the attempt, so a trace remains whatever happens during the
    // send. Only SmtpError becomes a failure on the row; any other exception escapes and fails the
    // test.
    EmailLog row;
    row.cabinet_id = cabinet;
    // Takes the first recipient only, so the message must have at least one.
    row.destinataire_email = m.to.front();
    row.sujet = m.subject;
    row.corps_message = m.html_body;
    row.created_by = user;
    row = EmailLog::create(s(), row);
    s().commit();
    try {
      qn::mail::send_message(starttls(), qn::mail::Credentials::password(MailRelay::kUser, MailRelay::kPassword),
                             m.from.address, m.to, qn::mail::write_message(m, {form, "mssante.fr", std::nullopt}));
      // No commit follows in this helper, yet the tests read the outcome from another session.
      // Both marquer_envoye and marquer_echec therefore have to commit their change themselves.
      row.marquer_envoye(s());
    } catch (const qn::mail::SmtpError& e) {
      row.marquer_echec(s(), e.what());
    }
    return row;
  }

  // Reads through a new session, which sees committed data only, so a status merely pending in the
  // test's own session would not pass. The result is dereferenced directly: the id must exist.
  std::string reread_statut(std::int64_t id) {
    auto other = db->session();
    return other.scalar("SELECT statut FROM email_logs WHERE id = :id", {{"id", id}})->as_string();
  }

  MailRelay relay;
  std::int64_t cabinet = 0, user = 0;
  const qn::crypto::SettingsCipher cipher{std::string(40, 'k')};
};

// Each case rewrites the cabinet's one settings row, runs the connection test on it and compares
// the whole message, host and port included. The first three cases succeed; the others fail at
// different stages, from name lookup to login.
TEST_F(SmtpRelayTest, ConnectionTestMessages) {
  SilentListener silent;
  const int closed = closed_port();
  const std::string good = MailRelay::kPassword;
  const std::string older_base64 = qn::crypto::base64_encode(qn::crypto::to_bytes(good));
  struct Case {
    const char* name;
    std::string host;
    int port;
    bool tls, ssl;
    std::string password;
    // When false, no extra CA is passed, so the relay's certificate cannot be verified.
    bool trust_relay;
    std::function<bool(const std::string&)> expected;
    std::string shown;
  };
  // The text is captured by value because the predicate outlives the temporary string it was built
  // from.
  const auto is = [](std::string text) {
    return std::function<bool(const std::string&)>([text](const std::string& m) { return m == text; });
  };
  const auto port = [](int p) { return std::to_string(p); };
  const std::vector<Case> cases = {
      {"starttls", "localhost", relay.starttls_port, true, false, good, true,
       is("Connexion SMTP réussie sur localhost:" + port(relay.starttls_port)), ""},
      {"implicit_tls_by_ip", "127.0.0.1", relay.tls_port, true, true, good, true,
       is("Connexion SMTP réussie sur 127.0.0.1:" + port(relay.tls_port)), ""},
      {"clear_to_loopback", "127.0.0.1", relay.plain_port, false, false, good, true,
       is("Connexion SMTP réussie sur 127.0.0.1:" + port(relay.plain_port)), ""},
      {"untrusted_certificate", "localhost", relay.starttls_port, true, false, good, false,
       is("Connexion sécurisée (TLS) refusée avec localhost:" + port(relay.starttls_port) +
          " : certificat ou réglage TLS/SSL à vérifier"),
       ""},
      {"wrong_password", "localhost", relay.starttls_port, true, false, "mauvais", true,
       is("Erreur d'authentification SMTP: 535 5.7.8 Identifiants refusés"), ""},
      {"closed_port", "127.0.0.1", closed, true, false, good, true,
       is("Aucun serveur SMTP ne répond sur 127.0.0.1:" + port(closed)), ""},
      {"unresolvable_host", "relais-inexistant.invalid", 587, true, false, good, true,
       is("Aucun serveur SMTP ne répond sur relais-inexistant.invalid:587"), ""},
      {"never_greets", "127.0.0.1", silent.port(), true, false, good, true,
       is("Aucun serveur SMTP ne répond sur 127.0.0.1:" + port(silent.port())), ""},
      {"certificate_for_another_name", "127.0.0.1", relay.other_name_port, true, true, good, true,
       is("Connexion sécurisée (TLS) refusée avec 127.0.0.1:" + port(relay.other_name_port) +
          " : certificat ou réglage TLS/SSL à vérifier"),
       ""},
      {"starttls_not_offered", "127.0.0.1", relay.plain_port, true, false, good, true,
       is("Erreur inattendue lors du test SMTP: STARTTLS non proposé par le serveur 127.0.0.1"), ""},
      {"clear_to_a_remote_host", "192.0.2.1", 25, false, false, good, true,
       is("Erreur inattendue lors du test SMTP: connexion sans chiffrement refusée vers 192.0.2.1 (activez TLS ou SSL)"),
       ""},
  };
  for (const auto& c : cases) {
    const ParametresEmail stored = settings(c.host, c.port, c.tls, c.ssl, c.password);
    const auto started = std::chrono::steady_clock::now();
    const auto [ok, message] =
        stored.test_smtp_connection(cipher, {400ms, c.trust_relay ? std::optional(relay.ca_file) : std::nullopt, true});
    // The limit is far above the 400 ms timeout, to absorb a slow machine, but low enough to catch
    // a wait on the silent listener that ignores the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << c.name;
    // The flag and the text must agree: success is reported exactly when the message opens with
    // the success wording.
    EXPECT_EQ(ok, message.starts_with("Connexion SMTP réussie")) << c.name;
    EXPECT_TRUE(c.expected(message)) << c.name << ": " << message;
    // The TLS library's own text stays in the log.
    EXPECT_EQ(message.find("verify failed"), std::string::npos) << c.name << ": " << message;
    if (!c.shown.empty()) {
      EXPECT_NE(message.find(c.shown), std::string::npos) << c.name << ": " << message;
    }
  }
  // A password left in the older base64 form still logs in.
  s().execute("UPDATE parametres_email SET mail_server = 'localhost', mail_port = :port, mail_use_ssl = :f, "
              "mail_use_tls = :t, mail_password = :p WHERE cabinet_id = :c",
              {{"port", relay.starttls_port}, {"f", false}, {"t", true}, {"p", older_base64}, {"c", cabinet}});
  s().commit();
  // The row is loaded again because the UPDATE bypassed the model and its cipher. Time is not
  // measured here, so the timeout is a roomier 5 s.
  EXPECT_TRUE(ParametresEmail::get_parametres(s(), cabinet).test_smtp_connection(cipher, {5s, relay.ca_file, true}).first);
}

TEST_F(SmtpRelayTest, XOAuth2TokenAcceptedOrRefusedAfterTheChallenge) {
  qn::mail::SmtpOptions o = starttls();
  // The unique address is the key by which the relay's copy of this message is found again.
  const std::string to = MailRelay::unique_address();
  const std::string message =
      qn::mail::write_message({{"", "dr.martin@exemple.fr"}, {to}, "Jeton", "<p>ok</p>", std::nullopt, {}},
                              {qn::mail::MimeForm::secure_messaging, "mssante.fr", std::nullopt});
  qn::mail::send_message(o, qn::mail::Credentials::xoauth2("dr.martin@exemple.fr", MailRelay::kGoodToken),
                         "dr.martin@exemple.fr", {to}, message);
  const auto got = relay.received(to);
  // Fatal, because the fields read next do not exist on a null result.
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["user"], "dr.martin@exemple.fr");
  EXPECT_EQ(got["secure"], true);

  try {
    qn::mail::send_message(o, qn::mail::Credentials::xoauth2("dr.martin@exemple.fr", "jeton-perime"),
                           "dr.martin@exemple.fr", {MailRelay::unique_address()}, message);
    // FAIL records the failure and returns from the test; it is reached only if the send did not
    // throw.
    FAIL() << "refused token accepted";
  } catch (const qn::mail::SmtpError& e) {
    EXPECT_EQ(e.kind, FailureKind::auth_refused);
    // In XOAUTH2 a refused token is first answered with a 334 challenge, and the final code comes
    // only after the client replies. Seeing 535 shows that the exchange was carried to its end.
    EXPECT_EQ(e.code, 535);
    EXPECT_EQ(e.reply, "535 Error: Username and Password not accepted");
  }
}

TEST_F(SmtpRelayTest, RefusedRecipientEndsTheRowInFailure) {
  // The relay refuses addresses made with this prefix, which takes send_logged through its catch
  // branch.
  const std::string to = MailRelay::unique_address("refuse");
  const EmailLog row = send_logged({{"Cabinet Vision", "cabinet@exemple.fr"}, {to}, "Rappel", "<p>x</p>", std::nullopt, {}});
  auto other = db->session();
  const auto stored = other.query_one("SELECT statut, nb_tentatives, derniere_erreur FROM email_logs WHERE id = :id",
                                      {{"id", row.id}});
  EXPECT_EQ(stored->get<std::string>("statut"), "echec");
  EXPECT_EQ(stored->get<int>("nb_tentatives"), 1);
  // This is the exception's what() text as send_logged passed it on: the refused address, then the
  // relay's reply.
  EXPECT_EQ(stored->get<std::string>("derniere_erreur"), to + ": 550 5.1.1 Destinataire inconnu");
  EXPECT_TRUE(relay.received(to).is_null());
}

TEST_F(SmtpRelayTest, MessagesAsTheRelayReadThem) {
  std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\n";
  // 37 is odd, so any 256 consecutive values of i produce every byte value once: 0, 37, 74, and at
  // i = 7, 259 % 256 = 3. The 3000 bytes therefore include NUL, CR, LF and bytes above 127.
  for (int i = 0; i < 3000; ++i) pdf += static_cast<char>(i * 37 % 256);  // binary bytes
  pdf += "\n%%EOF\n";
  struct Case {
    const char* name;
    qn::mail::MimeForm form;
    std::optional<std::string> text;
    std::string subject;
    std::string from_name;
    std::vector<qn::mail::Attachment> attachments;
  };
  // The cases cover an HTML body alone, accented names with a mix of line endings and a leading
  // dot, line breaks placed in the subject, sender name, file name and type, and the secure
  // messaging form.
  const std::vector<Case> cases = {
      {"html_only_with_pdf", qn::mail::MimeForm::standard, std::nullopt, "Compte rendu de bilan", "Cabinet Vision",
       {{"compte-rendu.pdf", pdf, "application/pdf"}}},
      {"text_and_html_accented", qn::mail::MimeForm::standard, "Bonjour Élodie,\nvoici le compte rendu.",
       "Bilan orthoptique d'Élodie Brûlé – mars", "Cabinet Bérénice Œil",
       {{"Bilan Élodie «final».pdf", pdf, "application/pdf"}, {"notes.txt", "é\r\n.ligne\n", ""}}},
      {"injection_attempts", qn::mail::MimeForm::standard, std::nullopt, "Rappel\r\nBcc: victime@exemple.fr",
       "Cabinet\r\nX-Injected: oui", {{"a.pdf\r\nX-Evil: 1", pdf, "application/pdf\r\nX-Type: 1"}}},
      {"secure_messaging", qn::mail::MimeForm::secure_messaging, "Texte", "Résultats du bilan", "ignoré",
       {{"résultat.pdf", pdf, "application/pdf"}, {"brut.bin", "xyz", ""}}},
  };
  for (const auto& c : cases) {
    const std::string to = MailRelay::unique_address();
    const EmailLog row =
        send_logged({{c.from_name, "cabinet@exemple.fr"}, {to}, c.subject, "<p>Bonjour <b>é</b></p>", c.text, c.attachments},
                    c.form);
    EXPECT_EQ(reread_statut(row.id), "envoye") << c.name;
    const auto got = relay.received(to);
    ASSERT_FALSE(got.is_null()) << c.name;
    // This is the sender given in the SMTP dialogue; the From header is checked separately below.
    EXPECT_EQ(got["envelope"]["from"], "cabinet@exemple.fr") << c.name;
    EXPECT_EQ(got["html"], "<p>Bonjour <b>é</b></p>") << c.name;
    if (c.text) {
      EXPECT_EQ(got["text"], *c.text) << c.name;
    } else {
      // Searching the raw message shows that no text part was written at all, whatever the parser
      // reports.
      EXPECT_EQ(got["raw"].get<std::string>().find("text/plain"), std::string::npos) << c.name;
    }
    // Removed line breaks leave the typed text in the value, never a header of its own.
    std::string subject = c.subject;
    std::erase(subject, '\r');
    std::erase(subject, '\n');
    EXPECT_EQ(got["subject"], subject) << c.name;
    for (const auto& line : got["headerLines"]) {
      const std::string h = line.get<std::string>();
      // Only the start of a header line counts, since the same words may rightly appear inside the
      // subject or a name.
      EXPECT_FALSE(h.starts_with("Bcc") || h.starts_with("X-Injected") || h.starts_with("X-Evil")) << c.name << ": " << h;
    }
    const auto& from = got["from"][0];
    EXPECT_EQ(from["address"], "cabinet@exemple.fr") << c.name;
    if (c.form == qn::mail::MimeForm::secure_messaging) {
      // The secure messaging form drops the display name, so "ignoré" must not reach the
      // recipient.
      EXPECT_EQ(from["name"], "") << c.name;
    } else {
      std::string name = c.from_name;
      std::erase(name, '\r');
      std::erase(name, '\n');
      EXPECT_EQ(from["name"], name) << c.name;
    }
    // Fatal, so that the loop below cannot index past the attachments the relay returned.
    ASSERT_EQ(got["attachments"].size(), c.attachments.size()) << c.name;
    for (std::size_t i = 0; i < c.attachments.size(); ++i) {
      const auto& a = got["attachments"][i];
      std::string filename = c.attachments[i].filename;
      std::erase(filename, '\r');
      std::erase(filename, '\n');
      EXPECT_EQ(a["filename"], filename) << c.name;
      EXPECT_EQ(a["contentDisposition"], "attachment") << c.name;
      // The relay returns the content in base64; decoding it allows a byte-for-byte comparison
      // with what was attached.
      const auto bytes = qn::crypto::base64_decode(a["content"].get<std::string>());
      ASSERT_TRUE(bytes) << c.name;
      EXPECT_EQ(qn::crypto::to_string(*bytes), c.attachments[i].content) << c.name;
      // A type that is not one goes as bytes (the parser then guesses from the name: read the raw part).
      if (c.attachments[i].content_type == "application/pdf") {
        EXPECT_EQ(a["contentType"], "application/pdf") << c.name;
      } else {
        EXPECT_NE(got["raw"].get<std::string>().find("Content-Type: application/octet-stream;\r\n " +
                                                     std::string(c.form == qn::mail::MimeForm::secure_messaging ? "Name" : "name")),
                  std::string::npos)
            << c.name;
      }
    }
    if (c.form == qn::mail::MimeForm::secure_messaging) {
      const std::string raw = got["raw"];
      // A name outside ASCII is percent-encoded from its UTF-8 bytes, é being C3 A9, while the
      // plain brut.bin stays a quoted string.
      EXPECT_NE(raw.find("\r\n Name*=UTF-8''r%C3%A9sultat.pdf"), std::string::npos) << c.name;
      EXPECT_NE(raw.find("Content-Type: application/octet-stream;\r\n Name=\"brut.bin\""), std::string::npos);
      EXPECT_NE(raw.find("Content-Disposition: attachment; filename=\"brut.bin\""), std::string::npos);
      // The identifier ends with the sender's domain, not with the mssante.fr that send_logged
      // passes to write_message.
      EXPECT_TRUE(got["messageId"].get<std::string>().ends_with("@exemple.fr>"));
    }
  }
}

}  // namespace
