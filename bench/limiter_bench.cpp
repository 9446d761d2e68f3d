// The application in the `testing` mode behind the real HTTP server, with the request rate limiter on or off,
// for limiter_bench.sh to load with wrk. The limits are set far above what a run can reach, so that every
// request is counted and none refused.
// Usage: limiter_bench server|desktop on|off DATA_FOLDER REDIS_URL [THREADS=64]
//   server: sessions and counters in the Redis at REDIS_URL; desktop: both in the process (REDIS_URL unused).
// Prints "Listening on http://127.0.0.1:PORT" and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <string>

#include "app/factory.hpp"
#include "config/config.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s server|desktop on|off DATA_FOLDER REDIS_URL [THREADS]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  const bool server_edition = std::string(argv[1]) == "server";
  const bool limiter_on = std::string(argv[2]) == "on";
  const std::string folder = argv[3];
  qn::config::Env env{{"DATABASE_URL", "sqlite:///" + folder + "/bench.sqlite3"},
                      {"SECRET_KEY", std::string(48, 'b')},
                      {"SESSION_TYPE", server_edition ? "redis" : "memory"}};
  if (server_edition) env["REDIS_URL"] = env["CACHE_REDIS_URL"] = argv[4];
  const int threads = argc > 5 ? std::stoi(argv[5]) : 64;

  try {
    qn::log::init_console(false);
    auto cfg = qn::config::mode_config("testing", env);
    cfg.local_runtime = !server_edition;
    auto app = qn::create_app_from(cfg);
    qn::prepare_database(*app);
    app->limiter->set_default_limits({qn::http::per_minute(1'000'000'000), qn::http::per_hour(1'000'000'000)});
    app->limiter->set_enabled(limiter_on);
    qn::http::ServeOptions opts;
    opts.port = 0;
    opts.threads = threads;
    qn::http::serve_forever(*app->web, opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "limiter_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
