// The reads of the planning's settings pages (bookable services, act types, holidays, absences, working
// hours and weekly availability), each scoped to the practice.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Absence;
struct DisponibiliteOrthoptiste;
struct HoraireTravail;
struct Prestation;
}  // namespace qn::models
namespace qn::services::data_sharing {
struct SharingFilter;
}

namespace qn::planning {

// The service of the practice under the sharing condition (on the alias `p`); nothing otherwise.
std::optional<models::Prestation> shared_prestation(sql::Session& s, std::int64_t cabinet_id, std::int64_t id,
                                                    services::data_sharing::SharingFilter filter);
// The practice's active services under the sharing condition (alias `p`), by category then name, as the
// list shows them (with `icon` and `montant_fr`).
nlohmann::ordered_json active_prestations(sql::Session& s, std::int64_t cabinet_id,
                                          services::data_sharing::SharingFilter filter);
// Whether the practice is an orthoptist's.
bool orthoptic_practice(sql::Session& s, std::int64_t cabinet_id);
// The practice's active act types of the category ("controle", "reeducation" with their accented
// spellings, "bilan", "autres"; anything else: all), by name: {id, nom, categorie, tarif}.
nlohmann::ordered_json active_act_types(sql::Session& s, std::int64_t cabinet_id, const std::string& categorie);

// The practice's holidays, latest first: {id, date (French), nom, is_active}.
nlohmann::ordered_json practice_holidays(sql::Session& s, std::int64_t cabinet_id);
// The practice's absences, latest first, as the list shows them.
nlohmann::ordered_json practice_absences(sql::Session& s, std::int64_t cabinet_id);
std::optional<models::Absence> practice_absence(sql::Session& s, std::int64_t cabinet_id, std::int64_t id);

// The practice's working-hours rows, by practitioner then day.
std::vector<models::HoraireTravail> practice_working_hours(sql::Session& s, std::int64_t cabinet_id);
// The practice's weekly availability rows, by practitioner then day; one practitioner's when given.
std::vector<models::DisponibiliteOrthoptiste> practice_availability(sql::Session& s, std::int64_t cabinet_id,
                                                                    std::optional<std::int64_t> orthoptiste_id = {});

}  // namespace qn::planning
