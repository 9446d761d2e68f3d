// A practitioner's secure health messaging account: saving it from the settings form, and (below) the
// relay session shared by its connection test and by sending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/base/actor.hpp"

namespace qn::sql {
class Session;
}
namespace qn::crypto {
class SettingsCipher;
}
namespace qn::models {
struct MSSanteSettings;
}
namespace qn::services {
class Connections;
}

namespace qn::services::mssante {

// The settings form as posted; a field that is absent is none.
struct PostedAccount {
  std::optional<std::string> smtp_host, smtp_port, smtp_user, auth_mode;
  std::optional<std::string> smtp_password, psc_client_id, psc_client_secret;
  bool use_ssl = false, use_starttls = false, is_active = false;  // ticked ("on")
};

// Stores the actor's account from the form: absent host, port and mode take the defaults (`default_host`,
// 587, "password"); a secret field left empty keeps the stored value, and nothing of the other mode is
// cleared. Commits, then writes the audit row `update_mssante_settings`. A port that is not a whole
// number is refused (http::UserError) before anything is written.
models::MSSanteSettings save_account(sql::Session& s, const crypto::SettingsCipher& cipher, const Actor& actor,
                                     const PostedAccount& posted, const std::string& default_host);

}  // namespace qn::services::mssante

#include <chrono>
#include <memory>
#include <vector>

#include "framework/mail/mime.hpp"

namespace qn::services {

// How this installation reaches the secure-messaging relays.
struct MSSanteOptions {
  std::chrono::milliseconds timeout{30'000};  // connecting and each exchange
  std::optional<std::string> extra_ca_file;   // MAIL_EXTRA_CA_FILE (testing mode only)
  bool allow_private_hosts = false;           // MAIL_ALLOW_PRIVATE_HOSTS
  std::string message_id_domain = "mssante.fr";  // MSSANTE_MESSAGE_ID_DOMAIN
};

struct MSSanteResult {
  bool success = false;
  std::string message;  // French, fit to show or to store
};

// One secure message to one recipient. Attachments are bytes with their name; an empty content type is
// sent as application/octet-stream.
struct MSSanteMail {
  std::int64_t user_id = 0;  // the practitioner whose account sends
  std::string recipient;
  std::string subject;
  std::string html_body;
  std::optional<std::string> text_body;
  std::vector<mail::Attachment> attachments;
  std::optional<std::int64_t> cabinet_id;  // given: one e-mail log row of type "mssante"
  std::optional<std::int64_t> patient_id;
};

// Sends through a practitioner's MSSanté account and tests it. Holds no state beyond its settings: each
// call opens its own connection, whose time-outs bound the caller's thread.
class MSSanteService {
 public:
  static constexpr int kConnectionTimeoutSeconds = 30;

  MSSanteService(std::shared_ptr<const crypto::SettingsCipher> cipher, MSSanteOptions options);

  // The user's account when it exists and is active.
  std::optional<models::MSSanteSettings> get_settings(sql::Session& s, std::int64_t user_id) const;
  bool is_configured(sql::Session& s, std::int64_t user_id) const;

  // Never throws: every failure is an answer. The log row, when a practice is given, is committed at once
  // whatever the outcome (and with it the caller's open unit of work).
  MSSanteResult send_email(sql::Session& s, const MSSanteMail& mail) const noexcept;
  // The same, reading the account through `db` and giving its connection back while the server talks
  // (nothing may be pending on it); the log row is written on a connection taken afterwards.
  MSSanteResult send_email(services::Connections& db, const MSSanteMail& mail) const noexcept;

  // The connection test of the user's active account.
  MSSanteResult test_connection(sql::Session& s, std::int64_t user_id) const;
  // Connects, greets and logs in with the stored account, then quits; sends nothing, changes nothing.
  MSSanteResult test_smtp_connection(const models::MSSanteSettings& account) const;

 private:
  std::shared_ptr<const crypto::SettingsCipher> cipher_;
  MSSanteOptions options_;
};

}  // namespace qn::services
