// Password hashes: libsodium's Argon2id in its self-describing text form (method, limits and salt
// included, well under the 255 characters of the column).
#pragma once

#include <string>
#include <string_view>

namespace qn::utils {

enum class PasswordHashCost { interactive, minimum };

// The cost of new hashes for the whole process; the testing mode takes the minimum.
void set_password_hash_cost(PasswordHashCost cost);

std::string hash_password(std::string_view password);
// False for a wrong password and for a stored text that is not a hash of ours.
bool verify_password(std::string_view stored_hash, std::string_view password);

}  // namespace qn::utils
