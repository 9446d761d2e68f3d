// Secrets of the installation settings (the S3 secret key, the office server's signing secret, later
// the mail passwords), enciphered at rest under a key derived from SECRET_KEY:
//   stored = "enc:v1:" + base64( nonce (12) | AES-256-GCM ciphertext | tag (16) )
//   key    = HKDF-SHA256(SECRET_KEY, salt "quillarion-settings", info "settings-secret-v1"), 32 bytes
// A value without the marker was written in clear by an earlier version: it reads as it is, and the
// next save of its row enciphers it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/crypto/crypto.hpp"

namespace qn::crypto {

// No SECRET_KEY to encipher with: the secret is refused rather than stored in clear.
struct SettingsSecretError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class SettingsCipher {
 public:
  static constexpr std::string_view kMarker = "enc:v1:";

  explicit SettingsCipher(const std::optional<std::string>& secret_key);

  bool available() const { return !key_.empty(); }
  static bool is_enciphered(std::string_view stored) { return stored.starts_with(kMarker); }

  // Empty text stays empty; throws SettingsSecretError without a key.
  std::string encipher(std::string_view plain) const;
  // A clear value of an earlier version as it is; an enciphered one in clear, or nothing when it
  // cannot be deciphered (SECRET_KEY changed, damaged value). The value itself is never logged.
  std::optional<std::string> decipher(std::string_view stored) const;
  // Whether decipher would give the value back (a clear value does), without logging: the start's
  // check that SECRET_KEY still opens what was stored under it.
  bool opens(std::string_view stored) const;
  // The stored form to write back: enciphered, also when `stored` was an older clear value.
  std::string reencipher(std::string_view stored) const;

 private:
  crypto::Bytes key_;
};

}  // namespace qn::crypto
