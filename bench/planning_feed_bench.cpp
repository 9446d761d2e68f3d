// The calendar feed behind the real server on a busy practice's year (bench/busy_practice.hpp: eight
// practitioners "agenda0" to "agenda7", password "mot de passe du banc", about 50,000 appointments), for
// planning_feed_bench.sh. Usage: planning_feed_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
// Prints "Practitioner: ID" and "Monday: YYYY-MM-DD" (a Monday within the year), then serves until SIGTERM.
#include <chrono>
#include <cstdio>

#include "app/utils/dates.hpp"
#include "bench/bench_server.hpp"
#include "bench/busy_practice.hpp"

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("planning_feed_bench", argc, argv, 16, [](qn::App& app) {
    const auto practice = qn::bench::seed_busy_practice(app);
    const std::chrono::sys_days today{std::chrono::floor<std::chrono::days>(qn::utils::local_today())};
    const auto monday = today - std::chrono::days{(std::chrono::weekday{today}.iso_encoding() - 1)};
    std::printf("Practitioner: %lld\nMonday: %s\n", static_cast<long long>(practice.practitioners[0]),
                qn::utils::iso_date(qn::sql::Timestamp{monday}).c_str());
  });
}
