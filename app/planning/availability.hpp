// The staff side's slot rules on the scheduling records: the slot check that every staff path runs before
// it places or moves an appointment, absence overlap, holidays, series of appointments, cancellation by a
// new absence and the free-slot finder. Everything reads through the caller's unit of work (rows written
// earlier in the request count), takes no lock and commits nothing. Every query is scoped to the
// practice given: a practitioner's rows of another practice never count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/models/planning.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}

namespace qn::planning {

inline constexpr const char* kMemeJour = "Un rendez-vous doit commencer et finir le même jour.";
inline constexpr const char* kFinAvantDebut = "La fin du rendez-vous doit suivre son début.";
inline constexpr const char* kIntervalleHorsBornes = "L'intervalle de récurrence doit être compris entre 1 et 52.";
inline constexpr const char* kTypeRecurrenceInconnu = "Le type de récurrence doit être hebdomadaire ou mensuel.";
inline constexpr const char* kFinRecurrenceTropLoin =
    "La fin de la récurrence ne peut pas dépasser deux ans après le premier rendez-vous.";
inline constexpr const char* kDureeHorsBornes = "La durée doit être comprise entre 5 et 480 minutes.";

struct SlotCheck {
  bool available = true;
  std::optional<std::string> message;  // the French reason when not available
};

// Whether the practitioner can take an appointment from `start` to `end` (naive local times), leaving
// out the appointment `exclude_id` (the one being edited). The rules run in order and the first that
// fails answers: same day, overlap with an active appointment, absence, holiday, working hours.
SlotCheck check_disponibilite(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                              sql::Timestamp start, sql::Timestamp end,
                              std::optional<std::int64_t> exclude_id = std::nullopt);

// The first absence of the practitioner that overlaps the period, or nothing. The date-time form takes
// the period as it is; the date form stands for the first day at 00:00 to the last day's end.
std::optional<models::Absence> check_absence(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                             sql::Timestamp start, sql::Timestamp end);
std::optional<models::Absence> check_absence_days(sql::Session& s, std::int64_t cabinet_id,
                                                  std::int64_t orthoptiste_id, sql::Timestamp first_day,
                                                  sql::Timestamp last_day);

// The active holiday of the practitioner's practice on that date; nothing when the practitioner is not a
// user of that practice.
std::optional<models::JourFerie> is_jour_ferie(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                               sql::Timestamp date);

// Adds the occurrences of the series that `first` (inserted, with its id) starts, each one step after the
// previous, up to its end date; occurrences the slot check refuses, and months that lack the first's day,
// are skipped. Answers them by date. Throws models::ModelError on an interval outside 1-52, an unknown
// type or an end date more than two years after the start.
std::vector<models::RendezVous> creer_recurrence(sql::Session& s, const models::RendezVous& first);

// Cancels, in one statement, the practitioner's active appointments that start on the absence's days,
// their notes replaced with "Annulé automatiquement - {motif}"; answers them by start.
std::vector<models::RendezVous> annuler_rdv_concernes(sql::Session& s, const models::Absence& absence);

// The free start times of that day on the practitioner's weekly availability grid, stepping by the
// duration from the row's start, each candidate passing the slot check. Reads the day's facts once.
// Throws models::ModelError on a duration outside 5-480 minutes.
std::vector<sql::Timestamp> get_creneaux_disponibles(sql::Session& s, std::int64_t cabinet_id,
                                                     std::int64_t orthoptiste_id, sql::Timestamp date,
                                                     int duree_minutes = 30);

}  // namespace qn::planning
