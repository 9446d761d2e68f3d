// The practice report template: the default document as LibreOffice shows it (header and footer on
// every page, three pages in order), the formatting the template fixes in each part, its paths and its
// document key.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "app/services/office/report_template_service.hpp"
#include "framework/docx/document.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/office_pdf.hpp"

namespace {

namespace fs = std::filesystem;
namespace tpl = qn::services::report_template;

// The full text of the rule paragraph in the header and footer parts. The markup cases compare it
// whole, since the XML holds it unwrapped; the PDF test can look only for a prefix.
const std::string kRule(80, '_');
// The 80 underscores are wider than the text column: LibreOffice wraps the rule's last few.
const std::string kRuleStart(60, '_');

// Splits the PDF's text at form feeds. What follows the last one counts as a page only when it
// holds more than blanks and newlines, so "A\fB\f" and "A\fB" both give two pages. A blank page
// before a form feed is kept, so that a stray one shows in the page count; empty text gives no
// page.
std::vector<std::string> pages_of(const std::string& text) {
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (auto ff = text.find('\f'); ff != std::string::npos; ff = text.find('\f', start)) {
    pages.push_back(text.substr(start, ff - start));
    start = ff + 1;
  }
  if (text.find_first_not_of(" \n", start) != std::string::npos) pages.push_back(text.substr(start));
  return pages;
}

// Goes the whole way from the service to what a reader sees: the template is created on disk,
// converted to PDF and compared as text, so it also depends on LibreOffice being able to run.
TEST(DefaultReportTemplate, LibreOfficeShowsThreePagesUnderTheHeaderAndFooter) {
  qn::test::ScratchDir dir("qn-report-template");
  const fs::path written = tpl::create_default_template(dir.path() / "uploads", 7);
  const fs::path file = dir.path() / "rapport.docx";
  fs::copy_file(written, file);
  const auto texts = qn::test::office_pdf_texts({file}, dir.path());
  // The texts are looked up by bare file name, not by path. The assertion after it must stay
  // fatal, because it->second is read next.
  const auto it = texts.find("rapport.docx");
  ASSERT_NE(it, texts.end()) << "LibreOffice did not convert it";
  const auto pages = pages_of(it->second);
  // Fatal as well: the loop below uses the page number as an index into the three entries of
  // bodies, and a fourth page would read past them.
  ASSERT_EQ(pages.size(), 3u) << it->second;

  const std::vector<std::string> header = {"[Espace pour votre logo]", "{{PRATICIEN_NOM}}",
                                           "Praticien(ne) diplômé(e) d'État - N° RPPS : [Votre numéro]", kRuleStart};
  // The rule opens the footer while it closes the header, so the body of a page has to stand
  // between two rules.
  const std::vector<std::string> footer = {
      kRuleStart, "[Votre adresse] - Tél : [Votre téléphone] - Email : [Votre email]",
      "Document médical confidentiel - Ne pas diffuser sans autorisation"};
  // One entry for each page, in page order. These are lines as displayed, not runs: the patient
  // line is one string here, though the markup cases check it as a bold label followed by a plain
  // run.
  const std::vector<std::vector<std::string>> bodies = {
      {"{{TYPE_BILAN}}", "Patient : {{PATIENT_PRENOM}} {{PATIENT_NOM}}", "Date du bilan : {{DATE_BILAN}}"},
      {"Instructions de personnalisation", "Ce template peut être entièrement personnalisé dans OnlyOffice.",
       "Vous pouvez modifier :", "Le HEADER (en-tête) : logo, nom du cabinet, coordonnées",
       "Le FOOTER (pied de page) : informations de contact, mentions légales",
       "La PAGE DE COUVERTURE : titre, sous-titre, mise en page",
       "Les styles, polices et couleurs selon votre charte graphique", "Placeholders disponibles",
       "Les placeholders suivants seront remplacés automatiquement :",
       "{{CONTENU_IA}} : Le contenu du bilan généré par l'IA (NE PAS SUPPRIMER)", "{{TYPE_BILAN}} : Type de bilan",
       "{{PATIENT_NOM}} : Nom du patient", "{{PATIENT_PRENOM}} : Prénom du patient", "{{DATE_BILAN}} : Date du bilan",
       "{{PRATICIEN_NOM}} : Nom du praticien",
       // Wrapped by LibreOffice.
       "IMPORTANT : Ne supprimez pas le placeholder {{CONTENU_IA}} sinon le contenu IA", "ne sera pas injecté !"},
      {"Contenu du Bilan", "Le contenu généré par l'IA sera automatiquement inséré ci-dessous", "{{CONTENU_IA}}"},
  };
  // Header, body and footer are joined into a single list for each page, so the check covers their
  // order as well as their presence. The expectation is not fatal, and the trace says which of the
  // pages failed.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i + 1));
    std::vector<std::string> expected = header;
    expected.insert(expected.end(), bodies[i].begin(), bodies[i].end());
    expected.insert(expected.end(), footer.begin(), footer.end());
    EXPECT_TRUE(qn::test::texts_in_order(pages[i], expected));
  }
}

// One part of the template and the XPath expressions that must hold in it. Several cases may read
// the same package part, as the three pages do with word/document.xml.
struct MarkupCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  const char* part;  // package part
  std::vector<std::string> xpaths;  // each selecting something
};

// Lets GoogleTest print the case by name in its messages instead of dumping the bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const MarkupCase& c) { return os << c.name; }

// A centred paragraph whose single run has these properties and text.
std::string centred_run(const std::string& props, const std::string& text) {
  return "/*/w:p[w:pPr/w:jc/@w:val='center' and count(w:r)=1]/w:r[" + props + "]/w:t[.=\"" + text + "\"]";
}

// Units follow WordprocessingML: w:sz counts half-points, so 24 is 12 points and 18 is 9; spacing
// and margins count twentieths of a point, 1440 to the inch, so the 720 before the patient line is
// half an inch.
const std::vector<MarkupCase>& markup_cases() {
  // Body paragraphs are addressed by position, counted from 1: the cover is 1 to 4, the
  // instructions 5 to 22, the content 23 to 26, and the page breaks are paragraphs 4 and 22.
  // Adding or removing a paragraph in the template shifts every later index here. The ten
  // ListBullet paragraphs are the four at 7 to 10 and the six placeholder lines at 14 to 19.
  static const std::vector<MarkupCase> cases = {
      {"header",
       "word/header1.xml",
       {"/w:hdr[count(w:p)=4]",
        centred_run("w:rPr/w:i and w:rPr/w:sz/@w:val='18' and w:rPr/w:color/@w:val='808080'",
                    "[Espace pour votre logo]"),
        centred_run("w:rPr/w:b and w:rPr/w:sz/@w:val='24' and w:rPr/w:color/@w:val='3B82F6'", "{{PRATICIEN_NOM}}"),
        centred_run("not(w:rPr/w:b) and w:rPr/w:sz/@w:val='16' and w:rPr/w:color/@w:val='6B7280'",
                    "Praticien(ne) diplômé(e) d'État - N° RPPS : [Votre numéro]"),
        "/w:hdr/w:p[4][w:pPr/w:jc/@w:val='center']/w:r/w:t[.='" + kRule + "']"}},
      {"footer",
       "word/footer1.xml",
       {"/w:ftr[count(w:p)=3]", "/w:ftr/w:p[1][w:pPr/w:jc/@w:val='center']/w:r/w:t[.='" + kRule + "']",
        centred_run("w:rPr/w:sz/@w:val='16' and w:rPr/w:color/@w:val='6B7280'",
                    "[Votre adresse] - Tél : [Votre téléphone] - Email : [Votre email]"),
        centred_run("w:rPr/w:i and w:rPr/w:sz/@w:val='14' and w:rPr/w:color/@w:val='991B1B'",
                    "Document médical confidentiel - Ne pas diffuser sans autorisation")}},
      {"cover_page",
       "word/document.xml",
       {// Margins: 1.2 inch top and bottom, 1 inch left and right.
        "//w:sectPr/w:pgMar[@w:top='1728' and @w:bottom='1728' and @w:left='1440' and @w:right='1440']",
        "/w:document/w:body/w:p[1][w:pPr/w:pStyle/@w:val='Heading1' and w:pPr/w:jc/@w:val='center' and "
        "w:pPr/w:spacing/@w:before='1440' and w:pPr/w:spacing/@w:after='960']/w:r/w:t[.='{{TYPE_BILAN}}']",
        "/w:document/w:body/w:p[2][w:pPr/w:jc/@w:val='center' and w:pPr/w:spacing/@w:before='720']"
        "[w:r[1][w:rPr/w:b and w:rPr/w:sz/@w:val='24']/w:t[.='Patient : ']]"
        "[w:r[2][not(w:rPr/w:b) and w:rPr/w:sz/@w:val='24']/w:t[.='{{PATIENT_PRENOM}} {{PATIENT_NOM}}']]",
        "/w:document/w:body/w:p[3][w:pPr/w:jc/@w:val='center']"
        "[w:r[1][w:rPr/w:b and w:rPr/w:sz/@w:val='22']/w:t[.='Date du bilan : ']]"
        "[w:r[2][not(w:rPr/w:b) and w:rPr/w:sz/@w:val='22']/w:t[.='{{DATE_BILAN}}']]",
        "/w:document/w:body/w:p[4][not(.//w:t)]/w:r/w:br[@w:type='page']"}},
      {"instruction_page",
       "word/document.xml",
       {"/w:document/w:body/w:p[5][w:pPr/w:pStyle/@w:val='Heading2' and w:pPr/w:jc/@w:val='left']"
        "/w:r/w:t[.='Instructions de personnalisation']",
        // Two runs, the first bold, each ending in a line break.
        "/w:document/w:body/w:p[6][count(w:r)=2]"
        "[w:r[1][w:rPr/w:b and *[last()][self::w:br]]/w:t[.='Ce template peut être entièrement personnalisé dans "
        "OnlyOffice.']]"
        "[w:r[2][not(w:rPr/w:b) and *[last()][self::w:br]]/w:t[.='Vous pouvez modifier :']]",
        "/w:document/w:body[count(w:p[w:pPr/w:pStyle/@w:val='ListBullet'])=10]",
        "/w:document/w:body/w:p[7][w:pPr/w:pStyle/@w:val='ListBullet']/w:r[not(w:rPr/w:sz)]/w:t[.='Le HEADER "
        "(en-tête) : logo, nom du cabinet, coordonnées']",
        "/w:document/w:body/w:p[11][not(w:r)]",
        "/w:document/w:body/w:p[12][w:pPr/w:pStyle/@w:val='Heading3']/w:r/w:t[.='Placeholders disponibles']",
        "/w:document/w:body/w:p[13]/w:r[w:rPr/w:i and w:br]/w:t[.='Les placeholders suivants seront remplacés "
        "automatiquement :']",
        // The six placeholder lines in 9 points.
        "/w:document/w:body[count(w:p[w:pPr/w:pStyle/@w:val='ListBullet' and w:r/w:rPr/w:sz/@w:val='18'])=6]",
        "/w:document/w:body/w:p[14][w:pPr/w:pStyle/@w:val='ListBullet']/w:r[w:rPr/w:sz/@w:val='18']/w:t[.=\"{{CONTENU_IA}} "
        ": Le contenu du bilan généré par l'IA (NE PAS SUPPRIMER)\"]",
        "/w:document/w:body/w:p[20][not(w:r)]",
        "/w:document/w:body/w:p[21]/w:r[w:rPr/w:b and w:rPr/w:color/@w:val='DC2626' and not(w:rPr/w:sz)]"
        "/w:t[starts-with(., 'IMPORTANT : Ne supprimez pas')]",
        "/w:document/w:body/w:p[22][not(.//w:t)]/w:r/w:br[@w:type='page']"}},
      {"content_page",
       "word/document.xml",
       {"/w:document/w:body/w:p[23][w:pPr/w:pStyle/@w:val='Heading1']/w:r/w:t[.='Contenu du Bilan']",
        "/w:document/w:body/w:p[24][w:pPr/w:jc/@w:val='center']/w:r[w:rPr/w:i and w:rPr/w:sz/@w:val='20' and "
        "w:rPr/w:color/@w:val='808080']/w:t[.=\"Le contenu généré par l'IA sera automatiquement inséré ci-dessous\"]",
        "/w:document/w:body/w:p[25][not(w:r)]",
        // The marker's paragraph is the last one and holds nothing else.
        "/w:document/w:body/w:p[26][count(w:r)=1 and not(following-sibling::w:p)]/w:r[w:rPr/w:b and "
        "w:rPr/w:sz/@w:val='24' and w:rPr/w:color/@w:val='DC2626']/w:t[.='{{CONTENU_IA}}']"}},
  };
  return cases;
}

class DefaultTemplateMarkup : public ::testing::TestWithParam<MarkupCase> {};

// Works on the document in memory, with neither a file nor LibreOffice, so a failure here points
// at the generated markup and not at the conversion.
TEST_P(DefaultTemplateMarkup, HasTheFormattingOfThePart) {
  const auto& c = GetParam();
  const std::string xml = qn::test::docx_part(tpl::default_template().to_bytes(), c.part);
  pugi::xml_document doc;
  // Fatal, because an unparsed part would make each expression below fail for the wrong reason.
  // pugixml compares names literally, prefix included, so the part has to use the prefix w for the
  // expressions to match.
  ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size())) << c.part;
  // An expression that selects nothing gives an empty node, which tests false. The loop goes on
  // after a failure, so one run lists all the mismatches of the part.
  for (const auto& x : c.xpaths) EXPECT_TRUE(doc.select_node(x.c_str())) << x << "\n" << xml;
}

INSTANTIATE_TEST_SUITE_P(Parts, DefaultTemplateMarkup, ::testing::ValuesIn(markup_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Asking for the local path has a side effect: the directories above the file are created,
// including uploads, which does not exist beforehand, but the file itself is not.
TEST(ReportTemplatePaths, RelativeAndLocalPathOfAPractice) {
  qn::test::ScratchDir dir("qn-report-template-paths");
  EXPECT_EQ(tpl::get_template_relative_path(7), "7/cabinet/templates/rapport.docx");
  const fs::path local = tpl::get_template_path_for_cabinet(dir.path() / "uploads", 7);
  EXPECT_EQ(local, dir.path() / "uploads/7/cabinet/templates/rapport.docx");
  EXPECT_TRUE(fs::is_directory(local.parent_path()));
  EXPECT_FALSE(fs::exists(local));
}

TEST(ReportTemplateFile, CreationReplacesTheFileThere) {
  qn::test::ScratchDir dir("qn-report-template-create");
  const fs::path local = tpl::get_template_path_for_cabinet(dir.path(), 3);
  // Can be opened because the call above made the directories. The temporary stream is closed at
  // the end of this statement, so the old content is on disk before the template is created.
  std::ofstream(local, std::ios::binary) << "ancien contenu";
  EXPECT_EQ(tpl::create_default_template(dir.path(), 3), local);
  std::ifstream in(local, std::ios::binary);
  std::string bytes(std::istreambuf_iterator<char>(in), {});
  // A docx is a ZIP archive and starts with "PK"; the old text would give "an".
  EXPECT_EQ(bytes.substr(0, 2), "PK");
  // The search runs over raw XML, so it also requires the marker to sit unbroken in one run; split
  // between two runs, it would not be found.
  EXPECT_NE(qn::test::docx_part(qn::docx::Bytes(bytes.begin(), bytes.end()), "word/document.xml").find("{{CONTENU_IA}}"),
            std::string::npos);
}

TEST(ReportTemplateFile, AFailureIsLoggedAndRaised) {
  qn::test::ScratchDir dir("qn-report-template-fail");
  // A regular file stands where the uploads directory should be, so no directory can be made below
  // it.
  std::ofstream(dir.path() / "a-file") << "x";
  // Must exist before the call, to catch what is logged while it fails.
  qn::test::LogCapture log;
  EXPECT_ANY_THROW(tpl::create_default_template(dir.path() / "a-file", 3));
  EXPECT_TRUE(log.contains("cabinet 3")) << ::testing::PrintToString(log.lines());
}

// The key has to change whenever the template does and differ between practices; a fixed digest
// also pins the exact text that is hashed.
TEST(ReportTemplateKey, DigestOfThePracticeAndTheLastChange) {
  using namespace std::chrono;
  const qn::sql::Timestamp changed{seconds{1765800000}};
  // sha256("template-7-1765800000")
  EXPECT_EQ(tpl::build_template_document_key(7, changed),
            "00d11ca1d85c09045d591b829677c44f96af021d98889bafea2449443ddf2e40");
  // One second is enough to change the key.
  EXPECT_NE(tpl::build_template_document_key(7, changed + seconds{1}), tpl::build_template_document_key(7, changed));
  EXPECT_NE(tpl::build_template_document_key(8, changed), tpl::build_template_document_key(7, changed));

  // Without a time, the key of now.
  const auto before = floor<seconds>(system_clock::now());
  // The clock may pass to the next second during this call, so its second is bracketed by two
  // readings and the key of either one is accepted.
  const std::string key = tpl::build_template_document_key(7);
  const auto after = floor<seconds>(system_clock::now());
  EXPECT_TRUE(key == tpl::build_template_document_key(7, before) || key == tpl::build_template_document_key(7, after));
}

}  // namespace
