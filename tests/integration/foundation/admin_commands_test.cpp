// The operators' commands on fixtures: their exact output and what they change.
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/foundation/commands.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/depense.hpp"
#include "app/models/patient.hpp"
#include "app/services/billing/depenses_service.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
using sql::Timestamp;

// value() throws when the text cannot be parsed, so a mistyped date stops the test instead of
// giving a wrong time. Both plain dates and dates with a time are passed in below.
Timestamp at(const char* text) { return sql::parse_timestamp(text).value(); }

// The parent folders come first because an output stream does not create them and would fail
// silently. The stream is a temporary, closed at the end of its statement, so the content is on
// disk before a caller changes the file's time or permissions.
void write_file(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

// A missing file reads as an empty string without an error, so compare the result with non-empty
// text if the file has to exist.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives each test a new database with one practice, one practitioner and one patient, plus a
// private folder that stands for the files root. Rows and files are made separately, by bilan and
// write_file, so a test can have either without the other.
class MigrateBilanPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::fresh_database();
    auto s = db->session();
    cabinet = models::Cabinet::create_default_cabinet(s).id;
    user = test::make_user(s, cabinet, "ortho", "Praticien");
    models::Patient p;
    p.cabinet_id = cabinet;
    p.nom = "MARTIN";
    p.prenom = "Léa";
    p.sexe = "F";
    p.date_naissance = at("2015-06-01");
    p.created_by = user;
    patient = models::Patient::create(s, p).id;
    // Needed because bilan and stored_path open sessions of their own, which would not see
    // uncommitted rows.
    s.commit();
    // The process id keeps test programs running at the same time apart. Anything left under the
    // same name by an earlier run is removed, and the folder itself appears only once write_file
    // needs it.
    root = fs::temp_directory_path() / ("qn-migrate-" + std::to_string(::getpid()) + "-" + std::to_string(cabinet));
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }

  // Stores a report path as given, null and empty included, without creating the file. It commits
  // in its own session so that the command under test can see the row.
  std::int64_t bilan(const char* date_bilan, const char* created, std::optional<std::string> path,
                     std::optional<std::string> legacy_type = std::nullopt) {
    auto s = db->session();
    models::Bilan b;
    b.cabinet_id = cabinet;
    b.patient_id = patient;
    b.orthophoniste_id = user;
    b.date_bilan = at(date_bilan);
    b.date_creation = at(created);
    b.type_bilan_legacy = legacy_type;
    b.rapport_ia_docx_path = path;
    const auto id = models::Bilan::create(s, b).id;
    s.commit();
    return id;
  }

  // Null and empty both come back as "", so this cannot tell a cleared path from one that was
  // never set.
  std::string stored_path(std::int64_t id) {
    auto s = db->session();
    return models::Bilan::find(s, id)->rapport_ia_docx_path.value_or("");
  }

  // Spelled out by hand instead of asking the editor service, so that the expected paths are
  // independent of the code under test. It is relative to the files root and ends with a slash.
  std::string dir() const {
    return std::to_string(cabinet) + "/cabinet/patients/" + std::to_string(patient) + "/bilans/";
  }

  std::shared_ptr<sql::Database> db;
  std::int64_t cabinet = 0, user = 0, patient = 0;
  fs::path root;
};

TEST_F(MigrateBilanPaths, ReportPathFollowsTheAssessmentDateCreationTimeAndType) {
  auto s = db->session();
  models::Bilan b;
  b.cabinet_id = cabinet;
  b.patient_id = patient;
  // The two dates differ on purpose: the day in the name, 04032024, comes from the assessment
  // date, and the time, 1407, from the creation time with its seconds dropped. With no type set,
  // the name says orthoptique.
  b.date_bilan = at("2024-03-04");
  b.date_creation = at("2024-03-05 14:07:59");
  EXPECT_EQ(services::editor::generate_bilan_docx_path(s, b), dir() + "bilan-orthoptique-04032024-1407.docx");
  b.type_bilan_legacy = "basse_vision";
  // Only the type and assessment date change, so the time part must stay 1407.
  b.date_bilan = at("2025-12-31");
  EXPECT_EQ(services::editor::generate_bilan_docx_path(s, b), dir() + "bilan-basse_vision-31122025-1407.docx");
}

// A null path and an empty one both count as having no report. The command then stops after its
// message, without a summary, and still returns 0.
TEST_F(MigrateBilanPaths, NothingToMigrate) {
  bilan("2024-03-04", "2024-03-04 10:00:00", std::nullopt);
  bilan("2024-03-04", "2024-03-04 10:00:00", "");
  std::ostringstream out;
  EXPECT_EQ(commands::migrate_bilan_paths(*db, root, false, out), 0);
  EXPECT_EQ(out.str(),
            "=== Migration des chemins de bilans OnlyOffice ===\n\n"
            "Aucun bilan avec rapport DOCX trouvé\n");
}

// One assessment per outcome: b1 is copied, b2 has no source file, b3 already has its new path, b4
// finds its destination taken and b5 points outside the files root. The dry run and the real run
// start from this same set.
class MigrateBilanPathsRuns : public MigrateBilanPaths {
 protected:
  void SetUp() override {
    MigrateBilanPaths::SetUp();
    b1 = bilan("2024-03-04", "2024-03-05 14:07:00", "bilans/rapport_ia/1.docx");
    write_file(root / "bilans/rapport_ia/1.docx", "rapport un");
    // Permissions and time are set away from what a newly created file would normally get, so a
    // copy that failed to carry them over would differ from its source.
    fs::permissions(root / "bilans/rapport_ia/1.docx", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    fs::last_write_time(root / "bilans/rapport_ia/1.docx", fs::file_time_type::clock::now() - std::chrono::hours(48));
    b2 = bilan("2024-03-04", "2024-03-04 09:00:00", "bilans/rapport_ia/absent.docx");
    // Worked out before the row is made because b3 has to store exactly the path the command would
    // generate: 6 March 2024 at 08:05 gives 06032024-0805.
    new3 = dir() + "bilan-neurovisuel-06032024-0805.docx";
    b3 = bilan("2024-03-06", "2024-03-06 08:05:00", new3, "neurovisuel");
    write_file(root / new3, "rapport trois");
    b4 = bilan("2024-03-07", "2024-03-07 10:00:00", "bilans/rapport_ia/4.docx");
    new4 = dir() + "bilan-orthoptique-07032024-1000.docx";
    write_file(root / "bilans/rapport_ia/4.docx", "rapport quatre");
    // Its text differs from the source's "rapport quatre", so overwriting the destination would be
    // noticed.
    write_file(root / new4, "déjà là");
    b5 = bilan("2024-03-08", "2024-03-08 10:00:00", "../secret.docx");
    new1 = dir() + "bilan-orthoptique-04032024-1407.docx";
  }

  // Builds the whole output, with the assessments in creation order. The totals are the same in
  // both modes: 1 migrated (b1), 3 skipped (b2, b3, b4) and 1 error (b5). A new case in SetUp
  // changes these numbers and the 5 in the heading.
  std::string expected(bool dry_run) const {
    const auto id = [](std::int64_t v) { return std::to_string(v); };
    std::string out = "=== Migration des chemins de bilans OnlyOffice ===\n\n";
    if (dry_run) out += "  MODE DRY-RUN: Aucune modification ne sera effectuée\n\n";
    out += " 5 bilans avec rapport DOCX trouvés\n\n";
    out += "Bilan " + id(b1) + ":\n   Ancien: bilans/rapport_ia/1.docx\n   Nouveau: " + new1 + "\n";
    out += dry_run ? "   [DRY-RUN] Serait copié\n" : "    Copié avec succès\n";
    out += "  Bilan " + id(b2) + ": fichier introuvable bilans/rapport_ia/absent.docx\n";
    out += "Bilan " + id(b3) + ": déjà migré\n";
    out += "  Bilan " + id(b4) + ": fichier de destination existe déjà " + new4 + "\n";
    // Kept in a variable because the same text appears twice, once in its place in the run and
    // again in the closing list of errors.
    const std::string error = "Bilan " + id(b5) + ": chemin hors du dossier des fichiers: ../secret.docx";
    out += " " + error + "\n";
    if (!dry_run) out += "\n Base de données mise à jour\n";
    out += "\n=== Résumé de la migration ===\nTotal bilans: 5\nMigrés: 1\n  Ignorés: 3\nErreurs: 1\n";
    out += "\n Liste des erreurs:\n  - " + error + "\n";
    if (dry_run) out += "\n Pour effectuer la migration réelle, exécutez:\n   quillarion migrate-bilan-paths\n";
    return out;
  }

  std::int64_t b1 = 0, b2 = 0, b3 = 0, b4 = 0, b5 = 0;
  std::string new1, new3, new4;
};

TEST_F(MigrateBilanPathsRuns, DryRunSaysWhatItWouldDoAndChangesNothing) {
  std::ostringstream out;
  // The result is 0 even though b5 is reported as an error: one bad path does not make the command
  // fail.
  EXPECT_EQ(commands::migrate_bilan_paths(*db, root, true, out), 0);
  EXPECT_EQ(out.str(), expected(true));
  // The output counts b1 as migrated even in a dry run, so the missing copy and the unchanged path
  // are what prove that nothing was done.
  EXPECT_FALSE(fs::exists(root / new1));
  EXPECT_EQ(stored_path(b1), "bilans/rapport_ia/1.docx");
  EXPECT_EQ(read_file(root / new4), "déjà là");
}

TEST_F(MigrateBilanPathsRuns, CopiesKeepingTheOldFileItsTimesAndPermissions) {
  std::ostringstream out;
  EXPECT_EQ(commands::migrate_bilan_paths(*db, root, false, out), 0);
  EXPECT_EQ(out.str(), expected(false));
  const fs::path old_file = root / "bilans/rapport_ia/1.docx";
  EXPECT_EQ(read_file(root / new1), "rapport un");
  EXPECT_EQ(read_file(old_file), "rapport un");
  // The source was dated 48 hours back in SetUp, so a copy stamped with the current time could not
  // match.
  EXPECT_EQ(fs::last_write_time(root / new1), fs::last_write_time(old_file));
  EXPECT_EQ(fs::status(root / new1).permissions(), fs::status(old_file).permissions());
  EXPECT_EQ(stored_path(b1), new1);
  // The others keep their paths; an existing destination is never replaced.
  EXPECT_EQ(stored_path(b2), "bilans/rapport_ia/absent.docx");
  EXPECT_EQ(stored_path(b4), "bilans/rapport_ia/4.docx");
  EXPECT_EQ(read_file(root / new4), "déjà là");
  EXPECT_EQ(stored_path(b5), "../secret.docx");
}

// Four recurring expenses of which only the rent, loyer, can be generated on 2024-06-20. Assurance
// falls due a day later, Abonnement is inactive, and Ménage belongs to a practice that is itself
// inactive.
class RecurringExpenses : public ::testing::Test {
 protected:
  void SetUp() override {
    db = test::fresh_database();
    auto s = db->session();
    principal = models::Cabinet::create_default_cabinet(s).id;
    models::Cabinet other;
    other.nom = "Cabinet Voisin";
    other.is_active = false;
    voisin = models::Cabinet::create(s, other).id;
    // User 1 is not the templates' creator: the expenses must not be attributed to it.
    const auto first_user = test::make_user(s, principal, "admin1", "Admin");
    // If the first user had another id, the later creator checks would no longer rule out
    // attribution to user 1. A fatal failure here also keeps the test body from running.
    ASSERT_EQ(first_user, 1);
    creator = test::make_user(s, principal, "ortho", "Praticien");
    const auto categorie = [&](std::int64_t cabinet_id) {
      models::DepenseCategorie c;
      c.cabinet_id = cabinet_id;
      c.nom = "Loyer et charges";
      c.type = "fixe";
      return models::DepenseCategorie::create(s, c).id;
    };
    const auto cat_principal = categorie(principal), cat_voisin = categorie(voisin);
    // Amounts are in cents and the rate in hundredths of a percent: 10000 at 550 is 100.00 € at
    // 5.5 %, so the tax is 550 and the total 10550.
    loyer = recurrence(s, principal, cat_principal, "Loyer", 10000, 550, "2024-03-20", true);
    recurrence(s, principal, cat_principal, "Assurance", 5000, 0, "2024-06-21", true);
    recurrence(s, principal, cat_principal, "Abonnement", 2000, 2000, "2023-01-01", false);
    recurrence(s, voisin, cat_voisin, "Ménage", 3000, 2000, "2024-01-01", true);
    s.commit();
  }

  // Reads creator, so SetUp must have made that user first. It works in the caller's session and
  // leaves the commit to it.
  std::int64_t recurrence(sql::Session& s, std::int64_t cabinet_id, std::int64_t categorie_id, const char* fournisseur,
                          std::int64_t ht, std::int64_t rate, const char* due, bool active) {
    models::DepenseRecurrente r;
    r.cabinet_id = cabinet_id;
    r.categorie_id = categorie_id;
    r.fournisseur = fournisseur;
    r.montant_ht = ht;
    r.tva_taux = rate;
    r.next_occurrence = at(due);
    r.is_active = active;
    r.created_by = creator;
    r.mode_paiement = "prelevement";
    return models::DepenseRecurrente::create(s, r).id;
  }

  // (date, amount including VAT, creator) of each expense, by date.
  std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> expenses() {
    auto s = db->session();
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t>> out;
    // The column list comes from the model so that from_row finds what it reads, and the ordering
    // makes the rows comparable with a fixed list.
    for (const auto& r : s.query("SELECT " + models::Depense::fields().select_list() + " FROM depenses ORDER BY date_depense")) {
      const auto d = models::Depense::from_row(r);
      // Checked for every row, so an expense made from one of the other three recurrences fails
      // any test that calls this helper.
      EXPECT_EQ(d.depense_recurrente_id, loyer);
      EXPECT_EQ(d.mode_paiement, "prelevement");
      out.emplace_back(utils::iso_date(d.date_depense), d.montant_ttc, d.created_by);
    }
    return out;
  }

  std::shared_ptr<sql::Database> db;
  std::int64_t principal = 0, voisin = 0, creator = 0, loyer = 0;
};

TEST_F(RecurringExpenses, ARecurrenceDueThreeMonthsAgoMakesOneExpenseARun) {
  const Timestamp today = at("2024-06-20");
  std::ostringstream first;
  EXPECT_EQ(commands::generate_recurrent_depenses(*db, today, first), 0);
  EXPECT_EQ(first.str(),
            "=== Génération des dépenses récurrentes - 2024-06-20 ===\n\n"
            "Cabinet Cabinet Principal: 1 récurrences échues\n"
            "    Loyer: 105.50€\n"
            "\n=== Résumé ===\n"
            " 1 dépenses générées\n");
  using Rows = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;
  // The expense bears the due date, 2024-03-20, and not the day of the run.
  EXPECT_EQ(expenses(), (Rows{{"2024-03-20", 10550, creator}}));

  std::ostringstream second;
  commands::generate_recurrent_depenses(*db, today, second);
  // The first run moved the due date on by one month, so the second makes the April expense.
  // Several months overdue are thus caught up one run at a time.
  EXPECT_EQ(expenses(), (Rows{{"2024-03-20", 10550, creator}, {"2024-04-20", 10550, creator}}));
  auto s = db->session();
  const auto r = models::DepenseRecurrente::find(s, loyer).value();
  // Still earlier than the run's date, so a third run would have May to generate. last_generation
  // below holds the due date just handled, not the day it was run.
  EXPECT_EQ(utils::iso_date(r.next_occurrence), "2024-05-20");
  EXPECT_EQ(utils::iso_date(r.last_generation.value()), "2024-04-20");
}

TEST_F(RecurringExpenses, ADueDateTakenByAnotherRunIsNotGeneratedTwice) {
  auto s = db->session();
  // One copy, with its due date of 2024-03-20, is given to both calls, as if two runs had read the
  // row before either wrote. The first call moves the stored date on; the second no longer finds
  // the date it was given and returns nothing.
  const auto seen_by_both = models::DepenseRecurrente::find(s, loyer).value();
  const auto won = services::depenses::create_from_recurrence(s, seen_by_both, creator);
  ASSERT_TRUE(won);
  EXPECT_EQ(won->montant_tva, 550);
  EXPECT_EQ(services::depenses::create_from_recurrence(s, seen_by_both, creator), std::nullopt);
  EXPECT_EQ(test::count_rows(*db, "depenses"), 1);
}

TEST_F(RecurringExpenses, NothingDueGivesAnEmptySummary) {
  std::ostringstream out;
  // One day before the rent falls due. Ménage and Abonnement have earlier due dates, so the empty
  // summary also shows that the inactive practice and the inactive recurrence are left out.
  commands::generate_recurrent_depenses(*db, at("2024-03-19"), out);
  EXPECT_EQ(out.str(),
            "=== Génération des dépenses récurrentes - 2024-03-19 ===\n\n"
            "\n=== Résumé ===\n"
            " 0 dépenses générées\n");
  EXPECT_EQ(test::count_rows(*db, "depenses"), 0);
}

}  // namespace
}  // namespace qn
