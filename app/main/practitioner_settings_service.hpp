// The practitioner settings page's rules: the practice's identity, letterhead, colours and theme, the
// practice logo (PNG or JPEG, checked by its content as well as by its name, stored before the previous
// one is removed), the two per-user switches and the start guide's first visit.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/base/actor.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct User;
}
namespace qn::services {
class StorageService;
}

namespace qn::main::practitioner_settings {

// The name ends in ".png", ".jpg" or ".jpeg", letter case ignored.
bool has_image_extension(std::string_view filename);
// The bytes are a PNG image for a ".png" name, a JPEG image for a ".jpg" or ".jpeg" name.
bool is_acceptable_logo(std::string_view filename, std::string_view bytes);

// "{cabinet}/cabinet/config/{YYYYmmdd_HHMMSS}_{safe name}", the time read on the local clock.
std::string logo_path(std::int64_t cabinet_id, std::chrono::system_clock::time_point now, std::string_view filename);

struct LogoResult {
  std::optional<std::string> path;  // the new logo's path, when it was stored
};

// Stores the new logo at its path, then removes `previous` (a path of the practice's storage, or a bare
// name of the older local folder "{upload_folder}/{cabinet}/cabinet"); a failed removal is logged and
// changes nothing else. When the store fails the previous logo stays and no path is answered.
LogoResult replace_logo(services::StorageService& storage, std::int64_t cabinet_id, const std::optional<std::string>& previous,
                        std::string_view filename, std::string_view bytes,
                        std::chrono::system_clock::time_point now);

// What the settings page posts; an empty text is stored as none.
struct SettingsUpdate {
  std::optional<std::string> nom, prenom, numero_rpps, telephone, email, site_internet, adresse;
  std::optional<std::string> header_html, footer_html;
  // The sphere colours; written, with the two switches, only when at least one colour is given.
  std::string ball1_color1, ball1_color2, ball2_color1, ball2_color2;
  bool use_gradient = false, spheres_enabled = false;
  std::string ui_theme;  // empty: kept
};

struct LogoUpload {
  std::string_view filename;
  std::string_view bytes;  // already checked with is_acceptable_logo
};

// Saves the practice's settings (the logo first, when given and a storage exists), commits, then writes
// the audit row `update_parametres_orthoptiste`. A refusal of the model is a UserError with its text;
// any other failure is logged and a UserError "erreur interne"; either way the open work is rolled back.
void save(sql::Session& s, services::StorageService* storage, const SettingsUpdate& update, const std::optional<LogoUpload>& logo,
          const services::Actor& actor, std::chrono::system_clock::time_point now);

// The practice's sphere colours; the defaults when its row cannot be read (the failure is logged).
nlohmann::ordered_json background_colours(sql::Session& s, std::int64_t cabinet_id);
nlohmann::ordered_json default_background_colours();

// The start guide was seen: the sign-in stops sending the practice there. Commits.
void mark_start_guide_seen(sql::Session& s, std::int64_t cabinet_id);

// A user of the practice whose switches an administrator changes: NotFound "Utilisateur non trouvé",
// Forbidden "Accès non autorisé" for another practice's.
models::User colleague(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id);

// The practice's active accounts that hold appointments (models::roles::holds_appointments), each
// {id, name, enabled}: whose online booking an administrator switches on the settings page.
nlohmann::ordered_json online_booking_practitioners(sql::Session& s, std::int64_t cabinet_id);

// The online-booking switch of `target`; `by` is the administrator who changes a colleague's, null for
// one's own. Commits, then the audit row `toggle_rdv_en_ligne`. Answers the stored flag. Switching it on
// for an account that holds no appointments is refused (UserError, 400) and changes nothing.
bool set_rdv_en_ligne(sql::Session& s, const models::User& target, bool enabled, const models::User* by,
                      const services::Actor& actor);
// The user's payment-alerts switch; commits, then the audit row `toggle_notifications_paiement`.
bool set_notifications_paiement(sql::Session& s, const models::User& user, bool enabled, const services::Actor& actor);

}  // namespace qn::main::practitioner_settings
