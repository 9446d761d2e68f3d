// EncryptionService: stored files enciphered with AES-256-CBC (format in file_cipher.hpp) under the
// user's file key: the practice key when the user holds it, else the legacy file key derived at sign-in
// from the password and the practice's salt, kept in the volatile key store beside the practice key:
//   user_encryption_key:{user_id}      the legacy key in base64
//   user_encryption_cabinet:{user_id}  the practice id in decimal
// The salt is in the main store under cabinet_salt:{cabinet_id}, without expiry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "app/services/keys/file_cipher.hpp"
#include "framework/crypto/crypto.hpp"

namespace qn::kv {
class Store;
}

namespace qn::services {

class KeyManager;
class KeyStore;

class EncryptionService {
 public:
  EncryptionService(KeyManager& key_manager, std::shared_ptr<kv::Store> main_store);

  // Raise on failure (store unreachable, bad sizes).
  crypto::Bytes get_cabinet_salt(std::int64_t cabinet_id);
  crypto::Bytes derive_key_from_password(std::string_view password, std::int64_t cabinet_id);
  void store_session_key(std::int64_t user_id, std::int64_t cabinet_id, const crypto::Bytes& key);
  static file_cipher::Encrypted encrypt_file_content(const crypto::Bytes& content, const crypto::Bytes& key);
  // Raises file_cipher::FileDecryptError for a wrong key, damaged content or bad sizes.
  static crypto::Bytes decrypt_file_content(const crypto::Bytes& ciphertext, const crypto::Bytes& iv,
                                            const crypto::Bytes& key);

  // Never raise.
  std::optional<crypto::Bytes> get_session_key(std::int64_t user_id, std::int64_t cabinet_id);
  void clear_session_key(std::int64_t user_id);
  void cleanup_user_encryption(std::int64_t user_id) { clear_session_key(user_id); }
  bool setup_user_encryption(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password);

  // Rewrites the file in place as IV followed by ciphertext; without a key the file stays as it was.
  bool encrypt_file(const std::filesystem::path& path, std::int64_t user_id, std::int64_t cabinet_id);
  // The content, or nothing (no key, wrong key, damaged file).
  std::optional<crypto::Bytes> decrypt_file(const std::filesystem::path& path, std::int64_t user_id,
                                            std::int64_t cabinet_id);
  static bool is_file_encrypted(const std::filesystem::path& path) { return file_cipher::looks_encrypted(path); }

 private:
  KeyManager& key_manager_;
  std::shared_ptr<kv::Store> main_store_;
};

}  // namespace qn::services
