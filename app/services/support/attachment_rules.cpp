/*
 * Judges an attachment by its name, declared media type and first bytes, builds the name it is
 * stored under, and enciphers its content. The checks by name go through extension_of, which
 * lower-cases, so the tables hold lower-case entries. stored_name puts two fields in front of the
 * cleaned name and download_name takes them off again. The cipher derives its key once, in its
 * constructor; seal and seal_stream produce one layout, which open takes apart by fixed offsets,
 * so the three must change together.
 */
#include "app/services/support/attachment_rules.hpp"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <cwctype>
#include <locale.h>
#include <stdexcept>

#include <memory>

#include <openssl/evp.h>

#include "app/models/user_session.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/text/utf8.hpp"

namespace qn::services::support {

namespace {

struct ExtensionType {
  const char* extension;
  const char* mime;
};

// The allowed extensions with the type registered for each.
constexpr ExtensionType kAllowed[] = {
    {"gif", "image/gif"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"jpeg", "image/jpeg"},
    {"webp", "image/webp"},
    {"csv", "text/csv"},
    {"doc", "application/msword"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"xls", "application/vnd.ms-excel"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
};

// Compared on its own, not paired with the extension. A type added to kAllowed has to be added
// here too, or a file whose type came from registered_type would be refused by is_allowed_file.
constexpr const char* kAllowedTypes[] = {
    "text/csv",
    "image/gif",
    "image/png",
    "image/jpeg",
    "image/webp",
    "text/plain",
    "application/pdf",
    "application/msword",
    "application/vnd.ms-excel",
    "application/vnd.oasis.opendocument.text",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
};

// Compared by open before it decrypts, so files already stored no longer open if this text
// changes.
constexpr std::string_view kSealMarker = "QNSA1";
constexpr std::size_t kNonceLength = 12;
// With the 5-byte marker and the 12-byte nonce, the shortest sealed file, that of an empty
// content, takes 5 + 12 + 16 = 33 bytes.
constexpr std::size_t kTagLength = 16;
// Bytes, not characters, and without the fields stored_name adds: with a ten-digit time those take
// 10 + 1 + 8 + 1 = 20 more.
constexpr std::size_t kMaxCleanedBytes = 150;

const ExtensionType* allowed_extension(std::string_view ext) {
  for (const auto& e : kAllowed)
    if (ext == e.extension) return &e;
  return nullptr;
}

bool starts(std::string_view content, std::string_view prefix) { return content.substr(0, prefix.size()) == prefix; }

// The code point at i (valid UTF-8 assumed) and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = text::utf8_char_length(s, i);
  // The length answered is at least 1, so a loop that advances by it always ends.
  if (n <= 1) return {c, 1};
  // The mask keeps the payload bits of the lead byte. For "é" (C3 A9) n is 2, the mask 0x1F leaves
  // 3, and the next line gives 3 << 6 | 0x29 = 0xE9.
  char32_t cp = c & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, n};
}

// Unicode letters and digits through the C.UTF-8 locale's classes; where that locale is missing, every
// code point outside the punctuation, symbol, mark and space blocks counts as one.
bool letter_or_digit(char32_t cp) {
  if (cp < 0x80) return (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  // Built once, at the first code point outside ASCII, and kept for the life of the process; the
  // process's own locale is not changed.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (utf8) return iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
  // In this range only ª, ², ³, µ, ¹, º and the three fractions count.
  if (cp < 0xC0) return cp == 0xAA || cp == 0xB2 || cp == 0xB3 || cp == 0xB5 || cp == 0xB9 || cp == 0xBA ||
                        (cp >= 0xBC && cp <= 0xBE);
  // The signs × and ÷ sit among the accented Latin letters.
  if (cp == 0xD7 || cp == 0xF7) return false;
  if (cp >= 0x0300 && cp <= 0x036F) return false;  // combining marks
  if (cp >= 0x2000 && cp <= 0x2BFF) return false;  // punctuation, symbols, arrows, shapes
  if (cp >= 0x3000 && cp <= 0x303F) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFE00 && cp <= 0xFE0F) return false;
  if (cp >= 0xFF00 && cp <= 0xFF0F) return false;
  // U+FFFD, the replacement character, falls in this range and so is dropped from names.
  if (cp >= 0xFFF0 && cp <= 0xFFFF) return false;
  if (cp >= 0x1F000 && cp <= 0x1FAFF) return false;
  return true;
}

// The first `max` bytes of the text, whole characters only.
std::string whole_prefix(std::string_view s, std::size_t max) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = std::max<std::size_t>(1, text::utf8_char_length(s, i));
    // Stops before a character that would cross the limit: "ééé" (6 bytes) cut at 5 gives 4 bytes.
    if (i + n > max) break;
    i += n;
  }
  return std::string(s.substr(0, i));
}

}  // namespace

std::string extension_of(std::string_view filename) {
  const std::size_t dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(filename.substr(dot + 1));
  // ASCII only, by hand, so the result does not depend on the locale.
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

bool is_allowed_file(std::string_view filename, std::string_view mime_type) {
  if (!allowed_extension(extension_of(filename))) return false;
  // Without a declared type the extension alone decides.
  if (mime_type.empty()) return true;
  for (const char* t : kAllowedTypes)
    if (mime_type == t) return true;
  return false;
}

std::string registered_type(std::string_view filename) {
  const auto* e = allowed_extension(extension_of(filename));
  return e ? e->mime : "application/octet-stream";
}

bool content_matches(std::string_view filename, std::string_view content) {
  const std::string ext = extension_of(filename);
  if (ext == "png") return starts(content, "\x89PNG\r\n\x1a\n");
  if (ext == "jpg" || ext == "jpeg") return starts(content, "\xFF\xD8\xFF");
  if (ext == "gif") return starts(content, "GIF87a") || starts(content, "GIF89a");
  // The size is tested first because substr(8) throws on a shorter content; bytes 4 to 7 hold the
  // RIFF length and are not compared.
  if (ext == "webp") return content.size() >= 12 && starts(content, "RIFF") && content.substr(8, 4) == "WEBP";
  if (ext == "pdf") return starts(content, "%PDF-");
  // The signature is the container's, so it does not tell a .docx from an .xlsx.
  if (ext == "docx" || ext == "xlsx" || ext == "odt") return starts(content, std::string_view("PK\x03\x04", 4));
  if (ext == "doc" || ext == "xls") return starts(content, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  // Needs the whole content: a piece cut at a fixed length may end inside a character and fail as
  // UTF-8.
  if (ext == "txt" || ext == "csv")
    return text::is_utf8(content) && content.find('\0') == std::string_view::npos;
  return false;
}

std::string cleaned_name(std::string_view filename) {
  // Made valid first, since code_point_at reads continuation bytes without checking the end of the
  // text.
  const std::string valid = text::utf8_replacing(filename);
  std::string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto [cp, n] = code_point_at(valid, i);
    // Slashes, backslashes, colons and spaces are dropped, so the name stays one path segment:
    // "../x y.png" becomes "..xy.png".
    if (cp == '.' || cp == '_' || cp == '-' || letter_or_digit(cp)) out.append(valid, i, n);
    i += n;
  }
  if (out.empty()) return "file";
  if (out.size() <= kMaxCleanedBytes) return out;
  const std::size_t dot = out.rfind('.');
  // Kept only when it takes at most 11 bytes with its point; a longer tail is cut like the rest. A
  // 160-byte name ending in ".jpeg" keeps 145 bytes of its start plus those 5.
  std::string ext = dot != std::string::npos && out.size() - dot <= 11 ? out.substr(dot) : std::string();
  return whole_prefix(out, kMaxCleanedBytes - ext.size()) + ext;
}

std::string stored_name(std::string_view filename, std::int64_t unix_seconds) {
  // Keeps apart two files of the same name stored in the same second.
  std::string hex = models::new_uuid4().substr(0, 8);
  return std::to_string(unix_seconds) + "_" + hex + "_" + cleaned_name(filename);
}

std::string download_name(std::string_view stored) {
  const std::size_t first = stored.find('_');
  if (first == std::string_view::npos) return std::string(stored);
  // Only the first two "_" count, so those of the name itself survive:
  // "1700000000_ab12cd34_my_file.pdf" gives "my_file.pdf".
  const std::size_t second = stored.find('_', first + 1);
  if (second == std::string_view::npos) return std::string(stored);
  return std::string(stored.substr(second + 1));
}

AttachmentCipher::AttachmentCipher(const std::optional<std::string>& secret_key) {
  // The key stays empty: available() then answers false, sealing throws and open answers nothing.
  if (!secret_key || secret_key->empty()) return;
  // HMAC-SHA-256 gives the 32 bytes AES-256 needs, whatever the secret's length. The fixed label
  // ties the key to this use; files already sealed stop opening if the label or the secret
  // changes.
  key_ = crypto::hmac_sha256(crypto::to_bytes(*secret_key), crypto::to_bytes("quillarion-support-attachments-v1"));
}

crypto::Bytes AttachmentCipher::seal(std::string_view plain) const {
  if (key_.empty()) throw std::logic_error("clé des pièces jointes absente");
  // Drawn anew for each file: GCM loses its protection when a nonce is used twice under one key.
  const crypto::Bytes nonce = crypto::random_bytes(kNonceLength);
  // The result ends with the tag, as open expects, so it is copied below in one block.
  crypto::Bytes sealed = crypto::aes256_gcm_encrypt(key_, nonce, crypto::Bytes(plain.begin(), plain.end()));
  crypto::Bytes out(kSealMarker.size() + nonce.size() + sealed.size());
  std::memcpy(out.data(), kSealMarker.data(), kSealMarker.size());
  std::memcpy(out.data() + kSealMarker.size(), nonce.data(), nonce.size());
  std::memcpy(out.data() + kSealMarker.size() + nonce.size(), sealed.data(), sealed.size());
  return out;
}

bool AttachmentCipher::seal_stream(const std::function<std::size_t(char*, std::size_t)>& read,
                                   const std::function<bool(std::string_view)>& write) const {
  if (key_.empty()) throw std::logic_error("clé des pièces jointes absente");
  const crypto::Bytes nonce = crypto::random_bytes(kNonceLength);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  const auto need = [](bool ok) {
    if (!ok) throw std::runtime_error("chiffrement de la pièce jointe impossible");
  };
  need(ctx != nullptr);
  // The order matters: the cipher first, then the nonce length, and only then the key and the
  // nonce, which is read with that length.
  need(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1);
  need(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceLength), nullptr) == 1);
  need(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_.data(), nonce.data()) == 1);
  // A refusal by `write`, here or later, ends the work at once; what was already written is
  // incomplete and is the caller's to discard.
  if (!write(kSealMarker) ||
      !write(std::string_view(reinterpret_cast<const char*>(nonce.data()), nonce.size())))
    return false;
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<char> plain(kPiece);
  std::vector<unsigned char> sealed(kPiece + 32);
  int len = 0;
  for (;;) {
    const std::size_t n = read(plain.data(), plain.size());
    // A `read` that fails and answers 0 looks like the end, and the result is then a validly
    // sealed but shorter file. The caller has to compare the bytes it gave with the size it
    // expected.
    if (n == 0) break;
    need(EVP_EncryptUpdate(ctx.get(), sealed.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                           static_cast<int>(n)) == 1);
    if (len > 0 && !write(std::string_view(reinterpret_cast<const char*>(sealed.data()), static_cast<std::size_t>(len))))
      return false;
  }
  // GCM has no padding to flush, but the tag can be fetched only after this call.
  need(EVP_EncryptFinal_ex(ctx.get(), sealed.data(), &len) == 1);
  if (len > 0 && !write(std::string_view(reinterpret_cast<const char*>(sealed.data()), static_cast<std::size_t>(len))))
    return false;
  unsigned char tag[kTagLength];
  need(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagLength), tag) == 1);
  return write(std::string_view(reinterpret_cast<const char*>(tag), kTagLength));
}

std::optional<std::string> AttachmentCipher::open(const crypto::Bytes& stored) const {
  const std::size_t head = kSealMarker.size() + kNonceLength;
  // The size is tested before the marker is compared, so the comparison cannot run past the end.
  if (key_.empty() || stored.size() < head + kTagLength ||
      !std::equal(kSealMarker.begin(), kSealMarker.end(), stored.begin()))
    return std::nullopt;
  // The tag goes in with the ciphertext: for a 100-byte content, 133 bytes are stored and the 116
  // from offset 17 on are passed here.
  auto plain = crypto::aes256_gcm_decrypt(key_, crypto::Bytes(stored.begin() + kSealMarker.size(), stored.begin() + head),
                                          crypto::Bytes(stored.begin() + head, stored.end()));
  if (!plain) return std::nullopt;
  return std::string(plain->begin(), plain->end());
}

}  // namespace qn::services::support
