/*
 * Picks the practice's assessment types that a viewer may see, adds their act fields, and runs the
 * type migration as one committed step. The types are loaded first and pruned in memory, so the
 * act fields are worked out only for those left. The sharing service decides whether to prune and
 * by which creators.
 */
#include "app/parametres/assessment_type_service.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/assessment_type.hpp"
#include "app/services/catalogue/type_catalogue.hpp"
#include "app/services/data_sharing_service.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::parametres::assessment_types {

using models::AssessmentType;

nlohmann::ordered_json settings_page_types(sql::Session& s, services::RedisService* cache,
                                           const services::data_sharing::Viewer& viewer) {
  using Types = services::type_catalogue::AssessmentTypes;
  auto types = AssessmentType::get_for_cabinet(s, viewer.cabinet_id);
  if (!services::data_sharing::should_filter_by_practitioner(viewer))
    return Types::with_act_fields(s, viewer.cabinet_id, types);
  const auto ids = services::data_sharing::get_accessible_user_ids(s, cache, viewer, "bilans");
  std::string shown = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) shown += (i ? ", " : "") + std::to_string(ids[i]);
  shown += "]";
  QN_LOG_INFO("[TYPES_BILANS] Filtre praticien actif : accessible_ids={}", shown);
  // A type without a creator stays: with ids [3, 7], one created by 5 goes, one by 7 or by nobody
  // is kept. Empty ids leave only the types without a creator.
  std::erase_if(types, [&ids](const AssessmentType& t) {
    return t.created_by && std::find(ids.begin(), ids.end(), *t.created_by) == ids.end();
  });
  return Types::with_act_fields(s, viewer.cabinet_id, types);
}

type_sync::MigrationCounts migrate(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id) {
  const auto counts = type_sync::migrate_existing_types(s, cabinet_id, user_id);
  s.commit();
  return counts;
}

}  // namespace qn::parametres::assessment_types
