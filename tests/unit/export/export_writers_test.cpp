// The CSV and spreadsheet writers every export uses: the CSV's exact bytes, and the workbook read back
// from its XML parts (sheet name, header style, column widths, cell types).
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include <pugixml.hpp>
#include <zip.h>

#include "framework/export/csv.hpp"
#include "framework/export/xlsx.hpp"

namespace qn {
namespace {

struct CsvFieldCase {
  std::string in, out;
};

// A comma, a double quote, a line feed or a carriage return puts the field in quotes, and inner
// quotes are doubled. The semicolon is not the separator here, so it needs none, nor do accents.
TEST(CsvWriter, QuotesOnlyFieldsThatNeedIt) {
  const CsvFieldCase cases[] = {{"simple", "simple"},
                                {"", ""},
                                {"a,b", "\"a,b\""},
                                {"dit \"oui\"", "\"dit \"\"oui\"\"\""},
                                {"ligne\nsuite", "\"ligne\nsuite\""},
                                {"retour\r", "\"retour\r\""},
                                {"accentué ; point-virgule", "accentué ; point-virgule"}};
  for (const auto& c : cases) EXPECT_EQ(csv::field(c.in), c.out) << c.in;
}

TEST(CsvWriter, RecordsEndWithCrLfBehindTheOptionalByteOrderMark) {
  csv::Writer with_bom(true);
  with_bom.row({"Date séance", "Patient"});
  with_bom.row({"01/02/2026", "Jean, fils"});
  // The literal is split after \xBF because a hex escape takes every hex digit that follows: the
  // "Da" of "Date" would be read as part of it.
  EXPECT_EQ(with_bom.text(), "\xEF\xBB\xBF" "Date séance,Patient\r\n01/02/2026,\"Jean, fils\"\r\n");
  csv::Writer plain(false);
  plain.row({"a", "b", ""});
  // The trailing comma is the empty last field; dropping it would leave the record one column
  // short.
  EXPECT_EQ(plain.text(), "a,b,\r\n");
}

// The text of one part of the archive, or "" when missing.
std::string zip_part(const std::filesystem::path& path, const char* name) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!z) return {};
  std::string out;
  zip_stat_t st;
  // The entry's uncompressed size is needed first, to give the buffer its length before the read.
  if (zip_stat(z, name, 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, name, 0)) {
      out.resize(st.size);
      const auto n = zip_fread(f, out.data(), st.size);
      // A failed read returns -1 and becomes an empty text, which the XML parser then refuses.
      out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      zip_fclose(f);
    }
  }
  zip_close(z);
  return out;
}

class XlsxWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep each test on its own file, even when several test
    // processes share the temporary folder.
    path = std::filesystem::temp_directory_path() /
           ("xlsx_writer_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".xlsx");
  }
  // Removing a file that was never written is no error, so a test may fail before its write.
  void TearDown() override { std::filesystem::remove(path); }
  std::filesystem::path path;
};

// The workbook is checked through its raw XML parts, following the format's own links: a cell's
// style number leads to a cellXfs entry, which leads to a font and a fill.
TEST_F(XlsxWriter, WritesSheetHeaderStyleWidthsAndCellTypes) {
  xlsx::Sheet sheet{.name = "Export Rééducation", .header = {"Date séance", "Observations", "Score"}};
  sheet.rows.push_back({std::string("01/02/2026"), std::string(80, 'x'), 7.0});
  sheet.rows.push_back({std::string("été"), std::string(""), 10.5});
  xlsx::write(path, {sheet});

  // The nodes selected below are handles into these documents, which have to outlive them.
  pugi::xml_document workbook, styles, ws, shared;
  ASSERT_TRUE(workbook.load_string(zip_part(path, "xl/workbook.xml").c_str()));
  // pugixml does not resolve XML namespaces, so local-name() matches an element whether or not its
  // tag carries a prefix.
  EXPECT_STREQ(workbook.select_node("//*[local-name()='sheet']").node().attribute("name").value(), "Export Rééducation");

  // Header cells carry a style whose font is bold and whose fill is solid CCCCCC.
  ASSERT_TRUE(ws.load_string(zip_part(path, "xl/worksheets/sheet1.xml").c_str()));
  const auto header = ws.select_node("//*[local-name()='c'][@r='A1']").node();
  ASSERT_TRUE(header);
  // A missing style attribute reads as -1 and fails the next check; the usual default of 0 would
  // pass for a real style.
  const int style = header.attribute("s").as_int(-1);
  ASSERT_GE(style, 0);
  ASSERT_TRUE(styles.load_string(zip_part(path, "xl/styles.xml").c_str()));
  const auto xfs = styles.select_nodes("//*[local-name()='cellXfs']/*[local-name()='xf']");
  // The index comes from the file, so it is checked before it is used on the node set.
  ASSERT_LT(static_cast<std::size_t>(style), xfs.size());
  // The style number is a zero-based position in cellXfs, and fontId and fillId are in turn
  // positions in the fonts and fills lists.
  const auto xf = xfs[static_cast<std::size_t>(style)].node();
  const auto fonts = styles.select_nodes("//*[local-name()='fonts']/*[local-name()='font']");
  const auto fills = styles.select_nodes("//*[local-name()='fills']/*[local-name()='fill']");
  const auto font = fonts[xf.attribute("fontId").as_uint()].node();
  EXPECT_TRUE(font.select_node("*[local-name()='b']")) << "bold header";
  const auto fill = fills[xf.attribute("fillId").as_uint()].node().first_child();
  EXPECT_STREQ(fill.attribute("patternType").value(), "solid");
  // The colour is searched for rather than compared, since the rgb value may carry an alpha pair
  // in front of the six digits.
  EXPECT_NE(std::string(fill.first_child().attribute("rgb").value()).find("CCCCCC"), std::string::npos);

  // Widths: "Date séance" (11 characters, é counted once) + 2, the 80-character column capped at 50,
  // "Score" + 2 since its numbers are shorter.
  const auto cols = ws.select_nodes("//*[local-name()='col']");
  ASSERT_EQ(cols.size(), 3u);
  // The file stores each width with 0.7109375 added to the character count: 11 + 2 = 13 becomes
  // 13.7109375.
  EXPECT_DOUBLE_EQ(cols[0].node().attribute("width").as_double() , 13 + 0.7109375);
  EXPECT_DOUBLE_EQ(cols[1].node().attribute("width").as_double(), 50 + 0.7109375);
  EXPECT_DOUBLE_EQ(cols[2].node().attribute("width").as_double(), 7 + 0.7109375);

  // Texts are shared strings, numbers plain values, the empty text a missing cell.
  EXPECT_STREQ(ws.select_node("//*[local-name()='c'][@r='A2']").node().attribute("t").value(), "s");
  // The header takes row 1, so C3 is the third cell of the second data row, the 10.5.
  const auto number = ws.select_node("//*[local-name()='c'][@r='C3']").node();
  // pugixml gives "" for a missing attribute; a cell without a type is a number in this format.
  EXPECT_STREQ(number.attribute("t").value(), "");
  EXPECT_STREQ(number.child_value("v"), "10.5");
  EXPECT_FALSE(ws.select_node("//*[local-name()='c'][@r='B3']"));
  ASSERT_TRUE(shared.load_string(zip_part(path, "xl/sharedStrings.xml").c_str()));
  EXPECT_TRUE(shared.select_node("//*[local-name()='t'][text()='été']"));
}

// Only a solid fill is looked for, because a workbook's style part may list default fills of other
// patterns even when no cell is filled.
TEST_F(XlsxWriter, HeaderWithoutFillAndRefusedSheetName) {
  xlsx::Sheet plain{.name = "Feuille", .header = {"A"}, .header_fill = false};
  xlsx::write(path, {plain});
  pugi::xml_document styles;
  ASSERT_TRUE(styles.load_string(zip_part(path, "xl/styles.xml").c_str()));
  EXPECT_FALSE(styles.select_node("//*[local-name()='patternFill'][@patternType='solid']"));

  // A slash is not allowed in a sheet name; the writer throws instead of altering the name.
  xlsx::Sheet bad{.name = "a/b", .header = {"A"}};
  EXPECT_THROW(xlsx::write(path, {bad}), xlsx::Error);
}

// With total_row set, the last row pushed is taken as the total; no cell marks it otherwise.
TEST_F(XlsxWriter, ATotalRowHasOnlyItsLabelInBold) {
  xlsx::Sheet sheet{.name = "Dépenses", .header = {"Date", "Montant"}, .header_fill = false, .total_row = true};
  sheet.rows.push_back({std::string("01/02/2026"), 3.0});
  sheet.rows.push_back({std::string("TOTAL"), 3.0});
  xlsx::write(path, {sheet});
  pugi::xml_document ws, styles;
  ASSERT_TRUE(ws.load_string(zip_part(path, "xl/worksheets/sheet1.xml").c_str()));
  ASSERT_TRUE(styles.load_string(zip_part(path, "xl/styles.xml").c_str()));
  const auto xfs = styles.select_nodes("//*[local-name()='cellXfs']/*[local-name()='xf']");
  const auto fonts = styles.select_nodes("//*[local-name()='fonts']/*[local-name()='font']");
  // Follows a cell reference to its font. A cell without a style attribute, or one that is
  // missing, falls back to style 0, so a false alone does not prove that the cell exists.
  const auto bold = [&](const char* ref) {
    const auto c = ws.select_node((std::string("//*[local-name()='c'][@r='") + ref + "']").c_str()).node();
    const auto xf = xfs[c.attribute("s").as_uint(0)].node();
    return static_cast<bool>(fonts[xf.attribute("fontId").as_uint()].node().select_node("*[local-name()='b']"));
  };
  EXPECT_TRUE(bold("A3"));
  EXPECT_FALSE(bold("B3"));
  // An ordinary row's first cell stays plain, which shows that the bold comes from being last and
  // not from the column.
  EXPECT_FALSE(bold("A2"));
}

// The cap applies after the 2 is added: 48 + 2 lands exactly on 50, while 80 + 2 is cut to it.
// number_text drops the decimals of a whole value.
TEST(XlsxColumns, WidthIsLongestPlusTwoUpToTheCap) {
  EXPECT_DOUBLE_EQ(xlsx::column_width(5, 50), 7);
  EXPECT_DOUBLE_EQ(xlsx::column_width(48, 50), 50);
  EXPECT_DOUBLE_EQ(xlsx::column_width(80, 50), 50);
  EXPECT_EQ(xlsx::number_text(7.0), "7");
  EXPECT_EQ(xlsx::number_text(10.5), "10.5");
}

}  // namespace
}  // namespace qn
