// JSON texts that come from outside (request bodies): parsed with a bound on nesting, because copying,
// comparing and writing out a JSON value recurse once per level, and a body of a few hundred kilobytes of
// "[[[[..." would otherwise exhaust a worker's stack. Every request body goes through here.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qn::http {

// Arrays and objects deeper than this are refused; the top-level value is level 1.
inline constexpr int kMaxJsonDepth = 64;
// Objects with more members than this are refused: building an `ordered_json` object costs time quadratic
// in its members (each key is looked up among the earlier ones), so 80,000 members held a worker 13 s. The
// largest object any page posts or stores has a few hundred members.
inline constexpr int kMaxJsonMembers = 5000;
// Values (arrays, objects and scalars alike) one text may hold: each built value costs 16 bytes and more
// (an empty array about 70 with its allocation), so 15 MB of "[[],[],..." built 5 million of them and took
// 350 MB. The largest document a page posts or stores holds a few tens of thousands.
inline constexpr std::size_t kMaxJsonValues = 200'000;

enum class JsonText { ok, malformed, not_utf8, too_deep, has_nul, too_wide, too_many_values };

// Parses `text` into `out` (left null unless the answer is ok). A text that is not UTF-8 is told apart
// from other syntax errors, since callers refuse it with a 400 even where a malformed body has its own answer.
JsonText parse_json_text(std::string_view text, nlohmann::json& out);
JsonText parse_json_text(std::string_view text, nlohmann::ordered_json& out);
// The same with another bound on values, for a text this process wrote whole from a table (a sync
// snapshot), which holds as many values as the table.
JsonText parse_json_text(std::string_view text, nlohmann::ordered_json& out, std::size_t max_values);

// Whether a Content-Type value declares JSON: application/json or application/...+json, in any letter case,
// parameters aside.
bool declares_json(std::string_view content_type);

// The French text of a body whose top-level value is not the object the route reads (400).
inline constexpr const char* kJsonNotAnObject = "Données JSON invalides : un objet est attendu.";

// The French text a refused body is answered with (400).
const char* json_refusal_text(JsonText why);

// HttpError 400 with that text for a body that is not UTF-8, nests too deep, has an object too wide, holds
// too many values or a NUL character in a string or key (the databases refuse or cut such a text); nothing
// otherwise, so that a route keeps its own answer to a plain syntax error.
void refuse_unsafe_json(JsonText why);

}  // namespace qn::http
