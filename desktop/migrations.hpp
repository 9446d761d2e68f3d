// Versioned changes to an existing desktop database. Each one runs under the data folder's lock, checks
// the database, backs it up (backups/before-VERSION-RANDOM.sqlite3, never deleted), rehearses on a copy in
// a temporary folder, then applies itself to the real file in one BEGIN IMMEDIATE transaction and records
// its version in desktop_schema_versions. A failure leaves the real database as it was.
#pragma once

#include <filesystem>
#include <optional>

namespace qn::desktop {

inline constexpr const char* kAiCompatibleVersion = "20260921_ai_compatible";
inline constexpr const char* kAssessmentsVersion = "20261216_assessments";
inline constexpr const char* kChatbotPermissionVersion = "20260921_chatbot_permission";
inline constexpr const char* kDocumentTemplatesVersion = "20261215_document_templates";
inline constexpr const char* kBilanTemplatesVersion = "20261216_bilan_templates";
inline constexpr const char* kEmailSettingsVersion = "20261216_parametres_email";
inline constexpr const char* kDocumentEditedDocxVersion = "20261215_document_docx_edite";
inline constexpr const char* kMSSanteSettingsVersion = "20261215_mssante_settings";
inline constexpr const char* kAiSettingsVersion = "20261217_ai_settings";
inline constexpr const char* kFieldValueKeyVersion = "20261218_bilan_field_value_key";
inline constexpr const char* kEmailLogCountsVersion = "20261218_email_log_counts";
inline constexpr const char* kScheduleTablesVersion = "20261219_planning_tables";
inline constexpr const char* kSeanceSearchVersion = "20261220_seance_commentaire_search";
inline constexpr const char* kSessionTypesVersion = "20261221_session_types";
inline constexpr const char* kExpensesVersion = "20261220_expenses";
inline constexpr const char* kPortalSessionsVersion = "20261222_portal_sessions";
inline constexpr const char* kIcsSequenceVersion = "20261222_ics_sequence";
inline constexpr const char* kSupportTicketsVersion = "20261222_support_tickets";
inline constexpr const char* kSupportDeskVersion = "20261224_support_desk";
inline constexpr const char* kTaskBoardVersion = "20261223_task_board";
inline constexpr const char* kPatientPhoneDigitsVersion = "20261215_patient_phone_digits";

inline constexpr const char* kRdvSearchVersion = "20261222_rdv_search";
inline constexpr const char* kStatisticsIndexVersion = "20261222_statistics_index";
inline constexpr const char* kForeignKeyIndexesVersion = "20261225_foreign_key_indexes";
inline constexpr const char* kSupportTicketOrderVersion = "20261226_support_ticket_order";
inline constexpr const char* kSupportTicketFiltersVersion = "20261227_support_ticket_filters";
inline constexpr const char* kTaskBoardIndexVersion = "20261228_task_board_index";

inline constexpr const char* kLockHeld = "Fermez Quillarion avant de modifier sa base.";
inline constexpr const char* kIntegrityFailed = "Intégrité SQLite incorrecte ; migration IA annulée.";
inline constexpr const char* kAssessmentCountsChanged = "Effectifs modifiés ; migration des bilans annulée.";
inline constexpr const char* kForeignKeysFailed = "Relations SQLite incorrectes ; migration IA annulée.";
inline constexpr const char* kCountsChanged = "Effectifs modifiés ; migration IA annulée.";
inline constexpr const char* kTemplateCountsChanged = "Effectifs modifiés ; migration des modèles de documents annulée.";
inline constexpr const char* kBilanTemplateCountsChanged = "Effectifs modifiés ; migration des modèles de bilans annulée.";
inline constexpr const char* kEmailSettingsCountsChanged = "Effectifs modifiés ; migration des paramètres e-mail annulée.";
inline constexpr const char* kDocumentCountsChanged = "Effectifs modifiés ; migration des documents annulée.";
inline constexpr const char* kMSSanteCountsChanged = "Effectifs modifiés ; migration des comptes MSSanté annulée.";
inline constexpr const char* kPermissionCountsUnexpected = "Effectifs inattendus ; migration des droits IA annulée.";
inline constexpr const char* kEmailLogCountsChanged = "Effectifs modifiés ; migration des compteurs d'e-mails annulée.";
inline constexpr const char* kAiSettingsCountsChanged = "Effectifs modifiés ; migration des réglages IA annulée.";
inline constexpr const char* kPortalCountsChanged = "Effectifs modifiés ; migration des sessions du portail annulée.";
inline constexpr const char* kFieldValueCountsChanged = "Effectifs modifiés ; migration des valeurs de bilans annulée.";
inline constexpr const char* kSeanceCountsChanged = "Effectifs modifiés ; migration des séances comptables annulée.";
inline constexpr const char* kExpenseCountsChanged = "Effectifs modifiés ; migration des dépenses annulée.";
inline constexpr const char* kRdvSearchCountsChanged = "Effectifs modifiés ; migration des rendez-vous annulée.";
inline constexpr const char* kStatisticsIndexCountsChanged =
    "Effectifs modifiés ; migration de l'index des statistiques annulée.";
inline constexpr const char* kForeignKeyIndexesCountsChanged =
    "Effectifs modifiés ; migration des index des relations annulée.";
inline constexpr const char* kScheduleCountsChanged = "Effectifs modifiés ; migration du planning annulée.";
inline constexpr const char* kSessionTypesCountsChanged =
    "Effectifs modifiés ; migration des types et modèles de séances annulée.";
inline constexpr const char* kIcsSequenceCountsChanged = "Effectifs modifiés ; migration des rendez-vous annulée.";
inline constexpr const char* kSupportTicketsCountsChanged = "Effectifs modifiés ; migration des tickets de support annulée.";
inline constexpr const char* kSupportDeskCountsChanged = "Effectifs modifiés ; migration du support annulée.";
inline constexpr const char* kSupportTicketOrderCountsChanged =
    "Effectifs modifiés ; migration de l'index des tickets de support annulée.";
inline constexpr const char* kSupportTicketFiltersCountsChanged =
    "Effectifs modifiés ; migration de l'index des filtres des tickets de support annulée.";
inline constexpr const char* kTaskBoardCountsChanged = "Effectifs modifiés ; migration du tableau des tâches annulée.";
inline constexpr const char* kTaskBoardIndexCountsChanged =
    "Effectifs modifiés ; migration de l'index du tableau des tâches annulée.";
inline constexpr const char* kBackupOutside = "Choisir une sauvegarde dans le dossier backups du cabinet.";
inline constexpr const char* kDatabaseMissing = "Base du cabinet introuvable.";

// The single-instance lock application.lock of a data folder, taken at once or refused with kLockHeld
// (DesktopError); released when the guard goes. With `already_held` it does nothing: the caller holds it.
class DatabaseLock {
 public:
  DatabaseLock(const std::filesystem::path& directory, bool already_held);
  ~DatabaseLock();
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  bool owns() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Adds the AI settings columns that parametres_globaux_ia lacks; answers the backup, or nothing when the
// database, the table or any missing column is absent.
std::optional<std::filesystem::path> migrate_database(const std::filesystem::path& directory, bool lock_held = false);

// Gives (ai, use) to the roles Admin and Praticien that lack it, once per database; answers the backup,
// or nothing when the tables are missing or the version is already recorded.
std::optional<std::filesystem::path> migrate_ai_permissions(const std::filesystem::path& directory, bool lock_held = false);

// Gives the assessments' table the columns of the whole assessment record and its indexes, and creates
// the assessment types' table with the default types of each practice's specialty; answers the backup,
// or nothing when the database or its practices table is missing or nothing is left to do.
std::optional<std::filesystem::path> migrate_assessments(const std::filesystem::path& directory,
                                                         bool lock_held = false);

// Creates the practice document templates' table (as the model declares it, with its indexes) in a
// database of a program that had none; answers the backup, or nothing when the database, its practices
// table is missing or the templates' table is already there.
std::optional<std::filesystem::path> migrate_document_templates(const std::filesystem::path& directory,
                                                                bool lock_held = false);

// Creates the assessment template tables (templates, tabs, fields, field values, as the models declare
// them, with their keys and indexes) that a database holding assessments lacks; answers the backup, or
// nothing when the database or its assessments table is missing or every template table is there.
std::optional<std::filesystem::path> migrate_bilan_templates(const std::filesystem::path& directory,
                                                             bool lock_held = false);
// Creates the practice e-mail settings' table (as the model declares it) in a database of a program that
// had none; answers the backup, or nothing when the database, its practices table is missing or the
// table is already there.
std::optional<std::filesystem::path> migrate_email_settings(const std::filesystem::path& directory,
                                                            bool lock_held = false);
// Adds to the documents' table the column that records a DOCX saved from the office editor; answers the
// backup, or nothing when the database, the table is missing or the column is already there.
std::optional<std::filesystem::path> migrate_document_edited_docx(const std::filesystem::path& directory,
                                                                  bool lock_held = false);

// Adds to the billing sessions' table the folded comment that their lookup compares, filled from each
// row's comment, and the indexes it lacks; answers the backup, or nothing when the database, the table is missing or the column is
// already there.
std::optional<std::filesystem::path> migrate_seance_search(const std::filesystem::path& directory,
                                                           bool lock_held = false);

// Creates the session types' and session templates' tables (as the models declare them) that a database
// of an earlier program lacks, and gives the rehabilitation sessions the folded texts their lookup
// compares, filled from each row; answers the backup, or nothing when the database or its practices
// table is missing or nothing is left to do.
std::optional<std::filesystem::path> migrate_session_types(const std::filesystem::path& directory,
                                                           bool lock_held = false);
// Creates the VAT rates' table and adds to the expenses' table the folded text their list's search compares,
// filled from each row; answers the backup, or nothing when the database or the expenses' table is missing
// or both are already there.
std::optional<std::filesystem::path> migrate_expenses(const std::filesystem::path& directory, bool lock_held = false);
// Creates the portal's session records table (as the model declares it) and the one-account-per-address
// key of the portal accounts in a database that has the accounts but lacks either; answers the backup, or
// nothing when the accounts table is missing or both are there.
std::optional<std::filesystem::path> migrate_portal_sessions(const std::filesystem::path& directory,
                                                             bool lock_held = false);
// Gives the appointments their calendar texts' revision number, 0 for each; answers the backup, or nothing
// when the database or the appointments' table is missing or the column is already there.
std::optional<std::filesystem::path> migrate_ics_sequence(const std::filesystem::path& directory,
                                                          bool lock_held = false);

// Creates the support tickets' table (as the model declares it) in a database of a program that had none;
// answers the backup, or nothing when the database, its users table is missing or the table is already there.
std::optional<std::filesystem::path> migrate_support_tickets(const std::filesystem::path& directory,
                                                             bool lock_held = false);

// Creates the tables of a ticket's thread, status history and the support agents' records (as the models
// declare them) that a database holding support tickets lacks; answers the backup, or nothing when the
// database, its tickets' table is missing or every table is already there.
std::optional<std::filesystem::path> migrate_support_desk(const std::filesystem::path& directory,
                                                          bool lock_held = false);

// Creates the task board's tables that an older program lacked (labels, label links, assignments,
// history, subtasks, files, automatic rules) as their models declare them; answers the backup, or
// nothing when the database, its users table is missing or every table is already there.
std::optional<std::filesystem::path> migrate_task_board(const std::filesystem::path& directory, bool lock_held = false);

// Adds to the appointments' table the folded reason that the appointment search compares, filled from each
// row's reason, and the index it lacks; answers the backup, or nothing when the database, the table is
// missing or the column is already there.
std::optional<std::filesystem::path> migrate_rdv_search(const std::filesystem::path& directory, bool lock_held = false);
// Gives the billing sessions' table the index the statistics read their groupings from; answers the backup,
// or nothing when the database or the table is missing or the index is already there.
std::optional<std::filesystem::path> migrate_statistics_index(const std::filesystem::path& directory,
                                                              bool lock_held = false);

// Gives the support tickets' table the index of their order by creation (time, then identifier); answers
// the backup, or nothing when the database or the table is missing or the index is already there.
std::optional<std::filesystem::path> migrate_support_ticket_order(const std::filesystem::path& directory,
                                                                  bool lock_held = false);
// Gives the support tickets' table the index of the agents' list filtered by state and priority (state,
// priority, time of creation, identifier); answers the backup, or nothing when the database or the table is
// missing or the index is already there.
std::optional<std::filesystem::path> migrate_support_ticket_filters(const std::filesystem::path& directory,
                                                                    bool lock_held = false);

// Gives the tasks' table the index of a practice's board (its unarchived tasks); answers the backup, or
// nothing when the database or the table is missing or the index is already there.
std::optional<std::filesystem::path> migrate_task_board_index(const std::filesystem::path& directory,
                                                              bool lock_held = false);

// Gives the tables the single-column indexes of their links (foreign keys and the columns a practice's
// deletion looks rows up by) that an older program did not make; answers the backup, or nothing when the
// database is missing or holds every such index for the tables and columns it has.
std::optional<std::filesystem::path> migrate_foreign_key_indexes(const std::filesystem::path& directory,
                                                                 bool lock_held = false);

// Creates the practitioners' secure-messaging accounts table (as the model declares it) in a database of
// a program that had none; answers the backup, or nothing when the database, its users table is missing
// or the accounts table is already there.
std::optional<std::filesystem::path> migrate_mssante_settings(const std::filesystem::path& directory,
                                                              bool lock_held = false);
// Creates the AI settings tables (the installation's row and the practices' rows, as their models
// declare them) that a database of an earlier program lacks; answers the backup, or nothing when the
// database or its practices table is missing or both tables are already there.
std::optional<std::filesystem::path> migrate_ai_settings(const std::filesystem::path& directory, bool lock_held = false);

// Gives the assessments' field values their unique key on (assessment, field), once two values of one
// field (saves that crossed) are merged into the most recently updated; answers the backup, or nothing
// when the table is absent or already keyed.
std::optional<std::filesystem::path> migrate_field_value_key(const std::filesystem::path& directory,
                                                             bool lock_held = false);

// Creates the practice's e-mail counts (per kind and status, as the model declares them) from the rows of
// its e-mail log, and gives the log the history page's indexes it lacks; answers the backup, or nothing
// when the database or its e-mail log is missing or the counts are already there.
std::optional<std::filesystem::path> migrate_email_log_counts(const std::filesystem::path& directory,
                                                              bool lock_held = false);

// Creates the working hours', absences', holidays' and weekly availabilities' tables (as their models
// declare them, with their keys and indexes) that a database of an earlier program lacks; answers the
// backup, or nothing when the database or its users table is missing or every one of them is there.
std::optional<std::filesystem::path> migrate_schedule_tables(const std::filesystem::path& directory,
                                                             bool lock_held = false);

// Adds to the patients' table the digits of each phone that the public booking's lookups compare, filled
// from each row, with its index; answers the backup, or nothing when the database or the patients' table
// is missing or the column is already there.
std::optional<std::filesystem::path> migrate_patient_phone_digits(const std::filesystem::path& directory,
                                                                  bool lock_held = false);

// Puts a backup of the folder's backups/ back over the database (the program closed); the current
// database is saved first as backups/before-restore-RANDOM.sqlite3.
void restore_database(const std::filesystem::path& directory, const std::filesystem::path& backup);

}  // namespace qn::desktop
