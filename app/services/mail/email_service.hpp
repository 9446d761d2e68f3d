// Every e-mail of a practice goes through here: on behalf of a practitioner through the practitioner's
// secure-messaging account first when it is usable, else through the practice's SMTP account, with one
// email_logs row per recipient written before each attempt. The practice's configuration is read afresh
// for every mail, so that a settings change applies to the next one. Sending is synchronous: each message
// opens its own connection, whose time-outs bound the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/models/email.hpp"

namespace qn::sql {
class Session;
}
namespace qn::crypto {
class SettingsCipher;
}
namespace qn::tmpl {
class Environment;
}
namespace qn::models {
struct User;
struct Patient;
struct Bilan;
struct RendezVous;
struct Seance;
struct PatientExternalToken;
}  // namespace qn::models

namespace qn::services {

class MSSanteService;
class Connections;

// An attachment held in memory; the name defaults to "document", the type to application/octet-stream.
struct InlineAttachment {
  std::string content;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;
};

// A calendar attachment: its text and its content type ("text/calendar; charset=utf-8; method=REQUEST").
struct IcsAttachment {
  std::string text;
  std::string content_type;
};

struct OutgoingEmail {
  std::vector<std::string> destinataires;
  std::string sujet;
  std::string corps_html;  // also kept in the log, except for one-time codes
  std::optional<std::string> corps_texte;
  std::vector<std::string> pieces_jointes;  // file paths; missing files are skipped but stay listed
  std::vector<InlineAttachment> pieces_jointes_inline;
  std::optional<IcsAttachment> ics_attachment;  // sent last, as "rendez-vous.ics"
  std::optional<std::int64_t> cabinet_id;
  std::string type_email = models::email_kind::kOther;
  std::optional<std::int64_t> patient_id, bilan_id, rdv_id, seance_id;
  std::int64_t created_by = 0;
  // The practitioner on whose behalf the mail goes: chooses the secure-messaging account and fills the
  // practitioner slot of the sender. Borrowed for the call.
  const models::User* orthoptiste = nullptr;
  // Through the practice's SMTP account even when the practitioner has a secure-messaging account.
  bool smtp_only = false;
};

// What every operation answers: reached at least one recipient (or the mail kind is switched off), the
// log rows of the recipients reached (none when nothing was attempted), and a French message for the
// caller to show unchanged (none on full success).
struct EmailResult {
  bool success = false;
  std::optional<std::vector<std::int64_t>> email_ids;
  std::optional<std::string> message;
};

// The kind of mail that carries a one-time code: its rows keep an empty body.
inline constexpr const char* kOtpEmailType = "otp_verification";

// What every templated operation takes besides its records: a free text handed to the template, and the
// practice and author written to the log (the record's own practice when no practice is given).
struct MailCall {
  std::string message_personnalise;
  std::optional<std::int64_t> cabinet_id;
  std::int64_t created_by = 0;
  // The log row names no appointment: a cancellation's mail goes once the appointment is gone.
  bool sans_lien_rdv = false;
};

// The assessment mail's attachment: nothing, a file path (sent only when the file exists), or bytes.
using BilanAttachment = std::variant<std::monostate, std::string, InlineAttachment>;

class EmailService {
 public:
  struct Options {
    models::MailTransport transport;
    bool debug = false;      // traces the configuration in the log
    int max_tentatives = 3;  // attempts after which the retry gives up on a row
    // "Now" of the reminder batches and of the templates' sending time; the system clock when empty.
    std::function<std::chrono::system_clock::time_point()> clock;
  };

  // What the templated operations need of the running application, bound once at start-up before the
  // first request: the page templates (standard mails, and the fall-back of the custom ones), and the
  // absolute address of the patient's self-completion page for a token, and of the portal's account
  // creation for the same token (none where the edition has no portal).
  struct Binding {
    std::shared_ptr<const tmpl::Environment> pages;
    std::function<std::string(const std::string& token)> formulaire_url;
    std::function<std::string(const std::string& token)> compte_url;
  };

  EmailService(std::shared_ptr<const crypto::SettingsCipher> cipher, std::shared_ptr<const MSSanteService> mssante,
               Options options);

  // Each recipient's row is written in a unit of work of its own before the attempt, and its outcome in
  // another; the connection goes back to the pool while the relay talks (Connections::release). The
  // caller commits its own work first: release() refuses a pending write. Afterwards `db` holds a fresh
  // session, or none.
  EmailResult send_email(Connections& db, const OutgoingEmail& mail) const;
  // The same for a caller that keeps its session (commands, batches): the connection stays held.
  EmailResult send_email(sql::Session& s, const OutgoingEmail& mail) const;

  // Failed rows of every practice with fewer attempts than the bound, sent again over SMTP with their
  // stored subject, body and still existing files: {total_tentatives, succes, echecs}. A one-time code's
  // row (stored without its body) and a row whose mail was attempted again afterwards (the SMTP fall-back
  // after a failed secure message) are left alone, so that nobody receives a mail twice.
  nlohmann::ordered_json retry_failed_emails(sql::Session& s) const;
  // The same with another bound than the service's.
  nlohmann::ordered_json retry_failed_emails(sql::Session& s, int max_tentatives) const;

  void bind(Binding binding);

  // The templated operations. Each renders the practice's custom template when it has one, else the
  // standard page template, then sends with send_email. A patient without an address answers (false,
  // none, "Le patient n'a pas d'adresse email") and writes no row; a switched-off appointment mail answers
  // (true, none, a message holding "désactivée"), which callers tell from a failure by that word. A
  // related record that cannot be read is raised.
  EmailResult send_bilan_email(Connections& db, const models::Patient& patient, const models::Bilan& bilan,
                               const std::vector<std::string>& destinataires, const BilanAttachment& fichier,
                               const MailCall& call) const;
  EmailResult send_rappel_rdv(Connections& db, const models::RendezVous& rdv, const MailCall& call) const;
  EmailResult send_confirmation_rdv(Connections& db, const models::RendezVous& rdv, const MailCall& call) const;
  EmailResult send_modification_rdv(Connections& db, const models::RendezVous& rdv, const MailCall& call) const;
  EmailResult send_annulation_rdv(Connections& db, const models::RendezVous& rdv, const MailCall& call) const;
  EmailResult send_rappel_paiement(Connections& db, const models::Seance& seance, const MailCall& call) const;
  EmailResult send_patient_external_form_email(Connections& db, const models::Patient& patient,
                                               const models::PatientExternalToken& token,
                                               const models::RendezVous* rdv, const MailCall& call) const;

  // The same operations for a caller that keeps its session: the connection stays held during the call.
  EmailResult send_bilan_email(sql::Session& s, const models::Patient& patient, const models::Bilan& bilan,
                               const std::vector<std::string>& destinataires, const BilanAttachment& fichier,
                               const MailCall& call) const;
  EmailResult send_rappel_rdv(sql::Session& s, const models::RendezVous& rdv, const MailCall& call) const;
  EmailResult send_confirmation_rdv(sql::Session& s, const models::RendezVous& rdv, const MailCall& call) const;
  EmailResult send_modification_rdv(sql::Session& s, const models::RendezVous& rdv, const MailCall& call) const;
  EmailResult send_annulation_rdv(sql::Session& s, const models::RendezVous& rdv, const MailCall& call) const;
  EmailResult send_rappel_paiement(sql::Session& s, const models::Seance& seance, const MailCall& call) const;
  EmailResult send_patient_external_form_email(sql::Session& s, const models::Patient& patient,
                                               const models::PatientExternalToken& token,
                                               const models::RendezVous* rdv, const MailCall& call) const;

  // The reminder batches, run by the server's scheduled commands and the desktop's worker: the given
  // practice, else every practice whose reminders are on. Each mail is written as by the practice's first active
  // administrator or practitioner. Appointment reminders: confirmed appointments starting within the
  // practice's window, not yet reminded, flagged once reached: {total_rdv, emails_envoyes, emails_echecs,
  // patients_sans_email}. Payment reminders: billing sessions awaiting payment for at least the practice's
  // delay and not reminded successfully in the last seven days: {total_seances, ...}.
  nlohmann::ordered_json send_rappels_rdv_automatiques(sql::Session& s,
                                                       std::optional<std::int64_t> cabinet_id = std::nullopt) const;
  nlohmann::ordered_json send_rappels_paiement_automatiques(
      sql::Session& s, std::optional<std::int64_t> cabinet_id = std::nullopt) const;

  const Options& options() const { return options_; }

 private:
  std::chrono::system_clock::time_point now() const;
  EmailResult send_appointment_mail(Connections& db, const models::RendezVous& rdv, const MailCall& call,
                                    int kind) const;

  std::shared_ptr<const crypto::SettingsCipher> cipher_;
  std::shared_ptr<const MSSanteService> mssante_;
  Options options_;
  Binding binding_;
};

}  // namespace qn::services
