// The structured report builder on a blank document: each section kind as LibreOffice shows it (one
// conversion for the suite) and the markup that fixes its formatting; the pictures a report may show,
// as a table of addresses and scopes; the pictures libgd flattens; the command language.
#include <gd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "app/services/keys/file_cipher.hpp"
#include "app/services/office/onlyoffice_builder_service.hpp"
#include "app/services/office/report_template_service.hpp"
#include "framework/docx/document.hpp"
#include "framework/image/flatten.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/office_pdf.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using qn::services::OnlyOfficeBuilderService;
using qn::services::ReportImageScope;

// A file that cannot be opened gives an empty result and no error, so the failure shows up in the
// checks that follow.
Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Creates the parent folders first. The unnamed stream closes at the end of the statement, so the
// file is complete on return.
void write_bytes(const fs::path& p, const Bytes& b) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Pictures made with libgd: `encode` is gdImagePngPtr, gdImageWebpPtr...
Bytes encoded(gdImagePtr im, const std::function<void*(gdImagePtr, int*)>& encode) {
  // Takes over the image: it is destroyed here, and the caller must not use it again. libgd
  // allocates the encoded data itself, so it goes back through gdFree once copied into the vector.
  int size = 0;
  void* data = encode(im, &size);
  Bytes out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  gdFree(data);
  gdImageDestroy(im);
  return out;
}

// The corners of a libgd rectangle are included, hence side - 1. The colour (20, 60, 200) is
// 0x143CC8, the value the flattening cases expect.
gdImagePtr blue_square(int side) {
  gdImagePtr im = gdImageCreateTrueColor(side, side);
  gdImageFilledRectangle(im, 0, 0, side - 1, side - 1, gdTrueColor(20, 60, 200));
  return im;
}

Bytes png(int side = 40) { return encoded(blue_square(side), gdImagePngPtr); }
Bytes webp(int side = 40) {
  // Lossless, because the flattening case compares the exact colour, which lossy WebP could shift
  // slightly.
  return encoded(blue_square(side), [](gdImagePtr im, int* size) { return gdImageWebpPtrEx(im, size, gdWebpLossless); });
}
Bytes bmp(int side = 40) {
  // The final 0 asks libgd for an uncompressed BMP.
  return encoded(blue_square(side), [](gdImagePtr im, int* size) { return gdImageBmpPtr(im, size, 0); });
}

// A palette PNG whose left half is the transparent index and right half red.
Bytes palette_png_with_transparency(int side = 40) {
  // An indexed image, where transparency is a property of one palette entry and not of each pixel.
  // The transparent entry is black underneath, so a flattening that ignored transparency would
  // show black where white is expected.
  gdImagePtr im = gdImageCreate(side, side);
  const int clear = gdImageColorAllocate(im, 0, 0, 0);
  const int red = gdImageColorAllocate(im, 255, 0, 0);
  gdImageColorTransparent(im, clear);
  gdImageFilledRectangle(im, 0, 0, side - 1, side - 1, clear);
  gdImageFilledRectangle(im, side / 2, 0, side - 1, side - 1, red);
  return encoded(im, gdImagePngPtr);
}

// A true-colour PNG, fully transparent on the left half, opaque green on the right.
Bytes alpha_png(int side = 40) {
  gdImagePtr im = gdImageCreateTrueColor(side, side);
  // Blending must be off, otherwise drawing a fully transparent colour would leave the pixels as
  // they were.
  gdImageAlphaBlending(im, 0);
  // libgd leaves the alpha channel out of the PNG unless told to keep it.
  gdImageSaveAlpha(im, 1);
  gdImageFilledRectangle(im, 0, 0, side - 1, side - 1, gdTrueColorAlpha(0, 0, 0, gdAlphaTransparent));
  gdImageFilledRectangle(im, side / 2, 0, side - 1, side - 1, gdTrueColor(0, 200, 0));
  return encoded(im, gdImagePngPtr);
}

// A DOCX is a zip archive; the body's markup is in this one part, headers and pictures in others.
std::string document_xml(const fs::path& docx) { return qn::test::docx_part(read_bytes(docx), "word/document.xml"); }

// Builder cases on a blank document: what LibreOffice shows, in order, and the markup behind it.
struct SectionCase {
  const char* name;
  const char* content;  // the structured document, JSON
  const char* context;
  // Looked for in this order in the text of the converted PDF, so the list also fixes the sequence
  // of sections.
  std::vector<std::string> texts;
  // Must not occur anywhere in the same text, for example a placeholder that should have been
  // replaced.
  std::vector<std::string> absent;
  std::vector<std::string> xpaths;  // over word/document.xml, each selecting something
  // The template the report is built on: "default" (the practice's default one), "libreoffice" (saved by
  // LibreOffice, placeholders and marker split across runs), "no_marker", "marker_outside_body",
  // "missing"; none: a blank document.
  const char* template_kind = nullptr;
  // Leave empty for a case without a header; the markup test then does not open that part.
  std::vector<std::string> header_xpaths;  // over word/header1.xml
};

// Makes GoogleTest print the case's name instead of the bytes of the structure.
std::ostream& operator<<(std::ostream& os, const SectionCase& c) { return os << c.name; }

// The values for the placeholders. A name that is not in here stays in the text as typed, as
// {{INCONNU}} shows.
constexpr const char* kContext = R"({"PATIENT_NOM": "Durand", "PATIENT_PRENOM": "Élodie", "DATE_BILAN": "14/12/2026",
                                     "ORTHOPTISTE_NOM": "Claire Martin", "TYPE_BILAN": "Bilan orthoptique"})";

// The markup counts in the units of the DOCX format. Font sizes are in half-points, so size 14
// gives w:sz 28. Spacing is in twentieths of a point, so 9 gives 180, and a spacing of 0 writes no
// attribute. Colours turn from decimal triplets into hexadecimal: [0, 112, 192] becomes 0070C0.
const std::vector<SectionCase>& section_cases() {
  // A section without a type is drawn as a paragraph in a blank document or when the report goes
  // at the end of a template, but is left out when it takes the marker's place: "Sans type" is
  // expected absent there. Unknown types are skipped. A table has as many columns as its first
  // row, so a later row's extra cell is dropped and a short row is completed with empty cells.
  static const std::vector<SectionCase> cases = {
      {"headings_by_level",
       R"({"sections": [{"type": "heading", "text": "Bilan", "level": 1, "style": {"color": [0, 112, 192], "alignment": "center"}},
                        {"type": "heading", "text": "Anamnèse", "level": 2}, {"type": "heading", "text": "Vision", "level": 3},
                        {"type": "heading", "text": "Détail", "level": 4}, {"type": "heading", "text": "Sans niveau"}]})",
       "{}",
       {"Bilan", "Anamnèse", "Vision", "Détail", "Sans niveau"},
       {},
       {"//w:p[w:pPr/w:jc/@w:val='center' and w:pPr/w:spacing/@w:before='240' and w:pPr/w:spacing/@w:after='120']"
        "/w:r[w:rPr/w:b and w:rPr/w:sz/@w:val='32' and w:rPr/w:color/@w:val='0070C0']/w:t[.='Bilan']",
        "//w:p[w:pPr/w:spacing/@w:before='120']/w:r[w:rPr/w:b and w:rPr/w:sz/@w:val='28']/w:t[.='Anamnèse']",
        "//w:r[w:rPr/w:sz/@w:val='24']/w:t[.='Vision']",
        "//w:p[w:pPr/w:spacing/@w:before='120' and w:pPr/w:spacing/@w:after='120']/w:r[w:rPr/w:b and "
        "w:rPr/w:sz/@w:val='22']/w:t[.='Détail']",
        "//w:p[w:pPr/w:spacing/@w:before='240']/w:r[w:rPr/w:sz/@w:val='32']/w:t[.='Sans niveau']",
        // No font family is ever set.
        "/w:document[not(.//w:rFonts)]"}},
      {"paragraph_runs_and_style",
       R"({"sections": [{"type": "paragraph", "runs": [{"text": "Gras ", "format": {"bold": true}},
                                                      {"text": "souligné rouge ", "format": {"underline": true, "color": [255, 0, 0], "size": 14}},
                                                      {"text": "italique", "format": {"italic": true}}],
                         "style": {"alignment": "JUSTIFY", "spacing_before": 0, "spacing_after": 9}},
                        {"runs": [{"text": "Section sans type", "format": {}}]},
                        {"type": "inconnu", "runs": [{"text": "Type inconnu"}]}]})",
       "{}",
       {"Gras souligné rouge italique", "Section sans type"},
       {"Type inconnu"},
       {"//w:p[w:pPr/w:jc/@w:val='both' and w:pPr/w:spacing/@w:after='180' and not(w:pPr/w:spacing/@w:before)]"
        "/w:r[1][w:rPr/w:b]/w:t[.='Gras ']",
        "//w:r[w:rPr/w:u/@w:val='single' and w:rPr/w:color/@w:val='FF0000' and w:rPr/w:sz/@w:val='28']/w:t[.='souligné rouge ']",
        "//w:r[w:rPr/w:i]/w:t[.='italique']"}},
      {"variables_in_double_then_single_braces",
       R"j({"sections": [{"type": "heading", "text": "Bilan de {{PATIENT_PRENOM}} {PATIENT_NOM}", "level": 2},
                        {"type": "paragraph", "runs": [{"text": "Le {DATE_BILAN}, par {{ORTHOPTISTE_NOM}} ({{INCONNU}})"}]},
                        {"type": "table", "rows": [{"cells": [{"text": "{{TYPE_BILAN}}"}]}]},
                        {"type": "list", "items": ["{{PATIENT_NOM}}", {"runs": [{"text": "{PATIENT_PRENOM}"}]}]}]})j",
       kContext,
       {"Bilan de Élodie Durand", "Le 14/12/2026, par Claire Martin ({{INCONNU}})", "Bilan orthoptique", "Durand",
        "Élodie"},
       {"{PATIENT", "{DATE", "{{TYPE"},
       {}},
      {"table_grid_header_and_extra_cells",
       R"({"sections": [{"type": "table", "rows": [
            {"cells": [{"text": "Test", "alignment": "center", "format": {"bold": true, "color": [255, 255, 255]}, "background_color": [68, 114, 196]},
                       {"text": "Résultat", "format": {"bold": true}, "background_color": [68, 114, 196]}]},
            {"cells": [{"text": "Convergence"}, {"text": "Normale", "format": {"color": [0, 128, 0]}}, {"text": "Cellule en trop"}]},
            {"cells": [{"text": "Ligne courte"}]}]},
          {"type": "table", "rows": []}]})",
       "{}",
       {"Test", "Résultat", "Convergence", "Normale", "Ligne courte"},
       {"Cellule en trop"},
       {"/w:document/w:body[count(w:tbl)=1]/w:tbl[w:tblPr/w:tblStyle/@w:val='TableGrid' and count(w:tblGrid/w:gridCol)=2 "
        "and count(w:tr)=3]",
        "//w:tc[w:tcPr/w:shd/@w:fill='4472C4']/w:p[w:pPr/w:jc/@w:val='center']/w:r[w:rPr/w:b and "
        "w:rPr/w:color/@w:val='FFFFFF']/w:t[.='Test']",
        "//w:tr[3]/w:tc[2][not(.//w:t)]",
        "//w:tc/w:p/w:r[w:rPr/w:color/@w:val='008000']/w:t[.='Normale']"}},
      {"lists_bullets_numbers_and_invalid_items",
       R"({"sections": [{"type": "list", "list_type": "bullet", "items": ["Premier point", 42, {"runs": [
                          {"text": "Point ", "format": {"bold": true}}, {"text": "coloré", "format": {"italic": true, "color": [255, 128, 0]}},
                          {"text": " mal coloré", "format": {"color": "rouge"}}]}]},
                        {"type": "list", "list_type": "numbered", "items": ["Un", "Deux"]},
                        {"type": "list", "items": ["Sans type de liste"]}]})",
       "{}",
       {"Premier point", "Point coloré mal coloré", "1.", "Un", "2.", "Deux", "Sans type de liste"},
       {"42"},
       {"/w:document/w:body[count(w:p[w:pPr/w:pStyle/@w:val='ListBullet'])=3 and "
        "count(w:p[w:pPr/w:pStyle/@w:val='ListNumber'])=2]",
        "//w:r[w:rPr/w:i and w:rPr/w:color/@w:val='FF8000']/w:t[.='coloré']",
        "//w:r[not(w:rPr/w:color)]/w:t[.=' mal coloré']"}},
      {"separator_and_images",
       R"({"sections": [{"type": "paragraph", "runs": [{"text": "Avant"}]}, {"type": "separator"},
                        {"type": "image", "url": "https://exemple.fr/a.png", "alt": "Schéma externe", "alignment": "right"},
                        {"type": "image", "url": "/uploads/12/cabinet/absente.png", "alt": "Absente"},
                        {"type": "image", "url": "/uploads/12/cabinet/bilans/5/clair.png", "alt": "Test de Lang", "width": 2},
                        {"type": "paragraph", "runs": [{"text": "Après"}]}]})",
       "{}",
       {"Avant", "[Image externe: Schéma externe]", "[Image manquante: Absente]", "Test de Lang", "Après"},
       {},
       {"//w:p[not(w:r) and w:pPr/w:spacing/@w:before='120' and w:pPr/w:spacing/@w:after='120']/w:pPr/w:pBdr/"
        "w:bottom[@w:val='single' and @w:sz='6' and @w:space='1' and @w:color='808080']",
        "//w:p[w:pPr/w:jc/@w:val='right']/w:r[w:rPr/w:i and not(w:rPr/w:color)]/w:t[.='[Image externe: Schéma externe]']",
        "//w:p[w:pPr/w:jc/@w:val='center']/w:r[w:rPr/w:i and w:rPr/w:color/@w:val='808080']/w:t[.='[Image manquante: Absente]']",
        // Two inches wide (1828800 EMU), square; the caption under it.
        "//w:p[w:pPr/w:jc/@w:val='center']//wp:extent[@cx='1828800' and @cy='1828800']",
        "//w:p[w:pPr/w:jc/@w:val='center' and w:pPr/w:spacing/@w:before='60' and w:pPr/w:spacing/@w:after='240']"
        "/w:r[w:rPr/w:i and w:rPr/w:sz/@w:val='18' and w:rPr/w:color/@w:val='505050']/w:t[.='Test de Lang']"}},
      {"default_template_takes_the_report_on_its_content_page",
       R"({"sections": [{"type": "heading", "text": "Synthèse", "level": 2}, {"runs": [{"text": "Sans type"}]},
                        {"type": "paragraph", "runs": [{"text": "Texte du rapport de {{PATIENT_NOM}}"}]},
                        {"type": "table", "rows": [{"cells": [{"text": "Test"}, {"text": "Résultat"}]}]}]})",
       kContext,
       {"Claire Martin", "Bilan orthoptique", "Patient : Élodie Durand", "Date du bilan : 14/12/2026",
        "Instructions de personnalisation", "{{CONTENU_IA}} : Le contenu du bilan", "Bilan orthoptique : Type de bilan",
        "IMPORTANT : Ne supprimez pas", "Contenu du Bilan", "Le contenu généré par l'IA sera automatiquement",
        "Synthèse", "Texte du rapport de Durand", "Test", "Résultat"},
       {"Sans type", "{{PATIENT", "{{TYPE"},
       {// The two instruction lines keep the marker's name; the content page's marker paragraph gave way.
        "/w:document/w:body[count(.//w:t[contains(., '{{CONTENU_IA}}')])=2]",
        "//w:p[.//w:t='Synthèse']/preceding-sibling::w:p[2]//w:t[starts-with(., 'Le contenu généré')]",
        "/w:document/w:body/w:sectPr[preceding-sibling::*[1][self::w:tbl]]"},
       "default"},
      {"libreoffice_template_with_split_runs",
       R"({"sections": [{"type": "paragraph", "runs": [{"text": "Rapport inséré"}]}]})",
       kContext,
       {"Cabinet de Claire Martin", "Bilan : Bilan orthoptique", "Patient : Élodie Durand", "Nom", "Durand",
        "Praticien", "Claire Martin", "Avant le contenu", "Rapport inséré", "Après le contenu, lien vers Durand fin",
        "Bilan du 14/12/2026 – confidentiel"},
       {"{{", "_IA}}"},
       {"//w:p[.//w:t='Avant le contenu']/following-sibling::w:p[1][.//w:t='Rapport inséré']"},
       "libreoffice"},
      {"template_without_marker_gets_the_report_at_its_end",
       R"({"sections": [{"type": "paragraph", "runs": [{"text": "Rapport en fin"}]}, {"runs": [{"text": "Sans type en fin"}]}]})",
       kContext,
       {"Claire Martin (Durand)", "Premier paragraphe du modèle, 14/12/2026", "Dernier paragraphe du modèle",
        "Rapport en fin", "Sans type en fin"},
       {"{{"},
       {"//w:p[.//w:t='Dernier paragraphe du modèle']/following-sibling::w:p[1][.//w:t='Rapport en fin']"},
       "no_marker",
       {// Both names in the first run, in its formatting; the second run emptied.
        "//w:p[count(w:r)=2]/w:r[1][w:rPr/w:b and not(w:rPr/w:i)]/w:t[.='Claire Martin (Durand)']",
        "//w:p/w:r[2][w:rPr/w:i and not(normalize-space(.))]"}},
      {"marker_outside_body_paragraphs_is_not_found",
       R"({"sections": [{"type": "paragraph", "runs": [{"text": "Rapport ajouté"}]}]})",
       kContext,
       {"{{CONTENU_IA}}", "{{CONTENU_IA}}", "Fin du modèle", "Rapport ajouté"},
       {},
       {"/w:document/w:body/w:sectPr[preceding-sibling::w:p[1][.//w:t='Rapport ajouté']]"},
       "marker_outside_body"},
      {"missing_template_gives_a_blank_document",
       R"({"sections": [{"type": "paragraph", "runs": [{"text": "Rapport seul"}]}]})",
       kContext,
       {"Rapport seul"},
       {},
       {"/w:document/w:body[count(w:p)=1]"},
       "missing"},
  };
  // Both the single LibreOffice conversion and the parameterised markup test read this list, so a
  // new case is covered by both.
  return cases;
}

// A scratch folder as the working folder, with the upload folder "televersements" and the report pictures.
struct PictureTree {
  // Members are initialised in order, and uploads is built from dir, so dir must stay first.
  qn::test::ScratchDir dir{"qn-report-builder"};
  fs::path uploads = dir.path() / "televersements";
  // The one key both enciphers the test picture and, through scope(), deciphers it again.
  Bytes key = Bytes(32, 7);

  // Lays out one file for each situation the picture cases need. Adding something directly under
  // the scratch folder also changes the listing that the picture test compares at its end.
  PictureTree() {
    write_bytes(uploads / "12/cabinet/bilans/5/clair.png", png());
    // Stored enciphered under an ordinary .png name, so the name does not tell it apart from a
    // clear picture.
    write_bytes(uploads / "12/cabinet/bilans/5/chiffre.png", qn::services::file_cipher::join(
                                                                   qn::services::file_cipher::encrypt_content(png(), key)));
    write_bytes(uploads / "12/cabinet/bilans/5/palette.png", palette_png_with_transparency());
    write_bytes(uploads / "12/cabinet/bilans/5/photo.webp", webp());
    write_bytes(uploads / "12/cabinet/bilans/5/scan.bmp", bmp());
    // The PNG signature followed by two stray bytes: the beginning announces a PNG, but no picture
    // can be decoded from it.
    write_bytes(uploads / "12/cabinet/bilans/5/abime.png", Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 1, 2});
    write_bytes(uploads / "12/cabinet/patients/9/prive.png", png());
    // In a folder that may_read refuses, while the scope names this very file as the assessment's
    // own chart. It must be drawn all the same.
    write_bytes(uploads / "12/cabinet/dem/dem.png", png());
    write_bytes(uploads / "13/cabinet/autre.png", png());
    // Under "uploads" in the working folder, beside the configured upload folder: an address
    // starting with /uploads/ is looked for there as well.
    write_bytes(dir.path() / "uploads/12/cabinet/ancien.png", png());
    write_bytes(dir.path() / "secret.png", png());
    // The link's own path lies in the practice's folder and its target does not, so a check on the
    // path alone would let it through.
    fs::create_symlink(dir.path() / "secret.png", uploads / "12/cabinet/lien.png");
  }

  // The upload folder and the working folder are passed separately, because relative disk paths
  // and the older uploads folder are resolved from the second.
  OnlyOfficeBuilderService builder() const { return OnlyOfficeBuilderService(nullptr, uploads, dir.path()); }

  // The assessment 5 of practice 12, whose user may read its practice's files but patient 9's, holding
  // the file key or not.
  ReportImageScope scope(bool with_key = true) const {
    ReportImageScope s;
    s.cabinet_id = 12;
    s.dem_image = "12/cabinet/dem/dem.png";
    // Refuses two folders and accepts everything else, the other practice's files included. The
    // cases about practice 13 therefore depend on the builder comparing cabinet_id itself.
    s.may_read = [](std::string_view p) {
      return !p.starts_with("12/cabinet/patients/9/") && !p.starts_with("12/cabinet/dem/");
    };
    // Without a key the function stays empty, which is how the builder learns that enciphered
    // files cannot be opened.
    if (with_key) {
      // Keeps its own copy of the key, so the scope does not depend on the tree it came from.
      s.decipher = [k = key](const Bytes& stored) -> std::optional<Bytes> {
        try {
          return qn::services::file_cipher::decrypt_stored(stored, k);
        } catch (const qn::services::file_cipher::FileDecryptError&) {
          // A failed decryption becomes an empty answer, so one unreadable picture does not end
          // the build with an exception.
          return std::nullopt;
        }
      };
    }
    return s;
  }
};

// The template of a case, written into the scratch folder; its path for the builder.
std::optional<std::string> template_for(const PictureTree& tree, const char* kind) {
  namespace docx = qn::docx;
  // No template at all, which gives a blank document. A template that is named but not found is a
  // different case and also logs a message.
  if (!kind) return std::nullopt;
  const std::string k = kind;
  if (k == "missing") return "/uploads/99/cabinet/templates/absent.docx";
  // Relative to the folder the tests are started from, and made absolute because the builder has
  // the scratch folder as its working folder.
  if (k == "libreoffice") return fs::absolute("tests/fixtures/docx/libreoffice_template.docx").string();
  const fs::path path = tree.dir.path() / "modeles" / (k + ".docx");
  if (k == "default") {
    qn::services::report_template::default_template().save(path);
  } else if (k == "no_marker") {
    docx::Document doc;
    // Two runs with different formatting in one header paragraph. After replacement the whole text
    // is expected in the first run, in bold, with the second run left empty.
    auto header = doc.header().add_paragraph();
    header.add_run("{{PRATICIEN_NOM}}").bold();
    header.add_run(" ({{PATIENT_NOM}})").italic();
    doc.add_paragraph("Premier paragraphe du modèle, {{DATE_BILAN}}");
    doc.add_paragraph("Dernier paragraphe du modèle");
    doc.save(path);
  } else if (k == "marker_outside_body") {
    docx::Document doc;
    // The marker sits in the header and in a table cell, neither of which is a paragraph directly
    // in the body. It is not recognised there, so both stay visible and the report goes after the
    // last paragraph.
    doc.header().add_paragraph("{{CONTENU_IA}}");
    doc.add_table(1, 1).cell(0, 0).paragraph().add_run("{{CONTENU_IA}}");
    doc.add_paragraph("Fin du modèle");
    doc.save(path);
  }
  return path.string();
}

// Generates the document of one case and returns its path, so the call can be nested in the
// caller's expression. A failed build is reported with EXPECT, since ASSERT cannot be used in a
// function that returns a value.
fs::path build_case(const PictureTree& tree, const SectionCase& c, const fs::path& output) {
  const auto builder = tree.builder();
  // Passed below by pointer; a local variable is enough because the document is finished when the
  // call returns.
  const auto scope = tree.scope();
  EXPECT_TRUE(builder.generate_docx_from_structured_content(Json::parse(c.content), output, Json::parse(c.context),
                                                            template_for(tree, c.template_kind), &scope))
      << c.name;
  return output;
}

TEST(ReportBuilderOffice, LibreOfficeShowsEverySectionKindInOrder) {
  PictureTree tree;
  std::vector<fs::path> files;
  for (const auto& c : section_cases()) {
    // The file takes the case's name, by which its text is found again after the conversion.
    files.push_back(build_case(tree, c, tree.dir.path() / "out" / (std::string(c.name) + ".docx")));
  }
  // All documents go into one call, outside the loop, since starting LibreOffice for each of them
  // would be slow. The answer is keyed by file name.
  const auto texts = qn::test::office_pdf_texts(files, tree.dir.path());
  for (const auto& c : section_cases()) {
    SCOPED_TRACE(c.name);
    const auto it = texts.find(std::string(c.name) + ".docx");
    // A document missing from the answer has no text to check, and the iterator is dereferenced
    // below.
    ASSERT_NE(it, texts.end()) << "LibreOffice did not convert it";
    EXPECT_TRUE(qn::test::texts_in_order(it->second, c.texts));
    // Searched in the text as displayed, so a string present in the markup but not shown does not
    // count.
    for (const auto& a : c.absent) EXPECT_EQ(it->second.find(a), std::string::npos) << a << " in:\n" << it->second;
  }
}

class ReportBuilderMarkup : public testing::TestWithParam<SectionCase> {};

// Complements the test on displayed text: sizes, colours, spacing and styles leave no trace there
// and can be seen just in the XML.
TEST_P(ReportBuilderMarkup, FixesTheFormattingOfEachKind) {
  const auto& c = GetParam();
  PictureTree tree;
  const std::string xml = document_xml(build_case(tree, c, tree.dir.path() / "out.docx"));
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
  // The node found is empty when nothing matches, and so counts as false. Conditions such as
  // count(w:tbl)=1 are written inside a selection for that reason.
  for (const auto& x : c.xpaths) EXPECT_TRUE(doc.select_node(x.c_str())) << x << "\n" << xml;
  if (c.header_xpaths.empty()) return;
  const std::string header = qn::test::docx_part(read_bytes(tree.dir.path() / "out.docx"), "word/header1.xml");
  pugi::xml_document hdr;
  ASSERT_TRUE(hdr.load_buffer(header.data(), header.size()));
  for (const auto& x : c.header_xpaths) EXPECT_TRUE(hdr.select_node(x.c_str())) << x << "\n" << header;
}

// Three template problems with two outcomes: a missing file or a missing marker is logged and the
// report still gets written, while a file that is no DOCX makes the build fail.
TEST(ReportBuilderTemplate, LogsAMissingTemplateAndAMissingMarker) {
  PictureTree tree;
  const auto builder = tree.builder();
  const Json content = Json::parse(R"({"sections": []})");
  qn::test::LogCapture log;
  ASSERT_TRUE(builder.generate_docx_from_structured_content(content, tree.dir.path() / "a.docx", Json::object(),
                                                            template_for(tree, "missing")));
  EXPECT_TRUE(log.contains("Template non trouvé (local et S3): /uploads/99/cabinet/templates/absent.docx"));
  // The report is empty and no scope is given; the message depends on the template alone.
  ASSERT_TRUE(builder.generate_docx_from_structured_content(content, tree.dir.path() / "b.docx", Json::object(),
                                                            template_for(tree, "no_marker")));
  EXPECT_TRUE(log.contains("Placeholder {{CONTENU_IA}} non trouvé, ajout en fin de document"));
  // A file that is no DOCX cannot serve as template: the build fails.
  std::ofstream(tree.dir.path() / "faux.docx") << "pas un docx";
  EXPECT_FALSE(builder.generate_docx_from_structured_content(content, tree.dir.path() / "c.docx", Json::object(),
                                                             (tree.dir.path() / "faux.docx").string()));
  // A failed build must leave nothing at the output path, or a caller could take it for a finished
  // report.
  EXPECT_FALSE(fs::exists(tree.dir.path() / "c.docx"));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ReportBuilderMarkup, testing::ValuesIn(section_cases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Separates content that can be skipped from content that cannot be used: a bad list item costs
// just itself, whereas a wrong top level or an impossible output path makes the call return false.
TEST(ReportBuilderMarkup, InvalidListItemIsLoggedAndStructureErrorsAnswerFalse) {
  PictureTree tree;
  const auto builder = tree.builder();
  qn::test::LogCapture log;
  ASSERT_TRUE(builder.generate_docx_from_structured_content(
      Json::parse(R"({"sections": [{"type": "list", "items": [3.5]}]})"), tree.dir.path() / "a.docx", Json::object()));
  // A number is neither a text nor an object with runs. It is logged and left out, and the build
  // still answers true.
  EXPECT_TRUE(log.contains("Format d'item de liste invalide : 3.5"));
  // The top level must be an object holding the sections; an array is refused.
  EXPECT_FALSE(builder.generate_docx_from_structured_content(Json::array(), tree.dir.path() / "b.docx", Json::object()));
  // An ordinary file where a folder is needed, so the output can never be created below it. The
  // call must answer false and not throw.
  std::ofstream(tree.dir.path() / "fichier") << "x";
  EXPECT_FALSE(builder.generate_docx_from_structured_content(Json::parse(R"({"sections": []})"),
                                                             tree.dir.path() / "fichier" / "c.docx", Json::object()));
  EXPECT_FALSE(fs::exists(tree.dir.path() / "b.docx"));
}

// Picture addresses: drawn (with the media's extension) or the placeholder paragraph's text.
struct PictureCase {
  const char* name;
  std::string address;  // "{root}" stands for the scratch folder
  // with_key and without_key both pass a scope and differ in whether it can decipher; none passes
  // no scope at all.
  enum Scope { with_key, without_key, none } scope;
  // Exactly one of this and placeholder is set in each case, and the test chooses its checks by
  // this one.
  const char* drawn_as;     // media extension, or nullptr
  const char* placeholder;  // text of the paragraph drawn instead, or nullptr
};

std::ostream& operator<<(std::ostream& os, const PictureCase& c) { return os << c.name; }

class ReportPictures : public testing::TestWithParam<PictureCase> {};

// The build must succeed whatever happens to the picture: a refused, missing or damaged one
// becomes a paragraph of text in its place.
TEST_P(ReportPictures, DrawnOrReplacedByTheirPlaceholder) {
  const auto& c = GetParam();
  PictureTree tree;
  std::string address = c.address;
  // The scratch folder's path is known just at run time, so the table holds a mark that is
  // replaced here; 6 is the length of "{root}".
  if (const auto at = address.find("{root}"); at != std::string::npos) address.replace(at, 6, tree.dir.path().string());
  const auto scope = tree.scope(c.scope == PictureCase::with_key);
  Json content = Json::parse(R"({"sections": [{"type": "image", "alt": "Légende"}]})");
  // Set after parsing, so the path needs no JSON escaping.
  content["sections"][0]["url"] = address;
  const fs::path out = tree.dir.path() / "out.docx";
  // CHEMIN lets one case write its address as /uploads/{{CHEMIN}}/scan.bmp, which shows that
  // variables are replaced before the address is resolved.
  ASSERT_TRUE(tree.builder().generate_docx_from_structured_content(content, out, Json{{"CHEMIN", "12/cabinet/bilans/5"}},
                                                                   std::nullopt,
                                                                   c.scope == PictureCase::none ? nullptr : &scope));
  const Bytes docx = read_bytes(out);
  const std::string xml = qn::test::docx_part(docx, "word/document.xml");
  const std::string rels = qn::test::docx_part(docx, "word/_rels/document.xml.rels");
  if (c.drawn_as) {
    EXPECT_NE(xml.find("<w:drawing>"), std::string::npos) << xml;
    // The relationships part names the embedded file, so its extension tells the format it was
    // stored in: WebP and BMP pictures must arrive as png.
    EXPECT_NE(rels.find(std::string("media/image1.") + c.drawn_as), std::string::npos) << rels;
    EXPECT_NE(xml.find(">Légende</w:t>"), std::string::npos);
  } else {
    // Beyond the text shown, the document must hold no media at all: a refused picture must not
    // travel along inside the file.
    EXPECT_EQ(rels.find("media/"), std::string::npos) << rels;
    EXPECT_NE(xml.find(std::string(">") + c.placeholder + "</w:t>"), std::string::npos) << xml;
  }
  // No temporary file is left beside the output.
  std::vector<std::string> left;
  // A flattened or deciphered picture may pass through a temporary file; comparing the complete
  // listing finds one left behind.
  for (const auto& e : fs::directory_iterator(tree.dir.path())) left.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before the comparison.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"out.docx", "secret.png", "televersements", "uploads"}));
}

// For /uploads/ addresses. A refused file gets the same text as one that does not exist, so the
// report does not reveal that it is there.
constexpr const char* kMissing = "[Image manquante: Légende]";
// The counterpart for disk paths, again the same for every refusal.
constexpr const char* kNotOnDisk = "[Image: Légende]";
// For a file that was found and allowed but could not be deciphered or decoded.
constexpr const char* kError = "[Erreur lors de l'ajout de l'image: Légende]";

// Most cases come as pairs that differ in one thing. The enciphered file is drawn with the key and
// gives an error text without it; the same clear file is drawn with a scope and reported missing
// with none. The address with dot-dot starts in practice 12 but resolves to practice 13, so the
// decision must be taken on the resolved path.
INSTANTIATE_TEST_SUITE_P(
    Addresses, ReportPictures,
    testing::Values(
        PictureCase{"stored_in_clear", "/uploads/12/cabinet/bilans/5/clair.png", PictureCase::with_key, "png", nullptr},
        PictureCase{"stored_enciphered_with_the_key", "/uploads/12/cabinet/bilans/5/chiffre.png", PictureCase::with_key, "png", nullptr},
        PictureCase{"stored_enciphered_without_a_key", "/uploads/12/cabinet/bilans/5/chiffre.png", PictureCase::without_key, nullptr, kError},
        PictureCase{"another_practice", "/uploads/13/cabinet/autre.png", PictureCase::with_key, nullptr, kMissing},
        PictureCase{"dot_dot_into_another_practice", "/uploads/12/cabinet/../../13/cabinet/autre.png", PictureCase::with_key, nullptr, kMissing},
        PictureCase{"patient_folder_the_user_may_not_read", "/uploads/12/cabinet/patients/9/prive.png", PictureCase::with_key, nullptr, kMissing},
        PictureCase{"external_is_not_fetched", "https://exemple.fr/x.png", PictureCase::with_key, nullptr, "[Image externe: Légende]"},
        PictureCase{"missing", "/uploads/12/cabinet/bilans/5/absente.png", PictureCase::with_key, nullptr, kMissing},
        PictureCase{"palette_png_with_transparency", "/uploads/12/cabinet/bilans/5/palette.png", PictureCase::with_key, "png", nullptr},
        PictureCase{"webp_flattened_to_png", "/uploads/12/cabinet/bilans/5/photo.webp", PictureCase::with_key, "png", nullptr},
        PictureCase{"bmp_flattened_to_png", "/uploads/{{CHEMIN}}/scan.bmp", PictureCase::with_key, "png", nullptr},
        PictureCase{"unreadable_picture", "/uploads/12/cabinet/bilans/5/abime.png", PictureCase::with_key, nullptr, kError},
        PictureCase{"symbolic_link_out_of_the_upload_folder", "/uploads/12/cabinet/lien.png", PictureCase::with_key, nullptr, kMissing},
        PictureCase{"older_uploads_folder_of_the_working_folder", "/uploads/12/cabinet/ancien.png", PictureCase::with_key, "png", nullptr},
        PictureCase{"disk_path_inside_the_upload_folder", "{root}/televersements/12/cabinet/bilans/5/clair.png", PictureCase::with_key, "png", nullptr},
        PictureCase{"relative_disk_path", "televersements/12/cabinet/bilans/5/clair.png", PictureCase::with_key, "png", nullptr},
        PictureCase{"disk_path_outside_the_upload_folders", "{root}/secret.png", PictureCase::with_key, nullptr, kNotOnDisk},
        PictureCase{"disk_path_of_another_practice", "{root}/televersements/13/cabinet/autre.png", PictureCase::with_key, nullptr, kNotOnDisk},
        PictureCase{"own_dem_chart_outside_the_users_paths", "/uploads/12/cabinet/dem/dem.png", PictureCase::with_key, "png", nullptr},
        PictureCase{"own_dem_chart_by_disk_path", "{root}/televersements/12/cabinet/dem/dem.png", PictureCase::without_key, "png", nullptr},
        PictureCase{"no_scope_shows_no_stored_picture", "/uploads/12/cabinet/bilans/5/clair.png", PictureCase::none, nullptr, kMissing}),
    [](const auto& info) { return std::string(info.param.name); });

// The pixel at (x, y) of a PNG as 0xRRGGBB, and whether the picture has an alpha channel in use.
int pixel_of(const Bytes& png_bytes, int x, int y) {
  // libgd takes a non-const pointer, hence the cast.
  gdImagePtr im = gdImageCreateFromPngPtr(static_cast<int>(png_bytes.size()), const_cast<std::uint8_t*>(png_bytes.data()));
  // No real result is negative, so -1 marks data that is not a readable PNG.
  if (!im) return -1;
  // Works for palette images as well, by looking up the colour behind the index.
  const int c = gdImageGetTrueColorPixel(im, x, y);
  gdImageDestroy(im);
  // In libgd alpha 0 is opaque. Any other value sets bit 24, above the colour, so a pixel that is
  // still transparent cannot equal an expected 0xRRGGBB.
  return ((c >> 16) & 0xFF) << 16 | ((c >> 8) & 0xFF) << 8 | (c & 0xFF) | (gdTrueColorGetAlpha(c) ? 0x1000000 : 0);
}

struct FlattenCase {
  const char* name;
  // A function and not the bytes themselves, so each picture is drawn when its case runs.
  std::function<Bytes()> make;
  int left, right;  // expected colours of a pixel of each half; -1: refused
};

std::ostream& operator<<(std::ostream& os, const FlattenCase& c) { return os << c.name; }

class FlattenOnWhite : public testing::TestWithParam<FlattenCase> {};

TEST_P(FlattenOnWhite, GivesAnOpaquePng) {
  const auto& c = GetParam();
  const auto out = qn::image::flatten_to_png(c.make());
  // A refusal is an empty result, not an exception.
  if (c.left < 0) {
    EXPECT_FALSE(out);
    return;
  }
  ASSERT_TRUE(out);
  // The pictures are 40 wide and change colour at x = 20, so 5 and 35 fall well inside the two
  // halves.
  EXPECT_EQ(pixel_of(*out, 5, 20), c.left);
  EXPECT_EQ(pixel_of(*out, 35, 20), c.right);
}

// The transparent halves hold black underneath, so white proves that they were laid on a white
// ground and not merely stripped of their alpha. The other values are the drawing colours: green
// 200 is 0x00C800.
INSTANTIATE_TEST_SUITE_P(
    Pictures, FlattenOnWhite,
    testing::Values(FlattenCase{"palette_transparent_index_becomes_white", [] { return palette_png_with_transparency(); }, 0xFFFFFF, 0xFF0000},
                    FlattenCase{"alpha_channel_laid_on_white", [] { return alpha_png(); }, 0xFFFFFF, 0x00C800},
                    FlattenCase{"webp", [] { return webp(); }, 0x143CC8, 0x143CC8},
                    FlattenCase{"bmp", [] { return bmp(); }, 0x143CC8, 0x143CC8},
                    FlattenCase{"not_a_picture", [] { return Bytes(100, 'x'); }, -1, -1},
                    FlattenCase{"png_announcing_a_huge_size",
                                [] {
                                  // In a PNG the width starts at byte 16 and the height at byte
                                  // 20, high byte first, so the next line overwrites the two high
                                  // bytes of each. The data behind still belongs to a 40 by 40
                                  // picture: the announced size must be refused before memory is
                                  // reserved for it.
                                  Bytes b = png();
                                  b[16] = b[17] = b[20] = b[21] = 0x7F;  // about 2^30 by 2^30
                                  return b;
                                },
                                -1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// The text is handled as a list of known calls, one a line, and not run as a script. That is why
// run, row and cell can be used without being declared: they stand for the current run, row and
// cell.
TEST(ReportBuilderCommands, BuildsParagraphsAndTablesLineByLine) {
  qn::test::ScratchDir dir("qn-report-commands");
  const OnlyOfficeBuilderService builder(nullptr, dir.path(), dir.path());
  // Rows and cells count from zero, so GetRow(1) and GetCell(1) lead to the second row's second
  // cell. CreateTable takes columns first: 2, 3 gives two columns and three rows. GetRow(7) is
  // beyond them and must be passed over without failing the build. Sizes are already in the
  // document's units: 28 is written as is, whereas the structured content's 14 would be doubled.
  const char* commands = R"(// commentaire
let paragraph = Api.CreateParagraph();
var p = Api.CreateParagraph();
p.AddText("Bonjour {{PATIENT_NOM}}");
run.SetBold(true);
run.SetColor(255, 0, 0);
run.SetFontSize(28);
p.SetJc("center");
p.SetSpacingBefore(240);
var t = Api.CreateTable(2, 3);
t.GetRow(1);
row.GetCell(1);
cell.AddText("Cellule");
t.GetRow(7);
row.GetCell(0);
)";
  ASSERT_TRUE(builder.generate_docx_from_builder_commands(commands, dir.path() / "c.docx", Json{{"PATIENT_NOM", "Durand"}}));
  const std::string xml = document_xml(dir.path() / "c.docx");
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_buffer(xml.data(), xml.size()));
  for (const char* x :
       {"/w:document/w:body[count(w:p)=1]/w:p[w:pPr/w:jc/@w:val='center' and w:pPr/w:spacing/@w:before='240']"
        "/w:r[w:rPr/w:b and w:rPr/w:color/@w:val='FF0000' and w:rPr/w:sz/@w:val='28']/w:t[.='Bonjour Durand']",
        "//w:tbl[count(w:tblGrid/w:gridCol)=2 and count(w:tr)=3]/w:tr[2]/w:tc[2]//w:t[.='Cellule']"}) {
    // The first path also fixes that the body ends up with a single paragraph of its own, although
    // two lines of the commands create one.
    EXPECT_TRUE(doc.select_node(x)) << x << "\n" << xml;
  }
}

// The documentation must keep naming each kind in quotes, as it is written in the JSON, along with
// a sample colour triplet and a width. A kind renamed in this text would fail here.
TEST(ReportBuilderCommands, DocumentationShowsEachSectionKind) {
  const std::string doc = OnlyOfficeBuilderService::get_onlyoffice_api_documentation();
  for (const char* kind : {"\"heading\"", "\"paragraph\"", "\"table\"", "\"list\"", "\"image\"", "\"separator\"",
                           "[220, 230, 241]", "15 cm"}) {
    EXPECT_NE(doc.find(kind), std::string::npos) << kind;
  }
}

}  // namespace
