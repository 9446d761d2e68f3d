// EncryptionServiceV2: encrypted text fields and blind indexes under the practice key of the signed-in
// user (formats in field_cipher.hpp). Nothing here throws: a missing key, altered data or any error
// answers nothing and is logged without the value, the key or the pepper.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/secure_field_cipher.hpp"

namespace qn::services {

class KeyManager;

class EncryptionServiceV2 final : public models::SecureFieldCipher {
 public:
  static constexpr std::size_t NONCE_LENGTH = 12;

  // The signed-in user of the current request, or nothing outside a request with a signed-in user.
  using CurrentUser = std::function<std::optional<std::int64_t>()>;

  // `pepper`: SEARCH_HASH_PEPPER; when empty, the first 32 characters of `secret_key` stand in.
  EncryptionServiceV2(KeyManager& key_manager, CurrentUser current_user, std::string pepper,
                      std::optional<std::string> secret_key);

  std::optional<std::string> encrypt_field(std::string_view value, std::int64_t cabinet_id) const override;
  std::optional<std::string> decrypt_field(std::string_view encrypted, std::int64_t cabinet_id) const override;
  std::optional<std::string> compute_blind_index(std::string_view value, std::int64_t cabinet_id) const override;
  bool is_encryption_available(std::int64_t cabinet_id) const;

 private:
  KeyManager& key_manager_;
  CurrentUser current_user_;
  std::string pepper_;
  std::optional<std::string> secret_key_;
};

}  // namespace qn::services
