// The practice's e-mail settings pages: saving the SMTP and notification settings with their custom
// templates, and the figures the diagnostic and history pages read from the practice's mail log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/base/actor.hpp"

namespace qn::sql {
class Session;
}
namespace qn::crypto {
class SettingsCipher;
}
namespace qn::models {
struct ParametresEmail;
}

namespace qn::services {
class RedisService;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::main::email_settings {

// What the settings form posts; an empty password keeps the stored one, an empty sender means the
// user name, an empty template the standard one.
struct SettingsUpdate {
  std::string mail_server;
  int mail_port = 587;
  std::string mail_username;
  std::string mail_password;
  bool mail_use_tls = true;
  bool mail_use_ssl = false;
  std::string mail_default_sender;
  bool rappel_rdv_actif = true;
  int rappel_rdv_heures_avant = 24;
  bool rappel_paiement_actif = true;
  int rappel_paiement_jours_retard = 30;
  bool confirmation_rdv_actif = true;
  bool modification_rdv_actif = true;
  bool annulation_rdv_actif = true;
  std::string template_rappel_rdv, template_rappel_paiement, template_envoi_bilan, template_confirmation_rdv,
      template_modification_rdv, template_annulation_rdv;
};

// The connection fields of the update laid over the row in memory (what the test button tries).
void apply_connection(models::ParametresEmail& row, const SettingsUpdate& update,
                      const crypto::SettingsCipher& cipher);

// Checks the six templates in page order (http::UserError 400 with the first refusal's text, nothing
// written), then writes the row, commits and writes the audit row. Answers the saved row.
models::ParametresEmail save(sql::Session& s, const crypto::SettingsCipher& cipher, const SettingsUpdate& update,
                             const services::Actor& actor);

// total_7_jours, succes_7_jours, echecs_7_jours over the practice's rows of the last seven days.
nlohmann::ordered_json recent_stats(sql::Session& s, std::int64_t cabinet_id);
// The practice's five newest failed rows, as the log page shows them.
// The kinds and statuses of the log with the labels the pages show them by: [[code, label], ...].
const nlohmann::ordered_json& email_type_labels();
const nlohmann::ordered_json& email_status_labels();

nlohmann::ordered_json latest_failures(sql::Session& s, std::int64_t cabinet_id);

// The history: `emails`, one page of 50 of the practice's rows, newest first, filtered on each non-empty
// filter (a page past the end is empty), and `stats`, total, envoyes, echecs, cette_semaine over all the
// practice's rows.
// With a viewer, rows about a patient are listed only when the viewer may open that patient (the
// patients sharing rule); the totals stay the practice's.
nlohmann::ordered_json log_history(sql::Session& s, std::int64_t cabinet_id, int page, const std::string& type_email,
                                   const std::string& statut, services::RedisService* cache = nullptr,
                                   const services::data_sharing::Viewer* viewer = nullptr);

inline constexpr int kLogPageSize = 50;

}  // namespace qn::main::email_settings
