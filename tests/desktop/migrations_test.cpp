// Versioned changes of an existing desktop database: backups, rehearsal, validation, version rows and the lock.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <set>

#include "app/models/bilan.hpp"
#include "app/models/parametres_ia.hpp"
#include "desktop/migrations.hpp"
#include "desktop/runtime.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::desktop {
namespace {

namespace fs = std::filesystem;

// The nine columns the AI migration adds, in the order it adds them: one test compares this list
// with the table's own order. The ending of a name also picks its type in OldDatabase::create, so
// a new flag must end in enabled or vision to become a BOOLEAN there.
const std::vector<std::string> kAiColumns = {"ollama_cloud_enabled", "ollama_cloud_api_key", "ollama_cloud_model",
                                             "ollama_cloud_supports_vision", "compatible_enabled", "compatible_api_key",
                                             "compatible_base_url", "compatible_model", "compatible_supports_vision"};

// A connection to a test database, for setting it up and reading it back.
class Sqlite {
 public:
  // sqlite3_open creates a database that is missing, so a test that wants to see that no file was
  // made checks with fs::exists before it opens one of these.
  explicit Sqlite(const fs::path& file) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + file.string());
  }
  ~Sqlite() { sqlite3_close(db_); }
  // Runs one or several statements separated by semicolons and stops at the first that fails,
  // which becomes a runtime_error. Tests lean on that exception to show that a constraint refuses
  // a row.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The message belongs to SQLite and is freed on the next line, so it is copied into a string
      // first.
      std::string message = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(message + " in " + sql);
    }
  }
  // Returns the first column of each row as text, whatever its SQL type, so numbers are compared
  // as strings such as "2". A SQL NULL becomes the word NULL, which keeps it apart from an empty
  // text. A statement that does not compile, for example on a missing table, throws.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    while (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  // Gives the first value of the first row. No row at all reads as an empty string, while a row
  // holding NULL reads as the word NULL.
  std::string one(const std::string& sql) {
    auto v = column(sql);
    return v.empty() ? std::string() : v.front();
  }

 private:
  sqlite3* db_ = nullptr;
};

// Lists the AI columns a database file has, in table order, leaving out the two that create makes
// in each case. It opens its own connection, so it serves for the live database and for a backup
// alike.
std::vector<std::string> ai_columns(const fs::path& file) {
  Sqlite db(file);
  std::vector<std::string> out;
  for (const auto& c : db.column("SELECT name FROM pragma_table_info('parametres_globaux_ia')"))
    if (c != "id" && c != "openai_enabled") out.push_back(c);
  return out;
}

// A missing backups folder sets ec and gives an empty list, which is how tests see that no backup
// was made. The order is whatever the file system returns, so callers with several backups compare
// counts or prefixes.
std::vector<fs::path> backups(const fs::path& data) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(data / "backups", ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path());
  return out;
}

// A database of an earlier program: roles with their permissions, the practitioner without the assistant,
// and the installation's AI settings without the `missing` columns.
class OldDatabase : public ::testing::Test {
 protected:
  // SQLite creates files but not folders, so the data folder has to exist before create opens the
  // database in it. The database itself is left to each test, since some start without one.
  void SetUp() override {
    fs::create_directory(folder.data());
    // Rehearsal folders land here, so that a test can see they are gone.
    fs::create_directory(folder.root() / "tmp");
    // folder was already built as a member, so this setting does not move it; it affects what asks
    // for the temporary folder from here on.
    tmpdir.emplace("TMPDIR", (folder.root() / "tmp").string());
  }
  // Ends the TMPDIR setting while the folder it names still exists: members are destroyed after
  // TearDown.
  void TearDown() override { tmpdir.reset(); }

  // Writes the starting database. An empty set gives a complete AI table, so that the AI migration
  // has nothing to do and a test can look at another migration alone.
  void create(const std::set<std::string>& missing) {
    Sqlite db(file());
    std::string ai = "CREATE TABLE parametres_globaux_ia (id INTEGER PRIMARY KEY, openai_enabled BOOLEAN";
    for (const auto& c : kAiColumns)
      if (!missing.count(c)) ai += ", " + c + (c.ends_with("enabled") || c.ends_with("vision") ? " BOOLEAN NOT NULL DEFAULT 0" : " VARCHAR(100)");
    ai += ")";
    db.exec(ai);
    // The journal mode is stored in the database file, so the migrations open it in write-ahead
    // mode too, and recent rows may sit in the -wal file beside it.
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE roles (id INTEGER PRIMARY KEY, name VARCHAR(50) NOT NULL UNIQUE, description VARCHAR(255), created_at DATETIME)");
    db.exec("CREATE TABLE permissions (id INTEGER PRIMARY KEY, role_id INTEGER NOT NULL REFERENCES roles(id), "
            "resource VARCHAR(50) NOT NULL, action VARCHAR(50) NOT NULL, created_at DATETIME)");
    db.exec("INSERT INTO roles (id, name) VALUES (1, 'Admin'), (2, 'Praticien'), (3, 'Secrétaire')");
    // The Admin role already holds the ai permission and the Praticien role does not, so the
    // permission migration has exactly one row to add: 4 rows become 5.
    db.exec("INSERT INTO permissions (role_id, resource, action) VALUES (1, 'patients', 'read'), (2, 'patients', 'read'), "
            "(3, 'patients', 'read'), (1, 'ai', 'use')");
    // Two rows, so that a migration that lost or doubled one would show in the count of 2 that
    // tests compare.
    db.exec("INSERT INTO parametres_globaux_ia (id, openai_enabled) VALUES (1, 1), (2, 0)");
  }

  fs::path file() const { return folder.data() / kDatabaseFile; }
  // True once the rehearsal folders are removed again; checked after failed migrations as well as
  // after successful ones.
  bool tmp_empty() const { return fs::is_empty(folder.root() / "tmp"); }

  test::DesktopFolder folder;
  std::optional<test::ScopedEnv> tmpdir;
};

// One set of columns to leave out of the starting database; the name also becomes the suffix of
// the test's name, so it keeps to letters, digits and underscores.
struct ColumnsCase {
  std::string name;
  std::set<std::string> missing;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure
// instead of the bytes of the struct.
void PrintTo(const ColumnsCase& c, std::ostream* os) { *os << c.name; }

class AiColumnsTest : public OldDatabase, public ::testing::WithParamInterface<ColumnsCase> {};

// A migration returns the path of the backup it made, or an empty optional when it had nothing to
// do. This test follows one that has work through its result: the columns, the kept rows, the
// version row, and the backup's name, permissions and content.
TEST_P(AiColumnsTest, MissingColumnsAddedAfterABackupAndRecorded) {
  create(GetParam().missing);
  const auto backup = migrate_database(folder.data());

  // Asserted and not merely expected, because the backup's path is dereferenced below.
  ASSERT_TRUE(backup);
  // The count of nine and the search for each name together rule out a missing column and an
  // additional one. Order is left to the next test, since a column added late lands at the end of
  // the table.
  EXPECT_EQ(ai_columns(file()).size(), kAiColumns.size());
  for (const auto& c : kAiColumns) {
    const auto have = ai_columns(file());
    EXPECT_NE(std::find(have.begin(), have.end(), c), have.end()) << c;
  }
  Sqlite db(file());
  EXPECT_EQ(db.one("SELECT count(*) FROM parametres_globaux_ia"), "2");
  // The whole list is compared, so a second version row, or one from another migration, would fail
  // here too.
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kAiCompatibleVersion});
  // The time is stored as text with its UTC offset, so the value must end in +00:00.
  EXPECT_TRUE(db.one("SELECT applied_at FROM desktop_schema_versions").ends_with("+00:00"));
  // The default model goes into existing rows when the migration adds that column. In the case
  // that misses compatible_model alone, the column was there before, holding NULL, so there is
  // nothing to check.
  if (GetParam().missing.count("ollama_cloud_model")) {
    EXPECT_EQ(db.one("SELECT ollama_cloud_model FROM parametres_globaux_ia WHERE id = 1"), "gpt-oss:120b");
  }

  // The backup is the database as it was: same rows, the columns still missing.
  EXPECT_EQ(backups(folder.data()), std::vector<fs::path>{*backup});
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kAiCompatibleVersion + "-"));
  // The lengths add up as 7 for the prefix, the version's own length, 1 for the dash, then 32 and
  // 8: 48 characters beyond the version.
  EXPECT_EQ(backup->filename().string().size(), std::string("before-").size() + std::string(kAiCompatibleVersion).size() + 1 + 32 + 8);
  // The backup is a full copy of the practice's data, so the file is readable by its owner alone,
  // and so is the folder around it.
  EXPECT_EQ(test::mode_of(*backup), 0600u);
  EXPECT_EQ(test::mode_of(folder.data() / "backups"), 0700u);
  // With one column missing the backup has 9 - 1 = 8; with all nine missing it has 0. Either way
  // this shows the copy was taken before the columns were added.
  EXPECT_EQ(ai_columns(*backup).size(), kAiColumns.size() - GetParam().missing.size());
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM parametres_globaux_ia"), "2");
  EXPECT_TRUE(tmp_empty());
}

// The two ends of the range: a table that lacks a single column, where the other eight must be
// left alone, and one that lacks all nine.
INSTANTIATE_TEST_SUITE_P(Cases, AiColumnsTest,
                         ::testing::Values(ColumnsCase{"only_compatible_model", {"compatible_model"}},
                                           ColumnsCase{"every_column", {kAiColumns.begin(), kAiColumns.end()}}),
                         [](const auto& info) { return info.param.name; });

// SQLite appends an added column at the end of the table, so the order of the names shows the
// order in which the migration added them. Comparing whole vectors makes a swap of two columns
// fail.
TEST_F(OldDatabase, AddedColumnsComeInTheirOrder) {
  create({kAiColumns.begin(), kAiColumns.end()});
  ASSERT_TRUE(migrate_database(folder.data()));
  EXPECT_EQ(ai_columns(file()), kAiColumns);
}

// A complete table must cost nothing at start: no copy of the database, and not even an empty
// versions table, which would itself be a change.
TEST_F(OldDatabase, UpToDateDatabaseGetsNoBackupAndNoVersionRow) {
  create({});
  EXPECT_FALSE(migrate_database(folder.data()));
  EXPECT_TRUE(backups(folder.data()).empty());
  EXPECT_EQ(Sqlite(file()).one("SELECT count(*) FROM sqlite_master WHERE name = 'desktop_schema_versions'"), "0");
}

// Covers two starting points, no database file and a database without the tables the migrations
// look for. Both must return an empty optional and not throw, since a first start of the program
// looks like this.
TEST_F(OldDatabase, NothingToDoWithoutADatabaseOrItsAiTable) {
  EXPECT_FALSE(migrate_database(folder.data()));
  // Checked before any test connection opens the file, because opening one would create it. It
  // shows that the migration did not create a database just by looking.
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(migrate_ai_permissions(folder.data()));
  // The temporary connection closes at the end of this statement, leaving a database that holds
  // one unrelated table.
  Sqlite(file()).exec("CREATE TABLE autre (id INTEGER PRIMARY KEY)");
  EXPECT_FALSE(migrate_database(folder.data()));
  EXPECT_FALSE(migrate_ai_permissions(folder.data()));
  EXPECT_TRUE(backups(folder.data()).empty());
}

// A data folder of a program whose assessments had only their header, the conclusion and the report's
// columns: the assessment keeps its values and gains the other columns with their checks, the indexes
// take their final names, and each practice gets the default types of its specialty.
TEST_F(OldDatabase, AssessmentColumnsAndTypesAddedOnceAfterABackup) {
  create({});
  // This connection stays open through the migration. Each exec has finished by then and holds no
  // transaction, so it does not block the migration's writes.
  Sqlite setup(file());
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(100), specialty_type VARCHAR(50))");
  // Two specialties, to show that the types depend on the practice: the first gets three types and
  // the second one gets a single standard type.
  setup.exec("INSERT INTO cabinets (id, nom, specialty_type) VALUES (1, 'Cabinet', 'orthoptiste'), (2, 'Autre', 'dieteticien')");
  setup.exec("CREATE TABLE bilans (id INTEGER PRIMARY KEY, cabinet_id INTEGER NOT NULL, patient_id INTEGER NOT NULL, "
             "orthophoniste_id INTEGER NOT NULL, date_creation DATETIME, date_modification DATETIME, statut VARCHAR(50), "
             "is_visible BOOLEAN NOT NULL DEFAULT 1, hidden_by_archive BOOLEAN NOT NULL DEFAULT 0, "
             "assessment_type_id INTEGER, type_bilan_legacy VARCHAR(20), date_bilan DATE NOT NULL, "
             "prescripteur VARCHAR(120), ordonnance_ref VARCHAR(80), ordonnance_date DATE, lieu VARCHAR(30), "
             "duree_minutes INTEGER, conclusion_generale TEXT, rapport_ia_onlyoffice_json TEXT, "
             "rapport_ia_docx_path VARCHAR(300))");
  // An index under its earlier name. It must be gone afterwards, which the exact list of four
  // index names below proves.
  setup.exec("CREATE INDEX idx_bilan_cabinet_date_creation ON bilans (cabinet_id, date_creation)");
  // The row whose survival is checked. It leaves the columns still to come unset, so the test can
  // also see what a migrated row receives for them.
  setup.exec("INSERT INTO bilans (id, cabinet_id, patient_id, orthophoniste_id, statut, type_bilan_legacy, date_bilan, "
             "conclusion_generale) VALUES (7, 1, 3, 2, 'valide', 'basse_vision', '2025-06-01', 'Conclusion')");

  const auto backup = migrate_assessments(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kAssessmentsVersion + "-"));
  EXPECT_TRUE(tmp_empty());

  Sqlite db(file());
  std::set<std::string> declared;
  // The expected columns are read from the model, so a field added to the assessment without a
  // matching change in the migration makes this test fail.
  for (const auto& c : models::Bilan::fields().table().columns) declared.insert(c.name);
  const auto columns = db.column("SELECT name FROM pragma_table_info('bilans')");
  // Compared as sets because added columns come after the old ones, not in the model's order; the
  // sizes are compared next.
  EXPECT_EQ(std::set<std::string>(columns.begin(), columns.end()), declared);
  EXPECT_EQ(columns.size(), declared.size());
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'bilans' AND name LIKE 'idx%' "
                      "ORDER BY name"),
            (std::vector<std::string>{"idx_bilan_cabinet_date", "idx_bilan_cabinet_ortho", "idx_bilan_cabinet_patient",
                                      "idx_bilan_cabinet_type_date"}));
  // Joining with || gives NULL as soon as one part is NULL, hence the coalesce around bv_stade.
  // The row keeps its three old values, gets 0 for difficultes_lecture and nothing for bv_stade,
  // which reads as vide.
  EXPECT_EQ(db.one("SELECT statut || '|' || type_bilan_legacy || '|' || conclusion_generale || '|' || "
                   "difficultes_lecture || '|' || coalesce(bv_stade, 'vide') FROM bilans WHERE id = 7"),
            "valide|basse_vision|Conclusion|0|vide");
  // SQLite does not enforce the length in a VARCHAR type, so a refusal of 21 characters shows that
  // the column came with its own check. The next statement shows that a short value passes.
  EXPECT_THROW(db.exec("UPDATE bilans SET bv_stade = '" + std::string(21, 'x') + "' WHERE id = 7"), std::runtime_error);
  db.exec("UPDATE bilans SET bv_stade = 'avance', rapport_ia_lexical_state = '{}' WHERE id = 7");

  // Each line reads practice, type, order, active, prompt. So 1:basse_vision:2:1:1 is the third
  // type of practice 1, active, with a prompt. For a NULL prompt the length comparison is NULL as
  // well, and coalesce turns it into sans.
  EXPECT_EQ(db.column("SELECT cabinet_id || ':' || technical_name || ':' || \"order\" || ':' || is_active || ':' || "
                      "coalesce(length(ai_prompt) > 0, 'sans') FROM assessment_types ORDER BY cabinet_id, \"order\""),
            (std::vector<std::string>{"1:orthoptique:0:1:1", "1:neurovisuel:1:1:1", "1:basse_vision:2:1:1",
                                      "2:standard:0:1:sans"}));
  // A second orthoptique type in practice 1 is refused even though it is marked inactive.
  EXPECT_THROW(db.exec("INSERT INTO assessment_types (cabinet_id, name, technical_name, is_active) "
                       "VALUES (1, 'Doublon', 'orthoptique', 0)"),
               std::runtime_error);
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kAssessmentsVersion});
  // The backup was taken before the new table was created.
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM sqlite_master WHERE name = 'assessment_types'"), "0");

  // The second run must find nothing to do. The types still number 3 + 1 = 4, so the defaults were
  // not inserted again.
  EXPECT_FALSE(migrate_assessments(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
  EXPECT_EQ(db.one("SELECT count(*) FROM assessment_types"), "4");
}

// Without a practices table the migration leaves the database alone. With one, a missing
// assessments table is created whole and not treated as an error.
TEST_F(OldDatabase, AssessmentMigrationNeedsPracticesAndCreatesAMissingAssessmentsTable) {
  create({});
  EXPECT_FALSE(migrate_assessments(folder.data()));
  Sqlite setup(file());
  // The table has no specialty_type column, so the migration has to check for the column before it
  // reads it.
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(100))");
  setup.exec("INSERT INTO cabinets (id, nom) VALUES (1, 'Cabinet')");
  ASSERT_TRUE(migrate_assessments(folder.data()));
  Sqlite db(file());
  // The table is new here, so its column count must equal the model's exactly.
  EXPECT_EQ(db.one("SELECT count(*) FROM pragma_table_info('bilans')"),
            std::to_string(models::Bilan::fields().table().columns.size()));
  // No specialty column: the practice counts as an orthoptist's.
  EXPECT_EQ(db.one("SELECT count(*) FROM assessment_types WHERE cabinet_id = 1"), "3");
  EXPECT_FALSE(migrate_assessments(folder.data()));
}

// A data folder of a program without document templates: the practice's rows stay, the table comes with
// its index and accepts the practice's templates.
TEST_F(OldDatabase, DocumentTemplatesTableAddedOnceAfterABackup) {
  // The AI table is complete, so the version row and the backup seen below come from this
  // migration alone.
  create({});
  Sqlite setup(file());
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(100))");
  setup.exec("INSERT INTO cabinets (id, nom) VALUES (1, 'Cabinet')");

  const auto backup = migrate_document_templates(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kDocumentTemplatesVersion + "-"));
  EXPECT_EQ(test::mode_of(*backup), 0600u);
  EXPECT_TRUE(tmp_empty());

  Sqlite db(file());
  // Exact names in exact order: the table is created in one statement, so its order is fixed,
  // unlike that of a table extended column by column.
  EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('document_templates')"),
            (std::vector<std::string>{"id", "cabinet_id", "type_document", "titre", "contenu", "is_active",
                                      "created_at", "updated_at"}));
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_template_cabinet_type'"), "1");
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kDocumentTemplatesVersion});
  EXPECT_EQ(db.one("SELECT count(*) FROM cabinets"), "1");
  // Row counts of tables the migration has no business with, practices and permissions, show that
  // it added a table and did nothing else.
  EXPECT_EQ(db.one("SELECT count(*) FROM permissions"), "4");
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM sqlite_master WHERE name = 'document_templates'"), "0");

  // The insert leaves out is_active and the dates, so it passes only if the table supplies what it
  // needs for them; the next line reads the default of is_active.
  db.exec("INSERT INTO document_templates (cabinet_id, type_document, titre) VALUES (1, 'attestation', 'Présence')");
  EXPECT_EQ(db.one("SELECT is_active FROM document_templates"), "1");
  // Run again with a template stored: the table is recognised as present, no second backup appears
  // and the template is still there.
  EXPECT_FALSE(migrate_document_templates(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
  EXPECT_EQ(db.one("SELECT count(*) FROM document_templates"), "1");
}

// A data folder of a program without e-mail settings: the table comes with its one-row-per-practice rule
// and its defaults, the practice's rows stay.
TEST_F(OldDatabase, EmailSettingsTableAddedOnceAfterABackup) {
  create({});
  Sqlite setup(file());
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(100))");
  setup.exec("CREATE TABLE users (id INTEGER PRIMARY KEY)");
  setup.exec("INSERT INTO cabinets (id, nom) VALUES (1, 'Cabinet')");
  // A data folder that does not exist is treated like one without a database: an empty optional
  // and no exception.
  EXPECT_FALSE(migrate_email_settings(folder.data() / "absent"));

  const auto backup = migrate_email_settings(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kEmailSettingsVersion + "-"));
  EXPECT_TRUE(tmp_empty());
  Sqlite db(file());
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kEmailSettingsVersion});
  EXPECT_EQ(db.one("SELECT count(*) FROM cabinets"), "1");
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM sqlite_master WHERE name = 'parametres_email'"), "0");

  // Only the practice is given, so that the row read next consists of the table's defaults.
  db.exec("INSERT INTO parametres_email (cabinet_id) VALUES (1)");
  // The text reads port 587, TLS on, SSL off, reminder 24 hours before, calendar alarm 1440
  // minutes before, which is the same 24 hours. Changing a default in the model changes this line.
  EXPECT_EQ(db.one("SELECT mail_port || ' ' || mail_use_tls || ' ' || mail_use_ssl || ' ' || rappel_rdv_heures_avant || "
                   "' ' || ics_rappel_minutes FROM parametres_email"),
            "587 1 0 24 1440");
  // The practice already has its row, and the table admits one for each practice.
  EXPECT_THROW(db.exec("INSERT INTO parametres_email (cabinet_id) VALUES (1)"), std::runtime_error);
  EXPECT_FALSE(migrate_email_settings(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// A data folder of a program with the installation's AI row but without the practices' AI settings: the
// practices' table comes as its model declares it, the older row stays as it was.
TEST_F(OldDatabase, AiSettingsTablesAddedOnceKeepingTheInstallationRow) {
  // No database has been created at this point, so this first call checks the start without a
  // file.
  EXPECT_FALSE(migrate_ai_settings(folder.data()));
  create({});
  Sqlite setup(file());
  EXPECT_FALSE(migrate_ai_settings(folder.data()));  // no practices table: not this program's database
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(100))");
  setup.exec("CREATE TABLE users (id INTEGER PRIMARY KEY)");
  setup.exec("INSERT INTO cabinets (id, nom) VALUES (1, 'Cabinet')");

  const auto backup = migrate_ai_settings(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kAiSettingsVersion + "-"));
  Sqlite db(file());
  // Compared with the model's own column count, so a field added to the model later is expected
  // here without an edit to the test.
  EXPECT_EQ(db.one("SELECT count(*) FROM pragma_table_info('parametres_ia')"),
            std::to_string(models::ParametresIA::fields().table().columns.size()));
  EXPECT_EQ(db.one("SELECT count(*) FROM parametres_globaux_ia"), "2");
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kAiSettingsVersion});
  db.exec("INSERT INTO parametres_ia (cabinet_id, created_at) VALUES (1, '2026-12-15 06:00:00')");
  // The three values run together: anonymize_data 1, ia_enabled 0, current_month_usage 0. A new
  // practice therefore starts with anonymising on and the assistant off.
  EXPECT_EQ(db.one("SELECT anonymize_data || ia_enabled || current_month_usage FROM parametres_ia"), "100");
  try {
    // Reaching the next line means that the row was accepted; ADD_FAILURE records this and lets
    // the remaining checks run.
    db.exec("INSERT INTO parametres_ia (cabinet_id) VALUES (1)");
    ADD_FAILURE() << "a second row for the practice";
  } catch (const std::exception&) {
  }
  EXPECT_FALSE(migrate_ai_settings(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// Goes through the cases in which the migration must hold back: no file, no practices table, and a
// templates table that is already there.
TEST_F(OldDatabase, DocumentTemplatesNeedPracticesAndAreAddedOnlyWhenMissing) {
  EXPECT_FALSE(migrate_document_templates(folder.data()));
  EXPECT_FALSE(fs::exists(file()));
  create({});
  EXPECT_FALSE(migrate_document_templates(folder.data()));
  Sqlite setup(file());
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY)");
  // The table has a single column and still counts as present: the migration goes by the table's
  // name and does not compare its columns.
  setup.exec("CREATE TABLE document_templates (id INTEGER PRIMARY KEY)");
  EXPECT_FALSE(migrate_document_templates(folder.data()));
  EXPECT_TRUE(backups(folder.data()).empty());
  // Not even the versions table was created, so a start that has nothing to do leaves no trace in
  // the database.
  EXPECT_EQ(setup.one("SELECT count(*) FROM sqlite_master WHERE name = 'desktop_schema_versions'"), "0");
}

// A data folder holding assessments but no templates: the four template tables come with their keys, and
// deleting an assessment or a template takes what hangs from it.
TEST_F(OldDatabase, BilanTemplateTablesAddedOnceWithTheirKeysAndCascades) {
  // The tables the templates refer to are set up in a reduced form, with just the columns needed
  // here. One of the four template tables exists already, so the migration has to decide table by
  // table.
  create({});
  Sqlite setup(file());
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(100))");
  setup.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, username VARCHAR(80))");
  setup.exec("CREATE TABLE assessment_types (id INTEGER PRIMARY KEY, cabinet_id INTEGER, technical_name VARCHAR(50))");
  setup.exec("CREATE TABLE bilans (id INTEGER PRIMARY KEY, cabinet_id INTEGER NOT NULL)");
  setup.exec("INSERT INTO cabinets (id, nom) VALUES (1, 'Cabinet')");
  setup.exec("INSERT INTO users (id, username) VALUES (1, 'claire')");
  setup.exec("INSERT INTO bilans (id, cabinet_id) VALUES (1, 1), (2, 1)");
  // An earlier partial attempt left one table: only the others are added.
  setup.exec("CREATE TABLE bilan_templates (id INTEGER PRIMARY KEY, cabinet_id INTEGER NOT NULL, user_id INTEGER "
             "NOT NULL, assessment_type_id INTEGER, type_bilan_legacy VARCHAR(20), name VARCHAR(100) NOT NULL, "
             "version INTEGER NOT NULL, is_default BOOLEAN NOT NULL, created_at DATETIME NOT NULL, updated_at "
             "DATETIME NOT NULL)");

  const auto backup = migrate_bilan_templates(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kBilanTemplatesVersion + "-"));
  EXPECT_TRUE(tmp_empty());
  // The tabs table is among those the migration had to add, so it must not be in the backup.
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM sqlite_master WHERE name = 'bilan_template_tabs'"), "0");

  Sqlite db(file());
  // The name order is a reserved word in SQL, which is why the statements below put it in double
  // quotes.
  EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('bilan_template_fields')"),
            (std::vector<std::string>{"id", "tab_id", "field_type", "label", "technical_name", "properties", "order",
                                      "width", "enabled", "is_system", "created_at", "updated_at"}));
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_field_value_bilan_field'"), "1");
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kBilanTemplatesVersion});
  EXPECT_EQ(db.one("SELECT count(*) FROM bilans"), "2");

  // SQLite enforces foreign keys per connection and leaves them off by default. Without this line
  // the deletes below would remove a single level and the cascade checks would fail.
  db.exec("PRAGMA foreign_keys = ON");
  // Builds a chain of template 1, tab 1 and field 1, each pointing at the row before it, with one
  // value of the field for each of the two assessments.
  db.exec("INSERT INTO bilan_templates (id, cabinet_id, user_id, name, version, is_default, created_at, updated_at) "
          "VALUES (1, 1, 1, 'T', 1, 1, '2026-01-01', '2026-01-01')");
  db.exec("INSERT INTO bilan_template_tabs (id, template_id, name, technical_name, created_at) "
          "VALUES (1, 1, 'Onglet', 'onglet', '2026-01-01')");
  db.exec("INSERT INTO bilan_template_fields (id, tab_id, field_type, label, technical_name, created_at, updated_at) "
          "VALUES (1, 1, 'text', 'A', 'a', '2026-01-01', '2026-01-01')");
  // The first field was inserted without an order and took 0 by default, so a second field that
  // asks for 0 in the same tab collides with it.
  EXPECT_THROW(db.exec("INSERT INTO bilan_template_fields (tab_id, field_type, label, technical_name, \"order\", "
                       "created_at, updated_at) VALUES (1, 'text', 'B', 'b', 0, '2026-01-01', '2026-01-01')"),
               std::runtime_error);  // the order is taken in the tab
  db.exec("INSERT INTO bilan_field_values (bilan_id, field_id, value_text, created_at, updated_at) "
          "VALUES (1, 1, 'x', '2026-01-01', '2026-01-01'), (2, 1, 'y', '2026-01-01', '2026-01-01')");
  // Defaults of the field run together: width full, enabled 1, is_system 0.
  EXPECT_EQ(db.one("SELECT width || enabled || is_system FROM bilan_template_fields"), "full10");
  // Deleting assessment 1 takes its value along and leaves that of assessment 2, so 2 values
  // become 1.
  db.exec("DELETE FROM bilans WHERE id = 1");
  EXPECT_EQ(db.one("SELECT count(*) FROM bilan_field_values"), "1");
  // Deletes the top of the chain. Tabs, fields and the remaining value go by cascade through three
  // levels, down to 0.
  db.exec("DELETE FROM bilan_templates");
  EXPECT_EQ(db.one("SELECT count(*) FROM bilan_template_fields"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM bilan_field_values"), "0");

  EXPECT_FALSE(migrate_bilan_templates(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// A data folder whose assessment values were written before the values had their key: two rows of one
// field are merged into the most recently updated (the highest id on a tie), then the key is added.
TEST_F(OldDatabase, FieldValueKeyAddedOnceAfterMergingDuplicates) {
  // The unique key cannot be created while two rows share an assessment and a field, so the
  // migration has to merge them before it adds the key.
  create({});
  EXPECT_FALSE(migrate_field_value_key(folder.data()));  // no values table yet
  Sqlite setup(file());
  setup.exec("CREATE TABLE bilan_field_values (id INTEGER PRIMARY KEY, bilan_id INTEGER NOT NULL, field_id INTEGER "
             "NOT NULL, value_text TEXT, value_json JSON, created_at DATETIME NOT NULL, updated_at DATETIME NOT NULL)");
  // An ordinary index on the same two columns exists already. It does not prevent duplicates, so
  // it must not be mistaken for the key.
  setup.exec("CREATE INDEX idx_field_value_bilan_field ON bilan_field_values (bilan_id, field_id)");
  // Ids run from 1 to 6 in this order. For pair 1/1 the newest update is the middle row, id 2, so
  // neither the first nor the last id may win by position. Pair 1/2 is a tie that id 5 wins, and
  // pair 2/1 has nothing to merge.
  setup.exec("INSERT INTO bilan_field_values (bilan_id, field_id, value_text, created_at, updated_at) VALUES "
             "(1, 1, 'ancien', '2026-01-01', '2026-01-01 08:00:00'), (1, 1, 'récent', '2026-01-01', '2026-03-01 08:00:00'), "
             "(1, 1, 'moyen', '2026-01-01', '2026-02-01 08:00:00'), (1, 2, 'premier', '2026-01-01', '2026-01-01'), "
             "(1, 2, 'second', '2026-01-01', '2026-01-01'), (2, 1, 'seul', '2026-01-01', '2026-01-01')");

  const auto backup = migrate_field_value_key(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kFieldValueKeyVersion + "-"));
  EXPECT_TRUE(tmp_empty());
  // The merge deletes rows for good, so the backup must still hold all six.
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM bilan_field_values"), "6");
  Sqlite db(file());
  // Three of the six rows remain, one for each pair, and each keeps the text of the row that won.
  EXPECT_EQ(db.column("SELECT bilan_id || '/' || field_id || ' ' || value_text FROM bilan_field_values "
                      "ORDER BY bilan_id, field_id"),
            (std::vector<std::string>{"1/1 récent", "1/2 second", "2/1 seul"}));
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kFieldValueKeyVersion});
  // The same insert would have passed before the migration. Now it is refused, because the pair
  // 2/1 is taken.
  EXPECT_THROW(db.exec("INSERT INTO bilan_field_values (bilan_id, field_id, created_at, updated_at) "
                       "VALUES (2, 1, '2026-01-02', '2026-01-02')"),
               std::runtime_error);
  EXPECT_FALSE(migrate_field_value_key(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// Templates hang from assessments, so a database without that table is left alone.
TEST_F(OldDatabase, BilanTemplatesNeedAssessments) {
  EXPECT_FALSE(migrate_bilan_templates(folder.data()));
  create({});
  EXPECT_FALSE(migrate_bilan_templates(folder.data()));
  EXPECT_TRUE(backups(folder.data()).empty());
  // In LIKE an underscore matches any one character, so the pattern covers a table named bilans as
  // well as the template tables.
  EXPECT_EQ(Sqlite(file()).one("SELECT count(*) FROM sqlite_master WHERE name LIKE 'bilan_%'"), "0");
}

// A data folder whose documents predate the office editor's mark: the documents stay as they were, the
// column comes once, after a backup.
TEST_F(OldDatabase, DocumentEditedDocxColumnAddedOnceAfterABackup) {
  // Called before create, so there is no database file yet; the next call has a file but no
  // documents table.
  EXPECT_FALSE(migrate_document_edited_docx(folder.data()));
  create({});
  EXPECT_FALSE(migrate_document_edited_docx(folder.data())) << "no documents table";
  Sqlite setup(file());
  setup.exec("CREATE TABLE documents (id INTEGER PRIMARY KEY, docx_path VARCHAR(500))");
  setup.exec("INSERT INTO documents (id, docx_path) VALUES (1, '1/cabinet/patients/1/documents/emis/1.docx')");

  const auto backup = migrate_document_edited_docx(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kDocumentEditedDocxVersion + "-"));
  Sqlite db(file());
  // The new column comes last, because SQLite appends an added column to the table.
  EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('documents')"),
            (std::vector<std::string>{"id", "docx_path", "docx_edite_le"}));
  // NULL means that the document carries no mark of an edit. Existing documents must not receive a
  // date they never had.
  EXPECT_EQ(db.one("SELECT docx_edite_le FROM documents WHERE id = 1"), "NULL");
  EXPECT_EQ(db.one("SELECT docx_path FROM documents WHERE id = 1"), "1/cabinet/patients/1/documents/emis/1.docx");
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kDocumentEditedDocxVersion});
  EXPECT_FALSE(migrate_document_edited_docx(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// Billing sessions written before their comment was folded: the column comes once, filled from each
// comment, so the lookup finds them without accents.
TEST_F(OldDatabase, SeanceCommentFoldedOnceAfterABackup) {
  create({});
  EXPECT_FALSE(migrate_seance_search(folder.data())) << "no seances table";
  Sqlite setup(file());
  setup.exec("CREATE TABLE seances (id INTEGER PRIMARY KEY, cabinet_id INTEGER, patient_id INTEGER, "
             "orthoptiste_id INTEGER, acte_categorie VARCHAR(20), date_seance DATE, montant_total NUMERIC(10, 2), "
             "date_envoi_fse DATE, date_paiement DATE, statut VARCHAR(20), commentaire_seance TEXT, created_at DATETIME)");
  // One comment with accents and capitals, and one that is NULL, because the fill has to cope with
  // both.
  setup.exec("INSERT INTO seances (id, commentaire_seance) VALUES (1, 'Réglé par CHÈQUE'), (2, NULL)");

  const auto backup = migrate_seance_search(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kSeanceSearchVersion + "-"));
  Sqlite db(file());
  // Folding lowers the capitals and drops the accents: Réglé par CHÈQUE becomes regle par cheque.
  // A comment that is NULL stays NULL and does not become an empty text.
  EXPECT_EQ(db.one("SELECT commentaire_search FROM seances WHERE id = 1"), "regle par cheque");
  EXPECT_EQ(db.one("SELECT commentaire_search FROM seances WHERE id = 2"), "NULL");
  EXPECT_EQ(db.one("SELECT count(*) FROM seances"), "2");
  // The same migration also brings this index, so the columns it covers have to be in the table
  // set up above.
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'idx_seance_cabinet_date_stats'"), "1");
  EXPECT_FALSE(migrate_seance_search(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// Appointments written before the calendar texts counted their revisions: each gets revision 0, once.
TEST_F(OldDatabase, AppointmentsGetTheirRevisionNumberOnceAfterABackup) {
  // The appointments table is reduced to the columns this migration touches, among them
  // parent_rdv_id, which the index checked below is about.
  create({});
  EXPECT_FALSE(migrate_ics_sequence(folder.data())) << "no rendezvous table";
  Sqlite setup(file());
  setup.exec("CREATE TABLE rendezvous (id INTEGER PRIMARY KEY, cabinet_id INTEGER, date_debut DATETIME, "
             "statut VARCHAR(20), parent_rdv_id INTEGER)");
  setup.exec("INSERT INTO rendezvous (id, statut) VALUES (1, 'confirmé'), (2, 'annulé')");

  const auto backup = migrate_ics_sequence(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kIcsSequenceVersion + "-"));
  Sqlite db(file());
  // Both rows get 0, the cancelled one included, and neither is left NULL, so that code counting
  // revisions has a number to start from.
  EXPECT_EQ(db.column("SELECT ics_sequence FROM rendezvous ORDER BY id"), (std::vector<std::string>{"0", "0"}));
  EXPECT_EQ(db.one("SELECT statut FROM rendezvous WHERE id = 2"), "annulé");
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'idx_rdv_parent'"), "1")
      << "a removal clears its occurrences' links through the index";
  // Leaves out the new column on purpose: filling the existing rows is not enough, the table
  // itself must supply 0 for rows that come later.
  db.exec("INSERT INTO rendezvous (id, statut) VALUES (3, 'confirmé')");
  EXPECT_EQ(db.one("SELECT ics_sequence FROM rendezvous WHERE id = 3"), "0") << "a new row takes the default";
  EXPECT_FALSE(migrate_ics_sequence(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// Billing sessions of a program before the statistics: the index of their groupings comes once.
TEST_F(OldDatabase, StatisticsIndexComesOnceAfterABackup) {
  create({});
  EXPECT_FALSE(migrate_statistics_index(folder.data())) << "no seances table";
  Sqlite setup(file());
  // Has each column the index names. An index cannot be created on a column that the table lacks.
  setup.exec("CREATE TABLE seances (id INTEGER PRIMARY KEY, cabinet_id INTEGER, acte_type_id INTEGER, "
             "orthoptiste_id INTEGER, date_seance DATE, montant_total NUMERIC(10, 2), date_envoi_fse DATE, "
             "statut VARCHAR(20))");
  setup.exec("INSERT INTO seances (id, cabinet_id, acte_type_id, date_seance, statut) VALUES "
             "(1, 1, 1, '2025-01-10', 'Payé'), (2, 1, 2, '2025-02-10', 'Rejeté')");

  const auto backup = migrate_statistics_index(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kStatisticsIndexVersion + "-"));
  Sqlite db(file());
  EXPECT_EQ(db.one("SELECT count(*) FROM seances"), "2");
  EXPECT_EQ(db.column("SELECT name FROM pragma_index_info('idx_seance_cabinet_date_statistics') ORDER BY seqno"),
            (std::vector<std::string>{"cabinet_id", "date_seance", "acte_type_id", "orthoptiste_id", "statut",
                                      "montant_total", "date_envoi_fse", "id"}));
  EXPECT_FALSE(migrate_statistics_index(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// Tasks of a program before the board was read as one range: the index comes once, the tasks stay.
TEST_F(OldDatabase, TaskBoardIndexComesOnceAfterABackup) {
  create({});
  EXPECT_FALSE(migrate_task_board_index(folder.data())) << "no taches table";
  Sqlite setup(file());
  setup.exec("CREATE TABLE taches (id INTEGER PRIMARY KEY, cabinet_id INTEGER NOT NULL, titre VARCHAR(200) NOT NULL, "
             "colonne_id INTEGER NOT NULL, is_active BOOLEAN, is_archived BOOLEAN, ordre INTEGER)");
  // One open task and one archived task, so that both states are present when the index is built.
  setup.exec("INSERT INTO taches (cabinet_id, titre, colonne_id, is_active, is_archived, ordre) VALUES "
             "(1, 'Rappeler', 1, 1, 0, 0), (1, 'Classer', 1, 1, 1, 1)");

  const auto backup = migrate_task_board_index(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kTaskBoardIndexVersion + "-"));
  Sqlite db(file());
  EXPECT_EQ(db.one("SELECT count(*) FROM taches"), "2");
  // The three leading columns are compared for equality and ordre comes last, so one practice's
  // active, unarchived tasks lie side by side, already in board order.
  EXPECT_EQ(db.column("SELECT name FROM pragma_index_info('idx_tache_cabinet_archive') ORDER BY seqno"),
            (std::vector<std::string>{"cabinet_id", "is_archived", "is_active", "ordre"}));
  EXPECT_FALSE(migrate_task_board_index(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// Tables of a program that did not index their links: the indexes come once, where the table has the
// column; a listed column the table lacks is no reason to run again.
TEST_F(OldDatabase, ForeignKeyIndexesComeOnceAfterABackup) {
  create({});
  // Two tables, set up so that one has its link columns and the other lacks one that the migration
  // lists.
  Sqlite setup(file());
  setup.exec("CREATE TABLE seances (id INTEGER PRIMARY KEY, cabinet_id INTEGER, patient_id INTEGER, bilan_id INTEGER, "
             "date_seance DATE)");
  setup.exec("CREATE INDEX idx_seance_cabinet ON seances (cabinet_id, date_seance)");
  setup.exec("CREATE TABLE bilans (id INTEGER PRIMARY KEY, cabinet_id INTEGER)");
  // One of the links is NULL, which an index accepts, and one points at an assessment that does
  // not exist; neither may stop the migration.
  setup.exec("INSERT INTO seances (id, cabinet_id, patient_id, bilan_id) VALUES (1, 1, 1, NULL), (2, 1, 2, 3)");

  const auto backup = migrate_foreign_key_indexes(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kForeignKeyIndexesVersion + "-"));
  EXPECT_TRUE(tmp_empty());
  Sqlite db(file());
  EXPECT_EQ(db.one("SELECT count(*) FROM seances"), "2");
  // The index name is made of ix_, the table and the column, as in ix_seances_patient_id, and each
  // of these indexes holds that one column.
  for (const char* column : {"patient_id", "bilan_id"})
    EXPECT_EQ(db.column(std::string("SELECT name FROM pragma_index_info('ix_seances_") + column + "')"),
              (std::vector<std::string>{column}));
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'ix_bilans_patient_id'"), "0")
      << "the assessments' table of this program has no patient column";
  // Looks for this migration's own row by its version and does not compare the whole list.
  EXPECT_EQ(db.one("SELECT count(*) FROM desktop_schema_versions WHERE version = '" +
                   std::string(kForeignKeyIndexesVersion) + "'"),
            "1");
  EXPECT_FALSE(migrate_foreign_key_indexes(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// A data folder of a program without session types or templates, whose rehabilitation sessions were
// written before their texts were folded: the tables come, each session's folded text is filled, once.
TEST_F(OldDatabase, SessionTypesAndFoldedSessionTextsComeOnceAfterABackup) {
  // The call that follows has a database but no practices table, and must do nothing.
  create({});
  EXPECT_FALSE(migrate_session_types(folder.data())) << "no cabinets table";
  Sqlite setup(file());
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(200))");
  setup.exec("INSERT INTO cabinets (id, nom) VALUES (1, 'Cabinet')");
  setup.exec("CREATE TABLE seances_reeducation (id INTEGER PRIMARY KEY, cabinet_id INTEGER, patient_id INTEGER, "
             "date_seance DATE, type_reeducation VARCHAR(50), axe_travaille VARCHAR(100), observations TEXT, "
             "created_at DATETIME)");
  // Row 1 has text in both fields. Row 2 has an empty text and a NULL, the two ways in which a
  // field can hold nothing.
  setup.exec("INSERT INTO seances_reeducation (id, axe_travaille, observations) VALUES "
             "(1, 'Équilibre oculaire', 'Très FATIGUÉ'), (2, '', NULL)");

  const auto backup = migrate_session_types(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kSessionTypesVersion + "-"));
  Sqlite db(file());
  // Counting rows does two jobs: a missing table makes the query throw, and a 0 shows that the
  // migration put no rows into the new tables.
  for (const char* table : {"session_types", "session_templates", "session_template_tabs", "session_template_fields",
                            "session_field_values"})
    EXPECT_EQ(db.one(std::string("SELECT count(*) FROM ") + table), "0") << table;
  // The two folded fields are joined by a line break, the axis first.
  EXPECT_EQ(db.one("SELECT search_text FROM seances_reeducation WHERE id = 1"), "equilibre oculaire\ntres fatigue");
  // An empty text and a NULL both count as nothing, so the line break is all that remains. The
  // column must not be NULL, which is what a plain SQL join with the missing observations would
  // give.
  EXPECT_EQ(db.one("SELECT search_text FROM seances_reeducation WHERE id = 2"), "\n");
  EXPECT_EQ(db.one("SELECT count(*) FROM seances_reeducation"), "2");
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'idx_session_type_cabinet'"), "1");
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'idx_seance_redu_cabinet_date'"), "1");
  EXPECT_FALSE(migrate_session_types(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// A data folder of a program without the VAT rates: the table comes, and the expenses already stored get the
// folded text the list's search compares.
TEST_F(OldDatabase, ExpensesGetTheRatesTableAndTheirFoldedTextOnce) {
  create({});
  EXPECT_FALSE(migrate_expenses(folder.data())) << "no expenses table";
  Sqlite setup(file());
  setup.exec("CREATE TABLE depenses (id INTEGER PRIMARY KEY, cabinet_id INTEGER, fournisseur VARCHAR(150), "
             "description TEXT, reference_facture VARCHAR(120), montant_ttc NUMERIC(12, 2))");
  // Each row has a NULL in a different place, the description in the first and the invoice
  // reference in the second, to test how the joined text treats gaps.
  setup.exec("INSERT INTO depenses (id, fournisseur, description, reference_facture) VALUES "
             "(1, 'ÉLECTRICITÉ', NULL, 'Facture 12'), (2, 'Loyer', 'Mars', NULL)");

  const auto backup = migrate_expenses(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kExpensesVersion + "-"));
  Sqlite db(file());
  // Parts are folded and joined by one space, and a NULL part is skipped together with its space.
  // So ÉLECTRICITÉ, NULL and Facture 12 give electricite facture 12 with a single space before
  // facture.
  EXPECT_EQ(db.one("SELECT search_text FROM depenses WHERE id = 1"), "electricite facture 12");
  // Here the last part is missing, and the text ends without a trailing space.
  EXPECT_EQ(db.one("SELECT search_text FROM depenses WHERE id = 2"), "loyer mars");
  EXPECT_EQ(db.one("SELECT count(*) FROM tva_taux"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM depenses"), "2");
  EXPECT_FALSE(migrate_expenses(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// A data folder whose portal accounts came before their session records: the records' table and the
// one-account-per-address key come, the accounts stay.
TEST_F(OldDatabase, PortalSessionsAndTheAddressKeyComeOnce) {
  create({});
  EXPECT_FALSE(migrate_portal_sessions(folder.data())) << "no accounts table";
  Sqlite setup(file());
  setup.exec("CREATE TABLE patient_accounts (id INTEGER PRIMARY KEY, patient_id INTEGER NOT NULL, cabinet_id INTEGER "
             "NOT NULL, email VARCHAR(255) NOT NULL, password_hash VARCHAR(255) NOT NULL)");
  // Two accounts in the same practice with different addresses. The unique key can be built on
  // them; two equal addresses would stand in its way.
  setup.exec("INSERT INTO patient_accounts (id, patient_id, cabinet_id, email, password_hash) VALUES "
             "(1, 1, 1, 'a@exemple.fr', 'x'), (2, 2, 1, 'b@exemple.fr', 'x')");

  const auto backup = migrate_portal_sessions(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kPortalSessionsVersion + "-"));
  Sqlite db(file());
  // The query throws if the table is missing, so the 0 also proves that it was created.
  EXPECT_EQ(db.one("SELECT count(*) FROM patient_sessions"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM patient_accounts"), "2");
  // Looked up by name in the schema, where SQLite lists a named unique index like any other.
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'uq_patient_account_cabinet_email'"), "1");
  EXPECT_FALSE(migrate_portal_sessions(folder.data()));
}

// A data folder whose patients were written before their phones' digits were kept: each row gets the digits
// of its phone (none for a phone without digits), with the column's index, once.
TEST_F(OldDatabase, PatientsGetTheirPhoneDigitsOnce) {
  create({});
  EXPECT_FALSE(migrate_patient_phone_digits(folder.data())) << "no patients table";
  Sqlite setup(file());
  setup.exec("CREATE TABLE patients (id INTEGER PRIMARY KEY, cabinet_id INTEGER, nom VARCHAR(100), "
             "telephone VARCHAR(20))");
  // Three kinds of phone: digits with separators, a text without digits, and NULL.
  setup.exec("INSERT INTO patients (id, cabinet_id, nom, telephone) VALUES "
             "(1, 1, 'DURAND', '06.12.34.56.78'), (2, 1, 'MARTIN', 'inconnu'), (3, 1, 'PETIT', NULL)");

  const auto backup = migrate_patient_phone_digits(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kPatientPhoneDigitsVersion + "-"));
  Sqlite db(file());
  // The separators are dropped and the leading zero is kept, since the digits are stored as text:
  // 06.12.34.56.78 becomes 0612345678.
  EXPECT_EQ(db.one("SELECT telephone_digits FROM patients WHERE id = 1"), "0612345678");
  // No digits gives NULL, not an empty text. An empty text would make each such patient look alike
  // to a search on this column.
  EXPECT_EQ(db.one("SELECT telephone_digits FROM patients WHERE id = 2"), "NULL");
  EXPECT_EQ(db.one("SELECT telephone_digits FROM patients WHERE id = 3"), "NULL");
  EXPECT_EQ(db.one("SELECT count(*) FROM patients"), "3");
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'idx_patient_cabinet_tel_digits'"), "1");
  EXPECT_FALSE(migrate_patient_phone_digits(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// Appointments written before their reason was folded: the column comes once, filled from each reason,
// with the index the search reads, so that the search finds them without accents or capitals.
TEST_F(OldDatabase, AppointmentReasonFoldedOnceAfterABackup) {
  create({});
  EXPECT_FALSE(migrate_rdv_search(folder.data())) << "no appointments table";
  Sqlite setup(file());
  setup.exec("CREATE TABLE rendezvous (id INTEGER PRIMARY KEY, cabinet_id INTEGER, patient_id INTEGER, "
             "orthoptiste_id INTEGER, date_debut DATETIME, date_fin DATETIME, motif VARCHAR(200), statut VARCHAR(20))");
  // Row 2 has an empty reason, which the fill has to keep apart from a missing one.
  setup.exec("INSERT INTO rendezvous (id, cabinet_id, motif) VALUES (1, 1, 'Bilan ORTHOPTIQUE Été'), (2, 1, '')");

  const auto backup = migrate_rdv_search(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kRdvSearchVersion + "-"));
  Sqlite db(file());
  EXPECT_EQ(db.one("SELECT motif_search FROM rendezvous WHERE id = 1"), "bilan orthoptique ete");
  // The empty reason folds to an empty text. A NULL would read as the word NULL here, so the two
  // cannot be confused.
  EXPECT_EQ(db.one("SELECT motif_search FROM rendezvous WHERE id = 2"), "");
  // Folding writes to the new column alone; the reason shown to users keeps its capitals and
  // accents.
  EXPECT_EQ(db.one("SELECT motif FROM rendezvous WHERE id = 1"), "Bilan ORTHOPTIQUE Été");
  EXPECT_EQ(db.one("SELECT count(*) FROM rendezvous"), "2");
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'idx_rdv_cabinet_motif_search'"), "1");
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kRdvSearchVersion});
  EXPECT_FALSE(migrate_rdv_search(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// A data folder of a program without secure-messaging accounts: its users stay, the table comes with its
// unique owner and takes one account per user.
TEST_F(OldDatabase, MSSanteAccountsTableAddedOnceAfterABackup) {
  create({});
  // There is no practices table here: an account belongs to a user, and the users table is enough
  // for this migration.
  Sqlite setup(file());
  setup.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, username VARCHAR(80))");
  setup.exec("INSERT INTO users (id, username) VALUES (1, 'lea'), (2, 'noe')");

  const auto backup = migrate_mssante_settings(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kMSSanteSettingsVersion + "-"));
  EXPECT_TRUE(tmp_empty());

  Sqlite db(file());
  EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('mssante_settings')"),
            (std::vector<std::string>{"id", "user_id", "smtp_host", "smtp_port", "smtp_user", "smtp_password",
                                      "auth_mode", "psc_client_id", "psc_client_secret", "oauth_access_token",
                                      "oauth_refresh_token", "oauth_token_expiry", "use_ssl", "use_starttls",
                                      "is_active", "created_at", "updated_at"}));
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kMSSanteSettingsVersion});
  EXPECT_EQ(db.one("SELECT count(*) FROM users"), "2");
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM sqlite_master WHERE name = 'mssante_settings'"), "0");

  // Gives the owner, the host and the login and leaves the rest to the defaults that the next
  // check reads.
  db.exec("INSERT INTO mssante_settings (user_id, smtp_host, smtp_user) VALUES (1, 'relay', 'lea@x.fr')");
  // Reads as port 587, mode password, then use_ssl 0, use_starttls 1 and is_active 1 run together
  // as 011.
  EXPECT_EQ(db.one("SELECT smtp_port || ' ' || auth_mode || ' ' || use_ssl || use_starttls || is_active "
                   "FROM mssante_settings"),
            "587 password 011");
  // User 1 already has an account. The host and login differ from the first row's, so it is the
  // repeated owner that is refused.
  EXPECT_THROW(db.exec("INSERT INTO mssante_settings (user_id, smtp_host, smtp_user) VALUES (1, 'r', 'x')"),
               std::runtime_error);
  EXPECT_FALSE(migrate_mssante_settings(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// A data folder whose e-mail log predates its kept counts: the counts come from the log's rows, per
// practice, kind and status; the history's covering indexes replace the ones they supersede.
TEST_F(OldDatabase, EmailLogCountsBuiltFromTheLogOnceAfterABackup) {
  create({});
  Sqlite setup(file());
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(100))");
  setup.exec("INSERT INTO cabinets (id, nom) VALUES (1, 'Cabinet'), (2, 'Voisin')");
  setup.exec("CREATE TABLE email_logs (id INTEGER PRIMARY KEY, cabinet_id INTEGER NOT NULL REFERENCES cabinets(id), "
             "destinataire_email VARCHAR(200), type_email VARCHAR(50), statut VARCHAR(20), patient_id INTEGER, "
             "created_at DATETIME)");
  // One of the indexes to be replaced. Its successor has the same name with _id at the end, so the
  // exact list below would show the old one if it had stayed.
  setup.exec("CREATE INDEX idx_email_cabinet_statut_date ON email_logs (cabinet_id, statut, created_at)");
  // Five messages in four groups. The group of practice 1, bilan, envoye has two, so a count of
  // distinct kinds would not pass for a count of rows.
  setup.exec("INSERT INTO email_logs (cabinet_id, type_email, statut) VALUES (1, 'bilan', 'envoye'), "
             "(1, 'bilan', 'envoye'), (1, 'bilan', 'echec'), (1, 'rappel_rdv', 'envoye'), (2, 'bilan', 'envoye')");
  EXPECT_FALSE(migrate_email_log_counts(folder.data() / "absent"));

  const auto backup = migrate_email_log_counts(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kEmailLogCountsVersion + "-"));
  EXPECT_TRUE(tmp_empty());
  Sqlite db(file());
  // Each line reads practice, kind, status, number. The numbers add up to 1 + 2 + 1 + 1 = 5, the
  // size of the log, so no message is lost or counted twice.
  EXPECT_EQ(db.column("SELECT cabinet_id || ' ' || type_email || ' ' || statut || ' ' || n FROM email_log_counts "
                      "ORDER BY cabinet_id, type_email, statut"),
            (std::vector<std::string>{"1 bilan echec 1", "1 bilan envoye 2", "1 rappel_rdv envoye 1", "2 bilan envoye 1"}));
  // The filter on the name leaves out indexes that do not start with the practice, so the list
  // holds just the three covering ones.
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'email_logs' "
                      "AND name LIKE 'idx_email_cabinet%' ORDER BY name"),
            (std::vector<std::string>{"idx_email_cabinet_date_id", "idx_email_cabinet_statut_date_id",
                                      "idx_email_cabinet_type_date_id"}));
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kEmailLogCountsVersion});
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM sqlite_master WHERE name = 'email_log_counts'"), "0");

  // A second run that counted again would double the numbers or make another backup; it must do
  // neither.
  EXPECT_FALSE(migrate_email_log_counts(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// A data folder of a program that kept appointments but no working hours, absences, holidays or weekly
// availability: its appointments stay, the four tables come with their keys, once.
TEST_F(OldDatabase, ScheduleTablesAddedBesideTheAppointmentsOnceAfterABackup) {
  create({});
  // Practices, users and appointments all exist beforehand, which is the state this migration
  // extends.
  Sqlite setup(file());
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(100))");
  setup.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, cabinet_id INTEGER REFERENCES cabinets(id))");
  setup.exec("CREATE TABLE rendezvous (id INTEGER PRIMARY KEY, cabinet_id INTEGER NOT NULL, orthoptiste_id INTEGER, "
             "date_debut DATETIME NOT NULL, date_fin DATETIME NOT NULL, statut VARCHAR(20))");
  setup.exec("INSERT INTO cabinets (id, nom) VALUES (1, 'Cabinet')");
  setup.exec("INSERT INTO users (id, cabinet_id) VALUES (1, 1), (2, 1)");
  setup.exec("INSERT INTO rendezvous (cabinet_id, orthoptiste_id, date_debut, date_fin, statut) VALUES "
             "(1, 1, '2025-03-10 09:00:00', '2025-03-10 09:30:00', 'confirmé')");
  EXPECT_FALSE(migrate_schedule_tables(folder.data() / "absent"));

  const auto backup = migrate_schedule_tables(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kScheduleTablesVersion + "-"));
  EXPECT_TRUE(tmp_empty());
  Sqlite db(file());
  // The query asks for the four names and expects four back, so one table missing shows up as a
  // shorter list.
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name IN ('horaires_travail', "
                      "'absences', 'jours_feries', 'disponibilites_orthoptiste') ORDER BY name"),
            (std::vector<std::string>{"absences", "disponibilites_orthoptiste", "horaires_travail", "jours_feries"}));
  EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('horaires_travail')"),
            (std::vector<std::string>{"id", "cabinet_id", "orthoptiste_id", "jour_semaine", "is_active", "heure_debut",
                                      "heure_fin", "pause_debut", "pause_fin", "created_at", "updated_at",
                                      "created_by"}));
  EXPECT_EQ(db.one("SELECT count(*) FROM rendezvous"), "1");
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kScheduleTablesVersion});
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM sqlite_master WHERE name = 'absences'"), "0");

  // The unique keys hold: one weekly row per practitioner and weekday, one holiday per practice and date.
  db.exec("INSERT INTO disponibilites_orthoptiste (cabinet_id, orthoptiste_id, jour_semaine, heure_debut, heure_fin, "
          "created_by) VALUES (1, 1, 0, '09:00:00', '18:00:00', 1)");
  // Same practitioner and same weekday 0 with other hours: the key does not include the hours, so
  // the second row is refused.
  EXPECT_THROW(db.exec("INSERT INTO disponibilites_orthoptiste (cabinet_id, orthoptiste_id, jour_semaine, heure_debut, "
                       "heure_fin, created_by) VALUES (1, 1, 0, '08:00:00', '12:00:00', 1)"),
               std::runtime_error);
  db.exec("INSERT INTO jours_feries (cabinet_id, date, nom, created_by) VALUES (1, '2025-07-14', 'Fête nationale', 1)");
  // The name differs and the date is the same, so it is the date within the practice that has to
  // be unique.
  EXPECT_THROW(db.exec("INSERT INTO jours_feries (cabinet_id, date, nom, created_by) VALUES (1, '2025-07-14', 'x', 1)"),
               std::runtime_error);
  // The insert did not mention is_active, so a stored holiday counts as active by default.
  EXPECT_EQ(db.one("SELECT is_active FROM jours_feries"), "1");
  EXPECT_FALSE(migrate_schedule_tables(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// The counterpart of the test that adds the table: no file, no users table, then an accounts table
// already in place.
TEST_F(OldDatabase, MSSanteAccountsNeedUsersAndAreAddedOnlyWhenMissing) {
  EXPECT_FALSE(migrate_mssante_settings(folder.data()));
  create({});
  EXPECT_FALSE(migrate_mssante_settings(folder.data()));
  Sqlite setup(file());
  setup.exec("CREATE TABLE users (id INTEGER PRIMARY KEY)");
  // A table with nothing but an id is enough to count as present, so the migration does not try to
  // complete or replace it.
  setup.exec("CREATE TABLE mssante_settings (id INTEGER PRIMARY KEY)");
  EXPECT_FALSE(migrate_mssante_settings(folder.data()));
  EXPECT_TRUE(backups(folder.data()).empty());
}

// A data folder of a program without support tickets gets their table once, with its defaults and indexes,
// and only where its practices and users are.
TEST_F(OldDatabase, SupportTicketsTableAddedOnceAfterABackup) {
  create({});
  // The database exists but has neither practices nor users, so nothing may be created.
  EXPECT_FALSE(migrate_support_tickets(folder.data()));
  Sqlite setup(file());
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(100))");
  setup.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, username VARCHAR(80))");
  setup.exec("INSERT INTO cabinets (id, nom) VALUES (1, 'Cabinet')");
  setup.exec("INSERT INTO users (id, username) VALUES (1, 'lea')");

  const auto backup = migrate_support_tickets(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kSupportTicketsVersion + "-"));
  EXPECT_TRUE(tmp_empty());

  Sqlite db(file());
  EXPECT_EQ(db.column("SELECT name FROM pragma_table_info('support_tickets')"),
            (std::vector<std::string>{"id", "cabinet_id", "user_id", "assigned_agent_id", "subject", "description",
                                      "category", "status", "priority", "is_live_chat", "unread_by_user",
                                      "unread_by_agent", "created_at", "updated_at", "resolved_at", "closed_at"}));
  // A table created new comes with all seven indexes at once, among them
  // idx_support_ticket_created_id and idx_support_ticket_status_priority, which two other
  // migrations add to a table that was made without them.
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = 'support_tickets' "
                      "AND name LIKE 'idx_%' ORDER BY name"),
            (std::vector<std::string>{"idx_support_ticket_agent", "idx_support_ticket_cabinet",
                                      "idx_support_ticket_created", "idx_support_ticket_created_id",
                                      "idx_support_ticket_status", "idx_support_ticket_status_priority",
                                      "idx_support_ticket_user"}));
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kSupportTicketsVersion});
  db.exec("INSERT INTO support_tickets (cabinet_id, user_id, subject, description, created_at, updated_at) "
          "VALUES (1, 1, 'Question', 'Texte', '2026-01-01 10:00:00', '2026-01-01 10:00:00')");
  // Defaults of a new ticket: category autre, status open, priority medium, then no live chat,
  // nothing unread for the user and unread for the agent, run together as 001.
  EXPECT_EQ(db.one("SELECT category || ' ' || status || ' ' || priority || ' ' || is_live_chat || unread_by_user || "
                   "unread_by_agent FROM support_tickets"),
            "autre open medium 001");
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM sqlite_master WHERE name = 'support_tickets'"), "0");
  EXPECT_FALSE(migrate_support_tickets(folder.data()));
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// A data folder that has support tickets but not their thread, history and agents gets those three tables
// once; its tickets stay.
TEST_F(OldDatabase, SupportDeskTablesAddedOnceBesideTheTickets) {
  create({});
  // There is no tickets table yet, and the thread, history and agents' tables make no sense
  // without one.
  EXPECT_FALSE(migrate_support_desk(folder.data()));
  Sqlite setup(file());
  setup.exec("CREATE TABLE cabinets (id INTEGER PRIMARY KEY, nom VARCHAR(100))");
  setup.exec("CREATE TABLE users (id INTEGER PRIMARY KEY, username VARCHAR(80))");
  setup.exec("INSERT INTO cabinets (id, nom) VALUES (1, 'Cabinet')");
  setup.exec("INSERT INTO users (id, username) VALUES (1, 'lea')");
  // The real migration makes the tickets table here, not a hand-written statement, so the second
  // migration meets exactly what the first one leaves. It also makes a backup of its own.
  ASSERT_TRUE(migrate_support_tickets(folder.data()));
  setup.exec("INSERT INTO support_tickets (cabinet_id, user_id, subject, description, created_at, updated_at) "
             "VALUES (1, 1, 'Question', 'Texte', '2026-01-01 10:00:00', '2026-01-01 10:00:00')");

  const auto backup = migrate_support_desk(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kSupportDeskVersion + "-"));
  Sqlite db(file());
  // The underscore in LIKE matches any character, but the names share the prefix, so the list is
  // the three new tables and the tickets.
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'table' AND name LIKE 'support_%' ORDER BY name"),
            (std::vector<std::string>{"support_agent_permissions", "support_messages", "support_status_history",
                                      "support_tickets"}));
  // The tickets' own indexes are left out by table name. The four that remain belong to the
  // messages and the history.
  EXPECT_EQ(db.column("SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_support_%' "
                      "AND tbl_name != 'support_tickets' ORDER BY name"),
            (std::vector<std::string>{"idx_support_history_created", "idx_support_history_ticket",
                                      "idx_support_message_created", "idx_support_message_ticket"}));
  EXPECT_EQ(db.one("SELECT count(*) FROM support_tickets"), "1");
  db.exec("INSERT INTO support_messages (ticket_id, user_id, content, created_at) VALUES (1, 1, 'Bonjour', "
          "'2026-01-01 10:00:00')");
  // Three flags at 0 and no attachments give 000null. The coalesce is needed because joining with
  // a NULL would make the whole text NULL.
  EXPECT_EQ(db.one("SELECT is_internal || is_read || is_from_agent || coalesce(attachments, 'null') FROM support_messages"),
            "000null");
  EXPECT_FALSE(migrate_support_desk(folder.data()));
}

// Support tickets made by a program before the agents' list was read by pages, then before it was
// filtered by state and priority: each index comes once, after a backup of its own, with its columns in
// their order, and the tickets stay.
TEST_F(OldDatabase, SupportTicketIndexesComeOnceEachAfterABackup) {
  using Migration = std::optional<fs::path> (*)(const fs::path&, bool);
  // The two migrations differ in three things: their version, their index and its columns. They
  // run in this order on the same database, so the second starts from what the first left.
  const struct {
    Migration migrate;
    const char* version;
    const char* index;
    std::vector<std::string> columns;
  } cases[] = {
      {migrate_support_ticket_order, kSupportTicketOrderVersion, "idx_support_ticket_created_id", {"created_at", "id"}},
      {migrate_support_ticket_filters, kSupportTicketFiltersVersion, "idx_support_ticket_status_priority",
       {"status", "priority", "created_at", "id"}},
  };
  create({});
  // The second argument is written out because a default argument is not available through a
  // function pointer.
  for (const auto& c : cases) EXPECT_FALSE(c.migrate(folder.data(), false)) << c.version << ": no support tickets";
  Sqlite setup(file());
  setup.exec("CREATE TABLE support_tickets (id INTEGER PRIMARY KEY, cabinet_id INTEGER, user_id INTEGER, "
             "subject VARCHAR(255), description TEXT, status VARCHAR(50) NOT NULL DEFAULT 'open', "
             "priority VARCHAR(50) NOT NULL DEFAULT 'medium', created_at DATETIME, updated_at DATETIME)");
  // The earlier index on the date alone. The new one adds the id, which gives tickets of the same
  // moment a fixed order between pages.
  setup.exec("CREATE INDEX idx_support_ticket_created ON support_tickets (created_at)");
  setup.exec("INSERT INTO support_tickets (cabinet_id, user_id, subject, description, created_at, updated_at) "
             "VALUES (1, 1, 'Question', 'Texte', '2026-01-01 10:00:00', '2026-01-01 10:00:00')");

  std::size_t made = 0;
  for (const auto& c : cases) {
    // Adds the version to each failure message inside the loop, since both cases share the same
    // lines.
    SCOPED_TRACE(c.version);
    const auto backup = c.migrate(folder.data(), false);
    ASSERT_TRUE(backup);
    EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + c.version + "-"));
    Sqlite db(file());
    EXPECT_EQ(db.column(std::string("SELECT name FROM pragma_index_info('") + c.index + "') ORDER BY seqno"),
              c.columns);
    EXPECT_EQ(db.one("SELECT count(*) FROM support_tickets"), "1");
    // Counts this version's row alone, because on the second pass the table also holds the row of
    // the first.
    EXPECT_EQ(db.one(std::string("SELECT count(*) FROM desktop_schema_versions WHERE version = '") + c.version + "'"),
              "1");
    EXPECT_FALSE(c.migrate(folder.data(), false));
    // made grows by one on each pass: 1 backup after the first migration and 2 after the second.
    // The repeated call just above must not have added another.
    EXPECT_EQ(backups(folder.data()).size(), ++made);
  }
}

// Rows still in the write-ahead log of a connection that is open belong to the database and to its backup.
TEST_F(OldDatabase, BackupHoldsWhatIsStillInTheWriteAheadLog) {
  create({"compatible_model"});
  // Must stay open until the backup is made. When the last connection closes, SQLite moves the log
  // into the database file and the test would show nothing.
  Sqlite writer(file());
  // Stops SQLite from moving the log into the main file by itself, so the two rows inserted next
  // stay in the -wal file.
  writer.exec("PRAGMA wal_autocheckpoint=0");
  writer.exec("INSERT INTO parametres_globaux_ia (id, openai_enabled) VALUES (3, 1), (4, 1)");
  // Confirms the situation the test is about before it goes on.
  ASSERT_TRUE(fs::exists(folder.data() / (std::string(kDatabaseFile) + "-wal")));

  const auto backup = migrate_database(folder.data());
  ASSERT_TRUE(backup);
  // Two rows from create and two from the log make 4. A plain copy of the main file could lack the
  // last two.
  EXPECT_EQ(Sqlite(*backup).one("SELECT count(*) FROM parametres_globaux_ia"), "4");
}

struct DamageCase {
  std::string name;
  std::string damage;  // statements that break the database
  std::string message;
};
void PrintTo(const DamageCase& c, std::ostream* os) { *os << c.name; }

class DamagedDatabaseTest : public OldDatabase, public ::testing::WithParamInterface<DamageCase> {};

// A damaged database must be refused before it is copied, so that no backup carries the damage.
// The AI table lacks a column here, so the migration does have work and cannot pass by doing
// nothing.
TEST_P(DamagedDatabaseTest, StopsBeforeAnyBackupAndChangesNothing) {
  create({"compatible_model"});
  // The temporary connection closes at once, so the migration reads the damaged state from the
  // file and not from a schema another connection has loaded.
  Sqlite(file()).exec(GetParam().damage);
  try {
    migrate_database(folder.data());
    FAIL() << "migrated";
  } catch (const DesktopError& e) {
    // Compared in full, because the message tells the user which of the two checks failed.
    EXPECT_STREQ(e.what(), GetParam().message.c_str());
  }
  EXPECT_TRUE(backups(folder.data()).empty());
  // Still 9 - 1 = 8 columns: the missing one was not added.
  EXPECT_EQ(ai_columns(file()).size(), kAiColumns.size() - 1);
  EXPECT_TRUE(tmp_empty());
}

// The first case rewrites the stored definition of an index to descending while its entries stay
// ascending, which an integrity check notices. The second turns enforcement off and stores a
// permission for role 99, which does not exist: the file is intact, but a foreign key check finds
// the row.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedDatabaseTest,
    ::testing::Values(
        DamageCase{"index_out_of_step",
                   "CREATE INDEX idx_perm ON permissions(resource); PRAGMA writable_schema=ON; "
                   "UPDATE sqlite_master SET sql = 'CREATE INDEX idx_perm ON permissions(resource DESC)' WHERE name = 'idx_perm'",
                   kIntegrityFailed},
        DamageCase{"orphan_row", "PRAGMA foreign_keys=OFF; INSERT INTO permissions (role_id, resource, action) VALUES (99, 'x', 'y')",
                   kForeignKeysFailed}),
    [](const auto& info) { return info.param.name; });

// Another process holding application.lock, as a running program does.
class LockHolder {
 public:
  // Forks a child that takes the lock and keeps it until it is told to stop. One pipe tells the
  // parent whether the lock was taken, the other tells the child to end. The constructor returns
  // once the lock is held, so the test needs no waiting time.
  explicit LockHolder(const fs::path& directory) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe");
    // Built before the fork, so that the child has only system calls to make. Allocating memory in
    // a forked child can hang if another thread held the allocator's lock.
    const std::string lock = (directory / kLockFile).string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // The child opens the file itself: an flock lock belongs to the open file, and a descriptor
      // inherited from the parent would share one lock with it.
      const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      const char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      // The read below blocks with the lock still held, until the destructor writes one byte. The
      // child then leaves with _exit, which skips the parent's test cleanup, and the lock goes
      // with its descriptor.
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    // Starts as a failure. If the fork fails or the child dies before it writes, the read meets
    // the end of the pipe, ok stays 0 and the constructor throws.
    char ok = '0';
    (void)!::read(ready[0], &ok, 1);
    ::close(ready[0]);
    if (ok != '1') throw std::runtime_error("the second process could not take the lock");
  }
  // Tells the child to end and waits for it. Once the destructor has returned, the lock is free
  // and no finished child process is left behind.
  ~LockHolder() {
    (void)!::write(release_, "x", 1);
    ::close(release_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

// The lock is checked before a migration looks at its tables. This database has no practices
// table, so several of these migrations would otherwise return without doing anything, yet here
// each one has to report the lock.
TEST_F(OldDatabase, AnotherRunningInstanceStopsTheMigrationsBeforeAnyChange) {
  create({"compatible_model"});
  {
    // Lives in its own block, so the other process has ended before the last call of the test.
    LockHolder other(folder.data());
    // Takes the address of eleven migrations that share one signature; like the pointers above,
    // they need their second argument written out.
    for (auto* migrate : {&migrate_database, &migrate_ai_permissions, &migrate_document_templates, &migrate_assessments,
                          &migrate_bilan_templates, &migrate_email_settings, &migrate_document_edited_docx,
                          &migrate_mssante_settings, &migrate_ai_settings, &migrate_field_value_key,
                          &migrate_schedule_tables}) {
      try {
        migrate(folder.data(), false);
        FAIL() << "migrated while another process held the lock";
      } catch (const DesktopError& e) {
        // The exact message matters: any other DesktopError, such as one for a damaged database,
        // would also land in this handler.
        EXPECT_STREQ(e.what(), kLockHeld);
      }
    }
    // No backup and still eight columns, so the refusal came before the first write.
    EXPECT_TRUE(backups(folder.data()).empty());
    EXPECT_EQ(ai_columns(file()).size(), kAiColumns.size() - 1);
  }
  // Once the other program has stopped, the same start goes through.
  EXPECT_TRUE(migrate_database(folder.data()));
}

// A permission differs from a column: an administrator may remove it on purpose. So the version
// row, and not the absence of the permission, has to decide whether the migration still has work.
TEST_F(OldDatabase, PermissionGivenToPractitionerRolesOnceAndItsWithdrawalKept) {
  create({});
  const auto backup = migrate_ai_permissions(folder.data());
  ASSERT_TRUE(backup);
  EXPECT_TRUE(backup->filename().string().starts_with(std::string("before-") + kChatbotPermissionVersion + "-"));
  Sqlite db(file());
  // Reads the roles that hold the permission at the moment of the call, so it serves both before
  // and after the withdrawal.
  const auto holders = [&] {
    return db.column("SELECT r.name FROM permissions p JOIN roles r ON r.id = p.role_id "
                     "WHERE p.resource = 'ai' AND p.action = 'use' ORDER BY r.name");
  };
  // The practitioner role gains the permission, the secretary role does not, and the administrator
  // role, which had it, appears once and not twice.
  EXPECT_EQ(holders(), (std::vector<std::string>{"Admin", "Praticien"}));
  // 4 rows from create plus the one that was added.
  EXPECT_EQ(db.one("SELECT count(*) FROM permissions"), "5");
  EXPECT_FALSE(db.one("SELECT created_at FROM permissions WHERE role_id = 2 AND resource = 'ai'").empty());
  EXPECT_EQ(db.column("SELECT version FROM desktop_schema_versions"), std::vector<std::string>{kChatbotPermissionVersion});
  EXPECT_TRUE(tmp_empty());

  // An administrator withdraws it; the next starts leave it withdrawn and make no backup.
  db.exec("DELETE FROM permissions WHERE role_id = 2 AND resource = 'ai'");
  // Run twice, to show that a start that finds nothing to do does not change what the next one
  // finds.
  EXPECT_FALSE(migrate_ai_permissions(folder.data()));
  EXPECT_FALSE(migrate_ai_permissions(folder.data()));
  EXPECT_EQ(holders(), std::vector<std::string>{"Admin"});
  EXPECT_EQ(backups(folder.data()).size(), 1u);
}

// A change the migration did not make (here a trigger writing elsewhere) shows in the row counts.
TEST_F(OldDatabase, UnexpectedRowCountsRollBackAndKeepTheBackup) {
  create({});
  Sqlite setup(file());
  setup.exec("CREATE TABLE journal (id INTEGER PRIMARY KEY, texte TEXT)");
  // Fires when the migration inserts its permission and writes one row to journal, a table whose
  // count should not move.
  setup.exec("CREATE TRIGGER trace AFTER INSERT ON permissions BEGIN INSERT INTO journal (texte) VALUES ('ajout'); END");
  try {
    migrate_ai_permissions(folder.data());
    FAIL() << "migrated";
  } catch (const DesktopError& e) {
    EXPECT_STREQ(e.what(), kPermissionCountsUnexpected);
  }
  Sqlite db(file());
  // All that was written inside the transaction is undone: the permission, so 4 rows again, the
  // trigger's row, and the versions table, whose creation SQLite can roll back like any other
  // write.
  EXPECT_EQ(db.one("SELECT count(*) FROM permissions"), "4");
  EXPECT_EQ(db.one("SELECT count(*) FROM journal"), "0");
  EXPECT_EQ(db.one("SELECT count(*) FROM sqlite_master WHERE name = 'desktop_schema_versions'"), "0");
  // The backup was made before the change that failed, and it stays available.
  EXPECT_EQ(backups(folder.data()).size(), 1u);
  EXPECT_TRUE(tmp_empty());
}

// Each migration makes its own backup, so the second one already contains the first one's change
// and either step can be undone alone.
TEST_F(OldDatabase, TwoMigrationsInOneStartMakeTwoBackups) {
  create({"compatible_model"});
  const auto first = migrate_database(folder.data());
  const auto second = migrate_ai_permissions(folder.data());
  // Both are checked before either is dereferenced on the next line.
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(backups(folder.data()).size(), 2u);
  EXPECT_EQ(Sqlite(file()).column("SELECT version FROM desktop_schema_versions ORDER BY version"),
            (std::vector<std::string>{kAiCompatibleVersion, kChatbotPermissionVersion}));
}

// Restoring replaces the current database, so that one is saved first under the prefix
// before-restore-. A mistaken restore can then be taken back in the same way.
TEST_F(OldDatabase, RestorePutsABackupBackAfterSavingTheCurrentDatabase) {
  create({"compatible_model"});
  const auto backup = migrate_database(folder.data());
  ASSERT_TRUE(backup);
  ASSERT_EQ(ai_columns(file()).size(), kAiColumns.size());

  restore_database(folder.data(), *backup);
  // Back to 9 - 1 = 8 columns, the state before the migration, with both rows present.
  EXPECT_EQ(ai_columns(file()).size(), kAiColumns.size() - 1);
  EXPECT_EQ(Sqlite(file()).one("SELECT count(*) FROM parametres_globaux_ia"), "2");
  int before_restore = 0;
  // The folder now also holds the migration's backup, so the saved copy is picked out by its
  // prefix. It has all nine columns, which shows it was taken before the replacement.
  for (const auto& b : backups(folder.data()))
    if (b.filename().string().starts_with("before-restore-")) {
      ++before_restore;
      EXPECT_EQ(ai_columns(b).size(), kAiColumns.size());
    }
  EXPECT_EQ(before_restore, 1);
}

// Tries three paths that are not backups of this folder, then a proper backup while the database
// is missing.
TEST_F(OldDatabase, RestoreTakesOnlyABackupOfTheFolderAndNeedsTheDatabase) {
  create({"compatible_model"});
  const auto backup = migrate_database(folder.data());
  ASSERT_TRUE(backup);
  const fs::path outside = folder.root() / "copie.sqlite3";
  // A byte-for-byte copy of a good backup, so its content gives no reason to refuse it; its place
  // outside the backups folder does.
  fs::copy_file(*backup, outside);
  // The link lies inside the backups folder but leads outside it, so comparing the folder part of
  // the path as written would not be enough.
  fs::create_symlink(outside, folder.data() / "backups" / "lien.sqlite3");

  // The third path is in the right folder but does not exist. All three give the same message.
  for (const fs::path& candidate : {outside, folder.data() / "backups" / "lien.sqlite3", folder.data() / "backups" / "absente.sqlite3"}) {
    try {
      restore_database(folder.data(), candidate);
      FAIL() << candidate;
    } catch (const DesktopError& e) {
      EXPECT_STREQ(e.what(), kBackupOutside) << candidate;
    }
  }
  fs::remove(file());
  // The log goes too, so that nothing of the old database remains. fs::remove returns false
  // without an error when the file is not there.
  fs::remove(folder.data() / (std::string(kDatabaseFile) + "-wal"));
  try {
    restore_database(folder.data(), *backup);
    FAIL() << "restored without a database";
  } catch (const DesktopError& e) {
    // The backup itself is valid here, so the message has to name the missing database and not the
    // backup.
    EXPECT_STREQ(e.what(), kDatabaseMissing);
  }
}

}  // namespace
}  // namespace qn::desktop
