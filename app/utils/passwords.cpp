#include "app/utils/passwords.hpp"

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "framework/log/logging.hpp"

namespace qn::utils {
namespace {

std::atomic<PasswordHashCost> current_cost{PasswordHashCost::interactive};
std::atomic<std::uint64_t> verifications{0};

using Clock = std::chrono::steady_clock;

// Requests that may wait for a slot, per slot: enough to keep the slots busy between two hashes, few
// enough that a flood leaves the server's threads to the other pages.
constexpr std::size_t kQueuePerSlot = 2;
// Busy refusals are written to the log as one count per this interval.
constexpr auto kRefusalReport = std::chrono::seconds(10);

struct PasswordGate {
  std::mutex mutex;
  std::condition_variable freed;
  std::size_t running = 0;
  std::size_t waiting = 0;
  std::size_t slots = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
  std::chrono::milliseconds wait{2000};
  std::size_t queue = kQueuePerSlot * slots;
  // Refusals not yet written to the log, and when the last count was.
  std::uint64_t refused = 0;
  Clock::time_point reported{};
};

PasswordGate& gate() {
  static PasswordGate g;
  return g;
}

// Under the gate's lock: the refusals to write now, with the time they cover (none while the last line is
// recent). The first refusal after a quiet interval is written at once.
std::pair<std::uint64_t, Clock::duration> refusals_due(PasswordGate& g, Clock::time_point now, bool any_time = false) {
  const bool first = g.reported == Clock::time_point{};
  if (g.refused == 0 || (!any_time && !first && now - g.reported < kRefusalReport)) return {0, {}};
  const auto covered = first ? Clock::duration{} : now - g.reported;
  g.reported = now;
  return {std::exchange(g.refused, 0), covered};
}

void report_refusals(std::pair<std::uint64_t, Clock::duration> due, std::size_t slots, std::size_t queue) {
  if (due.first == 0) return;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(due.second).count();
  QN_LOG_INFO("Serveur occupé: {} calcul(s) de mot de passe refusé(s) en {} s ({} emplacements, {} en attente au "
              "plus)",
              due.first, seconds, slots, queue);
}

void ensure_sodium() {
  static const int ready = sodium_init();
  if (ready < 0) throw std::runtime_error("libsodium indisponible");
}

}  // namespace

void set_password_hash_cost(PasswordHashCost cost) { current_cost = cost; }

PasswordWorkBusy::PasswordWorkBusy()
    : http::LoggedError(503, "Le serveur est momentanément occupé. Veuillez réessayer dans quelques instants.",
                        "every password slot stayed busy past the wait") {}

void set_password_work_limit(std::size_t slots, std::chrono::milliseconds wait, std::optional<std::size_t> queue) {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  // The refusals under the former limits are written now, and the next one at once.
  const auto due = refusals_due(g, Clock::now(), true);
  const std::size_t former_slots = g.slots, former_queue = g.queue;
  g.reported = {};
  g.slots = std::max<std::size_t>(slots, 1);
  g.wait = wait;
  g.queue = queue.value_or(kQueuePerSlot * g.slots);
  lock.unlock();
  g.freed.notify_all();
  report_refusals(due, former_slots, former_queue);
}

std::size_t password_work_slots() {
  std::lock_guard lock(gate().mutex);
  return gate().slots;
}

std::chrono::milliseconds password_work_wait() {
  std::lock_guard lock(gate().mutex);
  return gate().wait;
}

std::size_t password_work_queue() {
  std::lock_guard lock(gate().mutex);
  return gate().queue;
}

std::size_t password_work_waiting() {
  std::lock_guard lock(gate().mutex);
  return gate().waiting;
}

PasswordWorkSlot::PasswordWorkSlot() {
  auto& g = gate();
  std::unique_lock lock(g.mutex);
  bool freed = g.running < g.slots;
  // Past the queue the refusal comes at once: a request waiting here holds one of the server's threads.
  if (!freed && g.waiting < g.queue) {
    ++g.waiting;
    freed = g.freed.wait_for(lock, g.wait, [&g] { return g.running < g.slots; });
    --g.waiting;
  }
  if (freed) ++g.running;
  else ++g.refused;
  const auto due = refusals_due(g, Clock::now());
  const std::size_t slots = g.slots, queue = g.queue;
  lock.unlock();
  report_refusals(due, slots, queue);
  if (!freed) throw PasswordWorkBusy();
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
