// The DOCX writer: the markup each feature writes (read back with XPath), the pictures' pixel sizes read
// from their headers, the refusals, and every case's file opened by LibreOffice with its texts in order.
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "framework/docx/document.hpp"
#include "tests/support/office_pdf.hpp"

namespace {

namespace docx = qn::docx;
namespace fs = std::filesystem;

// Writes big-endian by shifting 24, 16, 8 and 0 bits and keeping the low byte of what is left: 640
// goes out as 00 00 02 80. The PNG lengths, checksums and picture sizes below all depend on this
// byte order.
void put32(docx::Bytes& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(v >> s));
}

// Appends one PNG chunk. The length counts the data alone while the checksum covers the type and
// the data, so the two are joined in one buffer first. Exactly four characters of the type are
// read and its terminator is left out; a shorter type would be read past its end.
void chunk(docx::Bytes& out, const char* type, const docx::Bytes& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  docx::Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// A real RGB PNG of the given size, one colour, that any decoder reads.
docx::Bytes png(std::uint32_t w, std::uint32_t h) {
  docx::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  docx::Bytes ihdr;
  put32(ihdr, w);
  put32(ihdr, h);
  // Eight bits per channel and colour type 2 (RGB), which is why each pixel below is three bytes;
  // the three zeros are the compression, filter and interlace methods.
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});
  chunk(out, "IHDR", ihdr);
  docx::Bytes raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Each row opens with its filter byte, 0 for no filtering. Without it a decoder would take the
    // first colour byte as the filter. A row is therefore 1 + 3 * w bytes, and a 2 by 2 picture
    // gives 14 raw bytes.
    raw.push_back(0);
    for (std::uint32_t x = 0; x < w; ++x) raw.insert(raw.end(), {30, 41, 59});
  }
  // The buffer starts at the largest size the compressed data could need. compress then overwrites
  // size with the length it really wrote, and the resize drops the unused tail before it can enter
  // the chunk.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  docx::Bytes z(size);
  compress(z.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  z.resize(size);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", {});
  return out;
}

// The smallest complete GIF: 1 by 1, one black pixel.
docx::Bytes gif() {
  return {'G',  'I',  'F',  '8',  '9',  'a',  1,    0,    1,    0,    0x80, 0, 0, 0,    0, 0,
          0xFF, 0xFF, 0xFF, 0x2C, 0,    0,    0,    0,    1,    0,    1,    0, 0, 2,    2, 0x44,
          1,    0,    0x3B};
}

// JPEG segments as far as the start of frame: an APP0 segment, then SOF0 with the size.
docx::Bytes jpeg_header(int w, int h, std::uint8_t sof = 0xC0) {
  // These twenty bytes are the two-byte start marker, the two-byte APP0 marker and the 16 bytes
  // its length announces. The frame marker therefore sits at offset 20, the position where two
  // picture cases insert their extra bytes. Changing this segment's length means changing those
  // offsets too.
  docx::Bytes d = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  // The height comes before the width, both big-endian: 1024 by 768 is written as 3, 0, 4, 0. The
  // segment announces 17 bytes but stops after the component count, so the size has to be readable
  // from a frame that is cut off there.
  d.insert(d.end(), {0xFF, sof, 0, 17, 8, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h),
                     static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w), 3});
  return d;
}

// One picture file and what its header must give. A refused case leaves width and height out; they
// are then zero and the test does not look at them.
struct PictureCase {
  const char* name;
  // A builder rather than the bytes themselves, so the picture is made when its test runs and not
  // when the cases are registered.
  std::function<docx::Bytes()> bytes;
  const char* extension;  // nullptr: refused
  int width, height;
};

// GoogleTest prints a parameter with this operator; without it a failure would show the struct as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const PictureCase& c) { return os << c.name; }

class PictureHeader : public ::testing::TestWithParam<PictureCase> {};

// Takes one of two paths on the extension: a null one expects docx::Error and returns at once,
// since there is no picture to compare, and any other checks the format and both sizes.
TEST_P(PictureHeader, GivesFormatAndPixelSize) {
  const auto& c = GetParam();
  if (!c.extension) {
    EXPECT_THROW(docx::Picture::from_bytes(c.bytes()), docx::Error);
    return;
  }
  const auto p = docx::Picture::from_bytes(c.bytes());
  EXPECT_EQ(p.extension, c.extension);
  EXPECT_EQ(p.width_px, c.width);
  EXPECT_EQ(p.height_px, c.height);
}

// The last argument turns the case name into the test's name, so names must be unique and hold
// just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Formats, PictureHeader,
    ::testing::Values(PictureCase{"png", [] { return png(640, 20); }, "png", 640, 20},
                      PictureCase{"gif", gif, "gif", 1, 1},
                      PictureCase{"jpeg_baseline", [] { return jpeg_header(1024, 768); }, "jpeg", 1024, 768},
                      PictureCase{"jpeg_progressive", [] { return jpeg_header(300, 2, 0xC2); }, "jpeg", 300, 2},
                      PictureCase{"jpeg_fill_bytes_before_marker",
                                  [] {
                                    auto d = jpeg_header(5, 7);
                                    // Puts a second 0xFF in front of the frame marker, giving FF
                                    // FF C0. Such fill bytes may precede a marker, and the reader
                                    // has to step over them and still find 5 by 7.
                                    d.insert(d.begin() + 20, 0xFF);
                                    return d;
                                  },
                                  "jpeg", 5, 7},
                      // The huffman table marker C4 is no frame: the size comes from the real SOF after it.
                      PictureCase{"jpeg_huffman_table_first",
                                  [] {
                                    auto d = jpeg_header(9, 4);
                                    // The length 3 counts its own two bytes and one byte of
                                    // content, so skipping the segment lands exactly on the 0xFF
                                    // of the real frame. Taking C4 for a frame would read the size
                                    // from the wrong bytes.
                                    d.insert(d.begin() + 20, {0xFF, 0xC4, 0, 3, 0});
                                    return d;
                                  },
                                  "jpeg", 9, 4},
                      PictureCase{"jpeg_without_frame", [] { return docx::Bytes{0xFF, 0xD8, 0xFF, 0xD9}; }, nullptr},
                      PictureCase{"png_cut_short",
                                  [] {
                                    auto d = png(2, 2);
                                    // Eight signature bytes, the chunk's length and type (eight
                                    // more) and the width take up 20 bytes, so the cut falls just
                                    // before the height. The signature is valid, and the refusal
                                    // has to come from the missing size.
                                    d.resize(20);
                                    return d;
                                  },
                                  nullptr},
                      PictureCase{"bmp", [] { return docx::Bytes{'B', 'M', 0, 0, 0, 0}; }, nullptr},
                      PictureCase{"empty", [] { return docx::Bytes{}; }, nullptr},
                      PictureCase{"zero_width_png", [] { return png(0, 3); }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// One document per feature: what it builds, the markup that must be there, the texts LibreOffice shows.
struct FeatureCase {
  const char* name;
  // Runs twice, each time on a new document: once for the markup test and once for the LibreOffice
  // test. It must therefore keep no state between calls.
  std::function<void(docx::Document&)> build;
  // The XPath is matched against the named part alone, and a part may appear in several pairs.
  std::vector<std::pair<std::string, std::string>> xpaths;  // part, XPath that selects something
  std::vector<std::string> texts;                          // in the PDF, in this order
};

std::ostream& operator<<(std::ostream& os, const FeatureCase& c) { return os << c.name; }

// The list is built on the first call and then shared by reference. Being a local static, it is
// ready when the suite below is registered during static initialisation, and the LibreOffice test
// walks the same cases.
const std::vector<FeatureCase>& feature_cases() {
  static const std::vector<FeatureCase> cases = {
      {"run_formatting",
       [](docx::Document& d) {
         auto p = d.add_paragraph();
         p.add_run("Gras").bold();
         // The leading space belongs to the run's text, and the XPath compares it exactly, so the
         // writer must not trim it.
         p.add_run(" Italique").italic();
         p.add_run(" Souligné").underline();
         // Sizes are given in points and written in half-points, so 14 becomes 28, once for
         // ordinary and once for complex scripts. The three colour bytes become the upper-case hex
         // text 1E293B.
         p.add_run(" Quatorze").size(14).color({0x1e, 0x29, 0x3b});
         // A font used by a run must also be listed in fontTable.xml, which one of the XPaths
         // checks.
         p.add_run(" Serif").font("Liberation Serif");
         // Turning bold off has to remove the w:b element. The XPath asks for a run without any
         // w:b, so writing one with a false value would fail.
         p.add_run(" Redevenu").bold().bold(false);
       },
       {{"word/document.xml", "//w:r[w:rPr/w:b and w:rPr/w:bCs]/w:t[.='Gras']"},
        {"word/document.xml", "//w:r[w:rPr/w:i]/w:t[.=' Italique']"},
        {"word/document.xml", "//w:r[w:rPr/w:u/@w:val='single']/w:t[.=' Souligné']"},
        {"word/document.xml", "//w:r[w:rPr/w:sz/@w:val='28' and w:rPr/w:szCs/@w:val='28']/w:t[.=' Quatorze']"},
        {"word/document.xml", "//w:rPr[w:color/@w:val='1E293B']/following-sibling::w:t[.=' Quatorze']"},
        // The schema's order: colour before size.
        {"word/document.xml", "//w:rPr[w:color/following-sibling::w:sz]"},
        {"word/document.xml", "//w:rPr[w:rFonts/@w:ascii='Liberation Serif']"},
        {"word/document.xml", "//w:r[not(w:rPr/w:b)]/w:t[.=' Redevenu']"},
        {"word/fontTable.xml", "//w:font[@w:name='Liberation Serif']"},
        {"word/styles.xml", "//w:rPrDefault//w:rFonts[@w:ascii='Liberation Sans']"},
        {"word/styles.xml", "//w:rPrDefault//w:lang[@w:val='fr-FR']"}},
       {"Gras", "Italique", "Souligné", "Quatorze", "Serif", "Redevenu"}},
      {"line_and_page_breaks",
       [](docx::Document& d) {
         // The newline and the tab become w:br and w:tab elements inside the same run, which
         // splits the text into several w:t elements. The XPath wants them all under one w:r.
         d.add_paragraph("Ligne un\nLigne deux\tTabulée");
         // Text added after the break stays in the same run, as a sibling following w:br. In the
         // PDF's text the new page shows as the form feed listed between the two expected texts.
         d.add_paragraph().add_run("Avant la page").page_break().text("Page deux");
       },
       {{"word/document.xml", "//w:r[w:t='Ligne un' and w:br and w:t='Ligne deux' and w:tab]"},
        {"word/document.xml", "//w:br[@w:type='page']/following-sibling::w:t[.='Page deux']"}},
       {"Ligne un", "Ligne deux", "Tabulée", "Avant la page", "\f", "Page deux"}},
      {"paragraph_layout",
       [](docx::Document& d) {
         // Spacing goes from points to twentieths of a point: 12 before becomes 240 and 6 after
         // becomes 120.
         d.add_paragraph("Centré").align(docx::Align::center).space_before(12).space_after(6);
         d.add_paragraph("À droite").align(docx::Align::right);
         // A line spacing with the rule "auto" is counted in 240ths of a line, so 1.5 becomes 360.
         // Justified text is written with the value "both".
         d.add_paragraph("Justifié").align(docx::Align::justify).line_spacing(1.5);
         // Centimetres become twentieths of a point at 1440 / 2.54 = 566.93 per centimetre,
         // rounded to the nearest: 1 gives 567 and 0.5 gives 283.
         d.add_paragraph("Retrait").indent_left(1).indent_first_line(0.5);
         // An empty paragraph whose bottom border acts as a rule across the page. The width is
         // already in eighths of a point, so 12 is 1.5 points and is written unchanged. The colour
         // text also keeps its lower case, unlike a run's colour.
         d.add_paragraph().bottom_border({.width_eighths = 12, .color = "1e293b"}).space_after(12);
         d.add_paragraph("Après le filet");
       },
       {{"word/document.xml", "//w:p[w:pPr/w:jc/@w:val='center' and w:pPr/w:spacing/@w:before='240' and "
                              "w:pPr/w:spacing/@w:after='120']"},
        {"word/document.xml", "//w:p[w:pPr/w:jc/@w:val='right']//w:t[.='À droite']"},
        {"word/document.xml", "//w:p[w:pPr/w:jc/@w:val='both' and w:pPr/w:spacing/@w:line='360' and "
                              "w:pPr/w:spacing/@w:lineRule='auto']"},
        {"word/document.xml", "//w:ind[@w:left='567' and @w:firstLine='283']"},
        {"word/document.xml", "//w:pBdr/w:bottom[@w:val='single' and @w:sz='12' and @w:color='1e293b']"},
        // pBdr, spacing, ind, jc in the schema's order.
        {"word/document.xml", "//w:pPr[w:pBdr/following-sibling::w:spacing]"},
        {"word/document.xml", "//w:pPr[w:spacing/following-sibling::w:jc]"}},
       {"Centré", "À droite", "Justifié", "Retrait", "Après le filet"}},
      {"named_styles_and_lists",
       [](docx::Document& d) {
         // Styles are asked for by display name and written by id: "Heading 1" becomes Heading1,
         // without the blank. In styles.xml the name itself is in lower case, "heading 2".
         d.add_paragraph("Titre un").style("Heading 1");
         d.add_paragraph("Titre deux").style("Heading 2");
         d.add_paragraph("Titre trois").style("Heading 3");
         // The text holds no bullet. The style points to numbering definition 1 and LibreOffice
         // draws the sign, so finding "•" before each item in the PDF shows that the style and
         // numbering parts really connect.
         d.add_paragraph("Puce A").style("List Bullet");
         d.add_paragraph("Puce B").style("List Bullet");
         // The chain for numbers goes from the ListNumber style to w:num 2, then to abstract
         // numbering 1, whose first level is decimal. The "1." and "2." expected in the PDF come
         // from that chain, not from the paragraphs.
         d.add_paragraph("Premier").style("List Number");
         d.add_paragraph("Second").style("List Number");
         d.add_paragraph("Normal").style("Normal");
       },
       {{"word/document.xml", "//w:p[w:pPr/w:pStyle/@w:val='Heading1']//w:t[.='Titre un']"},
        {"word/document.xml", "//w:p[w:pPr/w:pStyle/@w:val='Heading3']//w:t[.='Titre trois']"},
        {"word/document.xml", "//w:p[w:pPr/w:pStyle/@w:val='ListNumber']//w:t[.='Second']"},
        {"word/styles.xml", "//w:style[@w:styleId='Heading2']/w:name[@w:val='heading 2']"},
        {"word/styles.xml", "//w:style[@w:styleId='ListBullet']//w:numId[@w:val='1']"},
        {"word/styles.xml", "//w:style[@w:styleId='ListNumber']//w:numId[@w:val='2']"},
        {"word/numbering.xml", "//w:num[@w:numId='2']/w:abstractNumId[@w:val='1']"},
        {"word/numbering.xml", "//w:abstractNum[@w:abstractNumId='1']/w:lvl[@w:ilvl='0']/w:numFmt[@w:val='decimal']"},
        {"[Content_Types].xml", "//Override[@PartName='/word/numbering.xml']"},
        {"word/_rels/document.xml.rels", "//Relationship[@Target='numbering.xml']"}},
       {"Titre un", "Titre deux", "Titre trois", "•", "Puce A", "•", "Puce B", "1.", "Premier", "2.", "Second",
        "Normal"}},
      {"table_with_shading",
       [](docx::Document& d) {
         d.add_paragraph("Avant le tableau");
         // No style is named here, and the first XPath expects TableGrid, the default.
         auto t = d.add_table(2, 3);
         const char* texts[2][3] = {{"Test", "Droit", "Gauche"}, {"Acuité", "10/10", "8/10"}};
         for (std::size_t r = 0; r < 2; ++r) {
           // Fills the paragraph that a new cell already has. Adding one instead would leave an
           // empty paragraph in front and break the count of two expected in the last cell.
           for (std::size_t c = 0; c < 3; ++c) t.cell(r, c).paragraph().add_run(texts[r][c]);
         }
         // The fill must come after the cell's width in w:tcPr, as the schema orders them; an
         // XPath checks that order.
         t.cell(0, 0).shading("DCE6F1");
         t.cell(1, 2).add_paragraph().add_run("seconde ligne");
         d.add_paragraph("Après le tableau");
       },
       {{"word/document.xml", "//w:tbl[w:tblPr/w:tblStyle/@w:val='TableGrid' and count(w:tblGrid/w:gridCol)=3 and "
                              "count(w:tr)=2]"},
        {"word/document.xml", "//w:tc[w:tcPr/w:shd/@w:fill='DCE6F1']//w:t[.='Test']"},
        {"word/document.xml", "//w:tcPr[w:tcW/following-sibling::w:shd]"},
        {"word/document.xml", "//w:tr[2]/w:tc[3][count(w:p)=2]"},
        {"word/styles.xml", "//w:style[@w:styleId='TableGrid']//w:insideV[@w:val='single']"}},
       {"Avant le tableau", "Test", "Droit", "Gauche", "Acuité", "10/10", "8/10", "seconde ligne",
        "Après le tableau"}},
      {"header_and_footer",
       [](docx::Document& d) {
         d.header().add_paragraph("En-tête du cabinet").align(docx::Align::center);
         d.footer().add_paragraph("Pied de page");
         d.add_paragraph("Corps");
         // The second call to footer() goes on filling the footer begun above, since both texts
         // are expected in the PDF. The table is the last thing added, so the writer has to close
         // the footer with a paragraph of its own.
         auto t = d.footer().add_table(1, 2);
         t.cell(0, 1).paragraph().add_run("Cellule du pied");
       },
       {{"word/header1.xml", "/w:hdr/w:p//w:t[.='En-tête du cabinet']"},
        {"word/footer1.xml", "/w:ftr/w:tbl//w:t[.='Cellule du pied']"},
        // A table never ends a footer.
        {"word/footer1.xml", "/w:ftr/*[last()][self::w:p]"},
        {"word/document.xml", "//w:sectPr/*[1][self::w:headerReference]"},
        {"word/document.xml", "//w:sectPr/w:footerReference/following-sibling::w:pgSz"},
        {"word/_rels/document.xml.rels", "//Relationship[@Target='header1.xml']"},
        {"[Content_Types].xml", "//Override[@PartName='/word/footer1.xml']"}},
       {"En-tête du cabinet", "Corps", "Pied de page", "Cellule du pied"}},
      {"pictures",
       [](docx::Document& d) {
         d.add_paragraph("Avant les images");
         // The width of 5 cm at 360000 units per centimetre gives 1800000, and the height follows
         // the pixel ratio: 100 / 200 of that is 900000.
         d.add_paragraph().align(docx::Align::center).add_picture(docx::Picture::from_bytes(png(200, 100)), 5.0);
         // Without a width the picture takes its natural size at 96 pixels per inch: 914400 / 96 =
         // 9525 units for its single pixel.
         d.add_paragraph().add_picture(docx::Picture::from_bytes(gif()));
         // The file numbers run on across the parts, so this one is image3. Its relationship
         // belongs in the header's own .rels file, because a part finds its pictures through its
         // own relationships.
         d.header().add_paragraph().add_picture(docx::Picture::from_bytes(png(40, 40)), 1.0);
         d.add_paragraph("Après les images");
       },
       {{"word/document.xml", "//wp:inline/wp:extent[@cx='1800000' and @cy='900000']"},
        {"word/document.xml", "//wp:inline/wp:extent[@cx='9525' and @cy='9525']"},
        {"word/_rels/document.xml.rels", "//Relationship[@Target='media/image1.png']"},
        {"word/_rels/document.xml.rels", "//Relationship[@Target='media/image2.gif']"},
        {"word/_rels/header1.xml.rels", "//Relationship[@Target='media/image3.png']"},
        {"[Content_Types].xml", "//Default[@Extension='gif' and @ContentType='image/gif']"},
        {"[Content_Types].xml", "//Default[@Extension='png' and @ContentType='image/png']"}},
       {"Avant les images", "Après les images"}},
      {"a4_margins_and_insertion",
       [](docx::Document& d) {
         // The margins are converted like the indents: 1, 2, 3 and 4 cm become 567, 1134, 1701 and
         // 2268. Four different values reveal any two sides being swapped.
         d.set_margins({.top_cm = 1, .right_cm = 2, .bottom_cm = 3, .left_cm = 4});
         auto last = d.add_paragraph("Troisième");
         // The order grows around two anchors: "Premier" goes before "Troisième", "Deuxième" then
         // goes before the same anchor and so lands between them, and the table goes before
         // "Premier". The handles must stay valid while other blocks are inserted.
         auto first = d.body().insert_paragraph_before(last, "Premier");
         d.body().insert_paragraph_before(last, "Deuxième");
         auto t = d.body().insert_table_before(first, 1, 1);
         t.cell(0, 0).paragraph().add_run("Tableau en tête");
       },
       {{"word/document.xml", "//w:sectPr/w:pgSz[@w:w='11906' and @w:h='16838']"},
        {"word/document.xml",
         "//w:sectPr/w:pgMar[@w:top='567' and @w:right='1134' and @w:bottom='1701' and @w:left='2268']"},
        // The section properties stay the body's last child.
        {"word/document.xml", "/w:document/w:body/*[last()][self::w:sectPr]"},
        {"word/document.xml", "/w:document/w:body/*[1][self::w:tbl]"}},
       {"Tableau en tête", "Premier", "Deuxième", "Troisième"}},
      // Large parts are deflated, small ones stored: both must read back.
      {"long_document_deflated",
       [](docx::Document& d) {
         // The XPath count of exactly 600 also shows that a new document brings no empty paragraph
         // of its own. The expected texts run on to "d'un" so that number 1 cannot be found inside
         // number 10 or 100.
         for (int i = 1; i <= 600; ++i) {
           d.add_paragraph("Paragraphe numéro " + std::to_string(i) + " d'un long compte rendu.");
         }
       },
       {{"word/document.xml", "/w:document/w:body[count(w:p)=600]"},
        {"word/document.xml", "//w:p[600]//w:t[.=\"Paragraphe numéro 600 d'un long compte rendu.\"]"}},
       {"Paragraphe numéro 1 d'un", "Paragraphe numéro 2 d'un", "Paragraphe numéro 600 d'un"}},
      {"markup_characters_and_properties",
       [](docx::Document& d) {
         // These characters must be escaped in the XML and come back unchanged when it is parsed.
         // The title that this case checks in core.xml is set by build(), not here.
         d.add_paragraph("Dr <Martin> & \"Fils\" — 5 < 6");
       },
       {{"word/document.xml", "//w:t[.='Dr <Martin> & \"Fils\" — 5 < 6']"},
        {"docProps/core.xml", "//dc:title[.='Essai <&>']"},
        {"docProps/app.xml", "//Application[.='Quillarion']"},
        {"word/settings.xml", "//w:themeFontLang[@w:val='fr-FR']"}},
       {"Dr <Martin> & \"Fils\" — 5 < 6"}},
  };
  return cases;
}

// Turns a case into the bytes of a file. Every case gets the same title with markup characters,
// although a single case looks for it.
docx::Bytes build(const FeatureCase& c) {
  docx::DocumentOptions options;
  options.title = "Essai <&>";
  docx::Document d(options);
  c.build(d);
  return d.to_bytes();
}

class WriterFeature : public ::testing::TestWithParam<FeatureCase> {};

// Builds the file once, then extracts and parses the part again for each XPath.
TEST_P(WriterFeature, WritesItsMarkup) {
  const auto& c = GetParam();
  const auto bytes = build(c);
  for (const auto& [part, xpath] : c.xpaths) {
    const std::string xml = qn::test::docx_part(bytes, part);
    // An empty text counts as a missing part. The fatal check ends the test here, as no XPath
    // could say anything useful after it.
    ASSERT_FALSE(xml.empty()) << part;
    pugi::xml_document doc;
    ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size())) << part;
    // pugixml compares prefixed names literally, so "w:r" matches the name as written and no
    // namespace has to be registered. On a failure the whole part is printed beside the XPath.
    EXPECT_TRUE(doc.select_node(xpath.c_str())) << part << ": " << xpath << "\n" << xml;
  }
}

INSTANTIATE_TEST_SUITE_P(Features, WriterFeature, ::testing::ValuesIn(feature_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Saves all cases first and converts them in a single call, then looks up each result by its file
// name. Case names must therefore be unique and usable as file names.
TEST(WriterOffice, LibreOfficeShowsEveryCaseTexts) {
  qn::test::ScratchDir dir("qn-docx-writer");
  std::vector<fs::path> files;
  for (const auto& c : feature_cases()) {
    files.push_back(dir.path() / (std::string(c.name) + ".docx"));
    docx::DocumentOptions options;
    docx::Document d(options);
    c.build(d);
    d.save(files.back());
  }
  const auto texts = qn::test::office_pdf_texts(files, dir.path());
  for (const auto& c : feature_cases()) {
    SCOPED_TRACE(c.name);
    const auto it = texts.find(std::string(c.name) + ".docx");
    // The iterator is read just below, so a missing result has to stop here. Being fatal, the
    // check ends the whole test and the cases after it are not examined.
    ASSERT_NE(it, texts.end()) << "LibreOffice did not convert it";
    EXPECT_TRUE(qn::test::texts_in_order(it->second, c.texts));
  }
}

// Each refusal must arrive as docx::Error, whether it concerns a name, a size, a position or a
// file.
TEST(WriterRefusals, NamesItLacksAndPlacesOutsideTheDocument) {
  docx::Document d;
  EXPECT_THROW(d.add_paragraph().style("Heading 7"), docx::Error);
  EXPECT_THROW(d.add_table(2, 2, "Light Shading"), docx::Error);
  EXPECT_THROW(d.add_table(0, 2), docx::Error);
  // Indexes start at zero, so rows 0 to 1 and columns 0 to 2 exist. The two calls below go one
  // past the end, in one direction each.
  auto t = d.add_table(2, 3);
  EXPECT_THROW(t.cell(2, 0), docx::Error);
  EXPECT_THROW(t.cell(0, 3), docx::Error);
  // This paragraph is real but lives in the header, so the body must refuse it as a place to
  // insert before.
  auto in_header = d.header().add_paragraph("x");
  EXPECT_THROW(d.body().insert_paragraph_before(in_header), docx::Error);
  // has_style answers for the same kind of name without throwing, so a caller can ask before
  // applying a style.
  EXPECT_TRUE(d.has_style("List Number"));
  EXPECT_FALSE(d.has_style("Heading 7"));

  qn::test::ScratchDir dir("qn-docx-refusals");
  // A plain file standing where a directory is needed makes the save fail whatever rights the user
  // running the test has. The temporary stream closes at the end of the statement, so the file
  // exists before the save.
  std::ofstream(dir.path() / "plain-file") << "x";
  EXPECT_THROW(d.save(dir.path() / "plain-file" / "doc.docx"), docx::Error);
  EXPECT_THROW(docx::Picture::from_file(dir.path() / "absent.png"), docx::Error);
}

// Text goes in through three routes, the constructor text, a run's text and explicit calls, and is
// read back as one string.
TEST(WriterText, ParagraphTextReadsRunsBreaksAndTabs) {
  docx::Document d;
  auto p = d.add_paragraph("un\ndeux");
  // A carriage return followed by a newline counts as one break. The explicit line_break below
  // adds the second, which gives the two newlines before "quatre".
  p.add_run("\ttrois\r\n");
  p.add_run().line_break().text("quatre");
  EXPECT_EQ(p.text(), "un\ndeux\ttrois\n\nquatre");
  // Newlines are breaks within the paragraph and do not start another one.
  EXPECT_EQ(d.body().paragraphs().size(), 1u);
}

}  // namespace
