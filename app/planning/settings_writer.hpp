// The writes of the planning's settings pages (bookable services, holidays, absences, working hours and
// weekly availability): each takes the session, the actor and typed values, commits, writes its audit row
// and drops the practitioner's cached planning where the calendar reads what it changed. A refusal is an
// http::UserError with the French text the page shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Absence;
struct Prestation;
}  // namespace qn::models
namespace qn::services {
class RedisService;
struct Actor;
}  // namespace qn::services

namespace qn::planning {

inline constexpr const char* kActNameTaken = "Un type d'acte porte déjà ce nom.";

// A bookable service as its form gives it.
struct PrestationValues {
  std::string nom;
  int duree_minutes = 30;
  std::int64_t montant_cents = 0;
  std::string categorie;
  std::string couleur;
  std::string icon;
  std::string description;  // empty: none
  bool is_active = true;
};

// The service with its act type and the spoke of its category (the catalogue synchroniser); refused with
// kActNameTaken when an act type of the practice bears the name. Answers the service's id.
std::int64_t create_prestation(sql::Session& s, const services::Actor& actor, const PrestationValues& values);
// The change, carried to the act type of the former name and its spokes; refused as the creation is.
void update_prestation(sql::Session& s, const services::Actor& actor, models::Prestation prestation,
                       const PrestationValues& values);
// Deactivated when an appointment names it (answers true), deleted otherwise.
bool remove_prestation(sql::Session& s, const services::Actor& actor, const models::Prestation& prestation);

// One line of the import of act types as services.
struct ImportLine {
  std::int64_t acte_id = 0;
  std::int64_t duree_minutes = 0;
};
struct ImportedService {
  std::string nom;
  std::int64_t duree_minutes = 0;
  std::int64_t montant_cents = 0;
};
struct SkippedService {
  std::string nom;
  std::string raison;
};
struct ImportResult {
  std::vector<ImportedService> creees;
  std::vector<SkippedService> ignorees;
};
// A service per active act type of the practice named by a line, unless an active service bears its name
// (skipped with the reason) or the duration is outside 5 to 480 minutes (likewise); lines naming no such
// act are passed over. One commit; audited when something was made.
ImportResult import_prestations(sql::Session& s, const services::Actor& actor, const std::vector<ImportLine>& lines);

// A holiday of the practice on the day; refused "Un jour férié existe déjà pour cette date." when the
// practice has one that day.
void add_holiday(sql::Session& s, const services::Actor& actor, sql::Timestamp day, const std::string& nom,
                 bool is_active);

// The absence, with the cancellation of the appointments it covers; answers how many were cancelled.
// `practitioner_name` goes into the audit row.
std::size_t declare_absence(sql::Session& s, services::RedisService* cache, const services::Actor& actor,
                            models::Absence absence, const std::string& practitioner_name);
// The absence's new values (no appointment is moved or cancelled by a change).
void change_absence(sql::Session& s, services::RedisService* cache, const services::Actor& actor,
                    const models::Absence& changed, const std::string& practitioner_name);
// Answers false when the practice has no such absence.
bool delete_absence(sql::Session& s, services::RedisService* cache, const services::Actor& actor, std::int64_t id);

// One day of a practitioner's week as the week form gives it ("HH:MM:SS" times).
struct WeekDay {
  bool active = false;
  std::optional<std::string> debut, fin, pause_debut, pause_fin;
};
// The practitioner's working hours replaced by the seven days.
void save_working_hours(sql::Session& s, services::RedisService* cache, const services::Actor& actor,
                        std::int64_t orthoptiste_id, const std::string& full_name, const std::vector<WeekDay>& days);
// Monday to Friday 09:00 to 18:00, the weekend inactive.
void create_default_hours(sql::Session& s, services::RedisService* cache, const services::Actor& actor,
                          std::int64_t orthoptiste_id, const std::string& full_name);
// The practitioner's weekly availability replaced by the active days.
void save_availability(sql::Session& s, services::RedisService* cache, const services::Actor& actor,
                       std::int64_t orthoptiste_id, const std::string& full_name, const std::vector<WeekDay>& days);

}  // namespace qn::planning
