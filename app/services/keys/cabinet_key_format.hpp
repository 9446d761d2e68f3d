// The practice key and its wrapped copy: the byte format stored in cabinet_keys.encrypted_cabinet_key.
//   salt (32) | nonce (12) | AES-256-GCM ciphertext of the key (32) | tag (16)  = 92 bytes
// The wrapping key is PBKDF2-HMAC-SHA256(password, salt, 100000 iterations, 32 bytes); no associated data.
#pragma once

#include <optional>
#include <string_view>

#include "framework/crypto/crypto.hpp"

namespace qn::services::cabinet_key {

inline constexpr int PBKDF2_ITERATIONS = 100000;
inline constexpr std::size_t KEY_LENGTH = 32;
inline constexpr std::size_t NONCE_LENGTH = 12;
inline constexpr std::size_t SALT_LENGTH = 32;
inline constexpr int SESSION_KEY_TTL = 43200;
inline constexpr std::size_t WRAPPED_LENGTH = SALT_LENGTH + NONCE_LENGTH + KEY_LENGTH + 16;

crypto::Bytes generate_cabinet_key();

crypto::Bytes derive_key_from_password(std::string_view password, const crypto::Bytes& salt);

// A new blob with fresh salt and nonce.
crypto::Bytes encrypt_cabinet_key(const crypto::Bytes& key, std::string_view password);

// The same with the salt and nonce given: the format written, for checks against fixed vectors.
crypto::Bytes wrap_with(const crypto::Bytes& key, std::string_view password, const crypto::Bytes& salt,
                        const crypto::Bytes& nonce);

// The key, or nothing when the blob does not open (wrong password, altered bytes, another length).
// Never throws; logs the warning "Échec du déchiffrement de la clé cabinet: {reason}".
std::optional<crypto::Bytes> decrypt_cabinet_key(const crypto::Bytes& blob, std::string_view password);

}  // namespace qn::services::cabinet_key
