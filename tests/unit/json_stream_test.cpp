// The streamed JSON reader against the bounded reader: each text of the table is taken or refused for the
// same reason by both (depth, members, UTF-8, escapes and surrogates, NUL, numbers, syntax), whether the
// streamed reader gets it whole or one byte at a time; kept texts, keys and numbers read back decoded.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/http/json_body.hpp"
#include "framework/http/json_stream.hpp"

namespace {

using qn::http::JsonKind;
using qn::http::JsonStream;
using qn::http::JsonText;

// `text` in pieces of `piece` bytes (0: whole).
struct JsonStreamPieces {
  JsonStreamPieces(const std::string& text, std::size_t piece) : text_(text), piece_(piece ? piece : text.size()) {}
  std::string_view next() {
    const std::string_view out = std::string_view(text_).substr(std::min(at_, text_.size()), piece_);
    at_ += out.size();
    return out;
  }
  const std::string& text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// Every value read (skipped), then nothing but white space: ok, or why it was refused.
JsonText json_stream_outcome(const std::string& text, std::size_t piece) {
  JsonStreamPieces pieces(text, piece);
  try {
    JsonStream json(pieces.next(), [&pieces] { return pieces.next(); });
    json.skip();
    json.finish();
    return JsonText::ok;
  } catch (const qn::http::JsonStreamRefused& e) {
    return e.why;
  }
}

std::string json_stream_nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// [0,0,...] of `count` values, the array included.
std::string json_stream_values(std::size_t count) {
  std::string s = "[";
  for (std::size_t i = 1; i < count; ++i) s += i > 1 ? ",0" : "0";
  return s + "]";
}

std::string json_stream_members(int count) {
  std::string s = "{";
  for (int i = 0; i < count; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return s + "}";
}

struct JsonStreamCase {
  const char* name;
  std::string text;
  JsonText expected;
};

TEST(JsonStream, TakesAndRefusesAsTheBoundedReader) {
  const std::vector<JsonStreamCase> cases = {
      {"depth_64", json_stream_nested(64), JsonText::ok},
      {"depth_65", json_stream_nested(65), JsonText::too_deep},
      {"members_5000", json_stream_members(5000), JsonText::ok},
      {"members_5001", json_stream_members(5001), JsonText::too_wide},
      {"values_at_the_bound", json_stream_values(qn::http::kMaxJsonValues), JsonText::ok},
      {"one_value_too_many", json_stream_values(qn::http::kMaxJsonValues + 1), JsonText::too_many_values},
      {"keys_are_no_values", "[" + json_stream_members(4000) + "," + json_stream_values(qn::http::kMaxJsonValues - 4002) + "]",
       JsonText::ok},
      {"member_values_count", "[" + json_stream_members(4000) + "," + json_stream_values(qn::http::kMaxJsonValues - 4001) + "]",
       JsonText::too_many_values},
      {"escapes", R"(["\" \\ \/ \b \f \n \r \t \u00e9 \u20AC"])", JsonText::ok},
      {"surrogate_pair", R"(["\ud83d\ude00"])", JsonText::ok},
      {"low_surrogate_alone", R"(["\ude00"])", JsonText::malformed},
      {"high_surrogate_alone", R"(["\ud83d x"])", JsonText::malformed},
      {"high_then_not_low", R"(["\ud83d\u0041"])", JsonText::malformed},
      {"short_hex", R"(["\u00e"])", JsonText::malformed},
      {"unknown_escape", R"(["\x41"])", JsonText::malformed},
      {"escaped_nul", R"({"a":"x\u0000y"})", JsonText::has_nul},
      {"escaped_nul_in_key", R"({"\u0000":1})", JsonText::has_nul},
      {"raw_control_character", "[\"a\tb\"]", JsonText::malformed},
      {"utf8_two_bytes", "[\"\xC3\xA9\"]", JsonText::ok},
      {"utf8_four_bytes", "[\"\xF0\x9F\x98\x80\"]", JsonText::ok},
      {"utf8_overlong", "[\"\xC0\xAF\"]", JsonText::not_utf8},
      {"utf8_surrogate", "[\"\xED\xA0\x80\"]", JsonText::not_utf8},
      {"utf8_cut", "[\"\xE2\x82\"]", JsonText::not_utf8},
      {"byte_order_mark", "\xEF\xBB\xBF{\"a\":1}", JsonText::ok},
      {"numbers", "[0, -0, 1.5, -2e-3, 1E+2, 123456789012345678901234567890, 1e-400]", JsonText::ok},
      {"leading_zero", "[01]", JsonText::malformed},
      {"point_without_digits", "[1.]", JsonText::malformed},
      {"exponent_without_digits", "[1e]", JsonText::malformed},
      {"plus_sign", "[+1]", JsonText::malformed},
      {"beyond_a_double", "[1e309]", JsonText::malformed},
      {"beyond_a_double_in_digits", "[" + std::string(1, '2') + std::string(308, '0') + "]", JsonText::malformed},
      {"largest_double_in_digits", "[1" + std::string(308, '0') + "]", JsonText::ok},
      {"long_fraction", "[0." + std::string(2000, '3') + "]", JsonText::ok},
      {"literals", "[true, false, null]", JsonText::ok},
      {"bad_literal", "[nul]", JsonText::malformed},
      {"trailing_comma", "[1,]", JsonText::malformed},
      {"trailing_text", "{} x", JsonText::malformed},
      {"unterminated_string", "[\"abc", JsonText::malformed},
      {"empty", "", JsonText::malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json parsed;
    EXPECT_EQ(qn::http::parse_json_text(c.text, parsed), c.expected);
    EXPECT_EQ(json_stream_outcome(c.text, 0), c.expected);
    EXPECT_EQ(json_stream_outcome(c.text, 1), c.expected);
    EXPECT_EQ(json_stream_outcome(c.text, 7), c.expected);
  }
}

TEST(JsonStream, KeptValuesReadBackDecodedAcrossPieces) {
  const std::string text =
      R"({"texte": "x\u00e9\ud83d\ude00\n\"\u20ac", "n": -12, "grand": 99999999999999999999, "f": 1.5e2,)"
      R"( "autre": [1, {"a": null}], "vrai": true})";
  for (std::size_t piece : {0, 1, 3}) {
    SCOPED_TRACE(piece);
    JsonStreamPieces pieces(text, piece);
    JsonStream json(pieces.next(), [&pieces] { return pieces.next(); });
    std::string texte, keys;
    std::optional<std::int64_t> n, grand;
    double f = 0;
    bool vrai = false;
    json.object([&](std::string_view key) {
      keys += std::string(key) + ",";
      if (key == "texte") {
        json.string_pieces([&texte](std::string_view p) { texte += p; });
      } else if (key == "n") {
        n = json.number().integer;
      } else if (key == "grand") {
        EXPECT_EQ(json.peek(), JsonKind::number);
        grand = json.number().integer;
      } else if (key == "f") {
        const auto number = json.number();
        f = number.value;
        EXPECT_FALSE(number.integer);
      } else if (key == "vrai") {
        vrai = json.boolean();
      } else {
        return false;
      }
      return true;
    });
    json.finish();
    EXPECT_EQ(texte, "x\xC3\xA9\xF0\x9F\x98\x80\n\"\xE2\x82\xAC");
    EXPECT_EQ(keys, "texte,n,grand,f,autre,vrai,");
    EXPECT_EQ(n, -12);
    EXPECT_FALSE(grand);  // beyond 64 bits
    EXPECT_EQ(f, 150.0);
    EXPECT_TRUE(vrai);
  }
}

TEST(JsonStream, KeysAndKeptTextsBoundedByTheCaller) {
  const std::string long_key = "{\"" + std::string(300, 'k') + "\":1}";
  JsonStream keys(long_key, {}, 256);
  EXPECT_THROW(keys.skip(), qn::http::JsonStreamTooLong);
  JsonStream fits(long_key, {}, 300);
  EXPECT_NO_THROW(fits.skip());

  const std::string text = "\"" + std::string(10, 'a') + "\\u00e9\"";
  std::string out;
  JsonStream bounded(text);
  EXPECT_THROW(bounded.string(out, 11), qn::http::JsonStreamTooLong);
  out.clear();
  JsonStream whole(text);
  whole.string(out, 12);
  EXPECT_EQ(out, std::string(10, 'a') + "\xC3\xA9");
}

}  // namespace
