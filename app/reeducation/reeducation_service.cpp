/*
 * Saves rehabilitation sessions together with their billing counterpart and reads them back for
 * the list, the follow-up page and the export. A create or an update checks the patient, copies
 * the input through apply(), commits, and only then calls ComptabiliteService, whose result
 * becomes the billed flag. The three readers share the columns and the creator join of list_sql()
 * and limit their queries to one practice. The list and the follow-up also add the data-sharing
 * condition, whereas the export restricts by creator. Conditions grow as SQL text while their
 * values go into a parameter list, so each placeholder added needs its parameter.
 */
#include "app/reeducation/reeducation_service.hpp"

#include <algorithm>

#include "app/base/actor.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/patient.hpp"
#include "app/models/roles.hpp"
#include "app/models/session_type.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/pagination.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::reeducation {

namespace {

using Json = nlohmann::ordered_json;
using models::SeanceReeducation;

// "YYYY-MM-DD" to "dd/mm/YYYY".
std::string seance_day_fr(sql::Timestamp t) {
  // For 2024-03-07, the day is the 2 characters at 8, the month the 2 at 5 and the year the first
  // 4, which gives 07/03/2024.
  const std::string iso = utils::iso_date(t);
  return iso.substr(8, 2) + "/" + iso.substr(5, 2) + "/" + iso.substr(0, 4);
}

// Doubles as the patient check of create_seance() and update_seance(): NotFound leaves before they
// write anything, so a session cannot be attached to a patient of another practice. The name
// returned goes into the audit text and the message shown to the user.
std::string patient_name_of(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id) {
  auto p = models::Patient::find_in_cabinet(s, patient_id, cabinet_id);
  if (!p) throw http::NotFound("Patient introuvable.");
  return p->prenom + " " + p->nom;
}

// Copies what the form gives and nothing else: the id, cabinet_id and created_by stay as they
// were, so an edit can neither move a session to another practice nor change its creator. Optional
// fields are assigned as they come, so an input without a score clears the stored one.
void apply(SeanceReeducation& seance, const SeanceInput& in) {
  seance.patient_id = in.patient_id;
  seance.date_seance = in.date_seance;
  seance.type_reeducation = in.type_reeducation;
  seance.axe_travaille = in.axe_travaille;
  seance.sous_axe = in.sous_axe;
  seance.duree = in.duree;
  seance.observations = in.observations;
  seance.adaptations = in.adaptations;
  seance.prochain_objectif = in.prochain_objectif;
  seance.score = in.score;
  seance.evaluation = in.evaluation;
  // A null, an array or any other non-object is replaced by {}, so the field holds an object
  // whatever the input carries.
  seance.details = in.details.is_object() ? in.details : Json::object();
}

// Nothing is put between `what` and the patient, so `what` must end with a blank. A deleted
// patient's empty name leaves the rest of the text in place.
std::string audit_text(const char* what, const std::string& patient, const SeanceReeducation& seance) {
  return std::string(what) + patient + " - " + seance.type_reeducation + " - " + seance.axe_travaille;
}

// The writers call this last, after their own commit, so an entry tells of a change that is
// already stored. The practice recorded is the actor's.
void audit(sql::Session& s, const services::Actor& actor, const char* action, std::string details) {
  services::audit::log_action(s, actor.user_id, action, {.details = std::move(details), .cabinet_id = actor.cabinet_id},
                              actor.ctx);
}

// The two pieces depend on the aliases sr, p and u: a query using `columns` must join patients as
// p and include `creator_join`. listed_seance() and export_table() then read p_nom, p_prenom,
// u_first and u_last by these names.
struct ListSql {
  const std::string columns = SeanceReeducation::fields().select_list("sr") +
                              ", p.nom AS p_nom, p.prenom AS p_prenom, u.first_name AS u_first, u.last_name AS u_last";
  // A left join, so a session whose creator is not among the practice's users is still returned,
  // with null creator names.
  const std::string creator_join = " LEFT JOIN users u ON u.id = sr.created_by AND u.cabinet_id = sr.cabinet_id";
};

// The static is built on the first call, which the language makes thread-safe, and fields() is not
// run during static initialisation.
const ListSql& list_sql() {
  static const ListSql q;
  return q;
}

// The session as the pages show it, from a row carrying the patient's and the creator's names.
Json listed_seance(const sql::Row& r) {
  // The row is read twice: as a model for the session's own fields, and by column name for the
  // joined ones. to_dict() has to come first, since the lines after it replace date_seance by its
  // ISO day and add the display keys to that same object.
  const SeanceReeducation seance = SeanceReeducation::fields().from_row(r);
  Json out = SeanceReeducation::fields().to_dict(seance);
  out["date_seance"] = utils::iso_date(seance.date_seance);
  out["date_seance_fr"] = seance_day_fr(seance.date_seance);
  out["duree_formatted"] = seance.get_duree_formatted();
  const std::string nom = r["p_nom"].is_null() ? "" : r["p_nom"].as_string();
  const std::string prenom = r["p_prenom"].is_null() ? "" : r["p_prenom"].as_string();
  out["patient_nom"] = nom;
  out["patient_prenom"] = prenom;
  out["patient_full_name"] = prenom + " " + nom;
  // The creator is null only when both names are, as the left join gives without a matching user.
  // With a single name present, the other one counts as empty.
  if (r["u_first"].is_null() && r["u_last"].is_null())
    out["creator"] = nullptr;
  else
    out["creator"] = (r["u_first"].is_null() ? "" : r["u_first"].as_string()) + " " +
                     (r["u_last"].is_null() ? "" : r["u_last"].as_string());
  return out;
}

void bump(Json& counts, const std::string& key) {
  // operator[] inserts a null under a new key, which is taken as no count yet: three calls with
  // the same key leave 1, then 2, then 3.
  auto& v = counts[key];
  v = v.is_null() ? 1 : v.get<int>() + 1;
}

}  // namespace

SaveResult create_seance(sql::Session& s, services::RedisService* cache, const SeanceInput& input,
                         const services::Actor& actor) {
  SaveResult out;
  out.patient_name = patient_name_of(s, input.patient_id, actor.cabinet_id);
  SeanceReeducation seance;
  seance.cabinet_id = actor.cabinet_id;
  seance.created_by = actor.user_id;
  apply(seance, input);
  // Billing and audit work from the object create() returns, not from the local one, which has
  // been moved from.
  out.seance = SeanceReeducation::create(s, std::move(seance));
  s.commit();
  // The session is already committed here, so an empty result does not undo it: `billed` stays
  // false and the page shows a warning instead of a success message.
  out.billed = services::ComptabiliteService::create_seance_from_reeducation(s, out.seance, input.acte_type_id).has_value();
  services::drop_billing_caches(cache, actor.cabinet_id);
  audit(s, actor, "create_seance_reeducation", audit_text("Création séance rééducation ", out.patient_name, out.seance));
  return out;
}

// `seance` is a copy: apply() changes it while the caller's record keeps its former values.
SaveResult update_seance(sql::Session& s, services::RedisService* cache, SeanceReeducation seance,
                         const SeanceInput& input, const services::Actor& actor) {
  SaveResult out;
  // It is the input's patient that is checked, not the stored one: an edit may move the session to
  // another patient, provided that patient belongs to the actor's practice.
  out.patient_name = patient_name_of(s, input.patient_id, actor.cabinet_id);
  apply(seance, input);
  seance.save(s);
  s.commit();
  out.seance = std::move(seance);
  out.billed = services::ComptabiliteService::update_seance_from_reeducation(s, out.seance, input.acte_type_id).has_value();
  services::drop_billing_caches(cache, actor.cabinet_id);
  audit(s, actor, "update_seance_reeducation",
        audit_text("Modification séance rééducation ", out.patient_name, out.seance));
  return out;
}

void delete_seance(sql::Session& s, services::RedisService* cache, const SeanceReeducation& seance,
                   const services::Actor& actor) {
  std::string patient;
  // Unlike the other two writers, a patient who cannot be found does not stop the operation: the
  // name is needed for the audit text alone and stays empty.
  if (auto p = models::Patient::find_in_cabinet(s, seance.patient_id, seance.cabinet_id)) patient = p->prenom + " " + p->nom;
  // The billing session stays, whatever its state, and no longer points to the clinical one.
  s.execute("UPDATE seances SET seance_reeducation_id = NULL WHERE seance_reeducation_id = :id AND cabinet_id = :cabinet_id",
            {{"id", seance.id}, {"cabinet_id", seance.cabinet_id}});
  // Comes after the link is cleared and before the single commit, so no billing row of the
  // practice is left pointing to a session that is gone. Both statements also test the practice,
  // taken from the session itself.
  s.execute("DELETE FROM seances_reeducation WHERE id = :id AND cabinet_id = :cabinet_id",
            {{"id", seance.id}, {"cabinet_id", seance.cabinet_id}});
  s.commit();
  services::drop_billing_caches(cache, seance.cabinet_id);
  audit(s, actor, "delete_seance_reeducation", audit_text("Suppression séance rééducation ", patient, seance));
}

// Builds one `where` tail and uses it unchanged for the count and for the page, so the total
// matches the rows. The count reads seances_reeducation without joins, so a condition added here
// may name sr or its own subquery, but not p or u.
ListPage list_seances(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                      const models::User& user, const ListFilters& f, int page, int per_page) {
  const auto& q = list_sql();
  std::string where;
  sql::Params params{{"cabinet_id", user.cabinet_id}, {"yes", true}};
  if (services::data_sharing::should_filter_by_practitioner(viewer)) {
    // The condition comes with its own placeholders, whose parameters are appended just below. The
    // parentheses around it keep an OR inside it from escaping the practice and visibility tests.
    auto filter = services::data_sharing::owner_filter(s, cache, viewer, "sr.created_by", "seances");
    where += " AND (" + filter.condition + ")";
    for (auto& p : filter.params) params.push_back(std::move(p));
    // These ids serve the log line alone, for example "3, 8"; the rows are restricted by the
    // condition above.
    const auto ids = services::data_sharing::get_accessible_user_ids(s, cache, viewer, "seances");
    std::string listed;
    for (auto id : ids) listed += (listed.empty() ? "" : ", ") + std::to_string(id);
    QN_LOG_INFO("[REEDUCATION_LIST] Filtre praticien actif : created_by IN [{}]", listed);
  }
  if (!f.query.empty()) {
    std::string lower = f.query;
    // The SQL compares with lower(column), so the needle is lowered too. Only A to Z change, which
    // leaves the bytes of multi-byte UTF-8 letters as they are.
    for (auto& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // The five LIKE tests below share this pattern and declare the backslash as its escape
    // character, so the pattern and the ESCAPE clauses must stay in agreement.
    params.emplace_back("needle", text::like_contains(lower));
    // The patients' names are matched once per patient, not once per session.
    where += " AND (sr.patient_id IN (SELECT pn.id FROM patients pn WHERE pn.cabinet_id = :cabinet_id"
             " AND (lower(pn.nom) LIKE :needle ESCAPE '\\' OR lower(pn.prenom) LIKE :needle ESCAPE '\\'"
             " OR lower(concat(pn.prenom, ' ', pn.nom)) LIKE :needle ESCAPE '\\'))"
             " OR lower(sr.observations) LIKE :needle ESCAPE '\\' OR lower(sr.axe_travaille) LIKE :needle ESCAPE '\\')";
  }
  // The two dates are independent and each includes its bound: a start alone gives an open-ended
  // period, and the same day in both gives that day.
  if (f.date_debut) {
    where += " AND sr.date_seance >= :date_debut";
    params.emplace_back("date_debut", utils::iso_date(*f.date_debut));
  }
  if (f.date_fin) {
    where += " AND sr.date_seance <= :date_fin";
    params.emplace_back("date_fin", utils::iso_date(*f.date_fin));
  }
  if (!f.type_reeducation.empty()) {
    where += " AND sr.type_reeducation = :type";
    params.emplace_back("type", f.type_reeducation);
  }
  if (!user.is_orthoptiste() && f.orthoptiste_id) {
    where += " AND sr.created_by = :orthoptiste";
    params.emplace_back("orthoptiste", *f.orthoptiste_id);
  }
  // Every session has its patient in the practice: the count reads the sessions alone.
  const auto window = utils::page_window(
      s, "SELECT COUNT(*) FROM seances_reeducation sr WHERE sr.cabinet_id = :cabinet_id AND sr.is_visible = :yes" + where,
      params, page, per_page);
  ListPage out;
  out.total = window.total;
  out.page = window.page;
  // Without page parameters there are no rows to fetch: the second statement is skipped and the
  // items stay empty, with the total and the page number already set.
  if (!window.page_params) return out;
  // The page walks the sessions down the (practice, date) index and stops after it: the sessions come
  // first in the join, and SQLite, whose statistics may favour the count's index, is told which to use.
  const std::string sql = "SELECT " + q.columns + " FROM seances_reeducation sr" +
                          (s.is_postgresql() ? "" : " INDEXED BY idx_seance_redu_cabinet_date") +
                          " CROSS JOIN patients p" + q.creator_join +
                          " WHERE p.id = sr.patient_id AND p.cabinet_id = sr.cabinet_id"
                          " AND sr.cabinet_id = :cabinet_id AND sr.is_visible = :yes" + where +
                          " ORDER BY sr.date_seance DESC, sr.id DESC LIMIT :limit OFFSET :offset";
  // These parameters hold the filters' values plus the limit and the offset. The id in the ORDER
  // BY settles the order of sessions of the same day, so that moving from page to page neither
  // repeats nor skips one of them.
  for (const auto& r : s.query(sql, *window.page_params)) out.items.push_back(listed_seance(r));
  return out;
}

// A single pass over the rows fills the session list, the totals and the scored points; the score
// series are built afterwards from those points.
FollowUp follow_up(sql::Session& s, services::RedisService* cache, const services::data_sharing::Viewer& viewer,
                   std::int64_t cabinet_id, std::int64_t patient_id) {
  const auto& q = list_sql();
  sql::Params params{{"cabinet_id", cabinet_id}, {"yes", true}, {"patient", patient_id}};
  std::string where = " AND sr.patient_id = :patient";
  if (services::data_sharing::should_filter_by_practitioner(viewer)) {
    auto filter = services::data_sharing::owner_filter(s, cache, viewer, "sr.created_by", "seances");
    where += " AND (" + filter.condition + ")";
    for (auto& p : filter.params) params.push_back(std::move(p));
  }
  // session_types is a left join because a session may carry a type with no row there, such as a
  // legacy label. Its type_name is then null and the stored type is shown instead.
  const std::string sql = "SELECT " + q.columns + ", st.name AS type_name FROM seances_reeducation sr"
                          " JOIN patients p ON p.id = sr.patient_id AND p.cabinet_id = sr.cabinet_id" +
                          q.creator_join +
                          " LEFT JOIN session_types st ON st.cabinet_id = sr.cabinet_id"
                          " AND st.technical_name = sr.type_reeducation"
                          " WHERE sr.cabinet_id = :cabinet_id AND sr.is_visible = :yes" + where +
                          " ORDER BY sr.date_seance DESC, sr.id DESC";
  FollowUp out;
  Json stats = {{"nb_total", 0},
                {"duree_totale", 0},
                {"par_type", Json::object()},
                {"derniere_seance", nullptr},
                {"prochain_objectif", nullptr},
                {"axes_travailles", Json::object()}};
  std::int64_t minutes = 0;
  // A scored session set aside until the rows are read: `key` groups the points into a series,
  // `label` names that series on the page.
  struct Scored {
    std::string key, label, day;
    int score;
  };
  std::vector<Scored> scored;
  const auto rows = s.query(sql, params);
  for (const auto& r : rows) {
    const SeanceReeducation seance = SeanceReeducation::fields().from_row(r);
    // Rows come latest first, so the empty list marks the latest session; the test must stay ahead
    // of the push_back below. The next objective is that session's own: if it has none the value
    // is null, even when an older session has one.
    if (out.seances.empty()) {
      stats["derniere_seance"] = SeanceReeducation::fields().to_dict(seance);
      stats["prochain_objectif"] = seance.prochain_objectif ? Json(*seance.prochain_objectif) : Json(nullptr);
    }
    out.seances.push_back(listed_seance(r));
    // A session without a duration counts as a session and adds no minutes: durations of 30, none
    // and 45 give nb_total 3 and duree_totale 75.
    minutes += seance.duree.value_or(0);
    // An empty type is counted under "Non défini" in both counters, while the score series below
    // keep the stored value.
    const std::string type = seance.type_reeducation.empty() ? "Non défini" : seance.type_reeducation;
    bump(stats["par_type"], type);
    if (!seance.axe_travaille.empty()) bump(stats["axes_travailles"], type + " - " + seance.axe_travaille);
    if (seance.score) {
      const std::string shown = r["type_name"].is_null() ? seance.type_reeducation : r["type_name"].as_string();
      // Type "vision_bino" with axis "Standard" gives the key "vision_bino_Standard", and a label
      // with the type's name in place of its code. Sessions without a score add no point.
      scored.push_back({seance.type_reeducation + "_" + seance.axe_travaille, shown + " - " + seance.axe_travaille,
                        seance_day_fr(seance.date_seance), *seance.score});
    }
  }
  stats["nb_total"] = out.seances.size();
  stats["duree_totale"] = minutes;
  out.stats = std::move(stats);
  // The series run by ascending date: the rows came latest first.
  out.progress_data = Json::object();
  // With scores 8 on 10/03 and 6 on 03/03, the rows give 8 then 6, and walking backwards stores 6
  // then 8.
  for (auto it = scored.rbegin(); it != scored.rend(); ++it) {
    auto& series = out.progress_data[it->key];
    // A series is created at its first point, so its label comes from its oldest scored session.
    // The two arrays then grow together: the score and the date at the same index belong to one
    // session.
    if (series.is_null()) series = {{"label", it->label}, {"data", Json::array()}, {"dates", Json::array()}};
    series["data"].push_back(it->score);
    series["dates"].push_back(it->day);
  }
  // Every field of the default template of each active type; a later one of the same name wins.
  for (const auto& f : default_template_fields(s, cabinet_id)) out.field_labels[f.name] = f.label;
  return out;
}

// The subquery keeps one template per type, so a type with several default templates does not mix
// their fields. A type with none yields null there and drops out through the inner joins. The full
// ORDER BY makes it predictable which label wins in follow_up() when names repeat.
std::vector<TemplateField> default_template_fields(sql::Session& s, std::int64_t cabinet_id) {
  static const std::string sql =
      "SELECT st.technical_name AS type_name, f.technical_name AS name, f.label AS label, f.field_type AS kind,"
      " f.enabled AS enabled FROM session_types st"
      " JOIN session_templates t ON t.id = (SELECT MIN(t2.id) FROM session_templates t2"
      " WHERE t2.cabinet_id = st.cabinet_id AND t2.session_type_id = st.id AND t2.is_default = :yes)"
      " JOIN session_template_tabs tb ON tb.template_id = t.id JOIN session_template_fields f ON f.tab_id = tb.id"
      " WHERE st.cabinet_id = :cabinet_id AND st.is_active = :yes"
      " ORDER BY st.\"order\", st.name, st.id, tb.\"order\", tb.id, f.\"order\", f.id";
  std::vector<TemplateField> out;
  for (const auto& r : s.query(sql, {{"cabinet_id", cabinet_id}, {"yes", true}}))
    out.push_back({r["type_name"].as_string(), r["name"].as_string(), r["label"].as_string(), r["kind"].as_string(),
                   r["enabled"].as<bool>()});
  return out;
}

// The condition is written against the aliases u (user) and r (role) of User::query(). Identifiers
// become text because form choices are pairs of strings.
std::vector<std::pair<std::string, std::string>> practitioner_choices(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& u : models::User::query(s, "u.cabinet_id = :cabinet_id AND r.name IN (:a, :b) ORDER BY u.last_name, u.first_name",
                                           {{"cabinet_id", cabinet_id},
                                            {"a", models::roles::kPraticien},
                                            {"b", models::roles::kOrthoptiste}}))
    out.emplace_back(std::to_string(u.id), u.get_full_name());
  return out;
}

std::vector<std::pair<std::string, std::string>> type_choices(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<std::pair<std::string, std::string>> out;
  try {
    for (const auto& t : models::SessionType::get_for_cabinet(s, cabinet_id))
      if (t.is_active) out.emplace_back(t.technical_name, t.name);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Types de séance illisibles pour le cabinet {}: {}", cabinet_id, e.what());
    // On PostgreSQL a failed statement blocks its transaction until a rollback, so without this
    // the caller's next query would fail too. It also drops any uncommitted work of the caller:
    // call this function before writing.
    s.rollback();
    out.clear();
  }
  // Reached after a failed read as well as for a practice with no active type, so the type field
  // has the legacy choices in both cases.
  if (out.empty()) return SeanceReeducation::TYPES_REEDUCATION();
  return out;
}

// This list feeds both the form's act choices and the durations form_data() gives to the types, so
// an act it leaves out can neither be picked nor supply a duration.
std::vector<ActOption> reeducation_acts(sql::Session& s, std::int64_t cabinet_id) {
  static const std::string sql = "SELECT " + models::ActeType::fields().select_list() +
                                 " FROM acte_types WHERE cabinet_id = :cabinet_id AND categorie = 'reeducation'"
                                 " AND is_active = :yes ORDER BY nom, id";
  std::vector<ActOption> out;
  for (const auto& r : s.query(sql, {{"cabinet_id", cabinet_id}, {"yes", true}})) {
    const auto act = models::ActeType::fields().from_row(r);
    out.push_back({act.id, act.nom, act.tarif_ngap_ccam, act.duree_minutes});
  }
  return out;
}

std::string act_label(const ActOption& act) { return act.nom + " - " + utils::french_amount(act.tarif); }

std::int64_t billed_act(sql::Session& s, const SeanceReeducation& seance) {
  auto billed = services::ComptabiliteService::get_seance_from_reeducation(s, seance.id);
  return billed ? billed->acte_type_id : 0;
}

ExportTable export_table(sql::Session& s, const models::User& user, const ExportFilters& f) {
  std::string sql = "SELECT " + list_sql().columns +
                    " FROM seances_reeducation sr JOIN patients p ON p.id = sr.patient_id AND p.cabinet_id = sr.cabinet_id" +
                    list_sql().creator_join +
                    " WHERE sr.cabinet_id = :cabinet_id AND sr.date_seance >= :debut AND sr.date_seance <= :fin";
  sql::Params params{{"cabinet_id", user.cabinet_id},
                     {"debut", utils::iso_date(f.date_debut)},
                     {"fin", utils::iso_date(f.date_fin)}};
  // A practitioner's own id takes precedence and any orthoptiste_id in the filters is ignored. The
  // else also keeps :creator from being added and bound twice.
  if (user.is_orthoptiste()) {
    sql += " AND sr.created_by = :creator";
    params.emplace_back("creator", user.id);
  } else if (f.orthoptiste_id) {
    sql += " AND sr.created_by = :creator";
    params.emplace_back("creator", *f.orthoptiste_id);
  }
  if (!f.type_reeducation.empty()) {
    sql += " AND sr.type_reeducation = :type";
    params.emplace_back("type", f.type_reeducation);
  }
  sql += " ORDER BY sr.date_seance DESC, sr.id DESC";
  ExportTable out;
  // The header and the rows pushed below must keep the same columns in the same order: ten for the
  // full export, five for the short one.
  out.header = f.full ? std::vector<std::string>{"Date séance", "Patient", "Type", "Axe travaillé", "Sous-axe", "Durée",
                                                 "Observations", "Adaptations", "Prochain objectif", "Praticien(ne)"}
                      : std::vector<std::string>{"Date séance", "Patient", "Type", "Axe travaillé", "Durée"};
  for (const auto& r : s.query(sql, params)) {
    const SeanceReeducation seance = SeanceReeducation::fields().from_row(r);
    const std::string patient = (r["p_prenom"].is_null() ? "" : r["p_prenom"].as_string()) + " " +
                                (r["p_nom"].is_null() ? "" : r["p_nom"].as_string());
    if (!f.full) {
      out.rows.push_back({seance_day_fr(seance.date_seance), patient, seance.type_reeducation, seance.axe_travaille,
                          seance.get_duree_formatted()});
      continue;
    }
    // Stays empty when neither name is known, which gives an empty cell rather than a lone blank.
    std::string creator;
    if (!r["u_first"].is_null() || !r["u_last"].is_null())
      creator = (r["u_first"].is_null() ? "" : r["u_first"].as_string()) + " " +
                (r["u_last"].is_null() ? "" : r["u_last"].as_string());
    out.rows.push_back({seance_day_fr(seance.date_seance), patient, seance.type_reeducation, seance.axe_travaille,
                        seance.sous_axe.value_or(""), seance.get_duree_formatted(), seance.observations.value_or(""),
                        seance.adaptations.value_or(""), seance.prochain_objectif.value_or(""), creator});
  }
  return out;
}

}  // namespace qn::reeducation
