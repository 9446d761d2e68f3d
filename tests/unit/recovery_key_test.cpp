// Recovery code and its PDF. The code of key bytes 0..31 and its checksum were computed with Python's
// base64.b32encode and hashlib.sha256; the PDF is read back with poppler's pdftotext.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/services/keys/recovery_key_service.hpp"

namespace {

using qn::crypto::Bytes;
using qn::services::RecoveryKeyError;
using qn::services::RecoveryKeyService;

// Every byte differs from the others, so a swapped or lost group shows up in the code.
Bytes key_0_31() {
  Bytes k;
  for (int i = 0; i < 32; ++i) k.push_back(static_cast<std::uint8_t>(i));
  return k;
}

// Base32 carries 5 bits a character, so 256 bits take 51.2, rounded up to 52 characters. That
// makes 13 groups of four with 12 hyphens, and the base32 padding signs are left out.
const char* kCode = "AAAQ-EAYE-AUDA-OCAJ-BIFQ-YDIO-B4IB-CEQT-CQKR-MFYY-DENB-WHA5-DYPQ";

TEST(RecoveryCode, KnownKeyEncodesAndDecodes) {
  const std::string code = RecoveryKeyService::encode_recovery_key(key_0_31());
  EXPECT_EQ(code, kCode);
  EXPECT_EQ(code.size(), 52u + 12u);
  // Four hexadecimal digits, the first two bytes of the SHA-256 digest in capitals.
  EXPECT_EQ(RecoveryKeyService::compute_checksum(key_0_31()), "630D");

  std::string spaced = std::regex_replace(std::string(kCode), std::regex("-"), " ");
  std::string bare = std::regex_replace(std::string(kCode), std::regex("-"), "");
  // Hyphens and spaces are mere separators when decoding, so all three ways of typing the code
  // give the same key.
  for (const std::string& form : {std::string(kCode), spaced, bare}) {
    EXPECT_EQ(RecoveryKeyService::decode_recovery_key(form), key_0_31()) << form;
  }
  std::string lower = kCode;
  // The cast to unsigned char is needed because tolower is undefined for negative values of char.
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // Case is not forgiven: a code typed in lower case is refused instead of being converted.
  EXPECT_THROW(RecoveryKeyService::decode_recovery_key(lower), RecoveryKeyError);
  // The digit 1 is outside the base32 alphabet, which has A to Z and 2 to 7.
  EXPECT_THROW(RecoveryKeyService::decode_recovery_key("AAAQ-EAY1"), RecoveryKeyError);
}

// Random keys have no known answer to compare with, so the test checks the code's shape and that
// decoding gives the key back.
TEST(RecoveryCode, RandomKeysRoundTripWithHexChecksum) {
  for (int i = 0; i < 20; ++i) {
    const Bytes key = RecoveryKeyService::generate_recovery_key();
    ASSERT_EQ(key.size(), 32u);
    const std::string code = RecoveryKeyService::encode_recovery_key(key);
    // Thirteen groups of exactly four characters, which holds for 32-byte keys; the shorter key
    // below ends differently.
    EXPECT_TRUE(std::regex_match(code, std::regex("([A-Z2-7]{4}-){12}[A-Z2-7]{4}"))) << code;
    EXPECT_EQ(RecoveryKeyService::decode_recovery_key(code), key);
    EXPECT_TRUE(std::regex_match(RecoveryKeyService::compute_checksum(key), std::regex("[0-9A-F]{4}")));
  }
  // A key of another length ends on a shorter group.
  EXPECT_EQ(RecoveryKeyService::encode_recovery_key({0, 0, 0}), "AAAA-A");
}

// The number is padded to at least four digits and is not cut when longer, so 98765 keeps all
// five.
TEST(RecoveryCode, CabinetIdentifier) {
  EXPECT_EQ(RecoveryKeyService::format_cabinet_identifier(7), "CAB-0007");
  EXPECT_EQ(RecoveryKeyService::format_cabinet_identifier(1234), "CAB-1234");
  EXPECT_EQ(RecoveryKeyService::format_cabinet_identifier(98765), "CAB-98765");
}

// Writes the PDF to a folder, has pdftotext convert it and returns the text. The process number in
// the folder's name keeps test programs running at the same time apart; the folder is removed
// before returning.
std::string pdf_to_text(const std::string& pdf) {
  const auto dir = std::filesystem::temp_directory_path() / ("qn-pdf-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before pdftotext opens it.
  std::ofstream(dir / "code.pdf", std::ios::binary) << pdf;
  // The layout option keeps text in its place on the page, which the order check and the search
  // for a group alone on its line both need. UTF-8 is asked for because the expected strings hold
  // accents.
  const std::string cmd = "pdftotext -layout -enc UTF-8 '" + (dir / "code.pdf").string() + "' '" +
                          (dir / "code.txt").string() + "'";
  // The ASSERT macros return void and cannot be used in a function that returns a string. If the
  // command fails, the test goes on with an empty text and fails at its first piece.
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(dir / "code.txt");
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove_all(dir);
  return text.str();
}

TEST(RecoveryPdf, ReadsBackInOrder) {
  std::tm tm{};
  // tm counts years from 1900 and months from 0, so this is 5 March 2026. Paris is still on winter
  // time then, one hour ahead of UTC, which turns 09:07 into the expected 10:07.
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 9;
  tm.tm_min = 7;
  tm.tm_isdst = -1;
  // 09:07 UTC whatever the machine's zone; the document shows it in the practice's time.
  const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));
  // The name holds tags and an ampersand, which must appear in the PDF as typed and not act as
  // markup.
  const std::string pdf = RecoveryKeyService::generate_emergency_pdf("Cabinet <b>Vision</b> & Fils", 7,
                                                                     key_0_31(), "Claire Dubois", when);
  ASSERT_EQ(pdf.rfind("%PDF-", 0), 0u);

  const std::string text = pdf_to_text(pdf);
  // Fragments of lines, in reading order. Labels and their values are separate pieces because the
  // space between them depends on the layout.
  const char* in_order[] = {
      "CODE DE SECOURS CABINET",
      "Document confidentiel - À conserver en lieu sûr",
      "Informations du Cabinet",
      "Cabinet:",
      "Cabinet <b>Vision</b> & Fils",
      "Identifiant:",
      "CAB-0007",
      "Généré le:",
      "05/03/2026 à 10:07",
      "Généré par:",
      "Claire Dubois",
      "Code de Récupération",
      "AAAQ-EAYE-AUDA-OCAJ",
      "BIFQ-YDIO-B4IB-CEQT",
      "CQKR-MFYY-DENB-WHA5",
      "DYPQ",
      "Checksum: 630D",
      "Instructions d'Utilisation",
      "1. Ce code est l'UNIQUE moyen de récupérer vos données",
      "2. Conservez ce document dans un coffre-fort ou un lieu sécurisé.",
      "3. Ne partagez JAMAIS ce code par email, téléphone ou messagerie.",
      "4. En cas de compromission suspectée, contactez immédiatement le support.",
      "5. Pour utiliser ce code, contactez le support technique avec ce document.",
      "ATTENTION : La perte de ce code ET des mots de passe de tous les utilisateurs",
      "DÉFINITIVE et IRRÉVERSIBLE",
      "Date de réception:",
      "______________________________",
      "Signature:",
  };
  // Each search starts after the previous match, so a piece that occurs earlier in the document
  // does not count. "Cabinet:", for instance, must be found after the heading "Informations du
  // Cabinet".
  std::size_t at = 0;
  for (const char* piece : in_order) {
    const std::size_t found = text.find(piece, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << piece << "\n" << text;
    at = found + std::strlen(piece);
  }
  // Four groups a line: the fourth line holds the thirteenth group alone.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\n\s*DYPQ\s*\n)"))) << text;
}

}  // namespace
