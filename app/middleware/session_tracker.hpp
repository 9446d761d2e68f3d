// The session tracker: a before-request hook that keeps each signed-in browser's tracked session alive
// (Redis lifetime at every request, database row at most every SESSION_DB_SYNC_INTERVAL seconds) and
// opens one for a signed-in browser that has none. Static files, the Redis administration API and the
// notifications API are not tracked. The same hook signs out, at its next request (static files aside),
// a browser whose user or practice the back office switched off, or whose user's password changed since
// it signed in; nothing else here stops a request.
#pragma once

#include <string_view>

namespace qn {
struct App;
}
namespace qn::http {
class Request;
}
namespace qn::models {
struct User;
}
namespace qn::services {
class UserSessionService;
}

namespace qn::middleware {

// The sign-in page's message after the back office switched the user, or its practice, off: the browser's
// next request ends its session (the hook signs it out and sends it to the sign-in page).
inline constexpr const char* kUserSwitchedOff = "Votre compte est désactivé. Contactez l'administrateur de votre cabinet.";
inline constexpr const char* kPracticeSwitchedOff =
    "Votre cabinet est désactivé. Contactez l'administrateur de la plateforme.";
// The sign-in page's message after the user's password changed since this browser signed in (set by an
// administrator, or by the user in another browser).
inline constexpr const char* kPasswordChanged =
    "Votre mot de passe a été modifié. Veuillez vous reconnecter avec le nouveau mot de passe.";

// Server-side session entries of the tracker.
inline constexpr const char* kUserSessionId = "user_session_id";
inline constexpr const char* kLastDbSessionSync = "last_db_session_sync";
// What the browser's sign-in knew of the password (a digest of its hash, never the hash itself).
inline constexpr const char* kPasswordStamp = "password_stamp";

// Registers the hook on the application (after the rate limiter, before the request timer).
void init_session_tracker(App& app);

// Whether requests to this path renew nothing.
bool is_untracked_path(std::string_view path);

// Left in a request whose tracked session record was already renewed (together with another read of
// the same store), so that the tracker does not renew it again.
struct SessionRenewed {};

// After users change their own password in this browser: it stays signed in, while their other browsers,
// signed in under the old password, are signed out at their next request.
void keep_signed_in(http::Request& req, const models::User& user);

// Ends the browser's tracked session and forgets it in the server-side session; true when a row was ended.
bool invalidate_current_session(http::Request& req, services::UserSessionService& sessions);

}  // namespace qn::middleware
