// The small PDF writer read back with poppler: the decoration on every page of a long flow, text as
// typed (never markup), bold runs set in a bold face, and a table's backgrounds and grid where they
// should be.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "framework/crypto/crypto.hpp"
#include "framework/pdf/document.hpp"

namespace qn::pdf {
namespace {

namespace fs = std::filesystem;

// Each test works in its own temporary directory, created before it and removed with its contents
// afterwards. The tests run poppler's command-line tools, which must be installed.
class PdfDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    // Six random bytes give twelve hexadecimal digits, which keep test processes running at the
    // same time out of each other's files.
    dir = fs::temp_directory_path() / ("pdf-doc-" + crypto::hex_lower(crypto::random_bytes(6)));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Writes the PDF to d.pdf, runs the command with that path as its last argument and returns what
  // it printed. The inner block closes the file before the command reads it. Error output is
  // dropped, and a command that cannot start yields an empty string. The file stays in place
  // afterwards, which the page loop of the first test relies on.
  std::string tool(const std::string& command, const std::string& pdf) {
    { std::ofstream(dir / "d.pdf", std::ios::binary) << pdf; }
    std::string out;
    if (FILE* p = popen((command + " '" + (dir / "d.pdf").string() + "' 2>/dev/null").c_str(), "r")) {
      std::array<char, 4096> buf{};
      std::size_t n = 0;
      while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
      pclose(p);
    }
    return out;
  }
  fs::path dir;
};

TEST_F(PdfDocument, DecorationOnEveryPageAndTextAsTyped) {
  // The callback receives the page number, so a header that shows the right number on each page
  // proves that it ran for that page.
  Document doc({}, [](Canvas& c, int page) {
    c.text(2, 28, "En-tête page " + std::to_string(page), Font{"Helvetica", 10, false, false}, rgb(0x666666));
    c.text(c.page_width_cm() - 2, 1, "Pied", Font{"Helvetica", 8, false, true}, rgb(0), Align::right);
  });
  const ParagraphStyle body{Font{"Helvetica", 12, false, false}, rgb(0), Align::left, 14, 4, 4};
  // The tags and the ampersand must come out as literal characters; bold comes only from the flag
  // of the second run. The space ending the first run is what separates the two in the extracted
  // text.
  doc.paragraph({{"Texte <b>non</b> interprété & gardé ", false}, {"en gras", true}}, body);
  // Enough lines to run over several pages; the last one, number 119, is looked for on the last
  // page.
  for (int i = 0; i < 120; ++i) doc.paragraph("Ligne numéro " + std::to_string(i), body);
  const std::string pdf = doc.finish();
  ASSERT_EQ(pdf.rfind("%PDF", 0), 0u);

  const std::string info = tool("pdfinfo", pdf);
  const auto at = info.find("Pages:");
  ASSERT_NE(at, std::string::npos) << info;
  // The offset 6 is the length of "Pages:"; stoi skips the blanks that follow it.
  const int pages = std::stoi(info.substr(at + 6));
  EXPECT_GE(pages, 3);
  // Each page's text, through stdout.
  for (int p = 1; p <= pages; ++p) {
    std::string out;
    // Built by hand because tool() puts the path last, while pdftotext needs "-" after it to print
    // to standard output. It reads the d.pdf that the pdfinfo call above left behind.
    const std::string cmd = "pdftotext -enc UTF-8 -f " + std::to_string(p) + " -l " + std::to_string(p) + " '" +
                            (dir / "d.pdf").string() + "' -";
    if (FILE* f = popen(cmd.c_str(), "r")) {
      std::array<char, 4096> buf{};
      std::size_t n = 0;
      while ((n = fread(buf.data(), 1, buf.size(), f)) > 0) out.append(buf.data(), n);
      pclose(f);
    }
    EXPECT_NE(out.find("En-tête page " + std::to_string(p)), std::string::npos) << "page " << p << "\n" << out;
    EXPECT_NE(out.find("Pied"), std::string::npos) << "page " << p;
    if (p == 1) {
      EXPECT_NE(out.find("Texte <b>non</b> interprété & gardé en gras"), std::string::npos) << out;
    }
    if (p == pages) {
      EXPECT_NE(out.find("Ligne numéro 119"), std::string::npos) << out;
    }
  }
  // pdffonts lists the fonts by name, so a bold run shows up as a face with "Bold" in its name.
  // The next test checks the opposite, that plain text brings in no such face.
  EXPECT_NE(tool("pdffonts", pdf).find("Bold"), std::string::npos) << "the bold run has its face";
}

TEST_F(PdfDocument, PlainTextUsesNoBoldFace) {
  Document doc;
  doc.paragraph("Rien en gras", ParagraphStyle{});
  EXPECT_EQ(tool("pdffonts", doc.finish()).find("Bold"), std::string::npos);
}

TEST_F(PdfDocument, TableBackgroundsAndGrid) {
  Document doc;
  TableStyle t;
  t.widths = {cm(5), cm(5)};
  t.align = Align::left;
  const Rgb header = rgb(0x0000ff);
  // The style keeps a pointer to the colour, so the variable must live until the table has been
  // drawn.
  t.header_background = &header;
  t.row_backgrounds = {rgb(0xff0000), rgb(0x00ff00)};
  t.grid_width = 1;
  t.grid_color = rgb(0x000000);
  t.bold_header = true;
  doc.table({{"Titre", "Valeur"}, {"a", "1"}, {"b", "2"}}, t);
  const std::string pdf = doc.finish();
  { std::ofstream(dir / "t.pdf", std::ios::binary) << pdf; }
  // At 72 dots per inch one pixel is one point, so positions in points can be used directly as
  // pixel coordinates.
  ASSERT_EQ(0, std::system(("pdftoppm -r 72 -singlefile '" + (dir / "t.pdf").string() + "' '" + (dir / "t").string() + "'").c_str()));
  std::ifstream in(dir / "t.ppm", std::ios::binary);
  std::string magic;
  int w = 0, h = 0, maxval = 0;
  in >> magic >> w >> h >> maxval;
  // Exactly one whitespace byte separates the PPM header from the pixels. Left unread, it would
  // shift every colour component by one.
  in.get();
  const std::string rgbs((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(w, 0);
  // Pixels are stored row by row from the top, three bytes each, and fractions of a point are cut
  // off. The cast to unsigned char keeps bytes above 127 from turning negative.
  auto px = [&](double x_pt, double y_pt) {
    const auto i = (static_cast<std::size_t>(y_pt) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x_pt)) * 3;
    return std::array<int, 3>{static_cast<unsigned char>(rgbs[i]), static_cast<unsigned char>(rgbs[i + 1]),
                              static_cast<unsigned char>(rgbs[i + 2])};
  };
  // Rows start at the top margin (2 cm); a row is about 3 + 14 + 3 points high. The right part of each
  // second cell holds no text, only the background.
  const double x = cm(2) + cm(9.5), top = cm(2);
  EXPECT_EQ(px(x, top + 10), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(px(x, top + 30), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(px(x, top + 50), (std::array<int, 3>{0, 255, 0}));
  // The grid's outer left edge, and nothing to the left of the table.
  const auto edge = px(cm(2), top + 30);
  // Compares the average component with 128 instead of asking for pure black, since a thin line
  // may be blended with its surroundings when rendered.
  EXPECT_LT(edge[0] + edge[1] + edge[2], 3 * 128);
  EXPECT_EQ(px(cm(1.5), top + 30), (std::array<int, 3>{255, 255, 255}));
}

TEST_F(PdfDocument, PngOnlyFromPngBytes) {
  // Starts as true so that the test also fails if the callback never runs. The document has no
  // content, yet finish() must still produce a decorated page.
  bool drawn = true;
  Document doc({}, [&drawn](Canvas& c, int) { drawn = c.png({'n', 'o', 't', 'p', 'n', 'g'}, 1, 1, 1, 1); });
  doc.finish();
  EXPECT_FALSE(drawn);
}

}  // namespace
}  // namespace qn::pdf
