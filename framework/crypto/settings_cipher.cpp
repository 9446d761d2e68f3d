/*
 * Enciphers settings secrets as marked text and reads them back. The constructor derives the AES
 * key once; the methods then decide from the marker whether a value is clear or enciphered. An
 * absent key blocks enciphering, but clear values can still be read. Failures to decipher answer
 * nothing, with a warning from decipher and silently from opens.
 */
#include "framework/crypto/settings_cipher.hpp"

#include "framework/log/logging.hpp"

namespace qn::crypto {

namespace {

// These sizes fix the layout of stored values: changing one makes existing secrets unreadable.
constexpr std::size_t kNonce = 12;
constexpr std::size_t kTag = 16;

crypto::Bytes derive(const std::string& secret_key) {
  // HKDF (RFC 5869) with one output block: extract, then expand.
  const crypto::Bytes prk = crypto::hmac_sha256(crypto::to_bytes("quillarion-settings"), crypto::to_bytes(secret_key));
  crypto::Bytes info = crypto::to_bytes("settings-secret-v1");
  info.push_back(0x01);
  // One HMAC output is 32 bytes, exactly an AES-256 key, so a single expand block is enough.
  return crypto::hmac_sha256(prk, info);
}

}  // namespace

SettingsCipher::SettingsCipher(const std::optional<std::string>& secret_key) {
  // A missing or empty secret leaves the key empty, which is what available() tests.
  if (secret_key && !secret_key->empty()) key_ = derive(*secret_key);
}

std::string SettingsCipher::encipher(std::string_view plain) const {
  if (plain.empty()) return {};
  if (!available()) throw SettingsSecretError("SECRET_KEY absente : le secret ne peut pas être chiffré");
  // A new nonce on each call: reusing one under the same key breaks GCM. The same text therefore
  // gives a different stored value each time.
  const crypto::Bytes nonce = crypto::random_bytes(kNonce);
  crypto::Bytes blob = nonce;
  const crypto::Bytes sealed = crypto::aes256_gcm_encrypt(key_, nonce, crypto::to_bytes(plain));
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return std::string(kMarker) + crypto::base64_encode(blob);
}

std::optional<std::string> SettingsCipher::decipher(std::string_view stored) const {
  if (!is_enciphered(stored)) return std::string(stored);
  if (!available()) {
    QN_LOG_WARNING("Secret des paramètres chiffré mais SECRET_KEY absente : valeur ignorée");
    return std::nullopt;
  }
  const auto blob = crypto::base64_decode(stored.substr(kMarker.size()));
  // 12 + 16 = 28 bytes is the least a blob can hold; below that the iterators that follow would
  // run past its end.
  if (!blob || blob->size() < kNonce + kTag) {
    QN_LOG_WARNING("Secret des paramètres illisible (format)");
    return std::nullopt;
  }
  const crypto::Bytes nonce(blob->begin(), blob->begin() + kNonce);
  const crypto::Bytes sealed(blob->begin() + kNonce, blob->end());
  auto plain = crypto::aes256_gcm_decrypt(key_, nonce, sealed);
  if (!plain) {
    QN_LOG_WARNING("Secret des paramètres indéchiffrable (SECRET_KEY changée ?)");
    return std::nullopt;
  }
  return crypto::to_string(*plain);
}

// Goes through the same steps as decipher; a change of format has to be made in both.
bool SettingsCipher::opens(std::string_view stored) const {
  if (!is_enciphered(stored)) return true;
  if (!available()) return false;
  const auto blob = crypto::base64_decode(stored.substr(kMarker.size()));
  if (!blob || blob->size() < kNonce + kTag) return false;
  const crypto::Bytes nonce(blob->begin(), blob->begin() + kNonce);
  const crypto::Bytes sealed(blob->begin() + kNonce, blob->end());
  return crypto::aes256_gcm_decrypt(key_, nonce, sealed).has_value();
}

std::string SettingsCipher::reencipher(std::string_view stored) const {
  // A value already carrying the marker is returned unchanged, so saving a row twice does not
  // encipher it twice. Empty text passes even without a key.
  if (stored.empty() || is_enciphered(stored)) return std::string(stored);
  return encipher(stored);
}

}  // namespace qn::crypto
