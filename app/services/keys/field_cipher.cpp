/*
 * Turns a text value into a self-contained base64 field and back, and computes the keyed hash used
 * to search for equal values. encrypt draws the nonce and leaves the layout to encrypt_with_nonce;
 * decrypt undoes that layout and names the first check that fails. The functions share no state.
 */
#include "app/services/keys/field_cipher.hpp"

#include "framework/text/utf8.hpp"

namespace qn::services::field_cipher {

namespace {

constexpr std::size_t kTagLength = 16;

}  // namespace

std::string encrypt_with_nonce(std::string_view value, const crypto::Bytes& key, const crypto::Bytes& nonce) {
  if (nonce.size() != NONCE_LENGTH) throw crypto::CryptoError("nonce must be 12 bytes");
  // The nonce goes in front because decrypt needs it again. A 5-byte value gives 12 + 5 + 16 = 33
  // bytes, which is 44 base64 characters.
  crypto::Bytes out = nonce;
  const crypto::Bytes sealed = crypto::aes256_gcm_encrypt(key, nonce, crypto::to_bytes(value));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return crypto::base64_encode(out);
}

std::optional<std::string> encrypt(std::string_view value, const crypto::Bytes& key) {
  if (value.empty()) return std::nullopt;
  // The nonce is random, so encrypting the same value twice gives different fields; equality
  // searches need blind_index instead.
  return encrypt_with_nonce(value, key, crypto::random_bytes(NONCE_LENGTH));
}

DecryptResult decrypt(std::string_view field, const crypto::Bytes& key) {
  if (field.empty()) return {std::nullopt, "empty"};
  auto raw = crypto::base64_decode(field);
  if (!raw) return {std::nullopt, "not base64"};
  // This check must come before the split below, whose iterators would otherwise run past the end.
  // Exactly 28 bytes passes: a nonce and a tag around an empty ciphertext.
  if (raw->size() < NONCE_LENGTH + kTagLength) return {std::nullopt, "too short"};
  const crypto::Bytes nonce(raw->begin(), raw->begin() + NONCE_LENGTH);
  const crypto::Bytes sealed(raw->begin() + NONCE_LENGTH, raw->end());
  auto plain = crypto::aes256_gcm_decrypt(key, nonce, sealed);
  if (!plain) return {std::nullopt, "authentication tag mismatch"};
  std::string text = crypto::to_string(*plain);
  if (!qn::text::is_utf8(text)) return {std::nullopt, "not UTF-8"};
  return {std::move(text), {}};
}

std::string blind_index(std::string_view pepper, std::int64_t cabinet_id, std::string_view value) {
  // The id is decimal and ends at the first colon, so two different pairs cannot build the same
  // message: cabinet 1 with "2:3" gives "1:2:3", cabinet 12 with "3" gives "12:3". The value is
  // hashed byte for byte, so a change of case or spacing changes the index.
  const std::string message = std::to_string(cabinet_id) + ":" + std::string(value);
  return crypto::hex_lower(crypto::hmac_sha256(crypto::to_bytes(pepper), crypto::to_bytes(message)));
}

}  // namespace qn::services::field_cipher
