/*
 * Reads the tasks and everything shown around them, and shapes the rows as JSON, structs or CSV
 * for the pages. Most reads build one SQL condition with its named parameters, run it for the
 * tasks, then fetch assignees and labels in separate queries and attach them by task id, so that
 * joins do not multiply the task rows. Patients reach the output through the viewer's sharing
 * scope or a PatientNames object. The statistics are also kept in Redis, where an entry counts
 * only while it carries the current version, which writes to the watched tables move.
 * watch_task_writes has to register a store for that version to move in it.
 */
#include "app/taches/board_queries.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/patient.hpp"
#include "app/models/patient_lookup_index.hpp"
#include "app/models/user.hpp"
#include "app/models/tache.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/export/export_writer.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/forms.hpp"
#include "app/utils/dates.hpp"
#include "framework/export/csv.hpp"
#include "framework/http/json_body.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/search_fold.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"

namespace qn::taches {

namespace {

// The label joins name and age, such as "... (42 ans)", while the plain name and the age are also
// returned on their own. The age depends on the day passed in, and a missing phone number becomes
// an empty text.
PatientChoice choice_of(const models::Patient& p, sql::Timestamp today) {
  const int age = p.get_age(today);
  return {p.id, p.get_full_name() + " (" + std::to_string(age) + " ans)", p.get_full_name(), age,
          p.telephone.value_or("")};
}

using Json = nlohmann::ordered_json;
using models::Tache;

// Missing name parts count as empty but the space between them stays, so a history line without a
// user gives a single space, not an empty text.
std::string user_name(const sql::Row& r) {
  return r.opt<std::string>("first_name").value_or("") + " " + r.opt<std::string>("last_name").value_or("");
}

// The condition and the tail are pasted into the statement as they are, so callers pass fixed SQL
// that uses the alias t and bind their values through params.
std::vector<Tache> tasks_of(sql::Session& s, const std::string& where, const sql::Params& params,
                            const std::string& tail) {
  std::vector<Tache> out;
  for (const auto& r : s.query("SELECT " + Tache::fields().select_list("t") + " FROM taches t WHERE " + where + tail, params))
    out.push_back(Tache::fields().from_row(r));
  return out;
}

// ASCII letters in lower case (the databases' LOWER agree on them).
std::string ascii_lower(std::string text) {
  // Bytes outside A to Z are left alone, so the bytes of an accented UTF-8 letter pass through
  // unchanged and the text keeps its length.
  for (auto& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string two_digits(unsigned v) { return (v < 10 ? "0" : "") + std::to_string(v); }

// dd/mm/YYYY, and with the time: dd/mm/YYYY HH:MM.
std::string fr_date(sql::Timestamp t, bool with_time) {
  using namespace std::chrono;
  // floor, unlike a plain cast, rounds towards the past, so a time before 1970 stays on its own
  // calendar day. It also keeps the time of day computed below from being negative.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  std::string out = two_digits(static_cast<unsigned>(ymd.day())) + "/" + two_digits(static_cast<unsigned>(ymd.month())) +
                    "/" + std::to_string(static_cast<int>(ymd.year()));
  if (with_time) {
    const hh_mm_ss hms{t - day};
    out += " " + two_digits(static_cast<unsigned>(hms.hours().count())) + ":" +
           two_digits(static_cast<unsigned>(hms.minutes().count()));
  }
  return out;
}

// The plural starts at two: 0 and 1 give "0 jour" and "1 jour", 3 gives "3 jours". The lead must
// bring its own trailing space.
std::string plural_days(const char* lead, long n) {
  return std::string(lead) + std::to_string(n) + (n > 1 ? " jours" : " jour");
}

}  // namespace

// Finds one patient under the same scope and search condition that visible_patients relies on,
// narrowed to a single id. No scope, an unknown id, another practice's patient and a patient
// outside the scope all give nullopt, so the caller cannot tell them apart.
std::optional<PatientChoice> visible_patient(sql::Session& s, services::RedisService* cache,
                                             const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                             std::int64_t patient_id) {
  const auto scope = services::data_sharing::patient_lookup_scope(s, cache, &viewer, cabinet_id);
  if (!scope) return std::nullopt;
  models::PatientSearch args;
  args.cabinet_id = cabinet_id;
  auto lookup = models::Patient::search_condition({scope->condition, scope->params}, args);
  // These names are added to parameters built elsewhere, so they carry a task_ prefix to keep
  // clear of names the search condition already uses.
  lookup.params.emplace_back("task_patient", patient_id);
  lookup.params.emplace_back("task_cabinet", cabinet_id);
  const auto r = s.query_one("SELECT " + models::Patient::fields().select_list("p") + " FROM patients p WHERE " +
                                 lookup.condition + " AND p.id = :task_patient AND p.cabinet_id = :task_cabinet",
                             lookup.params);
  if (!r) return std::nullopt;
  return choice_of(models::Patient::fields().from_row(*r), utils::local_today());
}

std::vector<PatientChoice> visible_patients(sql::Session& s, services::RedisService* cache,
                                            const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                                            const std::string& term, int limit) {
  std::vector<PatientChoice> out;
  const auto scope = services::data_sharing::patient_lookup_scope(s, cache, &viewer, cabinet_id);
  // Without a scope the viewer gets an empty list. Falling through would run the search with no
  // sharing condition to apply.
  if (!scope) return out;
  models::PatientSearch args;
  if (!term.empty()) args.query = term;
  args.cabinet_id = cabinet_id;
  args.limit = limit;
  // The day is read once, so the ages in one list are all reckoned from the same date even if
  // midnight passes during the loop.
  const auto today = utils::local_today();
  for (const auto& p : models::Patient::search(s, {scope->condition, scope->params}, args)) out.push_back(choice_of(p, today));
  return out;
}

// Collects a task's links as text: user and label ids as decimal strings, and the subtasks as one
// serialized JSON array. A task without subtasks gives the text [] and not an empty string.
TaskLinks task_links(sql::Session& s, std::int64_t tache_id) {
  TaskLinks out;
  for (const auto& r : s.query("SELECT user_id FROM tache_assignations WHERE tache_id = :t ORDER BY id", {{"t", tache_id}}))
    out.assignes.push_back(std::to_string(r.get<std::int64_t>("user_id")));
  for (const auto& r :
       s.query("SELECT etiquette_id FROM tache_etiquette_associations WHERE tache_id = :t", {{"t", tache_id}}))
    out.etiquettes.push_back(std::to_string(r.get<std::int64_t>("etiquette_id")));
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : s.query("SELECT id, titre, description, is_completed FROM sous_taches WHERE tache_id = :t"
                               " ORDER BY ordre, id",
                               {{"t", tache_id}}))
    list.push_back({{"id", r.get<std::int64_t>("id")},
                               {"titre", r.get<std::string>("titre")},
                               {"description", r.opt<std::string>("description").value_or("")},
                               {"is_completed", r.opt<bool>("is_completed").value_or(false)}});
  out.sous_taches = list.dump();
  return out;
}

nlohmann::ordered_json columns_json(sql::Session& s, const std::vector<models::TacheColonne>& colonnes,
                                    std::int64_t cabinet_id) {
  // One grouped query counts the active tasks of every column. A column without tasks has no row
  // in it, and the lookup through counts[c.id] below then creates the entry with the value 0.
  std::map<std::int64_t, std::int64_t> counts;
  for (const auto& r : s.query("SELECT colonne_id, COUNT(*) AS n FROM taches WHERE cabinet_id = :c AND is_active = :yes"
                               " GROUP BY colonne_id",
                               {{"c", cabinet_id}, {"yes", true}}))
    counts[r.get<std::int64_t>("colonne_id")] = r.get<std::int64_t>("n");
  auto out = nlohmann::ordered_json::array();
  for (const auto& c : colonnes)
    out.push_back({{"id", c.id},
                   {"nom", c.nom},
                   {"couleur", c.couleur && models::taches::is_colour(*c.couleur) ? *c.couleur : "#3B82F6"},
                   {"ordre", c.ordre},
                   {"nb_taches", counts[c.id]},
                   {"is_done", c.is_done_column()}});
  return out;
}

namespace {

// The list's filters as a condition on `t` (parameters named "s_...").
std::pair<std::string, sql::Params> filter_where(std::int64_t cabinet_id, const TaskFilter& f, sql::Timestamp today,
                                                 bool postgresql) {
  // The text and the parameters grow together: each filter that is set adds its condition and its
  // value in the same branch. A placeholder without its parameter, or the reverse, would break the
  // statement.
  std::string where = "t.cabinet_id = :s_c AND t.is_active = :s_yes";
  sql::Params params{{"s_c", cabinet_id}, {"s_yes", true}};
  if (f.colonne_id) {
    where += " AND t.colonne_id = :s_col";
    params.emplace_back("s_col", *f.colonne_id);
  }
  if (f.priorite) {
    where += " AND t.priorite = :s_pri";
    params.emplace_back("s_pri", *f.priorite);
  }
  // The assignee's and the label's tasks as sets read once rather than a probe of the link tables per
  // task: SQLite reads the tasks by the set's ids, PostgreSQL hashes the set.
  std::string sets;
  if (f.assigne_id) {
    sets += " AND t.id IN (SELECT a.tache_id FROM tache_assignations a WHERE a.user_id = :s_user)";
    params.emplace_back("s_user", *f.assigne_id);
  }
  if (f.etiquette_id) {
    sets += " AND t.id IN (SELECT l.tache_id FROM tache_etiquette_associations l WHERE l.etiquette_id = :s_label)";
    params.emplace_back("s_label", *f.etiquette_id);
  }
  if (f.patient_id) {
    where += " AND t.patient_id = :s_pat";
    params.emplace_back("s_pat", *f.patient_id);
  }
  // A status that matches none of these names adds no condition. Completion is judged by
  // completed_at, and "overdue" compares strictly with today, so a task due today is not yet late.
  if (f.statut == "completed") {
    where += " AND t.completed_at IS NOT NULL";
  } else if (f.statut == "active") {
    where += " AND t.completed_at IS NULL";
  } else if (f.statut == "overdue") {
    where += " AND t.completed_at IS NULL AND t.date_echeance < :s_today";
    params.emplace_back("s_today", utils::iso_date(today));
  } else if (f.statut == "urgent") {
    where += " AND t.priorite = :s_urgent";
    // This status looks at the priority alone, so completed tasks with that priority are listed as
    // well.
    params.emplace_back("s_urgent", "Urgent");
  }
  // PostgreSQL's LOWER folds every letter of the stored texts (É as well as E): the typed text is folded
  // by the same function; SQLite's folds ASCII letters only, as ascii_lower does.
  const std::string typed = postgresql ? "LOWER(:s_q)" : ":s_q";
  const std::string text_test = "(LOWER(t.titre) LIKE " + typed + " ESCAPE '\\' OR LOWER(COALESCE(t.description, '')) LIKE " +
                                typed + " ESCAPE '\\')";
  // The sets stay beside the other conditions on both databases: on PostgreSQL a CASE that kept the text
  // test to the sets' tasks was measured three times slower when the text matched some of them.
  where += sets;
  if (!f.q.empty()) where += " AND " + text_test;
  // The typed text is folded before it becomes a LIKE pattern, because the stored side is compared
  // through LOWER. The pattern's escape character has to remain the backslash that text_test names
  // in ESCAPE.
  if (!f.q.empty()) params.emplace_back("s_q", text::like_contains(ascii_lower(f.q)));
  return {where, params};
}

// Same rule as user_name, for name parts already read: a missing part is empty and the space
// always remains.
std::string full_name_of(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  return first.value_or("") + " " + last.value_or("");
}

// "t.id IN (...)" for these tasks: their ids written as numbers up to 500 of them (read from the
// database, never from the request), else the set's own statement.
std::string ids_condition(const std::vector<std::int64_t>& ids, const std::string& set_sql) {
  // For ids 4 and 9 the result is "(4, 9)". An empty list would give "()", which standard SQL does
  // not accept, so callers return before reaching this with no tasks. With the set's statement,
  // the caller must also bind that statement's parameters.
  if (ids.size() > 500) return "(" + set_sql + ")";
  std::string out = "(";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(ids[i]);
  }
  return out + ")";
}

// The ISO form begins with YYYY-MM-DD, so the first ten characters are the day without its time. A
// missing date gives an empty text.
std::string short_date(const std::optional<sql::Timestamp>& t) { return t ? sql::format_iso(*t).substr(0, 10) : std::string(); }

}  // namespace

// Returns true only when PostgreSQL accepted the indexes, and false on another database. The
// indexed expressions must stay the same as those in filter_where, LOWER of the title and LOWER of
// the COALESCE of the description, or PostgreSQL cannot use them for the filter.
bool install_task_text_indexes(sql::Session& s) {
  if (!s.is_postgresql()) return false;
  // A short list of pending entries: every search reads it whole until it is merged, so that a batch of
  // new tasks (an import, a bulk edit) leaves little unindexed text between two vacuums.
  const auto refused = models::create_trigram_indexes(
      s, {"CREATE INDEX IF NOT EXISTS idx_tache_titre_trgm ON taches USING gin (LOWER(titre) gin_trgm_ops)"
          " WITH (gin_pending_list_limit = 128)",
          "CREATE INDEX IF NOT EXISTS idx_tache_description_trgm ON taches"
          " USING gin (LOWER(COALESCE(description, '')) gin_trgm_ops) WITH (gin_pending_list_limit = 128)"});
  // A refusal is logged and does not stop the caller. The text filter gives the same results
  // without the indexes, only by reading more rows.
  if (refused)
    QN_LOG_WARNING("Index trigramme du filtre texte des tâches non créé ({}): le filtre parcourt les tâches du cabinet",
                   *refused);
  return !refused;
}

Json filtered_tasks_json(sql::Session& s, std::int64_t cabinet_id, const TaskFilter& f, sql::Timestamp today,
                         const PatientNames& names) {
  // The condition serves twice: for the list itself and, with more than 500 tasks, inside the
  // queries for assignees and labels.
  auto [where, params] = filter_where(cabinet_id, f, today, s.is_postgresql());
  const auto time_or_null = [](const std::optional<sql::Timestamp>& t) { return t ? Json(sql::format_iso(*t)) : Json(nullptr); };
  std::vector<Json> items;
  std::vector<std::int64_t> ids;
  // Maps a task id to its position in items, so that the rows of the two later queries can be
  // attached without searching the list.
  std::unordered_map<std::int64_t, std::size_t> place;
  // The list query needs extra values for the subtask count and the patient names. They go into a
  // copy, because params must keep matching the bare condition when it is run again as a subquery.
  auto list_params = params;
  list_params.emplace_back("s_done", true);
  list_params.insert(list_params.end(), names.params.begin(), names.params.end());
  // The left joins keep tasks that have no column row, patient or creator. Subtasks and documents
  // are counted in subqueries, since joining them would repeat a task once per subtask and
  // document. The id at the end of the ordering makes equal positions and dates come out the same
  // way each time.
  for (const auto& r : s.query(
           "SELECT " + Tache::fields().select_list("t") +
               ", c.nom AS l_colonne, p.prenom AS l_p_prenom, p.nom AS l_p_nom, u.first_name AS l_first,"
               " u.last_name AS l_last" + names.columns("l_p_") + ","
               " (SELECT COUNT(*) FROM sous_taches st WHERE st.tache_id = t.id) AS l_st,"
               " (SELECT COUNT(*) FROM sous_taches st WHERE st.tache_id = t.id AND st.is_completed = :s_done) AS l_st_done,"
               " (SELECT COUNT(*) FROM tache_documents d WHERE d.tache_id = t.id) AS l_docs"
               " FROM taches t LEFT JOIN tache_colonnes c ON c.id = t.colonne_id"
               " LEFT JOIN patients p ON p.id = t.patient_id LEFT JOIN users u ON u.id = t.created_by WHERE " +
               where + " ORDER BY t.ordre, t.created_at DESC, t.id DESC",
           list_params)) {
    const auto t = Tache::fields().from_row(r);
    place[t.id] = items.size();
    ids.push_back(t.id);
    // The patient stays null unless names.shown gives a name for this row, so what the viewer may
    // read is decided there and not by the joined columns.
    Json patient = nullptr;
    if (auto shown = names.shown(r, "l_p_", full_name_of(r.opt<std::string>("l_p_prenom"), r.opt<std::string>("l_p_nom"))))
      patient = std::move(*shown);
    items.push_back(Json{{"id", t.id},
                         {"titre", t.titre},
                         {"description", t.description ? Json(*t.description) : Json(nullptr)},
                         {"priorite", t.priorite.value_or("Normal")},
                         {"date_echeance", t.date_echeance ? Json(short_date(t.date_echeance)) : Json(nullptr)},
                         {"is_completed", t.is_completed()},
                         {"is_en_retard", t.is_en_retard(today)},
                         {"ordre", t.ordre.value_or(0)},
                         {"created_at", time_or_null(t.created_at)},
                         {"updated_at", time_or_null(t.updated_at)},
                         {"completed_at", time_or_null(t.completed_at)},
                         {"colonne", r.opt<std::string>("l_colonne").value_or("")},
                         {"colonne_id", t.colonne_id},
                         {"patient", std::move(patient)},
                         {"patient_id", t.patient_id ? Json(*t.patient_id) : Json(nullptr)},
                         {"creator", full_name_of(r.opt<std::string>("l_first"), r.opt<std::string>("l_last"))},
                         {"assignes", Json::array()},
                         {"etiquettes", Json::array()},
                         {"nb_sous_taches", r.opt<std::int64_t>("l_st").value_or(0)},
                         {"nb_sous_taches_completed", r.opt<std::int64_t>("l_st_done").value_or(0)},
                         {"nb_documents", r.opt<std::int64_t>("l_docs").value_or(0)}});
  }
  Json out = Json::array();
  // Stopping here also keeps ids_condition from being called with an empty list.
  if (items.empty()) return out;
  const auto in = ids_condition(ids, "SELECT t.id FROM taches t WHERE " + where);
  // Written-out ids need no parameters, while the repeated statement needs those of the filter.
  // The conditional yields a temporary, which the const reference keeps alive to the end of the
  // function.
  const sql::Params& set_params = ids.size() > 500 ? params : sql::Params{};
  // Above 500 tasks the filter is evaluated a second time and may match a task that the first
  // query did not return. Looking the id up in place skips such a row instead of writing to a
  // wrong item.
  for (const auto& r : s.query("SELECT a.tache_id, u.first_name, u.last_name FROM tache_assignations a"
                               " JOIN users u ON u.id = a.user_id WHERE a.tache_id IN " + in + " ORDER BY a.id",
                               set_params))
    if (const auto it = place.find(r.get<std::int64_t>("tache_id")); it != place.end())
      items[it->second]["assignes"].push_back(full_name_of(r.opt<std::string>("first_name"), r.opt<std::string>("last_name")));
  for (const auto& r : s.query("SELECT l.tache_id, e.id, e.nom, e.couleur FROM tache_etiquette_associations l"
                               " JOIN tache_etiquettes e ON e.id = l.etiquette_id WHERE l.tache_id IN " + in +
                               " ORDER BY e.nom, e.id",
                               set_params))
    if (const auto it = place.find(r.get<std::int64_t>("tache_id")); it != place.end()) {
      // The label's colour ends up in page styling, so a missing value or one that is_colour
      // rejects is replaced by the default grey.
      const auto couleur = r.opt<std::string>("couleur");
      items[it->second]["etiquettes"].push_back(
          Json{{"id", r.get<std::int64_t>("id")},
               {"nom", r.get<std::string>("nom")},
               {"couleur", couleur && models::taches::is_colour(*couleur) ? *couleur : "#6B7280"}});
    }
  // The items are moved out only after both link queries are done, because place refers to
  // positions in items.
  for (auto& d : items) out.push_back(std::move(d));
  return out;
}

// Returns the column's tasks in board order together with a statement selecting the same ids, so a
// caller can reach linked rows without listing ids. A null archive flag counts as not archived.
// Ordering is left out of the scope, where it has no use.
FilteredTasks column_tasks(sql::Session& s, std::int64_t cabinet_id, std::int64_t colonne_id) {
  const std::string where = "t.cabinet_id = :s_c AND t.colonne_id = :s_col AND t.is_active = :s_yes"
                            " AND COALESCE(t.is_archived, :s_no) = :s_no";
  const sql::Params params{{"s_c", cabinet_id}, {"s_col", colonne_id}, {"s_yes", true}, {"s_no", false}};
  FilteredTasks out;
  out.tasks = tasks_of(s, where, params, " ORDER BY t.ordre, t.created_at DESC, t.id DESC");
  out.scope = {"SELECT t.id FROM taches t WHERE " + where, params};
  return out;
}

Json users_json(sql::Session& s, std::int64_t cabinet_id) {
  // The condition comes ready-made from the user model and is used beside the alias u. Its own
  // parameters are kept and "yes" is added to them, so that name must not already be taken there.
  auto [where, params] = models::User::get_non_superadmin_users_query(s, cabinet_id);
  params.emplace_back("yes", true);
  Json out = Json::array();
  for (const auto& r : s.query("SELECT u.id, u.first_name, u.last_name, r.name AS role_name FROM users u"
                               " LEFT JOIN roles r ON r.id = u.role_id WHERE " + where +
                                   " AND u.is_active = :yes ORDER BY u.first_name, u.last_name, u.id",
                               params))
    out.push_back({{"id", r.get<std::int64_t>("id")}, {"nom", user_name(r)}, {"role", r.opt<std::string>("role_name").value_or("")}});
  return out;
}

// Gives the latest entries first, at most limit of them, with the id deciding between entries of
// the same instant. The left join keeps entries whose user row is gone or was never set.
Json history_json(sql::Session& s, std::int64_t tache_id, int limit) {
  Json out = Json::array();
  for (const auto& r : s.query("SELECT h.id, h.action, h.details, h.created_at, u.first_name, u.last_name"
                               " FROM tache_historique h LEFT JOIN users u ON u.id = h.user_id WHERE h.tache_id = :t"
                               " ORDER BY h.created_at DESC, h.id DESC LIMIT :n",
                               {{"t", tache_id}, {"n", limit}})) {
    const auto at = r.opt<sql::Timestamp>("created_at");
    out.push_back({{"id", r.get<std::int64_t>("id")},
                   {"action", r.get<std::string>("action")},
                   {"details", r.opt<std::string>("details") ? Json(*r.opt<std::string>("details")) : Json(nullptr)},
                   {"user", user_name(r)},
                   {"created_at", at ? Json(sql::format_iso(*at)) : Json(nullptr)}});
  }
  return out;
}

// Rewrites the entries of history_json for display: the ISO created_at is replaced by a date in
// local reading, such as 05/03/2024 14:30. The other fields and the order are kept.
Json history_lines(sql::Session& s, std::int64_t tache_id, int limit) {
  Json out = history_json(s, tache_id, limit);
  for (auto& line : out) {
    // This is a copy, not a reference, because the field it comes from is erased on the next line.
    const auto at = line["created_at"];
    line.erase("created_at");
    // The date is set to empty first, so an entry whose time is null or cannot be parsed still has
    // the field, as a string.
    line["date"] = "";
    if (at.is_string())
      if (const auto t = sql::parse_timestamp(at.get<std::string>()))
        line["date"] = fr_date(utils::local_reading(*t), true);
  }
  return out;
}

// Builds one list in a fixed order: late tasks, urgent tasks, then tasks due soon. Nothing removes
// repeats, so an urgent task due tomorrow can appear in both of the last two groups under
// different types.
Json notifications_json(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today) {
  using namespace std::chrono;
  Json out = Json::array();
  const auto day = floor<days>(today);
  for (const auto& t : BoardService::overdue(s, cabinet_id, today)) {
    // Both sides are cut to whole days before subtracting, so the time of day has no effect: due
    // on 5 March and read on 8 March at 14:00 gives 3, "En retard de 3 jours". The dereference
    // relies on overdue returning only tasks that have a due date.
    const auto late = (day - floor<days>(*t.date_echeance)).count();
    out.push_back({{"type", "retard"},
                   {"tache_id", t.id},
                   {"titre", t.titre},
                   {"message", plural_days("En retard de ", late)},
                   {"priority", "high"},
                   {"date", utils::iso_date(*t.date_echeance)}});
  }
  for (const auto& t : BoardService::urgent(s, cabinet_id))
    out.push_back({{"type", "urgent"},
                   {"tache_id", t.id},
                   {"titre", t.titre},
                   {"message", "Tâche urgente"},
                   {"priority", "high"},
                   {"date", t.created_at ? Json(sql::format_iso(*t.created_at)) : Json(nullptr)}});
  // Both ends are included, so on 5 March the range covers the 5th to the 8th. A null due date
  // fails the comparison, which is what allows the loop below to dereference date_echeance without
  // a test.
  const auto soon = tasks_of(s,
                             "t.cabinet_id = :c AND t.is_active = :yes AND t.completed_at IS NULL"
                             " AND t.date_echeance >= :from AND t.date_echeance <= :to",
                             {{"c", cabinet_id}, {"yes", true}, {"from", utils::iso_date(today)},
                              {"to", utils::iso_date(today + days(3))}},
                             " ORDER BY t.date_echeance, t.id");
  for (const auto& t : soon) {
    // Runs from 0 for a task due today, shown as "Échéance dans 0 jour", up to 3.
    const auto left = (floor<days>(*t.date_echeance) - day).count();
    out.push_back({{"type", "echeance"},
                   {"tache_id", t.id},
                   {"titre", t.titre},
                   {"message", plural_days("Échéance dans ", left)},
                   {"priority", "medium"},
                   {"date", utils::iso_date(*t.date_echeance)}});
  }
  return out;
}

WeekCounts week_counts(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today) {
  using namespace std::chrono;
  const auto day = floor<days>(today);
  const weekday wd{day};
  // c_encoding counts from Sunday as 0, so adding 6 modulo 7 gives the days since Monday: Monday 1
  // gives 0, Wednesday 3 gives 2 and Sunday 0 gives 6. Sunday therefore closes the week and does
  // not open the next one.
  const sys_days monday = day - days((wd.c_encoding() + 6) % 7);
  const sql::Timestamp start{monday};
  // One pass over the practice's tasks yields both sums. The creation count takes tasks in
  // whatever state they are, while the due count takes active, uncompleted ones dated from Monday
  // to Sunday inclusive.
  const auto r = s.query_one(
      "SELECT SUM(CASE WHEN created_at >= :start THEN 1 ELSE 0 END) AS created,"
      " SUM(CASE WHEN is_active = :yes AND completed_at IS NULL AND date_echeance >= :mon AND date_echeance <= :sun"
      " THEN 1 ELSE 0 END) AS due FROM taches WHERE cabinet_id = :c",
      {{"start", start}, {"yes", true}, {"mon", utils::iso_date(start)},
       {"sun", utils::iso_date(sql::Timestamp{monday + days(6)})}, {"c", cabinet_id}});
  WeekCounts out;
  if (r) {
    // SUM over no rows is NULL, not 0, so a practice without tasks needs the fallback.
    out.taches_semaine = r->opt<std::int64_t>("created").value_or(0);
    out.echeances_semaine = r->opt<std::int64_t>("due").value_or(0);
  }
  return out;
}

StatsFigures stats_figures(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today) {
  // Each column's tasks and done tasks, read from the index on (cabinet_id, colonne_id, is_active,
  // completed_at) alone. The overdue and urgent counters are the lengths of their lists: the same open,
  // unarchived tasks.
  static const std::string counts_sql =
      "SELECT colonne_id, COUNT(*) AS total, COUNT(completed_at) AS terminees"
      " FROM taches WHERE cabinet_id = :c AND is_active = :yes GROUP BY colonne_id";
  // Begins with a space because it is pasted directly after WHERE. The late and urgent statements
  // share it so that both mean the same thing by an open task. The statements are static and so
  // are put together once, on the first call.
  static const std::string open_set =
      " t.cabinet_id = :c AND t.is_active = :yes AND COALESCE(t.is_archived, :no) = :no AND t.completed_at IS NULL";
  static const std::string overdue_sql = "SELECT t.id, t.titre, t.date_echeance FROM taches t WHERE" + open_set +
                                         " AND t.date_echeance < :today ORDER BY t.date_echeance, t.id";
  static const std::string urgent_sql = "SELECT t.id, t.titre, c.nom AS colonne FROM taches t"
                                        " LEFT JOIN tache_colonnes c ON c.id = t.colonne_id WHERE" + open_set +
                                        " AND t.priorite = :urgent ORDER BY t.created_at DESC, t.id DESC";
  StatsFigures out;
  // COUNT(completed_at) skips nulls and so counts the done tasks of each column. The totals add up
  // over the groups. Archived tasks are included here, unlike in the two lists below, and a column
  // without active tasks has no entry in per_column.
  for (const auto& r : s.query(counts_sql, {{"c", cabinet_id}, {"yes", true}})) {
    const auto n = r.opt<std::int64_t>("total").value_or(0);
    out.total += n;
    out.terminees += r.opt<std::int64_t>("terminees").value_or(0);
    out.per_column.emplace_back(r.get<std::int64_t>("colonne_id"), n);
  }
  // The day is bound as ISO text and compared strictly, so a task due today is left out of the
  // late list.
  const sql::Params overdue_params{{"c", cabinet_id}, {"yes", true}, {"no", false}, {"today", utils::iso_date(today)}};
  for (const auto& r : s.query(overdue_sql, overdue_params)) {
    const auto due = r.opt<sql::Timestamp>("date_echeance");
    out.overdue.push_back({r.get<std::int64_t>("id"), r.get<std::string>("titre"),
                           due ? sql::format_iso(*due).substr(0, 10) : std::string()});
  }
  const sql::Params urgent_params{{"c", cabinet_id}, {"yes", true}, {"no", false}, {"urgent", "Urgent"}};
  for (const auto& r : s.query(urgent_sql, urgent_params))
    out.urgent.push_back({r.get<std::int64_t>("id"), r.get<std::string>("titre"),
                          r.opt<std::string>("colonne").value_or("")});
  // Taking the counters from the lists keeps each number equal to the lines shown under it. A
  // LIMIT added to either statement would therefore change the counter too.
  out.en_retard = static_cast<std::int64_t>(out.overdue.size());
  out.urgentes = static_cast<std::int64_t>(out.urgent.size());
  return out;
}

namespace {

// The statistics' cache: the tables its figures read, the version their writes move and the stores
// that version lives in (one per application).
constexpr std::string_view kStatsTables[] = {"taches", "tache_colonnes"};
// There is a single version for all practices, so a write to any practice's tasks or columns makes
// every stored entry stale.
constexpr const char* kStatsVersionKey = "taches_stats_version";
// Five minutes. An entry whose version has been passed is not deleted, it just expires after this
// time.
constexpr int kStatsTtlSeconds = 300;
services::WatchedStores stats_watched;

void bump_stats_versions() { stats_watched.increment_in_cache(kStatsVersionKey); }

// Defined after stats_watched, which its callback uses: objects in one source file are built in
// order of definition and destroyed in reverse. A table that stats_figures comes to read must be
// added to kStatsTables, or writes to it would leave old figures in the cache.
const sql::WriteWatch task_writes{kStatsTables, bump_stats_versions};

// The day is part of the key because tasks become late at midnight without any write. Practice 7
// on 5 March 2024 gives taches_stats:7:2024-03-05.
std::string stats_key(std::int64_t cabinet_id, sql::Timestamp today) {
  return "taches_stats:" + std::to_string(cabinet_id) + ":" + utils::iso_date(today);
}

// Each line is stored as a three-element array instead of an object, which keeps the entry short.
// The order id, titre, detail is the one stats_lines_of reads back.
nlohmann::json stats_lines_json(const std::vector<StatsLine>& lines) {
  auto out = nlohmann::json::array();
  for (const auto& l : lines) out.push_back(nlohmann::json::array({l.id, l.titre, l.detail}));
  return out;
}

// Stops at the first line of the wrong shape, and out may then already hold earlier lines. The
// caller has to drop out on false, as stats_of does.
bool stats_lines_of(const nlohmann::json& from, std::vector<StatsLine>& out) {
  if (!from.is_array()) return false;
  for (const auto& l : from) {
    // The size is tested before the elements are indexed, so a short array is refused without
    // being read past its end.
    if (!l.is_array() || l.size() != 3 || !l[0].is_number_integer() || !l[1].is_string() || !l[2].is_string())
      return false;
    out.push_back({l[0].get<std::int64_t>(), l[1].get<std::string>(), l[2].get<std::string>()});
  }
  return true;
}

// The figures an entry holds when it carries `version`.
std::optional<StatsFigures> stats_of(const std::string& text, const std::string& version) {
  nlohmann::json doc;
  if (http::parse_json_text(text, doc) != http::JsonText::ok || !doc.is_object()) return std::nullopt;
  const auto v = doc.find("v");
  const auto counts = doc.find("n");
  const auto columns = doc.find("colonnes");
  // Each lookup is compared with end before it is used, and the || chain depends on that order.
  // Another version and a malformed entry lead to the same answer, nullopt, which the caller
  // treats as a cache miss.
  if (v == doc.end() || !v->is_string() || v->get_ref<const std::string&>() != version || counts == doc.end() ||
      !counts->is_array() || counts->size() != 2 || !(*counts)[0].is_number_integer() ||
      !(*counts)[1].is_number_integer() || columns == doc.end() || !columns->is_array())
    return std::nullopt;
  StatsFigures out;
  out.total = (*counts)[0].get<std::int64_t>();
  out.terminees = (*counts)[1].get<std::int64_t>();
  for (const auto& c : *columns) {
    if (!c.is_array() || c.size() != 2 || !c[0].is_number_integer() || !c[1].is_number_integer()) return std::nullopt;
    out.per_column.emplace_back(c[0].get<std::int64_t>(), c[1].get<std::int64_t>());
  }
  const auto overdue = doc.find("retard");
  const auto urgent = doc.find("urgentes");
  if (overdue == doc.end() || urgent == doc.end() || !stats_lines_of(*overdue, out.overdue) ||
      !stats_lines_of(*urgent, out.urgent))
    return std::nullopt;
  // The two counters are not stored but taken from the lists again, as in stats_figures, so a kept
  // entry cannot disagree with itself.
  out.en_retard = static_cast<std::int64_t>(out.overdue.size());
  out.urgentes = static_cast<std::int64_t>(out.urgent.size());
  return out;
}

// Writes the form that stats_of reads: "v", "n" as [total, terminees], "colonnes" as [id, count]
// pairs and the two lists. A change here must be made there as well.
std::string stats_text(const StatsFigures& f, const std::string& version) {
  auto columns = nlohmann::json::array();
  for (const auto& [id, n] : f.per_column) columns.push_back(nlohmann::json::array({id, n}));
  // With the replace handler, invalid UTF-8 in a title becomes the replacement character. The
  // default handler would throw and lose figures that were already computed.
  return nlohmann::json{{"v", version},
                        {"n", nlohmann::json::array({f.total, f.terminees})},
                        {"colonnes", std::move(columns)},
                        {"retard", stats_lines_json(f.overdue)},
                        {"urgentes", stats_lines_json(f.urgent)}}
      .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

StatsFigures cached_stats_figures(sql::Session& s, services::RedisService* cache, std::int64_t cabinet_id,
                                  sql::Timestamp today) {
  // A transaction with pending task writes sees rows that others do not. It reads the database
  // directly, so it gets its own changes and does not store figures that might still be rolled
  // back.
  if (!cache || task_writes.written_uncommitted()) return stats_figures(s, cabinet_id, today);
  const auto key = stats_key(cabinet_id, today);
  // The version is read before the rows: a write committed in between leaves an entry that is never served.
  const auto texts = services::get_cache_texts(*cache, {kStatsVersionKey, key});
  // The texts come in the order of the keys asked for: the version first, then the entry.
  std::optional<std::string> version = texts[0];
  if (version && texts[1])
    if (auto kept = stats_of(*texts[1], *version)) return std::move(*kept);
  if (!version) {
    // A store without a version is given one unlike any earlier count.
    try {
      // The clock's tick count makes a new version differ from those that old entries may still
      // carry. A counter restarted from a small number could meet such an entry again.
      const auto fresh = std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
      cache->redis_cache().set(kStatsVersionKey, fresh, std::nullopt, true);
      // The version is read back instead of reusing fresh, so the entry is labelled with what the
      // store really holds, even if another process wrote there at the same time.
      version = cache->redis_cache().get(kStatsVersionKey);
    } catch (const std::exception& e) {
      // A Redis failure is logged and leaves the version unset. The figures are then computed and
      // returned as usual, only not stored.
      QN_LOG_ERROR("Erreur Redis {}: {}", kStatsVersionKey, e.what());
    }
  }
  auto figures = stats_figures(s, cabinet_id, today);
  // The label is the version obtained before the query, not one read now. Labelling with a later
  // version would make figures from before a write look current.
  if (version) cache->set_cache_text(key, stats_text(figures, *version), kStatsTtlSeconds);
  return figures;
}

// Adds a store to those whose version is moved when task tables are written. Without this call,
// entries in that store would stay in use until they expire. A null pointer is ignored, for an
// application running without Redis.
void watch_task_writes(const std::shared_ptr<services::RedisService>& redis) {
  if (!redis) return;
  stats_watched.add(redis);
}

// Returns one page of active tasks matching the text, last updated first, with the total over all
// pages. An empty text adds no condition and lists every active task of the practice.
SearchResults search_tasks(sql::Session& s, services::RedisService* cache,
                           const services::data_sharing::Viewer& viewer, std::int64_t cabinet_id,
                           const std::string& q, int page, int per_page) {
  std::string where = "t.cabinet_id = :s_c AND t.is_active = :s_yes";
  sql::Params params{{"s_c", cabinet_id}, {"s_yes", true}};
  if (!q.empty()) {
    // The alternatives are joined by OR and put in parentheses when added to where. Without them
    // the OR would escape the practice and active conditions.
    std::string found = "t.titre LIKE :s_q ESCAPE '\\' OR t.description LIKE :s_q ESCAPE '\\'";
    params.emplace_back("s_q", text::like_contains(q));
    // Two words or more may be a patient's names: the tasks of the patients the user may see.
    const auto first_word_end = q.find_first_of(" \t");
    // True when the text starts with a word and has another after the first blank. In "ab cd" the
    // blank is at 2, the next word at 3 and the first at 0, so it holds. "ab " has no second word,
    // and " ab" fails because its first word starts after the blank.
    const bool words = first_word_end != std::string::npos && q.find_first_not_of(" \t", first_word_end) != std::string::npos &&
                       q.find_first_not_of(" \t") < first_word_end;
    if (words) {
      std::vector<std::int64_t> patients;
      // The lookup applies the viewer's scope, so a patient's name only finds tasks for patients
      // the viewer may see. It also caps the ids, and with them the bound parameters, at 50.
      for (const auto& p : visible_patients(s, cache, viewer, cabinet_id, q, 50)) patients.push_back(p.id);
      if (!patients.empty()) {
        std::string list;
        for (std::size_t i = 0; i < patients.size(); ++i) {
          // Each id gets its own numbered parameter. Two patients give ":s_p0, :s_p1", with the
          // matching names added on the next line.
          list += (i ? ", :s_p" : ":s_p") + std::to_string(i);
          params.emplace_back("s_p" + std::to_string(i), patients[i]);
        }
        found += " OR t.patient_id IN (" + list + ")";
      }
    }
    where += " AND (" + found + ")";
  }
  SearchResults out;
  out.page = std::max(1, page);
  // A page below 1 has been raised to 1, so the offset is not negative for a positive page size:
  // page 3 of 20 gives 40. The cast comes before the product so that a large page number is
  // multiplied in 64 bits.
  const std::int64_t offset = static_cast<std::int64_t>(out.page - 1) * per_page;
  // The page and the total in one statement; a page past the end reads the total alone.
  auto page_params = params;
  page_params.emplace_back("s_limit", per_page);
  page_params.emplace_back("s_offset", offset);
  std::unordered_map<std::int64_t, std::size_t> place;
  const auto names = patient_names(s, cache, viewer);
  page_params.insert(page_params.end(), names.params.begin(), names.params.end());
  for (const auto& r : s.query("SELECT t.id, t.titre, t.priorite, t.date_echeance, t.completed_at, c.nom AS s_colonne,"
                               " p.prenom AS s_p_prenom, p.nom AS s_p_nom" + names.columns("s_p_") +
                               ", COUNT(*) OVER () AS s_total FROM taches t"
                               " LEFT JOIN tache_colonnes c ON c.id = t.colonne_id"
                               " LEFT JOIN patients p ON p.id = t.patient_id WHERE " + where +
                               " ORDER BY t.updated_at DESC, t.id DESC LIMIT :s_limit OFFSET :s_offset",
                               page_params)) {
    // The window count is computed before LIMIT applies, so each row carries the full total and
    // setting it again for every row changes nothing.
    out.total = r.get<std::int64_t>("s_total");
    SearchRow row;
    row.id = r.get<std::int64_t>("id");
    row.titre = r.get<std::string>("titre");
    row.priorite = r.opt<std::string>("priorite").value_or("Normal");
    row.is_completed = r.opt<sql::Timestamp>("completed_at").has_value();
    if (const auto due = r.opt<sql::Timestamp>("date_echeance")) row.date_echeance = short_date(due);
    row.colonne = r.opt<std::string>("s_colonne").value_or("");
    // As in the filtered list, names.shown decides what the viewer reads; the joined name is only
    // what it is given to work from.
    row.patient = names.shown(r, "s_p_", full_name_of(r.opt<std::string>("s_p_prenom"), r.opt<std::string>("s_p_nom")));
    place[row.id] = out.rows.size();
    out.rows.push_back(std::move(row));
  }
  if (out.rows.empty()) {
    // An empty first page already means that nothing matches. A later page may simply lie past the
    // end, where no row is left to carry the window count, so the total is asked for separately.
    if (offset > 0) {
      const auto total = s.scalar("SELECT COUNT(*) FROM taches t WHERE " + where, params);
      out.total = total ? total->as<std::int64_t>() : 0;
    }
    return out;
  }
  // The assignees of the page's tasks only.
  std::vector<std::int64_t> ids;
  for (const auto& row : out.rows) ids.push_back(row.id);
  // The ids are meant to be written out here, so the page size has to stay within the 500 that
  // ids_condition accepts. The list is not empty, as that case has returned above.
  for (const auto& r : s.query("SELECT a.tache_id, u.first_name, u.last_name FROM tache_assignations a"
                               " JOIN users u ON u.id = a.user_id WHERE a.tache_id IN " + ids_condition(ids, "") +
                               " ORDER BY a.id"))
    if (const auto it = place.find(r.get<std::int64_t>("tache_id")); it != place.end())
      out.rows[it->second].assignes.push_back(full_name_of(r.opt<std::string>("first_name"), r.opt<std::string>("last_name")));
  return out;
}

// Typed texts such as titles, names and labels go through this before they reach the file. Dates
// are built by the export from digits and separators and are written directly.
std::string export_cell(std::string text) { return services::exports::guarded(std::move(text)); }

std::string export_csv(sql::Session& s, std::int64_t cabinet_id, const ExportQuery& q, const PatientNames& names) {
  using namespace std::chrono;
  // Used only to ask whether a column was chosen. Order comes from kExportColumns, so the order of
  // the ticks has no effect, a repeated name gives one column and an unknown name gives none.
  std::set<std::string, std::less<>> ticked(q.colonnes.begin(), q.colonnes.end());
  std::vector<std::string> columns;
  for (const auto& c : kExportColumns)
    if (ticked.count(c.name)) columns.emplace_back(c.name);
  std::string where = "t.cabinet_id = :c";
  sql::Params params{{"c", cabinet_id}};
  if (q.date_debut) {
    where += " AND t.created_at >= :start";
    params.emplace_back("start", sql::Timestamp{floor<days>(*q.date_debut)});
  }
  if (q.date_fin) {
    where += " AND t.created_at < :end";
    // The end is the midnight after the last day, compared strictly. For 31 March the test is
    // before 1 April 00:00, which keeps tasks created at any hour of the 31st.
    params.emplace_back("end", sql::Timestamp{floor<days>(*q.date_fin) + days(1)});
  }
  if (!q.inclure_terminees) where += " AND t.completed_at IS NULL";
  if (!q.inclure_archivees) {
    where += " AND COALESCE(t.is_archived, :no) = :no";
    params.emplace_back("no", false);
  }
  // The cells of the relations, by task; the rows are read whole once, holding only what the file shows.
  std::unordered_map<std::int64_t, std::string> assignes, etiquettes;
  // Gathers one text per task, such as "A, B", in the order the statement returns its rows. The
  // statement must name its columns tache_id and label and repeat the same condition, since it is
  // run with the same params.
  const auto joined = [&](std::unordered_map<std::int64_t, std::string>& into, const std::string& sql) {
    for (const auto& r : s.query(sql, params)) {
      auto& cell = into[r.get<std::int64_t>("tache_id")];
      if (!cell.empty()) cell += ", ";
      cell += r.get<std::string>("label");
    }
  };
  // The relation queries run only for ticked columns. The ids come from a subselect, so an export
  // of any size needs no long id list.
  if (ticked.count("assignes"))
    joined(assignes, "SELECT a.tache_id, COALESCE(u.first_name, '') || ' ' || COALESCE(u.last_name, '') AS label"
                     " FROM tache_assignations a JOIN users u ON u.id = a.user_id"
                     " WHERE a.tache_id IN (SELECT t.id FROM taches t WHERE " + where + ") ORDER BY a.tache_id, a.id");
  if (ticked.count("etiquettes"))
    joined(etiquettes, "SELECT l.tache_id, e.nom AS label FROM tache_etiquette_associations l"
                       " JOIN tache_etiquettes e ON e.id = l.etiquette_id"
                       " WHERE l.tache_id IN (SELECT t.id FROM taches t WHERE " + where + ") ORDER BY l.tache_id, e.nom, e.id");
  // A task without linked rows has no entry in the map and gets an empty cell, so the row keeps
  // its width.
  const auto cell_of = [](const std::unordered_map<std::int64_t, std::string>& cells, std::int64_t id) {
    const auto it = cells.find(id);
    return it == cells.end() ? std::string() : export_cell(it->second);
  };
  csv::Writer out(false);
  std::vector<std::string> header;
  // The header walks kExportColumns under the same test as columns above, which is what keeps each
  // title over its own cells.
  for (const auto& c : kExportColumns)
    if (ticked.count(c.name)) header.emplace_back(c.label);
  out.row(header);
  const auto time_cell = [](const sql::Row& r, const char* name) {
    const auto t = r.opt<sql::Timestamp>(name);
    return t ? fr_date(*t, true) : std::string();
  };
  std::vector<std::string> row;
  row.reserve(columns.size());
  // The patient name parameters belong only to this query, whose select list includes
  // names.columns. The relation queries above ran on params without them.
  auto row_params = params;
  row_params.insert(row_params.end(), names.params.begin(), names.params.end());
  for (const auto& r : s.query("SELECT t.id, t.titre, t.description, t.priorite, t.date_echeance, t.created_at,"
                               " t.updated_at, t.completed_at, c.nom AS colonne_nom, p.prenom AS p_prenom, p.nom AS p_nom" +
                               names.columns("p_") +
                               " FROM taches t LEFT JOIN tache_colonnes c ON c.id = t.colonne_id"
                               " LEFT JOIN patients p ON p.id = t.patient_id WHERE " + where +
                               " ORDER BY t.created_at DESC, t.id DESC",
                               row_params)) {
    const auto id = r.get<std::int64_t>("id");
    row.clear();
    // Each name must add exactly one cell. A column added to kExportColumns needs a branch here,
    // otherwise its header would stand without cells and the later ones would shift to the left.
    for (const auto& name : columns) {
      if (name == "titre") row.push_back(export_cell(r.opt<std::string>("titre").value_or("")));
      else if (name == "description") row.push_back(export_cell(r.opt<std::string>("description").value_or("")));
      else if (name == "colonne") row.push_back(export_cell(r.opt<std::string>("colonne_nom").value_or("")));
      else if (name == "priorite") row.push_back(export_cell(r.opt<std::string>("priorite").value_or("Normal")));
      else if (name == "date_echeance") {
        const auto due = r.opt<sql::Timestamp>("date_echeance");
        row.push_back(due ? fr_date(*due, false) : "");
      } else if (name == "patient") {
        // When names.shown gives nothing the cell is left empty but still written, so the columns
        // after it stay in place.
        const auto shown = names.shown(r, "p_", r.opt<std::string>("p_prenom").value_or("") + " " +
                                                    r.opt<std::string>("p_nom").value_or(""));
        row.push_back(shown ? export_cell(*shown) : "");
      }
      else if (name == "assignes") row.push_back(cell_of(assignes, id));
      else if (name == "etiquettes") row.push_back(cell_of(etiquettes, id));
      else if (name == "created_at") row.push_back(time_cell(r, "created_at"));
      else if (name == "updated_at") row.push_back(time_cell(r, "updated_at"));
      else if (name == "completed_at") row.push_back(time_cell(r, "completed_at"));
    }
    out.row(row);
  }
  return out.release();
}

}  // namespace qn::taches
