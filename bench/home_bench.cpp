// The dashboard and the global search on a practice of 10,000 patients with a year of records (two
// assessments, six billing sessions and four appointments per patient, spread over the year), in the
// `testing` mode with the cache in the process.
// Usage: home_bench DATA_FOLDER [DATABASE_URL]   (default: an SQLite file in DATA_FOLDER; a PostgreSQL
// address takes an empty database). The tables are analysed after the load, as a live server's would be.
// Prints the median and 95th percentile of: the dashboard with its figures cached (warm), the dashboard
// after its figures were dropped (cold), a patient search and a chosen-patient search.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "bench/year_practice.hpp"
#include "app/factory.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/user.hpp"
#include "app/main/dashboard_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/main/search_service.hpp"
#include "config/config.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace std::chrono;
using namespace qn;

constexpr int kPatients = 10'000;

struct Stats {
  double median, p95;
};

template <class F>
Stats measure(int runs, F&& f) {
  std::vector<double> ms;
  ms.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    const auto start = steady_clock::now();
    f(i);
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

const char* kSurnames[] = {"Martin", "Bernard", "Thomas", "Petit", "Robert", "Richard", "Durand", "Dubois",
                           "Moreau", "Laurent", "Simon", "Michel", "Lefebvre", "Leroy", "Roux", "David"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER [DATABASE_URL]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string url = argc > 2 ? argv[2] : "sqlite:///" + folder + "/home_bench.sqlite3";
  log::init_console(false);
  auto cfg = config::mode_config("testing", {{"DATABASE_URL", url}, {"SECRET_KEY", std::string(48, 'b')},
                                             {"SESSION_TYPE", "memory"}});
  auto app = create_app_from(cfg);
  prepare_database(*app);
  const auto seed_start = steady_clock::now();
  const auto practice = bench::seed_year_practice(*app, kPatients);
  const auto cab = practice.cabinet_id;
  const auto& practitioners = practice.practitioners;
  auto s = app->db->session();
  std::printf("seeded %d patients, %d assessments, %d billing sessions, %d appointments in %.1f s\n", kPatients,
              2 * kPatients, 6 * kPatients, 4 * kPatients,
              duration<double>(steady_clock::now() - seed_start).count());

  const auto user = models::User::find(s, practitioners[0]).value();
  const auto viewer = services::data_sharing::Viewer::of(user);
  auto* redis = app->redis.get();
  const auto now = system_clock::now();

  main::dashboard_service::build(s, redis, viewer, now, 600);  // first figures, grant lists cached
  const auto warm = measure(200, [&](int) { main::dashboard_service::build(s, redis, viewer, now, 600); });
  const auto cold = measure(50, [&](int) {
    main::dashboard_service::invalidate(redis, cab);
    main::dashboard_service::build(s, redis, viewer, now, 600);
  });
  const auto search = measure(100, [&](int i) {
    main::search_service::run(s, redis, user, {kSurnames[i % 16], std::nullopt, false}, {}, now);
  });
  const auto chosen = measure(100, [&](int i) {
    main::search_service::run(s, redis, user, {"", std::int64_t{1 + (i * 97) % kPatients}, false}, {}, now);
  });
  std::printf("dashboard, figures cached (warm): median %.2f ms, p95 %.2f ms\n", warm.median, warm.p95);
  std::printf("dashboard, figures dropped (cold): median %.2f ms, p95 %.2f ms\n", cold.median, cold.p95);
  std::printf("search by surname: median %.2f ms, p95 %.2f ms\n", search.median, search.p95);
  std::printf("search of a chosen patient: median %.2f ms, p95 %.2f ms\n", chosen.median, chosen.p95);
  return 0;
}
