#include "app/factory.hpp"

#include <filesystem>

#include "app/models/tables.hpp"
#include "app/session_setup.hpp"
#include "app/utils/passwords.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn {

std::shared_ptr<App> create_app(const std::optional<std::string>& config_name) {
  const std::string mode = config::choose_mode(config_name);
  return create_app_from(config::config_table().get(mode));
}

std::shared_ptr<App> create_app_from(config::Config cfg) {
  auto app = std::make_shared<App>();
  if ((!cfg.secret_key || cfg.secret_key->size() < 32) && !cfg.testing) {
    throw StartupError("SECRET_KEY must contain at least 32 characters");
  }
  if (cfg.mode_name == "production" && cfg.encryption_redis_url.value_or("").empty()) {
    throw StartupError("ENCRYPTION_REDIS_URL is required in production");
  }
  app->config = std::move(cfg);
  setup_sessions(*app);
  check_key_store(*app);
  const auto& c = app->config;
  // Bind the database (no connection is opened here).
  models::register_foundation_tables();
  try {
    app->db = sql::Database::open(c);
  } catch (const std::invalid_argument& e) {
    throw StartupError(std::string("DATABASE_URL: ") + e.what());
  }
  // Test suites hash passwords with the minimum cost so that they stay fast.
  utils::set_password_hash_cost(c.testing ? utils::PasswordHashCost::minimum : utils::PasswordHashCost::interactive);
  if (!c.debug && !c.testing) {
    log::enable_file_log(std::filesystem::current_path());
  }
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::current_path() / "exports", ec);
  return app;
}

void prepare_database(App& app) {
  auto s = app.db->session();
  sql::sync_schema(s);
}

}  // namespace qn
