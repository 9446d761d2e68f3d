/*
 * Checks that truthy reads a JSON value as a flag by its kind and emptiness, for both the sorted
 * and the insertion-ordered document type.
 */
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/utils/truthy.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using qn::utils::truthy;

TEST(Truthy, JsonValuesReadAsFlags) {
  // Strings and containers count by emptiness alone, so "false", "0" and [0] are all true.
  const std::vector<std::pair<json, bool>> cases{
      {false, false},      {nullptr, false},        {0, false},    {0.0, false},
      {0u, false},         {"", false},             {json::array(), false},
      {json::object(), false},
      {true, true},        {1, true},               {-2, true},    {0.5, true},
      {7u, true},          {"non", true},           {"false", true}, {"0", true},
      {json::array({0}), true},                     {json{{"a", 0}}, true},
  };
  for (const auto& [value, expected] : cases) {
    // Dumping keeps the number kind: 0.0 is written as "0.0" and parses back as a float.
    EXPECT_EQ(truthy(value), expected) << value.dump();
    // Both kinds of documents read the same.
    EXPECT_EQ(truthy(ordered_json::parse(value.dump())), expected) << value.dump();
  }
}

}  // namespace
