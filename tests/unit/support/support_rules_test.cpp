// The support desk's pure rules: the vocabularies' labels, the attachment path and whether an entry belongs
// to a ticket, the uploaded file's type, content and stored name, and the cipher of the stored files.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/support.hpp"
#include "app/services/support/attachment_rules.hpp"

namespace {

using namespace qn;
using Json = nlohmann::ordered_json;
namespace vocab = models::support;
namespace files = services::support;

// Compares the support desk's rule functions with literal results. A label function turns a stored
// code into its French label and gives an unknown code back as it is, while the validity checks
// are exact, capitals included. Two parameterised suites run a short body over a table of rows:
// one judges an attachment's path for ticket 7 of practice 3, the other an uploaded file's name,
// type and bytes. The cipher tests seal a text, then open it under the same key, under another key
// and after damage, and repeat the round trip through the streaming form.
TEST(SupportVocabularies, LabelsAndUnknownValuesGivenBack) {
  EXPECT_EQ(vocab::get_status_label("in_progress"), "En cours");
  EXPECT_EQ(vocab::get_status_label("closed"), "Fermé");
  EXPECT_EQ(vocab::get_priority_label("medium"), "Normale");
  EXPECT_EQ(vocab::get_category_label("fonctionnalite"), "Demande de fonctionnalité");
  EXPECT_EQ(vocab::get_status_label("archived"), "archived");
  EXPECT_EQ(vocab::get_category_label(""), "");
  EXPECT_TRUE(vocab::is_status("resolved"));
  EXPECT_FALSE(vocab::is_status("Resolved"));
  EXPECT_FALSE(vocab::is_priority("critical"));
}

struct PathCase {
  const char* name;
  std::string path;
  bool belongs;  // to ticket 7 of practice 3
};
// GoogleTest finds this overload by argument lookup, so it has to stay in the namespace of
// PathCase; a failed row is then reported by its name instead of a dump of the struct's bytes.
void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class AttachmentBelongs : public ::testing::TestWithParam<PathCase> {};

// The file name is the constant "x" in each row, so the verdict can come from the path alone.
TEST_P(AttachmentBelongs, OnlyTheTicketsOwnFolder) {
  const auto& c = GetParam();
  EXPECT_EQ(vocab::belongs_to_ticket(Json{{"path", c.path}, {"filename", "x"}}, 3, 7), c.belongs);
}

// The accepted shape is five segments: practice, "cabinet", "support", ticket, file name. Each
// refused row breaks one point of it: "3/cabinet/support/7" has four segments, a leading slash
// adds an empty first one, and "+3" is refused although a lenient number parser would read it as
// 3. The names "." and ".." have the right count of segments but designate a folder, not a file.
INSTANTIATE_TEST_SUITE_P(
    Paths, AttachmentBelongs,
    ::testing::Values(PathCase{"own", "3/cabinet/support/7/1700000000_abcdef12_a.png", true},
                      PathCase{"other_practice", "4/cabinet/support/7/1700000000_abcdef12_a.png", false},
                      PathCase{"other_ticket", "3/cabinet/support/8/1700000000_abcdef12_a.png", false},
                      PathCase{"four_segments", "3/cabinet/support/7", false},
                      PathCase{"six_segments", "3/cabinet/support/7/x/a.png", false},
                      PathCase{"dot_dot", "3/cabinet/support/7/..", false},
                      PathCase{"dot", "3/cabinet/support/7/.", false},
                      PathCase{"empty_segment", "3/cabinet//7/a.png", false},
                      PathCase{"not_support", "3/cabinet/documents/7/a.png", false},
                      PathCase{"leading_slash", "/3/cabinet/support/7/a.png", false},
                      PathCase{"signed_number", "+3/cabinet/support/7/a.png", false}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST can share the name of the parameterised suite because the latter is registered as
// "Paths/AttachmentBelongs".
TEST(AttachmentBelongs, ListKeepsOnlyTheTicketsEntries) {
  // Five entries, two of them good: the bare string holds a valid path but is no object, 12 is no
  // text, and the fourth belongs to ticket 9. The odd entries are skipped without spoiling the
  // rest, and order is kept.
  const Json list = Json::array({Json{{"path", "3/cabinet/support/7/a.png"}}, Json("3/cabinet/support/7/b.png"),
                                 Json{{"path", 12}}, Json{{"path", "3/cabinet/support/9/c.png"}},
                                 Json{{"path", "3/cabinet/support/7/d.pdf"}, {"size", 4}}});
  const Json kept = vocab::attachments_of_ticket(list, 3, 7);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0]["path"], "3/cabinet/support/7/a.png");
  EXPECT_EQ(kept[1]["path"], "3/cabinet/support/7/d.pdf");
  // A single object instead of an array gives an empty result, even though its path would be
  // accepted inside a list.
  EXPECT_TRUE(vocab::attachments_of_ticket(Json{{"path", "3/cabinet/support/7/a.png"}}, 3, 7).empty());
}

TEST(AttachmentNames, CleanedStoredAndDownloadNames) {
  EXPECT_EQ(files::cleaned_name("Compte rendu (final).PDF"), "Compterendufinal.PDF");
  // Nothing is left once spaces and brackets are dropped, so the fallback name is used.
  EXPECT_EQ(files::cleaned_name("  ( ) [ ] "), "file");
  // Slashes go and dots stay: the result is one file name with no folder in it.
  EXPECT_EQ(files::cleaned_name("../../etc/passwd"), "....etcpasswd");
  EXPECT_EQ(files::cleaned_name("Écran été_2026-v2.png"), "Écranété_2026-v2.png");
  EXPECT_EQ(files::cleaned_name("снимок экрана.png"), "снимокэкрана.png");
  // The literal is cut in two because "b" is a hexadecimal digit: written in one piece, the escape
  // would swallow it.
  EXPECT_EQ(files::cleaned_name("a\xff" "b.png"), "ab.png");  // a byte that is no UTF-8 is dropped
  // 404 bytes go in and at most 150 come out; the cut is taken from the stem, since the extension
  // decides the file's type later.
  const std::string longest = files::cleaned_name(std::string(400, 'a') + ".png");
  EXPECT_LE(longest.size(), 150u);
  EXPECT_TRUE(longest.ends_with(".png"));

  const std::string stored = files::stored_name("mon_fichier.pdf", 1765000000);
  // The length is 10 digits of time, a separator, 8 hexadecimal digits, a separator and the 15
  // characters of the name: 35. The middle digits aren't predictable here, so only their count and
  // alphabet are checked.
  ASSERT_EQ(stored.size(), std::string("1765000000_12345678_mon_fichier.pdf").size());
  EXPECT_TRUE(stored.starts_with("1765000000_"));
  // Position 11 is the first character after the time and its separator; the first one outside the
  // alphabet must be the separator at 19, which leaves exactly eight digits.
  EXPECT_EQ(stored.find_first_not_of("0123456789abcdef", 11), 19u);
  // Only the first two underscores separate the prefix, so the one inside "mon_fichier" survives.
  // With fewer than two, as in "un_seul.pdf", the name comes back whole.
  EXPECT_EQ(files::download_name(stored), "mon_fichier.pdf");
  EXPECT_EQ(files::download_name("sansseparateur.pdf"), "sansseparateur.pdf");
  EXPECT_EQ(files::download_name("un_seul.pdf"), "un_seul.pdf");
  EXPECT_EQ(files::registered_type("mon_fichier.pdf"), "application/pdf");
  EXPECT_EQ(files::registered_type("x.bin"), "application/octet-stream");
}

struct ContentCase {
  const char* name;
  std::string filename;
  std::string mime;  // empty: none sent
  std::string content;
  bool allowed;  // by extension and type
  bool matches;  // by content
};
void PrintTo(const ContentCase& c, std::ostream* os) { *os << c.name; }

class AttachmentType : public ::testing::TestWithParam<ContentCase> {};

// The two verdicts are independent: the first sees no content and the second no sent type, which
// is why a row can have one true and the other false.
TEST_P(AttachmentType, ExtensionTypeAndFirstBytes) {
  const auto& c = GetParam();
  EXPECT_EQ(files::is_allowed_file(c.filename, c.mime), c.allowed);
  EXPECT_EQ(files::content_matches(c.filename, c.content), c.matches);
}

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
// A docx file is a ZIP archive, so this signature fits "lettre.docx" and is refused for
// "capture.png".
const std::string kZip = std::string("PK\x03\x04", 4) + "rest";
const std::string kOle = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1rest";

// An absent type is accepted when the extension is known, as for "a.gif", but doesn't help
// "setup.exe". Contents with a NUL inside are built with an explicit length, 16 for the webp row
// and 5 for the csv row, because a plain literal would stop at the NUL. That NUL is what makes the
// csv content fail as text.
INSTANTIATE_TEST_SUITE_P(
    Files, AttachmentType,
    ::testing::Values(
        ContentCase{"png", "capture.png", "image/png", kPng, true, true},
        ContentCase{"upper_case_pdf", "Rapport.PDF", "application/pdf", "%PDF-1.7\n", true, true},
        ContentCase{"jpeg", "photo.jpeg", "image/jpeg", "\xFF\xD8\xFF\xE0", true, true},
        ContentCase{"gif", "a.gif", "", "GIF89a....", true, true},
        ContentCase{"webp", "a.webp", "image/webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true, true},
        ContentCase{"docx", "lettre.docx", "", kZip, true, true},
        ContentCase{"xls", "compta.xls", "application/vnd.ms-excel", kOle, true, true},
        ContentCase{"text", "notes.txt", "text/plain", "Bonjour, voilà le souci.", true, true},
        ContentCase{"csv_with_nul", "a.csv", "text/csv", std::string("a,b\0c", 5), true, false},
        ContentCase{"renamed_executable", "rapport.pdf", "application/pdf", "MZ\x90\x00", true, false},
        ContentCase{"zip_as_png", "capture.png", "image/png", kZip, true, false},
        ContentCase{"exe", "setup.exe", "", "MZ", false, false},
        ContentCase{"no_extension", "Makefile", "", "all:", false, false},
        ContentCase{"bin_octet_stream", "data.bin", "application/octet-stream", "x", false, false},
        ContentCase{"png_sent_as_octet_stream", "a.png", "application/octet-stream", kPng, false, true},
        ContentCase{"html_type", "a.txt", "text/html", "<b>", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AttachmentCipher, SealsAndOpensOnlyUnderItsKey) {
  const files::AttachmentCipher cipher(std::string(40, 'k'));
  const std::string plain = "\x89PNG contenu du patient";
  const auto sealed = cipher.seal(plain);
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find("contenu du patient"), std::string::npos);
  EXPECT_EQ(cipher.open(sealed), plain);
  EXPECT_NE(cipher.seal(plain), sealed);  // a fresh nonce each time

  auto damaged = sealed;
  // One flipped bit in the last byte is enough for open to give no value, instead of a slightly
  // wrong text.
  damaged.back() ^= 1;
  EXPECT_FALSE(cipher.open(damaged));
  EXPECT_FALSE(files::AttachmentCipher(std::string(40, 'j')).open(sealed));
  // Bytes that were not sealed are refused too, and so is a sealed form cut to its first 10 bytes.
  EXPECT_FALSE(cipher.open(std::vector<std::uint8_t>(plain.begin(), plain.end())));
  EXPECT_FALSE(cipher.open(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 10)));
  // Without a key the object can still be built; available() is how a caller learns that it can't
  // be used.
  EXPECT_FALSE(files::AttachmentCipher(std::nullopt).available());
}

// The form sealed in pieces opens as the one sealed whole, whatever the pieces the source gives; a refusing
// writer stops it.
TEST(AttachmentCipher, SealedInPiecesOpensLikeSealedWhole) {
  const files::AttachmentCipher cipher(std::string(40, 'k'));
  // The sizes cover an empty source, a single byte, exactly 64 KiB, and 200003 bytes, which is
  // three times 64 KiB plus 3395. Each is read by 1, by 7 and by up to 100000 bytes.
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{65536}, std::size_t{200'003}}) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{100'000}}) {
      SCOPED_TRACE(std::to_string(size) + " bytes by " + std::to_string(piece));
      std::string plain(size, '\0');
      // 7919 is odd, so any 256 consecutive positions take all 256 byte values, NUL included.
      for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<char>(i * 7919 % 256);
      std::size_t at = 0;
      std::string sealed;
      const bool ok = cipher.seal_stream(
          [&](char* out, std::size_t n) {
            // The source may give fewer bytes than asked; it returns 0 once the text is used up,
            // which ends the stream.
            const std::size_t k = std::min({n, piece, plain.size() - at});
            std::copy_n(plain.data() + at, k, out);
            at += k;
            return k;
          },
          [&](std::string_view bytes) {
            sealed += bytes;
            return true;
          });
      ASSERT_TRUE(ok);
      EXPECT_EQ(cipher.open(std::vector<std::uint8_t>(sealed.begin(), sealed.end())), plain);
    }
  }
  // The source is empty, yet the writer is called twice: it accepts the first piece and refuses
  // the second. The count of 2 shows that nothing is written after a refusal.
  int writes = 0;
  EXPECT_FALSE(cipher.seal_stream([](char*, std::size_t) { return std::size_t{0}; },
                                  [&](std::string_view) { return ++writes < 2; }));
  EXPECT_EQ(writes, 2);
}

}  // namespace
