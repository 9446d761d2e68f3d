// What the assessment types settings page adds to the practice's type catalogue
// (app/services/catalogue/type_catalogue.hpp): the types it shows a viewer bound to the practitioners
// they may see, and the migration that ties the existing types to acts.
#pragma once

#include <cstdint>

#include <nlohmann/json_fwd.hpp>

#include "app/services/catalogue/type_sync_service.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class RedisService;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::parametres::assessment_types {

namespace type_sync = services::type_sync;

// The types the settings page shows the viewer: the practice's active ones created by a practitioner
// the viewer may see (or by nobody), with their act fields.
nlohmann::ordered_json settings_page_types(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer);

// type_sync::migrate_existing_types, committed.
type_sync::MigrationCounts migrate(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id);

}  // namespace qn::parametres::assessment_types
