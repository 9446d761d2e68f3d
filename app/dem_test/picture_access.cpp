/*
 * Decides whether a user may read an assessment's DEM picture and works out where its file lies.
 * The checks run from the record and its practice to the stored path, the permissions and finally
 * the disk, and the first that fails ends the call.
 */
#include "app/dem_test/picture_access.hpp"

#include <system_error>

#include "app/models/bilan.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/access.hpp"
#include "framework/sql/database.hpp"

namespace qn::dem_test {

PictureRead read_dem_picture(http::Request& req, sql::Session& s, services::RedisService* cache,
                             const models::User& user, std::string_view stored_path, std::int64_t bilan_id,
                             const std::filesystem::path& upload_folder) {
  const auto bilan = models::Bilan::find(s, bilan_id);
  if (!bilan) return {};
  // Tested before the path, so a request across practices is logged whatever path it names.
  if (bilan->cabinet_id != user.cabinet_id) {
    access::detail::log_cross_tenant(req, s, models::Bilan::kModelName, bilan_id, bilan->cabinet_id, user.cabinet_id);
    return {PictureAccess::refused, {}};
  }
  // The path must equal the one on the record.
  if (!bilan->resultat_dem_test || *bilan->resultat_dem_test != stored_path) return {};
  if (!user.has_permission(s, "bilans", "read") ||
      !services::data_sharing::can_access_resource(s, cache, services::data_sharing::Viewer::of(user),
                                                   models::Bilan::kModelName, bilan->cabinet_id,
                                                   services::data_sharing::get_practitioner_id_for_resource(*bilan),
                                                   "bilans"))
    return {PictureAccess::refused, {}};
  const auto folder = upload_folder.empty() ? std::filesystem::path("uploads") : upload_folder;
  PictureRead out{PictureAccess::granted, folder / *bilan->resultat_dem_test};
  std::error_code ec;
  // The error_code overload does not throw; a failed lookup counts as no file.
  if (!std::filesystem::is_regular_file(out.file, ec)) return {};
  return out;
}

}  // namespace qn::dem_test
