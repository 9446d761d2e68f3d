#include "app/session_setup.hpp"

#include "app/factory.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/csrf.hpp"
#include "framework/session/login_manager.hpp"
#include "framework/session/session.hpp"

namespace qn {

namespace {

session::SessionSettings session_settings(const config::Config& c) {
  session::SessionSettings s;
  s.key_prefix = c.session_key_prefix;
  s.lifetime_seconds = c.session_lifetime_seconds;
  s.permanent = c.session_permanent;
  s.cookie_secure = c.session_cookie_secure;
  s.cookie_httponly = c.session_cookie_httponly;
  s.cookie_samesite = c.session_cookie_samesite;
  return s;
}

}  // namespace

void setup_sessions(App& app) {
  const auto& c = app.config;
  std::shared_ptr<session::SessionBackend> backend;
  if (c.local_runtime || c.session_type == "memory") {
    backend = std::make_shared<session::MemorySessionBackend>(1000);
  } else {
    kv::RedisOptions opt;
    opt.url = c.redis_url;
    opt.decode_text = true;
    opt.max_connections = c.redis_max_connections;
    opt.health_check_interval = std::chrono::seconds(c.redis_health_check_interval);
    opt.retry_on_timeout = true;
    try {
      auto redis = std::make_shared<kv::RedisStore>(opt);
      redis->ping();
      app.session_redis = redis;
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur de connexion Redis pour les sessions: {}", e.what());
      throw StartupError(e.what());
    }
    QN_LOG_INFO("Connexion Redis pour les sessions établie avec succès");
    backend = std::make_shared<session::KvSessionBackend>(app.session_redis, c.session_key_prefix);
  }

  if (c.local_runtime) {
    app.encryption_redis = std::make_shared<kv::LocalStore>(false);
  } else if (c.encryption_redis_url && !c.encryption_redis_url->empty()) {
    // The key store answers quickly or not at all: short time-outs keep a sign-in from hanging.
    kv::RedisOptions opt;
    opt.url = *c.encryption_redis_url;
    opt.max_connections = c.redis_max_connections;
    opt.connect_timeout = std::chrono::milliseconds(3000);
    opt.socket_timeout = std::chrono::milliseconds(3000);
    app.encryption_redis = std::make_shared<kv::RedisStore>(opt);
  }

  const std::string secret = c.secret_key.value_or("");
  app.sessions = std::make_shared<session::SessionManager>(backend, session_settings(c), secret);

  session::CsrfSettings csrf;
  csrf.enabled = c.csrf_enabled;
  csrf.time_limit = c.csrf_time_limit;
  csrf.ssl_strict = c.csrf_ssl_strict;
  app.csrf = std::make_shared<session::Csrf>(secret, csrf);

  session::RememberSettings remember;
  remember.cookie_secure = c.remember_cookie_secure;
  remember.cookie_httponly = c.remember_cookie_httponly;
  remember.cookie_samesite = c.remember_cookie_samesite;
  app.login_manager = std::make_shared<session::LoginManager>(secret, remember);
}

void check_key_store(App& app) {
  if (app.config.mode_name != "production") return;
  if (!app.encryption_redis) throw StartupError("ENCRYPTION_REDIS_URL is required in production");
  std::optional<std::string> appendonly, save;
  try {
    appendonly = app.encryption_redis->config_get("appendonly");
    save = app.encryption_redis->config_get("save");
  } catch (const std::exception& e) {
    throw StartupError(e.what());
  }
  if (appendonly.value_or("") != "no" || !save.value_or("").empty()) {
    throw StartupError("Encryption Redis must have AOF and snapshots disabled");
  }
}

}  // namespace qn
