/*
 * Offers a practice's free appointment starts to the public, recognises patients already on file
 * and confirms one of them by a mailed code. The slot functions load a practitioner's facts for a
 * span of days, through the planning cache when one is given, then compute the slots in memory
 * against the caller's `now`. The code path runs in order: generate_and_send_otp stores, mails and
 * opens a code, verify_patient_otp checks it and returns a signed grant, and consume_booking_grant
 * spends that grant once. The code's database row links the three steps. The to_json functions
 * shape the results for the pages.
 */
#include "app/public_booking/booking_service.hpp"

#include "app/base/connections.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <span>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/local_time.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/signer.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/search_fold.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/latin_case.hpp"
#include "framework/text/utf8.hpp"

namespace qn::public_booking {

namespace {

using namespace std::chrono;
using sql::Timestamp;

// Keeps booking grants apart from every other text the application signs with its secret.
constexpr const char* kGrantSalt = "quillarion.public-booking.grant";

// The statement texts, composed once because several join in column lists or the shared condition
// kBookableUser. A statement that contains kBookableUser is run with `yes` and the two role
// parameters of add_bookable_role_params beside its own.
struct BookingSql {
  const std::string practitioners =
      std::string("SELECT id, first_name, last_name FROM users WHERE cabinet_id = :c AND ") + kBookableUser + " ORDER BY id";
  const std::string prestations = "SELECT " + models::Prestation::fields().select_list() +
                                  " FROM prestations WHERE cabinet_id = :c AND is_active = :yes ORDER BY categorie, nom, id";
  const std::string prestation_duration =
      "SELECT duree_minutes FROM prestations WHERE id = :id AND cabinet_id = :c AND is_active = :yes";
  const std::string practitioner_open =
      std::string("SELECT id FROM users WHERE id = :id AND cabinet_id = :c AND ") + kBookableUser;
  // The order by id matters: load_span keeps the first row it meets for a weekday, so the lowest
  // id wins when a weekday has several.
  const std::string hours = "SELECT " + models::HoraireTravail::fields().select_list() +
                            " FROM horaires_travail WHERE cabinet_id = :c AND orthoptiste_id = :o ORDER BY id";
  // Both bounds are inclusive and bound as ISO date text, unlike the appointments' bounds, which
  // are timestamps.
  const std::string holidays = "SELECT date FROM jours_feries WHERE cabinet_id = :c AND is_active = :yes"
                               " AND date >= :first AND date <= :last";
  // Overlap test of two inclusive ranges. For the span 12 to 20, an absence from 10 to 14 matches,
  // since 10 <= 20 and 14 >= 12; one from 8 to 11 does not, since 11 < 12.
  const std::string absences = "SELECT date_debut, date_fin FROM absences WHERE cabinet_id = :c AND orthoptiste_id = :o"
                               " AND date_debut <= :last AND date_fin >= :first";
  // Half-open range on the start: `to` is the midnight after the last day, so a start at 23:30 of
  // that day is read and one at the next midnight is not. The order by start is what
  // get_available_dates relies on to cut the rows into days.
  const std::string appointments =
      "SELECT date_debut, date_fin FROM rendezvous WHERE cabinet_id = :c AND orthoptiste_id = :o"
      " AND statut IN (:confirme, :attente) AND date_debut >= :from AND date_debut < :to ORDER BY date_debut";
  // Existence is all that is asked here, hence LIMIT 1. The column is compared with the output of
  // models::phone_digits, so the caller must reduce the number the same way first.
  const std::string phone_match = "SELECT id FROM patients WHERE cabinet_id = :c AND telephone_digits = :d ORDER BY id LIMIT 1";
  const std::string email_match = "SELECT id FROM patients WHERE cabinet_id = :c AND lower(email) = :e ORDER BY id LIMIT 1";
  const std::string phone_patients =
      "SELECT id, nom, prenom, email FROM patients WHERE cabinet_id = :c AND telephone_digits = :d ORDER BY id";
  const std::string sender = "SELECT u.id FROM users u JOIN roles r ON r.id = u.role_id WHERE u.cabinet_id = :c"
                             " AND u.is_active = :yes AND r.name IN (:admin, :praticien, :orthoptiste) ORDER BY u.id LIMIT 1";
  // Counts the codes whatever their state, so used, voided and still held ones all weigh on the
  // hour's limit. The comparison is strict: a code made exactly one hour ago no longer counts.
  const std::string codes_since = "SELECT COUNT(*) FROM patient_otp_verifications WHERE cabinet_id = :c"
                                  " AND patient_id = :p AND created_at > :since";
  // A null is_used reads as open. The id settles the order of two codes created at the same
  // instant. Expiry is not filtered here; verify_patient_otp hands `now` to the record's own
  // check.
  const std::string newest_open = "SELECT id FROM patient_otp_verifications WHERE cabinet_id = :c AND patient_id = :p"
                                  " AND (is_used IS NULL OR is_used = :no) ORDER BY created_at DESC, id DESC LIMIT 1";
  // A code held while its mail goes out: opened once sent (the patient's other open codes voided), else removed.
  const std::string void_others = "UPDATE patient_otp_verifications SET is_used = :yes WHERE cabinet_id = :c"
                                  " AND patient_id = :p AND (is_used IS NULL OR is_used = :no) AND id <> :id";
  // Clearing is_used is what makes a held code acceptable, because newest_open skips used rows.
  const std::string open_held = "UPDATE patient_otp_verifications SET is_used = :no WHERE id = :id";
  // With its row gone, an unsent code also stops counting toward the hour's limit.
  const std::string drop_held = "DELETE FROM patient_otp_verifications WHERE id = :id";
  const std::string code_by_id = "SELECT " + models::PatientOTPVerification::fields().select_list() +
                                 " FROM patient_otp_verifications WHERE id = :id";
  // The consumed code's expiry becomes its verification time: no later consumption can pass
  // `expires_at > verified_at`, whatever the clocks of the servers that compare.
  const std::string consume =
      "UPDATE patient_otp_verifications SET expires_at = verified_at WHERE id = :id AND cabinet_id = :c"
      " AND patient_id = :p AND is_used = :yes AND verified_at IS NOT NULL AND expires_at > :now"
      " AND expires_at > verified_at";
};

// Built at the first call, and once even when several threads arrive together, as the language
// guarantees for a local static. The reference stays valid for the life of the program, so callers
// may hold it.
const BookingSql& booking_sql() {
  static const BookingSql q;
  return q;
}

// What one practitioner's days read: the working hours by weekday, the closed days (holidays and
// absences) and the active appointments by day.
struct SpanFacts {
  // Zero or less gives no slot at all; day_slots checks it before its loop.
  int duration_minutes = 0;
  std::map<int, models::HoraireTravail> hours;  // weekday -> the first row of that weekday
  std::vector<sys_days> closed;                  // holidays' dates
  std::vector<std::pair<sys_days, sys_days>> absences;
  // Holds the whole span's appointments, so a caller working on several days must pass day_slots
  // the part that belongs to each.
  std::vector<std::pair<Timestamp, Timestamp>> busy;  // by start
};

// A null column gives nothing. day_slots reads a missing opening or closing hour as a closed day,
// and a missing end of the pause as no pause.
std::optional<seconds> hour_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return utils::read_time_of_day(*text);
}

// Subtracting the day's midnight leaves the time of day: 14:30 on any date becomes 14 h 30 min,
// then its text.
std::string hh_mm_of(Timestamp t) { return utils::hh_mm(t - floor<days>(t)); }

// The facts of the days `first` to `last`; nothing when the service or the practitioner is not offered.
std::optional<SpanFacts> load_span(sql::Session& s, std::int64_t cabinet_id, std::int64_t practitioner_id,
                                   std::int64_t prestation_id, sys_days first, sys_days last) {
  const auto& q = booking_sql();
  // The service must be active and belong to this practice. Its duration is read on its own
  // because slots need nothing else of it.
  const auto duration = s.scalar(q.prestation_duration, {{"id", prestation_id}, {"c", cabinet_id}, {"yes", true}});
  if (!duration) return std::nullopt;
  // An id sent by the public page proves nothing, so the practitioner is tested against the same
  // condition that get_available_practitioners lists by.
  sql::Params offered{{"id", practitioner_id}, {"c", cabinet_id}, {"yes", true}};
  add_bookable_role_params(offered);
  if (!s.query_one(q.practitioner_open, offered)) return std::nullopt;
  SpanFacts f;
  f.duration_minutes = static_cast<int>(duration->as_int());
  for (const auto& r : s.query(q.hours, {{"c", cabinet_id}, {"o", practitioner_id}})) {
    auto h = models::HoraireTravail::fields().from_row(r);
    // try_emplace leaves an existing weekday untouched, so later rows of the same weekday are
    // ignored; plain assignment would let the last one win.
    f.hours.try_emplace(h.jour_semaine, std::move(h));
  }
  // Without working hours no day can have a slot, so the three remaining reads are skipped. The
  // result is a value with empty lists, distinct from the nullopt of a service or practitioner not
  // offered.
  if (f.hours.empty()) return f;
  const auto first_text = utils::iso_date(Timestamp{first}), last_text = utils::iso_date(Timestamp{last});
  for (const auto& r : s.query(q.holidays, {{"c", cabinet_id}, {"yes", true}, {"first", first_text}, {"last", last_text}}))
    f.closed.push_back(floor<days>(r.get<Timestamp>("date")));
  // Both ends are floored to whole days: day_slots closes a day entirely for an absence, whatever
  // time its ends carry.
  for (const auto& r :
       s.query(q.absences, {{"c", cabinet_id}, {"o", practitioner_id}, {"first", first_text}, {"last", last_text}}))
    f.absences.emplace_back(floor<days>(r.get<Timestamp>("date_debut")), floor<days>(r.get<Timestamp>("date_fin")));
  // Confirmed and pending appointments both block a slot. An appointment in another state leaves
  // its time free.
  for (const auto& r : s.query(q.appointments, {{"c", cabinet_id},
                                                {"o", practitioner_id},
                                                {"confirme", models::kStatutConfirme},
                                                {"attente", models::kStatutEnAttente},
                                                {"from", Timestamp{first}},
                                                {"to", Timestamp{last + days{1}}}}))
    f.busy.emplace_back(r.get<Timestamp>("date_debut"), r.get<Timestamp>("date_fin"));
  return f;
}

using KeptSpan = std::optional<SpanFacts>;

// load_span through the planning's kept reads: the facts read once per version, shared by every request.
std::shared_ptr<const KeptSpan> kept_span(sql::Session& s, services::RedisService* cache, std::int64_t cabinet_id,
                                          std::int64_t practitioner_id, std::int64_t prestation_id, sys_days first,
                                          sys_days last) {
  // Read before the rows: a write after this moves it, and what is kept under it is never served again.
  const auto version = cache ? services::planning_reads::version(*cache, s, cabinet_id) : std::nullopt;
  // Stays empty without a version, and is then neither looked up nor kept.
  std::string key;
  if (version) {
    // The key names each argument that changes the facts. `now` is not among them because
    // load_span does not use it; day_slots applies it afterwards, so kept facts serve requests
    // made at different instants.
    key = "booking_span:" + std::to_string(cabinet_id) + ":" + std::to_string(practitioner_id) + ":" +
          std::to_string(prestation_id) + ":" + std::to_string(first.time_since_epoch().count()) + ":" +
          std::to_string(last.time_since_epoch().count());
    // The test is on the pointer, not on the optional behind it: a kept "not offered" is a hit too
    // and spares the queries again.
    if (auto facts = services::planning_reads::kept_as<KeptSpan>(*cache, key, *version)) return facts;
  }
  auto facts = std::make_shared<const KeptSpan>(load_span(s, cabinet_id, practitioner_id, prestation_id, first, last));
  if (version) {
    // An estimate for the cache's accounting: the fixed part, plus element counts times element
    // sizes. A vector or map added to SpanFacts needs its own term here.
    std::size_t bytes = sizeof(KeptSpan);
    if (*facts)
      bytes += (*facts)->hours.size() * (sizeof(models::HoraireTravail) + 64) +
               (*facts)->closed.size() * sizeof(sys_days) +
               (*facts)->absences.size() * sizeof(std::pair<sys_days, sys_days>) +
               (*facts)->busy.size() * sizeof(std::pair<Timestamp, Timestamp>);
    // The cache and the caller share the same object, which is why it is const: a change made by
    // one request would show in the others.
    services::planning_reads::keep(*cache, key, *version, facts, bytes);
  }
  return facts;
}

// The free starts of one day on facts already read; `busy` holds that day's appointments.
std::vector<Slot> day_slots(const SpanFacts& f, sys_days day, Timestamp now,
                            std::span<const std::pair<Timestamp, Timestamp>> busy) {
  // The day's checks come first and each returns an empty list; after them the loop tries starts
  // from opening to closing.
  std::vector<Slot> out;
  const auto h = f.hours.find(models::jour_semaine_of(Timestamp{day}));
  // A weekday without a row and one whose row is inactive are both closed.
  if (h == f.hours.end() || !h->second.is_active) return out;
  const auto open = hour_of(h->second.heure_debut), close = hour_of(h->second.heure_fin);
  if (!open || !close || f.duration_minutes <= 0) return out;
  if (std::find(f.closed.begin(), f.closed.end(), day) != f.closed.end()) return out;
  // Both ends belong to the absence: one from the 10th to the 12th closes the 10th, 11th and 12th.
  for (const auto& [a0, a1] : f.absences)
    if (a0 <= day && a1 >= day) return out;

  // Copied so that the pause can join the appointments as one more occupied period; `busy` may
  // point into facts shared with other requests.
  std::vector<std::pair<Timestamp, Timestamp>> periods(busy.begin(), busy.end());
  const auto p0 = hour_of(h->second.pause_debut), p1 = hour_of(h->second.pause_fin);
  if (p0 && p1) periods.emplace_back(Timestamp{day} + *p0, Timestamp{day} + *p1);

  Timestamp candidate = Timestamp{day} + *open;
  const Timestamp last_end = Timestamp{day} + *close;
  // The lead time is applied on the current day alone; on later days the first candidate is the
  // opening hour.
  if (day == floor<days>(now)) {
    const Timestamp earliest = now + minutes(kLeadMinutes);
    if (earliest > candidate) {
      const auto hour = floor<hours>(earliest);
      // Moves the first start to the next half hour strictly after the earliest allowed instant:
      // 14:10 gives 14:30, 14:40 gives 15:00, and exactly 14:30 gives 15:00 too. From here the
      // steps count from that half hour, no longer from the opening hour. When opening is later
      // than the earliest instant, opening stands.
      candidate = earliest - hour < minutes(30) ? hour + minutes(30) : hour + hours(1);
    }
  }
  const minutes duration(f.duration_minutes);
  // The end may equal closing time: with closing at 12:00 and 45 minutes, a start at 11:15 is
  // allowed and one at 11:30 is not, since it would end at 12:15.
  for (; candidate + duration <= last_end; candidate += minutes(kSlotStepMinutes)) {
    const Timestamp end = candidate + duration;
    // Touching periods do not clash. Against an appointment from 10:00 to 10:30, a 30-minute slot
    // at 9:30 or 10:30 is free, while one at 10:15 is taken, since 10:15 < 10:30 and 10:45 >
    // 10:00.
    const bool taken = std::any_of(periods.begin(), periods.end(),
                                   [&](const auto& p) { return candidate < p.second && end > p.first; });
    if (!taken) out.push_back({hh_mm_of(candidate), slot_datetime_text(candidate), hh_mm_of(end)});
  }
  return out;
}

// The days of `first` .. `last` that the booking may offer: none before today or after today + 365 days.
std::pair<sys_days, sys_days> bookable_span(sys_days first, sys_days last, Timestamp now) {
  // A span wholly outside the limits comes back with first later than last, and callers must test
  // for that. Asking for yesterday alone gives first = today and last = yesterday, hence empty.
  const sys_days today = floor<days>(now);
  return {std::max(first, today), std::min(last, today + days{kMaxDaysAhead})};
}

std::string trimmed(std::string_view s) { return text::strip_blanks(s); }

}  // namespace

// The day's ISO date and the time since its midnight, joined by a T. Slot carries this full text
// beside the short hour, so that a start is unambiguous without the day it was listed under.
std::string slot_datetime_text(Timestamp start) {
  const auto day = floor<days>(start);
  return utils::iso_date(Timestamp{day}) + "T" + utils::time_of_day_text(start - day);
}

// Appends to the caller's parameters and leaves those present as they are. The names must match
// the placeholders of kBookableUser, so the two change together.
void add_bookable_role_params(sql::Params& params) {
  params.emplace_back("role_p", models::roles::kPraticien);
  params.emplace_back("role_o", models::roles::kOrthoptiste);
}

// Practitioners come in id order. A null first or last name is read as empty text, so both members
// are plain strings in the JSON.
std::vector<Practitioner> get_available_practitioners(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<Practitioner> out;
  sql::Params params{{"c", cabinet_id}, {"yes", true}};
  add_bookable_role_params(params);
  for (const auto& r : s.query(booking_sql().practitioners, params)) {
    Practitioner p;
    p.id = r.get<std::int64_t>("id");
    p.first_name = r.opt<std::string>("first_name").value_or("");
    p.last_name = r.opt<std::string>("last_name").value_or("");
    p.name = p.first_name + " " + p.last_name;
    out.push_back(std::move(p));
  }
  return out;
}

// The practitioner does not narrow the list: the practice's active services are returned for
// whoever is chosen, and load_span likewise checks a service against the practice alone.
std::vector<models::Prestation> get_prestations_for_practitioner(sql::Session& s, std::int64_t cabinet_id,
                                                                 std::int64_t /*practitioner_id*/) {
  std::vector<models::Prestation> out;
  for (const auto& r : s.query(booking_sql().prestations, {{"c", cabinet_id}, {"yes", true}}))
    out.push_back(models::Prestation::fields().from_row(r));
  return out;
}

// The form without a cache: the null pointer makes kept_span read the database directly and keep
// nothing.
std::vector<Slot> get_available_slots(sql::Session& s, std::int64_t cabinet_id, std::int64_t practitioner_id,
                                      std::int64_t prestation_id, std::string_view date_text, Timestamp now) {
  return get_available_slots(s, nullptr, cabinet_id, practitioner_id, prestation_id, date_text, now);
}

// An unreadable date, a day outside the bookable range and a service or practitioner not offered
// all give the same empty list, so the caller cannot tell them apart from a full day.
std::vector<Slot> get_available_slots(sql::Session& s, services::RedisService* cache, std::int64_t cabinet_id,
                                      std::int64_t practitioner_id, std::int64_t prestation_id,
                                      std::string_view date_text, Timestamp now) {
  const auto date = utils::parse_day(date_text);
  if (!date) return {};
  const sys_days day = floor<days>(*date);
  // With one day as both ends, the clamping either leaves it unchanged or empties the span, so
  // `day` can be used as it is below.
  const auto [first, last] = bookable_span(day, day, now);
  if (first > last) return {};
  const auto facts = kept_span(s, cache, cabinet_id, practitioner_id, prestation_id, day, day);
  if (!*facts) return {};
  // The facts cover this single day, so the whole of `busy` belongs to it and needs no cutting.
  return day_slots(**facts, day, now, (*facts)->busy);
}

// As with the slots, the form without a cache passes a null pointer and reads the rows afresh.
std::vector<DateSlots> get_available_dates(sql::Session& s, std::int64_t cabinet_id, std::int64_t practitioner_id,
                                           std::int64_t prestation_id, std::string_view start_text, Timestamp now,
                                           int days_count) {
  return get_available_dates(s, nullptr, cabinet_id, practitioner_id, prestation_id, start_text, now, days_count);
}

// Reads the whole span's facts once and walks the days in memory, instead of querying for each
// day.
std::vector<DateSlots> get_available_dates(sql::Session& s, services::RedisService* cache, std::int64_t cabinet_id,
                                           std::int64_t practitioner_id, std::int64_t prestation_id,
                                           std::string_view start_text, Timestamp now, int days_count) {
  std::vector<DateSlots> out;
  // Also protects `days_count - 1` below, which would put the end before the start.
  if (days_count <= 0) return out;
  const auto start = utils::parse_day(start_text);
  // An unreadable start falls back to today, whereas get_available_slots answers an unreadable
  // date with nothing.
  const sys_days from = start ? floor<days>(*start) : floor<days>(now);
  // Seven days from the 3rd run to the 9th, both included. A start in the past shortens the span
  // and does not shift it: seven days from yesterday leave today and the five days after it.
  const auto [first, last] = bookable_span(from, from + days{days_count - 1}, now);
  if (first > last) return out;
  const auto kept = kept_span(s, cache, cabinet_id, practitioner_id, prestation_id, first, last);
  if (!*kept) return out;
  // A reference into `kept`, which must stay alive as long as the loop uses it.
  const auto& facts = *kept;
  // The appointments come by start: each day's run follows the previous one's.
  std::size_t at = 0;
  for (sys_days day = first; day <= last; day += days{1}) {
    while (at < facts->busy.size() && facts->busy[at].first < Timestamp{day}) ++at;
    // `at` and `end` delimit the day's appointments. With two on the first day and three on the
    // second, the first day takes positions 0 and 1, then `at` moves to 2 and the second day takes
    // 2 to 4, so the list is walked once for the whole span.
    std::size_t end = at;
    while (end < facts->busy.size() && facts->busy[end].first < Timestamp{day + days{1}}) ++end;
    const auto slots =
        day_slots(*facts, day, now, std::span<const std::pair<Timestamp, Timestamp>>(facts->busy).subspan(at, end - at));
    // Days without a free start are left out, so the result can hold fewer entries than
    // days_count.
    if (!slots.empty()) out.push_back({utils::iso_date(Timestamp{day}), static_cast<int>(slots.size())});
    at = end;
  }
  return out;
}

// Answers from the planning cache when it can. The version is read before the practice, as in
// kept_span, so a change made in between does not leave an old answer under the new version. A
// kept `false` is a hit as well, and a practice that does not exist counts as closed.
bool practice_open(sql::Session& s, services::RedisService* cache, std::int64_t cabinet_id) {
  const auto version = cache ? services::planning_reads::version(*cache, s, cabinet_id) : std::nullopt;
  const std::string key = "booking_open:" + std::to_string(cabinet_id);
  if (version)
    if (auto open = services::planning_reads::kept_as<bool>(*cache, key, *version)) return *open;
  const auto cabinet = models::Cabinet::find(s, cabinet_id);
  const bool open = cabinet && cabinet->is_active;
  if (version) services::planning_reads::keep(*cache, key, *version, std::make_shared<const bool>(open), sizeof(bool));
  return open;
}

// The phone and the address are looked up separately, so both flags can be set. The address is
// trimmed and lowercased here because the statement compares it with lower(email).
PatientExists check_patient_exists(sql::Session& s, std::int64_t cabinet_id, std::string_view telephone,
                                   std::string_view email) {
  PatientExists out;
  const std::string digits = models::phone_digits(telephone);
  const std::string address = text::latin_lower(trimmed(email));
  // Nothing to compare: the default answer goes back without a query.
  if (digits.empty() && address.empty()) return out;
  const auto& q = booking_sql();
  // A phone without any digit matches nobody (every digitless phone would otherwise match it).
  if (!digits.empty() && s.query_one(q.phone_match, {{"c", cabinet_id}, {"d", digits}})) {
    out.exists = out.telephone_exists = true;
    out.message = "Un patient avec ce numéro de téléphone existe déjà. Veuillez contacter directement votre praticien.";
  }
  if (!address.empty() && s.query_one(q.email_match, {{"c", cabinet_id}, {"e", address}})) {
    out.exists = out.email_exists = true;
    // Replaces the phone's message when both matched, so a single text covers the two.
    out.message = out.telephone_exists
                      ? "Un patient avec ces coordonnées existe déjà. Veuillez contacter directement votre praticien."
                      : "Un patient avec cette adresse email existe déjà. Veuillez contacter directement votre praticien.";
  }
  return out;
}

// The phone number selects the candidates in SQL; the names are compared here, because the folding
// is done in C++ on both sides.
PatientMatch find_existing_patient(sql::Session& s, std::int64_t cabinet_id, std::string_view nom,
                                   std::string_view prenom, std::string_view telephone) {
  PatientMatch out;
  // Names compare folded for case and accents: "lefevre" finds LEFÈVRE, "Eloise" finds Éloïse.
  const std::string n = text::fold_for_search(trimmed(nom)), p = text::fold_for_search(trimmed(prenom));
  const std::string digits = models::phone_digits(telephone);
  // All three are required, and a phone without digits counts as missing. This also keeps an empty
  // number from matching files that have none.
  if (n.empty() || p.empty() || digits.empty()) {
    out.message = "Veuillez renseigner tous les champs.";
    return out;
  }
  for (const auto& r : s.query(booking_sql().phone_patients, {{"c", cabinet_id}, {"d", digits}})) {
    if (text::fold_for_search(trimmed(r.get<std::string>("nom"))) != n ||
        text::fold_for_search(trimmed(r.get<std::string>("prenom"))) != p)
      continue;
    const std::string email = trimmed(r.opt<std::string>("email").value_or(""));
    // The first patient in id order whose names match decides the answer. Without an address no
    // code can reach him, so he is reported as not found, with a message that sends him to the
    // practice.
    if (email.empty()) {
      out.message = "Votre dossier ne contient pas d'adresse email. Veuillez contacter directement le cabinet.";
      return out;
    }
    out.found = true;
    out.patient_id = r.get<std::int64_t>("id");
    // The masked address is all that leaves this function; generate_and_send_otp reads the full
    // one again from the patient's row.
    out.patient_email = mask_email(email);
    out.message = "Patient trouvé. Un code de vérification va être envoyé à " + *out.patient_email + ".";
    return out;
  }
  out.message = "Aucun patient trouvé avec ces informations. Vérifiez vos données ou créez un nouveau dossier.";
  return out;
}

std::string mask_email(std::string_view email) {
  const auto at = email.find('@');
  if (at == std::string_view::npos) return "***";
  const std::string_view local = email.substr(0, at);
  std::string_view domain = email.substr(at + 1);
  // Anything from a second @ on is dropped: "a@b@c" keeps "b" as its domain.
  if (const auto second = domain.find('@'); second != std::string_view::npos) domain = domain.substr(0, second);
  // Characters, not bytes: an accented first or last letter stays whole.
  std::vector<std::string_view> chars;
  for (std::size_t i = 0; i < local.size();) {
    // At least one byte is taken each time; a length of zero on malformed text would otherwise
    // loop without end.
    const std::size_t n = std::max<std::size_t>(1, text::utf8_char_length(local, i));
    chars.push_back(local.substr(i, n));
    i += n;
  }
  std::string masked;
  if (chars.empty()) {
    masked = "***";
  } else if (chars.size() <= 2) {
    masked = std::string(chars.front()) + "*";
  } else {
    masked = std::string(chars.front()) + std::string(chars.size() - 2, '*') + std::string(chars.back());
  }
  return masked + "@" + std::string(domain);
}

namespace {

// `prenom` and `cabinet` go into the HTML as they are, so the caller must escape them first. The
// ten minutes are fixed text, while the real expiry comes from OTP_EXPIRATION_MINUTES: a change to
// one needs the other.
std::string otp_mail_body(const std::string& prenom, const std::string& code, const std::string& cabinet) {
  return "<div style=\"font-family: Arial, sans-serif; max-width: 600px; margin: 0 auto;\">"
         "<h2 style=\"color: #4F46E5;\">Votre code de vérification</h2>"
         "<p>Bonjour " +
         (prenom.empty() ? std::string("Patient") : prenom) +
         ",</p>"
         "<p>Vous avez demandé à prendre un rendez-vous en ligne. Pour confirmer votre identité, veuillez utiliser "
         "le code suivant :</p>"
         "<div style=\"background-color: #F3F4F6; padding: 20px; text-align: center; margin: 20px 0; "
         "border-radius: 8px;\">"
         "<span style=\"font-size: 32px; font-weight: bold; letter-spacing: 8px; color: #1F2937;\">" +
         code +
         "</span></div>"
         "<p style=\"color: #6B7280; font-size: 14px;\">Ce code expire dans 10 minutes.</p>"
         "<p style=\"color: #6B7280; font-size: 14px;\">Si vous n'êtes pas à l'origine de cette demande, vous pouvez "
         "ignorer ce message.</p>"
         "<hr style=\"border: none; border-top: 1px solid #E5E7EB; margin: 20px 0;\">"
         "<p style=\"color: #9CA3AF; font-size: 12px;\">Ce message a été envoyé automatiquement par " +
         cabinet + ".</p></div>";
}

// Works in a single pass, so the ampersands it writes are not escaped again: "A & B's" becomes "A
// &amp; B&#39;s". Bytes of multi-byte UTF-8 characters cannot equal any of the five ASCII
// characters and pass unchanged.
std::string html_escaped(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// The first characters of a header's text, made valid UTF-8 first (a header may carry any byte).
std::string first_characters(std::string_view header, std::size_t characters) {
  const std::string clean = text::utf8_replacing(header);
  // `i` counts bytes and `n` characters: for "éa" and a limit of 1, the loop stops with i = 2 and
  // the é is kept whole.
  std::size_t i = 0, n = 0;
  while (i < clean.size() && n < characters) {
    i += std::max<std::size_t>(1, text::utf8_char_length(clean, i));
    ++n;
  }
  return clean.substr(0, std::min(i, clean.size()));
}

std::int64_t epoch_seconds(Timestamp t) { return t.time_since_epoch().count(); }

// Signing and checking both come through here, so they share one key and one salt. Changing the
// salt makes the grants already handed out unreadable.
session::Signer grant_signer(const std::string& secret_key) { return session::Signer(secret_key, kGrantSalt); }

// The grant's integer member, or nothing when it is missing or of another type.
std::optional<std::int64_t> grant_member(const nlohmann::json& grant, const char* name) {
  const auto it = grant.find(name);
  if (it == grant.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

}  // namespace

// Works in two commits with the mail between them: the first stores the code in a state that no
// check accepts, the second opens it once the mail is sent. A third member set to true in the
// result marks the hourly limit, as opposed to a failure.
OtpSent generate_and_send_otp(services::Connections& db, const services::EmailService& mail,
                              std::int64_t cabinet_id, std::int64_t patient_id, const std::string& ip_address,
                              const std::string& user_agent, Timestamp now) {
  sql::Session& s = db.session();
  const auto patient = models::Patient::find_in_cabinet(s, patient_id, cabinet_id);
  if (!patient) return {false, "Patient non trouvé."};
  const std::string email = trimmed(patient->email.value_or(""));
  if (email.empty()) return {false, "Aucune adresse email n'est associée à ce dossier."};
  const auto cabinet = models::Cabinet::find(s, cabinet_id);
  if (!cabinet) return {false, "Cabinet non trouvé."};
  const auto& q = booking_sql();
  // The mail is sent in the name of one user of the practice: the active one with the lowest id
  // among the three roles. A practice without such a user cannot send codes.
  const auto sender_id = s.scalar(q.sender, {{"c", cabinet_id},
                                             {"yes", true},
                                             {"admin", models::roles::kAdmin},
                                             {"praticien", models::roles::kPraticien},
                                             {"orthoptiste", models::roles::kOrthoptiste}});
  if (!sender_id) return {false, "Aucun praticien configuré pour ce cabinet."};
  const auto sender = models::User::find(s, sender_id->as_int());
  if (!sender) return {false, "Aucun praticien configuré pour ce cabinet."};

  // Requests for one patient wait for each other on his row, and each holds its code (stored as used,
  // so that no check accepts it) before its mail goes out: every request counts the codes of the others,
  // those still being mailed too, and many addresses at once cannot pass the hour's limit.
  s.lock_row("patients", patient_id);
  // Must come after the lock; counted before it, two simultaneous requests could both see the same
  // number and both pass.
  const auto sent_lately = s.scalar(q.codes_since, {{"c", cabinet_id}, {"p", patient_id}, {"since", now - hours(1)}});
  if (sent_lately && sent_lately->as_int() >= kMaxCodesPerHour) {
    // Ends the unit of work, which releases the patient's row for the requests waiting on it.
    s.rollback();
    QN_LOG_WARNING("[OTP] Trop de codes demandés pour le patient {}", patient_id);
    return {false, "", true};
  }
  models::PatientOTPVerification held;
  held.cabinet_id = cabinet_id;
  held.patient_id = patient_id;
  held.code = models::PatientOTPVerification::generate_code();
  held.email_sent_to = email;
  held.created_at = now;
  held.expires_at = now + minutes(models::PatientOTPVerification::OTP_EXPIRATION_MINUTES);
  held.is_used = true;
  held.ip_address = ip_address.substr(0, 45);
  // Cut by characters, since a cut by bytes could split a multi-byte character and leave invalid
  // text for the database.
  held.user_agent = first_characters(user_agent, 500);
  try {
    // The stored row replaces the local one because the later steps need its id.
    held = models::PatientOTPVerification::create(s, held);
    // Releases the patient's row before the slow mail exchange and makes the held code visible to
    // the count of other requests.
    s.commit();
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("[OTP] Exception: {}", e.what());
    return {false, "Une erreur est survenue. Veuillez réessayer."};
  }

  // A code whose mail did not go out is removed: it was never open, and no older code was voided.
  // The mailer gives the connection back while the relay talks: what follows it takes db.session() afresh.
  const auto drop_held = [&] {
    // Starts with a rollback to clear whatever the failed step left pending. A failure of the
    // removal itself is just logged: the row then keeps its held state, in which it is not
    // accepted, though it still counts toward the hour's limit.
    auto& after = db.session();
    try {
      after.rollback();
      after.execute(q.drop_held, {{"id", held.id}});
      after.commit();
    } catch (const std::exception& e) {
      after.rollback();
      QN_LOG_ERROR("[OTP] Code {} non retiré: {}", held.id, e.what());
    }
  };
  try {
    services::OutgoingEmail message;
    message.destinataires = {email};
    message.sujet = "[" + cabinet->nom + "] Votre code de vérification";
    // Names are escaped for the HTML body here; the subject above is plain text and takes the
    // practice's name unescaped.
    message.corps_html = otp_mail_body(html_escaped(patient->prenom), held.code, html_escaped(cabinet->nom));
    message.cabinet_id = cabinet_id;
    message.type_email = services::kOtpEmailType;
    message.patient_id = patient_id;
    message.created_by = sender->id;
    // Points at the local `sender`, which outlives the call to send_email.
    message.orthoptiste = &*sender;
    message.smtp_only = true;
    // The e-mail service writes its log rows in units of work of their own: the code opens only once the
    // mail is sent, so a failed sending leaves the older codes as they were.
    const auto result = mail.send_email(db, message);
    // The mailer reports a refusal in its result, while other faults arrive as exceptions; both
    // ways end in drop_held.
    if (!result.success) {
      QN_LOG_ERROR("[OTP] Erreur envoi email: {}", result.message.value_or(""));
      drop_held();
      return {false, "Impossible d'envoyer le code. Veuillez réessayer."};
    }
    // Under the patient's row again, so that of two codes mailed at once only the last opened stays open.
    auto& after = db.session();
    after.lock_row("patients", patient_id);
    // Voiding and opening share one commit, so no reader sees two open codes, or none, in between.
    // With 41 open and 42 just mailed, 41 becomes used and 42 open. A code 43 still being mailed
    // is already marked used, is not touched, and will void 42 when its own turn comes.
    after.execute(q.void_others, {{"yes", true}, {"no", false}, {"c", cabinet_id}, {"p", patient_id}, {"id", held.id}});
    after.execute(q.open_held, {{"no", false}, {"id", held.id}});
    after.commit();
    QN_LOG_INFO("[OTP] Code envoyé au patient {}", patient_id);
    return {true, "Un code de vérification a été envoyé à votre adresse email."};
  } catch (const std::exception& e) {
    QN_LOG_ERROR("[OTP] Exception: {}", e.what());
    drop_held();
    return {false, "Une erreur est survenue. Veuillez réessayer."};
  }
}

// Finds the patient's newest open code, locks it, lets the record judge the digits and commits
// before looking at the outcome. A grant is issued only after a successful check whose commit went
// through.
OtpChecked verify_patient_otp(sql::Session& s, const std::string& secret_key, std::int64_t cabinet_id,
                              std::int64_t patient_id, std::string_view code, Timestamp now) {
  // Reduced to digits as phone numbers are, so separators typed with the code do not count; what
  // remains must have exactly the code's length. The message names six digits as fixed text and
  // must follow OTP_CODE_LENGTH.
  const std::string digits = models::phone_digits(code);
  if (digits.size() != static_cast<std::size_t>(models::PatientOTPVerification::OTP_CODE_LENGTH))
    return {false, "Veuillez saisir un code à 6 chiffres.", std::nullopt};
  const auto& q = booking_sql();
  const auto newest = s.scalar(q.newest_open, {{"c", cabinet_id}, {"p", patient_id}, {"no", false}});
  static constexpr const char* kNoCode =
      "Aucun code n'a été envoyé ou le code a expiré. Veuillez en demander un nouveau.";
  if (!newest) return {false, kNoCode, std::nullopt};
  // Tries of one patient wait for each other here, so the attempt counter counts every one.
  s.lock_row("patient_otp_verifications", newest->as_int());
  // Read again after the lock: while this request waited, another try may have changed the row,
  // and the check must judge it as it now stands.
  const auto row = s.query_one(q.code_by_id, {{"id", newest->as_int()}});
  // The row can have been deleted between the two reads; the patient then gets the same answer as
  // with no code.
  if (!row) {
    s.rollback();
    return {false, kNoCode, std::nullopt};
  }
  auto record = models::PatientOTPVerification::fields().from_row(*row);
  const auto outcome = record.verify(s, digits, now);
  try {
    // Committed for a wrong code too, otherwise the failed try would not be counted and guessing
    // would have no limit.
    s.commit();
  } catch (const std::exception& e) {
    // Even a right code yields no grant when its verification could not be stored, since
    // consume_booking_grant looks for that stored state.
    s.rollback();
    QN_LOG_ERROR("[OTP] Erreur commit: {}", e.what());
    return {false, "Vérification indisponible. Réessayez.", std::nullopt};
  }
  if (!outcome.success) return {false, outcome.message, std::nullopt};
  QN_LOG_INFO("[OTP] Patient {} vérifié avec succès", patient_id);
  return {true, "Identité vérifiée avec succès.", issue_booking_grant(secret_key, record, now)};
}

// The grant carries three ids and no personal detail. The JSON is base64url-encoded before
// signing, which leaves it in an alphabet that fits in URLs and form fields, and the signing time
// travels with it for the age check.
std::string issue_booking_grant(const std::string& secret_key, const models::PatientOTPVerification& code,
                                Timestamp now) {
  const nlohmann::json grant{{"otp_id", code.id}, {"patient_id", code.patient_id}, {"cabinet_id", code.cabinet_id}};
  return grant_signer(secret_key).sign_timed(crypto::jwt::base64url_encode(grant.dump()), epoch_seconds(now));
}

// Checks run from the cheapest to the database: size, signature and age, decoding, the three ids,
// then the single-use update. Each failure gives the same false. Nothing is committed here, so the
// consumption stands or falls with the caller's unit of work.
bool consume_booking_grant(sql::Session& s, const std::string& secret_key, std::string_view grant,
                           std::int64_t cabinet_id, std::int64_t patient_id, Timestamp now) {
  // Longer than any grant the application signs: not read at all.
  if (grant.empty() || grant.size() > 512) return false;
  const auto read = grant_signer(secret_key).unsign_timed(grant, kGrantMaxAgeSeconds, epoch_seconds(now));
  if (read.status != session::Signer::Status::ok) return false;
  std::string payload;
  if (!crypto::jwt::base64url_decode(read.value, payload)) return false;
  nlohmann::json content;
  if (http::parse_json_text(payload, content) != http::JsonText::ok || !content.is_object()) return false;
  const auto otp_id = grant_member(content, "otp_id"), granted_patient = grant_member(content, "patient_id"),
             granted_cabinet = grant_member(content, "cabinet_id");
  if (!otp_id || !granted_patient || !granted_cabinet) return false;
  // Ties the grant to this booking: one issued for patient 7 is refused for patient 8, and one
  // from another practice is refused as well.
  if (*granted_cabinet != cabinet_id || *granted_patient != patient_id) return false;
  // The update is both test and consumption, so of two simultaneous uses one changes the row and
  // the other counts 0. For a code verified at 10:03 and expiring at 10:10, a use at 10:05 moves
  // the expiry to 10:03 and a second finds it passed. A first use at 10:12 fails too, even if the
  // signature is still within its age.
  return s.execute(booking_sql().consume,
                   {{"id", *otp_id}, {"c", cabinet_id}, {"p", patient_id}, {"yes", true}, {"now", now}}) == 1;
}

nlohmann::ordered_json to_json(const Practitioner& p) {
  return {{"id", p.id}, {"name", p.name}, {"first_name", p.first_name}, {"last_name", p.last_name}};
}

nlohmann::ordered_json to_json(const Slot& slot) {
  return {{"time", slot.time}, {"datetime", slot.datetime}, {"end_time", slot.end_time}};
}

nlohmann::ordered_json to_json(const DateSlots& d) { return {{"date", d.date}, {"slots_count", d.slots_count}}; }

// The message is present in each answer and null when nothing matched, so the page can read it
// without testing for the key.
nlohmann::ordered_json to_json(const PatientExists& e) {
  nlohmann::ordered_json j{{"exists", e.exists}, {"telephone_exists", e.telephone_exists}, {"email_exists", e.email_exists}};
  j["message"] = e.message ? nlohmann::ordered_json(*e.message) : nlohmann::ordered_json();
  return j;
}

// The id and the masked address are null unless a patient was found; the message is filled in on
// every path of find_existing_patient.
nlohmann::ordered_json to_json(const PatientMatch& m) {
  nlohmann::ordered_json j{{"found", m.found}};
  j["patient_id"] = m.patient_id ? nlohmann::ordered_json(*m.patient_id) : nlohmann::ordered_json();
  j["patient_email"] = m.patient_email ? nlohmann::ordered_json(*m.patient_email) : nlohmann::ordered_json();
  j["message"] = m.message;
  return j;
}

}  // namespace qn::public_booking
