#include "app/public_booking/booking_transaction.hpp"

#include "app/base/connections.hpp"

#include <chrono>
#include <vector>

#include "app/models/patient.hpp"
#include "app/public_booking/booking_service.hpp"
#include "app/public_booking/newcomer.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/scheduling/appointment_rules.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/utf8.hpp"

namespace qn::public_booking {

namespace {

using TxJson = nlohmann::ordered_json;

constexpr const char* kSlotGone = "Créneau non disponible";
constexpr const char* kSlotJustTaken = "Ce créneau vient d'être réservé. Veuillez en choisir un autre.";
// The appointment's notes when the newcomer's social-security number is already another record's.
constexpr const char* kNumberOnFileNote =
    "[Prise de RDV en ligne] Numéro de sécurité sociale déjà enregistré pour un autre dossier : à rapprocher, "
    "non enregistré sur ce dossier.";
constexpr const char* kSameDetails =
    "Un patient avec ces coordonnées existe déjà. Veuillez contacter directement votre praticien.";
constexpr const char* kGrantRefused = "Vérification OTP expirée ou déjà utilisée";
constexpr const char* kMailMessage =
    "Votre rendez-vous a été enregistré via notre portail de prise de rendez-vous en ligne.";

// A member counts as given when it is there, not null and not an empty text.
bool booking_given(const TxJson& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end() || it->is_null()) return false;
  if (it->is_string()) return !it->get_ref<const std::string&>().empty();
  return true;
}

// An id given as a JSON integer or as a text of at most 18 digits.
std::optional<std::int64_t> booking_id(const TxJson& body, const char* key) {
  const auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    if (v > 0) return v;
    return std::nullopt;
  }
  if (!it->is_string()) return std::nullopt;
  const auto& t = it->get_ref<const std::string&>();
  if (t.empty() || t.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The first characters of a header's text, made valid UTF-8 first (a header may carry any byte).
std::string booking_cut(const std::optional<std::string>& header, std::size_t characters) {
  if (!header) return {};
  const std::string clean = text::utf8_replacing(*header);
  std::size_t i = 0, n = 0;
  while (i < clean.size() && n < characters) {
    i += std::max<std::size_t>(1, text::utf8_char_length(clean, i));
    ++n;
  }
  return clean.substr(0, std::min(i, clean.size()));
}

struct BookedPractitioner {
  std::int64_t id = 0;
  std::string name;
};

// An account of the practice that the booking site offers (kBookableUser).
std::optional<BookedPractitioner> bookable_practitioner(sql::Session& s, std::int64_t cabinet_id, std::int64_t id) {
  static const std::string sql =
      std::string("SELECT first_name, last_name FROM users WHERE id = :id AND cabinet_id = :c AND ") + kBookableUser;
  sql::Params params{{"id", id}, {"c", cabinet_id}, {"yes", true}};
  add_bookable_role_params(params);
  auto r = s.query_one(sql, params);
  if (!r) return std::nullopt;
  return BookedPractitioner{id, r->get<std::string>("first_name") + " " + r->get<std::string>("last_name")};
}

std::optional<models::Prestation> bookable_prestation(sql::Session& s, std::int64_t cabinet_id, std::int64_t id) {
  static const std::string sql = "SELECT " + models::Prestation::fields().select_list() +
                                 " FROM prestations WHERE id = :id AND cabinet_id = :c AND is_active = :yes";
  auto r = s.query_one(sql, {{"id", id}, {"c", cabinet_id}, {"yes", true}});
  if (!r) return std::nullopt;
  return models::Prestation::fields().from_row(*r);
}

// A start refused here may have been offered from kept facts that a write this process did not see made
// stale (another program's): the kept reads are read again for the next visitor.
[[noreturn]] void refuse_slot(sql::Session& s, services::RedisService* cache, const char* text) {
  s.rollback();
  if (cache) services::planning_reads::move_version(*cache);
  throw http::UserError(text, 409).with({{"slot_taken", true}});
}

// What both bookings do once the patient is known or about to be made: the start read, the lock taken,
// the day's free starts recomputed and the overlap counted under it.
struct SlotHeld {
  sql::Timestamp start{}, end{};
};

SlotHeld hold_slot(sql::Session& s, services::RedisService* cache, std::int64_t cabinet_id,
                   const BookedPractitioner& practitioner, const models::Prestation& prestation, const TxJson& body,
                   const BookingClock& clock) {
  const auto it = body.find("slot_datetime");
  std::optional<SlotStart> read;
  if (it != body.end() && it->is_string()) read = read_slot_start(it->get_ref<const std::string&>());
  if (!read) throw http::UserError("Format de date invalide", 400);

  services::scheduling::lock_practitioner(s, practitioner.id);
  const std::string wanted = slot_datetime_text(read->start);
  bool offered = false;
  if (read->whole_second) {
    const auto day = utils::iso_date(utils::day_of(read->start));
    for (const auto& slot : get_available_slots(s, cabinet_id, practitioner.id, prestation.id, day, clock.local_now))
      if (slot.datetime == wanted) {
        offered = true;
        break;
      }
  }
  if (!offered) refuse_slot(s, cache, kSlotGone);

  SlotHeld held{read->start, read->start + std::chrono::minutes(prestation.duree_minutes)};
  // Appointments are kept within one day: a look-back of one more day still sees one that crossed midnight,
  // and bounds the index range to the days around the start, however long the practitioner's history.
  const auto overlapping = s.scalar(
      "SELECT COUNT(*) FROM rendezvous WHERE orthoptiste_id = :p AND statut IN (:confirme, :attente) "
      "AND date_debut >= :lookback AND date_debut < :fin AND date_fin > :debut",
      {{"p", practitioner.id},
       {"confirme", models::kStatutConfirme},
       {"attente", models::kStatutEnAttente},
       {"lookback", held.start - std::chrono::days(1)},
       {"fin", held.end},
       {"debut", held.start}});
  if (overlapping && overlapping->as_int() > 0) refuse_slot(s, cache, kSlotJustTaken);
  return held;
}

struct BookingParts {
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  const BookedPractitioner* practitioner = nullptr;
  const models::Prestation* prestation = nullptr;
  SlotHeld slot;
  std::string motif, notes;
  TxJson patient_data;
  std::string action;
  bool otp_verified = false;
};

// The appointment, the booking record and the audit row, committed together (the audit writer commits).
Booked write_booking(sql::Session& s, const BookingParts& p, const BookingRequest& in, const BookingClock& clock) {
  models::RendezVous rdv;
  rdv.cabinet_id = p.cabinet_id;
  rdv.patient_id = p.patient_id;
  rdv.orthoptiste_id = p.practitioner->id;
  rdv.prestation_id = p.prestation->id;
  rdv.date_debut = p.slot.start;
  rdv.date_fin = p.slot.end;
  rdv.statut = models::kStatutEnAttente;
  rdv.motif = p.motif;
  rdv.notes = p.notes;
  rdv.created_by = p.practitioner->id;
  rdv = models::RendezVous::create(s, rdv);

  models::PublicBookingRequest b;
  b.cabinet_id = p.cabinet_id;
  b.practitioner_id = p.practitioner->id;
  b.prestation_id = p.prestation->id;
  b.date_debut = p.slot.start;
  b.date_fin = p.slot.end;
  b.patient_data = p.patient_data;
  b.status = "confirmed";
  b.patient_id = p.patient_id;
  b.rdv_id = rdv.id;
  b.ip_address = booking_cut(in.client.ip_address, 45);
  b.user_agent = booking_cut(in.client.user_agent, 500);
  b.confirmed_at = clock.utc_now;
  b.created_at = clock.utc_now;
  b = models::PublicBookingRequest::create(s, b);

  TxJson details{{"rdv_id", rdv.id},
               {"practitioner_id", p.practitioner->id},
               {"prestation_id", p.prestation->id},
               {"date_debut", sql::format_iso(p.slot.start)},
               {"ip_address", in.client.ip_address.value_or("")}};
  if (p.otp_verified) details["otp_verified"] = true;
  services::audit::log_action(s, std::nullopt, p.action,
                              {.resource_type = "patient",
                               .resource_id = p.patient_id,
                               .details = details.dump(),
                               .cabinet_id = p.cabinet_id},
                              in.client);

  Booked out;
  out.booking = std::move(b);
  out.rdv = std::move(rdv);
  out.practitioner_name = p.practitioner->name;
  out.prestation_nom = p.prestation->nom;
  out.duration = p.prestation->duree_minutes;
  return out;
}

int booking_digits(std::string_view t, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (i >= t.size() || t[i] < '0' || t[i] > '9') return -1;
    v = v * 10 + (t[i] - '0');
  }
  return v;
}

}  // namespace

std::optional<SlotStart> read_slot_start(std::string_view t) {
  if (t.size() < 10 || t.size() > 40 || t[4] != '-' || t[7] != '-') return std::nullopt;
  const int year = booking_digits(t, 0, 4), month = booking_digits(t, 5, 2), day = booking_digits(t, 8, 2);
  if (year < 1 || month < 1 || day < 1) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;
  SlotStart out;
  out.start = std::chrono::sys_days{ymd};
  if (t.size() == 10) return out;
  if (t[10] != 'T' && t[10] != ' ') return std::nullopt;
  std::size_t i = 11;
  const int hour = booking_digits(t, i, 2);
  if (hour < 0 || hour > 23 || i + 2 >= t.size() || t[i + 2] != ':') return std::nullopt;
  const int minute = booking_digits(t, i + 3, 2);
  if (minute < 0 || minute > 59) return std::nullopt;
  i += 5;
  int second = 0;
  if (i < t.size() && t[i] == ':') {
    second = booking_digits(t, i + 1, 2);
    if (second < 0 || second > 59) return std::nullopt;
    i += 3;
    if (i < t.size() && (t[i] == '.' || t[i] == ',')) {
      std::size_t j = i + 1;
      while (j < t.size() && t[j] >= '0' && t[j] <= '9') {
        if (t[j] != '0') out.whole_second = false;
        ++j;
      }
      if (j == i + 1) return std::nullopt;
      i = j;
    }
  }
  out.start += std::chrono::hours(hour) + std::chrono::minutes(minute) + std::chrono::seconds(second);
  if (i == t.size()) return out;
  // The zone is read to be sure it is one, then dropped: the wall-clock time is what was booked.
  const std::string_view zone = t.substr(i);
  if (zone == "Z") return out;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  const std::string_view z = zone.substr(1);
  int zh = -1, zm = 0;
  if (z.size() == 2) zh = booking_digits(z, 0, 2);
  else if (z.size() == 4) zh = booking_digits(z, 0, 2), zm = booking_digits(z, 2, 2);
  else if (z.size() == 5 && z[2] == ':') zh = booking_digits(z, 0, 2), zm = booking_digits(z, 3, 2);
  if (zh < 0 || zh > 23 || zm < 0 || zm > 59) return std::nullopt;
  return out;
}

TxJson Booked::to_json() const {
  return {{"success", true},
          {"message", "Votre rendez-vous a été enregistré avec succès."},
          {"booking_id", booking.id},
          {"confirmation_token", booking.confirmation_token},
          {"appointment",
           {{"date", utils::french_date(rdv.date_debut)},
            {"time", utils::hour_minute(rdv.date_debut)},
            {"practitioner", practitioner_name},
            {"prestation", prestation_nom},
            {"duration", duration}}}};
}

Booked BookingTransaction::book_existing_patient(services::Connections& db, const BookingRequest& in,
                                                 const BookingClock& clock) const {
  const services::PracticeWrites writes_of(in.cabinet_id);  // a visitor's writes are the practice's
  sql::Session& s = db.session();
  const TxJson& body = in.body;
  for (const char* key : {"practitioner_id", "prestation_id", "slot_datetime", "patient_id"})
    if (!booking_given(body, key)) throw http::UserError("Données incomplètes", 400);
  const auto practitioner_id = booking_id(body, "practitioner_id");
  const auto prestation_id = booking_id(body, "prestation_id");
  const auto patient_id = booking_id(body, "patient_id");
  if (!practitioner_id || !prestation_id || !patient_id) throw http::UserError("Données incomplètes", 400);
  if (!booking_given(body, "booking_token") || !body["booking_token"].is_string())
    throw http::Forbidden("Vérification OTP requise");
  const std::string& grant = body["booking_token"].get_ref<const std::string&>();

  // The grant is tried, and its use undone at once, before the patient is looked up: without a grant of
  // his, nobody learns whether a patient id exists in the practice.
  const bool grant_good = consume_booking_grant(s, secret_key_, grant, in.cabinet_id, *patient_id, clock.utc_now);
  s.rollback();
  if (!grant_good) throw http::Forbidden(kGrantRefused);

  const auto patient = models::Patient::find_in_cabinet(s, *patient_id, in.cabinet_id);
  if (!patient) throw http::NotFound("Patient non trouvé");
  const auto practitioner = bookable_practitioner(s, in.cabinet_id, *practitioner_id);
  if (!practitioner) throw http::UserError("Praticien non disponible", 400);
  const auto prestation = bookable_prestation(s, in.cabinet_id, *prestation_id);
  if (!prestation) throw http::UserError("Prestation non disponible", 400);

  const SlotHeld slot = hold_slot(s, redis_.get(), in.cabinet_id, *practitioner, *prestation, body, clock);
  if (!consume_booking_grant(s, secret_key_, grant, in.cabinet_id, patient->id, clock.utc_now)) {
    s.rollback();
    throw http::Forbidden(kGrantRefused);
  }
  BookingParts parts;
  parts.cabinet_id = in.cabinet_id;
  parts.patient_id = patient->id;
  parts.practitioner = &*practitioner;
  parts.prestation = &*prestation;
  parts.slot = slot;
  parts.motif = "Consultation (prise de RDV en ligne)";
  parts.notes = "[Patient existant - Vérifié par OTP]";
  parts.patient_data = TxJson{{"nom", patient->nom},
                            {"prenom", patient->prenom},
                            {"telephone", patient->telephone.value_or("")},
                            {"email", patient->email.value_or("")},
                            {"existing_patient", true}};
  parts.action = "public_booking_existing_patient";
  parts.otp_verified = true;
  Booked booked = write_booking(s, parts, in, clock);
  drop_caches(booked, false);
  booked.email_sent = send_confirmation_email(db, booked);
  return booked;
}

Booked BookingTransaction::book_newcomer(services::Connections& db, const BookingRequest& in,
                                         const BookingClock& clock) const {
  const services::PracticeWrites writes_of(in.cabinet_id);  // a visitor's writes are the practice's
  sql::Session& s = db.session();
  const TxJson& body = in.body;
  const auto data_it = body.find("patient_data");
  const bool has_data = data_it != body.end() && data_it->is_object() && !data_it->empty();
  {
    // Outside values, cut: the identifiers only when they are whole numbers, the rest bounded.
    const auto shown_id = [&body](const char* key) {
      if (!body.contains(key)) return std::string("None");
      const auto id = booking_id(body, key);
      return id ? std::to_string(*id) : std::string("(invalide)");
    };
    const auto slot = body.find("slot_datetime");
    std::string keys;
    if (has_data)
      for (const auto& [key, value] : data_it->items()) {
        if (keys.size() > log::kOutsideValueBytes) break;
        keys += (keys.empty() ? "" : ",") + key;
      }
    QN_LOG_INFO("[PUBLIC_BOOKING] Données reçues: practitioner_id={}, prestation_id={}, slot_datetime={}, "
                "patient_data_keys={}",
                shown_id("practitioner_id"), shown_id("prestation_id"),
                slot == body.end() ? std::string("None") : log::outside(slot->dump(), 40),
                keys.empty() ? std::string("NONE") : log::outside(keys));
  }
  std::string missing;
  for (const char* key : {"practitioner_id", "prestation_id", "slot_datetime"})
    if (!booking_given(body, key)) missing += (missing.empty() ? "" : ", ") + std::string(key);
  if (!has_data) missing += (missing.empty() ? "" : ", ") + std::string("patient_data");
  if (!missing.empty()) {
    QN_LOG_WARNING("[PUBLIC_BOOKING] Données manquantes: {}", missing);
    throw http::UserError("Données incomplètes: " + missing, 400);
  }
  const auto practitioner_id = booking_id(body, "practitioner_id");
  const auto prestation_id = booking_id(body, "prestation_id");
  if (!practitioner_id) throw http::UserError("Praticien non disponible", 400);
  const auto practitioner = bookable_practitioner(s, in.cabinet_id, *practitioner_id);
  if (!practitioner) throw http::UserError("Praticien non disponible", 400);
  std::optional<models::Prestation> prestation;
  if (prestation_id) prestation = bookable_prestation(s, in.cabinet_id, *prestation_id);
  if (!prestation) throw http::UserError("Prestation non disponible", 400);

  const TxJson& data = *data_it;
  if (auto refusal = newcomer_refusal(data, utils::day_of(clock.local_now))) throw http::UserError(*refusal, 400);
  const std::string telephone = newcomer_text(data, "telephone");
  const std::string email = newcomer_text(data, "email");
  const auto exists = check_patient_exists(s, in.cabinet_id, telephone, email);
  if (exists.exists) throw http::UserError(exists.message.value_or(""), 409).with({{"patient_exists", true}});
  // A social-security number is one patient's in a practice. One already on file must not change the answer
  // (it would tell a visitor whose number the practice holds): the record is made without it and the
  // booking's notes ask the staff to match the two.
  auto record = newcomer_patient(data, in.cabinet_id, practitioner->id);
  const auto duplicate = [] {
    return http::UserError(kSameDetails, 409).with({{"patient_exists", true}});
  };
  bool number_on_file = false;
  // Newcomers with a number are taken one at a time in the practice (its row locked until the commit), so
  // that the second of two with one number finds the first's record rather than a refusal of the database.
  if (record.numero_securite_sociale) s.lock_row("cabinets", in.cabinet_id);
  if (record.numero_securite_sociale &&
      s.scalar("SELECT 1 FROM patients WHERE cabinet_id = :c AND numero_securite_sociale = :nir",
               {{"c", in.cabinet_id}, {"nir", *record.numero_securite_sociale}})) {
    record.numero_securite_sociale.reset();
    number_on_file = true;
  }

  const SlotHeld slot = hold_slot(s, redis_.get(), in.cabinet_id, *practitioner, *prestation, body, clock);
  models::Patient patient;
  try {
    patient = models::Patient::create(s, std::move(record));
  } catch (const sql::DatabaseError& e) {
    // A staff creation of the same number committed in between (newcomers are serialised above): the
    // transaction is lost with the slot it held, so this rare race alone still answers as a duplicate.
    if (e.kind != sql::ErrorKind::unique_violation) throw;
    s.rollback();
    throw duplicate();
  }
  BookingParts parts;
  parts.cabinet_id = in.cabinet_id;
  parts.patient_id = patient.id;
  parts.practitioner = &*practitioner;
  parts.prestation = &*prestation;
  parts.slot = slot;
  parts.motif = newcomer_motif(data);
  parts.notes = number_on_file ? std::string(kNumberOnFileNote) : "[Prise de RDV en ligne]";
  parts.patient_data = kept_patient_data(data);
  parts.action = "public_booking_created";
  Booked booked = write_booking(s, parts, in, clock);
  drop_caches(booked, true);
  booked.email_sent = send_confirmation_email(db, booked);
  return booked;
}

// The staff's calendar of the practitioner (and the practice's patient lists for a new record) would show
// the day without the booking until their cache expired.
void BookingTransaction::drop_caches(const Booked& booked, bool new_patient) const {
  if (!redis_) return;
  try {
    redis_->invalidate_rdv_cache(booked.booking.cabinet_id, booked.booking.practitioner_id);
    if (new_patient) redis_->invalidate_patients_cache(booked.booking.cabinet_id);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("[PUBLIC_BOOKING] Caches non invalidés: {}", e.what());
  }
}

bool BookingTransaction::send_confirmation_email(services::Connections& db, const Booked& booked) const {
  bool sent = false;
  try {
    const auto rdv = booked.booking.rdv_id ? models::RendezVous::find(db.session(), *booked.booking.rdv_id) : std::nullopt;
    if (!rdv) {
      QN_LOG_ERROR("[PUBLIC_BOOKING] RDV non trouvé pour booking {}", booked.booking.id);
      return false;
    }
    const auto result = mail_->send_confirmation_rdv(db, *rdv,
                                                    {.message_personnalise = kMailMessage,
                                                     .cabinet_id = booked.booking.cabinet_id,
                                                     .created_by = booked.booking.practitioner_id});
    if (result.success) QN_LOG_INFO("[PUBLIC_BOOKING] Email envoyé pour booking {}", booked.booking.id);
    else QN_LOG_WARNING("[PUBLIC_BOOKING] Échec envoi email: {}", result.message.value_or(""));
    sent = services::scheduling::mail_outcome(result).sent();
  } catch (const std::exception& e) {
    try {
      db.session().rollback();
    } catch (const std::exception&) {
    }
    QN_LOG_ERROR("[PUBLIC_BOOKING] Erreur envoi email: {}", e.what());
    return false;
  }
  if (!sent) return false;
  auto& s = db.session();
  try {
    models::PublicBookingRequest record = booked.booking;
    record.mark_email_sent(s, sql::utc_now());
    s.commit();
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur envoi email confirmation: {}", e.what());
    return false;
  }
  return true;
}

}  // namespace qn::public_booking
