/*
 * Encrypts whole files in memory with AES-256-CBC and reads them back. On the way out,
 * encrypt_content draws an IV and pads and encrypts the content, then join puts the IV in front.
 * On the way in, decrypt_stored splits the two again and decrypt_content checks sizes and padding
 * before it answers. looks_encrypted works without a key, from the leading bytes alone.
 */
#include "app/services/keys/file_cipher.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

namespace qn::services::file_cipher {

crypto::Bytes encrypt_content_with_iv(const crypto::Bytes& content, const crypto::Bytes& key, const crypto::Bytes& iv) {
  // Runs from 1 to 16 and is never 0, so there is always a pad byte to read back: 20 bytes of
  // content get 12 and become 32, 16 bytes get a full extra block, and empty content becomes one
  // block.
  const std::size_t n = IV_LENGTH - content.size() % IV_LENGTH;
  crypto::Bytes padded = content;
  padded.insert(padded.end(), n, static_cast<std::uint8_t>(n));
  return crypto::aes256_cbc_encrypt_blocks(key, iv, padded);
}

Encrypted encrypt_content(const crypto::Bytes& content, const crypto::Bytes& key) {
  Encrypted e;
  e.iv = crypto::random_bytes(IV_LENGTH);
  e.ciphertext = encrypt_content_with_iv(content, key, e.iv);
  return e;
}

crypto::Bytes decrypt_content(const crypto::Bytes& ciphertext, const crypto::Bytes& iv, const crypto::Bytes& key) {
  // Sizes are checked before the cipher runs, so bad input reaches the caller as FileDecryptError.
  // An empty ciphertext is refused too, because even empty content is stored as one block.
  if (iv.size() != IV_LENGTH) throw FileDecryptError("IV must be 16 bytes");
  if (ciphertext.empty() || ciphertext.size() % IV_LENGTH != 0) {
    throw FileDecryptError("ciphertext is not a whole number of blocks");
  }
  if (key.size() != KEY_LENGTH) throw FileDecryptError("file key must be 32 bytes");
  crypto::Bytes plain = crypto::aes256_cbc_decrypt_blocks(key, iv, ciphertext);
  const std::uint8_t n = plain.empty() ? 0 : plain.back();
  // Every pad byte is compared, without stopping at the first mismatch.
  bool bad = n == 0 || n > IV_LENGTH || n > plain.size();
  if (!bad) {
    std::uint8_t diff = 0;
    // `diff` gathers the differing bits of all n pad bytes and stays 0 only if each equals n. With
    // n = 3 the last three bytes must be 3, 3, 3.
    for (std::size_t i = plain.size() - n; i < plain.size(); ++i) diff |= static_cast<std::uint8_t>(plain[i] ^ n);
    bad = diff != 0;
  }
  if (bad) {
    std::fill(plain.begin(), plain.end(), 0);
    throw FileDecryptError("invalid padding: wrong key or damaged file");
  }
  plain.erase(plain.end() - n, plain.end());
  return plain;
}

crypto::Bytes join(const Encrypted& e) {
  crypto::Bytes out = e.iv;
  out.insert(out.end(), e.ciphertext.begin(), e.ciphertext.end());
  return out;
}

crypto::Bytes decrypt_stored(const crypto::Bytes& stored, const crypto::Bytes& key) {
  // Without this check the iterators below would pass the end. A file of exactly 16 bytes gets
  // through here and is refused by decrypt_content for its empty ciphertext.
  if (stored.size() < IV_LENGTH) throw FileDecryptError("file shorter than its IV");
  const crypto::Bytes iv(stored.begin(), stored.begin() + IV_LENGTH);
  const crypto::Bytes ciphertext(stored.begin() + IV_LENGTH, stored.end());
  return decrypt_content(ciphertext, iv, key);
}

crypto::Bytes derive_legacy_key(std::string_view password, const crypto::Bytes& salt) {
  return crypto::pbkdf2_hmac_sha256(crypto::to_bytes(password), salt, PBKDF2_ITERATIONS, KEY_LENGTH);
}

bool looks_encrypted(const crypto::Bytes& head) {
  // Also keeps memcmp within the buffer: the longest signature below has 8 bytes.
  if (head.size() < 16) return false;
  const auto starts = [&](std::string_view sig) { return std::memcmp(head.data(), sig.data(), sig.size()) == 0; };
  using namespace std::string_view_literals;
  for (auto sig : {"\xFF\xD8\xFF"sv, "\x89PNG\r\n\x1A\n"sv, "GIF8"sv, "%PDF-"sv, "PK"sv}) {
    if (starts(sig)) return false;
  }
  return true;
}

bool looks_encrypted(const std::filesystem::path& path) {
  try {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    crypto::Bytes head(16);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
    // A short read leaves the rest of `head` at zero, so the count read decides, not the buffer's
    // size.
    if (in.gcount() < 16) return false;
    return looks_encrypted(head);
  } catch (...) {
    return false;
  }
}

}  // namespace qn::services::file_cipher
