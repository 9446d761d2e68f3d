// The DEM charts drawn as one picture for the assessment's result file: up to four charts (a distribution
// curve, else the norms chart, of each measure) in a 2 × 2 grid, with their series only (lines, filled areas,
// markers, bars), each cell titled with its measure and given its axes. Our own drawing on cairo and pango
// of the figure documents the browser draws with its chart library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qn::dem_test {

inline constexpr int kChartImageWidth = 1600;
inline constexpr int kChartImageHeight = 1200;

// The PNG bytes for the charts object (members are figure documents as JSON text), titled
// "Résultats DEM Test - Bilan #<id>"; nothing when no chart of a measure is present. Throws on a chart
// that is no figure document.
std::optional<std::string> render_dem_charts_png(const nlohmann::ordered_json& charts, std::int64_t bilan_id);

}  // namespace qn::dem_test
