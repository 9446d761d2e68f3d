// The DEM charts kept as the assessment's result picture: drawn, written under the upload folder's
// "bilans" folder and enciphered in place with the user's file key when one is held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qn::services {
class EncryptionService;
}

namespace qn::dem_test {

struct ChartOwner {
  std::int64_t user_id = 0;
  std::int64_t cabinet_id = 0;  // 0: a user of no practice, whose picture stays plain
};

// "bilans/dem_test_<id>_<YYYYmmdd_HHMMSS>.png" (local time), relative to the upload folder; nothing when no
// chart of a measure is given or the picture could not be made (logged). `charts` is the charts object or
// its JSON text.
std::optional<std::string> convert_dem_charts_to_image(const nlohmann::ordered_json& charts, std::int64_t bilan_id,
                                                       const std::filesystem::path& upload_folder,
                                                       services::EncryptionService* cipher, ChartOwner owner);

}  // namespace qn::dem_test
