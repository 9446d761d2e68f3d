// The rules of the act type pages: the practice's list under the "actes" sharing, seeding, creation with
// the spoke and bookable service of the category, changes carried over by the catalogue synchroniser,
// deletion that falls back to deactivation when anything still names the act, bulk deletion and
// reactivation. Each write commits once; the messages are the pages' French flashes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::sql {
class Session;
}
namespace qn::models {
struct ActeType;
}
namespace qn::services {
class RedisService;
struct Actor;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::comptabilite::actes {

inline constexpr const char* kNameTaken = "Un acte avec ce nom existe déjà.";
inline constexpr std::size_t kMaxSpokeTechnicalName = 50;  // session_types and assessment_types.technical_name

// What the act form gives: a trimmed name, a category code, the price in cents; empty duration, icon and
// colour take their defaults.
struct ActeValues {
  std::string nom;
  std::string categorie = "autres";
  std::int64_t tarif_cents = 0;
  std::optional<int> duree_minutes;
  std::optional<std::string> description;
  std::string icon;
  std::string color;
};

// The practice's active (else deactivated) acts by name that the viewer may see under the "actes"
// sharing, each with its category label, price text, duration, description, icon and colour.
nlohmann::ordered_json visible_actes(sql::Session& s, services::RedisService* cache,
                                     const services::data_sharing::Viewer& viewer, bool active = true);
// The practice's acts the viewer may not see among `ids` are left out; one query.
std::vector<std::int64_t> visible_ids(sql::Session& s, services::RedisService* cache,
                                      const services::data_sharing::Viewer& viewer, const std::vector<std::int64_t>& ids);

// Whether an act of the practice, active or not, other than `except`, bears that name.
bool name_taken(sql::Session& s, std::int64_t cabinet_id, const std::string& nom, std::optional<std::int64_t> except = {});

// The create page's technical name of a spoke: lower case, each run of characters outside a-z and 0-9
// one "_", trimmed of "_" at both ends, cut to the spokes' column. May be empty.
std::string page_technical_name(std::string_view nom);
// "Bilan", "Séance" or "Consultation".
std::string service_label(std::string_view categorie);

struct Flash {
  std::string message;
  std::string category;
};

// The default acts the practice lacks, made by the user who asked; commits.
Flash seed_defaults(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id);

// The act, its spoke (a new technical name only) and its service (a new name only); commits. Answers
// the act.
models::ActeType create(sql::Session& s, const ActeValues& values, const services::Actor& actor);
// The values written into the act and carried to its spokes and service; commits, then drops the
// practice's billing caches (the statistics name the acts; `cache` may be null).
void update(sql::Session& s, services::RedisService* cache, models::ActeType& acte, const ActeValues& values);

// Deactivates an act in use (with the services of its name), else deletes it with its spokes and
// services; commits.
Flash remove(sql::Session& s, const models::ActeType& acte);
// Each listed id of an act of the practice removed as above, one commit; unknown ids are skipped.
Flash bulk_remove(sql::Session& s, std::int64_t cabinet_id, const std::vector<std::int64_t>& ids);
// Commits.
Flash reactivate(sql::Session& s, const models::ActeType& acte);

}  // namespace qn::comptabilite::actes
