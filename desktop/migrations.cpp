// The migrations work on the database file directly through SQLite's C interface: they run before the
// application and its pool exist, and they need SQLite's online backup.
#include "desktop/migrations.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sqlite3.h>

#include <cerrno>
#include <functional>
#include <stdexcept>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/models/document.hpp"
#include "app/models/email.hpp"
#include "app/models/mssante.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/support.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "app/models/tache.hpp"
#include "desktop/runtime.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/sql/value.hpp"
#include "framework/text/search_fold.hpp"

namespace qn::desktop {

namespace fs = std::filesystem;

namespace {

// A column to add to the AI table: the name is compared with the columns already there, the
// definition follows it unchanged in ALTER TABLE.
struct Column {
  const char* name;
  // SQLite refuses to add a NOT NULL column without a non-null default, so a definition that says
  // NOT NULL has to carry one, as the flags do with DEFAULT 0.
  const char* definition;
};

// In the order they are added.
constexpr Column kAiColumns[] = {
    {"ollama_cloud_enabled", "BOOLEAN NOT NULL DEFAULT 0"},
    {"ollama_cloud_api_key", "VARCHAR(500)"},
    {"ollama_cloud_model", "VARCHAR(100) DEFAULT 'gpt-oss:120b'"},
    {"ollama_cloud_supports_vision", "BOOLEAN NOT NULL DEFAULT 0"},
    {"compatible_enabled", "BOOLEAN NOT NULL DEFAULT 0"},
    {"compatible_api_key", "VARCHAR(500)"},
    {"compatible_base_url", "VARCHAR(500)"},
    {"compatible_model", "VARCHAR(100)"},
    {"compatible_supports_vision", "BOOLEAN NOT NULL DEFAULT 0"},
};

constexpr const char* kAiTable = "parametres_globaux_ia";
// table_counts leaves this table out: the migrations create it and add a row to it themselves,
// which would otherwise upset their comparison of row counts.
constexpr const char* kVersionsTable = "desktop_schema_versions";

using Row = std::vector<std::optional<std::string>>;

// An identifier (mark '"') or a string literal (mark '\''), the mark doubled inside.
std::string quote(std::string_view text, char mark = '"') {
  std::string out(1, mark);
  for (char c : text) {
    // With the default mark, a"b becomes "a""b"; with the mark ', l'acte becomes 'l''acte'. The
    // other kind of mark passes through unchanged.
    if (c == mark) out += mark;
    out += c;
  }
  return out + mark;
}

// One connection to a database file, with the statements the migrations need.
class Db {
 public:
  // Opens an existing file only: without SQLITE_OPEN_CREATE a wrong path is an error, not a new
  // empty database. SQLITE_OPEN_NOMUTEX means that two threads must not use the same Db at once.
  Db(const fs::path& file, bool read_only = false) {
    const int flags = (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(file.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
      // SQLite usually hands back a connection even when the opening fails. Its message must be
      // read before the close, and the close must happen here, because the destructor does not run
      // for a constructor that throws. A null handle means that SQLite could not allocate one.
      std::string message = db_ ? sqlite3_errmsg(db_) : "mémoire insuffisante";
      sqlite3_close(db_);
      db_ = nullptr;
      throw std::runtime_error("Ouverture impossible de " + file.string() + " : " + message);
    }
    // A statement that meets another connection's lock retries for up to 20 seconds before it
    // fails as busy.
    sqlite3_busy_timeout(db_, 20'000);
  }
  ~Db() { sqlite3_close(db_); }
  // Not copyable: two copies would close the same connection twice.
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  sqlite3* handle() { return db_; }

  // Runs one statement to its end and returns the whole result in memory, each value as text and
  // NULL as an empty optional. Parameters are bound as text in the order of the question marks;
  // when such a value is stored in or compared with an integer column, SQLite's column affinity
  // converts it. Text after the first statement of `sql` would be ignored.
  std::vector<Row> query(const std::string& sql, const std::vector<std::string>& params = {}) {
    sqlite3_stmt* st = nullptr;
    // When the preparation fails, SQLite leaves the statement null, so there is nothing to
    // finalize before the throw.
    if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) fail(sql);
    for (std::size_t i = 0; i < params.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()), SQLITE_TRANSIENT);
    std::vector<Row> rows;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      Row row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (sqlite3_column_type(st, c) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          // The length is asked after sqlite3_column_text, so it counts the bytes of the text
          // form. Building the string from pointer and length keeps zero bytes inside the value,
          // and the copy is needed because the next step invalidates the pointer.
          row.emplace_back(std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(st, c))));
        }
      }
      rows.push_back(std::move(row));
    }
    // Finalized before the result code is looked at, so that the statement is released on failure
    // too; the connection still holds the error message that fail() reads.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) fail(sql);
    return rows;
  }

  // Runs one statement; answers the rows it changed.
  std::int64_t execute(const std::string& sql, const std::vector<std::string>& params = {}) {
    query(sql, params);
    // SQLite counts the last INSERT, UPDATE or DELETE. After a CREATE, ALTER or DROP the number is
    // left over from an earlier statement, so callers use the answer only for statements that
    // change rows.
    return sqlite3_changes64(db_);
  }

  // Looks at real tables only, not views. The name is compared exactly, upper and lower case
  // included.
  bool table_exists(const char* name) {
    return !query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", {name}).empty();
  }

  std::vector<std::string> columns(const char* table) {
    std::vector<std::string> out;
    for (const auto& r : query("SELECT name FROM pragma_table_info(?)", {table}))
      if (r[0]) out.push_back(*r[0]);
    return out;
  }

 private:
  [[noreturn]] void fail(const std::string& sql) {
    // The statement is cut to 80 characters to keep the message short. The values bound to it do
    // not appear.
    throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " [" + sql.substr(0, 80) + "]");
  }
  sqlite3* db_ = nullptr;
};

// The checks made before and inside every migration, and after a restore.
void validate(Db& db) {
  const auto integrity = db.query("PRAGMA integrity_check");
  if (integrity.size() != 1 || integrity[0].empty() || integrity[0][0] != "ok") throw DesktopError(kIntegrityFailed);
  if (!db.query("PRAGMA foreign_key_check").empty()) throw DesktopError(kForeignKeysFailed);
}

// The stamp for applied_at, with the zero offset written out. The created_at of the permissions
// added below uses format_iso without that offset.
std::string utc_iso_now() { return sql::format_iso(sql::utc_now()) + "+00:00"; }

// A transaction that rolls back unless committed.
class Transaction {
 public:
  // IMMEDIATE takes the write lock at the start instead of at the first write, so the row counts
  // taken next cannot be changed by another connection before the commit.
  explicit Transaction(Db& db) : db_(db) { db_.execute("BEGIN IMMEDIATE"); }
  ~Transaction() {
    // Calls SQLite directly and ignores the result: execute() can throw, and a throw from a
    // destructor during the unwinding of another error would end the program.
    if (open_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  void commit() {
    db_.execute("COMMIT");
    // Cleared only after COMMIT has succeeded; if it throws, the destructor still rolls back.
    open_ = false;
  }

 private:
  Db& db_;
  bool open_ = true;
};

// Copies the whole database, write-ahead log included, into `target`, which must not exist yet; it is
// created with mode 0600 and removed again when the copy fails.
void online_copy(Db& source, const fs::path& target) {
  // The descriptor serves only to create the file: O_EXCL refuses a name already taken, a symbolic
  // link included, and the mode applies from the first moment. SQLite then opens the file by its
  // name and takes an empty file for an empty database.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "création impossible de " + target.string());
  ::close(fd);
  try {
    Db dest(target);
    sqlite3_backup* b = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
    if (!b) throw std::runtime_error(std::string("copie impossible : ") + sqlite3_errmsg(dest.handle()));
    // -1 copies all the pages in one step, so anything but SQLITE_DONE, a busy database included,
    // counts as a failure and is not tried again here.
    const int rc = sqlite3_backup_step(b, -1);
    // Finished before the check so that the backup object is released on both paths. The message
    // below comes from the saved code, not from the connection.
    sqlite3_backup_finish(b);
    if (rc != SQLITE_DONE) throw std::runtime_error(std::string("copie impossible : ") + sqlite3_errstr(rc));
  } catch (...) {
    // The unwinding has already closed `dest`, so no connection has the file open when it is
    // removed. The error code keeps a failed removal from hiding the first error.
    std::error_code ec;
    fs::remove(target, ec);
    throw;
  }
}

fs::path backups_directory(const fs::path& directory) {
  const fs::path dir = directory / "backups";
  // The process's umask can take bits away from mkdir's mode, so chmod sets 0700 exactly on a
  // folder just created. A folder that was already there keeps the mode it has.
  if (::mkdir(dir.c_str(), S_IRWXU) == 0) ::chmod(dir.c_str(), S_IRWXU);
  else if (errno != EEXIST) throw std::system_error(errno, std::generic_category(), "création impossible de " + dir.string());
  return dir;
}

// Names the file before-LABEL-HEX.sqlite3, where HEX is 32 digits made from 16 random bytes. Two
// runs of the same migration therefore do not meet on one name, which online_copy would refuse.
// The file lies directly in the backups folder, the one place from which restore_database accepts
// a file.
fs::path make_backup(Db& db, const fs::path& directory, const std::string& label) {
  const fs::path file = backups_directory(directory) /
                        ("before-" + label + "-" + crypto::hex_lower(crypto::random_bytes(16)) + ".sqlite3");
  online_copy(db, file);
  return file;
}

// A temporary folder removed with everything in it when the rehearsal ends.
class RehearsalFolder {
 public:
  explicit RehearsalFolder(const char* prefix) {
    // mkdtemp writes the final name over the six X of this buffer and creates the folder for the
    // current user alone; the buffer must therefore be writable, and path_ is taken from it
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "dossier temporaire impossible");
    path_ = pattern;
  }
  ~RehearsalFolder() {
    // The error code version is used so that a failed removal does not throw from the destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Only a path: the file must not exist before online_copy creates it.
  fs::path file() const { return path_ / "rehearsal.sqlite3"; }

 private:
  fs::path path_;
};

// Compares names exactly and keeps the order of kAiColumns. The pointers refer to that constant
// array, so they stay valid for the whole program. If the table itself were missing, all the
// columns would be reported.
std::vector<const Column*> missing_ai_columns(Db& db) {
  const auto have = db.columns(kAiTable);
  std::vector<const Column*> out;
  for (const auto& c : kAiColumns)
    if (std::find(have.begin(), have.end(), c.name) == have.end()) out.push_back(&c);
  return out;
}

// Can be called by each migration in turn, since it does nothing when the table exists. Version is
// the primary key: INSERT OR IGNORE keeps the first date when a migration runs again, while a
// plain INSERT fails on a version already recorded and so undoes the transaction around it.
void create_versions_table(Db& db) {
  db.execute(std::string("CREATE TABLE IF NOT EXISTS ") + kVersionsTable +
             " (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL)");
}

bool version_recorded(Db& db, const char* version) {
  // The table is tested first because a SELECT from a missing table would throw; a database
  // without it has recorded no version.
  return db.table_exists(kVersionsTable) &&
         !db.query(std::string("SELECT 1 FROM ") + kVersionsTable + " WHERE version = ?", {version}).empty();
}

// Adds only the columns still missing, so a table that already has part of them is completed. It
// compares no row counts itself: migrate_database does so around the rehearsal.
void apply_ai_compatible(Db& db) {
  Transaction tx(db);
  for (const Column* c : missing_ai_columns(db))
    db.execute(std::string("ALTER TABLE ") + kAiTable + " ADD COLUMN " + c->name + " " + c->definition);
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kAiCompatibleVersion, utc_iso_now()});
  // Checked before the commit: a failure throws, and the transaction's destructor takes back the
  // columns and the version row together, since SQLite's schema changes are transactional too.
  validate(db);
  tx.commit();
}

// count(*) without GROUP BY gives exactly one row with a non-null value, so the result is read
// without a test.
std::int64_t ai_rows(Db& db) { return std::stoll(*db.query(std::string("SELECT count(*) FROM ") + kAiTable)[0][0]); }

// Row counts of the application's tables, in one statement.
std::map<std::string, std::int64_t> table_counts(Db& db) {
  std::string sql;
  // The underscore is escaped because LIKE takes a bare one for any character: the filter leaves
  // out SQLite's own tables, such as sqlite_sequence, but not one called "sqliteold".
  for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
                                "ESCAPE '\\' AND name <> ? ORDER BY name",
                                {kVersionsTable})) {
    if (!sql.empty()) sql += " UNION ALL ";
    // The name appears twice, first as a string literal that labels the count and then as an
    // identifier. For two tables the text reads SELECT 'patients', count(*) FROM "patients" UNION
    // ALL SELECT 'users', count(*) FROM "users".
    sql += "SELECT " + quote(*r[0], '\'') + ", count(*) FROM " + quote(*r[0]);
  }
  std::map<std::string, std::int64_t> out;
  // Without tables there is no statement to run, and the map stays empty.
  if (sql.empty()) return out;
  for (const auto& r : db.query(sql)) out[*r[0]] = std::stoll(*r[1]);
  return out;
}

// Gives the roles Admin and Praticien the permission 'use' on 'ai', except where a role already
// has it. The row counts must then show exactly the inserted rows and no other change.
void apply_chatbot_permission(Db& db) {
  Transaction tx(db);
  // Counted inside the write lock, so nothing else can change them between the two counts.
  const auto before = table_counts(db);
  // NOT EXISTS prevents a second copy of a permission. If both roles exist and Admin already has
  // it, one row is inserted, and `permissions` may differ from the first count by one only.
  const std::int64_t inserted = db.execute(
      "INSERT INTO permissions (role_id, resource, action, created_at) "
      "SELECT r.id, 'ai', 'use', ? FROM roles r WHERE r.name IN ('Admin', 'Praticien') AND NOT EXISTS "
      "(SELECT 1 FROM permissions p WHERE p.role_id = r.id AND p.resource = 'ai' AND p.action = 'use')",
      {sql::format_iso(sql::utc_now())});
  create_versions_table(db);
  // A plain INSERT is enough: the migration runs only while this version is not recorded.
  db.execute(std::string("INSERT INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kChatbotPermissionVersion, utc_iso_now()});
  auto after = table_counts(db);
  auto expected = before;
  expected["permissions"] += inserted;
  // The maps are compared by table name as well as by number, so a table that appeared or
  // disappeared is refused like a wrong count.
  if (after != expected) throw DesktopError(kPermissionCountsUnexpected);
  validate(db);
  tx.commit();
}

// The index that the assessments' table had on (cabinet_id, date_creation) before it took its final name.
constexpr const char* kOldBilanDateIndex = "idx_bilan_cabinet_date_creation";

// The pointers refer to the columns of `bilans`, so the caller must keep that object alive as long
// as it uses the result.
std::vector<const sql::Column*> missing_bilan_columns(Db& db, const sql::Table& bilans) {
  std::vector<const sql::Column*> out;
  if (!db.table_exists(bilans.name.c_str())) return out;  // created whole
  const auto have = db.columns(bilans.name.c_str());
  for (const auto& c : bilans.columns)
    if (std::find(have.begin(), have.end(), c.name) == have.end()) out.push_back(&c);
  return out;
}

bool index_exists(Db& db, const std::string& name) {
  return !db.query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {name}).empty();
}

// Needs the change as soon as one part is missing: either table, a column of the assessments, one
// of their indexes, or the renaming of the old date index. apply_assessments must settle each of
// these points, or the migration would run again, with another backup, at the next call.
bool assessments_needed(Db& db) {
  if (!db.table_exists("cabinets")) return false;
  const sql::Table bilans = models::Bilan::fields().table();
  if (!db.table_exists(bilans.name.c_str()) || !db.table_exists(models::AssessmentType::fields().table_name().c_str()))
    return true;
  if (!missing_bilan_columns(db, bilans).empty() || index_exists(db, kOldBilanDateIndex)) return true;
  for (const auto& ix : bilans.indexes)
    if (!index_exists(db, ix.name)) return true;
  return false;
}

// Each practice gets the default types of its specialty, as a practice created now would.
std::int64_t add_default_assessment_types(Db& db, const std::string& table) {
  // An older practice table can lack the specialty. NULL is then selected in its place, so both
  // statements give two columns and the defaults are asked for with an empty specialty.
  const auto have = db.columns("cabinets");
  const bool specialty = std::find(have.begin(), have.end(), "specialty_type") != have.end();
  std::int64_t added = 0;
  for (const auto& r : db.query(specialty ? "SELECT id, specialty_type FROM cabinets ORDER BY id"
                                          : "SELECT id, NULL FROM cabinets ORDER BY id")) {
    for (const auto& t : models::AssessmentType::defaults_for_specialty(r[1].value_or(""))) {
      // The parameters are texts and cannot carry NULL. A missing prompt is sent as an empty
      // string that NULLIF turns back into NULL; a missing description, icon or colour is stored
      // as an empty string. Each INSERT adds one to the total, so two practices with three default
      // types each give 6.
      added += db.execute("INSERT INTO " + quote(table) +
                              " (cabinet_id, name, technical_name, description, icon, color, ai_prompt, \"order\", "
                              "is_active, created_at) VALUES (?, ?, ?, ?, ?, ?, NULLIF(?, ''), ?, 1, ?)",
                          {*r[0], t.name, t.technical_name, t.description.value_or(""), t.icon.value_or(""),
                           t.color.value_or(""), t.ai_prompt.value_or(""), std::to_string(t.order),
                           sql::format_timestamp(sql::utc_now())});
    }
  }
  return added;
}

// The order of the steps matters: the types' table first, then the missing columns of the
// assessments, then their indexes, which may name those columns, and the default types last.
void apply_assessments(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  const sql::Table types = models::AssessmentType::fields().table();
  const sql::Table bilans = models::Bilan::fields().table();
  // Must be read before the table is created, otherwise it would be true every time and no
  // practice would get its default types. A types' table that already existed keeps its rows and
  // receives none.
  const bool types_existed = db.table_exists(types.name.c_str());
  for (const auto& statement : sql::create_table_sql(types, sql::Backend::sqlite)) db.execute(statement);
  for (const sql::Column* c : missing_bilan_columns(db, bilans))
    db.execute("ALTER TABLE " + quote(bilans.name) + " ADD COLUMN " +
               sql::column_definition_sql(*c, bilans, sql::Backend::sqlite, true));
  // Dropped by name and only if present, since the statements that follow create the indexes as
  // the model names them today.
  db.execute(std::string("DROP INDEX IF EXISTS ") + quote(kOldBilanDateIndex));
  // The table when it is missing, else its indexes (every statement is IF NOT EXISTS).
  for (const auto& statement : sql::create_table_sql(bilans, sql::Backend::sqlite)) db.execute(statement);
  const std::int64_t added = types_existed ? 0 : add_default_assessment_types(db, types.name);
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kAssessmentsVersion, utc_iso_now()});
  auto after = table_counts(db);
  auto expected = before;
  // For a table just created, operator[] starts from 0, so the expected count is the number of
  // default types added; for one that existed, `added` is 0 and the old count stands.
  expected[types.name] += added;
  // Adds a count of 0 only when the assessments' table was missing before; an existing count is
  // not touched.
  expected.try_emplace(bilans.name, 0);
  if (after != expected) throw DesktopError(kAssessmentCountsChanged);
  validate(db);
  tx.commit();
}

constexpr const char* kSeanceSearchColumn = "commentaire_search";

// Without the table there is nothing to complete, so the answer is false and the migration is
// skipped.
bool seance_search_missing(Db& db) {
  if (!db.table_exists("seances")) return false;
  const auto have = db.columns("seances");
  return std::find(have.begin(), have.end(), kSeanceSearchColumn) == have.end();
}

// Adds the search column and fills it from the comments already written. No row is added or
// removed, so the counts must come out as they were.
void apply_seance_search(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  const auto& table = models::Seance::fields().table();
  // The definition comes from the model, so the column added to an old table follows the same
  // declaration as in a new one. The model must declare a column of this name, because the pointer
  // is used without a test.
  db.execute("ALTER TABLE seances ADD COLUMN " +
             sql::column_definition_sql(*table.column(kSeanceSearchColumn), table, sql::Backend::sqlite, true));
  // The whole result is in memory before the first UPDATE, so the changes do not disturb the
  // reading. Rows without a comment are left out and keep the column's initial value.
  for (const auto& r : db.query("SELECT id, commentaire_seance FROM seances WHERE commentaire_seance IS NOT NULL"))
    db.execute("UPDATE seances SET commentaire_search = ? WHERE id = ?", {text::fold_for_search(*r[1]), *r[0]});
  // The indexes the table lacks (every statement is IF NOT EXISTS).
  for (const auto& statement : sql::create_table_sql(table, sql::Backend::sqlite)) db.execute(statement);
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kSeanceSearchVersion, utc_iso_now()});
  if (table_counts(db) != before) throw DesktopError(kSeanceCountsChanged);
  validate(db);
  tx.commit();
}

constexpr const char* kExpenseSearchColumn = "search_text";

// Does not test that the table exists: for a missing one the column list is empty and the answer
// would be true. expenses_needed tests the table first.
bool expense_search_missing(Db& db) {
  const auto have = db.columns("depenses");
  return std::find(have.begin(), have.end(), kExpenseSearchColumn) == have.end();
}

// Searches by the name of the index, not by the columns it covers.
bool portal_address_key_missing(Db& db) {
  return db.query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?",
                  {models::PatientAccount::kUniqueAddressKey})
      .empty();
}

// Either part alone is enough to need the change: the sessions' table or the unique key of the
// accounts.
bool portal_sessions_needed(Db& db) {
  return db.table_exists("patient_accounts") &&
         (!db.table_exists("patient_sessions") || portal_address_key_missing(db));
}

// The desktop edition serves no portal, so its accounts table holds no two accounts of one address: the
// key is added as it is.
void apply_portal_sessions(Db& db) {
  Transaction tx(db);
  // Starts from the present counts and gets an entry of 0 for the new table, if one is made; the
  // key changes no count.
  auto expected = table_counts(db);
  if (!db.table_exists("patient_sessions")) {
    for (const auto& statement : sql::create_table_sql(models::PatientSession::fields().table(), sql::Backend::sqlite))
      db.execute(statement);
    expected["patient_sessions"] = 0;
  }
  // Creating a unique index fails if two rows share the same practice and address. The error would
  // appear in the rehearsal first, before the real database is changed.
  if (portal_address_key_missing(db))
    db.execute(std::string("CREATE UNIQUE INDEX ") + models::PatientAccount::kUniqueAddressKey +
               " ON patient_accounts (cabinet_id, email)");
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kPortalSessionsVersion, utc_iso_now()});
  if (table_counts(db) != expected) throw DesktopError(kPortalCountsChanged);
  validate(db);
  tx.commit();
}

// Two independent parts, the rates' table and the search column. apply_expenses tests each again,
// so a database that has one of them receives only the other.
bool expenses_needed(Db& db) {
  return db.table_exists("depenses") && (expense_search_missing(db) || !db.table_exists("tva_taux"));
}

void apply_expenses(Db& db) {
  Transaction tx(db);
  auto expected = table_counts(db);
  if (!db.table_exists("tva_taux")) {
    for (const auto& statement : sql::create_table_sql(models::TvaTaux::fields().table(), sql::Backend::sqlite))
      db.execute(statement);
    expected["tva_taux"] = 0;
  }
  if (expense_search_missing(db)) {
    const auto& table = models::Depense::fields().table();
    db.execute("ALTER TABLE depenses ADD COLUMN " +
               sql::column_definition_sql(*table.column(kExpenseSearchColumn), table, sql::Backend::sqlite, true));
    // Each row goes through a temporary Depense so that the model's own method builds the search
    // text, instead of a second copy of its rule here. A missing supplier counts as an empty text,
    // while the description and the invoice reference keep their NULL.
    for (const auto& r : db.query("SELECT id, fournisseur, description, reference_facture FROM depenses")) {
      models::Depense d;
      d.fournisseur = r[1].value_or("");
      d.description = r[2];
      d.reference_facture = r[3];
      d.refresh_search_text();
      db.execute("UPDATE depenses SET search_text = ? WHERE id = ?", {*d.search_text, *r[0]});
    }
  }
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kExpensesVersion, utc_iso_now()});
  if (table_counts(db) != expected) throw DesktopError(kExpenseCountsChanged);
  validate(db);
  tx.commit();
}

constexpr const char* kIcsSequenceColumn = "ics_sequence";

// Answers false for a database without the appointments' table, so that the ALTER TABLE is not
// tried on it.
bool ics_sequence_missing(Db& db) {
  if (!db.table_exists("rendezvous")) return false;
  const auto have = db.columns("rendezvous");
  return std::find(have.begin(), have.end(), kIcsSequenceColumn) == have.end();
}

// The indexes on the links to an appointment, which its removal clears and its foreign keys check.
constexpr struct {
  const char* table;
  const char* column;
  const char* index;
} kRdvLinkIndexes[] = {{"rendezvous", "parent_rdv_id", "idx_rdv_parent"},
                       {"email_logs", "rdv_id", "idx_email_rdv"},
                       {"public_booking_requests", "rdv_id", "idx_public_booking_rdv"}};

// Every appointment starts at revision 0: the texts already sent all carried SEQUENCE:0.
void apply_ics_sequence(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  const auto& table = models::RendezVous::fields().table();
  db.execute("ALTER TABLE rendezvous ADD COLUMN " +
             sql::column_definition_sql(*table.column(kIcsSequenceColumn), table, sql::Backend::sqlite, true));
  for (const auto& link : kRdvLinkIndexes) {
    // An older database can lack one of these tables or its link column, for which CREATE INDEX
    // would fail. Such an entry is skipped and the others are still handled.
    if (!db.table_exists(link.table)) continue;
    const auto have = db.columns(link.table);
    if (std::find(have.begin(), have.end(), link.column) == have.end()) continue;
    db.execute(std::string("CREATE INDEX IF NOT EXISTS ") + quote(link.index) + " ON " + quote(link.table) + " (" +
               quote(link.column) + ")");
  }
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kIcsSequenceVersion, utc_iso_now()});
  if (table_counts(db) != before) throw DesktopError(kIcsSequenceCountsChanged);
  validate(db);
  tx.commit();
}

constexpr const char* kRdvSearchColumn = "motif_search";

// True only when the table exists and the column does not.
bool rdv_search_missing(Db& db) {
  if (!db.table_exists("rendezvous")) return false;
  const auto have = db.columns("rendezvous");
  return std::find(have.begin(), have.end(), kRdvSearchColumn) == have.end();
}

// Adds the folded reason of the appointments and the index that goes with the practice. The column
// has to exist before the UPDATE and the index can name it.
void apply_rdv_search(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  const auto& table = models::RendezVous::fields().table();
  db.execute("ALTER TABLE rendezvous ADD COLUMN " +
             sql::column_definition_sql(*table.column(kRdvSearchColumn), table, sql::Backend::sqlite, true));
  // Unlike the comments of the sessions, rows without a reason are updated too: NULL is passed on
  // as an empty text and the result is stored.
  for (const auto& r : db.query("SELECT id, motif FROM rendezvous"))
    db.execute("UPDATE rendezvous SET motif_search = ? WHERE id = ?", {models::rdv_motif_search(r[1].value_or("")), *r[0]});
  db.execute("CREATE INDEX IF NOT EXISTS idx_rdv_cabinet_motif_search ON rendezvous (cabinet_id, motif_search)");
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kRdvSearchVersion, utc_iso_now()});
  if (table_counts(db) != before) throw DesktopError(kRdvSearchCountsChanged);
  validate(db);
  tx.commit();
}

constexpr const char* kEditedDocxColumn = "docx_edite_le";

bool edited_docx_missing(Db& db) {
  if (!db.table_exists("documents")) return false;
  const auto have = db.columns("documents");
  return std::find(have.begin(), have.end(), kEditedDocxColumn) == have.end();
}

// The new column is not filled: documents already there keep the initial value that ALTER TABLE
// gives them, and the counts must not move.
void apply_document_edited_docx(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  const auto& table = models::Document::fields().table();
  db.execute("ALTER TABLE documents ADD COLUMN " +
             sql::column_definition_sql(*table.column(kEditedDocxColumn), table, sql::Backend::sqlite, true));
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kDocumentEditedDocxVersion, utc_iso_now()});
  auto after = table_counts(db);
  auto expected = before;
  if (after != expected) throw DesktopError(kDocumentCountsChanged);
  validate(db);
  tx.commit();
}

// A table that an older program lacked, created as its model declares it (indexes included); every other
// table keeps its rows.
void apply_new_table(Db& db, const sql::Table& table, const char* version, const char* counts_changed) {
  // The caller must have checked that the table is missing. If it existed, the CREATE statements
  // would add nothing and the expected count of 0 would fit only an empty table.
  Transaction tx(db);
  const auto before = table_counts(db);
  for (const auto& statement : sql::create_table_sql(table, sql::Backend::sqlite)) db.execute(statement);
  create_versions_table(db);
  // When the version is already recorded, this INSERT breaks the primary key and the whole change
  // is rolled back.
  db.execute(std::string("INSERT INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {version, utc_iso_now()});
  auto after = table_counts(db);
  auto expected = before;
  // Assigned rather than added to: the new table must be there and empty, and each other table
  // must have its former count.
  expected[table.name] = 0;
  if (after != expected) throw DesktopError(counts_changed);
  validate(db);
  tx.commit();
}

// Keeps the order of the models' list, on which apply_bilan_templates relies when it creates the
// tables.
std::vector<sql::Table> missing_bilan_template_tables(Db& db) {
  std::vector<sql::Table> out;
  for (auto& t : models::bilan_template_tables())
    if (!db.table_exists(t.name.c_str())) out.push_back(std::move(t));
  return out;
}

void apply_bilan_templates(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  auto expected = before;
  // In declaration order: each table comes after the one it refers to.
  for (const auto& table : missing_bilan_template_tables(db)) {
    for (const auto& statement : sql::create_table_sql(table, sql::Backend::sqlite)) db.execute(statement);
    // Only tables made in this run get a count of 0. Those that were already there keep the count
    // taken at the start.
    expected[table.name] = 0;
  }
  create_versions_table(db);
  db.execute(std::string("INSERT INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kBilanTemplatesVersion, utc_iso_now()});
  if (table_counts(db) != expected) throw DesktopError(kBilanTemplateCountsChanged);
  validate(db);
  tx.commit();
}

// An empty answer means that nothing is needed. The migration asks once to decide and again inside
// its transaction, so the tables it creates match the database as it then is.
std::vector<sql::Table> missing_schedule_tables(Db& db) {
  std::vector<sql::Table> out;
  for (auto& t : models::schedule_tables())
    if (!db.table_exists(t.name.c_str())) out.push_back(std::move(t));
  return out;
}

// The working hours, absences, holidays and weekly availabilities that an older program lacked, created
// as their models declare them; every other table keeps its rows.
void apply_schedule_tables(Db& db) {
  Transaction tx(db);
  auto expected = table_counts(db);
  for (const auto& table : missing_schedule_tables(db)) {
    for (const auto& statement : sql::create_table_sql(table, sql::Backend::sqlite)) db.execute(statement);
    expected[table.name] = 0;
  }
  create_versions_table(db);
  db.execute(std::string("INSERT INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kScheduleTablesVersion, utc_iso_now()});
  if (table_counts(db) != expected) throw DesktopError(kScheduleCountsChanged);
  validate(db);
  tx.commit();
}

// One missing table is enough, but a database without practices is left alone.
bool ai_settings_needed(Db& db) {
  if (!db.table_exists("cabinets")) return false;
  for (const auto& t : models::parametres_ia_tables())
    if (!db.table_exists(t.name.c_str())) return true;
  return false;
}

// Only the missing tables: an older installation's row of AI settings, if it has one, stays as it is.
void apply_ai_settings(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  auto expected = before;
  for (const auto& t : models::parametres_ia_tables()) {
    // Skipped before the expected count is set, so the former count of an existing table continues
    // to apply.
    if (db.table_exists(t.name.c_str())) continue;
    for (const auto& statement : sql::create_table_sql(t, sql::Backend::sqlite)) db.execute(statement);
    expected[t.name] = 0;
  }
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kAiSettingsVersion, utc_iso_now()});
  if (table_counts(db) != expected) throw DesktopError(kAiSettingsCountsChanged);
  validate(db);
  tx.commit();
}

// Looks the key up in the model once and keeps a copy, so the reference stays valid until the
// program ends. A model without this key is a programming error and throws a logic_error.
const sql::UniqueConstraint& field_value_key() {
  static const sql::UniqueConstraint key = [] {
    for (const auto& u : models::BilanFieldValue::fields().table().unique_constraints)
      if (u.name == "uq_value_bilan_field") return u;
    throw std::logic_error("clé uq_value_bilan_field absente du modèle");
  }();
  return key;
}

// Searched by the name of the index and only where the table exists; apply_field_value_key uses
// the same test again to confirm its result.
bool field_value_key_missing(Db& db) {
  return db.table_exists(models::BilanFieldValue::fields().table_name().c_str()) &&
         db.query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {field_value_key().name}).empty();
}

// Removes duplicate values of a field in an assessment, then creates the key that prevents new
// ones. The removal has to come first, because SQLite refuses a unique index over rows that
// already break it.
void apply_field_value_key(Db& db) {
  Transaction tx(db);
  const std::string table = models::BilanFieldValue::fields().table_name();
  auto expected = table_counts(db);
  // The rows that the statement reports as changed are taken off the expected count: with 100
  // values and 3 reported, the table must hold 97 at the end.
  expected[table] -= db.execute(sql::merge_duplicates_sql(table, field_value_key()));
  // Only the statements that start with CREATE UNIQUE INDEX are run; the table itself exists
  // already and its other indexes are not made here.
  for (const auto& statement : sql::create_table_sql(models::BilanFieldValue::fields().table(), sql::Backend::sqlite))
    if (statement.starts_with("CREATE UNIQUE INDEX")) db.execute(statement);
  create_versions_table(db);
  db.execute(std::string("INSERT INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kFieldValueKeyVersion, utc_iso_now()});
  // The second test is needed because the loop does nothing, without an error, if the model's
  // statements contain none that creates the key.
  if (table_counts(db) != expected || field_value_key_missing(db)) throw DesktopError(kFieldValueCountsChanged);
  validate(db);
  tx.commit();
}

// Like the three functions that follow, chooses only the model, the version and the error text;
// apply_new_table does the work and the checks.
void apply_document_templates(Db& db) {
  apply_new_table(db, models::DocumentTemplate::fields().table(), kDocumentTemplatesVersion, kTemplateCountsChanged);
}

void apply_email_settings(Db& db) {
  apply_new_table(db, models::ParametresEmail::fields().table(), kEmailSettingsVersion, kEmailSettingsCountsChanged);
}

void apply_mssante_settings(Db& db) {
  apply_new_table(db, models::MSSanteSettings::fields().table(), kMSSanteSettingsVersion, kMSSanteCountsChanged);
}

void apply_support_tickets(Db& db) {
  apply_new_table(db, models::SupportTicket::fields().table(), kSupportTicketsVersion, kSupportTicketsCountsChanged);
}

// Keeps the order of models::support_tables(), which is then the order of creation.
std::vector<sql::Table> missing_support_desk_tables(Db& db) {
  std::vector<sql::Table> out;
  for (auto& t : models::support_tables())
    if (!db.table_exists(t.name.c_str())) out.push_back(std::move(t));
  return out;
}

// The messages, status history and agent records of the support desk that an older program lacked,
// created as their models declare them; every other table keeps its rows.
void apply_support_desk(Db& db) {
  Transaction tx(db);
  auto expected = table_counts(db);
  for (const auto& table : missing_support_desk_tables(db)) {
    for (const auto& statement : sql::create_table_sql(table, sql::Backend::sqlite)) db.execute(statement);
    expected[table.name] = 0;
  }
  create_versions_table(db);
  db.execute(std::string("INSERT INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kSupportDeskVersion, utc_iso_now()});
  if (table_counts(db) != expected) throw DesktopError(kSupportDeskCountsChanged);
  validate(db);
  tx.commit();
}

// Used both to decide on the migration and, inside the transaction, to list what has to be
// created.
std::vector<sql::Table> missing_task_board_tables(Db& db) {
  std::vector<sql::Table> out;
  for (auto& t : models::tache_tables())
    if (!db.table_exists(t.name.c_str())) out.push_back(std::move(t));
  return out;
}

// The task board's tables that an older program lacked, created as their models declare them; every
// other table keeps its rows.
void apply_task_board(Db& db) {
  Transaction tx(db);
  auto expected = table_counts(db);
  for (const auto& table : missing_task_board_tables(db)) {
    for (const auto& statement : sql::create_table_sql(table, sql::Backend::sqlite)) db.execute(statement);
    expected[table.name] = 0;
  }
  create_versions_table(db);
  db.execute(std::string("INSERT INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kTaskBoardVersion, utc_iso_now()});
  if (table_counts(db) != expected) throw DesktopError(kTaskBoardCountsChanged);
  validate(db);
  tx.commit();
}

// Creates the table of totals by practice, type and status, fills it from the log and replaces
// three indexes of the log. Two checks follow: the number of rows in each table, then the sum of
// the totals against the log.
void apply_email_log_counts(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  const auto counts = models::EmailLogCount::table();
  for (const auto& statement : sql::create_table_sql(counts, sql::Backend::sqlite)) db.execute(statement);
  // The log's own CREATE TABLE is skipped (it exists); its indexes are made when missing.
  for (const auto& statement : sql::create_table_sql(models::EmailLog::fields().table(), sql::Backend::sqlite))
    if (statement.starts_with("CREATE INDEX") || statement.starts_with("CREATE UNIQUE INDEX")) db.execute(statement);
  // Dropped after the model's indexes have been made, and only if present. An index that the model
  // still declared under one of these names would be lost here.
  for (const char* superseded : {"idx_email_cabinet_date", "idx_email_cabinet_type_date", "idx_email_cabinet_statut_date"})
    db.execute(std::string("DROP INDEX IF EXISTS ") + quote(superseded));
  // Gives one row for each combination found in the log. Three sent and two failed mails of the
  // same practice and type make two rows with n = 3 and n = 2: `groups` is 2, and the sum 5 equals
  // the length of the log.
  const std::int64_t groups = db.execute(
      "INSERT INTO email_log_counts (cabinet_id, type_email, statut, n) "
      "SELECT cabinet_id, type_email, statut, count(*) FROM email_logs GROUP BY cabinet_id, type_email, statut");
  create_versions_table(db);
  db.execute(std::string("INSERT INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kEmailLogCountsVersion, utc_iso_now()});
  auto expected = before;
  expected[counts.name] = groups;
  if (table_counts(db) != expected) throw DesktopError(kEmailLogCountsChanged);
  const auto logged = db.query("SELECT count(*) FROM email_logs");
  // SUM over an empty table is NULL, so COALESCE makes it 0 and an empty log compares equal. Both
  // values are compared in their text form.
  const auto counted = db.query("SELECT COALESCE(SUM(n), 0) FROM email_log_counts");
  if (logged.at(0).at(0) != counted.at(0).at(0)) throw DesktopError(kEmailLogCountsChanged);
  validate(db);
  tx.commit();
}

constexpr const char* kStatisticsIndex = "idx_seance_cabinet_date_statistics";

// Answers false without the sessions' table, so the migration waits until there is something to
// index.
bool statistics_index_missing(Db& db) {
  return db.table_exists("seances") &&
         db.query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {kStatisticsIndex}).empty();
}

void apply_statistics_index(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  // Picks this one index out of the model's statements by its name. The other indexes are not
  // created, even if the table lacks them.
  for (const auto& statement : sql::create_table_sql(models::Seance::fields().table(), sql::Backend::sqlite))
    if (statement.find(kStatisticsIndex) != std::string::npos) db.execute(statement);
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kStatisticsIndexVersion, utc_iso_now()});
  // Confirms that the index now exists: if no statement of the model contained its name, the loop
  // would pass without doing anything.
  if (table_counts(db) != before || statistics_index_missing(db)) throw DesktopError(kStatisticsIndexCountsChanged);
  validate(db);
  tx.commit();
}

constexpr const char* kSupportTicketOrderIndex = "idx_support_ticket_created_id";
constexpr const char* kSupportTicketFiltersIndex = "idx_support_ticket_status_priority";

// Shared by the two indexes of the tickets' table, for the decision before the migration and for
// the check at its end.
bool support_ticket_index_missing(Db& db, const char* index) {
  return db.table_exists(models::SupportTicket::kTable) &&
         db.query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {index}).empty();
}

// Creates one index of the tickets' table as the model declares it and records `version`.
void apply_support_ticket_index(Db& db, const char* index, const char* version, const char* counts_changed) {
  Transaction tx(db);
  const auto before = table_counts(db);
  // The search is for the quoted name followed by " ON ", so the closing quote keeps an index with
  // a longer name that begins in the same way from matching.
  for (const auto& statement : sql::create_table_sql(models::SupportTicket::fields().table(), sql::Backend::sqlite))
    if (statement.find(sql::quote_identifier(index) + " ON ") != std::string::npos) db.execute(statement);
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {version, utc_iso_now()});
  // An index that the model does not declare leaves the loop without effect, and it is this test
  // that turns the case into an error.
  if (table_counts(db) != before || support_ticket_index_missing(db, index)) throw DesktopError(counts_changed);
  validate(db);
  tx.commit();
}

bool support_ticket_order_missing(Db& db) { return support_ticket_index_missing(db, kSupportTicketOrderIndex); }

void apply_support_ticket_order(Db& db) {
  apply_support_ticket_index(db, kSupportTicketOrderIndex, kSupportTicketOrderVersion, kSupportTicketOrderCountsChanged);
}

bool support_ticket_filters_missing(Db& db) { return support_ticket_index_missing(db, kSupportTicketFiltersIndex); }

void apply_support_ticket_filters(Db& db) {
  apply_support_ticket_index(db, kSupportTicketFiltersIndex, kSupportTicketFiltersVersion,
                             kSupportTicketFiltersCountsChanged);
}

constexpr const char* kTaskBoardIndex = "idx_tache_cabinet_archive";

// Needed only when the tasks' table exists without this index.
bool task_board_index_missing(Db& db) {
  return db.table_exists("taches") &&
         db.query("SELECT 1 FROM sqlite_master WHERE type = 'index' AND name = ?", {kTaskBoardIndex}).empty();
}

void apply_task_board_index(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  // As for the tickets, the quoted name with " ON " selects exactly one index by its full name.
  for (const auto& statement : sql::create_table_sql(models::Tache::fields().table(), sql::Backend::sqlite))
    if (statement.find(sql::quote_identifier(kTaskBoardIndex) + " ON ") != std::string::npos) db.execute(statement);
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kTaskBoardIndexVersion, utc_iso_now()});
  if (table_counts(db) != before || task_board_index_missing(db)) throw DesktopError(kTaskBoardIndexCountsChanged);
  validate(db);
  tx.commit();
}

// The single-column indexes of links that older programs did not make, named as the models declare them
// (ix_TABLE_COLUMN): each deleted practitioner, patient or practice otherwise makes SQLite read the linked
// tables through.
constexpr struct {
  // A pair may name a table or column that the database at hand does not have;
  // missing_foreign_key_indexes passes over it.
  const char* table;
  const char* column;
} kForeignKeyIndexes[] = {
    {"absences", "created_by"}, {"acte_types", "created_by"}, {"assessment_types", "acte_type_id"},
    {"assessment_types", "created_by"}, {"audit_logs", "user_id"}, {"bilan_field_values", "field_id"},
    {"bilan_templates", "assessment_type_id"}, {"bilan_templates", "user_id"}, {"bilans", "orthophoniste_id"},
    {"bilans", "patient_id"}, {"cabinet_sharing_settings", "created_by_id"},
    {"cabinet_sharing_settings", "locked_by_id"}, {"categories_depenses", "created_by"},
    {"contacts_professionnels", "created_by"}, {"depenses", "categorie_id"}, {"depenses", "created_by"},
    {"depenses", "depense_recurrente_id"}, {"depenses", "sous_categorie_id"}, {"depenses", "updated_by"},
    {"depenses_recurrentes", "categorie_id"}, {"depenses_recurrentes", "created_by"},
    {"depenses_recurrentes", "sous_categorie_id"}, {"depenses_recurrentes", "updated_by"},
    {"disponibilites_orthoptiste", "cabinet_id"}, {"disponibilites_orthoptiste", "created_by"},
    {"documents", "created_by_id"}, {"documents", "patient_id"}, {"dossiers_orthoptie", "created_by"},
    {"email_logs", "bilan_id"}, {"email_logs", "created_by"}, {"email_logs", "seance_id"},
    {"external_tests", "updated_by_id"}, {"horaires_travail", "created_by"}, {"horaires_travail", "orthoptiste_id"},
    {"jours_feries", "created_by"}, {"liens_personnalises", "updated_by_id"}, {"offline_actions", "cabinet_id"},
    {"parametres_comptabilite", "updated_by"}, {"parametres_email", "updated_by"},
    {"parametres_globaux_editeur", "updated_by_id"}, {"parametres_globaux_ia", "updated_by_id"},
    {"parametres_globaux_stockage", "updated_by_id"}, {"parametres_globaux_tests", "updated_by_id"},
    {"parametres_ia", "updated_by_id"}, {"parametres_orthoptiste", "updated_by_id"},
    {"patient_external_tokens", "cabinet_id"}, {"patient_external_tokens", "patient_id"},
    {"patient_files", "patient_id"}, {"patient_files", "uploaded_by_id"},
    {"patient_otp_verifications", "patient_id"}, {"patient_sessions", "account_id"}, {"patients", "created_by"},
    {"permissions", "role_id"}, {"prestations", "created_by"}, {"public_booking_requests", "patient_id"},
    {"public_booking_requests", "practitioner_id"}, {"public_booking_requests", "prestation_id"},
    {"regles_automatiques", "cabinet_id"}, {"regles_automatiques", "colonne_id"},
    {"regles_automatiques", "created_by"}, {"rendezvous", "created_by"}, {"rendezvous", "prestation_id"},
    {"seances", "acte_type_id"}, {"seances", "bilan_id"}, {"seances", "orthoptiste_id"}, {"seances", "patient_id"},
    {"seances", "seance_reeducation_id"}, {"seances_reeducation", "created_by"},
    {"seances_reeducation", "patient_id"}, {"security_events", "resolved_by"}, {"security_events", "user_id"},
    {"session_field_values", "field_id"}, {"session_templates", "session_type_id"},
    {"session_templates", "user_id"}, {"session_types", "acte_type_id"}, {"sous_taches", "completed_by"},
    {"sous_taches", "created_by"}, {"specialty_custom_links", "lien_personnalise_id"},
    {"specialty_external_tests", "external_test_id"}, {"support_messages", "user_id"},
    {"support_status_history", "changed_by_id"}, {"sync_conflicts", "resolved_by"},
    {"sync_conflicts", "sync_operation_id"}, {"sync_conflicts", "user_id"}, {"tache_assignations", "assigned_by"},
    {"tache_assignations", "user_id"}, {"tache_documents", "tache_id"}, {"tache_documents", "uploaded_by"},
    {"tache_etiquette_associations", "etiquette_id"}, {"tache_etiquettes", "created_by"},
    {"tache_historique", "user_id"}, {"taches", "colonne_id"}, {"taches", "created_by"}, {"taches", "patient_id"},
    {"users", "role_id"},
};

// For "bilans" and "patient_id" the name is ix_bilans_patient_id. Only this name is looked for, so
// an index on the same column under another name does not count as present.
std::string foreign_key_index_name(const char* table, const char* column) {
  return std::string("ix_") + table + "_" + column;
}

// The listed indexes that the database lacks, for the tables and columns it has.
std::vector<std::pair<const char*, const char*>> missing_foreign_key_indexes(Db& db) {
  // The names of the existing indexes are read once, so the long list is then checked in memory
  // and not with a query for each pair.
  std::set<std::string> indexes;
  for (const auto& r : db.query("SELECT name FROM sqlite_master WHERE type = 'index'")) indexes.insert(*r[0]);
  // Remembers the columns of each table, since many tables occur several times in the list: the
  // two entries for "bilans" need one look at the schema. A missing table is remembered with an
  // empty list, so its columns are all passed over.
  std::map<std::string, std::vector<std::string>> columns;
  std::vector<std::pair<const char*, const char*>> out;
  for (const auto& ix : kForeignKeyIndexes) {
    if (indexes.contains(foreign_key_index_name(ix.table, ix.column))) continue;
    auto found = columns.find(ix.table);
    if (found == columns.end())
      found = columns.emplace(ix.table, db.table_exists(ix.table) ? db.columns(ix.table) : std::vector<std::string>{})
                  .first;
    // The index is wanted only if the column exists; on an older table without it, CREATE INDEX
    // would fail.
    if (std::find(found->second.begin(), found->second.end(), ix.column) != found->second.end())
      out.emplace_back(ix.table, ix.column);
  }
  return out;
}

// Creates the missing indexes and then asks for the list again, which must now be empty; the row
// counts must not have changed.
void apply_foreign_key_indexes(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  for (const auto& [table, column] : missing_foreign_key_indexes(db))
    db.execute("CREATE INDEX IF NOT EXISTS " + quote(foreign_key_index_name(table, column)) + " ON " + quote(table) +
               " (" + quote(column) + ")");
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kForeignKeyIndexesVersion, utc_iso_now()});
  if (table_counts(db) != before || !missing_foreign_key_indexes(db).empty())
    throw DesktopError(kForeignKeyIndexesCountsChanged);
  validate(db);
  tx.commit();
}

}  // namespace

DatabaseLock::DatabaseLock(const fs::path& directory, bool already_held) {
  // The caller already has the lock. flock ties a lock to one opening of the file, so a second
  // opening would be refused even within the same process.
  if (already_held) return;
  const fs::path file = directory / kLockFile;
  // The file is created if needed and is there only to be locked. O_CLOEXEC keeps the descriptor
  // out of programs started by this one, which could otherwise hold the lock after this object has
  // gone.
  fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR);
  if (fd_ < 0) throw std::system_error(errno, std::generic_category(), "verrou impossible : " + file.string());
  // LOCK_NB makes the attempt fail at once instead of waiting for the other holder.
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    // Saved because close() can change errno, which decides between the two errors below. The
    // descriptor is closed here since the destructor does not run after a throw from the
    // constructor.
    const int saved = errno;
    ::close(fd_);
    fd_ = -1;
    // Another opening of the file holds the lock; this case has its own message, while other
    // failures keep the system's error.
    if (saved == EWOULDBLOCK) throw DesktopError(kLockHeld);
    throw std::system_error(saved, std::generic_category(), "verrou impossible : " + file.string());
  }
}

DatabaseLock::~DatabaseLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor releases the lock
}

namespace {

// The types' tables come before those of the templates, so that the order of the result can serve
// as the order of creation.
std::vector<sql::Table> missing_session_type_tables(Db& db) {
  std::vector<sql::Table> out;
  for (auto& t : models::session_type_tables())
    if (!db.table_exists(t.name.c_str())) out.push_back(std::move(t));
  for (auto& t : models::session_template_tables())
    if (!db.table_exists(t.name.c_str())) out.push_back(std::move(t));
  return out;
}

constexpr const char* kSeanceReeducationSearchColumn = "search_text";

// Answers false when the table is missing, which lets session_types_needed and apply_session_types
// call it without a test of their own.
bool seance_reeducation_search_missing(Db& db) {
  if (!db.table_exists("seances_reeducation")) return false;
  const auto have = db.columns("seances_reeducation");
  return std::find(have.begin(), have.end(), kSeanceReeducationSearchColumn) == have.end();
}

// The missing tables and the missing search column belong to one migration, and either is enough
// to start it.
bool session_types_needed(Db& db) {
  return db.table_exists("cabinets") && (!missing_session_type_tables(db).empty() || seance_reeducation_search_missing(db));
}

void apply_session_types(Db& db) {
  Transaction tx(db);
  auto expected = table_counts(db);
  // In declaration order: each table comes after the one it refers to.
  for (const auto& table : missing_session_type_tables(db)) {
    for (const auto& statement : sql::create_table_sql(table, sql::Backend::sqlite)) db.execute(statement);
    expected[table.name] = 0;
  }
  // Tested apart from the tables, so a database that has the column but lacks a table does not get
  // a second ALTER TABLE, which would fail.
  if (seance_reeducation_search_missing(db)) {
    const auto& table = models::SeanceReeducation::fields().table();
    db.execute("ALTER TABLE seances_reeducation ADD COLUMN " +
               sql::column_definition_sql(*table.column(kSeanceReeducationSearchColumn), table, sql::Backend::sqlite,
                                          true));
    // The model builds the text from the two fields, as for the expenses. A missing axis counts as
    // an empty text, and the observations keep their NULL.
    for (const auto& r : db.query("SELECT id, axe_travaille, observations FROM seances_reeducation")) {
      models::SeanceReeducation seance;
      seance.axe_travaille = r[1].value_or("");
      seance.observations = r[2];
      seance.refresh_search_text();
      db.execute("UPDATE seances_reeducation SET search_text = ? WHERE id = ?", {*seance.search_text, *r[0]});
    }
    // The indexes the table lacks (every statement is IF NOT EXISTS).
    for (const auto& statement : sql::create_table_sql(table, sql::Backend::sqlite)) db.execute(statement);
  }
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kSessionTypesVersion, utc_iso_now()});
  if (table_counts(db) != expected) throw DesktopError(kSessionTypesCountsChanged);
  validate(db);
  tx.commit();
}

constexpr const char* kPhoneDigitsColumn = "telephone_digits";
constexpr const char* kPhoneDigitsCountsChanged = "Effectifs modifiés ; migration des téléphones des patients annulée.";

bool phone_digits_missing(Db& db) {
  if (!db.table_exists("patients")) return false;
  const auto have = db.columns("patients");
  return std::find(have.begin(), have.end(), kPhoneDigitsColumn) == have.end();
}

// Adds the column, fills it for patients who have a phone number and creates its index; the rows
// themselves stay as many as they were.
void apply_phone_digits(Db& db) {
  Transaction tx(db);
  const auto before = table_counts(db);
  const auto& table = models::Patient::fields().table();
  db.execute("ALTER TABLE patients ADD COLUMN " +
             sql::column_definition_sql(*table.column(kPhoneDigitsColumn), table, sql::Backend::sqlite, true));
  for (const auto& r : db.query("SELECT id, telephone FROM patients WHERE telephone IS NOT NULL")) {
    models::Patient p;
    p.telephone = r[1];
    p.refresh_telephone_digits();
    // When the model gets no digits from the number, the row is not updated and keeps the initial
    // value of the column.
    if (p.telephone_digits) db.execute("UPDATE patients SET telephone_digits = ? WHERE id = ?", {*p.telephone_digits, *r[0]});
  }
  // Only this column's index: the table's others are the concern of the migrations of their columns.
  db.execute("CREATE INDEX IF NOT EXISTS idx_patient_cabinet_tel_digits ON patients (cabinet_id, telephone_digits)");
  create_versions_table(db);
  db.execute(std::string("INSERT OR IGNORE INTO ") + kVersionsTable + " (version, applied_at) VALUES (?, ?)",
             {kPatientPhoneDigitsVersion, utc_iso_now()});
  if (table_counts(db) != before) throw DesktopError(kPhoneDigitsCountsChanged);
  validate(db);
  tx.commit();
}

}  // namespace

namespace {

// A versioned change of the data folder's database: nothing when it is not needed; else the database is
// validated, backed up, the change rehearsed on a copy (`rehearse` may check more than `apply` does), then
// applied to the database itself.
std::optional<fs::path> run_migration(const fs::path& directory, bool lock_held, const char* version,
                                      const char* rehearsal_prefix, const std::function<bool(Db&)>& needed,
                                      const std::function<void(Db&)>& rehearse,
                                      const std::function<void(Db&)>& apply) {
  const fs::path file = directory / kDatabaseFile;
  std::error_code ec;
  // Without a database file there is nothing to change, and the function returns before a lock
  // file or a backup folder is created.
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  // Taken before the database is opened and held until the return, so that no other holder of this
  // lock can act between the decision, the backup and the change.
  DatabaseLock lock(directory, lock_held);
  Db db(file);
  // Decides on the present state of the database. After a successful run this must answer false,
  // otherwise each call would make another backup and apply the change again.
  if (!needed(db)) return std::nullopt;
  // Checked before the copy, so a damaged database stops the migration here and does not become
  // its backup.
  validate(db);
  // Made before the rehearsal and not removed if a later step fails.
  const fs::path backup = make_backup(db, directory, version);
  {
    // The order of the declarations counts: objects are destroyed in reverse, so the copy is
    // closed before its folder is deleted. The block ends the rehearsal before the real change
    // starts.
    RehearsalFolder folder(rehearsal_prefix);
    online_copy(db, folder.file());
    Db copy(folder.file());
    // An error here leaves the function before `apply`, so the database itself has not been
    // changed.
    rehearse(copy);
  }
  // The migrations' functions open their own transaction, so a failure at this point rolls the
  // database back to its former state.
  apply(db);
  QN_LOG_INFO("Migration {} appliquée ; sauvegarde {}", version, backup.string());
  // The path tells the caller that a change was made and where the earlier state is; an empty
  // answer means that nothing had to be done.
  return backup;
}

}  // namespace

// Adds the AI columns. The table is tested before the columns, because a missing table would look
// like one that lacks all of them.
std::optional<fs::path> migrate_database(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kAiCompatibleVersion, "quillarion-migration-",
      [](Db& db) { return db.table_exists(kAiTable) && !missing_ai_columns(db).empty(); },
      [](Db& copy) {
        // The rehearsal checks more than the real run: apply_ai_compatible does not compare
        // counts, so the rows of the AI table are counted before and after it on the copy.
        const auto rows = ai_rows(copy);
        apply_ai_compatible(copy);
        if (ai_rows(copy) != rows) throw DesktopError(kCountsChanged);
      },
      apply_ai_compatible);
}

// Decides by the recorded version and not by the permissions present, so a permission that is
// taken away after the migration is not given back at the next call.
std::optional<fs::path> migrate_ai_permissions(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kChatbotPermissionVersion, "quillarion-permissions-",
      [](Db& db) {
        return db.table_exists("roles") && db.table_exists("permissions") &&
               !version_recorded(db, kChatbotPermissionVersion);
      },
      apply_chatbot_permission, apply_chatbot_permission);
}

std::optional<fs::path> migrate_assessments(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kAssessmentsVersion, "quillarion-assessments-", assessments_needed,
                       apply_assessments, apply_assessments);
}

std::optional<fs::path> migrate_document_templates(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kDocumentTemplatesVersion, "quillarion-templates-",
      [](Db& db) {
        return db.table_exists("cabinets") &&
               !db.table_exists(models::DocumentTemplate::fields().table_name().c_str());
      },
      apply_document_templates, apply_document_templates);
}

// Waits for the assessments' table; on a database without it the call does nothing.
std::optional<fs::path> migrate_bilan_templates(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kBilanTemplatesVersion, "quillarion-bilan-templates-",
      [](Db& db) { return db.table_exists("bilans") && !missing_bilan_template_tables(db).empty(); },
      apply_bilan_templates, apply_bilan_templates);
}

std::optional<fs::path> migrate_email_settings(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kEmailSettingsVersion, "quillarion-email-",
      [](Db& db) { return db.table_exists("cabinets") && !db.table_exists(models::ParametresEmail::kTable); },
      apply_email_settings, apply_email_settings);
}

std::optional<fs::path> migrate_document_edited_docx(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kDocumentEditedDocxVersion, "quillarion-documents-",
                       edited_docx_missing, apply_document_edited_docx, apply_document_edited_docx);
}

std::optional<fs::path> migrate_mssante_settings(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kMSSanteSettingsVersion, "quillarion-mssante-",
      [](Db& db) { return db.table_exists("users") && !db.table_exists(models::MSSanteSettings::kTable); },
      apply_mssante_settings, apply_mssante_settings);
}

std::optional<fs::path> migrate_ai_settings(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kAiSettingsVersion, "quillarion-ai-settings-", ai_settings_needed,
                       apply_ai_settings, apply_ai_settings);
}

// Runs while the key is missing, whether or not the table holds duplicates; on a table without
// any, only the index is added.
std::optional<fs::path> migrate_field_value_key(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kFieldValueKeyVersion, "quillarion-field-values-", field_value_key_missing,
                       apply_field_value_key, apply_field_value_key);
}

// The totals are filled from the log once, when their table does not exist; a table already
// present is neither completed nor corrected.
std::optional<fs::path> migrate_email_log_counts(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kEmailLogCountsVersion, "quillarion-email-counts-",
      [](Db& db) { return db.table_exists("email_logs") && !db.table_exists(models::EmailLogCount::kTable); },
      apply_email_log_counts, apply_email_log_counts);
}

std::optional<fs::path> migrate_task_board(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kTaskBoardVersion, "quillarion-taches-",
      [](Db& db) { return db.table_exists("users") && !missing_task_board_tables(db).empty(); }, apply_task_board,
      apply_task_board);
}

std::optional<fs::path> migrate_schedule_tables(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kScheduleTablesVersion, "quillarion-planning-",
      [](Db& db) { return db.table_exists("users") && !missing_schedule_tables(db).empty(); }, apply_schedule_tables,
      apply_schedule_tables);
}

std::optional<fs::path> migrate_seance_search(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kSeanceSearchVersion, "quillarion-seances-", seance_search_missing,
                       apply_seance_search, apply_seance_search);
}

std::optional<fs::path> migrate_session_types(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kSessionTypesVersion, "quillarion-session-types-", session_types_needed,
                       apply_session_types, apply_session_types);
}

std::optional<fs::path> migrate_expenses(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kExpensesVersion, "quillarion-expenses-", expenses_needed, apply_expenses,
                       apply_expenses);
}

std::optional<fs::path> migrate_portal_sessions(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kPortalSessionsVersion, "quillarion-portal-", portal_sessions_needed,
                       apply_portal_sessions, apply_portal_sessions);
}

std::optional<fs::path> migrate_ics_sequence(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kIcsSequenceVersion, "quillarion-ics-sequence-", ics_sequence_missing,
                       apply_ics_sequence, apply_ics_sequence);
}

// Creates the tickets' table when practices and users exist but it does not. The support desk and
// the two ticket indexes need this table, so their migrations do nothing on a database where it is
// still missing.
std::optional<fs::path> migrate_support_tickets(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kSupportTicketsVersion, "quillarion-support-",
      [](Db& db) {
        return db.table_exists("cabinets") && db.table_exists("users") &&
               !db.table_exists(models::SupportTicket::kTable);
      },
      apply_support_tickets, apply_support_tickets);
}

// Has to be called after migrate_support_tickets on an old database, since it does nothing without
// the tickets' table.
std::optional<fs::path> migrate_support_desk(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kSupportDeskVersion, "quillarion-support-desk-",
      [](Db& db) {
        return db.table_exists("users") && db.table_exists(models::SupportTicket::kTable) &&
               !missing_support_desk_tables(db).empty();
      },
      apply_support_desk, apply_support_desk);
}

std::optional<fs::path> migrate_patient_phone_digits(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kPatientPhoneDigitsVersion, "quillarion-patient-phones-",
                       phone_digits_missing, apply_phone_digits, apply_phone_digits);
}

std::optional<fs::path> migrate_rdv_search(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kRdvSearchVersion, "quillarion-rdv-search-", rdv_search_missing,
                       apply_rdv_search, apply_rdv_search);
}

std::optional<fs::path> migrate_statistics_index(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kStatisticsIndexVersion, "quillarion-statistics-",
                       statistics_index_missing, apply_statistics_index, apply_statistics_index);
}

// A tickets' table that already has the index, whether from its creation or an earlier run, needs
// no change and gets no backup.
std::optional<fs::path> migrate_support_ticket_order(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kSupportTicketOrderVersion, "quillarion-support-order-",
                       support_ticket_order_missing, apply_support_ticket_order, apply_support_ticket_order);
}

std::optional<fs::path> migrate_support_ticket_filters(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kSupportTicketFiltersVersion, "quillarion-support-filters-",
                       support_ticket_filters_missing, apply_support_ticket_filters, apply_support_ticket_filters);
}

std::optional<fs::path> migrate_task_board_index(const fs::path& directory, bool lock_held) {
  return run_migration(directory, lock_held, kTaskBoardIndexVersion, "quillarion-task-board-index-",
                       task_board_index_missing, apply_task_board_index, apply_task_board_index);
}

// Looks at the listed indexes each time and not at the version, so it runs again if a listed table
// without its index appears later; the date of the first run stays recorded.
std::optional<fs::path> migrate_foreign_key_indexes(const fs::path& directory, bool lock_held) {
  return run_migration(
      directory, lock_held, kForeignKeyIndexesVersion, "quillarion-fk-indexes-",
      [](Db& db) { return !missing_foreign_key_indexes(db).empty(); }, apply_foreign_key_indexes,
      apply_foreign_key_indexes);
}

// Puts a backup's content in place of the database: the file is checked for its location and its
// content, the present state is saved, and then the pages are copied. The schema and the recorded
// versions go back with the data, so a later call of the migrations finds them needed again where
// the backup is older.
void restore_database(const fs::path& directory, const fs::path& backup) {
  std::error_code ec;
  // canonical resolves links and ".." before the comparison, so a link inside the backups folder
  // that leads elsewhere is refused. When a path cannot be resolved the result is empty, which the
  // test below also refuses.
  const fs::path resolved = fs::canonical(backup, ec);
  const fs::path backups = fs::canonical(directory / "backups", ec);
  // The parent must be the backups folder itself: a file in one of its subfolders is not accepted.
  if (resolved.empty() || backups.empty() || resolved.parent_path() != backups || !fs::is_regular_file(resolved, ec))
    throw DesktopError(kBackupOutside);
  const fs::path file = directory / kDatabaseFile;
  if (!fs::is_regular_file(file, ec)) throw DesktopError(kDatabaseMissing);
  // Takes the lock itself, so the caller must not hold it; a running holder makes the call fail
  // before the database is touched.
  DatabaseLock lock(directory, false);
  // Opened read-only, and validated before anything is written, so a damaged backup stops the
  // restore while the present database is intact.
  Db source(resolved, true);
  validate(source);
  Db db(file);
  // Saves the present state under another prefix. It is not validated first, because the database
  // to be replaced may be the damaged one.
  online_copy(db, backups / ("before-restore-" + crypto::hex_lower(crypto::random_bytes(16)) + ".sqlite3"));
  // The destination comes first in this call: the pages go from the backup into the open database,
  // without replacing its file on disk.
  sqlite3_backup* b = sqlite3_backup_init(db.handle(), "main", source.handle(), "main");
  if (!b) throw std::runtime_error(std::string("restauration impossible : ") + sqlite3_errmsg(db.handle()));
  const int rc = sqlite3_backup_step(b, -1);
  // Also needed after a failure: ending an incomplete backup makes SQLite roll back what it had
  // written to the destination.
  sqlite3_backup_finish(b);
  if (rc != SQLITE_DONE) throw std::runtime_error(std::string("restauration impossible : ") + sqlite3_errstr(rc));
  // Runs after the copy is complete, so an error here reports on the restored content, which is
  // already in place; the before-restore file holds the previous state.
  validate(db);
}

}  // namespace qn::desktop
