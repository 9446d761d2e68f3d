// The basic DOCX service's converters: the plain DOCX line by line (styles, sizes, what is dropped and what
// stays), the small Markdown to HTML, and the DOCX to HTML of a file holding markup, of one that is no DOCX,
// and of a missing one. The plain files are opened by LibreOffice.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "app/services/office/docx_service.hpp"
#include "framework/docx/document.hpp"
#include "tests/support/office_pdf.hpp"

namespace {

namespace fs = std::filesystem;
namespace docx = qn::docx;
namespace svc = qn::services::docx_service;

// An empty style means that the paragraph names none; a heading gives the style's name in lower
// case, as in "heading 1".
struct PlainParagraph {
  std::string text, style;
  bool operator==(const PlainParagraph& o) const { return text == o.text && style == o.style; }
};

// Shows text and style in quotes when a comparison fails, so blanks at the ends can be seen.
std::ostream& operator<<(std::ostream& os, const PlainParagraph& p) {
  return os << "{\"" << p.text << "\", \"" << p.style << "\"}";
}

struct PlainCase {
  const char* name;
  const char* markdown;
  std::vector<PlainParagraph> paragraphs;
};

std::ostream& operator<<(std::ostream& os, const PlainCase& c) { return os << c.name; }

// Shared by the line-by-line test and the LibreOffice test. "10.  Dix" loses its number, but
// "4.collé" has no blank after the dot and stays as it is. A fenced block becomes one paragraph
// with its line breaks and indentation kept, an empty block an empty paragraph, and a block left
// open still yields its text; the "js" after the fence is dropped.
const std::vector<PlainCase>& plain_cases() {
  static const std::vector<PlainCase> cases = {
      {"headings_take_styles", "# Titre\n##  Deux  \n### Trois\n#### Quatre",
       {{"Titre", "heading 1"}, {"Deux", "heading 2"}, {"Trois", "heading 3"}, {"#### Quatre", ""}}},
      {"lists_lose_numbers_keep_bullets", "- Un\n*   Deux\n3. Trois\n10.  Dix\n4.collé",
       {{"• Un", ""}, {"• Deux", ""}, {"Trois", ""}, {"Dix", ""}, {"4.collé", ""}}},
      {"asterisks_stay", "Texte **gras** ici", {{"Texte **gras** ici", ""}}},
      {"empty_lines", "Un\n\n  Deux  ", {{"Un", ""}, {"", ""}, {"Deux", ""}}},
      {"code_blocks", "```\n  a\n\tb\n```\n```\n```\nFin\n```js\nouvert",
       {{"  a\n\tb", ""}, {"", ""}, {"Fin", ""}, {"ouvert", ""}}},
  };
  return cases;
}

class PlainDocx : public ::testing::TestWithParam<PlainCase> {};

// Reads the written file back twice: through the reader for text and style, then as XML for what
// the reader does not show, the runs and their size.
TEST_P(PlainDocx, OneParagraphPerLineAtTwelvePoints) {
  const auto& c = GetParam();
  qn::test::ScratchDir dir("qn-plain-docx");
  // The two folders do not exist yet, so the converter has to create them.
  const fs::path out = dir.path() / "sous" / "dossier" / "rapport.docx";
  EXPECT_EQ(svc::markdown_to_docx(c.markdown, out), out);
  auto d = docx::Document::open(out);
  std::vector<PlainParagraph> got;
  for (const auto& p : d.body().paragraphs()) got.push_back({p.text(), p.style_name()});
  EXPECT_EQ(got, c.paragraphs);
  pugi::xml_document doc;
  const std::string xml = qn::test::docx_part(d.to_bytes(), "word/document.xml");
  ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
  // All paragraphs must equal those with exactly one run, so empty lines need a run too.
  EXPECT_EQ(doc.select_nodes("//w:p").size(), doc.select_nodes("//w:p[count(w:r)=1]").size());
  // w:sz counts half-points, so 24 means 12 points. A run without any size would be caught as
  // well.
  EXPECT_FALSE(doc.select_node("//w:r[not(w:rPr/w:sz/@w:val='24')]"));
}

// The prefix makes this suite "Lines/PlainDocx", which keeps it apart from the plain tests named
// PlainDocx below.
INSTANTIATE_TEST_SUITE_P(Lines, PlainDocx, ::testing::ValuesIn(plain_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PlainDocx, LibreOfficeOpensThePlainFiles) {
  qn::test::ScratchDir dir("qn-plain-docx-pdf");
  std::vector<fs::path> files;
  for (const auto& c : plain_cases()) files.push_back(svc::markdown_to_docx(c.markdown, dir.path() / (std::string(c.name) + ".docx")));
  const auto texts = qn::test::office_pdf_texts(files, dir.path());
  for (const auto& c : plain_cases()) {
    SCOPED_TRACE(c.name);
    const auto it = texts.find(std::string(c.name) + ".docx");
    ASSERT_NE(it, texts.end()) << "LibreOffice did not convert it";
    std::vector<std::string> needles;
    for (const auto& p : c.paragraphs) {
      // Empty texts cannot be searched for, and line breaks or tabs need not survive the layout as
      // the same characters, so those paragraphs are left out.
      if (!p.text.empty() && p.text.find_first_of("\n\t") == std::string::npos) needles.push_back(p.text);
    }
    EXPECT_TRUE(qn::test::texts_in_order(it->second, needles));
  }
}

// A regular file stands where the target's folder should be, so neither the folder nor the
// document can be created.
TEST(PlainDocx, RaisesWhenTheFileCannotBeWritten) {
  qn::test::ScratchDir dir("qn-plain-docx-error");
  std::ofstream(dir.path() / "fichier") << "x";
  EXPECT_THROW(svc::markdown_to_docx("x", dir.path() / "fichier" / "rapport.docx"), std::exception);
}

struct HtmlCase {
  const char* name;
  const char* markdown;
  const char* html;
};

std::ostream& operator<<(std::ostream& os, const HtmlCase& c) { return os << c.name; }

class SimpleMarkdownHtml : public ::testing::TestWithParam<HtmlCase> {};

// Escaping has to come first, or it would also escape the tags added for headings and breaks: "# A
// & <B>" becomes "<h1>A &amp; &lt;B&gt;</h1>".
TEST_P(SimpleMarkdownHtml, EscapesThenMarksHeadingsAndBreaks) {
  EXPECT_EQ(svc::simple_markdown_to_html(GetParam().markdown), GetParam().html);
}

// Only one to three # signs at the start of a line, followed by a blank, make a heading. Each
// newline becomes a break, even right after a heading. Text that already looks escaped is escaped
// again, so "&amp;" gives "&amp;amp;" and shows as typed.
INSTANTIATE_TEST_SUITE_P(
    Cases, SimpleMarkdownHtml,
    ::testing::Values(HtmlCase{"headings", "# Un\n## Deux\n### Trois\n#### Quatre",
                               "<h1>Un</h1><br><h2>Deux</h2><br><h3>Trois</h3><br>#### Quatre"},
                      HtmlCase{"markup_is_text", "<script>alert('x')</script> & <b>",
                               "&lt;script&gt;alert('x')&lt;/script&gt; &amp; &lt;b&gt;"},
                      HtmlCase{"escaped_in_headings", "# A & <B>", "<h1>A &amp; &lt;B&gt;</h1>"},
                      HtmlCase{"heading_needs_its_blank_and_line_start", "#Titre\n texte # pas un titre",
                               "#Titre<br> texte # pas un titre"},
                      HtmlCase{"entities_escaped_once", "&amp;", "&amp;amp;"},
                      HtmlCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The expected HTML covers several rules at once: neighbouring runs with equal formatting share
// one tag, so "Gras " and "et" give a single strong element; the empty paragraph disappears; a
// newline inside a run becomes a break; and text in cells is escaped like any other.
TEST(DocxToHtml, HeadingsParagraphsRunsAndTablesWithTextEscaped) {
  qn::test::ScratchDir dir("qn-docx-html");
  docx::Document d;
  d.add_paragraph("Titre <b>").style("Heading 2");
  auto p = d.add_paragraph();
  p.add_run("Gras ").bold();
  p.add_run("et").bold();
  p.add_run(" italique").italic();
  p.add_run(" <script>alert(1)</script> & fin");
  d.add_paragraph();
  d.add_paragraph("ligne un\nligne deux");
  auto t = d.add_table(1, 2);
  t.cell(0, 0).paragraph().add_run("a & b");
  t.cell(0, 1).paragraph().add_run("<i>").italic();
  d.save(dir.path() / "balises.docx");
  EXPECT_EQ(svc::docx_to_html(dir.path() / "balises.docx"),
            "<h2>Titre &lt;b&gt;</h2>"
            "<p><strong>Gras et</strong><em> italique</em> &lt;script&gt;alert(1)&lt;/script&gt; &amp; fin</p>"
            "<p>ligne un<br />ligne deux</p>"
            "<table><tr><td><p>a &amp; b</p></td><td><p><em>&lt;i&gt;</em></p></td></tr></table>");

  // A LibreOffice file: its heading style is named in capitals.
  const std::string office = svc::docx_to_html("tests/fixtures/docx/libreoffice_template.docx");
  // rfind with position 0 can match only at the start, so this checks the beginning of the HTML
  // and leaves the rest open. The heading's placeholder is split over two runs, one of them
  // italic, hence the tag inside it.
  EXPECT_EQ(office.rfind("<h1>Bilan : {{TYPE_<em>BILAN}}</em></h1><p><strong>Patient : </strong>", 0), 0u) << office;
}

// Unlike Document::open, which throws, the converter answers an empty string for plain text named
// .docx, for a missing file and for a directory.
TEST(DocxToHtml, AnswersTheEmptyTextForWhatIsNoDocx) {
  qn::test::ScratchDir dir("qn-docx-html-bad");
  std::ofstream(dir.path() / "texte.docx") << "Ceci n'est pas un document Word";
  EXPECT_EQ(svc::docx_to_html(dir.path() / "texte.docx"), "");
  EXPECT_EQ(svc::docx_to_html(dir.path() / "absent.docx"), "");
  EXPECT_EQ(svc::docx_to_html(dir.path()), "");
}

}  // namespace
