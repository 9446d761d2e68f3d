/*
 * Decides whether a practitioner can take an appointment at a given time, and uses the same rules
 * to create a series and to list a day's free starts; it also cancels the appointments on a new
 * absence's days. Loaders read the rows of one practice and one practitioner, then rule functions
 * without queries judge a slot on them, giving a refusal text or nothing. check_disponibilite
 * loads and judges rule by rule, while get_creneaux_disponibles loads the day once and tests every
 * candidate, so a new rule must be added to both.
 */
#include "app/planning/availability.hpp"

#include <algorithm>
#include <chrono>

#include "app/models/model_error.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/local_time.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::planning {

namespace {

using namespace std::chrono;
using models::Absence;
using models::DisponibiliteOrthoptiste;
using models::HoraireTravail;
using models::JourFerie;
using models::RendezVous;
using sql::Timestamp;
using Rule = std::optional<std::string>;

// An active appointment as the overlap rule reads it.
struct BusyRdv {
  std::int64_t id = 0;
  Timestamp debut{}, fin{};
  std::string patient;
};

// A period as the absence rule compares it: to the microsecond, so that a date's end is its last instant.
struct AbsencePeriod {
  sys_time<microseconds> start, end;
  // Both days are inclusive: a period within one day has first equal to last.
  sys_days first, last;
};

// The query texts, with named parameters. Where one row is wanted, the order by id makes the
// lowest id win among duplicates, so repeated calls answer alike.
struct AvailabilitySql {
  // Appointments are kept within one day; the look-back of one more day still sees a row that crossed
  // midnight, and bounds the index range to the days around the slot.
  const std::string busy =
      "SELECT r.id, r.date_debut, r.date_fin, p.prenom, p.nom FROM rendezvous r JOIN patients p ON p.id = r.patient_id"
      " WHERE r.cabinet_id = :c AND r.orthoptiste_id = :o AND r.statut IN (:confirme, :attente)"
      " AND r.date_debut >= :lookback AND r.date_debut < :fin AND r.date_fin > :debut AND r.id <> :exclude"
      " ORDER BY r.date_debut, r.id";
  // Compares whole days, both ends included, so it also returns absences whose hours miss the
  // slot; absence_overlaps settles those. The order decides which absence is reported when several
  // overlap.
  const std::string absences = "SELECT " + Absence::fields().select_list() +
                               " FROM absences WHERE cabinet_id = :c AND orthoptiste_id = :o AND date_debut <= :last"
                               " AND date_fin >= :first ORDER BY date_debut, id";
  const std::string ferie = "SELECT " + JourFerie::fields().select_list("jf") +
                            " FROM jours_feries jf JOIN users u ON u.cabinet_id = jf.cabinet_id"
                            " WHERE u.id = :o AND u.cabinet_id = :c AND jf.cabinet_id = :c AND jf.date = :d"
                            " AND jf.is_active = :yes ORDER BY jf.id LIMIT 1";
  // Does not filter on is_active, unlike the availability query below: hours_rule must tell an
  // inactive day, which refuses the slot, from a missing row, which sets no limit.
  const std::string horaires = "SELECT " + HoraireTravail::fields().select_list() +
                               " FROM horaires_travail WHERE cabinet_id = :c AND orthoptiste_id = :o"
                               " AND jour_semaine = :j ORDER BY id LIMIT 1";
  // Only an active row counts here, since a day without one simply has no grid and so no free
  // starts.
  const std::string dispo = "SELECT " + DisponibiliteOrthoptiste::fields().select_list() +
                            " FROM disponibilites_orthoptiste WHERE cabinet_id = :c AND orthoptiste_id = :o"
                            " AND jour_semaine = :j AND is_active = :yes ORDER BY id LIMIT 1";
  // The status condition leaves rows that are already cancelled or finished untouched, so running
  // it again for the same absence neither rewrites their notes nor raises ics_sequence a second
  // time.
  const std::string cancel = "UPDATE rendezvous SET statut = :annule, notes = :notes, updated_at = :now,"
                             " ics_sequence = ics_sequence + 1"
                             " WHERE cabinet_id = :c AND orthoptiste_id = :o AND statut IN (:confirme, :attente)"
                             " AND date_debut >= :from AND date_debut < :to RETURNING " +
                             RendezVous::fields().select_list();
};

// Built on the first call and kept for the program's life. A local static is initialised once even
// with several threads, and it delays the calls to the models' fields() until a query is needed.
const AvailabilitySql& availability_sql() {
  static const AvailabilitySql q;
  return q;
}

// Gives nothing both for an absent time and for one that cannot be read, so callers test a single
// case.
std::optional<seconds> slot_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return utils::read_time_of_day(*text);
}

// Drops the date, so two results can be compared only when both moments fall on the same day.
seconds time_of(Timestamp t) { return t - floor<days>(t); }

// Reads the active appointments that overlap the given range, with the patient's name for the
// refusal text. Without an exclusion the id 0 is sent, which relies on no appointment having that
// id.
std::vector<BusyRdv> load_busy(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id, Timestamp debut,
                               Timestamp fin, std::optional<std::int64_t> exclude) {
  std::vector<BusyRdv> out;
  const auto rows = s.query(availability_sql().busy, {{"c", cabinet_id},
                                                      {"o", orthoptiste_id},
                                                      {"confirme", models::kStatutConfirme},
                                                      {"attente", models::kStatutEnAttente},
                                                      {"lookback", Timestamp{floor<days>(debut) - days{1}}},
                                                      {"fin", fin},
                                                      {"debut", debut},
                                                      {"exclude", exclude.value_or(0)}});
  out.reserve(rows.size());
  for (const auto& r : rows)
    out.push_back({r.get<std::int64_t>("id"), r.get<Timestamp>("date_debut"), r.get<Timestamp>("date_fin"),
                   r.get<std::string>("prenom") + " " + r.get<std::string>("nom")});
  return out;
}

// The bounds are crossed on purpose: an absence touches the range when it starts by the last day
// and ends on or after the first. For 10 to 12 March, one from 5 to 10 March is kept and one
// ending on 9 March is not.
std::vector<Absence> load_absences(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                   sys_days first, sys_days last) {
  std::vector<Absence> out;
  for (const auto& r : s.query(availability_sql().absences, {{"c", cabinet_id},
                                                             {"o", orthoptiste_id},
                                                             {"last", utils::iso_date(last)},
                                                             {"first", utils::iso_date(first)}}))
    out.push_back(Absence::fields().from_row(r));
  return out;
}

std::optional<HoraireTravail> load_horaires(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                            int jour) {
  auto row = s.query_one(availability_sql().horaires, {{"c", cabinet_id}, {"o", orthoptiste_id}, {"j", jour}});
  if (!row) return std::nullopt;
  return HoraireTravail::fields().from_row(*row);
}

// The rules, each on facts already read, so that the single check and the day's finder answer alike.

Rule same_day_rule(Timestamp start, Timestamp end) {
  // An appointment of zero length is refused here too.
  if (end <= start) return kFinAvantDebut;
  // The end's own date counts, so 23:30 to 00:00 is refused: midnight already belongs to the next
  // day.
  if (floor<days>(start) != floor<days>(end)) return kMemeJour;
  return std::nullopt;
}

// Both comparisons are strict, so appointments may touch. With 09:00 to 09:30 taken, 09:30 to
// 10:00 passes, while 09:15 to 09:45 is refused because 09:00 < 09:45 and 09:30 > 09:15.
Rule overlap_rule(const std::vector<BusyRdv>& busy, Timestamp start, Timestamp end,
                  std::optional<std::int64_t> exclude) {
  for (const auto& r : busy) {
    // Repeats the query's exclusion, so the rule also holds on a list that was loaded without one.
    if (exclude && r.id == *exclude) continue;
    if (r.debut < end && r.fin > start)
      return "Créneau occupé par " + r.patient + " de " + utils::hh_mm(time_of(r.debut)) + " à " +
             utils::hh_mm(time_of(r.fin));
  }
  return std::nullopt;
}

// An absence with hours repeats its window on each of its days. Take 10 to 12 March, 14:00 to
// 16:00. For 11 March 15:00 to 15:30, d is 11 March and both comparisons hold, so it overlaps. For
// 11 March 16:00 to 16:30, the window still to end is that of 12 March, so d passes the period's
// last day and the answer is no.
bool absence_overlaps(const Absence& a, const AbsencePeriod& p) {
  const sys_days a0 = floor<days>(a.date_debut), a1 = floor<days>(a.date_fin);
  if (a0 > p.last || a1 < p.first) return false;
  if (a.all_day()) return true;
  const auto h0 = slot_time(a.heure_debut), h1 = slot_time(a.heure_fin);
  // Without both hours there is no window to compare, and the absence does not block the period.
  if (!h0 || !h1) return false;
  // The earliest shared day whose window ends after the period starts is the only one worth testing:
  // a later day's window starts later still.
  const sys_days d = std::max({a0, p.first, floor<days>(p.start - *h1) + days{1}});
  // The bound on d comes first because d may lie after the absence or after the period. The hour
  // comparisons are strict, so a period that starts just as the window ends is free.
  return d <= std::min(a1, p.last) && p.start < d + *h1 && p.end > d + *h0;
}

// The pointer refers to an element of the caller's vector: use or copy it before that vector goes
// away. The first match in list order wins.
const Absence* absence_rule_match(const std::vector<Absence>& absences, const AbsencePeriod& p) {
  for (const auto& a : absences)
    if (absence_overlaps(a, p)) return &a;
  return nullptr;
}

// Keeps the exact moments next to the days they fall on, because all-day absences are judged by
// days and the others by moments.
AbsencePeriod datetime_period(Timestamp start, Timestamp end) {
  return {start, end, floor<days>(start), floor<days>(end)};
}

Rule absence_rule(const std::vector<Absence>& absences, Timestamp start, Timestamp end) {
  if (const Absence* a = absence_rule_match(absences, datetime_period(start, end)))
    return "L'orthoptiste est absent(e) : " + a->motif;
  return std::nullopt;
}

Rule ferie_rule(const std::optional<JourFerie>& ferie) {
  if (ferie) return "Jour férié : " + ferie->nom;
  return std::nullopt;
}

// No row for the weekday means no limit. Otherwise the slot must lie within the opening hours,
// limits included, and clear of the break. With 08:00 to 18:00 and a break from 12:00 to 13:00,
// 11:30 to 12:00 passes and 11:45 to 12:15 is refused.
Rule hours_rule(const std::optional<HoraireTravail>& h, Timestamp start, Timestamp end) {
  if (!h) return std::nullopt;
  if (!h->is_active) return "Ce praticien ne travaille pas le " + models::nom_jour_semaine(models::jour_semaine_of(start));
  const auto open = slot_time(h->heure_debut), close = slot_time(h->heure_fin);
  if (!open || !close) return std::nullopt;
  // Relies on same_day_rule having passed. A slot from 17:00 to 01:00 would otherwise show an end
  // of 01:00, earlier than any usual closing time, and get through.
  const seconds from = time_of(start), to = time_of(end);
  if (from < *open) return "Hors horaires de travail : le cabinet ouvre à " + utils::hh_mm(*open);
  if (to > *close) return "Hors horaires de travail : le cabinet ferme à " + utils::hh_mm(*close);
  const auto p0 = slot_time(h->pause_debut), p1 = slot_time(h->pause_fin);
  // The break applies only when both of its ends can be read.
  if (p0 && p1 && from < *p1 && to > *p0)
    return "Ce créneau chevauche la pause (" + utils::hh_mm(*p0) + " - " + utils::hh_mm(*p1) + ")";
  return std::nullopt;
}

// A text means refused; no text gives the default SlotCheck, which is available.
SlotCheck slot_answer(Rule r) {
  if (r) return {false, std::move(r)};
  return {};
}

}  // namespace

// Each step queries only once the previous rule has passed, so a slot refused early costs fewer
// reads and the message is that of the first failing rule.
SlotCheck check_disponibilite(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id, Timestamp start,
                              Timestamp end, std::optional<std::int64_t> exclude_id) {
  // Must stay first: the hours rule below takes the weekday from the start alone and compares
  // times without their dates.
  if (auto r = same_day_rule(start, end)) return slot_answer(std::move(r));
  if (auto r = overlap_rule(load_busy(s, cabinet_id, orthoptiste_id, start, end, exclude_id), start, end, exclude_id))
    return slot_answer(std::move(r));
  if (auto r = absence_rule(load_absences(s, cabinet_id, orthoptiste_id, floor<days>(start), floor<days>(end)), start,
                            end))
    return slot_answer(std::move(r));
  if (auto r = ferie_rule(is_jour_ferie(s, cabinet_id, orthoptiste_id, start))) return slot_answer(std::move(r));
  return slot_answer(
      hours_rule(load_horaires(s, cabinet_id, orthoptiste_id, models::jour_semaine_of(start)), start, end));
}

std::optional<Absence> check_absence(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                     Timestamp start, Timestamp end) {
  const auto p = datetime_period(start, end);
  const auto absences = load_absences(s, cabinet_id, orthoptiste_id, p.first, p.last);
  // Returns a copy, since the match points into the local vector.
  if (const Absence* a = absence_rule_match(absences, p)) return *a;
  return std::nullopt;
}

std::optional<Absence> check_absence_days(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                          Timestamp first_day, Timestamp last_day) {
  const sys_days first = floor<days>(first_day), last = floor<days>(last_day);
  // The period ends one microsecond before the day after the last one. Ending at that midnight
  // itself would put the end on a day outside first to last.
  const AbsencePeriod p{first, last + days{1} - microseconds{1}, first, last};
  const auto absences = load_absences(s, cabinet_id, orthoptiste_id, first, last);
  if (const Absence* a = absence_rule_match(absences, p)) return *a;
  return std::nullopt;
}

// Only the date part of the argument counts, so any time of that day gives the same answer.
std::optional<JourFerie> is_jour_ferie(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                       Timestamp date) {
  auto row = s.query_one(availability_sql().ferie, {{"o", orthoptiste_id},
                                                    {"c", cabinet_id},
                                                    {"d", utils::iso_date(floor<days>(date))},
                                                    {"yes", true}});
  if (!row) return std::nullopt;
  return JourFerie::fields().from_row(*row);
}

// All the checks that throw come before the loop, so a refused series has inserted nothing. A
// record that is not recurrent, or has no end date, gives an empty list rather than an error.
std::vector<RendezVous> creer_recurrence(sql::Session& s, const RendezVous& first) {
  std::vector<RendezVous> out;
  if (!first.is_recurrent.value_or(false) || !first.recurrence_end_date) return out;
  const std::string type = first.recurrence_type.value_or("");
  const bool weekly = type == "hebdomadaire";
  if (!weekly && type != "mensuel") throw models::ModelError(kTypeRecurrenceInconnu);
  const int interval = first.recurrence_interval.value_or(1);
  if (interval < 1 || interval > 52) throw models::ModelError(kIntervalleHorsBornes);
  const sys_days start_day = floor<days>(first.date_debut);
  const sys_days end_day = floor<days>(*first.recurrence_end_date);
  // From 29 February 2024, two years later is 29 February 2026, which does not exist, so the limit
  // becomes 28 February 2026. An end date equal to the limit is accepted.
  year_month_day limit = year_month_day{start_day} + years{2};
  if (!limit.ok()) limit = limit.year() / limit.month() / last;  // 29 February
  if (end_day > sys_days{limit}) throw models::ModelError(kFinRecurrenceTropLoin);

  const auto length = first.date_fin - first.date_debut;
  const year_month first_month{year_month_day{start_day}.year(), year_month_day{start_day}.month()};
  // At most two years of steps of at least a week: the loop ends by the end date.
  for (int k = 1;; ++k) {
    Timestamp at{};
    if (weekly) {
      // Counts from the first appointment, not from the last one created, so a skipped occurrence
      // does not shift those after it.
      at = utils::add_weeks(first.date_debut, k * interval);
      if (floor<days>(at) > end_day) break;
    } else {
      // Tests the first of the target month before looking for the day, so that the loop also ends
      // on months that lack it. Without this, a series on the 31st could step past its end date
      // through the skip below.
      if (sys_days{(first_month + months{k * interval}) / 1} > end_day) break;
      // Always steps from the original date: from 31 January with interval 1, February is skipped
      // and March gets the 31st again, not the 28th.
      const auto stepped = utils::add_months_same_day(first.date_debut, k * interval);
      if (!stepped) continue;  // this month lacks the day: skipped, the series goes on
      at = *stepped;
      if (floor<days>(at) > end_day) break;
    }
    // Runs after the earlier occurrences are inserted, so each one is checked against them as well
    // as against other appointments.
    if (!check_disponibilite(s, first.cabinet_id, first.orthoptiste_id, at, at + length).available) continue;
    RendezVous r;
    r.cabinet_id = first.cabinet_id;
    r.patient_id = first.patient_id;
    r.orthoptiste_id = first.orthoptiste_id;
    r.prestation_id = first.prestation_id;
    r.date_debut = at;
    r.date_fin = at + length;
    r.motif = first.motif;
    r.notes = first.notes;
    // Occurrences start as pending whatever the first one's status. That status counts as active
    // in the overlap query, so they hold their slots.
    r.statut = models::kStatutEnAttente;
    r.parent_rdv_id = first.id;
    r.created_by = first.created_by;
    out.push_back(RendezVous::create(s, r));
  }
  return out;
}

// Selects by start day, from the first day's midnight up to the end of the last day, which is an
// excluded bound.
std::vector<RendezVous> annuler_rdv_concernes(sql::Session& s, const Absence& absence) {
  const sys_days first = floor<days>(absence.date_debut), last = floor<days>(absence.date_fin);
  std::vector<RendezVous> out;
  for (const auto& r : s.query(availability_sql().cancel, {{"annule", models::kStatutAnnule},
                                                           {"notes", "Annulé automatiquement - " + absence.motif},
                                                           {"now", sql::utc_now()},
                                                           {"c", absence.cabinet_id},
                                                           {"o", absence.orthoptiste_id},
                                                           {"confirme", models::kStatutConfirme},
                                                           {"attente", models::kStatutEnAttente},
                                                           {"from", Timestamp{first}},
                                                           {"to", utils::day_end(Timestamp{last})}}))
    out.push_back(RendezVous::fields().from_row(r));
  // RETURNING promises no row order, so the rows are sorted here; the id settles equal starts and
  // keeps the result stable.
  std::sort(out.begin(), out.end(), [](const RendezVous& a, const RendezVous& b) {
    return a.date_debut != b.date_debut ? a.date_debut < b.date_debut : a.id < b.id;
  });
  return out;
}

// The grid comes from the weekly availability row, but a start is offered only if the working
// hours, holidays, absences and appointments allow it as well.
std::vector<Timestamp> get_creneaux_disponibles(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id,
                                                Timestamp date, int duree_minutes) {
  if (duree_minutes < 5 || duree_minutes > 480) throw models::ModelError(kDureeHorsBornes);
  const sys_days day = floor<days>(date);
  const int jour = models::jour_semaine_of(Timestamp{day});
  auto row = s.query_one(availability_sql().dispo, {{"c", cabinet_id}, {"o", orthoptiste_id}, {"j", jour}, {"yes", true}});
  if (!row) return {};
  const auto dispo = DisponibiliteOrthoptiste::fields().from_row(*row);
  const auto from = utils::read_time_of_day(dispo.heure_debut), to = utils::read_time_of_day(dispo.heure_fin);
  if (!from || !to) return {};
  const auto p0 = slot_time(dispo.pause_debut), p1 = slot_time(dispo.pause_fin);

  // The day's facts, read once; each candidate then runs the same rules as the single check.
  const Timestamp day_start{day};
  // Loads whatever touches the day, from midnight to midnight; overlap_rule then narrows it to
  // each candidate.
  const auto busy = load_busy(s, cabinet_id, orthoptiste_id, day_start, day_start + days{1}, std::nullopt);
  const auto absences = load_absences(s, cabinet_id, orthoptiste_id, day, day);
  const auto ferie = is_jour_ferie(s, cabinet_id, orthoptiste_id, day_start);
  const auto horaires = load_horaires(s, cabinet_id, orthoptiste_id, jour);

  const minutes step{duree_minutes};
  std::vector<Timestamp> out;
  // The last slot may end exactly at the closing time: 09:00 to 12:00 in steps of 45 minutes gives
  // 09:00, 09:45, 10:30 and 11:15.
  for (seconds t = *from; t + step <= *to; t += step) {
    // The grid does not restart after the break. From 09:00 in steps of 50 minutes with a break
    // from 12:00 to 13:00, 11:30 and 12:20 are dropped and the next start is 13:10, not 13:00.
    if (p0 && p1 && t < *p1 && t + step > *p0) continue;
    const Timestamp start = day_start + t, end = start + step;
    // Same order as check_disponibilite, though only the yes or no matters here. On a holiday
    // every candidate fails, so the list is empty.
    if (same_day_rule(start, end) || overlap_rule(busy, start, end, std::nullopt) ||
        absence_rule(absences, start, end) || ferie_rule(ferie) || hours_rule(horaires, start, end))
      continue;
    out.push_back(start);
  }
  return out;
}

}  // namespace qn::planning
