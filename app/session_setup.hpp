// The session, CSRF and login pieces of create_app, and its checks of the Redis servers.
#pragma once

namespace qn {

struct App;

// Step 8: the session store (in-process in the desktop edition or with SESSION_TYPE "memory",
// else Redis on REDIS_URL, pinged at once), the key-store client, the CSRF protection and the
// login manager. Throws StartupError when the session Redis does not answer.
void setup_sessions(App& app);

// The session hooks in the pipeline, the user loader, the login page and its message, the CSRF
// exemptions and the page globals (is_module_enabled, csrf_token, get_cabinet_background_settings,
// get_flashed_messages, current_user). Needs app.web and app.db.
void install_session_pipeline(App& app);

// Step 10, mode `production` only: the key store must keep no append-only file and no snapshots.
void check_key_store(App& app);

}  // namespace qn
