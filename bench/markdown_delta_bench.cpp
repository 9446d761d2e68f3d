// Markdown to editor delta on texts that would make a naive inline scanner quadratic: one line of 1 MB of
// asterisks, one of 1 MB of single asterisks between letters, one of unclosed span openings; and a
// plausible report of 20 KB, each to the stored delta text. Prints the best and median time of each over
// several runs, in processor time of the thread (the machine may be shared) and in elapsed time.
// Usage: markdown_delta_bench [runs, 15 by default]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <time.h>

#include <nlohmann/json.hpp>

#include "app/bilans/markdown_delta.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double thread_ms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void measure(const char* label, const std::string& text, int runs) {
  std::vector<double> cpu, wall;
  std::size_t out = 0;  // bytes of the delta text
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    const double cpu_start = thread_ms();
    const auto delta = qn::bilans::markdown_to_quill_delta_text(text);
    cpu.push_back(thread_ms() - cpu_start);
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    out = delta.size();
  }
  std::sort(cpu.begin(), cpu.end());
  std::sort(wall.begin(), wall.end());
  std::printf("%-32s %8zu B in %9zu B out  cpu best %7.2f median %7.2f ms  elapsed median %7.2f ms\n", label,
              text.size(), out, cpu.front(), cpu[cpu.size() / 2], wall[wall.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  measure("1 MB of asterisks", std::string(1 << 20, '*'), runs);
  std::string spaced;
  while (spaced.size() < (1u << 20)) spaced += "a*";
  measure("1 MB of 'a*'", spaced, runs);
  std::string spans;
  while (spans.size() < (1u << 20)) spans += "<span style=\"color:red;\">x ";
  measure("1 MB of unclosed colour spans", spans, runs);
  std::string report;
  while (report.size() < 20'000)
    report += "## Résultats\n\n| Test | Score | Norme |\n|---|---|---|\n| DEM vertical | **41** s | <span "
              "style=\"color:green;\">Normal</span> |\n\n- Poursuites *fluides*\n1. Saccades __précises__\n> À revoir\n\n";
  measure("20 KB report", report, runs);
  return 0;
}
