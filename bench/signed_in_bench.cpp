// The application behind the real HTTP server on a practice of BENCH_PATIENTS patients (10,000) with a year
// of records, for signed_in_bench.sh. Server edition: PostgreSQL, sessions, cache and rate counters in the
// Redis given. Desktop edition's stores: an SQLite file and the in-process stores (REDIS_URL "-").
// Usage: signed_in_bench DATABASE_URL (REDIS_URL | -) [THREADS]   (THREADS: the server's default when absent)
// BENCH_SEED_ONLY=1: seeds, prints "Bilan: ID" (an assessment of the practice) and stops.
// Configuration comes from the environment as for the program (RATELIMIT_DEFAULT_PER_MINUTE...).
// Prints "Listening on http://127.0.0.1:PORT" and serves until SIGTERM, with two addresses of its own:
//   /__bench/counters   requests, SQL statements and Redis round trips so far (every thread);
//   any request with the header "X-Bench-Trace: 1" writes its profile to the log: each step of the
//   pipeline with the statements it ran (first words) and the Redis round trips it made.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/factory.hpp"
#include "app/models/planning.hpp"
#include "bench/year_practice.hpp"
#include "config/config.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/round_trips.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/statement_hook.hpp"

namespace {

using namespace qn;

std::atomic<std::uint64_t> requests{0};
std::atomic<std::uint64_t> statements{0};

// The profile of the traced request being served on this thread.
struct Trace {
  bool on = false;
  std::string step = "avant la session";
  std::uint64_t trips_at_step = 0;
  std::vector<std::string> lines;
  std::vector<std::string> step_statements;

  void close_step() {
    const auto trips = kv::thread_round_trips() - trips_at_step;
    std::string line = step + ": " + std::to_string(step_statements.size()) + " SQL, " + std::to_string(trips) +
                       " aller-retour Redis";
    for (const auto& s : step_statements) line += "\n      " + s;
    lines.push_back(std::move(line));
    step_statements.clear();
    trips_at_step = kv::thread_round_trips();
  }
  void enter(std::string next) {
    if (!on) return;
    close_step();
    step = std::move(next);
  }
};
thread_local Trace trace;

std::string first_words(std::string_view sql) {
  std::string out;
  for (char c : sql) {
    if (out.size() >= 110) {
      out += "…";
      break;
    }
    const bool blank = c == '\n' || c == ' ' || c == '\t';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out.push_back(blank ? ' ' : c);
  }
  return out;
}

void install_probes(http::WebApp& web) {
  sql::add_statement_observer([](std::string_view sql, double) {
    statements.fetch_add(1, std::memory_order_relaxed);
    if (trace.on) trace.step_statements.push_back(first_words(sql));
  });
  web.add_before_request(1, [](http::Request& req) -> std::optional<http::Response> {
    if (req.path == "/__bench/counters") {
      return http::Response::json(nlohmann::json{{"requests", requests.load()},
                                                 {"statements", statements.load()},
                                                 {"redis_round_trips", kv::total_round_trips()}});
    }
    requests.fetch_add(1, std::memory_order_relaxed);
    const auto* flag = req.header("X-Bench-Trace");
    trace = Trace{};
    trace.on = flag && *flag == "1";
    trace.trips_at_step = kv::thread_round_trips();
    trace.enter("chargement de la session");
    return std::nullopt;
  });
  const std::pair<int, const char*> before[] = {
      {http::hook_order::session_open + 1, "CSRF"},
      {http::hook_order::csrf + 1, "limiteur"},
      {http::hook_order::rate_limit + 1, "suivi de session"},
      {http::hook_order::session_tracker + 1, "reste du pipeline, garde de connexion, gardes, page, gabarit"},
  };
  for (const auto& [order, name] : before) {
    web.add_before_request(order, [step = std::string(name)](http::Request&) -> std::optional<http::Response> {
      trace.enter(step);
      return std::nullopt;
    });
  }
  web.add_after_request(0, [](http::Request&, http::Response&) { trace.enter("crochets après la page"); });
  web.add_after_request(http::hook_order::session_save - 1,
                        [](http::Request&, http::Response&) { trace.enter("enregistrement de la session"); });
  web.add_after_request(http::hook_order::session_save + 100, [](http::Request& req, http::Response& res) {
    if (!trace.on) return;
    trace.close_step();
    std::string all = "PROFILE " + req.method + " " + req.full_path() + " -> " + std::to_string(res.status);
    for (const auto& l : trace.lines) all += "\n  " + l;
    std::fprintf(stderr, "%s\n", all.c_str());
    trace.on = false;
  });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s DATABASE_URL (REDIS_URL | -) [THREADS]\n", argv[0]);
    return 2;
  }
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  try {
    log::init_console(false);
    config::Env env = config::process_env();
    env["DATABASE_URL"] = argv[1];
    env["SECRET_KEY"] = std::string(48, 'b');
    const std::string redis = argv[2];
    if (redis == "-") {
      env["SESSION_TYPE"] = "memory";
    } else {
      env["SESSION_TYPE"] = "redis";
      env["REDIS_URL"] = redis;
      env["CACHE_REDIS_URL"] = redis;
    }
    auto app = create_app_from(config::mode_config("testing", env));
    prepare_database(*app);
    const char* patients = std::getenv("BENCH_PATIENTS");
    auto practice = bench::seed_year_practice(*app, patients && *patients ? std::atoi(patients) : 10'000);
    // BENCH_EXPENSES: the busy accounting year (eight practitioners and that many expenses).
    if (const char* expenses = std::getenv("BENCH_EXPENSES"); expenses && *expenses)
      bench::seed_busy_accounting(*app, practice, std::atoi(expenses));
    if (const char* only = std::getenv("BENCH_SEED_ONLY"); only && *only == '1') {
      // Seeding for another program (shipped_bench.sh): name one assessment and stop.
      auto s = app->db->session();
      const auto bilan = s.scalar("SELECT min(id) FROM bilans");
      std::printf("Bilan: %lld\n", bilan ? static_cast<long long>(bilan->as_int()) : 0LL);
      // praticien0 open to online booking (weekdays 9:00 to 18:00, a break from 12:00 to 14:00) with a
      // service of 30 minutes, on top of his year of appointments.
      const auto who = practice.practitioners[0];
      s.execute("UPDATE users SET rdv_en_ligne_enabled = :yes WHERE id = :id", {{"yes", true}, {"id", who}});
      for (int jour = 0; jour < 7; ++jour) {
        models::HoraireTravail h;
        h.cabinet_id = practice.cabinet_id;
        h.orthoptiste_id = who;
        h.jour_semaine = jour;
        h.is_active = jour < 5;
        h.heure_debut = "09:00:00";
        h.heure_fin = "18:00:00";
        h.pause_debut = "12:00:00";
        h.pause_fin = "14:00:00";
        h.created_by = who;
        models::HoraireTravail::create(s, h);
      }
      models::Prestation presta;
      presta.cabinet_id = practice.cabinet_id;
      presta.nom = "Séance";
      presta.categorie = "Séance";
      presta.duree_minutes = 30;
      presta.created_by = who;
      const auto prestation = models::Prestation::create(s, presta).id;
      s.commit();
      std::printf("Booking: %lld %lld %lld\n", static_cast<long long>(practice.cabinet_id), static_cast<long long>(who),
                  static_cast<long long>(prestation));
      return 0;
    }
    install_probes(*app->web);
    http::ServeOptions opts;
    opts.port = 0;
    if (argc > 3) opts.threads = std::atoi(argv[3]);
    std::printf("Workers: %d\n", opts.threads);
    std::fflush(stdout);
    http::serve_forever(*app->web, opts);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "signed_in_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
