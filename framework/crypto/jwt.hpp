// JSON Web Tokens signed with HMAC-SHA256 (HS256), as the office document server exchanges them. Checking
// pins the algorithm: a token whose header names anything but HS256 (`none` included) is refused before its
// signature is even looked at, so a token cannot choose how it is checked.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qn::crypto::jwt {

// URL-safe Base64 without padding (the token's own encoding). Decoding refuses padding, '+', '/' and
// a length no encoder writes.
std::string base64url_encode(std::string_view bytes);
bool base64url_decode(std::string_view text, std::string& out);

// "header.payload.signature" with the header {"alg":"HS256","typ":"JWT"}; the payload keeps its key order.
std::string sign_hs256(const nlohmann::ordered_json& payload, std::string_view secret);

enum class Verdict {
  ok,
  malformed,      // not three Base64 parts, a header or payload that is no JSON object
  algorithm,      // the header's `alg` is not exactly "HS256"
  signature,      // the signature does not match the secret
  expired,        // `exp` is now or past
  not_yet_valid,  // `nbf` is in the future
  bad_claim,      // `exp` or `nbf` present but not a number
};

// Checks the header, the signature (constant time) and, when the payload carries them, `exp` and `nbf`
// against `now` (seconds since the epoch); `claims` receives the payload, and is left null unless the answer
// is ok. An empty secret verifies nothing.
Verdict verify_hs256(std::string_view token, std::string_view secret, std::int64_t now, nlohmann::ordered_json& claims);

const char* verdict_text(Verdict v);

}  // namespace qn::crypto::jwt
