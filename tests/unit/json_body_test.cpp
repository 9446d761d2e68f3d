// Request JSON: the nesting bound, text that is not UTF-8 told apart from other syntax errors, and the
// request's own accessors answering both with a 400.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/http/errors.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"

namespace {

using qn::http::JsonText;

std::string nested(int levels, const std::string& inner = "1") {
  std::string s;
  for (int i = 0; i < levels; ++i) s += i % 2 ? "{\"k\":" : "[";
  s += inner;
  for (int i = levels - 1; i >= 0; --i) s += i % 2 ? "}" : "]";
  return s;
}

// {"k0":1,"k1":1,...}, wrapped in `depth` arrays.
std::string members(int count, int depth = 0) {
  std::string s(static_cast<std::size_t>(depth), '[');
  s += "{";
  for (int i = 0; i < count; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return s + "}" + std::string(static_cast<std::size_t>(depth), ']');
}

// [0,0,...]: the array and its `items` zeros.
std::string zeros(std::size_t items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items; ++i) s += i ? ",0" : "0";
  return s + "]";
}

// [[],[],...]: the array and its `items` empty arrays, the cheapest text for the most values built.
std::string empty_arrays(std::size_t items) {
  std::string s = "[";
  for (std::size_t i = 0; i < items; ++i) s += i ? ",[]" : "[]";
  return s + "]";
}

// [[1],[1],...]: many values, two levels.
std::string wide(int items) {
  std::string s = "[";
  for (int i = 0; i < items; ++i) s += i ? ",[1]" : "[1]";
  return s + "]";
}

struct TextCase {
  const char* name;
  std::string text;
  JsonText outcome;
};

void PrintTo(const TextCase& c, std::ostream* os) { *os << c.name; }

class JsonTexts : public ::testing::TestWithParam<TextCase> {};

TEST_P(JsonTexts, ParseOrSayWhy) {
  const auto& c = GetParam();
  nlohmann::json plain;
  nlohmann::ordered_json ordered;
  EXPECT_EQ(qn::http::parse_json_text(c.text, plain), c.outcome);
  EXPECT_EQ(qn::http::parse_json_text(c.text, ordered), c.outcome);
  if (c.outcome == JsonText::ok) {
    EXPECT_EQ(plain, nlohmann::json::parse(c.text));
    EXPECT_EQ(ordered.dump(), nlohmann::ordered_json::parse(c.text).dump());
  } else {
    EXPECT_TRUE(plain.is_null());
    EXPECT_TRUE(ordered.is_null());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonTexts,
    ::testing::Values(
        TextCase{"AtTheBound", nested(qn::http::kMaxJsonDepth), JsonText::ok},
        TextCase{"OneLevelTooMany", nested(qn::http::kMaxJsonDepth + 1), JsonText::too_deep},
        // Once enough to overrun a worker's stack when the value was copied or written out.
        TextCase{"HundredsOfThousandsOfLevels", std::string(300'000, '[') + std::string(300'000, ']'), JsonText::too_deep},
        TextCase{"UnclosedDeepOpening", std::string(300'000, '['), JsonText::too_deep},
        TextCase{"BracketsInsideStringsAreText", "{\"a\":\"" + std::string(500, '[') + "\"}", JsonText::ok},
        TextCase{"WideButShallow", wide(20'000), JsonText::ok},
        TextCase{"MembersAtTheBound", members(qn::http::kMaxJsonMembers), JsonText::ok},
        TextCase{"OneMemberTooMany", members(qn::http::kMaxJsonMembers + 1), JsonText::too_wide},
        TextCase{"TooWideInsideAnArray", members(qn::http::kMaxJsonMembers + 1, 3), JsonText::too_wide},
        // Siblings each within the bound: the count is per object, not per level.
        TextCase{"SiblingObjectsEachAtTheBound",
                 "[" + members(qn::http::kMaxJsonMembers) + "," + members(qn::http::kMaxJsonMembers) + "]", JsonText::ok},
        // Members of an inner object do not count towards the outer one's.
        TextCase{"NestedMembersCountForTheirOwnObject",
                 "{\"a\":" + members(qn::http::kMaxJsonMembers) + ",\"b\":" + members(qn::http::kMaxJsonMembers) + "}",
                 JsonText::ok},
        // 700,000 members once held a worker for minutes.
        TextCase{"HundredsOfThousandsOfMembers", members(700'000), JsonText::too_wide},
        // Every value counts, arrays, objects and scalars alike, the outermost included.
        TextCase{"ValuesAtTheBound", zeros(qn::http::kMaxJsonValues - 1), JsonText::ok},
        TextCase{"OneValueTooMany", zeros(qn::http::kMaxJsonValues), JsonText::too_many_values},
        TextCase{"EmptyArraysAtTheBound", empty_arrays(qn::http::kMaxJsonValues - 1), JsonText::ok},
        // 5.2 million of them once took 350 MB to build.
        TextCase{"MillionsOfEmptyArrays", empty_arrays(2'000'000), JsonText::too_many_values},
        // The members' values count as the others, their keys do not.
        TextCase{"ObjectsBesideAtTheBound",
                 "[" + members(4000) + "," + members(4000) + "," + zeros(qn::http::kMaxJsonValues - 8004) + "]", JsonText::ok},
        TextCase{"ObjectsBesideOneTooMany",
                 "[" + members(4000) + "," + members(4000) + "," + zeros(qn::http::kMaxJsonValues - 8003) + "]",
                 JsonText::too_many_values},
        TextCase{"AccentsInUtf8", "{\"nom\":\"Émilie\"}", JsonText::ok},
        TextCase{"Latin1ByteInAString", "{\"nom\":\"\xC9milie\"}", JsonText::not_utf8},
        TextCase{"EncodedSurrogate", "{\"nom\":\"\xED\xA0\x80\"}", JsonText::not_utf8},
        TextCase{"EscapedNulInAValue", R"({"a":["x\u0000y"]})", JsonText::has_nul},
        TextCase{"EscapedNulInAKey", R"({"a\u0000":1})", JsonText::has_nul},
        // A backslash written as an escape, then the letters: text, no NUL.
        TextCase{"EscapedBackslashBeforeU0000", R"({"a":"\\u0000"})", JsonText::ok},
        TextCase{"OtherControlEscapes", R"({"a":"\u0001\u001f"})", JsonText::ok},
        TextCase{"MissingBrace", "{\"a\":1", JsonText::malformed},
        TextCase{"Empty", "", JsonText::malformed}),
    [](const auto& info) { return std::string(info.param.name); });

struct RequestCase {
  const char* name;
  std::string body;
  const char* message;  // of the 400; nullptr: the value is answered
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestJson : public ::testing::TestWithParam<RequestCase> {};

// Both accessors refuse what is unsafe; json_if_any keeps answering null for a plain syntax error.
TEST_P(RequestJson, RefusesUnsafeBodiesWithA400) {
  const auto& c = GetParam();
  for (bool any : {true, false}) {
    qn::http::Request req;
    req.headers.add("Content-Type", "application/json; charset=utf-8");
    req.body = c.body;
    try {
      if (any) {
        EXPECT_NE(req.json_if_any(), nullptr);
      } else {
        const nlohmann::json& v = req.json();
        EXPECT_EQ(v, nlohmann::json::parse(c.body));
      }
      EXPECT_EQ(c.message, nullptr) << (any ? "json_if_any" : "json") << " answered instead of refusing";
    } catch (const qn::http::HttpError& e) {
      EXPECT_EQ(e.status, 400);
      ASSERT_NE(c.message, nullptr) << e.what();
      EXPECT_EQ(e.message, c.message) << (any ? "json_if_any" : "json");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestJson,
    ::testing::Values(RequestCase{"Fine", "{\"enabled\":true}", nullptr},
                      RequestCase{"TooDeep", nested(5000), "Données JSON trop imbriquées (64 niveaux au plus)."},
                      RequestCase{"NotUtf8", "{\"a\":\"\xFF\"}", "Données JSON invalides : le texte n'est pas en UTF-8."},
                      RequestCase{"TooWide", members(qn::http::kMaxJsonMembers + 1),
                                  "Données JSON trop volumineuses (5000 champs au plus par objet)."},
                      RequestCase{"TooManyValues", empty_arrays(qn::http::kMaxJsonValues),
                                  "Données JSON trop volumineuses (200 000 valeurs au plus)."},
                      RequestCase{"NulInAText", R"({"titre":"a\u0000b"})", "Données JSON invalides : un texte contient un caractère nul."}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain syntax error: null from json_if_any, the 400 of json().
TEST(RequestJson, MalformedIsNullOrTheUsual400) {
  qn::http::Request req;
  req.headers.add("Content-Type", "application/json");
  req.body = "{\"a\":";
  EXPECT_EQ(req.json_if_any(), nullptr);
  try {
    req.json();
    ADD_FAILURE() << "json() answered a malformed body";
  } catch (const qn::http::HttpError& e) {
    EXPECT_EQ(e.status, 400);
    EXPECT_EQ(e.message, "Données JSON invalides");
  }
}

}  // namespace

// A text this process wrote whole from a table passes its own bound; the default one still holds.
TEST(JsonTexts, AnotherBoundOnValuesForAStoredTable) {
  const std::string table = empty_arrays(qn::http::kMaxJsonValues + 10);
  nlohmann::ordered_json out;
  EXPECT_EQ(qn::http::parse_json_text(table, out), JsonText::too_many_values);
  EXPECT_EQ(qn::http::parse_json_text(table, out, qn::http::kMaxJsonValues + 11), JsonText::ok);
  EXPECT_EQ(out.size(), qn::http::kMaxJsonValues + 10);
  EXPECT_EQ(qn::http::parse_json_text(table, out, qn::http::kMaxJsonValues + 10), JsonText::too_many_values);
}
