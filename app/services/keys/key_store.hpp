// The volatile key store: where unwrapped practice keys and legacy file keys live while their users
// are signed in. Never the main Redis: in the server edition the dedicated Redis without persistence
// at ENCRYPTION_REDIS_URL, in the desktop edition an in-process store that the shell empties when it
// stops. The application factory builds it (App::encryption_redis).
#pragma once

#include <memory>

namespace qn::kv {
class Store;
}

namespace qn::services {

class KeyStore {
 public:
  // `store` may be null: a server mode started without ENCRYPTION_REDIS_URL.
  explicit KeyStore(std::shared_ptr<kv::Store> store) : store_(std::move(store)) {}

  // Throws std::runtime_error "Dedicated volatile key store is required" when there is no store.
  kv::Store& client() const;

 private:
  std::shared_ptr<kv::Store> store_;
};

}  // namespace qn::services
