/*
 * Creates, wraps, shares and re-wraps cabinet keys in the database, and puts the unwrapped key in
 * the key store for the user concerned. Sign-in tries the user's own copy first, then creates a
 * key if the cabinet has none, then tries the copy once more. A new key goes through
 * create_first_key, which checks and writes under locks; a key that already exists goes through
 * write_copy. The database row is the lasting record, so apart from setup_user_login, a key-store
 * failure after the row is written does not change the answer.
 */
#include "app/services/keys/key_manager.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "app/models/cabinet_key.hpp"
#include "app/services/keys/cabinet_key_format.hpp"
#include "app/services/keys/key_store.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::services {

namespace {

using models::CabinetKey;

// A lock in the key store ("lock:{name}", set only if absent, 30-second expiry), shared by every
// process that uses the same key store. The database lock taken after it is what guarantees a single
// key; this one lines concurrent creators up before they reach the database's write lock. When the
// store cannot be reached, or the lock is still held after the wait, creation goes on under the
// database lock alone.
class KeyStoreLock {
 public:
  // Tries every 20 ms for up to 10 seconds. The constructor does not throw: on a timeout or a
  // store error the object simply holds nothing, and its destructor then does nothing.
  KeyStoreLock(KeyStore& store, std::string name) : name_("lock:" + std::move(name)) {
    try {
      kv::Store& kv = store.client();
      // A random token tells this holder apart from any other that takes the same name later.
      token_ = crypto::hex_lower(crypto::random_bytes(16));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!(held_ = kv.set(name_, token_, 30, true))) {
        if (std::chrono::steady_clock::now() > deadline) {
          QN_LOG_WARNING("Verrou {} toujours tenu, création sous le seul verrou de la base", name_);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Reached only once the lock is held; the destructor needs both this pointer and `held_`.
      store_ = &kv;
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Verrou {} indisponible: {}", name_, e.what());
    }
  }
  ~KeyStoreLock() {
    if (!held_ || !store_) return;
    try {
      // Only our own lock is released: after an expiry somebody else may hold the name.
      if (store_->get(name_) == token_) store_->del(name_);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Libération du verrou {} impossible: {}", name_, e.what());
    }
  }
  KeyStoreLock(const KeyStoreLock&) = delete;
  KeyStoreLock& operator=(const KeyStoreLock&) = delete;

 private:
  std::string name_;
  std::string token_;
  bool held_ = false;
  kv::Store* store_ = nullptr;
};

}  // namespace

// False covers four cases: no copy for this user, a password that does not unwrap it, a database
// error, or a key store that did not take the key.
bool KeyManager::setup_user_login(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password) {
  try {
    std::optional<CabinetKey> row;
    {
      // The row is copied out and the session closed before the password derivation, so no session
      // stays open during that slow step.
      auto s = db_->session();
      row = CabinetKey::get_for_user(s, user_id, cabinet_id);
    }
    if (!row) {
      QN_LOG_INFO("Aucune clé cabinet pour user {}, cabinet {}", user_id, cabinet_id);
      return false;
    }
    auto key = decrypt_cabinet_key(row->encrypted_cabinet_key, password);
    if (!key) {
      QN_LOG_WARNING("Échec déchiffrement clé pour user {}", user_id);
      return false;
    }
    return store_cabinet_key_in_session(user_id, cabinet_id, *key);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur ouverture clé cabinet pour user {}: {}", user_id, e.what());
    return false;
  }
}

// Wraps a key the cabinet already uses, so it takes no creation lock and does not check for an
// existing key.
bool KeyManager::write_copy(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password,
                            const crypto::Bytes& key) {
  try {
    const crypto::Bytes blob = encrypt_cabinet_key(key, password);
    db_->transaction([&](sql::Session& s) {
      const int version = CabinetKey::get_key_version(s, cabinet_id);
      // The copy carries the cabinet's current version: 3 stays 3, and 0 becomes 1.
      CabinetKey::save(s, user_id, cabinet_id, blob, version > 0 ? version : 1);
    });
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur écriture clé cabinet pour user {}, cabinet {}: {}", user_id, cabinet_id, e.what());
    return false;
  }
  // The result is left aside on purpose: the copy is saved, and a later sign-in can unwrap it.
  store_cabinet_key_in_session(user_id, cabinet_id, key);
  return true;
}

// Prepares key and wrapped copy first, then decides under the locks whether they may be used. When
// the cabinet row is absent, or a key or encrypted data exists, both are dropped and the answer is
// false.
bool KeyManager::create_first_key(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password) {
  try {
    // The 100000 derivation rounds run before any lock is taken.
    const crypto::Bytes key = generate_cabinet_key();
    const crypto::Bytes blob = encrypt_cabinet_key(key, password);
    bool created = false;
    {
      // Declared outside the transaction, so it is released only after the transaction has ended;
      // the next creator then finds the committed key.
      KeyStoreLock lock(*key_store_, "cabinet_key_creation:" + std::to_string(cabinet_id));
      created = db_->transaction(
          [&](sql::Session& s) {
            // The checks below must follow this lock. Made earlier, two creators could both see no
            // key and both save one.
            if (!s.lock_row("cabinets", cabinet_id)) {
              QN_LOG_WARNING("Cabinet {} introuvable: aucune clé créée", cabinet_id);
              return false;
            }
            // Encrypted data without any key row also blocks creation, since a new key could not
            // read that data.
            if (CabinetKey::cabinet_has_key(s, cabinet_id) || models::cabinet_has_encrypted_data(s, cabinet_id)) {
              QN_LOG_WARNING("Le cabinet {} a déjà une clé ou des données chiffrées: aucune nouvelle clé créée",
                             cabinet_id);
              return false;
            }
            CabinetKey::save(s, user_id, cabinet_id, blob, 1);
            return true;
          },
          sql::TxMode::immediate);
    }
    if (!created) return false;
    QN_LOG_INFO("Nouvelle clé cabinet générée pour cabinet {}", cabinet_id);
    store_cabinet_key_in_session(user_id, cabinet_id, key);
    return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur création clé cabinet pour user {}, cabinet {}: {}", user_id, cabinet_id, e.what());
    return false;
  }
}

// Leaving out `key` asks for a brand-new key, with all the checks of create_first_key. Passing one
// means it is the cabinet's key already, and the caller answers for that.
bool KeyManager::create_cabinet_key_for_user(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password,
                                             const std::optional<crypto::Bytes>& key) {
  if (!key) return create_first_key(user_id, cabinet_id, password);
  return write_copy(user_id, cabinet_id, password, *key);
}

bool KeyManager::share_cabinet_key(std::int64_t admin_user_id, std::int64_t target_user_id, std::int64_t cabinet_id,
                                   std::string_view target_password) {
  // Comes back empty if the giving user's entry has expired or belongs to another cabinet, so a
  // key cannot be shared across cabinets.
  auto key = get_cabinet_key_from_session(admin_user_id, cabinet_id);
  if (!key) {
    QN_LOG_WARNING("Admin {} n'a pas de clé en session", admin_user_id);
    return false;
  }
  return write_copy(target_user_id, cabinet_id, target_password, *key);
}

// Only the wrapping changes; the cabinet key stays the same, so encrypted fields and other users'
// copies need no rewriting.
bool KeyManager::update_password(std::int64_t user_id, std::int64_t cabinet_id, std::string_view old_password,
                                 std::string_view new_password) {
  try {
    std::optional<CabinetKey> row;
    {
      auto s = db_->session();
      row = CabinetKey::get_for_user(s, user_id, cabinet_id);
    }
    if (!row) {
      QN_LOG_WARNING("Aucune clé cabinet à rechiffrer pour user {}, cabinet {}", user_id, cabinet_id);
      // Nothing to re-wrap is no failure: a user without a copy can still change password.
      return true;
    }
    auto key = decrypt_cabinet_key(row->encrypted_cabinet_key, old_password);
    if (!key) {
      QN_LOG_WARNING("Échec déchiffrement avec ancien MdP pour user {}", user_id);
      return false;
    }
    // Wrapped before the transaction opens, to keep the derivation out of it. The row keeps its
    // version because the key itself is unchanged.
    const crypto::Bytes blob = encrypt_cabinet_key(*key, new_password);
    db_->transaction([&](sql::Session& s) { CabinetKey::save(s, user_id, cabinet_id, blob, row->key_version); });
    store_cabinet_key_in_session(user_id, cabinet_id, *key);
    return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur changement de mot de passe de la clé cabinet pour user {}: {}", user_id, e.what());
    return false;
  }
}

// Lets database errors through, unlike the public operations; both callers catch them. The answer
// may be out of date by the time it is used, so create_first_key checks again under its locks.
bool KeyManager::cabinet_has_key(std::int64_t cabinet_id) {
  auto s = db_->session();
  return CabinetKey::cabinet_has_key(s, cabinet_id);
}

bool KeyManager::setup_key_at_sign_in(std::int64_t user_id, std::int64_t cabinet_id, std::string_view password) {
  if (setup_user_login(user_id, cabinet_id, password)) return true;
  try {
    // Creation can still answer false here when another sign-in wins the race; the second unwrap
    // below then picks up a copy that the winner saved for this same user.
    if (!cabinet_has_key(cabinet_id) && create_cabinet_key_for_user(user_id, cabinet_id, password)) return true;
    // A simultaneous first sign-in may have made the key since this user's copy was looked for, possibly this
    // user's own: whether the key was there at the check above or made by the other creator meanwhile.
    if (setup_user_login(user_id, cabinet_id, password)) return true;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur vérification clé cabinet {}: {}", cabinet_id, e.what());
  }
  QN_LOG_WARNING("User {} n'a pas accès à la clé du cabinet {}", user_id, cabinet_id);
  return false;
}

bool KeyManager::setup_key_for_new_user(std::int64_t admin_user_id, std::int64_t new_user_id, std::int64_t cabinet_id,
                                        std::string_view password) {
  try {
    // Once a key exists the only way is to share it, which needs the administrator's key in the
    // key store. A failed check answers false rather than falling through to creation.
    if (cabinet_has_key(cabinet_id)) return share_cabinet_key(admin_user_id, new_user_id, cabinet_id, password);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur vérification clé cabinet {}: {}", cabinet_id, e.what());
    return false;
  }
  return create_cabinet_key_for_user(new_user_id, cabinet_id, password);
}

// Takes no lock and opens no transaction of its own: the check and the save run in the caller's
// session and stand or fall with it.
void KeyManager::create_initial_key(sql::Session& session, std::int64_t user_id, std::int64_t cabinet_id,
                                    std::string_view password) {
  if (CabinetKey::cabinet_has_key(session, cabinet_id)) {
    throw std::runtime_error("practice " + std::to_string(cabinet_id) + " already has a key");
  }
  CabinetKey::save(session, user_id, cabinet_id, encrypt_cabinet_key(generate_cabinet_key(), password), 1);
}

}  // namespace qn::services
