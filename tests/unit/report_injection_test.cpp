// Report injection: each Markdown line kind as the paragraph it becomes, where the report lands for each
// place of the marker, the placeholders filled by the first-run rule in a template LibreOffice saved (its
// placeholders and marker split across formatted runs) and in the default template, and both results
// opened by LibreOffice.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "app/services/office/report_injection_service.hpp"
#include "app/services/office/report_template_service.hpp"
#include "framework/docx/document.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/office_pdf.hpp"

namespace {

namespace fs = std::filesystem;
namespace docx = qn::docx;
namespace inj = qn::services::report_injection;

// The path is relative, so these tests must run from the directory that holds tests/. The fixture
// stays untouched because injection writes its result to a separate output path.
const fs::path kOfficeTemplate = "tests/fixtures/docx/libreoffice_template.docx";

// A template of plain paragraphs, written and opened again as any template is.
docx::Document template_of(const std::vector<std::string>& paragraphs) {
  docx::Document d;
  for (const auto& p : paragraphs) d.add_paragraph(p);
  return docx::Document::open(d.to_bytes());
}

// Lists only the paragraphs that stand directly in the body, in document order. Text in table
// cells is absent, which is why the office template test reads its table separately.
std::vector<std::string> body_texts(docx::Document& d) {
  std::vector<std::string> out;
  for (const auto& p : d.body().paragraphs()) out.push_back(p.text());
  return out;
}

// Serialises the document again and parses one part of the package, so the checks see what a saved
// file would hold. The expectation is non-fatal because gtest's ASSERT macros need a void
// function; after a failed parse the XPath checks of the caller fail too. load_buffer copies its
// input, so the local string may go out of scope.
pugi::xml_document part_of(docx::Document& d, const std::string& part) {
  pugi::xml_document doc;
  const std::string xml = qn::test::docx_part(d.to_bytes(), part);
  EXPECT_TRUE(doc.load_buffer(xml.data(), xml.size())) << part;
  return doc;
}

// Initialised by position, so the order must follow the members of ReportData: family name, first
// name, date, practitioner, report title. The five values all differ, so two swapped placeholders
// show up in the expected texts.
const inj::ReportData kData{"MARTIN", "Jeanne", "14/12/2026", "Dr Claire DUPONT", "Bilan orthoptique"};

// One Markdown input with the paragraphs it must yield. An empty xpaths list means that the texts
// alone are checked.
struct LineCase {
  const char* name;
  const char* markdown;
  std::vector<std::string> paragraphs;  // between the marker's neighbours
  std::vector<std::string> xpaths;      // on word/document.xml, each selecting something
};

// gtest prints a parameter through this operator, so a failure shows the case name instead of raw
// bytes. It must stay in the namespace of the type to be found.
std::ostream& operator<<(std::ostream& os, const LineCase& c) { return os << c.name; }

class ReportLines : public ::testing::TestWithParam<LineCase> {};

// The neighbours on both sides prove that the marker's paragraph is gone and that the report
// brings no extra paragraph before or after itself. Passing nullopt leaves placeholder filling out
// of the picture.
TEST_P(ReportLines, BecomeTheirParagraphs) {
  const auto& c = GetParam();
  auto d = template_of({"Avant", "{{CONTENU_IA}}", "Après"});
  inj::inject_content(d, c.markdown, std::nullopt);
  std::vector<std::string> expected = {"Avant"};
  expected.insert(expected.end(), c.paragraphs.begin(), c.paragraphs.end());
  expected.push_back("Après");
  EXPECT_EQ(body_texts(d), expected);
  const auto doc = part_of(d, "word/document.xml");
  // Texts cannot show formatting, hence these queries. pugixml does not resolve namespaces, so the
  // w: prefix is matched literally, and an empty result converts to false.
  for (const auto& xpath : c.xpaths) EXPECT_TRUE(doc.select_node(xpath.c_str())) << xpath;
}

// w:sz counts half-points, so headings of 36, 30 and 26 are 18, 15 and 13 pt, and four hashes stay
// plain text. Headings and list items keep their asterisks. In "***x** et **y" the first asterisk
// stays as text, x becomes bold and the unpaired "**" before y remains. "Un\n\n  \nDeux\r\n" gives
// five paragraphs: the blank line, the line of spaces and the end after the last newline are each
// empty, and the carriage return is dropped. A code block is one paragraph with w:br between its
// lines, keeping indentation and asterisks but not the language tag.
INSTANTIATE_TEST_SUITE_P(
    Markdown, ReportLines,
    ::testing::Values(
        LineCase{"headings_bold_at_their_sizes_without_styles",
                 "# Un\n## Deux\n### Trois\n#### Quatre",
                 {"Un", "Deux", "Trois", "#### Quatre"},
                 {"//w:p[.='Un' and not(w:pPr/w:pStyle)]/w:r[w:rPr/w:b and w:rPr/w:sz/@w:val='36']",
                  "//w:p[.='Deux']/w:r[w:rPr/w:b and w:rPr/w:sz/@w:val='30']",
                  "//w:p[.='Trois']/w:r[w:rPr/w:b and w:rPr/w:sz/@w:val='26']",
                  "//w:p[.='#### Quatre']/w:r[not(w:rPr/w:b)]"}},
        LineCase{"bullets_and_numbers_keep_asterisks",
                 "- Un\n*   Deux\n- **Gras**\n12. Douze\n-collé\n# **Titre**",
                 {"• Un", "• Deux", "• **Gras**", "12. Douze", "-collé", "**Titre**"},
                 {"//w:p[.='• **Gras**' and count(w:r)=1 and not(w:r/w:rPr/w:b)]"}},
        LineCase{"double_asterisks_make_bold_runs",
                 "  Avant **gras** après  \n***x** et **y",
                 {"Avant gras après", "*x et **y"},
                 {"//w:p[.='Avant gras après' and count(w:r)=3 and w:r[2]/w:rPr/w:b and w:r[2]/w:t='gras' and "
                  "not(w:r[1]/w:rPr/w:b) and not(w:r[3]/w:rPr/w:b)]",
                  "//w:p[.='*x et **y']/w:r[w:rPr/w:b and w:t='x']"}},
        LineCase{"empty_lines_are_empty_paragraphs", "Un\n\n  \nDeux\r\n", {"Un", "", "", "Deux", ""}, {}},
        LineCase{"code_block_in_courier_grey",
                 "```python\n  x = 1\n\ty **z**\n```",
                 {"  x = 1\n\ty **z**"},
                 {"//w:p[w:pPr/w:pStyle/@w:val='Normal']/w:r[w:rPr/w:rFonts/@w:ascii='Courier New' and "
                  "w:rPr/w:sz/@w:val='18' and w:rPr/w:color/@w:val='333333' and w:br]"}},
        LineCase{"empty_code_block_adds_nothing", "```\n```\nFin", {"Fin"}, {}},
        LineCase{"unclosed_code_block_without_colour",
                 "Texte\n```\nligne un\nligne deux",
                 {"Texte", "ligne un\nligne deux"},
                 {"//w:r[w:rPr/w:rFonts/@w:ascii='Courier New' and w:rPr/w:sz/@w:val='18' and not(w:rPr/w:color)]"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The report is the same two lines in each case, so only the template's paragraphs and the
// resulting order vary.
struct MarkerCase {
  const char* name;
  std::vector<std::string> template_paragraphs;
  std::vector<std::string> result;
};

std::ostream& operator<<(std::ostream& os, const MarkerCase& c) { return os << c.name; }

class ReportMarker : public ::testing::TestWithParam<MarkerCase> {};

TEST_P(ReportMarker, ReportTakesTheMarkersPlace) {
  const auto& c = GetParam();
  auto d = template_of(c.template_paragraphs);
  inj::inject_content(d, "R1\nR2", std::nullopt);
  EXPECT_EQ(body_texts(d), c.result);
  // WordprocessingML wants the body's own w:sectPr as its last child, so a report placed at the
  // end must go before it and not simply be appended to w:body. The temporary document lives until
  // the end of this statement; keep it in a variable if the node is needed longer.
  EXPECT_TRUE(part_of(d, "word/document.xml").select_node("//w:body/*[last()][self::w:sectPr]"));
}

// The whole paragraph holding the marker is replaced, so "Voici" and "ici" vanish with it. A
// paragraph that holds nothing but the marker, spaces around it ignored, is preferred to one that
// merely mentions it: in the final case the first two paragraphs stay and the third becomes R1 and
// R2.
INSTANTIATE_TEST_SUITE_P(
    Places, ReportMarker,
    ::testing::Values(
        MarkerCase{"middle", {"A", "{{CONTENU_IA}}", "B"}, {"A", "R1", "R2", "B"}},
        MarkerCase{"first", {"{{CONTENU_IA}}", "B"}, {"R1", "R2", "B"}},
        MarkerCase{"last", {"A", "{{CONTENU_IA}}"}, {"A", "R1", "R2"}},
        MarkerCase{"with_other_text", {"A", "Voici {{CONTENU_IA}} ici", "B"}, {"A", "R1", "R2", "B"}},
        MarkerCase{"none_after_the_last_paragraph", {"A", "B"}, {"A", "B", "R1", "R2"}},
        // The default template names the marker in its instructions before the real one.
        MarkerCase{"marker_alone_wins_over_earlier_mentions",
                   {"{{CONTENU_IA}} : Le contenu du bilan", "IMPORTANT : gardez {{CONTENU_IA}}", "  {{CONTENU_IA}} ",
                    "Fin"},
                   {"{{CONTENU_IA}} : Le contenu du bilan", "IMPORTANT : gardez {{CONTENU_IA}}", "R1", "R2", "Fin"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReportInjection, FailsOnTemplatesThatCannotReceiveTheReport) {
  qn::test::ScratchDir dir("qn-injection-errors");
  {
    // The capture has to exist before the injection to see its message. A missing marker is only
    // logged, since the report can still go after the last paragraph.
    qn::test::LogCapture log;
    auto no_marker = template_of({"A"});
    inj::inject_content(no_marker, "R", std::nullopt);
    EXPECT_TRUE(log.contains("{{CONTENU_IA}} non trouvé"));
  }
  // A body with a table but no paragraph of its own offers no place for the report, even though
  // the table's cell has one, so injection throws.
  docx::Document tables_only;
  tables_only.add_table(1, 1);
  auto opened = docx::Document::open(tables_only.to_bytes());
  EXPECT_THROW(inj::inject_content(opened, "R", std::nullopt), docx::Error);

  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // next line opens the file.
  std::ofstream(dir.path() / "faux.docx") << "pas un document";
  EXPECT_THROW(inj::inject_content_into_template(dir.path() / "faux.docx", dir.path() / "out.docx", "R"), docx::Error);
  EXPECT_THROW(inj::inject_content_into_template(dir.path() / "absent.docx", dir.path() / "out.docx", "R"),
               docx::Error);
  // Neither the unreadable template nor the absent one may leave an output file behind.
  EXPECT_FALSE(fs::exists(dir.path() / "out.docx"));
}

TEST(ReportInjection, FillsSplitPlaceholdersOfAnOfficeTemplateByTheFirstRun) {
  qn::test::ScratchDir dir("qn-injection-office");
  // The "bilans" folder is not created here, so the injection has to create it before saving.
  const fs::path out = dir.path() / "bilans" / "rapport.docx";
  EXPECT_EQ(inj::inject_content_into_template(kOfficeTemplate, out, "## Conclusion\nVision **normale**.", kData), out);
  auto d = docx::Document::open(out);
  // The marker is split across runs in this template, yet the report replaces its paragraph. The
  // last entry includes a name whose placeholder sat inside a hyperlink.
  EXPECT_EQ(body_texts(d), (std::vector<std::string>{"Bilan : Bilan orthoptique", "Patient : Jeanne MARTIN", "",
                                                     "Avant le contenu", "Conclusion", "Vision normale.",
                                                     "Après le contenu, lien vers MARTIN fin"}));
  const auto section = d.sections().at(0);
  EXPECT_EQ(section.headers().at(0).paragraphs().at(0).text(), "Cabinet de Dr Claire DUPONT");
  EXPECT_EQ(section.footers().at(0).paragraphs().at(0).text(), "Bilan du 14/12/2026 – confidentiel");
  auto table = d.body().tables().at(0);
  EXPECT_EQ(table.cell(0, 1).paragraph().text(), "MARTIN");
  EXPECT_EQ(table.cell(1, 1).paragraph().text(), "Dr Claire DUPONT");

  // The first run's formatting carries the whole text; the link keeps its markup, emptied.
  const auto doc = part_of(d, "word/document.xml");
  // Placeholders cut across runs can only be matched on the joined text, so the filled text goes
  // into the first run and the later runs lose theirs. The bold of the label therefore spreads to
  // the name, while the third run keeps its size setting but has no w:t.
  EXPECT_TRUE(doc.select_node("//w:p[.='Patient : Jeanne MARTIN']/w:r[1][w:rPr/w:b and w:t='Patient : Jeanne MARTIN']"));
  EXPECT_TRUE(doc.select_node("//w:p[.='Patient : Jeanne MARTIN']/w:r[3][w:rPr/w:sz and not(w:t)]"));
  EXPECT_TRUE(doc.select_node("//w:tc//w:r[1][w:rPr/w:b and w:t='MARTIN']"));
  EXPECT_TRUE(doc.select_node("//w:hyperlink[@r:id='rId3']/w:r[not(w:t)]"));
  // The same rule in the other direction: the header's first run is not bold, so the filled name
  // is not bold either.
  EXPECT_TRUE(part_of(d, "word/header1.xml").select_node("//w:r[1][not(w:rPr/w:b) and w:t='Cabinet de Dr Claire DUPONT']"));

  // Without report data the placeholders stay.
  const fs::path bare = dir.path() / "sans_donnees.docx";
  inj::inject_content_into_template(kOfficeTemplate, bare, "Texte");
  auto b = docx::Document::open(bare);
  EXPECT_EQ(b.body().paragraphs().at(1).text(), "Patient : {{PATIENT_PRENOM}} {{PATIENT_NOM}}");
}

TEST(ReportInjection, DefaultTemplateReceivesTheReportOnItsContentPage) {
  auto d = qn::services::report_template::default_template();
  auto opened = docx::Document::open(d.to_bytes());
  inj::inject_content(opened, "# Rapport\nTexte du rapport", kData);
  const auto texts = body_texts(opened);
  // Gives the index of a paragraph with exactly this text, or the size of the list when there is
  // none. Comparing with the size is thus a test of presence.
  auto at = [&](const std::string& t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
  // Fatal on purpose: a missing heading would yield the size of the list, which would let the
  // "greater than" check below pass wrongly.
  ASSERT_LT(at("Rapport"), static_cast<long>(texts.size()));
  // The report stands after the content page's heading and explanation, where the marker stood alone.
  EXPECT_GT(at("Rapport"), at("Contenu du Bilan"));
  EXPECT_EQ(at("Texte du rapport"), at("Rapport") + 1);
  // The report has two paragraphs and ends the body, so with ten texts its heading would be at
  // index 8 and its text at 9.
  EXPECT_EQ(at("Rapport"), static_cast<long>(texts.size()) - 2);
  // The instruction line that mentions the marker must survive, since only the paragraph with the
  // marker alone is replaced.
  EXPECT_LT(at("{{CONTENU_IA}} : Le contenu du bilan généré par l'IA (NE PAS SUPPRIMER)"),
            static_cast<long>(texts.size()));
  EXPECT_LT(at("Patient : Jeanne MARTIN"), static_cast<long>(texts.size()));
  EXPECT_LT(at("Bilan orthoptique"), static_cast<long>(texts.size()));
  const auto doc = part_of(opened, "word/document.xml");
  EXPECT_TRUE(doc.select_node("//w:p[.='Patient : Jeanne MARTIN']/w:r[1][w:rPr/w:b and w:t='Patient : Jeanne MARTIN']"));
  EXPECT_TRUE(doc.select_node("//w:p[.='Patient : Jeanne MARTIN']/w:r[2][not(w:t)]"));
  // The header is searched as a whole, so the check does not depend on which of its paragraphs
  // carries the practitioner.
  std::vector<std::string> header;
  for (const auto& p : opened.sections().at(0).headers().at(0).paragraphs()) header.push_back(p.text());
  EXPECT_NE(std::find(header.begin(), header.end(), "Dr Claire DUPONT"), header.end());
}

TEST(ReportInjection, LibreOfficeOpensTheInjectedTemplates) {
  qn::test::ScratchDir dir("qn-injection-pdf");
  const fs::path default_template = dir.path() / "defaut.docx";
  qn::services::report_template::default_template().save(default_template);
  // Mixes a heading, bold text, a bullet, a numbered line and a code block, so both converted
  // files exercise each of these line kinds.
  const std::string report = "# Bilan\nAcuité **10/10**.\n- Motilité normale\n1. Suivi\n```\ncode brut\n```";
  const std::vector<fs::path> files = {
      inj::inject_content_into_template(default_template, dir.path() / "rapport_defaut.docx", report, kData),
      inj::inject_content_into_template(kOfficeTemplate, dir.path() / "rapport_office.docx", report, kData)};
  const auto texts = qn::test::office_pdf_texts(files, dir.path());
  const std::vector<std::string> report_texts = {"Bilan", "Acuité 10/10.", "• Motilité normale", "1. Suivi",
                                                 "code brut"};
  // Texts expected ahead of the report, in reading order. For the office template the lone family
  // name comes from the table cell, between the patient line and the paragraph before the content.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"rapport_defaut.docx", {"Dr Claire DUPONT", "Bilan orthoptique", "Patient : Jeanne MARTIN",
                               "Date du bilan : 14/12/2026", "Contenu du Bilan"}},
      {"rapport_office.docx", {"Cabinet de Dr Claire DUPONT", "Bilan : Bilan orthoptique", "Patient : Jeanne MARTIN",
                               "MARTIN", "Avant le contenu"}}};
  // Taken by copy because the report's texts are appended to the needles below, while the expected
  // list is const.
  for (auto [name, needles] : expected) {
    SCOPED_TRACE(name);
    const auto it = texts.find(name);
    // Stops the test when a file has no converted text, so neither the dereference below nor the
    // final lookup by name can miss.
    ASSERT_NE(it, texts.end()) << "LibreOffice did not convert it";
    needles.insert(needles.end(), report_texts.begin(), report_texts.end());
    EXPECT_TRUE(qn::test::texts_in_order(it->second, needles));
  }
  // The default template's instructions name the marker; the other template keeps no placeholder.
  EXPECT_EQ(texts.at("rapport_office.docx").find("{{"), std::string::npos);
}

}  // namespace
