/*
 * Wraps the practice key under a password and opens it again. encrypt_cabinet_key draws a salt and
 * nonce and leaves the layout to wrap_with; decrypt_cabinet_key cuts the blob at the same fixed
 * offsets and derives the wrapping key again from the salt it finds there.
 */
#include "app/services/keys/cabinet_key_format.hpp"

#include <exception>

#include "framework/log/logging.hpp"

namespace qn::services::cabinet_key {

crypto::Bytes generate_cabinet_key() { return crypto::random_bytes(KEY_LENGTH); }

crypto::Bytes derive_key_from_password(std::string_view password, const crypto::Bytes& salt) {
  return crypto::pbkdf2_hmac_sha256(crypto::to_bytes(password), salt, PBKDF2_ITERATIONS, KEY_LENGTH);
}

crypto::Bytes wrap_with(const crypto::Bytes& key, std::string_view password, const crypto::Bytes& salt,
                        const crypto::Bytes& nonce) {
  // The blob records no lengths, so a salt or nonce of another size would shift everything after
  // it and the blob could not be opened.
  if (salt.size() != SALT_LENGTH || nonce.size() != NONCE_LENGTH) {
    throw crypto::CryptoError("salt or nonce of the wrong size");
  }
  const crypto::Bytes wrapping = derive_key_from_password(password, salt);
  const crypto::Bytes sealed = crypto::aes256_gcm_encrypt(wrapping, nonce, key);
  crypto::Bytes blob;
  blob.reserve(salt.size() + nonce.size() + sealed.size());
  blob.insert(blob.end(), salt.begin(), salt.end());
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

crypto::Bytes encrypt_cabinet_key(const crypto::Bytes& key, std::string_view password) {
  return wrap_with(key, password, crypto::random_bytes(SALT_LENGTH), crypto::random_bytes(NONCE_LENGTH));
}

std::optional<crypto::Bytes> decrypt_cabinet_key(const crypto::Bytes& blob, std::string_view password) {
  // The least length is 32 + 12 + 16 = 60 bytes, which keeps the slices below within the blob.
  // Failures here are thrown so that the single handler logs the reason and returns nothing.
  try {
    // The total length is not checked: a blob of another length simply fails its tag.
    if (blob.size() < SALT_LENGTH + NONCE_LENGTH + 16) throw crypto::CryptoError("blob too short");
    const crypto::Bytes salt(blob.begin(), blob.begin() + SALT_LENGTH);
    const crypto::Bytes nonce(blob.begin() + SALT_LENGTH, blob.begin() + SALT_LENGTH + NONCE_LENGTH);
    const crypto::Bytes sealed(blob.begin() + SALT_LENGTH + NONCE_LENGTH, blob.end());
    auto key = crypto::aes256_gcm_decrypt(derive_key_from_password(password, salt), nonce, sealed);
    if (!key) throw crypto::CryptoError("authentication tag mismatch");
    return key;
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Échec du déchiffrement de la clé cabinet: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace qn::services::cabinet_key
