// The appointment rules of the staff calendar: creation (quick patient, series, extra slots) in one unit
// of work, move, resize, status change and batch creation, the cached practitioner list, and the
// follow-up writes every change makes (calendar cache, daily counter, audit row, notification). Every
// write that places or moves an appointment takes the practitioner's lock before its slot check and
// holds it to the commit, so two staff members never book one slot.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/base/actor.hpp"
#include "app/models/planning.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct User;
}

namespace qn::services {
class Connections;

class RedisService;
class EmailService;
class PatientService;

// At most this many extra slots on the new-appointment page, and slots in one batch.
inline constexpr std::size_t kMaxExtraSlots = 52;

// The patient created with the appointment, from the page's quick section.
struct QuickPatientInput {
  std::string nom, prenom;
  sql::Timestamp date_naissance{};
  std::string sexe, telephone, email, motif_consultation;
};

struct AppointmentInput {
  std::optional<std::int64_t> patient_id;  // replaced by the quick patient when one is given
  std::int64_t orthoptiste_id = 0;
  std::optional<std::int64_t> prestation_id;
  sql::Timestamp date_debut{}, date_fin{};  // naive local times
  std::string motif;
  std::optional<std::string> notes;
  std::string statut = models::kStatutConfirme;
  bool is_recurrent = false;
  std::optional<std::string> recurrence_type;  // "hebdomadaire" or "mensuel"; none: no series
  int recurrence_interval = 1;
  std::optional<sql::Timestamp> recurrence_end_date;
  std::string additional_slots;  // a JSON array of ISO 8601 starts, or empty
  std::optional<QuickPatientInput> quick_patient;
};

// A message for the page, in the order it is flashed.
struct PageMessage {
  std::string text;
  std::string category;  // "success", "info", "warning" or "error"
};

struct AppointmentCreation {
  std::vector<PageMessage> messages;
  std::optional<models::RendezVous> rdv;        // none: the slot was refused (the last message says why)
  std::optional<std::int64_t> quick_patient_id;  // the stored quick patient, whatever became of the appointment
  int occurrences = 0;
  int extra = 0;
};

struct MoveOutcome {
  std::string message;
  bool email_sent = false;
};

// The edit page's save: stored or not (a refused slot or a failed write), and the message to flash.
struct EditOutcome {
  bool saved = false;
  PageMessage message;
};

// A cancellation's or deletion's answer: done or not, with the success message or the error text.
struct RemovalOutcome {
  bool done = false;
  std::string text;
};

struct BatchInput {
  std::int64_t patient_id = 0, orthoptiste_id = 0, prestation_id = 0;
  std::string motif;
  int duration = 30;  // minutes
  std::vector<std::string> slots;  // ISO 8601 starts; an offset is read as Paris time
};

struct BatchOutcome {
  int created = 0;
  std::vector<std::string> errors;
};

class RendezVousService {
 public:
  struct Options {
    int practitioners_ttl = 3600;  // CACHE_TTL_ORTHOPTISTES_LIST
    int token_validity_days = 3;   // the quick patient's self-completion link
    // The local wall-clock reading of now (the editability rule); the system clock's Paris reading when empty.
    std::function<sql::Timestamp()> now;
  };

  // `redis` may be null (no cache, counters or notifications).
  RendezVousService(std::shared_ptr<RedisService> redis, std::shared_ptr<const EmailService> email,
                    std::shared_ptr<const PatientService> patients, Options options);

  // The practice's active practitioners ({id, full_name, email}, by last then first name), from the cache
  // "orthoptistes_list:{practice}" when it holds a non-empty list, else read and stored.
  nlohmann::ordered_json get_orthoptistes_cached(sql::Session& s, std::int64_t cabinet_id) const;

  // Creates the appointment with its series and extra slots in one unit of work, after the quick patient
  // (stored and mailed first, kept whatever happens next). A refused slot answers no appointment; a
  // refusal of the input raises http::UserError (nothing of the appointment stored).
  // The mails (the quick patient's link, the confirmation) go after the commits, through `db`, which gives
  // the connection back while each is sent.
  AppointmentCreation create(services::Connections& db, const AppointmentInput& in, const models::User& user,
                             const Actor& actor) const;

  // The changes of the calendar's drag and drop, each under the practitioner's lock and audited. They
  // refuse with http::UserError (400) and the French text.
  // A missing time (absent or unreadable in the request) is refused after the editability rule.
  MoveOutcome move(services::Connections& db, const models::RendezVous& rdv, std::optional<sql::Timestamp> start,
                   std::optional<sql::Timestamp> end, bool send_email, const models::User& user,
                   const Actor& actor) const;
  void resize(sql::Session& s, const models::RendezVous& rdv, std::optional<sql::Timestamp> end,
              const Actor& actor) const;
  // A pending appointment confirmed here is mailed its confirmation (when the practice's switch allows it)
  // by the one call that moves it out of « en attente », through `db` after the commit.
  MoveOutcome set_status(services::Connections& db, const models::RendezVous& rdv, const std::string& statut,
                         const Actor& actor) const;

  // The edit page's change: patient, practitioner, service, times, reason, notes and status, after the
  // slot check (leaving the appointment itself out) under the practitioner's lock; then the change mail
  // with `justification` as its personal message. A refused slot changes nothing.
  EditOutcome update(services::Connections& db, const models::RendezVous& rdv, const AppointmentInput& in,
                     const std::string& justification, const models::User& user, const Actor& actor) const;

  // Removes the appointment (its occurrences and a booking pointing to it lose their link, its mail log
  // rows lose theirs and stay) and commits; only then the patient is told, from the record read before,
  // so that a failed removal never announces a cancellation. The mail's failure never undoes it.
  RemovalOutcome cancel(services::Connections& db, const models::RendezVous& rdv, const std::string& message_personnalise,
                        const models::User& user, const Actor& actor) const;
  // The same removal without mail and without counter.
  RemovalOutcome remove(sql::Session& s, const models::RendezVous& rdv, const Actor& actor) const;

  // Several appointments of one patient at once, one commit; refused slots are reported, not fatal.
  BatchOutcome create_batch(sql::Session& s, const BatchInput& in, const models::User& user, const Actor& actor) const;

  // The follow-up writes of a change: the practitioner's calendar cache entries dropped, the audit row
  // (which commits), and, with `counter` set, that daily counter and a notification of the same type.
  // Cache and queue failures are ignored.
  struct FollowUp {
    std::string action;         // audit action
    std::string details;        // audit detail text
    std::string counter;        // daily counter and notification type; empty: none
    std::string notification;   // notification message
  };
  void follow_up(sql::Session& s, const models::RendezVous& rdv, const Actor& actor, const FollowUp& what) const;

  // " + 3 récurrents et 1 supplémentaire", or empty.
  static std::string series_suffix(int occurrences, int extra);
  // "dd/mm/YYYY HH:MM", as messages and audit rows write an appointment's time.
  static std::string when(sql::Timestamp t);

  sql::Timestamp now() const;

 private:
  // The mails a creation owes once its records are committed.
  struct CreationMails;
  AppointmentCreation create_records(sql::Session& s, const AppointmentInput& in, const models::User& user,
                                     const Actor& actor, CreationMails& mails) const;

  std::shared_ptr<RedisService> redis_;
  std::shared_ptr<const EmailService> email_;
  std::shared_ptr<const PatientService> patients_;
  Options options_;
};

}  // namespace qn::services
