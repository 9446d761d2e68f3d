// What the super-administrator's back office reads: every practice with its user count, and one
// practice's users. Reads only, across all practices: the back office is the one place that spans them.
#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json_fwd.hpp>

namespace qn::sql {
class Session;
}

namespace qn::superadmin {

// {"cabinets": [{id, nom, ville, is_active, users}...] by name, "cabinets_actifs": n, "utilisateurs": n}.
nlohmann::ordered_json practices_overview(sql::Session& s);

// {"cabinet": the practice, "users": its users by name}; nothing when there is no such practice.
std::optional<nlohmann::ordered_json> practice_users(sql::Session& s, std::int64_t cabinet_id);

}  // namespace qn::superadmin
