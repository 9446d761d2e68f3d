/*
 * Signs and checks compact HS256 tokens, with the URL-safe Base64 they are written in. Signing
 * joins the encoded header and payload with a dot, then appends the HMAC of exactly that text.
 * Checking goes from cheap to trusted: shape, header algorithm, signature, and only then the
 * payload and its time claims. The first failure decides the verdict, and the claims reach the
 * caller only when all steps pass.
 */
#include "framework/crypto/jwt.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "framework/crypto/crypto.hpp"
#include "framework/http/json_body.hpp"

namespace qn::crypto::jwt {

namespace {

using Json = nlohmann::ordered_json;

std::string hs256(std::string_view secret, std::string_view signing_input) {
  return to_string(hmac_sha256(to_bytes(secret), to_bytes(signing_input)));
}

// A part decoded and parsed as a JSON object, with the nesting bound of every outside JSON text.
bool json_object_part(std::string_view part, Json& out) {
  std::string text;
  if (!base64url_decode(part, text)) return false;
  Json value;
  if (http::parse_json_text(text, value) != http::JsonText::ok || !value.is_object()) return false;
  out = std::move(value);
  return true;
}

// `exp`/`nbf` as a number of seconds; a claim of another type is refused rather than ignored.
bool time_claim(const Json& claims, const char* name, bool& present, double& value) {
  const auto it = claims.find(name);
  present = it != claims.end();
  if (!present) return true;
  if (!it->is_number()) return false;
  value = it->get<double>();
  // A non-finite number would make the comparisons with `now` meaningless, so it counts as a bad
  // claim.
  return std::isfinite(value);
}

}  // namespace

std::string base64url_encode(std::string_view bytes) {
  std::string out = base64_encode(to_bytes(bytes));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return out;
}

bool base64url_decode(std::string_view text, std::string& out) {
  // One character over a multiple of four carries 6 bits, less than a byte, so no encoder produces
  // it.
  if (text.size() % 4 == 1) return false;
  std::string standard(text);
  for (char& c : standard) {
    // These belong to standard Base64; they are refused before the mapping below, which would
    // otherwise let both spellings through.
    if (c == '+' || c == '/' || c == '=') return false;
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  // Restores the padding base64_decode insists on: 6 characters get two '='. The outer remainder
  // gives 0, not 4, for a length of 8.
  standard.append((4 - standard.size() % 4) % 4, '=');
  const auto bytes = base64_decode(standard);
  if (!bytes) return false;
  out = to_string(*bytes);
  return true;
}

std::string sign_hs256(const Json& payload, std::string_view secret) {
  static const std::string header = base64url_encode(R"({"alg":"HS256","typ":"JWT"})");
  std::string input = header + "." + base64url_encode(payload.dump());
  const std::string signature = base64url_encode(hs256(secret, input));
  return input + "." + signature;
}

Verdict verify_hs256(std::string_view token, std::string_view secret, std::int64_t now, Json& claims) {
  // Cleared first, so that each early return leaves the caller with null claims.
  claims = nullptr;
  const auto first = token.find('.');
  // Without a first dot the search is not run again; npos is carried over and refused below.
  const auto second = first == std::string_view::npos ? first : token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos)
    return Verdict::malformed;
  Json header;
  if (!json_object_part(token.substr(0, first), header)) return Verdict::malformed;
  const auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") return Verdict::algorithm;
  // An empty key is valid for HMAC, so without this line anyone could sign for an unset secret.
  if (secret.empty()) return Verdict::signature;
  std::string signature;
  if (!base64url_decode(token.substr(second + 1), signature)) return Verdict::malformed;
  // The HMAC covers the header and payload as received, up to the second dot, not a new
  // serialization that could differ.
  if (!equal_constant_time(to_bytes(signature), to_bytes(hs256(secret, token.substr(0, second)))))
    return Verdict::signature;
  Json payload;
  if (!json_object_part(token.substr(first + 1, second - first - 1), payload)) return Verdict::malformed;
  bool has_exp = false, has_nbf = false;
  double exp = 0, nbf = 0;
  if (!time_claim(payload, "exp", has_exp, exp) || !time_claim(payload, "nbf", has_nbf, nbf)) return Verdict::bad_claim;
  const auto t = static_cast<double>(now);
  // The end is exclusive and the start inclusive: at `now` = 1000, an `exp` of 1000 has expired
  // while an `nbf` of 1000 is already valid.
  if (has_exp && t >= exp) return Verdict::expired;
  if (has_nbf && t < nbf) return Verdict::not_yet_valid;
  claims = std::move(payload);
  return Verdict::ok;
}

const char* verdict_text(Verdict v) {
  switch (v) {
    case Verdict::ok: return "jeton valide";
    case Verdict::malformed: return "jeton mal formé";
    case Verdict::algorithm: return "algorithme du jeton refusé";
    case Verdict::signature: return "signature du jeton invalide";
    case Verdict::expired: return "jeton expiré";
    case Verdict::not_yet_valid: return "jeton pas encore valide";
    case Verdict::bad_claim: return "date du jeton illisible";
  }
  return "jeton refusé";
}

}  // namespace qn::crypto::jwt
