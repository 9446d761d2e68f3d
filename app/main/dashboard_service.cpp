/*
 * Builds the dashboard's data: monthly figures, today's remaining appointments, the next
 * appointment and the latest unpaid sessions. build() first gathers the cache keys it can already
 * name and reads them in one batch, then derives the figures' key from the grant lists and queries
 * the database for what the cache could not supply. The figures depend on the viewer's grants,
 * while the day's list depends on a version counter that a statement watch moves at each write to
 * its tables. A process-wide map, guarded by a mutex, remembers each viewer's last figures key so
 * that it can join the batch.
 */
#include "app/main/dashboard_service.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>
#include <utility>

#include "app/base/connections.hpp"
#include "app/models/user.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/mail/held_session.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/http/json_body.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/statement_hook.hpp"
#include "framework/sql/unseen_columns.hpp"

namespace qn::main::dashboard_service {

namespace {

using namespace std::chrono;
using Json = nlohmann::ordered_json;
using services::data_sharing::Viewer;

// Pads to two digits for keys and dates: 7 gives "07", 12 stays "12".
std::string two(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// Takes a local reading, not a UTC instant: just after midnight on the 1st the two can fall in
// different months, and the key must name the month the user sees. March 2024 gives "2024-03".
std::string month_key(sys_seconds local) {
  const year_month_day ymd{floor<days>(local)};
  return std::to_string(static_cast<int>(ymd.year())) + "-" + two(static_cast<unsigned>(ymd.month()));
}

using utils::french_amount;
using utils::french_date;
using utils::hour_minute;

// Writes the stored time without any zone suffix, since the appointment times are handled as local
// readings throughout; adding "Z" would make a browser shift them.
std::string iso(sys_seconds t) {
  const auto d = floor<days>(t);
  const year_month_day ymd{d};
  return std::to_string(static_cast<int>(ymd.year())) + "-" + two(static_cast<unsigned>(ymd.month())) + "-" +
         two(static_cast<unsigned>(ymd.day())) + "T" + hour_minute(t) + ":" +
         two(static_cast<unsigned>(hh_mm_ss{t - d}.seconds().count()));
}

// Shared by the day's query and the next-appointment query, which append their own conditions and
// order. The text stops after `:from`, so both must bind cabinet_id and from. The join on users is
// a left one so that an appointment without a practitioner is still listed.
constexpr const char* kRdvColumns =
    "SELECT r.id, r.date_debut, r.date_fin, r.motif, r.statut, r.patient_id, p.nom AS patient_nom,"
    " p.prenom AS patient_prenom, u.first_name AS praticien_prenom, u.last_name AS praticien_nom"
    " FROM rendezvous r JOIN patients p ON p.id = r.patient_id LEFT JOIN users u ON u.id = r.orthoptiste_id"
    " WHERE r.cabinet_id = :cabinet_id AND r.statut <> 'annulé' AND r.date_debut >= :from";

Json rdv_json(const sql::Row& r) {
  const auto debut = r.get<sys_seconds>("date_debut");
  const auto fin = r.opt<sys_seconds>("date_fin");
  // Either name may be null. With both absent the result is a single space, which is the test used
  // below to answer null; with only the last name "Martin" it is " Martin", with its leading
  // space.
  const std::string praticien =
      r.opt<std::string>("praticien_prenom").value_or("") + " " + r.opt<std::string>("praticien_nom").value_or("");
  return {{"id", r.get<std::int64_t>("id")},
          {"patient_id", r.get<std::int64_t>("patient_id")},
          {"patient_nom", r.get<std::string>("patient_prenom") + " " + r.get<std::string>("patient_nom")},
          {"orthoptiste_nom", praticien == " " ? Json(nullptr) : Json(praticien)},
          {"date_debut", iso(debut)},
          {"date_fin", fin ? Json(iso(*fin)) : Json(nullptr)},
          {"date", french_date(debut)},
          {"heure", hour_minute(debut)},
          {"heure_fin", fin ? Json(hour_minute(*fin)) : Json(nullptr)},
          {"motif", r.opt<std::string>("motif") ? Json(*r.opt<std::string>("motif")) : Json(nullptr)},
          {"statut", r.opt<std::string>("statut").value_or("")}};
}

// The day's appointments of a practice (of one user in a filtered view) with the first one after that
// day, kept in the cache under "dashboard_rdv:{cabinet}:{user or 0}:{YYYY-MM-DD}" and tagged with the
// version "dashboard_rdv_version" held when they were read. Every write of the tables they read moves
// that version (a statement watch, below), so that an entry read before a write is never served after it,
// whichever process wrote.
constexpr const char* kDayVersionKey = "dashboard_rdv_version";

// User 0 stands for the whole practice's list, so a filtered and an unfiltered view of the same
// day never share an entry. Practice 3, unfiltered, on 5 March 2024 gives
// "dashboard_rdv:3:0:2024-03-05".
std::string day_key(std::int64_t cabinet_id, std::int64_t user_id, year_month_day day) {
  return "dashboard_rdv:" + std::to_string(cabinet_id) + ":" + std::to_string(user_id) + ":" +
         std::to_string(static_cast<int>(day.year())) + "-" + two(static_cast<unsigned>(day.month())) + "-" +
         two(static_cast<unsigned>(day.day()));
}

struct DayList {
  std::vector<std::pair<std::int64_t, Json>> rows;  // start (local seconds), the appointment; earliest first
  Json next = nullptr;                              // the first appointment after the day, or null
};

// Reads back the entry day_list() writes: "v" the version, "jour" an array of [start, appointment]
// pairs, "suivant" an object or null. A different version or an unexpected shape gives nullopt,
// and the caller then queries the database, so a damaged entry costs a query and not an error.
std::optional<DayList> day_list_of(const std::string& text, const std::string& version) {
  Json doc;
  if (http::parse_json_text(text, doc) != http::JsonText::ok || !doc.is_object()) return std::nullopt;
  const auto v = doc.find("v");
  const auto rows = doc.find("jour");
  const auto next = doc.find("suivant");
  if (v == doc.end() || !v->is_string() || v->get_ref<const std::string&>() != version || rows == doc.end() ||
      !rows->is_array() || next == doc.end() || !(next->is_null() || next->is_object()))
    return std::nullopt;
  DayList out;
  for (auto& row : *rows) {
    // One malformed pair rejects the whole entry, since skipping it would silently hide an
    // appointment.
    if (!row.is_array() || row.size() != 2 || !row[0].is_number_integer() || !row[1].is_object()) return std::nullopt;
    out.rows.emplace_back(row[0].get<std::int64_t>(), std::move(row[1]));
  }
  out.next = std::move(*next);
  return out;
}

// The version to tag a new entry with; a store without one is given one unlike any earlier count.
std::optional<std::string> day_version(services::RedisService* cache, const std::optional<std::string>& read) {
  if (read) return read;
  try {
    // A clock count is used and not 1, because a counter restarted low after the key was lost
    // could come to equal the version of an entry still in the cache and make it look current.
    const auto fresh = std::to_string(system_clock::now().time_since_epoch().count());
    cache->redis_cache().set(kDayVersionKey, fresh, std::nullopt, true);
    // The value is read back instead of returning `fresh`, so that the tag is what the store
    // really holds if another process set the key at the same moment.
    return cache->redis_cache().get(kDayVersionKey);
  } catch (const std::exception& e) {
    // Without a version the list is neither taken from the cache nor written to it; the page is
    // still served from the database.
    QN_LOG_ERROR("Erreur Redis {}: {}", kDayVersionKey, e.what());
    return std::nullopt;
  }
}

DayList day_list(services::Connections& connections, services::RedisService* cache, const Viewer& viewer, bool filtered,
                 year_month_day today, const std::optional<std::string>& version_read,
                 const std::optional<std::string>& cached_text, int ttl) {
  // The version is settled before any query runs. A write that lands during the queries moves the
  // counter, so the entry stored below carries the older version and is refused at the next read;
  // taking the version afterwards could tag old rows as current.
  const std::optional<std::string> version = cache ? day_version(cache, version_read) : std::nullopt;
  if (version && cached_text)
    if (auto kept = day_list_of(*cached_text, *version)) return std::move(*kept);
  const sys_seconds day_start = sys_days{today};
  const sys_seconds tomorrow = sys_days{today} + days{1};
  std::string own_rdv;
  sql::Params params{{"cabinet_id", viewer.cabinet_id}};
  if (filtered) {
    own_rdv = " AND r.orthoptiste_id = :user_id";
    params.emplace_back("user_id", viewer.user_id);
  }
  sql::Session& s = connections.session();
  DayList out;
  {
    // A copy, because the day's query needs both bounds while the second query reuses `params`
    // with only `from`, set to tomorrow. The day is the half-open range from midnight to midnight:
    // an appointment at 00:00 tomorrow belongs to `next`, not to today.
    auto p = params;
    p.emplace_back("from", day_start);
    p.emplace_back("until", tomorrow);
    for (const auto& r :
         s.query(std::string(kRdvColumns) + own_rdv + " AND r.date_debut < :until ORDER BY r.date_debut, r.id", p))
      out.rows.emplace_back(r.get<sys_seconds>("date_debut").time_since_epoch().count(), rdv_json(r));
  }
  params.emplace_back("from", tomorrow);
  // No upper bound, so this finds the first appointment however far ahead; `next` stays null when
  // there is none.
  if (auto r = s.query_one(std::string(kRdvColumns) + own_rdv + " ORDER BY r.date_debut, r.id LIMIT 1", params))
    out.next = rdv_json(*r);
  if (version) {
    Json rows = Json::array();
    for (const auto& [start, rdv] : out.rows) rows.push_back(Json::array({start, rdv}));
    try {
      // The key repeats the one build() put in its batch; the two must be composed from the same
      // practice, user and day, or the entry would be written where nobody reads it.
      cache->set_cache_text(day_key(viewer.cabinet_id, filtered ? viewer.user_id : 0, today),
                            Json{{"v", *version}, {"jour", std::move(rows)}, {"suivant", out.next}}.dump(), ttl);
    } catch (const nlohmann::json::exception&) {
      // A text that is not UTF-8 is served as read, and not kept.
    }
  }
  return out;
}

// The figures' key each viewer was last given in this process, read with the grant lists as a guess and
// used only when the lists read give that same key (at most kGuessesMax viewers kept).
constexpr std::size_t kGuessesMax = 4096;
// Guards `guesses`, which all requests of the process share. The lock is held only for the map
// operation, never during a cache or database call.
std::mutex guesses_mutex;
// The service's address is part of the key, so two cache services in one process do not exchange
// guesses.
std::map<std::tuple<const services::RedisService*, std::int64_t, std::int64_t>, std::string> guesses;

std::optional<std::string> guessed_key(const services::RedisService* cache, const Viewer& viewer) {
  std::lock_guard lock(guesses_mutex);
  const auto it = guesses.find({cache, viewer.cabinet_id, viewer.user_id});
  if (it == guesses.end()) return std::nullopt;
  return it->second;
}

void keep_guess(const services::RedisService* cache, const Viewer& viewer, const std::string& key) {
  std::lock_guard lock(guesses_mutex);
  // A full map is emptied instead of evicting one entry. The loss is small: each viewer's next
  // page reads its figures with a separate cache call and records its key again.
  if (guesses.size() >= kGuessesMax) guesses.clear();
  guesses.insert_or_assign({cache, viewer.cabinet_id, viewer.user_id}, key);
}

// --- the statement watch that moves the version ---

// The tables the day's list reads: appointments, patients (names) and users (practitioners' names).
constexpr std::string_view kDayTables[] = {"rendezvous", "patients", "users"};

// Declared before day_writes, whose callback uses it: objects of one source file are initialised
// in order of definition, so the stores exist before the watch can call back.
services::WatchedStores day_watched;

void bump_day_versions() { day_watched.increment_in_cache(kDayVersionKey); }

const sql::WriteWatch day_writes{kDayTables, bump_day_versions};
// A user's sign-in time (and the time of a change) shows in no day's list.
constexpr std::string_view kUnseenUserColumns[] = {"last_login", "updated_at"};
// The comma expression exists to make the registration run during static initialisation, after
// day_writes has been built. Without it each sign-in, which updates users, would move the version
// and discard the day lists of all practices.
[[maybe_unused]] const bool day_ignores_sign_ins = (sql::ignore_updates_of(day_writes, "users", kUnseenUserColumns), true);

}  // namespace

// Turns a set of ids into a short key part that does not depend on order or repeats: {3, 1, 3} and
// {1, 3} both hash the text "1,3". The mixing is 64-bit FNV-1a, whose result is the same in every
// process, which std::hash does not promise and a shared cache needs.
std::uint64_t ids_hash(std::vector<std::int64_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::uint64_t h = 14695981039346656037ull;
  auto mix = [&h](char c) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  };
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // The comma keeps {1, 23} apart from {12, 3}, which would both read "123" without it.
    if (i) mix(',');
    for (char c : std::to_string(ids[i])) mix(c);
  }
  return h;
}

// The key must change with whatever changes the figures. With no list in the view, all such
// viewers share "dashboard_stats:7:2024-03"; otherwise the user and the three lists are added, so
// a grant given or withdrawn leads to another key at once and the former entry is simply no longer
// read.
std::string cache_key(std::int64_t cabinet_id, const std::string& month, const SharingView& view) {
  std::string key = "dashboard_stats:" + std::to_string(cabinet_id) + ":" + month;
  if (!view.patients && !view.bilans && !view.comptabilite) return key;
  auto part = [](const std::optional<std::vector<std::int64_t>>& ids) {
    // An absent list is "0", while an empty one hashes to the starting value, so "no restriction
    // recorded" and "nobody" stay distinct.
    return ids ? std::to_string(ids_hash(*ids)) : std::string("0");
  };
  key += ":u" + std::to_string(view.user_id) + ":p" + part(view.patients) + ":b" + part(view.bilans) + ":c" +
         part(view.comptabilite);
  return key;
}

// Cents become a decimal amount only here, at the edge: 12345 gives 123.45. Sums are kept as
// integers before that, so no rounding builds up.
Json Figures::to_json() const {
  return {{"total_patients", total_patients},
          {"bilans_ce_mois", bilans_ce_mois},
          {"ca_ce_mois", static_cast<double>(ca_ce_mois_cents) / 100.0},
          {"total_utilisateurs", total_utilisateurs}};
}

// Needs the month's start twice: creation times of bilans are compared in UTC and session days in
// local time. Where local time is one hour ahead, 1 March begins on the last day of February at
// 23:00 UTC, and a bilan created in that hour counts for March.
Figures compute_figures(sql::Session& s, services::RedisService* cache, const Viewer& viewer, sys_seconds month_start_local,
                        sys_seconds month_start_utc) {
  // One statement for the four figures; each kind's sharing condition comes from the sharing filter.
  const auto patients = services::data_sharing::owner_filter(s, cache, viewer, "p.created_by", "patients", false, "fp");
  const auto bilans = services::data_sharing::owner_filter(s, cache, viewer, "b.orthophoniste_id", "bilans", false, "fb");
  const auto comptes = services::data_sharing::owner_filter(s, cache, viewer, "se.orthoptiste_id", "comptabilite", false, "fc");
  auto [users_where, users_params] = models::User::get_non_superadmin_users_query(s, viewer.cabinet_id);
  const std::string sql =
      "SELECT (SELECT COUNT(*) FROM patients p WHERE p.cabinet_id = :cabinet_id AND " + patients.condition +
      ") AS total_patients,"
      " (SELECT COUNT(*) FROM bilans b WHERE b.cabinet_id = :cabinet_id AND b.date_creation >= :month_utc AND " +
      bilans.condition +
      ") AS bilans_ce_mois,"
      " (SELECT COALESCE(SUM(se.montant_total), 0) FROM seances se WHERE se.cabinet_id = :cabinet_id"
      " AND se.date_seance >= :month_local AND " +
      comptes.condition +
      ") AS ca_cents,"
      " (SELECT COUNT(*) FROM users u WHERE " +
      users_where + ") AS total_utilisateurs";
  // A session's day is stored as a date: bound as one, so that SQLite's text comparison keeps the 1st.
  sql::Params params{{"month_utc", month_start_utc}, {"month_local", utils::iso_date(month_start_local)}};
  // The parameters of the sub-queries all end up in one list, which is why each owner_filter call
  // above is given its own tag: "fp", "fb", "fc".
  for (const sql::Params* list : {&patients.params, &bilans.params, &comptes.params, &std::as_const(users_params)})
    params.insert(params.end(), list->begin(), list->end());
  // users_params already names cabinet_id for the users' sub-query.
  const auto row = s.query_one(sql, params);
  // A result without a row gives the default figures; a practice without sessions still gets a sum
  // of 0 through COALESCE.
  Figures f;
  if (!row) return f;
  f.total_patients = row->get<std::int64_t>("total_patients");
  f.bilans_ce_mois = row->get<std::int64_t>("bilans_ce_mois");
  f.ca_ce_mois_cents = (*row)["ca_cents"].as_cents();
  f.total_utilisateurs = row->get<std::int64_t>("total_utilisateurs");
  return f;
}

// The order matters: the batch read comes first, the grants in it decide the figures' key, and
// that key decides whether the guessed text may be used. The cache may be null, in which case
// everything comes from the database and nothing is counted or stored.
Page build(services::Connections& connections, services::RedisService* cache, const Viewer& viewer,
           system_clock::time_point now, int ttl) {
  // One reading of the clock serves the day, the month and the remaining-appointments test, so a
  // request that straddles midnight cannot mix two days.
  const sys_seconds local_now = utils::local_reading(now);
  const year_month_day today{floor<days>(local_now)};
  const sys_seconds month_start = sys_days{today.year() / today.month() / 1};
  const std::string month = month_key(local_now);
  const bool filtered = services::data_sharing::should_filter_by_practitioner(viewer);

  // A filtered view lists the user's own appointments and unpaid sessions.
  std::string own_seances;
  sql::Params seance_params{{"cabinet_id", viewer.cabinet_id}};
  if (filtered) {
    own_seances = " AND se.orthoptiste_id = :user_id";
    seance_params.emplace_back("user_id", viewer.user_id);
  }
  // The text and its parameters are also what the cached rows are keyed by, so the same pair must
  // go to billing_rows_key, kept_billing_rows and cached_billing_rows_read. The id breaks ties
  // between sessions of one date, which keeps the ten rows stable.
  const std::string unpaid_sql =
      "SELECT se.id, se.date_seance, se.montant_total, se.statut, se.patient_id,"
      " p.nom AS patient_nom, p.prenom AS patient_prenom FROM seances se"
      " JOIN patients p ON p.id = se.patient_id"
      " WHERE se.cabinet_id = :cabinet_id AND se.statut <> 'Payé'" +
      own_seances + " ORDER BY se.date_seance DESC, se.id DESC LIMIT 10";

  // One round trip for what the page reads by keys known now: the three grant lists, the day's
  // appointments with their version, and the unpaid sessions kept with the billing rows.
  constexpr const char* kFilteredKinds[] = {"patients", "bilans", "comptabilite"};
  std::vector<std::string> keys;
  if (filtered)
    for (const char* kind : kFilteredKinds) keys.push_back(services::data_sharing::grants_cache_key(viewer.user_id, kind));
  // Positions are noted as keys are added, since they vary. For a filtered view the grants are at
  // 0 to 2, the version at 3, the day's list at 4 and the unpaid rows at 5; unfiltered, the
  // version is at 0.
  const std::size_t day_at = keys.size();
  keys.push_back(kDayVersionKey);
  keys.push_back(day_key(viewer.cabinet_id, filtered ? viewer.user_id : 0, today));
  const auto unpaid_key = services::billing_rows_key(viewer.cabinet_id, unpaid_sql, seance_params);
  const std::size_t unpaid_at = keys.size();
  if (unpaid_key) keys.push_back(*unpaid_key);
  const std::optional<std::string> guess = cache ? guessed_key(cache, viewer) : std::nullopt;
  // Must remain the last key added: the guess's text is later taken with texts.back().
  if (guess) keys.push_back(*guess);
  std::vector<std::optional<std::string>> texts =
      cache ? services::get_cache_texts(*cache, keys) : std::vector<std::optional<std::string>>(keys.size());
  // Makes the fixed positions valid to index even if the read returned fewer texts than keys; the
  // added ones count as missing.
  texts.resize(keys.size());

  SharingView view;
  view.user_id = viewer.user_id;
  if (filtered) {
    // Uses the text from the batch when it is acceptable, and asks for a session only when it is
    // not, so a fully cached page need not touch the database for its grants.
    const auto grants = [&](const char* kind, const std::optional<std::string>& text) {
      if (auto kept = services::data_sharing::kept_accessible_user_ids_read(viewer, text)) return std::move(*kept);
      return services::data_sharing::accessible_user_ids_read(connections.session(), cache, viewer, kind, text);
    };
    view.patients = grants(kFilteredKinds[0], texts[0]);
    view.bilans = grants(kFilteredKinds[1], texts[1]);
    view.comptabilite = grants(kFilteredKinds[2], texts[2]);
  }

  Page page;
  page.cache_key = cache_key(viewer.cabinet_id, month, view);
  std::optional<nlohmann::json> cached;
  // The guess was read before the grants were known, so its figures may be shown only if the key
  // computed from the current grants is the same. Otherwise its text is ignored, as it could hold
  // figures of users whose sharing has since ended.
  if (guess && *guess == page.cache_key) {
    if (texts.back()) {
      nlohmann::json stored;
      if (http::parse_json_text(*texts.back(), stored) == http::JsonText::ok) cached = std::move(stored);
    }
  } else if (cache) {
    // Reached when there was no guess or it was outdated; a correct guess whose text was missing
    // is already a known miss and is not read a second time.
    cached = cache->get_cache(page.cache_key);
  }
  // An absent guess also compares unequal, so a first visit is recorded; an unchanged key skips
  // the lock.
  if (cache && guess != page.cache_key) keep_guess(cache, viewer, page.cache_key);
  if (cached && cached->is_object()) {
    // The cache hands back the plain JSON type while the page holds the ordered one, so the value
    // passes through its text. Anything but an object is treated as a miss and recomputed.
    page.stats = Json::parse(cached->dump());
    page.from_cache = true;
    if (cache) cache->increment_counter("cache_hit:dashboard_stats:" + month, viewer.cabinet_id);
  } else {
    page.stats = compute_figures(connections.session(), cache, viewer, month_start, utils::utc_of_local(month_start))
                     .to_json();
    if (cache) {
      // A refused write is only logged: the figures just computed are served all the same, and the
      // next request computes them again.
      if (!cache->set_cache(page.cache_key, nlohmann::json::parse(page.stats.dump()), ttl))
        QN_LOG_WARNING("Echec mise en cache stats dashboard: écriture refusée pour {}", page.cache_key);
      cache->increment_counter("cache_miss:dashboard_stats:" + month, viewer.cabinet_id);
    }
  }

  // Today's remaining appointments from the day's list, the next one from the first after today.
  const DayList day = day_list(connections, cache, viewer, filtered, today, texts[day_at], texts[day_at + 1], ttl);
  // The cached list holds the entire day and the passing of time is applied here, so one entry
  // serves from morning to evening. At 14:30 an appointment that began at 14:00 is left out, even
  // if it is still under way. Both sides of the comparison are local seconds.
  page.rdv_jour = Json::array();
  for (const auto& [start, rdv] : day.rows)
    if (start >= local_now.time_since_epoch().count()) page.rdv_jour.push_back(rdv);
  // Falls back to the first appointment after today when none remains, and to null when there is
  // none at all.
  page.prochain_rdv = !page.rdv_jour.empty() ? page.rdv_jour.front() : day.next;

  page.seances_impayees = Json::array();
  // Planned at every request, this statement cost most of the page's database time: its rows are kept
  // with the practice's billing figures, dropped by every billing session write and patient change.
  const std::optional<std::string> no_text;
  // Bound by reference to avoid copying the text, which is why the empty fallback is a named
  // variable that lives as long as the function.
  const std::optional<std::string>& unpaid_text = unpaid_key ? texts[unpaid_at] : no_text;
  // The batch's text is tried first; the session is requested only when it gives no rows, and the
  // same text is passed on to that call.
  auto unpaid = services::kept_billing_rows(unpaid_sql, seance_params, unpaid_text);
  if (!unpaid)
    unpaid = services::cached_billing_rows_read(connections.session(), cache, viewer.cabinet_id, unpaid_sql,
                                                seance_params, unpaid_text);
  for (const auto& r : *unpaid) {
    const auto cents = r["montant_total"].as_cents();
    page.seances_impayees.push_back({{"id", r.get<std::int64_t>("id")},
                                     {"patient_id", r.get<std::int64_t>("patient_id")},
                                     {"patient_nom", r.get<std::string>("patient_prenom") + " " +
                                                         r.get<std::string>("patient_nom")},
                                     {"date_seance", french_date(r.get<sys_seconds>("date_seance"))},
                                     {"montant_total", static_cast<double>(cents) / 100.0},
                                     {"montant_formatted", french_amount(cents)},
                                     {"statut", r.get<std::string>("statut")}});
  }
  return page;
}

// For callers that already have a session: wraps it as a connections object so that both overloads
// follow one path. The wrapper lives until the inner call returns, and the session must remain
// valid as long.
Page build(sql::Session& s, services::RedisService* cache, const Viewer& viewer, system_clock::time_point now, int ttl) {
  services::HeldSession held(s);
  return build(held, cache, viewer, now, ttl);
}

bool writes_appointment_tables(std::string_view sql) { return day_writes.may_write(sql); }

// Registers a store whose version must move when the watched tables are written. A null pointer is
// ignored, so a start without Redis needs no special case.
void watch(const std::shared_ptr<services::RedisService>& redis) {
  if (!redis) return;
  day_watched.add(redis);
}

// Rounds instead of truncating, because a decimal amount is seldom exact in binary: 0.29 times 100
// is slightly below 29, and a plain cast would show 28 cents.
std::string format_euros(double amount) { return french_amount(std::llround(amount * 100.0)); }

std::int64_t invalidate(services::RedisService* cache, std::int64_t cabinet_id) {
  return services::invalidate_dashboard(cache, cabinet_id);
}

}  // namespace qn::main::dashboard_service
