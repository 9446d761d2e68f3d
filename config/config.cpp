/*
 * Turns environment variables into Config values and keeps them in a table of named modes.
 * process_env() copies the environment once; base_config() converts that text into the common
 * settings, and mode_config() or desktop_config() then changes what differs in one mode.
 * config_table() builds the server modes on first use and records failures in load_errors(), where
 * ConfigTable::get() finds them. load_dotenv() writes to the real environment, so it has to run
 * before the first call of process_env() for its values to reach the table. superadmin_domain()
 * and choose_mode() read the live environment instead.
 */
#include "config/config.hpp"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>

// Declared outside the namespace so that it names the C library's own variable and not a new one
// in qn::config.
extern char** environ;

namespace qn::config {
namespace {

// Keeps unset apart from empty: a missing name gives nullopt, while "NAME=" gives an optional
// holding an empty string. Callers that treat both alike go through get_nonempty_or() or test for
// it themselves.
std::optional<std::string> get(const Env& env, const std::string& name) {
  auto it = env.find(name);
  if (it == env.end()) return std::nullopt;
  return it->second;
}

// Variables marked "empty counts as unset".
std::string get_nonempty_or(const Env& env, const std::string& name, const std::string& def) {
  auto v = get(env, name);
  return (v && !v->empty()) ? *v : def;
}

// The default stands in for an unset variable only. One that is set but empty or blank throws, so
// "DB_POOL_SIZE=" stops the loading of the mode instead of giving 20.
int get_int(const Env& env, const std::string& name, int def) {
  auto v = get(env, name);
  if (!v) return def;
  // Surrounding blanks are tolerated, like int() does; anything else is an error.
  std::string s = *v;
  auto b = s.find_first_not_of(" \t\r\n");
  auto e = s.find_last_not_of(" \t\r\n");
  // For text made of blanks alone both searches give npos, so b is tested before it is used in
  // substr.
  s = b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
  // std::from_chars reads a minus sign but refuses a plus, so a leading plus is dropped first: "
  // +20 " becomes "20".
  if (!s.empty() && s[0] == '+') s.erase(0, 1);
  int out = 0;
  // from_chars stops at the first character that does not fit and still reports success, so ptr
  // must have reached the end: "20s" reads 20, leaves ptr on the "s" and is refused. A number too
  // large for int is refused through ec.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) {
    throw ConfigError("Invalid integer value for " + name + ": '" + *v + "'");
  }
  return out;
}

// Only the word "true", in whatever case, switches a setting on. "1", "yes" and "true" with a
// blank beside it all count as false, without an error.
bool is_true(const std::optional<std::string>& v) {
  if (!v) return false;
  std::string s = *v;
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s == "true";
}

// Builds one entry per row of specs, in that order, with variable names made from the prefix:
// OLLAMA gives OLLAMA_BASE_URL, OLLAMA_MODEL and OLLAMA_ENABLED. A row with url set reads an
// address and leaves api_key empty; the others read a key and leave base_url empty. A provider
// that is not enabled is still listed.
std::vector<AiProviderDefaults> ai_providers(const Env& env) {
  struct Spec { const char* name; const char* prefix; const char* model; bool url; };
  static const Spec specs[] = {
      {"openai", "OPENAI", "gpt-4", false},
      {"ollama", "OLLAMA", "llama2", true},
      {"anthropic", "ANTHROPIC", "claude-3-sonnet-20240229", false},
      {"google", "GOOGLE", "gemini-pro", false},
      {"groq", "GROQ", "llama3-70b-8192", false},
  };
  std::vector<AiProviderDefaults> out;
  for (const auto& s : specs) {
    std::string p = s.prefix;
    AiProviderDefaults d;
    d.name = s.name;
    if (s.url) {
      d.base_url = get_nonempty_or(env, p + "_BASE_URL", "http://localhost:11434");
    } else {
      d.api_key = get(env, p + "_API_KEY").value_or("");
    }
    d.model = get_nonempty_or(env, p + "_MODEL", s.model);
    d.enabled = is_true(get(env, p + "_ENABLED"));
    out.push_back(std::move(d));
  }
  return out;
}

// Consulted by load_dotenv_default() alone; a direct call of load_dotenv() reads its file whatever
// this says.
bool dotenv_disabled = false;

}  // namespace

// The pointer leads into this Config's own vector, so it lasts only as long as that Config and its
// list stay unchanged. An unknown name gives nullptr, and case matters.
const AiProviderDefaults* Config::ai_provider(const std::string& name) const {
  for (const auto& p : ai_providers)
    if (p.name == name) return &p;
  return nullptr;
}

namespace {

// The first folder, from the program's own folder upwards, that holds share/quillarion with the
// page templates: the install prefix (bin/../share/quillarion) or the build folder, where the build
// links share/quillarion/app to the tree's data files.
std::filesystem::path locate_program_root() {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Climbs one folder at a time. For /opt/q/bin/prog it tries /opt/q/bin/share/quillarion, then
    // /opt/q/share/quillarion, and so on up.
    for (fs::path dir = exe.parent_path();; dir = dir.parent_path()) {
      const fs::path candidate = dir / "share" / "quillarion";
      if (fs::is_directory(candidate / "app" / "templates", ec)) return candidate;
      // The root folder is its own parent; without this test the loop would never end when no
      // folder matches.
      if (dir == dir.parent_path()) break;
    }
  }
  // A program copied elsewhere alone: the working folder, as the operator started it.
  return fs::current_path(ec);
}

}  // namespace

// The search runs once, on the first call, and its answer is kept. If it fell back to the working
// folder, a later change of folder does not alter the result.
const std::filesystem::path& program_root() {
  static const std::filesystem::path root = locate_program_root();
  return root;
}

// Fills the settings that the modes share and throws ConfigError at the first value it cannot use.
// Each mode starts from this result, so a bad number in one variable fails every mode built from
// the same environment.
Config base_config(const Env& env) {
  Config c;
  auto db = get(env, "DATABASE_URL");
  // Only the presence of an address is tested, not its scheme: desktop_config() passes a sqlite
  // address through here.
  if (!db || db->empty()) {
    throw ConfigError("DATABASE_URL environment variable is required - SQLite is no longer supported");
  }
  c.database_url = *db;
  c.secret_key = get(env, "SECRET_KEY");
  c.db_pool_size = get_int(env, "DB_POOL_SIZE", 20);
  c.db_max_overflow = get_int(env, "DB_MAX_OVERFLOW", 40);
  c.db_pool_timeout = get_int(env, "DB_POOL_TIMEOUT", 30);
  c.db_pool_recycle = get_int(env, "DB_POOL_RECYCLE", 3600);
  c.ratelimit_default_per_minute = get_int(env, "RATELIMIT_DEFAULT_PER_MINUTE", 500);
  c.ratelimit_default_per_hour = get_int(env, "RATELIMIT_DEFAULT_PER_HOUR", 15000);
  c.trusted_proxy_cidrs = get(env, "TRUSTED_PROXY_CIDRS").value_or("");
  c.encryption_redis_url = get(env, "ENCRYPTION_REDIS_URL");
  c.redis_url = get_nonempty_or(env, "REDIS_URL", "redis://localhost:6379/0");
  c.session_type = get_nonempty_or(env, "SESSION_TYPE", "redis");
  c.session_timeout_minutes = get_int(env, "SESSION_TIMEOUT_MINUTES", 30);
  c.session_db_sync_interval = get_int(env, "SESSION_DB_SYNC_INTERVAL", 300);
  c.user_session_ttl_seconds = get_int(env, "USER_SESSION_TTL_SECONDS", 1800);
  c.cache_redis_url = get_nonempty_or(env, "CACHE_REDIS_URL", "redis://localhost:6379/1");
  c.cache_default_timeout = get_int(env, "CACHE_DEFAULT_TIMEOUT", 300);
  c.cache_ttl_patients_list = get_int(env, "CACHE_TTL_PATIENTS_LIST", 300);
  c.cache_ttl_dashboard_stats = get_int(env, "CACHE_TTL_DASHBOARD_STATS", 600);
  c.cache_ttl_orthoptistes_list = get_int(env, "CACHE_TTL_ORTHOPTISTES_LIST", 3600);
  c.cache_ttl_rdv_calendar = get_int(env, "CACHE_TTL_RDV_CALENDAR", 300);
  c.patient_external_token_validity_days = get_int(env, "PATIENT_EXTERNAL_TOKEN_VALIDITY_DAYS", 3);
  c.slow_request_threshold_ms = get_int(env, "SLOW_REQUEST_THRESHOLD_MS", 400);
  c.slow_query_threshold_ms = get_int(env, "SLOW_QUERY_THRESHOLD_MS", 200);
  c.redis_max_connections = get_int(env, "REDIS_MAX_CONNECTIONS", 50);
  c.upload_folder = program_root() / "uploads";
  c.export_folder = program_root() / "exports";
  c.export_cleanup_delay = get_int(env, "EXPORT_CLEANUP_DELAY", 300);
  c.support_contact_email = get(env, "SUPPORT_CONTACT_EMAIL").value_or("");
  c.search_hash_pepper = get(env, "SEARCH_HASH_PEPPER").value_or("");
  c.encryption_session_ttl = get_int(env, "ENCRYPTION_SESSION_TTL", 43200);
  c.asset_version = get(env, "ASSET_VERSION").value_or("5");
  c.onlyoffice_jwt_secret = get(env, "ONLYOFFICE_JWT_SECRET");
  c.mssante_smtp_host = get_nonempty_or(env, "MSSANTE_SMTP_HOST", "smtp.mssante.fr");
  c.mssante_message_id_domain = get_nonempty_or(env, "MSSANTE_MESSAGE_ID_DOMAIN", "mssante.fr");
  c.ai_providers = ai_providers(env);
  const auto host = [&](const char* name, std::string& field) {
    field = get_nonempty_or(env, name, field);
    while (field.ends_with('/')) field.pop_back();
  };
  host("OPENAI_API_URL", c.ai_hosts.openai);
  host("ANTHROPIC_API_URL", c.ai_hosts.anthropic);
  host("GOOGLE_API_URL", c.ai_hosts.google);
  host("GROQ_API_URL", c.ai_hosts.groq);
  host("OPENROUTER_API_URL", c.ai_hosts.openrouter);
  host("CEREBRAS_API_URL", c.ai_hosts.cerebras);
  host("MISTRAL_API_URL", c.ai_hosts.mistral);
  host("OLLAMA_CLOUD_API_URL", c.ai_hosts.ollama_cloud);
  c.ai_allow_private_hosts = is_true(get(env, "AI_ALLOW_PRIVATE_HOSTS"));
  c.psc_base_url = get_nonempty_or(env, "PSC_BASE_URL", "https://auth.esw.esante.gouv.fr");
  c.public_base_url = get_nonempty_or(env, "PUBLIC_BASE_URL", "http://localhost:5000");
  // Recorded apart because the address alone cannot tell: an operator may have given the very text
  // that is the default.
  if (auto v = get(env, "PUBLIC_BASE_URL"); v && !v->empty()) c.public_base_url_set = true;
  c.mail_allow_private_hosts = is_true(get(env, "MAIL_ALLOW_PRIVATE_HOSTS"));
  return c;
}

// Each known mode takes base_config() and then overrides it, so the order matters: an override
// made earlier would be lost. Mode names are matched exactly, and an unknown one throws.
Config mode_config(const std::string& mode, const Env& env) {
  if (mode == "development") {
    Config c = base_config(env);
    c.debug = true;
    c.session_cookie_secure = false;
    c.csrf_time_limit.reset();
    c.csrf_ssl_strict = false;
    auto dev = get(env, "DEV_DATABASE_URL");
    // Replaces the address only after base_config() has demanded DATABASE_URL, so development
    // needs that variable even when DEV_DATABASE_URL is given.
    if (dev && !dev->empty()) c.database_url = *dev;
    c.mode_name = mode;
    return c;
  }
  if (mode == "production" || mode == "default") {
    Config c = base_config(env);
    c.debug = false;
    c.session_cookie_secure = true;
    c.csrf_time_limit = 3600;
    c.mode_name = mode;
    return c;
  }
  if (mode == "testing") {
    Config c = base_config(env);
    c.testing = true;
    if (auto scale = get(env, "QN_TEST_TIME_SCALE"); scale && !scale->empty()) {
      char* end = nullptr;
      const double d = std::strtod(scale->c_str(), &end);
      // The whole text must be a number from 1 to 100, otherwise the factor stays at 1.0 without
      // an error: "2.5" is taken, while "2x" and "0.5" are ignored.
      if (end && *end == '\0' && d >= 1.0 && d <= 100.0) c.test_time_scale = d;
    }
    if (auto ca = get(env, "MAIL_EXTRA_CA_FILE"); ca && !ca->empty()) c.mail_extra_ca_file = *ca;
    if (auto ca = get(env, "PSC_CA_FILE"); ca && !ca->empty()) c.psc_ca_file = *ca;
    c.csrf_enabled = false;
    c.session_cookie_secure = false;
    c.mode_name = mode;
    return c;
  }
  throw ConfigError("Unknown configuration mode: '" + mode + "'");
}

// Works on a copy of the environment whose DATABASE_URL is overwritten, so a server address set on
// the same computer is not used and a missing one is no error. The other variables still count,
// and a number among them that cannot be read still throws.
Config desktop_config(const std::filesystem::path& data_dir, const Env& env) {
  Env with_db = env;
  auto abs = std::filesystem::absolute(data_dir / "quillarion.sqlite3").generic_string();
  with_db["DATABASE_URL"] = "sqlite:///" + abs;
  Config c = base_config(with_db);
  c.mode_name = "desktop";
  c.local_runtime = true;
  c.session_type = "memory";
  c.debug = false;
  c.session_cookie_secure = false;
  c.remember_cookie_secure = false;
  c.trusted_hosts = {"127.0.0.1"};
  c.upload_folder = data_dir / "uploads";
  c.export_folder = data_dir / "exports";
  c.db_pool_enabled = false;
  c.sqlite_busy_timeout = 20;
  c.ai_allow_private_hosts = true;  // the local Ollama server
  return c;
}

// The copy is made on the first call, whoever makes it, so changes to the environment belong
// before that.
const Env& process_env() {
  static const Env env = [] {
    Env e;
    for (char** p = environ; p && *p; ++p) {
      std::string kv = *p;
      // Cuts at the first equals sign, so a value may hold more of them: "A=b=c" gives A the value
      // "b=c".
      auto eq = kv.find('=');
      if (eq != std::string::npos) e.emplace(kv.substr(0, eq), kv.substr(eq + 1));
    }
    return e;
  }();
  return env;
}

namespace {
// Why a mode of the table could not be loaded from the environment (DATABASE_URL missing, a variable
// that is not a number): said when that mode is asked for. The desktop edition, whose own mode carries
// its database address, never asks for the server modes.
std::map<std::string, std::string>& load_errors() {
  static std::map<std::string, std::string> errors;
  return errors;
}
}  // namespace

const Config& ConfigTable::get(const std::string& mode) const {
  auto it = modes_.find(mode);
  if (it == modes_.end()) {
    // Reached only when the mode is not in the table, so a mode added later under a failed name
    // hides the recorded error.
    if (auto e = load_errors().find(mode); e != load_errors().end()) throw ConfigError(e->second);
    throw ConfigError("Unknown configuration mode: '" + mode + "'");
  }
  return it->second;
}

bool ConfigTable::contains(const std::string& mode) const { return modes_.count(mode) != 0; }

// The key overwrites cfg.mode_name, which keeps the two equal. An existing mode is assigned in
// place, so references that get() handed out earlier then show the new values.
void ConfigTable::add(const std::string& mode, Config cfg) {
  cfg.mode_name = mode;
  modes_[mode] = std::move(cfg);
}

ConfigTable& config_table() {
  static ConfigTable table = [] {
    ConfigTable t;
    const Env& env = process_env();
    for (const char* m : {"development", "production", "testing", "default"}) {
      // Caught mode by mode so that one failure does not keep the others out. With DATABASE_URL
      // missing all four fail, yet the table is still returned and the desktop mode can be added
      // to it.
      try {
        t.add(m, mode_config(m, env));
      } catch (const ConfigError& e) {
        load_errors()[m] = e.what();
      }
    }
    return t;
  }();
  return table;
}

std::string superadmin_domain() {
  const char* v = std::getenv("SUPERADMIN_DOMAIN");
  return v ? v : "";
}

// An empty argument or an empty APP_CONFIG counts as not given. The name is not checked here;
// ConfigTable::get() refuses an unknown one.
std::string choose_mode(const std::optional<std::string>& arg) {
  if (arg && !arg->empty()) return *arg;
  const char* v = std::getenv("APP_CONFIG");
  return (v && *v) ? v : "production";
}

// Lines that are blank, start with # or have no equals sign are skipped, and a file that cannot be
// opened gives 0. The line export NAME = "a b" loses its first seven characters, is cut at the
// equals sign, has both halves trimmed and then loses its quotes: NAME gets a b.
int load_dotenv(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return 0;
  int set = 0;
  std::string line;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a Windows line ending, which would otherwise stay in
    // the value and hide a closing quote.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto b = line.find_first_not_of(" \t");
    if (b == std::string::npos || line[b] == '#') continue;
    line = line.substr(b);
    if (line.rfind("export ", 0) == 0) line = line.substr(7);
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
    auto vb = value.find_first_not_of(" \t");
    value = vb == std::string::npos ? std::string() : value.substr(vb);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    // Takes off one matching pair of quotes; the size test keeps a lone quote from counting as
    // both ends. Nothing is unescaped, and a # after the value stays part of it.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    if (name.empty()) continue;
    // The last argument, 0, keeps a variable that already exists. So the real environment wins
    // over the file, and the first of two lines with the same name wins over the second.
    if (::setenv(name.c_str(), value.c_str(), 0) == 0) ++set;
  }
  return set;
}

// Has an effect only when called before load_dotenv_default().
void disable_dotenv() { dotenv_disabled = true; }

void load_dotenv_default() {
  if (dotenv_disabled) return;
  std::error_code ec;
  auto dir = std::filesystem::current_path(ec);
  if (ec) return;
  for (;;) {
    auto f = dir / ".env";
    // The nearest .env wins and ends the search; files in folders further up are not merged with
    // it.
    if (std::filesystem::is_regular_file(f, ec)) {
      load_dotenv(f);
      return;
    }
    if (!dir.has_parent_path() || dir.parent_path() == dir) return;
    dir = dir.parent_path();
  }
}

}  // namespace qn::config
