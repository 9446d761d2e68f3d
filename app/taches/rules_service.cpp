/*
 * Opens a task for each record left unpaid or unvalidated past a rule's delay, and reads and
 * writes the rules themselves. Both checks go through run_trigger, which loads the active rules,
 * asks the trigger's query for overdue records, drops those already referenced by a task and
 * writes the rest in batches. No column links a record to its task: the link is the reference text
 * at the end of the description, written by task_for and read back by collect_references, so both
 * must agree on the marker. The known ids are shared by the rules of one practice during a run and
 * grow as tasks are written.
 */
#include "app/taches/rules_service.hpp"

#include <chrono>
#include <map>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "app/models/tache.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/utf8.hpp"

namespace qn::taches {

namespace {

using models::RegleAutomatique;

// The savepoint of one record's task, as whole statements.
constexpr const char* kSavepoint = "SAVEPOINT regle_enregistrement";
constexpr const char* kReleaseSavepoint = "RELEASE SAVEPOINT regle_enregistrement";
// Rolling back to a savepoint undoes the work but keeps the savepoint defined, so each rollback
// below is followed by a release. Without it, savepoints of the same name would pile up in the
// transaction.
constexpr const char* kRollbackSavepoint = "ROLLBACK TO SAVEPOINT regle_enregistrement";

// A neglected record: its id, patient, patient's name and the reference its task carries.
struct Neglected {
  std::int64_t id = 0;
  std::optional<std::int64_t> patient_id;
  std::string patient_name;
  std::string reference;
};

// Ties a rule type, matched against type_declencheur, to the query that finds its records. The
// marker must be the exact start of the references that `select` builds.
struct Trigger {
  const char* type;
  const char* marker;  // "Séance #", "Bilan #"
  std::vector<Neglected> (*select)(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp limit);
};

// Expects the aliases p_prenom and p_nom in the query. The last name decides: when it is null the
// result is empty even if a first name is present.
std::string name_of(const sql::Row& r) {
  const auto nom = r.opt<std::string>("p_nom");
  if (!nom) return "";  // the patient went: an empty name
  return r.opt<std::string>("p_prenom").value_or("") + " " + *nom;
}

// Sessions whose date is on or before the limit and whose status is not paid. The status is tested
// for null apart, because `<>` against null is never true and would drop those rows; the left join
// keeps sessions without a patient. With a delay of 30 days run on the 31st, the limit is the 1st:
// a session of the 1st is taken, one of the 2nd waits.
std::vector<Neglected> unpaid_sessions(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp limit) {
  std::vector<Neglected> out;
  for (const auto& r : s.query("SELECT se.id, se.patient_id, se.date_seance, p.prenom AS p_prenom, p.nom AS p_nom"
                               " FROM seances se LEFT JOIN patients p ON p.id = se.patient_id"
                               " WHERE se.cabinet_id = :c AND (se.statut IS NULL OR se.statut <> :paid)"
                               " AND se.date_seance <= :limit ORDER BY se.id",
                               {{"c", cabinet_id}, {"paid", "Payé"}, {"limit", utils::iso_date(limit)}})) {
    Neglected n;
    n.id = r.get<std::int64_t>("id");
    n.patient_id = r.opt<std::int64_t>("patient_id");
    n.patient_name = name_of(r);
    const auto day = r.opt<sql::Timestamp>("date_seance");
    // The space after the number ends the run of digits, which lets collect_references read the id
    // whole.
    n.reference = "Séance #" + std::to_string(n.id) + " du " + (day ? utils::iso_date(*day) : std::string());
    out.push_back(std::move(n));
  }
  return out;
}

// Same selection as unpaid_sessions, a null status counting as not validated, but on a creation
// time instead of a day, hence the exclusive upper bound.
std::vector<Neglected> unvalidated_assessments(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp limit) {
  std::vector<Neglected> out;
  // Created on or before the limit day: before the next day's midnight.
  for (const auto& r : s.query("SELECT b.id, b.patient_id, b.date_creation, p.prenom AS p_prenom, p.nom AS p_nom"
                               " FROM bilans b LEFT JOIN patients p ON p.id = b.patient_id"
                               " WHERE b.cabinet_id = :c AND (b.statut IS NULL OR b.statut <> :valid)"
                               " AND b.date_creation < :end ORDER BY b.id",
                               {{"c", cabinet_id}, {"valid", "valide"}, {"end", utils::day_end(limit)}})) {
    Neglected n;
    n.id = r.get<std::int64_t>("id");
    n.patient_id = r.opt<std::int64_t>("patient_id");
    n.patient_name = name_of(r);
    const auto at = r.opt<sql::Timestamp>("date_creation");
    n.reference = "Bilan #" + std::to_string(n.id) + " créé le " + (at ? sql::format_timestamp(*at) : std::string());
    out.push_back(std::move(n));
  }
  return out;
}

// The record ids that the descriptions reference after `marker`, whole numbers only: "Séance #12"
// references 12, never 1.
void collect_references(std::string_view text, std::string_view marker, std::set<std::int64_t>& into) {
  // The search resumes one byte further on, so a description holding several references gives all
  // their ids.
  for (std::size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    std::size_t i = at + marker.size();
    std::int64_t id = 0;
    std::size_t digits = 0;
    // Eighteen digits always fit in 64 bits, so the multiplication cannot overflow. A longer
    // number stops the loop with a digit still ahead, and the test below then discards it instead
    // of recording a truncated id.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && digits < 18) {
      id = id * 10 + (text[i] - '0');
      ++i;
      ++digits;
    }
    if (digits > 0 && (i >= text.size() || text[i] < '0' || text[i] > '9')) into.insert(id);
  }
}

// The references the practice's active tasks carry for the trigger, read once per practice and run.
std::set<std::int64_t> existing_references(sql::Session& s, std::int64_t cabinet_id, const char* marker) {
  std::set<std::int64_t> out;
  // LIKE only narrows the rows, the ids being parsed afterwards. Tasks with is_active false are
  // left out, so their records can be given a task again.
  for (const auto& r : s.query("SELECT description FROM taches WHERE cabinet_id = :c AND is_active = :yes"
                               " AND description LIKE :m",
                               {{"c", cabinet_id}, {"yes", true}, {"m", std::string("%") + marker + "%"}}))
    if (auto d = r.opt<std::string>("description")) collect_references(*d, marker, out);
  return out;
}

// The search continues after the inserted text, so a replacement that itself contains `what` is
// not expanded again. `what` must not be empty: it would match at every position and the loop
// would not end.
std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
  return text;
}

// Keeps at most `max` UTF-8 characters without splitting one. Bytes of the form 10xxxxxx continue
// a character and are not counted. "été" cut to 2 stops at the first byte of the last "é", at
// offset 3, and gives "ét".
std::string cut_characters(const std::string& text, std::size_t max) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// The task a rule opens for a neglected record.
models::Tache task_for(const RegleAutomatique& rule, const Neglected& record) {
  models::Tache t;
  t.cabinet_id = rule.cabinet_id;
  // The name goes in before the cut, so the limit of 200 holds for the final title however long
  // the name is.
  t.titre = cut_characters(replace_all(rule.titre_tache, "{patient}", record.patient_name), 200);
  // The reference closes the description on its own line; later runs find it there and leave the
  // record alone.
  t.description = rule.description_tache.value_or("") + "\n" + record.reference;
  t.colonne_id = rule.colonne_id;
  t.patient_id = record.patient_id;
  t.priorite = rule.priorite_tache.value_or("Normal");
  t.created_by = rule.created_by;
  t.created_at = sql::utc_now();
  t.updated_at = t.created_at;
  return t;
}

// The tasks in one INSERT of many rows (their columns as Tache::create writes them).
void insert_tasks(sql::Session& s, const std::vector<models::Tache>& tasks) {
  std::string columns, rows;
  sql::Params params;
  for (std::size_t k = 0; k < tasks.size(); ++k) {
    auto values = models::Tache::fields().insert_params(tasks[k]);
    rows += k ? ", (" : "(";
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Column names come from the first task alone, so all tasks must give their values in the
      // same order.
      if (k == 0) columns += (i ? ", " : "") + values[i].first;
      // Row and column numbers make each parameter name unique: the third value of the second task
      // is r1_2.
      const std::string name = "r" + std::to_string(k) + "_" + std::to_string(i);
      rows += (i ? ", :" : ":") + name;
      params.emplace_back(name, std::move(values[i].second));
    }
    rows += ")";
  }
  s.execute("INSERT INTO taches (" + columns + ") VALUES " + rows, params);
}

// Tasks are written by batches, each in one statement under one savepoint; a batch the database
// refuses is written again one task at a time, each under a savepoint of its own, so that only the
// records whose task fails are skipped (with a log line). PostgreSQL takes 500 rows a statement (a
// round trip each); SQLite, in the process, binds each parameter by a scan of the statement's
// parameters, so its batches stay small.
std::size_t rule_batch(const sql::Session& s) { return s.is_postgresql() ? 500 : 25; }

// One rule's tasks waiting to be written. records[i] is the record that tasks[i] was made for, so
// both lists are filled and cleared together.
struct Pending {
  const RegleAutomatique* rule = nullptr;
  std::vector<Neglected> records;
  std::vector<models::Tache> tasks;
};

// Writes what is pending and empties it, without committing. An id joins `known` only once its
// task is in, so a skipped record can still be tried by a later rule of the practice.
void write_pending(sql::Session& s, Pending& pending, std::set<std::int64_t>& known, RuleCheck& out) {
  if (pending.tasks.empty()) return;
  s.execute(kSavepoint);
  try {
    insert_tasks(s, pending.tasks);
    s.execute(kReleaseSavepoint);
    for (const auto& record : pending.records) known.insert(record.id);
    out.created += static_cast<int>(pending.tasks.size());
  } catch (const std::exception&) {
    // PostgreSQL refuses further statements after an error until the transaction is rolled back to
    // a savepoint, so this must come before the retries. Batches released earlier stay in place.
    s.execute(kRollbackSavepoint);
    s.execute(kReleaseSavepoint);
    for (std::size_t i = 0; i < pending.tasks.size(); ++i) {
      const auto& record = pending.records[i];
      s.execute(kSavepoint);
      try {
        // insert_tasks took the tasks as const, so they are still whole here; each is moved out
        // once and the list is cleared below.
        models::Tache::create(s, std::move(pending.tasks[i]));
        s.execute(kReleaseSavepoint);
        known.insert(record.id);
        ++out.created;
      } catch (const std::exception& e) {
        s.execute(kRollbackSavepoint);
        s.execute(kReleaseSavepoint);
        QN_LOG_ERROR("Règle automatique {} (cabinet {}): {} ignoré: {}", pending.rule->id, pending.rule->cabinet_id,
                     record.reference, e.what());
        ++out.skipped;
      }
    }
  }
  pending.records.clear();
  pending.tasks.clear();
}

// Runs the trigger's rules over all practices and commits once at the end. An exception that gets
// past write_pending leaves the whole run uncommitted.
RuleCheck run_trigger(sql::Session& s, const Trigger& trigger, sql::Timestamp today) {
  RuleCheck out;
  std::vector<RegleAutomatique> rules;
  // The order by id settles which rule wins when two of one practice match a record: the lower id
  // opens the task, and the other finds the id known and passes over it.
  for (const auto& r : s.query("SELECT " + RegleAutomatique::fields().select_list() +
                                   " FROM regles_automatiques WHERE type_declencheur = :t AND is_active = :yes"
                                   " ORDER BY cabinet_id, id",
                               {{"t", trigger.type}, {"yes", true}}))
    rules.push_back(RegleAutomatique::fields().from_row(r));
  std::map<std::int64_t, std::set<std::int64_t>> referenced;  // by practice
  for (const auto& rule : rules) {
    auto known = referenced.find(rule.cabinet_id);
    if (known == referenced.end())
      known = referenced.emplace(rule.cabinet_id, existing_references(s, rule.cabinet_id, trigger.marker)).first;
    // A null delay counts as 0, which makes today the limit.
    const auto limit = today - std::chrono::days{rule.delai_jours.value_or(0)};
    Pending pending{&rule, {}, {}};
    const auto batch = rule_batch(s);
    for (auto& record : trigger.select(s, rule.cabinet_id, limit)) {
      if (known->second.count(record.id)) continue;
      // The task is built before the record is moved into the pending list, since task_for reads
      // its name and reference.
      pending.tasks.push_back(task_for(rule, record));
      pending.records.push_back(std::move(record));
      // With batches of 25, 60 records are written as 25 and 25 here, then 10 by the call after
      // the loop.
      if (pending.tasks.size() == batch) write_pending(s, pending, known->second, out);
    }
    // Written before the practice's next rule reads which records have their task.
    write_pending(s, pending, known->second, out);
  }
  s.commit();
  return out;
}

// These markers repeat the prefixes written by the two query functions. Changing either side alone
// would hide the existing tasks from the check and open them again.
const Trigger kPayment{models::taches::kTriggerPayment, "Séance #", &unpaid_sessions};
const Trigger kAssessment{models::taches::kTriggerBilan, "Bilan #", &unvalidated_assessments};

// Overwrites all the form's fields but leaves the practice and the creator as they are. The caller
// commits.
void write_rule_fields(sql::Session& s, std::int64_t id, const RuleInput& in) {
  s.execute("UPDATE regles_automatiques SET nom = :nom, description = :d, type_declencheur = :t, delai_jours = :delai,"
            " titre_tache = :titre, description_tache = :dt, priorite_tache = :p, colonne_id = :col, is_active = :a,"
            " updated_at = :u WHERE id = :id",
            {{"nom", in.nom}, {"d", in.description}, {"t", in.type_declencheur}, {"delai", in.delai_jours},
             {"titre", in.titre_tache}, {"dt", in.description_tache}, {"p", in.priorite_tache},
             {"col", in.colonne_id}, {"a", in.is_active}, {"u", sql::utc_now()}, {"id", id}});
}

}  // namespace

RuleCheck check_paiement_non_effectue(sql::Session& s, sql::Timestamp today) { return run_trigger(s, kPayment, today); }
RuleCheck check_bilan_non_valide(sql::Session& s, sql::Timestamp today) { return run_trigger(s, kAssessment, today); }

bool run_automatic_rules(sql::Session& s, services::RedisService& locks, sql::Timestamp today) {
  const auto token = locks.acquire_lock(kRulesLock, 30);
  if (!token) {
    QN_LOG_WARNING("Règles automatiques: une vérification est déjà en cours, appel ignoré");
    return false;
  }
  // Releases the lock on every way out, exceptions from the checks included. It holds a reference
  // to the token, which is declared earlier and so outlives it.
  struct Release {
    services::RedisService& locks;
    const std::string& token;
    ~Release() { locks.release_lock(kRulesLock, token); }
  } release{locks, *token};
  // Each check commits for itself: if the second fails, the tasks opened by the first remain.
  const auto paid = check_paiement_non_effectue(s, today);
  const auto assessed = check_bilan_non_valide(s, today);
  QN_LOG_INFO("Règles automatiques: {} tâche(s) créée(s), {} enregistrement(s) ignoré(s)", paid.created + assessed.created,
              paid.skipped + assessed.skipped);
  return true;
}

std::vector<ListedRule> list_rules(sql::Session& s, std::int64_t cabinet_id) {
  // Built once, on the first call. The left join keeps a rule whose column no longer exists,
  // listed with an empty column name, and the id settles the order of rules that share a name.
  static const std::string sql = "SELECT " + RegleAutomatique::fields().select_list("r") +
                                 ", c.nom AS colonne_nom FROM regles_automatiques r"
                                 " LEFT JOIN tache_colonnes c ON c.id = r.colonne_id"
                                 " WHERE r.cabinet_id = :c ORDER BY r.nom, r.id";
  std::vector<ListedRule> out;
  for (const auto& r : s.query(sql, {{"c", cabinet_id}}))
    out.push_back({RegleAutomatique::fields().from_row(r), r.opt<std::string>("colonne_nom").value_or("")});
  return out;
}

RegleAutomatique create_rule(sql::Session& s, const RuleInput& in, const services::Actor& actor) {
  RegleAutomatique r;
  // The practice and the creator come from the actor, not from the form's input.
  r.cabinet_id = actor.cabinet_id;
  r.nom = in.nom;
  r.description = in.description;
  r.type_declencheur = in.type_declencheur;
  r.delai_jours = in.delai_jours;
  r.titre_tache = in.titre_tache;
  r.description_tache = in.description_tache;
  r.priorite_tache = in.priorite_tache;
  r.colonne_id = in.colonne_id;
  r.is_active = in.is_active;
  r.created_by = actor.user_id;
  r = RegleAutomatique::create(s, std::move(r));
  s.commit();
  return r;
}

void update_rule(sql::Session& s, std::int64_t regle_id, const RuleInput& in) {
  write_rule_fields(s, regle_id, in);
  s.commit();
}

void delete_rule(sql::Session& s, const RegleAutomatique& regle, const services::Actor& actor) {
  s.execute("DELETE FROM regles_automatiques WHERE id = :id AND cabinet_id = :c", {{"id", regle.id}, {"c", regle.cabinet_id}});
  s.commit();
  // Written after the commit, so the deletion stands whatever happens to the audit row. The name
  // comes from the caller's object, as the row is gone.
  services::audit::log_action(s, actor.user_id, "delete_regle",
                              {.resource_type = "regle_automatique", .resource_id = regle.id,
                               .details = "Suppression de la règle automatique: " + regle.nom,
                               .cabinet_id = actor.cabinet_id},
                              actor.ctx);
}

// Flips the state read under the row lock rather than the one in `regle`, which may be out of
// date: two calls at once flip it twice instead of both writing the same value.
bool toggle_rule(sql::Session& s, const RegleAutomatique& regle, const services::Actor& actor) {
  s.lock_row("regles_automatiques", regle.id);
  const auto now_active = s.scalar("SELECT is_active FROM regles_automatiques WHERE id = :id", {{"id", regle.id}});
  // When no value is read, the rule counts as inactive and the answer is true.
  const bool active = !(now_active && now_active->as<bool>());
  s.execute("UPDATE regles_automatiques SET is_active = :a, updated_at = :u WHERE id = :id",
            {{"a", active}, {"u", sql::utc_now()}, {"id", regle.id}});
  s.commit();
  services::audit::log_action(s, actor.user_id, "toggle_regle",
                              {.resource_type = "regle_automatique", .resource_id = regle.id,
                               .details = std::string("Règle automatique ") + (active ? "activée" : "désactivée") + ": " +
                                          regle.nom,
                               .cabinet_id = actor.cabinet_id},
                              actor.ctx);
  return active;
}

}  // namespace qn::taches
