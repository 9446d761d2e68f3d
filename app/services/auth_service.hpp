// The rules of signing in: which user a login text and password open, the count of a client's failed
// attempts, where a sign-in may send the browser, and the super-administrator's host rule.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/user.hpp"

namespace qn::sql {
class Session;
}

namespace qn::services::auth {

struct Authentication {
  // The user signed in: an active user of an active practice whose password matched.
  std::optional<models::User> user;
  // For a refusal: the first user (by id) whose user name or e-mail equals the login text, if any.
  std::optional<std::int64_t> candidate_id;
};

// The users whose user name or e-mail equals `login` exactly, in any practice, are the candidates. The
// password is tried against each active candidate of an active practice, by id, and the first that
// matches signs in: a user name or e-mail taken in several practices locks nobody out.
Authentication authenticate(sql::Session& s, const std::string& login, const std::string& password);

// The failed sign-ins recorded today (since 00:00 UTC of `now`'s day) for this client address, plus
// the attempt in hand.
int failed_attempt_count(sql::Session& s, const std::string& ip_address, sql::Timestamp now);

// A path of this site: one leading "/" followed by neither "/" nor "\", and no control character.
bool is_safe_next(std::string_view next);

// The super-administrator may sign in only through the host of SUPERADMIN_DOMAIN (scheme and trailing
// slashes left out, letter case ignored); every host passes when it is empty.
bool superadmin_host_allowed(std::string_view host, std::string_view superadmin_domain);

}  // namespace qn::services::auth
