/*
 * Creates, moves, edits, confirms, cancels and deletes a practice's appointments, and reports each
 * outcome as text for the user. Methods that set times take the practitioner's lock, check the
 * slot, write and commit; a status change or a removal needs no slot check. Once the write is
 * committed, follow_up refreshes the planning cache, writes the audit entry and, for some events,
 * queues a notification. Mail comes last, so that a failed send changes the message but never
 * undoes a stored appointment. Redis is optional: without it, or when it fails, the work goes on
 * from the database.
 */
#include "app/planning/rendezvous_service.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <exception>

#include <nlohmann/json.hpp>

#include "app/base/connections.hpp"
#include "app/models/email.hpp"
#include "app/models/patient.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/model_error.hpp"
#include "app/models/user.hpp"
#include "app/planning/availability.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/services/records/patient_dto.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/scheduling/appointment_rules.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/local_time.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::services {

namespace {

using Json = nlohmann::ordered_json;
using models::RendezVous;
using scheduling::MailOutcome;
using std::chrono::days;
using std::chrono::minutes;

// The text of an error raised while mailing, without a database's own text (which goes to the log).
// After a mail's failure: whatever the request's session holds open is rolled back (the mailer may have
// given the connection back already, then there is nothing to undo).
void rollback_after_mail(services::Connections& db) noexcept {
  // Called from catch blocks that still have an answer to build, so a failure to reach the session
  // or to roll back is logged and dropped. The function is noexcept: an exception not derived from
  // std::exception would end the process here.
  try {
    db.session().rollback();
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Annulation après l'envoi d'un email impossible: {}", e.what());
  }
}

// The result is appended to messages the user reads. A database error is therefore logged in full
// and replaced by a neutral text, while other errors pass their own text through.
std::string mail_error_text(const std::exception& e) {
  // The cast is made on the address because a pointer cast answers null on a mismatch, where a
  // reference cast would throw.
  if (dynamic_cast<const sql::DatabaseError*>(&e)) {
    QN_LOG_ERROR("Erreur base de données pendant l'envoi d'un email de rendez-vous: {}", e.what());
    return "erreur interne";
  }
  return e.what();
}

// The patient's full name and address for the messages of an appointment.
struct RdvPatient {
  std::string nom;
  // Stays empty when the patient is missing or the stored address is an empty text, so callers
  // need a single test to know whether a mail can go.
  std::optional<std::string> email;
};

// A patient that is not found gives an empty name and no address rather than an error, so the
// messages of an appointment can still be built.
RdvPatient rdv_patient(sql::Session& s, std::int64_t patient_id) {
  const auto p = models::Patient::find(s, patient_id);
  if (!p) return {};
  RdvPatient out{p->get_full_name(), std::nullopt};
  if (p->email && !p->email->empty()) out.email = p->email;
  return out;
}

// Copies the whole appointment, then clears what belongs to the original row alone. The copy is a
// standalone appointment: no recurrence of its own, no parent, no identifier yet, and a revision
// number starting again at 0. A field added to RendezVous is copied by default, so one that must
// not be shared has to be reset here.
RendezVous copy_for_slot(const RendezVous& main, sql::Timestamp start, sql::Timestamp end) {
  RendezVous r = main;
  r.id = 0;
  r.date_debut = start;
  r.date_fin = end;
  r.is_recurrent = false;
  r.recurrence_type.reset();
  r.recurrence_interval = 1;
  r.recurrence_end_date.reset();
  r.parent_rdv_id.reset();
  r.created_at.reset();
  r.updated_at.reset();
  r.ics_sequence = 0;
  return r;
}

// Adds the extra slots of the page to the unit of work; answers how many were added. Invalid JSON or a
// text that is no date-time ends the reading there; an element that is not a text, or a value that is
// no array, refuses the creation.
int add_extra_slots(sql::Session& s, const RendezVous& main, const std::string& text) {
  // No text and unreadable JSON both answer 0, which the caller cannot tell from a page that sent
  // no extra slots.
  if (text.empty()) return 0;
  nlohmann::json slots;
  if (http::parse_json_text(text, slots) != http::JsonText::ok) return 0;
  if (!slots.is_array()) throw http::UserError("Les créneaux supplémentaires doivent former une liste.", 400);
  // The bound is tested before the loop, so a list that is too long is refused before a slot is
  // checked or a row written.
  if (slots.size() > kMaxExtraSlots)
    throw http::UserError("Au plus " + std::to_string(kMaxExtraSlots) + " créneaux supplémentaires.", 400);
  // A slot carries just its start; its end comes from the main appointment's length. With a main
  // appointment from 09:00 to 09:30, a slot at 14:00 ends at 14:30.
  const auto length = main.date_fin - main.date_debut;
  int added = 0;
  for (const auto& slot : slots) {
    if (!slot.is_string()) throw http::UserError("Créneau supplémentaire invalide.", 400);
    const auto read = utils::read_iso_datetime(slot.get<std::string>());
    // Slots already added before the unreadable one are kept and counted: for valid, unreadable,
    // valid, the answer is 1.
    if (!read) break;
    const sql::Timestamp start = read->wall;
    const sql::Timestamp end = start + length;
    // A slot that is taken is passed over without a message, so the count can be lower than the
    // length of the list. The check relies on the practitioner's lock that create_records already
    // holds.
    if (!planning::check_disponibilite(s, main.cabinet_id, main.orthoptiste_id, start, end).available) continue;
    RendezVous::create(s, copy_for_slot(main, start, end));
    ++added;
  }
  // Nothing is committed here: the caller commits the extra slots together with the main
  // appointment, or rolls them all back.
  return added;
}

}  // namespace

// The Redis service may be null and is tested before use. The mail and patient services are called
// without a test, so both must be given.
RendezVousService::RendezVousService(std::shared_ptr<RedisService> redis, std::shared_ptr<const EmailService> email,
                                     std::shared_ptr<const PatientService> patients, Options options)
    : redis_(std::move(redis)), email_(std::move(email)), patients_(std::move(patients)), options_(std::move(options)) {}

// A clock given in the options replaces the system's. Either way the value is compared with
// appointment times, which are wall-clock readings, so an injected clock must answer local time
// and not UTC.
sql::Timestamp RendezVousService::now() const {
  return options_.now ? options_.now() : utils::local_reading(std::chrono::system_clock::now());
}

std::string RendezVousService::when(sql::Timestamp t) { return utils::french_date(t) + " " + utils::hour_minute(t); }

// Builds the tail of the success message: (3, 1) gives " + 3 récurrents et 1 supplémentaire", (1,
// 0) gives " + 1 récurrent", and (0, 0) gives an empty text, so that a single appointment is
// announced without a tail.
std::string RendezVousService::series_suffix(int occurrences, int extra) {
  if (occurrences + extra <= 0) return {};
  std::string parts;
  if (occurrences > 0) parts = std::to_string(occurrences) + (occurrences > 1 ? " récurrents" : " récurrent");
  if (extra > 0) {
    if (!parts.empty()) parts += " et ";
    parts += std::to_string(extra) + (extra > 1 ? " supplémentaires" : " supplémentaire");
  }
  return " + " + parts;
}

// Reads the list from Redis when it holds a usable one, otherwise from the database, and then
// stores it for the next call. The key carries the practice's identifier, which keeps the lists of
// two practices apart.
Json RendezVousService::get_orthoptistes_cached(sql::Session& s, std::int64_t cabinet_id) const {
  const std::string key = "orthoptistes_list:" + std::to_string(cabinet_id);
  if (redis_) {
    try {
      // An empty cached list counts as a miss, and an empty result is not stored below, so a
      // practice's first practitioner does not have to wait for an expiry to appear.
      if (auto cached = redis_->get_cache(key); cached && cached->is_array() && !cached->empty()) {
        Json out = Json::array();
        // The rows are rebuilt key by key so that the keys come out in the same order as from the
        // database. A missing key takes its default; a value of the wrong type throws, and the
        // catch below falls through to the query.
        for (const auto& row : *cached)
          out.push_back(Json{{"id", row.value("id", std::int64_t{0})},
                             {"full_name", row.value("full_name", std::string())},
                             {"email", row.value("email", std::string())}});
        return out;
      }
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Cache des praticiens illisible: {}", e.what());
    }
  }
  Json out = Json::array();
  // Either of the two role names qualifies, and inactive users are left out. The identifier closes
  // the sort so that namesakes keep a stable order.
  for (const auto& r : s.query("SELECT u.id, u.first_name, u.last_name, u.email FROM users u JOIN roles r ON r.id = u.role_id "
                               "WHERE u.cabinet_id = :c AND u.is_active = :yes AND r.name IN (:p, :o) "
                               "ORDER BY u.last_name, u.first_name, u.id",
                               {{"c", cabinet_id}, {"yes", true}, {"p", "Praticien"}, {"o", "Orthoptiste"}}))
    out.push_back(Json{{"id", r.get<std::int64_t>("id")},
                       {"full_name", r.get<std::string>("first_name") + " " + r.get<std::string>("last_name")},
                       {"email", r.opt<std::string>("email").value_or("")}});
  if (redis_ && !out.empty()) {
    try {
      // The list is already complete at this point, so a failed cache write is logged and the
      // answer is still given.
      redis_->set_cache(key, nlohmann::json(out), options_.practitioners_ttl);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Liste des praticiens non mise en cache: {}", e.what());
    }
  }
  return out;
}

// Call this after the commit: it clears the cached planning, and clearing it earlier would let a
// concurrent reader cache the old rows again. Redis failures are caught here, but an error from
// the audit log passes to the caller.
void RendezVousService::follow_up(sql::Session& s, const RendezVous& rdv, const Actor& actor,
                                  const FollowUp& what) const {
  if (redis_) {
    try {
      redis_->invalidate_rdv_cache(rdv.cabinet_id, rdv.orthoptiste_id);
      // An empty counter name means the event is neither counted nor notified, as for moves,
      // resizes and status changes. A named one is counted per local day, the key being the name
      // followed by that day's date. The count shares its try block with the invalidation and is
      // skipped if that one throws.
      if (!what.counter.empty())
        redis_->increment_counter(what.counter + ":" + utils::iso_date(utils::local_today()), rdv.cabinet_id);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Cache du planning non mis à jour: {}", e.what());
    }
  }
  audit::log_action(s, actor.user_id, what.action,
                    {.resource_type = "rendezvous", .resource_id = rdv.id, .details = what.details});
  // The counter's name also serves as the notification's kind, so renaming one changes the other.
  // The block has its own try so that a failure on the cache above does not cost the notification.
  if (redis_ && !what.counter.empty()) {
    try {
      redis_->add_notification_to_queue(rdv.cabinet_id, actor.user_id, what.counter, what.notification, rdv.id);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Notification de rendez-vous non ajoutée: {}", e.what());
    }
  }
}

// Carries what create_records decided to send over to create, which does the sending. Keeping the
// two apart means no mail leaves while rows are still uncommitted.
struct RendezVousService::CreationMails {
  std::optional<std::pair<models::Patient, models::PatientExternalToken>> form;  // the quick patient's link
  std::size_t form_message_at = 0;                                               // where its message goes
  std::optional<std::string> confirmation;  // the confirmation is owed; the text said before its outcome
};

// Works in two phases: create_records writes and commits, then the mails it left in `mails` are
// sent. The form mail and the confirmation are independent, and a failure of the first does not
// stop the second.
AppointmentCreation RendezVousService::create(services::Connections& db, const AppointmentInput& in,
                                              const models::User& user, const Actor& actor) const {
  CreationMails mails;
  // The form mail may be owed even when the appointment was refused, because the quick patient is
  // committed before the slot is checked.
  auto out = create_records(db.session(), in, user, actor, mails);
  // The mails go once everything is committed, the connection given back while each is sent.
  if (mails.form) {
    const auto& [patient, token] = *mails.form;
    PageMessage said;
    try {
      const auto sent = email_->send_patient_external_form_email(
          db, patient, token, nullptr, MailCall{.message_personnalise = {}, .cabinet_id = actor.cabinet_id, .created_by = user.id});
      if (sent.success) said = {"Patient " + patient.get_full_name() + " créé. Email avec lien de complétion envoyé.", "info"};
      else said = {"Patient créé mais erreur envoi email: " + sent.message.value_or(""), "warning"};
    } catch (const std::exception& e) {
      // The rollback comes before the message is built, so that the session is usable again for
      // the confirmation mail that may follow.
      rollback_after_mail(db);
      said = {"Patient créé mais erreur lors de l'envoi de l'email: " + mail_error_text(e), "warning"};
    }
    // The message goes where it would have stood had the mail been sent during the creation. A
    // refused slot leaves its error at position 0; with form_message_at at 0, the patient's line
    // is inserted before it.
    out.messages.insert(out.messages.begin() + static_cast<std::ptrdiff_t>(std::min(mails.form_message_at, out.messages.size())),
                        said);
  }
  // No confirmation is owed when the slot was refused, the creation failed or the patient has no
  // address; create_records has already added the message for each of these cases.
  if (!mails.confirmation) return out;
  const std::string done = *mails.confirmation;
  try {
    // Dereferencing out.rdv relies on create_records, which sets the appointment before it fills
    // in the confirmation.
    const auto outcome = scheduling::mail_outcome(email_->send_confirmation_rdv(
        db, *out.rdv, MailCall{.message_personnalise = {}, .cabinet_id = actor.cabinet_id, .created_by = user.id}));
    // Three results are told apart: sent, not sent with an error worth showing, and not sent with
    // nothing to report, which gives the plain success text.
    if (outcome.sent()) out.messages.push_back({done + ". Email de confirmation envoyé.", "success"});
    else if (outcome.warns()) out.messages.push_back({done + ". Attention: " + *outcome.error, "warning"});
    else out.messages.push_back({done + ".", "success"});
  } catch (const std::exception& e) {
    rollback_after_mail(db);
    out.messages.push_back({done + ". Erreur envoi email: " + mail_error_text(e), "warning"});
  }
  return out;
}

// Writes in separate units of work: first the quick patient, then that patient's form token, then
// the appointment with its occurrences and extra slots. A failure in a later unit leaves the
// earlier ones in place.
AppointmentCreation RendezVousService::create_records(sql::Session& s, const AppointmentInput& in,
                                                      const models::User& user, const Actor& actor,
                                                      CreationMails& mails) const {
  AppointmentCreation out;
  std::optional<std::int64_t> patient_id = in.patient_id;

  if (in.quick_patient) {
    const auto& q = *in.quick_patient;
    schemas::PatientCreateDTO dto;
    dto.nom = q.nom;
    dto.prenom = q.prenom;
    dto.date_naissance = q.date_naissance;
    dto.sexe = q.sexe;
    dto.telephone = q.telephone;
    dto.email = q.email;
    dto.motif_consultation = q.motif_consultation;
    dto.cabinet_id = actor.cabinet_id;
    dto.created_by = user.id;
    // The patient stays stored if the slot is refused further down.
    const auto patient = patients_->create(s, dto, actor, actor.cabinet_id);  // commits
    // Handed back even when no appointment results, so that the caller can pick up the patient
    // just created instead of creating a second one.
    out.quick_patient_id = patient.id;
    // A quick patient takes precedence over an existing patient sent in the same input.
    patient_id = patient.id;
    audit::log_action(s, user.id, "creation_patient",
                      {.resource_type = "patient",
                       .resource_id = patient.id,
                       .details = "Création patient " + patient.get_full_name() + " lors de la création d'un RDV"});
    if (patient.email && !patient.email->empty()) {
      // A failure to create the token must not lose the booking: it is rolled back and turned into
      // a warning, and the appointment goes on.
      try {
        models::PatientExternalToken token;
        token.patient_id = patient.id;
        token.cabinet_id = actor.cabinet_id;
        token.date_creation = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        // Counted from the creation time already cut to whole seconds, so the two stored times
        // differ by exactly the configured number of days.
        token.date_expiration = token.date_creation + days{options_.token_validity_days};
        token = models::PatientExternalToken::create(s, token);
        // Committed before the mail is queued, so that the link the patient receives refers to a
        // stored token.
        s.commit();
        mails.form.emplace(patient, token);
        mails.form_message_at = out.messages.size();
      } catch (const std::exception& e) {
        s.rollback();
        out.messages.push_back({"Patient créé mais erreur lors de l'envoi de l'email: " + mail_error_text(e), "warning"});
      }
    }
  }
  // Reached with no patient when the input has neither an existing nor a quick one. It is thrown
  // before the lock is taken, so there is no booking work to undo.
  if (!patient_id) throw http::UserError("Veuillez sélectionner un patient existant ou créer un nouveau patient", 400);

  // The lock keeps a concurrent booking of this practitioner out between the check and the commit.
  scheduling::lock_practitioner(s, in.orthoptiste_id);
  const auto slot = planning::check_disponibilite(s, actor.cabinet_id, in.orthoptiste_id, in.date_debut, in.date_fin);
  if (!slot.available) {
    // Ends the unit of work that took the lock. The answer then carries the error and no
    // appointment, but keeps the quick patient's identifier if there was one.
    s.rollback();
    out.messages.push_back({"Créneau non disponible : " + slot.message.value_or(""), "error"});
    return out;
  }

  RendezVous rdv;
  try {
    rdv.cabinet_id = actor.cabinet_id;
    rdv.patient_id = *patient_id;
    rdv.orthoptiste_id = in.orthoptiste_id;
    rdv.prestation_id = in.prestation_id;
    rdv.date_debut = in.date_debut;
    rdv.date_fin = in.date_fin;
    rdv.motif = in.motif;
    rdv.notes = in.notes;
    rdv.statut = in.statut;
    rdv.is_recurrent = in.is_recurrent;
    // The recurrence fields are taken from the input just for a recurrent appointment; otherwise
    // the interval is emptied, so that values left over in the form are not stored.
    if (in.is_recurrent) {
      rdv.recurrence_type = in.recurrence_type;
      rdv.recurrence_interval = in.recurrence_interval;
      rdv.recurrence_end_date = in.recurrence_end_date;
    } else {
      rdv.recurrence_interval.reset();
    }
    rdv.created_by = user.id;
    // The returned object replaces the local one: the occurrences, the audit entry and the mail
    // below all need the stored row's identifier.
    rdv = RendezVous::create(s, rdv);
    // An appointment flagged recurrent without a type is stored as such but generates no
    // occurrences.
    if (in.is_recurrent && in.recurrence_type) {
      try {
        out.occurrences = static_cast<int>(planning::creer_recurrence(s, rdv).size());
      } catch (const models::ModelError& e) {
        // Converted to a UserError so that the catch below shows its text to the user; left as a
        // ModelError it would fall into the general catch and be replaced by the generic message.
        throw http::UserError(e.what(), 400);
      }
    }
    // Runs before the commit, so an invalid element in the extra slots also undoes the main
    // appointment and its occurrences.
    out.extra = add_extra_slots(s, rdv, in.additional_slots);
    s.commit();
  } catch (const http::UserError& e) {
    s.rollback();
    // The rollback removed the rows already counted, so both counts go back to 0 along with them.
    out.occurrences = out.extra = 0;
    out.messages.push_back({"Erreur lors de la création : " + e.message, "error"});
    return out;
  } catch (const std::exception& e) {
    s.rollback();
    // The error's own text goes to the log alone, and the user gets a fixed sentence.
    QN_LOG_ERROR("Erreur création RDV: {}", e.what());
    out.occurrences = out.extra = 0;
    out.messages.push_back({"Erreur lors de la création : le rendez-vous n'a pas pu être enregistré.", "error"});
    return out;
  }
  // Set after the commit, so a caller that finds an appointment here knows it is stored.
  out.rdv = rdv;

  const auto patient = rdv_patient(s, rdv.patient_id);
  const std::string at = when(rdv.date_debut);
  // One audit entry and one notification stand for the whole series; occurrences and extra slots
  // get none of their own.
  follow_up(s, rdv, actor,
            {"creation_rdv", "Création RDV " + patient.nom + " - " + at, "rdv_created",
             "RDV créé: " + patient.nom + " - " + at});

  const std::string done = "Rendez-vous créé avec succès" + series_suffix(out.occurrences, out.extra);
  if (!patient.email) {
    out.messages.push_back({done + ". (Pas d'email patient pour confirmation)", "success"});
    return out;
  }
  // Leaves the text unfinished, without its full stop, because create adds the mail's outcome to
  // it.
  mails.confirmation = done;
  return out;
}

namespace {

// Shared guard of move and resize. It judges the appointment as it stands before the change, not
// the new times asked for.
void require_editable(const RendezVous& rdv, sql::Timestamp now) {
  if (!rdv.can_be_modified(now)) throw http::UserError("Ce rendez-vous ne peut plus être modifié", 400);
}

// The revision number after a write that raises it by `bump` (0 or 1): the stored one, so that two
// changes that cross never write the same number twice.
int stored_sequence(std::optional<sql::Row> row, const RendezVous& rdv, int bump) {
  // Say the appointment was loaded at revision 4 and another change has since stored 5: a bump of
  // 1 returns 6 from the row, where the loaded copy would give 5 again. The computed value serves
  // when the update matched no row.
  return row ? static_cast<int>(row->get<std::int64_t>("ics_sequence")) : rdv.ics_sequence + bump;
}

// Places the appointment at its new times under the practitioner's lock, after the slot check; answers
// the revision number, raised when a time changed.
int write_times(sql::Session& s, const RendezVous& rdv, sql::Timestamp start, sql::Timestamp end) {
  scheduling::lock_practitioner(s, rdv.orthoptiste_id);
  // The appointment's own identifier goes with the check because its row is already in the
  // planning; checks for new appointments leave that argument out.
  const auto slot = planning::check_disponibilite(s, rdv.cabinet_id, rdv.orthoptiste_id, start, end, rdv.id);
  if (!slot.available) throw http::UserError(slot.message.value_or("Créneau non disponible"), 400);
  // Writing the same times again gives 0, so the row is touched but the revision number does not
  // move.
  const int bump = start != rdv.date_debut || end != rdv.date_fin ? 1 : 0;
  // The increment is done by the database on the stored value and read back in the same statement,
  // which leaves no gap between reading and writing the number.
  auto row = s.query_one("UPDATE rendezvous SET date_debut = :d, date_fin = :f, updated_at = :u, "
                         "ics_sequence = ics_sequence + :bump WHERE id = :id AND cabinet_id = :c RETURNING ics_sequence",
                         {{"d", start}, {"f", end}, {"u", sql::utc_now()}, {"bump", bump}, {"id", rdv.id},
                          {"c", rdv.cabinet_id}});
  const int sequence = stored_sequence(std::move(row), rdv, bump);
  s.commit();
  return sequence;
}

}  // namespace

// Checks the request, stores the new times through write_times, records the change, then mails the
// patient if asked. Refusals are thrown before anything is written; once the times are stored, a
// mail failure just lengthens the message.
MoveOutcome RendezVousService::move(services::Connections& db, const RendezVous& rdv,
                                    std::optional<sql::Timestamp> new_start, std::optional<sql::Timestamp> new_end,
                                    bool send_email, const models::User& user, const Actor& actor) const {
  sql::Session& s = db.session();
  require_editable(rdv, now());
  if (!new_start || !new_end) throw http::UserError("Dates invalides", 400);
  const sql::Timestamp start = *new_start, end = *new_end;
  // An end equal to the start is refused too, so an appointment cannot have zero length.
  if (end <= start) throw http::UserError("La date de fin doit être après la date de début", 400);
  RendezVous moved = rdv;
  // The mail is built from this copy, so it must carry the stored revision number as well as the
  // new times. The original `rdv` is kept for the old start in the audit text.
  moved.ics_sequence = write_times(s, rdv, start, end);
  moved.date_debut = start;
  moved.date_fin = end;
  follow_up(s, moved, actor,
            {"deplacement_rdv", "Déplacement RDV du " + when(rdv.date_debut) + " au " + when(start), {}, {}});

  MoveOutcome out{"Rendez-vous déplacé avec succès", false};
  if (!send_email) return out;
  if (!rdv_patient(s, rdv.patient_id).email) {
    out.message += ". (Patient sans email)";
    return out;
  }
  std::optional<std::string> error;
  try {
    const auto outcome = scheduling::mail_outcome(email_->send_modification_rdv(
        db, moved, MailCall{.message_personnalise = {}, .cabinet_id = actor.cabinet_id, .created_by = user.id}));
    out.email_sent = outcome.sent();
    // When the mail was neither sent nor worth a warning, the error stays empty and the message
    // remains the plain success text.
    if (outcome.warns()) error = outcome.error;
  } catch (const std::exception& e) {
    rollback_after_mail(db);
    error = mail_error_text(e);
  }
  if (out.email_sent) out.message += ". Email de modification envoyé au patient.";
  else if (error) out.message += ". Erreur email: " + *error;
  return out;
}

// Moves the end and passes the current start back unchanged, so the revision number depends on the
// end alone. No mail is sent for a new length.
void RendezVousService::resize(sql::Session& s, const RendezVous& rdv, std::optional<sql::Timestamp> new_end,
                               const Actor& actor) const {
  require_editable(rdv, now());
  if (!new_end) throw http::UserError("Date de fin invalide", 400);
  const sql::Timestamp end = *new_end;
  if (end <= rdv.date_debut) throw http::UserError("La date de fin doit être après la date de début", 400);
  RendezVous resized = rdv;
  resized.ics_sequence = write_times(s, rdv, rdv.date_debut, end);
  resized.date_fin = end;
  // The length written to the audit log is taken from the resized copy: an appointment starting at
  // 10:00 whose end goes from 10:30 to 10:45 is logged as 45 min.
  follow_up(s, resized, actor,
            {"redimensionnement_rdv",
             "Durée RDV du " + when(rdv.date_debut) + " : " + std::to_string(resized.get_duree()) + " min", {}, {}});
}

// Changes the status without checking the slot. A mail goes out in one case: when this very call
// turns a pending appointment into a confirmed one.
MoveOutcome RendezVousService::set_status(services::Connections& db, const RendezVous& rdv, const std::string& statut,
                                          const Actor& actor) const {
  // The text comes from the caller, so it is held against the four known statuses before it
  // reaches the row.
  if (statut != models::kStatutEnAttente && statut != models::kStatutConfirme && statut != models::kStatutAnnule &&
      statut != models::kStatutTermine)
    throw http::UserError("Statut invalide", 400);
  sql::Session& s = db.session();
  // The confirmation of a pending appointment changes the row only while it is still pending, so that of two
  // confirmations at once a single one mails the patient.
  bool confirmed_now = false;
  if (statut == models::kStatutConfirme)
    confirmed_now = s.execute("UPDATE rendezvous SET statut = :st, updated_at = :u, ics_sequence = ics_sequence + 1 "
                              "WHERE id = :id AND cabinet_id = :c AND statut = :pending",
                              {{"st", statut}, {"u", sql::utc_now()}, {"id", rdv.id}, {"c", rdv.cabinet_id},
                               {"pending", models::kStatutEnAttente}}) > 0;
  // Handles the other statuses, and a confirmation whose row was no longer pending. Setting the
  // status the loaded appointment already had leaves the revision number as it is.
  if (!confirmed_now)
    s.execute("UPDATE rendezvous SET statut = :st, updated_at = :u, ics_sequence = ics_sequence + :bump "
              "WHERE id = :id AND cabinet_id = :c",
              {{"st", statut}, {"u", sql::utc_now()}, {"bump", statut != rdv.statut ? 1 : 0}, {"id", rdv.id},
               {"c", rdv.cabinet_id}});
  s.commit();
  // When the conditional update matched, the row was pending at that moment whatever the loaded
  // copy says, so the audit text takes the old status from there.
  const std::string was = confirmed_now ? std::string(models::kStatutEnAttente) : rdv.statut;
  follow_up(s, rdv, actor,
            {"statut_rdv", "Statut RDV du " + when(rdv.date_debut) + " : " + was + " -> " + statut, {}, {}});

  const std::string done = "Statut mis à jour avec succès";
  if (!confirmed_now) return {done, false};
  // Read again because `rdv` still has the old status and revision number, and the mail must show
  // the new ones. The row may have been deleted since the commit, in which case the status change
  // is reported without a mail.
  const auto confirmed = RendezVous::find(s, rdv.id);
  if (!confirmed) return {done, false};
  try {
    const auto outcome = scheduling::mail_outcome(email_->send_confirmation_rdv(
        db, *confirmed, MailCall{.message_personnalise = {}, .cabinet_id = actor.cabinet_id, .created_by = actor.user_id}));
    if (outcome.sent()) return {done + ". Email de confirmation envoyé.", true};
    if (outcome.warns()) return {done + ". Attention: " + *outcome.error, false};
    return {done, false};
  } catch (const std::exception& e) {
    rollback_after_mail(db);
    return {done + ". Erreur envoi email: " + mail_error_text(e), false};
  }
}

// Rewrites the editable fields from the form. A refused slot or a failed write comes back as a
// result marked false with its message, not as an exception.
EditOutcome RendezVousService::update(services::Connections& db, const RendezVous& rdv, const AppointmentInput& in,
                                      const std::string& justification, const models::User& user,
                                      const Actor& actor) const {
  sql::Session& s = db.session();
  // The lock and the check are for the practitioner chosen in the form, who may differ from the
  // current one, because that planning must have room.
  scheduling::lock_practitioner(s, in.orthoptiste_id);
  const auto slot = planning::check_disponibilite(s, rdv.cabinet_id, in.orthoptiste_id, in.date_debut, in.date_fin, rdv.id);
  if (!slot.available) {
    s.rollback();
    return {false, {"Créneau non disponible : " + slot.message.value_or(""), "error"}};
  }
  // Starting from the stored appointment keeps what the form does not carry, such as the practice,
  // the identifier and the recurrence.
  RendezVous changed = rdv;
  // A form without a patient keeps the current one.
  changed.patient_id = in.patient_id.value_or(rdv.patient_id);
  changed.orthoptiste_id = in.orthoptiste_id;
  changed.prestation_id = in.prestation_id;
  changed.date_debut = in.date_debut;
  changed.date_fin = in.date_fin;
  changed.motif = in.motif;
  changed.notes = in.notes;
  changed.statut = in.statut;
  // The patient's calendar must take the change when it moves the event or changes its state.
  const int bump = changed.date_debut != rdv.date_debut || changed.date_fin != rdv.date_fin ||
                           changed.orthoptiste_id != rdv.orthoptiste_id || changed.statut != rdv.statut
                       ? 1
                       : 0;
  try {
    // The folded copy of the reason is written together with the reason. The appointment search
    // compares reasons on that copy, so leaving it out would make the search go on finding the old
    // wording and miss the new one.
    auto row = s.query_one(
        "UPDATE rendezvous SET patient_id = :p, orthoptiste_id = :o, prestation_id = :pr, date_debut = :d, "
        "date_fin = :f, motif = :m, motif_search = :ms, notes = :n, statut = :st, updated_at = :u, "
        "ics_sequence = ics_sequence + :bump WHERE id = :id AND cabinet_id = :c RETURNING ics_sequence",
        {{"p", changed.patient_id},
         {"o", changed.orthoptiste_id},
         {"pr", changed.prestation_id},
         {"d", changed.date_debut},
         {"f", changed.date_fin},
         {"m", changed.motif},
         {"ms", models::rdv_motif_search(changed.motif)},
         {"n", changed.notes},
         {"st", changed.statut},
         {"u", sql::utc_now()},
         {"bump", bump},
         {"id", rdv.id},
         {"c", rdv.cabinet_id}});
    changed.ics_sequence = stored_sequence(std::move(row), rdv, bump);
    s.commit();
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur modification RDV {}: {}", rdv.id, e.what());
    return {false, {"Erreur lors de la modification : le rendez-vous n'a pas pu être enregistré.", "error"}};
  }

  // Taken from the changed appointment: if the patient was replaced, the new patient is the one
  // named in the log and mailed.
  const auto patient = rdv_patient(s, changed.patient_id);
  const std::string at = when(changed.date_debut);
  follow_up(s, changed, actor,
            {"modification_rdv", "Modification RDV " + patient.nom + " - " + at, "rdv_updated",
             "RDV modifié: " + patient.nom + " - " + at});

  const std::string done = "Rendez-vous modifié avec succès.";
  if (!patient.email) return {true, {done + " (Pas d'email patient pour notification)", "success"}};
  // A pending request confirmed here is told as a confirmation (of the appointment as it now stands): the
  // patient was never told it was confirmed, so a change mail would not say it.
  const bool confirmed_only = rdv.statut == models::kStatutEnAttente && changed.statut == models::kStatutConfirme;
  try {
    // The justification goes along with either mail, as the personal message.
    const MailCall call{.message_personnalise = justification, .cabinet_id = actor.cabinet_id, .created_by = user.id};
    const auto outcome = scheduling::mail_outcome(confirmed_only ? email_->send_confirmation_rdv(db, changed, call)
                                                                 : email_->send_modification_rdv(db, changed, call));
    if (outcome.sent() && confirmed_only) return {true, {done + " Email de confirmation envoyé.", "success"}};
    if (outcome.sent()) return {true, {done + " Email de modification envoyé.", "success"}};
    if (outcome.warns()) return {true, {done + " Attention: " + *outcome.error, "warning"}};
    return {true, {done, "success"}};
  } catch (const std::exception& e) {
    rollback_after_mail(db);
    return {true, {done + " Erreur envoi email: " + mail_error_text(e), "warning"}};
  }
}

namespace {

// Removes one appointment in one unit of work: its mail log rows, its occurrences and a booking that
// points to it keep their rows and lose the link.
void delete_rdv(sql::Session& s, const RendezVous& rdv) {
  const sql::Params id{{"id", rdv.id}};
  // The references are cleared before the row is deleted, so that none is left pointing to a
  // missing appointment. All the steps share one commit; if one throws, the callers roll back and
  // the appointment keeps its links.
  models::EmailLog::detacher_du_rdv(s, rdv.id);
  s.execute("UPDATE rendezvous SET parent_rdv_id = NULL WHERE parent_rdv_id = :id", id);
  s.execute("UPDATE public_booking_requests SET rdv_id = NULL WHERE rdv_id = :id", id);
  s.execute("DELETE FROM rendezvous WHERE id = :id AND cabinet_id = :c", {{"id", rdv.id}, {"c", rdv.cabinet_id}});
  s.commit();
}

}  // namespace

// Cancelling deletes the row; it does not store the cancelled status. What comes after the
// deletion therefore works from the `rdv` in memory and the patient read beforehand.
RemovalOutcome RendezVousService::cancel(services::Connections& db, const RendezVous& rdv,
                                         const std::string& message_personnalise, const models::User& user,
                                         const Actor& actor) const {
  sql::Session& s = db.session();
  const auto patient = rdv_patient(s, rdv.patient_id);
  const std::string at = when(rdv.date_debut);
  try {
    delete_rdv(s, rdv);
  } catch (const std::exception& e) {
    // The links cleared before the failure are restored by this rollback, and the caller is told
    // that the appointment still stands.
    s.rollback();
    QN_LOG_ERROR("Erreur annulation RDV {}: {}", rdv.id, e.what());
    return {false, "Erreur lors de l'annulation : le rendez-vous n'a pas pu être supprimé."};
  }
  // The deletion is already committed, so a failure in the follow-up is logged and the
  // cancellation is still reported as done.
  try {
    follow_up(s, rdv, actor,
              {"annulation_rdv", "Annulation RDV " + patient.nom + " - " + at, "rdv_cancelled",
               "RDV annulé: " + patient.nom + " - " + at});
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Suivi de l'annulation du RDV {} non écrit: {}", rdv.id, e.what());
  }
  bool sent = false;
  if (patient.email) {
    // The cancellation is the event's last revision: its number passes every text sent before.
    RendezVous cancelled = rdv;
    // There is no row left to read the number from, so it is raised on the copy: a last known
    // revision of 3 is sent as 4.
    ++cancelled.ics_sequence;
    try {
      // The appointment's row no longer exists, hence the sans_lien_rdv flag on the call and a
      // mail built from the copy.
      sent = scheduling::mail_outcome(
                 email_->send_annulation_rdv(db, cancelled,
                                             MailCall{.message_personnalise = message_personnalise,
                                                      .cabinet_id = actor.cabinet_id,
                                                      .created_by = user.id,
                                                      .sans_lien_rdv = true}))
                 .sent();
    } catch (const std::exception& e) {
      rollback_after_mail(db);
      QN_LOG_WARNING("Email d'annulation du RDV {} non envoyé: {}", rdv.id, e.what());
    }
  }
  // A patient without an address and a mail that failed give the same plain text; a failure that
  // was thrown shows in the log alone.
  return {true, sent ? "Rendez-vous annulé avec succès. Email d'annulation envoyé au patient."
                     : "Rendez-vous annulé avec succès."};
}

// Deletes like cancel but never mails the patient, and has its own audit action and notification.
RemovalOutcome RendezVousService::remove(sql::Session& s, const RendezVous& rdv, const Actor& actor) const {
  const auto patient = rdv_patient(s, rdv.patient_id);
  const std::string at = when(rdv.date_debut);
  try {
    delete_rdv(s, rdv);
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur suppression RDV {}: {}", rdv.id, e.what());
    return {false, "Erreur lors de la suppression : le rendez-vous n'a pas pu être supprimé."};
  }
  try {
    // The empty counter keeps follow_up from counting or notifying. The notification is queued
    // separately below, so a deletion is announced without entering a daily count.
    follow_up(s, rdv, actor,
              {"suppression_rdv", "Suppression RDV " + patient.nom + " - " + at, {}, {}});
    if (redis_)
      redis_->add_notification_to_queue(rdv.cabinet_id, actor.user_id, "rdv_deleted",
                                        "RDV supprimé: " + patient.nom + " - " + at, rdv.id);
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Suivi de la suppression du RDV {} non écrit: {}", rdv.id, e.what());
  }
  return {true, "Rendez-vous supprimé avec succès."};
}

// Books several slots of one length for one patient. A bad or taken slot is reported and skipped
// while the others go on; an invalid duration, too many slots or an unknown identifier refuses the
// whole request before the lock is taken.
BatchOutcome RendezVousService::create_batch(sql::Session& s, const BatchInput& in, const models::User& user,
                                             const Actor& actor) const {
  // Both bounds are allowed: 5 and 480 minutes pass, 4 and 481 are refused.
  if (in.duration < 5 || in.duration > 480) throw http::UserError(planning::kDureeHorsBornes, 400);
  if (in.slots.size() > kMaxExtraSlots)
    throw http::UserError("Au plus " + std::to_string(kMaxExtraSlots) + " créneaux par envoi.", 400);
  const auto in_practice = [&](const char* sql) {
    return s.scalar(sql, {{"id", in.patient_id}, {"c", actor.cabinet_id}}).has_value();
  };
  // The patient, the practitioner and the service are each looked up together with the practice,
  // so an identifier from another practice gets the same answer as one that does not exist.
  if (!in_practice("SELECT 1 FROM patients WHERE id = :id AND cabinet_id = :c")) throw http::NotFound("Patient introuvable");
  if (!s.scalar("SELECT 1 FROM users WHERE id = :id AND cabinet_id = :c",
                {{"id", in.orthoptiste_id}, {"c", actor.cabinet_id}}))
    throw http::NotFound("Praticien introuvable");
  if (!s.scalar("SELECT 1 FROM prestations WHERE id = :id AND cabinet_id = :c",
                {{"id", in.prestation_id}, {"c", actor.cabinet_id}}))
    throw http::NotFound("Prestation introuvable");

  BatchOutcome out;
  scheduling::lock_practitioner(s, in.orthoptiste_id);
  std::optional<RendezVous> first;
  for (const auto& text : in.slots) {
    // A time written with an offset is converted below: 08:00 with a zero offset is booked at
    // 10:00 in summer and 09:00 in winter, Paris time. Without an offset, the time is taken as
    // written.
    const auto read = utils::read_iso_datetime(text);
    if (!read) {
      out.errors.push_back(text + ": Format de date invalide");
      continue;
    }
    // A zone is read as the instant it names, then as Paris's wall clock at that instant.
    const sql::Timestamp start =
        read->offset ? utils::paris_reading(read->wall - *read->offset) : read->wall;
    const sql::Timestamp end = start + minutes{in.duration};
    const auto slot = planning::check_disponibilite(s, actor.cabinet_id, in.orthoptiste_id, start, end);
    if (!slot.available) {
      const auto day = std::chrono::year_month_day{std::chrono::floor<days>(start)};
      // Gives lines such as "07/03 09:30: " followed by the reason, day before month and without
      // the year. The label takes six characters and its terminator, well within the buffer.
      char label[16];
      std::snprintf(label, sizeof label, "%02u/%02u ", static_cast<unsigned>(day.day()), static_cast<unsigned>(day.month()));
      out.errors.push_back(label + utils::hour_minute(start) + ": " + slot.message.value_or(""));
      continue;
    }
    RendezVous r;
    r.cabinet_id = actor.cabinet_id;
    r.patient_id = in.patient_id;
    r.orthoptiste_id = in.orthoptiste_id;
    r.prestation_id = in.prestation_id;
    r.date_debut = start;
    r.date_fin = end;
    // These appointments are confirmed from the start, so they never pass through the pending
    // state, and no mail is sent for them.
    r.statut = models::kStatutConfirme;
    r.motif = in.motif;
    r.notes = "Créé depuis la fiche patient par " + user.get_full_name();
    r.created_by = user.id;
    r = RendezVous::create(s, r);
    // Kept because the follow-up needs one stored appointment to attach its audit entry to.
    if (!first) first = r;
    ++out.created;
  }
  // Also the case of an empty list of slots, which then gives no error lines either. The rollback
  // ends the unit of work that took the lock, and nothing is logged.
  if (out.created == 0) {
    s.rollback();
    return out;
  }
  // A single commit covers all the slots created, so an exception thrown in the loop leaves none
  // of them stored.
  s.commit();
  // `first` is set because at least one slot was created. One entry is enough for the cache too,
  // since all the slots belong to the same practice and practitioner; the empty counter means no
  // notification.
  follow_up(s, *first, actor,
            {"creation_rdv_batch",
             std::to_string(out.created) + " RDV créés depuis la fiche patient (patient " + std::to_string(in.patient_id) + ")",
             {}, {}});
  return out;
}

}  // namespace qn::services
