// The snapshot text and checksum of the offline mode, against texts and digests computed by another JSON
// writer with sorted keys, ", " and ": " separators and non-ASCII characters kept; and the offline
// action's text, which keeps the client's key order and escapes what is not printable ASCII.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/utils/canonical_json.hpp"
#include "framework/http/json_body.hpp"

namespace qn {
namespace {

using nlohmann::ordered_json;

struct Vector {
  const char* name;
  const char* input;  // JSON as a client could send it (keys in any order)
  const char* text;
  const char* sha256;
};

const Vector kVectors[] = {
    {"liste_vide", "[]", "[]", "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945"},
    {"accents", R"([{"nom": "Émilie", "id": 1, "prenom": "Zoé"}])",
     R"([{"id": 1, "nom": "Émilie", "prenom": "Zoé"}])",
     "9f40f00b0998d6c906feb3902013ef958fcf1cda5f93aad894ccef2e95e8481d"},
    {"echappements", R"([{"b": 1, "a": [1, 2.5, null, true, false], "c": {"z": "x\"y\\", "y": "\n\t\u0001"}}])",
     R"([{"a": [1, 2.5, null, true, false], "b": 1, "c": {"y": "\n\t\u0001", "z": "x\"y\\"}}])",
     "15f87ba46ad92fed2c24a793560b0d4492ba54745b963237b6b80af535046a78"},
    {"nombres",
     R"([{"montant": 12.5, "ratio": 1e-05, "grand": 1e16, "entier": 10000000000, "neg": -0.0, "un": 1.0}])",
     R"([{"entier": 10000000000, "grand": 1e+16, "montant": 12.5, "neg": -0.0, "ratio": 1e-05, "un": 1.0}])",
     "4f7cac710e20daf34a933a792e027bb6bdff97d3a2121855f9929dd3b1a8c414"},
    {"ordre_des_points_de_code", R"([{"é": 1, "e": 2, "z": 3, "É": 4, "ÿ": 5, "中": "中文 😀"}])",
     R"([{"e": 2, "z": 3, "É": 4, "é": 1, "ÿ": 5, "中": "中文 😀"}])",
     "3f369d1abced90423e0817ba0c518168e65175d940ed74eb866fa00638a9d45e"},
};

class SnapshotText : public ::testing::TestWithParam<Vector> {};

TEST_P(SnapshotText, MatchesTheIndependentTextAndDigest) {
  const auto& v = GetParam();
  const std::string text = utils::sorted_json_text(ordered_json::parse(v.input));
  EXPECT_EQ(text, v.text);
  EXPECT_EQ(utils::sha256_hex(text), v.sha256);
}

INSTANTIATE_TEST_SUITE_P(Vecteurs, SnapshotText, ::testing::ValuesIn(kVectors),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SnapshotText, KeyOrderOfTheRowsDoesNotChangeTheChecksum) {
  const auto a = ordered_json::parse(R"([{"nom": "Durand", "id": 3, "meta": {"b": 1, "a": 2}}])");
  const auto b = ordered_json::parse(R"([{"meta": {"a": 2, "b": 1}, "id": 3, "nom": "Durand"}])");
  EXPECT_EQ(utils::sha256_hex(utils::sorted_json_text(a)), utils::sha256_hex(utils::sorted_json_text(b)));
  // Row order is the caller's: another order is another text.
  const auto c = ordered_json::parse(R"([{"id": 1}, {"id": 2}])");
  const auto d = ordered_json::parse(R"([{"id": 2}, {"id": 1}])");
  EXPECT_NE(utils::sorted_json_text(c), utils::sorted_json_text(d));
}

TEST(ActionText, KeepsTheClientOrderAndEscapesWhatIsNotAscii) {
  const auto data = ordered_json::parse("{\"nom\": \"Émilie\", \"b\": \"😀\x7f\", \"a\": 1}");
  EXPECT_EQ(utils::ascii_json_text(data), R"({"nom": "\u00c9milie", "b": "\ud83d\ude00\u007f", "a": 1})");
}

// The writers recurse once per level: past their bound a value is refused, never walked to the bottom.
TEST(SyncRecordTexts, ValuesNestedPastTheBoundAreRefused) {
  const auto nested = [](int levels) {
    ordered_json v = 1;
    for (int i = 0; i < levels; ++i) v = ordered_json::array({std::move(v)});
    return v;
  };
  const int bound = 4 * http::kMaxJsonDepth;
  EXPECT_EQ(utils::sorted_json_text(nested(bound - 1)).size(), 2u * (bound - 1) + 1);
  EXPECT_EQ(utils::ascii_json_text(nested(bound - 1)).size(), 2u * (bound - 1) + 1);
  EXPECT_THROW(utils::sorted_json_text(nested(bound)), std::length_error);
  EXPECT_THROW(utils::ascii_json_text(nested(bound)), std::length_error);
}

}  // namespace
}  // namespace qn
