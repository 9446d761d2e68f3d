// Keeps a practice's catalogues in step: act types (the billing hub), the session types and assessment
// types tied to them by acte_type_id (the spokes), and the bookable services tied to an act type by name
// (same practice, same name, active). Nothing here commits or rolls back: every operation adds to the
// caller's unit of work, which commits once or rolls the whole change back. A spoke whose technical name
// would come out empty or longer than its column is refused with an http::UserError before anything of
// it is written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "app/models/assessment_type.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "app/models/session_type.hpp"

namespace qn::sql {
class Session;
}

namespace qn::services::type_sync {

inline constexpr const char* kTechnicalNameEmpty = "Le nom doit contenir au moins une lettre ou un chiffre";
inline constexpr const char* kTechnicalNameTooLong = "Le nom technique ne peut pas dépasser 50 caractères";
inline constexpr std::size_t kMaxTechnicalName = 50;  // session_types and assessment_types.technical_name

// Colour names of act types and spokes to the hex of services, and back; an unknown name gives
// "#3B82F6", an unknown hex (upper-cased first) "blue".
std::string color_name_to_hex(std::string_view name);
std::string hex_to_color_name(std::string_view hex);

// Act categories and service labels: "bilan" / "Bilan", "reeducation" / "Séance", "controle" /
// "Consultation", "autres" / "Autre". An unknown label gives "autres", an unknown category "Autre".
std::string category_for_label(std::string_view label);
std::string label_for_category(std::string_view categorie);
// Whether an act of that category gets an assessment type (else a session type) as its spoke.
bool category_has_assessment_spoke(std::string_view categorie);

// Lower case, blanks and hyphens to "_" one for one, the French accented letters folded, every other
// character outside a-z, 0-9 and "_" dropped. May be empty; never cut to length.
std::string generate_technical_name(std::string_view name);
// The same, refused (http::UserError) when it comes out empty or over 50 characters.
std::string checked_technical_name(std::string_view name);

struct NewSessionType {
  std::string name;
  std::optional<std::string> description;
  std::string icon = "fas fa-hands-helping";
  std::string color = "blue";
  std::int64_t tarif_cents = 0;
  int duree_minutes = 30;
};

struct NewAssessmentType {
  std::string name;
  std::optional<std::string> description;
  std::string icon = "fas fa-eye";
  std::string color = "blue";
  std::int64_t tarif_cents = 0;
  int duree_minutes = 30;
  std::optional<std::string> ai_prompt;
};

// Adds the act type of category "reeducation" (sent at once, so a clash of act names fails here), the
// session type tied to it (order 0) and the "Séance" service of that name, created or brought up to date.
std::pair<models::ActeType, models::SessionType> create_from_session_type(sql::Session& s, std::int64_t cabinet_id,
                                                                          std::int64_t user_id,
                                                                          const NewSessionType& values);

// The same with an act of category "bilan", an assessment type (no creator) and a "Bilan" service.
std::pair<models::ActeType, models::AssessmentType> create_from_assessment_type(sql::Session& s,
                                                                                std::int64_t cabinet_id,
                                                                                std::int64_t user_id,
                                                                                const NewAssessmentType& values);

struct NewPrestation {
  std::string name;
  std::string label;  // the service's category label, stored as given
  std::optional<std::string> description;
  std::string icon = "fas fa-stethoscope";  // the act's and the spoke's; the service keeps its default
  int duree_minutes = 30;
  std::int64_t tarif_cents = 0;
  std::string hex_color = "#3B82F6";
};

struct PrestationCreation {
  models::ActeType acte;
  models::Prestation prestation;
  std::optional<models::SessionType> session_type;
  std::optional<models::AssessmentType> assessment_type;
};

// Adds the act type (category from the label), a new service (never one found by name) and the spoke of
// the category: an assessment type for "bilan", a session type otherwise.
PrestationCreation create_from_prestation(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id,
                                          const NewPrestation& values);

struct Spokes {
  std::optional<models::SessionType> session_type;
  std::optional<models::AssessmentType> assessment_type;
};
// The spoke of an existing act (named after it, tied to it) when the practice has no spoke of that
// technical name yet; nothing for an unknown category. No service is made.
Spokes create_from_acte(sql::Session& s, const models::ActeType& acte);

// The act's new name, description, icon and colour (already written into it) copied to its spokes;
// its service, found by `old_name` (else the current name), follows it.
void update_from_acte(sql::Session& s, const models::ActeType& acte, const std::optional<std::string>& old_name = {});

// Only the present members change anything.
struct SessionTypeChange {
  std::optional<std::string> name, description, icon, color;
  std::optional<std::int64_t> tarif_cents;
  std::optional<int> duree_minutes;
};

struct AssessmentTypeChange {
  std::optional<std::string> name, description, icon, color;
  std::optional<std::int64_t> tarif_cents;
  std::optional<int> duree_minutes;
  std::optional<std::string> ai_prompt;
};

// Writes the change on the type (in memory and in its row), then carries name, description, icon,
// colour, tariff and duration over to its act type, the act's other session and assessment types and
// the service of the act's former name. Without an act, tariff and duration are stored nowhere.
void update_from_session_type(sql::Session& s, models::SessionType& type, const SessionTypeChange& change);
// The same from an assessment type; the AI prompt stays on this type.
void update_from_assessment_type(sql::Session& s, models::AssessmentType& type, const AssessmentTypeChange& change);

struct PrestationChange {
  std::optional<std::string> nom, description, hex_color, icon;
  std::optional<std::int64_t> montant_cents;
  std::optional<int> duree_minutes;
  std::optional<std::string> old_name;
};
// Writes the change on the service, and on the active act of the service's former name (else its
// current one) and that act's spokes (the colour as its name). The act's category never changes.
void update_from_prestation(sql::Session& s, models::Prestation& prestation, const PrestationChange& change);

struct MigrationCounts {
  int session_types_linked = 0;
  int assessment_types_linked = 0;
  int actes_with_new_spokes = 0;
};

// Ties every session type and assessment type without an act to the active act of its exact name, or
// to a new act (tariff 0, 30 minutes), and gives a spoke to every active act that has none. A second
// run counts nothing. No service is made.
MigrationCounts migrate_existing_types(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id);

struct ActeDeletion {
  bool acte_deleted = false, acte_deactivated = false;
  int session_types_deleted = 0, assessment_types_deleted = 0;
};
// With `cascade`, deletes the act's session types and its assessment types that no assessment template
// uses; then deactivates an act that billing sessions name, else deletes it (remaining spokes lose
// their tie). Services are left alone.
ActeDeletion delete_acte_type(sql::Session& s, const models::ActeType& acte, bool cascade = true);

struct SpokeDeletion {
  bool type_deleted = false, acte_deleted = false, acte_deactivated = false;
};
// Deletes the session type (its templates go with it); with `delete_acte`, its act follows when no other
// spoke is tied to it (deactivated when billed, else deleted).
SpokeDeletion delete_session_type(sql::Session& s, const models::SessionType& type, bool delete_acte = true);
// The same for an assessment type, which an assessment template keeps: then it is only untied.
SpokeDeletion delete_assessment_type(sql::Session& s, const models::AssessmentType& type, bool delete_acte = true);

// actes (active), sessions and assessments (all) of the practice, each with its ties and its act's
// tariff and duration (0 and 30 without one). Three queries.
nlohmann::ordered_json get_full_type_data(sql::Session& s, std::int64_t cabinet_id);

// The service beside a new spoke: the active one of that name brought up to date, else a new one.
models::Prestation create_or_update_prestation(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id,
                                               const std::string& name, const std::string& label,
                                               const std::optional<std::string>& description, int duree_minutes,
                                               std::int64_t tarif_cents, const std::string& color_name);
// The act's service, found by the act's former name (its current one when none), follows the act.
void update_prestation_from_acte(sql::Session& s, const models::ActeType& acte,
                                 const std::optional<std::string>& old_name = {});

}  // namespace qn::services::type_sync
