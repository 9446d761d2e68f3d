// The sharing rules that other parts read before the sharing pages exist: the practice-wide switches
// (read by the stored-file paths) and whether a practitioner opened a kind of records to a colleague.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qn::sql {
class Session;
}

namespace qn::services::data_sharing {

// The practice's CabinetSharingSettings as its dictionary, or nothing when it has no row (never created).
std::optional<nlohmann::ordered_json> get_settings(sql::Session& s, std::int64_t cabinet_id);

// Whether `user_id` may see the records of `owner_id` of that kind: their own, or opened to them by a
// grant of the same practice whose access and view flags of the kind are both on.
bool can_see_owner(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, std::int64_t owner_id,
                   std::string_view kind);

}  // namespace qn::services::data_sharing
