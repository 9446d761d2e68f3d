// The rules of signing in: which user a login text and password open, the count of a client's failed
// attempts, where a sign-in may send the browser, and the super-administrator's host rule; and the
// AuthService that runs a sign-in, a sign-out and a user's own password change with their key store
// steps, tracked session and audit rows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/models/user.hpp"
#include "app/base/actor.hpp"

namespace qn::sql {
class Session;
}

namespace qn::services {
class KeyManager;
class EncryptionService;
class UserSessionService;
class Connections;
}  // namespace qn::services

namespace qn::auth {

struct Authentication {
  // The user signed in: an active user of an active practice whose password matched.
  std::optional<models::User> user;
  // For a refusal: the first user (by id) whose user name or e-mail equals the login text, if any.
  std::optional<std::int64_t> candidate_id;
  // For a refusal: the password was right, but for an active user of a practice switched off.
  bool practice_inactive = false;
};

// The users whose user name or e-mail equals `login` exactly, in any practice, are the candidates. The
// password is tried against each active candidate of an active practice, by id, and the first that
// matches signs in: a user name or e-mail taken in several practices locks nobody out. With no such
// candidate the password is checked against a decoy hash of the same cost, so that every refusal costs
// at least one hash verification. The candidates read, the connection goes back to the pool for the hashing
// (services::release_unless_pending).
Authentication authenticate(services::Connections& connections, const std::string& login, const std::string& password);

// The failed sign-ins recorded today (since 00:00 UTC of `now`'s day) for this client address, plus
// the attempt in hand.
int failed_attempt_count(sql::Session& s, const std::string& ip_address, sql::Timestamp now);

// A path of this site: one leading "/" followed by neither "/" nor "\", and no control character.
bool is_safe_next(std::string_view next);

// The super-administrator may sign in only through the host of SUPERADMIN_DOMAIN (scheme and trailing
// slashes left out, letter case ignored); every host passes when it is empty.
bool superadmin_host_allowed(std::string_view host, std::string_view superadmin_domain);

// What a sign-in form gives, with the host the browser asked for and the super-administrator's domain.
struct Credentials {
  std::string login;
  std::string password;
  std::string host;
  std::string superadmin_domain;
};

struct SignIn {
  enum class Outcome {
    signed_in,
    refused,     // no user for these credentials
    wrong_host,  // the super-administrator outside its own host
    practice_inactive,  // the right password of a user whose practice is switched off
  };
  Outcome outcome = Outcome::refused;
  std::optional<models::User> user;  // signed in
  std::string tracked_session;       // the tracked session opened; empty when none could be
  bool start_guide = false;          // the user's practice has not seen its start guide yet
  int failed_attempts = 0;           // refused: today's failures of the client address, this one included
};

class AuthService {
 public:
  // `keys` and `files` are null without a key store: a sign-in then opens no practice key.
  AuthService(std::shared_ptr<services::KeyManager> keys, std::shared_ptr<services::EncryptionService> files,
              std::shared_ptr<services::UserSessionService> sessions);

  // A successful sign-in unwraps the practice key into the key store, opens the tracked session (neither
  // step can stop it), records the last login and writes `login_success`. A refusal writes
  // `login_failed` for the first candidate and the security event of repeated failures; the
  // super-administrator outside its host gets `login_failed` alone.
  // The hashing, the key and the tracked session (each of which takes a connection of its own) run
  // while `connections` holds none; the writes take one again from it.
  SignIn sign_in(services::Connections& connections, const Credentials& c,
                 const services::audit::RequestContext& ctx) const;
  // The same on a session the caller keeps (a command, a test): held through the hashing.
  SignIn sign_in(sql::Session& s, const Credentials& c, const services::audit::RequestContext& ctx) const;

  // Drops the user's keys from the key store (a failure is logged) and writes `logout`.
  void sign_out(sql::Session& s, std::int64_t user_id, const services::audit::RequestContext& ctx) const;

  // The acting user's own password: http::UserError "Mot de passe actuel incorrect." and nothing changed
  // when `current` is not the stored one. Clears first use, ends the user's remember-me tokens, commits,
  // re-wraps the user's copy of the practice key (a failure is logged: the password stands), then writes
  // `password_change`. Answers the user as now stored.
  models::User change_password(sql::Session& s, const std::string& current, const std::string& password,
                               const services::Actor& actor) const;

 private:
  void open_keys(const models::User& user, const std::string& password) const;

  std::shared_ptr<services::KeyManager> keys_;
  std::shared_ptr<services::EncryptionService> files_;
  std::shared_ptr<services::UserSessionService> sessions_;
};

}  // namespace qn::auth
