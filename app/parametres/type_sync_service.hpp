// Keeps a practice's catalogues in step: act types (the billing hub), the assessment types tied to
// them by acte_type_id, and the bookable services tied to an act type by name (same practice, same
// name, active). Nothing here commits or rolls back: every operation adds to the caller's unit of
// work, which commits once or rolls the whole change back.
//
// Session types join these operations when their model lands; until then the migration links only
// assessment types and counts no session type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qn::sql {
class Session;
}
namespace qn::models {
struct ActeType;
struct AssessmentType;
struct Prestation;
}  // namespace qn::models

namespace qn::parametres::type_sync {

// Colour names of act types and spokes to the hex of services, and back; an unknown name gives
// "#3B82F6", an unknown hex (upper-cased first) "blue".
std::string color_name_to_hex(std::string_view name);
std::string hex_to_color_name(std::string_view hex);

// Lower case, blanks and hyphens to "_" one for one, the French accented letters folded, every other
// character outside a-z, 0-9 and "_" dropped. May be empty; never cut to length.
std::string generate_technical_name(std::string_view name);

struct NewAssessmentType {
  std::string name;
  std::optional<std::string> description;
  std::string icon = "fas fa-eye";
  std::string color = "blue";
  std::int64_t tarif_cents = 0;
  int duree_minutes = 30;
  std::optional<std::string> ai_prompt;
};

// Adds the act type of category "bilan" (sent at once, so a clash of act names fails here), the
// assessment type tied to it (order 0, no creator) and the "Bilan" service of that name, created or
// brought up to date.
std::pair<models::ActeType, models::AssessmentType> create_from_assessment_type(sql::Session& s,
                                                                                std::int64_t cabinet_id,
                                                                                std::int64_t user_id,
                                                                                const NewAssessmentType& values);

// Only the present members change anything.
struct AssessmentTypeChange {
  std::optional<std::string> name, description, icon, color;
  std::optional<std::int64_t> tarif_cents;
  std::optional<int> duree_minutes;
  std::optional<std::string> ai_prompt;
};

// Writes the change on the type (in memory and in its row), then carries name, description, icon,
// colour, tariff and duration over to its act type, the act's other assessment types and the service
// of the act's former name. The AI prompt stays on this type. Without an act, tariff and duration
// are stored nowhere.
void update_from_assessment_type(sql::Session& s, models::AssessmentType& type, const AssessmentTypeChange& change);

struct MigrationCounts {
  int session_types_linked = 0;
  int assessment_types_linked = 0;
  int actes_with_new_spokes = 0;
};

// Ties every assessment type without an act to the active act of its exact name, or to a new act
// (category "bilan", tariff 0, 30 minutes), and gives an assessment type to every active "bilan" act
// that has no spoke. A second run counts nothing.
MigrationCounts migrate_existing_types(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id);

}  // namespace qn::parametres::type_sync
