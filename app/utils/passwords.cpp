#include "app/utils/passwords.hpp"

#include <sodium.h>

#include <atomic>
#include <stdexcept>

namespace qn::utils {
namespace {

std::atomic<PasswordHashCost> current_cost{PasswordHashCost::interactive};

void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium indisponible");
}

}  // namespace

void set_password_hash_cost(PasswordHashCost cost) { current_cost = cost; }

std::string hash_password(std::string_view password) {
  ensure_sodium();
  const bool minimum = current_cost == PasswordHashCost::minimum;
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(),
                        minimum ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        minimum ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("hachage du mot de passe impossible (mémoire insuffisante)");
  }
  return out;
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
  ensure_sodium();
  if (stored_hash.empty() || stored_hash.size() >= crypto_pwhash_STRBYTES) return false;
  std::string h(stored_hash);  // must be NUL-terminated
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

}  // namespace qn::utils
