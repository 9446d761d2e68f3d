// The session, CSRF and login pieces of create_app, and its checks of the Redis servers.
#pragma once

namespace qn {

struct App;

// Step 8: the session store (in-process in the desktop edition or with SESSION_TYPE "memory",
// else Redis on REDIS_URL, pinged at once), the key-store client, the CSRF protection and the
// login manager. Throws StartupError when the session Redis does not answer.
void setup_sessions(App& app);

// Step 10, mode `production` only: the key store must keep no append-only file and no snapshots.
void check_key_store(App& app);

}  // namespace qn
