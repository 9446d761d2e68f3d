// Encrypted text fields and blind indexes, given the practice key (the service that finds the key of
// the signed-in user is EncryptionServiceV2).
//   field = base64( nonce (12) | AES-256-GCM ciphertext of the UTF-8 value (n) | tag (16) )
//   blind index = hex( HMAC-SHA256(pepper, "{cabinet_id}:{value}") )
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/crypto/crypto.hpp"

namespace qn::services::field_cipher {

inline constexpr std::size_t NONCE_LENGTH = 12;

// Nothing for an empty value; throws CryptoError on a key of the wrong size.
std::optional<std::string> encrypt(std::string_view value, const crypto::Bytes& key);
// The same with the nonce given (fixed vectors).
std::string encrypt_with_nonce(std::string_view value, const crypto::Bytes& key, const crypto::Bytes& nonce);

// Why a field did not decipher; the text goes to the log, never the value.
struct DecryptResult {
  std::optional<std::string> value;
  std::string error;
};

// Nothing for an empty input, text that is not base64 of at least 28 bytes, a tag that does not
// match, or bytes that are not UTF-8. Never answers a wrong value.
DecryptResult decrypt(std::string_view field, const crypto::Bytes& key);

// 64 lower-case hexadecimal characters.
std::string blind_index(std::string_view pepper, std::int64_t cabinet_id, std::string_view value);

}  // namespace qn::services::field_cipher
