// Assessment reports poured into a practice template per second on one thread: the template read from its
// file, the placeholders filled, a two-page Markdown report put at the marker and the result written to a
// file, as the report writer does; on the default template and on a template LibreOffice saved. The steps
// on the default template are shown apart (open, fill and inject, package in memory).
// Usage: report_injection_bench [seconds per measure, 3 by default]
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "app/services/office/report_injection_service.hpp"
#include "app/services/office/report_template_service.hpp"
#include "framework/docx/document.hpp"

namespace {

using namespace qn;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

template <typename F>
void measure(const char* label, double seconds, F&& once) {
  once();  // warm up
  long count = 0;
  const std::clock_t cpu_start = std::clock();
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration<double>(seconds);
  while (Clock::now() < until) {
    for (int i = 0; i < 20; ++i) once();
    count += 20;
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
  // On a shared machine the processor time tells the cost; the wall time adds the waits for a core.
  std::printf("%-44s %8.0f a second  (%.3f ms each, %.3f ms of processor time, %ld in %.1f s)\n", label,
              count / elapsed, elapsed * 1e3 / count, cpu * 1e3 / count, count, elapsed);
}

std::string report() {
  std::string md = "# Bilan orthoptique\n\n## Anamnèse\n";
  for (int i = 0; i < 6; ++i) {
    md += "Le patient décrit une **fatigue visuelle** en fin de journée, après un travail prolongé sur écran. "
          "Les céphalées sont frontales et cèdent au repos.\n\n";
  }
  md += "## Examen\n### Acuité visuelle\n- OD : 10/10\n- OG : 9/10\n- Binoculaire : 10/10\n";
  md += "### Motilité\n1. Versions normales\n2. Convergence : **PPC à 12 cm**\n3. Cover test : exophorie\n";
  md += "```\nPPC  12 cm\nVergences  C 18 / D 8\n```\n";
  md += "## Conclusion\nInsuffisance de convergence. Rééducation orthoptique conseillée (**10 séances**).\n";
  return md;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const auto dir = fs::temp_directory_path() / ("qn-injection-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path default_template = dir / "defaut.docx";
  services::report_template::default_template().save(default_template);
  const fs::path office_template = "tests/fixtures/docx/libreoffice_template.docx";
  const services::report_injection::ReportData data{"MARTIN", "Jeanne", "14/12/2026", "Dr Claire DUPONT",
                                                    "Bilan orthoptique"};
  const std::string md = report();

  std::printf("Report injection on one thread, %.0f s per measure\n", seconds);
  measure("default template, file to file", seconds, [&] {
    services::report_injection::inject_content_into_template(default_template, dir / "out.docx", md, data);
  });
  if (fs::exists(office_template)) {
    measure("LibreOffice template, file to file", seconds, [&] {
      services::report_injection::inject_content_into_template(office_template, dir / "out2.docx", md, data);
    });
  }
  measure("  open the default template", seconds, [&] { docx::Document::open(default_template); });
  auto opened = docx::Document::open(default_template);
  const auto bytes = opened.to_bytes();
  measure("  open, fill and inject", seconds, [&] {
    auto d = docx::Document::open(bytes);
    services::report_injection::inject_content(d, md, data);
  });
  measure("  open, fill, inject and package in memory", seconds, [&] {
    auto d = docx::Document::open(bytes);
    services::report_injection::inject_content(d, md, data);
    d.to_bytes();
  });
  measure("  open, fill, inject and save to a file", seconds, [&] {
    auto d = docx::Document::open(bytes);
    services::report_injection::inject_content(d, md, data);
    d.save(dir / "out3.docx");
  });
  measure("  open from the file, fill, inject, in memory", seconds, [&] {
    auto d = docx::Document::open(default_template);
    services::report_injection::inject_content(d, md, data);
    d.to_bytes();
  });
  fs::remove_all(dir);
  return 0;
}
