// The rules of the session type page and its JSON interface: the practice's types with the price and
// duration of their act, and the writes, each committed once through the catalogue synchroniser
// (type_sync_service). Refusals are http::UserError with the interface's French texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/services/catalogue/type_sync_service.hpp"

namespace qn::sql {
class Session;
}

namespace qn::session_types::types {

namespace type_sync = services::type_sync;

// The practice's active types in list order, each with `tarif`, `duree_minutes` and `acte_type_id`
// (0, 30 and null without an act); their act types read in one query.
nlohmann::ordered_json list_active(sql::Session& s, std::int64_t cabinet_id);

// One type of the practice, active or not, without act fields; NotFound "Type non trouvé".
nlohmann::ordered_json get(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id);

struct Created {
  nlohmann::ordered_json type;  // with its act fields
  bool reactivated = false;     // a deactivated type of that technical name came back
};
// Refuses an empty or over-long name, a technical name that is empty, over-long or names an editor
// address ("tabs", "fields"), and one an active type of the practice holds; reactivates a deactivated
// type of that technical name with the values given; otherwise creates act, type and service, the type
// last in the order. Commits.
Created create(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, type_sync::NewSessionType values);

// The change carried to the act and service, and the order when given; the technical name stays.
// Answers the type, with its act fields when it has an act. Commits.
nlohmann::ordered_json update(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id,
                              type_sync::SessionTypeChange change, std::optional<int> order);

struct Removal {
  std::string message;
  bool deactivated = false;
};
// Deactivates a type that sessions name, archived ones included; otherwise deletes it with its
// templates. The act and the service stay. Commits.
Removal remove(sql::Session& s, std::int64_t cabinet_id, std::int64_t type_id);

// Each identifier of a practice's type gets its position (from 0); other identifiers (none included)
// keep theirs used up. Commits.
void reorder(sql::Session& s, std::int64_t cabinet_id, const std::vector<std::optional<std::int64_t>>& ids);

}  // namespace qn::session_types::types
