/*
 * Deletes one practice with the rows that belong to it in a single transaction, then clears what
 * lives outside the database. The plan is an ordered list of tables and conditions which
 * delete_practice runs as it stands, before it clears references to the practice's users and
 * deletes the users and the practice. delete_practice does not call check_deletable, so a caller
 * has to run that check first. delete_cabinet_audited adds the audit entry once the deletion is
 * committed. Files and cached keys cannot be rolled back, so clear_practice_leftovers belongs
 * after that commit.
 */
#include "app/superadmin/practice_deletion.hpp"

#include <exception>

#include "app/base/actor.hpp"
#include "app/models/row_counts.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::superadmin {

namespace {

// The identifier sets of the practice, as sub-queries.
const std::string kOfPractice = "cabinet_id = :cabinet";
// Each sub-query reads its parent table when the statement runs, so it finds nothing once those
// parents are deleted: the steps that use it must come before the parents' own step. All of them
// need `:cabinet` bound.
const std::string kUsersOfPractice = "(SELECT id FROM users WHERE cabinet_id = :cabinet)";
const std::string kAccountsOfPractice = "(SELECT id FROM patient_accounts WHERE cabinet_id = :cabinet)";
const std::string kTasksOfPractice = "(SELECT id FROM taches WHERE cabinet_id = :cabinet)";
const std::string kTemplatesOfPractice = "(SELECT id FROM bilan_templates WHERE cabinet_id = :cabinet)";
const std::string kCategoriesOfPractice = "(SELECT id FROM categories_depenses WHERE cabinet_id = :cabinet)";
const std::string kTicketsOfPractice = "(SELECT id FROM support_tickets WHERE cabinet_id = :cabinet)";
// The same rows as the `sync_operations` step deletes, so that their conflicts can go first. It is
// built from kUsersOfPractice at start-up, in order of definition, and so must stay below it.
const std::string kSyncOperationsOfPractice =
    "(SELECT id FROM sync_operations WHERE cabinet_id = :cabinet OR user_id IN " + kUsersOfPractice + ")";

std::string of_users(const std::string& column) { return column + " IN " + kUsersOfPractice; }
// For "user_id" this gives `cabinet_id = :cabinet OR user_id IN (SELECT id FROM users ...)`, which
// also catches rows of the practice's users that do not carry its id. The OR has no parentheses:
// it suits a condition that stands alone after WHERE, and would need them beside an AND.
std::string of_practice_or_users(const std::string& column) { return kOfPractice + " OR " + of_users(column); }

// The order of the five counts is the order in which delete_practice reads them by position;
// change both together.
constexpr const char* kCountsSql =
    "SELECT (SELECT COUNT(*) FROM users WHERE cabinet_id = :cabinet),"
    " (SELECT COUNT(*) FROM patients WHERE cabinet_id = :cabinet),"
    " (SELECT COUNT(*) FROM bilans WHERE cabinet_id = :cabinet),"
    " (SELECT COUNT(*) FROM seances WHERE cabinet_id = :cabinet),"
    " (SELECT COUNT(*) FROM acte_types WHERE cabinet_id = :cabinet)";
// Messages and state changes that the practice's users, as support agents, wrote on other practices'
// tickets: those threads are not the practice's to delete, and their author is required.
const std::string kForeignSupportWrites =
    "SELECT (SELECT COUNT(*) FROM support_messages m JOIN support_tickets t ON t.id = m.ticket_id"
    " WHERE t.cabinet_id <> :cabinet AND m.user_id IN " + kUsersOfPractice + ")"
    " + (SELECT COUNT(*) FROM support_status_history h JOIN support_tickets t ON t.id = h.ticket_id"
    " WHERE t.cabinet_id <> :cabinet AND h.changed_by_id IN " + kUsersOfPractice + ")";
// Users and the practice are kept out of the plan because they must go last: many steps find their
// rows through `users`.
constexpr const char* kDeleteUsers = "DELETE FROM users WHERE cabinet_id = :cabinet";
constexpr const char* kDeleteCabinet = "DELETE FROM cabinets WHERE id = :cabinet";
constexpr const char* kNullingSavepoint = "suppression_cabinet_reference";

// The cached figures and lists of a practice, each under "prefix:{id}" and keys that extend it.
constexpr const char* kCachePrefixes[] = {"patients_list",    "rdv_calendar",  "stats_comptabilite",
                                          "bilans_list",      "dashboard_stats", "retards_paiement",
                                          "retards_count",    "orthoptistes_list", "billing_rows",
                                          "page_shell"};
// Volatile keys of the main store: the practice's counters and its users' notification lists.
constexpr const char* kVolatilePrefixes[] = {"counter", "user_notifications"};

// Strips both ends only: " Cabinet A\n" gives "Cabinet A", inner spaces stay, and a text of blanks
// alone gives an empty one.
std::string trimmed_name(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace

// The order is part of the plan: rows found through a parent go before it, as `tache_documents`
// before `taches` or `patient_sessions` before `patient_accounts`. If `taches` went first, the
// sub-query on it would be empty and the documents' rows would no longer be matched. A new table
// that belongs to a practice needs a step here, placed before the tables it refers to.
const std::vector<DeletionStep>& deletion_plan() {
  static const std::vector<DeletionStep> plan{
      // E-mail logs and settings (the logs name assessments, appointments and billing sessions).
      {"email_logs", kOfPractice},
      {"email_log_counts", kOfPractice},
      {"parametres_email", kOfPractice},
      {"seances", kOfPractice},
      // Sign-ins of the practice's users.
      {"user_sessions", of_practice_or_users("user_id")},
      {"remember_tokens", of_users("user_id")},
      {"audit_logs", of_practice_or_users("user_id")},
      {"security_events", of_users("user_id")},
      // Offline synchronisation.
      {"sync_conflicts", "sync_operation_id IN " + kSyncOperationsOfPractice + " OR " + of_users("user_id")},
      {"sync_config", of_users("user_id")},
      {"sync_operations", of_practice_or_users("user_id")},
      {"sync_snapshots", of_practice_or_users("user_id")},
      {"offline_actions", of_practice_or_users("user_id")},
      {"seances_reeducation", kOfPractice},
      // Scheduling and online booking.
      {"public_booking_requests", kOfPractice},
      {"rendezvous", kOfPractice},
      {"horaires_travail", kOfPractice},
      {"absences", kOfPractice},
      {"jours_feries", kOfPractice},
      {"disponibilites_orthoptiste", kOfPractice},
      {"prestations", kOfPractice},
      // Patient portal.
      {"patient_sessions", "account_id IN " + kAccountsOfPractice},
      {"patient_external_tokens", kOfPractice},
      {"patient_otp_verifications", kOfPractice},
      {"patient_accounts", kOfPractice},
      // Task board.
      {"tache_documents", "tache_id IN " + kTasksOfPractice},
      {"sous_taches", "tache_id IN " + kTasksOfPractice},
      {"tache_historique", "tache_id IN " + kTasksOfPractice},
      {"tache_assignations", "tache_id IN " + kTasksOfPractice},
      {"tache_etiquette_associations", "tache_id IN " + kTasksOfPractice},
      {"regles_automatiques", kOfPractice},
      {"taches", kOfPractice},
      {"tache_etiquettes", kOfPractice},
      {"tache_colonnes", kOfPractice},
      // Documents and patient records.
      {"documents", kOfPractice},
      {"document_templates", kOfPractice},
      {"dossiers_orthoptie", kOfPractice},
      {"patient_files", kOfPractice},
      {"bilans", kOfPractice},
      {"patients", kOfPractice},
      // Templates and catalogues.
      {"bilan_template_tabs", "template_id IN " + kTemplatesOfPractice},
      {"bilan_templates", kOfPractice},
      {"session_templates", kOfPractice},
      {"session_types", kOfPractice},
      {"assessment_types", kOfPractice},
      {"acte_types", kOfPractice},
      {"parametres_orthoptiste", kOfPractice},
      {"parametres_ia", kOfPractice},
      // Expenses.
      {"depenses", kOfPractice},
      {"depenses_recurrentes", kOfPractice},
      {"sous_categories_depenses", "categorie_id IN " + kCategoriesOfPractice},
      {"categories_depenses", kOfPractice},
      {"cabinet_keys", of_practice_or_users("user_id")},
      {"contacts_professionnels", kOfPractice},
      {"cabinet_sharing_settings", kOfPractice},
      {"practitioner_sharing_grants",
       kOfPractice + " OR " + of_users("grantor_id") + " OR " + of_users("grantee_id")},
      {"parametres_comptabilite", kOfPractice},
      // Support desk.
      {"support_status_history", "ticket_id IN " + kTicketsOfPractice},
      {"support_messages", "ticket_id IN " + kTicketsOfPractice},
      {"support_tickets", kOfPractice},
      {"support_agent_permissions", of_users("user_id")},
      {"mssante_settings", of_users("user_id")},
      // The back office's counts of the practice (those of the rows still to go are dropped with them).
      {"practice_row_counts", kOfPractice},
      {"audit_log_counts", kOfPractice},
      {"audit_log_deltas", kOfPractice},
  };
  return plan;
}

// Columns naming the last user to change a row, in rows that outlive the practice. `parametres_ia`
// and a few others also have a step in the plan: that one removes the practice's own rows, this
// one clears its users from the rows of other practices. The column is `updated_by` in two tables
// and `updated_by_id` in the others.
const std::vector<NulledColumn>& nulled_user_columns() {
  static const std::vector<NulledColumn> columns{
      {"parametres_globaux_tests", "updated_by_id"},  {"parametres_globaux_ia", "updated_by_id"},
      {"parametres_globaux_editeur", "updated_by_id"}, {"parametres_globaux_stockage", "updated_by_id"},
      {"parametres_ia", "updated_by_id"},              {"parametres_orthoptiste", "updated_by_id"},
      {"parametres_comptabilite", "updated_by"},       {"parametres_email", "updated_by"},
      {"external_tests", "updated_by_id"},             {"liens_personnalises", "updated_by_id"},
  };
  return columns;
}

// Tables with no step in the plan. `cabinets` is among them although one of its rows goes, since
// kDeleteCabinet removes it; `users` is in neither list and goes by kDeleteUsers.
const std::vector<std::string>& installation_tables() {
  static const std::vector<std::string> tables{"cabinets",  "roles",       "permissions", "specialties",
                                               "tva_taux",  "specialty_custom_links", "specialty_external_tests"};
  return tables;
}

// The first refusal that applies is the one thrown: reserved name, then the acting user's own
// practice, then the typed name. Only the typed side is trimmed and the comparison is exact, so
// "cabinet a" does not confirm "Cabinet A". Returning normally means the deletion may go ahead.
void check_deletable(const std::string& nom, std::int64_t cabinet_id, std::int64_t acting_cabinet_id,
                     const std::string& typed_name) {
  if (nom == "Système" || nom == "Default") throw http::UserError(kSystemCabinet);
  if (cabinet_id == acting_cabinet_id) throw http::UserError(kOwnCabinetDeletion);
  if (trimmed_name(typed_name) != nom) throw http::UserError(kNameMismatch);
}

// All or nothing: the caller gets the summary after the commit, or an exception after the
// rollback. The summary holds the rows counted before the deletion, not the number each statement
// removed.
DeletionSummary delete_practice(sql::Session& s, std::int64_t cabinet_id, const std::vector<DeletionStep>& plan) {
  const sql::Params p{{"cabinet", cabinet_id}};
  try {
    DeletionSummary summary;
    s.begin(sql::TxMode::immediate);
    // Counted before the first step, since afterwards every figure would be 0.
    if (const auto counts = s.query_one(kCountsSql, p)) {
      summary.users = counts->at(0).as_int();
      summary.patients = counts->at(1).as_int();
      summary.bilans = counts->at(2).as_int();
      summary.seances = counts->at(3).as_int();
      summary.actes = counts->at(4).as_int();
    }
    // Two messages and one state change on other practices' tickets add up to 3 and refuse the
    // deletion; no result counts as 0. The throw passes through the catch below, which closes the
    // transaction before any row is deleted.
    if (s.scalar(kForeignSupportWrites, p).value_or(sql::Value(std::int64_t{0})).as_int() > 0)
      throw http::UserError(kSupportAuthor);
    for (const auto& step : plan) {
      // The practice's audit deltas, this deletion's included, are folded into the counts before the
      // practice's counts go, so that the hours keep only the rows that remain.
      if (step.table == models::RowCounts::kAuditTable) models::RowCounts::fold_audit_deltas(s, cabinet_id);
      // The table name is quoted but the condition goes in as it is, so a plan must hold fixed
      // text only; the practice's id travels as a bound parameter.
      s.execute("DELETE FROM " + sql::quote_identifier(step.table) + " WHERE " + step.condition, p);
    }
    // Must run while the users still exist, because the update finds them through the sub-query. A
    // practice without users has no reference to clear.
    if (summary.users > 0) {
      for (const auto& c : nulled_user_columns()) {
        const std::string column = sql::quote_identifier(c.column);
        // One savepoint per column: a failed update is undone alone, logged, and the loop goes on
        // with the deletion still open. Should a reference left in place then block the deletion
        // of the users, that statement throws and everything is rolled back.
        s.execute(std::string("SAVEPOINT ") + kNullingSavepoint);
        try {
          s.execute("UPDATE " + sql::quote_identifier(c.table) + " SET " + column + " = NULL WHERE " + column +
                        " IN " + kUsersOfPractice,
                    p);
          s.execute(std::string("RELEASE SAVEPOINT ") + kNullingSavepoint);
        } catch (const std::exception& e) {
          QN_LOG_WARNING("Suppression du cabinet {}: référence {}.{} non effacée: {}", cabinet_id, c.table, c.column,
                         e.what());
          // Rolling back to a savepoint leaves it in place, so it is released as well before the
          // next column takes the same name.
          s.execute(std::string("ROLLBACK TO SAVEPOINT ") + kNullingSavepoint);
          s.execute(std::string("RELEASE SAVEPOINT ") + kNullingSavepoint);
        }
      }
    }
    // After the plan and the cleared references, which both look the users up; the practice's own
    // row follows, once its users are gone.
    s.execute(kDeleteUsers, p);
    s.execute(kDeleteCabinet, p);
    s.commit();
    return summary;
  } catch (...) {
    // Reached by a refusal as well as by a database error; the same exception goes on to the
    // caller, which can still tell one from the other.
    s.rollback();
    throw;
  }
}

// The entry is written after the commit, out of reach of the plan's `audit_logs` step, and a
// refused or failed deletion throws before it and leaves none. `nom` comes from the caller because
// the practice's row no longer exists at this point.
DeletionSummary delete_cabinet_audited(sql::Session& s, std::int64_t cabinet_id, const std::string& nom,
                                       const services::Actor& actor) {
  const DeletionSummary summary = delete_practice(s, cabinet_id);
  services::audit::log_action(
      s, actor.user_id, "cabinet_deleted",
      {.details = "Cabinet " + nom + " (ID: " + std::to_string(cabinet_id) + ") supprimé avec toutes ses données"},
      actor.ctx);
  return summary;
}

// Works by best effort on what the database does not hold: a failure with the files is logged and
// the keys are still attempted. The result is the count given by the storage, and stays 0 when
// that deletion throws.
std::int64_t clear_practice_leftovers(services::StorageService& storage, services::RedisService& redis,
                                      std::int64_t cabinet_id) {
  const std::string id = std::to_string(cabinet_id);
  std::int64_t removed = 0;
  try {
    // The slash ends the id: for practice 12 the prefix "12/" leaves the files under "120/" alone.
    removed = storage.delete_prefix(id + "/");
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Suppression du cabinet {}: fichiers non effacés: {}", cabinet_id, e.what());
  }
  // The store answers its failures itself (logged, nothing deleted).
  for (const char* prefix : kCachePrefixes) {
    // Two calls for each prefix: for practice 12, "dashboard_stats:12" itself, then
    // "dashboard_stats:12:*" for the keys that extend it. The colon before the star keeps practice
    // 120 out.
    redis.delete_cache(std::string(prefix) + ":" + id);
    redis.delete_cache(std::string(prefix) + ":" + id + ":*");
  }
  // One try for all of these keys: the first failure is logged and skips those that remain, the
  // salt included.
  try {
    auto& store = redis.redis_client();
    for (const char* prefix : kVolatilePrefixes) {
      const auto keys = store.keys(std::string(prefix) + ":" + id + ":*");
      // Redis's DEL needs at least one key, so a prefix without a match is passed over.
      if (!keys.empty()) store.del(keys);
    }
    // The salt of the practice's legacy file key, kept without expiry.
    store.del("cabinet_salt:" + id);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Suppression du cabinet {}: clés volatiles non effacées: {}", cabinet_id, e.what());
  }
  return removed;
}

}  // namespace qn::superadmin
