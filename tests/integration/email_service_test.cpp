// The e-mail service against the test mail relay that scripts/test starts: both roads (the practitioner's
// secure-messaging account, the practice SMTP account), the log rows, the configuration errors, and the
// retry of failed mails.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/base/connections.hpp"
#include "app/models/email.hpp"
#include "app/models/mssante.hpp"
#include "app/models/user.hpp"
#include "app/services/mail/email_service.hpp"
#include "config/config.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/mail_relay.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
using models::EmailLog;
using models::ParametresEmail;
using services::EmailResult;
using services::OutgoingEmail;
using test::MailRelay;

// Each test sets up one or both sending roads through the configure helpers, sends, then compares
// two witnesses: what the relay received and the rows in email_logs.
class EmailServiceSending : public test::AppTest {
 protected:
  void SetUp() override {
    // The skip returns from SetUp before the application starts, and the test body is then not
    // run, so relay and app can be used without checks in the tests.
    auto found = MailRelay::from_env();
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    // The certificate authority file is copied into the lambda and set in the configuration before
    // the application starts, so that the encrypted connection to the relay can be verified.
    start({.configure = [ca = relay.ca_file](config::Config& c) { c.mail_extra_ca_file = ca; }});
    auto s = app->db->session();
    // Copied into a member because a mail refers to its practitioner by pointer: the object must
    // outlive the send.
    practitioner = *models::User::find(s, principal.praticien);
  }

  // The practice's SMTP account on the relay's STARTTLS listener, changed by `change`.
  void configure_practice(const std::function<void(ParametresEmail&)>& change = {}) {
    // Works on the practice's one settings row and sets every field again, so a second call in a
    // test undoes an earlier change, such as a wrong password.
    auto s = app->db->session();
    auto p = ParametresEmail::get_parametres(s, principal.id);
    p.mail_server = "localhost";
    p.mail_port = relay.starttls_port;
    p.mail_use_tls = true;
    p.mail_use_ssl = false;
    p.mail_username = MailRelay::kUser;
    p.set_password(*app->settings_cipher, MailRelay::kPassword);
    p.mail_default_sender = "Cabinet Principal <cabinet@exemple.fr>";
    // Runs after the defaults and before the save, so a test can override any of the fields above.
    if (change) change(p);
    p.save(s);
  }

  // The practitioner's secure-messaging account on the relay, active; `password` decides its fate.
  void configure_secure_account(const std::string& password, bool oauth2 = false) {
    auto s = app->db->session();
    auto a = models::MSSanteSettings::with_defaults(principal.praticien, "localhost");
    a.smtp_host = "localhost";
    // Same listener and user as the practice account: in password mode only the password decides
    // whether the login succeeds.
    a.smtp_port = relay.starttls_port;
    a.smtp_user = MailRelay::kUser;
    a.auth_mode = "password";
    a.set_password(*app->settings_cipher, password);
    a.use_starttls = true;
    a.is_active = true;
    if (oauth2) {  // the secure form sends from the account's address: a login name alone is no mailbox
      a.auth_mode = "oauth2";
      a.smtp_user = "lea.martin@ortho.mssante.fr";
      // The access token expires one hour from now, so it is still current during the test. The
      // time is cut to whole seconds.
      a.set_tokens(*app->settings_cipher, MailRelay::kGoodToken, "refresh",
                   std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + std::chrono::hours{1});
    }
    a.save(s, *app->settings_cipher);
    s.commit();
  }

  // Names no practitioner, so the mail takes the SMTP road unless the test sets orthoptiste. The
  // kind is left at its default, which is logged as "autre".
  OutgoingEmail mail_to(std::vector<std::string> to) const {
    OutgoingEmail m;
    m.destinataires = std::move(to);
    m.sujet = "Votre rendez-vous";
    m.corps_html = "<p>Bonjour</p>";
    m.cabinet_id = principal.id;
    m.created_by = principal.admin;
    return m;
  }

  // A new session for each send has no uncommitted write, which send_email would refuse.
  EmailResult send(const OutgoingEmail& m) {
    auto s = app->db->session();
    return app->email->send_email(s, m);
  }
  // Works on the whole log, not on one recipient, so the counts it returns cover every failed row
  // of the test that can still be retried.
  nlohmann::ordered_json retry() {
    auto s = app->db->session();
    return app->email->retry_failed_emails(s);
  }

  // The rows written for one recipient, oldest first.
  std::vector<EmailLog> rows_of(const std::string& to) {
    auto s = app->db->session();
    std::vector<EmailLog> out;
    // The order by id matters: tests read rows[0] as the first attempt and rows[1] as the one made
    // on the other road.
    for (const auto& r : s.query("SELECT " + EmailLog::fields().select_list() +
                                     " FROM email_logs WHERE destinataire_email = :to ORDER BY id",
                                 {{"to", to}}))
      out.push_back(EmailLog::fields().from_row(r));
    return out;
  }

  MailRelay relay;
  models::User practitioner;
};

TEST_F(EmailServiceSending, EveryRecipientReachedWithAttachmentsInOrderAndThePractitionerInTheSender) {
  configure_practice([](ParametresEmail& p) {
    p.mail_default_sender = "Cabinet {{ orthoptiste.get_full_name() }} <cabinet@exemple.fr>";
  });
  // The process id in the name keeps two runs on the same machine out of each other's files.
  const fs::path dir = fs::temp_directory_path() / ("qn-email-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto file = (dir / "ordonnance.pdf").string();
  // The unnamed stream closes at the end of this statement, so the content is on disk before the
  // mail reads it.
  std::ofstream(file) << "%PDF-1.4 ordonnance";
  const auto missing = (dir / "absent.pdf").string();

  // Fresh addresses let the relay lookups and the row queries match only this test's mails.
  const auto a = MailRelay::unique_address("patient"), b = MailRelay::unique_address("medecin");
  auto m = mail_to({a, b});
  m.orthoptiste = &practitioner;  // no secure-messaging account: the SMTP road
  m.corps_texte = "Bonjour";
  m.pieces_jointes = {missing, file};
  // One attachment has a name and no type, the other a type and no name. The second arrives under
  // the fallback name "document".
  m.pieces_jointes_inline = {{"contenu", "compte-rendu.docx", std::nullopt}, {"brut", std::nullopt, "text/plain"}};
  m.ics_attachment = services::IcsAttachment{"BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
                                             "text/calendar; charset=utf-8; method=REQUEST"};
  const auto result = send(m);
  EXPECT_TRUE(result.success);
  // An empty message means that everyone was reached; a partial success fills it.
  EXPECT_FALSE(result.message) << *result.message;
  ASSERT_TRUE(result.email_ids);
  EXPECT_EQ(result.email_ids->size(), 2u);

  const auto got = relay.received(a);
  ASSERT_FALSE(got.is_null());
  // The slot in the sender is replaced by the practitioner's full name, so the expected name is
  // "Cabinet " followed by that name.
  EXPECT_EQ(got["from"][0]["name"], practitioner.get_full_name().insert(0, "Cabinet "));
  EXPECT_EQ(got["from"][0]["address"], "cabinet@exemple.fr");
  // Each recipient gets a message of their own: the envelope for the first does not show the
  // second.
  EXPECT_EQ(got["envelope"]["to"], nlohmann::json::array({a}));
  std::vector<std::string> names;
  for (const auto& att : got["attachments"]) names.push_back(att["filename"]);
  // The order is files from disk, then inline contents, then the calendar, which is why the
  // calendar is at index 3 below. The missing file is skipped without failing the mail.
  EXPECT_EQ(names, (std::vector<std::string>{"ordonnance.pdf", "compte-rendu.docx", "document", "rendez-vous.ics"}));
  EXPECT_EQ(got["attachments"][3]["contentType"], "text/calendar");
  EXPECT_FALSE(relay.received(b).is_null());

  const auto rows = rows_of(a);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].statut, "envoye");
  EXPECT_EQ(rows[0].corps_message, "<p>Bonjour</p>");
  // The missing file was not sent but stays listed.
  EXPECT_EQ(rows[0].get_pieces_jointes_list(), (std::vector<std::string>{missing, file}));
  fs::remove_all(dir);
}

// With no practitioner on the mail the slot has nothing to fill it and stays as plain text in the
// display name. A bare address loses its surrounding spaces and gets no display name.
TEST_F(EmailServiceSending, SenderSlotWithoutPractitionerAndPlainSenderStayAsWritten) {
  struct Case {
    const char* name;
    const char* sender;
    const char* want_name;
    const char* want_address;
  } cases[] = {
      {"slot kept without practitioner", "Cabinet {{ orthoptiste.get_full_name() }} <cabinet@exemple.fr>",
       "Cabinet {{ orthoptiste.get_full_name() }}", "cabinet@exemple.fr"},
      {"plain address", "  secretariat@exemple.fr ", "", "secretariat@exemple.fr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure_practice([&](ParametresEmail& p) { p.mail_default_sender = c.sender; });
    // A new address each round, so the relay lookup cannot return the mail of the previous case.
    const auto to = MailRelay::unique_address();
    ASSERT_TRUE(send(mail_to({to})).success);
    const auto got = relay.received(to);
    ASSERT_FALSE(got.is_null());
    EXPECT_EQ(got["from"][0]["name"], c.want_name);
    EXPECT_EQ(got["from"][0]["address"], c.want_address);
  }
}

TEST_F(EmailServiceSending, OneRefusedRecipientGivesPartialSuccess) {
  configure_practice();
  // The relay turns down the address built with "refuse", so one of the two sends fails with the
  // same settings.
  const auto good = MailRelay::unique_address(), refused = MailRelay::unique_address("refuse");
  const auto result = send(mail_to({good, refused}));
  EXPECT_TRUE(result.success);
  ASSERT_TRUE(result.email_ids);
  // Only the reached recipient's id is returned. The refused one still has its row, to be found
  // through the log.
  ASSERT_EQ(result.email_ids->size(), 1u);
  EXPECT_EQ(result.message, "Envoyé à 1/2 destinataires");
  EXPECT_EQ(rows_of(good).at(0).id, result.email_ids->front());
  EXPECT_EQ(rows_of(good).at(0).statut, "envoye");
  // Copies the row, since the vector returned by rows_of is gone at the end of the statement.
  const auto failed = rows_of(refused).at(0);
  EXPECT_EQ(failed.statut, "echec");
  EXPECT_EQ(failed.nb_tentatives, 1);
  EXPECT_TRUE(failed.derniere_erreur && !failed.derniere_erreur->empty());
}

TEST_F(EmailServiceSending, NobodyReachedAndNothingToSend) {
  configure_practice();
  const auto refused = MailRelay::unique_address("refuse");
  const auto none = send(mail_to({refused}));
  EXPECT_FALSE(none.success);
  EXPECT_EQ(none.message, "Aucun email envoyé");
  // The list is present but empty: sending was tried and reached nobody. A configuration error, by
  // contrast, returns no list at all.
  ASSERT_TRUE(none.email_ids);
  EXPECT_TRUE(none.email_ids->empty());

  // Counted after the refused mail, whose row is already in the log, so only a row written for the
  // empty list would change the number.
  const auto before = count("email_logs");
  const auto empty = send(mail_to({}));
  // No recipients is a success with nothing done, not an error: an empty id list, no message and
  // no row.
  EXPECT_TRUE(empty.success);
  ASSERT_TRUE(empty.email_ids);
  EXPECT_TRUE(empty.email_ids->empty());
  EXPECT_FALSE(empty.message);
  EXPECT_EQ(count("email_logs"), before);
}

TEST_F(EmailServiceSending, ConfigurationErrorsAnswerWithoutAnyRow) {
  // Each case breaks one thing. The first keeps valid settings and drops the practice from the
  // mail; the two others keep the practice and empty one setting.
  struct Case {
    const char* name;
    std::function<void(ParametresEmail&)> change;
    bool no_practice;
    std::string message;
  } cases[] = {
      {"no practice", {}, true, "Erreur configuration SMTP: cabinet_id requis pour la configuration SMTP multi-tenant"},
      {"no server", [](ParametresEmail& p) { p.mail_server.clear(); }, false,
       "Erreur configuration SMTP: Configuration SMTP manquante pour le cabinet "},
      {"no password", [&](ParametresEmail& p) { p.set_password(*app->settings_cipher, ""); }, false,
       "Erreur configuration SMTP: Configuration SMTP manquante pour le cabinet "},
  };
  // Taken by reference and not const, because the expected message is completed with the practice
  // id, known only at run time.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    configure_practice(c.change);
    auto m = mail_to({MailRelay::unique_address()});
    if (c.no_practice) m.cabinet_id.reset();
    else c.message += std::to_string(principal.id);
    const auto result = send(m);
    EXPECT_FALSE(result.success);
    // No list rather than an empty one: the error is found before any recipient is handled.
    EXPECT_FALSE(result.email_ids);
    EXPECT_EQ(result.message, c.message);
    EXPECT_EQ(rows_of(m.destinataires[0]).size(), 0u);
  }
}

TEST_F(EmailServiceSending, UsableSecureAccountSendsThroughSecureMessaging) {
  // The SMTP road is usable as well, so success alone would not tell which road was taken. The
  // sender name checked below does: SMTP would show "Cabinet Principal".
  configure_practice();
  configure_secure_account(MailRelay::kPassword, /*oauth2=*/true);
  const auto to = MailRelay::unique_address();
  auto m = mail_to({to});
  m.orthoptiste = &practitioner;
  const auto result = send(m);
  EXPECT_TRUE(result.success);
  EXPECT_FALSE(result.message);
  const auto got = relay.received(to);
  ASSERT_FALSE(got.is_null());
  // The secure form: the account's bare address as sender, not the practice's display name.
  EXPECT_EQ(got["from"][0]["name"], "");
  const auto rows = rows_of(to);
  ASSERT_EQ(rows.size(), 1u);  // the service's row only: the secure road writes none of its own here
  EXPECT_EQ(rows[0].statut, "envoye");
  EXPECT_EQ(rows[0].type_email, "autre");
}

TEST_F(EmailServiceSending, SecureRoadFailingForAllFallsBackToSmtpAndTheRetryLeavesTheFailedRows) {
  configure_practice();
  // The relay refuses this password, so the secure road fails for both recipients while the
  // practice account still works.
  configure_secure_account("mauvais-mot-de-passe");
  const auto a = MailRelay::unique_address(), b = MailRelay::unique_address();
  auto m = mail_to({a, b});
  m.orthoptiste = &practitioner;
  const auto result = send(m);
  EXPECT_TRUE(result.success);
  // The failed first road is not reported to the caller, since SMTP then reached everyone. It
  // shows only in the log rows.
  EXPECT_FALSE(result.message);
  for (const auto& to : {a, b}) {
    SCOPED_TRACE(to);
    const auto rows = rows_of(to);
    // Two rows per recipient: the secure attempt, kept as failed with its "MSSanté: " prefix, then
    // the SMTP one that succeeded.
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].statut, "echec");
    ASSERT_TRUE(rows[0].derniere_erreur);
    EXPECT_TRUE(rows[0].derniere_erreur->starts_with("MSSanté: ")) << *rows[0].derniere_erreur;
    EXPECT_EQ(rows[1].statut, "envoye");
    EXPECT_EQ(relay.received(to)["from"][0]["name"], "Cabinet Principal");
  }
  // The SMTP fall-back already reached both: nothing is sent again.
  const auto counts = retry();
  EXPECT_EQ(counts["total_tentatives"], 0);
  EXPECT_EQ(rows_of(a).size(), 2u);
  // At one attempt the row is still under the limit, so it is the later successful send that keeps
  // it out of the retry, and its count does not move.
  EXPECT_EQ(rows_of(a)[0].nb_tentatives, 1);
}

// A relay that accepts a connection and says nothing until told to hang up: the mail waits on it.
class StalledRelay {
 public:
  // The zeroed address leaves the port at 0, so the system picks a free one and getsockname reads
  // it back. Listening starts before the constructor returns, so a client can connect even if the
  // thread has not reached accept yet.
  StalledRelay() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("stalled relay: no socket");
    port = ntohs(a.sin_port);
    // accept runs without the lock, so release can be called while no client has come. The thread
    // keeps a pointer to this object, which must therefore stay in place until the join.
    thread_ = std::thread([this] {
      const int client = ::accept(fd_, nullptr, nullptr);
      std::unique_lock lock(mutex_);
      accepted_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, and the condition is tested first, so a release made before
      // the client arrived is not lost. Closing then ends the talk without a word of SMTP.
      changed_.wait(lock, [this] { return released_; });
      if (client >= 0) ::close(client);
    });
  }
  // The order matters: release wakes a thread that holds a client, shutdown wakes one still
  // blocked in accept, and the socket is closed only after the join, when nothing uses it.
  ~StalledRelay() {
    release();
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  // Once this returns, a client is connected and gets no answer until release. It blocks for as
  // long as nobody connects.
  void wait_for_client() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return accepted_; });
  }
  // May be called more than once: the tests call it to end the wait and the destructor calls it
  // again.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int port = 0;

 private:
  int fd_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags are read and written under mutex_ only.
  bool accepted_ = false, released_ = false;
};

// While the relay talks the mail holds no pooled connection, and its log row is already committed in a
// unit of work of its own; the outcome is written once the relay has answered.
TEST_F(EmailServiceSending, NoConnectionIsHeldWhileTheRelayTalks) {
  // Created before the settings are written, because the port exists only once the socket is
  // bound.
  StalledRelay stalled;
  configure_practice([&](ParametresEmail& p) {
    p.mail_server = "127.0.0.1";
    p.mail_port = stalled.port;
    p.mail_use_tls = false;
  });
  // The mail gets this object instead of a session, so it can give the connection back during the
  // call and take one again for the outcome.
  services::PooledConnections db(*app->db);
  ASSERT_TRUE(db.session().scalar("SELECT 1 AS one"));  // the caller read before the mail
  EmailResult result;
  // send_email blocks until the relay hangs up, so it needs its own thread. result is read only
  // after the join, which makes a lock unnecessary.
  std::thread sender([&] { result = app->email->send_email(db, mail_to({"lent@exemple.fr"})); });
  stalled.wait_for_client();
  // Idle equal to open means that no connection is lent out. This thread must hold no session here
  // either, or the counts would differ.
  EXPECT_EQ(app->db->idle_connections(), app->db->open_connections()) << "a connection is held during the call";
  {
    auto s = app->db->session();
    // Read from another session while the mail is still waiting: the pending row can be seen only
    // because it is already committed.
    EXPECT_EQ(s.scalar("SELECT statut FROM email_logs WHERE destinataire_email = :to", {{"to", std::string("lent@exemple.fr")}})
                  ->as_string(),
              models::email_status::kPending);
  }
  // The relay hangs up without a greeting, so the send fails and the row goes from pending to
  // failed.
  stalled.release();
  sender.join();
  EXPECT_FALSE(result.success);
  auto s = app->db->session();
  EXPECT_EQ(s.scalar("SELECT statut FROM email_logs WHERE destinataire_email = :to", {{"to", std::string("lent@exemple.fr")}})
                ->as_string(),
            models::email_status::kFailed);
}

// The secure-messaging road holds no pooled connection either while its server talks; its row is
// committed before, its failure written after, and the SMTP road then reaches the recipient.
TEST_F(EmailServiceSending, NoConnectionIsHeldWhileTheSecureServerTalks) {
  StalledRelay stalled;
  // The practice account stays on the real relay; only the secure account is moved to the stalled
  // one. That is what lets the SMTP road succeed afterwards.
  configure_practice();
  configure_secure_account(MailRelay::kPassword);
  {
    auto s = app->db->session();
    auto a = models::MSSanteSettings::get_for_user(s, principal.praticien);
    a.smtp_host = "127.0.0.1";
    a.smtp_port = stalled.port;
    // With both encryption modes off the client connects in plain and waits for the server's
    // greeting, which never comes.
    a.use_starttls = false;
    a.use_ssl = false;
    a.save(s, *app->settings_cipher);
    s.commit();
  }
  const auto to = MailRelay::unique_address();
  auto mail = mail_to({to});
  mail.orthoptiste = &practitioner;
  services::PooledConnections db(*app->db);
  ASSERT_TRUE(db.session().scalar("SELECT 1 AS one"));
  EmailResult result;
  std::thread sender([&] { result = app->email->send_email(db, mail); });
  stalled.wait_for_client();
  EXPECT_EQ(app->db->idle_connections(), app->db->open_connections()) << "a connection is held during the call";
  // Only the secure road's row exists so far. The SMTP row is written after that road has failed.
  EXPECT_EQ(rows_of(to).size(), 1u);
  stalled.release();
  sender.join();
  EXPECT_TRUE(result.success);
  const auto rows = rows_of(to);
  // The hang-up turned the first row into a failure, and the SMTP road added the second and
  // reached the recipient.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].statut, "echec");
  EXPECT_EQ(rows[1].statut, "envoye");
}

// The mail never commits its caller's work: a caller with an uncommitted write is refused before any
// row or connection to the relay, and its write stays its own to commit or drop.
TEST_F(EmailServiceSending, AnUncommittedWriteOfTheCallerIsRefusedNotCommitted) {
  configure_practice();
  const auto to = MailRelay::unique_address();
  services::PooledConnections db(*app->db);
  // Written through the same object that is handed to the mail, so send_email can see that work is
  // pending on it.
  db.session().execute("UPDATE cabinets SET nom = :n WHERE id = :id", {{"n", std::string("Renommé")}, {"id", principal.id}});
  // An exception, not an EmailResult with success false: calling with uncommitted work is a
  // programming error.
  EXPECT_THROW(app->email->send_email(db, mail_to({to})), std::logic_error);
  db.session().rollback();
  EXPECT_TRUE(relay.received(to).is_null());
  EXPECT_EQ(count("email_logs"), 0);
  // The rollback removed the new name. Had the mail committed on the caller's behalf, the rollback
  // would have come too late and the count would be 1.
  EXPECT_EQ(count("cabinets", "nom = :n", {{"n", std::string("Renommé")}}), 0);
}

TEST_F(EmailServiceSending, OneTimeCodesAreLoggedWithoutBodyAndNeverRetried) {
  // A wrong password: the relay refuses the login, the attempt fails.
  configure_practice([&](ParametresEmail& p) { p.set_password(*app->settings_cipher, "faux"); });
  const auto to = MailRelay::unique_address();
  auto m = mail_to({to});
  m.type_email = services::kOtpEmailType;
  m.corps_html = "<p>Votre code : 123456</p>";
  EXPECT_FALSE(send(m).success);
  const auto rows = rows_of(to);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].statut, "echec");
  // The code was in the body, so the body is left out of the log; the rest of the row records the
  // failed attempt as usual.
  EXPECT_EQ(rows[0].corps_message, "");

  // The right password is back, so a retry would now succeed if it were tried. What keeps the row
  // out is its kind, not the settings.
  configure_practice();
  EXPECT_EQ(retry()["total_tentatives"], 0);
  EXPECT_TRUE(relay.received(to).is_null());
  EXPECT_EQ(rows_of(to)[0].statut, "echec");
}

TEST_F(EmailServiceSending, RetrySendsAFailedMailAgainOnceTheSettingsAreMended) {
  // A wrong password: the relay refuses the login, the row fails.
  configure_practice([&](ParametresEmail& p) { p.set_password(*app->settings_cipher, "faux"); });
  const fs::path dir = fs::temp_directory_path() / ("qn-email-retry-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto file = (dir / "facture.pdf").string();
  std::ofstream(file) << "%PDF-1.4 facture";
  const auto to = MailRelay::unique_address();
  auto m = mail_to({to});
  // Both paths are kept in the row, and the retry reads the attachments from there. The absent
  // file is skipped again, so one attachment arrives below.
  m.pieces_jointes = {file, (dir / "absent.pdf").string()};
  EXPECT_FALSE(send(m).success);

  // Still wrong: one more failed attempt.
  auto counts = retry();
  EXPECT_EQ(counts["total_tentatives"], 1);
  EXPECT_EQ(counts["echecs"], 1);
  // The first send counted as attempt 1 and the failed retry as attempt 2, so the row is still
  // under the limit of 3 for the next one.
  EXPECT_EQ(rows_of(to)[0].nb_tentatives, 2);

  configure_practice();
  counts = retry();
  EXPECT_EQ(counts["total_tentatives"], 1);
  EXPECT_EQ(counts["succes"], 1);
  // The retry updates the failed row itself, so index 0 is now the sent one.
  EXPECT_EQ(rows_of(to)[0].statut, "envoye");
  const auto got = relay.received(to);
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["subject"], "Votre rendez-vous");
  ASSERT_EQ(got["attachments"].size(), 1u);
  EXPECT_EQ(got["attachments"][0]["filename"], "facture.pdf");

  // A row at the bound is no longer offered.
  configure_practice([&](ParametresEmail& p) { p.set_password(*app->settings_cipher, "faux"); });
  const auto late = MailRelay::unique_address();
  EXPECT_FALSE(send(mail_to({late})).success);
  retry();
  retry();
  // One failed send and two failed retries make 3. The mail sent earlier in the test is no longer
  // failed, so it adds nothing to these counts.
  EXPECT_EQ(rows_of(late)[0].nb_tentatives, 3);
  EXPECT_EQ(retry()["total_tentatives"], 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qn
