// The application factory: one application object for the server, the desktop edition and the tests.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/app.hpp"

namespace qn::config {
struct Config;
}

namespace qn {

// Start-up refused; the message is the operator-facing reason.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Builds the application for a mode (argument, else APP_CONFIG, else production).
std::shared_ptr<App> create_app(const std::optional<std::string>& config_name = std::nullopt);

// The same, over an explicit configuration (tests and the desktop back end).
std::shared_ptr<App> create_app_from(config::Config cfg);

// Creates the missing tables and columns of every table the modules declare (the additive migration).
// Called by the launcher before serving and by the bootstrap command; not by create_app, so that
// building an application never needs a reachable database.
void prepare_database(App& app);

}  // namespace qn
