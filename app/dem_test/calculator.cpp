/*
 * Turns raw DEM times and error counts into scores, a profile label and chart documents.
 * calculate_dem_scores picks the norms for the age and passes each measure through measure_result;
 * its results then feed classify_dem_results, which reads percentiles and z-scores, and
 * generate_dem_charts, which reads the raw values. The chart builders look up the same constant
 * table again, so scores and drawings rest on one set of figures. Nothing is kept between calls.
 */
#include "app/dem_test/calculator.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn::dem_test {

using Json = nlohmann::ordered_json;

namespace {

// Mean and standard deviation per whole age: vertical, horizontal, errors, ratio (times in seconds).
constexpr std::array<AgeNorms, 8> kNorms{{
    {6, {63.11, 16.59}, {98.26, 32.61}, {15.22, 11.49}, {1.58, 0.45}},
    {7, {54.83, 9.2}, {87.94, 28.18}, {12.5, 12.91}, {1.6, 0.41}},
    {8, {46.76, 7.89}, {57.73, 12.32}, {4.61, 6.91}, {1.24, 0.18}},
    {9, {42.33, 8.2}, {51.13, 13.3}, {2.17, 4.1}, {1.21, 0.19}},
    {10, {40.28, 7.43}, {47.64, 10.11}, {1.91, 2.68}, {1.19, 0.17}},
    {11, {37.14, 5.42}, {42.62, 7.61}, {1.68, 2.34}, {1.15, 0.13}},
    {12, {35.14, 5.87}, {39.35, 8.11}, {1.11, 1.17}, {1.12, 0.1}},
    {13, {33.75, 6.53}, {37.56, 7.23}, {1.61, 2.15}, {1.12, 0.12}},
}};

constexpr double kSqrt2 = 1.41421356237309504880;
constexpr double kPi = 3.14159265358979323846;

// The standard normal distribution function, from the complementary error function (exact in both tails).
double phi(double z) { return 0.5 * std::erfc(-z / kSqrt2); }

double density(double x, double mean, double sd) {
  const double u = (x - mean) / sd;
  return std::exp(-0.5 * u * u) / (sd * std::sqrt(2 * kPi));
}


// Evenly spaced points from `from` to `to`, both included.
std::vector<double> linspace(double from, double to, int count) {
  // `count` must be at least 2, since the step divides by count - 1.
  std::vector<double> xs(static_cast<std::size_t>(count));
  const double step = (to - from) / (count - 1);
  for (int i = 0; i < count; ++i) xs[static_cast<std::size_t>(i)] = from + step * i;
  // Rounding in from + step * i can miss the end by a hair, so the last point is set exactly.
  xs.back() = to;
  return xs;
}

std::string fixed(double v, int decimals) {
  // snprintf stops at the buffer's size, so a huge value is cut to 63 characters instead of
  // overflowing.
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

Json margins() { return Json{{"l", 50}, {"r", 50}, {"t", 50}, {"b", 50}}; }

// With "y domain" the y values are fractions of the plot's height, so 0 to 1 spans it from bottom
// to top whatever range the curve gives the axis; x stays in data units.
Json vertical_line(double x, const char* colour, const char* dash) {
  return Json{{"type", "line"}, {"xref", "x"}, {"x0", x}, {"x1", x}, {"yref", "y domain"}, {"y0", 0}, {"y1", 1},
              {"line", Json{{"color", colour}, {"dash", dash}}}};
}

// The pass limit is a percentile of 15, about 1.04 deviations above the mean. At age 8 a vertical
// time of 54.65 gives z = (54.65 - 46.76) / 7.89 = 1 and a percentile of 15.87, which still
// passes; z = 1.04 gives 14.92 and fails.
Json measure_result(double value, const Norm& n) {
  const double z = calculate_z_score(value, n.mean, n.sd);
  const double percentile = calculate_percentile(value, n.mean, n.sd);
  return Json{{"value", value},
              {"z_score", z},
              {"std_score", calculate_std_score(z)},
              {"percentile", percentile},
              {"category", percentile >= 15 ? "Réussite" : "Échec"}};
}

}  // namespace

// Norms are picked by name, not position, because the rows list errors before ratio while
// kMeasures has them the other way round. The reference points into this object and lives only as
// long as it does; the rows of kNorms last for the whole program.
const Norm& AgeNorms::of(std::string_view measure) const {
  if (measure == "vertical") return vertical;
  if (measure == "horizontal") return horizontal;
  if (measure == "ratio") return ratio;
  if (measure == "errors") return errors;
  throw std::invalid_argument("mesure DEM inconnue: " + std::string(measure));
}

std::string measure_label(std::string_view measure) {
  if (measure == "errors") return "Erreurs";
  std::string s(measure);
  // Plain ASCII arithmetic, so the result does not depend on the locale.
  if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

const AgeNorms& dem_normative_data(int age) {
  if (age < 6 || age > 13) return kNorms.back();
  // The age can serve as an index because the rows run from 6 to 13 without a gap: age 8 reads
  // index 2. Changing the table's ages means changing this offset and the bounds above.
  return kNorms[static_cast<std::size_t>(age - 6)];
}

double calculate_z_score(double value, double mean, double sd) { return (value - mean) / sd; }
double calculate_std_score(double z_score) { return 100 + 15 * z_score; }
// Low times and few errors are the good results, so the upper tail gives them the high
// percentiles: a value at the mean gets 50, one deviation above it 15.87.
double calculate_percentile(double value, double mean, double sd) {
  return (1 - phi(calculate_z_score(value, mean, sd))) * 100;
}

Json calculate_dem_scores(int age, double vertical_a, double vertical_b, double horizontal, int substitutions,
                          int omissions, int additions, int transpositions) {
  const double vertical = vertical_a + vertical_b;
  const int errors = substitutions + omissions + additions + transpositions;
  const int read = 80 - omissions + additions;
  // Checked here because a floating-point division by zero would give infinity or NaN instead of
  // an error.
  if (read == 0) throw std::domain_error("division par zéro: omissions - additions = 80");
  // Rescales the time to 80 numbers: 60 seconds with 4 omissions and no additions means 76 read,
  // so 60 * 80 / 76 = 63.16 seconds. The ratio and the horizontal scores use this adjusted time,
  // not the measured one.
  const double adjusted = horizontal * 80 / read;
  // A vertical time of 0 gives a ratio of 0 instead of a division by zero. In each row that lies
  // over three deviations below the mean ratio, so classify_dem_results reports extreme results.
  const double ratio = vertical == 0 ? 0 : adjusted / vertical;
  const AgeNorms& n = dem_normative_data(age);
  return Json{{"vertical", measure_result(vertical, n.vertical)},
              {"horizontal", measure_result(adjusted, n.horizontal)},
              {"ratio", measure_result(ratio, n.ratio)},
              {"errors", measure_result(static_cast<double>(errors), n.errors)}};
}

std::string classify_dem_results(const Json& vertical, const Json& horizontal, const Json& ratio) {
  const double pv = vertical.at("percentile").get<double>();
  const double ph = horizontal.at("percentile").get<double>();
  const double pr = ratio.at("percentile").get<double>();
  const double zv = vertical.at("z_score").get<double>();
  const double zh = horizontal.at("z_score").get<double>();
  const bool v = pv >= 15, h = ph >= 15, r = pr >= 15;
  // Extremes are tested before the types and win over any combination of passes. A percentile
  // below 1 means a z-score above about 2.33; for the ratio the other end counts too, above 99
  // meaning below about -2.33.
  if (pv < 1 || ph < 1 || pr < 1 || pr > 99) return "Non classifié - Résultats extrêmes";
  // A z-score above 3 already has a percentile near 0.1 and was caught by the rule before, so for
  // results from calculate_dem_scores this one adds the times more than three deviations below the
  // mean.
  if (std::abs(zv) > 3 || std::abs(zh) > 3) return "Non classifié - Scores Z très élevés";
  if (v && h && r) return "Type I : TH/TV/R: Normal";
  if (v && !h && !r) return "Type II : TV et R normaux, mais TH hors norme";
  if (!v && !h && r) return "Type III : R normal, mais TV et TH hors normes";
  if (!v && !h && !r) return "Type IV : TH, TV et R hors normes";
  // Takes the remaining mixes, such as two normal times with a ratio under 15, or a failed
  // vertical with a normal horizontal.
  return "Non classifié - Combinaison atypique";
}

std::string create_norms_chart(std::string_view measure, int age, double value) {
  Json ages = Json::array(), means = Json::array(), band_x = Json::array(), band_y = Json::array();
  for (const auto& row : kNorms) {
    const Norm& n = row.of(measure);
    ages.push_back(row.age);
    means.push_back(n.mean);
    band_x.push_back(row.age);
    band_y.push_back(n.mean + n.sd);
  }
  // Walks the ages backwards along the lower edge so that the band forms one closed outline for
  // "toself". For vertical it starts at age 6 with 63.11 + 16.59 = 79.70, goes up to 13, and
  // returns to age 6 at 46.52; running forwards again would make the outline cross itself.
  for (auto row = kNorms.rbegin(); row != kNorms.rend(); ++row) {
    band_x.push_back(row->age);
    band_y.push_back(row->of(measure).mean - row->of(measure).sd);
  }
  const std::string name = measure_label(measure);
  Json data = Json::array();
  data.push_back(Json{{"type", "scatter"}, {"x", band_x}, {"y", band_y}, {"fill", "toself"},
                      {"fillcolor", "rgba(0,128,0,0.2)"}, {"line", Json{{"color", "rgba(255,255,255,0)"}}},
                      {"name", "Écart-type"}, {"showlegend", false}});
  data.push_back(Json{{"type", "scatter"}, {"mode", "lines"}, {"x", ages}, {"y", means}, {"name", "Moyenne"},
                      {"line", Json{{"color", "#4C78A8"}}}});
  data.push_back(Json{{"type", "scatter"}, {"mode", "markers"}, {"x", Json::array({age})}, {"y", Json::array({value})},
                      {"name", "Patient"}, {"marker", Json{{"color", "red"}, {"size", 10}}}});
  const Json layout{{"title", Json{{"text", "Normes " + name + " par âge"}}},
                    {"xaxis", Json{{"title", Json{{"text", "Âge"}}}, {"range", Json::array({6, 13})}}},
                    {"yaxis", Json{{"title", Json{{"text", name}}}}},
                    {"showlegend", true},
                    {"margin", margins()},
                    {"autosize", true},
                    {"height", 400}};
  return Json{{"data", std::move(data)}, {"layout", layout}}.dump();
}

std::string create_distribution_chart(double age, std::string_view measure, double value) {
  // Written as a negated range test so that NaN, which fails every comparison, is refused too.
  if (!(age >= 6 && age <= 13)) throw std::out_of_range("âge hors des normes DEM: " + fixed(age, 1));
  const int whole = static_cast<int>(std::floor(age));
  const double fraction = age - whole;
  const Norm& low = dem_normative_data(whole).of(measure);
  // At exactly 13 the upper row is 13 again and the fraction is 0, so the blend is that row
  // itself.
  const Norm& high = dem_normative_data(std::min(whole + 1, 13)).of(measure);
  // Linear blend of the two rows: for vertical at age 8.5 the mean is 46.76 + (42.33 - 46.76) *
  // 0.5 = 44.545, and the deviation 8.045.
  const double mean = low.mean + (high.mean - low.mean) * fraction;
  const double sd = low.sd + (high.sd - low.sd) * fraction;

  const auto curve_x = linspace(mean - 4 * sd, mean + 4 * sd, 200);
  std::vector<double> curve_y;
  curve_y.reserve(curve_x.size());
  for (double x : curve_x) curve_y.push_back(density(x, mean, sd));
  const auto zone_x = linspace(mean - 2 * sd, mean + 2 * sd, 100);
  std::vector<double> zone_y;
  zone_y.reserve(zone_x.size());
  for (double x : zone_x) zone_y.push_back(density(x, mean, sd));
  // The patient's note is anchored at the highest sampled point, so it sits level with the top of
  // the curve.
  const double peak = *std::max_element(curve_y.begin(), curve_y.end());

  const double z = calculate_z_score(value, mean, sd);
  const double below = phi(z) * 100;
  const std::string name = measure_label(measure);
  Json data = Json::array();
  data.push_back(Json{{"type", "scatter"}, {"mode", "lines"}, {"x", curve_x}, {"y", curve_y}, {"fill", "tozeroy"},
                      {"fillcolor", "rgba(0,128,0,0.3)"}, {"line", Json{{"color", "#4C78A8"}}}, {"name", "Distribution"}});
  data.push_back(Json{{"type", "scatter"}, {"mode", "lines"}, {"x", zone_x}, {"y", zone_y}, {"fill", "tozeroy"},
                      {"fillcolor", "rgba(0,255,0,0.2)"}, {"line", Json{{"color", "rgba(255,255,255,0)"}}},
                      {"name", "Zone normale"}});
  const Json layout{
      {"title", Json{{"text", "Distribution " + name + " pour l'âge " + fixed(age, 1) + " ans"}}},
      {"xaxis", Json{{"title", Json{{"text", name}}}}},
      {"yaxis", Json{{"title", Json{{"text", "Densité"}}}}},
      {"showlegend", true},
      {"legend", Json{{"orientation", "h"}, {"yanchor", "bottom"}, {"y", 1.02}, {"xanchor", "right"}, {"x", 1}}},
      {"shapes", Json::array({vertical_line(value, "red", "solid"), vertical_line(mean - 2 * sd, "orange", "dash"),
                              vertical_line(mean + 2 * sd, "orange", "dash")})},
      {"annotations", Json::array({Json{{"x", value},
                                        {"y", peak},
                                        {"text", "Patient: " + fixed(value, 2) + "<br>Z-score: " + fixed(z, 2) +
                                                     "<br>Percentile: " + fixed(below, 1) + "%"},
                                        {"showarrow", true},
                                        {"arrowhead", 4},
                                        {"ax", 0},
                                        {"ay", -40}}})},
      {"margin", margins()},
      {"autosize", true},
      {"height", 400}};
  return Json{{"data", std::move(data)}, {"layout", layout}}.dump();
}

// Each value comes from the results object, and a missing measure or value throws from at(). An
// age outside 6 to 13 makes the distribution charts throw, while the norms charts accept it. The
// keys built here are the ones render_dem_charts_png searches for.
Json generate_dem_charts(int age, const Json& results, std::string_view chart_kind) {
  Json charts = Json::object();
  const bool curves = chart_kind == "courbes" || chart_kind == "both";
  const bool norms = chart_kind == "graphiques" || chart_kind == "both";
  if (curves)
    for (auto m : kMeasures)
      charts[std::string(m) + "_dist_chart"] =
          create_distribution_chart(age, m, results.at(std::string(m)).at("value").get<double>());
  if (norms)
    for (auto m : kMeasures)
      charts[std::string(m) + "_norms_chart"] =
          create_norms_chart(m, age, results.at(std::string(m)).at("value").get<double>());
  return charts;
}

}  // namespace qn::dem_test
