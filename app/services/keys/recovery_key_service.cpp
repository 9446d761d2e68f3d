/*
 * Creates a practice's recovery key, turns it into a code that can be typed by hand and back, and
 * prints it on a PDF sheet. The text form and the decoder mirror each other: what encoding strips
 * or inserts, decoding restores or ignores before reading the base32. The PDF builder calls the
 * encoder, the checksum and the identifier formatter on the values it receives, then lays the
 * blocks out from top to bottom. No state is kept between calls, so the caller must hold on to the
 * key bytes itself.
 */
#include "app/services/keys/recovery_key_service.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/pdf/document.hpp"

namespace qn::services {

namespace {

using pdf::Align;
using pdf::rgb;
using pdf::Rgb;

// Fills ParagraphStyle by position, so the order inside the braces must follow the order of that
// struct's fields.
pdf::ParagraphStyle style(const char* family, bool bold, double size, Rgb color, Align align, double before,
                          double after) {
  return {pdf::Font{family, size, bold, false}, color, align, 0, before, after};
}

const pdf::ParagraphStyle kTitle = style("Helvetica", true, 24, rgb(0x1a1a2e), Align::center, 0, 30);
const pdf::ParagraphStyle kWarning = style("Helvetica", false, 12, rgb(0xdc3545), Align::center, 20, 20);
const pdf::ParagraphStyle kHeading = style("Helvetica", true, 14, rgb(0x2c3e50), Align::left, 20, 10);
const pdf::ParagraphStyle kBody = style("Helvetica", false, 11, rgb(0x333333), Align::left, 0, 10);
const pdf::ParagraphStyle kCode = style("Courier", true, 14, rgb(0x1a1a2e), Align::center, 10, 10);

// Two-column table, centred in the frame like a printed form; the first column in bold.
pdf::TableStyle two_columns(Rgb color, double bottom_padding, double first, double second) {
  pdf::TableStyle t;
  t.font = pdf::Font{"Helvetica", 11, false, false};
  t.color = color;
  t.widths = {first, second};
  t.pad_bottom = bottom_padding;
  t.bold_first_column = true;
  return t;
}

// Takes the date and the time from a single local reading, so the two halves of the text cannot
// fall on either side of midnight.
std::string local_time_text(std::chrono::system_clock::time_point t) {
  const auto local = utils::local_reading(t);
  return utils::french_date(local) + " à " + utils::hour_minute(local);
}

}  // namespace

crypto::Bytes RecoveryKeyService::generate_recovery_key() { return crypto::random_bytes(RECOVERY_KEY_LENGTH); }

std::string RecoveryKeyService::encode_recovery_key(const crypto::Bytes& key) {
  std::string b32 = crypto::base32_encode(key);
  // Padding only occurs at the end, so cutting from the first '=' removes it all; without any,
  // find() returns end() and nothing is erased. For 32 bytes, 256 bits need 52 characters, padded
  // to 56, and 52 remain.
  b32.erase(std::find(b32.begin(), b32.end(), '='), b32.end());
  std::string out;
  out.reserve(b32.size() + b32.size() / 4);
  for (std::size_t i = 0; i < b32.size(); i += 4) {
    // The hyphen goes before each group except the first, so the code neither starts nor ends with
    // one: 52 characters give 13 groups and 12 hyphens, 64 characters in all.
    if (i > 0) out += '-';
    out += b32.substr(i, 4);
  }
  return out;
}

crypto::Bytes RecoveryKeyService::decode_recovery_key(std::string_view code) {
  std::string clean;
  // Room for the input plus the padding added below, at most 7 characters. A full code of 64
  // characters loses its 12 hyphens, leaving 52, and four '=' bring it to 56, the next multiple of
  // 8.
  clean.reserve(code.size() + 8);
  for (char c : code) {
    if (c != '-' && c != ' ') clean += c;
  }
  while (clean.size() % 8 != 0) clean += '=';
  auto key = crypto::base32_decode(clean);
  if (!key) throw RecoveryKeyError("Code de récupération invalide");
  return *key;
}

std::string RecoveryKeyService::compute_checksum(const crypto::Bytes& key) {
  // Hashes the raw key bytes and not the printed code, so hyphens, spaces and padding have no
  // influence on the result.
  std::string hex = crypto::hex_lower(crypto::sha256(key)).substr(0, 4);
  // The lambda takes an unsigned char because std::toupper is undefined for negative values other
  // than EOF.
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

std::string RecoveryKeyService::format_cabinet_identifier(std::int64_t cabinet_id) {
  char buf[32];
  // Four is a minimum width and not a limit: 7 gives CAB-0007 and 12345 gives CAB-12345. The
  // longest 64-bit value takes 24 characters with the prefix, which fits the buffer.
  std::snprintf(buf, sizeof buf, "CAB-%04lld", static_cast<long long>(cabinet_id));
  return buf;
}

std::string RecoveryKeyService::generate_emergency_pdf(std::string_view cabinet_name, std::int64_t cabinet_id,
                                                       const crypto::Bytes& key, std::string_view admin_name) {
  return generate_emergency_pdf(cabinet_name, cabinet_id, key, admin_name, std::chrono::system_clock::now());
}

std::string RecoveryKeyService::generate_emergency_pdf(std::string_view cabinet_name, std::int64_t cabinet_id,
                                                       const crypto::Bytes& key, std::string_view admin_name,
                                                       std::chrono::system_clock::time_point generated_at) {
  const std::string code = encode_recovery_key(key);
  // Shares its name with the namespace, yet pdf::Document below still resolves, because a name
  // looked up before :: ignores variables.
  std::string pdf;
  {
    // A block that does not fit on the page starts a new one, so an unusually long practice name cannot
    // push text off the page.
    pdf::Document flow;
    flow.paragraph("CODE DE SECOURS CABINET", kTitle);
    flow.paragraph("Document confidentiel - À conserver en lieu sûr", kWarning);

    flow.paragraph("Informations du Cabinet", kHeading);
    const auto info = two_columns(rgb(0x333333), 8, pdf::cm(4), pdf::cm(10));
    flow.table({{"Cabinet:", std::string(cabinet_name)},
                {"Identifiant:", format_cabinet_identifier(cabinet_id)},
                {"Généré le:", local_time_text(generated_at)},
                {"Généré par:", std::string(admin_name)}},
               info);

    flow.spacer(20);
    flow.paragraph("Code de Récupération", kHeading);
    // Four groups a line: 19 characters per line, the last line holding what remains.
    const Rgb background = rgb(0xf8f9fa);
    constexpr std::size_t kLineChars = 4 * 4 + 3;
    // The step is one more than the line length, to skip the hyphen that would end each line. A
    // code of 64 characters is cut at 0, 20, 40 and 60: three lines of 19 characters, then the
    // last group of 4.
    for (std::size_t i = 0; i < code.size(); i += kLineChars + 1) {
      flow.paragraph(code.substr(i, kLineChars), kCode, &background, 10);
    }
    flow.paragraph("Checksum: " + compute_checksum(key), kBody);

    flow.spacer(30);
    flow.paragraph("Instructions d'Utilisation", kHeading);
    for (const char* line : {
             "1. Ce code est l'UNIQUE moyen de récupérer vos données si tous les utilisateurs perdent leurs mots "
             "de passe.",
             "2. Conservez ce document dans un coffre-fort ou un lieu sécurisé.",
             "3. Ne partagez JAMAIS ce code par email, téléphone ou messagerie.",
             "4. En cas de compromission suspectée, contactez immédiatement le support.",
             "5. Pour utiliser ce code, contactez le support technique avec ce document.",
         }) {
      flow.paragraph(line, kBody);
    }

    flow.spacer(30);
    flow.paragraph(
        "ATTENTION : La perte de ce code ET des mots de passe de tous les utilisateurs entraînera une perte "
        "DÉFINITIVE et IRRÉVERSIBLE de toutes les données chiffrées du cabinet.",
        kWarning);

    flow.spacer(40);
    const auto signature = two_columns(rgb(0x000000), 15, pdf::cm(4), pdf::cm(8));
    const std::string line(30, '_');
    flow.table({{"Date de réception:", line}, {"Signature:", line}}, signature);
    try {
      // Rendering errors are turned into RecoveryKeyError here, so that callers need not know the
      // PDF library's own exception.
      pdf = flow.finish();
    } catch (const pdf::PdfError& e) {
      throw RecoveryKeyError(e.what());
    }
  }
  return pdf;
}

}  // namespace qn::services
