// The calendar's slot rules on a busy practice's year (eight practitioners, about 50,000 appointments,
// their absences, holidays, working hours and weekly grids): the slot check of one appointment, and the
// free slots of a 9-hour day in steps of 30 minutes, read once per day, beside the same day checked
// candidate by candidate (one slot check each).
// Usage: planning_slots_bench DATA_FOLDER [DATABASE_URL]   (default: an SQLite file in DATA_FOLDER; a
// PostgreSQL address takes an empty database). Prints the median and 95th percentile of each.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/factory.hpp"
#include "app/planning/availability.hpp"
#include "bench/busy_practice.hpp"
#include "config/config.hpp"
#include "framework/log/logging.hpp"

namespace {

using namespace std::chrono;
using namespace qn;

struct SlotStats {
  double median, p95;
};

template <class F>
SlotStats slot_measure(int runs, F&& f) {
  std::vector<double> ms;
  ms.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = steady_clock::now();
    f(i);
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER [DATABASE_URL]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string url = argc > 2 ? argv[2] : "sqlite:///" + folder + "/planning_slots_bench.sqlite3";
  log::init_console(false);
  auto cfg = config::mode_config("testing", {{"DATABASE_URL", url}, {"SECRET_KEY", std::string(48, 'b')},
                                             {"SESSION_TYPE", "memory"}});
  auto app = create_app_from(cfg);
  prepare_database(*app);
  const auto seed_start = steady_clock::now();
  const auto practice = bench::seed_busy_practice(*app);
  std::printf("%s: seeded %lld appointments for %zu practitioners in %.1f s\n", url.substr(0, url.find(':')).c_str(),
              static_cast<long long>(practice.appointments), practice.practitioners.size(),
              duration<double>(steady_clock::now() - seed_start).count());

  auto s = app->db->session();
  const auto span = (practice.last_day - practice.first_day).count();
  // Working days spread over the year, each run on another practitioner and day.
  const auto weekday = [&](int i) {
    auto d = practice.first_day + days{(i * 37) % span};
    while (models::jour_semaine_of(sql::Timestamp{d}) >= 5) d += days{1};
    return d;
  };
  const auto who = [&](int i) { return practice.practitioners[static_cast<std::size_t>(i) % 8]; };
  int available = 0;
  const auto check = slot_measure(2000, [&](int i) {
    const sql::Timestamp start = sql::Timestamp{weekday(i)} + hours{9 + i % 8} + minutes{(i % 4) * 15};
    available += planning::check_disponibilite(s, practice.cabinet_id, who(i), start, start + minutes{30}).available;
  });
  // A Saturday: nothing booked, so every rule reads its rows before the working hours refuse it.
  const auto all_rules = slot_measure(2000, [&](int i) {
    auto d = weekday(i);
    while (models::jour_semaine_of(sql::Timestamp{d}) != 5) d += days{1};
    const sql::Timestamp start = sql::Timestamp{d} + hours{10};
    available += planning::check_disponibilite(s, practice.cabinet_id, who(i), start, start + minutes{30}).available;
  });
  std::size_t found = 0;
  const auto finder = slot_measure(500, [&](int i) {
    found += planning::get_creneaux_disponibles(s, practice.cabinet_id, who(i), sql::Timestamp{weekday(i)}, 30).size();
  });
  std::size_t by_check = 0;
  const auto per_candidate = slot_measure(200, [&](int i) {
    const sql::Timestamp day{weekday(i)};
    for (auto t = day + hours{9}; t + minutes{30} <= day + hours{18}; t += minutes{30})
      by_check += planning::check_disponibilite(s, practice.cabinet_id, who(i), t, t + minutes{30}).available;
  });
  std::printf("slot check: median %.3f ms, p95 %.3f ms (%d of 2000 available)\n", check.median, check.p95, available);
  std::printf("slot check through every rule (a Saturday): median %.3f ms, p95 %.3f ms\n", all_rules.median,
              all_rules.p95);
  std::printf("free slots of a day, read once: median %.3f ms, p95 %.3f ms (%zu slots in 500 days)\n", finder.median,
              finder.p95, found);
  std::printf("same day, one check per candidate: median %.3f ms, p95 %.3f ms (%zu slots in 200 days)\n",
              per_candidate.median, per_candidate.p95, by_check);
  return 0;
}
