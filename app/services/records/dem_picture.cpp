/*
 * Turns a stored picture path into an assessment id by strict parsing, then decides whether a user
 * may read that picture. The read loads the assessment, compares practices, checks that the record
 * still holds this very path, and only then asks for the user's rights and looks on disk. The
 * first check that fails ends the read, so their order decides which answer the caller gets.
 */
#include "app/services/records/dem_picture.hpp"

#include <system_error>

#include "app/models/bilan.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/access.hpp"
#include "framework/sql/database.hpp"

namespace qn::services {

std::optional<std::int64_t> dem_picture_bilan_id(std::string_view path) {
  constexpr std::string_view kHead = "bilans/dem_test_", kTail = ".png";
  if (!path.starts_with(kHead) || !path.ends_with(kTail)) return std::nullopt;
  // Head and tail cannot overlap, as the head holds no dot, so both cuts stay in range.
  // "bilans/dem_test_42_20240131_093000.png" leaves "42_20240131_093000".
  path.remove_prefix(kHead.size());
  path.remove_suffix(kTail.size());
  const auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  // <id>_<date>_<time>: the id is what stands before the last two parts.
  const auto second = path.rfind('_');
  if (second == std::string_view::npos || second == 0) return std::nullopt;
  // A separator at position 0 was refused above, so second - 1 cannot wrap around.
  const auto first = path.rfind('_', second - 1);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view id = path.substr(0, first), date = path.substr(first + 1, second - first - 1),
                         time = path.substr(second + 1);
  // Eighteen digits stay below the 64-bit limit of about 9.2e18, so the sum below cannot overflow.
  // Refusing a leading zero leaves one spelling per id and rules out 0.
  if (!digits(id) || id.size() > 18 || id.front() == '0' || date.size() != 8 || !digits(date) || time.size() != 6 ||
      !digits(time))
    return std::nullopt;
  std::int64_t out = 0;
  for (char c : id) out = out * 10 + (c - '0');
  return out;
}


PictureRead read_dem_picture(http::Request& req, sql::Session& s, services::RedisService* cache,
                             const models::User& user, std::string_view stored_path, std::int64_t bilan_id,
                             const std::filesystem::path& upload_folder) {
  const auto bilan = models::Bilan::find(s, bilan_id);
  if (!bilan) return {};
  // Compared before the path, so the cross-practice event is logged even when the path is out of
  // date.
  if (bilan->cabinet_id != user.cabinet_id) {
    access::detail::log_cross_tenant(req, s, models::Bilan::kModelName, bilan_id, bilan->cabinet_id, user.cabinet_id);
    return {PictureAccess::refused, {}};
  }
  if (!bilan->resultat_dem_test || *bilan->resultat_dem_test != stored_path) return {};
  if (!user.has_permission(s, "bilans", "read") ||
      !data_sharing::can_access_resource(s, cache, data_sharing::Viewer::of(user),
                                                   models::Bilan::kModelName, bilan->cabinet_id,
                                                   data_sharing::get_practitioner_id_for_resource(*bilan),
                                                   "bilans"))
    return {PictureAccess::refused, {}};
  const auto folder = upload_folder.empty() ? std::filesystem::path("uploads") : upload_folder;
  PictureRead out{PictureAccess::granted, folder / *bilan->resultat_dem_test};
  // With the error code, a failing file system call reads as a missing picture instead of
  // throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(out.file, ec)) return {};
  return out;
}

}  // namespace qn::services
