// Password hashes: libsodium's Argon2id in its self-describing text form (method, limits and salt
// included, well under the 255 characters of the column).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/http/logged_error.hpp"

namespace qn::utils {

enum class PasswordHashCost { interactive, minimum };

// The cost of new hashes for the whole process; the testing mode takes the minimum.
void set_password_hash_cost(PasswordHashCost cost);

// Every hash and check holds one of the process's password slots while Argon2 runs (64 MiB each at the
// interactive cost): as many slots as cores, so a burst of sign-ins costs at most that many times the
// memory, whatever the number of requests. A request that finds them all taken waits a little in a short
// queue, then is refused with PasswordWorkBusy, which the pages answer as 503 with Retry-After (JSON for
// JSON routes); past the queue it is refused at once, so that a flood of sign-ins holds only a few of the
// server's threads and the practice's pages keep the others. Refusals are logged as a count now and then,
// not one line each.
struct PasswordWorkBusy : http::LoggedError {
  PasswordWorkBusy();
};
// The slots, the wait for one and how many requests may wait; the defaults are the cores (16 at most),
// two seconds and twice the slots (`queue` left out: twice the slots given).
void set_password_work_limit(std::size_t slots, std::chrono::milliseconds wait,
                             std::optional<std::size_t> queue = std::nullopt);
std::size_t password_work_slots();
std::chrono::milliseconds password_work_wait();
std::size_t password_work_queue();
// The requests waiting for a slot now.
std::size_t password_work_waiting();

// One slot held for the scope; throws PasswordWorkBusy when none frees within the wait.
class PasswordWorkSlot {
 public:
  PasswordWorkSlot();
  ~PasswordWorkSlot();
  PasswordWorkSlot(const PasswordWorkSlot&) = delete;
  PasswordWorkSlot& operator=(const PasswordWorkSlot&) = delete;
};

std::string hash_password(std::string_view password);
// False for a wrong password and for a stored text that is not a hash of ours.
bool verify_password(std::string_view stored_hash, std::string_view password);

// A hash of a random password made once per cost, at the current cost: what a sign-in checks the typed
// password against when no user's hash is to be checked, so that an unknown or inactive name costs the
// same Argon2 work as a known one and the answer time does not tell them apart.
const std::string& decoy_password_hash();
// verify_password against decoy_password_hash(), whose answer is always false.
void verify_decoy_password(std::string_view password);

// Hash verifications run by this process (verify_password calls that reached libsodium).
std::uint64_t password_verifications();

}  // namespace qn::utils
