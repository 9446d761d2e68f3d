/*
 * Checks, names and stores a practice's logo, and writes two on/off switches on the user's row.
 * is_acceptable_logo compares the name with the first bytes of the content; replace_logo does not
 * repeat that test, so it has to be called beforehand. replace_logo takes a time-stamped path from
 * logo_path, saves the new file and only then removes the old one, so a failure at any point
 * leaves the practice with a usable logo file. The switch setters commit the session themselves.
 */
#include "app/services/practitioner_settings_service.hpp"

#include <system_error>
#include <vector>

#include "app/services/storage_path_service.hpp"
#include "app/services/storage_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::services::practitioner_settings {

namespace {

std::string settings_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string extension(std::string_view filename) {
  const auto dot = filename.rfind('.');
  // Only what follows the last dot counts: "photo.final.PNG" gives "png". A name without a dot, or
  // ending in one, gives an empty text.
  return dot == std::string_view::npos ? std::string() : settings_lower(filename.substr(dot + 1));
}

// The whole eight-byte signature is compared, line endings included, so a PNG damaged by a
// text-mode transfer fails too.
bool is_png(std::string_view b) { return b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8)); }
// At least one byte must follow the three-byte prefix.
bool is_jpeg(std::string_view b) { return b.size() > 3 && b.starts_with("\xFF\xD8\xFF"); }

// Pads to two digits, 7 giving "07", so that stamps keep a fixed width and sort by time.
std::string settings_two(long v) { return (v < 10 ? "0" : "") + std::to_string(v); }

}  // namespace

bool has_image_extension(std::string_view filename) {
  const std::string ext = extension(filename);
  return ext == "png" || ext == "jpg" || ext == "jpeg";
}

bool is_acceptable_logo(std::string_view filename, std::string_view bytes) {
  const std::string ext = extension(filename);
  // The extension decides which signature is expected: JPEG bytes under a ".png" name are refused
  // although both formats are accepted.
  if (ext == "png") return is_png(bytes);
  if (ext == "jpg" || ext == "jpeg") return is_jpeg(bytes);
  return false;
}

std::string logo_path(std::int64_t cabinet_id, std::chrono::system_clock::time_point now, std::string_view filename) {
  using namespace std::chrono;
  const auto local = utils::local_reading(now);
  const auto d = floor<days>(local);
  const year_month_day ymd{d};
  // Local time less local midnight leaves the time of day, which is then split into hours, minutes
  // and seconds.
  const hh_mm_ss hms{local - d};
  const std::string stamp = std::to_string(static_cast<int>(ymd.year())) +
                            settings_two(static_cast<unsigned>(ymd.month())) + settings_two(static_cast<unsigned>(ymd.day())) + "_" +
                            settings_two(hms.hours().count()) + settings_two(hms.minutes().count()) + settings_two(hms.seconds().count());
  std::string name = StoragePathService::safe_filename(filename);
  // A name made only of characters the cleaning drops keeps its image extension.
  if (!has_image_extension(name) || name.size() <= extension(name).size() + 1) name = "logo." + extension(filename);
  return std::to_string(cabinet_id) + "/cabinet/config/" + stamp + "_" + name;
}

LogoResult replace_logo(StorageService& storage, std::int64_t cabinet_id, const std::optional<std::string>& previous,
                        std::string_view filename, std::string_view bytes, std::chrono::system_clock::time_point now) {
  LogoResult out;
  const std::string path = logo_path(cabinet_id, now, filename);
  const StorageService::Bytes data(bytes.begin(), bytes.end());
  if (!storage.save_file(data, path)) {
    QN_LOG_ERROR("Échec sauvegarde logo via StorageService: {}", path);
    return out;
  }
  QN_LOG_INFO("Logo sauvegardé via StorageService: {}", path);
  out.path = path;
  // The same path can come back when the same name is sent twice within a second; removing it then
  // would delete the logo just saved.
  if (!previous || previous->empty() || *previous == path) return out;
  // From here on the new logo is in place, so a standard exception while tidying up is logged and
  // the new path is still answered.
  try {
    if (previous->find('/') != std::string::npos) {
      // Only a file of this practice's own area is removed.
      if (!StoragePathService::validate_file_access(*previous, cabinet_id))
        throw std::runtime_error("chemin hors du cabinet: " + *previous);
      if (!storage.delete_file(*previous)) throw std::runtime_error("suppression refusée: " + *previous);
    } else if (*previous != "." && *previous != ".." && previous->find('\\') == std::string::npos) {
      const auto legacy = storage.upload_folder() / std::to_string(cabinet_id) / "cabinet" / *previous;
      std::error_code ec;
      // An old file that is already gone is no error; only a removal that was tried and failed is
      // reported.
      if (std::filesystem::is_regular_file(legacy, ec)) {
        std::filesystem::remove(legacy, ec);
        if (ec) throw std::runtime_error(ec.message());
      }
    }
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Erreur suppression ancien logo: {}", e.what());
  }
  return out;
}

bool set_rdv_en_ligne(sql::Session& s, std::int64_t user_id, bool enabled) {
  s.execute("UPDATE users SET rdv_en_ligne_enabled = :v, updated_at = :now WHERE id = :id",
            {{"v", enabled}, {"now", sql::utc_now()}, {"id", user_id}});
  s.commit();
  return enabled;
}

bool set_notifications_paiement(sql::Session& s, std::int64_t user_id, bool enabled) {
  s.execute("UPDATE users SET notifications_paiement_actives = :v, updated_at = :now WHERE id = :id",
            {{"v", enabled}, {"now", sql::utc_now()}, {"id", user_id}});
  s.commit();
  return enabled;
}

}  // namespace qn::services::practitioner_settings
