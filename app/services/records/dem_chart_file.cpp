/*
 * Turns the DEM chart data of an assessment into a PNG file and answers its relative path. The
 * input is normalised to a JSON object, drawn in memory by render_dem_charts_png, written to disk
 * and then encrypted in place. Nothing is written until the drawing has succeeded. A standard
 * exception is logged and becomes an empty answer, so callers only have to test the result.
 */
#include "app/services/records/dem_chart_file.hpp"

#include <ctime>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/services/records/dem_chart_image.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"

namespace qn::dem_test {

std::optional<std::string> convert_dem_charts_to_image(const nlohmann::ordered_json& charts, std::int64_t bilan_id,
                                                       const std::filesystem::path& upload_folder,
                                                       services::EncryptionService* cipher, ChartOwner owner) {
  try {
    if (charts.is_null() || (charts.is_object() && charts.empty())) return std::nullopt;
    nlohmann::ordered_json object;
    // A string is taken as JSON text and parsed; text that does not parse gives nothing and,
    // unlike an exception, leaves no log line.
    if (!charts.is_string())
      object = charts;
    else if (http::parse_json_text(charts.get_ref<const std::string&>(), object) != http::JsonText::ok)
      return std::nullopt;
    if (!object.is_object() || object.empty()) return std::nullopt;
    const auto png = render_dem_charts_png(object, bilan_id);
    if (!png) return std::nullopt;

    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
    const std::string name = "dem_test_" + std::to_string(bilan_id) + "_" + stamp + ".png";
    // With no upload folder the picture goes under "uploads" in the working directory; the
    // returned path does not show which root was used.
    const auto folder = (upload_folder.empty() ? std::filesystem::path("uploads") : upload_folder) / "bilans";
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    {
      // The inner block ends the stream's life, so the file is flushed and closed before
      // encrypt_file works on it.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(png->data(), static_cast<std::streamsize>(png->size()));
      if (!out) throw std::runtime_error("écriture impossible: " + path.string());
    }
    if (owner.cabinet_id != 0 && cipher) cipher->encrypt_file(path, owner.user_id, owner.cabinet_id);
    return "bilans/" + name;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur conversion DEM charts vers image: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace qn::dem_test
