// The prescription and certificate layouts: each case's file opened by LibreOffice with its texts in order
// (and without the texts it must not show), the formatting the layout fixes, the storage paths, and the
// service's false answer on the failures it must survive.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "app/models/document.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/documents/document_docx_service.hpp"
#include "framework/docx/document.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/office_pdf.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using qn::models::Document;
using qn::models::ParametresOrthoptiste;
using qn::models::Patient;
using qn::documents::DocumentDocxService;
namespace layouts = qn::documents::document_docx;

// Checks the Word files made for prescriptions and certificates from two sides, using one table of
// cases. The first test writes a file per case, directly or through the service, has LibreOffice
// convert the lot and looks for the texts in order. The second builds the same layouts in memory
// and runs the XPaths of each case over the markup. The rest covers the storage path and the
// failures that the service must turn into a false answer and a log line naming the document.
sys_seconds on(int y, unsigned m, unsigned d) { return sys_days{year{y} / month{m} / std::chrono::day{d}}; }

// Fills the letterhead completely. The newline in the address becomes a line break inside one run,
// so the address is a single paragraph, the third of the body when a specialty is shown.
ParametresOrthoptiste full_settings() {
  ParametresOrthoptiste s;
  s.cabinet_id = 7;
  s.prenom = "Claire";
  s.nom = "Martin";
  s.adresse = "12 rue des Lilas\n75011 Paris";
  s.telephone = "01 23 45 67 89";
  s.numero_rpps = "10101010101";
  s.ville_signature_defaut = "Paris";
  return s;
}

// With only a surname, the letterhead shrinks to BERNARD followed by the separator, and with no
// town the signing line reads "Fait à , le 14/12/2026".
ParametresOrthoptiste bare_settings() {
  ParametresOrthoptiste s;
  s.cabinet_id = 7;
  s.nom = "Bernard";
  return s;
}

Patient patient() {
  Patient p;
  p.id = 3;
  p.prenom = "Élodie";
  p.nom = "Durand";
  p.date_naissance = on(1990, 4, 3);
  return p;
}

// The ids show up in later expectations: 7, 3 and 41 in the storage path, and 41 in the log line
// of a failure.
Document document(const std::string& type, std::optional<std::string> contenu, std::optional<std::string> lieu) {
  Document d;
  d.id = 41;
  d.cabinet_id = 7;
  d.patient_id = 3;
  d.type_document = type;
  d.contenu = std::move(contenu);
  d.date_document = on(2026, 12, 14);
  d.lieu_signature = std::move(lieu);
  return d;
}

enum class Settings { full, bare, none };

struct LayoutCase {
  const char* name;
  Document doc;
  Settings settings;
  std::optional<std::string> specialty;
  std::vector<std::string> texts;   // in this order in the PDF
  // Searched as plain substrings of the whole PDF text, so an entry must not occur by chance
  // inside a date, a phone number or a name.
  std::vector<std::string> absent;  // nowhere in the PDF
  std::vector<std::string> xpaths;  // over word/document.xml, each selecting something
  // Affects the PDF test only. The markup test always goes through build, so an XPath on such a
  // case would not check the service.
  bool via_service = false;         // through generate_document_docx (no specialty then)
};

std::ostream& operator<<(std::ostream& os, const LayoutCase& c) { return os << c.name; }

// The title, then two empty paragraphs, then the signing line: an empty body.
std::string empty_body_after(const std::string& title) {
  // Each following-sibling::w:p[1] step takes the very next paragraph, so a paragraph added or
  // removed between title and signing line breaks the match. The title sits between single quotes
  // in the XPath and so must not contain an apostrophe.
  return "//w:p[.//w:t='" + title +
         "']/following-sibling::w:p[1][not(.//w:t)]/following-sibling::w:p[1][not(.//w:t)]/following-sibling::w:p[1]"
         "//w:t[starts-with(., 'Fait à')]";
}

// Built once, on the first call, and shared by the PDF test and the parameter list. A case name
// also serves as folder, file and gtest name, so it must be unique and suit all three.
const std::vector<LayoutCase>& layout_cases() {
  // WordprocessingML has its own units, which the XPaths use. Font sizes are half-points, so 14 pt
  // is 28; spacing and indents are twentieths of a point, so 12 pt is 240, 1 cm is 567 and the 2.5
  // cm margins are 1417. A line value of 360 is 1.5 lines, counted in 240ths, and a border of 12
  // is 1.5 pt, counted in eighths. In the first case the line's text comes from acte, designation
  // or treatment, with an empty acte passed over for designation, and an empty posologie prints no
  // dosage line.
  static const std::vector<LayoutCase> cases = {
      {"prescription_with_every_line_form",
       document("ordonnance",
                R"([{"acte": "Rééducation orthoptique", "posologie": "10 séances", "duree": "3 mois"},
                    {"designation": "Bilan des fonctions visuelles", "dosage": "1 séance"},
                    {"treatment": "Exercices de convergence", "posologie": ""},
                    {"acte": "", "designation": "Désignation seule"}])",
                "Lyon"),
       Settings::full,
       "Orthoptie",
       {"CLAIRE MARTIN", "Orthoptie", "12 rue des Lilas", "75011 Paris", "Tél : 01 23 45 67 89",
        "RPPS : 10101010101", "PATIENT(E)", "ÉLODIE DURAND", "Né(e) le 03/04/1990", "Le 14/12/2026", "ORDONNANCE",
        "1. Rééducation orthoptique", "Posologie : 10 séances", "2. Bilan des fonctions visuelles",
        "Posologie : 1 séance", "3. Exercices de convergence", "4. Désignation seule",
        "Fait à Lyon, le 14/12/2026", "Signature et cachet", "Claire Martin"},
       {"3 mois"},
       {// Only the two lines with a dosage have one, indented 1 cm, italic 10 grey.
        "/w:document/w:body[count(.//w:t[starts-with(., 'Posologie : ')])=2]",
        "//w:p[w:pPr/w:ind/@w:left='567']/w:r[w:rPr/w:i and w:rPr/w:sz/@w:val='20' and "
        "w:rPr/w:color/@w:val='646464']/w:t[.='Posologie : 10 séances']",
        "//w:p[w:pPr/w:spacing/@w:before='240']/w:r[1][w:rPr/w:b and w:rPr/w:sz/@w:val='24' and "
        "w:rPr/w:color/@w:val='969696']/w:t[.='1. ']",
        "//w:p/w:r[2][w:rPr/w:b and w:rPr/w:sz/@w:val='24' and not(w:rPr/w:color)]/w:t[.='Rééducation orthoptique']",
        // Letterhead: name bold 14, specialty 11 in indigo, address 10 grey with its line break, RPPS 9.
        "/w:document/w:body/w:p[1][w:pPr/w:jc/@w:val='left']/w:r[w:rPr/w:b and w:rPr/w:sz/@w:val='28']/"
        "w:t[.='CLAIRE MARTIN']",
        "/w:document/w:body/w:p[2]/w:r[w:rPr/w:sz/@w:val='22' and w:rPr/w:color/@w:val='4F46E5']",
        "/w:document/w:body/w:p[3]/w:r[w:rPr/w:sz/@w:val='20' and w:br]",
        "/w:document/w:body/w:p[5]/w:r[w:rPr/w:sz/@w:val='18' and w:rPr/w:color/@w:val='969696']",
        // Separator: empty, 12 pt around, bottom border 12 in 1e293b.
        "/w:document/w:body/w:p[6][not(w:r) and w:pPr/w:spacing/@w:before='240' and w:pPr/w:spacing/@w:after='240' "
        "and w:pPr/w:pBdr/w:bottom[@w:val='single' and @w:sz='12' and @w:color='1e293b']]",
        "//w:p/w:r[w:rPr/w:i and w:rPr/w:sz/@w:val='20']/w:t[.='Né(e) le 03/04/1990']",
        "//w:p[w:pPr/w:jc/@w:val='right']/w:r[w:rPr/w:sz/@w:val='20' and not(w:rPr/w:i)]/w:t[.='Le 14/12/2026']",
        // Title bold, italic, underlined, 18, 24 pt around.
        "//w:p[w:pPr/w:spacing/@w:before='480' and w:pPr/w:spacing/@w:after='480']/w:r[w:rPr/w:b and w:rPr/w:i and "
        "w:rPr/w:u and w:rPr/w:sz/@w:val='36']/w:t[.='ORDONNANCE']",
        // Signature block, right aligned.
        "//w:p[w:pPr/w:jc/@w:val='right' and w:pPr/w:spacing/@w:before='960' and w:pPr/w:spacing/@w:after='240']/"
        "w:r[w:rPr/w:i and w:rPr/w:sz/@w:val='18' and w:rPr/w:color/@w:val='B4B4B4']/w:t[.='Signature et cachet']",
        "/w:document/w:body/w:p[last()][w:pPr/w:jc/@w:val='right']/w:r[w:rPr/w:b and w:rPr/w:sz/@w:val='22']/"
        "w:t[.='Claire Martin']",
        "//w:sectPr/w:pgMar[@w:top='1417' and @w:bottom='1417' and @w:left='1417' and @w:right='1417']"}},
      {"prescription_without_lines",
       document("ordonnance", "[]", "Lyon"),
       Settings::full,
       std::nullopt,
       {"ORDONNANCE", "Fait à Lyon, le 14/12/2026"},
       {"1.", "Posologie", "Orthoptie"},
       {empty_body_after("ORDONNANCE")}},
      {"prescription_text_that_is_not_json",
       document("ordonnance", "pas du json", std::nullopt),
       Settings::full,
       std::nullopt,
       {"ORDONNANCE", "Fait à Paris, le 14/12/2026"},
       {"pas du json"},
       {empty_body_after("ORDONNANCE")}},
      {"certificate_with_line_breaks",
       document("attestation", "Je soussigné(e) Claire Martin,\ncertifie que Élodie Durand\nest suivie.", "Nantes"),
       Settings::full,
       "Orthoptie",
       {"ATTESTATION", "Je soussigné(e) Claire Martin,",
        "certifie que Élodie Durand", "est suivie.", "Fait à Nantes, le 14/12/2026"},
       {"ORDONNANCE"},
       {"//w:p[w:pPr/w:jc/@w:val='both' and w:pPr/w:spacing/@w:line='360']/w:r[w:rPr/w:sz/@w:val='22' and "
        "count(w:br)=2]"}},
      {"certificate_without_text",
       document("attestation", "", std::nullopt),
       Settings::full,
       std::nullopt,
       {"ATTESTATION", "Fait à Paris, le 14/12/2026"},
       {},
       {empty_body_after("ATTESTATION")}},
      {"without_settings_row",
       document("attestation", "Texte.", std::nullopt),
       Settings::none,
       "Orthoptie",
       {"PATIENT(E)", "ÉLODIE DURAND", "ATTESTATION", "Texte.", "Fait à , le 14/12/2026", "Signature et cachet"},
       {"Orthoptie", "RPPS", "Tél", "Praticien"},
       {// No letterhead: the separator opens the body; the name line closes it, empty.
        "/w:document/w:body/w:p[1][w:pPr/w:pBdr]",
        "/w:document/w:body/w:p[last()][not(.//w:t)]/w:r[w:rPr/w:b and w:rPr/w:sz/@w:val='22']"}},
      {"practice_without_specialty_rpps_or_town",
       document("ordonnance", R"([{"acte": "Séances"}])", std::nullopt),
       Settings::bare,
       std::nullopt,
       {"BERNARD", "PATIENT(E)", "1. Séances", "Fait à , le 14/12/2026", "Bernard"},
       {"RPPS", "Tél", "Orthoptie"},
       {// Name, then the separator at once.
        "/w:document/w:body/w:p[2][w:pPr/w:pBdr]"}},
      {"prescription_through_the_service",
       document("ordonnance", R"([{"acte": "Séances"}])", std::nullopt),
       Settings::full,
       std::nullopt,
       {"CLAIRE MARTIN", "ORDONNANCE", "1. Séances", "Fait à Paris"},
       {"ATTESTATION"},
       {},
       true},
      {"other_type_through_the_service_is_a_certificate",
       document("courrier", "Corps du courrier.", std::nullopt),
       Settings::full,
       std::nullopt,
       {"ATTESTATION", "Corps du courrier."},
       {"ORDONNANCE"},
       {},
       true},
  };
  return cases;
}

// The statics keep the returned pointers valid after the call. Settings::none gives null, which
// the layouts must accept as a missing settings row.
const ParametresOrthoptiste* settings_of(Settings s) {
  static const ParametresOrthoptiste full = full_settings(), bare = bare_settings();
  return s == Settings::full ? &full : s == Settings::bare ? &bare : nullptr;
}

// Anything but "ordonnance" is laid out as a certificate, the same choice the "courrier" case
// expects of the service.
qn::docx::Document build(const LayoutCase& c, const Patient& p) {
  return c.doc.type_document == "ordonnance" ? layouts::ordonnance(c.doc, &p, settings_of(c.settings), c.specialty)
                                             : layouts::attestation(c.doc, &p, settings_of(c.settings), c.specialty);
}

TEST(DocumentLayouts, LibreOfficeShowsEachLayoutInOrder) {
  qn::test::ScratchDir dir("qn-document-docx");
  const Patient p = patient();
  // Both dependencies are null, so generation has to manage with the patient and settings passed
  // to the call.
  DocumentDocxService service(nullptr, nullptr);
  std::vector<fs::path> files;
  for (const auto& c : layout_cases()) {
    // A nested folder: the service makes it.
    files.push_back(dir.path() / c.name / "document.docx");
    if (c.via_service) {
      ASSERT_TRUE(service.generate_document_docx(c.doc, &p, settings_of(c.settings), files.back())) << c.name;
    } else {
      build(c, p).save(files.back());
    }
  }
  // LibreOffice names the PDFs after the files: give each its own name in one folder.
  std::vector<fs::path> flat;
  // Relies on files being in the same order as layout_cases(), since the index links a file to its
  // name. Without this step the files would all be called document.docx and their PDFs would
  // collide.
  for (std::size_t i = 0; i < files.size(); ++i) {
    flat.push_back(dir.path() / (std::string(layout_cases()[i].name) + ".docx"));
    fs::copy_file(files[i], flat.back());
  }
  // One conversion run serves the whole table. The result is looked up by .docx file name.
  const auto texts = qn::test::office_pdf_texts(flat, dir.path());
  for (const auto& c : layout_cases()) {
    SCOPED_TRACE(c.name);
    const auto it = texts.find(std::string(c.name) + ".docx");
    // Must stop the test here, because the lines below dereference the iterator.
    ASSERT_NE(it, texts.end()) << "LibreOffice did not convert it";
    EXPECT_TRUE(qn::test::texts_in_order(it->second, c.texts));
    for (const auto& a : c.absent) EXPECT_EQ(it->second.find(a), std::string::npos) << a << " in:\n" << it->second;
  }
}

class LayoutMarkup : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(LayoutMarkup, HasTheFormattingOfTheLayout) {
  const auto& c = GetParam();
  const std::string xml = qn::test::docx_part(build(c, patient()).to_bytes(), "word/document.xml");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
  // A match only proves that at least one such node exists, so a rule about number needs count()
  // in the XPath itself, as with the two dosage lines. pugixml compares prefixed names as plain
  // text, so w:p needs no namespace set up.
  for (const auto& x : c.xpaths) EXPECT_TRUE(doc.select_node(x.c_str())) << x << "\n" << xml;
}

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutMarkup, ::testing::ValuesIn(layout_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DocumentDocxPaths, IssuedDocumentsOfThePatient) {
  const auto d = document("ordonnance", "[]", std::nullopt);
  EXPECT_EQ(qn::documents::get_document_docx_path(d), "7/cabinet/patients/3/documents/emis/41.docx");
  EXPECT_EQ(qn::documents::get_document_docx_full_path(d, "/srv/uploads"),
            fs::path("/srv/uploads/7/cabinet/patients/3/documents/emis/41.docx"));
}

struct FailureCase {
  const char* name;
  Document doc;
  // Puts the output below a regular file, where no folder can be created whatever the rights of
  // the user running the tests.
  bool output_under_a_file;
};

std::ostream& operator<<(std::ostream& os, const FailureCase& c) { return os << c.name; }

class DocumentDocxFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DocumentDocxFailure, AnswersFalseAndLogsTheDocument) {
  const auto& c = GetParam();
  qn::test::ScratchDir dir("qn-document-docx-failure");
  // The temporary stream closes at the end of the statement, so the file exists before the service
  // runs.
  std::ofstream(dir.path() / "a-file") << "x";
  const fs::path output = c.output_under_a_file ? dir.path() / "a-file" / "doc.docx" : dir.path() / "doc.docx";
  qn::test::LogCapture log;
  DocumentDocxService service(nullptr, nullptr);
  const Patient p = patient();
  // Starts as true so that a call that throws, and so never assigns, also fails the check for
  // false.
  bool answer = true;
  EXPECT_NO_THROW(answer = service.generate_document_docx(c.doc, &p, settings_of(Settings::full), output));
  EXPECT_FALSE(answer);
  // A failure must not leave a partial file behind. For the path below a-file this holds in any
  // case, as nothing can exist there.
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(log.contains("document 41")) << ::testing::PrintToString(log.lines());
}

// The two content cases are valid JSON of the wrong shape. Text that is not JSON is no failure: it
// gives a prescription with an empty body, as the layout table shows.
INSTANTIATE_TEST_SUITE_P(
    Failures, DocumentDocxFailure,
    ::testing::Values(FailureCase{"line_that_is_not_an_object", document("ordonnance", "[1, 2]", std::nullopt), false},
                      FailureCase{"content_that_is_no_list", document("ordonnance", R"({"acte": "x"})", std::nullopt),
                                  false},
                      FailureCase{"unwritable_output", document("attestation", "Texte", std::nullopt), true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
