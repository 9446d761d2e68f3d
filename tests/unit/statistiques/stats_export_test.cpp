// The statistics export writers read back: the CSV's exact bytes, the workbook's cells and styles from its
// XML parts, the PDF's text through pdftotext, the titles per export type, the CSV fall-back when a
// writer is missing, and a failing writer leaving no file.
#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>
#include <zip.h>

#include "app/services/export/export_writer.hpp"
#include "app/statistiques/stats_export.hpp"

namespace qn {
namespace {

using Json = nlohmann::ordered_json;

// A record as the statistics service answers it: two statuses, one act.
Json stats_export_record() {
  // The values are chosen to exercise the writers. The ordered JSON type keeps the statuses in the
  // order written, which the expected rows rely on. The comma in "Bilan, complet" forces quoting
  // in the CSV, and 66.67 shows the rounding to 66.7. The figures agree with each other: 823 +
  // 411.5 = 1234.5, and 823 - 10 = 813.
  return Json::parse(R"j({
    "periode": {"date_debut": "2025-01-01", "date_fin": "2025-01-31", "nb_jours": 31},
    "resume": {"nb_seances": 3, "ca_total": 1234.5, "ca_paye": 823.0, "ca_en_attente": 411.5, "nb_payes": 2,
               "nb_en_attente": 1, "nb_en_retard": 1, "taux_paiement": 66.67, "ca_moyen_seance": 411.5,
               "total_depenses": 10.0, "nb_depenses": 1, "benefice": 813.0},
    "repartition_statuts": {"Payé": {"nb": 2, "montant": 823.0, "pourcentage": 66.67},
                            "Rejeté": {"nb": 1, "montant": 411.5, "pourcentage": 33.33}},
    "repartition_actes": {"Bilan, complet": {"nb": 3, "montant": 1234.5, "pourcentage": 100.0}},
    "repartition_orthoptistes": {"Anne Durand": {"nb": 3, "montant": 1234.5, "pourcentage": 100.0}}})j");
}

// A period without sessions: the breakdowns are empty objects, not missing keys, and the single
// expense of 5 leaves a negative result.
Json stats_export_empty() {
  return Json::parse(R"j({
    "periode": {"date_debut": "2025-02-01", "date_fin": "2025-02-28", "nb_jours": 28},
    "resume": {"nb_seances": 0, "ca_total": 0.0, "ca_paye": 0.0, "ca_en_attente": 0.0, "nb_payes": 0,
               "nb_en_attente": 0, "nb_en_retard": 0, "taux_paiement": 0.0, "ca_moyen_seance": 0.0,
               "total_depenses": 5.0, "nb_depenses": 1, "benefice": -5.0},
    "repartition_statuts": {}, "repartition_actes": {}, "repartition_orthoptistes": {}})j");
}

std::string stats_export_read(const std::filesystem::path& path) {
  // Binary mode keeps the \r\n line ends as they are on disk, which the byte comparisons need.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An .xlsx file is a zip archive of XML parts, and this reads one of them. An archive that cannot
// be opened or a missing part gives an empty text, which then fails to load as XML and stops the
// test.
std::string stats_export_zip_part(const std::filesystem::path& path, const char* name) {
  int error = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (!z) return {};
  std::string out;
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(z, name, 0)) {
      out.resize(st.size);
      const auto n = zip_fread(f, out.data(), st.size);
      // A read error is negative and must not become a huge size; a short read cuts the text to
      // the bytes received.
      out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
      zip_fclose(f);
    }
  }
  zip_close(z);
  return out;
}

class StatsExport : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name together keep tests apart, even when several run at the
    // same time.
    dir = std::filesystem::temp_directory_path() /
          ("stats_export_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST(StatsExportTitle, EachTypeWordCapitalised) {
  // Underscores become spaces, and the rest of each word is lowered: "SUIVI_interne" gives the
  // same title as "suivi_interne".
  const std::pair<const char*, const char*> cases[] = {{"comptable", "Statistiques Comptable"},
                                                       {"cnam", "Statistiques Cnam"},
                                                       {"suivi_interne", "Statistiques Suivi Interne"},
                                                       {"complet", "Statistiques Complet"},
                                                       {"SUIVI_interne", "Statistiques Suivi Interne"}};
  for (const auto& [type, title] : cases) EXPECT_EQ(statistiques::export_title(type), title) << type;
}

TEST_F(StatsExport, CsvBytesWithoutByteOrderMark) {
  const auto path = statistiques::generate_csv_export_stats(stats_export_record(), dir / "s.csv", "suivi_interne");
  // Comparing from the first byte proves the absence of a byte order mark. Lines end in \r\n,
  // dates stay in year-month-day form, amounts have two decimals and percentages one. The act
  // containing a comma is the one quoted field.
  EXPECT_EQ(stats_export_read(path),
            "Statistiques Suivi Interne\r\n"
            "Période: du 2025-01-01 au 2025-01-31\r\n"
            "\r\n"
            "RÉSUMÉ\r\n"
            "Indicateur,Valeur\r\n"
            "Nombre de séances,3\r\n"
            "CA Total,1234.50 €\r\n"
            "CA Payé,823.00 €\r\n"
            "CA En attente,411.50 €\r\n"
            "Taux de paiement,66.7 %\r\n"
            "CA moyen par séance,411.50 €\r\n"
            "\r\n"
            "RÉPARTITION PAR STATUT\r\n"
            "Statut,Nb séances,Montant,Pourcentage\r\n"
            "Payé,2,823.00,66.7\r\n"
            "Rejeté,1,411.50,33.3\r\n"
            "\r\n"
            "RÉPARTITION PAR TYPE D'ACTE\r\n"
            "Type d'acte,Nb séances,Montant,Pourcentage\r\n"
            "\"Bilan, complet\",3,1234.50,100.0\r\n");

  // An empty period: zeros and the sections' headers with no rows.
  statistiques::generate_csv_export_stats(stats_export_empty(), dir / "e.csv", "comptable");
  // The last section ends without a blank line after it, unlike the earlier ones, and the
  // division-based figures show as zero.
  EXPECT_EQ(stats_export_read(dir / "e.csv"),
            "Statistiques Comptable\r\nPériode: du 2025-02-01 au 2025-02-28\r\n\r\nRÉSUMÉ\r\nIndicateur,Valeur\r\n"
            "Nombre de séances,0\r\nCA Total,0.00 €\r\nCA Payé,0.00 €\r\nCA En attente,0.00 €\r\n"
            "Taux de paiement,0.0 %\r\nCA moyen par séance,0.00 €\r\n\r\nRÉPARTITION PAR STATUT\r\n"
            "Statut,Nb séances,Montant,Pourcentage\r\n\r\nRÉPARTITION PAR TYPE D'ACTE\r\n"
            "Type d'acte,Nb séances,Montant,Pourcentage\r\n");
}

TEST_F(StatsExport, SpreadsheetRowsAndStyles) {
  const auto path = statistiques::generate_excel_export_stats(stats_export_record(), dir / "s.xlsx", "cnam");
  // The workbook spreads a cell over several parts: the sheet holds positions and numbers, the
  // shared strings hold the texts, and the styles hold fonts and display formats. The helpers
  // below follow those links.
  pugi::xml_document book, ws, styles, shared;
  ASSERT_TRUE(book.load_string(stats_export_zip_part(path, "xl/workbook.xml").c_str()));
  ASSERT_TRUE(ws.load_string(stats_export_zip_part(path, "xl/worksheets/sheet1.xml").c_str()));
  ASSERT_TRUE(styles.load_string(stats_export_zip_part(path, "xl/styles.xml").c_str()));
  ASSERT_TRUE(shared.load_string(stats_export_zip_part(path, "xl/sharedStrings.xml").c_str()));
  EXPECT_STREQ(book.select_node("//*[local-name()='sheet']").node().attribute("name").value(), "Statistiques");
  // A text cell stores a position in this list, not the text itself. The local-name() tests match
  // elements whatever their namespace prefix.
  const auto strings = shared.select_nodes("//*[local-name()='si']");
  // A cell that does not exist comes back as an empty node, which tests false and whose attributes
  // read as empty, so the helpers need no special case.
  const auto cell = [&](const std::string& ref) {
    return ws.select_node(("//*[local-name()='c'][@r='" + ref + "']").c_str()).node();
  };
  // The cell's text (shared string) or number, "" when absent.
  const auto value = [&](const std::string& ref) -> std::string {
    const auto c = cell(ref);
    if (!c) return "";
    if (std::string(c.attribute("t").value()) == "s")
      return strings[c.child("v").text().as_uint()].node().child_value("t");
    return c.child_value("v");
  };
  // (bold, size) of the cell's font.
  const auto font = [&](const std::string& ref) {
    // The link has two steps: the cell's s attribute is a position in cellXfs, and that entry's
    // fontId is a position in fonts. A cell without s uses entry 0, the default style.
    const auto xfs = styles.select_nodes("//*[local-name()='cellXfs']/*[local-name()='xf']");
    const auto fonts = styles.select_nodes("//*[local-name()='fonts']/*[local-name()='font']");
    const auto f = fonts[xfs[cell(ref).attribute("s").as_uint(0)].node().attribute("fontId").as_uint()].node();
    return std::make_pair(static_cast<bool>(f.select_node("*[local-name()='b']")),
                          f.select_node("*[local-name()='sz']").node().attribute("val").as_double());
  };
  // The display format of a number cell ("" for the general one).
  const auto number_format = [&](const std::string& ref) -> std::string {
    const auto xfs = styles.select_nodes("//*[local-name()='cellXfs']/*[local-name()='xf']");
    const auto id = xfs[cell(ref).attribute("s").as_uint(0)].node().attribute("numFmtId").as_uint();
    // Format 0 is the general one and has no definition in the styles part.
    if (id == 0) return "";
    const auto custom =
        styles.select_node(("//*[local-name()='numFmt'][@numFmtId='" + std::to_string(id) + "']").c_str()).node();
    // A format without a definition in the file is one of the built-in ones; its number is
    // returned so that a mismatch shows which it was.
    return custom ? custom.attribute("formatCode").value() : "builtin " + std::to_string(id);
  };
  // Texts are read as written; the summary's and the shares' figures are numbers a spreadsheet can add up,
  // shown as the CSV writes them through their display formats.
  struct Expected {
    // Serves two kinds of row: with format left null, the text and boldness are checked; with
    // format set, the number and its display format are, and text is ignored.
    const char* ref;
    std::string text;
    bool bold;
    double number = 0;
    const char* format = nullptr;  // set: a number cell with this display format
  };
  // The quotes are part of the format: the euro sign is literal text added on display, and the
  // cell itself stays a plain number.
  const char* amount = "0.00\" €\"";
  // A percent format multiplies by 100 on display, so the cells hold fractions: 66.67 is stored as
  // 0.6667 and shown as 66.7 %.
  const char* rate = "0.0 %";
  // Not a null pointer, so cells using it still take the number branch below.
  const char* general = "";
  // Unlike in the CSV, the period line writes its dates as day/month/year. Two empty rows separate
  // the blocks, so the positions depend on the number of statuses: with two of them in rows 16 and
  // 17, the acts' title falls on row 20.
  const Expected cells[] = {
      {"A1", "Statistiques Cnam", true}, {"A3", "Période: du 01/01/2025 au 31/01/2025", true},
      {"A5", "RÉSUMÉ", true},            {"A6", "Nombre de séances", false},
      {"B6", "", false, 3, general},     {"A7", "CA Total", false},
      {"B7", "", false, 1234.5, amount}, {"B8", "", false, 823, amount},
      {"B9", "", false, 411.5, amount},  {"A10", "Taux de paiement", false},
      {"B10", "", false, 0.6667, rate},  {"A11", "CA moyen par séance", false},
      {"B11", "", false, 411.5, amount}, {"A12", "", false},
      {"A13", "", false},                {"A14", "RÉPARTITION PAR STATUT", true},
      {"A15", "Statut", true},           {"B15", "Nb séances", true},
      {"C15", "Montant", true},          {"D15", "Pourcentage", true},
      {"A16", "Payé", false},            {"B16", "", false, 2, general},
      {"C16", "", false, 823, amount},   {"D16", "", false, 0.6667, rate},
      {"A17", "Rejeté", false},          {"D17", "", false, 0.3333, rate},
      {"A18", "", false},                {"A19", "", false},
      {"A20", "RÉPARTITION PAR TYPE D'ACTE", true}, {"A21", "Type d'acte", true},
      {"D21", "Pourcentage", true},      {"A22", "Bilan, complet", false},
      {"B22", "", false, 3, general},    {"C22", "", false, 1234.5, amount},
      {"D22", "", false, 1, rate},       {"A23", "", false}};
  for (const auto& e : cells) {
    if (e.format) {
      // Must stop here when the cell is absent: its value would be "" and std::stod would throw on
      // it.
      ASSERT_TRUE(cell(e.ref)) << e.ref;
      // A number cell has no t attribute, which reads as empty; a figure written as text would
      // carry a type here.
      EXPECT_STREQ(cell(e.ref).attribute("t").value(), "") << e.ref << " is a number";
      EXPECT_NEAR(std::stod(value(e.ref)), e.number, 1e-9) << e.ref;
      EXPECT_EQ(number_format(e.ref), e.format) << e.ref;
      EXPECT_FALSE(font(e.ref).first) << e.ref;
      continue;
    }
    EXPECT_EQ(value(e.ref), e.text) << e.ref;
    // An empty expected text may mean that the cell does not exist, so there is no font to check.
    if (!e.text.empty()) {
      EXPECT_EQ(font(e.ref).first, e.bold) << e.ref;
    }
  }
  EXPECT_EQ(font("A1").second, 16);
  EXPECT_NE(font("A3").second, 16);
  // A: the act heading (27 characters) + 2; B: "Nb séances" + 2; C: "1234.50 €" and "Montant" + 2; D: 11 + 2.
  const auto cols = ws.select_nodes("//*[local-name()='col']");
  // The loop below reads four entries, one for each column. The expected widths 38, 12, 11 and 13
  // all differ, so no two columns could share an entry.
  ASSERT_EQ(cols.size(), 4u);
  // The 36 is the length of the period line in A3, "Période: du 01/01/2025 au 31/01/2025", the
  // longest text checked in column A.
  const double widths[] = {36 + 2, 10 + 2, 9 + 2, 11 + 2};
  // The stored width is the character count plus a fixed amount, taken off here: column A is
  // stored as 38.7109375 for 38.
  for (std::size_t i = 0; i < 4; ++i)
    EXPECT_DOUBLE_EQ(cols[i].node().attribute("width").as_double() - 0.7109375, widths[i]) << i;
}

// Returns what the command prints on its standard output. When the tool cannot be run the text
// stays empty, and the searches made in it fail.
std::string stats_export_run(const std::string& command) {
  std::string out;
  if (FILE* f = popen(command.c_str(), "r")) {
    std::array<char, 4096> buf{};
    std::size_t n = 0;
    while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
    pclose(f);
  }
  return out;
}

// (horizontal centre, height) in points of the first word `word` of pdftotext's boxes.
std::pair<double, double> stats_export_box(const std::string& boxes, const std::string& word) {
  // The word's text comes after its attributes, so the search finds the text first, then goes back
  // to the nearest opening tag before it.
  const auto end = boxes.find(">" + word + "</word>");
  const auto start = boxes.rfind("<word ", end);
  // Both results are checked before substr, which would throw on a start past the end. The answer
  // -1, -1 matches no real position.
  if (end == std::string::npos || start == std::string::npos) return {-1, -1};
  const std::string tag = boxes.substr(start, end - start);
  const auto attr = [&](const char* name) {
    const auto at = tag.find(std::string(name) + "=\"");
    // Skips the name, the equals sign and the opening quote; std::stod then stops by itself at the
    // closing quote.
    return at == std::string::npos ? -1.0 : std::stod(tag.substr(at + std::string(name).size() + 2));
  };
  return {(attr("xMin") + attr("xMax")) / 2, attr("yMax") - attr("yMin")};
}

TEST_F(StatsExport, PdfTitleSummaryAndStatusTablesWithoutActs) {
  const auto path = statistiques::generate_pdf_export_stats(stats_export_record(), dir / "s.pdf", "suivi_interne");
  // The -layout option keeps a table row on one line, so a label is followed by its value; the
  // final dash sends the text to standard output.
  const std::string text = stats_export_run("pdftotext -layout -enc UTF-8 '" + path.string() + "' -");
  // In reading order, each summary row on one line with its value.
  const char* in_order[] = {"Statistiques Suivi Interne", "Période: du 2025-01-01 au 2025-01-31", "Résumé",
                            "Indicateur", "Valeur", "Nombre de séances", "3", "CA Total", "1234.50 €", "CA Payé",
                            "823.00 €", "CA En attente", "411.50 €", "Taux de paiement", "66.7 %",
                            "CA moyen par séance", "411.50 €", "Répartition par statut", "Statut", "Nb séances",
                            "Montant", "Pourcentage", "Payé", "2", "823.00 €", "66.7 %", "Rejeté", "1", "411.50 €",
                            "33.3 %"};
  // Moves past each piece found, so a repeated one such as "411.50 €" has to occur again further
  // on, in the right place.
  std::size_t at = 0;
  for (const char* piece : in_order) {
    const auto found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << piece << " after " << at << "\n" << text;
    at = found + std::string(piece).size();
  }
  // This writer leaves out the act breakdown that the CSV and the workbook contain.
  EXPECT_EQ(text.find("Bilan, complet"), std::string::npos) << "no act table";
  EXPECT_EQ(text.find("Anne Durand"), std::string::npos);

  // Cells centred in their columns (two of 7 cm, the table centred on the A4 page's 17 cm frame: centres
  // at 7 and 14 cm), the summary header in 14 points over 10-point rows.
  const std::string boxes = stats_export_run("pdftotext -bbox -enc UTF-8 '" + path.string() + "' -");
  const auto header = stats_export_box(boxes, "Indicateur"), value = stats_export_box(boxes, "Valeur");
  // The boxes are per word, so "CA Total" has to be looked up by one of its two words.
  const auto row = stats_export_box(boxes, "Total");
  // An A4 page is 21 cm wide, so a centred 14 cm table starts at 3.5 cm. Its columns span 3.5 to
  // 10.5 and 10.5 to 17.5 cm, with centres at 7 and 14 cm, or about 198.4 and 396.9 points.
  EXPECT_NEAR(header.first, 7 * 72 / 2.54, 1.5) << boxes;
  EXPECT_NEAR(value.first, 14 * 72 / 2.54, 1.5);
  // The height of a box depends on the font as well as its size, so the ratio is compared, 1.4
  // within 0.1, not the heights in points.
  EXPECT_NEAR(header.second / row.second, 14.0 / 10.0, 0.1);
  // The header's grey and the rows' beige fill the page's pixels.
  stats_export_run("pdftoppm -r 36 -f 1 -l 1 '" + path.string() + "' '" + (dir / "page").string() + "'");
  // At 36 dots per inch the A4 page is about 298 by 421 pixels, small enough to scan byte by byte.
  const std::string image = stats_export_read(dir / "page-1.ppm");
  std::size_t grey = 0, beige = 0;
  // The header of a binary PPM ends with the largest sample value, 255, and a newline. Pixels
  // start 4 bytes after the match, as three bytes each for red, green and blue.
  const auto pixels = image.find("255\n");
  ASSERT_NE(pixels, std::string::npos);
  for (std::size_t i = pixels + 4; i + 2 < image.size(); i += 3) {
    const auto r = static_cast<unsigned char>(image[i]), g = static_cast<unsigned char>(image[i + 1]),
               b = static_cast<unsigned char>(image[i + 2]);
    // Exact matches leave out the blended pixels at the edges of letters and lines, so these are
    // counts of plain background.
    grey += r == 128 && g == 128 && b == 128;
    beige += r == 245 && g == 245 && b == 220;
  }
  // The 14 cm table is about 198 pixels wide at this resolution, so 1000 grey pixels amount to
  // some five full pixel lines, more than a thin border would give.
  EXPECT_GT(grey, 1000u);
  EXPECT_GT(beige, 3000u);
}

// A writer that leaves half a file and fails.
std::filesystem::path stats_export_failing(const Json&, const std::filesystem::path& path, std::string_view) {
  // The temporary stream is closed before the throw, so the incomplete file really is on disk when
  // the exception leaves.
  std::ofstream(path) << "PK";
  throw services::exports::ExportFailure("le fichier tableur n'a pas pu être écrit.", "disque plein");
}

TEST_F(StatsExport, MissingWriterFallsBackToCsvAndAFailedOneLeavesNoFile) {
  // Null pointers stand for writers that are not available, while the empty braces used in the
  // cases below keep the default ones.
  const statistiques::StatsWriters none{.excel = nullptr, .pdf = nullptr};
  // The reference for every case that ends in CSV: a fall-back must give the same bytes as the CSV
  // writer called directly.
  const std::string csv = stats_export_read(
      statistiques::generate_csv_export_stats(stats_export_record(), dir / "reference.csv", "complet"));
  struct Case {
    const char* format;
    statistiques::StatsWriters writers;
    const char* file;
  };
  // The extension follows the format really written, not the one asked for: "excel" without a
  // writer gives a.csv. An unknown format such as "autre" gives CSV too, even with all the writers
  // present.
  const Case cases[] = {{"excel", none, "a.csv"}, {"pdf", none, "a.csv"}, {"csv", {}, "a.csv"},
                        {"autre", {}, "a.csv"},   {"excel", {}, "a.xlsx"}, {"pdf", {}, "a.pdf"}};
  for (const auto& c : cases) {
    const auto path = statistiques::write_stats_export(stats_export_record(), dir, "a", c.format, "complet", c.writers);
    EXPECT_EQ(path, dir / c.file) << c.format;
    if (path.extension() == ".csv") {
      EXPECT_EQ(stats_export_read(path), csv) << c.format;
    }
    EXPECT_GT(std::filesystem::file_size(path), 0u) << c.format;
    // Several cases write the same a.csv; removing it keeps a later case from passing on the file
    // of an earlier one.
    std::filesystem::remove(path);
  }
  const statistiques::StatsWriters failing{.excel = &stats_export_failing};
  // There is no fall-back to CSV here: a writer that exists and fails lets its exception reach the
  // caller.
  EXPECT_THROW(statistiques::write_stats_export(stats_export_record(), dir, "b", "excel", "complet", failing),
               services::exports::ExportFailure);
  // The failing writer did create this file, so its absence shows that write_stats_export removed
  // it before passing the exception on.
  EXPECT_FALSE(std::filesystem::exists(dir / "b.xlsx"));
}

}  // namespace
}  // namespace qn
