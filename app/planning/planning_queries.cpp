/*
 * Answers the calendar's reads by turning SQL rows into JSON or small structs. The feed is the
 * central path: a key is built from the practice, the range and the practitioners the viewer may
 * see, a kept text is looked for under the current data version, and failing that the events are
 * queried, written into one string and kept. kept_calendar_feed does only the first half, without
 * a session, so it and shared_calendar_feed must build the key from the same inputs. The other
 * functions are independent reads that keep no state between calls; those that list practitioners
 * share one query and its parameters.
 */
#include "app/planning/planning_queries.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/canonical_json.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/local_time.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::planning {

namespace {

using Json = nlohmann::ordered_json;
using models::RendezVous;
using std::chrono::days;
using std::chrono::floor;

Json text_or_null(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// "HH:MM" of a stored time of day, or null.
Json short_time(const std::optional<std::string>& v) {
  // Null comes out in two cases: no stored value, and a stored text that read_time_of_day can't
  // read. A bad value therefore blanks one field instead of failing the whole answer.
  if (!v) return nullptr;
  const auto t = utils::read_time_of_day(*v);
  return t ? Json(utils::hh_mm(*t)) : Json(nullptr);
}

// One weekday's hours as both working_hours and all_working_hours send them, so a key changed here
// changes in both answers.
Json hours_row(const models::HoraireTravail& h) {
  return {{"actif", h.is_active},
          {"heure_debut", short_time(h.heure_debut)},
          {"heure_fin", short_time(h.heure_fin)},
          {"pause_debut", short_time(h.pause_debut)},
          {"pause_fin", short_time(h.pause_fin)}};
}

// The one definition of who counts as a practitioner: an active user of the practice holding one
// of two roles. The final u.id makes the order stable between people with the same names. Its
// placeholders :c, :yes, :p and :o are filled by practitioner_params, and the two must change
// together.
const std::string& practitioner_sql() {
  static const std::string sql =
      "SELECT u.id, u.first_name, u.last_name, u.email, r.name AS role_name FROM users u JOIN roles r ON r.id = u.role_id "
      "WHERE u.cabinet_id = :c AND u.is_active = :yes AND r.name IN (:p, :o) ORDER BY u.last_name, u.first_name, u.id";
  return sql;
}

// The role names are matched as exact texts against roles.name, so renaming a role in the table
// without changing it here would empty the lists built on this query.
sql::Params practitioner_params(std::int64_t cabinet_id) {
  return {{"c", cabinet_id}, {"yes", true}, {"p", "Praticien"}, {"o", "Orthoptiste"}};
}

// The row must come from a query that selects both first_name and last_name under those names.
std::string full_name_of(const sql::Row& r) {
  return r.get<std::string>("first_name") + " " + r.get<std::string>("last_name");
}

// A text as JSON writes it (the library's bytes, so the feed reads as the model's events do).
using utils::append_json_text;

// The appointment's calendar event (RendezVous::get_calendar_event) written straight into the feed's text:
// a busy week holds a thousand of them, and building each as a JSON tree first costs more than the query.
void append_rdv_event(std::string& out, const RendezVous& r, const RendezVous::Related& rel) {
  // An id alone is not enough: the service is LEFT JOINed, so the name can be missing while the id
  // is set. The title then falls back to the reason, or to the patient's name alone when that is
  // empty. With patient "A B" and service "Bilan" the title is "A B - Bilan".
  const bool with_service = r.prestation_id && rel.prestation_nom;
  std::string title = rel.patient_nom;
  if (with_service) title += " - " + *rel.prestation_nom;
  else if (!r.motif.empty()) title += " - " + r.motif;
  // Numbers, ISO dates and constants are written raw between hand-placed quotes. Text that comes
  // from data goes through append_json_text, which adds the quotes and escapes itself; writing
  // such a text directly would break the array at the first quote in it.
  out += "{\"id\":" + std::to_string(r.id) + ",\"title\":";
  append_json_text(out, title);
  out += ",\"start\":\"" + sql::format_iso(r.date_debut) + "\",\"end\":\"" + sql::format_iso(r.date_fin) +
         "\",\"backgroundColor\":";
  append_json_text(out, r.get_background_color(rel.prestation_couleur));
  out += ",\"borderColor\":";
  append_json_text(out, r.get_border_color(rel.prestation_couleur));
  // prestation_id is written whenever the appointment has one, even if prestation_nom below ends
  // up null.
  out += ",\"textColor\":\"#fff\",\"extendedProps\":{\"type\":\"rdv\",\"patient_id\":" + std::to_string(r.patient_id) +
         ",\"orthoptiste_id\":" + std::to_string(r.orthoptiste_id) + ",\"prestation_id\":" +
         (r.prestation_id ? std::to_string(*r.prestation_id) : std::string("null")) + ",\"statut\":";
  append_json_text(out, r.statut);
  out += ",\"motif\":";
  append_json_text(out, r.motif);
  out += ",\"notes\":";
  if (r.notes) append_json_text(out, *r.notes);
  else out += "null";
  out += ",\"prestation_nom\":";
  if (with_service) append_json_text(out, *rel.prestation_nom);
  else out += "null";
  // The first brace closes extendedProps, the second the event. The comma between events is left
  // to the caller.
  out += "}}";
}

// The key of a kept feed: the answer depends on the viewer only through the practitioners he may see.
std::string feed_key(std::int64_t cabinet_id, const FeedRange& range, bool narrowed, const std::vector<std::int64_t>& visible) {
  // For practice 3 with no practitioner asked for, the key reads "feed:3:-:start:end:" and then
  // the viewer's part. That part is "*" for a viewer who is not narrowed, "4,9," for one who sees
  // users 4 and 9, and nothing for one who sees nobody, so the three can't share an answer. The
  // comma after each id keeps 1,23 apart from 12,3.
  std::string key = "feed:" + std::to_string(cabinet_id) + ":" +
                    (range.orthoptiste_id ? std::to_string(*range.orthoptiste_id) : std::string("-")) + ":" +
                    sql::format_iso(range.start) + ":" + sql::format_iso(range.end) + ":";
  if (!narrowed) return key + "*";
  for (const auto id : visible) key += std::to_string(id) + ",";
  return key;
}

}  // namespace

// Returns a copy of the shared text, for callers that want a string of their own.
std::string calendar_feed(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                          std::int64_t cabinet_id, const FeedRange& range) {
  return *shared_calendar_feed(s, cache, viewer, cabinet_id, range);
}

// Each early return means the question can't be settled without the database, and leaves `looked`
// false. A null returned with `looked` true means the kept feeds were searched and had none to
// serve; only then may the caller pass look_for_kept as false to shared_calendar_feed.
std::shared_ptr<const std::string> kept_calendar_feed(const sql::Database& db, services::RedisService* cache,
                                                      const services::data_sharing::Viewer& viewer,
                                                      std::int64_t cabinet_id, const FeedRange& range, bool& looked) {
  namespace sharing = services::data_sharing;
  looked = false;
  if (!cache) return nullptr;
  const auto version = services::planning_reads::version(*cache, db, cabinet_id);
  if (!version) return nullptr;
  const bool narrowed = sharing::should_filter_by_practitioner(viewer);
  std::vector<std::int64_t> visible;
  if (narrowed) {
    // No list at all differs from an empty one: without a list the viewer's rights are unknown
    // here and the search stops, while an empty list is a valid answer and goes into the key.
    auto ids = sharing::kept_accessible_user_ids(cache, viewer, "planning");
    if (!ids) return nullptr;
    visible = std::move(*ids);
  }
  // Set only once the version and the visible ids are both known, right before the lookup.
  looked = true;
  return services::planning_reads::kept_as<std::string>(*cache, feed_key(cabinet_id, range, narrowed, visible), *version);
}

std::shared_ptr<const std::string> shared_calendar_feed(sql::Session& s, services::RedisService* cache,
                                                        const services::data_sharing::Viewer& viewer,
                                                        std::int64_t cabinet_id, const FeedRange& range,
                                                        bool look_for_kept) {
  namespace sharing = services::data_sharing;
  // Appointments are compared with the exact range, while absences, holidays and breaks work on
  // whole days. For a range starting Monday at 10:00, an appointment at 09:00 that day is left out
  // but a holiday on that Monday is included.
  const sql::Timestamp first_day = floor<days>(range.start), last_day = floor<days>(range.end);
  const bool narrowed = sharing::should_filter_by_practitioner(viewer);
  // Read before the rows: a write after this moves it, and the answer kept under it is never served again.
  const auto version = cache ? services::planning_reads::version(*cache, s, cabinet_id) : std::nullopt;
  std::vector<std::int64_t> visible;
  // Needed before the key and before the queries: the same list names the kept answer and limits
  // the rows, so an answer is never filed under a scope other than its own.
  if (narrowed) visible = sharing::get_accessible_user_ids(s, cache, viewer, "planning");
  std::string kept_key;
  if (version) {
    kept_key = feed_key(cabinet_id, range, narrowed, visible);
    if (look_for_kept)
      if (auto text = services::planning_reads::kept_as<std::string>(*cache, kept_key, *version)) return text;
  }
  // The practitioner condition on `column`: the one asked for, among those the viewer may see.
  const auto scope_of = [&](const std::string& column, sql::Params& params) {
    // Besides returning the condition, this fills `params` with :c and whatever the condition
    // names, so it is called once per query, on a fresh list. The text starts with " AND" and has
    // to follow an existing WHERE clause. `column` is pasted into the SQL, so it must stay a
    // literal from this code.
    params.emplace_back("c", cabinet_id);
    std::string cond;
    if (range.orthoptiste_id) {
      cond += " AND " + column + " = :o";
      params.emplace_back("o", *range.orthoptiste_id);
    }
    if (narrowed) {
      // An empty "IN ()" is not standard SQL, so a viewer who may see nobody gets a condition that
      // is never true.
      if (visible.empty()) return cond + " AND 1 = 0";
      cond += " AND " + column + " IN (";
      for (std::size_t i = 0; i < visible.size(); ++i) {
        const std::string name = "v" + std::to_string(i);
        // Ids 4 and 9 give "IN (:v0, :v1)" with v0 = 4 and v1 = 9.
        cond += (i ? ", :" : ":") + name;
        params.emplace_back(name, visible[i]);
      }
      cond += ")";
    }
    return cond;
  };
  std::string text = "[";
  const auto append = [&text](const Json& event) {
    // The text starts as "[", so a size above 1 means an event is already there and a comma is
    // due. The appointment loop makes the same test, which lets the sections follow one another
    // even when some are empty.
    if (text.size() > 1) text += ',';
    text += event.dump();
  };

  {
    // Only what the events show, read by position: a busy month holds thousands of rows.
    static const std::string sql =
        "SELECT r.id, r.patient_id, r.orthoptiste_id, r.prestation_id, r.date_debut, r.date_fin, r.motif, r.notes, "
        "r.statut, p.prenom, p.nom, s.nom AS s_nom, s.couleur FROM rendezvous r "
        "JOIN patients p ON p.id = r.patient_id LEFT JOIN prestations s ON s.id = r.prestation_id "
        "WHERE r.cabinet_id = :c AND r.date_debut >= :from AND r.date_debut <= :to";
    sql::Params params{{"from", range.start}, {"to", range.end}};
    // Done in its own statement because it also adds to `params`: C++ doesn't fix the order in
    // which a call's arguments are evaluated, so inside the query call the additions could come
    // too late.
    const std::string scope = scope_of("r.orthoptiste_id", params);
    // Keeps a NULL column apart from an empty text, which the event writer needs to choose between
    // null and "".
    const auto text_at = [](const sql::Row& row, std::size_t i) {
      const auto& v = row.at(i);
      return v.is_null() ? std::optional<std::string>() : std::optional<std::string>(v.as<std::string>());
    };
    const auto rows = s.query(sql + scope + " ORDER BY r.date_debut, r.id", params);
    // Reserved once for the appointments (an event is about 350 bytes): a month's feed is half a megabyte,
    // and growing the text by doubling copies it again and again.
    text.reserve(rows.size() * 400 + 4096);
    for (const auto& row : rows) {
      RendezVous rdv;
      // The numbers are positions in the SELECT list above, from 0 for r.id to 12 for s.couleur.
      // Adding or moving a column there means renumbering here.
      rdv.id = row.at(0).as<std::int64_t>();
      rdv.cabinet_id = cabinet_id;
      rdv.patient_id = row.at(1).as<std::int64_t>();
      rdv.orthoptiste_id = row.at(2).as<std::int64_t>();
      if (!row.at(3).is_null()) rdv.prestation_id = row.at(3).as<std::int64_t>();
      rdv.date_debut = row.at(4).as<sql::Timestamp>();
      rdv.date_fin = row.at(5).as<sql::Timestamp>();
      rdv.motif = row.at(6).as<std::string>();
      rdv.notes = text_at(row, 7);
      rdv.statut = row.at(8).as<std::string>();
      RendezVous::Related rel;
      rel.patient_nom = row.at(9).as<std::string>() + " " + row.at(10).as<std::string>();
      rel.prestation_nom = text_at(row, 11);
      rel.prestation_couleur = text_at(row, 12);
      if (text.size() > 1) text += ',';
      append_rdv_event(text, rdv, rel);
    }
  }
  {
    // Two periods meet when each starts no later than the other ends. An absence from Monday to
    // Wednesday meets a range from Wednesday to Friday, and is returned with its own full dates
    // rather than cut to the range.
    static const std::string sql = "SELECT " + models::Absence::fields().select_list() +
                                   " FROM absences WHERE cabinet_id = :c AND date_debut <= :last AND date_fin >= :first";
    // Date columns compare with "YYYY-MM-DD" texts on both databases.
    sql::Params params{{"first", utils::iso_date(first_day)}, {"last", utils::iso_date(last_day)}};
    const std::string scope = scope_of("orthoptiste_id", params);
    for (const auto& row : s.query(sql + scope + " ORDER BY date_debut, id", params))
      append(models::Absence::fields().from_row(row).get_calendar_event());
  }
  {
    // Holidays belong to the practice and not to a practitioner, so scope_of is not used and :c is
    // given directly.
    static const std::string sql = "SELECT " + models::JourFerie::fields().select_list() +
                                   " FROM jours_feries WHERE cabinet_id = :c AND is_active = :yes AND date >= :first"
                                   " AND date <= :last ORDER BY date, id";
    for (const auto& row :
         s.query(sql, {{"c", cabinet_id}, {"yes", true}, {"first", utils::iso_date(first_day)}, {"last", utils::iso_date(last_day)}}))
      append(models::JourFerie::fields().from_row(row).get_calendar_event());
  }
  // Breaks come from a weekly pattern and not from dated rows, so they are worked out day by day,
  // and only when a single practitioner is asked for.
  if (range.orthoptiste_id) {
    const auto rows = models::HoraireTravail::get_horaires_orthoptiste(s, *range.orthoptiste_id, cabinet_id);
    std::optional<models::HoraireTravail> by_day[7];
    // The bounds test protects the array of seven from a stored weekday outside 0 to 6. If a
    // weekday has several rows, the first one returned is used.
    for (const auto& h : rows)
      if (h.jour_semaine >= 0 && h.jour_semaine < 7 && !by_day[h.jour_semaine]) by_day[h.jour_semaine] = h;
    for (sql::Timestamp day = first_day; day <= last_day; day += days{1}) {
      const auto& h = by_day[models::jour_semaine_of(day)];
      // A day gives no break if it has no row, is not worked, or lacks either end of the break.
      if (!h || !h->is_active || !h->pause_debut || !h->pause_fin) continue;
      const auto p0 = utils::read_time_of_day(*h->pause_debut), p1 = utils::read_time_of_day(*h->pause_fin);
      if (!p0 || !p1) continue;
      const std::string date = utils::iso_date(day);
      // The practitioner and the date make the id unique within the feed: practitioner 7 gets one
      // "indispo_7_..._pause" per day.
      append(Json{{"id", "indispo_" + std::to_string(*range.orthoptiste_id) + "_" + date + "_pause"},
                            {"title", "Pause"},
                            {"start", sql::format_iso(day + *p0)},
                            {"end", sql::format_iso(day + *p1)},
                            {"backgroundColor", "#F59E0B"},
                            {"borderColor", "#F59E0B"},
                            {"textColor", "#FFFFFF"},
                            {"display", "block"},
                            {"editable", false},
                            {"extendedProps", {{"type", "pause"}, {"description", "Pause"}}}});
    }
  }
  // With no event at all the text is "[]", still a valid array.
  text += ']';
  // `text` is moved from here and must not be used afterwards. The string is const because the
  // kept copy and the returned one are the same object, possibly being read by several requests.
  auto kept = std::make_shared<const std::string>(std::move(text));
  // Filed under the version read before the queries, not a newer one, which could label old rows
  // as current. A version exists only when `cache` is set, so the dereference holds; without a
  // version the feed is just returned.
  if (version) services::planning_reads::keep(*cache, kept_key, *version, kept, kept->size());
  return kept;
}

// The patient and the practitioner are looked up separately, so if either row is gone that part is
// null and the rest of the panel is still filled. `now` is passed in because whether the
// appointment can be modified is judged against it.
Json rdv_details(sql::Session& s, const RendezVous& rdv, sql::Timestamp now) {
  const auto p = s.query_one("SELECT id, prenom, nom, telephone, email FROM patients WHERE id = :id", {{"id", rdv.patient_id}});
  const auto u = s.query_one("SELECT id, first_name, last_name FROM users WHERE id = :id", {{"id", rdv.orthoptiste_id}});
  Json patient = nullptr, orthoptiste = nullptr;
  if (p)
    patient = {{"id", p->get<std::int64_t>("id")},
               {"nom", p->get<std::string>("prenom") + " " + p->get<std::string>("nom")},
               {"telephone", text_or_null(p->opt<std::string>("telephone"))},
               {"email", text_or_null(p->opt<std::string>("email"))}};
  if (u) orthoptiste = {{"id", u->get<std::int64_t>("id")}, {"nom", full_name_of(*u)}};
  const auto iso = [](const std::optional<sql::Timestamp>& t) { return t ? Json(sql::format_iso(*t)) : Json(nullptr); };
  return {{"id", rdv.id},
          {"patient", patient},
          {"orthoptiste", orthoptiste},
          {"date_debut", sql::format_iso(rdv.date_debut)},
          {"date_fin", sql::format_iso(rdv.date_fin)},
          {"duree", rdv.get_duree()},
          {"motif", rdv.motif},
          {"notes", text_or_null(rdv.notes)},
          {"statut", rdv.statut},
          {"is_recurrent", rdv.is_recurrent.value_or(false)},
          {"can_be_modified", rdv.can_be_modified(now)},
          {"created_at", iso(rdv.created_at)},
          {"updated_at", iso(rdv.updated_at)}};
}

Json week_stats(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp now) {
  const sql::Timestamp today = floor<days>(now);
  // Weekdays count from Monday as 0, so on a Thursday 3 days are taken off.
  const sql::Timestamp monday = today - days{models::jour_semaine_of(today)};
  // The query includes its upper bound, so the week ends on Sunday at 23:59:59. Using the next
  // Monday at 00:00 would count an appointment starting at that midnight in both weeks.
  const sql::Timestamp week_end = monday + days{7} - std::chrono::seconds{1};
  int total = 0, on_day = 0;
  std::map<std::string, int> by_status;
  for (const auto& r : s.query("SELECT statut, date_debut FROM rendezvous WHERE cabinet_id = :c AND date_debut >= :a "
                               "AND date_debut <= :b",
                               {{"c", cabinet_id}, {"a", monday}, {"b", week_end}})) {
    // No status is filtered out, so the total equals the sum of the counts by status.
    ++total;
    if (floor<days>(r.get<sql::Timestamp>("date_debut")) == today) ++on_day;
    ++by_status[r.get<std::string>("statut")];
  }
  // Starts as an object so that a week without appointments gives {} and not null. The map yields
  // the statuses in sorted order, and a status with no appointment that week has no key.
  Json statuts = Json::object();
  for (const auto& [k, v] : by_status) statuts[k] = v;
  // Not tied to the week: these are the first five from `now` on, however far ahead, in either of
  // the two listed statuses. An appointment that has already begun is not among them.
  Json next = Json::array();
  for (const auto& r : s.query("SELECT r.id, r.date_debut, r.motif, r.statut, p.prenom, p.nom FROM rendezvous r "
                               "JOIN patients p ON p.id = r.patient_id WHERE r.cabinet_id = :c AND r.date_debut >= :now "
                               "AND r.statut IN (:a, :b) ORDER BY r.date_debut, r.id LIMIT 5",
                               {{"c", cabinet_id}, {"now", now}, {"a", models::kStatutConfirme}, {"b", models::kStatutEnAttente}}))
    next.push_back(Json{{"id", r.get<std::int64_t>("id")},
                        {"patient", r.get<std::string>("prenom") + " " + r.get<std::string>("nom")},
                        {"date_debut", sql::format_iso(r.get<sql::Timestamp>("date_debut"))},
                        {"motif", r.get<std::string>("motif")},
                        {"statut", r.get<std::string>("statut")}});
  return {{"rdv_semaine", total}, {"rdv_aujourd_hui", on_day}, {"stats_statut", statuts}, {"prochains_rdv", next}};
}

// An unknown id, a user of another practice and an inactive user all give the same empty result.
std::optional<PractitionerName> active_user(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id) {
  const auto r = s.query_one("SELECT id, first_name, last_name FROM users WHERE id = :id AND cabinet_id = :c AND is_active = :yes",
                             {{"id", user_id}, {"c", cabinet_id}, {"yes", true}});
  if (!r) return std::nullopt;
  return PractitionerName{r->get<std::int64_t>("id"), full_name_of(*r)};
}

Json practitioners(sql::Session& s, std::int64_t cabinet_id) {
  Json out = Json::array();
  for (const auto& r : s.query(practitioner_sql(), practitioner_params(cabinet_id)))
    out.push_back(Json{{"id", r.get<std::int64_t>("id")},
                       {"nom", full_name_of(r)},
                       {"email", text_or_null(r.opt<std::string>("email"))},
                       {"role", r.get<std::string>("role_name")}});
  return out;
}

Json working_hours(sql::Session& s, std::int64_t cabinet_id, std::int64_t orthoptiste_id) {
  Json out = Json::object();
  // Weekdays without a row are absent from the object. A second row for the same weekday replaces
  // the first.
  for (const auto& h : models::HoraireTravail::get_horaires_orthoptiste(s, orthoptiste_id, cabinet_id))
    out[std::to_string(h.jour_semaine)] = hours_row(h);
  return out;
}

Json all_working_hours(sql::Session& s, std::int64_t cabinet_id) {
  // Hours are first grouped by user, then attached to the practitioners in the loop below, which
  // makes two queries however many practitioners there are. Hours of users who are no longer
  // listed as practitioners are read but dropped.
  std::map<std::int64_t, Json> by_user;
  static const std::string sql = "SELECT " + models::HoraireTravail::fields().select_list() +
                                 " FROM horaires_travail WHERE cabinet_id = :c ORDER BY orthoptiste_id, jour_semaine, id";
  for (const auto& row : s.query(sql, {{"c", cabinet_id}})) {
    const auto h = models::HoraireTravail::fields().from_row(row);
    auto& hours = by_user[h.orthoptiste_id];
    // by_user[...] creates a null value at a user's first row; it becomes an object before any day
    // is added.
    if (hours.is_null()) hours = Json::object();
    hours[std::to_string(h.jour_semaine)] = hours_row(h);
  }
  Json out = Json::object();
  for (const auto& r : s.query(practitioner_sql(), practitioner_params(cabinet_id))) {
    const auto id = r.get<std::int64_t>("id");
    const auto found = by_user.find(id);
    // A practitioner without stored hours still appears, with an empty "horaires" object.
    out[std::to_string(id)] = Json{{"nom", full_name_of(r)}, {"horaires", found == by_user.end() ? Json::object() : found->second}};
  }
  return out;
}

CalendarPractitioners calendar_practitioners(sql::Session& s, services::RedisService* cache,
                                             const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id) {
  namespace sharing = services::data_sharing;
  CalendarPractitioners out;
  out.list = Json::array();
  out.narrowed = sharing::should_filter_by_practitioner(viewer);
  // Filled only for a narrowed viewer. An empty accessible_ids thus means "nobody" when `narrowed`
  // is true and "no limit" when it is false, so callers have to read `narrowed` first.
  if (out.narrowed) out.accessible_ids = sharing::get_accessible_user_ids(s, cache, viewer, "planning");
  for (const auto& r : s.query(practitioner_sql(), practitioner_params(cabinet_id))) {
    const auto id = r.get<std::int64_t>("id");
    if (out.narrowed && std::find(out.accessible_ids.begin(), out.accessible_ids.end(), id) == out.accessible_ids.end())
      continue;
    out.list.push_back(Json{{"id", id},
                            {"full_name", full_name_of(r)},
                            {"first_name", r.get<std::string>("first_name")},
                            {"last_name", r.get<std::string>("last_name")},
                            {"email", text_or_null(r.opt<std::string>("email"))}});
  }
  return out;
}

bool active_patient_exists(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id) {
  // Only the presence of a row matters; the selected 1 is never read.
  return s.scalar("SELECT 1 FROM patients WHERE id = :id AND cabinet_id = :c AND is_active = :yes",
                  {{"id", patient_id}, {"c", cabinet_id}, {"yes", true}})
      .has_value();
}

Json active_patient(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id) {
  const auto r = s.query_one("SELECT id, nom, prenom FROM patients WHERE id = :id AND cabinet_id = :c AND is_active = :yes",
                             {{"id", patient_id}, {"c", cabinet_id}, {"yes", true}});
  // Callers must test for null, which covers an unknown id, another practice's patient and an
  // inactive one alike.
  if (!r) return nullptr;
  return {{"id", r->get<std::int64_t>("id")},
          {"nom", r->get<std::string>("nom")},
          {"prenom", r->get<std::string>("prenom")},
          {"full_name", r->get<std::string>("prenom") + " " + r->get<std::string>("nom")}};
}

std::optional<std::string> patient_with_email(sql::Session& s, std::int64_t cabinet_id, const std::string& email) {
  // If several patients share the address, the one with the lowest id is returned, so the answer
  // doesn't vary between calls.
  const auto r = s.query_one("SELECT prenom, nom FROM patients WHERE cabinet_id = :c AND is_active = :yes AND "
                             "LOWER(email) = LOWER(:e) ORDER BY id LIMIT 1",
                             {{"c", cabinet_id}, {"yes", true}, {"e", email}});
  if (!r) return std::nullopt;
  return r->get<std::string>("prenom") + " " + r->get<std::string>("nom");
}

// Sorted by last name although the label starts with the first name. The id is turned into text
// because the choices are pairs of strings.
std::vector<std::pair<std::string, std::string>> active_patient_choices(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& r : s.query("SELECT id, nom, prenom FROM patients WHERE cabinet_id = :c AND is_active = :yes "
                               "ORDER BY nom, prenom, id",
                               {{"c", cabinet_id}, {"yes", true}}))
    out.emplace_back(std::to_string(r.get<std::int64_t>("id")), r.get<std::string>("prenom") + " " + r.get<std::string>("nom"));
  return out;
}

// The order follows categorie, which is not returned, so a caller that sorts again loses the
// grouping. A service without a colour gets an empty string.
std::vector<ServiceChoice> active_services(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<ServiceChoice> out;
  for (const auto& r : s.query("SELECT id, nom, duree_minutes, couleur FROM prestations WHERE cabinet_id = :c AND "
                               "is_active = :yes ORDER BY categorie, nom, id",
                               {{"c", cabinet_id}, {"yes", true}}))
    out.push_back({r.get<std::int64_t>("id"), r.get<std::string>("nom"), r.get<int>("duree_minutes"),
                   r.opt<std::string>("couleur").value_or("")});
  return out;
}

Json search_patients(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                     std::int64_t cabinet_id, const std::string& term) {
  Json out = Json::array();
  // Blanks go first so they don't count towards the minimum, and the length is in characters, not
  // bytes: " a " is one character and gives [], and so does "é" although it takes two bytes.
  const std::string q = text::strip_blanks(term);
  if (text::utf8_length(q) < 2) return out;
  // No scope means no search at all, so the answer is empty rather than unrestricted. Otherwise
  // its condition and parameters are handed to the search, which applies them along with the
  // practice and the limit.
  const auto scope = services::data_sharing::patient_lookup_scope(s, cache, &viewer, cabinet_id);
  if (!scope) return out;
  models::PatientSearch args;
  args.query = q;
  args.cabinet_id = cabinet_id;
  args.limit = 10;
  // Read once, so the ages in one answer are all reckoned on the same day even if midnight passes
  // meanwhile.
  const auto today = utils::local_today();
  for (const auto& p : models::Patient::search(s, {scope->condition, scope->params}, args))
    out.push_back(Json{{"id", p.id},
                       {"nom", p.get_full_name()},
                       {"telephone", text_or_null(p.telephone)},
                       {"email", text_or_null(p.email)},
                       {"age", p.get_age(today)}});
  return out;
}

}  // namespace qn::planning
