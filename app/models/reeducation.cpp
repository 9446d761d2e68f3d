/*
 * Maps rehabilitation sessions and orthoptic dossiers to their tables, and holds the queries that
 * list, count and search the sessions. The column maps returned by the two `fields()` methods
 * drive the inserts, updates and row reads here, so a column is described in one place. `create`
 * and `save` recompute the folded `search_text` before writing, and `search` depends on that for
 * its accent-insensitive comparison. Longer SQL statements are built once and shared through one
 * static object. Nothing here commits: writes stay in the caller's `Session` until the caller ends
 * the unit of work.
 */
#include "app/models/reeducation.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "app/models/model_error.hpp"
#include "app/models/session_type.hpp"
#include "app/models/user_session.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::models {

using namespace qn::sql;

// Pairs each member with its column; `create`, `save`, `find` and the searches all go through this
// map, so a new member is stored and read back only once it has a line here. `cabinet_id` has no
// index of its own because each composite index below starts with it and can serve a lookup by
// practice alone.
const Model<SeanceReeducation>& SeanceReeducation::fields() {
  // A function-local static is built on the first call and lives until the program ends, so
  // callers may keep the returned reference.
  static const Model<SeanceReeducation> m{
      "seances_reeducation",
      {{&SeanceReeducation::id, col::id()},
       {&SeanceReeducation::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&SeanceReeducation::patient_id, col::integer("patient_id").indexed().not_null().refs("patients")},
       {&SeanceReeducation::date_seance, col::date("date_seance").not_null().indexed()},
       {&SeanceReeducation::type_reeducation, col::string("type_reeducation", 50).not_null().indexed()},
       {&SeanceReeducation::axe_travaille, col::string("axe_travaille", 100).not_null()},
       {&SeanceReeducation::sous_axe, col::string("sous_axe", 200)},
       {&SeanceReeducation::duree, col::integer("duree")},
       {&SeanceReeducation::observations, col::text("observations")},
       {&SeanceReeducation::adaptations, col::text("adaptations")},
       {&SeanceReeducation::prochain_objectif, col::text("prochain_objectif")},
       {&SeanceReeducation::details, col::json("details").default_json("{}")},
       {&SeanceReeducation::score, col::integer("score")},
       {&SeanceReeducation::evaluation, col::text("evaluation")},
       {&SeanceReeducation::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&SeanceReeducation::created_at, col::date_time("created_at").indexed()},
       {&SeanceReeducation::updated_at, col::date_time("updated_at")},
       {&SeanceReeducation::is_visible, col::boolean("is_visible").not_null().default_to(true)},
       {&SeanceReeducation::hidden_by_archive, col::boolean("hidden_by_archive").not_null().default_to(false)},
       field(&SeanceReeducation::search_text, col::text("search_text")).not_in_dict()},
      {},
      {{"idx_seance_redu_cabinet_patient_date", {"cabinet_id", "patient_id", "date_seance"}},
       {"idx_seance_redu_cabinet_type_date", {"cabinet_id", "type_reeducation", "date_seance"}},
       {"idx_seance_redu_cabinet_axe", {"cabinet_id", "axe_travaille"}},
       // The latest sessions of a practice, and the recent ones a lookup reads, without the others'.
       {"idx_seance_redu_cabinet_date", {"cabinet_id", "date_seance"}},
       // The list's count under the sharing filter, read from the index alone.
       {"idx_seance_redu_cabinet_visible_creator", {"cabinet_id", "is_visible", "created_by"}}}};
  return m;
}

// Here the primary key is a 36-character text, the length of a UUID written with hyphens, rather
// than a generated integer, which is why `create` must supply it before inserting. `created_at` is
// required while `updated_at` may be null. The patient index starts with `patient_id`, so it also
// serves lookups by patient alone.
const Model<DossierOrthoptie>& DossierOrthoptie::fields() {
  static const Model<DossierOrthoptie> m{
      "dossiers_orthoptie",
      {{&DossierOrthoptie::id, col::string("id", 36).primary()},
       {&DossierOrthoptie::patient_id, col::integer("patient_id").not_null().refs("patients")},
       {&DossierOrthoptie::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&DossierOrthoptie::type_protocole, col::string("type_protocole", 3).not_null()},
       field(&DossierOrthoptie::data_encrypted, col::text("_data_encrypted")).not_in_dict(),
       {&DossierOrthoptie::data_version, col::integer("data_version").not_null().default_to(1)},
       {&DossierOrthoptie::schema_version, col::integer("schema_version").not_null().default_to(1)},
       {&DossierOrthoptie::created_at, col::date_time("created_at").not_null()},
       {&DossierOrthoptie::updated_at, col::date_time("updated_at")},
       {&DossierOrthoptie::created_by, col::integer("created_by").indexed().not_null().refs("users")},
       {&DossierOrthoptie::is_active, col::boolean("is_active").not_null().default_to(true)}},
      {},
      {{"idx_dossier_ortho_patient_cabinet", {"patient_id", "cabinet_id"}},
       {"idx_dossier_ortho_cabinet_type", {"cabinet_id", "type_protocole"}}}};
  return m;
}

std::vector<Table> seance_reeducation_tables() { return {SeanceReeducation::fields().table()}; }
std::vector<Table> dossier_orthoptie_tables() { return {DossierOrthoptie::fields().table()}; }

// Works on its own copy of the session: the caller's object keeps its old id and time stamps, and
// only the returned one carries the new values.
SeanceReeducation SeanceReeducation::create(Session& s, SeanceReeducation seance) {
  // Stamps already set are kept, so a session can be inserted with its original dates. Copying
  // `created_at` into `updated_at`, instead of reading the clock twice, leaves both equal on a row
  // never saved again.
  if (!seance.created_at) seance.created_at = utc_now();
  if (!seance.updated_at) seance.updated_at = seance.created_at;
  // Must run before `insert_params` reads the members; otherwise the row would be written with a
  // stale or null search text.
  seance.refresh_search_text();
  seance.id = s.insert("seances_reeducation", fields().insert_params(seance));
  return seance;
}

// There is no practice or visibility condition: a hidden session is found too, so a caller serving
// one practice has to compare `cabinet_id` itself.
std::optional<SeanceReeducation> SeanceReeducation::find(Session& s, std::int64_t id) {
  static const std::string sql = "SELECT " + fields().select_list() + " FROM seances_reeducation WHERE id = :id";
  auto r = s.query_one(sql, {{"id", id}});
  if (!r) return std::nullopt;
  return fields().from_row(*r);
}

// Members are changed first, then written, so after the call this object holds the same
// `updated_at` and `search_text` that were sent to the database. A preset `updated_at` is
// overwritten, unlike in `create`.
void SeanceReeducation::save(Session& s) {
  updated_at = utc_now();
  refresh_search_text();
  s.update("seances_reeducation", id, fields().update_params(*this));
}

// Only the axis and the observations are searchable; `sous_axe`, `adaptations` and the other texts
// are left out. Missing observations give an empty second line, so the result is never null and
// `search` compares this text rather than the plain columns. Changing what goes in here leaves
// stored rows on the old form until each is saved again.
void SeanceReeducation::refresh_search_text() {
  // Folded texts hold no line break, so a folded query never matches across the two lines.
  search_text = text::fold_for_search(axe_travaille) + "\n" + text::fold_for_search(observations.value_or(""));
}

namespace {

using StringList = std::vector<std::string>;

// Pads the minutes of a duration: 5 gives "05", 30 gives "30".
std::string two_digits(int n) { return (n < 10 ? "0" : "") + std::to_string(n); }

// "YYYY-MM-DD..." to "dd/mm/YYYY".
std::string french_day(const Timestamp& t) {
  const std::string iso = format_iso(t);
  // Relies on the fixed positions of the ISO form: year at 0, month at 5, day at 8. "2024-03-09"
  // gives "09", "03" and "2024", hence "09/03/2024"; anything after the tenth character is
  // ignored.
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4);
}

// A missing text becomes an explicit null, so `to_dict` answers the same keys for every session.
// An empty but present text stays an empty string.
nlohmann::ordered_json seance_text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// Only a missing number gives null; a stored 0, such as a score of 0, stays 0.
nlohmann::ordered_json int_or_null(const std::optional<int>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The statements are assembled from the column map at construction. The values that vary per call
// are bound as named parameters, and only fixed fragments are joined into the text.
struct SeanceReeducationSql {
  // Left joins keep the session's row when its creator or patient is not found. Both joins also
  // require the session's own practice, so a user or patient belonging to another one yields null
  // names instead of leaking across.
  const std::string with_names =
      "SELECT u.first_name AS u_first, u.last_name AS u_last, p.nom AS p_nom, p.prenom AS p_prenom"
      " FROM seances_reeducation sr"
      " LEFT JOIN users u ON u.id = sr.created_by AND u.cabinet_id = sr.cabinet_id"
      " LEFT JOIN patients p ON p.id = sr.patient_id AND p.cabinet_id = sr.cabinet_id WHERE sr.id = :id";
  // The patient's practice lets the (practice, patient, date) index serve, as in get_stats_patient.
  const std::string scored =
      "SELECT sr.date_seance AS date_seance, sr.type_reeducation AS type_reeducation, sr.axe_travaille AS axe,"
      " sr.score AS score, st.name AS type_name FROM seances_reeducation sr"
      " LEFT JOIN session_types st ON st.cabinet_id = sr.cabinet_id AND st.technical_name = sr.type_reeducation"
      " WHERE sr.cabinet_id = (SELECT cabinet_id FROM patients WHERE id = :patient)"
      " AND sr.patient_id = :patient AND sr.is_visible = :yes AND sr.score IS NOT NULL"
      " ORDER BY sr.date_seance, sr.id";
  // The id breaks ties between sessions of the same day. Without it, the rows that fall inside the
  // limit could differ from one call to the next.
  const std::string latest = "SELECT " + SeanceReeducation::fields().select_list("sr") +
                             " FROM seances_reeducation sr WHERE sr.cabinet_id = :cabinet_id AND sr.is_visible = :yes"
                             " ORDER BY sr.date_seance DESC, sr.id DESC LIMIT :limit";
  // A lookup is answered in two parts whose union is cut to the limit. The sessions of the patients
  // whose folded names match (one form a line: only the second, "first-name surname", counts) come
  // through the (practice, patient, date) index. The sessions whose own folded text holds the query are
  // compared as plain substrings (no pattern, so "%" and "_" are themselves). When the first part
  // filled the limit, only sessions from its last date on can still enter, and the second part walks
  // the date index down to there; otherwise every session of the practice must be read, in one scan
  // and a sort: walking an index then would fetch each row at random, several times slower. "+" before
  // a column (SQLite) and a date plus zero days (PostgreSQL) keep those indexes out of that plan.
  const std::string by_patients =
      "SELECT " + SeanceReeducation::fields().select_list("sr") +
      " FROM seances_reeducation sr WHERE sr.cabinet_id = :cabinet_id AND sr.is_visible = :yes"
      " AND sr.patient_id IN (SELECT p.id FROM patients p WHERE p.cabinet_id = :cabinet_id"
      " AND (p.search_text LIKE :names ESCAPE '\\' OR (p.search_text IS NULL"
      " AND lower(concat(p.prenom, ' ', p.nom)) LIKE :lower ESCAPE '\\')))"
      " ORDER BY sr.date_seance DESC, sr.id DESC LIMIT :limit";
  // Builds the second part of a lookup from the pieces that differ by backend and plan. `instr`
  // and `strpos` both take the text, then the substring, and answer a position counted from 1, or
  // 0 when absent, hence "> 0". On a row whose `search_text` is null that comparison is null
  // rather than true, and the LIKE branch on the plain columns decides instead.
  static std::string by_text(const char* substring_function, const char* practice_column, const char* from_date,
                             const char* date_order) {
    return "SELECT " + SeanceReeducation::fields().select_list("sr") + " FROM seances_reeducation sr WHERE " +
           practice_column + " = :cabinet_id AND sr.is_visible = :yes" + from_date + " AND (" + substring_function +
           "(sr.search_text, :folded) > 0 OR (sr.search_text IS NULL AND (lower(sr.observations) LIKE :lower"
           " ESCAPE '\\' OR lower(sr.axe_travaille) LIKE :lower ESCAPE '\\'))) ORDER BY " +
           date_order + " DESC, sr.id DESC LIMIT :limit";
  }
  const std::string text_scan_sqlite = by_text("instr", "+sr.cabinet_id", "", "+sr.date_seance");
  const std::string text_scan_postgresql = by_text("strpos", "sr.cabinet_id", "", "sr.date_seance + 0");
  // The practice and date columns are left bare here, without "+", because this variant is the one
  // meant to use the date index.
  const std::string text_recent_sqlite =
      by_text("instr", "sr.cabinet_id", " AND sr.date_seance >= :from_date", "sr.date_seance");
  const std::string text_recent_postgresql =
      by_text("strpos", "sr.cabinet_id", " AND sr.date_seance >= :from_date", "sr.date_seance");
};
// Building the object on first use, rather than as a global, avoids depending on the
// initialisation order of other static data such as the column maps.
const SeanceReeducationSql& seance_reeducation_statements() {
  static const SeanceReeducationSql q;
  return q;
}

}  // namespace

// Each kind is stored as both value and label. `get_axes_by_type` compares against these same
// literals, so rewording one here without changing it there would make that kind answer no axes.
const std::vector<std::pair<std::string, std::string>>& SeanceReeducation::TYPES_REEDUCATION() {
  static const std::vector<std::pair<std::string, std::string>> types = [] {
    std::vector<std::pair<std::string, std::string>> out;
    for (const char* t : {"Vision binoculaire", "Fatigue visuelle", "Neurovisuelle et cognitive", "Basse vision",
                          "Motrice et posturale"})
      out.emplace_back(t, t);
    return out;
  }();
  return types;
}

// This and the four lists after it are static so that `get_axes_by_type` can hand them out by
// reference without copying.
const StringList& SeanceReeducation::AXES_VISION_BINOCULAIRE() {
  static const StringList axes{"Convergence", "Stéréoscopie",      "Fusion binoculaire",
                               "Équilibre oculaire", "Amblyopie", "Traitement du strabisme"};
  return axes;
}

const StringList& SeanceReeducation::AXES_FATIGUE_VISUELLE() {
  static const StringList axes{"Accommodation",      "Relaxation oculaire", "Amplitudes de fusion",
                               "Ergonomie visuelle", "Confort visuel",      "Adaptation écrans"};
  return axes;
}

const StringList& SeanceReeducation::AXES_NEUROVISUELLE_COGNITIVE() {
  static const StringList axes{"Coordination œil-main", "Saccades oculaires",     "Poursuites",    "Mémoire visuelle",
                               "Attention visuelle",    "Stratégie exploratoire", "Visuo-perceptif", "Visuo-spatial",
                               "Orientation spatio-visuelle", "Schéma corporel"};
  return axes;
}

const StringList& SeanceReeducation::AXES_BASSE_VISION() {
  static const StringList axes{"Exploration visuelle",       "Utilisation aides optiques", "Maximisation résidu visuel",
                               "Autonomie quotidienne",      "Réadaptation fonctionnelle", "Prévention aggravation"};
  return axes;
}

const StringList& SeanceReeducation::AXES_MOTRICE_POSTURALE() {
  static const StringList axes{"Motricité conjuguée",          "Divergence",         "Vergences",
                               "Stabilisation du regard",      "Troubles posturaux", "Dissociation oculo-céphalique",
                               "Motricité globale",            "Paralysies oculomotrices"};
  return axes;
}

// The comparison is exact, including case and spaces: "NV" is recognised, "nv" is not.
const StringList& SeanceReeducation::get_axes_by_type(std::string_view type) {
  // Static because the function answers a reference; a local empty list would be destroyed on
  // return and leave the caller with a dangling one.
  static const StringList kNone;
  if (type == "Vision binoculaire" || type == "IDC") return AXES_VISION_BINOCULAIRE();
  if (type == "Fatigue visuelle") return AXES_FATIGUE_VISUELLE();
  if (type == "Neurovisuelle et cognitive" || type == "NV") return AXES_NEUROVISUELLE_COGNITIVE();
  if (type == "Basse vision") return AXES_BASSE_VISION();
  if (type == "Motrice et posturale") return AXES_MOTRICE_POSTURALE();
  return kNone;
}

// For 125 minutes, 125 / 60 gives 2 and 125 % 60 gives 5, so the result is "2h05". For 120 the
// remainder is 0 and the minutes are dropped, giving "2h".
std::string SeanceReeducation::get_duree_formatted() const {
  if (!duree || *duree == 0) return "Non définie";
  if (*duree < 60) return std::to_string(*duree) + " min";
  const int hours = *duree / 60, minutes = *duree % 60;
  return std::to_string(hours) + "h" + (minutes ? two_digits(minutes) : std::string());
}

// Queries the session types on each call with a non-empty type, so calling it in a loop costs one
// lookup per session; `get_progress_stats` uses a join for that reason.
std::string SeanceReeducation::type_reeducation_display(Session& s) const {
  if (type_reeducation.empty()) return "Non défini";
  if (auto t = SessionType::get_by_technical_name(s, cabinet_id, type_reeducation)) return t->name;
  return type_reeducation;
}

// The session's own values come from this object, so unsaved changes show in the result; the query
// only brings in the names. `type_reeducation` is the stored code, not the display name.
nlohmann::ordered_json SeanceReeducation::to_dict(Session& s, bool include_patient) const {
  const auto r = s.query_one(seance_reeducation_statements().with_names, {{"id", id}});
  // A session that is not in the database gives no row at all, and a failed join gives null
  // columns. Both come out as an absent name instead of an error.
  auto column = [&](const char* name) -> std::optional<std::string> {
    if (!r || (*r)[name].is_null()) return std::nullopt;
    return (*r)[name].as_string();
  };
  nlohmann::ordered_json creator = nullptr;
  // The creator is null only when both names are absent; a single present name is enough to
  // produce a text.
  if (const auto first = column("u_first"), last = column("u_last"); first || last)
    creator = first.value_or("") + " " + last.value_or("");
  nlohmann::ordered_json out = {{"id", id},
                                {"date_seance", format_iso(date_seance).substr(0, 10)},
                                {"type_reeducation", type_reeducation},
                                {"axe_travaille", axe_travaille},
                                {"sous_axe", seance_text_or_null(sous_axe)},
                                {"duree", int_or_null(duree)},
                                {"duree_formatted", get_duree_formatted()},
                                {"observations", seance_text_or_null(observations)},
                                {"adaptations", seance_text_or_null(adaptations)},
                                {"prochain_objectif", seance_text_or_null(prochain_objectif)},
                                {"score", int_or_null(score)},
                                {"evaluation", seance_text_or_null(evaluation)},
                                {"creator", creator},
                                {"created_at", created_at ? nlohmann::ordered_json(format_iso(*created_at))
                                                          : nlohmann::ordered_json(nullptr)}};
  // The three patient keys are left out entirely when not asked for, whereas with the flag set
  // they are present even if null. The query joins the patient in both cases.
  if (include_patient) {
    const auto nom = column("p_nom"), prenom = column("p_prenom");
    out["patient_nom"] = seance_text_or_null(nom);
    out["patient_prenom"] = seance_text_or_null(prenom);
    out["patient_full_name"] = (nom || prenom) ? nlohmann::ordered_json(prenom.value_or("") + " " + nom.value_or(""))
                                               : nlohmann::ordered_json(nullptr);
  }
  return out;
}

// One pass over the patient's visible sessions, newest first. An unknown patient makes the
// subquery null, so no row matches and the initial zeros, nulls and empty objects are answered as
// they are.
nlohmann::ordered_json SeanceReeducation::get_stats_patient(Session& s, std::int64_t patient_id) {
  // The patient's practice (all of a patient's sessions are of it) lets the (practice, patient, date)
  // index serve.
  static const std::string sql = "SELECT " + fields().select_list() +
                                 " FROM seances_reeducation WHERE cabinet_id = (SELECT cabinet_id FROM patients"
                                 " WHERE id = :patient) AND patient_id = :patient AND is_visible = :yes"
                                 " ORDER BY date_seance DESC, id DESC";
  // All keys are created up front because an ordered JSON object keeps insertion order: filling
  // them later changes the values but not the order of the output.
  nlohmann::ordered_json stats = {{"nb_total", 0},
                                  {"duree_totale", 0},
                                  {"par_type", nlohmann::ordered_json::object()},
                                  {"derniere_seance", nullptr},
                                  {"prochain_objectif", nullptr},
                                  {"axes_travailles", nlohmann::ordered_json::object()}};
  std::int64_t count = 0, minutes = 0;
  for (const auto& row : s.query(sql, {{"patient", patient_id}, {"yes", true}})) {
    const SeanceReeducation r = fields().from_row(row);
    // The descending sort makes the first row the latest session. It is answered through the
    // column map's `to_dict`, not the member function of the same name, which would run another
    // query for the names.
    if (count++ == 0) {
      stats["derniere_seance"] = fields().to_dict(r);
      stats["prochain_objectif"] =
          r.prochain_objectif ? nlohmann::ordered_json(*r.prochain_objectif) : nlohmann::ordered_json(nullptr);
    }
    // A session without a duration still counts in `nb_total` but adds no minutes: sessions of 30,
    // none and 45 give a count of 3 and a total of 75.
    minutes += r.duree.value_or(0);
    const std::string type = r.type_reeducation.empty() ? "Non défini" : r.type_reeducation;
    // Indexing a key that does not exist inserts it as null, so null marks the first session of
    // that type and starts the count at 1.
    auto& by_type = stats["par_type"][type];
    by_type = by_type.is_null() ? 1 : by_type.get<int>() + 1;
    // Sessions without an axis are skipped here, so the counts per axis can add up to less than
    // `nb_total`.
    if (!r.axe_travaille.empty()) {
      auto& by_axis = stats["axes_travailles"][type + " - " + r.axe_travaille];
      by_axis = by_axis.is_null() ? 1 : by_axis.get<int>() + 1;
    }
  }
  stats["nb_total"] = count;
  stats["duree_totale"] = minutes;
  return stats;
}

// Rows arrive oldest first, and each one is appended to the series of its type and axis, so `data`
// and `dates` stay parallel: the score at a position belongs to the date at the same position. Two
// scored sessions on one day give two points with the same date. A patient without scores gives an
// empty object.
nlohmann::ordered_json SeanceReeducation::get_progress_stats(Session& s, std::int64_t patient_id) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& r : s.query(seance_reeducation_statements().scored, {{"patient", patient_id}, {"yes", true}})) {
    const std::string type = r["type_reeducation"].is_null() ? std::string() : r["type_reeducation"].as_string();
    const std::string axe = r["axe"].is_null() ? std::string() : r["axe"].as_string();
    // The key uses the stored code while the label uses the practice's name for it. With code "NV"
    // named "Neurovisuelle" and axis "Poursuites", the key is "NV_Poursuites" and the label
    // "Neurovisuelle - Poursuites". Renaming the session type therefore changes the label but not
    // the key.
    auto& series = out[type + "_" + axe];
    if (series.is_null()) {
      const std::string shown = r["type_name"].is_null() ? type : r["type_name"].as_string();
      series = {{"label", shown + " - " + axe},
                {"data", nlohmann::ordered_json::array()},
                {"dates", nlohmann::ordered_json::array()}};
    }
    // The score is read without a null test, which holds because the statement keeps only rows
    // where it is not null.
    series["data"].push_back(r["score"].as<std::int64_t>());
    series["dates"].push_back(french_day(r["date_seance"].as<Timestamp>()));
  }
  return out;
}

// Gathers the sessions matched through their patient, then those matched through their own text,
// removes duplicates, sorts and cuts. Each part is already its own newest rows up to the limit, so
// the newest of the union cannot be missed.
std::vector<SeanceReeducation> SeanceReeducation::search(Session& s, std::string_view query, std::int64_t cabinet_id,
                                                         int limit) {
  std::string_view term = query;
  while (!term.empty() && (term.front() == ' ' || term.front() == '\t')) term.remove_prefix(1);
  while (!term.empty() && (term.back() == ' ' || term.back() == '\t')) term.remove_suffix(1);
  const auto& q = seance_reeducation_statements();
  Params params{{"cabinet_id", cabinet_id}, {"yes", true}};
  std::vector<SeanceReeducation> out;
  if (term.empty()) {
    // A negative LIMIT means no limit in SQLite and is an error in PostgreSQL, so it is raised to
    // 0.
    params.emplace_back("limit", std::max(limit, 0));
    for (const auto& r : s.query(q.latest, params)) out.push_back(fields().from_row(r));
    return out;
  }
  // From here on the limit is at least 1. The cast to an unsigned size and the `out.back()` below
  // depend on it: with 0, an empty result would count as full and have no last element.
  if (limit <= 0) return out;
  const std::string folded = text::fold_for_search(term);
  std::string lower(term);
  // Only A to Z change; the bytes of accented UTF-8 letters pass through untouched. This form
  // serves the rows that have no folded text.
  for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  params.emplace_back("lower", text::like_contains(lower));
  params.emplace_back("limit", limit);
  // The two statements take different parameters: `names` goes only to the patient query and
  // `folded` only to the text query, so the common ones are copied before they diverge.
  Params name_params = params;
  // The added line breaks require one before and one after the match, which rules out a match on
  // the first or last line of the patient's search text.
  name_params.emplace_back("names", "%\n" + text::like_contains(folded) + "\n%");
  for (const auto& r : s.query(q.by_patients, name_params)) out.push_back(fields().from_row(r));

  const bool pg = s.is_postgresql();
  params.emplace_back("folded", folded);
  const std::string* text_sql = pg ? &q.text_scan_postgresql : &q.text_scan_sqlite;
  // With a limit of 2 and patient matches dated 10 May and 3 May, the text query starts at 3 May.
  // A text match from 2 May could not displace either. One from 3 May can if its id is higher,
  // which is why the bound includes that day.
  if (out.size() == static_cast<std::size_t>(limit)) {
    // Bound as a date column is: "YYYY-MM-DD".
    params.emplace_back("from_date", format_iso(out.back().date_seance).substr(0, 10));
    text_sql = pg ? &q.text_recent_postgresql : &q.text_recent_sqlite;
  }
  // A session can match both through its patient and through its own text; the set of ids keeps it
  // from being listed twice.
  std::unordered_set<std::int64_t> seen;
  for (const auto& r : out) seen.insert(r.id);
  for (const auto& row : s.query(*text_sql, params)) {
    auto r = fields().from_row(row);
    if (seen.insert(r.id).second) out.push_back(std::move(r));
  }
  // Repeats the order of the SQL statements, date then id, both descending. The merged list is two
  // sorted runs, so cutting it without this sort would drop newer sessions.
  std::sort(out.begin(), out.end(), [](const SeanceReeducation& x, const SeanceReeducation& y) {
    return x.date_seance != y.date_seance ? x.date_seance > y.date_seance : x.id > y.id;
  });
  // The two parts together can hold up to twice the limit, for example 100 rows for a limit of 50.
  if (out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
  return out;
}

// The protocol is checked before anything else, so a refused dossier reaches neither the id
// generation nor the database. `data_encrypted` is written as given: the document has to be
// enciphered into it beforehand.
DossierOrthoptie DossierOrthoptie::create(Session& s, DossierOrthoptie d) {
  if (!is_protocol(d.type_protocole)) throw ModelError(kBadProtocol);
  if (d.id.empty()) d.id = new_uuid4();
  // Given stamps are kept, and a missing `updated_at` takes the creation time. The column for
  // `created_at` does not accept null, so it must be filled before the insert.
  if (!d.created_at) d.created_at = utc_now();
  if (!d.updated_at) d.updated_at = d.created_at;
  // The key is a text: no generated identifier to read back.
  const auto params = fields().insert_params(d);
  // SQLite does not enforce a declared text length, whereas PostgreSQL refuses a longer value, so
  // the lengths are checked before the statement runs.
  check_lengths("dossiers_orthoptie", params);
  s.execute(fields().insert_sql(s.backend()), params);
  return d;
}

}  // namespace qn::models
