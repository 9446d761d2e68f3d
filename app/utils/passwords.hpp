// Password hashes: libsodium's Argon2id in its self-describing text form (method, limits and salt
// included, well under the 255 characters of the column).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qn::utils {

enum class PasswordHashCost { interactive, minimum };

// The cost of new hashes for the whole process; the testing mode takes the minimum.
void set_password_hash_cost(PasswordHashCost cost);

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
