#include "app/services/data_sharing_service.hpp"

#include "app/models/sharing.hpp"

namespace qn::services::data_sharing {

std::optional<nlohmann::ordered_json> get_settings(sql::Session& s, std::int64_t cabinet_id) {
  auto row = models::CabinetSharingSettings::find_by_cabinet(s, cabinet_id);
  if (!row) return std::nullopt;
  return row->to_dict();
}

bool can_see_owner(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, std::int64_t owner_id,
                   std::string_view kind) {
  if (user_id == owner_id) return true;
  return models::PractitionerSharingGrant::allows(s, cabinet_id, owner_id, user_id, kind);
}

}  // namespace qn::services::data_sharing
