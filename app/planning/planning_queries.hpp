// The reads of the calendar's JSON answers beside the appointment service: the feed, one appointment's
// details, the week figures, the practitioners, their working hours. Each query is scoped to the practice.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Database;
class Session;
}
namespace qn::models {
struct RendezVous;
}
namespace qn::services {
class RedisService;
namespace data_sharing {
struct Viewer;
}
}  // namespace qn::services

namespace qn::planning {

// The longest range the feed answers, in days.
inline constexpr int kMaxFeedDays = 366;

struct FeedRange {
  sql::Timestamp start{}, end{};  // naive local times, both included
  std::optional<std::int64_t> orthoptiste_id;
};

// The calendar events of the range: appointments (start within the range), absences (days meeting the
// range's days), holidays (within the range's days), then, for one practitioner, the day breaks of their
// working hours. Appointments and absences are limited to the practitioners whose planning the viewer may
// see. Four queries whatever the range. Answers the JSON text of the array, as the calendar reads it.
std::string calendar_feed(sql::Session& s, services::RedisService* cache,
                                     const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                     const FeedRange& range);
// The same text, shared with what the process keeps (a month is half a megabyte: the answer sends it as is).
// `look_for_kept` false: the caller has just looked with kept_calendar_feed and found none to serve, so the
// feed is read (a second look would be answered the old text that the first look left to this reader to read
// again past its minute).
std::shared_ptr<const std::string> shared_calendar_feed(sql::Session& s, services::RedisService* cache,
                                                        const services::data_sharing::Viewer& viewer,
                                                        std::int64_t cabinet_id, const FeedRange& range,
                                                        bool look_for_kept = true);
// The feed this process keeps for that viewer and range under the current version, found without a database
// connection (the caller holds none, hence no open transaction); null when there is none to serve.
// `looked` tells whether what the process keeps was looked at (not when the version or the viewer's grants
// are unknown without the database).
std::shared_ptr<const std::string> kept_calendar_feed(const sql::Database& db, services::RedisService* cache,
                                                      const services::data_sharing::Viewer& viewer,
                                                      std::int64_t cabinet_id, const FeedRange& range, bool& looked);

// One appointment as the calendar's detail panel shows it.
nlohmann::ordered_json rdv_details(sql::Session& s, const models::RendezVous& rdv, sql::Timestamp now);

// The practice's figures of the week of `now` and its next five active appointments.
nlohmann::ordered_json week_stats(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp now);

// An active user of the practice, as {id, first_name, last_name}; nothing otherwise.
struct PractitionerName {
  std::int64_t id = 0;
  std::string full_name;
};
std::optional<PractitionerName> active_user(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id);

// The practice's active practitioners by last then first name: {id, nom, email, role}.
nlohmann::ordered_json practitioners(sql::Session& s, std::int64_t cabinet_id);

// A practitioner's working hours by weekday: {"0": {actif, heure_debut, heure_fin, pause_debut, pause_fin}}.
nlohmann::ordered_json working_hours(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id);
// Every practitioner's, in one query: {id: {nom, horaires}}.
nlohmann::ordered_json all_working_hours(sql::Session& s, std::int64_t cabinet_id);

// The users the calendar page lists (user records), narrowed to those whose planning the viewer may see.
struct CalendarPractitioners {
  nlohmann::ordered_json list;  // [{id, full_name, first_name, last_name, email}]
  bool narrowed = false;
  std::vector<std::int64_t> accessible_ids;
};
CalendarPractitioners calendar_practitioners(sql::Session& s, services::RedisService* cache,
                                             const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id);

// Whether the practice has an active patient with that id (the appointment form's patient choice).
bool active_patient_exists(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id);
// {id, nom, prenom, full_name} of the practice's active patient, or null.
nlohmann::ordered_json active_patient(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id);
// The full name of an active patient of the practice whose address is `email`, compared without case.
std::optional<std::string> patient_with_email(sql::Session& s, std::int64_t cabinet_id, const std::string& email);
// The practice's active patients as choices (id, "Prénom Nom"), by last name then first name.
std::vector<std::pair<std::string, std::string>> active_patient_choices(sql::Session& s, std::int64_t cabinet_id);

// The practice's active services by category then name: {id, nom, duree_minutes, couleur}.
struct ServiceChoice {
  std::int64_t id = 0;
  std::string nom;
  int duree_minutes = 30;
  std::string couleur;
};
std::vector<ServiceChoice> active_services(sql::Session& s, std::int64_t cabinet_id);

// The patient lookup of the appointment forms: at most 10 active patients of the practice that the viewer
// may see, as {id, nom (full name), telephone, email, age}; [] for a term shorter than 2 characters.
nlohmann::ordered_json search_patients(sql::Session& s, services::RedisService* cache,
                                       const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                       const std::string& term);

}  // namespace qn::planning
