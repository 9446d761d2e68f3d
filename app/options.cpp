#include "app/options.hpp"

#include <chrono>

#include "config/config.hpp"
#include "framework/http/profiling.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/redis_store.hpp"
#include "framework/session/csrf.hpp"
#include "framework/session/login_manager.hpp"
#include "framework/session/session.hpp"
#include "framework/sql/database.hpp"

namespace qn::options {

sql::PoolOptions pool(const config::Config& c) {
  sql::PoolOptions o;
  o.size = c.db_pool_size;
  o.max_overflow = c.db_max_overflow;
  o.timeout_seconds = c.db_pool_timeout;
  o.recycle_seconds = c.db_pool_recycle;
  o.connect_timeout = c.db_connect_timeout;
  o.sqlite_busy_timeout = c.sqlite_busy_timeout;
  o.application_name = c.db_application_name;
  if (!c.db_pool_enabled) {
    // The desktop mode sets no pool options: a small pool of never-recycled SQLite connections.
    o.size = 5;
    o.max_overflow = 10;
    o.recycle_seconds = 365 * 24 * 3600;
  }
  return o;
}

http::WebAppOptions web(const config::Config& c) {
  http::WebAppOptions o;
  o.asset_version = c.asset_version;
  o.trusted_hosts = c.trusted_hosts;
  o.max_content_length = c.max_content_length;
  o.max_form_memory_size = c.max_form_memory_size;
  o.max_form_parts = c.max_form_parts;
  o.static_root = config::program_root() / "app" / "static";
  // The desktop edition serves its own window over loopback, where compressed copies save nothing and
  // would cost start-up time and memory.
  o.compress_static = !c.local_runtime;
  // A wrong network is refused at start-up rather than failing every request that reads the address.
  try {
    o.trusted_proxies = net::TrustedProxies(c.trusted_proxy_cidrs);
  } catch (const net::NetworkError& e) {
    throw config::ConfigError(e.what());
  }
  return o;
}

http::ProfilingOptions profiling(const config::Config& c) {
  http::ProfilingOptions o;
  o.slow_request_threshold_ms = c.slow_request_threshold_ms;
  o.slow_query_threshold_ms = c.slow_query_threshold_ms;
  return o;
}

session::SessionSettings session(const config::Config& c) {
  session::SessionSettings s;
  s.key_prefix = c.session_key_prefix;
  s.lifetime_seconds = c.session_lifetime_seconds;
  s.permanent = c.session_permanent;
  s.cookie_secure = c.session_cookie_secure;
  s.cookie_httponly = c.session_cookie_httponly;
  s.cookie_samesite = c.session_cookie_samesite;
  return s;
}

session::CsrfSettings csrf(const config::Config& c) {
  session::CsrfSettings s;
  s.enabled = c.csrf_enabled;
  s.time_limit = c.csrf_time_limit;
  s.ssl_strict = c.csrf_ssl_strict;
  return s;
}

session::RememberSettings remember(const config::Config& c) {
  session::RememberSettings s;
  s.cookie_secure = c.remember_cookie_secure;
  s.cookie_httponly = c.remember_cookie_httponly;
  s.cookie_samesite = c.remember_cookie_samesite;
  return s;
}

kv::RedisOptions session_redis(const config::Config& c) {
  kv::RedisOptions o;
  o.url = c.redis_url;
  o.decode_text = true;
  o.max_connections = c.redis_max_connections;
  o.health_check_interval = std::chrono::seconds(c.redis_health_check_interval);
  o.retry_on_timeout = true;
  return o;
}

kv::RedisOptions rate_limit_redis(const config::Config& c) {
  // The session pool's settings with short waits and no retry: a limiter that cannot count lets the
  // request through rather than holding it.
  kv::RedisOptions o = session_redis(c);
  o.connect_timeout = std::chrono::milliseconds(5000);
  o.socket_timeout = std::chrono::milliseconds(5000);
  o.pool_wait = std::chrono::milliseconds(5000);
  o.retry_on_timeout = false;
  return o;
}

kv::RedisOptions cache_redis(const config::Config& c) {
  kv::RedisOptions o = session_redis(c);
  o.url = c.cache_redis_url;
  return o;
}

kv::RedisOptions queue_redis(const config::Config& c) {
  kv::RedisOptions o = session_redis(c);
  o.decode_text = false;
  return o;
}

kv::RedisOptions key_store_redis(const config::Config& c) {
  kv::RedisOptions o;
  o.url = c.encryption_redis_url.value_or("");
  o.max_connections = c.redis_max_connections;
  o.connect_timeout = std::chrono::milliseconds(3000);
  o.socket_timeout = std::chrono::milliseconds(3000);
  return o;
}

}  // namespace qn::options
