// The one place where the configuration becomes the framework layers' own options.
#pragma once

namespace qn::config {
struct Config;
}
namespace qn::sql {
struct PoolOptions;
}
namespace qn::http {
struct WebAppOptions;
struct ProfilingOptions;
}  // namespace qn::http
namespace qn::session {
struct SessionSettings;
struct CsrfSettings;
struct RememberSettings;
}  // namespace qn::session
namespace qn::kv {
struct RedisOptions;
}

namespace qn::options {

sql::PoolOptions pool(const config::Config& c);
http::WebAppOptions web(const config::Config& c);
http::ProfilingOptions profiling(const config::Config& c);
session::SessionSettings session(const config::Config& c);
session::CsrfSettings csrf(const config::Config& c);
session::RememberSettings remember(const config::Config& c);
// The session Redis on REDIS_URL (pool, keep-alive health check, retry on time-out).
kv::RedisOptions session_redis(const config::Config& c);
// The key store on ENCRYPTION_REDIS_URL: it answers quickly or not at all, so short time-outs keep a
// sign-in from hanging.
kv::RedisOptions key_store_redis(const config::Config& c);
// The rate limiter's counters on REDIS_URL: 5-second time-outs and no retry, since a request may wait for
// its count.
kv::RedisOptions rate_limit_redis(const config::Config& c);
// The Redis service's cache (CACHE_REDIS_URL, text) and job queue (REDIS_URL, raw bytes) pools.
kv::RedisOptions cache_redis(const config::Config& c);
kv::RedisOptions queue_redis(const config::Config& c);

}  // namespace qn::options
