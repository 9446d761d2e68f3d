// Encrypted stored files, given the file key (the service that finds a user's file key is
// EncryptionService).
//   file = IV (16) | AES-256-CBC ciphertext (16 * k, k >= 1) of the content padded with n bytes of value n,
//          n = 16 - (L mod 16)
// The legacy file key is PBKDF2-HMAC-SHA256(password, practice salt, 100000 iterations, 32 bytes).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "framework/crypto/crypto.hpp"

namespace qn::services::file_cipher {

inline constexpr int PBKDF2_ITERATIONS = 100000;
inline constexpr std::size_t KEY_LENGTH = 32;
inline constexpr std::size_t IV_LENGTH = 16;

// The content could not be deciphered: wrong key, damaged or truncated file, bad sizes.
struct FileDecryptError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Encrypted {
  crypto::Bytes ciphertext;
  crypto::Bytes iv;
};

// A fresh IV for every call. Throws CryptoError on a key of the wrong size.
Encrypted encrypt_content(const crypto::Bytes& content, const crypto::Bytes& key);
crypto::Bytes encrypt_content_with_iv(const crypto::Bytes& content, const crypto::Bytes& key, const crypto::Bytes& iv);

// Checks every pad byte, so that a wrong key or a damaged file is reported as FileDecryptError
// instead of answering unrelated bytes. (One wrong key in about 256 still passes the check by chance:
// the format carries no authentication tag.)
crypto::Bytes decrypt_content(const crypto::Bytes& ciphertext, const crypto::Bytes& iv, const crypto::Bytes& key);

// The stored form: IV followed by ciphertext; and its reverse.
crypto::Bytes join(const Encrypted& e);
crypto::Bytes decrypt_stored(const crypto::Bytes& stored, const crypto::Bytes& key);

crypto::Bytes derive_legacy_key(std::string_view password, const crypto::Bytes& salt);

// Guess from the first bytes: false for a missing file, one under 16 bytes, or one that starts with
// the signature of JPEG, PNG, GIF, PDF or ZIP; true otherwise. Never throws.
bool looks_encrypted(const std::filesystem::path& path);
// The same guess on bytes already read (a file from the S3 bucket).
bool looks_encrypted(const crypto::Bytes& head);

}  // namespace qn::services::file_cipher
