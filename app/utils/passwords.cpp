#include "app/utils/passwords.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace qn::utils {
namespace {

std::atomic<PasswordHashCost> current_cost{PasswordHashCost::interactive};
std::atomic<std::uint64_t> verifications{0};

struct PasswordGate {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t running = 0;
  std::size_t waiting = 0;
  std::size_t slots = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  std::chrono::milliseconds wait{2000};
};

PasswordGate& gate() {
  static PasswordGate g;
  return g;
}

void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium indisponible");
}

}  // namespace

void set_password_hash_cost(PasswordHashCost cost) { current_cost = cost; }

PasswordWorkBusy::PasswordWorkBusy()
    : http::HttpError(503, "Le serveur est momentanément occupé. Veuillez réessayer dans quelques instants.",
                      "every password slot stayed busy past the wait") {}

void set_password_work_limit(std::size_t slots, std::chrono::milliseconds wait) {
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    g.slots = std::max<std::size_t>(slots, 1);
    g.wait = wait;
  }
  g.freed.notify_all();
}

std::size_t password_work_slots() {
  std::lock_guard lock(gate().mutex);
  return gate().slots;
}

std::chrono::milliseconds password_work_wait() {
  std::lock_guard lock(gate().mutex);
  return gate().wait;
}

std::size_t password_work_waiting() {
  std::lock_guard lock(gate().mutex);
  return gate().waiting;
}

PasswordWorkSlot::PasswordWorkSlot() {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  ++g.waiting;
  const bool freed = g.freed.wait_for(lock, g.wait, [&g] { return g.running < g.slots; });
  --g.waiting;
  if (!freed) throw PasswordWorkBusy();
  ++g.running;
}

PasswordWorkSlot::~PasswordWorkSlot() {
  auto& g = gate();
  {
    std::lock_guard lock(g.mutex);
    --g.running;
  }
  g.freed.notify_one();
}

std::string hash_password(std::string_view password) {
  ensure_sodium();
  const bool minimum = current_cost == PasswordHashCost::minimum;
  char out[crypto_pwhash_STRBYTES];
  PasswordWorkSlot slot;
  if (crypto_pwhash_str(out, password.data(), password.size(),
                        minimum ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE,
                        minimum ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0) {
    throw std::runtime_error("hachage du mot de passe impossible (mémoire insuffisante)");
  }
  return out;
}

bool verify_password(std::string_view stored_hash, std::string_view password) {
  ensure_sodium();
  if (stored_hash.empty() || stored_hash.size() >= crypto_pwhash_STRBYTES) {
    // Same work as for a real hash, so that a user without one is not told apart by the answer time.
    verify_decoy_password(password);
    return false;
  }
  std::string h(stored_hash);  // must be NUL-terminated
  PasswordWorkSlot slot;
  verifications.fetch_add(1, std::memory_order_relaxed);
  return crypto_pwhash_str_verify(h.c_str(), password.data(), password.size()) == 0;
}

const std::string& decoy_password_hash() {
  // Random bytes as the password: no typed text can match it.
  const auto make = [] {
    ensure_sodium();
    unsigned char secret[32];
    randombytes_buf(secret, sizeof secret);
    return hash_password(std::string_view(reinterpret_cast<const char*>(secret), sizeof secret));
  };
  if (current_cost == PasswordHashCost::minimum) {
    static const std::string minimum = make();
    return minimum;
  }
  static const std::string interactive = make();
  return interactive;
}

void verify_decoy_password(std::string_view password) { (void)verify_password(decoy_password_hash(), password); }

std::uint64_t password_verifications() { return verifications.load(std::memory_order_relaxed); }

}  // namespace qn::utils
