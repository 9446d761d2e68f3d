// KeyManager's side in the volatile key store: the unwrapped key's pair of entries, and the
// operations that need no database.
#include "app/services/keys/key_manager.hpp"
#include "framework/text/number.hpp"

#include <charconv>
#include <stdexcept>

#include "app/services/keys/cabinet_key_format.hpp"
#include "app/services/keys/key_store.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"

namespace qn::services {

namespace {

// One key entry per user, not per cabinet: storing a key for a second cabinet replaces the first.
// The entry below records which cabinet the key belongs to.
std::string session_entry(std::int64_t user_id) { return "cabinet_key_session:" + std::to_string(user_id); }
std::string key_cabinet_entry(std::int64_t user_id) { return "cabinet_key_cabinet:" + std::to_string(user_id); }

// The exception is caught in get_cabinet_key_from_session, so a damaged id reads as no key.
std::int64_t parse_stored_id(const std::string& stored) {
  auto v = text::parse_int64(stored);
  if (!v) throw std::runtime_error("practice id is not a number");
  return *v;
}

}  // namespace

KeyManager::KeyManager(std::shared_ptr<sql::Database> db, std::shared_ptr<KeyStore> key_store, int session_ttl)
    : db_(std::move(db)), key_store_(std::move(key_store)), ttl_(session_ttl) {}

crypto::Bytes KeyManager::generate_cabinet_key() { return cabinet_key::generate_cabinet_key(); }

crypto::Bytes KeyManager::derive_key_from_password(std::string_view password, const crypto::Bytes& salt) {
  return cabinet_key::derive_key_from_password(password, salt);
}

crypto::Bytes KeyManager::encrypt_cabinet_key(const crypto::Bytes& key, std::string_view password) {
  return cabinet_key::encrypt_cabinet_key(key, password);
}

std::optional<crypto::Bytes> KeyManager::decrypt_cabinet_key(const crypto::Bytes& blob, std::string_view password) {
  return cabinet_key::decrypt_cabinet_key(blob, password);
}

// Replaces any earlier pair for the user and starts a full new lifetime.
bool KeyManager::store_cabinet_key_in_session(std::int64_t user_id, std::int64_t cabinet_id,
                                              const crypto::Bytes& key) {
  try {
    // Thrown inside the try, so a bad lifetime is logged and answers false like a store error.
    if (ttl_ <= 0) throw std::runtime_error("ENCRYPTION_SESSION_TTL must be positive");
    // Both entries go in one transaction with the same lifetime, so a key is not left beside the
    // id of a previous cabinet.
    auto tx = key_store_->client().pipeline(true);
    tx->set(session_entry(user_id), crypto::base64_encode(key), ttl_);
    tx->set(key_cabinet_entry(user_id), std::to_string(cabinet_id), ttl_);
    tx->execute();
    return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur stockage clé cabinet en session pour user {}: {}", user_id, e.what());
    return false;
  }
}

std::optional<crypto::Bytes> KeyManager::get_cabinet_key_from_session(std::int64_t user_id, std::int64_t cabinet_id) {
  try {
    kv::Store& store = key_store_->client();
    const auto stored_cabinet = store.get(key_cabinet_entry(user_id));
    // The cabinet is compared before the key is read, so a key stored for cabinet 4 is not handed
    // out for cabinet 5. A missing id, as after a sign-out or an expiry, gives the same warning.
    if (!stored_cabinet || parse_stored_id(*stored_cabinet) != cabinet_id) {
      QN_LOG_WARNING("Cabinet ID mismatch pour user {}", user_id);
      return std::nullopt;
    }
    const auto encoded = store.get(session_entry(user_id));
    // The pair is read in two steps, so the key may expire after the id was found; that counts as
    // no key.
    if (!encoded) return std::nullopt;
    auto key = crypto::base64_decode(*encoded);
    if (!key) throw std::runtime_error("stored key is not base64");
    return key;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lecture clé cabinet en session pour user {}: {}", user_id, e.what());
    return std::nullopt;
  }
}

void KeyManager::clear_session_key(std::int64_t user_id) {
  try {
    kv::Store& store = key_store_->client();
    // The key goes first: if the second deletion fails, the id left behind has no key beside it
    // and reads answer nothing.
    store.del(session_entry(user_id));
    store.del(key_cabinet_entry(user_id));
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur suppression clé cabinet en session pour user {}: {}", user_id, e.what());
  }
}

}  // namespace qn::services
