// Who may read an assessment's DEM chart picture. The picture lies in the upload folder's shared "bilans"
// folder, outside every practice's folder, so the path alone says nothing of its owner: the assessment
// its name gives does, and only the picture that assessment names now is ever read.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace qn::http {
class Request;
}
namespace qn::sql {
class Session;
}
namespace qn::models {
struct User;
}
namespace qn::services {

class RedisService;

// The assessment whose DEM picture `stored_path` names, when it has exactly the form the DEM test writes
// ("bilans/dem_test_<id>_<8 digits>_<6 digits>.png"); nothing for any other text.
std::optional<std::int64_t> dem_picture_bilan_id(std::string_view stored_path);

enum class PictureAccess { granted, missing, refused };

struct PictureRead {
  PictureAccess access = PictureAccess::missing;
  std::filesystem::path file;  // when granted: the upload folder joined with the path the record holds
};

// The picture at `stored_path`, of the assessment `bilan_id` (dem_picture_bilan_id of that path), for
// `user`: refused for an assessment of another practice (after the cross-practice security event), without
// the right to read assessments, or outside the practitioner's sharing grants; missing when no assessment
// has that id, the assessment names another picture, or the file is not there.
PictureRead read_dem_picture(http::Request& req, sql::Session& s, services::RedisService* cache,
                             const models::User& user, std::string_view stored_path, std::int64_t bilan_id,
                             const std::filesystem::path& upload_folder);

}  // namespace qn::services
