#include "app/taches/board_service.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/models/tache.hpp"
#include "app/services/audit_service.hpp"
#include "app/utils/dates.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::taches {

namespace {

using Json = nlohmann::ordered_json;
using models::Tache;
using models::TacheColonne;
using models::TacheHistorique;

constexpr std::size_t kIdChunk = 500;

// Runs `sql` (holding "{ids}") once per chunk of ids, the ids bound as :i0, :i1...
template <class F>
void for_id_chunks(sql::Session& s, const std::vector<std::int64_t>& ids, const std::string& sql, sql::Params base,
                   F&& each_row) {
  for (std::size_t start = 0; start < ids.size(); start += kIdChunk) {
    const std::size_t end = std::min(ids.size(), start + kIdChunk);
    std::string list;
    sql::Params params = base;
    for (std::size_t i = start; i < end; ++i) {
      const std::string name = "i" + std::to_string(i - start);
      if (!list.empty()) list += ", ";
      list += ":" + name;
      params.emplace_back(name, ids[i]);
    }
    std::string text = sql;
    text.replace(text.find("{ids}"), 5, list);
    for (const auto& r : s.query(text, params)) each_row(r);
  }
}

std::string full_name(const std::optional<std::string>& first, const std::optional<std::string>& last) {
  return first.value_or("") + " " + last.value_or("");
}

// A stored colour the pages may put in a style: "#" and six hexadecimal digits, else the default.
std::string safe_colour(const std::optional<std::string>& c, const char* fallback) {
  return c && models::taches::is_colour(*c) ? *c : fallback;
}

Json time_or_null(const std::optional<sql::Timestamp>& t) { return t ? Json(sql::format_iso(*t)) : Json(nullptr); }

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

void replace_assignments(sql::Session& s, std::int64_t tache_id, const std::vector<std::int64_t>& users,
                         std::int64_t by) {
  s.execute("DELETE FROM tache_assignations WHERE tache_id = :t", {{"t", tache_id}});
  const auto now = sql::utc_now();
  std::set<std::int64_t> seen;
  for (const auto u : users)
    if (seen.insert(u).second)
      s.insert("tache_assignations", {{"tache_id", tache_id}, {"user_id", u}, {"assigned_by", by}, {"assigned_at", now}});
}

void replace_labels(sql::Session& s, std::int64_t tache_id, const std::vector<std::int64_t>& labels) {
  s.execute("DELETE FROM tache_etiquette_associations WHERE tache_id = :t", {{"t", tache_id}});
  const auto now = sql::utc_now();
  std::set<std::int64_t> seen;
  for (const auto e : labels)
    if (seen.insert(e).second)
      s.execute("INSERT INTO tache_etiquette_associations (tache_id, etiquette_id, created_at) VALUES (:t, :e, :at)",
                {{"t", tache_id}, {"e", e}, {"at", now}});
}

void add_subtask(sql::Session& s, std::int64_t tache_id, const SubtaskItem& item, std::int64_t by) {
  models::SousTache st;
  st.tache_id = tache_id;
  st.titre = item.titre;
  st.description = item.description;
  st.is_completed = item.is_completed;
  st.ordre = item.ordre;
  st.created_by = by;
  models::SousTache::create(s, std::move(st));
}

std::string column_name(sql::Session& s, std::int64_t cabinet_id, std::int64_t colonne_id) {
  const auto v = s.scalar("SELECT nom FROM tache_colonnes WHERE id = :id AND cabinet_id = :c",
                          {{"id", colonne_id}, {"c", cabinet_id}});
  return v ? v->as<std::string>() : "Inconnue";
}

// The task locked for the write, within the actor's practice; 404 when it went meanwhile.
Tache locked_task(sql::Session& s, std::int64_t tache_id, const services::Actor& actor) {
  if (!s.lock_row("taches", tache_id)) throw http::NotFound("Tâche introuvable");
  auto t = Tache::find(s, tache_id);
  if (!t || t->cabinet_id != actor.cabinet_id || !t->is_active.value_or(true)) throw http::NotFound("Tâche introuvable");
  return std::move(*t);
}

std::optional<std::int64_t> done_column(sql::Session& s, std::int64_t cabinet_id) {
  const auto v = s.scalar("SELECT id FROM tache_colonnes WHERE cabinet_id = :c AND nom = :n ORDER BY id",
                          {{"c", cabinet_id}, {"n", models::taches::kDoneColumn}});
  if (!v) return std::nullopt;
  return v->as<std::int64_t>();
}

// The part of a stored path that the storage keys: after the last "/uploads/" when it holds one.
std::string storage_key(const std::string& path) {
  const auto at = path.rfind("/uploads/");
  return at == std::string::npos ? path : path.substr(at + 9);
}

}  // namespace

std::vector<TacheColonne> BoardService::columns(sql::Session& s, std::int64_t cabinet_id) {
  auto found = TacheColonne::of_cabinet(s, cabinet_id);
  if (!found.empty()) return found;
  const auto now = sql::utc_now();
  for (const auto& d : models::taches::kDefaultColonnes)
    s.insert_or_ignore("tache_colonnes",
                       {{"cabinet_id", cabinet_id}, {"nom", d.nom}, {"couleur", d.couleur}, {"ordre", d.ordre},
                        {"is_active", true}, {"created_at", now}, {"updated_at", now}},
                       {"cabinet_id", "nom"});
  s.commit();
  return TacheColonne::of_cabinet(s, cabinet_id);
}

BoardStats BoardService::stats(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today) {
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
  out.total = r->opt<std::int64_t>("total").value_or(0);
  out.terminees = r->opt<std::int64_t>("terminees").value_or(0);
  out.en_cours = out.total - out.terminees;
  out.en_retard = r->opt<std::int64_t>("en_retard").value_or(0);
  out.urgentes = r->opt<std::int64_t>("urgentes").value_or(0);
  return out;
}

std::vector<Json> BoardService::to_dicts(sql::Session& s, const std::vector<Tache>& tasks, bool include_relations,
                                         sql::Timestamp today) {
  std::vector<Json> out;
  out.reserve(tasks.size());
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
    for_id_chunks(s, ids,
                  "SELECT t.id, c.nom AS colonne, p.prenom AS p_prenom, p.nom AS p_nom, u.first_name, u.last_name"
                  " FROM taches t LEFT JOIN tache_colonnes c ON c.id = t.colonne_id"
                  " LEFT JOIN patients p ON p.id = t.patient_id LEFT JOIN users u ON u.id = t.created_by"
                  " WHERE t.id IN ({ids})",
                  {}, [&](const sql::Row& r) {
                    auto& x = rel[r.get<std::int64_t>("id")];
                    x.colonne = r.opt<std::string>("colonne").value_or("");
                    if (r.opt<std::string>("p_nom"))
                      x.patient = full_name(r.opt<std::string>("p_prenom"), r.opt<std::string>("p_nom"));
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

Json BoardService::board(sql::Session& s, const std::vector<TacheColonne>& colonnes, std::int64_t cabinet_id,
                         sql::Timestamp today) {
  static const std::string sql = "SELECT " + Tache::fields().select_list() +
                                 " FROM taches WHERE cabinet_id = :c AND is_active = :yes"
                                 " AND COALESCE(is_archived, :no) = :no ORDER BY ordre, created_at DESC, id DESC";
  std::set<std::int64_t> shown;
  for (const auto& c : colonnes) shown.insert(c.id);
  std::vector<Tache> tasks;
  for (const auto& r : s.query(sql, {{"c", cabinet_id}, {"yes", true}, {"no", false}})) {
    auto t = Tache::fields().from_row(r);
    if (shown.count(t.colonne_id)) tasks.push_back(std::move(t));
  }
  const auto dicts = to_dicts(s, tasks, true, today);
  Json by_column = Json::object();
  for (const auto& c : colonnes) by_column[std::to_string(c.id)] = Json::array();
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    auto d = dicts[i];
    d["priorite_color"] = models::taches::priorite_color(tasks[i].priorite.value_or("Normal"));
    by_column[std::to_string(tasks[i].colonne_id)].push_back(std::move(d));
  }
  return by_column;
}

std::vector<Tache> BoardService::overdue(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today) {
  static const std::string sql = "SELECT " + Tache::fields().select_list() +
                                 " FROM taches WHERE cabinet_id = :c AND is_active = :yes AND COALESCE(is_archived, :no) = :no"
                                 " AND date_echeance < :today AND completed_at IS NULL ORDER BY date_echeance, id";
  std::vector<Tache> out;
  for (const auto& r : s.query(sql, {{"c", cabinet_id}, {"yes", true}, {"no", false}, {"today", utils::iso_date(today)}}))
    out.push_back(Tache::fields().from_row(r));
  return out;
}

std::vector<Tache> BoardService::urgent(sql::Session& s, std::int64_t cabinet_id) {
  static const std::string sql = "SELECT " + Tache::fields().select_list() +
                                 " FROM taches WHERE cabinet_id = :c AND is_active = :yes AND COALESCE(is_archived, :no) = :no"
                                 " AND priorite = :urgent AND completed_at IS NULL ORDER BY created_at DESC, id DESC";
  std::vector<Tache> out;
  for (const auto& r : s.query(sql, {{"c", cabinet_id}, {"yes", true}, {"no", false}, {"urgent", "Urgent"}}))
    out.push_back(Tache::fields().from_row(r));
  return out;
}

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
  for (const auto& item : in.subtasks)
    if (!item.id) add_subtask(s, t.id, item, actor.user_id);
  history(s, t.id, actor, "create", history_details);
  s.commit();
  return t;
}

void BoardService::update(sql::Session& s, const Tache& before, const TaskInput& in, const services::Actor& actor) const {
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
  for (const auto& item : in.subtasks) {
    if (!item.id) {
      add_subtask(s, t.id, item, actor.user_id);
      continue;
    }
    // An id that is no subtask of this task changes nothing.
    s.execute("UPDATE sous_taches SET titre = :titre, description = :d, is_completed = :done, ordre = :o"
              " WHERE id = :id AND tache_id = :t",
              {{"titre", item.titre}, {"d", item.description}, {"done", item.is_completed}, {"o", item.ordre},
               {"id", *item.id}, {"t", t.id}});
  }
  std::vector<std::string> changes;
  if (current.titre != t.titre) changes.push_back("Titre: '" + current.titre + "' → '" + t.titre + "'");
  if (current.colonne_id != t.colonne_id)
    changes.push_back("Colonne: '" + column_name(s, t.cabinet_id, current.colonne_id) + "' → '" +
                      column_name(s, t.cabinet_id, t.colonne_id) + "'");
  if (current.priorite.value_or("Normal") != t.priorite.value_or("Normal"))
    changes.push_back("Priorité: '" + current.priorite.value_or("Normal") + "' → '" + t.priorite.value_or("Normal") + "'");
  if (!changes.empty()) {
    std::string details;
    for (const auto& c : changes) details += (details.empty() ? "" : "; ") + c;
    history(s, t.id, actor, "update", details);
  }
  s.commit();
}

std::string BoardService::move(sql::Session& s, std::int64_t tache_id, std::int64_t colonne_id, int ordre,
                               const services::Actor& actor) const {
  const Tache t = locked_task(s, tache_id, actor);
  const auto target = TacheColonne::find(s, colonne_id);
  if (!target || target->cabinet_id != t.cabinet_id) throw http::UserError(kColumnInvalid);
  const auto now = sql::utc_now();
  if (target->is_done_column())
    s.execute("UPDATE taches SET colonne_id = :col, ordre = :o, completed_at = :now, updated_at = :now WHERE id = :id",
              {{"col", target->id}, {"o", ordre}, {"now", now}, {"id", t.id}});
  else
    s.execute("UPDATE taches SET colonne_id = :col, ordre = :o, updated_at = :now WHERE id = :id",
              {{"col", target->id}, {"o", ordre}, {"now", now}, {"id", t.id}});
  history(s, t.id, actor, "move",
          "Déplacée de '" + column_name(s, t.cabinet_id, t.colonne_id) + "' vers '" + target->nom + "'");
  s.commit();
  return target->nom;
}

void BoardService::complete(sql::Session& s, std::int64_t tache_id, const services::Actor& actor) const {
  const Tache t = locked_task(s, tache_id, actor);
  const auto now = sql::utc_now();
  const auto done = done_column(s, t.cabinet_id);
  s.execute("UPDATE taches SET completed_at = :now, colonne_id = :col, updated_at = :now WHERE id = :id",
            {{"now", now}, {"col", done.value_or(t.colonne_id)}, {"id", t.id}});
  history(s, t.id, actor, "complete", "Tâche marquée comme terminée");
  s.commit();
}

void BoardService::remove(sql::Session& s, std::int64_t tache_id, const services::Actor& actor) const {
  const Tache t = locked_task(s, tache_id, actor);
  std::vector<std::string> files;
  for (const auto& r : s.query("SELECT chemin_fichier FROM tache_documents WHERE tache_id = :t", {{"t", t.id}}))
    if (auto p = r.opt<std::string>("chemin_fichier"); p && !p->empty()) files.push_back(storage_key(*p));
  for (const char* table : {"tache_assignations", "tache_historique", "sous_taches", "tache_documents",
                            "tache_etiquette_associations"})
    s.execute(std::string("DELETE FROM ") + table + " WHERE tache_id = :t", {{"t", t.id}});
  s.execute("DELETE FROM taches WHERE id = :id", {{"id", t.id}});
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

}  // namespace qn::taches
