// What every server benchmark does around its own seeding: read "DATABASE_URL REDIS_URL|memory [THREADS]",
// build the application on that database with sessions and caches in Redis (or in memory for "memory" or
// "-", as the desktop keeps them), size the database pool for every worker and every spare thread the server
// may lend, put the request limits far above what a run reaches, and serve on a free port until stopped.
// BENCH_LOCAL_RUNTIME=1 serves the desktop edition's routes. BENCH_TRACE_SQL=1 prints every statement the
// server runs on stderr (thread, time, text), to count those of one request.
#pragma once

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/user.hpp"
#include "config/config.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/statement_hook.hpp"

namespace qn::bench {

inline int env_int(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// A practitioner of the practice who signs in as `login` with the password "mot de passe du banc".
inline std::int64_t bench_user(sql::Session& s, std::int64_t cabinet, const std::string& login) {
  models::User u;
  u.cabinet_id = cabinet;
  u.username = login;
  u.email = login + "@exemple.fr";
  u.first_name = "Léa";
  u.last_name = "Banc";
  u.role_id = models::Role::find_by_name(s, "Praticien").value().id;
  u.set_password("mot de passe du banc");
  return models::User::create(s, u).id;
}

// `seed(app)` runs once the schema is in place, before the server listens; what it prints goes to the
// script (flushed). Answers the process status.
template <typename Seed>
int serve_benchmark(const char* program, int argc, char** argv, int default_threads, Seed&& seed) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DATABASE_URL REDIS_URL|memory [THREADS]\n", argv[0]);
    return 2;
  }
  // The server's own loop takes these signals to stop; no other thread may take them first.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  const int threads = argc > 3 ? std::atoi(argv[3]) : default_threads;
  try {
    log::init_console(false);
    const std::string redis = argv[2];
    // Room in the pool for every worker, every spare thread the server may lend, and a few more.
    config::Env env{{"DATABASE_URL", argv[1]},
                    {"SECRET_KEY", std::string(48, 'b')},
                    {"DB_POOL_SIZE", std::to_string(env_int("BENCH_DB_POOL", threads + 16 + 4))}};
    // A bench whose clients stand behind a proxy of its own names the proxy's network.
    if (const char* proxies = std::getenv("TRUSTED_PROXY_CIDRS")) env["TRUSTED_PROXY_CIDRS"] = proxies;
    if (redis == "memory" || redis == "-") {
      env["SESSION_TYPE"] = "memory";
    } else {
      env["SESSION_TYPE"] = "redis";
      env["REDIS_URL"] = redis;
      env["CACHE_REDIS_URL"] = redis;
    }
    config::Config cfg = config::mode_config("testing", env);
    // BENCH_LOCAL_RUNTIME=1: the desktop edition's routes (served on either database for the bench).
    if (env_int("BENCH_LOCAL_RUNTIME", 0)) cfg.local_runtime = true;
    auto app = create_app_from(cfg);
    prepare_database(*app);
    seed(*app);
    std::fflush(stdout);
    if (env_int("BENCH_TRACE_SQL", 0)) {
      sql::add_statement_observer([](std::string_view text, double ms) {
        std::fprintf(stderr, "SQL %zx %.3f ms %.*s\n", std::hash<std::thread::id>{}(std::this_thread::get_id()), ms,
                     static_cast<int>(text.size()), text.data());
      });
    }
    app->limiter->set_default_limits({http::per_minute(1'000'000'000), http::per_hour(1'000'000'000)});
    http::ServeOptions opts;
    opts.port = 0;
    opts.threads = threads;
    http::serve_forever(*app->web, opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
  return 0;
}

}  // namespace qn::bench
