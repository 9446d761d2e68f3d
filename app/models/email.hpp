// A practice's outgoing mail. EmailLog: one e-mail to one recipient (table email_logs), with optional links
// to a patient, an assessment, an appointment and a billing session; written before each attempt and
// ended by its outcome. Removing a patient empties the link to it and keeps the row; an assessment that a
// row names cannot be removed while the row exists. ParametresEmail: the practice's SMTP account, reminder
// and notification switches and custom templates (table parametres_email, one row per practice).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::crypto {
class SettingsCipher;
}

namespace qn::mail {
struct SmtpOptions;
}

namespace qn::models {

// The statuses of an e-mail log row (statut).
namespace email_status {
inline constexpr const char* kPending = "en_attente";
inline constexpr const char* kSent = "envoye";
inline constexpr const char* kFailed = "echec";
inline constexpr const char* kRejected = "rejete";
}  // namespace email_status

// The kinds of e-mail the log keeps (type_email).
namespace email_kind {
inline constexpr const char* kOther = "autre";
inline constexpr const char* kAssessment = "bilan";
inline constexpr const char* kPaymentReminder = "rappel_paiement";
inline constexpr const char* kExternalForm = "formulaire_externe";
inline constexpr const char* kMssante = "mssante";
}  // namespace email_kind

struct EmailLog {
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string destinataire_email;
  std::optional<std::string> destinataire_nom;
  std::string sujet;
  std::string corps_message;
  std::string type_email = email_kind::kOther;
  std::optional<std::int64_t> patient_id, bilan_id, rdv_id, seance_id;
  std::string statut = email_status::kPending;  // pending, sent or failed
  std::optional<sql::Timestamp> date_envoi, date_ouverture;
  int nb_tentatives = 0;
  std::optional<std::string> derniere_erreur;
  std::optional<std::string> pieces_jointes;
  std::int64_t created_by = 0;
  std::optional<sql::Timestamp> created_at, updated_at;

  static const sql::Model<EmailLog>& fields();
  // Inserts the row (time stamps now when empty) and answers it with its id; does not commit.
  static EmailLog create(sql::Session& s, EmailLog e);

  // The outcome of an attempt, each written and committed at once: sent (with its time), failed (one
  // more attempt, the error kept), opened (the first time only; nothing calls it).
  void marquer_envoye(sql::Session& s);
  void marquer_echec(sql::Session& s, const std::string& erreur_msg);
  void marquer_ouvert(sql::Session& s);
  // Deletes the row with its share of the practice's counts; does not commit.
  void supprimer(sql::Session& s) const;
  // Deletes the rows of one appointment (before the appointment goes) with their counts; answers how
  // many went. Does not commit.
  static std::int64_t supprimer_pour_rdv(sql::Session& s, std::int64_t rdv_id);
  // Unlinks the rows of one appointment before it goes, so that the history keeps what was sent; the
  // counts stay as they are. Answers how many rows lost their link. Does not commit.
  static std::int64_t detacher_du_rdv(sql::Session& s, std::int64_t rdv_id);

  // CSS classes of the status on the log page.
  const char* get_statut_color() const;
  // The attached file paths; empty when the column is empty or not a JSON list of texts.
  std::vector<std::string> get_pieces_jointes_list() const;
  void set_pieces_jointes(const std::vector<std::string>& fichiers);

  // Counts over the practice's rows created within [debut, fin] (of one kind when given): total, envoyes,
  // echecs, en_attente, ouverts, taux_reussite and taux_ouverture (percentages, 0 when nothing to divide).
  static nlohmann::ordered_json get_stats_periode(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp debut,
                                                  sql::Timestamp fin,
                                                  const std::optional<std::string>& type_email = std::nullopt);
  // Failed rows of every practice with fewer than `max_tentatives` attempts, oldest first.
  static std::vector<EmailLog> get_emails_echec_retry(sql::Session& s, int max_tentatives = 3);

  // The log page's entry; the patient's full name is the caller's (it may need the practice key).
  nlohmann::ordered_json to_dict(const std::optional<std::string>& patient_nom = std::nullopt) const;
};

// How mail connections are made beyond a row's own settings.
struct MailTransport {
  std::chrono::milliseconds timeout{30'000};
  // Authorities trusted besides the system's: the testing mode's MAIL_EXTRA_CA_FILE.
  std::optional<std::string> extra_ca_file;
  // MAIL_ALLOW_PRIVATE_HOSTS: the practice's relay may be on loopback or the local network.
  bool allow_private_hosts = false;
};

struct ParametresEmail {
  static constexpr const char* kTable = "parametres_email";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::string mail_server;
  std::optional<int> mail_port = 587;
  std::string mail_username;
  std::string mail_password;  // stored form: enciphered, or base64 or clear from an older version
  bool mail_use_tls = true;
  bool mail_use_ssl = false;
  std::string mail_default_sender;
  bool rappel_rdv_actif = true;
  int rappel_rdv_heures_avant = 24;
  bool rappel_paiement_actif = true;
  int rappel_paiement_jours_retard = 30;
  std::string template_rappel_rdv;
  std::string template_rappel_paiement;
  std::string template_envoi_bilan;
  std::string template_confirmation_rdv;
  bool confirmation_rdv_actif = true;
  bool modification_rdv_actif = true;
  bool annulation_rdv_actif = true;
  std::string template_modification_rdv;
  std::string template_annulation_rdv;
  std::optional<int> ics_rappel_minutes = 1440;
  std::optional<sql::Timestamp> created_at, updated_at;
  std::optional<std::int64_t> updated_by;

  static const sql::Model<ParametresEmail>& fields();

  // The practice's row; a missing one is inserted with the defaults and committed (two first reads at
  // once make one row).
  static ParametresEmail get_parametres(sql::Session& s, std::int64_t cabinet_id);
  // Writes every column back with updated_at now and commits. A password of an older form stays as it is
  // until set_password writes a new one (re-enciphering the stored text would encipher its base64).
  void save(sql::Session& s);

  // The sender: mail_default_sender, else the user name.
  const std::string& sender() const { return mail_default_sender.empty() ? mail_username : mail_default_sender; }
  // Server, user name and password set, and a sender.
  bool has_smtp_config() const;
  // "Serveur SMTP requis", "Nom d'utilisateur SMTP requis", "Mot de passe SMTP requis", "Port SMTP
  // invalide (1-65535)", in that order.
  std::vector<std::string> validate_smtp_config() const;
  // MAIL_SERVER, MAIL_PORT, MAIL_USERNAME, MAIL_PASSWORD (stored form), MAIL_USE_TLS, MAIL_USE_SSL,
  // MAIL_DEFAULT_SENDER; throws std::invalid_argument "Configuration SMTP incomplète pour le cabinet N".
  nlohmann::ordered_json get_smtp_config() const;

  // A non-empty password stored enciphered; an empty one clears the column. Throws SettingsSecretError
  // without SECRET_KEY.
  void set_password(const crypto::SettingsCipher& cipher, const std::string& plain);
  // The password in clear: the enciphered form deciphered, else the older base64 of its UTF-8, else the
  // stored text itself; nothing when the column is empty or the value cannot be deciphered.
  std::optional<std::string> decrypt_password(const crypto::SettingsCipher& cipher) const;

  // The port actually used: the stored one, else 465 with implicit TLS and 587 otherwise.
  int effective_port() const;
  // The connection the row describes: implicit TLS, else STARTTLS, else clear (a loopback relay only).
  mail::SmtpOptions smtp_options(const MailTransport& transport) const;
  // Connects, logs in and sends MAIL FROM without sending anything, then QUIT: (true, "Connexion SMTP
  // réussie sur host:port") or (false, the French message of the failure). Never throws.
  std::pair<bool, std::string> test_smtp_connection(const crypto::SettingsCipher& cipher,
                                                    const MailTransport& transport = {}) const;

  // The settings page's values; never the password.
  nlohmann::ordered_json to_dict() const;
};

// The practice's log rows counted per kind and status (table email_log_counts), so that the history
// page never counts the log itself. Every write to email_logs that adds a row, changes its status or
// removes it goes through EmailLog (create, marquer_envoye, marquer_echec, supprimer,
// supprimer_pour_rdv), which moves these counts in the same transaction.
struct EmailLogCount {
  static constexpr const char* kTable = "email_log_counts";
  std::string type_email;
  std::string statut;
  std::int64_t n = 0;

  static sql::Table table();
  // The practice's counts, kinds and statuses with no row left included (n 0).
  static std::vector<EmailLogCount> for_cabinet(sql::Session& s, std::int64_t cabinet_id);
  // Counts every practice's log afresh in one transaction that holds the log's writers off (committed):
  // for a database whose counts were just created, or that were lost.
  static void rebuild(sql::Session& s);
  // rebuild() when the counts are empty while the log is not: a database that had its log before the
  // counts existed. Answers whether it rebuilt.
  static bool fill_if_missing(sql::Session& s);
};

// Drops the log's indexes that the history's covering ones replaced (an installation of an earlier
// program has both); committed.
void drop_superseded_email_indexes(sql::Session& s);

std::vector<sql::Table> email_tables();  // email_logs, email_log_counts, parametres_email

}  // namespace qn::models
