// Configuration: base settings read from the environment once, and the table of named modes.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qn::config {

using Env = std::map<std::string, std::string>;

// Loading failed (missing required variable, non-numeric value, unknown mode).
struct ConfigError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct AiProviderDefaults {
  std::string name;      // openai, ollama, anthropic, google, groq
  std::string api_key;   // empty for ollama
  std::string base_url;  // ollama only
  std::string model;
  bool enabled = false;
};

// The addresses (scheme, host, optional port; no path) of the hosted AI services the adapters, the streamed
// chat and the model lists call: the official ones unless the environment names others (OPENAI_API_URL,
// ANTHROPIC_API_URL, GOOGLE_API_URL, GROQ_API_URL, OPENROUTER_API_URL, CEREBRAS_API_URL, MISTRAL_API_URL,
// OLLAMA_CLOUD_API_URL), as the test suite does to reach its stand-in.
struct AiServiceHosts {
  std::string openai = "https://api.openai.com";
  std::string anthropic = "https://api.anthropic.com";
  std::string google = "https://generativelanguage.googleapis.com";
  std::string groq = "https://api.groq.com";
  std::string openrouter = "https://openrouter.ai";
  std::string cerebras = "https://api.cerebras.ai";
  std::string mistral = "https://api.mistral.ai";
  std::string ollama_cloud = "https://ollama.com";
};

struct Config {
  std::string mode_name;
  bool debug = false;
  bool testing = false;
  // QN_TEST_TIME_SCALE, read in the testing mode only: the factor a slow test machine puts on the waits
  // for outside services (the office conversion's), 1 to 100.
  double test_time_scale = 1.0;
  bool local_runtime = false;  // LOCAL_RUNTIME: the desktop edition

  std::optional<std::string> secret_key;
  std::string database_url;
  int db_pool_size = 20;
  int db_max_overflow = 40;
  int db_pool_timeout = 30;
  int db_pool_recycle = 3600;
  // RATELIMIT_DEFAULT_PER_MINUTE, RATELIMIT_DEFAULT_PER_HOUR: the request limits of every route without
  // limits of its own, per client (a load test raises them).
  int ratelimit_default_per_minute = 500;
  int ratelimit_default_per_hour = 15000;
  bool db_pool_enabled = true;       // off in the desktop mode (SQLite, busy time-out only)
  int db_connect_timeout = 10;
  int sqlite_busy_timeout = 20;
  std::string db_application_name = "Quillarion";
  std::string trusted_proxy_cidrs;   // comma-separated text as given

  std::optional<std::string> encryption_redis_url;
  std::string redis_url;
  std::string session_type;
  int session_timeout_minutes = 30;
  int session_db_sync_interval = 300;
  int user_session_ttl_seconds = 1800;
  std::string cache_redis_url;
  int cache_default_timeout = 300;
  int cache_ttl_patients_list = 300;
  int cache_ttl_dashboard_stats = 600;
  int cache_ttl_orthoptistes_list = 3600;
  int cache_ttl_rdv_calendar = 300;
  int patient_external_token_validity_days = 3;  // the self-completion link's lifetime
  int slow_request_threshold_ms = 400;
  int slow_query_threshold_ms = 200;
  int redis_max_connections = 50;

  std::filesystem::path upload_folder;
  std::filesystem::path export_folder;
  // EXPORT_CLEANUP_DELAY: seconds a practice's data archive stays downloadable before it is deleted;
  // SUPPORT_CONTACT_EMAIL: the installation's support address, printed in that archive's README.
  int export_cleanup_delay = 300;
  std::string support_contact_email;
  std::vector<std::string> allowed_extensions{"jpg", "jpeg", "png", "pdf"};
  std::string search_hash_pepper;
  int encryption_session_ttl = 43200;
  std::string asset_version = "5";
  std::optional<std::string> onlyoffice_jwt_secret;
  // ONLYOFFICE_DESKTOP_PATH: the local office editor, from the desktop settings file.
  std::optional<std::string> onlyoffice_desktop_path;
  // MSSANTE_SMTP_HOST: the secure-messaging relay a new account starts with; MSSANTE_MESSAGE_ID_DOMAIN: the
  // Message-ID domain of a secure message whose sender has no at-sign.
  std::string mssante_smtp_host = "smtp.mssante.fr";
  std::string mssante_message_id_domain = "mssante.fr";
  std::vector<AiProviderDefaults> ai_providers;
  AiServiceHosts ai_hosts;
  // AI_ALLOW_PRIVATE_HOSTS: AI services may be reached on loopback or a private network (off in the server
  // edition; on in the desktop edition, whose Ollama runs on the same computer).
  bool ai_allow_private_hosts = false;
  // MAIL_EXTRA_CA_FILE, read in the testing mode only: authorities trusted for mail relays besides the
  // system's store (the test relay's own), so that no other mode can be told to trust a private one.
  std::optional<std::string> mail_extra_ca_file;
  // MAIL_ALLOW_PRIVATE_HOSTS: practices may use a mail relay on loopback or a private network (off unless
  // the operator runs such a relay).
  bool mail_allow_private_hosts = false;
  // PSC_BASE_URL: the Pro Santé Connect identity provider (scheme and host, no path); PUBLIC_BASE_URL: the
  // address the installation is reached at, for the sign-in callback built outside a request;
  // PSC_CA_FILE, read in the testing mode only: the authorities trusted for the provider instead of the
  // system's (the test provider's own).
  std::string psc_base_url = "https://auth.esw.esante.gouv.fr";
  std::string public_base_url = "http://localhost:5000";
  bool public_base_url_set = false;  // PUBLIC_BASE_URL given rather than defaulted
  std::optional<std::string> psc_ca_file;

  // Session store and cookies.
  bool session_permanent = false;
  std::string session_key_prefix = "quillarion:";
  int session_lifetime_seconds = 7200;
  bool session_cookie_secure = true;
  bool session_cookie_httponly = true;
  std::string session_cookie_samesite = "Lax";
  bool remember_cookie_secure = true;
  bool remember_cookie_httponly = true;
  std::string remember_cookie_samesite = "Lax";
  int redis_health_check_interval = 30;

  // CSRF: csrf_time_limit empty means tokens never expire.
  bool csrf_enabled = true;
  std::optional<int> csrf_time_limit = 3600;
  bool csrf_ssl_strict = true;

  // Request limits.
  std::size_t max_content_length = 16'777'216;
  std::size_t max_form_memory_size = 500'000;
  std::size_t max_form_parts = 1000;

  // Empty means every host is accepted.
  std::vector<std::string> trusted_hosts;

  const AiProviderDefaults* ai_provider(const std::string& name) const;
};

// The program's root folder, the one that holds app/templates and app/static: share/quillarion
// beside the program's bin folder once installed, or in the build folder (found from the running
// program's own location, never from the source tree's path).
const std::filesystem::path& program_root();

// Pure builders over an explicit environment (tests call these directly).
Config base_config(const Env& env);
Config mode_config(const std::string& mode, const Env& env);  // development, production, default, testing
Config desktop_config(const std::filesystem::path& data_dir, const Env& env);

// The process environment, captured once on first use; later changes are not seen.
const Env& process_env();

// The table of modes, built from process_env() on first use.
class ConfigTable {
 public:
  const Config& get(const std::string& mode) const;  // throws ConfigError for an unknown name
  bool contains(const std::string& mode) const;
  void add(const std::string& mode, Config cfg);       // used by the desktop back end
 private:
  std::map<std::string, Config> modes_;
};
ConfigTable& config_table();

// Read at each use, not captured.
std::string superadmin_domain();
// Mode chosen by create_app: the argument, else APP_CONFIG, else production.
std::string choose_mode(const std::optional<std::string>& arg);

// Reads NAME=VALUE lines into the environment without overriding set variables.
// Answers the number of variables it set.
int load_dotenv(const std::filesystem::path& file);
// Looks for .env in the working folder and its parents; nothing happens when none is found
// or after disable_dotenv() (the desktop edition writes its environment itself).
void load_dotenv_default();
void disable_dotenv();

}  // namespace qn::config
