// An AI answer made of one large Markdown table, through each step that turns Markdown into a report:
// the editor's delta text, the office JSON and the injection into the default DOCX template. Each step
// is timed once per size; a linear step takes about ten times as long for ten times the rows.
// Usage: markdown_table_bench [largest row count, 16000 by default]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services/ai/report_text.hpp"
#include "app/bilans/markdown_delta.hpp"
#include "app/services/office/markdown_to_onlyoffice.hpp"
#include "app/services/office/onlyoffice_builder_service.hpp"
#include "app/services/office/report_injection_service.hpp"
#include "app/services/office/report_template_service.hpp"
#include "framework/docx/document.hpp"

namespace {

using namespace qn;
using Clock = std::chrono::steady_clock;

std::string table(int rows) {
  std::string md = "# Résultats\n\n| Test | Valeur | Norme |\n|---|---|---|\n";
  for (int i = 0; i < rows; ++i) md += "| mesure " + std::to_string(i) + " | **" + std::to_string(i % 97) + "** | 10 |\n";
  return md;
}

template <typename F>
void timed(const char* label, int rows, F&& once) {
  const auto start = Clock::now();
  once();
  std::printf("%-28s %7d rows  %9.1f ms\n", label, rows, std::chrono::duration<double>(Clock::now() - start).count() * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const int largest = argc > 1 ? std::atoi(argv[1]) : 16000;
  for (const int rows : {std::max(1, largest / 10), largest}) {
    const std::string md = table(rows);
    timed("delta text", rows, [&] { (void)bilans::markdown_to_quill_delta_text(md); });
    nlohmann::ordered_json report;
    timed("office JSON", rows, [&] { report = services::convert_markdown_to_onlyoffice_json(md); });
    timed("placeholders", rows, [&] { ai::fill_structured_placeholders(report, {"Jeanne", "MARTIN", "Claire", "DUPONT"}, {}); });
    timed("stored text", rows, [&] { (void)services::structured_report_text(report); });
    const services::OnlyOfficeBuilderService builder(nullptr, std::filesystem::temp_directory_path());
    timed("DOCX from the structure", rows, [&] {
      builder.generate_docx_from_structured_content(report, std::filesystem::temp_directory_path() / "qn-table-bench.docx",
                                                    nlohmann::ordered_json::object());
    });
    timed("DOCX injection", rows, [&] {
      auto doc = services::report_template::default_template();
      services::report_injection::inject_content(doc, md, std::nullopt);
    });
  }
}
