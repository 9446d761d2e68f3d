// The rehabilitation session's display rules that need no database: the duration shown and the fixed
// vocabularies of legacy kinds and worked axes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/models/reeducation.hpp"

namespace qn {
namespace {

using models::SeanceReeducation;

// The text is worked out from the duration alone, so a session built in memory is enough.
TEST(SeanceReeducationDisplay, DurationText) {
  struct Case {
    std::optional<int> minutes;
    const char* expected;
  };
  // Below an hour the minutes stand alone; from 60 on, hours come first and any rest takes two
  // digits: 61 gives 1h01, and 605 = 10 x 60 + 5 gives 10h05. A whole hour drops the rest, and
  // zero reads the same as no duration.
  const Case cases[] = {{std::nullopt, "Non définie"}, {0, "Non définie"}, {1, "1 min"},   {45, "45 min"},
                        {59, "59 min"},                {60, "1h"},         {61, "1h01"},   {90, "1h30"},
                        {120, "2h"},                   {125, "2h05"},      {180, "3h"},    {605, "10h05"}};
  for (const auto& c : cases) {
    SeanceReeducation s;
    s.duree = c.minutes;
    EXPECT_EQ(s.get_duree_formatted(), c.expected) << (c.minutes ? std::to_string(*c.minutes) : "none");
  }
}

TEST(SeanceReeducationDisplay, LegacyKindsAndTheirAxes) {
  std::vector<std::string> values;
  // Value and label are the same text for these kinds, so the stored value can be shown directly.
  for (const auto& [value, label] : SeanceReeducation::TYPES_REEDUCATION()) {
    EXPECT_EQ(value, label);
    values.push_back(value);
  }
  // Vector equality also fixes the order in which the kinds are offered.
  EXPECT_EQ(values, (std::vector<std::string>{"Vision binoculaire", "Fatigue visuelle", "Neurovisuelle et cognitive",
                                              "Basse vision", "Motrice et posturale"}));
  // The length and both ends of a list stand for the whole, which catches an axis added, removed
  // or moved at either end.
  struct Case {
    const char* type;
    std::size_t count;
    const char* first;
    const char* last;
  };
  // "IDC" and "NV" are accepted as other names for the first and fourth kinds and lead to the same
  // axes.
  const Case cases[] = {
      {"Vision binoculaire", 6, "Convergence", "Traitement du strabisme"},
      {"IDC", 6, "Convergence", "Traitement du strabisme"},
      {"Fatigue visuelle", 6, "Accommodation", "Adaptation écrans"},
      {"Neurovisuelle et cognitive", 10, "Coordination œil-main", "Schéma corporel"},
      {"NV", 10, "Coordination œil-main", "Schéma corporel"},
      {"Basse vision", 6, "Exploration visuelle", "Prévention aggravation"},
      {"Motrice et posturale", 8, "Motricité conjuguée", "Paralysies oculomotrices"},
  };
  for (const auto& c : cases) {
    const auto& axes = SeanceReeducation::get_axes_by_type(c.type);
    // Stops before front() and back(), which are undefined on an empty list, the answer for an
    // unknown type.
    ASSERT_EQ(axes.size(), c.count) << c.type;
    EXPECT_EQ(axes.front(), c.first) << c.type;
    EXPECT_EQ(axes.back(), c.last) << c.type;
  }
  // Two entries from inside the lists, which the checks on the ends do not reach.
  EXPECT_EQ(SeanceReeducation::AXES_VISION_BINOCULAIRE()[3], "Équilibre oculaire");
  EXPECT_EQ(SeanceReeducation::AXES_MOTRICE_POSTURALE()[5], "Dissociation oculo-céphalique");
  // Technical names and unknown values have no fixed list, whatever their spelling.
  for (const char* other : {"vision_binoculaire", "", "idc", "Basse Vision", "Standard"})
    EXPECT_TRUE(SeanceReeducation::get_axes_by_type(other).empty()) << other;
}

}  // namespace
}  // namespace qn
