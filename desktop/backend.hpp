// The desktop back end: a data folder turned into the application object (migrations, the desktop
// configuration, the schema of a new database, the single-practice rule), the first-run setup page and
// the desktop scope check.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "config/config.hpp"

namespace qn {
struct App;
}
namespace qn::sql {
class Database;
}

namespace qn::desktop {

inline constexpr const char* kSinglePractice = "Le prototype exige une base dédiée à un seul cabinet.";
inline constexpr const char* kSetupFailed = "Création impossible. Consultez le journal local.";
// The request-context entry that the local-network guard sets on requests from a paired secondary
// workstation; the main workstation's own window never carries it.
inline constexpr const char* kRemoteDevice = "REMOTE_DEVICE";
inline constexpr const char* kSetupPath = "/desktop/setup";
inline constexpr const char* kLoginPath = "/auth/login";

// The application for the data folder: migrates it (the caller may already hold application.lock),
// builds the `desktop` mode from `env` (the process environment by default, as configure_environment
// left it), creates and seeds the schema of an empty database, refuses a database holding more than one
// practice (DesktopError kSinglePractice), and adds the setup page and the scope check.
std::shared_ptr<App> create_backend(const std::filesystem::path& directory, bool startup_lock_held = false);
std::shared_ptr<App> create_backend(const std::filesystem::path& directory, const config::Env& env,
                                    bool startup_lock_held);
// The same, with `adjust` given the desktop configuration before the application is made from it.
std::shared_ptr<App> create_backend(const std::filesystem::path& directory, const config::Env& env,
                                    bool startup_lock_held, const std::function<void(config::Config&)>& adjust);

// The desktop templates behind the application's, the scope check and the route /desktop/setup.
void register_setup(App& app);

// What the first-run form hands to the setup.
struct SetupRequest {
  std::string cabinet;
  std::string specialty;  // orthoptiste or ophtalmologue
  std::string first_name;
  std::string last_name;
  std::string email;
  std::string password;
};

// Creates the practice, its administrator and the practice key in one BEGIN IMMEDIATE transaction.
// Answers false, changing nothing, when a practice already exists (a concurrent setup won); throws on
// any failure after rolling everything back.
bool create_local_practice(sql::Database& db, const SetupRequest& request);

}  // namespace qn::desktop
