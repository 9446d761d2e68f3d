/*
 * Builds the Authorization value of one request as a chain: sign writes the request in a single
 * canonical form, hashes that into the string to sign, and signs the hash with a key derived from
 * the secret. The receiver repeats the same steps, so one byte encoded, ordered or spaced
 * differently gives another signature. Nothing is kept between calls.
 */
#include "framework/s3/sigv4.hpp"

#include <algorithm>
#include <map>

#include "framework/crypto/crypto.hpp"

namespace qn::s3 {

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Leading and trailing blanks removed, inner runs of spaces made one.
std::string trim_value(std::string_view v) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  std::size_t b = 0, e = v.size();
  while (b < e && blank(v[b])) ++b;
  while (e > b && blank(v[e - 1])) --e;
  std::string out;
  out.reserve(e - b);
  // A run is written as one space at its first blank and tabs count as blanks, so "a \t b" becomes
  // "a b".
  bool in_space = false;
  for (std::size_t i = b; i < e; ++i) {
    if (blank(v[i])) {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out += v[i];
      in_space = false;
    }
  }
  return out;
}

crypto::Bytes hmac(const crypto::Bytes& key, std::string_view message) {
  return crypto::hmac_sha256(key, crypto::to_bytes(message));
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The byte is taken as unsigned so that c >> 4 stays within 0 to 15: 0xC3 gives "%C3".
  for (unsigned char c : text) {
    if (unreserved(c) || (keep_slash && c == '/')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}

Signature sign(const SigningRequest& request, const SigningKey& key, std::string_view amz_date) {
  Signature sig;
  const std::string date(amz_date.substr(0, 8));

  // Query pairs sorted by encoded name, then encoded value.
  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(request.query.size());
  for (const auto& [name, value] : request.query) query.emplace_back(uri_encode(name, false), uri_encode(value, false));
  // Sorting has to follow the encoding, which can change the order: "~" stays as it is, while a
  // name starting with byte 0xC3 becomes "%C3..." and moves ahead of it.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += name + "=" + value;
  }

  // Header names in lower case, sorted; repeated headers joined by commas in their given order.
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : request.headers) {
    // emplace leaves an existing entry alone, so "X-A: 1" then "x-a: 2" ends as "x-a:1,2".
    auto [it, fresh] = headers.emplace(lower(name), trim_value(value));
    if (!fresh) it->second += "," + trim_value(value);
  }
  std::string canonical_headers;
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!sig.signed_headers.empty()) sig.signed_headers += ';';
    sig.signed_headers += name;
  }

  const std::string path = request.path.empty() ? "/" : request.path;
  // Each header line already ends in a newline; the one added after them makes the empty line that
  // the format requires before the signed names.
  sig.canonical_request = request.method + "\n" + uri_encode(path, true) + "\n" + canonical_query + "\n" +
                          canonical_headers + "\n" + sig.signed_headers + "\n" + request.payload_hash;

  const std::string scope = date + "/" + key.region + "/" + key.service + "/aws4_request";
  sig.string_to_sign = "AWS4-HMAC-SHA256\n" + std::string(amz_date) + "\n" + scope + "\n" +
                       crypto::hex_lower(crypto::sha256(crypto::to_bytes(sig.canonical_request)));

  // Each result is the key of the next HMAC, in the order of the scope, which ties the signing key
  // to one day, region and service.
  crypto::Bytes k = hmac(crypto::to_bytes("AWS4" + key.secret_key), date);
  k = hmac(k, key.region);
  k = hmac(k, key.service);
  k = hmac(k, "aws4_request");
  sig.signature = crypto::hex_lower(hmac(k, sig.string_to_sign));
  sig.authorization = "AWS4-HMAC-SHA256 Credential=" + key.access_key + "/" + scope +
                      ", SignedHeaders=" + sig.signed_headers + ", Signature=" + sig.signature;
  return sig;
}

}  // namespace qn::s3
