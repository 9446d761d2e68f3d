/*
 * Saves a practitioner's mail account from a posted form, and sends or tests mail through that
 * account's SMTP relay. Sending reads the account, builds the MIME text and the credentials, gives
 * the database connection back, talks to the relay, then writes a log row when a practice is
 * given. Sending and testing share the relay options and the sorting of failures, so both tell a
 * refused login, a protocol error and a time-out apart in the same way. Relay failures come back
 * as results with a French message, whereas saving throws on a bad port.
 */
#include "app/services/mail/mssante_service.hpp"

#include <limits>

#include "app/base/connections.hpp"
#include "app/models/email.hpp"
#include "app/models/mssante.hpp"
#include "app/services/audit_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/log/logging.hpp"
#include "framework/mail/smtp.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/number.hpp"

namespace qn::services::mssante {

namespace {

// A whole number as the form's port: blanks around it and a sign allowed, nothing else.
std::optional<int> mssante_port(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  // The sign is dropped before parsing: " +587 " is trimmed to "+587", then read as 587.
  if (text.starts_with('+')) text.remove_prefix(1);
  const auto value = text::parse_int64(text);
  // The range is checked in 64 bits, before the cast could silently change the value: 3000000000
  // parses but does not fit an int, so it is refused.
  if (!value || *value < std::numeric_limits<int>::min() || *value > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(*value);
}

}  // namespace

models::MSSanteSettings save_account(sql::Session& s, const crypto::SettingsCipher& cipher, const Actor& actor,
                                     const PostedAccount& posted, const std::string& default_host) {
  int port = models::MSSanteSettings::kDefaultPort;
  // The port is settled before the account is read, so a refusal leaves the session untouched.
  // Only an absent field takes the default; a posted empty one still goes through the parser.
  if (posted.smtp_port) {
    const auto parsed = mssante_port(*posted.smtp_port);
    if (!parsed) throw http::UserError("port invalide « " + *posted.smtp_port + " »");
    port = *parsed;
  }
  auto account = models::MSSanteSettings::get_for_user(s, actor.user_id);
  // A user with no stored row starts from the defaults. Otherwise the loaded account is changed in
  // place, which is how the fields skipped below keep their stored values.
  if (!account.stored()) account = models::MSSanteSettings::with_defaults(actor.user_id, default_host);
  // Host, port, user, mode and the three flags are overwritten at each save: a form without
  // smtp_user stores an empty user, not the previous one.
  account.smtp_host = posted.smtp_host.value_or(default_host);
  account.smtp_port = port;
  account.smtp_user = posted.smtp_user.value_or("");
  account.auth_mode = posted.auth_mode.value_or("password");
  // Only the chosen mode's fields are touched, so a switch to oauth2 and back finds the earlier
  // password still in place.
  if (account.auth_mode == "password") {
    if (posted.smtp_password && !posted.smtp_password->empty()) account.set_password(cipher, *posted.smtp_password);
  } else if (account.auth_mode == "oauth2") {
    if (posted.psc_client_id && !posted.psc_client_id->empty()) account.psc_client_id = *posted.psc_client_id;
    // Unlike the password, this secret goes to its setter even when absent, as an empty string;
    // the rule for an empty one is the setter's to apply.
    account.set_psc_client_secret(cipher, posted.psc_client_secret.value_or(""));
  }
  account.use_ssl = posted.use_ssl;
  account.use_starttls = posted.use_starttls;
  account.is_active = posted.is_active;
  account.save(s, cipher);
  // Committed before the audit call, so a failure there cannot undo the saved account, though an
  // exception from it would still reach the caller.
  s.commit();
  audit::log_action(s, actor.user_id, "update_mssante_settings",
                    {.details = "Configuration MSSanté mise à jour - Serveur: " + account.smtp_host}, actor.ctx);
  return account;
}

}  // namespace qn::services::mssante

namespace qn::services {

namespace {

using models::MSSanteSettings;

// Both sending and the connection test build their session from here, so a passing test has used
// the same host, port, encryption and time-out as a real mail.
mail::SmtpOptions relay_options(const MSSanteSettings& account, const MSSanteOptions& options) {
  mail::SmtpOptions o;
  o.host = account.smtp_host;
  o.port = account.smtp_port;
  // Implicit TLS wins over STARTTLS; with both off the client keeps the session in clear only towards a
  // loopback relay and refuses any other host.
  o.security = account.use_ssl        ? mail::Security::implicit_tls
               : account.use_starttls ? mail::Security::starttls
                                      : mail::Security::plain;
  o.timeout = options.timeout;
  o.extra_ca_file = options.extra_ca_file;
  o.allow_private_hosts = options.allow_private_hosts;
  return o;
}

// An account without a stored expiry gives nullopt rather than the epoch, so an unknown expiry is
// not mistaken for one long past.
std::optional<std::chrono::system_clock::time_point> token_expiry(const MSSanteSettings& account) {
  if (!account.oauth_token_expiry) return std::nullopt;
  return std::chrono::system_clock::time_point(*account.oauth_token_expiry);
}

// The failures a relay session can end with, in the order both tables match them.
enum class RelayFailure { auth, recipient, protocol, connect_timeout, other };

// Folds the library's failure kinds into the few that get their own message: starttls_unavailable
// and sender_refused, for instance, both become protocol. A kind not listed falls to other, which
// the callers answer with their generic text.
RelayFailure relay_failure(const mail::SmtpError& e) {
  using K = mail::FailureKind;
  switch (e.kind) {
    case K::auth_refused: return RelayFailure::auth;
    case K::recipient_refused: return RelayFailure::recipient;
    case K::greeting_refused:
    case K::server_closed:
    case K::reply_timeout:
    case K::starttls_unavailable:
    case K::auth_unavailable:
    case K::sender_refused:
    case K::message_refused:
    case K::protocol: return RelayFailure::protocol;
    case K::connect_timeout: return RelayFailure::connect_timeout;
    default: return RelayFailure::other;
  }
}

// The relay's own words for a refused login: its code and reply as they came.
std::string relay_reply(const mail::SmtpError& e) { return e.reply.empty() ? std::string(e.what()) : e.reply; }

MSSanteResult transmit(const MSSanteSettings& account, const mail::Credentials& credentials,
                       const std::string& recipient, const std::string& message, const MSSanteOptions& options) {
  // Tells a relay that was never reached from one lost in mid-session: the "no server" message is
  // considered only while open() has not returned.
  bool opened = false;
  try {
    mail::SmtpSession session(relay_options(account, options));
    session.open();
    opened = true;
    session.login(credentials);
    // The envelope sender is the account's user name, the same address send_email puts in the From
    // header.
    session.send(account.smtp_user, {recipient}, message);
    session.quit();
    QN_LOG_INFO("Email MSSanté envoyé à {} depuis {}", recipient, account.smtp_user);
    return {true, "Email envoyé avec succès"};
  } catch (const mail::SmtpError& e) {
    if (!opened && mail::no_server_there(e.kind)) {
      QN_LOG_ERROR("Relais MSSanté {} injoignable: {}", account.smtp_host, e.what());
      return {false, mail::no_server_message(account.smtp_host, account.smtp_port)};
    }
    switch (relay_failure(e)) {
      case RelayFailure::auth:
        QN_LOG_ERROR("Erreur auth MSSanté: {}", e.what());
        return {false, "Erreur d'authentification: " + relay_reply(e)};
      case RelayFailure::recipient:
        QN_LOG_ERROR("Destinataire refusé: {}", e.what());
        return {false, "Destinataire refusé: " + recipient};
      case RelayFailure::protocol:
        QN_LOG_ERROR("Erreur SMTP: {}", e.what());
        return {false, "Erreur SMTP: " + mail::failure_text(e)};
      case RelayFailure::connect_timeout:
        QN_LOG_ERROR("Timeout connexion MSSanté vers {}", account.smtp_host);
        return {false, "Timeout de connexion vers " + account.smtp_host};
      case RelayFailure::other: break;
    }
    QN_LOG_ERROR("Erreur envoi MSSanté: {}", e.what());
    return {false, "Erreur: " + mail::failure_text(e)};
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur envoi MSSanté: {}", e.what());
    return {false, std::string("Erreur: ") + e.what()};
  }
}

// A caller's own session, kept across the call: what the session overload of send_email hands on.
class KeptSession final : public Connections {
 public:
  explicit KeptSession(sql::Session& s) : s_(s) {}
  sql::Session& session() override { return s_; }
  // Does nothing, so the session stays usable after the call and the caller may have uncommitted
  // work on it.
  void release() override {}

 private:
  sql::Session& s_;
};

// Needs mail.cabinet_id to hold a value, since it is dereferenced unchecked; send_email tests it
// first. A failure while writing is logged and swallowed, so the caller still gets the relay's
// answer when the row could not be stored.
void write_mssante_log(sql::Session& s, const MSSanteMail& mail, const MSSanteResult& result) {
  try {
    models::EmailLog row;
    row.cabinet_id = *mail.cabinet_id;
    row.destinataire_email = mail.recipient;
    row.sujet = mail.subject;
    row.corps_message = mail.html_body;
    row.type_email = models::email_kind::kMssante;
    row.statut = result.success ? models::email_status::kSent : models::email_status::kFailed;
    if (!result.success) row.derniere_erreur = result.message;
    row.patient_id = mail.patient_id;
    row.created_by = mail.user_id;
    models::EmailLog::create(s, row);
    s.commit();
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur logging email MSSanté: {}", e.what());
    try {
      // Ends the failed transaction so that it does not linger on the session; an error from the
      // rollback itself is ignored, as the outcome of the mail is already known.
      s.rollback();
    } catch (...) {
    }
  }
}

}  // namespace

MSSanteService::MSSanteService(std::shared_ptr<const crypto::SettingsCipher> cipher, MSSanteOptions options)
    : cipher_(std::move(cipher)), options_(std::move(options)) {}

// A missing account and an inactive one look the same to callers. An account that exists but is
// switched off is therefore answered with "Configuration MSSanté manquante" when sending.
std::optional<MSSanteSettings> MSSanteService::get_settings(sql::Session& s, std::int64_t user_id) const {
  auto account = MSSanteSettings::get_for_user(s, user_id);
  if (!account.stored() || !account.is_active) return std::nullopt;
  return account;
}

bool MSSanteService::is_configured(sql::Session& s, std::int64_t user_id) const {
  const auto account = get_settings(s, user_id);
  return account && account->has_complete_config();
}

// Runs the other overload on this one session from start to end. The log row's commit, or its
// rollback on failure, therefore acts on the caller's own transaction.
MSSanteResult MSSanteService::send_email(sql::Session& s, const MSSanteMail& mail) const noexcept {
  KeptSession kept(s);
  return send_email(kept, mail);
}

// The inner try covers composing, decrypting and sending; the outer one covers reading the account
// and whatever is not a std::exception. Together they turn these failures into results, which
// matters because an exception leaving a noexcept function ends the program.
MSSanteResult MSSanteService::send_email(services::Connections& db, const MSSanteMail& mail) const noexcept {
  try {
    const auto account = get_settings(db.session(), mail.user_id);
    if (!account) {
      QN_LOG_ERROR("MSSanté non configuré pour user_id={}", mail.user_id);
      return {false, "Configuration MSSanté manquante"};
    }
    if (!account->has_complete_config()) {
      QN_LOG_ERROR("Configuration MSSanté incomplète pour user_id={}", mail.user_id);
      return {false, "Configuration MSSanté incomplète"};
    }
    // Checked before the message is built, so an expired token costs no relay connection.
    if (account->auth_mode == "oauth2" && account->is_token_expired()) {
      QN_LOG_WARNING("Token OAuth expiré pour user_id={}", mail.user_id);
      return {false, "Token OAuth expiré. Veuillez vous reconnecter via Pro Santé Connect."};
    }
    try {
      mail::Message message;
      message.from = {"", account->smtp_user};
      message.to = {mail.recipient};
      message.subject = mail.subject;
      message.html_body = mail.html_body;
      message.text_body = mail.text_body;
      message.attachments = mail.attachments;
      for (auto& a : message.attachments)
        if (a.content_type.empty()) a.content_type = "application/octet-stream";
      const std::string text =
          mail::write_message(message, {.form = mail::MimeForm::secure_messaging,
                                        .fallback_domain = options_.message_id_domain});
      // The secret is decrypted while nothing has been sent yet: an exception here reaches the
      // inner catch without the relay having been contacted.
      const auto credentials =
          account->auth_mode == "oauth2"
              ? mail::Credentials::xoauth2(account->smtp_user, account->decrypt_access_token(*cipher_).value_or(""),
                                           token_expiry(*account))
              : mail::Credentials::password(account->smtp_user, account->decrypt_password(*cipher_).value_or(""));
      // No pooled connection is held while the server talks.
      db.release();
      auto result = transmit(*account, credentials, mail.recipient, text, options_);
      // Success and relay failure both leave a row, but the answers returned earlier, such as a
      // missing configuration or an expired token, leave none.
      if (mail.cabinet_id) write_mssante_log(db.session(), mail, result);
      return result;
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur envoi MSSanté pour user_id={}: {}", mail.user_id, e.what());
      return {false, std::string("Erreur inattendue: ") + e.what()};
    }
  } catch (const std::exception& e) {
    // Reading the account failed (the database): the caller still gets an answer.
    QN_LOG_ERROR("Erreur envoi MSSanté pour user_id={}: {}", mail.user_id, e.what());
    return {false, std::string("Erreur inattendue: ") + e.what()};
  } catch (...) {
    QN_LOG_ERROR("Erreur envoi MSSanté pour user_id={}", mail.user_id);
    return {false, "Erreur inattendue"};
  }
}

// Goes through get_settings, so an inactive account is reported as not found; test_smtp_connection
// itself does not look at is_active.
MSSanteResult MSSanteService::test_connection(sql::Session& s, std::int64_t user_id) const {
  const auto account = get_settings(s, user_id);
  if (!account) return {false, "Configuration MSSanté non trouvée"};
  return test_smtp_connection(*account);
}

MSSanteResult MSSanteService::test_smtp_connection(const MSSanteSettings& account) const {
  bool opened = false;
  try {
    mail::SmtpSession session(relay_options(account, options_));
    // The relay is opened before the secret is read, so an unreachable host is reported ahead of a
    // missing password or token.
    session.open();
    opened = true;
    if (account.auth_mode == "oauth2") {
      const auto token = account.decrypt_access_token(*cipher_);
      if (!token || account.is_token_expired()) return {false, "Token OAuth expiré ou manquant"};
      session.login(mail::Credentials::xoauth2(account.smtp_user, *token, token_expiry(account)));
    } else {
      const auto password = account.decrypt_password(*cipher_);
      if (!password) return {false, "Mot de passe manquant"};
      session.login(mail::Credentials::password(account.smtp_user, *password));
    }
    session.quit();
    return {true, "Connexion MSSanté réussie sur " + account.smtp_host + ":" + std::to_string(account.smtp_port)};
  } catch (const mail::SmtpError& e) {
    if (!opened && mail::no_server_there(e.kind))
      return {false, mail::no_server_message(account.smtp_host, account.smtp_port)};
    // No mail is sent here, so a refused recipient needs no message of its own and shares the
    // protocol one. Unlike transmit, this function logs nothing and only returns the text.
    switch (relay_failure(e)) {
      case RelayFailure::auth: return {false, "Erreur d'authentification: " + relay_reply(e)};
      case RelayFailure::recipient:
      case RelayFailure::protocol: return {false, std::string("Erreur SMTP: ") + e.what()};
      case RelayFailure::connect_timeout: return {false, "Timeout de connexion vers " + account.smtp_host};
      case RelayFailure::other: break;
    }
    return {false, std::string("Erreur: ") + e.what()};
  } catch (const std::exception& e) {
    return {false, std::string("Erreur: ") + e.what()};
  }
}

}  // namespace qn::services
