/*
 * Encrypts single text fields with AES-256-GCM and makes keyed hashes of values. A stored field is
 * the base64 of the nonce followed by the sealed bytes, and decrypt undoes these steps in reverse,
 * giving either the text or a short reason. blind_index stands apart: the same pepper, practice
 * and value give the same hash, so equal values can be matched without decrypting.
 */
#include "app/services/field_cipher.hpp"

namespace qn::services::field_cipher {

namespace {

constexpr std::size_t kTagLength = 16;

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const crypto::Bytes& s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    const std::uint8_t c = s[i];
    std::size_t len;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut off by the end of the input is refused before its bytes are read.
    if (i + len > n) return false;
    for (std::size_t k = 1; k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // The bytes C0 AF decode to 0x2F, which fits in one byte, so this two-byte form is refused.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

// A nonce must not be used twice with one key, or GCM loses its protection; encrypt draws a random
// one per call.
std::string encrypt_with_nonce(std::string_view value, const crypto::Bytes& key, const crypto::Bytes& nonce) {
  if (nonce.size() != NONCE_LENGTH) throw crypto::CryptoError("nonce must be 12 bytes");
  crypto::Bytes out = nonce;
  const crypto::Bytes sealed = crypto::aes256_gcm_encrypt(key, nonce, crypto::to_bytes(value));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return crypto::base64_encode(out);
}

std::optional<std::string> encrypt(std::string_view value, const crypto::Bytes& key) {
  if (value.empty()) return std::nullopt;
  return encrypt_with_nonce(value, key, crypto::random_bytes(NONCE_LENGTH));
}

DecryptResult decrypt(std::string_view field, const crypto::Bytes& key) {
  if (field.empty()) return {std::nullopt, "empty"};
  auto raw = crypto::base64_decode(field);
  if (!raw) return {std::nullopt, "not base64"};
  // The shortest possible field is a nonce and a tag around no text.
  if (raw->size() < NONCE_LENGTH + kTagLength) return {std::nullopt, "too short"};
  const crypto::Bytes nonce(raw->begin(), raw->begin() + NONCE_LENGTH);
  const crypto::Bytes sealed(raw->begin() + NONCE_LENGTH, raw->end());
  auto plain = crypto::aes256_gcm_decrypt(key, nonce, sealed);
  if (!plain) return {std::nullopt, "authentication tag mismatch"};
  if (!valid_utf8(*plain)) return {std::nullopt, "not UTF-8"};
  return {crypto::to_string(*plain), {}};
}

std::string blind_index(std::string_view pepper, std::int64_t cabinet_id, std::string_view value) {
  // The colon ends the id: practice 1 with "23" gives "1:23", practice 12 with "3" gives "12:3".
  const std::string message = std::to_string(cabinet_id) + ":" + std::string(value);
  return crypto::hex_lower(crypto::hmac_sha256(crypto::to_bytes(pepper), crypto::to_bytes(message)));
}

}  // namespace qn::services::field_cipher
