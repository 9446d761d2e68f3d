/*
 * Sends a mail to each recipient separately and records every attempt in a log row. A send first
 * tries the practitioner's secure-messaging account when the mail allows it, and turns to the
 * practice's SMTP account if that road yields no result. On both roads the row is committed before
 * the network exchange and the outcome is marked through a session fetched afterwards, so no
 * session reference may be kept across the exchange. The retry takes failed rows back from the log
 * and rebuilds their messages from the stored fields, over SMTP only.
 */
#include "app/services/mail/email_service.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/base/connections.hpp"
#include "app/services/mail/held_session.hpp"
#include "app/models/mssante.hpp"
#include "app/models/user.hpp"
#include "app/services/mail/mssante_service.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/log/logging.hpp"
#include "framework/mail/mime.hpp"
#include "framework/mail/smtp.hpp"
#include "framework/sql/database.hpp"

namespace qn::services {

namespace {

namespace fs = std::filesystem;

// Compared character for character and not rendered as a template: a sender that spaces the braces
// differently is left as it stands.
constexpr std::string_view kPractitionerSlot = "{{ orthoptiste.get_full_name() }}";

// A configuration problem, told apart from a sending failure: the caller answers it without any row.
struct MailConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Everything one SMTP sending needs from the practice's settings. The sender is kept as
// configured, so it may still contain the practitioner slot.
struct PracticeMailConfig {
  mail::SmtpOptions smtp;
  mail::Credentials credentials;
  std::string sender;
};

PracticeMailConfig practice_mail_config(sql::Session& s, const crypto::SettingsCipher& cipher,
                                        const EmailService::Options& options,
                                        const std::optional<std::int64_t>& cabinet_id) {
  // The checks run from the cheapest to the last that can fail: a practice is named, its settings
  // are complete, its password decrypts to something non-empty. Each raises MailConfigError, so a
  // config that is returned has passed all three.
  if (!cabinet_id) throw MailConfigError("cabinet_id requis pour la configuration SMTP multi-tenant");
  const auto settings = models::ParametresEmail::get_parametres(s, *cabinet_id);
  if (!settings.has_smtp_config())
    throw MailConfigError("Configuration SMTP manquante pour le cabinet " + std::to_string(*cabinet_id));
  const auto password = settings.decrypt_password(cipher);
  if (!password || password->empty())
    throw MailConfigError("Mot de passe SMTP illisible pour le cabinet " + std::to_string(*cabinet_id));
  PracticeMailConfig c{settings.smtp_options(options.transport),
                       mail::Credentials::password(settings.mail_username, *password), settings.sender()};
  // The trace lists the server, port, user and encryption flags, and leaves the password out.
  if (options.debug)
    QN_LOG_INFO("Configuration SMTP du cabinet {}: serveur {}, port {}, utilisateur {}, TLS {}, SSL {}", *cabinet_id,
                settings.mail_server, c.smtp.port, settings.mail_username, settings.mail_use_tls,
                settings.mail_use_ssl);
  return c;
}

std::optional<std::string> read_whole_file(const std::string& path) {
  std::error_code ec;
  // The error_code overload makes a missing or inaccessible path answer false instead of throwing.
  // Directories are refused as well, while an existing empty file gives an empty string and is
  // therefore still attached.
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The files that still exist, in order, then the in-memory attachments.
std::vector<mail::Attachment> gathered_attachments(const std::vector<std::string>& paths,
                                                   const std::vector<InlineAttachment>& inline_files) {
  std::vector<mail::Attachment> out;
  // Only the last component of the path becomes the attachment's name, so the recipient does not
  // see the server's directories.
  for (const auto& p : paths)
    if (auto bytes = read_whole_file(p))
      out.push_back({fs::path(p).filename().string(), std::move(*bytes), "application/octet-stream"});
  for (const auto& a : inline_files)
    out.push_back({a.filename.value_or("document"), a.content, a.mime_type.value_or("application/octet-stream")});
  return out;
}

// The recipient's row, written in a unit of work of its own before the attempt: the caller's connection is
// given back first (its work must be committed: release() refuses pending writes), so the row never
// commits what the caller left open.
models::EmailLog pending_row(Connections& db, const OutgoingEmail& mail, const std::string& recipient) {
  models::EmailLog row;
  row.cabinet_id = mail.cabinet_id.value_or(0);
  row.destinataire_email = recipient;
  row.sujet = mail.sujet;
  // A one-time code must not remain readable in the log. The empty body also keeps such a row out
  // of the retry.
  row.corps_message = mail.type_email == kOtpEmailType ? std::string() : mail.corps_html;
  row.type_email = mail.type_email;
  row.patient_id = mail.patient_id;
  row.bilan_id = mail.bilan_id;
  row.rdv_id = mail.rdv_id;
  row.seance_id = mail.seance_id;
  row.created_by = mail.created_by;
  row.set_pieces_jointes(mail.pieces_jointes);
  db.release();
  auto& s = db.session();
  // The created row replaces the local one because its id is needed later, for the log lines and
  // the result. Committing before the attempt means that a crash during the sending still leaves a
  // trace.
  row = models::EmailLog::create(s, std::move(row));
  s.commit();
  return row;
}

// Puts the practitioner's name in the first slot found in the sender. Without a practitioner or a
// slot the text comes back unchanged, and a full name that is empty or all spaces gives way to the
// username.
std::string sender_for(std::string sender, const models::User* practitioner) {
  if (practitioner) {
    const auto at = sender.find(kPractitionerSlot);
    if (at != std::string::npos) {
      auto name = practitioner->get_full_name();
      if (name.find_first_not_of(' ') == std::string::npos) name = practitioner->username;
      sender.replace(at, kPractitionerSlot.size(), name);
    }
  }
  return sender;
}

// The road is appended as is and must bring its own leading space: 2 of 3 with " via MSSanté"
// gives "Envoyé à 2/3 destinataires via MSSanté".
std::string partial_message(std::size_t reached, std::size_t total, const char* road) {
  return "Envoyé à " + std::to_string(reached) + "/" + std::to_string(total) + " destinataires" + road;
}

// The secure-messaging road: nothing when the account is not usable or when no recipient was reached
// (the SMTP road follows; the failed rows stay).
std::optional<EmailResult> send_through_mssante(Connections& db, const MSSanteService& mssante,
                                                const OutgoingEmail& mail) {
  // Dereferenced below without a test: send_email takes this road only when a practitioner is set.
  const auto* practitioner = mail.orthoptiste;
  try {
    const auto account = models::MSSanteSettings::get_for_user(db.session(), practitioner->id);
    if (!account.stored() || !account.is_active || !account.has_complete_config()) return std::nullopt;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Lecture du compte MSSanté de l'utilisateur {} impossible: {}", practitioner->id, e.what());
    // The SMTP road goes on using this connection, so the failed transaction is closed first.
    db.session().rollback();
    return std::nullopt;
  }
  try {
    std::vector<std::int64_t> reached;
    for (const auto& recipient : mail.destinataires) {
      auto row = pending_row(db, mail, recipient);
      std::optional<std::string> failure;
      // This inner try confines a failure to one recipient, and the loop moves on to the next.
      try {
        MSSanteMail secure;
        secure.user_id = practitioner->id;
        secure.recipient = recipient;
        secure.subject = mail.sujet;
        secure.html_body = mail.corps_html;
        secure.text_body = mail.corps_texte;
        secure.attachments = gathered_attachments(mail.pieces_jointes, mail.pieces_jointes_inline);
        // The connection goes back to the pool while the secure server talks, as on the SMTP road.
        const auto answer = mssante.send_email(db, secure);
        // A refusal can arrive as an answer as well as an exception; both end up in the same
        // variable, so the row is marked in one place.
        if (!answer.success) failure = "MSSanté: " + answer.message;
      } catch (const std::exception& e) {
        QN_LOG_WARNING("Envoi MSSanté de l'email {} en échec: {}", row.id, e.what());
        failure = mail::failure_text(e);
      }
      auto& s = db.session();
      if (failure) {
        row.marquer_echec(s, *failure);
      } else {
        row.marquer_envoye(s);
        reached.push_back(row.id);
      }
    }
    // One recipient reached is enough to stay on this road, because the SMTP road starts again
    // with the whole list and would write twice to those already served. With 3 recipients, 2
    // reached give a success with two ids and a message, and 0 reached give nothing, which opens
    // the SMTP road.
    if (reached.size() == mail.destinataires.size()) return EmailResult{true, reached, std::nullopt};
    if (!reached.empty())
      return EmailResult{true, reached, partial_message(reached.size(), mail.destinataires.size(), " via MSSanté")};
    QN_LOG_WARNING("MSSanté a échoué - Tentative de repli sur SMTP classique");
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Envoi MSSanté interrompu, repli sur SMTP classique: {}", e.what());
    db.session().rollback();
  }
  return std::nullopt;
}

}  // namespace

// The secure-messaging service may be null, which disables that road; the cipher must be set,
// since both sending and retrying dereference it.
EmailService::EmailService(std::shared_ptr<const crypto::SettingsCipher> cipher,
                           std::shared_ptr<const MSSanteService> mssante, Options options)
    : cipher_(std::move(cipher)), mssante_(std::move(mssante)), options_(std::move(options)) {}

EmailResult EmailService::send_email(sql::Session& s, const OutgoingEmail& mail) const {
  // Presents the caller's session as a Connections, so both overloads share one implementation.
  HeldSession held(s);
  return send_email(held, mail);
}

EmailResult EmailService::send_email(Connections& db, const OutgoingEmail& mail) const {
  // This road comes before the SMTP settings are read, so a practitioner with a usable account can
  // send even if the practice has no SMTP configuration.
  if (mail.orthoptiste && mssante_ && !mail.smtp_only && !mail.destinataires.empty())
    if (auto secure = send_through_mssante(db, *mssante_, mail)) return std::move(*secure);

  PracticeMailConfig config;
  try {
    config = practice_mail_config(db.session(), *cipher_, options_, mail.cabinet_id);
  } catch (const MailConfigError& e) {
    QN_LOG_ERROR("Erreur configuration SMTP: {}", e.what());
    // No id list at all, since no SMTP row was written. Only MailConfigError is caught here; a
    // database error goes up to the caller.
    return {false, std::nullopt, std::string("Erreur configuration SMTP: ") + e.what()};
  }

  // Parsed once for all recipients: the mailbox fills the From field, and its address alone is
  // given to the relay as the sender.
  const auto from = mail::parse_mailbox(sender_for(config.sender, mail.orthoptiste));
  std::vector<std::int64_t> reached;
  for (const auto& recipient : mail.destinataires) {
    auto row = pending_row(db, mail, recipient);
    // No pooled connection is held while the relay talks: a slow relay keeps no other page waiting.
    db.release();
    // Holds the error text until a session is available again, as the connection was given back
    // before the sending.
    std::optional<std::string> failure;
    try {
      mail::Message message;
      message.from = from;
      // A message is built for each recipient, so none of them sees the others' addresses.
      message.to = {recipient};
      message.subject = mail.sujet;
      message.html_body = mail.corps_html;
      message.text_body = mail.corps_texte;
      message.attachments = gathered_attachments(mail.pieces_jointes, mail.pieces_jointes_inline);
      if (mail.ics_attachment)
        message.attachments.push_back({"rendez-vous.ics", mail.ics_attachment->text, mail.ics_attachment->content_type});
      mail::send_message(config.smtp, config.credentials, from.address, {recipient}, mail::write_message(message));
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Envoi de l'email {} à {} en échec: {}", row.id, recipient, e.what());
      failure = mail::failure_text(e);
    }
    // Asked for again because release() gave up the session in which the row was created.
    auto& s = db.session();
    if (failure) {
      row.marquer_echec(s, *failure);
    } else {
      row.marquer_envoye(s);
      reached.push_back(row.id);
    }
  }
  if (reached.size() == mail.destinataires.size()) return {true, reached, std::nullopt};
  if (!reached.empty()) return {true, reached, partial_message(reached.size(), mail.destinataires.size(), "")};
  // The id list is present but empty, which tells failed attempts apart from a configuration
  // error, where there is none.
  return {false, reached, "Aucun email envoyé"};
}

nlohmann::ordered_json EmailService::retry_failed_emails(sql::Session& s) const {
  return retry_failed_emails(s, options_.max_tentatives);
}

nlohmann::ordered_json EmailService::retry_failed_emails(sql::Session& s, int max_tentatives) const {
  // A later row of the same mail to the same recipient means the mail was attempted again (the SMTP
  // fall-back after a failed secure message, or a new sending): this row is not the recipient's last word.
  static const std::string kSuperseded =
      "SELECT 1 AS found FROM email_logs WHERE id > :id AND cabinet_id = :cabinet_id"
      " AND destinataire_email = :to AND sujet = :sujet AND type_email = :type_email";
  // Only rows really tried are counted, so the total equals successes plus failures. Of 5 rows,
  // with one superseded and one without a body, 3 are tried; if 2 go out the answer is 3, 2 and 1.
  int total = 0, succes = 0, echecs = 0;
  for (auto row : models::EmailLog::get_emails_echec_retry(s, max_tentatives)) {
    if (row.type_email == kOtpEmailType || row.corps_message.empty()) continue;
    // If row 10 failed over secure messaging and row 11 is its SMTP fall-back, row 10 is skipped
    // and row 11 alone may be retried, provided it failed too.
    if (s.query_one(kSuperseded, {{"id", row.id},
                                  {"cabinet_id", row.cabinet_id},
                                  {"to", row.destinataire_email},
                                  {"sujet", row.sujet},
                                  {"type_email", row.type_email}}))
      continue;
    ++total;
    try {
      // Read for each row because the rows belong to different practices. Inside the try, a
      // practice with a broken configuration only fails its own rows, and the batch goes on.
      const auto config = practice_mail_config(s, *cipher_, options_, row.cabinet_id);
      mail::Message message;
      message.from = mail::parse_mailbox(config.sender);
      message.to = {row.destinataire_email};
      message.subject = row.sujet;
      message.html_body = row.corps_message;
      // The row stores file paths and no in-memory attachments, hence the empty second list.
      message.attachments = gathered_attachments(row.get_pieces_jointes_list(), {});
      mail::send_message(config.smtp, config.credentials, message.from.address, {row.destinataire_email},
                         mail::write_message(message));
      row.marquer_envoye(s);
      ++succes;
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Nouvel essai de l'email {} en échec: {}", row.id, e.what());
      // Comes before marquer_echec because the exception may stem from a query that left the
      // transaction unusable; placed after it, the rollback could undo the mark.
      s.rollback();
      row.marquer_echec(s, mail::failure_text(e));
      ++echecs;
    }
  }
  s.commit();
  nlohmann::ordered_json out;
  out["total_tentatives"] = total;
  out["succes"] = succes;
  out["echecs"] = echecs;
  return out;
}

}  // namespace qn::services
