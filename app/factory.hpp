// The application factory: one application object for the server, the desktop edition and the tests.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "config/config.hpp"

namespace qn::sql {
class Database;
}
namespace qn::tmpl {
class Environment;
}

namespace qn {

namespace kv {
class Store;
}
namespace session {
class SessionManager;
class Csrf;
class LoginManager;
}  // namespace session

// Start-up refused; the message is the operator-facing reason.
struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

namespace http {
class WebApp;
}

struct App {
  config::Config config;
  // The web application: router, page groups, hooks, static files, url_for.
  std::shared_ptr<http::WebApp> web;
  // Sessions, CSRF protection and the login manager (set up by create_app).
  std::shared_ptr<kv::Store> session_redis;  // server edition: the pool on REDIS_URL
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<session::Csrf> csrf;
  std::shared_ptr<session::LoginManager> login_manager;
  // The volatile key store: the Redis at ENCRYPTION_REDIS_URL, or an in-process store in the
  // desktop edition (emptied by the shell when it stops). Null in a server mode without the URL.
  std::shared_ptr<kv::Store> encryption_redis;
  // The data layer; connections open on first use, so building the application needs no database.
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<tmpl::Environment> templates;  // page templates with the display filters
};

// Builds the application for a mode (argument, else APP_CONFIG, else production).
std::shared_ptr<App> create_app(const std::optional<std::string>& config_name = std::nullopt);

// The same, over an explicit configuration (tests and the desktop back end).
std::shared_ptr<App> create_app_from(config::Config cfg);

// Creates the missing tables and columns of every declared table (the additive migration).
// Called by the launcher before serving and by the bootstrap command; not by create_app, so that
// building an application never needs a reachable database.
void prepare_database(App& app);

}  // namespace qn
