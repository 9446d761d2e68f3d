// The DOCX reader and modifier: a file LibreOffice saved (tests/fixtures/docx/libreoffice_template.docx, made
// from the .fodt beside it, its placeholders split across differently formatted runs) opened, read and
// changed; the entries we did not change stay byte for byte; every changed file is opened by LibreOffice.
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "framework/docx/document.hpp"
#include "tests/support/office_pdf.hpp"

namespace {

namespace docx = qn::docx;
namespace fs = std::filesystem;

// A relative path, so the tests find the fixture only when they run from the directory that holds
// tests/.
const fs::path kTemplate = "tests/fixtures/docx/libreoffice_template.docx";

// Binary mode keeps the bytes untranslated. A file that cannot be opened yields an empty result
// rather than an error, so a wrong path shows up later, in whatever reads the bytes.
docx::Bytes read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return docx::Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every entry of a package as stored: compression method, checksum and the stored (compressed) bytes.
struct RawEntry {
  // The checksum covers the uncompressed content, so on its own it would also match an entry that
  // was unpacked and compressed again. Method and stored bytes are kept beside it to tell the two
  // apart.
  int method = 0;
  std::uint32_t crc = 0;
  std::string stored;
  // Also lets two whole maps of entries be compared with one EXPECT_EQ. Timestamps and the order
  // of entries take no part.
  bool operator==(const RawEntry& o) const { return method == o.method && crc == o.crc && stored == o.stored; }
};

// Entries are keyed by name, so their order in the archive is lost, and of two with the same name
// the later one remains. A package that does not open records a test failure and answers an empty
// map, since the fatal assertion macros need a function returning void.
std::map<std::string, RawEntry> raw_entries(const docx::Bytes& package) {
  std::map<std::string, RawEntry> out;
  zip_error_t err;
  zip_error_init(&err);
  // The zero tells libzip not to free the buffer: the bytes still belong to the caller and must
  // outlive the open archive.
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &err);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
  if (!za) {
    // The archive owns the source only once the opening has succeeded; after a failure it must be
    // freed here. On the normal path zip_close releases both.
    if (src) zip_source_free(src);
    ADD_FAILURE() << "not a ZIP package";
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    RawEntry e{st.comp_method, st.crc, std::string(static_cast<std::size_t>(st.comp_size), '\0')};
    // ZIP_FL_COMPRESSED hands out the bytes as they lie in the archive, without inflating them,
    // which is why the buffer has the compressed size and not the content's size.
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED);
    if (f) {
      zip_fread(f, e.stored.data(), st.comp_size);
      zip_fclose(f);
    }
    // The name points into the archive's memory, so it has to be copied into the map key before
    // zip_close.
    out[st.name] = std::move(e);
  }
  zip_close(za);
  return out;
}

// A package whose main document has the given body, on the blank document's other parts.
docx::Bytes with_body(const std::string& body_xml) {
  // Only word/document.xml is replaced; the other parts come from a blank document. The body goes
  // in verbatim and unchecked, so a caller can also produce ill-formed XML. Just the prefixes w
  // and r are declared: a fragment using another one has to declare it itself.
  docx::Document blank;
  docx::Bytes bytes = blank.to_bytes();
  const std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document "
      "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
      "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><w:body>" +
      body_xml + "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr></w:body></w:document>";
  zip_error_t err;
  zip_error_init(&err);
  // An empty in-memory source that libzip can write to. It first receives the blank package and
  // later the edited one, because zip_close writes the archive back into the source it was opened
  // from.
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  // Takes a second reference. zip_close drops the archive's own, and without this one the source
  // would be gone before the result could be read from it.
  zip_source_keep(src);
  zip_source_begin_write(src);
  zip_source_write(src, bytes.data(), bytes.size());
  zip_source_commit_write(src);
  zip_t* za = zip_open_from_source(src, 0, &err);
  // The entry exists already, and without ZIP_FL_OVERWRITE adding the same name would fail. The
  // text is read only when the archive is closed, so xml has to stay alive until then.
  zip_file_add(za, "word/document.xml", zip_source_buffer(za, xml.data(), xml.size(), 0), ZIP_FL_OVERWRITE);
  zip_close(za);
  zip_source_open(src);
  // Seeking to the end gives the size of the new archive; the buffer is resized to it, then the
  // source is rewound and read from the start.
  zip_source_seek(src, 0, SEEK_END);
  bytes.resize(static_cast<std::size_t>(zip_source_tell(src)));
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, bytes.data(), bytes.size());
  zip_source_close(src);
  // Gives back the reference taken by zip_source_keep.
  zip_source_free(src);
  return bytes;
}

// Keeps the order and the empty paragraphs, so one comparison checks number, order and text
// together.
std::vector<std::string> texts_of(const std::vector<docx::Paragraph>& paragraphs) {
  std::vector<std::string> out;
  for (const auto& p : paragraphs) out.push_back(p.text());
  return out;
}

// A part that does not parse is recorded as a failure, but the document is still returned, because
// ASSERT cannot be used in a function with a result. pugixml knows no namespaces: the XPath
// queries below match prefixes such as w: as literal text.
pugi::xml_document parsed_part(const docx::Bytes& package, const std::string& part) {
  pugi::xml_document doc;
  const std::string xml = qn::test::docx_part(package, part);
  EXPECT_TRUE(doc.load_buffer(xml.data(), xml.size())) << part;
  return doc;
}

// The expected placeholders are whole although the file splits them over several runs: a
// paragraph's text is that of its runs joined. The link's text in the last paragraph counts as
// well.
TEST(DocxReaderText, ReadsEveryPartOfAnOfficeFileAcrossSplitRuns) {
  auto d = docx::Document::open(kTemplate);
  EXPECT_EQ(texts_of(d.body().paragraphs()),
            (std::vector<std::string>{"Bilan : {{TYPE_BILAN}}", "Patient : {{PATIENT_PRENOM}} {{PATIENT_NOM}}", "",
                                      "Avant le contenu", "{{CONTENU_IA}}",
                                      "Après le contenu, lien vers {{PATIENT_NOM}} fin"}));
  // Seven elements are the six paragraphs above plus one table, so the two indexes part at the
  // table: paragraph 3, "Avant le contenu", is element 4.
  const auto elements = d.body().elements();
  ASSERT_EQ(elements.size(), 7u);
  EXPECT_TRUE(elements[3].is_table());
  EXPECT_EQ(d.body().paragraphs()[0].style_name(), "Heading 1");

  auto tables = d.body().tables();
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0].rows(), 2u);
  EXPECT_EQ(tables[0].cols(), 2u);
  EXPECT_EQ(tables[0].row_cells(0)[1].paragraphs()[0].text(), "{{PATIENT_NOM}}");
  EXPECT_EQ(tables[0].cell(1, 1).paragraph().text(), "{{ORTHOPTISTE_NOM}}");
  // A row past the end answers an empty list here, whereas cell() throws for it, as the table test
  // further down shows.
  EXPECT_TRUE(tables[0].row_cells(2).empty());

  const auto sections = d.sections();
  ASSERT_EQ(sections.size(), 1u);
  ASSERT_EQ(sections[0].headers().size(), 1u);
  ASSERT_EQ(sections[0].footers().size(), 1u);
  EXPECT_EQ(sections[0].headers()[0].paragraphs()[0].text(), "Cabinet de {{PRATICIEN_NOM}}");
  EXPECT_EQ(sections[0].footers()[0].paragraphs()[0].text(), "Bilan du {{DATE_BILAN}} – confidentiel");

  // "Patient : {{PATIENT_PRENOM}} {{PATIENT_NOM}}" is made of three runs, and each keeps its own
  // formatting: the first is bold, the second is not.
  const auto runs = d.body().paragraphs()[1].runs();
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_TRUE(runs[0].is_bold());
  EXPECT_FALSE(runs[1].is_bold());
}

// Where a paragraph's text may hide: each case is one paragraph's markup and the text it shows.
struct TextCase {
  // Becomes part of the test's name, for which GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  const char* paragraph_xml;
  const char* text;
};

// Makes GoogleTest print the case by name; without it, a failure would show the raw bytes of the
// struct.
std::ostream& operator<<(std::ostream& os, const TextCase& c) { return os << c.name; }

// Insertions nested far deeper than any office suite writes: not followed, and no crash.
const char* deep_nesting() {
  // Static because the case table keeps only the pointer from c_str(): the string has to live as
  // long as the tests do. The text inside the 5000 insertions is expected to be missing, while the
  // run beside them is still read, hence "surface".
  static const std::string xml = [] {
    std::string x = "<w:p>";
    for (int i = 0; i < 5000; ++i) x += "<w:ins>";
    x += "<w:r><w:t>profond</w:t></w:r>";
    for (int i = 0; i < 5000; ++i) x += "</w:ins>";
    return x + "<w:r><w:t>surface</w:t></w:r></w:p>";
  }();
  return xml.c_str();
}

class DocxReaderRuns : public ::testing::TestWithParam<TextCase> {};

// Runs each paragraph through reading and then rewriting. Reading must join the visible text
// wherever its runs sit; rewriting must leave a paragraph that reads back as exactly the new text.
TEST_P(DocxReaderRuns, TextAndFirstRunRewrite) {
  const auto& c = GetParam();
  auto d = docx::Document::open(with_body(c.paragraph_xml));
  auto p = d.body().paragraphs().at(0);
  EXPECT_EQ(p.text(), c.text);
  // The rewrite leaves the whole text in the first run and nothing in the others.
  p.set_text("NOUVEAU");
  EXPECT_EQ(p.text(), "NOUVEAU");
  // Fetched after the rewrite, as set_text may have to create a run: the "no_runs" paragraph has
  // only properties at first, and still must have a first run holding the text.
  const auto runs = p.runs();
  ASSERT_FALSE(runs.empty());
  EXPECT_EQ(runs[0].text(), "NOUVEAU");
  for (std::size_t i = 1; i < runs.size(); ++i) EXPECT_EQ(runs[i].text(), "") << i;
}

// Runs inside links, insertions, smart tags, custom markup, simple fields and content controls
// count as text; deleted text does not, so "{{CONTENU", "_IA", the deleted "_OLD" and "}}" read as
// "{{CONTENU_IA}}". A tab element reads as a tab character, and both w:br and w:cr as a newline:
// a, tab, b, br, c, cr gives "a\tb\nc\n".
INSTANTIATE_TEST_SUITE_P(
    Markup, DocxReaderRuns,
    ::testing::Values(
        TextCase{"plain_runs", "<w:p><w:r><w:t>{{PATIENT_</w:t></w:r><w:r><w:t>NOM}}</w:t></w:r></w:p>",
                 "{{PATIENT_NOM}}"},
        TextCase{"blank_only_run", "<w:p><w:r><w:t>a</w:t></w:r><w:r><w:t xml:space=\"preserve\"> </w:t></w:r>"
                                   "<w:r><w:t>b</w:t></w:r></w:p>",
                 "a b"},
        TextCase{"hyperlink", "<w:p><w:r><w:t>voir </w:t></w:r><w:hyperlink r:id=\"rId9\"><w:r><w:t>{{CONTENU</w:t>"
                              "</w:r></w:hyperlink><w:r><w:t>_IA}}</w:t></w:r></w:p>",
                 "voir {{CONTENU_IA}}"},
        TextCase{"insertion_and_deletion", "<w:p><w:r><w:t>{{CONTENU</w:t></w:r><w:ins w:id=\"1\" w:author=\"x\">"
                                           "<w:r><w:t>_IA</w:t></w:r></w:ins><w:del w:id=\"2\" w:author=\"x\"><w:r>"
                                           "<w:delText>_OLD</w:delText></w:r></w:del><w:r><w:t>}}</w:t></w:r></w:p>",
                 "{{CONTENU_IA}}"},
        TextCase{"smart_tag_and_custom_markup", "<w:p><w:smartTag w:uri=\"u\" w:element=\"place\"><w:r><w:t>{{DATE"
                                                "</w:t></w:r></w:smartTag><w:customXml w:element=\"x\"><w:r><w:t>_BILAN}}"
                                                "</w:t></w:r></w:customXml></w:p>",
                 "{{DATE_BILAN}}"},
        TextCase{"field_and_content_control", "<w:p><w:fldSimple w:instr=\"DATE\"><w:r><w:t>12/03</w:t></w:r>"
                                              "</w:fldSimple><w:sdt><w:sdtPr/><w:sdtContent><w:r><w:t>/2025</w:t></w:r>"
                                              "</w:sdtContent></w:sdt></w:p>",
                 "12/03/2025"},
        TextCase{"breaks_and_tabs", "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t><w:cr/></w:r></w:p>",
                 "a\tb\nc\n"},
        TextCase{"no_runs", "<w:p><w:pPr><w:jc w:val=\"center\"/></w:pPr></w:p>", ""},
        TextCase{"nesting_beyond_reason", deep_nesting(), "surface"}),
    [](const auto& info) { return std::string(info.param.name); });

// Three runs go in: bold text, italic text and a drawing. All three must come out, since removing
// the emptied ones would lose the picture. The drawing declares the wp prefix itself because the
// wrapper does not.
TEST(DocxReaderRewrite, KeepsTheFirstRunsFormattingAndWhatRunsHoldBesidesText) {
  auto d = docx::Document::open(with_body(
      "<w:p><w:r><w:rPr><w:b/></w:rPr><w:t>Patient : </w:t></w:r><w:r><w:rPr><w:i/></w:rPr><w:t>{{PATIENT_NOM}}"
      "</w:t></w:r><w:r><w:drawing><wp:inline xmlns:wp=\"urn:wp\"/></w:drawing></w:r></w:p>"));
  d.body().paragraphs()[0].set_text("Patient : Jeanne MARTIN");
  const auto doc = parsed_part(d.to_bytes(), "word/document.xml");
  EXPECT_TRUE(doc.select_node("//w:r[1][w:rPr/w:b and w:t='Patient : Jeanne MARTIN']"));
  // The second run keeps its italic property but has no text element left, not even an empty one.
  EXPECT_TRUE(doc.select_node("//w:r[2][w:rPr/w:i and not(w:t)]"));
  EXPECT_TRUE(doc.select_node("//w:r[3]/w:drawing"));
}

// Checks first a save without changes, then one with a single paragraph rewritten. Comparing
// stored bytes means that untouched parts have to be carried over as they are; unpacking and
// compressing them again could already alter them.
TEST(DocxReaderPackage, EntriesWeDidNotChangeStayByteForByte) {
  const auto original = read_file(kTemplate);
  const auto before = raw_entries(original);

  // Opened and saved without change: the very same entries.
  EXPECT_EQ(raw_entries(docx::Document::open(original).to_bytes()), before);

  auto d = docx::Document::open(original);
  auto body = d.body();
  body.paragraphs()[3].set_text("Avant le rapport");
  const auto after = raw_entries(d.to_bytes());
  // With equal counts, finding each old name among the new entries also proves that none was
  // added.
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [name, entry] : before) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(after.count(name));
    // The main document is the one entry that must differ, which shows that the edit really
    // reached the file; the others must match in method, checksum and bytes.
    if (name == "word/document.xml") EXPECT_FALSE(after.at(name) == entry);
    else EXPECT_TRUE(after.at(name) == entry);
  }

  // Markup we do not know is still there: LibreOffice's paragraph and section properties, the link.
  const auto doc = parsed_part(d.to_bytes(), "word/document.xml");
  EXPECT_TRUE(doc.select_node("/w:document[@mc:Ignorable='w14 wp14 w15']"));
  EXPECT_TRUE(doc.select_node("//w:hyperlink[@r:id='rId3']/w:r/w:rPr/w:rStyle[@w:val='InternetLink']"));
  EXPECT_TRUE(doc.select_node("//w:body/w:sectPr[last()]/w:docGrid[@w:linePitch='600']"));
  // The paragraph whose text was replaced still has its own properties, here w:bidi: rewriting
  // touches the runs and not what stands beside them.
  EXPECT_TRUE(doc.select_node("//w:p[w:pPr/w:bidi]//w:t[.='Avant le rapport']"));
  EXPECT_TRUE(doc.select_node("//a:blip[@r:embed='rId2']"));
}

// Each bad input must end in docx::Error, whatever stage it fails at: bytes that are no archive,
// no bytes, a path that does not exist, a directory, an archive without a main document, and a
// main document that is not well-formed XML.
TEST(DocxReaderPackage, RefusesWhatIsNoDocx) {
  EXPECT_THROW(docx::Document::open(docx::Bytes{'n', 'o', 'n'}), docx::Error);
  EXPECT_THROW(docx::Document::open(docx::Bytes{}), docx::Error);
  EXPECT_THROW(docx::Document::open(fs::path("tests/fixtures/docx/absent.docx")), docx::Error);
  EXPECT_THROW(docx::Document::open(fs::path("tests/fixtures/docx")), docx::Error);
  // A ZIP that holds no main document.
  auto zip_without_document = read_file(kTemplate);
  {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
    zip_source_keep(src);
    // ZIP_TRUNCATE starts an empty archive whatever the source holds. The new archive then
    // replaces the template's bytes completely, so notes.txt is its only entry.
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
    const std::string text = "bonjour";
    zip_file_add(za, "notes.txt", zip_source_buffer(za, text.data(), text.size(), 0), 0);
    zip_close(za);
    zip_source_open(src);
    zip_source_seek(src, 0, SEEK_END);
    zip_without_document.resize(static_cast<std::size_t>(zip_source_tell(src)));
    zip_source_seek(src, 0, SEEK_SET);
    zip_source_read(src, zip_without_document.data(), zip_without_document.size());
    zip_source_close(src);
    zip_source_free(src);
  }
  EXPECT_THROW(docx::Document::open(zip_without_document), docx::Error);
  // The paragraph is never closed, so the wrapper's closing body tag does not match: the package
  // is sound, its XML is not.
  EXPECT_THROW(docx::Document::open(with_body("<w:p><w:r><w:t>ouvert</w:t></w:r>")), docx::Error);
}

// A package of a few hundred bytes, its entries stored, the main document last: writing it back keeps the
// unchanged leading entries, where the archive library once took over (and freed) the package's own bytes.
docx::Bytes tiny_stored_package() {
  // The order in this list is the order in the archive, and it puts the main document last.
  const std::vector<std::pair<std::string, std::string>> entries{
      {"[Content_Types].xml",
       "<?xml version=\"1.0\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
       "<Default Extension=\"xml\" ContentType=\"application/xml\"/><Override PartName=\"/word/document.xml\" "
       "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
      {"docProps/app.xml", "<?xml version=\"1.0\"?><Properties/>"},
      {"word/document.xml",
       "<?xml version=\"1.0\"?><w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
       "<w:body><w:p/></w:body></w:document>"}};
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& [name, text] : entries) {
    // The archive keeps a pointer to each text until it is closed. The loop therefore binds to the
    // list's own strings by reference; copies made for one round would be gone by then.
    const auto idx = zip_file_add(za, name.c_str(), zip_source_buffer(za, text.data(), text.size(), 0), 0);
    // Stored without compression, so the entry's bytes in the archive are the text itself.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
  }
  zip_close(za);
  docx::Bytes bytes;
  zip_source_open(src);
  zip_source_seek(src, 0, SEEK_END);
  bytes.resize(static_cast<std::size_t>(zip_source_tell(src)));
  zip_source_seek(src, 0, SEEK_SET);
  zip_source_read(src, bytes.data(), bytes.size());
  zip_source_close(src);
  zip_source_free(src);
  return bytes;
}

// Each round opens what the round before wrote, so the carried-over entries pass through three
// saves. The tiny package starts with one empty paragraph and ends with four, and only the last
// three are compared, which lets the same check serve the template too.
TEST(DocxReaderPackage, SmallOpenedPackagesWriteBackAgainAndAgain) {
  docx::Bytes large = read_file(kTemplate);
  // The loop variable is a copy on purpose: each round replaces it with the newly written package.
  for (docx::Bytes bytes : {tiny_stored_package(), large}) {
    ASSERT_FALSE(bytes.empty());
    for (int round = 1; round <= 3; ++round) {
      auto d = docx::Document::open(bytes);
      d.add_paragraph("Tour " + std::to_string(round));
      bytes = d.to_bytes();
    }
    const auto texts = texts_of(docx::Document::open(bytes).body().paragraphs());
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(texts.end() - 3, texts.end()),
              (std::vector<std::string>{"Tour 1", "Tour 2", "Tour 3"}));
  }
}

// Rows are filled in the order 4, 0, 2, 1, 3 and read in another, with row 4 twice in a row, so a
// lookup that depends on the one before it would answer the wrong cells. Each cell holds its own
// address: row 4, column 1 reads "4:1".
TEST(DocxReaderTable, RowsReadInAnyOrderAnswerTheirOwnCells) {
  docx::Document d;
  auto table = d.add_table(5, 2);
  for (std::size_t r : {4u, 0u, 2u, 1u, 3u})
    for (std::size_t c = 0; c < 2; ++c) table.cell(r, c).paragraph().add_run(std::to_string(r) + ":" + std::to_string(c));
  for (std::size_t r : {3u, 0u, 4u, 4u, 1u, 2u}) {
    const auto cells = table.row_cells(r);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[1].paragraphs().at(0).text(), std::to_string(r) + ":1");
  }
  // Five rows make 4 the last index. Asking for the cells of row 5 is answered with nothing,
  // asking for one cell in it is an error.
  EXPECT_TRUE(table.row_cells(5).empty());
  EXPECT_THROW(table.cell(5, 0), docx::Error);
}

// Replaces a marker paragraph with new content, then does the same at the end of the body, where
// the section properties must remain the last child.
TEST(DocxReaderEdit, RemovesAndInsertsAtABodyElementSectionPropertiesLast) {
  auto d = docx::Document::open(kTemplate);
  auto body = d.body();
  auto marker = body.paragraphs()[4];
  ASSERT_EQ(marker.text(), "{{CONTENU_IA}}");
  // remove() answers the element that followed the removed one. Inserting before it again and
  // again puts the pieces in the order of the calls: "Rapport un", the table, "Rapport deux".
  const auto place = body.remove(marker);
  ASSERT_TRUE(place.is_paragraph());
  body.insert_paragraph_before(place, "Rapport un");
  body.insert_table_before(place, 1, 2).cell(0, 0).paragraph().add_run("cellule");
  body.insert_paragraph_before(place, "Rapport deux");

  // The last element removed: insertions go before the section properties, and so does an append.
  const auto last = body.remove(body.paragraphs().back());
  EXPECT_FALSE(last.is_paragraph());
  EXPECT_FALSE(last.is_table());
  body.insert_paragraph_before(last, "Fin");
  // An empty Element stands for the end of the body, so this paragraph lands after "Fin" but still
  // before the section properties.
  body.insert_paragraph_before(docx::Element(), "Tout à la fin");

  EXPECT_EQ(texts_of(body.paragraphs()),
            (std::vector<std::string>{"Bilan : {{TYPE_BILAN}}", "Patient : {{PATIENT_PRENOM}} {{PATIENT_NOM}}", "",
                                      "Avant le contenu", "Rapport un", "Rapport deux", "Fin", "Tout à la fin"}));
  const auto doc = parsed_part(d.to_bytes(), "word/document.xml");
  EXPECT_TRUE(doc.select_node("//w:body/*[last()][self::w:sectPr]"));
  // The table does not show in the list of paragraph texts, so its position is checked in the XML.
  EXPECT_TRUE(doc.select_node("//w:p[.='Rapport un']/following-sibling::*[1][self::w:tbl]"));

  docx::Document other;
  // Elements are accepted only by the container they belong to: a paragraph of another document,
  // or of this document's header, is refused.
  EXPECT_THROW(body.remove(other.add_paragraph("ailleurs")), docx::Error);
  EXPECT_THROW(body.insert_paragraph_before(d.header().paragraphs()[0]), docx::Error);
}

// The template knows "Heading 1" but lacks the table and list styles. Using a missing one that the
// library knows must add it to the file; a name unknown to both must throw, through style() as
// well as ensure_style().
TEST(DocxReaderStyles, FindsStylesByNameAndAddsTheMissingOnes) {
  auto d = docx::Document::open(kTemplate);
  EXPECT_TRUE(d.has_style("Heading 1"));
  EXPECT_TRUE(d.has_style("heading 1"));
  // Checked before anything is added; otherwise the same check at the end would prove nothing.
  for (const char* missing : {"Table Grid", "List Bullet", "List Number"}) EXPECT_FALSE(d.has_style(missing));
  auto body = d.body();
  body.add_paragraph("Titre").style("Heading 1");
  body.add_paragraph("Puce").style("List Bullet");
  // The second use must find the style added by the first; the saved file is checked for a single
  // ListBullet.
  body.add_paragraph("Puce deux").style("List Bullet");
  body.add_paragraph("Numéro").style("List Number");
  // No style is named here: a new table brings "Table Grid" with it, and the saved table refers to
  // it.
  body.add_table(1, 1);
  d.ensure_style("Caption");
  EXPECT_THROW(body.add_paragraph().style("Style maison"), docx::Error);
  EXPECT_THROW(d.ensure_style("Style maison"), docx::Error);
  for (const char* added : {"Table Grid", "List Bullet", "List Number"}) EXPECT_TRUE(d.has_style(added)) << added;

  const auto bytes = d.to_bytes();
  const auto styles = parsed_part(bytes, "word/styles.xml");
  EXPECT_EQ(styles.select_nodes("//w:style[w:name/@w:val='Heading 1']").size(), 1u);
  EXPECT_EQ(styles.select_nodes("//w:style[@w:styleId='ListBullet']").size(), 1u);
  // XPath compares case exactly, so translate() turns C into c first: "Caption" and "caption" are
  // counted together and may give only one style.
  EXPECT_EQ(styles.select_nodes("//w:style[translate(w:name/@w:val,'C','c')='caption']").size(), 1u);
  EXPECT_TRUE(styles.select_node("//w:style[@w:styleId='TableGrid']/w:basedOn"));
  // The list styles point at numbering instances added after LibreOffice's own, definitions first.
  const auto numbering = parsed_part(bytes, "word/numbering.xml");
  for (const char* id : {"ListBullet", "ListNumber"}) {
    SCOPED_TRACE(id);
    // Follows the reference chain a list needs: the style's numId names a w:num, whose
    // abstractNumId names the definition. A break at any step would leave the paragraphs without
    // bullet or number.
    const std::string num = styles.select_node((std::string("//w:style[@w:styleId='") + id +
                                                "']//w:numId/@w:val").c_str()).attribute().value();
    const auto abstract = numbering.select_node(("//w:num[@w:numId='" + num + "']/w:abstractNumId/@w:val").c_str());
    ASSERT_TRUE(abstract) << num;
    EXPECT_TRUE(numbering.select_node(("//w:abstractNum[@w:abstractNumId='" +
                                       std::string(abstract.attribute().value()) + "']").c_str()));
  }
  // The file format wants all abstractNum elements ahead of the first num, so a new definition
  // cannot simply be appended at the end.
  EXPECT_FALSE(numbering.select_node("//w:num/following-sibling::w:abstractNum"));
  const auto doc = parsed_part(bytes, "word/document.xml");
  // Callers use the style's name, "Heading 1", while the paragraph stores its id, "Heading1".
  EXPECT_TRUE(doc.select_node("//w:p[w:pPr/w:pStyle/@w:val='Heading1']//w:t[.='Titre']"));
  EXPECT_TRUE(doc.select_node("//w:tbl/w:tblPr/w:tblStyle[@w:val='TableGrid']"));
}

// Takes the image from the template itself, so the tests have a real PNG without another fixture.
docx::Bytes template_picture() {
  const std::string png = qn::test::docx_part(read_file(kTemplate), "word/media/image1.png");
  return docx::Bytes(png.begin(), png.end());
}

// Additions must fit in beside existing parts, relations and drawing ids without taking over any
// of them; the second half starts from a document that has no header or footer at all.
TEST(DocxReaderEdit, AddsPicturesHeadersAndFootersBesideWhatIsThere) {
  // LibreOffice's picture is word/media/image1.png under the relation rId2: ours may take neither.
  const auto original = read_file(kTemplate);
  auto d = docx::Document::open(original);
  d.body().add_paragraph().add_picture(docx::Picture::from_bytes(template_picture()), 2.0);
  d.header().add_paragraph("En-tête ajouté");
  const auto bytes = d.to_bytes();
  const auto entries = raw_entries(bytes);
  ASSERT_TRUE(entries.count("word/media/image2.png"));
  EXPECT_TRUE(entries.at("word/media/image1.png") == raw_entries(original).at("word/media/image1.png"));
  const auto rels = parsed_part(bytes, "word/_rels/document.xml.rels");
  // The id is looked up by its target instead of being assumed, then must be unique among the
  // relations and be the one the new picture refers to.
  const std::string id = rels.select_node("//Relationship[@Target='media/image2.png']/@Id").attribute().value();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(rels.select_nodes(("//Relationship[@Id='" + id + "']").c_str()).size(), 1u);
  const auto doc = parsed_part(bytes, "word/document.xml");
  EXPECT_TRUE(doc.select_node(("//a:blip[@r:embed='" + id + "']").c_str()));
  // Drawing ids have to differ within the document, so id 1 may still occur only once after a
  // second picture was added.
  EXPECT_EQ(doc.select_nodes("//wp:docPr[@id='1']").size(), 1u);
  // The template already has a header, and the paragraph must go into that existing part.
  EXPECT_TRUE(parsed_part(bytes, "word/header1.xml").select_node("//w:p[.='En-tête ajouté']"));

  // A document without header or footer gets new parts, found again once saved.
  auto plain = docx::Document::open(with_body("<w:p><w:r><w:t>corps</w:t></w:r></w:p>"));
  EXPECT_TRUE(plain.sections().at(0).headers().empty());
  plain.header().add_paragraph("Haut");
  plain.footer().add_paragraph("Bas");
  const auto saved = plain.to_bytes();
  auto again = docx::Document::open(saved);
  const auto section = again.sections().at(0);
  ASSERT_EQ(section.headers().size(), 1u);
  ASSERT_EQ(section.footers().size(), 1u);
  EXPECT_EQ(section.headers()[0].paragraphs().at(0).text(), "Haut");
  EXPECT_EQ(section.footers()[0].paragraphs().at(0).text(), "Bas");
  // A new part needs more than its own entry: its type has to be declared here, and the section
  // has to refer to it, header reference before footer reference.
  EXPECT_TRUE(parsed_part(saved, "[Content_Types].xml").select_node("//Override[@PartName='/word/header1.xml']"));
  EXPECT_TRUE(parsed_part(saved, "word/document.xml").select_node("//w:sectPr/w:headerReference/following-sibling::w:footerReference"));
}

// What LibreOffice shows of each changed file, in one conversion.
struct OfficeCase {
  // Serves as the file name too, and so as the key under which the converted text is found.
  const char* name;
  // A function, so that each document is built inside the running test, where a failure is
  // reported as that test's own.
  std::function<docx::Document()> build;
  // Expected in this order in the converted text, though other text may stand between them.
  std::vector<std::string> texts;
};

// Opening a file with our own reader would not show that an office suite accepts it. All files are
// saved first and converted together, which starts the slow conversion only once.
TEST(DocxReaderOffice, LibreOfficeOpensEveryChangedFile) {
  const std::vector<OfficeCase> cases = {
      {"report_at_marker",
       [] {
         auto d = docx::Document::open(kTemplate);
         for (auto& section : d.sections()) {
           // The objects handed out by sections(), headers() and paragraphs() are views on the
           // document: changing them changes what d later saves.
           for (auto& header : section.headers()) header.paragraphs()[0].set_text("Cabinet de Dr Claire DUPONT");
         }
         auto body = d.body();
         const auto place = body.remove(body.paragraphs()[4]);
         body.insert_paragraph_before(place, "Compte rendu").style("Heading 1");
         body.insert_paragraph_before(place, "Premier point").style("List Bullet");
         // The expected "1." is written nowhere in this document's text: LibreOffice draws it from
         // the numbering, so finding it shows that the list style works.
         body.insert_paragraph_before(place, "Étape").style("List Number");
         auto t = body.insert_table_before(place, 1, 2);
         t.cell(0, 0).paragraph().add_run("Acuité");
         t.cell(0, 1).paragraph().add_run("10/10");
         body.insert_paragraph_before(place).add_picture(docx::Picture::from_bytes(template_picture()), 2.0);
         return d;
       },
       {"Cabinet de Dr Claire DUPONT", "Avant le contenu", "Compte rendu", "Premier point", "1.", "Étape", "Acuité",
        "10/10", "Après le contenu"}},
      {"new_header_and_footer",
       [] {
         auto d = docx::Document::open(with_body("<w:p><w:r><w:t>Corps du texte</w:t></w:r></w:p>"));
         d.header().add_paragraph("Haut de page");
         d.footer().add_paragraph("Bas de page");
         return d;
       },
       {"Haut de page", "Corps du texte", "Bas de page"}},
  };
  qn::test::ScratchDir dir("qn-docx-reader");
  std::vector<fs::path> files;
  for (const auto& c : cases) {
    files.push_back(dir.path() / (std::string(c.name) + ".docx"));
    c.build().save(files.back());
  }
  const auto texts = qn::test::office_pdf_texts(files, dir.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto it = texts.find(std::string(c.name) + ".docx");
    // A file that could not be converted is simply absent from the result, so this has to be
    // checked before its text is read.
    ASSERT_NE(it, texts.end()) << "LibreOffice did not convert it";
    EXPECT_TRUE(qn::test::texts_in_order(it->second, c.texts));
  }
}

}  // namespace
