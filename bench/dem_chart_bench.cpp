// The DEM chart picture from the eight charts of a calculation ("both"): the four distribution curves
// drawn in a 2 × 2 grid and written as a 1600 × 1200 PNG, on one thread; and the charts' documents alone.
// Usage: dem_chart_bench [runs, 30 by default]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <time.h>

#include <nlohmann/json.hpp>

#include "app/dem_test/calculator.hpp"
#include "app/services/records/dem_chart_image.hpp"

namespace {

double thread_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

template <typename F>
void measure(const char* label, int runs, F&& once) {
  std::vector<double> cpu, wall;
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = thread_ms();
    bytes = once();
    cpu.push_back(thread_ms() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  std::printf("%-36s %9zu B  cpu best %7.2f median %7.2f ms  elapsed median %7.2f ms\n", label, bytes, cpu.front(),
              cpu[cpu.size() / 2], wall[wall.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qn::dem_test;
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const auto results = calculate_dem_scores(8, 22, 23, 72, 1, 2, 0, 1);
  const auto charts = generate_dem_charts(8, results, "both");
  measure("eight chart documents", runs, [&] { return generate_dem_charts(8, results, "both").dump().size(); });
  measure("picture from the eight charts", runs, [&] { return render_dem_charts_png(charts, 1234)->size(); });
  return 0;
}
