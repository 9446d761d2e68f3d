// DEM scoring against values computed apart (normal distribution from the error function in another
// language), each classification rule reached once, and the chart documents' structure per kind.
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <cairo.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/dem_test/calculator.hpp"
#include "app/services/records/dem_chart_file.hpp"
#include "app/services/records/dem_picture.hpp"
#include "app/services/records/dem_chart_image.hpp"

namespace {

using Json = nlohmann::ordered_json;
using namespace qn::dem_test;

struct ScoreCase {
  const char* name;
  int age;
  double a, b, h;
  int s, o, ad, t;
  // value, z-score, standard score, percentile of vertical, horizontal, ratio, errors
  std::array<std::array<double, 4>, 4> expected;
  const char* classification;
};

void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

class DemScores : public ::testing::TestWithParam<ScoreCase> {};

TEST_P(DemScores, MatchTheNormsAndClassify) {
  const auto& c = GetParam();
  const Json r = calculate_dem_scores(c.age, c.a, c.b, c.h, c.s, c.o, c.ad, c.t);
  ASSERT_EQ(r.size(), 4u);
  std::size_t i = 0;
  for (const auto& [key, m] : r.items()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(key, kMeasures[i]);
    const auto& e = c.expected[i++];
    EXPECT_NEAR(m.at("value").get<double>(), e[0], 1e-4);
    EXPECT_NEAR(m.at("z_score").get<double>(), e[1], 1e-4);
    EXPECT_NEAR(m.at("std_score").get<double>(), e[2], 1e-4);
    EXPECT_NEAR(m.at("percentile").get<double>(), e[3], 1e-4);
    EXPECT_EQ(m.at("category"), e[3] >= 15 ? "Réussite" : "Échec");
    EXPECT_EQ(std::vector<std::string>({"value", "z_score", "std_score", "percentile", "category"}),
              [&] { std::vector<std::string> k; for (const auto& [n, v] : m.items()) k.push_back(n); return k; }());
  }
  EXPECT_EQ(classify_dem_results(r["vertical"], r["horizontal"], r["ratio"]), c.classification);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DemScores,
    ::testing::Values(
        ScoreCase{"TypeOne", 8, 20, 21, 50, 1, 2, 0, 1,
                  {{{41, -0.7300, 89.0494, 76.7317}, {51.2821, -0.5234, 92.1494, 69.9642},
                    {1.2508, 0.0599, 100.8985, 47.6118}, {4, -0.0883, 98.6758, 53.5172}}},
                  "Type I : TH/TV/R: Normal"},
        ScoreCase{"TypeTwo", 8, 22, 23, 72, 0, 0, 0, 0,
                  {{{45, -0.2231, 96.6540, 58.8258}, {72, 1.1583, 117.3742, 12.3375}, {1.6, 2.0, 130.0, 2.2750},
                    {0, -0.6671, 89.9928, 74.7662}}},
                  "Type II : TV et R normaux, mais TH hors norme"},
        ScoreCase{"TypeThree", 10, 25, 25, 60, 1, 4, 0, 0,
                  {{{50, 1.3082, 119.6231, 9.5401}, {63.1579, 1.5349, 123.0236, 6.2404},
                    {1.2632, 0.4303, 106.4551, 33.3474}, {5, 1.1530, 117.2948, 12.4458}}},
                  "Type III : R normal, mais TV et TH hors normes"},
        ScoreCase{"TypeFour", 10, 24, 25, 70, 0, 0, 0, 0,
                  {{{49, 1.1736, 117.6043, 12.0274}, {70, 2.2117, 133.1751, 1.3495},
                    {1.4286, 1.4034, 121.0504, 8.0255}, {0, -0.7127, 89.3097, 76.1980}}},
                  "Type IV : TH, TV et R hors normes"},
        ScoreCase{"ExtremeRatioAlthoughVerticalIsNormal", 8, 22, 23, 75, 0, 0, 0, 0,
                  {{{45, -0.2231, 96.6540, 58.8258}, {75, 1.4018, 121.0268, 8.0490}, {1.6667, 2.3704, 135.5556, 0.8885},
                    {0, -0.6671, 89.9928, 74.7662}}},
                  "Non classifié - Résultats extrêmes"},
        // Very fast readings: z far below −3, percentiles near 100, ratio in the norms.
        ScoreCase{"VeryHighZScores", 6, 5, 5, 15.8, 0, 0, 0, 0,
                  {{{10, -3.2013, 51.9801, 99.9316}, {15.8, -2.5287, 62.0699, 99.4275}, {1.58, 0, 100, 50},
                    {0, -1.3246, 80.1305, 90.7353}}},
                  "Non classifié - Scores Z très élevés"},
        ScoreCase{"AtypicalCombination", 8, 29, 29, 58, 0, 0, 0, 0,
                  {{{58, 1.4246, 121.3688, 7.7138}, {58, 0.0219, 100.3287, 49.1258}, {1, -1.3333, 80.0, 90.8789},
                    {0, -0.6671, 89.9928, 74.7662}}},
                  "Non classifié - Combinaison atypique"},
        // Outside 6 to 13 the row of 13 serves; no vertical time gives a ratio of 0.
        ScoreCase{"AgeOutsideTakesThirteenAndZeroVertical", 14, 0, 0, 40, 0, 0, 0, 0,
                  {{{0, -5.1685, 22.4732, 100.0}, {40, 0.3375, 105.0622, 36.7877}, {0, -9.3333, -40.0, 100.0},
                    {0, -0.7488, 88.7674, 77.3022}}},
                  "Non classifié - Résultats extrêmes"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DemScores, NoNumberReadIsAnError) {
  EXPECT_THROW(calculate_dem_scores(8, 20, 20, 50, 0, 80, 0, 0), std::domain_error);
  EXPECT_NO_THROW(calculate_dem_scores(8, 20, 20, 50, 0, 81, 2, 0));
}

// A percentile of exactly 15 is normal; just below, it is not.
TEST(DemScores, FifteenIsTheBoundary) {
  const auto result = [](double percentile) { return Json{{"percentile", percentile}, {"z_score", 0.5}}; };
  EXPECT_EQ(classify_dem_results(result(15), result(15), result(15)), "Type I : TH/TV/R: Normal");
  EXPECT_EQ(classify_dem_results(result(15), result(14.999), result(14.999)),
            "Type II : TV et R normaux, mais TH hors norme");
}

TEST(DemCharts, KindsGiveTheirKeysInOrder) {
  const Json r = calculate_dem_scores(8, 22, 23, 72, 0, 0, 0, 0);
  const auto keys = [](const Json& charts) {
    std::string k;
    for (const auto& [name, v] : charts.items()) {
      k += name + " ";
      EXPECT_TRUE(v.is_string());
      EXPECT_TRUE(Json::parse(v.get<std::string>()).contains("layout"));
    }
    return k;
  };
  EXPECT_EQ(keys(generate_dem_charts(8, r, "courbes")),
            "vertical_dist_chart horizontal_dist_chart ratio_dist_chart errors_dist_chart ");
  EXPECT_EQ(keys(generate_dem_charts(8, r, "graphiques")),
            "vertical_norms_chart horizontal_norms_chart ratio_norms_chart errors_norms_chart ");
  EXPECT_EQ(generate_dem_charts(8, r, "both").size(), 8u);
  EXPECT_EQ(generate_dem_charts(8, r, "both").begin().key(), "vertical_dist_chart");
  EXPECT_TRUE(generate_dem_charts(8, r, "camembert").empty());
}

TEST(DemCharts, NormsChartSeriesAndLayout) {
  const Json c = Json::parse(create_norms_chart("horizontal", 8, 72));
  const auto& data = c.at("data");
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0]["name"], "Écart-type");
  EXPECT_EQ(data[0]["showlegend"], false);
  EXPECT_EQ(data[0]["fillcolor"], "rgba(0,128,0,0.2)");
  ASSERT_EQ(data[0]["x"].size(), 16u);  // out along mean + SD, back along mean − SD
  EXPECT_EQ(data[0]["x"][0], 6);
  EXPECT_EQ(data[0]["x"][15], 6);
  EXPECT_NEAR(data[0]["y"][0].get<double>(), 98.26 + 32.61, 1e-9);
  EXPECT_NEAR(data[0]["y"][15].get<double>(), 98.26 - 32.61, 1e-9);
  EXPECT_EQ(data[1]["name"], "Moyenne");
  EXPECT_EQ(data[1]["line"]["color"], "#4C78A8");
  EXPECT_EQ(data[2]["name"], "Patient");
  EXPECT_EQ(data[2]["marker"]["color"], "red");
  EXPECT_EQ(data[2]["marker"]["size"], 10);
  EXPECT_EQ(data[2]["x"][0], 8);
  EXPECT_EQ(data[2]["y"][0], 72);
  const auto& layout = c.at("layout");
  EXPECT_EQ(layout["title"]["text"], "Normes Horizontal par âge");
  EXPECT_EQ(layout["xaxis"]["title"]["text"], "Âge");
  EXPECT_EQ(layout["xaxis"]["range"], Json::array({6, 13}));
  EXPECT_EQ(layout["height"], 400);
  EXPECT_EQ(layout["margin"], (Json{{"l", 50}, {"r", 50}, {"t", 50}, {"b", 50}}));
}

TEST(DemCharts, MeasuresAreNamedInFrench) {
  EXPECT_EQ(Json::parse(create_norms_chart("errors", 8, 3))["layout"]["title"]["text"], "Normes Erreurs par âge");
  EXPECT_EQ(Json::parse(create_distribution_chart(8, "errors", 3))["layout"]["xaxis"]["title"]["text"], "Erreurs");
}

TEST(DemCharts, DistributionCurveZoneLinesAndAnnotation) {
  const Json c = Json::parse(create_distribution_chart(8, "vertical", 45));
  const auto& data = c.at("data");
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0]["name"], "Distribution");
  ASSERT_EQ(data[0]["x"].size(), 200u);
  EXPECT_NEAR(data[0]["x"][0].get<double>(), 46.76 - 4 * 7.89, 1e-9);
  EXPECT_NEAR(data[0]["x"][199].get<double>(), 46.76 + 4 * 7.89, 1e-9);
  EXPECT_EQ(data[1]["name"], "Zone normale");
  ASSERT_EQ(data[1]["x"].size(), 100u);
  EXPECT_NEAR(data[1]["x"][99].get<double>(), 46.76 + 2 * 7.89, 1e-9);
  const auto& layout = c.at("layout");
  EXPECT_EQ(layout["title"]["text"], "Distribution Vertical pour l'âge 8.0 ans");
  EXPECT_EQ(layout["yaxis"]["title"]["text"], "Densité");
  ASSERT_EQ(layout["shapes"].size(), 3u);
  EXPECT_EQ(layout["shapes"][0]["x0"], 45);
  EXPECT_EQ(layout["shapes"][0]["line"]["color"], "red");
  EXPECT_EQ(layout["shapes"][1]["line"]["dash"], "dash");
  const auto& note = layout["annotations"][0];
  // The lower tail here: 100 minus the results' percentile (58.83).
  EXPECT_EQ(note["text"], "Patient: 45.00<br>Z-score: -0.22<br>Percentile: 41.2%");
  EXPECT_NEAR(note["y"].get<double>(), 1 / (7.89 * std::sqrt(2 * M_PI)), 1e-4);
  EXPECT_EQ(note["arrowhead"], 4);
  EXPECT_EQ(note["ay"], -40);
  EXPECT_EQ(layout["legend"]["y"], 1.02);

  // A fractional age blends two rows.
  const Json blended = Json::parse(create_distribution_chart(8.5, "vertical", 45));
  EXPECT_EQ(blended["layout"]["title"]["text"], "Distribution Vertical pour l'âge 8.5 ans");
  const double mean = (46.76 + 42.33) / 2, sd = (7.89 + 8.2) / 2;
  EXPECT_NEAR(blended["data"][0]["x"][0].get<double>(), mean - 4 * sd, 1e-9);
  EXPECT_THROW(create_distribution_chart(14, "vertical", 45), std::out_of_range);
}

namespace chart_image {

// The picture read back: its size and the colour of a pixel.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y * width + x)] & 0xFFFFFF; }
};

Picture read_png(const std::string& png) {
  struct Reader {
    const std::string* data;
    std::size_t at = 0;
  } reader{&png};
  cairo_surface_t* s = cairo_image_surface_create_from_png_stream(
      [](void* closure, unsigned char* out, unsigned int length) {
        auto* r = static_cast<Reader*>(closure);
        if (r->at + length > r->data->size()) return CAIRO_STATUS_READ_ERROR;
        std::memcpy(out, r->data->data() + r->at, length);
        r->at += length;
        return CAIRO_STATUS_SUCCESS;
      },
      &reader);
  Picture p;
  if (cairo_surface_status(s) == CAIRO_STATUS_SUCCESS) {
    p.width = cairo_image_surface_get_width(s);
    p.height = cairo_image_surface_get_height(s);
    const int stride = cairo_image_surface_get_stride(s);
    const unsigned char* data = cairo_image_surface_get_data(s);
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x)
        p.pixels.push_back(*reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4));
  }
  cairo_surface_destroy(s);
  return p;
}

TEST(DemChartImage, FourCellsOnAWhitePageOfTheGivenSize) {
  const Json r = calculate_dem_scores(8, 22, 23, 72, 0, 0, 0, 0);
  for (const char* kind : {"both", "graphiques", "courbes"}) {
    SCOPED_TRACE(kind);
    const auto png = render_dem_charts_png(generate_dem_charts(8, r, kind), 42);
    ASSERT_TRUE(png.has_value());
    const Picture p = read_png(*png);
    ASSERT_EQ(p.width, 1600);
    ASSERT_EQ(p.height, 1200);
    EXPECT_EQ(p.at(5, 5), 0xFFFFFFu);
    EXPECT_EQ(p.at(800, 1195), 0xFFFFFFu);
    // Each quarter holds a plotted cell: many pixels that are not the page's white.
    for (int cell = 0; cell < 4; ++cell) {
      const int x0 = cell % 2 == 0 ? 100 : 860, y0 = cell / 2 == 0 ? 110 : 660;
      int coloured = 0;
      for (int y = y0; y < y0 + 300; y += 5)
        for (int x = x0; x < x0 + 600; x += 5) coloured += p.at(x, y) != 0xFFFFFFu;
      EXPECT_GT(coloured, 5000) << "cell " << cell;
    }
    // The gap between the columns stays white.
    EXPECT_EQ(p.at(800, 300), 0xFFFFFFu);
  }
}

// Pixels of the patient's colour (the red of the marker and of the value's line) in each quarter of the
// picture: every cell shows where the patient stands, whatever the kind of chart kept.
int patient_pixels(const Picture& p, int cell) {
  const int x0 = cell % 2 == 0 ? 80 : 872, y0 = cell / 2 == 0 ? 100 : 687;
  int red = 0;
  for (int y = y0; y < y0 + 433; ++y)
    for (int x = x0; x < x0 + 648; ++x) {
      const std::uint32_t c = p.at(x, y);
      red += (c >> 16 & 0xFF) >= 220 && (c >> 8 & 0xFF) <= 60 && (c & 0xFF) <= 60;
    }
  return red;
}

struct PatientMarkCase {
  const char* name;
  const char* kind;
  double horizontal;
};

TEST(DemChartImage, EveryCellShowsThePatientsValue) {
  const std::vector<PatientMarkCase> cases{
      {"distribution curves and norms charts", "both", 72},
      {"distribution curves", "courbes", 72},
      {"norms charts", "graphiques", 72},
      // 300 s lies far beyond the curve's span: the cell widens to show the line.
      {"a value beyond the curve", "courbes", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Json r = calculate_dem_scores(8, 22, 23, c.horizontal, 0, 0, 0, 0);
    const auto png = render_dem_charts_png(generate_dem_charts(8, r, c.kind), 42);
    ASSERT_TRUE(png.has_value());
    const Picture p = read_png(*png);
    ASSERT_EQ(p.width, 1600);
    for (int cell = 0; cell < 4; ++cell) EXPECT_GE(patient_pixels(p, cell), 40) << "cell " << cell;
  }
  // Without the layout's line, a distribution curve has no red of its own: the probe sees the line.
  Json bare = Json::parse(create_distribution_chart(8, "vertical", 45));
  bare["layout"].erase("shapes");
  const auto png = render_dem_charts_png(Json{{"vertical_dist_chart", bare.dump()}}, 1);
  ASSERT_TRUE(png.has_value());
  EXPECT_EQ(patient_pixels(read_png(*png), 0), 0);
}

// The note with the patient's figures is written in the cell: dark text pixels the cell has only with it.
TEST(DemChartImage, TheDistributionCurveKeepsItsNote) {
  const auto dark_pixels = [](const Json& chart) {
    const auto png = render_dem_charts_png(Json{{"vertical_dist_chart", chart.dump()}}, 1);
    const Picture p = read_png(png.value());
    int dark = 0;
    for (int y = 100; y < 533; ++y)
      for (int x = 80; x < 728; ++x) {
        const std::uint32_t c = p.at(x, y);
        dark += (c >> 16 & 0xFF) < 90 && (c >> 8 & 0xFF) < 90 && (c & 0xFF) < 90;
      }
    return dark;
  };
  const Json chart = Json::parse(create_distribution_chart(8, "vertical", 45));
  Json without = chart;
  without["layout"].erase("annotations");
  EXPECT_GT(dark_pixels(chart), 100);
  EXPECT_LT(dark_pixels(without), 10);
}

TEST(DemChartImage, OnlyChartsOfTheMeasuresCount) {
  EXPECT_FALSE(render_dem_charts_png(Json::object(), 1).has_value());
  EXPECT_FALSE(render_dem_charts_png(Json{{"autre_chart", "{}"}}, 1).has_value());
  // One chart: one cell drawn, the three others left white.
  const auto png = render_dem_charts_png(Json{{"ratio_norms_chart", create_norms_chart("ratio", 9, 1.3)}}, 7);
  ASSERT_TRUE(png.has_value());
  const Picture p = read_png(*png);
  EXPECT_NE(p.at(400, 350), 0xFFFFFFu);
  EXPECT_EQ(p.at(1200, 350), 0xFFFFFFu);
  EXPECT_EQ(p.at(400, 900), 0xFFFFFFu);
  EXPECT_THROW(render_dem_charts_png(Json{{"vertical_dist_chart", "pas du JSON"}}, 1), std::exception);
}

struct TickCase {
  const char* name;
  double low, high;
  std::size_t at_least, at_most;
};

TEST(DemChartTicks, CountedBeforeSteppingAndNoneWhereDoublesCannotStep) {
  const std::vector<TickCase> cases{
      {"ordinary span", 0, 10, 6, 6},
      {"around 1e20 one unit wide", 1e20, 1e20 + 1, 0, 0},
      {"around 1e20 two to the sixteenth wide", 1e20, 1e20 + 65536, 2, 11},
      {"the whole of the doubles", -1e308, 1e308, 0, 0},
      {"near the largest double", 1.7e308, 1.79e308, 2, 11},
      {"zero width", 5, 5, 0, 0},
      {"reversed", 10, 0, 0, 0},
      {"not a number", std::nan(""), 1, 0, 0},
      {"infinite", 0, std::numeric_limits<double>::infinity(), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ticks = chart_ticks(c.low, c.high);
    EXPECT_GE(ticks.size(), c.at_least);
    EXPECT_LE(ticks.size(), c.at_most);
    for (std::size_t i = 1; i < ticks.size(); ++i) EXPECT_LT(ticks[i - 1], ticks[i]);
  }
  EXPECT_EQ(chart_ticks(0, 10), (std::vector<double>{0, 2, 4, 6, 8, 10}));
}

// A chart document whose one series holds the given points.
Json one_series_chart(const Json& x, const Json& y) {
  return Json{{"vertical_dist_chart", Json{{"data", Json::array({Json{{"type", "scatter"}, {"x", x}, {"y", y}}})}}}};
}

TEST(DemChartImage, HostileNumbersAndSizesStillDraw) {
  Json many = Json::array();
  for (int i = 0; i < 100'000; ++i) many.push_back(i % 7);
  const std::vector<std::pair<const char*, Json>> charts{
      {"values 1e20 one unit apart", one_series_chart(Json::array({1e20, 1e20 + 1}), Json::array({1e20, 1e20 + 1}))},
      {"values at the ends of the doubles", one_series_chart(Json::array({-1.7e308, 1.7e308}), Json::array({-1.7e308, 1.7e308}))},
      {"one point", one_series_chart(Json::array({3}), Json::array({3}))},
      {"100,000 points", one_series_chart(Json(nullptr), many)},
  };
  for (const auto& [name, chart] : charts) {
    SCOPED_TRACE(name);
    const auto png = render_dem_charts_png(chart, 3);
    ASSERT_TRUE(png.has_value());
    EXPECT_EQ(read_png(*png).width, 1600);
  }
  // A chart given as JSON text nested too deep is unreadable, as any other text that is not a chart.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  EXPECT_THROW(render_dem_charts_png(Json{{"vertical_dist_chart", deep}}, 1), std::exception);
}

}  // namespace chart_image

// Only the exact form the picture writer gives names an assessment's picture; anything else goes the way
// of the practices' stored paths.
TEST(DemPicturePath, OnlyTheWrittenFormNamesAnAssessment) {
  const std::vector<std::pair<const char*, std::optional<std::int64_t>>> cases{
      {"bilans/dem_test_12_20261215_093000.png", 12},
      {"bilans/dem_test_123456789012345678_20261215_093000.png", 123456789012345678},
      {"bilans/dem_test_1234567890123456789_20261215_093000.png", std::nullopt},
      {"bilans/dem_test_012_20261215_093000.png", std::nullopt},
      {"bilans/dem_test__20261215_093000.png", std::nullopt},
      {"bilans/dem_test_12_2026121_093000.png", std::nullopt},
      {"bilans/dem_test_12_20261215_09300.png", std::nullopt},
      {"bilans/dem_test_12_20261215_093000.PNG", std::nullopt},
      {"bilans/dem_test_1_2_20261215_093000.png", std::nullopt},
      {"bilans/dem_test_12_20261215_093000.png/../../3/cabinet/x.png", std::nullopt},
      {"bilans/../bilans/dem_test_12_20261215_093000.png", std::nullopt},
      {"3/bilans/dem_test_12_20261215_093000.png", std::nullopt},
      {"/bilans/dem_test_12_20261215_093000.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, id] : cases) EXPECT_EQ(qn::services::dem_picture_bilan_id(path), id) << path;
}

}  // namespace
