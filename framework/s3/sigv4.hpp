// Request signing of version 4 (AWS4-HMAC-SHA256), as S3-compatible services check it. The signer
// works on the decoded request (path, query pairs, headers) and does the canonical encoding itself,
// so the address sent must be built with the same encoding (uri_encode).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::s3 {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct SigningRequest {
  std::string method;   // "GET", "PUT"...
  std::string path;     // decoded, "/" first; each segment is encoded once (S3 does not normalise paths)
  Pairs query;          // decoded names and values, in any order
  Pairs headers;        // every header to sign, including host and x-amz-date; names in any case
  std::string payload_hash;  // hexadecimal SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct SigningKey {
  std::string access_key;
  std::string secret_key;
  std::string region;
  std::string service = "s3";
};

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-date"
  std::string signature;       // 64 hexadecimal digits
  std::string authorization;   // the Authorization header's value
};

// `amz_date` is the request time as sent in x-amz-date: "YYYYMMDDTHHMMSSZ".
Signature sign(const SigningRequest& request, const SigningKey& key, std::string_view amz_date);

// Percent-encoding of everything outside A-Z a-z 0-9 - . _ ~ (upper-case hexadecimal); "/" is kept
// when `keep_slash` (object keys in paths).
std::string uri_encode(std::string_view text, bool keep_slash);

// The hexadecimal SHA-256 of an empty body.
inline constexpr const char* kEmptyPayloadHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace qn::s3
