// The DEM charts drawn as one picture for the assessment's result file: up to four charts (a distribution
// curve, else the norms chart, of each measure) in a 2 × 2 grid, each cell titled with its measure and given
// its axes. A cell draws the chart's series (lines, filled areas, markers, bars) and the lines and notes of
// its layout, which carry the patient's value on the distribution curves: the picture shows what the page's
// chart shows. Our own drawing on cairo and pango of the figure documents the browser draws with its chart
// library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::dem_test {

inline constexpr int kChartImageWidth = 1600;
inline constexpr int kChartImageHeight = 1200;

// What a stored chart may make the drawing do: series (and layout lines, and notes) per chart, points per
// series, ticks per axis, and the largest magnitude plotted (values beyond are drawn at it).
inline constexpr std::size_t kMaxChartSeries = 20;
inline constexpr std::size_t kMaxChartPoints = 5'000;
inline constexpr double kMaxChartTicks = 50;
inline constexpr double kMaxChartValue = 1e15;

// Round tick values covering [low, high], about five of them; none for an empty, infinite or reversed span,
// or one that doubles cannot divide into steps.
std::vector<double> chart_ticks(double low, double high);

// The PNG bytes for the charts object (members are figure documents as JSON text), titled
// "Résultats DEM Test - Bilan #<id>"; nothing when no chart of a measure is present. Throws on a chart
// that is no figure document.
std::optional<std::string> render_dem_charts_png(const nlohmann::ordered_json& charts, std::int64_t bilan_id);

}  // namespace qn::dem_test
