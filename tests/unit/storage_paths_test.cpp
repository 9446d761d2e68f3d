// Stored-file paths without a database: which relative paths reach the disk or the bucket at all, the
// layout the builders give for each sharing switch, safe file names, and the small path checks.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using qn::services::SharingFlags;
using qn::services::StoragePathService;
using qn::services::StorageService;
namespace paths = qn::services::storage_paths;

// Table-driven checks of the storage path rules, run on literal values, so that no file or
// database is touched. In each parameterised suite a case struct holds an input and its expected
// result, a stream operator prints the case by name, and one TEST_P body compares the two for each
// row of the table below it. The plain tests cover what a table doesn't show, namely the warnings
// logged by the builders and the readers that take a practitioner or a practice out of a finished
// path. The tests share no state.
struct PathCase {
  const char* name;
  std::string path;
  bool safe;
};

// GoogleTest finds this overload by the type's namespace when it prints a parameter. Without it a
// failure would show the raw bytes of the struct instead of the case name.
std::ostream& operator<<(std::ostream& os, const PathCase& c) { return os << c.name; }

class RelativePath : public ::testing::TestWithParam<PathCase> {};

TEST_P(RelativePath, IsRefusedUnlessPlainSegments) {
  EXPECT_EQ(StorageService::is_safe_relative_path(GetParam().path), GetParam().safe) << GetParam().path;
}

// Dots matter only as a whole segment: "a..b" and ".quillarion_test_1.2" pass, ".." and "." do
// not. The nul_byte row gives its length, 20 (15 characters, the NUL, then ".png"), because the
// constructor without a length would stop at the NUL and leave "7/cabinet/x.pdf", a plain path
// that proves nothing. The lambda turns the names into test names, so they must stay unique and
// free of spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Paths, RelativePath,
    ::testing::Values(PathCase{"plain", "7/cabinet/config/logo.png", true},
                      PathCase{"dotted_names", "7/cabinet/.quillarion_test_1.2/a..b", true},
                      PathCase{"empty", "", false},
                      PathCase{"parent_segment", "7/cabinet/../../8/cabinet/x.pdf", false},
                      PathCase{"parent_alone", "..", false},
                      PathCase{"parent_last", "7/cabinet/..", false},
                      PathCase{"current_segment", "7/./cabinet/x", false},
                      PathCase{"absolute", "/etc/passwd", false},
                      PathCase{"backslash_parent", "7\\..\\..\\x", false},
                      PathCase{"backslash_inside", "7/cabinet/a\\b.pdf", false},
                      PathCase{"drive_letter", "C:/Windows/win.ini", false},
                      PathCase{"drive_relative", "C:x.pdf", false},
                      PathCase{"unc", "\\\\serveur\\partage\\x", false},
                      PathCase{"colon_in_name", "7/cabinet/a:b", false},
                      PathCase{"nul_byte", std::string("7/cabinet/x.pdf\0.png", 20), false},
                      PathCase{"empty_segment", "7//cabinet/x", false},
                      PathCase{"trailing_slash", "7/cabinet/", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Builders on given switches: practice 7, patient 12, assessment 40, practitioner 5.
struct LayoutCase {
  const char* name;
  SharingFlags flags;
  // Empty when no practitioner is known; the builders then use the shared folder even with the
  // switches off.
  std::optional<std::int64_t> practitioner;
  const char* report;    // get_bilan_rapport_path's form, through bilan()
  const char* received;  // a received document a.pdf
  const char* compta;    // f.pdf
  const char* facture;   // invoice 3, f.pdf
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) { return os << c.name; }

// The order is patients, bilans, comptabilite. Three bools in a row can be swapped without a
// compile error, so check the order when adding a row.
SharingFlags flags(bool patients, bool bilans, bool comptabilite) {
  SharingFlags f;
  f.patients = patients;
  f.bilans = bilans;
  f.comptabilite = comptabilite;
  return f;
}

class BuilderLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(BuilderLayout, FollowsTheSharingSwitches) {
  const LayoutCase& c = GetParam();
  // bilan() gives a folder without a trailing slash, so the file name is joined here.
  EXPECT_EQ(paths::bilan(c.flags, 7, 12, 40, c.practitioner) + "/rapport.docx", c.report);
  EXPECT_EQ(paths::document(c.flags, 7, 12, "recus", "a.pdf", c.practitioner), c.received);
  EXPECT_EQ(paths::compta(c.flags, 7, "f.pdf", c.practitioner), c.compta);
  EXPECT_EQ(paths::facture(c.flags, 7, 3, "f.pdf", c.practitioner), c.facture);
}

// A true switch means shared. A shared report sits inside its patient's folder and moves with it:
// with patients apart it is in 7/practitioners/5/patients/12/bilans/40 although its own switch is
// on. With only the reports apart it leaves the patient's folder for 7/practitioners/5/bilans/40.
// Invoices follow the comptabilite switch, in factures/3 below the compta folder.
INSTANTIATE_TEST_SUITE_P(
    Switches, BuilderLayout,
    ::testing::Values(
        LayoutCase{"all_shared", flags(true, true, true), 5, "7/cabinet/patients/12/bilans/40/rapport.docx",
                   "7/cabinet/patients/12/documents/recus/a.pdf", "7/cabinet/compta/f.pdf",
                   "7/cabinet/compta/factures/3/f.pdf"},
        LayoutCase{"patients_apart", flags(false, true, true), 5, "7/practitioners/5/patients/12/bilans/40/rapport.docx",
                   "7/practitioners/5/patients/12/documents/recus/a.pdf", "7/cabinet/compta/f.pdf",
                   "7/cabinet/compta/factures/3/f.pdf"},
        LayoutCase{"bilans_apart", flags(true, false, true), 5, "7/practitioners/5/bilans/40/rapport.docx",
                   "7/cabinet/patients/12/documents/recus/a.pdf", "7/cabinet/compta/f.pdf",
                   "7/cabinet/compta/factures/3/f.pdf"},
        LayoutCase{"compta_apart", flags(true, true, false), 5, "7/cabinet/patients/12/bilans/40/rapport.docx",
                   "7/cabinet/patients/12/documents/recus/a.pdf", "7/practitioners/5/compta/f.pdf",
                   "7/practitioners/5/compta/factures/3/f.pdf"},
        LayoutCase{"all_apart_without_practitioner", flags(false, false, false), std::nullopt,
                   "7/cabinet/patients/12/bilans/40/rapport.docx", "7/cabinet/patients/12/documents/recus/a.pdf",
                   "7/cabinet/compta/f.pdf", "7/cabinet/compta/factures/3/f.pdf"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuilderLayout, MissingPractitionerFallsBackToTheSharedFormWithAWarning) {
  // Declared before the builders are called, as it has to be listening when they log.
  qn::test::LogCapture log;
  EXPECT_EQ(paths::document(flags(false, true, true), 7, 12, "recus", "a.pdf", std::nullopt),
            "7/cabinet/patients/12/documents/recus/a.pdf");
  EXPECT_TRUE(log.contains("W: practitioner_id manquant pour patient isolé 12"));
  // The returned path is dropped, since only the warning counts here. One switch is off in each
  // call, so the warning can come from that switch alone; it names the report, 40, and not the
  // patient, 12.
  paths::bilan(flags(true, false, true), 7, 12, 40, std::nullopt);
  EXPECT_TRUE(log.contains("W: practitioner_id manquant pour bilan isolé 40"));
  paths::compta(flags(true, true, false), 7, "f.pdf", std::nullopt);
  EXPECT_TRUE(log.contains("W: practitioner_id manquant pour compta isolée"));
}

TEST(StoragePaths, FixedBuildersAndPathReaders) {
  EXPECT_EQ(StoragePathService::get_logo_path(7), "7/cabinet/config/logo.png");
  EXPECT_EQ(StoragePathService::get_template_path(7, "rapport.docx"), "7/cabinet/templates/rapport.docx");
  EXPECT_EQ(StoragePathService::get_support_path(7, 9, "a.pdf"), "7/cabinet/support/9/a.pdf");
  EXPECT_EQ(StoragePathService::extract_practitioner_id_from_path("7/practitioners/5/compta/f.pdf"), 5);
  EXPECT_EQ(StoragePathService::extract_practitioner_id_from_path("7/cabinet/compta/f.pdf"), std::nullopt);
  // A segment that isn't a number gives an empty result rather than an exception or a zero.
  EXPECT_EQ(StoragePathService::extract_practitioner_id_from_path("7/practitioners/abc/f.pdf"), std::nullopt);
  EXPECT_TRUE(StoragePathService::validate_file_access("7/cabinet/x", 7));
  // The practice must match as a whole first segment: "70/" begins with the character 7 but
  // belongs to practice 70.
  EXPECT_FALSE(StoragePathService::validate_file_access("70/cabinet/x", 7));
  EXPECT_FALSE(StoragePathService::validate_file_access("7", 7));
  // The right first segment isn't enough, because the parent segment would lead out to practice 8.
  EXPECT_FALSE(StoragePathService::validate_file_access("7/../8/cabinet/x", 7));
}

struct NameCase {
  const char* name;
  std::string uploaded;
  std::string safe;
};

std::ostream& operator<<(std::ostream& os, const NameCase& c) { return os << c.name; }

class SafeFilename : public ::testing::TestWithParam<NameCase> {};

TEST_P(SafeFilename, KeepsOnlyPlainCharacters) { EXPECT_EQ(StoragePathService::safe_filename(GetParam().uploaded), GetParam().safe); }

// Blanks and separators turn into one underscore per run, accented letters lose their accent, and
// characters with no plain form vanish: in "été – Zoë" the dash goes and the blanks around it
// merge, giving "ete_Zoe". Dots and underscores are trimmed at the ends of the whole name, so the
// one before ".txt" in "cur_ij_.txt" stays. The result can be empty. The broken_utf8 literal is
// cut in two because b is a hex digit and would be read as part of the \xC3 escape.
INSTANTIATE_TEST_SUITE_P(
    Names, SafeFilename,
    ::testing::Values(NameCase{"plain", "Scan.PDF", "Scan.PDF"},
                      NameCase{"accents", "Compte rendu été – Zoë.pdf", "Compte_rendu_ete_Zoe.pdf"},
                      NameCase{"ligatures_and_others", "cœur ĳ ß.txt", "cur_ij_.txt"},
                      NameCase{"separators", "../../etc/passwd", "etc_passwd"},
                      NameCase{"windows_separators", "C:\\Users\\moi\\scan.png", "C_Users_moi_scan.png"},
                      NameCase{"blank_runs", "  a \t\n b  ", "a_b"},
                      NameCase{"leading_dots", "..hidden_.", "hidden"},
                      NameCase{"nothing_left", "«»© ???", ""},
                      NameCase{"broken_utf8", std::string("a\xC3") + "b.pdf", "ab.pdf"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
