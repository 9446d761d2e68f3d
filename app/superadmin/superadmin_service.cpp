#include "app/superadmin/superadmin_service.hpp"

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "framework/sql/database.hpp"

namespace qn::superadmin {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kPracticesWithUserCounts =
    "SELECT c.id, c.nom, c.ville, c.is_active, COUNT(u.id) AS users FROM cabinets c"
    " LEFT JOIN users u ON u.cabinet_id = c.id GROUP BY c.id, c.nom, c.ville, c.is_active ORDER BY c.nom, c.id";

Json opt_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

Json practices_overview(sql::Session& s) {
  Json practices = Json::array();
  std::int64_t users = 0, active_practices = 0;
  for (const auto& r : s.query(kPracticesWithUserCounts)) {
    const bool active = r.get<bool>("is_active");
    const auto count = r.get<std::int64_t>("users");
    users += count;
    active_practices += active ? 1 : 0;
    practices.push_back({{"id", r.get<std::int64_t>("id")},
                         {"nom", r.get<std::string>("nom")},
                         {"ville", opt_json(r.opt<std::string>("ville"))},
                         {"is_active", active},
                         {"users", count}});
  }
  return {{"cabinets", std::move(practices)}, {"cabinets_actifs", active_practices}, {"utilisateurs", users}};
}

std::optional<Json> practice_users(sql::Session& s, std::int64_t cabinet_id) {
  auto cabinet = models::Cabinet::find(s, cabinet_id);
  if (!cabinet) return std::nullopt;
  Json users = Json::array();
  for (const auto& u : models::User::query(s, "u.cabinet_id = :c ORDER BY u.last_name, u.first_name, u.id",
                                           {{"c", cabinet->id}})) {
    users.push_back({{"id", u.id},
                     {"username", u.username},
                     {"email", u.email},
                     {"full_name", u.get_full_name()},
                     {"role", u.role_name},
                     {"is_active", u.is_active},
                     {"last_login", u.last_login ? Json(sql::format_iso(*u.last_login)) : Json(nullptr)}});
  }
  return Json{{"cabinet", cabinet->to_dict()}, {"users", std::move(users)}};
}

}  // namespace qn::superadmin
