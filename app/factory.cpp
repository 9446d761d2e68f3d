#include "app/factory.hpp"

#include <cstdlib>
#include <filesystem>

#include "app/planning/rendezvous_service.hpp"
#include "app/portail_patient/portal_service.hpp"
#include "app/services/ai/ai_service.hpp"

#include "app/middleware/session_tracker.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/email.hpp"
#include "app/models/patient.hpp"
#include "app/models/patient_lookup_index.hpp"
#include "app/models/planning.hpp"
#include "app/models/row_counts.hpp"
#include "app/module.hpp"
#include "app/options.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/encryption_service_v2.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/keys/key_store.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/services/mail/mssante_service.hpp"
#include "app/services/records/document_service.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/bilans/bilan_service.hpp"
#include "app/services/redis_counters.hpp"
#include "app/services/user_session_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/taches/board_queries.hpp"
#include "app/services/keys/stored_secrets.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "app/documents/document_docx_service.hpp"
#include "app/services/office/docx_service.hpp"
#include "app/services/office/onlyoffice_builder_service.hpp"
#include "app/services/office/office_conversion_service.hpp"
#include "app/services/office/office_security.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/session_setup.hpp"
#include "app/utils/passwords.hpp"
#include "app/utils/rate_limiter.hpp"
#include "app/utils/templating.hpp"
#include "config/config.hpp"
#include "framework/http/profiling.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/request.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/metrics/counters.hpp"
#include "framework/session/csrf.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/deadlock.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/environment.hpp"

namespace qn {

namespace {

// S3_LOOPBACK_ENDPOINT: the one S3 endpoint ("host:port") the storage may reach on this machine (a local
// object store, the test suite's stand-in); every other endpoint must not be loopback or link-local.
std::string s3_loopback_endpoint() {
  const char* v = std::getenv("S3_LOOPBACK_ENDPOINT");
  return v ? std::string(v) : std::string();
}

// The signed-in user of the request being served on this thread, for the field cipher.
std::optional<std::int64_t> request_user_id() {
  http::Request* req = http::current_request();
  if (!req || !session::login_manager(*req)) return std::nullopt;
  auto user = session::current_user(*req);
  if (!user) return std::nullopt;
  return user->auth_id();
}

// The practice key and the ciphers, once a key store exists.
void build_key_services(App& app) {
  if (!app.encryption_redis) return;
  const auto& c = *app.config;
  app.key_store = std::make_shared<services::KeyStore>(app.encryption_redis);
  app.key_manager = std::make_shared<services::KeyManager>(app.db, app.key_store, c.encryption_session_ttl);
  app.file_cipher = std::make_shared<services::EncryptionService>(*app.key_manager, app.main_store);
  app.field_cipher = std::make_shared<services::EncryptionServiceV2>(*app.key_manager, request_user_id,
                                                                     c.search_hash_pepper, c.secret_key);
}

}  // namespace

void mount_page_group(App& app, const Module& m) {
  if (!m.group) return;
  const http::PageGroup group = m.group(app);
  app.web->register_group(group, m.prefix);
  for (const auto& fn : m.csrf_exempt) {
    if (fn == "*") app.csrf->exempt_group(group.name());
    else app.csrf->exempt_endpoint(group.name() + "." + fn);
  }
  for (const auto& fn : group.csrf_exempt_functions()) app.csrf->exempt_endpoint(group.name() + "." + fn);
  if (app.limiter)
    for (const auto& [fn, limits] : group.route_limits()) app.limiter->limit_endpoint(group.name() + "." + fn, limits);
}

std::shared_ptr<App> create_app(const std::optional<std::string>& config_name) {
  const std::string mode = config::choose_mode(config_name);
  return create_app_from(config::config_table().get(mode));
}

std::shared_ptr<App> create_app_from(config::Config cfg) {
  if ((!cfg.secret_key || cfg.secret_key->size() < 32) && !cfg.testing) {
    throw StartupError("SECRET_KEY must contain at least 32 characters");
  }
  if (cfg.mode_name == "production" && cfg.encryption_redis_url.value_or("").empty()) {
    throw StartupError("ENCRYPTION_REDIS_URL is required in production");
  }
  auto app = std::make_shared<App>();
  app->config = std::make_shared<const config::Config>(std::move(cfg));
  const auto& c = *app->config;
  app->web = std::make_shared<http::WebApp>(options::web(c));
  http::install_security_headers(*app->web);
  setup_sessions(*app);
  try {
    app->redis = services::RedisService::init_app(c, app->main_store);
  } catch (const std::exception& e) {
    throw StartupError(e.what());
  }
  // Slow requests and deadlocks: the Redis service's counters in the server edition, an in-process sink
  // in the desktop one. Also the process-wide sink, which the deadlock monitor counts into.
  std::shared_ptr<metrics::CounterSink> counters;
  if (c.local_runtime) counters = std::make_shared<metrics::InMemoryCounters>();
  else counters = std::make_shared<services::RedisCounters>(app->redis);
  metrics::set_counters(counters);
  check_key_store(*app);
  register_module_tables();
  // Bind the database (no connection is opened here).
  try {
    app->db = sql::Database::open(c.database_url, options::pool(c));
  } catch (const std::invalid_argument& e) {
    throw StartupError(std::string("DATABASE_URL: ") + e.what());
  }
  build_key_services(*app);
  app->user_sessions = std::make_shared<services::UserSessionService>(
      app->db, services::UserSessionSettings{.timeout_minutes = c.session_timeout_minutes,
                                             .db_sync_interval = c.session_db_sync_interval,
                                             .record_ttl = c.user_session_ttl_seconds},
      app->redis);
  app->settings_cipher = std::make_shared<const crypto::SettingsCipher>(c.secret_key);
  app->storage = std::make_shared<services::StorageService>(app->db, app->settings_cipher,
                                                            services::StorageOptions{.upload_folder = c.upload_folder,
                                                                                     .guard_endpoints = true,
                                                                                     .loopback_endpoint = s3_loopback_endpoint()});
  app->storage_paths = std::make_shared<services::StoragePathService>(app->db, app->storage);
  app->patients = std::make_shared<services::PatientService>(app->redis, app->field_cipher,
                                                             std::function<sql::Timestamp()>{},
                                                             c.cache_ttl_patients_list);
  app->bilans = std::make_shared<qn::bilans::BilanService>(app->redis, app->storage);
  app->documents = std::make_shared<services::DocumentService>();
  app->document_docx = std::make_shared<qn::documents::DocumentDocxService>(app->db, app->storage);
  app->docx_reports = std::make_shared<services::DocxService>(app->storage);
  app->report_builder = std::make_shared<services::OnlyOfficeBuilderService>(app->storage, c.upload_folder);
  const bool production = c.mode_name == "production" || c.mode_name == "default";
  app->office = std::make_shared<services::office::OfficeSecurity>(
      app->db, app->settings_cipher,
      services::office::OfficeSecurity::Options{.secret_key = c.secret_key.value_or(""),
                                                .fallback_secret = c.onlyoffice_jwt_secret.value_or(""),
                                                .clock = {},
                                                // Production hands the document server no address it
                                                // was not given.
                                                .public_base_url = c.public_base_url_set || !production
                                                                       ? c.public_base_url
                                                                       : std::string()});
  services::OfficeConversionService::Options conversion_options;
  conversion_options.conversion_timeout = std::chrono::seconds(
      static_cast<std::int64_t>(static_cast<double>(conversion_options.conversion_timeout.count()) * c.test_time_scale));
  app->conversion = std::make_shared<services::OfficeConversionService>(app->db, app->office, conversion_options);
  app->mssante = std::make_shared<services::MSSanteService>(
      app->settings_cipher, services::MSSanteOptions{.extra_ca_file = c.mail_extra_ca_file,
                                                     .allow_private_hosts = c.mail_allow_private_hosts,
                                                     .message_id_domain = c.mssante_message_id_domain});
  app->email = std::make_shared<services::EmailService>(
      app->settings_cipher, app->mssante,
      services::EmailService::Options{.transport = {.extra_ca_file = c.mail_extra_ca_file,
                                                    .allow_private_hosts = c.mail_allow_private_hosts}, .debug = c.debug});
  app->ai = ai::AIService::create(*app);
  app->rendezvous = std::make_shared<services::RendezVousService>(
      app->redis, app->email, app->patients,
      services::RendezVousService::Options{.practitioners_ttl = c.cache_ttl_orthoptistes_list,
                                           .token_validity_days = c.patient_external_token_validity_days,
                                           .now = {}});
  app->portal = std::make_shared<portail_patient::PortalService>(app->storage);
  // Test suites hash passwords with the minimum cost so that they stay fast.
  utils::set_password_hash_cost(c.testing ? utils::PasswordHashCost::minimum : utils::PasswordHashCost::interactive);
  if (!c.debug && !c.testing) {
    log::enable_file_log(std::filesystem::current_path());
  }
  utils::init_rate_limiter(*app);
  auto profiling = options::profiling(c);
  profiling.counters = counters;
  http::register_request_profiling(*app->web, std::move(profiling));
  // The deadlock monitor lists PostgreSQL's blocking locks through this application's database.
  sql::set_database_session_hooks(sql::monitoring_hooks(app->db));
  utils::install_templates(*app);
  {
    // The mails are written outside any request: the self-completion link is built on the public address.
    std::string base = c.public_base_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::weak_ptr<http::WebApp> web = app->web;
    const auto absolute = [web, base](const char* endpoint) {
      return [web, base, endpoint](const std::string& token) {
        auto w = web.lock();
        if (!w) throw std::logic_error("application arrêtée");
        return base + w->url_for(endpoint, {{"token", token}});
      };
    };
    // The desktop edition has no patient portal: its mails offer no account.
    std::function<std::string(const std::string&)> compte_url;
    if (!c.local_runtime) compte_url = absolute("portail_patient.create_account");
    app->email->bind({.pages = app->templates,
                      .formulaire_url = absolute("patients.external_edit_patient"),
                      .compte_url = std::move(compte_url)});
  }
  for (const auto& m : all_modules()) mount_page_group(*app, m);
  // After every group: the guard names its endpoints, whichever group declares them.
  app->web->add_before_request(http::hook_order::office_guard,
                               [office = app->office](http::Request& req) { return office->guard(req); });
  install_session_pipeline(*app);
  middleware::init_session_tracker(*app);
  for (const auto& m : all_modules())
    if (m.install) m.install(*app);
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::current_path() / "exports", ec);
  return app;
}

namespace {

// A practice known only by its specialty's technical name (the bootstrap's, one created before the
// specialty records) is linked to the record every specialty page reads; the default specialties are
// seeded first. Commits.
void link_practice_specialties(sql::Session& s) {
  if (!s.scalar("SELECT 1 FROM cabinets WHERE specialty_id IS NULL LIMIT 1")) return;
  models::Specialty::insert_default_specialties(s);
  if (const auto n = models::Cabinet::migrate_specialty_type_to_id(s); n > 0)
    QN_LOG_INFO("Spécialité reliée pour {} cabinets", n);
  s.commit();
}

}  // namespace

void prepare_database(App& app) {
  auto s = app.db->session();
  sql::sync_schema(s);
  models::drop_superseded_email_indexes(s);
  // A log written before its counts were kept is counted once, at the first start that has them.
  if (models::EmailLogCount::fill_if_missing(s)) QN_LOG_INFO("Compteurs du journal des emails recalculés");
  // The back office's figures: triggers that keep the counts, installed and counted once.
  if (models::RowCounts::install(s)) QN_LOG_INFO("Compteurs du tableau de bord installés et recalculés");
  models::drop_superseded_audit_indexes(s);
  if (const auto n = models::Patient::fill_telephone_digits(s))
    QN_LOG_INFO("Chiffres du téléphone renseignés pour {} patients", n);
  models::install_patient_lookup_indexes(s);
  taches::install_task_text_indexes(s);
  // Appointments written before their folded reason was kept get it once, at the first start that has it.
  if (const auto n = models::RendezVous::fill_motif_search(s); n > 0) QN_LOG_INFO("Motifs de {} rendez-vous indexés", n);
  s.commit();
  link_practice_specialties(s);
  if (app.settings_cipher) services::check_stored_secrets(s, *app.settings_cipher);
}


}  // namespace qn
