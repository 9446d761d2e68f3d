/*
 * Signs short texts with HMAC-SHA256 and checks them again, using URL-safe Base64 for the
 * signatures and for random tokens. The constructor derives a key from the secret and the salt,
 * and mac uses that key for both signing and checking. The timed form appends a timestamp to the
 * value and signs the two together, so neither can be changed alone.
 */
#include "framework/session/signer.hpp"

#include <charconv>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace qn::session {

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::string b64url_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                   static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  // One or two bytes are left over here. The single byte "M" (77) gives 77 >> 2 = 19, then its low
  // two bits shifted up by four = 16, hence "TQ" with no padding.
  if (i + 1 == bytes.size()) {
    const auto n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    const auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

std::optional<std::string> b64url_decode(std::string_view text) {
  // A lone last character carries 6 bits, too few for a byte, so no encoded text has this length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t buf = 0;
  int bits = 0;
  for (char c : text) {
    const int v = b64_value(c);
    if (v < 0) return std::nullopt;
    buf = (buf << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // A byte is emitted as soon as 8 bits are pending. For "TQ", 19 * 64 + 16 = 1232 holds 12
    // bits; 1232 >> 4 = 77 is "M", and the 4 bits left at the end are dropped.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buf >> bits) & 0xFF));
    }
  }
  return out;
}

std::string random_token(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // A failing generator throws, so a caller never receives the zero-filled buffer as a token.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("random generator failure");
  }
  return b64url_encode(raw);
}

bool safe_equal(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp needs equal lengths. The early exit reveals only the length, which for these
  // signatures is a fixed 43 characters.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

Signer::Signer(std::string secret_key, std::string salt) {
  // One key per use, derived from SECRET_KEY and the salt.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const std::string label = salt + "signer";
  HMAC(EVP_sha256(), secret_key.data(), static_cast<int>(secret_key.size()),
       reinterpret_cast<const unsigned char*>(label.data()), label.size(), out, &len);
  key_.assign(reinterpret_cast<const char*>(out), len);
}

std::string Signer::mac(std::string_view value) const {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(value.data()),
       value.size(), out, &len);
  return b64url_encode(std::string_view(reinterpret_cast<const char*>(out), len));
}

std::string Signer::sign(std::string_view value) const {
  std::string out(value);
  out += '.';
  out += mac(value);
  return out;
}

std::optional<std::string> Signer::unsign(std::string_view signed_value) const {
  // Splitting at the last dot lets the value contain dots itself, since the Base64 alphabet used
  // for the signature has none.
  const auto dot = signed_value.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto value = signed_value.substr(0, dot);
  if (!safe_equal(mac(value), signed_value.substr(dot + 1))) return std::nullopt;
  return std::string(value);
}

std::string Signer::sign_timed(std::string_view value, std::int64_t now) const {
  std::string payload(value);
  payload += '.';
  payload += std::to_string(now);
  return sign(payload);
}

Signer::Timed Signer::unsign_timed(std::string_view signed_value, std::optional<std::int64_t> max_age,
                                   std::int64_t now) const {
  Timed r;
  auto payload = unsign(signed_value);
  if (!payload) return r;
  const auto dot = payload->rfind('.');
  if (dot == std::string::npos) return r;
  std::int64_t ts = 0;
  const char* begin = payload->data() + dot + 1;
  const char* end = payload->data() + payload->size();
  auto [p, ec] = std::from_chars(begin, end, ts);
  // The timestamp must be a whole number with nothing after it; otherwise the status stays
  // bad_signature and the value empty.
  if (ec != std::errc() || p != end || begin == end) return r;
  r.value = payload->substr(0, dot);
  // With a maximum age of 60 and a timestamp of 1000, times 940 to 1060 pass while 939 and 1061
  // are expired. The value is filled in even then, so callers must look at the status.
  if (max_age && (now - ts > *max_age || ts - now > *max_age)) {
    r.status = Status::expired;
    return r;
  }
  r.status = Status::ok;
  return r;
}

}  // namespace qn::session
