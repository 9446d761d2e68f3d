// The practitioner settings page's rules: the practice logo (PNG or JPEG, checked by its content as
// well as by its name, stored before the previous one is removed) and the two per-user switches.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qn::sql {
class Session;
}
namespace qn::services {
class StorageService;
}

namespace qn::services::practitioner_settings {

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
LogoResult replace_logo(StorageService& storage, std::int64_t cabinet_id, const std::optional<std::string>& previous,
                        std::string_view filename, std::string_view bytes,
                        std::chrono::system_clock::time_point now);

// The user's online-booking switch; commits; answers the stored flag.
bool set_rdv_en_ligne(sql::Session& s, std::int64_t user_id, bool enabled);
// The user's payment-alerts switch; commits; answers the stored flag.
bool set_notifications_paiement(sql::Session& s, std::int64_t user_id, bool enabled);

}  // namespace qn::services::practitioner_settings
