/*
 * Serves the practice's task board: reads tasks with their relations for pages and JSON, and
 * writes tasks, subtasks, columns and labels. Readers first fetch the tasks, then one set of rows
 * per relation, and join the two in memory by task id. Edits to an existing task lock its row or
 * its subtask's row, read the stored state, write the change with its history row where one is
 * kept, and commit once. The local helpers that write rows leave the commit to the calling method,
 * so an exception before it leaves nothing half saved. Stored files are deleted after the commit.
 */
#include "app/taches/board_service.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "app/models/tache.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/utils/dates.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/errors.hpp"
#include "framework/sql/model.hpp"

namespace qn::taches {

namespace {

using Json = nlohmann::ordered_json;
using models::Tache;
using models::TacheColonne;
using models::TacheHistorique;

// The most ids one statement binds by name. 1,201 ids make three statements of 500, 500 and 201.
// BoardService::to_dicts also takes it as the limit up to which it binds ids rather than nesting
// the caller's own statement.
constexpr std::size_t kIdChunk = 500;

// Runs `sql` (holding "{ids}") once per chunk of ids, the ids bound as :i0, :i1...
template <class F>
void for_id_chunks(sql::Session& s, const std::vector<std::int64_t>& ids, const std::string& sql, sql::Params base,
                   F&& each_row) {
  // No ids means no statement, so an empty IN () is not sent. An ORDER BY in the statement sorts
  // within one chunk only; callers rely on it for the rows of one task, which share a chunk as
  // long as the list names each task once.
  for (std::size_t start = 0; start < ids.size(); start += kIdChunk) {
    const std::size_t end = std::min(ids.size(), start + kIdChunk);
    std::string list;
    // Each chunk starts again from a copy of the base parameters, because the names i0, i1... are
    // reused. A base parameter must therefore not carry such a name.
    sql::Params params = base;
    for (std::size_t i = start; i < end; ++i) {
      const std::string name = "i" + std::to_string(i - start);
      if (!list.empty()) list += ", ";
      list += ":" + name;
      params.emplace_back(name, ids[i]);
    }
    std::string text = sql;
    // The statement must hold the marker: without it find gives npos and replace throws
    // std::out_of_range. Only the first marker is replaced, and 5 is its length.
    text.replace(text.find("{ids}"), 5, list);
    for (const auto& r : s.query(text, params)) each_row(r);
  }
}

// A null part counts as empty and the space between the two stays, so the result is not trimmed.
std::string full_name(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  return first.value_or("") + " " + last.value_or("");
}

// A stored colour the pages may put in a style: "#" and six hexadecimal digits, else the default.
std::string safe_colour(const std::optional<std::string>& c, const char* fallback) {
  return c && models::taches::is_colour(*c) ? *c : fallback;
}

Json time_or_null(const std::optional<sql::Timestamp>& t) { return t ? Json(sql::format_iso(*t)) : Json(nullptr); }

// Adds the history row to the caller's open transaction without committing, so the change and its
// trace are saved or lost together. A missing user agent is stored as an empty string, while a
// missing address stays null.
void history(sql::Session& s, std::int64_t tache_id, const services::Actor& actor, const std::string& action,
             const std::string& details) {
  TacheHistorique h;
  h.tache_id = tache_id;
  h.user_id = actor.user_id;
  h.action = action;
  h.details = details;
  h.ip_address = actor.ctx.ip_address;
  h.user_agent = actor.ctx.user_agent.value_or("");
  TacheHistorique::create(s, std::move(h));
}

// Sets the task's assignees to exactly this list, and an empty list clears them. Rows are
// rewritten rather than compared, so a user who stays also gets the new assigned_by and
// assigned_at. The order of the list becomes the order of insertion, which the readers follow by
// sorting on the assignment's id.
void replace_assignments(sql::Session& s, std::int64_t tache_id, const std::vector<std::int64_t>& users,
                         std::int64_t by) {
  s.execute("DELETE FROM tache_assignations WHERE tache_id = :t", {{"t", tache_id}});
  const auto now = sql::utc_now();
  // A user listed twice is inserted once, at the first place.
  std::set<std::int64_t> seen;
  for (const auto u : users)
    if (seen.insert(u).second)
      s.insert("tache_assignations", {{"tache_id", tache_id}, {"user_id", u}, {"assigned_by", by}, {"assigned_at", now}});
}

// Same replacement for the labels: the old links go, then each distinct id is linked once. It does
// not check whose labels these are; set_labels filters its ids by practice before calling it. The
// readers sort labels by name, so the order given here does not show.
void replace_labels(sql::Session& s, std::int64_t tache_id, const std::vector<std::int64_t>& labels) {
  s.execute("DELETE FROM tache_etiquette_associations WHERE tache_id = :t", {{"t", tache_id}});
  const auto now = sql::utc_now();
  std::set<std::int64_t> seen;
  for (const auto e : labels)
    if (seen.insert(e).second)
      s.execute("INSERT INTO tache_etiquette_associations (tache_id, etiquette_id, created_at) VALUES (:t, :e, :at)",
                {{"t", tache_id}, {"e", e}, {"at", now}});
}

// Creates a new row whatever item.id holds; create and update call it only for items without an
// id. The item's ordre is stored as given, unlike add_subtask, which can work out the next place.
void insert_subtask(sql::Session& s, std::int64_t tache_id, const SubtaskItem& item, std::int64_t by) {
  models::SousTache st;
  st.tache_id = tache_id;
  st.titre = item.titre;
  st.description = item.description;
  st.is_completed = item.is_completed;
  st.ordre = item.ordre;
  st.created_by = by;
  models::SousTache::create(s, std::move(st));
}

// Used for the wording of history rows, so a column that is gone or belongs to another practice
// gives "Inconnue" instead of an error.
std::string column_name(sql::Session& s, std::int64_t cabinet_id, std::int64_t colonne_id) {
  const auto v = s.scalar("SELECT nom FROM tache_colonnes WHERE id = :id AND cabinet_id = :c",
                          {{"id", colonne_id}, {"c", cabinet_id}});
  return v ? v->as<std::string>() : "Inconnue";
}

// The task locked for the write, within the actor's practice; 404 when it went meanwhile.
Tache locked_task(sql::Session& s, std::int64_t tache_id, const services::Actor& actor) {
  // The lock comes before the read, so the fields returned are those left by the last writer and
  // hold until this transaction ends. Read first and locked after, the task could already be
  // stale.
  if (!s.lock_row("taches", tache_id)) throw http::NotFound("Tâche introuvable");
  auto t = Tache::find(s, tache_id);
  // A null is_active counts as active. A task of another practice gets the same answer as a
  // missing one, so the reply does not reveal that it exists. Archived tasks pass.
  if (!t || t->cabinet_id != actor.cabinet_id || !t->is_active.value_or(true)) throw http::NotFound("Tâche introuvable");
  return std::move(*t);
}

// The done column is recognised by its name, the lowest id winning if several match. A practice
// that has no column of that name gets nothing, and complete() then leaves the task where it is.
std::optional<std::int64_t> done_column(sql::Session& s, std::int64_t cabinet_id) {
  const auto v = s.scalar("SELECT id FROM tache_colonnes WHERE cabinet_id = :c AND nom = :n ORDER BY id",
                          {{"c", cabinet_id}, {"n", models::taches::kDoneColumn}});
  if (!v) return std::nullopt;
  return v->as<std::int64_t>();
}

// The part of a stored path that the storage keys: after the last "/uploads/" when it holds one.
std::string storage_key(const std::string& path) {
  // The last occurrence counts, and 9 is the length of "/uploads/": "/srv/uploads/12/a.pdf" gives
  // "12/a.pdf". A path without the marker, such as "12/a.pdf", is returned whole.
  const auto at = path.rfind("/uploads/");
  return at == std::string::npos ? path : path.substr(at + 9);
}

// ":b0, :b1, ..." for the ids, bound into `params` (callers bound their lists to kMaxIds).
std::string bind_ids(const std::vector<std::int64_t>& ids, sql::Params& params) {
  // An empty list gives an empty string, which would make "IN ()", so callers check for ids first.
  // The names b0, b1... must be free in `params`, which may already hold the caller's own values.
  std::string list;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const std::string name = "b" + std::to_string(i);
    if (!list.empty()) list += ", ";
    list += ":" + name;
    params.emplace_back(name, ids[i]);
  }
  return list;
}

// Keeps the first occurrence of each id and the order given: 7, 3, 7 becomes 7, 3. Callers need
// that order, since it decides the order of assignees and of the labels returned.
std::vector<std::int64_t> unique_ids(const std::vector<std::int64_t>& ids) {
  std::vector<std::int64_t> out;
  std::set<std::int64_t> seen;
  for (const auto id : ids)
    if (seen.insert(id).second) out.push_back(id);
  return out;
}

// The text cut to at most `max` bytes, on a character boundary (as the history rows' columns take it).
std::string cut_text(std::string text, std::size_t max) {
  if (text.size() > max) {
    // text[n] is the first byte dropped. While it is a UTF-8 continuation byte the cut falls
    // inside a character, so it moves back. With "abé" (4 bytes) and max 3, text[3] is the second
    // byte of "é", n goes to 2, where the character starts, and "ab" remains.
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    text.resize(n);
  }
  return text;
}

// Fills the practice and the request context from the actor. The methods here call it after their
// commit, so a refused change leaves no audit entry.
void audit(sql::Session& s, const services::Actor& actor, const std::string& action, const std::string& resource,
           std::optional<std::int64_t> id, const std::string& details) {
  services::audit::log_action(s, actor.user_id, action,
                              {.resource_type = resource, .resource_id = id, .details = details,
                               .cabinet_id = actor.cabinet_id},
                              actor.ctx);
}

// Tells whether another row of the practice holds this name. An update passes its own id, so that
// saving without renaming is no conflict; a creation passes 0 to leave no row out. The table name
// is joined into the text, so it must be a literal from this code, never input.
bool name_taken(sql::Session& s, const char* table, std::int64_t cabinet_id, const std::string& nom,
                std::int64_t except_id) {
  return s.scalar(std::string("SELECT id FROM ") + table + " WHERE cabinet_id = :c AND nom = :n AND id <> :id",
                  {{"c", cabinet_id}, {"n", nom}, {"id", except_id}})
      .has_value();
}

// Counts completed and archived tasks too, since they still point to the column. Tasks that are
// not active are left out, so a count of 0 does not prove that no row refers to the column;
// delete_column handles that case through the foreign key.
std::int64_t column_task_count(sql::Session& s, std::int64_t colonne_id) {
  const auto v = s.scalar("SELECT COUNT(*) FROM taches WHERE colonne_id = :col AND is_active = :yes",
                          {{"col", colonne_id}, {"yes", true}});
  return v ? v->as<std::int64_t>() : 0;
}

std::string contains_tasks(std::int64_t n) {
  return "Impossible de supprimer cette colonne car elle contient " + std::to_string(n) +
         " tâche(s). Veuillez d'abord déplacer ou supprimer les tâches.";
}

// The subtask of the task, locked for the write; 404 otherwise.
models::SousTache locked_subtask(sql::Session& s, std::int64_t tache_id, std::int64_t sous_tache_id) {
  // Locks first and reads after, like locked_task, so that toggle_subtask flips the latest state.
  // The read also asks for the task's id, so a subtask named under another task gives the same 404
  // as a missing one.
  if (!s.lock_row("sous_taches", sous_tache_id)) throw http::NotFound("Sous-tâche non trouvée");
  const auto r = s.query_one("SELECT " + models::SousTache::fields().select_list() +
                                 " FROM sous_taches WHERE id = :id AND tache_id = :t",
                             {{"id", sous_tache_id}, {"t", tache_id}});
  if (!r) throw http::NotFound("Sous-tâche non trouvée");
  return models::SousTache::fields().from_row(*r);
}

}  // namespace

// A practice without columns gets the default ones on its first read. This read can therefore
// write and commit, which also commits whatever the caller had pending in the session.
std::vector<TacheColonne> BoardService::columns(sql::Session& s, std::int64_t cabinet_id) {
  auto found = TacheColonne::of_cabinet(s, cabinet_id);
  if (!found.empty()) return found;
  const auto now = sql::utc_now();
  // Two first visits at the same moment may both find nothing. Ignoring a conflict on practice and
  // name lets the second insert nothing instead of failing or doubling the columns.
  for (const auto& d : models::taches::kDefaultColonnes)
    s.insert_or_ignore("tache_colonnes",
                       {{"cabinet_id", cabinet_id}, {"nom", d.nom}, {"couleur", d.couleur}, {"ordre", d.ordre},
                        {"is_active", true}, {"created_at", now}, {"updated_at", now}},
                       {"cabinet_id", "nom"});
  s.commit();
  // Read again rather than built from the defaults, because the rows now carry their ids and may
  // come from the other request.
  return TacheColonne::of_cabinet(s, cabinet_id);
}

BoardStats BoardService::stats(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today) {
  // One pass over the active tasks gives all the counters. The total and the completed count
  // include archived tasks, while the late and urgent ones leave them out. A task due today is not
  // late, and one without a due date falls to the ELSE since comparing with null is not true.
  const auto r = s.query_one(
      "SELECT COUNT(*) AS total,"
      " SUM(CASE WHEN completed_at IS NOT NULL THEN 1 ELSE 0 END) AS terminees,"
      " SUM(CASE WHEN completed_at IS NULL AND COALESCE(is_archived, :no) = :no AND date_echeance < :today"
      " THEN 1 ELSE 0 END) AS en_retard,"
      " SUM(CASE WHEN completed_at IS NULL AND COALESCE(is_archived, :no) = :no AND priorite = :urgent"
      " THEN 1 ELSE 0 END) AS urgentes"
      " FROM taches WHERE cabinet_id = :c AND is_active = :yes",
      {{"c", cabinet_id}, {"yes", true}, {"no", false}, {"today", utils::iso_date(today)}, {"urgent", "Urgent"}});
  BoardStats out;
  if (!r) return out;
  // SUM over no rows is null, not 0, hence the defaults for a practice without tasks.
  out.total = r->opt<std::int64_t>("total").value_or(0);
  out.terminees = r->opt<std::int64_t>("terminees").value_or(0);
  // Derived, so it includes archived tasks that were not completed: 10 active tasks of which 4
  // have a completion date give 6, even if one of the 6 is archived.
  out.en_cours = out.total - out.terminees;
  out.en_retard = r->opt<std::int64_t>("en_retard").value_or(0);
  out.urgentes = r->opt<std::int64_t>("urgentes").value_or(0);
  return out;
}

// Builds one object per task, in the order of `tasks`. Relations are gathered first into a map by
// task id, then merged. `scope`, when given, must select the ids of these same tasks, since it
// replaces the bound list beyond one chunk: a narrower one would leave tasks without their
// relations.
std::vector<Json> BoardService::to_dicts(sql::Session& s, const std::vector<Tache>& tasks, bool include_relations,
                                         sql::Timestamp today, const PatientNames& names,
                                         const std::pair<std::string, sql::Params>* scope) {
  std::vector<Json> out;
  out.reserve(tasks.size());
  // The defaults are what a task without matching rows shows: null patient, empty lists and zero
  // counts.
  struct Relations {
    std::string colonne;
    Json patient = nullptr;
    std::string creator;
    Json assignes = Json::array();
    Json etiquettes = Json::array();
    std::int64_t sous_taches = 0, sous_taches_completed = 0, documents = 0;
  };
  std::map<std::int64_t, Relations> rel;
  if (include_relations && !tasks.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(tasks.size());
    for (const auto& t : tasks) ids.push_back(t.id);
    // Hides the namespace's function of the same name, so that the calls below read alike
    // whichever way the ids are passed.
    const auto for_id_chunks = [scope](sql::Session& s, const std::vector<std::int64_t>& ids, const std::string& sql,
                                       sql::Params base, auto&& each_row) {
      // Up to one chunk of ids, the ids themselves are the quicker look-up; beyond, the set's statement.
      if (!scope || ids.size() <= kIdChunk) return taches::for_id_chunks(s, ids, sql, std::move(base), each_row);
      // The scope's statement takes the place of the ids inside IN (...), so a single statement
      // covers the whole set. Its parameters join the base ones under one set of names, so a name
      // used by both must mean the same value, such as `yes` in the subtask count.
      std::string text = sql;
      text.replace(text.find("{ids}"), 5, scope->first);
      base.insert(base.end(), scope->second.begin(), scope->second.end());
      for (const auto& r : s.query(text, base)) each_row(r);
    };
    // Left joins keep a row for a task whose column, patient or creator is missing. The names
    // object adds the patient columns it needs to apply the viewer's rule, with the parameters
    // they use.
    for_id_chunks(s, ids,
                  "SELECT t.id, c.nom AS colonne, p.prenom AS p_prenom, p.nom AS p_nom, u.first_name, u.last_name" +
                      names.columns("p_") +
                      " FROM taches t LEFT JOIN tache_colonnes c ON c.id = t.colonne_id"
                      " LEFT JOIN patients p ON p.id = t.patient_id LEFT JOIN users u ON u.id = t.created_by"
                      " WHERE t.id IN ({ids})",
                  names.params, [&](const sql::Row& r) {
                    auto& x = rel[r.get<std::int64_t>("id")];
                    x.colonne = r.opt<std::string>("colonne").value_or("");
                    // The full name is only a proposal: names.shown decides what the viewer sees,
                    // and when it gives nothing the patient stays null.
                    if (auto shown = names.shown(r, "p_", full_name(r.opt<std::string>("p_prenom"), r.opt<std::string>("p_nom"))))
                      x.patient = std::move(*shown);
                    x.creator = full_name(r.opt<std::string>("first_name"), r.opt<std::string>("last_name"));
                  });
    for_id_chunks(s, ids,
                  "SELECT a.tache_id, u.first_name, u.last_name FROM tache_assignations a"
                  " JOIN users u ON u.id = a.user_id WHERE a.tache_id IN ({ids}) ORDER BY a.id",
                  {}, [&](const sql::Row& r) {
                    rel[r.get<std::int64_t>("tache_id")].assignes.push_back(
                        full_name(r.opt<std::string>("first_name"), r.opt<std::string>("last_name")));
                  });
    for_id_chunks(s, ids,
                  "SELECT l.tache_id, e.id, e.nom, e.couleur FROM tache_etiquette_associations l"
                  " JOIN tache_etiquettes e ON e.id = l.etiquette_id WHERE l.tache_id IN ({ids}) ORDER BY e.nom, e.id",
                  {}, [&](const sql::Row& r) {
                    rel[r.get<std::int64_t>("tache_id")].etiquettes.push_back(
                        Json{{"id", r.get<std::int64_t>("id")},
                             {"nom", r.get<std::string>("nom")},
                             {"couleur", safe_colour(r.opt<std::string>("couleur"), "#6B7280")}});
                  });
    // Grouping gives no row for a task without subtasks, which keeps its zero counts. A null
    // is_completed counts as not done, through the ELSE.
    for_id_chunks(s, ids,
                  "SELECT tache_id, COUNT(*) AS n, SUM(CASE WHEN is_completed = :yes THEN 1 ELSE 0 END) AS done"
                  " FROM sous_taches WHERE tache_id IN ({ids}) GROUP BY tache_id",
                  {{"yes", true}}, [&](const sql::Row& r) {
                    auto& x = rel[r.get<std::int64_t>("tache_id")];
                    x.sous_taches = r.opt<std::int64_t>("n").value_or(0);
                    x.sous_taches_completed = r.opt<std::int64_t>("done").value_or(0);
                  });
    for_id_chunks(s, ids,
                  "SELECT tache_id, COUNT(*) AS n FROM tache_documents WHERE tache_id IN ({ids}) GROUP BY tache_id", {},
                  [&](const sql::Row& r) { rel[r.get<std::int64_t>("tache_id")].documents = r.opt<std::int64_t>("n").value_or(0); });
  }
  // Walks the tasks rather than the map, which is sorted by id, so the caller's order is kept.
  for (const auto& t : tasks) {
    Json d{{"id", t.id},
           {"titre", t.titre},
           {"description", t.description ? Json(*t.description) : Json(nullptr)},
           {"priorite", t.priorite.value_or("Normal")},
           {"date_echeance", t.date_echeance ? Json(sql::format_iso(*t.date_echeance).substr(0, 10)) : Json(nullptr)},
           {"is_completed", t.is_completed()},
           {"is_en_retard", t.is_en_retard(today)},
           {"ordre", t.ordre.value_or(0)},
           {"created_at", time_or_null(t.created_at)},
           {"updated_at", time_or_null(t.updated_at)},
           {"completed_at", time_or_null(t.completed_at)}};
    if (include_relations) {
      // Creates an entry with the defaults when no statement returned a row for this task.
      auto& x = rel[t.id];
      d["colonne"] = x.colonne;
      d["colonne_id"] = t.colonne_id;
      d["patient"] = x.patient;
      d["patient_id"] = t.patient_id ? Json(*t.patient_id) : Json(nullptr);
      d["creator"] = x.creator;
      d["assignes"] = x.assignes;
      d["etiquettes"] = x.etiquettes;
      d["nb_sous_taches"] = x.sous_taches;
      d["nb_sous_taches_completed"] = x.sous_taches_completed;
      d["nb_documents"] = x.documents;
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::vector<BoardColumn> BoardService::board(sql::Session& s, const std::vector<TacheColonne>& colonnes,
                                             std::int64_t cabinet_id, sql::Timestamp today, const PatientNames& names) {
  // The board's tasks, then each relation of them in one statement by the ids written as numbers into
  // the text (read from the database, never from the request): no list of bound names (SQLite looks
  // each one up by a scan of the names) and no pass over the practice's archived tasks (the set is a
  // range of idx_tache_cabinet_archive); only what a card shows. The cards' patients are read by their
  // ids as well, rather than joined: a join over the board has the database hash every patient of the
  // practice for the few cards that name one.
  static const std::string tasks_sql =
      "SELECT " + Tache::fields().select_list("t") +
      " FROM taches t WHERE t.cabinet_id = :c AND (t.is_archived = :no OR t.is_archived IS NULL) AND t.is_active = :yes"
      " ORDER BY t.ordre, t.created_at DESC, t.id DESC";
  // Built on each call, unlike the static texts around it, because the columns added by `names`
  // depend on the viewer.
  const std::string patients_sql = "SELECT p.prenom AS p_prenom, p.nom AS p_nom" + names.columns("p_") +
                                   " FROM patients p WHERE p.id IN ({ids})";
  static const std::string assignees_sql = "SELECT a.tache_id, u.first_name, u.last_name FROM tache_assignations a"
                                           " JOIN users u ON u.id = a.user_id WHERE a.tache_id IN ({ids}) ORDER BY a.id";
  static const std::string labels_sql = "SELECT l.tache_id, e.id, e.nom, e.couleur FROM tache_etiquette_associations l"
                                        " JOIN tache_etiquettes e ON e.id = l.etiquette_id"
                                        " WHERE l.tache_id IN ({ids}) ORDER BY e.nom, e.id";
  static const std::string subtasks_sql = "SELECT st.tache_id, COUNT(*) AS n,"
                                          " SUM(CASE WHEN st.is_completed = :yes THEN 1 ELSE 0 END) AS done"
                                          " FROM sous_taches st WHERE st.tache_id IN ({ids}) GROUP BY st.tache_id";
  const sql::Params params{{"c", cabinet_id}, {"yes", true}, {"no", false}};
  // One entry per column given, in the same order, so a column without cards still appears, empty.
  std::vector<BoardColumn> out(colonnes.size());
  std::unordered_map<std::int64_t, std::size_t> column_at;  // column id -> its place in `out`
  for (std::size_t i = 0; i < colonnes.size(); ++i) {
    out[i].colonne_id = colonnes[i].id;
    column_at.emplace(colonnes[i].id, i);
  }
  // By task id: its column's place and its own place in that column (the lists only grow meanwhile).
  std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> cards;
  // By patient id: the cards naming that patient, as (column's place, card's place).
  std::unordered_map<std::int64_t, std::vector<std::pair<std::size_t, std::size_t>>> patient_cards;
  for (const auto& r : s.query(tasks_sql, params)) {
    auto t = Tache::fields().from_row(r);
    const auto column = column_at.find(t.colonne_id);
    if (column == column_at.end()) continue;  // a column no longer active
    auto& list = out[column->second].cards;
    auto& card = list.emplace_back();
    card.id = t.id;
    card.titre = std::move(t.titre);
    card.priorite = t.priorite.value_or("Normal");
    card.description = std::move(t.description);
    if (t.date_echeance) card.date_echeance = sql::format_iso(*t.date_echeance).substr(0, 10);
    card.patient_id = t.patient_id;
    card.is_completed = t.is_completed();
    card.is_en_retard = t.is_en_retard(today);
    // Places are stored rather than pointers, because adding a card can move the whole list in
    // memory. They stay right as cards are only appended.
    cards.emplace(card.id, std::pair{column->second, list.size() - 1});
    if (t.patient_id) patient_cards[*t.patient_id].emplace_back(column->second, list.size() - 1);
  }
  // Without cards the id list would be empty, and PostgreSQL refuses "IN ()".
  if (cards.empty()) return out;
  // Serves both maps, as the ids are the keys in each. The reserve of 8 bytes per id is only an
  // estimate, about seven digits and a comma; longer ids make the string grow. Ids 12 and 7 give
  // "12,7" or "7,12", the order being of no account in IN.
  const auto id_list = [](const auto& by_id) {
    std::string ids;
    ids.reserve(by_id.size() * 8);
    for (const auto& entry : by_id) {
      if (!ids.empty()) ids += ',';
      ids += std::to_string(entry.first);
    }
    return ids;
  };
  const std::string ids = id_list(cards);
  const auto with_ids = [](const std::string& text, const std::string& list) {
    std::string statement = text;
    statement.replace(statement.find("{ids}"), 5, list);
    return statement;
  };
  if (!patient_cards.empty())
    for (const auto& r : s.query(with_ids(patients_sql, id_list(patient_cards)), names.params)) {
      // The statement above does not select p_pid itself, so the columns added by `names` must
      // include it. Dropping it there would break this look-up.
      const auto named = patient_cards.find(r.get<std::int64_t>("p_pid"));
      if (named == patient_cards.end()) continue;
      // Worked out once per patient, then copied to each card that names the patient.
      const auto shown = names.shown(r, "p_", full_name(r.opt<std::string>("p_prenom"), r.opt<std::string>("p_nom")));
      for (const auto& [column, place] : named->second) out[column].cards[place].patient = shown;
    }
  const sql::Params yes{{"yes", true}};
  // Finds a card from a relation row's tache_id. The lists are complete by now, so the pointer
  // stays valid while the row is handled; null means the task is not on the board, and callers
  // skip the row.
  const auto card = [&](const sql::Row& r) -> BoardCard* {
    const auto it = cards.find(r.get<std::int64_t>("tache_id"));
    return it == cards.end() ? nullptr : &out[it->second.first].cards[it->second.second];
  };
  for (const auto& r : s.query(with_ids(assignees_sql, ids), {}))
    if (auto* c = card(r)) c->assignes.push_back(full_name(r.opt<std::string>("first_name"), r.opt<std::string>("last_name")));
  for (const auto& r : s.query(with_ids(labels_sql, ids), {}))
    if (auto* c = card(r))
      c->etiquettes.push_back({r.get<std::int64_t>("id"), r.get<std::string>("nom"),
                               safe_colour(r.opt<std::string>("couleur"), "#6B7280")});
  for (const auto& r : s.query(with_ids(subtasks_sql, ids), yes))
    if (auto* c = card(r)) {
      c->nb_sous_taches = r.opt<std::int64_t>("n").value_or(0);
      c->nb_sous_taches_completed = r.opt<std::int64_t>("done").value_or(0);
    }
  return out;
}

// Uses the same conditions as the en_retard counter in stats, so the list and the figure agree;
// change them together. The longest overdue comes first, and the id settles equal dates so that
// the order is stable.
std::vector<Tache> BoardService::overdue(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today) {
  static const std::string sql = "SELECT " + Tache::fields().select_list() +
                                 " FROM taches WHERE cabinet_id = :c AND is_active = :yes AND COALESCE(is_archived, :no) = :no"
                                 " AND date_echeance < :today AND completed_at IS NULL ORDER BY date_echeance, id";
  std::vector<Tache> out;
  for (const auto& r : s.query(sql, {{"c", cabinet_id}, {"yes", true}, {"no", false}, {"today", utils::iso_date(today)}}))
    out.push_back(Tache::fields().from_row(r));
  return out;
}

// Matches the urgentes counter of stats in the same way: active, unarchived, not completed. Newest
// first, with the id as tie-break.
std::vector<Tache> BoardService::urgent(sql::Session& s, std::int64_t cabinet_id) {
  static const std::string sql = "SELECT " + Tache::fields().select_list() +
                                 " FROM taches WHERE cabinet_id = :c AND is_active = :yes AND COALESCE(is_archived, :no) = :no"
                                 " AND priorite = :urgent AND completed_at IS NULL ORDER BY created_at DESC, id DESC";
  std::vector<Tache> out;
  for (const auto& r : s.query(sql, {{"c", cabinet_id}, {"yes", true}, {"no", false}, {"urgent", "Urgent"}}))
    out.push_back(Tache::fields().from_row(r));
  return out;
}

// The task, its links, its subtasks and the "create" history row are committed together. The task
// goes in first because the other rows need its id.
Tache BoardService::create(sql::Session& s, const TaskInput& in, const services::Actor& actor,
                           const std::string& history_details) const {
  Tache t;
  t.cabinet_id = actor.cabinet_id;
  t.titre = in.titre;
  t.description = in.description;
  t.colonne_id = in.colonne_id;
  t.patient_id = in.patient_id;
  t.created_by = actor.user_id;
  t.set_priorite(in.priorite);
  t.date_echeance = in.date_echeance;
  t = Tache::create(s, std::move(t));
  if (!in.assignes.empty()) replace_assignments(s, t.id, in.assignes, actor.user_id);
  if (!in.etiquettes.empty()) replace_labels(s, t.id, in.etiquettes);
  // An item that carries an id refers to an existing subtask, which a new task cannot have, so it
  // is skipped.
  for (const auto& item : in.subtasks)
    if (!item.id) insert_subtask(s, t.id, item, actor.user_id);
  history(s, t.id, actor, "create", history_details);
  s.commit();
  return t;
}

void BoardService::update(sql::Session& s, const Tache& before, const TaskInput& in, const services::Actor& actor) const {
  // Only the id of `before` is used. The comparison further down starts from the row read under
  // the lock, so the history states what was really replaced, even if someone saved the task after
  // the form was opened.
  const Tache current = locked_task(s, before.id, actor);
  Tache t = current;
  t.titre = in.titre;
  t.description = in.description;
  t.colonne_id = in.colonne_id;
  t.patient_id = in.patient_id;
  t.set_priorite(in.priorite);
  t.date_echeance = in.date_echeance;
  t.updated_at = sql::utc_now();
  s.execute("UPDATE taches SET titre = :titre, description = :d, colonne_id = :col, patient_id = :p, priorite = :pr,"
            " date_echeance = :due, updated_at = :u WHERE id = :id",
            {{"titre", t.titre}, {"d", t.description}, {"col", t.colonne_id}, {"p", t.patient_id},
             {"pr", t.priorite}, {"due", t.date_echeance ? sql::Value(utils::iso_date(*t.date_echeance)) : sql::Value(std::nullopt)}, {"u", t.updated_at}, {"id", t.id}});
  replace_assignments(s, t.id, in.assignes, actor.user_id);
  replace_labels(s, t.id, in.etiquettes);
  // Items with an id are updated, those without are added. A subtask missing from the list stays
  // as it is; removing one goes through delete_subtask.
  for (const auto& item : in.subtasks) {
    if (!item.id) {
      insert_subtask(s, t.id, item, actor.user_id);
      continue;
    }
    // An id that is no subtask of this task changes nothing.
    s.execute("UPDATE sous_taches SET titre = :titre, description = :d, is_completed = :done, ordre = :o"
              " WHERE id = :id AND tache_id = :t",
              {{"titre", item.titre}, {"d", item.description}, {"done", item.is_completed}, {"o", item.ordre},
               {"id", *item.id}, {"t", t.id}});
  }
  // Only the title, the column and the priority are traced. An edit of the description, patient,
  // due date, assignees, labels or subtasks alone is saved without a history row.
  std::vector<std::string> changes;
  if (current.titre != t.titre) changes.push_back("Titre: '" + current.titre + "' → '" + t.titre + "'");
  if (current.colonne_id != t.colonne_id)
    changes.push_back("Colonne: '" + column_name(s, t.cabinet_id, current.colonne_id) + "' → '" +
                      column_name(s, t.cabinet_id, t.colonne_id) + "'");
  // A null priority reads as "Normal" on both sides, so going from null to "Normal" is not
  // reported as a change.
  if (current.priorite.value_or("Normal") != t.priorite.value_or("Normal"))
    changes.push_back("Priorité: '" + current.priorite.value_or("Normal") + "' → '" + t.priorite.value_or("Normal") + "'");
  if (!changes.empty()) {
    std::string details;
    // Joined with "; ", for example: Titre: 'A' → 'B'; Priorité: 'Normal' → 'Urgent'.
    for (const auto& c : changes) details += (details.empty() ? "" : "; ") + c;
    history(s, t.id, actor, "update", details);
  }
  s.commit();
}

// Puts the task in the column at the given place and returns the column's name for the caller.
// Other tasks' places are not shifted, so two may share one ordre; the board then shows the newer
// first.
std::string BoardService::move(sql::Session& s, std::int64_t tache_id, std::int64_t colonne_id, int ordre,
                               const services::Actor& actor) const {
  const Tache t = locked_task(s, tache_id, actor);
  const auto target = TacheColonne::find(s, colonne_id);
  if (!target || target->cabinet_id != t.cabinet_id) throw http::UserError(kColumnInvalid);
  const auto now = sql::utc_now();
  // Reaching the done column is what completes a task here, so its completion date is set in the
  // same statement as the move.
  if (target->is_done_column())
    s.execute("UPDATE taches SET colonne_id = :col, ordre = :o, completed_at = :now, updated_at = :now WHERE id = :id",
              {{"col", target->id}, {"o", ordre}, {"now", now}, {"id", t.id}});
  else
    s.execute("UPDATE taches SET colonne_id = :col, ordre = :o, updated_at = :now WHERE id = :id",
              {{"col", target->id}, {"o", ordre}, {"now", now}, {"id", t.id}});
  // t was read before the update, so its colonne_id still names the column the task left.
  history(s, t.id, actor, "move",
          "Déplacée de '" + column_name(s, t.cabinet_id, t.colonne_id) + "' vers '" + target->nom + "'");
  s.commit();
  return target->nom;
}

void BoardService::complete(sql::Session& s, std::int64_t tache_id, const services::Actor& actor) const {
  const Tache t = locked_task(s, tache_id, actor);
  const auto now = sql::utc_now();
  // Without a done column the task keeps its present one and only receives its completion date.
  const auto done = done_column(s, t.cabinet_id);
  s.execute("UPDATE taches SET completed_at = :now, colonne_id = :col, updated_at = :now WHERE id = :id",
            {{"now", now}, {"col", done.value_or(t.colonne_id)}, {"id", t.id}});
  history(s, t.id, actor, "complete", "Tâche marquée comme terminée");
  s.commit();
}

void BoardService::remove(sql::Session& s, std::int64_t tache_id, const services::Actor& actor) const {
  const Tache t = locked_task(s, tache_id, actor);
  // The document rows are the source of the paths, so they must be read before the deletes below.
  std::vector<std::string> files;
  for (const auto& r : s.query("SELECT chemin_fichier FROM tache_documents WHERE tache_id = :t", {{"t", t.id}}))
    if (auto p = r.opt<std::string>("chemin_fichier"); p && !p->empty()) files.push_back(storage_key(*p));
  // The rows that refer to the task go before the task itself, as foreign keys to it would
  // otherwise refuse the delete. A new table that refers to tasks must be added here and in bulk's
  // delete.
  for (const char* table : {"tache_assignations", "tache_historique", "sous_taches", "tache_documents",
                            "tache_etiquette_associations"})
    s.execute(std::string("DELETE FROM ") + table + " WHERE tache_id = :t", {{"t", t.id}});
  s.execute("DELETE FROM taches WHERE id = :id", {{"id", t.id}});
  // If the commit fails, no file has been touched. A file that cannot be deleted afterwards is
  // only logged, since the task is already gone.
  s.commit();
  // Files go once their rows are gone for good; a path outside the practice's own folder is left alone.
  for (const auto& key : files)
    if (storage_ && !storage_->delete_cabinet_file(key, t.cabinet_id))
      QN_LOG_WARNING("Suppression tâche {}: fichier {} non supprimé", t.id, key);
  services::audit::log_action(s, actor.user_id, "delete_tache",
                              {.resource_type = "tache", .resource_id = t.id,
                               .details = "Suppression de la tâche: " + t.titre, .cabinet_id = t.cabinet_id},
                              actor.ctx);
}

// ---- Columns and labels ----

TacheColonne BoardService::create_column(sql::Session& s, const ColumnInput& in, const services::Actor& actor) {
  // Checked before the insert so that the user gets a readable message naming the column rather
  // than a database error.
  if (name_taken(s, "tache_colonnes", actor.cabinet_id, in.nom, 0))
    throw http::UserError("une colonne nommée « " + in.nom + " » existe déjà.");
  TacheColonne c;
  c.cabinet_id = actor.cabinet_id;
  c.nom = in.nom;
  c.couleur = in.couleur;
  c.ordre = in.ordre;
  c = TacheColonne::create(s, std::move(c));
  s.commit();
  return c;
}

void BoardService::update_column(sql::Session& s, std::int64_t colonne_id, const ColumnInput& in,
                                 const services::Actor& actor) {
  if (name_taken(s, "tache_colonnes", actor.cabinet_id, in.nom, colonne_id))
    throw http::UserError("une colonne nommée « " + in.nom + " » existe déjà.");
  // The practice is part of the condition, so an id belonging to another practice matches no row
  // and changes nothing.
  s.execute("UPDATE tache_colonnes SET nom = :n, couleur = :col, ordre = :o, updated_at = :u"
            " WHERE id = :id AND cabinet_id = :c",
            {{"n", in.nom}, {"col", in.couleur}, {"o", in.ordre}, {"u", sql::utc_now()}, {"id", colonne_id},
             {"c", actor.cabinet_id}});
  s.commit();
}

std::string BoardService::delete_column(sql::Session& s, std::int64_t colonne_id, const services::Actor& actor) {
  // Locked before the checks, so that the column's own row cannot change between them and the
  // delete.
  if (!s.lock_row("tache_colonnes", colonne_id)) throw http::NotFound("Colonne non trouvée");
  const auto c = TacheColonne::find(s, colonne_id);
  if (!c || c->cabinet_id != actor.cabinet_id) throw http::NotFound("Colonne non trouvée");
  if (const auto n = column_task_count(s, colonne_id); n > 0) throw http::UserError(contains_tasks(n), 200);
  // Asked beforehand to tell the user the precise cause, which the foreign key's refusal would not
  // give.
  if (s.scalar("SELECT id FROM regles_automatiques WHERE colonne_id = :col", {{"col", colonne_id}}))
    throw http::UserError(
        "Erreur lors de la suppression: une règle automatique crée ses tâches dans cette colonne.", 200);
  // The commit is inside the try because a database may check a deferred key only at that point.
  // Errors other than a foreign key refusal are passed on unchanged.
  try {
    s.execute("DELETE FROM tache_colonnes WHERE id = :id", {{"id", colonne_id}});
    s.commit();
  } catch (const sql::DatabaseError& e) {
    if (e.kind != sql::ErrorKind::foreign_key_violation) throw;
    // A task was put in the column meanwhile: the key refused; say so with the count as it stands now.
    s.rollback();
    QN_LOG_WARNING("Suppression colonne {} refusée: {}", colonne_id, e.what());
    // The rollback above has to come first: PostgreSQL runs no further statement in a transaction
    // that failed. The one below ends the transaction this count opened, before the exception
    // leaves.
    const auto n = column_task_count(s, colonne_id);
    s.rollback();
    if (n > 0) throw http::UserError(contains_tasks(n), 200);
    throw http::UserError("Erreur lors de la suppression: la colonne est encore utilisée.", 200);
  }
  audit(s, actor, "delete_colonne", "tache_colonne", colonne_id, "Suppression de la colonne: " + c->nom);
  return c->nom;
}

void BoardService::reorder_columns(sql::Session& s, const std::vector<std::pair<std::int64_t, std::int64_t>>& orders,
                                   const services::Actor& actor) {
  // An empty list changes no place but is still committed and audited.
  if (!orders.empty()) {
    sql::Params params{{"c", actor.cabinet_id}, {"u", sql::utc_now()}};
    std::string cases, ids;
    for (std::size_t i = 0; i < orders.size(); ++i) {
      const auto n = std::to_string(i);
      // All the places change in one statement. For the pairs (4, 1) and (9, 2) the text becomes
      // CASE id WHEN :i0 THEN CAST(:o0 AS INTEGER) WHEN :i1 THEN CAST(:o1 AS INTEGER) ELSE ordre
      // END, limited to id IN (:i0, :i1). The cast gives the bound place a definite type. A column
      // of another practice is left out by the condition on cabinet_id.
      cases += " WHEN :i" + n + " THEN CAST(:o" + n + " AS INTEGER)";
      ids += (i ? ", :i" : ":i") + n;
      params.emplace_back("i" + n, orders[i].first);
      params.emplace_back("o" + n, orders[i].second);
    }
    s.execute("UPDATE tache_colonnes SET ordre = CASE id" + cases + " ELSE ordre END, updated_at = :u"
              " WHERE cabinet_id = :c AND id IN (" + ids + ")",
              params);
  }
  s.commit();
  audit(s, actor, "reorder_colonnes", "tache_colonne", std::nullopt, "Réorganisation des colonnes");
}

models::TacheEtiquette BoardService::create_label(sql::Session& s, const LabelInput& in, const services::Actor& actor) {
  if (name_taken(s, "tache_etiquettes", actor.cabinet_id, in.nom, 0))
    throw http::UserError("une étiquette nommée « " + in.nom + " » existe déjà.");
  models::TacheEtiquette e;
  e.cabinet_id = actor.cabinet_id;
  e.nom = in.nom;
  e.couleur = in.couleur;
  e.description = in.description;
  e.created_by = actor.user_id;
  e = models::TacheEtiquette::create(s, std::move(e));
  s.commit();
  return e;
}

void BoardService::update_label(sql::Session& s, std::int64_t etiquette_id, const LabelInput& in,
                                const services::Actor& actor) {
  if (name_taken(s, "tache_etiquettes", actor.cabinet_id, in.nom, etiquette_id))
    throw http::UserError("une étiquette nommée « " + in.nom + " » existe déjà.");
  s.execute("UPDATE tache_etiquettes SET nom = :n, couleur = :col, description = :d, updated_at = :u"
            " WHERE id = :id AND cabinet_id = :c",
            {{"n", in.nom}, {"col", in.couleur}, {"d", in.description}, {"u", sql::utc_now()}, {"id", etiquette_id},
             {"c", actor.cabinet_id}});
  s.commit();
}

// Follows the same course as delete_column: lock, check the practice, count the uses, delete, and
// turn a foreign key refusal into a message. The name is read first, as the audit entry and the
// caller need it once the row is gone.
std::string BoardService::delete_label(sql::Session& s, std::int64_t etiquette_id, const services::Actor& actor) {
  if (!s.lock_row("tache_etiquettes", etiquette_id)) throw http::NotFound("Étiquette non trouvée");
  const auto r = s.query_one("SELECT nom FROM tache_etiquettes WHERE id = :id AND cabinet_id = :c",
                             {{"id", etiquette_id}, {"c", actor.cabinet_id}});
  if (!r) throw http::NotFound("Étiquette non trouvée");
  const auto nom = r->get<std::string>("nom");
  // Counts every link to the label, whatever the state of the task behind it, unlike
  // column_task_count, which keeps to active tasks.
  const auto count = [&] {
    const auto v = s.scalar("SELECT COUNT(*) FROM tache_etiquette_associations WHERE etiquette_id = :e",
                            {{"e", etiquette_id}});
    return v ? v->as<std::int64_t>() : 0;
  };
  // Builds the error without throwing it, so that the check before the delete and the one after a
  // refusal give the same wording.
  const auto in_use = [](std::int64_t n) {
    return http::UserError("Impossible de supprimer cette étiquette car elle est utilisée par " + std::to_string(n) +
                               " tâche(s). Veuillez d'abord la retirer des tâches.",
                           200);
  };
  if (const auto n = count(); n > 0) throw in_use(n);
  try {
    s.execute("DELETE FROM tache_etiquettes WHERE id = :id", {{"id", etiquette_id}});
    s.commit();
  } catch (const sql::DatabaseError& e) {
    if (e.kind != sql::ErrorKind::foreign_key_violation) throw;
    // Frees the failed transaction so that the links can be counted again. If that count is 0, the
    // general message below is used.
    s.rollback();
    QN_LOG_WARNING("Suppression étiquette {} refusée: {}", etiquette_id, e.what());
    const auto n = count();
    s.rollback();
    if (n > 0) throw in_use(n);
    throw http::UserError("Erreur lors de la suppression: l'étiquette est encore utilisée.", 200);
  }
  audit(s, actor, "delete_etiquette", "tache_etiquette", etiquette_id, "Suppression de l'étiquette: " + nom);
  return nom;
}

// ---- Subtasks ----

Json BoardService::subtask_json(const models::SousTache& st) {
  // Nulls in the stored row get a value where the page expects one: not completed, and place 0.
  // The description and the dates stay null.
  return Json{{"id", st.id},
              {"tache_id", st.tache_id},
              {"titre", st.titre},
              {"description", st.description ? Json(*st.description) : Json(nullptr)},
              {"is_completed", st.is_completed.value_or(false)},
              {"ordre", st.ordre.value_or(0)},
              {"created_at", time_or_null(st.created_at)},
              {"completed_at", time_or_null(st.completed_at)}};
}

Json BoardService::add_subtask(sql::Session& s, std::int64_t tache_id, const std::string& titre,
                               const std::string& description, std::optional<int> ordre, const services::Actor& actor) {
  // The task's row serialises two additions, so that each takes its own place.
  if (!s.lock_row("taches", tache_id)) throw http::NotFound("Tâche non trouvée");
  models::SousTache st;
  st.tache_id = tache_id;
  st.titre = titre;
  st.description = description;
  st.created_by = actor.user_id;
  // A given place is stored as it is, even if another subtask holds it.
  if (ordre) {
    st.ordre = *ordre;
  } else {
    // MAX over no rows returns one null value, hence the test for null as well as for no result.
    // The first subtask gets 1; after places 1, 2 and 5 the next is 6, so gaps are not filled.
    const auto top = s.scalar("SELECT MAX(ordre) FROM sous_taches WHERE tache_id = :t", {{"t", tache_id}});
    st.ordre = static_cast<int>((top && !top->is_null() ? top->as<std::int64_t>() : 0) + 1);
  }
  st = models::SousTache::create(s, std::move(st));
  s.commit();
  return subtask_json(st);
}

Json BoardService::edit_subtask(sql::Session& s, std::int64_t tache_id, std::int64_t sous_tache_id,
                                const std::string& titre, const std::string& description) {
  auto st = locked_subtask(s, tache_id, sous_tache_id);
  // The object returned is made from this copy and not read again, so a field added to the UPDATE
  // must be set here too.
  st.titre = titre;
  st.description = description;
  s.execute("UPDATE sous_taches SET titre = :titre, description = :d WHERE id = :id",
            {{"titre", titre}, {"d", description}, {"id", st.id}});
  s.commit();
  return subtask_json(st);
}

Json BoardService::toggle_subtask(sql::Session& s, std::int64_t tache_id, std::int64_t sous_tache_id,
                                  const services::Actor& actor, bool with_history) {
  auto st = locked_subtask(s, tache_id, sous_tache_id);
  // Changes the copy in memory; the UPDATE below stores the three fields concerned. Because the
  // row is locked, two clicks at once are applied one after the other and cancel out, rather than
  // both writing the same state.
  st.toggle_completion(actor.user_id);
  s.execute("UPDATE sous_taches SET is_completed = :done, completed_at = :at, completed_by = :by WHERE id = :id",
            {{"done", st.is_completed.value_or(false)}, {"at", st.completed_at}, {"by", st.completed_by}, {"id", st.id}});
  // Written before the commit, so the trace and the new state are saved together.
  if (with_history) {
    if (st.is_completed.value_or(false))
      history(s, tache_id, actor, "complete_subtask", "Sous-tâche '" + st.titre + "' terminée");
    else
      history(s, tache_id, actor, "uncomplete_subtask", "Sous-tâche '" + st.titre + "' réouverte");
  }
  s.commit();
  return subtask_json(st);
}

std::string BoardService::delete_subtask(sql::Session& s, std::int64_t tache_id, std::int64_t sous_tache_id) {
  const auto st = locked_subtask(s, tache_id, sous_tache_id);
  s.execute("DELETE FROM sous_taches WHERE id = :id", {{"id", st.id}});
  s.commit();
  // The title comes from the copy read before the delete, for the caller to show.
  return st.titre;
}

// ---- The script's edits ----

std::vector<std::string> BoardService::set_assignees(sql::Session& s, std::int64_t tache_id,
                                                     const std::vector<std::int64_t>& user_ids,
                                                     const services::Actor& actor) {
  // Called for the lock and the 404 alone; the task's fields are not needed.
  locked_task(s, tache_id, actor);
  const auto wanted = unique_ids(user_ids);
  std::map<std::int64_t, std::string> valid;
  if (!wanted.empty()) {
    // The condition is written for the alias u and comes with its own parameters, to which the ids
    // and `yes` are added. It limits the choice to users who are not super-administrators.
    auto [where, params] = models::User::get_non_superadmin_users_query(s, actor.cabinet_id);
    params.emplace_back("yes", true);
    const auto list = bind_ids(wanted, params);
    for (const auto& r : s.query("SELECT u.id, u.first_name, u.last_name FROM users u WHERE " + where +
                                     " AND u.is_active = :yes AND u.id IN (" + list + ")",
                                 params))
      valid[r.get<std::int64_t>("id")] = full_name(r.opt<std::string>("first_name"), r.opt<std::string>("last_name"));
  }
  // Walks the requested ids rather than the map, which is sorted by id. For 7, 3, 9 with 9
  // inactive, the map holds 3 and 7, but 7 then 3 are kept. Ids that are not valid are dropped
  // without an error, and if none is left the task ends with no assignee.
  std::vector<std::int64_t> kept;
  std::vector<std::string> names;
  for (const auto id : wanted)
    if (const auto it = valid.find(id); it != valid.end()) {
      kept.push_back(id);
      names.push_back(it->second);
    }
  replace_assignments(s, tache_id, kept, actor.user_id);
  history(s, tache_id, actor, "assign", "Assignations mises à jour: " + std::to_string(kept.size()) + " utilisateurs");
  s.commit();
  return names;
}

Json BoardService::set_labels(sql::Session& s, std::int64_t tache_id, const std::vector<std::int64_t>& etiquette_ids,
                              const services::Actor& actor) {
  locked_task(s, tache_id, actor);
  const auto wanted = unique_ids(etiquette_ids);
  // Holds the labels found in the actor's practice. An id that is not among them is dropped below,
  // so a label of another practice cannot be linked.
  std::map<std::int64_t, Json> valid;
  if (!wanted.empty()) {
    sql::Params params{{"c", actor.cabinet_id}};
    const auto list = bind_ids(wanted, params);
    for (const auto& r : s.query(
             "SELECT id, nom, couleur FROM tache_etiquettes WHERE cabinet_id = :c AND id IN (" + list + ")", params))
      valid[r.get<std::int64_t>("id")] = Json{{"id", r.get<std::int64_t>("id")},
                                              {"nom", r.get<std::string>("nom")},
                                              {"couleur", safe_colour(r.opt<std::string>("couleur"), "#6B7280")}};
  }
  // `kept` and `out` are filled together in the order requested, so the reply describes exactly
  // the links stored.
  std::vector<std::int64_t> kept;
  Json out = Json::array();
  for (const auto id : wanted)
    if (const auto it = valid.find(id); it != valid.end()) {
      kept.push_back(id);
      out.push_back(it->second);
    }
  replace_labels(s, tache_id, kept);
  history(s, tache_id, actor, "update_labels",
          "Étiquettes mises à jour: " + std::to_string(kept.size()) + " étiquettes");
  s.commit();
  return out;
}

void BoardService::set_priority(sql::Session& s, std::int64_t tache_id, const std::string& priorite,
                                const services::Actor& actor) {
  // Refused before the task is locked, as no database access is needed to tell.
  if (!models::taches::is_priorite(priorite)) throw http::UserError("Priorité invalide");
  const auto t = locked_task(s, tache_id, actor);
  s.execute("UPDATE taches SET priorite = :p, updated_at = :u WHERE id = :id",
            {{"p", priorite}, {"u", sql::utc_now()}, {"id", tache_id}});
  // t was read before the update and still holds the old priority.
  history(s, tache_id, actor, "update_priority", "Priorité changée: " + t.priorite.value_or("Normal") + " → " + priorite);
  s.commit();
}

BulkResult BoardService::bulk(sql::Session& s, const BulkInput& in, const services::Actor& actor) const {
  // Duplicates are removed before the size is checked, so the limit applies to distinct tasks.
  const auto wanted = unique_ids(in.tache_ids);
  if (wanted.empty() || wanted.size() > kMaxIds || in.action.empty()) throw http::UserError("Paramètres manquants");
  // The final else further down handles "delete" without naming it. An action added to this list
  // without its own branch would therefore delete the tasks.
  static const std::set<std::string, std::less<>> known{"move", "assign", "set_priority", "archive", "delete"};
  if (!known.count(in.action)) throw http::UserError("Action non reconnue");
  // What each action needs is checked before the first query, so an incomplete request touches
  // nothing.
  if (in.action == "move" && !in.target_colonne) throw http::UserError("Colonne de destination manquante");
  if (in.action == "assign" && !in.target_user) throw http::UserError("Utilisateur cible manquant");
  if (in.action == "set_priority" && !(in.target_priorite && models::taches::is_priorite(*in.target_priorite)))
    throw http::UserError("Priorité invalide");
  if (in.action == "delete" && !in.may_delete) throw http::Forbidden("Permission insuffisante");

  // Narrows the request to the practice's own tasks. If 5, 8 and 11 are asked for and 8 belongs to
  // another practice, the work goes on with 5 and 11 and the count reported is 2. Only when none
  // is found is it an error.
  sql::Params found_params{{"c", actor.cabinet_id}};
  const auto wanted_list = bind_ids(wanted, found_params);
  std::vector<std::int64_t> ids;
  for (const auto& r : s.query("SELECT id FROM taches WHERE cabinet_id = :c AND id IN (" + wanted_list + ") ORDER BY id",
                               found_params))
    ids.push_back(r.get<std::int64_t>("id"));
  if (ids.empty()) throw http::NotFound("Aucune tâche trouvée");
  // The statements below act on the tasks found, named by one list.
  sql::Params params{{"c", actor.cabinet_id}};
  const auto list = bind_ids(ids, params);
  const std::string where = " cabinet_id = :c AND id IN (" + list + ")";
  const auto n = static_cast<std::int64_t>(ids.size());
  const auto count = std::to_string(n);
  const auto now = sql::utc_now();
  // Gives a copy of the common parameters with those of one statement added, so that the branches
  // do not alter `params`.
  auto with = [&params](sql::Params more) {
    auto out = params;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  std::vector<std::string> files;
  std::string message;
  if (in.action == "move") {
    const auto target = TacheColonne::find(s, *in.target_colonne);
    if (!target || target->cabinet_id != actor.cabinet_id) throw http::UserError(kColumnInvalid);
    // One "move" row per task, naming the column it leaves, then every task moved: one unit of work.
    std::map<std::int64_t, std::string> left;
    // Read before the update, which would otherwise make each task appear to leave the target
    // column.
    for (const auto& r : s.query("SELECT t.id, c.nom FROM taches t LEFT JOIN tache_colonnes c ON c.id = t.colonne_id"
                                 " WHERE t.cabinet_id = :c AND t.id IN (" + list + ")",
                                 params))
      left[r.get<std::int64_t>("id")] = r.opt<std::string>("nom").value_or("Inconnue");
    // Values common to all the rows are bound once and named again in each tuple. Only the task's
    // id and its details have numbered names.
    sql::Params rows{{"u", actor.user_id},
                     {"now", now},
                     {"ip", actor.ctx.ip_address ? sql::Value(cut_text(*actor.ctx.ip_address, 45)) : sql::Value(std::nullopt)},
                     {"ua", cut_text(actor.ctx.user_agent.value_or(""), 255)},
                     {"move", "move"}};
    std::string values;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      // Two tasks give "(:t0, :u, :move, :d0, :now, :ip, :ua), (:t1, :u, :move, :d1, :now, :ip,
      // :ua)", so one INSERT writes all the history.
      const auto k = std::to_string(i);
      values += (i ? ", (:t" : "(:t") + k + ", :u, :move, :d" + k + ", :now, :ip, :ua)";
      rows.emplace_back("t" + k, ids[i]);
      rows.emplace_back("d" + k, "Déplacée de '" + left[ids[i]] + "' vers '" + target->nom + "'");
    }
    s.execute("INSERT INTO tache_historique (tache_id, user_id, action, details, created_at, ip_address, user_agent)"
              " VALUES " + values,
              rows);
    // Entering the done column sets the completion date, as in move(). The tasks keep their ordre,
    // because a group has no single drop place.
    s.execute(target->is_done_column()
                  ? "UPDATE taches SET colonne_id = :col, completed_at = :now, updated_at = :now WHERE" + where
                  : "UPDATE taches SET colonne_id = :col, updated_at = :now WHERE" + where,
              with({{"col", target->id}, {"now", now}}));
    message = count + " tâches déplacées vers " + target->nom;
  } else if (in.action == "assign") {
    // The same condition as in set_assignees, so a task cannot be given in bulk to a user that
    // method would drop.
    auto [uwhere, uparams] = models::User::get_non_superadmin_users_query(s, actor.cabinet_id);
    uparams.emplace_back("yes", true);
    uparams.emplace_back("target", *in.target_user);
    const auto user = s.query_one("SELECT u.first_name, u.last_name FROM users u WHERE " + uwhere +
                                      " AND u.is_active = :yes AND u.id = :target",
                                  uparams);
    if (!user) throw http::UserError("Utilisateur invalide");
    // The tasks that have no assignment of the user yet get one; the others keep theirs.
    std::set<std::int64_t> already;
    for (const auto& r : s.query("SELECT tache_id FROM tache_assignations WHERE user_id = :u AND tache_id IN (" + list + ")",
                                 with({{"u", *in.target_user}})))
      already.insert(r.get<std::int64_t>("tache_id"));
    sql::Params rows{{"u", *in.target_user}, {"by", actor.user_id}, {"now", now}};
    std::string values;
    for (const auto id : ids) {
      if (already.count(id)) continue;
      // The number comes from the parameters already bound: three at the start, then one more per
      // task added, so each name is new. If 5 and 11 need a row and 8 has one, they are bound as
      // t3 and t4.
      const auto k = std::to_string(rows.size());
      values += (values.empty() ? "(:t" : ", (:t") + k + ", :u, :by, :now)";
      rows.emplace_back("t" + k, id);
    }
    // When every task already has the user there is nothing to insert, and VALUES without a row is
    // not valid SQL. The message still counts all the tasks found.
    if (!values.empty())
      s.execute("INSERT INTO tache_assignations (tache_id, user_id, assigned_by, assigned_at) VALUES " + values, rows);
    message = count + " tâches assignées à " +
              full_name(user->opt<std::string>("first_name"), user->opt<std::string>("last_name"));
  } else if (in.action == "set_priority") {
    s.execute("UPDATE taches SET priorite = :p, updated_at = :now WHERE" + where,
              with({{"p", *in.target_priorite}, {"now", now}}));
    message = count + " tâches définies en priorité " + *in.target_priorite;
  } else if (in.action == "archive") {
    // Archived tasks leave the board and the late and urgent counters, but still count in the
    // total of stats and keep their column from being deleted.
    s.execute("UPDATE taches SET is_archived = :yes, updated_at = :now WHERE" + where, with({{"yes", true}, {"now", now}}));
    message = count + " tâches archivées";
  } else {
    // Same order as remove(): collect the file paths, delete the dependent rows, then the tasks.
    // For the other actions `files` stays empty and the loop after the commit does nothing.
    const std::string of_tasks = " WHERE tache_id IN (" + list + ")";
    for (const auto& r : s.query("SELECT chemin_fichier FROM tache_documents" + of_tasks, params))
      if (auto p = r.opt<std::string>("chemin_fichier"); p && !p->empty()) files.push_back(storage_key(*p));
    for (const char* table : {"tache_assignations", "tache_historique", "sous_taches", "tache_documents",
                              "tache_etiquette_associations"})
      s.execute(std::string("DELETE FROM ") + table + of_tasks, params);
    s.execute("DELETE FROM taches WHERE" + where, params);
    message = count + " tâches supprimées";
  }
  // The single commit for whichever branch ran, so an action applies to all the tasks found or to
  // none.
  s.commit();
  // Files go once their rows are gone for good; a path outside the practice's own folder is left alone.
  for (const auto& key : files)
    if (storage_ && !storage_->delete_cabinet_file(key, actor.cabinet_id))
      QN_LOG_WARNING("Suppression en lot: fichier {} non supprimé", key);
  // The action's name is joined to the prefix, for example "bulk_action_move". One entry covers
  // the whole group, so it carries no task id.
  audit(s, actor, "bulk_action_" + in.action, "tache", std::nullopt, "Action en lot: " + message);
  return {message, n};
}

}  // namespace qn::taches
