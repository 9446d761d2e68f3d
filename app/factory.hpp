// The application factory: one application object for the server, the desktop edition and the tests.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/config.hpp"

namespace qn {

// Start-up refused; the message is the operator-facing reason.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct App {
  config::Config config;
};

// Builds the application for a mode (argument, else APP_CONFIG, else production).
std::shared_ptr<App> create_app(const std::optional<std::string>& config_name = std::nullopt);

// The same, over an explicit configuration (tests and the desktop back end).
std::shared_ptr<App> create_app_from(config::Config cfg);

}  // namespace qn
