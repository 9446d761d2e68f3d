#include "app/factory.hpp"

#include <filesystem>

#include "app/models/tables.hpp"
#include "app/session_setup.hpp"
#include "app/utils/passwords.hpp"
#include "app/abonnement/routes.hpp"
#include "app/ai/routes.hpp"
#include "app/api/notifications.hpp"
#include "app/api/redis_api.hpp"
#include "app/api/sync_api.hpp"
#include "app/auth/routes.hpp"
#include "app/bilans/routes.hpp"
#include "app/blueprints/orthoptie/routes.hpp"
#include "app/comptabilite/routes.hpp"
#include "app/dem_test/routes.hpp"
#include "app/documents/routes.hpp"
#include "app/main/routes.hpp"
#include "app/parametres/routes.hpp"
#include "app/patients/routes.hpp"
#include "app/planning/routes.hpp"
#include "app/portail_patient/routes.hpp"
#include "app/public_booking/routes.hpp"
#include "app/reeducation/routes.hpp"
#include "app/session_types/routes.hpp"
#include "app/statistiques/routes.hpp"
#include "app/superadmin/routes.hpp"
#include "app/support/routes.hpp"
#include "app/support/support_files.hpp"
#include "app/taches/routes.hpp"
#include "framework/http/deadlock.hpp"
#include "framework/http/profiling.hpp"
#include "framework/http/web_app.hpp"
#include "app/utils/templating.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/environment.hpp"

namespace qn {

namespace {

// The page groups in their order of mounting. Groups built with their own prefix get none here.
void mount_page_groups(App& app) {
  auto& web = *app.web;
  web.register_group(make_auth_group(app), "/auth");
  web.register_group(make_patients_group(app), "/patients");
  web.register_group(make_comptabilite_group(app), "/comptabilite");
  web.register_group(make_bilans_group(app), "/bilans");
  web.register_group(make_dem_test_group(app), "/dem_test");
  web.register_group(make_ai_group(app), "/ai");
  web.register_group(make_superadmin_group(app));
  web.register_group(make_reeducation_group(app), "/reeducation");
  web.register_group(make_orthoptie_group(app), "/patients");
  web.register_group(make_taches_group(app), "/taches");
  web.register_group(make_planning_group(app), "/planning");
  web.register_group(make_portail_patient_group(app), "/portail-patient");
  web.register_group(make_statistiques_group(app), "/statistiques");
  web.register_group(make_abonnement_group(app));
  web.register_group(make_parametres_group(app));
  web.register_group(make_documents_group(app));
  web.register_group(make_session_types_group(app));
  web.register_group(make_redis_api_group(app), "/api/redis");
  web.register_group(make_notifications_group(app), "/api/notifications");
  web.register_group(make_sync_api_group(app), "/api/sync");
  web.register_group(make_support_files_group(app));
  web.register_group(make_support_group(app));
  web.register_group(make_main_group(app));
  web.register_group(make_public_booking_group(app));
}

http::WebAppOptions web_options(const config::Config& cfg) {
  http::WebAppOptions o;
  o.asset_version = cfg.asset_version;
  o.trusted_hosts = cfg.trusted_hosts;
  o.max_content_length = cfg.max_content_length;
  o.max_form_memory_size = cfg.max_form_memory_size;
  o.max_form_parts = cfg.max_form_parts;
  o.static_root = config::program_root() / "app" / "static";
  return o;
}

}  // namespace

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
  app->web = std::make_shared<http::WebApp>(web_options(app->config));
  http::install_security_headers(*app->web);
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
  http::ProfilingOptions profiling;
  profiling.slow_request_threshold_ms = c.slow_request_threshold_ms;
  profiling.slow_query_threshold_ms = c.slow_query_threshold_ms;
  http::register_request_profiling(*app->web, profiling);
  // The deadlock monitor lists PostgreSQL's blocking locks through this application's database.
  http::set_database_session_hooks(http::monitoring_hooks(app->db));
  mount_page_groups(*app);
  install_session_pipeline(*app);
  utils::install_templates(*app);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::current_path() / "exports", ec);
  return app;
}

void prepare_database(App& app) {
  auto s = app.db->session();
  sql::sync_schema(s);
}

}  // namespace qn
