// DEM test (Developmental Eye Movement) scoring against the age norms of 6 to 13 years, the profile's
// classification and the chart documents (figure documents of the browser's chart library, as JSON text).
// Pure computation: no record, no request.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qn::dem_test {

// The four measures, in the order every result and chart takes them.
inline constexpr std::array<std::string_view, 4> kMeasures{"vertical", "horizontal", "ratio", "errors"};

// The measure's name on the charts: "Vertical", "Horizontal", "Ratio", "Erreurs".
std::string measure_label(std::string_view measure);

struct Norm {
  double mean = 0, sd = 0;
};
struct AgeNorms {
  int age = 0;
  Norm vertical, horizontal, errors, ratio;
  const Norm& of(std::string_view measure) const;
};

// The row of a whole age; an age outside 6 to 13 takes the row of 13.
const AgeNorms& dem_normative_data(int age);

double calculate_z_score(double value, double mean, double sd);
double calculate_std_score(double z_score);
// The upper tail: the share of the norm group whose measure is at least the value, from 0 to 100.
double calculate_percentile(double value, double mean, double sd);

// The results object: `vertical`, `horizontal`, `ratio`, `errors`, each with `value`, `z_score`, `std_score`,
// `percentile`, `category`. Throws std::domain_error when omissions − additions is 80 (no number read).
nlohmann::ordered_json calculate_dem_scores(int age, double vertical_a, double vertical_b, double horizontal,
                                            int substitutions, int omissions, int additions, int transpositions);

// The label of the first classification rule that holds for these three results (objects of the results).
std::string classify_dem_results(const nlohmann::ordered_json& vertical, const nlohmann::ordered_json& horizontal,
                                 const nlohmann::ordered_json& ratio);

// One chart each, as JSON text. The distribution takes a fractional age as a blend of two rows; it throws
// std::out_of_range for an age outside 6 to 13.
std::string create_norms_chart(std::string_view measure, int age, double value);
std::string create_distribution_chart(double age, std::string_view measure, double value);

// "courbes": the four "<measure>_dist_chart", "graphiques": the four "<measure>_norms_chart", "both": the
// eight (distributions first); any other kind: an empty object.
nlohmann::ordered_json generate_dem_charts(int age, const nlohmann::ordered_json& results, std::string_view chart_kind);

}  // namespace qn::dem_test
