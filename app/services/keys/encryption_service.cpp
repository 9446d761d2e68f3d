/*
 * Finds or derives the key for a user's files and applies it to files on disk. At sign-in,
 * setup_user_encryption derives a key from the password and the practice's salt, and
 * store_session_key keeps it for a limited time. Later, encrypt_file and decrypt_file ask
 * get_session_key for a key, read the whole file and hand both to file_cipher. Helpers signal
 * trouble by throwing, and the outer methods turn that into a log line and a false or empty
 * result.
 */
#include "app/services/keys/encryption_service.hpp"
#include "framework/text/number.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "app/services/keys/key_manager.hpp"
#include "app/services/keys/key_store.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"

namespace qn::services {

namespace {

constexpr std::size_t kSaltLength = 32;

std::string key_entry(std::int64_t user_id) { return "user_encryption_key:" + std::to_string(user_id); }
std::string cabinet_entry(std::int64_t user_id) { return "user_encryption_cabinet:" + std::to_string(user_id); }
std::string salt_entry(std::int64_t cabinet_id) { return "cabinet_salt:" + std::to_string(cabinet_id); }

// Throws on a malformed entry, which get_session_key catches and reports as no key.
std::int64_t parse_id(const std::string& stored) {
  auto v = text::parse_int64(stored);
  if (!v) throw std::runtime_error("practice id is not a number");
  return *v;
}

crypto::Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open the file");
  return crypto::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

EncryptionService::EncryptionService(KeyManager& key_manager, std::shared_ptr<kv::Store> main_store)
    : key_manager_(key_manager), main_store_(std::move(main_store)) {}

// The salt has to stay the same for the life of the practice: another salt would give another key
// from the same password, and files written under the old one would no longer open. For that
// reason a stored value that does not decode raises an error instead of being replaced.
crypto::Bytes EncryptionService::get_cabinet_salt(std::int64_t cabinet_id) {
  const std::string name = salt_entry(cabinet_id);
  if (auto stored = main_store_->get(name)) {
    if (auto salt = crypto::base64_decode(*stored)) return *salt;
    throw std::runtime_error("stored salt is not base64");
  }
  // Only if absent: two first sign-ins at once must end up with the same salt.
  const crypto::Bytes fresh = crypto::random_bytes(kSaltLength);
  if (main_store_->set(name, crypto::base64_encode(fresh), std::nullopt, true)) {
    QN_LOG_INFO("Nouveau salt généré pour le cabinet {}", cabinet_id);
    return fresh;
  }
  // The write was refused because another caller stored a salt in the meantime. The fresh one is
  // dropped and the stored one read back, so both callers derive with the same salt.
  auto stored = main_store_->get(name);
  auto salt = stored ? crypto::base64_decode(*stored) : std::nullopt;
  if (!salt) throw std::runtime_error("practice salt unavailable");
  return *salt;
}

crypto::Bytes EncryptionService::derive_key_from_password(std::string_view password, std::int64_t cabinet_id) {
  return file_cipher::derive_legacy_key(password, get_cabinet_salt(cabinet_id));
}

void EncryptionService::store_session_key(std::int64_t user_id, std::int64_t cabinet_id, const crypto::Bytes& key) {
  // Checked before either entry is written, so a bad setting leaves the store untouched.
  const int ttl = key_manager_.session_ttl();
  if (ttl <= 0) throw std::runtime_error("ENCRYPTION_SESSION_TTL must be positive");
  kv::Store& store = key_manager_.key_store().client();
  store.set(key_entry(user_id), crypto::base64_encode(key), ttl);
  store.set(cabinet_entry(user_id), std::to_string(cabinet_id), ttl);
}

// The practice key wins whenever the session has one; the legacy entries are read only after that.
// A caller gets an empty result alike for an expired key, another practice or a store failure, and
// only the log tells them apart.
std::optional<crypto::Bytes> EncryptionService::get_session_key(std::int64_t user_id, std::int64_t cabinet_id) {
  try {
    if (auto key = key_manager_.get_cabinet_key_from_session(user_id, cabinet_id)) return key;
    kv::Store& store = key_manager_.key_store().client();
    // The legacy key is filed by user alone, so this entry tells which practice it was derived
    // for. A key stored for practice 3 is not returned for practice 5.
    if (auto stored_cabinet = store.get(cabinet_entry(user_id))) {
      if (parse_id(*stored_cabinet) != cabinet_id) {
        QN_LOG_WARNING("Cabinet ID ne correspond pas pour l'utilisateur {}", user_id);
        return std::nullopt;
      }
    }
    if (auto encoded = store.get(key_entry(user_id))) {
      auto key = crypto::base64_decode(*encoded);
      if (!key) throw std::runtime_error("stored file key is not base64");
      return key;
    }
    QN_LOG_DEBUG("Clé de chiffrement expirée pour l'utilisateur {} - reconnexion requise", user_id);
    return std::nullopt;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lecture clé de fichier pour l'utilisateur {}: {}", user_id, e.what());
    return std::nullopt;
  }
}

// Removes only the two legacy entries; a practice key held by the key manager is not touched here.
void EncryptionService::clear_session_key(std::int64_t user_id) {
  try {
    kv::Store& store = key_manager_.key_store().client();
    store.del(key_entry(user_id));
    store.del(cabinet_entry(user_id));
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur suppression clé de fichier pour l'utilisateur {}: {}", user_id, e.what());
  }
}

// Replaces any legacy key already stored for the user and restarts its lifetime.
bool EncryptionService::setup_user_encryption(std::int64_t user_id, std::int64_t cabinet_id,
                                              std::string_view password) {
  try {
    store_session_key(user_id, cabinet_id, derive_key_from_password(password, cabinet_id));
    return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de la configuration du chiffrement pour l'utilisateur {}: {}", user_id, e.what());
    return false;
  }
}

file_cipher::Encrypted EncryptionService::encrypt_file_content(const crypto::Bytes& content, const crypto::Bytes& key) {
  return file_cipher::encrypt_content(content, key);
}

crypto::Bytes EncryptionService::decrypt_file_content(const crypto::Bytes& ciphertext, const crypto::Bytes& iv,
                                                      const crypto::Bytes& key) {
  return file_cipher::decrypt_content(ciphertext, iv, key);
}

// The key is fetched before the file is read, and the result goes to a sibling file first: for
// "a.pdf" that is "a.pdf.enc". The original is touched only by the final rename, so an earlier
// failure leaves its content as it was.
bool EncryptionService::encrypt_file(const std::filesystem::path& path, std::int64_t user_id,
                                     std::int64_t cabinet_id) {
  try {
    auto key = get_session_key(user_id, cabinet_id);
    if (!key) throw std::runtime_error("Clé de chiffrement non disponible en session");
    const crypto::Bytes stored = file_cipher::join(file_cipher::encrypt_content(read_file(path), *key));
    std::filesystem::path enc = path;
    enc += ".enc";
    {
      // The inner block closes the stream before the rename.
      std::ofstream out(enc, std::ios::binary | std::ios::trunc);
      out.write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
      // Output is buffered, so a write error such as a full disk may show only at the flush.
      // Testing the stream afterwards stops a short file from replacing the original.
      out.flush();
      if (!out) throw std::runtime_error("cannot write the encrypted file");
    }
    // Renaming over the plain file replaces it in one step: no moment without either form.
    std::filesystem::rename(enc, path);
    return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors du chiffrement du fichier {}: {}", path.string(), e.what());
    return false;
  }
}

// The content is returned in memory only; the file on disk stays enciphered.
std::optional<crypto::Bytes> EncryptionService::decrypt_file(const std::filesystem::path& path, std::int64_t user_id,
                                                             std::int64_t cabinet_id) {
  try {
    auto key = get_session_key(user_id, cabinet_id);
    if (!key) throw std::runtime_error("Clé de chiffrement non disponible en session");
    return file_cipher::decrypt_stored(read_file(path), *key);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors du déchiffrement du fichier {}: {}", path.string(), e.what());
    return std::nullopt;
  }
}

}  // namespace qn::services
