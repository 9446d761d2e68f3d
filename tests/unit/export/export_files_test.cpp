// The files every export writes: text cells a spreadsheet would run as a formula are written behind an
// apostrophe in both formats, numbers (and amounts or rates written as text) stay as they are, and a
// failed write reports its French reason.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <zip.h>

#include "app/services/export/export_writer.hpp"

namespace qn {
namespace {

namespace exports = services::exports;

struct GuardCase {
  std::string in, out;
};

// Only the first character makes a text suspect: =, +, -, @, tab or carriage return, so "a=b" is
// left alone. A signed number is spared, even with a € or % behind it and a decimal comma. "-12."
// is guarded because no digit follows its point, "+33 6 12" because of its inner spaces; a lone
// "-" stays.
TEST(ExportCells, FormulaLeadsGetAnApostropheNumbersStay) {
  const GuardCase cases[] = {{"=HYPERLINK(\"http://x\")", "'=HYPERLINK(\"http://x\")"},
                             {"+33 6 12", "'+33 6 12"},
                             {"-2+3", "'-2+3"},
                             {"@SOMME(A1:A9)", "'@SOMME(A1:A9)"},
                             {"\tcmd", "'\tcmd"},
                             {"\rcmd", "'\rcmd"},
                             {"-", "-"},
                             {"-12.50", "-12.50"},
                             {"+4", "+4"},
                             {"-4.00 €", "-4.00 €"},
                             {"-3,5 %", "-3,5 %"},
                             {"-12.", "'-12."},
                             {"Léa MARTIN", "Léa MARTIN"},
                             {"a=b", "a=b"},
                             {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(exports::guarded(c.in), c.out) << c.in;
}

// Each test gets an empty folder of its own and loses it afterwards, including whatever the export
// code created inside it.
class ExportFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir = std::filesystem::temp_directory_path() / ("export_files_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

// Binary mode keeps the \r\n of the records as written on every platform. A file that can't be
// opened reads as "".
std::string export_files_read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns "" when the archive can't be opened, the part is missing or the read fails, so a search
// in the result then fails the test instead of crashing it.
std::string export_files_part(const std::filesystem::path& path, const char* name) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!z) return {};
  std::string out;
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) == 0)
    if (zip_file_t* f = zip_fopen(z, name, 0)) {
      out.resize(st.size);
      const auto n = zip_fread(f, out.data(), st.size);
      // zip_fread returns -1 on error, which must not be cast to a size; a short read cuts the
      // text to the bytes received.
      out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      zip_fclose(f);
    }
  zip_close(z);
  return out;
}

TEST_F(ExportFiles, BothFormatsGuardTextCellsAndKeepNumbers) {
  // "-3.00" is passed as text yet stays bare because it reads as a number. The false leaves out
  // the byte order mark, so the expected bytes start at "Patient".
  exports::write_csv(dir / "a.csv", {{"Patient", "Montant"}, {"=1+2", "-3.00"}}, false);
  EXPECT_EQ(export_files_read(dir / "a.csv"), "Patient,Montant\r\n'=1+2,-3.00\r\n");

  xlsx::Sheet sheet{.name = "Feuille", .header = {"Patient", "Montant"}};
  sheet.rows.push_back({std::string("@cmd"), -3.0});
  exports::write_xlsx(dir / "a.xlsx", {sheet});
  // Text cells are looked up in the shared strings part, since the sheet's own XML holds only
  // their indexes; the number is stored directly in the sheet.
  const std::string strings = export_files_part(dir / "a.xlsx", "xl/sharedStrings.xml");
  EXPECT_NE(strings.find("'@cmd"), std::string::npos) << strings;
  const std::string cells = export_files_part(dir / "a.xlsx", "xl/worksheets/sheet1.xml");
  EXPECT_NE(cells.find("<v>-3</v>"), std::string::npos) << cells;

  // A free sheet places its cells by position instead of by rows and goes through another
  // overload, which has to guard text as well.
  exports::write_xlsx(dir / "b.xlsx", xlsx::FreeSheet{.name = "Libre", .cells = {{0, 0, std::string("+cmd")}}});
  EXPECT_NE(export_files_part(dir / "b.xlsx", "xl/sharedStrings.xml").find("'+cmd"), std::string::npos);
}

TEST_F(ExportFiles, AnUnwritablePlaceIsAFailureWithItsFrenchReason) {
  // The temporary stream is closed at the end of this statement, leaving a regular file where the
  // next call needs a folder.
  std::ofstream(dir / "fichier") << "x";
  // The exception is caught by hand because its reason is checked; ADD_FAILURE covers the case
  // where nothing is thrown.
  try {
    exports::practice_area(dir / "fichier", 7);
    ADD_FAILURE() << "a folder under a file was made";
  } catch (const exports::ExportFailure& e) {
    EXPECT_EQ(e.reason, "le dossier d'export n'est pas accessible.");
  }
  try {
    // write_csv does not create the parent folder, so the missing "absent" makes the write fail.
    exports::write_csv(dir / "absent" / "a.csv", {{"x"}});
    ADD_FAILURE() << "a file in a missing folder was written";
  } catch (const exports::ExportFailure& e) {
    EXPECT_EQ(e.reason, "le fichier n'a pas pu être écrit.");
  }
  const auto target = exports::new_target(dir, 7, "export_test");
  EXPECT_EQ(target.stored_stem.parent_path(), dir / "cabinet_7");
  // rfind with position 0 only tries the start of the string, which makes it a "starts with" test.
  EXPECT_EQ(target.download_stem.rfind("export_test_", 0), 0u);
  EXPECT_EQ(target.stored_stem.filename().string().rfind(target.download_stem + "_", 0), 0u);
  // The stored name is the download name plus a further suffix, so two exports of the same kind
  // for the same practice don't overwrite each other.
  EXPECT_NE(exports::new_target(dir, 7, "export_test").stored_stem, target.stored_stem);
}

}  // namespace
}  // namespace qn
