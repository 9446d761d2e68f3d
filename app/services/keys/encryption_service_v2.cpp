/*
 * Encrypts, decrypts and indexes text fields of one cabinet. For the two ciphers, control goes
 * from the signed-in user's id to the key KeyManager holds for that user and cabinet, then to
 * field_cipher. The blind index takes another path: it needs only the pepper, so it can be
 * computed while nobody is signed in. The KeyManager is held by reference and must outlive the
 * service.
 */
#include "app/services/keys/encryption_service_v2.hpp"

#include <exception>

#include "app/services/keys/field_cipher.hpp"
#include "app/services/keys/key_manager.hpp"
#include "framework/log/logging.hpp"

namespace qn::services {

namespace {

// An empty `current_user` function counts as nobody signed in, since calling it would throw
// std::bad_function_call. No user and a user without a usable key end in the same warning and the
// same empty answer.
std::optional<crypto::Bytes> key_for(KeyManager& km, const EncryptionServiceV2::CurrentUser& current_user,
                                     std::int64_t cabinet_id) {
  const std::optional<std::int64_t> user_id = current_user ? current_user() : std::nullopt;
  std::optional<crypto::Bytes> key;
  if (user_id) key = km.get_cabinet_key_from_session(*user_id, cabinet_id);
  if (!key) QN_LOG_WARNING("Pas de clé cabinet disponible pour cabinet {}", cabinet_id);
  return key;
}

}  // namespace

EncryptionServiceV2::EncryptionServiceV2(KeyManager& key_manager, CurrentUser current_user, std::string pepper,
                                         std::optional<std::string> secret_key)
    : key_manager_(key_manager),
      current_user_(std::move(current_user)),
      pepper_(std::move(pepper)),
      secret_key_(std::move(secret_key)) {}

std::optional<std::string> EncryptionServiceV2::encrypt_field(std::string_view value, std::int64_t cabinet_id) const {
  if (value.empty()) return std::nullopt;
  try {
    // The key is looked up again on each call, so a sign-out or an expired entry takes effect at
    // the next field.
    auto key = key_for(key_manager_, current_user_, cabinet_id);
    if (!key) return std::nullopt;
    return field_cipher::encrypt(value, *key);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur chiffrement champ: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> EncryptionServiceV2::decrypt_field(std::string_view encrypted,
                                                              std::int64_t cabinet_id) const {
  if (encrypted.empty()) return std::nullopt;
  try {
    auto key = key_for(key_manager_, current_user_, cabinet_id);
    if (!key) return std::nullopt;
    auto result = field_cipher::decrypt(encrypted, *key);
    // A field that does not decipher is reported through `result.error` rather than an exception;
    // only the reason is logged.
    if (!result.value) QN_LOG_ERROR("Erreur déchiffrement champ: {}", result.error);
    return result.value;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur déchiffrement champ: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> EncryptionServiceV2::compute_blind_index(std::string_view value,
                                                                    std::int64_t cabinet_id) const {
  if (value.empty()) return std::nullopt;
  try {
    std::string pepper = pepper_;
    if (pepper.empty()) {
      QN_LOG_WARNING("SEARCH_HASH_PEPPER non configuré");
      if (!secret_key_ || secret_key_->empty()) {
        QN_LOG_ERROR("Ni SEARCH_HASH_PEPPER ni SECRET_KEY: blind index impossible");
        return std::nullopt;
      }
      // A 50-character secret gives its first 32 characters, a 20-character one gives all 20.
      // Indexes already stored match new ones only while the same pepper is in use.
      pepper = secret_key_->substr(0, 32);
    }
    return field_cipher::blind_index(pepper, cabinet_id, value);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur calcul blind index: {}", e.what());
    return std::nullopt;
  }
}

bool EncryptionServiceV2::is_encryption_available(std::int64_t cabinet_id) const {
  // Performs the same lookup as key_for, without its warning.
  const std::optional<std::int64_t> user_id = current_user_ ? current_user_() : std::nullopt;
  return user_id && key_manager_.get_cabinet_key_from_session(*user_id, cabinet_id).has_value();
}

}  // namespace qn::services
