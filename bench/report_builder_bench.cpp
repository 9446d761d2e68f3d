// The structured report builder on one thread: a ten-page report (headings, paragraphs, result tables,
// lists and four pictures, two of them WebP to flatten) built on the practice's default report template
// and written to a file, as the assessment pages do after an AI report.
// Usage: report_builder_bench [seconds per measure, 3 by default] [--blank: on a blank document instead |
//          --no-pictures: the same report without them | --png-only: the four pictures in PNG, none to convert]
// Converting a picture allocates a few megabytes that glibc hands back to the system after each report;
// where page faults are dear (virtual machines) that dominates: compare with
// GLIBC_TUNABLES=glibc.malloc.trim_threshold=268435456:glibc.malloc.mmap_threshold=268435456.
#include <gd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "app/services/office/onlyoffice_builder_service.hpp"
#include "app/services/office/report_template_service.hpp"
#include "framework/docx/document.hpp"
#include "framework/image/flatten.hpp"

namespace {

using namespace qn;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// A 600 by 400 chart-like picture: bands of colour and a grid, as PNG or lossless WebP.
std::vector<std::uint8_t> picture(bool as_webp, int seed) {
  // A true-colour image is required here: the gdTrueColor values below are used directly as
  // colours, without a palette.
  gdImagePtr im = gdImageCreateTrueColor(600, 400);
  gdImageFilledRectangle(im, 0, 0, 599, 399, gdTrueColor(255, 255, 255));
  for (int i = 0; i < 12; ++i) {
    // Twelve bars stand on y = 380, one every 48 pixels; the last spans x = 548 to 578, inside the
    // 600. Heights stay between 0 and 299: for seed 1 the first bar is 11 high, so its top is at
    // 369. The seed changes both heights and colours, so the four pictures differ.
    gdImageFilledRectangle(im, 20 + i * 48, 380 - (i * 37 + seed * 11) % 300, 50 + i * 48, 380,
                           gdTrueColor((i * 40 + seed * 30) % 256, 112, 192));
  }
  for (int y = 20; y < 400; y += 40) gdImageLine(im, 0, y, 599, y, gdTrueColor(200, 200, 200));
  int size = 0;
  // libgd allocates the encoded buffer and stores its length in `size`. The bytes are copied into
  // the vector before the buffer goes back through gdFree, the release function that belongs to
  // it.
  void* data = as_webp ? gdImageWebpPtrEx(im, &size, gdWebpLossless) : gdImagePngPtr(im, &size);
  std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
  gdFree(data);
  gdImageDestroy(im);
  return out;
}

// Turns (text, bold) pairs into the report's run objects. A run that is not bold still gets a
// "format" key, holding an empty object.
Json runs(std::initializer_list<std::pair<const char*, bool>> parts) {
  Json out = Json::array();
  for (const auto& [text, bold] : parts) out.push_back(Json{{"text", text}, {"format", bold ? Json{{"bold", true}} : Json::object()}});
  return out;
}

// Builds the report as one flat list of sections. Each page adds ten: a title, three headings with
// their paragraphs, a table, a list and a separator. That makes 100 sections, or 104 with the four
// pictures.
Json ten_page_report(bool pictures) {
  Json sections = Json::array();
  const char* prose =
      "L'examen met en évidence une insuffisance de convergence associée à une fatigue visuelle en fin de "
      "journée. Les mouvements oculaires de poursuite sont globalement fluides, avec quelques saccades de "
      "rattrapage sur les trajectoires obliques. La lecture reste possible mais ralentie sur les textes longs, "
      "et le patient signale des céphalées frontales après un travail prolongé sur écran.";
  const char* tests[] = {"Acuité visuelle", "Convergence", "Poursuite", "Saccades", "Vision stéréoscopique",
                         "Motilité", "Accommodation", "Fusion"};
  const char* results[] = {"Normale", "Légèrement déficitaire", "Bonne", "Altérée", "Correcte", "À surveiller",
                           "Insuffisante", "Normale"};
  for (int page = 1; page <= 10; ++page) {
    // The placeholder has the same name as a key of the context built in main, which holds the
    // value "Élodie".
    sections.push_back(Json{{"type", "heading"}, {"text", "Partie " + std::to_string(page) + " du bilan de {{PATIENT_PRENOM}}"},
                            {"level", 1}, {"style", Json{{"color", {0, 112, 192}}, {"alignment", "center"}}}});
    for (int k = 0; k < 3; ++k) {
      sections.push_back(Json{{"type", "heading"}, {"text", "Observation " + std::to_string(k + 1)}, {"level", 3}});
      sections.push_back(Json{{"type", "paragraph"}, {"runs", runs({{"Constat : ", true}, {prose, false}})}});
    }
    // The header row comes first. Arrays are spelled out with Json::array because nlohmann reads a
    // braced list of pairs that each begin with a string as an object.
    Json rows = Json::array({Json{{"cells", Json::array({Json{{"text", "Test"}, {"format", {{"bold", true}}}},
                                                         Json{{"text", "Mesure"}, {"format", {{"bold", true}}}},
                                                         Json{{"text", "Interprétation"}, {"format", {{"bold", true}}},
                                                              {"background_color", {68, 114, 196}}}})}}});
    // The bound of 8 is the length of both `tests` and `results`; a higher one would read past
    // them. The marks go from 10/20 to 17/20.
    for (int r = 0; r < 8; ++r) {
      rows.push_back(Json{{"cells", Json::array({Json{{"text", tests[r]}}, Json{{"text", std::to_string(10 + r) + "/20"}},
                                                 Json{{"text", results[r]}, {"format", {{"color", {0, 128, 0}}}}}})}});
    }
    sections.push_back(Json{{"type", "table"}, {"rows", rows}});
    // Odd pages get bullets and even pages numbers, and the items mix plain strings with one made
    // of formatted runs, so both kinds of list and of item are exercised.
    sections.push_back(Json{{"type", "list"}, {"list_type", page % 2 ? "bullet" : "numbered"},
                            {"items", Json::array({"Exercices de convergence quotidiens", "Pauses visuelles régulières",
                                                   Json{{"runs", runs({{"Contrôle ", true}, {"dans trois mois", false}})}},
                                                   "Adaptation du poste de travail"})}});
    // Pages 1, 4, 7 and 10 carry a picture, and page / 3 + 1 numbers them 1 to 4. Odd numbers are
    // .png and even ones .webp; main writes its files under the same names, so the two rules must
    // change together.
    if (pictures && page % 3 == 1 && page / 3 < 4) {
      const int n = page / 3 + 1;
      sections.push_back(Json{{"type", "image"}, {"url", "/uploads/1/cabinet/bilans/1/figure" + std::to_string(n) +
                                                               (n % 2 ? ".png" : ".webp")},
                              {"alt", "Figure " + std::to_string(n)}, {"width", 5.5}, {"alignment", "center"}});
    }
    sections.push_back(Json{{"type", "separator"}});
  }
  return Json{{"sections", sections}};
}

}  // namespace

int main(int argc, char** argv) {
  // The arguments are positional: an option is only read in second place, so the seconds must be
  // given before it.
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const std::string option = argc > 2 ? argv[2] : "";
  // Messages below warning level are dropped, so that logging neither weighs on the timings nor
  // mixes with the results.
  spdlog::set_level(spdlog::level::warn);
  const fs::path root = fs::temp_directory_path() / ("qn-report-bench-" + std::to_string(::getpid()));
  const fs::path uploads = root / "uploads";
  fs::create_directories(uploads / "1/cabinet/bilans/1");
  for (int n = 1; n <= 4; ++n) {
    // Figures 2 and 4 are WebP, except with --png-only, where their contents become PNG but their
    // names keep .webp. The report's addresses are then the same in both cases.
    const auto bytes = picture(n % 2 == 0 && option != "--png-only", n);
    std::ofstream(uploads / ("1/cabinet/bilans/1/figure" + std::to_string(n) + (n % 2 ? ".png" : ".webp")),
                  std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const fs::path template_file = root / "1/cabinet/templates/rapport.docx";
  services::report_template::default_template().save(template_file);
  const bool blank = option == "--blank";
  // An empty path selects the blank document. The template file is written above in either case,
  // outside the timed part.
  const std::optional<std::string> template_path =
      blank ? std::nullopt : std::optional<std::string>(template_file.string());
  services::OnlyOfficeBuilderService builder(nullptr, uploads, root);
  services::ReportImageScope scope;
  // Matches the leading 1 in the picture addresses, /uploads/1/...; may_read accepts every path,
  // since the bench has no access rules of its own to apply.
  scope.cabinet_id = 1;
  scope.may_read = [](std::string_view) { return true; };
  const Json report = ten_page_report(option != "--no-pictures");
  const Json context = {{"PATIENT_NOM", "Durand"}, {"PATIENT_PRENOM", "Élodie"}, {"DATE_BILAN", "14/12/2026"},
                        {"ORTHOPTISTE_NOM", "Claire Martin"}, {"TYPE_BILAN", "Bilan orthoptique"}};
  const fs::path out = root / "rapport.docx";

  // A build that fails stops the program at once, so a quick failure can never pass for a fast
  // build. Each build writes to the same output path.
  const auto once = [&] {
    if (!builder.generate_docx_from_structured_content(report, out, context, template_path, &scope)) std::abort();
  };
  // One untimed build first, to keep first-use costs out of the samples.
  once();
  std::vector<double> ms;
  const auto until = Clock::now() + std::chrono::duration<double>(seconds);
  // The clock is checked before each build, so the last one may run past the limit. The duration
  // must leave room for at least one build, as the mean, median and percentile all need a sample.
  while (Clock::now() < until) {
    const auto start = Clock::now();
    once();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  // The share of the two WebP pictures, which libgd decodes and writes again as PNG.
  const auto webp = picture(true, 2);
  // The picture is encoded before the clock starts, so only the flattening is timed, for a third
  // of the main duration. A report with the default pictures holds two WebP files, so their share
  // of its time is about twice this figure.
  const auto flatten_start = Clock::now();
  int flattened = 0;
  while (Clock::now() - flatten_start < std::chrono::duration<double>(seconds / 3)) {
    if (!image::flatten_to_png(webp)) std::abort();
    ++flattened;
  }
  const double flatten_ms = std::chrono::duration<double, std::milli>(Clock::now() - flatten_start).count() / flattened;
  std::sort(ms.begin(), ms.end());
  double total = 0;
  for (double m : ms) total += m;
  // The percentile index is a whole-number division: 200 builds give ms[190]. The size printed is
  // that of the last document built, so the file must still be there at this point.
  std::printf("ten-page report, %s, %s: %zu builds, mean %.2f ms, median %.2f ms, p95 %.2f ms, %ju bytes\n",
              option == "--no-pictures" ? "no pictures" : option == "--png-only" ? "4 PNG pictures" : "4 pictures", template_path ? "default template" : "blank document", ms.size(), total / ms.size(), ms[ms.size() / 2],
              ms[ms.size() * 95 / 100], static_cast<std::uintmax_t>(fs::file_size(out)));
  std::printf("of which one 600 x 400 WebP flattened to PNG: %.2f ms\n", flatten_ms);
  // Removes the pictures, the template and the report together, since all of them were written
  // under this one folder.
  fs::remove_all(root);
}
