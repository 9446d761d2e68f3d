// KeyManager: every operation on a practice key. The database holds one wrapped copy per user
// (cabinet_keys); the unwrapped key lives only in the volatile key store while its user is signed in:
//   cabinet_key_session:{user_id}  the key in base64 (44 characters)
//   cabinet_key_cabinet:{user_id}  the practice id in decimal
// both written in one transaction with the lifetime ENCRYPTION_SESSION_TTL, never extended.
//
// Every operation catches its errors, logs them with the user id (never a key or a password) and
// answers false or nothing; callers carry on without the practice key.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/crypto/crypto.hpp"

namespace qn::sql {
class Database;
class Session;
}  // namespace qn::sql

namespace qn::services {

class KeyStore;

class KeyManager {
 public:
  // `session_ttl`: ENCRYPTION_SESSION_TTL in seconds; 0 or less makes every store fail.
  KeyManager(std::shared_ptr<sql::Database> db, std::shared_ptr<KeyStore> key_store, int session_ttl);

  static crypto::Bytes generate_cabinet_key();
  static crypto::Bytes derive_key_from_password(std::string_view password, const crypto::Bytes& salt);
  static crypto::Bytes encrypt_cabinet_key(const crypto::Bytes& key, std::string_view password);
  static std::optional<crypto::Bytes> decrypt_cabinet_key(const crypto::Bytes& blob, std::string_view password);

  bool store_cabinet_key_in_session(std::int64_t user_id, std::int64_t cabinet_id, const crypto::Bytes& key);
  std::optional<crypto::Bytes> get_cabinet_key_from_session(std::int64_t user_id, std::int64_t cabinet_id);
  void clear_session_key(std::int64_t user_id);
  void cleanup_user_logout(std::int64_t user_id) { clear_session_key(user_id); }

  // Unwraps the user's copy with the password just typed and puts the key in the key store.
  bool setup_user_login(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password);

  // Writes the user's wrapped copy of `key`. Without a key, makes the practice's first key, and only
  // when the practice has none yet: no wrapped copy of any user and no encrypted data. A second key
  // would leave everything enciphered under the first unreadable, so that case answers false. The
  // creation is serialised per practice (a key-store lock, then the practice row locked in the
  // database), so two simultaneous first sign-ins make one key.
  bool create_cabinet_key_for_user(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password,
                                   const std::optional<crypto::Bytes>& key = std::nullopt);

  // Gives the target a copy of the key that the giving user holds unwrapped in the key store.
  bool share_cabinet_key(std::int64_t admin_user_id, std::int64_t target_user_id, std::int64_t cabinet_id,
                         std::string_view target_password);

  // Re-wraps the user's copy under the new password (true also when the user has no copy).
  bool update_password(std::int64_t user_id, std::int64_t cabinet_id, std::string_view old_password,
                       std::string_view new_password);

  // The sign-in of a practice user, after the password was checked: unwraps the user's copy; when the
  // practice has no key at all, makes it. Answers whether the user now holds the key; the sign-in
  // goes on either way.
  bool setup_key_at_sign_in(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password);

  // A user just created by an administrator: a copy of the administrator's key when the practice has
  // one, else the practice's first key.
  bool setup_key_for_new_user(std::int64_t admin_user_id, std::int64_t new_user_id, std::int64_t cabinet_id,
                              std::string_view password);

  // The desktop first-run setup: the first key wrapped for the administrator inside the caller's
  // transaction (which also creates the practice). Nothing goes to the key store. Throws on failure
  // so that the caller's transaction is rolled back.
  static void create_initial_key(sql::Session& session, std::int64_t user_id, std::int64_t cabinet_id,
                                 std::string_view password);

  int session_ttl() const { return ttl_; }
  KeyStore& key_store() { return *key_store_; }

 private:
  bool write_copy(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password, const crypto::Bytes& key);
  bool create_first_key(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password);
  bool cabinet_has_key(std::int64_t cabinet_id);

  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<KeyStore> key_store_;
  int ttl_;
};

}  // namespace qn::services
