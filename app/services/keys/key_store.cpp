/*
 * Hands out the key store, or throws when there is none, which KeyManager's callers catch like any
 * store error.
 */
#include "app/services/keys/key_store.hpp"

#include <stdexcept>

#include "framework/kv/store.hpp"

namespace qn::services {

kv::Store& KeyStore::client() const {
  if (!store_) throw std::runtime_error("Dedicated volatile key store is required");
  return *store_;
}

}  // namespace qn::services
